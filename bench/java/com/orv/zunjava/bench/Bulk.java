package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.Transport;
import com.orv.zunjava.javaTransport;
import java.io.IOException;
import java.nio.ByteBuffer;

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
 * written out for each class, as in section 2; a bulk call is one call a
 * batch, so its loop may be shared.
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
    private final NativeTransport natSink;
    private final javaTransport javSink;

    private final int[] ints = new int[VALUES];
    private final long[] longs = new long[VALUES];
    private final double[] reals = new double[VALUES];
    private final byte[] bytes = new byte[BYTES];

    Bulk(JavaBench bench, Rounds rounds, int port) throws IOException {
        this.bench = bench;
        this.rounds = rounds;
        this.port = port;
        natSink = PerValue.sink(bench.keep(NativeTransport.nativeOpenConnection("127.0.0.1", port)));
        javSink = PerValue.sink(bench.keep(javaTransport.openConnection("127.0.0.1", port)));
        for (int i = 0; i < VALUES; i++) {
            ints[i] = i;
            longs[i] = i;
            reals[i] = i + 0.5;
        }
        for (int i = 0; i < BYTES; i++) {
            bytes[i] = (byte) i;
        }
    }

    /** Makes t a feed of count values of form a batch, the first batch asked for (see bench/responder.cc). */
    static <T extends Transport> T feed(T t, int count, int form) {
        t.sendByte((byte) 'f');
        t.sendInt(count);
        t.sendInt(form);
        t.sendByte(PerValue.NEXT);
        t.sendFlush();
        return t;
    }

    NativeTransport natFeed(int count, int form) throws IOException {
        return feed(bench.keep(NativeTransport.nativeOpenConnection("127.0.0.1", port)), count, form);
    }

    javaTransport javFeed(int count, int form) throws IOException {
        return feed(bench.keep(javaTransport.openConnection("127.0.0.1", port)), count, form);
    }

    /** The five figures of one call and their rows: each transport's bulk call beside its loop, the two bulk
     * calls, and NativeTransport's bulk call beside a bare C socket moving the same bytes (the kernel's share). */
    void add(String bulk, String single, Rounds.Batch natBulk, Rounds.Batch natLoop, Rounds.Batch javBulk,
            Rounds.Batch javLoop, Rounds.Batch raw) {
        Rounds.Group group = rounds.group();
        String name = bulk + " x1,024";
        Rounds.Figure nb = group.add(name + ": NativeTransport", VALUES, natBulk);
        Rounds.Figure nl = group.add(single + " loop: NativeTransport", VALUES, natLoop);
        Rounds.Figure jb = group.add(name + ": javaTransport", VALUES, javBulk);
        Rounds.Figure jl = group.add(single + " loop: javaTransport", VALUES, javLoop);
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
     * after next, as {@link PerValue#received} does. */
    static Rounds.Batch rawReceives(RawSocket raw, ByteBuffer in, int bytes) {
        return () -> {
            long t0 = System.nanoTime();
            raw.exchange(NONE, 0, in, bytes, 1);
            long t = System.nanoTime() - t0;
            raw.exchange(NEXT, 1, NONE, 0, 1);
            return t;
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

    static double sum(double[] a) {
        double s = 0;
        for (double v : a) {
            s += v;
        }
        return s;
    }

    void addAll() throws IOException {
        addSends();
        addReceives();
        addBytes();
    }

    void addSends() throws IOException {
        RawSocket raw = rawSink();
        ByteBuffer out = ByteBuffer.allocateDirect(VALUES * 8);
        add("sendInts", "sendInt", () -> {
            Transport t = natSink;
            long t0 = System.nanoTime();
            t.sendInts(ints, 0, VALUES);
            t.sendFlush();
            return System.nanoTime() - t0;
        }, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                t.sendInt(i);
            }
            return PerValue.flushed(t, t0);
        }, () -> {
            Transport t = javSink;
            long t0 = System.nanoTime();
            t.sendInts(ints, 0, VALUES);
            t.sendFlush();
            return System.nanoTime() - t0;
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                t.sendInt(i);
            }
            return PerValue.flushed(t, t0);
        }, rawSends(raw, out, VALUES * 4));
        add("sendLongs", "sendLong", () -> {
            Transport t = natSink;
            long t0 = System.nanoTime();
            t.sendLongs(longs, 0, VALUES);
            t.sendFlush();
            return System.nanoTime() - t0;
        }, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                t.sendLong(i);
            }
            return PerValue.flushed(t, t0);
        }, () -> {
            Transport t = javSink;
            long t0 = System.nanoTime();
            t.sendLongs(longs, 0, VALUES);
            t.sendFlush();
            return System.nanoTime() - t0;
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                t.sendLong(i);
            }
            return PerValue.flushed(t, t0);
        }, rawSends(raw, out, VALUES * 8));
        add("sendReals", "sendReal", () -> {
            Transport t = natSink;
            long t0 = System.nanoTime();
            t.sendReals(reals, 0, VALUES);
            t.sendFlush();
            return System.nanoTime() - t0;
        }, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                t.sendReal(i + 0.5);
            }
            return PerValue.flushed(t, t0);
        }, () -> {
            Transport t = javSink;
            long t0 = System.nanoTime();
            t.sendReals(reals, 0, VALUES);
            t.sendFlush();
            return System.nanoTime() - t0;
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                t.sendReal(i + 0.5);
            }
            return PerValue.flushed(t, t0);
        }, rawSends(raw, out, VALUES * 8));
    }

    void addReceives() throws IOException {
        final long want = PerValue.sum(VALUES);
        int intForm = PerValue.form('i', false, 4);
        NativeTransport natInts = natFeed(VALUES, intForm);
        NativeTransport natInt = natFeed(VALUES, intForm);
        javaTransport javInts = javFeed(VALUES, intForm);
        javaTransport javInt = javFeed(VALUES, intForm);
        int[] natIntsTo = new int[VALUES];
        int[] javIntsTo = new int[VALUES];
        add("recvInts", "recvInt", () -> {
            Transport t = natInts;
            long t0 = System.nanoTime();
            t.recvInts(natIntsTo, 0, VALUES);
            return PerValue.received(t, t0, sum(natIntsTo) == want, "NativeTransport recvInts");
        }, () -> {
            NativeTransport t = natInt;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                s += t.recvInt();
            }
            return PerValue.received(t, t0, s == want, "NativeTransport recvInt");
        }, () -> {
            Transport t = javInts;
            long t0 = System.nanoTime();
            t.recvInts(javIntsTo, 0, VALUES);
            return PerValue.received(t, t0, sum(javIntsTo) == want, "javaTransport recvInts");
        }, () -> {
            javaTransport t = javInt;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                s += t.recvInt();
            }
            return PerValue.received(t, t0, s == want, "javaTransport recvInt");
        }, rawReceives(rawFeed(VALUES, intForm), ByteBuffer.allocateDirect(VALUES * 4), VALUES * 4));

        int longForm = PerValue.form('i', false, 8);
        NativeTransport natLongs = natFeed(VALUES, longForm);
        NativeTransport natLong = natFeed(VALUES, longForm);
        javaTransport javLongs = javFeed(VALUES, longForm);
        javaTransport javLong = javFeed(VALUES, longForm);
        long[] natLongsTo = new long[VALUES];
        long[] javLongsTo = new long[VALUES];
        add("recvLongs", "recvLong", () -> {
            Transport t = natLongs;
            long t0 = System.nanoTime();
            t.recvLongs(natLongsTo, 0, VALUES);
            return PerValue.received(t, t0, sum(natLongsTo) == want, "NativeTransport recvLongs");
        }, () -> {
            NativeTransport t = natLong;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                s += t.recvLong();
            }
            return PerValue.received(t, t0, s == want, "NativeTransport recvLong");
        }, () -> {
            Transport t = javLongs;
            long t0 = System.nanoTime();
            t.recvLongs(javLongsTo, 0, VALUES);
            return PerValue.received(t, t0, sum(javLongsTo) == want, "javaTransport recvLongs");
        }, () -> {
            javaTransport t = javLong;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                s += t.recvLong();
            }
            return PerValue.received(t, t0, s == want, "javaTransport recvLong");
        }, rawReceives(rawFeed(VALUES, longForm), ByteBuffer.allocateDirect(VALUES * 8), VALUES * 8));

        int realForm = PerValue.form('r', false, 8);
        NativeTransport natReals = natFeed(VALUES, realForm);
        NativeTransport natReal = natFeed(VALUES, realForm);
        javaTransport javReals = javFeed(VALUES, realForm);
        javaTransport javReal = javFeed(VALUES, realForm);
        double[] natRealsTo = new double[VALUES];
        double[] javRealsTo = new double[VALUES];
        add("recvReals", "recvReal", () -> {
            Transport t = natReals;
            long t0 = System.nanoTime();
            t.recvReals(natRealsTo, 0, VALUES);
            return PerValue.received(t, t0, sum(natRealsTo) == want, "NativeTransport recvReals");
        }, () -> {
            NativeTransport t = natReal;
            double s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                s += t.recvReal();
            }
            return PerValue.received(t, t0, s == want, "NativeTransport recvReal");
        }, () -> {
            Transport t = javReals;
            long t0 = System.nanoTime();
            t.recvReals(javRealsTo, 0, VALUES);
            return PerValue.received(t, t0, sum(javRealsTo) == want, "javaTransport recvReals");
        }, () -> {
            javaTransport t = javReal;
            double s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < VALUES; i++) {
                s += t.recvReal();
            }
            return PerValue.received(t, t0, s == want, "javaTransport recvReal");
        }, rawReceives(rawFeed(VALUES, realForm), ByteBuffer.allocateDirect(VALUES * 8), VALUES * 8));
    }

    /** 64 KiB of bytes each way, in one bulk call of each transport and through a bare C socket. */
    void addBytes() throws IOException {
        ByteBuffer out = ByteBuffer.allocateDirect(BYTES).put(bytes);

        Rounds.Group sends = rounds.group();
        Rounds.Figure natSend = sends.add("sendBytes 64 KiB: NativeTransport", BYTES, () -> {
            Transport t = natSink;
            long t0 = System.nanoTime();
            t.sendBytes(bytes, 0, BYTES);
            t.sendFlush();
            return System.nanoTime() - t0;
        });
        Rounds.Figure javSend = sends.add("sendBytes 64 KiB: javaTransport", BYTES, () -> {
            Transport t = javSink;
            long t0 = System.nanoTime();
            t.sendBytes(bytes, 0, BYTES);
            t.sendFlush();
            return System.nanoTime() - t0;
        });
        Rounds.Figure rawSend = sends.add("64 KiB: raw C socket sends", BYTES, rawSends(rawSink(), out, BYTES));

        int byteForm = PerValue.form('i', false, 1);
        NativeTransport natFed = natFeed(BYTES, byteForm);
        javaTransport javFed = javFeed(BYTES, byteForm);
        RawSocket rawFed = rawFeed(BYTES, byteForm);
        ByteBuffer in = ByteBuffer.allocateDirect(BYTES);
        byte[] natTo = new byte[BYTES];
        byte[] javTo = new byte[BYTES];
        final byte last = (byte) ((BYTES - 1) % 100);

        Rounds.Group receives = rounds.group();
        Rounds.Figure natRecv = receives.add("recvBytes 64 KiB: NativeTransport", BYTES, () -> {
            Transport t = natFed;
            long t0 = System.nanoTime();
            t.recvBytes(natTo, 0, BYTES);
            return PerValue.received(t, t0, natTo[BYTES - 1] == last, "NativeTransport recvBytes");
        });
        Rounds.Figure javRecv = receives.add("recvBytes 64 KiB: javaTransport", BYTES, () -> {
            Transport t = javFed;
            long t0 = System.nanoTime();
            t.recvBytes(javTo, 0, BYTES);
            return PerValue.received(t, t0, javTo[BYTES - 1] == last, "javaTransport recvBytes");
        });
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
