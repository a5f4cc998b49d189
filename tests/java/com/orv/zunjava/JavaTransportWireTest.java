package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.InteropSupport.Kind;
import com.orv.zunjava.InteropSupport.Role;
import com.orv.zunjava.InteropSupport.Wired;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The wire of the two transports is one: each case is a sequence of calls,
 * run by a NativeTransport and by a javaTransport against a plain socket that
 * first sends the case's bytes and then ends its output. What the calls
 * answer (or the failure they throw) and every byte the plain socket receives
 * must be the same for both.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class JavaTransportWireTest {
    static final long HANDLE = 0x0123456789ABCDEFL;
    static final double NAN_WITH_PAYLOAD = Double.longBitsToDouble(0x7FF8000000000001L);
    static final double NEGATIVE_NAN = Double.longBitsToDouble(0xFFF8000000000000L);
    static final String TOO_LONG_ASCII = "a".repeat(65536);
    static final String TOO_LONG_EURO = "\u20AC".repeat(21846);  // 65538 bytes

    /** One call; a send answers null. */
    interface Step {
        Object run(Transport t) throws Exception;
    }

    interface Send {
        void run(Transport t) throws Exception;
    }

    record Case(String name, byte[] peerSends, List<Step> steps) {
        @Override
        public String toString() {
            return name;
        }
    }

    record Outcome(List<String> answers, byte[] wire) {}

    static Step send(Send s) {
        return t -> {
            s.run(t);
            return null;
        };
    }

    static Case sends(String name, Send... calls) {
        List<Step> steps = new ArrayList<>();
        for (Send s : calls) {
            steps.add(send(s));
        }
        return new Case(name, new byte[0], steps);
    }

    static Case receives(String name, byte[] peerSends, Step... steps) {
        return new Case(name, peerSends, List.of(steps));
    }

    static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            b[i] = (byte) values[i];
        }
        return b;
    }

    static byte[] cat(byte[]... parts) {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        for (byte[] p : parts) {
            b.writeBytes(p);
        }
        return b.toByteArray();
    }

    static byte[] string(byte[] text) {
        return cat(bytes(text.length >> 8, text.length), text);
    }

    static byte[] reals(double... values) {
        ByteBuffer b = ByteBuffer.allocate(8 * values.length).order(ByteOrder.LITTLE_ENDIAN);
        for (double v : values) {
            b.putDouble(v);
        }
        return b.array();
    }

    static Step[] repeat(int n, Step s) {
        Step[] steps = new Step[n];
        Arrays.fill(steps, s);
        return steps;
    }

    static Stream<Case> cases() {
        return Stream.of(
                sends("message kinds", Transport::sendCall, Transport::sendReturn, Transport::sendException,
                        Transport::sendNativeCall, Transport::sendFlush),
                sends("booleans and bytes", t -> t.sendBool(true), t -> t.sendBool(false), t -> t.sendByte((byte) 0),
                        t -> t.sendByte((byte) -1), t -> t.sendByte(Byte.MAX_VALUE), t -> t.sendByte(Byte.MIN_VALUE),
                        Transport::sendFlush),
                sends("integers", t -> t.sendShort((short) 0x1234), t -> t.sendShort((short) -1),
                        t -> t.sendShort(Short.MIN_VALUE), t -> t.sendInt(0x01020304), t -> t.sendInt(-2),
                        t -> t.sendInt(Integer.MIN_VALUE), t -> t.sendLong(0x0102030405060708L),
                        t -> t.sendLong(Long.MIN_VALUE), t -> t.sendLong(-1), Transport::sendFlush),
                sends("reals", t -> t.sendReal(0.0), t -> t.sendReal(-0.0), t -> t.sendReal(1.5),
                        t -> t.sendReal(-2.25e-300), t -> t.sendReal(1e126), t -> t.sendReal(NAN_WITH_PAYLOAD),
                        t -> t.sendReal(NEGATIVE_NAN), t -> t.sendReal(Double.POSITIVE_INFINITY),
                        t -> t.sendReal(Double.MIN_VALUE), Transport::sendFlush),
                sends("strings", t -> t.sendString(""), t -> t.sendString(null), t -> t.sendString("abc"),
                        t -> t.sendString("\0"), t -> t.sendString("\u00E9\u20AC"), t -> t.sendString("\uD83D\uDE00"),
                        t -> t.sendString("\uD800"), t -> t.sendString("x".repeat(65535)),
                        t -> t.sendString("\u20AC".repeat(21845)), Transport::sendFlush),
                sends("handles", t -> t.sendHandle(0), t -> t.sendHandle(-1), t -> t.sendHandle(HANDLE),
                        t -> t.sendClientObject(null), Transport::sendFlush),
                sends("optional nils and sentinels", t -> t.sendOptBool(null), t -> t.sendOptByte(null),
                        t -> t.sendOptByte(Byte.MIN_VALUE), t -> t.sendOptShort(null),
                        t -> t.sendOptShort(Short.MIN_VALUE), t -> t.sendOptInt(null),
                        t -> t.sendOptInt(Integer.MIN_VALUE), t -> t.sendOptReal(null), t -> t.sendOptReal(1e126),
                        t -> t.sendOptString(null), Transport::sendFlush),
                sends("optional values", t -> t.sendOptBool(true), t -> t.sendOptBool(false),
                        t -> t.sendOptByte((byte) 5), t -> t.sendOptShort((short) -2), t -> t.sendOptInt(7),
                        t -> t.sendOptReal(Double.NaN), t -> t.sendOptReal(-0.0), t -> t.sendOptString(""),
                        t -> t.sendOptString("ab"), Transport::sendFlush),
                sends("strings too long put nothing", t -> t.sendInt(1), t -> t.sendString(TOO_LONG_ASCII),
                        t -> t.sendString(TOO_LONG_EURO), t -> t.sendOptString(TOO_LONG_ASCII), t -> t.sendInt(2),
                        Transport::sendFlush),
                sends("bytes not flushed are dropped at close", t -> t.sendInt(1), Transport::sendFlush,
                        t -> t.sendInt(2)),
                sends("an empty flush", Transport::sendFlush, Transport::sendFlush),
                sends("more than the buffer holds", t -> {
                    for (int i = 0; i < 3000; i++) {
                        t.sendInt(i);
                    }
                }, t -> t.sendString("y".repeat(10000)), t -> t.sendInt(-1), Transport::sendFlush),
                receives("recvMessage flushes first, then meets the end", new byte[0], send(Transport::sendCall),
                        send(t -> t.sendInt(3)), Transport::recvMessage, Transport::recvMessage),
                receives("obtainProxyPtr", cat(bytes(0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88), bytes(0, 0)),
                        t -> t.obtainProxyPtr(null, 9), Transport::recvShort),
                receives("message kinds", bytes(1, 2, 3, 4, 5, 6, 7, 0, 0x7F, 0x80, 0xFF),
                        repeat(12, Transport::recvMessage)),
                receives("booleans", bytes(0, 1, 2, 0x80, 0xFF), repeat(6, Transport::recvBool)),
                receives("numbers", bytes(0x80, 0x7F, 0xFF, 0xFE, 0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x80, 0, 0, 0,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8),
                        Transport::recvByte, Transport::recvByte, Transport::recvShort, Transport::recvShort,
                        Transport::recvInt, Transport::recvInt, Transport::recvLong, Transport::recvLong),
                receives("reals", reals(2.5, -0.0, NAN_WITH_PAYLOAD, NEGATIVE_NAN, 1e126, Double.MIN_VALUE),
                        repeat(7, Transport::recvReal)),
                receives("strings", cat(string(bytes()), string(bytes('a', 'b', 'c')), string(bytes('a', 0, 'b')),
                                string(bytes(0xC0, 0x80)), string(bytes(0xF0, 0x9F, 0x98, 0x80)),
                                string(bytes(0xED, 0xA0, 0x80)), string("x".repeat(65535).getBytes())),
                        repeat(7, Transport::recvString)),
                receives("strings repaired", cat(string(bytes(0xFF)), string(bytes(0xC0, 0x41)),
                                string(bytes(0xE0, 0x80, 0x80)), string(bytes('a', 0xE2, 0x82)),
                                string(bytes(0xF4, 0x90, 0x80, 0x80)), string(bytes(0xF0, 0x8F, 0xBF, 0xBF)),
                                string(bytes(0x80, 'z')), string(bytes(0xC1, 0xBF)), string(bytes(0xC2)),
                                string(bytes(0xF0, 0x9F, 0x98))),
                        repeat(10, Transport::recvString)),
                receives("handles and client objects",
                        cat(bytes(0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF), new byte[8],
                                bytes(0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF)),
                        Transport::recvHandle, Transport::recvClientObject, Transport::recvClientObject),
                receives("optional nil flags", bytes(1, 1, 1, 1, 1, 1, 5, 0xFF),
                        Transport::recvOptBool, Transport::recvOptByte, Transport::recvOptShort,
                        Transport::recvOptInt, Transport::recvOptReal, Transport::recvOptString,
                        Transport::recvOptInt, Transport::recvOptString),
                receives("optional values", cat(bytes(0, 2, 0, 0, 0, 0x80), bytes(0, 0x7F, 0, 0x80),
                                bytes(0, 0x80, 0x00, 0, 0x01, 0x02), bytes(0, 0, 0, 0, 9, 0, 0x80, 0, 0, 0),
                                bytes(0), reals(Double.NaN), bytes(0), reals(1e126),
                                bytes(0), string(bytes()), bytes(0), string(bytes('q'))),
                        Transport::recvOptBool, Transport::recvOptBool, Transport::recvOptBool,
                        Transport::recvOptByte, Transport::recvOptByte, Transport::recvOptShort,
                        Transport::recvOptShort, Transport::recvOptInt, Transport::recvOptInt,
                        Transport::recvOptReal, Transport::recvOptReal, Transport::recvOptString,
                        Transport::recvOptString),
                receives("values cut short", bytes(0, 1), Transport::recvInt, Transport::recvByte),
                receives("a string cut short takes nothing", bytes(0, 5, 'a', 'b'), Transport::recvString,
                        Transport::recvShort, Transport::recvString),
                receives("an optional flag without its value", bytes(0), Transport::recvOptInt));
    }

    static Stream<Arguments> casesInBothRoles() {
        return cases().flatMap(c -> Stream.of(Role.values()).map(r -> Arguments.of(c, r)));
    }

    @ParameterizedTest(name = "{0}, transport as {1}")
    @MethodSource("casesInBothRoles")
    void bothTransportsAnswerAndSendTheSame(Case c, Role role) throws Exception {
        Outcome expected = run(Kind.NATIVE, role, c);
        Outcome actual = run(Kind.JAVA, role, c);
        assertEquals(expected.answers(), actual.answers());
        assertArrayEquals(expected.wire(), actual.wire(), "bytes on the wire");
    }

    static Outcome run(Kind kind, Role role, Case c) throws Exception {
        try (Wired w = Wired.open(kind, role)) {
            w.peer.getOutputStream().write(c.peerSends());
            w.peer.shutdownOutput();
            FutureTask<byte[]> wire = w.collect();
            List<String> answers = new ArrayList<>();
            for (Step s : c.steps()) {
                try {
                    answers.add(describe(s.run(w.transport)));
                } catch (TransportException e) {
                    answers.add("throws " + e.getMessage());
                }
            }
            w.transport.closeConnection();
            return new Outcome(answers, wire.get(InteropSupport.TIMEOUT_MS, TimeUnit.MILLISECONDS));
        }
    }

    /** An answer as text that tells apart what equals() would not: NaN payloads, -0.0, the type. */
    static String describe(Object v) {
        if (v == null) {
            return "null";
        }
        if (v instanceof Double) {
            return "Double " + Long.toHexString(Double.doubleToRawLongBits((Double) v));
        }
        if (v instanceof String) {
            StringBuilder s = new StringBuilder("String \"");
            String text = (String) v;
            if (text.length() > 100) {
                return "String of " + text.length() + " chars, hash " + text.hashCode();
            }
            for (char ch : text.toCharArray()) {
                s.append(ch >= 0x20 && ch < 0x7F ? String.valueOf(ch) : String.format("\\u%04X", (int) ch));
            }
            return s.append('"').toString();
        }
        return v.getClass().getSimpleName() + " " + v;
    }
}
