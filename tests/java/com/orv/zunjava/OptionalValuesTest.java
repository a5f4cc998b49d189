package com.orv.zunjava;

import static com.orv.zunjava.RawLink.assertBytes;
import static com.orv.zunjava.RawLink.bytes;
import static com.orv.zunjava.RawLink.cat;
import static com.orv.zunjava.RawLink.littleEndian;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;

import com.orv.zunjava.RawLink.Receive;
import com.orv.zunjava.RawLink.Role;
import com.orv.zunjava.WireValuesTest.Recv;
import com.orv.zunjava.WireValuesTest.Send;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The optional values: nil is the flag byte 01 alone, a value is 00 and the
 * value. Each type's sentinel travels as nil and comes back as null.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class OptionalValuesTest {
    static final byte MARK = WireValuesTest.MARK;

    static Send send(String label, RawLink.Action action, byte[] wire) {
        return new Send(label, action, wire);
    }

    static Recv recv(String label, Receive recv, Object expected, byte[] wire) {
        return new Recv(label, wire, recv, expected);
    }

    static byte[] present(byte[] value) {
        return cat(bytes(0x00), value);
    }

    static final byte[] NIL = bytes(0x01);

    static Stream<Arguments> sends() {
        double nan = WireValuesTest.NAN_WITH_PAYLOAD;
        return RawLink.inBothRoles(Stream.of(
                send("sendOptBool(null)", t -> t.sendOptBool(null), NIL),
                send("sendOptBool(TRUE)", t -> t.sendOptBool(Boolean.TRUE), bytes(0x00, 0x01)),
                send("sendOptBool(FALSE)", t -> t.sendOptBool(Boolean.FALSE), bytes(0x00, 0x00)),
                send("sendOptByte(null)", t -> t.sendOptByte(null), NIL),
                send("sendOptByte(-128) sentinel", t -> t.sendOptByte((byte) -128), NIL),
                send("sendOptByte(-1)", t -> t.sendOptByte((byte) -1), bytes(0x00, 0xFF)),
                send("sendOptShort(null)", t -> t.sendOptShort(null), NIL),
                send("sendOptShort(-32768) sentinel", t -> t.sendOptShort(Short.MIN_VALUE), NIL),
                send("sendOptShort(0x1234)", t -> t.sendOptShort((short) 0x1234), bytes(0x00, 0x12, 0x34)),
                send("sendOptInt(null)", t -> t.sendOptInt(null), NIL),
                send("sendOptInt(MIN_VALUE) sentinel", t -> t.sendOptInt(Integer.MIN_VALUE), NIL),
                send("sendOptInt(-1)", t -> t.sendOptInt(-1), bytes(0x00, 0xFF, 0xFF, 0xFF, 0xFF)),
                send("sendOptInt(MIN_VALUE+1)", t -> t.sendOptInt(Integer.MIN_VALUE + 1), bytes(0x00, 0x80, 0, 0, 0x01)),
                send("sendOptReal(null)", t -> t.sendOptReal(null), NIL),
                send("sendOptReal(1e126) sentinel", t -> t.sendOptReal(1e126), NIL),
                send("sendOptReal(-1e126)", t -> t.sendOptReal(-1e126), present(littleEndian(-1e126))),
                send("sendOptReal(NaN)", t -> t.sendOptReal(nan), present(bytes(0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F))),
                send("sendOptReal(1.0)", t -> t.sendOptReal(1.0), present(bytes(0, 0, 0, 0, 0, 0, 0xF0, 0x3F))),
                send("sendOptString(null)", t -> t.sendOptString(null), NIL),
                send("sendOptString(\"\")", t -> t.sendOptString(""), bytes(0x00, 0x00, 0x00)),
                send("sendOptString(\"ab\")", t -> t.sendOptString("ab"), bytes(0x00, 0x00, 0x02, 0x61, 0x62))));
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

    static Stream<Arguments> receives() {
        return RawLink.inBothRoles(Stream.of(
                recv("recvOptBool nil", NativeTransport::recvOptBool, null, NIL),
                recv("recvOptBool 00 00", NativeTransport::recvOptBool, Boolean.FALSE, bytes(0x00, 0x00)),
                recv("recvOptBool 00 01", NativeTransport::recvOptBool, Boolean.TRUE, bytes(0x00, 0x01)),
                recv("recvOptBool 00 02 is true", NativeTransport::recvOptBool, Boolean.TRUE, bytes(0x00, 0x02)),
                recv("recvOptBool 00 80 (the nil bool) is null", NativeTransport::recvOptBool, null, bytes(0x00, 0x80)),
                recv("recvOptByte nil, next byte kept", NativeTransport::recvOptByte, null, NIL),
                recv("recvOptByte 00 80 sentinel", NativeTransport::recvOptByte, null, bytes(0x00, 0x80)),
                recv("recvOptByte 00 FF", NativeTransport::recvOptByte, (byte) -1, bytes(0x00, 0xFF)),
                recv("recvOptShort nil, next byte kept", NativeTransport::recvOptShort, null, NIL),
                recv("recvOptShort 00 80 00 sentinel", NativeTransport::recvOptShort, null, bytes(0x00, 0x80, 0x00)),
                recv("recvOptShort 00 12 34", NativeTransport::recvOptShort, (short) 0x1234, bytes(0x00, 0x12, 0x34)),
                recv("recvOptInt nil", NativeTransport::recvOptInt, null, NIL),
                recv("recvOptInt MIN_VALUE sentinel", NativeTransport::recvOptInt, null, bytes(0x00, 0x80, 0, 0, 0)),
                recv("recvOptInt MIN_VALUE+1", NativeTransport::recvOptInt, Integer.MIN_VALUE + 1,
                        bytes(0x00, 0x80, 0, 0, 0x01)),
                recv("recvOptInt 7", NativeTransport::recvOptInt, 7, bytes(0x00, 0, 0, 0, 0x07)),
                recv("recvOptReal nil", NativeTransport::recvOptReal, null, NIL),
                recv("recvOptReal 1e126 sentinel", NativeTransport::recvOptReal, null, present(littleEndian(1e126))),
                recv("recvOptReal -1e126", NativeTransport::recvOptReal, -1e126, present(littleEndian(-1e126))),
                recv("recvOptReal NaN payload kept", t -> Double.doubleToRawLongBits(t.recvOptReal()),
                        0x7FF8000000000001L, present(bytes(0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F))),
                recv("recvOptReal 1.0", NativeTransport::recvOptReal, 1.0, present(bytes(0, 0, 0, 0, 0, 0, 0xF0, 0x3F))),
                recv("recvOptString nil", NativeTransport::recvOptString, null, NIL),
                recv("recvOptString empty", NativeTransport::recvOptString, "", bytes(0x00, 0x00, 0x00)),
                recv("recvOptString ab", NativeTransport::recvOptString, "ab", bytes(0x00, 0x00, 0x02, 0x61, 0x62)),
                recv("recvOptString repaired", NativeTransport::recvOptString, "a\uFFFD",
                        bytes(0x00, 0x00, 0x02, 0x61, 0x80))));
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

    /** Values in the range valueOf caches, so a cached box would be caught. */
    static Stream<Recv> boxes() {
        return Stream.of(
                recv("Boolean", NativeTransport::recvOptBool, Boolean.TRUE, bytes(0x00, 0x01)),
                recv("Byte", NativeTransport::recvOptByte, (byte) 5, bytes(0x00, 0x05)),
                recv("Short", NativeTransport::recvOptShort, (short) 5, bytes(0x00, 0x00, 0x05)),
                recv("Integer", NativeTransport::recvOptInt, 5, bytes(0x00, 0, 0, 0, 0x05)),
                recv("Double", NativeTransport::recvOptReal, 0.5, present(littleEndian(0.5))));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("boxes")
    void everyReceiveMakesANewBox(Recv c) throws Exception {
        try (RawLink link = RawLink.open(Role.CLIENT)) {
            link.write(cat(c.wire(), c.wire()));
            Object first = c.recv().run(link.transport);
            Object second = c.recv().run(link.transport);
            assertNotNull(first);
            assertEquals(c.expected(), first);
            assertEquals(c.expected(), second);
            assertNotSame(first, second);
            assertNotSame(c.expected(), first);
        }
    }
}
