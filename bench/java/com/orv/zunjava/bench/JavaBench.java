package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.Transport;
import com.orv.zunjava.javaTransport;
import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.Deque;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;

/**
 * The table of {@code make bench}: the transport used from Java, each figure
 * set beside what it is measured against, with the ratio and its goal.
 *
 * <ol>
 *   <li>Round trip, Call + int out and Return + real back, against a C++
 *       peer on the transport library; beside the same bytes through a bare
 *       C socket to the same peer (the floor), and through
 *       DataOutputStream/DataInputStream on a java.net.Socket (what a Java
 *       user would write instead).
 *   <li>Per-value cost of every operation that carries a value, both ways,
 *       beside the floor native ({@link FloorNative}: the least one JNI call
 *       can do for it), each batch to or from the peer process, the kernel's
 *       share included ({@link PerValue}).
 *   <li>String throughput, both directions, beside a bare C socket moving
 *       the same bytes; the peer is a bare-socket source and sink.
 *   <li>The trace switch, off, against a build without trace calls: rows
 *       measured by trace_bench, read from a file.
 *   <li>Scale: round trips per second over 1 to 1024 connections at once,
 *       each driven by its own thread, the two transports' connections in
 *       turn; resident memory per idle connection.
 *   <li>Arrays: the bulk calls beside the loops of single calls, and 64 KiB
 *       of bytes each way beside a bare C socket ({@link Bulk}).
 *   <li>Round trips on one host: to zunpeer over TCP and over a local
 *       socket, with blocking or spinning receives, each beside a raw C pair
 *       of the same mode ({@link HostRoundTrips}).
 *   <li>TLS: a round trip, 64 KiB of bytes each way and a connection made
 *       and closed, to zunpeer over TLS, beside the same over plain TCP, on
 *       each transport ({@link TlsFigures}).
 * </ol>
 *
 * <p>Under each row of NativeTransport that has a counterpart, a row
 * "javaTransport: ..." gives the same figure of {@link javaTransport}, the
 * transport in Java alone, beside the same comparison, without a goal: what
 * the native library buys. The round trip has one, beside the bare C
 * socket; section 4, of the native library alone, has none. For strings of
 * 1 KiB and 64 KiB, section 2 also sets NativeTransport beside javaTransport,
 * with a goal: no slower.
 *
 * <p>Figures of sections 1 to 3 are measured together by {@link Rounds},
 * round by round, the figures of one comparison taking batches turn about.
 * Every connection is on 127.0.0.1 with TCP_NODELAY.
 *
 * <p>This class measures; {@link Row}, {@link Table} and {@link Csv} report,
 * and {@link Responder} runs the peer process.
 *
 * <p>Usage: {@code JavaBench RESPONDER RESULTS-DIR [ROWS-FILE...]}. RESPONDER
 * is the bench_responder program, started here as the peer of sections 1 to
 * 3, 5 and 6 (and the raw echo of 7); the table is printed and written to
 * RESULTS-DIR, as it is printed (bench.txt) and as CSV (bench.csv); each
 * ROWS-FILE holds rows measured elsewhere, in the CSV columns, without a
 * header. The system property {@code zunjava.bench.zunpeer}
 * names the zunpeer program, the peer of sections 7 and 8, and
 * {@code zunjava.bench.certs} the directory of the certificates of section 8
 * (made by tests/tls/make-certs.sh).
 *
 * <p>Two system properties narrow a run, for a quicker look while working:
 * {@code zunjava.bench.sections} (BENCH_SECTIONS of run_bench.sh), the
 * sections to measure ("2", "2,6";
 * default all), and {@code zunjava.bench.rows}, a regular expression that
 * the name of a section 2 figure must contain ("Opt", "^recvString";
 * default all).
 */
public final class JavaBench {
    /** Round trips per batch: a batch is short, so the figures compared take turns often. */
    static final int ROUND_TRIPS = 20;
    /** The string sizes of the throughput figures; 65535 bytes is the most a string carries. */
    static final int[] STRING_BYTES = {16, 1024, 65535};
    /** String bytes per throughput batch (at least one string). */
    static final int THROUGHPUT_BATCH_BYTES = 256 * 1024;
    static final int[] CONNECTIONS = {1, 16, 256, 1024};
    static final long SCALE_WARMUP_MS = 500;
    static final int SCALE_ROUNDS = 7;
    static final long SCALE_ROUND_MS = 300;

