package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import java.io.InputStream;
import java.io.OutputStream;
import java.math.BigDecimal;
import java.math.MathContext;
import java.math.RoundingMode;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * The DUMPIT trace of javaTransport is the native library's, byte for byte:
 * child JVMs run one script, on each transport, against a plain socket, and
 * what they write to standard error is compared.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class JavaTransportTraceTest {
    static final double[] REALS = {
        1e126, 2.5, Math.PI, 0.0001, 1e-5, 123456, 1234567, -0.0, Double.NaN,
        Double.longBitsToDouble(0xFFF8000000000000L), Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY,
        1e300, Double.MIN_VALUE, 0.1, 100, 1e15, 999999.5, 0.000123456789, -1.5e-7,
    };

    /** The child: runs the script on the transport its argument names; prints "done" or the failure. */
    public static void main(String[] args) throws Exception {
        Kind kind = Kind.valueOf(args[0]);
        try (ServerSocket listener = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            listener.setSoTimeout(RawLink.TIMEOUT_MS);
            try (Transport t = kind.client("127.0.0.1", listener.getLocalPort());
                 Socket peer = listener.accept()) {
                peer.setSoTimeout(RawLink.TIMEOUT_MS);
                Thread drain = new Thread(() -> drain(peer));
                drain.setDaemon(true);
                drain.start();
                peer.getOutputStream().write(peerBytes());
                peer.shutdownOutput();
                System.out.println(Checks.failureOf(() -> script(t)).equals("none") ? "done" : "failed");
            }
        }
    }

    static void drain(Socket peer) {
        try (InputStream in = peer.getInputStream()) {
            in.transferTo(OutputStream.nullOutputStream());
        } catch (Exception e) {
            // The child ends with the script.
        }
    }

    static void script(Transport t) throws Exception {
        t.sendCall();
        t.sendReturn();
        t.sendException();
        t.sendNativeCall();
        t.sendObtainProxyRef();
        t.sendRemoveProxyRef();
        t.sendShutdown();
        t.sendBool(true);
        t.sendBool(false);
        t.sendByte((byte) 'A');
        t.sendByte((byte) 0xE9);
        t.sendShort((short) -5);
        t.sendInt(5);
        t.sendLong(Long.MIN_VALUE);
        for (double d : REALS) {
            t.sendReal(d);
        }
        t.sendString("h\u00E9llo \u20AC\0!");
        t.sendString("");
        t.sendString(null);
        t.sendHandle(0x0123456789ABCDEFL);
        t.sendHandle(0);
        t.sendClientObject(null);
        t.sendOptBool(null);
        t.sendOptBool(true);
        t.sendOptBool(false);
        t.sendOptByte(null);
        t.sendOptByte(Byte.MIN_VALUE);
        t.sendOptByte((byte) 'z');
        t.sendOptShort(Short.MIN_VALUE);
        t.sendOptShort((short) 7);
        t.sendOptInt(Integer.MIN_VALUE);
        t.sendOptInt(-9);
        t.sendOptReal(1e126);
        t.sendOptReal(Double.NaN);
        t.sendOptReal(null);
        t.sendOptString(null);
        t.sendOptString("");
        t.sendOptString("ok \u00E9");
        t.sendFlush();
        for (Runnable tooLong : new Runnable[] {() -> t.sendString("\u20AC".repeat(21846)),
                () -> t.sendOptString("b".repeat(65536))}) {
            try {
                tooLong.run();
            } catch (TransportException expected) {
                // The line is written before the refusal.
            }
        }
        t.obtainProxyPtr(null, 3);
        t.recvMessage();
        t.recvMessage();
        t.recvBool();
        t.recvBool();
        t.recvByte();
        t.recvShort();
        t.recvInt();
        t.recvLong();
        for (int i = 0; i < REALS.length; i++) {
            t.recvReal();
        }
        t.recvString();
        t.recvString();
        t.recvHandle();
        t.recvClientObject();
        t.recvOptBool();
        t.recvOptBool();
        t.recvOptByte();
        t.recvOptShort();
        t.recvOptInt();
        t.recvOptReal();
        t.recvOptString();
        t.recvOptString();
        try {
            t.recvInt();
        } catch (TransportException expected) {
            // The end of the peer's bytes.
        }
    }

    /** What the peer sends: the answer to obtainProxyPtr, then one value per receive of the script. */
    static byte[] peerBytes() {
        ByteBuffer b = ByteBuffer.allocate(4096);
        b.putLong(0x00000001FFFFFFFEL);
        b.put((byte) 2).put((byte) 0xFF);
        b.put((byte) 0).put((byte) 7);
        b.put((byte) 0xE9);
        b.putShort((short) -300).putInt(-70000).putLong(Long.MAX_VALUE);
        b.order(ByteOrder.LITTLE_ENDIAN);
        for (double d : REALS) {
            b.putDouble(d);
        }
        b.order(ByteOrder.BIG_ENDIAN);
        byte[] text = {'o', (byte) 0xC3, (byte) 0xA9, (byte) 0xFF, (byte) 0xF0, (byte) 0x9F, (byte) 0x98, (byte) 0x80};
        b.putShort((short) text.length).put(text);
        b.putShort((short) 3).put(new byte[] {'a', 0, 'b'});
        b.putLong(0x0123456789ABCDEFL);
        b.putLong(0);
        b.put((byte) 1);
        b.put((byte) 0).put((byte) 0x80);
        b.put((byte) 0).put((byte) 'q');
        b.put((byte) 0).putShort(Short.MIN_VALUE);
        b.put((byte) 5);
        b.put((byte) 0).order(ByteOrder.LITTLE_ENDIAN).putDouble(-2.5).order(ByteOrder.BIG_ENDIAN);
        b.put((byte) 0).putShort((short) 0);
        b.put((byte) 0).putShort((short) 2).put(new byte[] {'h', 'i'});
        byte[] all = new byte[b.position()];
        b.flip().get(all);
        return all;
    }

    static List<String> lines(byte[] err) {
        // ISO-8859-1 keeps every byte as one char, so the comparison is of bytes.
        return new String(err, StandardCharsets.ISO_8859_1).lines().toList();
    }

    @Test
    void javaWritesTheNativeLines() throws Exception {
        List<List<String>> traces = new ArrayList<>();
        for (Kind kind : Kind.values()) {
            // DUMPIT counts when it exists, empty or not.
            ChildJvm.Output child = ChildJvm.run(JavaTransportTraceTest.class, List.of(), Map.of("DUMPIT", ""),
                    kind.name());
            assertEquals("done", child.out().trim(), kind.name());
            traces.add(lines(child.err()));
        }
        List<String> expected = traces.get(0);
        for (String line : List.of("sendCall", "sendObtainProxyRef", "sendRemoveProxyRef", "sendShutdown",
                "sendByte (A)", "sendInt (5)", "sendReal (1e+126)", "sendReal (-nan)", "sendReal (4.94066e-324)", "sendOptString (nil)", "sendBool (true)",
                "sendHandle ( MSW = 1234567 LSW = 89abcdef)", "recvHandle:  MSW = 1 LSW = fffffffe",
                "recvString: \"a\"", "recvMessage: -1", "recvOptBool", "recvBool: false")) {
            assertTrue(expected.contains(line), "the native trace has no line " + line + ":\n" + expected);
        }
        assertEquals(expected, traces.get(1));
    }

    @Test
    void withoutDumpitNothingIsWritten() throws Exception {
        for (Kind kind : Kind.values()) {
            ChildJvm.Output child = ChildJvm.run(JavaTransportTraceTest.class, List.of(), Map.of(), kind.name());
            assertEquals("done", child.out().trim(), kind.name());
            assertEquals(List.of(), lines(child.err()), kind.name());
        }
    }

    /** Reals as a C++ stream writes them by default, as g++ and glibc print them. */
    @Test
    void realsAreFormattedAsCppDoes() {
        Checks.assertRows(new Object[][] {
            {0.0, "0"}, {-0.0, "-0"}, {1.0, "1"}, {2.5, "2.5"}, {3.14159265358979, "3.14159"},
            {1e126, "1e+126"}, {1e-5, "1e-05"}, {1e-4, "0.0001"}, {0.0001234567, "0.000123457"},
            {123456.0, "123456"}, {1234567.0, "1.23457e+06"}, {999999.5, "1e+06"}, {999999.4, "999999"},
            {1234565.0, "1.23456e+06"}, {1234575.0, "1.23458e+06"}, {0.1, "0.1"}, {100.0, "100"},
            {1e15, "1e+15"}, {1e300, "1e+300"}, {Double.MIN_VALUE, "4.94066e-324"},
            {2.2250738585072014e-308, "2.22507e-308"}, {-1.5e-7, "-1.5e-07"}, {99999.95, "99999.9"},
            {0.000099999995, "0.0001"}, {123.456789, "123.457"}, {1.0 / 3, "0.333333"},
            {Double.NaN, "nan"}, {Double.longBitsToDouble(0xFFF8000000000000L), "-nan"},
            {Double.POSITIVE_INFINITY, "inf"}, {Double.NEGATIVE_INFINITY, "-inf"},
        }, (Double v) -> Trace.formatReal(v));
    }

    /**
     * Every real as its exact binary value rounds, half to even, at six
     * digits (BigDecimal's arithmetic here): reals on both sides of each
     * power of ten, halfway cases at the sixth digit and beside them,
     * subnormals, the largest, and random bit patterns.
     */
    @Test
    void realsRoundAsTheirExactValue() {
        List<Double> reals = new ArrayList<>();
        for (int e = -324; e <= 308; e++) {
            double p = Double.parseDouble("1e" + e);
            reals.addAll(List.of(p, Math.nextUp(p), Math.nextDown(p), 1.234565 * p, 9.999995 * p, 5.000005 * p));
        }
        Random random = new Random(21);
        for (int i = 0; i < 4000; i++) {
            double halfway = (100_000 + random.nextInt(900_000) + 0.5) * Math.pow(10, random.nextInt(30) - 20);
            reals.addAll(List.of(halfway, Math.nextUp(halfway), Math.nextDown(halfway)));
            reals.add(Double.longBitsToDouble(random.nextLong()));
            reals.add(Double.longBitsToDouble(random.nextLong() & 0x000F_FFFF_FFFF_FFFFL));
        }
        reals.add(Double.MAX_VALUE);
        List<String> expected = new ArrayList<>();
        List<String> actual = new ArrayList<>();
        for (double v : reals) {
            String exact = exactlyRounded(v);
            String got = Trace.formatReal(v);
            if (!got.equals(exact)) {
                expected.add(v + " -> " + exact);
                actual.add(v + " -> " + got);
            }
        }
        assertEquals(expected, actual, reals.size() + " reals");
    }

    /** %g of a finite real by BigDecimal: six significant digits of the exact value, half to even. */
    static String exactlyRounded(double v) {
        if (Double.isNaN(v) || Double.isInfinite(v) || v == 0) {
            return Trace.formatReal(v);
        }
        BigDecimal d = new BigDecimal(Math.abs(v)).round(new MathContext(6, RoundingMode.HALF_EVEN));
        int exponent = d.precision() - d.scale() - 1;
        String sign = v < 0 ? "-" : "";
        if (exponent >= -4 && exponent < 6) {
            return sign + d.stripTrailingZeros().toPlainString();
        }
        String digits = d.unscaledValue().toString().replaceFirst("0+$", "");
        String mantissa = digits.length() == 1 ? digits : digits.charAt(0) + "." + digits.substring(1);
        return String.format("%s%se%s%02d", sign, mantissa, exponent < 0 ? "-" : "+", Math.abs(exponent));
    }
}
