package com.orv.zunjava;

import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.failureOf;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import com.orv.zunjava.RawLink.Role;
import java.io.IOException;
import java.io.InputStream;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A close from another thread, at any time, any number of times: it wakes
 * the call blocked in the transport, or spinning in it, which throws, and
 * the peer sees the end by the time it returns. The same on both
 * transports, in both roles, over TCP and local sockets.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class CloseFromAnyThreadTest {
    static final String BIG = "f".repeat(7000);

    /** The two ways to close. */
    record Closer(String label, Action close) {
        @Override
        public String toString() {
            return label;
        }
    }

    static final List<Closer> CLOSERS =
            List.of(new Closer("close", Transport::close), new Closer("closeConnection", Transport::closeConnection));

    /** A call on t that counts its rounds, if it loops, in progress. */
    interface BlockingCall {
        Object run(Transport t, AtomicLong progress) throws Exception;
    }

    /** A call that blocks after the peer wrote {@code before}: it is seen blocked in {@code method}. */
    record Blocking(String label, byte[] before, String method, BlockingCall call) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Blocking> blockingCalls() {
        return Stream.of(
                new Blocking("recvMessage", bytes(), "recvMessage", (t, p) -> t.recvMessage()),
                new Blocking("recvInt after 2 of 4 bytes", bytes(0, 0), "recvInt", (t, p) -> t.recvInt()),
                new Blocking("recvString after 2 of 5 bytes", bytes(0, 5, 'a', 'b'), "recvString",
                        (t, p) -> t.recvString()),
                new Blocking("recvOptReal after the flag", bytes(0), "recvOptReal", (t, p) -> t.recvOptReal()),
                new Blocking("recvInts after 1 and a half of 3 ints", bytes(0, 0, 0, 1, 0, 0), "recvInts",
                        (t, p) -> {
                            t.recvInts(new int[3], 0, 3);
                            return null;
                        }),
                new Blocking("obtainProxyPtr waiting for the handle", bytes(), "obtainProxyPtr",
                        (t, p) -> t.obtainProxyPtr(null, 3)),
                // Each string fits the transport's buffer, so only the flush
                // blocks, once the socket buffers on the way are full.
                new Blocking("sendFlush to a peer that stopped reading", bytes(), "sendFlush", (t, p) -> {
                    for (;;) {
                        t.sendString(BIG);
                        t.sendFlush();
                        p.incrementAndGet();
                    }
                }));
    }

    /** A blocked call and the close from another thread that wakes it. */
    record Woken(Blocking call, Closer closer) {
        @Override
        public String toString() {
            return call + ", " + closer + " from another thread";
        }
    }

    static Stream<Arguments> blockedCalls() {
        return RawLink.forEachLink(blockingCalls().flatMap(b -> CLOSERS.stream().map(c -> new Woken(b, c))));
    }

    @ParameterizedTest(name = "[{0}, {1}, {2}] {3}")
    @MethodSource("blockedCalls")
    void closeWakesABlockedCall(Kind kind, Role role, Over over, Woken c) throws Exception {
        try (RawLink link = RawLink.open(kind, role, over)) {
            link.write(c.call().before());
            InsideCall call = InsideCall.start(c.call().label(), p -> c.call().call().run(link.transport, p));
            call.awaitBlocked(c.call().method());
            closeFromAnotherThread(c.closer(), link.transport);
            assertPeerSeesTheEnd(link.peerInput());
            assertEquals(failure(ConnectionClosedException.class, c.call().method(), "the transport is closing"),
                    call.outcomeInFull());
            assertEquals(failure(NotConnectedException.class, "recvInt", "the transport is closed"),
                    outcomeOf(link.transport::recvInt));
            assertEquals("none", failureOf(link.transport::close));
        }
    }

    static Stream<Arguments> spinningReceives() {
        return RawLink.forEachLink(blockingCalls().filter(b -> b.method().startsWith("recv"))
                .flatMap(b -> CLOSERS.stream().map(c -> new Woken(b, c))));
    }

    /**
     * A receive that never sleeps (its spin has no end, and there is no
     * timeout) is ended by a close from another thread as a sleeping one is.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}] spinning: {3}")
    @MethodSource("spinningReceives")
    void closeEndsASpinningReceive(Kind kind, Role role, Over over, Woken c) throws Exception {
        try (RawLink link = RawLink.open(kind, role, over)) {
            link.transport.setReceiveSpin(Double.POSITIVE_INFINITY);
            link.write(c.call().before());
            InsideCall call = InsideCall.start(c.call().label(), p -> c.call().call().run(link.transport, p));
            call.awaitInside(c.call().method());
            closeFromAnotherThread(c.closer(), link.transport);
            assertPeerSeesTheEnd(link.peerInput());
            assertEquals(failure(ConnectionClosedException.class, c.call().method(), "the transport is closing"),
                    call.outcomeInFull());
        }
    }

    /**
     * An interrupt is not a close: a receive waiting when its thread is
     * interrupted goes on waiting, gets its value once it comes, and leaves
     * the interrupt set for its caller; the connection goes on.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}]")
    @MethodSource("com.orv.zunjava.RawLink#links")
    void anInterruptNeitherEndsNorClosesAWait(Kind kind, Role role, Over over) throws Exception {
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            InsideCall call = InsideCall.start("receive",
                    p -> List.of(t.recvInt(), Thread.currentThread().isInterrupted()));
            call.awaitBlocked("recvInt");
            call.interrupt();
            call.awaitBlocked("recvInt");
            link.write(bytes(0, 0, 0, 9));
            assertEquals(List.of(9, true), call.value());
            t.sendInt(3);
            t.sendFlush();
            assertEquals(3, ByteBuffer.wrap(link.read(4)).getInt());
        }
    }

    static Stream<Arguments> kindsSocketsAndClosers() {
        return RawLink.kindsAndSockets().flatMap(a -> CLOSERS.stream()
                .map(c -> Arguments.of(a.get()[0], a.get()[1], c)));
    }

    @ParameterizedTest(name = "[{0}, {1}] waitForConnection, {2} from another thread")
    @MethodSource("kindsSocketsAndClosers")
    void closeWakesAnAccept(Kind kind, Over over, Closer closer) throws Exception {
        Path directory = RawLink.scratchDirectory();
        try {
            Path path = directory.resolve("accept.sock");
            Transport server = kind.server(over, path.toString());
            int port = server.getPort();
            InsideCall accept = InsideCall.start("accept", p -> {
                server.waitForConnection();
                return null;
            });
            accept.awaitBlocked("waitForConnection");
            closeFromAnotherThread(closer, server);
            if (over != Over.LOCAL) {
                assertThrows(ConnectException.class, () -> connectTo(port).close(), "still listening");
            } else {
                assertThrows(SocketException.class, () -> SocketChannel.open(UnixDomainSocketAddress.of(path)).close(),
                        "still listening");
            }
            assertEquals(failure(NotConnectedException.class, "server-side connection", "the transport is closing"),
                    accept.outcomeInFull());
            assertEquals(failure(NotConnectedException.class, "waitForConnection", "the transport is closed"),
                    outcomeOf(server::waitForConnection));
        } finally {
            RawLink.removeAll(directory);
        }
    }

    /** The two closers of a race. */
    record Race(Closer first, Closer second) {
        @Override
        public String toString() {
            return first + " and " + second;
        }
    }

    static final int RACE_ROUNDS = 40;

    static Stream<Arguments> races() {
        return RawLink.forEachLink(Stream.of(new Race(CLOSERS.get(0), CLOSERS.get(0)),
                new Race(CLOSERS.get(1), CLOSERS.get(1)), new Race(CLOSERS.get(0), CLOSERS.get(1))));
    }

    /**
     * Two threads close at once while a receive enters or waits (the pause
     * before the close varies over the rounds): both return, the receive
     * throws connection-closed if it got in first and not-connected if not,
     * the peer sees the end, and a third close does nothing.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}] {3} racing")
    @MethodSource("races")
    void twoClosersRacing(Kind kind, Role role, Over over, Race race) throws Exception {
        Set<String> eitherEnd = Set.of(failure("xportXConnectionClosed"), failure("xportXNotConnected"));
        for (int round = 0; round < RACE_ROUNDS; round++) {
            try (RawLink link = RawLink.open(kind, role, over)) {
                InsideCall receive = InsideCall.start("receive", p -> link.transport.recvLong());
                Thread.sleep(round % 4);
                CountDownLatch go = new CountDownLatch(1);
                InsideCall first = InsideCall.start("first closer", p -> {
                    go.await();
                    race.first().close().run(link.transport);
                    return null;
                });
                InsideCall second = InsideCall.start("second closer", p -> {
                    go.await();
                    race.second().close().run(link.transport);
                    return null;
                });
                go.countDown();
                assertEquals("none", first.outcome(), "round " + round);
                assertEquals("none", second.outcome(), "round " + round);
                assertPeerSeesTheEnd(link.peerInput());
                String received = receive.outcome();
                assertTrue(eitherEnd.contains(received), "round " + round + ": " + received);
                assertEquals(failure("xportXNotConnected"), failureOf(link.transport::recvLong));
                assertEquals("none", failureOf(link.transport::closeConnection));
            }
        }
    }

    static Stream<Arguments> linksAndClosers() {
        return RawLink.forEachLink(CLOSERS.stream());
    }

    /**
     * A thread that keeps calling (sends, and now and then a flush the peer
     * drains) while another closes: its calls go on until one throws, the
     * connection's failure or not-connected, and every call after that
     * throws not-connected.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}] {3} under a thread that keeps calling")
    @MethodSource("linksAndClosers")
    void closeUnderAThreadThatKeepsCalling(Kind kind, Role role, Over over, Closer closer) throws Exception {
        Set<String> eitherEnd = Set.of(failure("xportXConnectionClosed"), failure("xportXNotConnected"));
        for (int round = 0; round < RACE_ROUNDS; round++) {
            try (RawLink link = RawLink.open(kind, role, over)) {
                link.collect();
                Transport t = link.transport;
                InsideCall caller = InsideCall.start("caller", p -> {
                    for (int i = 0;; i++) {
                        t.sendInt(i);
                        t.sendString("calling");
                        if (i % 64 == 0) {
                            t.sendFlush();
                        }
                        p.incrementAndGet();
                    }
                });
                while (caller.progress.get() < 100 * round && !caller.done()) {
                    Thread.onSpinWait();
                }
                closeFromAnotherThread(closer, t);
                String ended = caller.outcome();
                assertTrue(eitherEnd.contains(ended), "round " + round + ": " + ended);
                assertEquals(failure("xportXNotConnected"), failureOf(() -> t.sendInt(1)));
            }
        }
    }

    /** Closes t on a thread of its own, and fails if the close does not return within the bound. */
    static void closeFromAnotherThread(Closer closer, Transport t) throws Exception {
        InsideCall.start(closer.label(), p -> {
            closer.close().run(t);
            return null;
        }).value();
    }

    /**
     * The peer reads what is left, then the end: an end of stream, or a
     * reset (a socket closed with bytes unread). A read that times out
     * fails the test.
     */
    static void assertPeerSeesTheEnd(InputStream in) throws IOException {
        byte[] chunk = new byte[1 << 16];
        try {
            while (in.read(chunk) >= 0) {
                // what the transport had sent before the close
            }
        } catch (SocketTimeoutException e) {
            throw e;
        } catch (IOException e) {
            // reset
        }
    }

    static Socket connectTo(int port) throws IOException {
        Socket s = new Socket();
        try {
            s.connect(new InetSocketAddress(RawLink.LOOPBACK, port), RawLink.TIMEOUT_MS);
            return s;
        } catch (IOException e) {
            s.close();
            throw e;
        }
    }
}
