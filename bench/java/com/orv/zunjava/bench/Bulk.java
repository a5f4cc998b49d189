package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.Transport;
import com.orv.zunjava.javaTransport;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.ToLongFunction;

/**
 * Section 6 of the table: arrays in one call. A bulk send or receive of
 * {@value #VALUES} ints, longs or reals, per value, beside the loop of the
 * single call of the same transport (goal: at most {@value #PER_VALUE_GOAL}x),
 * and NativeTransport's bulk call beside javaTransport's (goal: no slower);
 * then 64 KiB of bytes each way beside a bare C socket moving the same bytes
 * (goal: at least {@value #BANDWIDTH_GOAL}x its rate).
 *
 * <p>The batches are those of section 2 ({@link PerValue}): sends are
 * flushed to the peer process's sink, timed; receives come from its feed a
 * batch ahead. The four figures of one type and direction (each transport's
 * bulk call and loop) take batches turn about. The loops of single calls are
 * the lines of section 6 in loops.table, written out for each class as in
 * section 2; a bulk call is one call a batch, so its batch is shared.
 */
final class Bulk {
    static final int VALUES = 1024;
    static final int BYTES = 64 * 1024;
    static final double PER_VALUE_GOAL = 0.1;
    static final double NATIVE_GOAL = 1.0;
    static final double BANDWIDTH_GOAL = 0.5;

    private final JavaBench bench;
    private final Rounds rounds;
    private final int port;
    private final Loops<NativeTransport> nat;
    private final Loops<javaTransport> jav;

    private final int[] ints = new int[VALUES];
    private final long[] longs = new long[VALUES];
    private final double[] reals = new double[VALUES];
    private final byte[] bytes = new byte[BYTES];

    Bulk(JavaBench bench, Rounds rounds, int port) {
        this.bench = bench;
        this.rounds = rounds;
        this.port = port;
        nat = new NativeTransportLoops(bench::keep, port);
        jav = new javaTransportLoops(bench::keep, port);
        for (int i = 0; i < VALUES; i++) {
            ints[i] = i;
            longs[i] = i;
            reals[i] = i + 0.5;
        }
        for (int i = 0; i < BYTES; i++) {
            bytes[i] = (byte) i;
        }
    }

    /** The five figures of one call and their rows: each transport's bulk call beside its loop, the two bulk
     * calls, and NativeTransport's bulk call beside a bare C socket moving the same bytes (the kernel's share). */
    void add(String bulk, String single, Rounds.Batch natBulk, Rounds.Batch javBulk, Rounds.Batch raw)
            throws IOException {
        Rounds.Group group = rounds.group();
        String name = bulk + " x1,024";
        String loop = single + " x1,024";
        Rounds.Figure nb = group.add(name + ": NativeTransport", VALUES, natBulk);
        Rounds.Figure nl = group.add(single + " loop: NativeTransport", VALUES, nat.batches(loop));
        Rounds.Figure jb = group.add(name + ": javaTransport", VALUES, javBulk);
        Rounds.Figure jl = group.add(single + " loop: javaTransport", VALUES, jav.batches(loop));
        Rounds.Figure rf = group.add(name + ": raw C socket", VALUES, raw);
        String goal = "<= " + PER_VALUE_GOAL;
        bench.compareTimes(6, name + ", per value", nb, single, nl, "ns", 1, PER_VALUE_GOAL, goal);
        bench.compareTimes(6, "javaTransport: " + name + ", per value", jb, single, jl, "ns", 1, PER_VALUE_GOAL,
                goal);
        bench.compareTimes(6, name + ", NativeTransport", nb, "javaTransport", jb, "ns", 1, NATIVE_GOAL,
                "<= " + (int) NATIVE_GOAL);
        bench.compareTimes(6, name + ", the same bytes", nb, "raw C socket", rf, "ns", 1);
    }

