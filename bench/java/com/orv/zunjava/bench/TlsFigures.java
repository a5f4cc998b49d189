package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.Transport;
import com.orv.zunjava.javaTransport;
import java.io.IOException;
import java.util.List;

/**
 * Section 8 of the table: each transport over TLS beside the same transport
 * over plain TCP, against {@code zunpeer} (plain, and with its --tls-*
 * flags), the Java side the client.
 *
 * <ul>
 *   <li>A round trip: Call + the signature "i" + an int out, Return + the
 *       int back, as in section 7.
 *   <li>64 KiB of bytes sent (Call + "k" + the count + {@code sendBytes};
 *       zunpeer answers the count) and received (Call + "f" + the count;
 *       zunpeer answers with the bytes, taken by {@code recvBytes}), one
 *       request always in flight ahead of the one timed, as a stream
 *       would keep it: MB/s.
 *   <li>A connection made and closed: connect (and the handshake) then
 *       close, a new connection every time.
 * </ul>
 *
 * <p>Each kind of figure is one group, all its figures taking batches turn
 * about. Both zunpeers run on the peer CPU, the measuring thread on its own.
 */
final class TlsFigures {
    static final int ROUND_TRIPS = 20;
    static final int BYTES = 64 * 1024;
    static final double CONNECT_TIMEOUT_S = 10;

    /** Opens a connection of one transport to a zunpeer at port. */
    interface Opener {
        Transport open(int port);
    }

    /** One transport: its name, its row prefix, and how it connects over TCP. */
    record Side(String name, String prefix, Opener tcp) {}

    static final List<Side> SIDES = List.of(
            new Side("NativeTransport", "",
                    port -> NativeTransport.nativeOpenConnection("127.0.0.1", port, CONNECT_TIMEOUT_S)),
            new Side("javaTransport", "javaTransport: ",
                    port -> javaTransport.openConnection("127.0.0.1", port, CONNECT_TIMEOUT_S)));

    private final JavaBench bench;
    private final Rounds rounds;
    private final HostRoundTrips.Peer tcpPeer;
    private final byte[] bytes = new byte[BYTES];

    TlsFigures(JavaBench bench, Rounds rounds, JavaBench.Placement placement, String zunpeer) throws IOException {
        this.bench = bench;
        this.rounds = rounds;
        tcpPeer = bench.keep(new HostRoundTrips.Peer(List.of(zunpeer, "--listen"), placement));
        for (int i = 0; i < BYTES; i++) {
            bytes[i] = (byte) i;
        }
    }

    void addAll() {
        Rounds.Group trips = rounds.group();
        Rounds.Group sends = rounds.group();
        Rounds.Group receives = rounds.group();
        Rounds.Group connects = rounds.group();
        for (Side s : SIDES) {
            Rounds.Figure trip = trips.add(s.name + " round trip, TCP", ROUND_TRIPS,
                    roundTrips(bench.keep(s.tcp.open(tcpPeer.port()))));
            Rounds.Figure send = sends.add(s.name + " sendBytes 64 KiB, TCP", BYTES,
                    bulkSends(bench.keep(s.tcp.open(tcpPeer.port())), bytes));
            Rounds.Figure receive = receives.add(s.name + " recvBytes 64 KiB, TCP", BYTES,
                    bulkReceives(bench.keep(s.tcp.open(tcpPeer.port()))));
            Rounds.Figure connect = connects.add(s.name + " connect + close, TCP", 1, connects(s.tcp, tcpPeer.port()));
            bench.alone(8, s.prefix + "round trip to zunpeer, TCP", trip, "us", 1e3);
            bench.aloneRate(8, s.prefix + "sendBytes 64 KiB to zunpeer, TCP", send);
            bench.aloneRate(8, s.prefix + "recvBytes 64 KiB from zunpeer, TCP", receive);
            bench.alone(8, s.prefix + "connect + close, TCP", connect, "us", 1e3);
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
    static Rounds.Batch connects(Opener open, int port) {
        return () -> {
            long t0 = System.nanoTime();
            open.open(port).close();
            return System.nanoTime() - t0;
        };
    }
}
