package com.orv.zunjava;

import static com.orv.zunjava.RawLink.assertBytes;
import static com.orv.zunjava.RawLink.assertFails;
import static com.orv.zunjava.RawLink.bytes;
import static com.orv.zunjava.RawLink.cat;
import static com.orv.zunjava.RawLink.wireString;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Receive;
import com.orv.zunjava.RawLink.Role;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The plain (non-optional) values, byte for byte in both directions, against
 * a peer that is a plain socket. Every case is followed by a marker byte, so
 * a value that puts or takes one byte too many or too few fails.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class WireValuesTest {
    static final byte MARK = 0x5A;

    static final double NAN_WITH_PAYLOAD = Double.longBitsToDouble(0x7FF8000000000001L);
    static final String ASCII_65535 = "x".repeat(65535);
    static final String EURO_65535_BYTES = "\u20AC".repeat(21845);

    record Send(String label, Action action, byte[] wire) {
        @Override
        public String toString() {
            return label;
        }
    }

    record Recv(String label, byte[] wire, Receive recv, Object expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Send send(String label, Action action, int... wire) {
        return new Send(label, action, bytes(wire));
    }

    static Recv recv(String label, Receive recv, Object expected, int... wire) {
        return new Recv(label, bytes(wire), recv, expected);
    }

    static Recv recvString(String label, String expected, int... text) {
        return new Recv(label, wireString(bytes(text)), NativeTransport::recvString, expected);
    }

    // ---- Java -> wire ----

    static Stream<Arguments> sends() {
        return RawLink.inBothRoles(Stream.of(
                send("sendCall", NativeTransport::sendCall, 0x01),
                send("sendReturn", NativeTransport::sendReturn, 0x02),
                send("sendException", NativeTransport::sendException, 0x03),
                send("sendNativeCall", NativeTransport::sendNativeCall, 0x04),
                send("sendBool(true)", t -> t.sendBool(true), 0x01),
                send("sendBool(false)", t -> t.sendBool(false), 0x00),
                send("sendByte(-1)", t -> t.sendByte((byte) -1), 0xFF),
                send("sendByte(0x7F)", t -> t.sendByte((byte) 0x7F), 0x7F),
                send("sendShort(0x1234)", t -> t.sendShort((short) 0x1234), 0x12, 0x34),
                send("sendShort(-2)", t -> t.sendShort((short) -2), 0xFF, 0xFE),
                send("sendInt(0x01020304)", t -> t.sendInt(0x01020304), 0x01, 0x02, 0x03, 0x04),
                send("sendInt(MIN_VALUE)", t -> t.sendInt(Integer.MIN_VALUE), 0x80, 0, 0, 0),
                send("sendLong(0x0102030405060708)", t -> t.sendLong(0x0102030405060708L),
                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08),
                send("sendLong(-2)", t -> t.sendLong(-2L), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE),
                send("sendReal(1.0)", t -> t.sendReal(1.0), 0, 0, 0, 0, 0, 0, 0xF0, 0x3F),
                send("sendReal(-0.0)", t -> t.sendReal(-0.0), 0, 0, 0, 0, 0, 0, 0, 0x80),
                send("sendReal(NaN payload 1)", t -> t.sendReal(NAN_WITH_PAYLOAD), 0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F),
                send("sendString(\"\")", t -> t.sendString(""), 0x00, 0x00),
                send("sendString(null) is the empty string", t -> t.sendString(null), 0x00, 0x00),
                send("sendString(\"abc\")", t -> t.sendString("abc"), 0x00, 0x03, 0x61, 0x62, 0x63),
                send("sendString(U+0000) as C0 80", t -> t.sendString("a\u0000b"), 0x00, 0x04, 0x61, 0xC0, 0x80, 0x62),
                send("sendString(U+00E9 U+20AC)", t -> t.sendString("\u00E9\u20AC"),
                        0x00, 0x05, 0xC3, 0xA9, 0xE2, 0x82, 0xAC),
                send("sendString(U+1F600) as two 3-byte surrogates", t -> t.sendString("\uD83D\uDE00"),
                        0x00, 0x06, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80),
                new Send("sendString(65535 ASCII bytes)", t -> t.sendString(ASCII_65535),
                        wireString(ASCII_65535.getBytes(StandardCharsets.US_ASCII))),
                new Send("sendString(21845 x U+20AC = 65535 bytes)", t -> t.sendString(EURO_65535_BYTES),
                        wireString(EURO_65535_BYTES.getBytes(StandardCharsets.UTF_8))),
                send("sendHandle(2^32+2) high half first", t -> t.sendHandle(0x0000000100000002L),
                        0, 0, 0, 0x01, 0, 0, 0, 0x02),
                send("sendHandle(0x8000000000000001)", t -> t.sendHandle(0x8000000000000001L),
                        0x80, 0, 0, 0, 0, 0, 0, 0x01),
                send("sendClientObject(null) is handle 0", t -> t.sendClientObject(null), 0, 0, 0, 0, 0, 0, 0, 0)));
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("sends")
    void sendPutsExactBytes(Role role, Send c) throws Exception {
        try (RawLink link = RawLink.open(role)) {
            c.action().run(link.transport);
            link.transport.sendByte(MARK);
            link.transport.sendFlush();
            assertBytes(cat(c.wire(), bytes(MARK)), link.read(c.wire().length + 1));
        }
    }

    // ---- wire -> Java ----

    static Stream<Arguments> receives() {
        byte[] ascii = ASCII_65535.getBytes(StandardCharsets.US_ASCII);
        return RawLink.inBothRoles(Stream.of(
                recv("recvMessage Call", NativeTransport::recvMessage, (byte) 1, 0x01),
                recv("recvMessage Shutdown", NativeTransport::recvMessage, (byte) 7, 0x07),
                recv("recvMessage 0x85 unchanged", NativeTransport::recvMessage, (byte) 0x85, 0x85),
                recv("recvBool 00", NativeTransport::recvBool, false, 0x00),
                recv("recvBool 01", NativeTransport::recvBool, true, 0x01),
                recv("recvBool 02 is true", NativeTransport::recvBool, true, 0x02),
                recv("recvByte FF", NativeTransport::recvByte, (byte) -1, 0xFF),
                recv("recvShort 12 34", NativeTransport::recvShort, (short) 0x1234, 0x12, 0x34),
                recv("recvShort 80 00", NativeTransport::recvShort, Short.MIN_VALUE, 0x80, 0x00),
                recv("recvInt 01 02 03 04", NativeTransport::recvInt, 0x01020304, 0x01, 0x02, 0x03, 0x04),
                recv("recvInt FF FF FF FE", NativeTransport::recvInt, -2, 0xFF, 0xFF, 0xFF, 0xFE),
                recv("recvLong 01..08", NativeTransport::recvLong, 0x0102030405060708L,
                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08),
                recv("recvLong 80 00..01", NativeTransport::recvLong, 0x8000000000000001L,
                        0x80, 0, 0, 0, 0, 0, 0, 0x01),
                recv("recvReal 1.0", NativeTransport::recvReal, 1.0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F),
                recv("recvReal -2.5", NativeTransport::recvReal, -2.5, 0, 0, 0, 0, 0, 0, 0x04, 0xC0),
                recv("recvReal NaN payload kept", t -> Double.doubleToRawLongBits(t.recvReal()), 0x7FF8000000000001L,
                        0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F),
                recv("recvHandle 2^32+2", NativeTransport::recvHandle, 0x0000000100000002L,
                        0, 0, 0, 0x01, 0, 0, 0, 0x02),
                recv("recvHandle all ones", NativeTransport::recvHandle, -1L,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
                recvString("recvString empty", ""),
                recvString("recvString abc", "abc", 0x61, 0x62, 0x63),
                recvString("recvString modified UTF-8 kept", "\u00E9\u20AC\u0000",
                        0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xC0, 0x80),
                recvString("recvString surrogate pair kept", "\uD83D\uDE00", 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80),
                recvString("recvString lone surrogate kept", "a\uD83Db", 0x61, 0xED, 0xA0, 0xBD, 0x62),
                recvString("recvString 4-byte UTF-8 becomes the pair", "a\uD83D\uDE00b", 0x61, 0xF0, 0x9F, 0x98, 0x80, 0x62),
                recvString("recvString stray continuation", "a\uFFFDb", 0x61, 0x80, 0x62),
                recvString("recvString lead byte without continuation", "a\uFFFDb", 0x61, 0xC3, 0x62),
                recvString("recvString truncated at the end", "a\uFFFD\uFFFD", 0x61, 0xE2, 0x82),
                recvString("recvString overlong 3-byte", "\uFFFD\uFFFD\uFFFD", 0xE0, 0x80, 0x80),
                recvString("recvString FF byte", "\uFFFDz", 0xFF, 0x7A),
                recvString("recvString ends at a zero byte, all bytes consumed", "a", 0x61, 0x00, 0x62),
                new Recv("recvString 65535 bytes", wireString(ascii), NativeTransport::recvString, ASCII_65535)));
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("receives")
    void receiveTakesExactBytes(Role role, Recv c) throws Exception {
        try (RawLink link = RawLink.open(role)) {
            link.write(cat(c.wire(), bytes(MARK)));
            assertEquals(c.expected(), c.recv().run(link.transport));
            assertEquals(MARK, link.transport.recvByte());
        }
    }

    // ---- strings too long ----

    static Stream<Send> tooLong() {
        return Stream.of(
                send("sendString 65536 ASCII", t -> t.sendString("x".repeat(65536))),
                send("sendString 32768 x U+00E9 (2 bytes each)", t -> t.sendString("\u00E9".repeat(32768))),
                send("sendString 21846 x U+20AC (3 bytes each)", t -> t.sendString("\u20AC".repeat(21846))),
                send("sendString 32768 x U+0000 (C0 80 each)", t -> t.sendString("\u0000".repeat(32768))),
                send("sendString 10923 x U+1F600 (6 bytes each)", t -> t.sendString("\uD83D\uDE00".repeat(10923))),
                send("sendOptString 65536 ASCII", t -> t.sendOptString("x".repeat(65536))),
                send("sendOptString 21846 x U+20AC", t -> t.sendOptString("\u20AC".repeat(21846))));
    }

    /** Refused before anything is put: the next value is the first thing on the wire. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("tooLong")
    void tooLongStringIsRefusedAndSendsNothing(Send c) throws Exception {
        try (RawLink link = RawLink.open(Role.CLIENT)) {
            assertFails("xportXStringTooLong", () -> c.action().run(link.transport));
            link.transport.sendInt(0x0A0B0C0D);
            link.transport.sendFlush();
            assertBytes(bytes(0x0A, 0x0B, 0x0C, 0x0D), link.read(4));
        }
    }

    // ---- recvMessage flushes ----

    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Role.class)
    void recvMessageFlushesWhatWasWritten(Role role) throws Throwable {
        try (RawLink link = RawLink.open(role)) {
            NativeTransport t = link.transport;
            t.sendReturn();
            t.sendInt(42);
            t.sendString("ok");
            byte kind = link.withPeer(t::recvMessage, () -> {
                assertBytes(bytes(0x02, 0, 0, 0, 42, 0, 2, 0x6F, 0x6B), link.read(9));
                link.write(bytes(0x03));
            });
            assertEquals(3, kind);
        }
    }
}
