package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import java.io.Closeable;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintWriter;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/**
 * What a call into the transport costs from Java, set beside a JNI call that
 * does nothing.
 *
 * <p>Each figure is warmed up, then measured in {@value #ROUNDS} rounds of
 * about {@value #ROUND_TARGET_MS} ms; the table gives the median and the
 * fastest round in ns per operation, and the median's ratio to the empty
 * instance native (every transport native is an instance method). A
 * per-value figure meets its goal at no more than {@value #GOAL} times that.
 *
 * <p>Every connection is on 127.0.0.1. The peer of a send or receive figure
 * is a plain Java socket served on the measuring thread itself, outside the
 * timed part, so no second thread is woken inside it; the round trip runs a
 * NativeTransport server on a thread of its own.
 *
 * <p>Usage: {@code JavaBench [CSV-FILE]}; with a file, the table is written
 * there as CSV too. See {@link #ONLY} to measure a few figures.
 */
public final class JavaBench {
    static final int ROUNDS = 15;
    static final int ROUND_TARGET_MS = 25;
    static final long WARMUP_NS = 300_000_000L;
    static final double GOAL = 1.3;

    /** Values per batch: a batch is one flush, or one receive syscall. */
    static final int BATCH = 1000;
    /** Strings per batch: 400 of 18 wire bytes stay under the 8 KiB buffers. */
    static final int STRING_BATCH = 400;
    static final String TEXT = "abcdefghijklmnop";
    static final int ROUND_TRIPS = 100;

    /**
     * With the system property {@code zunbench.only}, only the figures whose
     * name contains it are measured (and the floor), for a profiler.
     */
    static final String ONLY = System.getProperty("zunbench.only");

    /** Results the JIT must not see unused. */
    static volatile long sink;

    private JavaBench() {}

    /** One batch of `ops` operations; answers the nanoseconds its timed part took. */
    interface Batch {
        long run() throws IOException;
    }

    record Figure(String name, String includes, int ops, boolean perValue, double medianNs, double minNs) {}

    private final List<Figure> figures = new ArrayList<>();

    void measure(String name, String includes, int ops, boolean perValue, Batch batch) throws IOException {
        if (ONLY != null && !name.startsWith("empty") && !name.contains(ONLY)) {
            return;
        }
        long start = System.nanoTime();
        long batches = 0;
        while (System.nanoTime() - start < WARMUP_NS || batches < 10) {
            batch.run();
            batches++;
        }
        // The untimed part of a batch counts towards the round's length too.
        long wallPerBatch = Math.max(1, (System.nanoTime() - start) / batches);
        long perRound = Math.max(5, ROUND_TARGET_MS * 1_000_000L / wallPerBatch);
        double[] nsPerOp = new double[ROUNDS];
        for (int r = 0; r < ROUNDS; r++) {
            long timed = 0;
            for (long i = 0; i < perRound; i++) {
                timed += batch.run();
            }
            nsPerOp[r] = (double) timed / ((double) perRound * ops);
        }
        Arrays.sort(nsPerOp);
        Figure f = new Figure(name, includes, ops, perValue, nsPerOp[ROUNDS / 2], nsPerOp[0]);
        figures.add(f);
        System.out.printf(Locale.ROOT, "  %-44s %9.1f ns (min %.1f)%n", name, f.medianNs(), f.minNs());
    }

    // ---- the floor ----

