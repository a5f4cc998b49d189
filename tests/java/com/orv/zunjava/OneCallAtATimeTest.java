package com.orv.zunjava;

import static com.orv.zunjava.Bytes.assertBytes;
import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Checks.failure;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * One call at a time: a thread that calls into a transport while another
 * thread's receive waits in it is refused at once and touches nothing; the
 * receive goes on. Calls made one after another from different threads are
 * never refused.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class OneCallAtATimeTest {
    static final byte MARK = ValueTables.MARK;

    /** A call from a second thread, and how it ends: "refused", or "none" for one that needs no turn. */
    record Second(String label, Action call, String expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Second refused(String label, Action call) {
        return new Second(label, call,
                failure(ConcurrentUseException.class, Checks.method(label), "used from two threads at once"));
    }

    static Stream<Arguments> secondCalls() {
        return RawLink.forEachKindAndRole(Stream.of(
                refused("sendInt", t -> t.sendInt(7)),
                refused("sendCall", Transport::sendCall),
                refused("sendString", t -> t.sendString("second")),
                refused("sendOptInt", t -> t.sendOptInt(5)),
                refused("sendClientObject(null)", t -> t.sendClientObject(null)),
                refused("sendFlush", Transport::sendFlush),
                refused("recvInt", Transport::recvInt),
                refused("recvMessage", Transport::recvMessage),
                refused("recvOptString", Transport::recvOptString),
                refused("obtainProxyPtr(null)", t -> t.obtainProxyPtr(null, 1)),
                refused("sendInts", t -> t.sendInts(new int[] {7}, 0, 1)),
                refused("sendBytes of none", t -> t.sendBytes(new byte[1], 0, 0)),
                refused("recvReals", t -> t.recvReals(new double[1], 0, 1)),
                refused("recvShorts of none", t -> t.recvShorts(new short[1], 0, 0)),
                refused("waitForConnection", Transport::waitForConnection),
                refused("setReceiveTimeout", t -> t.setReceiveTimeout(5)),
                refused("releaseHandle", t -> t.releaseHandle(1)),
                new Second("getPort", Transport::getPort, "none"),
                new Second("getReceiveTimeout", Transport::getReceiveTimeout, "none")));
    }

    /**
     * A receive waits with half its value arrived; a second thread's call
     * is refused, or answers when it needs no turn. Then the receive gets
     * its whole value, the next value is where it was, the timeout is as it
     * was, and the first byte the peer gets is the one sent after: nothing
     * of the second call was buffered or sent.
     */
    @ParameterizedTest(name = "[{0}, {1}] {2} during a receive")
    @MethodSource("secondCalls")
    void aSecondThreadIsRefusedAndTouchesNothing(Kind kind, Role role, Second c) throws Exception {
        try (RawLink link = RawLink.open(kind, role)) {
            Transport t = link.transport;
            link.write(bytes(0x01, 0x02));
            InsideCall first = InsideCall.start("first", p -> t.recvInt());
            first.awaitBlocked("recvInt");
            InsideCall second = InsideCall.start("second", p -> {
                c.call().run(t);
                return null;
            });
            assertEquals(c.expected(), second.outcomeInFull());
            link.write(bytes(0x03, 0x04, 0x11, 0x22, 0x33, 0x44));
            assertEquals(0x01020304, first.value());
            assertEquals(0x11223344, t.recvInt());
            assertEquals(0.0, t.getReceiveTimeout());
            t.sendByte(MARK);
            t.sendFlush();
            assertBytes(bytes(MARK), link.read(1));
        }
    }

    /**
     * A bulk receive is one call from its first element to its last: while
     * it waits in the middle of the array, a second thread's call is
     * refused and touches nothing, and the receive fills the whole range.
     */
    @ParameterizedTest(name = "[{0}, {1}]")
    @MethodSource("com.orv.zunjava.RawLink#kindsAndRoles")
    void aBulkReceiveWaitingInTheMiddleRefusesASecondThread(Kind kind, Role role) throws Exception {
        try (RawLink link = RawLink.open(kind, role)) {
            Transport t = link.transport;
            int[] a = new int[3];
            link.write(bytes(0, 0, 0, 1, 0, 0));
            InsideCall first = InsideCall.start("first", p -> {
                t.recvInts(a, 0, 3);
                return null;
            });
            first.awaitBlocked("recvInts");
            InsideCall second = InsideCall.start("second", p -> {
                t.sendInt(7);
                return null;
            });
            assertEquals(failure(ConcurrentUseException.class, "sendInt", "used from two threads at once"),
                    second.outcomeInFull());
            link.write(bytes(0, 2, 0, 0, 0, 3));
            first.value();
            assertEquals("1 2 3", a[0] + " " + a[1] + " " + a[2]);
            t.sendByte(MARK);
            t.sendFlush();
            assertBytes(bytes(MARK), link.read(1));
        }
    }

    static final int HANDOFFS = 200;

    /** Each call on a thread of its own, one after another: every one gets its turn. */
    @ParameterizedTest(name = "[{0}, {1}]")
    @MethodSource("com.orv.zunjava.RawLink#kindsAndRoles")
    void callsHandedFromThreadToThreadAreNeverRefused(Kind kind, Role role) throws Exception {
        try (RawLink link = RawLink.open(kind, role)) {
            Transport t = link.transport;
            for (int i = 0; i < HANDOFFS; i++) {
                int n = i;
                InsideCall.start("send " + i, p -> {
                    t.sendInt(n);
                    t.sendFlush();
                    return null;
                }).value();
                link.write(link.read(4));
                assertEquals(n, InsideCall.start("receive " + i, p -> t.recvInt()).value());
            }
        }
    }
}
