package com.orv.zunjava;

import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Bytes.wireString;
import static com.orv.zunjava.Checks.assertFails;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Receive;
import com.orv.zunjava.RawLink.Role;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The native transport at the edges of what a peer sends, in both roles: a
 * string holding zero bytes arrives whole, and once the input has ended in
 * the middle of a value, no receive of any type takes a byte of it.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class NativeReceiveEdgesTest {
    record Named(String name, Receive receive) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Arguments> roles() {
        return Stream.of(Role.values()).map(Arguments::of);
    }

    /** A foreign peer may send a bare zero byte: it arrives as U+0000, and what follows it too. */
    @ParameterizedTest(name = "[{0}]")
    @MethodSource("roles")
    void zeroBytesInAReceivedStringArriveAsU0000(Role role) throws Exception {
        try (RawLink link = RawLink.open(Kind.NATIVE, role)) {
            link.write(cat(wireString(bytes('a', 'b', 0, 'c', 'd')), wireString(bytes(0)),
                    wireString(bytes(0, 0xC3, 0xA9, 0)), bytes(0), wireString(bytes('x', 0, 'y'))));
            assertEquals("ab\u0000cd", link.transport.recvString());
            assertEquals("\u0000", link.transport.recvString());
            assertEquals("\u0000\u00E9\u0000", link.transport.recvString());
            assertEquals("x\u0000y", link.transport.recvOptString());
        }
    }

    static final List<Named> RECEIVES = List.of(
            new Named("recvBool", Transport::recvBool), new Named("recvByte", Transport::recvByte),
            new Named("recvShort", Transport::recvShort), new Named("recvInt", Transport::recvInt),
            new Named("recvLong", Transport::recvLong), new Named("recvReal", Transport::recvReal),
            new Named("recvString", Transport::recvString), new Named("recvHandle", Transport::recvHandle),
            new Named("recvClientObject", Transport::recvClientObject),
            new Named("recvOptBool", Transport::recvOptBool), new Named("recvOptInt", Transport::recvOptInt),
            new Named("recvOptReal", Transport::recvOptReal), new Named("recvOptString", Transport::recvOptString),
            new Named("recvMessage", Transport::recvMessage));

    /** A value, and some of its bytes: the peer sends those, then ends. */
    record Cut(String name, Receive receive, byte[] part) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Arguments> cuts() {
        return Stream.of(Role.values()).flatMap(r -> Stream.of(
                new Cut("recvShort after 1 of 2 bytes", Transport::recvShort, bytes(0x01)),
                new Cut("recvInt after 3 of 4 bytes", Transport::recvInt, bytes(0, 0, 0x01)),
                new Cut("recvLong after 4 of 8 bytes", Transport::recvLong, bytes(0, 0, 0, 7)),
                new Cut("recvReal after 7 of 8 bytes", Transport::recvReal, bytes(1, 2, 3, 4, 5, 6, 7)),
                new Cut("recvString after its count and 2 of 5 bytes", Transport::recvString, bytes(0, 5, 'a', 'b')),
                new Cut("recvHandle after 5 of 8 bytes", Transport::recvHandle, bytes(0, 0, 0, 1, 0)),
                new Cut("recvOptInt after the flag and 2 of 4 bytes", Transport::recvOptInt, bytes(0, 0, 9)),
                new Cut("recvOptString after the flag and the count", Transport::recvOptString, bytes(0, 0, 3)))
                .map(c -> Arguments.of(r, c)));
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("cuts")
    void afterAValueCutShortEveryReceiveThrowsConnectionClosed(Role role, Cut c) throws Exception {
        try (RawLink link = RawLink.open(Kind.NATIVE, role)) {
            link.write(c.part());
            link.peer.shutdownOutput();
            assertFails("xportXConnectionClosed", () -> c.receive().run(link.transport));
            for (Named later : RECEIVES) {
                assertFails("xportXConnectionClosed", () -> later.receive().run(link.transport));
            }
        }
    }
}
