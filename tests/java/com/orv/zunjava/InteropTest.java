package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.failureOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A NativeTransport and a javaTransport talk to each other, each as server
 * and as client, over TCP and over a local socket: every value goes both
 * ways, inside a message, and arrives as it was sent.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class InteropTest {
    static final int WAIT_S = 10;

    interface Send {
        void run(Transport t);
    }

    interface Recv {
        Object run(Transport t);
    }

    /** One value: how it is sent, how it is received, and what arrives. */
    record Value(String label, Send send, Recv recv, Object expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    static final List<Value> VALUES = List.of(
            new Value("bool", t -> t.sendBool(true), Transport::recvBool, true),
            new Value("byte", t -> t.sendByte(Byte.MIN_VALUE), Transport::recvByte, Byte.MIN_VALUE),
            new Value("short", t -> t.sendShort((short) -2), Transport::recvShort, (short) -2),
            new Value("int", t -> t.sendInt(Integer.MIN_VALUE), Transport::recvInt, Integer.MIN_VALUE),
            new Value("long", t -> t.sendLong(0x0102030405060708L), Transport::recvLong, 0x0102030405060708L),
            new Value("real", t -> t.sendReal(-2.5e-300), Transport::recvReal, -2.5e-300),
            new Value("real NaN", t -> t.sendReal(Double.NaN), Transport::recvReal, Double.NaN),
            new Value("real -0", t -> t.sendReal(-0.0), Transport::recvReal, -0.0),
            new Value("string", t -> t.sendString("h\u00E9\u20AC\0\uD83D\uDE00\uDC00"), Transport::recvString,
                    "h\u00E9\u20AC\0\uD83D\uDE00\uDC00"),
            new Value("string of 65535 bytes", t -> t.sendString("\u20AC".repeat(21845)), Transport::recvString,
                    "\u20AC".repeat(21845)),
            new Value("null string", t -> t.sendString(null), Transport::recvString, ""),
            new Value("handle", t -> t.sendHandle(-2), Transport::recvHandle, -2L),
            new Value("null client object", t -> t.sendClientObject(null), Transport::recvClientObject, null),
            new Value("opt bool", t -> t.sendOptBool(false), Transport::recvOptBool, false),
            new Value("opt bool nil", t -> t.sendOptBool(null), Transport::recvOptBool, null),
            new Value("opt byte", t -> t.sendOptByte((byte) 127), Transport::recvOptByte, (byte) 127),
            new Value("opt byte sentinel", t -> t.sendOptByte(Byte.MIN_VALUE), Transport::recvOptByte, null),
            new Value("opt short", t -> t.sendOptShort((short) 300), Transport::recvOptShort, (short) 300),
            new Value("opt short sentinel", t -> t.sendOptShort(Short.MIN_VALUE), Transport::recvOptShort, null),
            new Value("opt int", t -> t.sendOptInt(-1), Transport::recvOptInt, -1),
            new Value("opt int nil", t -> t.sendOptInt(null), Transport::recvOptInt, null),
            new Value("opt int sentinel", t -> t.sendOptInt(Integer.MIN_VALUE), Transport::recvOptInt, null),
            new Value("opt real NaN", t -> t.sendOptReal(Double.NaN), Transport::recvOptReal, Double.NaN),
            new Value("opt real sentinel", t -> t.sendOptReal(1e126), Transport::recvOptReal, null),
            new Value("opt real nil", t -> t.sendOptReal(null), Transport::recvOptReal, null),
            new Value("opt string empty", t -> t.sendOptString(""), Transport::recvOptString, ""),
            new Value("opt string nil", t -> t.sendOptString(null), Transport::recvOptString, null));

    /** The message kinds, each started by its send and read back by recvMessage. */
    static final List<Send> KINDS = List.of(Transport::sendCall, Transport::sendReturn, Transport::sendException,
            Transport::sendNativeCall, Transport::sendObtainProxyRef, Transport::sendRemoveProxyRef,
            Transport::sendShutdown);

    /** Server kind, client kind: the native one and the Java one, in both roles. */
    static Stream<Arguments> pairs() {
        return Stream.of(Arguments.of(Kind.NATIVE, Kind.JAVA), Arguments.of(Kind.JAVA, Kind.NATIVE));
    }

    /** The pairs, over TCP, a local socket and TLS. */
    static Stream<Arguments> pairsAndSockets() {
        return pairs().flatMap(a -> Stream.of(Over.values()).filter(o -> o.servesAll(Kind.values()))
                .map(o -> Arguments.of(a.get()[0], a.get()[1], o)));
    }

    @ParameterizedTest(name = "server {0}, client {1}, over {2}")
    @MethodSource("pairsAndSockets")
    void everyValueArrivesBothWays(Kind serverKind, Kind clientKind, Over over) throws Exception {
        try (TransportPair p = new TransportPair(serverKind, clientKind, over)) {
            if (over != Over.LOCAL) {
                assertNotEquals(0, p.server.getPort());
            } else {
                assertEquals(0, p.server.getPort());
            }
            assertEquals(0, p.client.getPort());
            for (Transport[] way : new Transport[][] {{p.server, p.client}, {p.client, p.server}}) {
                Transport from = way[0];
                Transport to = way[1];
                for (int k = 0; k < KINDS.size(); k++) {
                    KINDS.get(k).run(from);
                    from.sendFlush();
                    assertEquals(k + 1, to.recvMessage(), "kind " + (k + 1));
                }
                for (Value v : VALUES) {
                    // The sender on a thread of its own: a long string may not fit the socket's buffers.
                    CompletableFuture<Void> sent = CompletableFuture.runAsync(() -> {
                        from.sendCall();
                        v.send().run(from);
                        from.sendFlush();
                    });
                    assertEquals(1, to.recvMessage(), v.label());
                    assertEquals(v.expected(), v.recv().run(to), v.label());
                    sent.get(WAIT_S, TimeUnit.SECONDS);
                }
            }
        }
    }

    @ParameterizedTest(name = "server {0}, client {1}")
    @MethodSource("pairs")
    void clientObjectsComeBackAsThemselves(Kind serverKind, Kind clientKind) throws Exception {
        try (TransportPair p = new TransportPair(serverKind, clientKind)) {
            for (Transport[] way : new Transport[][] {{p.server, p.client}, {p.client, p.server}}) {
                Transport owner = way[0];
                Transport peer = way[1];
                Object token = new Object();
                owner.sendClientObject(token);
                owner.sendFlush();
                long handle = peer.recvHandle();
                peer.sendHandle(handle);
                peer.sendFlush();
                assertSame(token, owner.recvClientObject());

                // obtainProxyPtr: the peer reads the request and answers a bare handle.
                CompletableFuture<Long> proxy = CompletableFuture.supplyAsync(() -> owner.obtainProxyPtr(token, 42));
                assertEquals(5, peer.recvMessage());
                assertEquals(42, peer.recvInt());
                assertSame(token, javaTransport.globalRefToObject(peer.recvHandle()));
                peer.sendHandle(0x1122334455667788L);
                peer.sendFlush();
                assertEquals(0x1122334455667788L, proxy.get(WAIT_S, TimeUnit.SECONDS));

                peer.sendHandle(0x0123456789ABCDEFL);
                peer.sendFlush();
                assertEquals(failure("zunjavaXUnknownHandle"), failureOf(owner::recvClientObject));
            }
        }
    }

    @ParameterizedTest(name = "server {0}, client {1}, over {2}")
    @MethodSource("pairsAndSockets")
    void closingOneEndEndsTheOther(Kind serverKind, Kind clientKind, Over over) throws Exception {
        for (boolean serverCloses : new boolean[] {true, false}) {
            try (TransportPair p = new TransportPair(serverKind, clientKind, over)) {
                Transport closing = serverCloses ? p.server : p.client;
                Transport other = serverCloses ? p.client : p.server;
                closing.sendInt(9);
                closing.sendFlush();
                closing.sendInt(10);  // never flushed: the close sends it
                closing.closeConnection();
                assertEquals(9, other.recvInt());
                assertEquals(10, other.recvInt());
                assertEquals(failure("xportXConnectionClosed"), failureOf(other::recvInt));
                assertEquals(failure("xportXConnectionClosed"), failureOf(other::recvMessage));
                assertEquals(failure("xportXNotConnected"), failureOf(closing::recvInt));
            }
        }
    }
}
