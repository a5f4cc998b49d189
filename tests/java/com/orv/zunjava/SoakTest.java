package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Many connections in one JVM, one after another and many at once: nothing leaks, no value crosses. */
@Timeout(value = 180, unit = TimeUnit.SECONDS)
class SoakTest {
    static final int CYCLES = 10_000;
    /**
     * Each connection end holds an 8 KiB input and an 8 KiB output buffer. Leaked, that is 320 MB
     * over the cycles; only the pages written count towards VmRSS, still more than twice this.
     */
    static final long RSS_GROWTH_LIMIT_KB = 64 * 1024;

    static final int THREADS = 64;
    static final int PAIRS_PER_THREAD = 10;
    static final int TRIPS_PER_PAIR = 20;

    @Test
    void openExchangeCloseCyclesLeakNoDescriptorsAndNoMemory() throws Exception {
        // The first cycles load classes, compile code and touch the heap;
        // what they keep is not a leak of the cycles.
        for (int i = 0; i < 200; i++) {
            cycle(i, i);
        }
        System.gc();
        // Memory first: the first file read loads NIO, which keeps a
        // descriptor of its own from then on.
        long rssBefore = OwnProcess.residentKb();
        Set<String> fdsBefore = OwnProcess.openDescriptors();
        long start = System.nanoTime();
        for (int i = 0; i < CYCLES; i++) {
            cycle(i, 0x5000_0000 + i);
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        System.gc();
        long rssAfter = OwnProcess.residentKb();
        Set<String> fdsAfter = OwnProcess.openDescriptors();
        System.out.printf("SoakTest: %d cycles in %.1f s (%.0f us each); descriptors %d -> %d; VmRSS %d -> %d kB%n",
                CYCLES, seconds, seconds * 1e6 / CYCLES, fdsBefore.size(), fdsAfter.size(), rssBefore, rssAfter);
        // Compared as sets, not counts: what earlier tests left for the
        // garbage collector may be closed meanwhile by the JDK's cleaner.
        Set<String> leftOpen = new TreeSet<>(fdsAfter);
        leftOpen.removeAll(fdsBefore);
        assertEquals(Set.of(), leftOpen, "descriptors left open by " + CYCLES + " cycles");
        // Under AddressSanitizer freed memory waits in its quarantine (256 MiB
        // by default) before it is used again: resident memory tells nothing
        // there, and the sanitizer watches every use of what was freed instead.
        if (System.getenv("ASAN_OPTIONS") == null) {
            assertTrue(rssAfter - rssBefore < RSS_GROWTH_LIMIT_KB,
                    "VmRSS grew from " + rssBefore + " kB to " + rssAfter + " kB");
        }
    }

    /** One server and one client, a message each way, both closed. */
    static void cycle(int i, int value) {
        try (NativeTransport server = NativeTransport.nativeOpenNew(false)) {
            // The connection completes in the listen backlog, before the accept.
            try (NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", server.getPort())) {
                server.waitForConnection();
                client.sendCall();
                client.sendInt(value);
                client.sendString("cycle " + i);
                client.sendFlush();
                assertEquals(1, server.recvMessage());
                assertEquals(value, server.recvInt());
                assertEquals("cycle " + i, server.recvString());
                server.sendReturn();
                server.sendLong(-(long) value);
                server.sendFlush();
                assertEquals(2, client.recvMessage());
                assertEquals(-(long) value, client.recvLong());
            }
        }
    }

    @Test
    void sixtyFourThreadsOpeningTalkingAndClosingAtOnceKeepTheirOwnValues() throws Throwable {
        ExecutorService pool = ConcurrentTransportsTest.daemonPool(THREADS, "soak pair");
        try {
            CountDownLatch go = new CountDownLatch(1);
            List<Future<Integer>> threads = new ArrayList<>();
            for (int i = 0; i < THREADS; i++) {
                int id = i;
                threads.add(pool.submit(() -> {
                    go.await();
                    int trips = 0;
                    for (int p = 0; p < PAIRS_PER_THREAD; p++) {
                        trips += talk(id, p);
                    }
                    return trips;
                }));
            }
            go.countDown();
            for (Future<Integer> f : threads) {
                try {
                    assertEquals(PAIRS_PER_THREAD * TRIPS_PER_PAIR, f.get(150, TimeUnit.SECONDS));
                } catch (ExecutionException e) {
                    throw e.getCause();
                }
            }
        } finally {
            pool.shutdownNow();
        }
    }

    /** Round trips on a pair of its own; every value names its thread, pair and trip. */
    static int talk(int id, int pair) {
        try (NativeTransport server = NativeTransport.nativeOpenNew(false);
             NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", server.getPort())) {
            server.waitForConnection();
            for (int t = 0; t < TRIPS_PER_PAIR; t++) {
                int n = id * 1_000_000 + pair * 1_000 + t;
                String text = "thread " + id + " pair " + pair + " trip " + t;
                client.sendCall();
                client.sendInt(n);
                client.sendString(text);
                client.sendFlush();
                assertEquals(1, server.recvMessage());
                assertEquals(n, server.recvInt(), text);
                assertEquals(text, server.recvString());
                server.sendReturn();
                server.sendLong(((long) n << 20) | id);
                server.sendString(text + " back");
                server.sendFlush();
                assertEquals(2, client.recvMessage());
                assertEquals(((long) n << 20) | id, client.recvLong(), text);
                assertEquals(text + " back", client.recvString());
            }
            return TRIPS_PER_PAIR;
        }
    }
}
