package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.Transport;
import com.orv.zunjava.javaTransport;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Section 7 of the table: round trips on one host, between Java and
 * {@code zunpeer}, in four modes: over TCP loopback or a local (Unix-domain)
 * socket, with blocking receives or with both ends spinning, that is, every
 * receive first reading without blocking for up to {@value #SPIN_US} us
 * before it sleeps ({@code setReceiveSpin} on the Java side,
 * {@code zunpeer --spin} on the other).
 *
 * <p>The round trip is Call + the signature "i" + an int out (8 bytes),
 * Return + the int back (5 bytes): zunpeer's echo. Beside each mode stands
 * the raw C pair of that mode: the same bytes between a bare socket driven
 * from C in this process ({@link RawSocket}) and a bare-socket echo in
 * bench_responder, their reads blocking, or spinning as the transport's do.
 * The twelve figures take batches turn about, in one group whose figure of
 * a round is its median batch ({@link Rounds#groupOfMedians}).
 *
 * <p>Every peer (the four zunpeers and the echo) runs on the peer CPU, the
 * measuring thread on its own: a spinning receive is only worth its core
 * while the other end runs on another. Each batch times its round trips
 * from the second on: the first, untimed, wakes the peer's thread. Before
 * that, the batch waits (busy, untimed) for longer than the spin, so the
 * peer thread of the figure before has stopped spinning and leaves the peer
 * CPU to this one's.
 *
 * <p>The goals: each transport at most {@value #PAIR_GOAL}x the raw pair of
 * its mode; NativeTransport over a local socket, spinning, at most
 * {@value #LOCAL_SPIN_GOAL}x the raw pair over TCP with blocking reads; and
 * without spinning, a local round trip no slower than one over TCP, for
 * each transport.
 */
final class HostRoundTrips {
    static final int ROUND_TRIPS = 50;
    static final int SPIN_US = 100;
    static final long SETTLE_NS = (SPIN_US + 50) * 1000L;
    static final double PAIR_GOAL = 1.15;
    static final double LOCAL_SPIN_GOAL = 0.25;
    static final double LOCAL_GOAL = 1.0;
    static final int CALL_BYTES = 8;
    static final int ANSWER_BYTES = 5;

    /** One of the four modes: the socket, and whether both ends spin. */
    record Mode(String label, boolean local, boolean spin) {
        String file() {
            return (local ? "local" : "tcp") + (spin ? "-spin" : "") + ".sock";
        }
    }

    static final Mode TCP = new Mode("TCP", false, false);
    static final Mode TCP_SPIN = new Mode("TCP, both spin " + SPIN_US + " us", false, true);
    static final Mode LOCAL = new Mode("local socket", true, false);
    static final Mode LOCAL_SPIN = new Mode("local socket, both spin " + SPIN_US + " us", true, true);

    /** A mode's three figures. */
    record Figures(Rounds.Figure nat, Rounds.Figure jav, Rounds.Figure raw) {}

    private final JavaBench bench;
    private final Rounds rounds;
    private final JavaBench.Placement placement;
    private final String zunpeer;
    private final Path dir;
    private final Responder echo;

    HostRoundTrips(JavaBench bench, Rounds rounds, JavaBench.Placement placement, String zunpeer,
            String responder) throws IOException {
        this.bench = bench;
        this.rounds = rounds;
        this.placement = placement;
        this.zunpeer = zunpeer;
        dir = Files.createTempDirectory("zunbench");
        bench.keep(() -> {  // closed after every peer and connection
            try (var files = Files.list(dir)) {
                for (Path p : files.toList()) {
                    Files.deleteIfExists(p);
                }
            }
            Files.deleteIfExists(dir);
        });
        echo = bench.keep(new Responder(responder, placement.peer(), dir.resolve("echo.sock").toString()));
    }

    void addAll() throws IOException {
        Rounds.Group group = rounds.groupOfMedians();
        Figures tcp = add(group, TCP);
        Figures tcpSpin = add(group, TCP_SPIN);
        Figures local = add(group, LOCAL);
        Figures localSpin = add(group, LOCAL_SPIN);
        pairRows(TCP, tcp);
        pairRows(TCP_SPIN, tcpSpin);
        pairRows(LOCAL, local);
        pairRows(LOCAL_SPIN, localSpin);
        bench.compareTimes(7, "NativeTransport, " + LOCAL_SPIN.label, localSpin.nat, "raw C pair, TCP blocking",
                tcp.raw, "us", 1e3, LOCAL_SPIN_GOAL, "<= " + LOCAL_SPIN_GOAL);
        bench.compareTimes(7, "NativeTransport, local socket, blocking", local.nat, "NativeTransport, TCP",
                tcp.nat, "us", 1e3, LOCAL_GOAL, "<= " + (int) LOCAL_GOAL);
        bench.compareTimes(7, "javaTransport: local socket, blocking", local.jav, "javaTransport, TCP",
                tcp.jav, "us", 1e3, LOCAL_GOAL, "<= " + (int) LOCAL_GOAL);
        bench.compareTimes(7, "raw C pair: local socket, blocking", local.raw, "raw C pair, TCP", tcp.raw, "us",
                1e3);
    }

    void pairRows(Mode m, Figures f) {
        String against = "raw C pair, " + (m.spin ? "the same" : m.label);
        String goal = "<= " + PAIR_GOAL;
        bench.compareTimes(7, "round trip to zunpeer, " + m.label, f.nat, against, f.raw, "us", 1e3, PAIR_GOAL,
                goal);
        bench.compareTimes(7, "javaTransport: round trip to zunpeer, " + m.label, f.jav, against, f.raw, "us",
                1e3, PAIR_GOAL, goal);
    }

    /** A zunpeer of mode m, a connection of each transport to it, and a raw pair of m; their figures. */
    Figures add(Rounds.Group group, Mode m) throws IOException {
        String path = dir.resolve(m.file()).toString();
        List<String> command = new ArrayList<>(List.of(zunpeer, "--listen"));
        if (m.local) {
            command.addAll(List.of("--local", path));
        }
        if (m.spin) {
            command.addAll(List.of("--spin", Integer.toString(SPIN_US)));
        }
        Peer peer = bench.keep(new Peer(command, placement));
        double spin = m.spin ? SPIN_US * 1e-6 : 0;

        NativeTransport nat = bench.keep(m.local ? NativeTransport.nativeOpenLocalConnection(path)
                : NativeTransport.nativeOpenConnection("127.0.0.1", peer.port()));
        nat.setReceiveSpin(spin);
        JavaBench.check(nat.getReceiveSpin() == spin, "NativeTransport's receive spin");
        javaTransport jav = javaTransportOf(m, path, peer, spin);

        RawSocket raw = bench.keep(m.local ? RawSocket.local(echo.local) : new RawSocket(echo.rawPort));
        ByteBuffer setup = ByteBuffer.allocateDirect(9).put((byte) 'e').putInt(m.spin ? SPIN_US : 0)
                .putInt(CALL_BYTES);
        raw.exchange(setup, 9, Bulk.NONE, 0, 1);

        String name = "round trip, " + m.label;
        Rounds.Figure n = group.add(name + ": NativeTransport", ROUND_TRIPS, roundTrips(nat));
        Rounds.Figure j = group.add(name + ": javaTransport", ROUND_TRIPS, roundTrips(jav));
        Rounds.Figure r = group.add(name + ": raw C pair", ROUND_TRIPS, rawRoundTrips(raw, spin));
        return new Figures(n, j, r);
    }

    /** javaTransport's connection of mode m, its spin set. */
    javaTransport javaTransportOf(Mode m, String path, Peer peer, double spin) {
        javaTransport jav = bench.keep(m.local ? javaTransport.openLocalConnection(path)
                : javaTransport.openConnection("127.0.0.1", peer.port()));
        jav.setReceiveSpin(spin);
        JavaBench.check(jav.getReceiveSpin() == spin, "javaTransport's receive spin");
        return jav;
    }

    /** Waits, busy, for longer than the spin: the peer thread of the batch before stops spinning. */
    static void settle() {
        long end = System.nanoTime() + SETTLE_NS;
        while (System.nanoTime() - end < 0) {
            Thread.onSpinWait();
        }
    }

    static void roundTrip(Transport tx, int i) {
        tx.sendCall();
        tx.sendString("i");
        tx.sendInt(i);
        byte kind = tx.recvMessage();  // flushes first
        int back = tx.recvInt();
        JavaBench.check(kind == JavaBench.RETURN && back == i, tx.getClass().getSimpleName() + " round trip");
    }

    static Rounds.Batch roundTrips(Transport tx) {
        return () -> {
            settle();
            roundTrip(tx, -1);
            long t0 = System.nanoTime();
            for (int i = 0; i < ROUND_TRIPS; i++) {
                roundTrip(tx, i);
            }
            return System.nanoTime() - t0;
        };
    }

    /** The same bytes as {@link #roundTrip}, each receive spinning for up to spin seconds (0: blocking). */
    static Rounds.Batch rawRoundTrips(RawSocket raw, double spin) {
        long spinNanos = Math.round(spin * 1e9);
        ByteBuffer call = ByteBuffer.allocateDirect(CALL_BYTES).put((byte) 1).putShort((short) 1).put((byte) 'i')
                .putInt(7);
        ByteBuffer answer = ByteBuffer.allocateDirect(ANSWER_BYTES);
        return () -> {
            settle();
            raw.exchange(call, CALL_BYTES, answer, ANSWER_BYTES, 1, spinNanos);
            long t0 = System.nanoTime();
            raw.exchange(call, CALL_BYTES, answer, ANSWER_BYTES, ROUND_TRIPS, spinNanos);
            long t = System.nanoTime() - t0;
            JavaBench.check(answer.get(0) == JavaBench.RETURN && answer.getInt(1) == 7, "raw pair round trip");
            return t;
        };
    }

    /** A zunpeer listening, started on the peer CPU; its first line gives its port, or its socket's path. */
    static final class Peer extends PeerProcess {
        Peer(List<String> command, JavaBench.Placement placement) throws IOException {
            super(command, placement::startOnPeer);
            if (placement.peer() >= 0) {
                String cpus = ProcStatus.field(Long.toString(process.pid()), "Cpus_allowed_list");
                JavaBench.check(cpus.equals(Integer.toString(placement.peer())), "zunpeer on CPU "
                        + placement.peer() + ", not " + cpus);
            }
        }

        int port() {
            return Integer.parseInt(firstLine);
        }
    }
}