    static final double ROUND_TRIP_GOAL = 1.02;
    /** Aggregate rate at least this fraction of linear growth up to nproc connections. */
    static final double SCALE_GOAL = 0.5;
    static final double IDLE_KIB_GOAL = 4;

    /** The raw port's requests (see bench/responder.cc). */
    static final byte TAKE = 't';
    static final byte GIVE = 'g';
    static final byte RETURN = 2;

    /** The sections to measure (zunjava.bench.sections). */
    static final Set<Integer> SECTIONS = sections(System.getProperty("zunjava.bench.sections", ""));

    static Set<Integer> sections(String list) {
        Set<Integer> s = new TreeSet<>();
        for (String part : list.split(",")) {
            if (!part.isBlank()) {
                s.add(Integer.parseInt(part.trim()));
            }
        }
        return s.isEmpty() ? Set.of(1, 2, 3, 4, 5, 6, 7, 8) : s;
    }

    static boolean measures(int section) {
        return SECTIONS.contains(section);
    }

    private final Rounds rounds = new Rounds();
    /** Run once the rounds are measured: each adds its rows. */
    private final List<Runnable> reports = new ArrayList<>();
    private final List<Row> rows = new ArrayList<>();
    private final Deque<AutoCloseable> resources = new ArrayDeque<>();
    private final Placement placement = Placement.choose();
    /** The peer of sections 1 to 3, on the peer CPU; of section 5, free to use every CPU. */
    private final Responder pinned;
    private final Responder free;

    private JavaBench(String responder) throws IOException {
        pinned = keep(new Responder(responder, placement.peer));
        free = keep(new Responder(responder, -1));
    }

    <T extends AutoCloseable> T keep(T resource) {
        resources.push(resource);
        return resource;
    }

    void closeAll() throws Exception {
        while (!resources.isEmpty()) {
            resources.pop().close();
        }
    }

    /** A row of f beside g, both times, in ns per operation divided by nsPerUnit; met when f/g <= goal. */
    void compareTimes(int section, String name, Rounds.Figure f, String against, Rounds.Figure g, String unit,
            double nsPerUnit, double goal, String goalText) {
        reports.add(() -> {
            double ratio = f.medianNs / g.medianNs;
            rows.add(new Row(section, name, f.medianNs / nsPerUnit, unit, against, g.medianNs / nsPerUnit, ratio,
                    goalText, ratio <= goal ? "yes" : "no"));
        });
    }

    /** The same row without a goal: the javaTransport rows, shown beside the goals of the native library. */
    void compareTimes(int section, String name, Rounds.Figure f, String against, Rounds.Figure g, String unit,
            double nsPerUnit) {
        reports.add(() -> rows.add(new Row(section, name, f.medianNs / nsPerUnit, unit, against,
                g.medianNs / nsPerUnit, f.medianNs / g.medianNs, "-", "-")));
    }

    /** A row of f beside g as MB/s, the figures' operations being bytes; no goal. */
    void compareRates(int section, String name, Rounds.Figure f, String against, Rounds.Figure g) {
        reports.add(() -> rows.add(new Row(section, name, 1e3 / f.medianNs, "MB/s", against, 1e3 / g.medianNs,
                g.medianNs / f.medianNs, "-", "-")));
    }

    /** The same with a goal: met when this rate is at least goal times g's. */
    void compareRates(int section, String name, Rounds.Figure f, String against, Rounds.Figure g, double goal,
            String goalText) {
        reports.add(() -> {
            double ratio = g.medianNs / f.medianNs;
            rows.add(new Row(section, name, 1e3 / f.medianNs, "MB/s", against, 1e3 / g.medianNs, ratio, goalText,
                    ratio >= goal ? "yes" : "no"));
        });
    }

    // ---- 1. the round trip ----

