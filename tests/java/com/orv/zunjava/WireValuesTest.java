package com.orv.zunjava;

import static com.orv.zunjava.Bytes.assertBytes;
import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Bytes.ints;
import static com.orv.zunjava.Bytes.reals;
import static com.orv.zunjava.Bytes.wireString;
import static com.orv.zunjava.Checks.assertFails;
import static com.orv.zunjava.Checks.failure;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import com.orv.zunjava.RawLink.Role;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The plain (non-optional) values, byte for byte in both directions, on
 * both transports in both roles, over TCP and local sockets, against a peer
 * that is a plain socket.
 *
 * <p>First one value at a time, each followed by a marker byte (see
 * {@link ValueTables}). Then conversations: the peer sends its bytes and
 * ends its output, the transport makes a sequence of calls, and what each
 * call answers (or the failure it throws) and every byte the peer receives
 * are as written.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class WireValuesTest extends ValueTables {
    static final long HANDLE = 0x0123456789ABCDEFL;
    static final double NAN_WITH_PAYLOAD = Double.longBitsToDouble(0x7FF8000000000001L);
    static final double NEGATIVE_NAN = Double.longBitsToDouble(0xFFF8000000000000L);
    static final String ASCII_65535 = "x".repeat(65535);
    static final String EURO_65535_BYTES = "\u20AC".repeat(21845);
    static final String TOO_LONG_ASCII = "a".repeat(65536);
    static final String TOO_LONG_EURO = "\u20AC".repeat(21846);  // 65538 bytes

    // ---- Java -> wire ----

    static Stream<Arguments> sends() {
        return RawLink.forEachLink(Stream.of(
                send("sendCall", Transport::sendCall, 0x01),
                send("sendReturn", Transport::sendReturn, 0x02),
                send("sendException", Transport::sendException, 0x03),
                send("sendNativeCall", Transport::sendNativeCall, 0x04),
                send("sendObtainProxyRef", Transport::sendObtainProxyRef, 0x05),
                send("sendRemoveProxyRef", Transport::sendRemoveProxyRef, 0x06),
                send("sendShutdown", Transport::sendShutdown, 0x07),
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

    // ---- wire -> Java ----

    static Stream<Arguments> receives() {
        byte[] ascii = ASCII_65535.getBytes(StandardCharsets.US_ASCII);
        return RawLink.forEachLink(Stream.of(
                recv("recvMessage Call", Transport::recvMessage, (byte) 1, 0x01),
                recv("recvMessage Shutdown", Transport::recvMessage, (byte) 7, 0x07),
                recv("recvMessage 0x85 unchanged", Transport::recvMessage, (byte) 0x85, 0x85),
                recv("recvBool 00", Transport::recvBool, false, 0x00),
                recv("recvBool 01", Transport::recvBool, true, 0x01),
                recv("recvBool 02 is true", Transport::recvBool, true, 0x02),
                recv("recvByte FF", Transport::recvByte, (byte) -1, 0xFF),
                recv("recvShort 12 34", Transport::recvShort, (short) 0x1234, 0x12, 0x34),
                recv("recvShort 80 00", Transport::recvShort, Short.MIN_VALUE, 0x80, 0x00),
                recv("recvInt 01 02 03 04", Transport::recvInt, 0x01020304, 0x01, 0x02, 0x03, 0x04),
                recv("recvInt FF FF FF FE", Transport::recvInt, -2, 0xFF, 0xFF, 0xFF, 0xFE),
                recv("recvLong 01..08", Transport::recvLong, 0x0102030405060708L,
                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08),
                recv("recvLong 80 00..01", Transport::recvLong, 0x8000000000000001L,
                        0x80, 0, 0, 0, 0, 0, 0, 0x01),
                recv("recvReal 1.0", Transport::recvReal, 1.0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F),
                recv("recvReal -2.5", Transport::recvReal, -2.5, 0, 0, 0, 0, 0, 0, 0x04, 0xC0),
                recv("recvReal NaN payload kept", t -> Double.doubleToRawLongBits(t.recvReal()), 0x7FF8000000000001L,
                        0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F),
                recv("recvHandle 2^32+2", Transport::recvHandle, 0x0000000100000002L,
                        0, 0, 0, 0x01, 0, 0, 0, 0x02),
                recv("recvHandle all ones", Transport::recvHandle, -1L,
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
                // A foreign peer may send bare zero bytes, which modified UTF-8 never has: each is kept.
                recvString("recvString keeps a zero byte as U+0000", "ab\u0000cd", 0x61, 0x62, 0x00, 0x63, 0x64),
                recvString("recvString of zero bytes only", "\u0000\u0000", 0x00, 0x00),
                recvString("recvString with a zero byte after a multibyte character", "\u00E9\u0000",
                        0xC3, 0xA9, 0x00),
                recv("recvOptString keeps a zero byte as U+0000", Transport::recvOptString, "\u0000a",
                        cat(bytes(0), wireString(bytes(0x00, 0x61)))),
                new Recv("recvString 65535 bytes", wireString(ascii), Transport::recvString, ASCII_65535)));
    }

    // ---- strings too long ----

    static Stream<Arguments> tooLong() {
        return RawLink.forEachKind(Stream.of(
                send("sendString 65536 ASCII", t -> t.sendString("x".repeat(65536))),
                send("sendString 32768 x U+00E9 (2 bytes each)", t -> t.sendString("\u00E9".repeat(32768))),
                send("sendString 21846 x U+20AC (3 bytes each)", t -> t.sendString("\u20AC".repeat(21846))),
                send("sendString 32768 x U+0000 (C0 80 each)", t -> t.sendString("\u0000".repeat(32768))),
                send("sendString 10923 x U+1F600 (6 bytes each)", t -> t.sendString("\uD83D\uDE00".repeat(10923))),
                send("sendOptString 65536 ASCII", t -> t.sendOptString("x".repeat(65536))),
                send("sendOptString 21846 x U+20AC", t -> t.sendOptString("\u20AC".repeat(21846)))));
    }

    /** Refused before anything is put: the next value is the first thing on the wire. */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("tooLong")
    void tooLongStringIsRefusedAndSendsNothing(Kind kind, Send c) throws Exception {
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            assertFails("xportXStringTooLong", () -> c.action().run(link.transport));
            link.transport.sendInt(0x0A0B0C0D);
            link.transport.sendFlush();
            assertBytes(bytes(0x0A, 0x0B, 0x0C, 0x0D), link.read(4));
        }
    }

    // ---- recvMessage flushes ----

    @ParameterizedTest(name = "[{0}, {1}, {2}]")
    @MethodSource("com.orv.zunjava.RawLink#links")
    void recvMessageFlushesWhatWasWritten(Kind kind, Role role, Over over) throws Throwable {
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            t.sendReturn();
            t.sendInt(42);
            t.sendString("ok");
            byte kindReceived = link.withPeer(t::recvMessage, () -> {
                assertBytes(bytes(0x02, 0, 0, 0, 42, 0, 2, 0x6F, 0x6B), link.read(9));
                link.write(bytes(0x03));
            });
            assertEquals(3, kindReceived);
        }
    }

    // ---- conversations ----

    /** One call of a conversation; a send answers null. */
    interface Step {
        Object run(Transport t) throws Exception;
    }

    /** A failure, as the answer a call of a conversation gives. */
    record Fails(String type) {}

    /** A conversation, written call by call with what each answers. */
    static final class Talk {
        final String name;
        byte[] peerSends = new byte[0];
        final List<Step> steps = new ArrayList<>();
        final List<Object> answers = new ArrayList<>();
        byte[] wire = new byte[0];

        Talk(String name) {
            this.name = name;
        }

        /** What the peer sends before it ends its output. */
        Talk peer(byte[]... pieces) {
            peerSends = cat(pieces);
            return this;
        }

        /** Sends that go through, each answering null. */
        Talk send(Action... calls) {
            for (Action a : calls) {
                step(t -> {
                    a.run(t);
                    return null;
                }, null);
            }
            return this;
        }

        /** A send that fails. */
        Talk fails(Action call, Fails failure) {
            return step(t -> {
                call.run(t);
                return null;
            }, failure);
        }

        /** A call and what it answers: a value, null, or a Fails. */
        Talk step(Step call, Object answer) {
            steps.add(call);
            answers.add(answer);
            return this;
        }

        /** The same call once for each answer, in turn. */
        Talk steps(Step call, Object... answers) {
            for (Object a : answers) {
                step(call, a);
            }
            return this;
        }

        /** Every byte the peer receives. */
        Talk wire(byte[]... pieces) {
            wire = cat(pieces);
            return this;
        }

        @Override
        public String toString() {
            return name;
        }
    }

    static Talk talk(String name) {
        return new Talk(name);
    }

    static Stream<Talk> conversations() {
        Fails closed = new Fails("xportXConnectionClosed");
        Fails tooLong = new Fails("xportXStringTooLong");
        byte[] handle = bytes(0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);
        byte[] allOnes = bytes(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
        String y10000 = "y".repeat(10000);
        return Stream.of(
                talk("message kinds").send(Transport::sendCall, Transport::sendReturn, Transport::sendException,
                        Transport::sendNativeCall, Transport::sendObtainProxyRef, Transport::sendRemoveProxyRef,
                        Transport::sendShutdown, Transport::sendFlush)
                        .wire(bytes(1, 2, 3, 4, 5, 6, 7)),
                talk("booleans and bytes").send(t -> t.sendBool(true), t -> t.sendBool(false),
                        t -> t.sendByte((byte) 0), t -> t.sendByte((byte) -1), t -> t.sendByte(Byte.MAX_VALUE),
                        t -> t.sendByte(Byte.MIN_VALUE), Transport::sendFlush)
                        .wire(bytes(1, 0, 0, 0xFF, 0x7F, 0x80)),
                talk("integers").send(t -> t.sendShort((short) 0x1234), t -> t.sendShort((short) -1),
                        t -> t.sendShort(Short.MIN_VALUE), t -> t.sendInt(0x01020304), t -> t.sendInt(-2),
                        t -> t.sendInt(Integer.MIN_VALUE), t -> t.sendLong(0x0102030405060708L),
                        t -> t.sendLong(Long.MIN_VALUE), t -> t.sendLong(-1), Transport::sendFlush)
                        .wire(bytes(0x12, 0x34, 0xFF, 0xFF, 0x80, 0x00), ints(0x01020304, -2, Integer.MIN_VALUE),
                                bytes(1, 2, 3, 4, 5, 6, 7, 8), bytes(0x80, 0, 0, 0, 0, 0, 0, 0), allOnes),
                talk("reals").send(t -> t.sendReal(0.0), t -> t.sendReal(-0.0), t -> t.sendReal(1.5),
                        t -> t.sendReal(-2.25e-300), t -> t.sendReal(1e126), t -> t.sendReal(NAN_WITH_PAYLOAD),
                        t -> t.sendReal(NEGATIVE_NAN), t -> t.sendReal(Double.POSITIVE_INFINITY),
                        t -> t.sendReal(Double.MIN_VALUE), Transport::sendFlush)
                        .wire(reals(0.0, -0.0, 1.5, -2.25e-300, 1e126, NAN_WITH_PAYLOAD, NEGATIVE_NAN,
                                Double.POSITIVE_INFINITY, Double.MIN_VALUE)),
                talk("strings").send(t -> t.sendString(""), t -> t.sendString(null), t -> t.sendString("abc"),
                        t -> t.sendString("\0"), t -> t.sendString("\u00E9\u20AC"), t -> t.sendString("\uD83D\uDE00"),
                        t -> t.sendString("\uD800"), t -> t.sendString(ASCII_65535),
                        t -> t.sendString(EURO_65535_BYTES), Transport::sendFlush)
                        .wire(wireString(bytes()), wireString(bytes()), wireString(bytes('a', 'b', 'c')),
                                wireString(bytes(0xC0, 0x80)), wireString(bytes(0xC3, 0xA9, 0xE2, 0x82, 0xAC)),
                                wireString(bytes(0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80)),
                                wireString(bytes(0xED, 0xA0, 0x80)),
                                wireString(ASCII_65535.getBytes(StandardCharsets.US_ASCII)),
                                wireString(EURO_65535_BYTES.getBytes(StandardCharsets.UTF_8))),
                talk("handles").send(t -> t.sendHandle(0), t -> t.sendHandle(-1), t -> t.sendHandle(HANDLE),
                        t -> t.sendClientObject(null), Transport::sendFlush)
                        .wire(new byte[8], allOnes, handle, new byte[8]),
                talk("optional nils and sentinels").send(t -> t.sendOptBool(null), t -> t.sendOptByte(null),
                        t -> t.sendOptByte(Byte.MIN_VALUE), t -> t.sendOptShort(null),
                        t -> t.sendOptShort(Short.MIN_VALUE), t -> t.sendOptInt(null),
                        t -> t.sendOptInt(Integer.MIN_VALUE), t -> t.sendOptReal(null), t -> t.sendOptReal(1e126),
                        t -> t.sendOptString(null), Transport::sendFlush)
                        .wire(bytes(1, 1, 1, 1, 1, 1, 1, 1, 1, 1)),
                talk("optional values").send(t -> t.sendOptBool(true), t -> t.sendOptBool(false),
                        t -> t.sendOptByte((byte) 5), t -> t.sendOptShort((short) -2), t -> t.sendOptInt(7),
                        t -> t.sendOptReal(Double.NaN), t -> t.sendOptReal(-0.0), t -> t.sendOptString(""),
                        t -> t.sendOptString("ab"), Transport::sendFlush)
                        .wire(bytes(0, 1, 0, 0, 0, 5, 0, 0xFF, 0xFE, 0, 0, 0, 0, 7), bytes(0), reals(Double.NaN),
                                bytes(0), reals(-0.0), bytes(0, 0, 0), bytes(0, 0, 2, 'a', 'b')),
                talk("strings too long put nothing").send(t -> t.sendInt(1))
                        .fails(t -> t.sendString(TOO_LONG_ASCII), tooLong)
                        .fails(t -> t.sendString(TOO_LONG_EURO), tooLong)
                        .fails(t -> t.sendOptString(TOO_LONG_ASCII), tooLong)
                        .send(t -> t.sendInt(2), Transport::sendFlush)
                        .wire(ints(1, 2)),
                talk("bytes not flushed go with the close").send(t -> t.sendInt(1), Transport::sendFlush,
                        t -> t.sendInt(2), t -> t.sendString("end"))
                        .wire(ints(1, 2), wireString("end".getBytes(StandardCharsets.US_ASCII))),
                talk("an empty flush").send(Transport::sendFlush, Transport::sendFlush),
                talk("more than the buffer holds").send(t -> {
                    for (int i = 0; i < 3000; i++) {
                        t.sendInt(i);
                    }
                }, t -> t.sendString(y10000), t -> t.sendInt(-1), Transport::sendFlush)
                        .wire(ints(IntStream.range(0, 3000).toArray()),
                                wireString(y10000.getBytes(StandardCharsets.US_ASCII)), ints(-1)),
                talk("recvMessage flushes first, then meets the end").send(Transport::sendCall, t -> t.sendInt(3))
                        .steps(Transport::recvMessage, closed, closed)
                        .wire(bytes(1), ints(3)),
                talk("obtainProxyPtr").peer(bytes(0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88), bytes(0, 0))
                        .step(t -> t.obtainProxyPtr(null, 9), 0x1122334455667788L)
                        .step(Transport::recvShort, (short) 0)
                        .wire(bytes(5), ints(9), new byte[8]),
                talk("message kinds received").peer(bytes(1, 2, 3, 4, 5, 6, 7, 0, 0x7F, 0x80, 0xFF))
                        .steps(Transport::recvMessage, (byte) 1, (byte) 2, (byte) 3, (byte) 4, (byte) 5, (byte) 6,
                                (byte) 7, (byte) 0, (byte) 0x7F, (byte) -128, (byte) -1, closed),
                talk("booleans").peer(bytes(0, 1, 2, 0x80, 0xFF))
                        .steps(Transport::recvBool, false, true, true, true, true, closed),
                talk("numbers").peer(bytes(0x80, 0x7F), bytes(0xFF, 0xFE, 0x80, 0x00), ints(0x12345678, 0x80000000),
                                bytes(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE), bytes(1, 2, 3, 4, 5, 6, 7, 8))
                        .steps(Transport::recvByte, (byte) -128, (byte) 127)
                        .steps(Transport::recvShort, (short) -2, Short.MIN_VALUE)
                        .steps(Transport::recvInt, 0x12345678, Integer.MIN_VALUE)
                        .steps(Transport::recvLong, -2L, 0x0102030405060708L),
                talk("reals received").peer(reals(2.5, -0.0, NAN_WITH_PAYLOAD, NEGATIVE_NAN, 1e126, Double.MIN_VALUE))
                        .steps(Transport::recvReal, 2.5, -0.0, NAN_WITH_PAYLOAD, NEGATIVE_NAN, 1e126,
                                Double.MIN_VALUE, closed),
                talk("strings received").peer(wireString(bytes()), wireString(bytes('a', 'b', 'c')),
                                wireString(bytes('a', 0, 'b')), wireString(bytes(0xC0, 0x80)),
                                wireString(bytes(0xF0, 0x9F, 0x98, 0x80)), wireString(bytes(0xED, 0xA0, 0x80)),
                                wireString(ASCII_65535.getBytes(StandardCharsets.US_ASCII)))
                        .steps(Transport::recvString, "", "abc", "a\0b", "\0", "\uD83D\uDE00", "\uD800", ASCII_65535),
                talk("strings repaired").peer(wireString(bytes(0xFF)), wireString(bytes(0xC0, 0x41)),
                                wireString(bytes(0xE0, 0x80, 0x80)), wireString(bytes('a', 0xE2, 0x82)),
                                wireString(bytes(0xF4, 0x90, 0x80, 0x80)), wireString(bytes(0xF0, 0x8F, 0xBF, 0xBF)),
                                wireString(bytes(0x80, 'z')), wireString(bytes(0xC1, 0xBF)), wireString(bytes(0xC2)),
                                wireString(bytes(0xF0, 0x9F, 0x98)))
                        // Above U+10FFFF, and overlong: not a character, so every byte is one U+FFFD.
                        .steps(Transport::recvString, "\uFFFD", "\uFFFDA", "\uFFFD\uFFFD\uFFFD", "a\uFFFD\uFFFD",
                                "\uFFFD".repeat(4), "\uFFFD".repeat(4), "\uFFFDz", "\uFFFD\uFFFD", "\uFFFD",
                                "\uFFFD".repeat(3)),
                talk("handles and client objects").peer(handle, new byte[8], handle)
                        .step(Transport::recvHandle, HANDLE)
                        .step(Transport::recvClientObject, null)
                        .step(Transport::recvClientObject, new Fails("zunjavaXUnknownHandle")),
                // A nonzero flag is nil, whatever its value, and nothing more is read.
                talk("optional nil flags").peer(bytes(1, 1, 1, 1, 1, 1, 5, 0xFF))
                        .step(Transport::recvOptBool, null)
                        .step(Transport::recvOptByte, null)
                        .step(Transport::recvOptShort, null)
                        .step(Transport::recvOptInt, null)
                        .step(Transport::recvOptReal, null)
                        .step(Transport::recvOptString, null)
                        .step(Transport::recvOptInt, null)
                        .step(Transport::recvOptString, null),
                // Present values, and present sentinels, which are nil.
                talk("optional values received").peer(bytes(0, 2, 0, 0, 0, 0x80), bytes(0, 0x7F, 0, 0x80),
                                bytes(0, 0x80, 0x00, 0, 0x01, 0x02), bytes(0, 0, 0, 0, 9, 0, 0x80, 0, 0, 0),
                                bytes(0), reals(Double.NaN), bytes(0), reals(1e126),
                                bytes(0), wireString(bytes()), bytes(0), wireString(bytes('q')))
                        .steps(Transport::recvOptBool, true, false, null)
                        .steps(Transport::recvOptByte, (byte) 0x7F, null)
                        .steps(Transport::recvOptShort, null, (short) 0x0102)
                        .steps(Transport::recvOptInt, 9, null)
                        .steps(Transport::recvOptReal, Double.NaN, null)
                        .steps(Transport::recvOptString, "", "q"),
                // The end is final: no byte of the value cut short is delivered as another.
                talk("values cut short").peer(bytes(0, 1))
                        .step(Transport::recvInt, closed)
                        .step(Transport::recvByte, closed),
                talk("a string cut short is dropped").peer(bytes(0, 5, 'a', 'b'))
                        .step(Transport::recvString, closed)
                        .step(Transport::recvShort, closed)
                        .step(Transport::recvString, closed),
                talk("an optional flag without its value").peer(bytes(0))
                        .step(Transport::recvOptInt, closed));
    }

    static Stream<Arguments> conversationsForEachLink() {
        return RawLink.forEachLink(conversations());
    }

    @ParameterizedTest(name = "[{0}, {1}, {2}] {3}")
    @MethodSource("conversationsForEachLink")
    void conversationGoesAsWritten(Kind kind, Role role, Over over, Talk c) throws Exception {
        try (RawLink link = RawLink.open(kind, role, over)) {
            link.write(c.peerSends);
            link.shutdownPeerOutput();
            FutureTask<byte[]> wire = link.collect();
            List<String> answers = new ArrayList<>();
            for (Step s : c.steps) {
                try {
                    answers.add(describe(s.run(link.transport)));
                } catch (TransportException e) {
                    answers.add("throws " + e.getFailureText());
                }
            }
            link.transport.closeConnection();
            assertEquals(c.answers.stream().map(WireValuesTest::describe).toList(), answers);
            assertBytes(c.wire, wire.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS));
        }
    }

    /** An answer as text that tells apart what equals() would not: NaN payloads, -0.0, the type. */
    static String describe(Object v) {
        if (v == null) {
            return "null";
        }
        if (v instanceof Fails f) {
            return "throws " + failure(f.type());
        }
        if (v instanceof Double) {
            return "Double " + Long.toHexString(Double.doubleToRawLongBits((Double) v));
        }
        if (v instanceof String) {
            String text = (String) v;
            if (text.length() > 100) {
                return "String of " + text.length() + " chars, hash " + text.hashCode();
            }
            StringBuilder s = new StringBuilder("String \"");
            for (char ch : text.toCharArray()) {
                s.append(ch >= 0x20 && ch < 0x7F ? String.valueOf(ch) : String.format("\\u%04X", (int) ch));
            }
            return s.append('"').toString();
        }
        return v.getClass().getSimpleName() + " " + v;
    }
}