    /** A bare C socket to the peer's sink, and one to a feed of count values of form, each a batch ahead. */
    RawSocket rawSink() throws IOException {
        RawSocket raw = bench.keep(new RawSocket(port));
        raw.exchange(ByteBuffer.allocateDirect(9).put((byte) 'k'), 9, NONE, 0, 1);
        return raw;
    }

    RawSocket rawFeed(int count, int form) throws IOException {
        RawSocket raw = bench.keep(new RawSocket(port));
        ByteBuffer request = ByteBuffer.allocateDirect(10).put((byte) 'f').putInt(count).putInt(form)
                .put(PerValue.NEXT);
        raw.exchange(request, 10, NONE, 0, 1);
        return raw;
    }

    static final ByteBuffer NONE = ByteBuffer.allocateDirect(1);
    static final ByteBuffer NEXT = ByteBuffer.allocateDirect(1).put(PerValue.NEXT);

    /** Batches that send the first bytes of out to raw. */
    static Rounds.Batch rawSends(RawSocket raw, ByteBuffer out, int bytes) {
        return () -> {
            long t0 = System.nanoTime();
            raw.exchange(out, bytes, NONE, 0, 1);
            return System.nanoTime() - t0;
        };
    }

    /** Batches that take one batch of raw's feed, bytes long, into in, timed; then, untimed, ask for the batch
     * after next, as a receive loop does. */
    static Rounds.Batch rawReceives(RawSocket raw, ByteBuffer in, int bytes) {
        return () -> {
            long t0 = System.nanoTime();
            raw.exchange(NONE, 0, in, bytes, 1);
            long t = System.nanoTime() - t0;
            raw.exchange(NEXT, 1, NONE, 0, 1);
            return t;
        };
    }

    /** Batches of one bulk send on t, then the flush, timed. */
    static Rounds.Batch bulkSends(Transport t, Consumer<Transport> send) {
        return () -> {
            long t0 = System.nanoTime();
            send.accept(t);
            t.sendFlush();
            return System.nanoTime() - t0;
        };
    }

    /** Batches of one bulk receive on the feed t, answering the sum of what came, checked once timed; then the
     * request for the batch after next. */
    static Rounds.Batch bulkReceives(Transport t, long want, ToLongFunction<Transport> receive) {
        String what = t.getClass().getSimpleName() + " bulk receive";
        return () -> {
            long t0 = System.nanoTime();
            long s = receive.applyAsLong(t);
            long time = System.nanoTime() - t0;
            JavaBench.check(s == want, what);
            t.sendByte(PerValue.NEXT);
            t.sendFlush();
            return time;
        };
    }

    static long sum(int[] a) {
        long s = 0;
        for (int v : a) {
            s += v;
        }
        return s;
    }

    static long sum(long[] a) {
        long s = 0;
        for (long v : a) {
            s += v;
        }
        return s;
    }

    static long sum(double[] a) {
        long s = 0;
        for (double v : a) {
            s += (long) v;
        }
        return s;
    }

    void addAll() throws IOException {
        addSends();
        addReceives();
        addBytes();
    }

    /** One bulk call of the section: its name, the single call's, the call, and its wire bytes. */
    record Send(String bulk, String single, Consumer<Transport> call, int wireBytes) {}

    record Receive(String bulk, String single, int form, ToLongFunction<Transport> call, int wireBytes) {}

    void addSends() throws IOException {
        RawSocket raw = rawSink();
        ByteBuffer out = ByteBuffer.allocateDirect(VALUES * 8);
        for (Send s : List.of(
                new Send("sendInts", "sendInt", t -> t.sendInts(ints, 0, VALUES), VALUES * 4),
                new Send("sendLongs", "sendLong", t -> t.sendLongs(longs, 0, VALUES), VALUES * 8),
                new Send("sendReals", "sendReal", t -> t.sendReals(reals, 0, VALUES), VALUES * 8))) {
            add(s.bulk, s.single, bulkSends(nat.sink(), s.call), bulkSends(jav.sink(), s.call),
                    rawSends(raw, out, s.wireBytes));
        }
    }

