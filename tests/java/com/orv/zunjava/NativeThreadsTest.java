package com.orv.zunjava;

import static com.orv.zunjava.Checks.assertFails;
import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.failureOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.WeakReference;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * What only the native transport has: the native side behind each object,
 * which must outlive every call that races a close, and which the Cleaner
 * frees once the object is unreachable; and the record of issued handles.
 * Under the sanitizer build of the library a use of freed memory fails these.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class NativeThreadsTest {
    /** What a call racing a close may come to; anything else is a fault. */
    static final Set<String> RACING_OUTCOMES = Set.of("none", failure("xportXConcurrentUse"),
            failure("xportXNotConnected"), failure("xportXConnectionClosed"));

    static int openDescriptors() {
        String[] fds = new File("/proc/self/fd").list();
        return fds == null ? -1 : fds.length;
    }

    /** Collects garbage until the condition holds, for at most 20 s; answers whether it came to hold. */
    static boolean afterCollecting(BooleanSupplier condition) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > end) {
                return false;
            }
            System.gc();
            Thread.sleep(10);
        }
        return true;
    }

    static boolean connectRefused(int port) {
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress(RawLink.LOOPBACK, port), RawLink.TIMEOUT_MS);
            return false;
        } catch (IOException e) {
            return true;
        }
    }

    /** Sends, flushes and asks for the port on four threads while two others close, round after round. */
    @Test
    void callsRacingTwoClosesFindTheTransportGoneNeverFreed() throws Exception {
        for (int round = 0; round < 30; round++) {
            try (RawLink link = RawLink.open(Kind.NATIVE, round % 2 == 0 ? Role.CLIENT : Role.SERVER)) {
                Transport t = link.transport;
                Set<String> outcomes = ConcurrentHashMap.newKeySet();
                CountDownLatch go = new CountDownLatch(1);
                List<Thread> threads = new ArrayList<>();
                for (int i = 0; i < 4; i++) {
                    threads.add(new Thread(() -> {
                        awaitQuietly(go);
                        for (int n = 0; n < 300; n++) {
                            int v = n;
                            outcomes.add(failureOf(() -> {
                                t.sendInt(v);
                                if (v % 16 == 0) {
                                    t.sendFlush();
                                }
                            }));
                            outcomes.add(failureOf(t::getPort));
                            outcomes.add(failureOf(t::getReceiveTimeout));
                        }
                    }));
                }
                for (int i = 0; i < 2; i++) {
                    threads.add(new Thread(() -> {
                        awaitQuietly(go);
                        t.close();
                    }));
                }
                threads.forEach(Thread::start);
                go.countDown();
                for (Thread thread : threads) {
                    thread.join();
                }
                outcomes.removeAll(RACING_OUTCOMES);
                assertEquals(Set.of(), outcomes);
                assertFails("xportXNotConnected", () -> t.sendInt(1));
            }
        }
    }

    /**
     * A receive blocked mid-value when another thread closes: it throws, and
     * the bytes the peer sends afterwards land nowhere.
     */
    @Test
    void aReceiveWokenByCloseLeavesNothingForThePeersLateBytes() throws Exception {
        try (RawLink link = RawLink.open(Kind.NATIVE, Role.CLIENT)) {
            link.write(new byte[] {0, 0});
            InsideCall receiving = InsideCall.start("receive", p -> link.transport.recvInt());
            // Closed once the receive is seen waiting: a close before it began
            // would make it not-connected, and test nothing of the wake.
            receiving.awaitBlocked("recvInt");
            link.transport.close();
            assertEquals(failure("xportXConnectionClosed"), receiving.outcome());
            InputStream fromTransport = link.peer.getInputStream();
            assertEquals(-1, fromTransport.read());  // the end, seen once close has returned
            assertThrows(IOException.class, () -> {
                for (int i = 0; i < 100; i++) {
                    link.write(new byte[] {0, 7, 0, 0, 0, 9});
                    Thread.sleep(5);
                }
            });
        }
    }

    /**
     * Dropped without a close, 200 servers and a connected client are
     * closed and freed by the Cleaner: their descriptors come back, the
     * servers stop accepting, the client's peer sees the end.
     */
    @Test
    void unreachableTransportsAreClosedAndFreed() throws Exception {
        int before = openDescriptors();
        int[] ports = new int[200];
        for (int i = 0; i < ports.length; i++) {
            ports[i] = NativeTransport.nativeOpenNew(false).getPort();
        }
        try (ServerSocket listener = new ServerSocket(0, 50, RawLink.LOOPBACK)) {
            listener.setSoTimeout(RawLink.TIMEOUT_MS);
            NativeTransport.nativeOpenConnection("127.0.0.1", listener.getLocalPort());
            try (Socket peer = listener.accept()) {
                peer.setSoTimeout(50);
                assertTrue(afterCollecting(() -> seesEnd(peer)));
            }
        }
        assertTrue(afterCollecting(() -> openDescriptors() <= before + 2),
                "descriptors: " + before + " before, " + openDescriptors() + " after");
        assertTrue(connectRefused(ports[0]) && connectRefused(ports[ports.length - 1]));
    }

    /** Whether the plain socket reads the end of the stream now; false while it is only silent. */
    static boolean seesEnd(Socket peer) {
        try {
            return peer.getInputStream().read() == -1;
        } catch (IOException e) {
            return false;
        }
    }

    /** While its call runs, a transport nothing else refers to is neither closed nor freed. */
    @Test
    void aCallInProgressKeepsItsTransportReachable() throws Exception {
        AtomicReference<WeakReference<NativeTransport>> weak = new AtomicReference<>();
        CompletableFuture<Integer> port = new CompletableFuture<>();
        CompletableFuture<String> waiting = CompletableFuture.supplyAsync(() -> {
            NativeTransport t = NativeTransport.nativeOpenNew(false);
            weak.set(new WeakReference<>(t));
            port.complete(t.getPort());
            return failureOf(t::waitForConnection);  // the last use of t
        });
        int p = port.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS);
        for (int i = 0; i < 20; i++) {
            System.gc();
            Thread.sleep(10);
        }
        assertNotNull(weak.get().get());
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress(RawLink.LOOPBACK, p), RawLink.TIMEOUT_MS);
            assertEquals("none", waiting.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS));
        }
        assertTrue(afterCollecting(() -> weak.get().get() == null));
    }

    /** A released handle is forgotten: refused when it comes back, refused when released again, its object collectable. */
    @Test
    void aReleasedHandleIsForgottenAndItsObjectCollectable() throws Exception {
        try (RawLink link = RawLink.open(Kind.NATIVE, Role.CLIENT)) {
            Object token = new StringBuilder("token");
            WeakReference<Object> weak = new WeakReference<>(token);
            link.transport.sendClientObject(token);
            link.transport.sendFlush();
            byte[] handle = link.read(8);
            long h = java.nio.ByteBuffer.wrap(handle).getLong();
            token = null;
            link.transport.releaseHandle(h);
            assertFails("zunjavaXUnknownHandle", () -> link.transport.releaseHandle(h));
            assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(h));
            link.write(handle);
            assertFails("zunjavaXUnknownHandle", link.transport::recvClientObject);
            assertFails("zunjavaXUnknownHandle", () -> link.transport.releaseHandle(0));
            assertTrue(afterCollecting(() -> weak.get() == null));
        }
    }

    static void awaitQuietly(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
