package com.orv.zunjava;

import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.method;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Receive;
import com.orv.zunjava.RawLink.Role;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The end of input is final. The peer sends part of a value and resets the
 * connection: the receive of that value throws, and so does a later receive
 * of any type, with the first failure's detail. No byte of the value cut
 * short comes back as part of another; a transport that read the socket
 * again would find its end ("the peer closed the connection") instead of the
 * reset. Each value type cut in the middle, times each receive after it.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class EndOfInputTest {
    static final String RESET = "Connection reset by peer";

    /** A receive, and the bytes the peer sends of its value before the reset. */
    record Cut(String label, Receive recv, byte[] sent) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Cut cut(String label, Receive recv, int... sent) {
        return new Cut(label, recv, bytes(sent));
    }

    static Stream<Cut> cuts() {
        return Stream.of(
                cut("recvShort after 1 of 2 bytes", Transport::recvShort, 0x12),
                cut("recvInt after 2 of 4 bytes", Transport::recvInt, 0x00, 0x01),
                cut("recvLong after 4 of 8 bytes", Transport::recvLong, 0, 0, 0, 1),
                cut("recvReal after 3 of 8 bytes", Transport::recvReal, 0x18, 0x2D, 0x44),
                cut("recvHandle after the high half", Transport::recvHandle, 0, 0, 0, 1),
                cut("recvClientObject after 7 of 8 bytes", Transport::recvClientObject, 1, 2, 3, 4, 5, 6, 7),
                cut("recvString after half the count", Transport::recvString, 0x00),
                cut("recvString after 2 of 5 bytes", Transport::recvString, 0x00, 0x05, 'a', 'b'),
                cut("recvOptBool after the flag", Transport::recvOptBool, 0x00),
                cut("recvOptInt after the flag and 2 of 4 bytes", Transport::recvOptInt, 0x00, 0x00, 0x07),
                cut("recvOptReal after the flag and 3 of 8 bytes", Transport::recvOptReal, 0x00, 1, 2, 3),
                cut("recvOptString after the flag and 1 of 3 bytes", Transport::recvOptString, 0x00, 0x00, 0x03, 'a'));
    }

    /** Every receive, plain and optional. */
    static Stream<Cut> laterReceives() {
        return Stream.of(
                cut("recvMessage", Transport::recvMessage),
                cut("recvBool", Transport::recvBool),
                cut("recvByte", Transport::recvByte),
                cut("recvShort", Transport::recvShort),
                cut("recvInt", Transport::recvInt),
                cut("recvLong", Transport::recvLong),
                cut("recvReal", Transport::recvReal),
                cut("recvString", Transport::recvString),
                cut("recvHandle", Transport::recvHandle),
                cut("recvClientObject", Transport::recvClientObject),
                cut("recvOptBool", Transport::recvOptBool),
                cut("recvOptByte", Transport::recvOptByte),
                cut("recvOptShort", Transport::recvOptShort),
                cut("recvOptInt", Transport::recvOptInt),
                cut("recvOptReal", Transport::recvOptReal),
                cut("recvOptString", Transport::recvOptString));
    }

    static Stream<Arguments> cutsAndLaterReceives() {
        return cuts().flatMap(c -> laterReceives().flatMap(
                later -> Stream.of(Kind.values()).map(k -> Arguments.of(k, c, later))));
    }

    @ParameterizedTest(name = "[{0}] {1}, then {2}")
    @MethodSource("cutsAndLaterReceives")
    void everyReceiveAfterTheEndThrowsTheSame(Kind kind, Cut c, Cut later) throws Exception {
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            link.write(c.sent());
            FaultTest.reset(link.peer);
            assertEquals(failure(ConnectionClosedException.class, method(c.label()), RESET),
                    outcomeOf(() -> c.recv().run(link.transport)), "the receive of the value cut short");
            assertEquals(failure(ConnectionClosedException.class, later.label(), RESET),
                    outcomeOf(() -> later.recv().run(link.transport)), "the receive after it");
        }
    }
}
