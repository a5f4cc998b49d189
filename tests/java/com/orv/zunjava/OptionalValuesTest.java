package com.orv.zunjava;

import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Bytes.reals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The optional values, on both transports in both roles, over TCP and
 * local sockets: nil is the flag
 * byte 01 alone, a value is 00 and the value. Each type's sentinel travels
 * as nil and comes back as null. Each value is followed by a marker byte
 * (see {@link ValueTables}).
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class OptionalValuesTest extends ValueTables {
    static byte[] present(byte[] value) {
        return cat(bytes(0x00), value);
    }

    static final byte[] NIL = bytes(0x01);

    static Stream<Arguments> sends() {
        double nan = WireValuesTest.NAN_WITH_PAYLOAD;
        return RawLink.forEachLink(Stream.of(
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
                send("sendOptReal(-1e126)", t -> t.sendOptReal(-1e126), present(reals(-1e126))),
                send("sendOptReal(NaN)", t -> t.sendOptReal(nan), present(bytes(0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F))),
                send("sendOptReal(1.0)", t -> t.sendOptReal(1.0), present(bytes(0, 0, 0, 0, 0, 0, 0xF0, 0x3F))),
                send("sendOptString(null)", t -> t.sendOptString(null), NIL),
                send("sendOptString(\"\")", t -> t.sendOptString(""), bytes(0x00, 0x00, 0x00)),
                send("sendOptString(\"ab\")", t -> t.sendOptString("ab"), bytes(0x00, 0x00, 0x02, 0x61, 0x62))));
    }

    static Stream<Arguments> receives() {
        return RawLink.forEachLink(Stream.of(
                recv("recvOptBool nil", Transport::recvOptBool, null, NIL),
                recv("recvOptBool 00 00", Transport::recvOptBool, Boolean.FALSE, bytes(0x00, 0x00)),
                recv("recvOptBool 00 01", Transport::recvOptBool, Boolean.TRUE, bytes(0x00, 0x01)),
                recv("recvOptBool 00 02 is true", Transport::recvOptBool, Boolean.TRUE, bytes(0x00, 0x02)),
                recv("recvOptBool 00 80 (the nil bool) is null", Transport::recvOptBool, null, bytes(0x00, 0x80)),
                recv("recvOptByte nil, next byte kept", Transport::recvOptByte, null, NIL),
                recv("recvOptByte 00 80 sentinel", Transport::recvOptByte, null, bytes(0x00, 0x80)),
                recv("recvOptByte 00 FF", Transport::recvOptByte, (byte) -1, bytes(0x00, 0xFF)),
                recv("recvOptShort nil, next byte kept", Transport::recvOptShort, null, NIL),
                recv("recvOptShort 00 80 00 sentinel", Transport::recvOptShort, null, bytes(0x00, 0x80, 0x00)),
                recv("recvOptShort 00 12 34", Transport::recvOptShort, (short) 0x1234, bytes(0x00, 0x12, 0x34)),
                recv("recvOptInt nil", Transport::recvOptInt, null, NIL),
                recv("recvOptInt MIN_VALUE sentinel", Transport::recvOptInt, null, bytes(0x00, 0x80, 0, 0, 0)),
                recv("recvOptInt MIN_VALUE+1", Transport::recvOptInt, Integer.MIN_VALUE + 1,
                        bytes(0x00, 0x80, 0, 0, 0x01)),
                recv("recvOptInt 7", Transport::recvOptInt, 7, bytes(0x00, 0, 0, 0, 0x07)),
                recv("recvOptReal nil", Transport::recvOptReal, null, NIL),
                recv("recvOptReal 1e126 sentinel", Transport::recvOptReal, null, present(reals(1e126))),
                recv("recvOptReal -1e126", Transport::recvOptReal, -1e126, present(reals(-1e126))),
                recv("recvOptReal NaN payload kept", t -> Double.doubleToRawLongBits(t.recvOptReal()),
                        0x7FF8000000000001L, present(bytes(0x01, 0, 0, 0, 0, 0, 0xF8, 0x7F))),
                recv("recvOptReal 1.0", Transport::recvOptReal, 1.0, present(bytes(0, 0, 0, 0, 0, 0, 0xF0, 0x3F))),
                recv("recvOptString nil", Transport::recvOptString, null, NIL),
                recv("recvOptString empty", Transport::recvOptString, "", bytes(0x00, 0x00, 0x00)),
                recv("recvOptString ab", Transport::recvOptString, "ab", bytes(0x00, 0x00, 0x02, 0x61, 0x62)),
                recv("recvOptString repaired", Transport::recvOptString, "a\uFFFD",
                        bytes(0x00, 0x00, 0x02, 0x61, 0x80))));
    }

    /**
     * Values in the range valueOf caches, so a cached box would be caught.
     * Native only: the native library makes each box itself, where a box
     * kept from one call to the next would be a fault; javaTransport boxes
     * as Java does, with valueOf's shared boxes.
     */
    static Stream<Recv> boxes() {
        return Stream.of(
                recv("Boolean", Transport::recvOptBool, Boolean.TRUE, bytes(0x00, 0x01)),
                recv("Byte", Transport::recvOptByte, (byte) 5, bytes(0x00, 0x05)),
                recv("Short", Transport::recvOptShort, (short) 5, bytes(0x00, 0x00, 0x05)),
                recv("Integer", Transport::recvOptInt, 5, bytes(0x00, 0, 0, 0, 0x05)),
                recv("Double", Transport::recvOptReal, 0.5, present(reals(0.5))));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("boxes")
    void everyReceiveMakesANewBox(Recv c) throws Exception {
        try (RawLink link = RawLink.open(Kind.NATIVE, Role.CLIENT)) {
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
