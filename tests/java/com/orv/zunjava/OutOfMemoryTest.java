package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A received value whose Java object cannot be made, for want of heap,
 * stays on the wire: the OutOfMemoryError reaches the caller, and the next
 * receive gets that value, whole, and the values after it follow. A child
 * JVM with a small heap receives 65535-byte strings, plain and optional,
 * and keeps them until the heap runs out; then, with its heap filled on
 * purpose, one value of each form that makes an object, and values that
 * make none. With the trace on (DUMPIT) too: writing a value's line never
 * loses the value.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class OutOfMemoryTest {
    /** Strings kept until the heap runs out: more than the child's heap holds, a few times over. */
    static final int KEPT_STRINGS = 250;
    static final List<String> CHILD_OPTIONS = List.of("-Xmx8m", "-XX:+UseSerialGC");

    // The i-th string of the run, 65535 bytes of modified UTF-8 either way:
    // ASCII (which the native library makes a String of by a byte array),
    // or characters of two bytes and an ASCII 'z' (by NewStringUTF).

    static boolean isAscii(int i) {
        return i % 4 < 2;
    }

    /** Its character k, but the last of one not ASCII. */
    static char charOf(int i, int k) {
        return isAscii(i) ? (char) ('a' + (i * 7 + k) % 26) : (char) (0xC0 + (i + k) % 32);
    }

    static int lengthOf(int i) {
        return isAscii(i) ? 65535 : 32768;
    }

    /** Whether s is the i-th string; asks the heap for nothing. */
    static boolean isString(String s, int i) {
        int n = lengthOf(i);
        if (s == null || s.length() != n) {
            return false;
        }
        for (int k = 0; k < n - 1; k++) {
            if (s.charAt(k) != charOf(i, k)) {
                return false;
            }
        }
        return s.charAt(n - 1) == (isAscii(i) ? charOf(i, n - 1) : 'z');
    }

    /** The wire bytes of the i-th string, with the flag of an optional one before them. */
    static byte[] stringBytes(int i, boolean optional) {
        ByteArrayOutputStream text = new ByteArrayOutputStream();
        int n = lengthOf(i);
        for (int k = 0; k < n - 1; k++) {
            char c = charOf(i, k);
            if (c < 0x80) {
                text.write(c);
            } else {
                text.write(0xC0 | c >> 6);
                text.write(0x80 | c & 0x3F);
            }
        }
        text.write(isAscii(i) ? charOf(i, n - 1) : 'z');
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        if (optional) {
            b.write(0);
        }
        b.write(text.size() >> 8);
        b.write(text.size());
        b.writeBytes(text.toByteArray());
        return b.toByteArray();
    }

    /** The i-th receive of the run takes an optional string; every seventh of those is nil. */
    static boolean isOptional(int i) {
        return i % 2 == 1;
    }

    static boolean isNil(int i) {
        return i % 14 == 1;
    }

    /**
     * A receive made with the heap full, whether what it answers is the
     * value, and that value's bytes; whether it makes an object, and so
     * must fail for want of heap.
     */
    record Full(String label, RawLink.Receive recv, Predicate<Object> isValue, byte[] bytes, boolean makesObject) {
        Full(String label, RawLink.Receive recv, Predicate<Object> isValue, byte[] bytes) {
            this(label, recv, isValue, bytes, true);
        }

        /** A receive that makes no object, its answer compared where it is made (a boolean box is never new). */
        static Full plain(String label, RawLink.Receive isValue, int... bytes) {
            byte[] b = new byte[bytes.length];
            for (int i = 0; i < b.length; i++) {
                b[i] = (byte) bytes[i];
            }
            return new Full(label, isValue, Boolean.TRUE::equals, b, false);
        }
    }

    /** The arrays of the bulk receives, made before the heap is full. */
    static final int[] INTS = new int[3];
    static final double[] REALS = new double[2];

    static Predicate<Object> string(int i) {
        return got -> got instanceof String && isString((String) got, i);
    }

    static List<Full> fullHeapReceives() {
        Object aShort = (short) 1234;
        Object anInt = 123456;
        Object aReal = 3.25;
        return List.of(
                new Full("recvString", Transport::recvString, string(0), stringBytes(0, false)),
                new Full("recvOptString", Transport::recvOptString, string(2), stringBytes(2, true)),
                new Full("recvOptShort", Transport::recvOptShort, aShort::equals, new byte[] {0, 0x04, (byte) 0xD2}),
                new Full("recvOptInt", Transport::recvOptInt, anInt::equals, new byte[] {0, 0, 0x01, (byte) 0xE2, 0x40}),
                new Full("recvOptReal", Transport::recvOptReal, aReal::equals,
                        ByteBuffer.allocate(9).order(ByteOrder.LITTLE_ENDIAN).putDouble(1, 3.25).array()),
                Full.plain("recvMessage", t -> t.recvMessage() == 2, 2),
                Full.plain("recvBool", t -> t.recvBool(), 1),
                Full.plain("recvInt", t -> t.recvInt() == 123456, 0, 0x01, 0xE2, 0x40),
                Full.plain("recvLong", t -> t.recvLong() == -2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE),
                Full.plain("recvReal", t -> t.recvReal() == 3.25, 0, 0, 0, 0, 0, 0, 0x0A, 0x40),
                Full.plain("recvHandle", t -> t.recvHandle() == 0x0000000100000002L, 0, 0, 0, 1, 0, 0, 0, 2),
                Full.plain("recvInts", t -> {
                    t.recvInts(INTS, 0, INTS.length);
                    return INTS[0] == 7 && INTS[1] == -1 && INTS[2] == 65536;
                }, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0),
                Full.plain("recvReals", t -> {
                    t.recvReals(REALS, 0, REALS.length);
                    return REALS[0] == 3.25 && REALS[1] == -0.5;
                }, 0, 0, 0, 0, 0, 0, 0x0A, 0x40, 0, 0, 0, 0, 0, 0, 0xE0, 0xBF));
    }

    /** A receive of each form, with the heap full, after the kept strings; then a last value. */
    static byte[] wire() {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        for (int i = 0; i < KEPT_STRINGS; i++) {
            b.writeBytes(isNil(i) ? new byte[] {1} : stringBytes(i, isOptional(i)));
        }
        for (Full f : fullHeapReceives()) {
            b.writeBytes(f.bytes());
        }
        b.write(0x5A);
        return b.toByteArray();
    }

    static Stream<Arguments> kindsTracedOrNot() {
        return Stream.of(Kind.values()).flatMap(k -> Stream.of(Arguments.of(k, false), Arguments.of(k, true)));
    }

    @ParameterizedTest(name = "[{0}, traced {1}]")
    @MethodSource("kindsTracedOrNot")
    void theValueWhoseObjectCouldNotBeMadeComesNext(Kind kind, boolean traced) throws Exception {
        try (ServerSocket listener = new ServerSocket(0, 1, RawLink.LOOPBACK)) {
            listener.setSoTimeout((int) TimeUnit.SECONDS.toMillis(ChildJvm.LIMIT_SECONDS));
            CompletableFuture<ChildJvm.Output> child = CompletableFuture.supplyAsync(() -> {
                try {
                    return ChildJvm.run(Child.class, CHILD_OPTIONS, traced ? Map.of("DUMPIT", "") : Map.of(),
                            kind.name(), Integer.toString(listener.getLocalPort()));
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            ChildJvm.Output got;
            try (Socket peer = listener.accept()) {
                // Sent from a thread of its own: a child that went wrong and
                // ended early would stop the writes, and its output tells why.
                CompletableFuture.runAsync(() -> {
                    try {
                        OutputStream out = peer.getOutputStream();
                        out.write(wire());
                        out.flush();
                    } catch (IOException e) {
                        // the child has gone
                    }
                });
                got = child.get();
            }
            assertFalse(got.warned(), got.out());
            Map<String, String> lines = new LinkedHashMap<>();
            for (String line : got.out().lines().toList()) {
                String[] f = line.split("\t", 2);
                lines.put(f[0], f.length > 1 ? f[1] : "");
            }
            String[] kept = lines.getOrDefault("kept", "0\t0\tno line").split("\t");
            assertEquals("every value right", kept[2], got.out());
            assertTrue(Integer.parseInt(kept[0]) + Integer.parseInt(kept[1]) > 0,
                    "no receive of the kept strings ran out of heap: " + got.out());
            List<String> expected = new ArrayList<>();
            List<String> actual = new ArrayList<>();
            for (Full f : fullHeapReceives()) {
                // A receive that makes no object may fail for want of heap or not, but never loses its value.
                String line = lines.getOrDefault(f.label(), "no line");
                String expect = f.makesObject() || !line.endsWith(", then the value")
                        ? "OutOfMemoryError, then the value" : line;
                expected.add(f.label() + "\t" + expect);
                actual.add(f.label() + "\t" + line);
            }
            expected.add("last\t90");
            actual.add("last\t" + lines.getOrDefault("last", "no line"));
            assertEquals(expected, actual, got.out());
        }
    }

    /**
     * The child: {@code KIND PORT}. Connects, receives the kept strings and
     * the values of each form, and prints what it found: "kept", the
     * receives of plain and of optional strings that ran out of heap, and
     * "every value right" or the first one that was not; a line per form;
     * "last" and the value after them.
     */
    static final class Child {
        // Each holder is made before the heap runs short, so that keeping
        // and dropping asks the heap for nothing.
        static final String[] KEPT = new String[KEPT_STRINGS];
        static Object[] filler;

        public static void main(String[] args) throws Exception {
            Kind kind = Kind.valueOf(args[0]);
            try (Transport t = kind.client("127.0.0.1", Integer.parseInt(args[1]))) {
                t.setReceiveTimeout(ChildJvm.LIMIT_SECONDS);
                int[] ooms = new int[2];
                int wrong = -1;
                int oldest = 0;
                for (int i = 0; i < KEPT_STRINGS; i++) {
                    String s;
                    for (;;) {
                        try {
                            s = isOptional(i) ? t.recvOptString() : t.recvString();
                            break;
                        } catch (OutOfMemoryError e) {
                            if (oldest == i) {
                                throw e;  // nothing kept: the heap cannot hold one string
                            }
                            ooms[isOptional(i) ? 1 : 0]++;
                            // The oldest quarter goes; the same receive again.
                            for (int end = oldest + (i - oldest + 3) / 4; oldest < end; oldest++) {
                                KEPT[oldest] = null;
                            }
                        }
                    }
                    if (wrong < 0 && !(isNil(i) ? s == null : isString(s, i))) {
                        wrong = i;
                    }
                    KEPT[i] = s;
                }
                Arrays.fill(KEPT, null);
                System.out.println("kept\t" + ooms[0] + "\t" + ooms[1] + "\t"
                        + (wrong < 0 ? "every value right" : "string " + wrong + " wrong"));
                for (Full f : fullHeapReceives()) {
                    System.out.println(f.label() + "\t" + withFullHeap(t, f));
                }
                System.out.println("last\t" + t.recvByte());
            }
        }

        /** How f's receive went with the heap full, then with room again. */
        static String withFullHeap(Transport t, Full f) throws Exception {
            boolean failed = false;
            Object got = null;
            fillHeap();
            try {
                got = f.recv().run(t);
            } catch (OutOfMemoryError e) {
                failed = true;
            }
            filler = null;
            if (failed) {
                got = f.recv().run(t);
            }
            return (failed ? "OutOfMemoryError, then " : "no OutOfMemoryError, then ")
                    + (f.isValue().test(got) ? "the value" : "another value: " + (got instanceof String ? "a string" : got));
        }

        /** Fills the heap until not even an empty array fits: pieces of 8 MiB, then each a sixteenth of that. */
        static void fillHeap() {
            filler = new Object[4096];
            int n = 0;
            for (int size = 1 << 20; ; size >>= 4) {
                try {
                    while (n < filler.length) {
                        long[] piece = new long[size];
                        filler[n++] = piece;
                    }
                } catch (OutOfMemoryError e) {
                    // the next size down
                }
                if (size == 0) {
                    return;
                }
            }
        }
    }
}