    void addReceives() throws IOException {
        final long want = PerValue.sum(VALUES);
        int[] intsTo = new int[VALUES];
        long[] longsTo = new long[VALUES];
        double[] realsTo = new double[VALUES];
        for (Receive r : List.of(
                new Receive("recvInts", "recvInt", PerValue.form('i', false, 4), t -> {
                    t.recvInts(intsTo, 0, VALUES);
                    return sum(intsTo);
                }, VALUES * 4),
                new Receive("recvLongs", "recvLong", PerValue.form('i', false, 8), t -> {
                    t.recvLongs(longsTo, 0, VALUES);
                    return sum(longsTo);
                }, VALUES * 8),
                new Receive("recvReals", "recvReal", PerValue.form('r', false, 8), t -> {
                    t.recvReals(realsTo, 0, VALUES);
                    return sum(realsTo);
                }, VALUES * 8))) {
            add(r.bulk, r.single, bulkReceives(nat.feed(VALUES, r.form), want, r.call),
                    bulkReceives(jav.feed(VALUES, r.form), want, r.call),
                    rawReceives(rawFeed(VALUES, r.form), ByteBuffer.allocateDirect(r.wireBytes), r.wireBytes));
        }
    }

    /** 64 KiB of bytes each way, in one bulk call of each transport and through a bare C socket. */
    void addBytes() throws IOException {
        ByteBuffer out = ByteBuffer.allocateDirect(BYTES).put(bytes);
        Consumer<Transport> send = t -> t.sendBytes(bytes, 0, BYTES);

        Rounds.Group sends = rounds.group();
        Rounds.Figure natSend = sends.add("sendBytes 64 KiB: NativeTransport", BYTES, bulkSends(nat.sink(), send));
        Rounds.Figure javSend = sends.add("sendBytes 64 KiB: javaTransport", BYTES, bulkSends(jav.sink(), send));
        Rounds.Figure rawSend = sends.add("64 KiB: raw C socket sends", BYTES, rawSends(rawSink(), out, BYTES));

        int byteForm = PerValue.form('i', false, 1);
        RawSocket rawFed = rawFeed(BYTES, byteForm);
        ByteBuffer in = ByteBuffer.allocateDirect(BYTES);
        byte[] to = new byte[BYTES];
        final byte last = (byte) ((BYTES - 1) % 100);
        ToLongFunction<Transport> receive = t -> {
            t.recvBytes(to, 0, BYTES);
            return to[BYTES - 1];
        };

        Rounds.Group receives = rounds.group();
        Rounds.Figure natRecv = receives.add("recvBytes 64 KiB: NativeTransport", BYTES,
                bulkReceives(nat.feed(BYTES, byteForm), last, receive));
        Rounds.Figure javRecv = receives.add("recvBytes 64 KiB: javaTransport", BYTES,
                bulkReceives(jav.feed(BYTES, byteForm), last, receive));
        Rounds.Batch rawReceive = rawReceives(rawFed, in, BYTES);
        Rounds.Figure rawRecv = receives.add("64 KiB: raw C socket receives", BYTES, () -> {
            long t = rawReceive.run();
            JavaBench.check(in.get(BYTES - 1) == last, "raw C socket received bytes");
            return t;
        });

        String goal = ">= " + BANDWIDTH_GOAL;
        bench.compareRates(6, "sendBytes 64 KiB", natSend, "raw C socket", rawSend, BANDWIDTH_GOAL, goal);
        bench.compareRates(6, "javaTransport: sendBytes 64 KiB", javSend, "raw C socket", rawSend, BANDWIDTH_GOAL,
                goal);
        bench.compareRates(6, "recvBytes 64 KiB", natRecv, "raw C socket", rawRecv, BANDWIDTH_GOAL, goal);
        bench.compareRates(6, "javaTransport: recvBytes 64 KiB", javRecv, "raw C socket", rawRecv, BANDWIDTH_GOAL,
                goal);
    }
}
