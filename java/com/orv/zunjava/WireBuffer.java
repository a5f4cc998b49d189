package com.orv.zunjava;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.util.Arrays;

/**
 * The bytes of one connection and their encoding: an output side that
 * buffers values until a flush, and an input side that hands out values
 * only once they are whole. Integers travel big-endian, reals little-endian,
 * strings as a 16-bit byte count and their modified UTF-8 bytes.
 *
 * <p>Without a connection (before {@link #attach}, after {@link #detach})
 * puts are dropped and takes fail with xportXNotConnected. Once a send has
 * failed, every later byte is dropped and every flush fails. After the end
 * of input no more bytes come, and a take that needs them fails with
 * xportXConnectionClosed. A take that fails takes nothing.
 */
final class WireBuffer {
    /** The most bytes a string carries: its count is 16 bits. */
    static final int MAX_STRING_BYTES = 65535;
    private static final int BUFFER_BYTES = 8192;

    private InputStream in;
    private OutputStream out;

    // Received bytes not yet taken are inBuf[inPos, inEnd). The buffer grows
    // to hold the largest string asked for.
    private byte[] inBuf = new byte[BUFFER_BYTES];
    private int inPos;
    private int inEnd;
    private boolean atEnd;
    /** Where the text of the string last taken lies in inBuf, until the next take. */
    private int textStart;
    private int textLength;

    // Bytes written and not yet sent are outBuf[0, outLen).
    private final byte[] outBuf = new byte[BUFFER_BYTES];
    private int outLen;
    private boolean writeFailed;

    /** Makes these the connection's streams, dropping every byte buffered for the one before. */
    void attach(InputStream in, OutputStream out) {
        this.in = in;
        this.out = out;
        inPos = inEnd = outLen = 0;
        atEnd = false;
        writeFailed = false;
    }

    /** Forgets the connection and every byte buffered for it. */
    void detach() {
        in = null;
        out = null;
        inPos = inEnd = outLen = 0;
    }

    boolean isOpen() {
        return out != null;
    }

    // ---- the output side ----

    void putByte(byte b) {
        if (out == null || writeFailed) {
            return;
        }
        if (outLen == BUFFER_BYTES) {
            send(outBuf, outLen, null, 0);
            outLen = 0;
            if (writeFailed) {
                return;
            }
        }
        outBuf[outLen++] = b;
    }

    void putShort(short v) {
        putBigEndian(v, 2);
    }

    void putInt(int v) {
        putBigEndian(v, 4);
    }

    void putLong(long v) {
        putBigEndian(v, 8);
    }

    void putReal(double v) {
        putBigEndian(Long.reverseBytes(Double.doubleToRawLongBits(v)), 8);
    }

    /** The count, then the bytes; text holds at most {@link #MAX_STRING_BYTES}. */
    void putString(byte[] text) {
        putBigEndian(text.length, 2);
        putBytes(text);
    }

    /**
     * Hands everything buffered to the connection; false when that failed,
     * now or for an earlier put that overflowed the buffer. Needs a connection.
     */
    boolean flush() {
        if (!writeFailed && outLen > 0) {
            send(outBuf, outLen, null, 0);
        }
        outLen = 0;
        return !writeFailed;
    }

    /** The n low bytes of v, most significant first. */
    private void putBigEndian(long v, int n) {
        if (BUFFER_BYTES - outLen < n || out == null || writeFailed) {
            byte[] b = new byte[n];
            for (int i = n - 1; i >= 0; i--) {
                b[i] = (byte) v;
                v >>= 8;
            }
            putBytes(b);
            return;
        }
        for (int i = outLen + n - 1; i >= outLen; i--) {
            outBuf[i] = (byte) v;
            v >>= 8;
        }
        outLen += n;
    }

    private void putBytes(byte[] b) {
        if (out == null || writeFailed) {
            return;
        }
        int n = b.length;
        int room = BUFFER_BYTES - outLen;
        if (n <= room) {
            System.arraycopy(b, 0, outBuf, outLen, n);
            outLen += n;
        } else if (n >= BUFFER_BYTES) {
            // Too big to be worth copying: the buffered bytes, then these.
            send(outBuf, outLen, b, n);
            outLen = 0;
        } else {
            System.arraycopy(b, 0, outBuf, outLen, room);
            send(outBuf, BUFFER_BYTES, null, 0);
            outLen = 0;
            if (!writeFailed) {
                System.arraycopy(b, room, outBuf, 0, n - room);
                outLen = n - room;
            }
        }
    }

    private void send(byte[] a, int na, byte[] b, int nb) {
        try {
            if (na > 0) {
                out.write(a, 0, na);
            }
            if (nb > 0) {
                out.write(b, 0, nb);
            }
        } catch (IOException e) {
            writeFailed = true;
        }
    }

    // ---- the input side ----

    byte takeByte() {
        need(1);
        return inBuf[inPos++];
    }

    short takeShort() {
        return (short) takeBigEndian(2);
    }

    int takeInt() {
        return (int) takeBigEndian(4);
    }

    long takeLong() {
        return takeBigEndian(8);
    }

    double takeReal() {
        need(8);
        long bits = 0;
        for (int i = 7; i >= 0; i--) {
            bits = bits << 8 | (inBuf[inPos + i] & 0xFF);
        }
        inPos += 8;
        return Double.longBitsToDouble(bits);
    }

    /** A whole string, count and bytes; its text ends at its first zero byte. */
    String takeString() {
        need(2);
        int n = (inBuf[inPos] & 0xFF) << 8 | (inBuf[inPos + 1] & 0xFF);
        need(2 + n);
        int start = inPos + 2;
        inPos = start + n;
        int length = 0;
        while (length < n && inBuf[start + length] != 0) {
            length++;
        }
        textStart = start;
        textLength = length;
        return ModifiedUtf8.decode(inBuf, start, length);
    }

    /** The bytes of the text {@link #takeString} answered last, valid until the next take. */
    byte[] lastText() {
        return Arrays.copyOfRange(inBuf, textStart, textStart + textLength);
    }

    private long takeBigEndian(int n) {
        need(n);
        long v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8 | (inBuf[inPos + i] & 0xFF);
        }
        inPos += n;
        return v;
    }

    /** Blocks until n bytes are buffered. */
    private void need(int n) {
        if (in == null) {
            throw Failures.notConnected();
        }
        if (inEnd - inPos >= n) {
            return;
        }
        if (inPos == inEnd) {
            inPos = inEnd = 0;
        }
        if (inBuf.length - inPos < n) {
            byte[] to = inBuf.length < n ? new byte[n] : inBuf;
            System.arraycopy(inBuf, inPos, to, 0, inEnd - inPos);
            inBuf = to;
            inEnd -= inPos;
            inPos = 0;
        }
        while (inEnd - inPos < n) {
            inEnd += fill(inBuf, inEnd, inBuf.length - inEnd);
        }
    }

    /** One read of at most n bytes into dst at off; at the end of input it throws. */
    private int fill(byte[] dst, int off, int n) {
        int got = -1;
        if (!atEnd) {
            try {
                got = in.read(dst, off, n);
            } catch (IOException e) {
                got = -1;
            }
        }
        if (got < 0) {
            atEnd = true;
            throw Failures.connectionClosed();
        }
        return got;
    }
}
