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
 * <p>Every figure is warmed up, then measured in {@value #ROUNDS} rounds of
 * about {@value #ROUND_TARGET_MS} ms each, one round of every figure in turn;
 * the table gives the median and the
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
 * there as CSV too. See {@link #ONLY} to measure a few figures, and
 * {@link #PROBES} for the cost of single JNI services.
 */
public final class JavaBench {
    static final int ROUNDS = 15;
    static final int ROUND_TARGET_MS = 25;
    static final long WARMUP_NS = 300_000_000L;
    static final double GOAL = 1.3;

    /** Values per batch: a batch is one flush, or one write by the peer. */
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

    record Spec(String name, String includes, int ops, boolean perValue, Batch batch) {}

    private final List<Spec> specs = new ArrayList<>();
    private final List<Figure> figures = new ArrayList<>();
    /** What the figures use, closed last first once they are measured. */
    private final List<AutoCloseable> resources = new ArrayList<>();

    <T extends AutoCloseable> T keep(T resource) {
        resources.add(resource);
        return resource;
    }

    void add(String name, String includes, int ops, boolean perValue, Batch batch) {
        if (ONLY == null || name.startsWith("empty") || name.contains(ONLY)) {
            specs.add(new Spec(name, includes, ops, perValue, batch));
        }
    }

    /**
     * Warms every figure up, then measures them round by round, each round
     * visiting every figure in turn: a change in the machine's load while
     * the harness runs then reaches the floor and the figures alike.
     */
    void measureAll() throws IOException {
        int n = specs.size();
        long[] perRound = new long[n];
        for (int f = 0; f < n; f++) {
            Batch batch = specs.get(f).batch();
            long start = System.nanoTime();
            long batches = 0;
            while (System.nanoTime() - start < WARMUP_NS || batches < 10) {
                batch.run();
                batches++;
            }
            // The untimed part of a batch counts towards the round's length too.
            long wallPerBatch = Math.max(1, (System.nanoTime() - start) / batches);
            perRound[f] = Math.max(5, ROUND_TARGET_MS * 1_000_000L / wallPerBatch);
        }
        System.out.print("warmed up " + n + " figures; rounds:");
        double[][] nsPerOp = new double[n][ROUNDS];
        for (int r = 0; r < ROUNDS; r++) {
            for (int f = 0; f < n; f++) {
                Spec spec = specs.get(f);
                long timed = 0;
                for (long i = 0; i < perRound[f]; i++) {
                    timed += spec.batch().run();
                }
                nsPerOp[f][r] = (double) timed / ((double) perRound[f] * spec.ops());
            }
            System.out.print(" " + (r + 1));
            System.out.flush();
        }
        System.out.println();
        for (int f = 0; f < n; f++) {
            Spec spec = specs.get(f);
            double[] v = nsPerOp[f];
            Arrays.sort(v);
            figures.add(new Figure(spec.name(), spec.includes(), spec.ops(), spec.perValue(), v[ROUNDS / 2], v[0]));
        }
    }

    void closeAll() throws Exception {
        for (int i = resources.size() - 1; i >= 0; i--) {
            resources.get(i).close();
        }
        resources.clear();
    }

    // ---- the floor ----

    void addFloor() throws IOException {
        final int n = 10_000;
        EmptyNative empty = new EmptyNative(1);
        add("empty static native", "call and return", n, false, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                EmptyNative.staticEmpty();
            }
            return System.nanoTime() - t0;
        });
        add("empty instance native", "call and return", n, false, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                empty.instanceEmpty();
            }
            return System.nanoTime() - t0;
        });
        add("  variant: instance native + GetLongField", "the ptr lookup alone", n, false, () -> {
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

    // ---- probes ----

    /** With {@code -Dzunbench.probes=true}: what single JNI services cost, for comparison. */
    static final boolean PROBES = Boolean.getBoolean("zunbench.probes");

    void addProbes() throws IOException {
        final int n = 1000;
        EmptyNative probe = new EmptyNative(1);
        Integer[] boxes = new Integer[n];
        for (int i = 0; i < n; i++) {
            boxes[i] = i + 1000;
        }
        add("  probe: unbox by CallIntMethod(intValue)", "JNI upcall", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += probe.unboxByCall(boxes[i]);
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: unbox by GetIntField(value)", "field read", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += probe.unboxByField(boxes[i]);
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: box by NewObject(Integer(int))", "JNI allocation + constructor", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += probe.boxByNewObject(i).hashCode();
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: primitive return, Integer.valueOf in Java", "boxing in Java", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += Integer.valueOf((int) probe.readPtr() + 1000 + i).hashCode();
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: GetStringUTFChars+Release (16 B)", "malloc'd copy", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += probe.utfChars(TEXT);
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: GetStringUTFRegion to stack (16 B)", "no allocation", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += probe.utfRegion(TEXT);
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: Java getBytes + GetByteArrayRegion", "encoding in Java", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += probe.bytesRegion(TEXT.getBytes(StandardCharsets.UTF_8));
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: NewByteArray + Java new String", "decoding in Java", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += new String(probe.newBytes(), StandardCharsets.UTF_8).length();
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("  probe: NewStringUTF (16 B)", "JNI string allocation", n, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < n; i++) {
                s += probe.newStringUtf().length();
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

    void addSends() throws IOException {
        Rig rig = keep(new Rig());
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

        add("  variant: getPort (guard + ptr lookup)", "the natives' common part", BATCH, false, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < BATCH; i++) {
                s += tx.getPort();
            }
            long t = System.nanoTime() - t0;
            sink = s;
            return t;
        });
        add("sendInt x1000 + sendFlush", "send, flush (one send syscall)", BATCH, true, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < BATCH; i++) {
                tx.sendInt(i);
            }
            tx.sendFlush();
            long t = System.nanoTime() - t0;
            rig.drain(BATCH * 4);
            return t;
        });
        add("  variant: sendInt x1000, flush untimed", "send only", BATCH, false, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < BATCH; i++) {
                tx.sendInt(i);
            }
            long t = System.nanoTime() - t0;
            tx.sendFlush();
            rig.drain(BATCH * 4);
            return t;
        });
        add("sendReal x1000 + sendFlush", "send, flush (one send syscall)", BATCH, true, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < BATCH; i++) {
                tx.sendReal(i);
            }
            tx.sendFlush();
            long t = System.nanoTime() - t0;
            rig.drain(BATCH * 8);
            return t;
        });
        add("sendString(16 ASCII) x400 + sendFlush", "send, flush (one send syscall)", STRING_BATCH, true,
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
        add("sendOptInt x1000 + sendFlush", "send, flush (one send syscall)", BATCH, true, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < BATCH; i++) {
                tx.sendOptInt(boxes[i]);
            }
            tx.sendFlush();
            long t = System.nanoTime() - t0;
            rig.drain(BATCH * 5);
            return t;
        });
    }

    // ---- receives ----

    void addReceives() throws IOException {
        Rig rig = keep(new Rig());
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
        // receive finds it all there and nothing waits. The transport
        // takes it in one recv, or two when its input buffer's free end
        // is shorter than the batch.
        add("recvInt x1000 (4000 bytes)", "its recv syscalls + 1000 receives", BATCH, true, () -> {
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
        add("  variant: recvInt, first of batch untimed", "999 buffered receives", BATCH - 1, false, () -> {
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
        add("recvReal x1000 (8000 bytes)", "its recv syscalls + 1000 receives", BATCH, true, () -> {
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
        add("recvString(16 ASCII) x400 (7200 bytes)", "its recv syscalls + 400 receives", STRING_BATCH,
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
        add("recvOptInt x1000 (5000 bytes)", "its recv syscalls + 1000 receives", BATCH, true, () -> {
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

    void addRoundTrip() throws IOException {
        NativeTransport server = NativeTransport.nativeOpenNew(false);
        int port = server.getPort();
        Thread peer = new Thread(() -> serve(server), "round-trip peer");
        peer.setDaemon(true);
        peer.start();
        NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", port);
        keep(() -> {
            try (client) {
                client.sendCall();
                client.sendInt(STOP);
                client.sendFlush();
                peer.join(10_000);
            }
        });
        add("round trip: sendCall+sendInt, recvMessage+recvReal", "both directions, a thread wake-up each way",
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
    }

    // ---- the table ----

    void report(Path csv) throws IOException {
        Figure floor = figures.stream().filter(f -> f.name().equals("empty instance native")).findFirst()
                .orElseThrow();
        double fm = floor.medianNs();
        double fmin = floor.minNs();
        System.out.println();
        System.out.printf(Locale.ROOT, "ns per operation, %d rounds. ratio = median / median of the empty instance native"
                + " (%.1f ns);%nratio(min) = min / its min (%.1f ns), steadier on a busy machine. Goal for per-value"
                + " figures: ratio <= %.1f.%n", ROUNDS, fm, fmin, GOAL);
        String line = "-".repeat(118);
        System.out.println(line);
        System.out.printf(Locale.ROOT, "%-52s %5s %9s %9s %6s %10s  %-5s %s%n", "figure", "batch", "median", "min",
                "ratio", "ratio(min)", "goal", "includes");
        System.out.println(line);
        for (Figure f : figures) {
            System.out.printf(Locale.ROOT, "%-52s %5d %9.1f %9.1f %6.2f %10.2f  %-5s %s%n", f.name(), f.ops(),
                    f.medianNs(), f.minNs(), f.medianNs() / fm, f.minNs() / fmin, goal(f, fm), f.includes());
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
            w.println("figure,ops_per_batch,median_ns_per_op,min_ns_per_op,ratio_median,ratio_min,goal,includes");
            for (Figure f : figures) {
                w.printf(Locale.ROOT, "\"%s\",%d,%.2f,%.2f,%.3f,%.3f,%s,\"%s\"%n", f.name().strip(), f.ops(),
                        f.medianNs(), f.minNs(), f.medianNs() / fm, f.minNs() / fmin, goal(f, fm), f.includes());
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
        bench.addFloor();
        if (PROBES) {
            bench.addProbes();
        }
        bench.addSends();
        bench.addReceives();
        bench.addRoundTrip();
        try {
            bench.measureAll();
        } finally {
            bench.closeAll();
        }
        bench.report(args.length == 1 ? Path.of(args[0]) : null);
    }
}
