package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/** Bytes as the wire carries them, written out in tests, and compared readably. */
final class Bytes {
    private Bytes() {}

    static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            b[i] = (byte) values[i];
        }
        return b;
    }

    static byte[] cat(byte[]... pieces) {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        for (byte[] p : pieces) {
            b.writeBytes(p);
        }
        return b.toByteArray();
    }

    /** A string on the wire: its 16-bit big-endian byte count, then the bytes. */
    static byte[] wireString(byte[] text) {
        return cat(bytes(text.length >> 8, text.length), text);
    }

    /** Reals on the wire: each double's 8 bytes, least significant first, NaN payloads kept. */
    static byte[] reals(double... values) {
        ByteBuffer b = ByteBuffer.allocate(8 * values.length).order(ByteOrder.LITTLE_ENDIAN);
        for (double v : values) {
            b.putDouble(v);
        }
        return b.array();
    }

    /** Ints on the wire: 4 bytes each, big-endian. */
    static byte[] ints(int... values) {
        ByteBuffer b = ByteBuffer.allocate(4 * values.length);
        for (int v : values) {
            b.putInt(v);
        }
        return b.array();
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) {
            s.append(String.format("%02X ", x & 0xFF));
        }
        return s.toString().trim();
    }

    /** Short arrays compare as hex for a readable failure; long ones by element. */
    static void assertBytes(byte[] expected, byte[] actual) {
        if (expected.length <= 64 && actual.length <= 64) {
            assertEquals(hex(expected), hex(actual));
        } else {
            assertArrayEquals(expected, actual);
        }
    }
}