    /** Batches of round trips on tx: Call + int out, Return + the int's half as a real back. */
    static Rounds.Batch roundTrips(Transport tx) {
        String what = tx.getClass().getSimpleName() + " round trip";
        return () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < ROUND_TRIPS; i++) {
                tx.sendCall();
                tx.sendInt(i);
                byte kind = tx.recvMessage();  // flushes first
                double half = tx.recvReal();
                check(kind == RETURN && half == i * 0.5, what);
            }
            return System.nanoTime() - t0;
        };
    }

    void addRoundTrips() throws IOException {
        int port = pinned.transportPort;
        NativeTransport tx = keep(NativeTransport.nativeOpenConnection("127.0.0.1", port));
        javaTransport jtx = keep(javaTransport.openConnection("127.0.0.1", port));
        RawSocket raw = keep(new RawSocket(port));
        Socket socket = keep(new Socket(InetAddress.getLoopbackAddress(), port));
        socket.setTcpNoDelay(true);
        DataOutputStream out = new DataOutputStream(new BufferedOutputStream(socket.getOutputStream()));
        DataInputStream in = new DataInputStream(new BufferedInputStream(socket.getInputStream()));
        ByteBuffer call = ByteBuffer.allocateDirect(5).put((byte) 1).putInt(7);
        ByteBuffer answer = ByteBuffer.allocateDirect(9).order(ByteOrder.LITTLE_ENDIAN);

        Rounds.Group group = rounds.group();
        Rounds.Figure nat = group.add("round trip: NativeTransport", ROUND_TRIPS, roundTrips(tx));
        Rounds.Figure jav = group.add("round trip: javaTransport", ROUND_TRIPS, roundTrips(jtx));
        Rounds.Figure floor = group.add("round trip: raw C socket", ROUND_TRIPS, () -> {
            long t0 = System.nanoTime();
            raw.exchange(call, 5, answer, 9, ROUND_TRIPS);
            long t = System.nanoTime() - t0;
            check(answer.get(0) == RETURN && answer.getDouble(1) == 3.5, "raw round trip");
            return t;
        });
        Rounds.Figure java = group.add("round trip: pure Java", ROUND_TRIPS, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < ROUND_TRIPS; i++) {
                out.writeByte(1);
                out.writeInt(i);
                out.flush();
                byte kind = in.readByte();
                double half = Double.longBitsToDouble(Long.reverseBytes(in.readLong()));  // little-endian
                check(kind == RETURN && half == i * 0.5, "pure Java round trip");
            }
            return System.nanoTime() - t0;
        });
        compareTimes(1, "round trip, 01+int out, 02+real back", nat, "raw C socket", floor, "us", 1e3,
                ROUND_TRIP_GOAL, "<= " + ROUND_TRIP_GOAL);
        compareTimes(1, "round trip, the same", nat, "pure Java, Data streams", java, "us", 1e3,
                Math.nextDown(1.0), "< 1");
        compareTimes(1, "javaTransport: round trip, the same", jav, "raw C socket", floor, "us", 1e3);
    }

    // ---- 3. string throughput ----

    /** Batches that send count strings of text on tx to the peer's sink, answered by the count it took. */
    static Rounds.Batch stringSends(Transport tx, String text, int count) {
        String what = tx.getClass().getSimpleName() + ": the peer's count of strings";
        return () -> {
            long t0 = System.nanoTime();
            tx.sendByte(TAKE);
            tx.sendInt(text.length());
            tx.sendInt(count);
            for (int i = 0; i < count; i++) {
                tx.sendString(text);
            }
            byte kind = tx.recvMessage();  // flushes first
            double got = tx.recvReal();
            long t = System.nanoTime() - t0;
            check(kind == RETURN && got == count, what);
            return t;
        };
    }

    /** Batches that have the peer's source send count strings of len bytes, received on tx. */
    static Rounds.Batch stringReceives(Transport tx, int len, int count) {
        String what = tx.getClass().getSimpleName() + ": received strings";
        return () -> {
            long t0 = System.nanoTime();
            tx.sendByte(GIVE);
            tx.sendInt(len);
            tx.sendInt(count);
            byte kind = tx.recvMessage();
            long s = 0;
            for (int i = 0; i < count; i++) {
                s += tx.recvString().length();
            }
            long t = System.nanoTime() - t0;
            check(kind == RETURN && s == (long) count * len, what);
            return t;
        };
    }

    /** Batches of one exchange on raw (see {@link RawSocket#exchange}), timed; then, untimed, ok checked. */
    static Rounds.Batch rawExchanges(RawSocket raw, ByteBuffer out, int outBytes, ByteBuffer in, int inBytes,
            BooleanSupplier ok, String what) {
        return () -> {
            long t0 = System.nanoTime();
            raw.exchange(out, outBytes, in, inBytes, 1);
            long t = System.nanoTime() - t0;
            check(ok.getAsBoolean(), what);
            return t;
        };
    }

    /** The three figures of one direction, turn about, each transport's and the raw C socket's; their rows. */
    void throughput(String name, String verb, long bytes, Rounds.Batch nat, Rounds.Batch jav, Rounds.Batch raw) {
        Rounds.Group group = rounds.group();
        Rounds.Figure n = group.add(name + ": NativeTransport " + verb, bytes, nat);
        Rounds.Figure j = group.add(name + ": javaTransport " + verb, bytes, jav);
        Rounds.Figure r = group.add(name + ": raw C socket " + verb, bytes, raw);
        compareRates(3, name + ", Java " + verb, n, "raw C socket", r);
        compareRates(3, "javaTransport: " + name + ", Java " + verb, j, "raw C socket", r);
    }

    void addThroughput() throws IOException {
        int port = pinned.rawPort;
        NativeTransport tx = keep(NativeTransport.nativeOpenConnection("127.0.0.1", port));
        javaTransport jtx = keep(javaTransport.openConnection("127.0.0.1", port));
        RawSocket raw = keep(new RawSocket(port));
        for (int len : STRING_BYTES) {
            int count = Math.max(1, THROUGHPUT_BATCH_BYTES / len);
            long bytes = (long) count * len;
            int wireBytes = count * (2 + len);
            String text = PerValue.letters(len);
            String label = len == 65535 ? "65535 B (64 KiB)" : len + " B";

            ByteBuffer takeRequest = ByteBuffer.allocateDirect(9 + wireBytes).put(TAKE).putInt(len).putInt(count);
            for (int i = 0; i < count; i++) {
                takeRequest.putShort((short) len).put(text.getBytes(StandardCharsets.US_ASCII));
            }
            ByteBuffer giveRequest = ByteBuffer.allocateDirect(9).put(GIVE).putInt(len).putInt(count);
            ByteBuffer ack = ByteBuffer.allocateDirect(9).order(ByteOrder.LITTLE_ENDIAN);
            ByteBuffer given = ByteBuffer.allocateDirect(1 + wireBytes);

            throughput("strings " + label, "sends", bytes, stringSends(tx, text, count),
                    stringSends(jtx, text, count), rawExchanges(raw, takeRequest, 9 + wireBytes, ack, 9,
                            () -> ack.get(0) == RETURN && ack.getDouble(1) == count, "the peer's count of strings"));
            throughput("strings " + label, "receives", bytes, stringReceives(tx, len, count),
                    stringReceives(jtx, len, count), rawExchanges(raw, giveRequest, 9, given, 1 + wireBytes,
                            () -> given.get(0) == RETURN && (given.getShort(1 + wireBytes - len - 2) & 0xffff) == len,
                            "received bytes"));
        }
    }

    // ---- 5. scale ----

    /** Drives one connection with round trips until told to stop. */
    static final class Driver extends Thread {
        static volatile boolean stop;
        final Transport tx;
        volatile long done;
        volatile Throwable failure;

        Driver(Transport tx, int n) {
            super("scale driver " + n);
            this.tx = tx;
            setDaemon(true);
        }

        @Override
        public void run() {
            try {
                long n = 0;
                while (!stop) {
                    tx.sendCall();
                    tx.sendInt((int) n);
                    byte kind = tx.recvMessage();
                    double half = tx.recvReal();
                    check(kind == RETURN && half == (int) n * 0.5, "scale round trip");
                    done = ++n;
                }
            } catch (Throwable t) {
                failure = t;
            }
        }
    }

    /** The median over the rounds of the aggregate round trips per second of these connections. */
    static double drive(List<? extends Transport> connections) throws InterruptedException {
        Driver.stop = false;
        List<Driver> drivers = new ArrayList<>();
        for (Transport tx : connections) {
            drivers.add(new Driver(tx, drivers.size()));
        }
        drivers.forEach(Thread::start);
        Thread.sleep(SCALE_WARMUP_MS);
        double[] rates = new double[SCALE_ROUNDS];
        long before = total(drivers);
        long t0 = System.nanoTime();
        for (int r = 0; r < SCALE_ROUNDS; r++) {
            Thread.sleep(SCALE_ROUND_MS);
            long after = total(drivers);
            long t1 = System.nanoTime();
            rates[r] = (after - before) * 1e9 / (t1 - t0);
            before = after;
            t0 = t1;
        }
        Driver.stop = true;
        for (Driver d : drivers) {
            d.join(10_000);
            if (d.failure != null) {
                throw new IllegalStateException("a scale driver failed", d.failure);
            }
            check(!d.isAlive(), "a scale driver did not stop");
        }
        Arrays.sort(rates);
        return rates[SCALE_ROUNDS / 2];
    }

    static long total(List<Driver> drivers) {
        long s = 0;
        for (Driver d : drivers) {
            s += d.done;
        }
        return s;
    }

    /** The connections of section 5, of each transport, opened before anything else is measured, so that the
     * memory they hold is not taken from what earlier figures freed. */
    private final List<NativeTransport> connections = new ArrayList<>();
    private final List<javaTransport> javaConnections = new ArrayList<>();

    void openIdleConnections() throws IOException, InterruptedException {
        openIdle("memory per idle connection", connections,
                () -> NativeTransport.nativeOpenConnection("127.0.0.1", free.transportPort), IDLE_KIB_GOAL);
        openIdle("javaTransport: memory per idle connection", javaConnections,
                () -> javaTransport.openConnection("127.0.0.1", free.transportPort), Double.NaN);
    }

    /** Opens the most connections of section 5 into to; its row: their resident memory, in the JVM and the peer. */
    <T extends Transport> void openIdle(String name, List<T> to, Supplier<T> open, double goalKib)
            throws IOException, InterruptedException {
        int n = CONNECTIONS[CONNECTIONS.length - 1];
        long jvmBefore = ProcStatus.kib("self", "VmRSS");
        long peerBefore = free.status("VmRSS");
        long peerThreads = free.status("Threads");
        for (int i = 0; i < n; i++) {
            to.add(keep(open.get()));
        }
        // The peer accepts on its own time: wait (a bounded while) for its thread per connection.
        for (int i = 0; i < 1000 && free.status("Threads") < peerThreads + n; i++) {
            Thread.sleep(10);
        }
        double jvmKib = (double) (ProcStatus.kib("self", "VmRSS") - jvmBefore) / n;
        double peerKib = (double) (free.status("VmRSS") - peerBefore) / n;
        boolean goal = !Double.isNaN(goalKib);
        rows.add(new Row(5, name + " (VmRSS, " + n + " open)", jvmKib, "KiB", "peer process, a thread each",
                peerKib, Double.NaN, goal ? "<= " + (int) goalKib + " KiB" : "-",
                !goal ? "-" : jvmKib <= goalKib ? "yes" : "no"));
    }

    void measureScale() throws Exception {
        int cpus = Runtime.getRuntime().availableProcessors();
        double nativeOne = Double.NaN;
        double javaOne = Double.NaN;
        for (int n : CONNECTIONS) {
            System.err.println("  scale: " + n + " connection" + (n == 1 ? "" : "s"));
            // The transports in turn at each count, so that a change of load reaches both alike.
            double nat = drive(connections.subList(0, n));
            double jav = drive(javaConnections.subList(0, n));
            if (n == 1) {
                nativeOne = nat;
                javaOne = jav;
            }
            addScaleRow("", n, nat, nativeOne, cpus, true);
            addScaleRow("javaTransport: ", n, jav, javaOne, cpus, false);
        }
    }

    /** The row of rate over n connections, beside linear growth from the rate one connection of its transport
     * had; with the goal, or without it. */
    void addScaleRow(String prefix, int n, double rate, double one, int cpus, boolean goal) {
        String name = prefix + "scale: " + n + " connection" + (n == 1 ? "" : "s") + ", aggregate";
        if (n == 1) {
            rows.add(new Row(5, name, rate, "rt/s", "-", Double.NaN, Double.NaN, "-", "-"));
            return;
        }
        double linear = one * Math.min(n, cpus);
        double ratio = rate / linear;
        rows.add(new Row(5, name, rate, "rt/s", "linear: 1 conn x " + Math.min(n, cpus), linear, ratio,
                goal ? ">= " + SCALE_GOAL : "-", !goal ? "-" : ratio >= SCALE_GOAL ? "yes" : "no"));
    }

    // ---- placement ----

    /**
     * The measuring thread of sections 1 to 3 and 6 to 8 stays on one CPU and
     * their peers on another (CPU 0 last: it takes most interrupts). Where
     * the scheduler puts the two ends of a loopback round trip changes it
     * from one connection to the next far more than the few percent the
     * round trip's goal is about. Section 5 gives the threads every CPU
     * back.
     */
    record Placement(int[] allowed, int caller, int peer) {
        static Placement choose() throws IOException {
            int[] allowed = allowedCpus();
            int[] order = Arrays.stream(allowed).map(c -> c == 0 ? Integer.MAX_VALUE : c).sorted()
                    .map(c -> c == Integer.MAX_VALUE ? 0 : c).toArray();
            return order.length < 2 ? new Placement(allowed, -1, -1) : new Placement(allowed, order[0], order[1]);
        }

        void pinCaller() throws IOException {
            if (caller >= 0) {
                RawSocket.setCallingThreadCpus(caller);
            }
        }

        void unpinCaller() throws IOException {
            RawSocket.setCallingThreadCpus(allowed);
        }

        /** Starts b's process on the peer CPU (where there is one): it and its threads stay there. */
        Process startOnPeer(ProcessBuilder b) throws IOException {
            if (peer < 0) {
                return b.start();
            }
            int[] mine = cpus(ProcStatus.field("thread-self", "Cpus_allowed_list"));
            RawSocket.setCallingThreadCpus(peer);  // a child starts on its parent thread's CPUs
            try {
                return b.start();
            } finally {
                RawSocket.setCallingThreadCpus(mine);
            }
        }

        /** The CPUs this process may use, from /proc/self/status. */
        static int[] allowedCpus() throws IOException {
            return cpus(ProcStatus.field("self", "Cpus_allowed_list"));
        }

        /** The CPUs of a list such as "0-3,8,10-11". */
        static int[] cpus(String list) {
            return Arrays.stream(list.split(",")).flatMapToInt(range -> {
                String[] ends = range.split("-");
                int first = Integer.parseInt(ends[0]);
                int last = Integer.parseInt(ends[ends.length - 1]);
                return java.util.stream.IntStream.rangeClosed(first, last);
            }).toArray();
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            throw new IllegalStateException("unexpected result: " + what);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: JavaBench RESPONDER RESULTS-DIR [ROWS-FILE...]");
            System.exit(2);
        }
        if (measures(2)) {
            try {
                PerValue.chosen();
            } catch (IllegalArgumentException e) {
                System.err.println("JavaBench: " + e.getMessage());
                System.exit(2);
            }
        }
        String machine = Table.machine();
        String loadBefore = Table.load();
        System.err.println("Java figures (" + System.getProperty("java.vm.name") + " "
                + System.getProperty("java.vm.version") + "):");
        JavaBench bench = new JavaBench(args[0]);
        try {
            if (measures(5)) {
                bench.openIdleConnections();
            }
            bench.placement.pinCaller();
            if (measures(1)) {
                bench.addRoundTrips();
            }
            if (measures(2)) {
                PerValue.checkFloor();
                new PerValue(bench, bench.rounds, bench.pinned.rawPort).addAll();
            }
            if (measures(3)) {
                bench.addThroughput();
            }
            if (measures(6)) {
                new Bulk(bench, bench.rounds, bench.pinned.rawPort).addAll();
            }
            if (measures(7)) {
                new HostRoundTrips(bench, bench.rounds, bench.placement, System.getProperty("zunjava.bench.zunpeer"),
                        args[0]).addAll();
            }
            if (measures(8)) {
                new TlsFigures(bench, bench.rounds, bench.placement, System.getProperty("zunjava.bench.zunpeer"),
                        Path.of(System.getProperty("zunjava.bench.certs"))).addAll();
            }
            bench.rounds.measure(System.err);
            bench.reports.forEach(Runnable::run);
            bench.placement.unpinCaller();
            if (measures(5)) {
                bench.measureScale();
            }
        } finally {
            bench.closeAll();
        }
        for (int i = 2; i < args.length; i++) {
            bench.rows.addAll(Csv.read(Path.of(args[i])).stream().filter(r -> measures(r.section())).toList());
        }
        if (bench.placement.caller() >= 0) {
            machine += "; sections 1-3 and 6-8 measured on CPU " + bench.placement.caller()
                    + ", their peers on CPU " + bench.placement.peer();
        }
        bench.rows.sort(Comparator.comparingInt(Row::section));  // stable: each section keeps its order
        String table = Table.text(bench.rows, machine, loadBefore, Table.load());
        System.out.print(table);
        Path dir = Path.of(args[1]);
        Files.createDirectories(dir);
        Files.writeString(dir.resolve("bench.txt"), table.stripLeading());
        Csv.write(dir.resolve("bench.csv"), bench.rows);
        System.out.println("Table written to " + dir.resolve("bench.txt") + " and " + dir.resolve("bench.csv"));
    }
}
