package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import com.orv.zunjava.RawLink.Role;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Nothing is kept once it is unreachable: transports dropped without a
 * close give their descriptors back, listening ones included (and a local
 * server its socket file), and objects sent and released can be collected,
 * with no memory left behind per send.
 */
@Timeout(value = 300, unit = TimeUnit.SECONDS)
class UnreachableTest {
    /** Pairs of transports, server and client: twice as many transports, three descriptors each pair. */
    static final int PAIRS = 100;
    static final long COLLECT_LIMIT_MS = 30_000;

    static final int SENDS = 1_000_000;
    static final int BATCH = 1000;
    /**
     * Below what a million handles kept would take: each holds a JNI global
     * reference and an entry of the record of issued handles.
     */
    static final long RSS_GROWTH_LIMIT_KB = 20 * 1024;

    @ParameterizedTest(name = "[{0}, {1}]")
    @MethodSource("com.orv.zunjava.RawLink#kindsAndSockets")
    void transportsDroppedUnclosedAreReleased(Kind kind, Over over) throws Exception {
        Path directory = RawLink.scratchDirectory();
        try {
            OwnProcess.openDescriptors();  // the listing's own first use keeps a descriptor
            Set<String> before = OwnProcess.openDescriptors();
            List<WeakReference<Transport>> dropped = new ArrayList<>();
            openAndDrop(kind, over, directory, dropped, before.size());
            Set<String> leftOpen = new TreeSet<>();
            List<Path> files = new ArrayList<>();
            awaitCollected(() -> {
                leftOpen.clear();
                leftOpen.addAll(descriptors());
                leftOpen.removeAll(before);
                files.clear();
                files.addAll(listing(directory));
                return leftOpen.isEmpty() && files.isEmpty() && dropped.stream().allMatch(r -> r.get() == null);
            });
            assertEquals(0, leftOpen.size(), "descriptors still open, such as " + leftOpen.stream().limit(4).toList());
            assertEquals(0, dropped.stream().filter(r -> r.get() != null).count(), "transports not collected");
            assertEquals(List.of(), files, "socket files left");
            // The listening sockets are among the descriptors closed: nothing of
            // this process accepts on the servers' ports any more. (A connect to
            // them would not show it: other processes may listen there by now.)
        } finally {
            RawLink.removeAll(directory);
        }
    }

    static List<Path> listing(Path directory) {
        try (Stream<Path> files = Files.list(directory)) {
            return files.toList();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * PAIRS connected pairs, over TCP, TLS or (in directory) local sockets,
     * a value sent each way, left unclosed.
     */
    static void openAndDrop(Kind kind, Over over, Path directory, List<WeakReference<Transport>> dropped,
            int descriptorsBefore) throws Exception {
        List<Transport> open = new ArrayList<>();
        for (int i = 0; i < PAIRS; i++) {
            String path = directory.resolve(i + ".sock").toString();
            Transport server = kind.server(over, path);
            // A TLS client's open ends with its handshake, which needs the server's accept.
            InsideCall accept = InsideCall.start("accept", p -> {
                server.waitForConnection();
                return null;
            });
            Transport client = kind.client(over, server.getPort(), path);
            accept.value();
            client.sendInt(i);
            client.sendFlush();
            assertEquals(i, server.recvInt());
            server.sendInt(-i);
            server.sendFlush();
            assertEquals(-i, client.recvInt());
            open.add(server);
            open.add(client);
        }
        assertTrue(OwnProcess.openDescriptors().size() >= descriptorsBefore + 3 * PAIRS, "the pairs' descriptors");
        for (Transport t : open) {
            dropped.add(new WeakReference<>(t));
        }
    }

    /**
     * One object sent a million times, each handle released as it comes
     * back: VmRSS stays flat, and once the test lets go of the object it is
     * collected. A second million is measured, after a first that settles
     * the heap and the JVM's blocks of references.
     */
    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void aMillionSendsOfOneObjectEachReleasedKeepNothing(Kind kind) throws Exception {
        Object token = new StringBuilder("sent a million times");
        WeakReference<Object> sent = new WeakReference<>(token);
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            sendAndRelease(link, token);
            System.gc();
            long rssBefore = OwnProcess.residentKb();
            sendAndRelease(link, token);
            System.gc();
            long rssAfter = OwnProcess.residentKb();
            System.out.printf("UnreachableTest [%s]: %d sends released, VmRSS %d -> %d kB%n", kind, SENDS,
                    rssBefore, rssAfter);
            // Under AddressSanitizer freed memory waits in a quarantine before
            // it is used again, so resident memory says nothing there.
            if (System.getenv("ASAN_OPTIONS") == null) {
                assertTrue(rssAfter - rssBefore < RSS_GROWTH_LIMIT_KB,
                        "VmRSS grew from " + rssBefore + " kB to " + rssAfter + " kB");
            }
        }
        token = null;
        awaitCollected(() -> sent.get() == null);
        assertEquals(null, sent.get(), "the object sent and released is still reachable");
    }

    /** SENDS sends of obj, in batches; the peer echoes nothing, the test releases each handle it read. */
    static void sendAndRelease(RawLink link, Object obj) throws Exception {
        Transport t = link.transport;
        for (int done = 0; done < SENDS; done += BATCH) {
            for (int i = 0; i < BATCH; i++) {
                t.sendClientObject(obj);
            }
            t.sendFlush();
            ByteBuffer handles = ByteBuffer.wrap(link.read(8 * BATCH));
            for (int i = 0; i < BATCH; i++) {
                t.releaseHandle(handles.getLong());
            }
        }
    }

    static Set<String> descriptors() {
        try {
            return OwnProcess.openDescriptors();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Collects garbage until done says so, or the limit passes. */
    static void awaitCollected(BooleanSupplier done) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(COLLECT_LIMIT_MS);
        while (!done.getAsBoolean() && System.nanoTime() - deadline < 0) {
            System.gc();
            Thread.sleep(50);
        }
    }
}
