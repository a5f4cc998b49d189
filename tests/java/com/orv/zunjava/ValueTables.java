package com.orv.zunjava;

import static com.orv.zunjava.Bytes.assertBytes;
import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Bytes.wireString;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import com.orv.zunjava.RawLink.Receive;
import com.orv.zunjava.RawLink.Role;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Tables of single values, each value followed by a marker byte, so that a
 * value that puts or takes one byte too many or too few fails. A test class
 * that extends this one gives its tables as static {@code sends()} and
 * {@code receives()}, each case once per kind, role and socket
 * ({@link RawLink#forEachLink}).
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
abstract class ValueTables {
    static final byte MARK = 0x5A;

    /** One send and the bytes it puts. */
    record Send(String label, Action action, byte[] wire) {
        @Override
        public String toString() {
            return label;
        }
    }

    /** One receive of given bytes and what it answers. */
    record Recv(String label, byte[] wire, Receive recv, Object expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Send send(String label, Action action, int... wire) {
        return new Send(label, action, bytes(wire));
    }

    static Send send(String label, Action action, byte[] wire) {
        return new Send(label, action, wire);
    }

    static Recv recv(String label, Receive recv, Object expected, int... wire) {
        return new Recv(label, bytes(wire), recv, expected);
    }

    static Recv recv(String label, Receive recv, Object expected, byte[] wire) {
        return new Recv(label, wire, recv, expected);
    }

    static Recv recvString(String label, String expected, int... text) {
        return new Recv(label, wireString(bytes(text)), Transport::recvString, expected);
    }

    /** The send, then the marker: the peer reads exactly the value's bytes and the marker. */
    @ParameterizedTest(name = "[{0}, {1}, {2}] {3}")
    @MethodSource("sends")
    void sendPutsExactBytes(Kind kind, Role role, Over over, Send c) throws Exception {
        try (RawLink link = RawLink.open(kind, role, over)) {
            c.action().run(link.transport);
            link.transport.sendByte(MARK);
            link.transport.sendFlush();
            assertBytes(cat(c.wire(), bytes(MARK)), link.read(c.wire().length + 1));
        }
    }

    /** The value's bytes, then the marker: the receive answers the value and leaves the marker. */
    @ParameterizedTest(name = "[{0}, {1}, {2}] {3}")
    @MethodSource("receives")
    void receiveTakesExactBytes(Kind kind, Role role, Over over, Recv c) throws Exception {
        try (RawLink link = RawLink.open(kind, role, over)) {
            link.write(cat(c.wire(), bytes(MARK)));
            assertEquals(c.expected(), c.recv().run(link.transport));
            assertEquals(MARK, link.transport.recvByte());
        }
    }
}
