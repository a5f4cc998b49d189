package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.TlsSettings;
import com.orv.zunjava.Transport;
import com.orv.zunjava.javaTransport;
import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Section 8 of the table: each transport over TLS beside the same transport
 * over plain TCP, against {@code zunpeer}, plain and with its --tls-* flags
 * (the certificates of tests/tls/make-certs.sh, its server's EC P-256 key),
 * the Java side the client.
 *
 * <ul>
 *   <li>A round trip: Call + the signature "i" + an int out, Return + the
 *       int back, as in section 7; goal: over TLS at most
 *       {@value #ROUND_TRIP_GOAL}x the same transport's over TCP.
 *   <li>64 KiB of bytes sent (Call + "k" + the count + {@code sendBytes};
 *       zunpeer answers the count) and received (Call + "f" + the count;
 *       zunpeer answers with the bytes, taken by {@code recvBytes}), one
 *       request always in flight ahead of the one timed, as a stream
 *       would keep it, in MB/s; goals: over TLS at least
 *       {@value #BULK_GOAL}x the same transport's rate over TCP, and
 *       NativeTransport's rate over TLS at least javaTransport's.
 *   <li>A connection opened and closed, a new one each time: over TLS the
 *       open reads the settings' files, connects and makes a full
 *       handshake (every open has a context of its own, so no session is
 *       resumed); beside it the connect and close over TCP; no goal.
 * </ul>
 *
 * <p>Each kind of figure is one group, all its figures taking batches turn
 * about. Both zunpeers run on the peer CPU, the measuring thread on its own.
 */
final class TlsFigures {
    static final int ROUND_TRIPS = 20;
    static final int BYTES = 64 * 1024;
    static final double CONNECT_TIMEOUT_S = 10;
    static final double ROUND_TRIP_GOAL = 1.2;
    static final double BULK_GOAL = 0.5;
    static final double NATIVE_GOAL = 1.0;

    /** Opens a connection of one transport to a zunpeer at port. */
    interface Opener {
        Transport open(int port);
    }

    /** One transport: its name, its row prefix, and how it connects over TCP and over TLS. */
    record Side(String name, String prefix, Opener tcp, Opener tls) {}

    /** One transport's figures, over TCP and over TLS. */
    record Figures(Rounds.Figure tcp, Rounds.Figure tls) {}

    private final JavaBench bench;
    private final Rounds rounds;
    private final HostRoundTrips.Peer tcpPeer;
    private final HostRoundTrips.Peer tlsPeer;
    private final List<Side> sides;
    private final byte[] bytes = new byte[BYTES];

    /** certs: the directory tests/tls/make-certs.sh made. */
    TlsFigures(JavaBench bench, Rounds rounds, JavaBench.Placement placement, String zunpeer, Path certs)
            throws IOException {
        this.bench = bench;
        this.rounds = rounds;
        Path ca = certs.resolve("ca.pem");
        tcpPeer = bench.keep(new HostRoundTrips.Peer(List.of(zunpeer, "--listen"), placement));
        tlsPeer = bench.keep(new HostRoundTrips.Peer(List.of(zunpeer, "--listen", "--tls-ca", ca.toString(),
                "--tls-cert", certs.resolve("server.pem").toString(), "--tls-key",
                certs.resolve("server-key.pem").toString()), placement));
        TlsSettings tls = TlsSettings.trusting(ca);
        sides = List.of(
                new Side("NativeTransport", "",
                        port -> NativeTransport.nativeOpenConnection("127.0.0.1", port, CONNECT_TIMEOUT_S),
                        port -> NativeTransport.nativeOpenConnection("127.0.0.1", port, CONNECT_TIMEOUT_S, tls)),
                new Side("javaTransport", "javaTransport: ",
                        port -> javaTransport.openConnection("127.0.0.1", port, CONNECT_TIMEOUT_S),
                        port -> javaTransport.openConnection("127.0.0.1", port, CONNECT_TIMEOUT_S, tls)));
        for (int i = 0; i < BYTES; i++) {
            bytes[i] = (byte) i;
        }
    }

    /** A connection of side s over TCP, or over TLS, kept open to the end. */
    Transport connection(Side s, boolean overTls) {
        return bench.keep(overTls ? s.tls.open(tlsPeer.port()) : s.tcp.open(tcpPeer.port()));
    }

    /** The figures of one kind, for each side over TCP and over TLS, in one group. */
    interface BatchOf {
        Rounds.Batch of(Side s, boolean overTls);
    }

    List<Figures> group(String what, long ops, BatchOf batch) {
        Rounds.Group group = rounds.group();
        List<Figures> figures = new ArrayList<>();
        for (Side s : sides) {
            figures.add(new Figures(group.add(s.name + " " + what + ", TCP", ops, batch.of(s, false)),
                    group.add(s.name + " " + what + ", TLS", ops, batch.of(s, true))));
        }
        return figures;
    }

    void addAll() {
        List<Figures> trips = group("round trip", ROUND_TRIPS, (s, tls) -> roundTrips(connection(s, tls)));
        List<Figures> sends = group("sendBytes 64 KiB", BYTES, (s, tls) -> bulkSends(connection(s, tls), bytes));
        List<Figures> receives = group("recvBytes 64 KiB", BYTES, (s, tls) -> bulkReceives(connection(s, tls)));
        List<Figures> opens = group("open + close", 1,
                (s, tls) -> opensAndCloses(tls ? s.tls : s.tcp, tls ? tlsPeer.port() : tcpPeer.port()));

        String tripGoal = "<= " + ROUND_TRIP_GOAL;
        String bulkGoal = ">= " + BULK_GOAL;
        for (int i = 0; i < sides.size(); i++) {
            Side s = sides.get(i);
            bench.compareTimes(8, s.prefix + "round trip to zunpeer, TLS", trips.get(i).tls, s.name + ", TCP",
                    trips.get(i).tcp, "us", 1e3, ROUND_TRIP_GOAL, tripGoal);
        }
        for (int i = 0; i < sides.size(); i++) {
            Side s = sides.get(i);
            bench.compareRates(8, s.prefix + "sendBytes 64 KiB to zunpeer, TLS", sends.get(i).tls, s.name + ", TCP",
                    sends.get(i).tcp, BULK_GOAL, bulkGoal);
        }
        for (int i = 0; i < sides.size(); i++) {
            Side s = sides.get(i);
            bench.compareRates(8, s.prefix + "recvBytes 64 KiB from zunpeer, TLS", receives.get(i).tls,
                    s.name + ", TCP", receives.get(i).tcp, BULK_GOAL, bulkGoal);
        }
        String nativeGoal = ">= " + (int) NATIVE_GOAL;
        bench.compareRates(8, "sendBytes 64 KiB over TLS, NativeTransport", sends.get(0).tls, "javaTransport, TLS",
                sends.get(1).tls, NATIVE_GOAL, nativeGoal);
        bench.compareRates(8, "recvBytes 64 KiB over TLS, NativeTransport", receives.get(0).tls,
                "javaTransport, TLS", receives.get(1).tls, NATIVE_GOAL, nativeGoal);
        for (int i = 0; i < sides.size(); i++) {
            Side s = sides.get(i);
            bench.compareTimes(8, s.prefix + "TLS open + full handshake + close", opens.get(i).tls,
                    s.name + ", TCP connect + close", opens.get(i).tcp, "us", 1e3);
        }
    }

    static Rounds.Batch roundTrips(Transport tx) {
        return () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < ROUND_TRIPS; i++) {
                HostRoundTrips.roundTrip(tx, i);
            }
            return System.nanoTime() - t0;
        };
    }

    /** Call + "k" + the count + the bytes: zunpeer takes them and answers the count. */
    static void sendTake(Transport tx, byte[] bytes) {
        tx.sendCall();
        tx.sendString("k");
        tx.sendInt(bytes.length);
        tx.sendBytes(bytes, 0, bytes.length);
    }

    /** Call + "f" + the count: zunpeer answers with that many bytes, byte i being i mod 256. */
    static void askFeed(Transport tx) {
        tx.sendCall();
        tx.sendString("f");
        tx.sendInt(BYTES);
    }

    /** Batches that each send 64 KiB and take the answer of the send before: one is always in flight. */
    static Rounds.Batch bulkSends(Transport tx, byte[] bytes) {
        String what = tx.getClass().getSimpleName() + ": zunpeer's count of the bytes sent";
        sendTake(tx, bytes);  // the one ahead
        tx.sendFlush();
        return () -> {
            long t0 = System.nanoTime();
            sendTake(tx, bytes);
            byte kind = tx.recvMessage();  // flushes first
            int took = tx.recvInt();
            long t = System.nanoTime() - t0;
            JavaBench.check(kind == JavaBench.RETURN && took == bytes.length, what);
            return t;
        };
    }

    /** Batches that each ask for 64 KiB and receive those asked for by the batch before. */
    static Rounds.Batch bulkReceives(Transport tx) {
        String what = tx.getClass().getSimpleName() + ": the bytes zunpeer fed";
        byte[] to = new byte[BYTES];
        askFeed(tx);  // the one ahead
        tx.sendFlush();
        return () -> {
            long t0 = System.nanoTime();
            askFeed(tx);
            byte kind = tx.recvMessage();  // flushes first
            tx.recvBytes(to, 0, BYTES);
            long t = System.nanoTime() - t0;
            JavaBench.check(kind == JavaBench.RETURN && to[1] == 1 && to[BYTES - 1] == (byte) (BYTES - 1), what);
            return t;
        };
    }

    /** Batches of one connection opened and closed. */
    static Rounds.Batch opensAndCloses(Opener open, int port) {
        return () -> {
            long t0 = System.nanoTime();
            open.open(port).close();
            return System.nanoTime() - t0;
        };
    }
}