    void measureFloor() throws IOException {
        final int n = 10_000;
        EmptyNative empty = new EmptyNative(1);
        measure("empty static native", "call and return", n, false, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                EmptyNative.staticEmpty();
            }
            return System.nanoTime() - t0;
        });
        measure("empty instance native", "call and return", n, false, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                empty.instanceEmpty();
            }
            return System.nanoTime() - t0;
        });
        measure("  variant: instance native + GetLongField", "the ptr lookup alone", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += empty.readPtr();
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
    }

    // ---- sends ----

    /** A client transport whose peer is a plain socket, read on demand. */
    static final class Rig implements Closeable {
        final ServerSocket listener;
        final NativeTransport tx;
        final Socket peer;
        final InputStream in;
        final OutputStream out;
        final byte[] scratch = new byte[1 << 16];

        Rig() throws IOException {
            listener = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
            // The kernel completes the connection before accept() takes it.
            tx = NativeTransport.nativeOpenConnection("127.0.0.1", listener.getLocalPort());
            peer = listener.accept();
            peer.setTcpNoDelay(true);
            in = peer.getInputStream();
            out = peer.getOutputStream();
        }

        /** Reads exactly n bytes the transport sent; answers the scratch buffer. */
        byte[] drain(int n) throws IOException {
            if (in.readNBytes(scratch, 0, n) != n) {
                throw new EOFException("the transport sent fewer bytes than expected");
            }
            return scratch;
        }

        @Override
        public void close() throws IOException {
            tx.close();
            peer.close();
            listener.close();
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            throw new IllegalStateException("unexpected bytes: " + what);
        }
    }

    void measureSends() throws IOException {
        try (Rig rig = new Rig()) {
            NativeTransport tx = rig.tx;
            Integer[] boxes = new Integer[BATCH];
            for (int i = 0; i < BATCH; i++) {
                boxes[i] = i + 1000;  // outside the Integer cache, made once
            }

            // What is measured is what the peer gets.
            tx.sendInt(0x01020304);
            tx.sendReal(1.5);
            tx.sendString(TEXT);
            tx.sendOptInt(7);
            tx.sendFlush();
            ByteBuffer b = ByteBuffer.wrap(rig.drain(4 + 8 + 2 + 16 + 5).clone());
            check(b.getInt() == 0x01020304, "sendInt");
            check(b.order(ByteOrder.LITTLE_ENDIAN).getDouble() == 1.5, "sendReal");
            check(b.order(ByteOrder.BIG_ENDIAN).getShort() == 16, "sendString count");
            byte[] text = new byte[16];
            b.get(text);
            check(new String(text, StandardCharsets.US_ASCII).equals(TEXT), "sendString bytes");
            check(b.get() == 0 && b.getInt() == 7, "sendOptInt");

            measure("sendInt x1000 + sendFlush", "send, flush (one send syscall)", BATCH, true, () -> {
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    tx.sendInt(i);
                }
                tx.sendFlush();
                long t = System.nanoTime() - t0;
                rig.drain(BATCH * 4);
                return t;
            });
            measure("  variant: sendInt x1000, flush untimed", "send only", BATCH, false, () -> {
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    tx.sendInt(i);
                }
                long t = System.nanoTime() - t0;
                tx.sendFlush();
                rig.drain(BATCH * 4);
                return t;
            });
            measure("sendReal x1000 + sendFlush", "send, flush (one send syscall)", BATCH, true, () -> {
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    tx.sendReal(i);
                }
                tx.sendFlush();
                long t = System.nanoTime() - t0;
                rig.drain(BATCH * 8);
                return t;
            });
            measure("sendString(16 ASCII) x400 + sendFlush", "send, flush (one send syscall)", STRING_BATCH, true,
                    () -> {
                        long t0 = System.nanoTime();
                        for (int i = 0; i < STRING_BATCH; i++) {
                            tx.sendString(TEXT);
                        }
                        tx.sendFlush();
                        long t = System.nanoTime() - t0;
                        rig.drain(STRING_BATCH * 18);
                        return t;
                    });
            measure("sendOptInt x1000 + sendFlush", "send, flush (one send syscall)", BATCH, true, () -> {
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    tx.sendOptInt(boxes[i]);
                }
                tx.sendFlush();
                long t = System.nanoTime() - t0;
                rig.drain(BATCH * 5);
                return t;
            });
            measure("  variant: getPort (guard + ptr lookup)", "the natives' common part", BATCH, false, () -> {
                long s = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    s += tx.getPort();
                }
                long t = System.nanoTime() - t0;
                sink = s;
                return t;
            });
        }
    }

    // ---- receives ----

    void measureReceives() throws IOException {
        try (Rig rig = new Rig()) {
            NativeTransport tx = rig.tx;
            ByteBuffer ints = ByteBuffer.allocate(BATCH * 4);
            ByteBuffer reals = ByteBuffer.allocate(BATCH * 8).order(ByteOrder.LITTLE_ENDIAN);
            ByteBuffer opts = ByteBuffer.allocate(BATCH * 5);
            ByteBuffer strings = ByteBuffer.allocate(STRING_BATCH * 18);
            long intSum = 0;
            for (int i = 0; i < BATCH; i++) {
                ints.putInt(i);
                reals.putDouble(i);
                opts.put((byte) 0).putInt(i + 1000);
                intSum += i;
            }
            for (int i = 0; i < STRING_BATCH; i++) {
                strings.putShort((short) 16).put(TEXT.getBytes(StandardCharsets.US_ASCII));
            }
            final long expectedInts = intSum;
            final long expectedOpts = intSum + 1000L * BATCH;
            final byte[] intBytes = ints.array();
            final byte[] realBytes = reals.array();
            final byte[] optBytes = opts.array();
            final byte[] stringBytes = strings.array();

            // The peer writes a batch in one write; on loopback it is queued
            // at the transport's socket when write returns, so the first
            // receive takes it all with one recv.
            measure("recvInt x1000 (4000 bytes)", "one recv syscall + 1000 receives", BATCH, true, () -> {
                rig.out.write(intBytes);
                long s = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    s += tx.recvInt();
                }
                long t = System.nanoTime() - t0;
                check(s == expectedInts, "recvInt");
                return t;
            });
            measure("  variant: recvInt, first of batch untimed", "999 buffered receives", BATCH - 1, false, () -> {
                rig.out.write(intBytes);
                long s = tx.recvInt();
                long t0 = System.nanoTime();
                for (int i = 1; i < BATCH; i++) {
                    s += tx.recvInt();
                }
                long t = System.nanoTime() - t0;
                check(s == expectedInts, "recvInt");
                return t;
            });
            measure("recvReal x1000 (8000 bytes)", "one recv syscall + 1000 receives", BATCH, true, () -> {
                rig.out.write(realBytes);
                double s = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    s += tx.recvReal();
                }
                long t = System.nanoTime() - t0;
                check(s == expectedInts, "recvReal");
                return t;
            });
            measure("recvString(16 ASCII) x400 (7200 bytes)", "one recv syscall + 400 receives", STRING_BATCH,
                    true, () -> {
                        rig.out.write(stringBytes);
                        long s = 0;
                        long t0 = System.nanoTime();
                        for (int i = 0; i < STRING_BATCH; i++) {
                            s += tx.recvString().length();
                        }
                        long t = System.nanoTime() - t0;
                        check(s == 16L * STRING_BATCH, "recvString");
                        return t;
                    });
            measure("recvOptInt x1000 (5000 bytes)", "one recv syscall + 1000 receives", BATCH, true, () -> {
                rig.out.write(optBytes);
                long s = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < BATCH; i++) {
                    s += tx.recvOptInt();
                }
                long t = System.nanoTime() - t0;
                check(s == expectedOpts, "recvOptInt");
                return t;
            });
        }
    }

    // ---- the round trip ----

    static final int STOP = -1;

    /** The server's side: answers every Call carrying n with a Return carrying n / 2. */
    static void serve(NativeTransport server) {
        try (server) {
            server.waitForConnection();
            for (;;) {
                byte kind = server.recvMessage();
                int n = server.recvInt();
                if (kind != 1 || n == STOP) {
                    return;
                }
                server.sendReturn();
                server.sendReal(n * 0.5);
                server.sendFlush();
            }
        }
    }

    void measureRoundTrip() throws IOException, InterruptedException {
        NativeTransport server = NativeTransport.nativeOpenNew(false);
        int port = server.getPort();
        Thread peer = new Thread(() -> serve(server), "round-trip peer");
        peer.setDaemon(true);
        peer.start();
        try (NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", port)) {
            measure("round trip: sendCall+sendInt, recvMessage+recvReal", "both directions, a thread wake-up each way",
                    ROUND_TRIPS, false, () -> {
                        long t0 = System.nanoTime();
                        for (int i = 0; i < ROUND_TRIPS; i++) {
                            client.sendCall();
                            client.sendInt(i);
                            byte kind = client.recvMessage();
                            double half = client.recvReal();
                            if (kind != 2 || half != i * 0.5) {
                                throw new IllegalStateException("unexpected answer " + kind + " " + half);
                            }
                        }
                        return System.nanoTime() - t0;
                    });
            client.sendCall();
            client.sendInt(STOP);
            client.sendFlush();
            peer.join(10_000);
        }
    }

    // ---- the table ----

    void report(Path csv) throws IOException {
        double floor = figures.stream().filter(f -> f.name().equals("empty instance native")).findFirst()
                .orElseThrow().medianNs();
        System.out.println();
        System.out.printf(Locale.ROOT, "ns per operation, %d rounds; ratio = median / empty instance native (%.1f ns); "
                + "goal for per-value figures: ratio <= %.1f%n", ROUNDS, floor, GOAL);
        String line = "-".repeat(112);
        System.out.println(line);
        System.out.printf(Locale.ROOT, "%-52s %6s %9s %9s %8s  %-6s %s%n", "figure", "batch", "median", "min", "ratio",
                "goal", "includes");
        System.out.println(line);
        for (Figure f : figures) {
            System.out.printf(Locale.ROOT, "%-52s %6d %9.1f %9.1f %8.2f  %-6s %s%n", f.name(), f.ops(), f.medianNs(),
                    f.minNs(), f.medianNs() / floor, goal(f, floor), f.includes());
        }
        System.out.println(line);
        if (csv == null) {
            return;
        }
        Path parent = csv.toAbsolutePath().getParent();
        if (parent != null) {
            Files.createDirectories(parent);
        }
        try (PrintWriter w = new PrintWriter(Files.newBufferedWriter(csv, StandardCharsets.UTF_8))) {
            w.println("figure,ops_per_batch,median_ns_per_op,min_ns_per_op,ratio_to_empty_instance,goal,includes");
            for (Figure f : figures) {
                w.printf(Locale.ROOT, "\"%s\",%d,%.2f,%.2f,%.3f,%s,\"%s\"%n", f.name().strip(), f.ops(), f.medianNs(),
                        f.minNs(), f.medianNs() / floor, goal(f, floor), f.includes());
            }
        }
        System.out.println("CSV written to " + csv);
    }

    static String goal(Figure f, double floor) {
        if (!f.perValue()) {
            return "-";
        }
        return f.medianNs() / floor <= GOAL ? "met" : "over";
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 1) {
            System.err.println("usage: JavaBench [CSV-FILE]");
            System.exit(2);
        }
        JavaBench bench = new JavaBench();
        System.out.println("JNI transport benchmark (" + System.getProperty("java.vm.name") + " "
                + System.getProperty("java.vm.version") + ")");
        bench.measureFloor();
        bench.measureSends();
        bench.measureReceives();
        bench.measureRoundTrip();
        bench.report(args.length == 1 ? Path.of(args[0]) : null);
    }
}
