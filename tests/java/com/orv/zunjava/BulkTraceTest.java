package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * With DUMPIT set, a bulk call writes the lines the single calls would,
 * one per element: child JVMs run one script in both forms, bulk and one
 * value at a time, on each transport against a plain socket, and what they
 * write to standard error is compared.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class BulkTraceTest {
    static final byte[] BYTES = {'A', (byte) 0xE9, 0, -1, 'z'};
    static final short[] SHORTS = {-5, 0, Short.MIN_VALUE, Short.MAX_VALUE};
    static final int[] INTS = {5, -70000, Integer.MIN_VALUE};
    static final long[] LONGS = {Long.MIN_VALUE, 0, 1L << 40};
    static final double[] REALS = JavaTransportTraceTest.REALS;
    /** The ints the last receive asks for; the peer's bytes end in the third. */
    static final int CUT_INTS = 4;

    /** The child: runs the script in the form its second argument names ("bulk" or "single"). */
    public static void main(String[] args) throws Exception {
        Kind kind = Kind.valueOf(args[0]);
        boolean bulk = args[1].equals("bulk");
        try (ServerSocket listener = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            listener.setSoTimeout(RawLink.TIMEOUT_MS);
            try (Transport t = kind.client("127.0.0.1", listener.getLocalPort());
                 Socket peer = listener.accept()) {
                peer.setSoTimeout(RawLink.TIMEOUT_MS);
                Thread drain = new Thread(() -> JavaTransportTraceTest.drain(peer));
                drain.setDaemon(true);
                drain.start();
                peer.getOutputStream().write(peerBytes());
                peer.shutdownOutput();
                System.out.println(Checks.failureOf(() -> {
                    if (bulk) {
                        bulkScript(t);
                    } else {
                        singleScript(t);
                    }
                }).equals("none") ? "done" : "failed");
            }
        }
    }

    static void bulkScript(Transport t) {
        t.sendBytes(BYTES, 0, BYTES.length);
        t.sendShorts(SHORTS, 0, SHORTS.length);
        t.sendInts(INTS, 0, INTS.length);
        t.sendInts(INTS, 1, 2);
        t.sendInts(INTS, 3, 0);
        try {
            t.sendInts(null, 0, 1);
        } catch (BadArgumentException expected) {
            // Refused before anything: no line.
        }
        t.sendLongs(LONGS, 0, LONGS.length);
        t.sendReals(REALS, 0, REALS.length);
        t.sendFlush();
        t.recvBytes(new byte[BYTES.length], 0, BYTES.length);
        t.recvShorts(new short[SHORTS.length + 2], 2, SHORTS.length);
        t.recvInts(new int[INTS.length], 0, INTS.length);
        t.recvLongs(new long[LONGS.length], 0, LONGS.length);
        t.recvReals(new double[REALS.length], 0, REALS.length);
        try {
            t.recvInts(new int[CUT_INTS], 0, CUT_INTS);
        } catch (ConnectionClosedException expected) {
            // The lines of the values that came whole, then none.
        }
    }

    static void singleScript(Transport t) {
        for (byte v : BYTES) {
            t.sendByte(v);
        }
        for (short v : SHORTS) {
            t.sendShort(v);
        }
        for (int v : INTS) {
            t.sendInt(v);
        }
        t.sendInt(INTS[1]);
        t.sendInt(INTS[2]);
        for (long v : LONGS) {
            t.sendLong(v);
        }
        for (double v : REALS) {
            t.sendReal(v);
        }
        t.sendFlush();
        for (int i = 0; i < BYTES.length; i++) {
            t.recvByte();
        }
        for (int i = 0; i < SHORTS.length; i++) {
            t.recvShort();
        }
        for (int i = 0; i < INTS.length; i++) {
            t.recvInt();
        }
        for (int i = 0; i < LONGS.length; i++) {
            t.recvLong();
        }
        for (int i = 0; i < REALS.length; i++) {
            t.recvReal();
        }
        try {
            for (int i = 0; i < CUT_INTS; i++) {
                t.recvInt();
            }
        } catch (ConnectionClosedException expected) {
            // The end of the peer's bytes.
        }
    }

    /** What the peer sends: the script's values, then two ints and part of a third. */
    static byte[] peerBytes() {
        ByteBuffer b = ByteBuffer.allocate(4096);
        b.put(new byte[] {'q', (byte) 0xFF, 0, 'r', (byte) 0x80});
        b.putShort((short) -300).putShort((short) 7).putShort(Short.MIN_VALUE).putShort((short) 1);
        b.putInt(-70000).putInt(0).putInt(Integer.MAX_VALUE);
        b.putLong(Long.MAX_VALUE).putLong(-1).putLong(1L << 33);
        b.order(ByteOrder.LITTLE_ENDIAN);
        for (double d : REALS) {
            b.putDouble(-d);
        }
        b.order(ByteOrder.BIG_ENDIAN);
        b.putInt(11).putInt(-12).put(new byte[] {0, 0, 0});
        byte[] all = new byte[b.position()];
        b.flip().get(all);
        return all;
    }

    static List<String> trace(Kind kind, String form) throws Exception {
        ChildJvm.Output child = ChildJvm.run(BulkTraceTest.class, List.of(), Map.of("DUMPIT", ""), kind.name(), form);
        assertEquals("done", child.out().trim(), kind + " " + form);
        return JavaTransportTraceTest.lines(child.err());
    }

    /** Both forms on both transports write the same lines, and they are the single calls' lines. */
    @Test
    void bothFormsTraceTheSame() throws Exception {
        List<String> expected = trace(Kind.JAVA, "single");
        for (String line : List.of("sendByte (A)", "sendShort (-32768)", "sendInt (-70000)",
                "sendLong (1099511627776)", "sendReal (-nan)", "recvByte: q", "recvShort: -300", "recvInt: 2147483647",
                "recvLong: -1", "recvReal: -1e+126", "recvInt: 11", "recvInt: -12")) {
            assertTrue(expected.contains(line), "the trace has no line " + line + ":\n" + expected);
        }
        assertEquals(expected, trace(Kind.NATIVE, "single"), "NATIVE single");
        assertEquals(expected, trace(Kind.JAVA, "bulk"), "JAVA bulk");
        assertEquals(expected, trace(Kind.NATIVE, "bulk"), "NATIVE bulk");
    }
}
