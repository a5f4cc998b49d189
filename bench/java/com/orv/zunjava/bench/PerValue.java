package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.Transport;
import com.orv.zunjava.javaTransport;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.regex.Pattern;

/**
 * Section 2 of the table: what one value costs, for every operation of the
 * transport that carries a value, both ways, on NativeTransport, on the
 * floor native ({@link FloorNative}, the least one JNI call can do) and on
 * javaTransport, in groups of three taking batches turn about.
 *
 * <p>Every connection goes to the peer process (bench_responder's raw
 * port), so the kernel's share is in every figure. A send batch is 4 KiB of
 * values (1,024 ints) or 256 strings, then a flush, all timed, to a sink
 * that reads on its own CPU. A receive batch is as many values, written by
 * the peer one batch ahead (asked for after the batch before it), so that
 * the receives find it in the socket; the refills of the buffer are timed
 * with them.
 *
 * <p>Each loop is written out for each class (see {@link Rounds}); they are
 * alike but for the class.
 */
final class PerValue {
    /** Wire bytes of the values of one batch: 1,024 ints. */
    static final int BATCH_BYTES = 4096;
    static final int BOOLS = BATCH_BYTES;
    static final int BYTES = BATCH_BYTES;
    static final int SHORTS = BATCH_BYTES / 2;
    static final int INTS = BATCH_BYTES / 4;
    static final int LONGS = BATCH_BYTES / 8;
    static final int OPT_BOOLS = BATCH_BYTES / 2;
    static final int OPT_BYTES = BATCH_BYTES / 2;
    static final int OPT_SHORTS = BATCH_BYTES / 3;
    static final int OPT_INTS = BATCH_BYTES / 5;
    static final int OPT_REALS = BATCH_BYTES / 9;
    static final int STRINGS = 256;

    static final double GOAL = 1.25;
    /** NativeTransport's strings of 1 KiB and 64 KiB against javaTransport's. */
    static final double STRING_GOAL = 1.0;

    static final String TEXT_16 = letters(16);
    static final String TEXT_1K = letters(1024);
    static final String TEXT_64K = letters(65535);

    /** A feed's request for one more batch. */
    static final byte NEXT = 'n';

    private final JavaBench bench;
    private final Rounds rounds;
    private final int port;
    private final NativeTransport natSink;
    private final FloorNative floorSink;
    private final javaTransport javSink;

    // The values of the optional sends: boxes made once, outside the JDK's caches where it has them.
    private final Boolean[] bools = new Boolean[OPT_BOOLS];
    private final Byte[] bytes = new Byte[OPT_BYTES];
    private final Short[] shorts = new Short[OPT_SHORTS];
    private final Integer[] ints = new Integer[OPT_INTS];
    private final Double[] reals = new Double[OPT_REALS];

    /** The figures go into rounds, their rows into bench; port is the peer's raw port. */
    PerValue(JavaBench bench, Rounds rounds, int port) throws IOException {
        this.bench = bench;
        this.rounds = rounds;
        this.port = port;
        natSink = sink(bench.keep(NativeTransport.nativeOpenConnection("127.0.0.1", port)));
        floorSink = bench.keep(new FloorNative(port));
        floorSink.sendByte((byte) 'k');
        floorSink.sendInt(0);
        floorSink.sendInt(0);
        floorSink.sendFlush();
        javSink = sink(bench.keep(javaTransport.openConnection("127.0.0.1", port)));
        for (int i = 0; i < OPT_BOOLS; i++) {
            bools[i] = (i & 1) != 0;
            bytes[i] = (byte) i;
        }
        for (int i = 0; i < OPT_SHORTS; i++) {
            shorts[i] = (short) (1000 + i);
        }
        for (int i = 0; i < OPT_INTS; i++) {
            ints[i] = 1000 + i;
        }
        for (int i = 0; i < OPT_REALS; i++) {
            reals[i] = i + 0.5;
        }
    }

    static String letters(int n) {
        char[] c = new char[n];
        for (int k = 0; k < n; k++) {
            c[k] = (char) ('a' + k % 26);
        }
        return new String(c);
    }

    /** Makes t a sink's connection: the peer reads and drops every byte from now on. */
    static <T extends Transport> T sink(T t) {
        t.sendByte((byte) 'k');
        t.sendInt(0);
        t.sendInt(0);
        t.sendFlush();
        return t;
    }

    /** A feed's form of values (see bench/responder.cc): kind, optional, size in bytes. */
    static int form(char kind, boolean optional, int size) {
        return kind << 24 | (optional ? 1 : 0) << 16 | size;
    }

    /** The sum of value i of a feed, i % 100, over count values. */
    static long sum(int count) {
        long s = 0;
        for (int i = 0; i < count; i++) {
            s += i % 100;
        }
        return s;
    }

    /** A connection of each for one receive figure, fed count values of form a batch, the first batch asked for. */
    static final class Feeds {
        final NativeTransport nat;
        final FloorNative floor;
        final javaTransport jav;

        Feeds(NativeTransport nat, FloorNative floor, javaTransport jav, int count, int form) {
            this.nat = nat;
            this.floor = floor;
            this.jav = jav;
            for (Transport t : List.of(nat, jav)) {
                t.sendByte((byte) 'f');
                t.sendInt(count);
                t.sendInt(form);
                t.sendByte(NEXT);
                t.sendFlush();
            }
            floor.sendByte((byte) 'f');
            floor.sendInt(count);
            floor.sendInt(form);
            floor.sendByte(NEXT);
            floor.sendFlush();
        }
    }

    Feeds feeds(int count, int form) throws IOException {
        return new Feeds(bench.keep(NativeTransport.nativeOpenConnection("127.0.0.1", port)),
                bench.keep(new FloorNative(port)), bench.keep(javaTransport.openConnection("127.0.0.1", port)),
                count, form);
    }

    // The end of a send batch: the flush, timed with the sends; of a receive batch: its time, then, untimed,
    // the check of what came and the request for the batch after next.

    static long flushed(NativeTransport t, long t0) {
        t.sendFlush();
        return System.nanoTime() - t0;
    }

    static long flushed(FloorNative t, long t0) {
        t.sendFlush();
        return System.nanoTime() - t0;
    }

    static long flushed(javaTransport t, long t0) {
        t.sendFlush();
        return System.nanoTime() - t0;
    }

    /** Ends a receive batch timed from t0: its time; then checks what came and asks for the batch after next. */
    static long received(Transport t, long t0, boolean ok, String what) {
        long time = System.nanoTime() - t0;
        JavaBench.check(ok, what);
        t.sendByte(NEXT);
        t.sendFlush();
        return time;
    }

    static long received(FloorNative t, long t0, boolean ok, String what) {
        long time = System.nanoTime() - t0;
        JavaBench.check(ok, what);
        t.sendByte(NEXT);
        t.sendFlush();
        return time;
    }

    /** The figures measured: those whose name contains a match of zunjava.bench.rows. */
    static final Pattern ROWS = Pattern.compile(System.getProperty("zunjava.bench.rows", ""));

    /** The three figures of one operation, ops values a batch, turn about; their rows. */
    void add(String name, int ops, Rounds.Batch nat, Rounds.Batch floor, Rounds.Batch jav) {
        if (!ROWS.matcher(name).find()) {
            return;
        }
        Rounds.Group group = rounds.group();
        Rounds.Figure n = group.add(name + ": NativeTransport", ops, nat);
        Rounds.Figure f = group.add(name + ": floor native", ops, floor);
        Rounds.Figure j = group.add(name + ": javaTransport", ops, jav);
        bench.compareTimes(2, name, n, "floor native", f, "ns", 1, GOAL, "<= " + GOAL);
        bench.compareTimes(2, "javaTransport: " + name, j, "floor native", f, "ns", 1);
        if (name.startsWith("sendString 1 KiB") || name.startsWith("recvString 1 KiB")
                || name.startsWith("sendString 64 KiB") || name.startsWith("recvString 64 KiB")) {
            bench.compareTimes(2, name + ", NativeTransport", n, "javaTransport", j, "ns", 1, STRING_GOAL,
                    "<= " + STRING_GOAL);
        }
    }

    /** Adds the figures and rows of the section, in the order of the table. */
    void addAll() throws IOException {
        // ---- sends: each batch ends with a flush to the sink, timed ----
        add("sendBool", BOOLS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < BOOLS; i++) {
                t.sendBool((i & 1) != 0);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < BOOLS; i++) {
                t.sendBool((i & 1) != 0);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < BOOLS; i++) {
                t.sendBool((i & 1) != 0);
            }
            return flushed(t, t0);
        });
        add("sendByte", BYTES, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < BYTES; i++) {
                t.sendByte((byte) i);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < BYTES; i++) {
                t.sendByte((byte) i);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < BYTES; i++) {
                t.sendByte((byte) i);
            }
            return flushed(t, t0);
        });
        add("sendShort", SHORTS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < SHORTS; i++) {
                t.sendShort((short) i);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < SHORTS; i++) {
                t.sendShort((short) i);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < SHORTS; i++) {
                t.sendShort((short) i);
            }
            return flushed(t, t0);
        });
        add("sendInt", INTS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < INTS; i++) {
                t.sendInt(i);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < INTS; i++) {
                t.sendInt(i);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < INTS; i++) {
                t.sendInt(i);
            }
            return flushed(t, t0);
        });
        add("sendLong", LONGS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendLong(i);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendLong(i);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendLong(i);
            }
            return flushed(t, t0);
        });
        add("sendReal", LONGS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendReal(i);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendReal(i);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendReal(i);
            }
            return flushed(t, t0);
        });
        add("sendHandle", LONGS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendHandle(i);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendHandle(i);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                t.sendHandle(i);
            }
            return flushed(t, t0);
        });
        add("sendString 16 B", STRINGS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_16);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_16);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_16);
            }
            return flushed(t, t0);
        });
        add("sendString 1 KiB", STRINGS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_1K);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_1K);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_1K);
            }
            return flushed(t, t0);
        });
        add("sendString 64 KiB (65535 B)", STRINGS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_64K);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_64K);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendString(TEXT_64K);
            }
            return flushed(t, t0);
        });
        add("sendOptBool", OPT_BOOLS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BOOLS; i++) {
                t.sendOptBool(bools[i]);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BOOLS; i++) {
                t.sendOptBool(bools[i]);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BOOLS; i++) {
                t.sendOptBool(bools[i]);
            }
            return flushed(t, t0);
        });
        add("sendOptByte", OPT_BYTES, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BYTES; i++) {
                t.sendOptByte(bytes[i]);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BYTES; i++) {
                t.sendOptByte(bytes[i]);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BYTES; i++) {
                t.sendOptByte(bytes[i]);
            }
            return flushed(t, t0);
        });
        add("sendOptShort", OPT_SHORTS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_SHORTS; i++) {
                t.sendOptShort(shorts[i]);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_SHORTS; i++) {
                t.sendOptShort(shorts[i]);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_SHORTS; i++) {
                t.sendOptShort(shorts[i]);
            }
            return flushed(t, t0);
        });
        add("sendOptInt", OPT_INTS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_INTS; i++) {
                t.sendOptInt(ints[i]);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_INTS; i++) {
                t.sendOptInt(ints[i]);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_INTS; i++) {
                t.sendOptInt(ints[i]);
            }
            return flushed(t, t0);
        });
        add("sendOptReal", OPT_REALS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_REALS; i++) {
                t.sendOptReal(reals[i]);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_REALS; i++) {
                t.sendOptReal(reals[i]);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_REALS; i++) {
                t.sendOptReal(reals[i]);
            }
            return flushed(t, t0);
        });
        add("sendOptString 16 B", STRINGS, () -> {
            NativeTransport t = natSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendOptString(TEXT_16);
            }
            return flushed(t, t0);
        }, () -> {
            FloorNative t = floorSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendOptString(TEXT_16);
            }
            return flushed(t, t0);
        }, () -> {
            javaTransport t = javSink;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                t.sendOptString(TEXT_16);
            }
            return flushed(t, t0);
        });

        // ---- receives: each batch is in the socket before it starts, refills timed ----
        Feeds recvBool = feeds(BOOLS, form('z', false, 1));
        long recvBoolWant = BOOLS / 2;
        add("recvBool", BOOLS, () -> {
            NativeTransport t = recvBool.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < BOOLS; i++) {
                s += t.recvBool() ? 1 : 0;
            }
            return received(t, t0, s == recvBoolWant, "NativeTransport recvBool");
        }, () -> {
            FloorNative t = recvBool.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < BOOLS; i++) {
                s += t.recvBool() ? 1 : 0;
            }
            return received(t, t0, s == recvBoolWant, "floor native recvBool");
        }, () -> {
            javaTransport t = recvBool.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < BOOLS; i++) {
                s += t.recvBool() ? 1 : 0;
            }
            return received(t, t0, s == recvBoolWant, "javaTransport recvBool");
        });
        Feeds recvByte = feeds(BYTES, form('i', false, 1));
        long recvByteWant = sum(BYTES);
        add("recvByte", BYTES, () -> {
            NativeTransport t = recvByte.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < BYTES; i++) {
                s += t.recvByte();
            }
            return received(t, t0, s == recvByteWant, "NativeTransport recvByte");
        }, () -> {
            FloorNative t = recvByte.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < BYTES; i++) {
                s += t.recvByte();
            }
            return received(t, t0, s == recvByteWant, "floor native recvByte");
        }, () -> {
            javaTransport t = recvByte.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < BYTES; i++) {
                s += t.recvByte();
            }
            return received(t, t0, s == recvByteWant, "javaTransport recvByte");
        });
        Feeds recvShort = feeds(SHORTS, form('i', false, 2));
        long recvShortWant = sum(SHORTS);
        add("recvShort", SHORTS, () -> {
            NativeTransport t = recvShort.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < SHORTS; i++) {
                s += t.recvShort();
            }
            return received(t, t0, s == recvShortWant, "NativeTransport recvShort");
        }, () -> {
            FloorNative t = recvShort.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < SHORTS; i++) {
                s += t.recvShort();
            }
            return received(t, t0, s == recvShortWant, "floor native recvShort");
        }, () -> {
            javaTransport t = recvShort.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < SHORTS; i++) {
                s += t.recvShort();
            }
            return received(t, t0, s == recvShortWant, "javaTransport recvShort");
        });
        Feeds recvInt = feeds(INTS, form('i', false, 4));
        long recvIntWant = sum(INTS);
        add("recvInt", INTS, () -> {
            NativeTransport t = recvInt.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < INTS; i++) {
                s += t.recvInt();
            }
            return received(t, t0, s == recvIntWant, "NativeTransport recvInt");
        }, () -> {
            FloorNative t = recvInt.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < INTS; i++) {
                s += t.recvInt();
            }
            return received(t, t0, s == recvIntWant, "floor native recvInt");
        }, () -> {
            javaTransport t = recvInt.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < INTS; i++) {
                s += t.recvInt();
            }
            return received(t, t0, s == recvIntWant, "javaTransport recvInt");
        });
        Feeds recvLong = feeds(LONGS, form('i', false, 8));
        long recvLongWant = sum(LONGS);
        add("recvLong", LONGS, () -> {
            NativeTransport t = recvLong.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += t.recvLong();
            }
            return received(t, t0, s == recvLongWant, "NativeTransport recvLong");
        }, () -> {
            FloorNative t = recvLong.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += t.recvLong();
            }
            return received(t, t0, s == recvLongWant, "floor native recvLong");
        }, () -> {
            javaTransport t = recvLong.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += t.recvLong();
            }
            return received(t, t0, s == recvLongWant, "javaTransport recvLong");
        });
        Feeds recvReal = feeds(LONGS, form('r', false, 8));
        long recvRealWant = sum(LONGS);
        add("recvReal", LONGS, () -> {
            NativeTransport t = recvReal.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += (long) t.recvReal();
            }
            return received(t, t0, s == recvRealWant, "NativeTransport recvReal");
        }, () -> {
            FloorNative t = recvReal.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += (long) t.recvReal();
            }
            return received(t, t0, s == recvRealWant, "floor native recvReal");
        }, () -> {
            javaTransport t = recvReal.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += (long) t.recvReal();
            }
            return received(t, t0, s == recvRealWant, "javaTransport recvReal");
        });
        Feeds recvHandle = feeds(LONGS, form('i', false, 8));
        long recvHandleWant = sum(LONGS);
        add("recvHandle", LONGS, () -> {
            NativeTransport t = recvHandle.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += t.recvHandle();
            }
            return received(t, t0, s == recvHandleWant, "NativeTransport recvHandle");
        }, () -> {
            FloorNative t = recvHandle.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += t.recvHandle();
            }
            return received(t, t0, s == recvHandleWant, "floor native recvHandle");
        }, () -> {
            javaTransport t = recvHandle.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < LONGS; i++) {
                s += t.recvHandle();
            }
            return received(t, t0, s == recvHandleWant, "javaTransport recvHandle");
        });
        Feeds recvString16 = feeds(STRINGS, form('s', false, 16));
        long recvString16Want = STRINGS * 16L;
        add("recvString 16 B", STRINGS, () -> {
            NativeTransport t = recvString16.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString16Want, "NativeTransport recvString 16 B");
        }, () -> {
            FloorNative t = recvString16.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString16Want, "floor native recvString 16 B");
        }, () -> {
            javaTransport t = recvString16.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString16Want, "javaTransport recvString 16 B");
        });
        Feeds recvString1k = feeds(STRINGS, form('s', false, 1024));
        long recvString1kWant = STRINGS * 1024L;
        add("recvString 1 KiB", STRINGS, () -> {
            NativeTransport t = recvString1k.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString1kWant, "NativeTransport recvString 1 KiB");
        }, () -> {
            FloorNative t = recvString1k.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString1kWant, "floor native recvString 1 KiB");
        }, () -> {
            javaTransport t = recvString1k.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString1kWant, "javaTransport recvString 1 KiB");
        });
        Feeds recvString64k = feeds(STRINGS, form('s', false, 65535));
        long recvString64kWant = STRINGS * 65535L;
        add("recvString 64 KiB (65535 B)", STRINGS, () -> {
            NativeTransport t = recvString64k.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString64kWant, "NativeTransport recvString 64 KiB (65535 B)");
        }, () -> {
            FloorNative t = recvString64k.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString64kWant, "floor native recvString 64 KiB (65535 B)");
        }, () -> {
            javaTransport t = recvString64k.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvString().length();
            }
            return received(t, t0, s == recvString64kWant, "javaTransport recvString 64 KiB (65535 B)");
        });
        Feeds recvOptBool = feeds(OPT_BOOLS, form('z', true, 1));
        long recvOptBoolWant = OPT_BOOLS / 2;
        add("recvOptBool", OPT_BOOLS, () -> {
            NativeTransport t = recvOptBool.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BOOLS; i++) {
                s += t.recvOptBool() ? 1 : 0;
            }
            return received(t, t0, s == recvOptBoolWant, "NativeTransport recvOptBool");
        }, () -> {
            FloorNative t = recvOptBool.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BOOLS; i++) {
                s += t.recvOptBool() ? 1 : 0;
            }
            return received(t, t0, s == recvOptBoolWant, "floor native recvOptBool");
        }, () -> {
            javaTransport t = recvOptBool.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BOOLS; i++) {
                s += t.recvOptBool() ? 1 : 0;
            }
            return received(t, t0, s == recvOptBoolWant, "javaTransport recvOptBool");
        });
        Feeds recvOptByte = feeds(OPT_BYTES, form('i', true, 1));
        long recvOptByteWant = sum(OPT_BYTES);
        add("recvOptByte", OPT_BYTES, () -> {
            NativeTransport t = recvOptByte.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BYTES; i++) {
                s += t.recvOptByte();
            }
            return received(t, t0, s == recvOptByteWant, "NativeTransport recvOptByte");
        }, () -> {
            FloorNative t = recvOptByte.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BYTES; i++) {
                s += t.recvOptByte();
            }
            return received(t, t0, s == recvOptByteWant, "floor native recvOptByte");
        }, () -> {
            javaTransport t = recvOptByte.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_BYTES; i++) {
                s += t.recvOptByte();
            }
            return received(t, t0, s == recvOptByteWant, "javaTransport recvOptByte");
        });
        Feeds recvOptShort = feeds(OPT_SHORTS, form('i', true, 2));
        long recvOptShortWant = sum(OPT_SHORTS);
        add("recvOptShort", OPT_SHORTS, () -> {
            NativeTransport t = recvOptShort.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_SHORTS; i++) {
                s += t.recvOptShort();
            }
            return received(t, t0, s == recvOptShortWant, "NativeTransport recvOptShort");
        }, () -> {
            FloorNative t = recvOptShort.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_SHORTS; i++) {
                s += t.recvOptShort();
            }
            return received(t, t0, s == recvOptShortWant, "floor native recvOptShort");
        }, () -> {
            javaTransport t = recvOptShort.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_SHORTS; i++) {
                s += t.recvOptShort();
            }
            return received(t, t0, s == recvOptShortWant, "javaTransport recvOptShort");
        });
        Feeds recvOptInt = feeds(OPT_INTS, form('i', true, 4));
        long recvOptIntWant = sum(OPT_INTS);
        add("recvOptInt", OPT_INTS, () -> {
            NativeTransport t = recvOptInt.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_INTS; i++) {
                s += t.recvOptInt();
            }
            return received(t, t0, s == recvOptIntWant, "NativeTransport recvOptInt");
        }, () -> {
            FloorNative t = recvOptInt.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_INTS; i++) {
                s += t.recvOptInt();
            }
            return received(t, t0, s == recvOptIntWant, "floor native recvOptInt");
        }, () -> {
            javaTransport t = recvOptInt.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_INTS; i++) {
                s += t.recvOptInt();
            }
            return received(t, t0, s == recvOptIntWant, "javaTransport recvOptInt");
        });
        Feeds recvOptReal = feeds(OPT_REALS, form('r', true, 8));
        long recvOptRealWant = sum(OPT_REALS);
        add("recvOptReal", OPT_REALS, () -> {
            NativeTransport t = recvOptReal.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_REALS; i++) {
                s += (long) (double) t.recvOptReal();
            }
            return received(t, t0, s == recvOptRealWant, "NativeTransport recvOptReal");
        }, () -> {
            FloorNative t = recvOptReal.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_REALS; i++) {
                s += (long) (double) t.recvOptReal();
            }
            return received(t, t0, s == recvOptRealWant, "floor native recvOptReal");
        }, () -> {
            javaTransport t = recvOptReal.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < OPT_REALS; i++) {
                s += (long) (double) t.recvOptReal();
            }
            return received(t, t0, s == recvOptRealWant, "javaTransport recvOptReal");
        });
        Feeds recvOptString16 = feeds(STRINGS, form('s', true, 16));
        long recvOptString16Want = STRINGS * 16L;
        add("recvOptString 16 B", STRINGS, () -> {
            NativeTransport t = recvOptString16.nat;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvOptString().length();
            }
            return received(t, t0, s == recvOptString16Want, "NativeTransport recvOptString 16 B");
        }, () -> {
            FloorNative t = recvOptString16.floor;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvOptString().length();
            }
            return received(t, t0, s == recvOptString16Want, "floor native recvOptString 16 B");
        }, () -> {
            javaTransport t = recvOptString16.jav;
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < STRINGS; i++) {
                s += t.recvOptString().length();
            }
            return received(t, t0, s == recvOptString16Want, "javaTransport recvOptString 16 B");
        });
    }

    // ---- the floor's bytes are the transport's ----

    /** A send on each, the same. */
    record SendCase(String what, Consumer<NativeTransport> nat, Consumer<FloorNative> floor) {}

    /** A receive on each of the same bytes. */
    record RecvCase(String what, byte[] wire, Function<NativeTransport, Object> nat,
            Function<FloorNative, Object> floor) {}

    static SendCase send(String what, Consumer<NativeTransport> nat, Consumer<FloorNative> floor) {
        return new SendCase(what, nat, floor);
    }

    static RecvCase recv(String what, Function<NativeTransport, Object> nat, Function<FloorNative, Object> floor,
            int... wire) {
        byte[] b = new byte[wire.length];
        for (int i = 0; i < wire.length; i++) {
            b[i] = (byte) wire[i];
        }
        return new RecvCase(what, b, nat, floor);
    }

    /** A string's wire bytes: its count, then the bytes given. */
    static int[] wireString(int count, int... bytes) {
        int[] w = new int[2 + bytes.length];
        w[0] = count >> 8;
        w[1] = count & 0xff;
        System.arraycopy(bytes, 0, w, 2, bytes.length);
        return w;
    }

    static int[] realBytes(double v) {
        long bits = Double.doubleToRawLongBits(v);
        int[] w = new int[8];
        for (int i = 0; i < 8; i++) {
            w[i] = (int) (bits >>> (8 * i)) & 0xff;  // the host's order: little-endian
        }
        return w;
    }

    static int[] concat(int[]... parts) {
        return Arrays.stream(parts).flatMapToInt(Arrays::stream).toArray();
    }

    /**
     * The floor sends the bytes NativeTransport sends and receives the values
     * it receives, edge cases included; each case on loopback, peer sockets
     * on this thread. The measurements mean nothing if it did not.
     */
    static void checkFloor() throws IOException {
        String tooLong = "x".repeat(65536);
        String euros = "\u20ac".repeat(21845);  // 65535 bytes
        String text = "h\u00e9\u20ac\u0000\ud83d\ude00";
        String across = "a".repeat(2047) + "\u00e9\u20ac" + "b".repeat(3000) + "\u0000";  // chunks of 2,048 chars
        String tooLongLate = "\u20ac".repeat(10) + "a".repeat(65525);  // 65555 bytes
        List<SendCase> sends = List.of(
                send("sendBool", t -> t.sendBool(true), f -> f.sendBool(true)),
                send("sendByte", t -> t.sendByte((byte) -128), f -> f.sendByte((byte) -128)),
                send("sendShort", t -> t.sendShort((short) -2), f -> f.sendShort((short) -2)),
                send("sendInt", t -> t.sendInt(0x01020304), f -> f.sendInt(0x01020304)),
                send("sendLong", t -> t.sendLong(Long.MIN_VALUE + 5), f -> f.sendLong(Long.MIN_VALUE + 5)),
                send("sendReal", t -> t.sendReal(-0.375), f -> f.sendReal(-0.375)),
                send("sendHandle", t -> t.sendHandle(0x0102030405060708L), f -> f.sendHandle(0x0102030405060708L)),
                send("sendString", t -> t.sendString(text), f -> f.sendString(text)),
                send("sendString empty", t -> t.sendString(""), f -> f.sendString("")),
                send("sendString null", t -> t.sendString(null), f -> f.sendString(null)),
                send("sendString 65535 B", t -> t.sendString(euros), f -> f.sendString(euros)),
                send("sendString too long", t -> t.sendString(tooLong), f -> f.sendString(tooLong)),
                send("sendString across chunks", t -> t.sendString(across), f -> f.sendString(across)),
                send("sendString too long at its end", t -> t.sendString(tooLongLate),
                        f -> f.sendString(tooLongLate)),
                send("sendOptBool", t -> t.sendOptBool(false), f -> f.sendOptBool(false)),
                send("sendOptBool null", t -> t.sendOptBool(null), f -> f.sendOptBool(null)),
                send("sendOptByte", t -> t.sendOptByte((byte) 7), f -> f.sendOptByte((byte) 7)),
                send("sendOptByte nil", t -> t.sendOptByte((byte) -128), f -> f.sendOptByte((byte) -128)),
                send("sendOptShort", t -> t.sendOptShort((short) 1234), f -> f.sendOptShort((short) 1234)),
                send("sendOptShort nil", t -> t.sendOptShort(Short.MIN_VALUE), f -> f.sendOptShort(Short.MIN_VALUE)),
                send("sendOptInt", t -> t.sendOptInt(-7), f -> f.sendOptInt(-7)),
                send("sendOptInt nil", t -> t.sendOptInt(Integer.MIN_VALUE), f -> f.sendOptInt(Integer.MIN_VALUE)),
                send("sendOptInt null", t -> t.sendOptInt(null), f -> f.sendOptInt(null)),
                send("sendOptReal", t -> t.sendOptReal(Double.NaN), f -> f.sendOptReal(Double.NaN)),
                send("sendOptReal nil", t -> t.sendOptReal(1e126), f -> f.sendOptReal(1e126)),
                send("sendOptString", t -> t.sendOptString(""), f -> f.sendOptString("")),
                send("sendOptString null", t -> t.sendOptString(null), f -> f.sendOptString(null)),
                send("sendOptString too long", t -> t.sendOptString(tooLong), f -> f.sendOptString(tooLong)));
        int[] big = new int[60000];
        Arrays.fill(big, 'q');
        List<RecvCase> recvs = List.of(
                recv("recvBool", NativeTransport::recvBool, FloorNative::recvBool, 2),
                recv("recvByte", NativeTransport::recvByte, FloorNative::recvByte, 0x80),
                recv("recvShort", NativeTransport::recvShort, FloorNative::recvShort, 0xff, 0xfe),
                recv("recvInt", NativeTransport::recvInt, FloorNative::recvInt, 0x80, 0, 0, 1),
                recv("recvLong", NativeTransport::recvLong, FloorNative::recvLong, 0x80, 1, 2, 3, 4, 5, 6, 7),
                recv("recvReal", NativeTransport::recvReal, FloorNative::recvReal, realBytes(-0.375)),
                recv("recvHandle", NativeTransport::recvHandle, FloorNative::recvHandle, 1, 2, 3, 4, 5, 6, 7, 8),
                recv("recvString", NativeTransport::recvString, FloorNative::recvString,
                        wireString(14, 'h', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xc0, 0x80,  // h, e acute, euro, U+0000
                                0xed, 0xa0, 0xbd, 0xed, 0xb8, 0x80)),  // a grinning face, as two surrogates
                recv("recvString empty", NativeTransport::recvString, FloorNative::recvString, 0, 0),
                recv("recvString with a zero byte", NativeTransport::recvString, FloorNative::recvString,
                        wireString(5, 'a', 'b', 0, 'c', 'd')),
                recv("recvString 60000 B", NativeTransport::recvString, FloorNative::recvString,
                        wireString(60000, big)),
                recv("recvOptBool", NativeTransport::recvOptBool, FloorNative::recvOptBool, 0, 1),
                recv("recvOptBool nil", NativeTransport::recvOptBool, FloorNative::recvOptBool, 1),
                recv("recvOptBool 0x80", NativeTransport::recvOptBool, FloorNative::recvOptBool, 0, 0x80),
                recv("recvOptByte", NativeTransport::recvOptByte, FloorNative::recvOptByte, 0, 0x7f),
                recv("recvOptByte nil", NativeTransport::recvOptByte, FloorNative::recvOptByte, 0, 0x80),
                recv("recvOptShort", NativeTransport::recvOptShort, FloorNative::recvOptShort, 0, 0x12, 0x34),
                recv("recvOptShort nil", NativeTransport::recvOptShort, FloorNative::recvOptShort, 0, 0x80, 0),
                recv("recvOptInt", NativeTransport::recvOptInt, FloorNative::recvOptInt, 0, 0, 0, 0x12, 0x34),
                recv("recvOptInt nil", NativeTransport::recvOptInt, FloorNative::recvOptInt, 0, 0x80, 0, 0, 0),
                recv("recvOptInt any nonzero flag", NativeTransport::recvOptInt, FloorNative::recvOptInt, 2),
                recv("recvOptReal", NativeTransport::recvOptReal, FloorNative::recvOptReal,
                        concat(new int[] {0}, realBytes(Double.NaN))),
                recv("recvOptReal nil", NativeTransport::recvOptReal, FloorNative::recvOptReal,
                        concat(new int[] {0}, realBytes(1e126))),
                recv("recvOptString", NativeTransport::recvOptString, FloorNative::recvOptString,
                        concat(new int[] {0}, wireString(2, 'h', 'i'))),
                recv("recvOptString nil", NativeTransport::recvOptString, FloorNative::recvOptString, 1));

        try (ServerSocket listener = new ServerSocket(0, 2, InetAddress.getLoopbackAddress());
                NativeTransport t = NativeTransport.nativeOpenConnection("127.0.0.1", listener.getLocalPort());
                Socket tPeer = listener.accept();
                FloorNative f = new FloorNative(listener.getLocalPort());
                Socket fPeer = listener.accept()) {
            InputStream tIn = tPeer.getInputStream();
            InputStream fIn = fPeer.getInputStream();
            for (SendCase c : sends) {
                String tThrew = threw(() -> c.nat.accept(t));
                String fThrew = threw(() -> c.floor.accept(f));
                t.sendFlush();
                f.sendFlush();
                // On loopback the bytes are at the peer when the flush returns.
                byte[] tBytes = tIn.readNBytes(tIn.available());
                byte[] fBytes = fIn.readNBytes(fIn.available());
                JavaBench.check((tThrew == null) == (fThrew == null) && Arrays.equals(tBytes, fBytes),
                        "the floor's " + c.what + ": " + Arrays.toString(fBytes) + (fThrew == null ? "" : " " + fThrew)
                                + ", NativeTransport's " + Arrays.toString(tBytes)
                                + (tThrew == null ? "" : " " + tThrew));
            }
            OutputStream tOut = tPeer.getOutputStream();
            OutputStream fOut = fPeer.getOutputStream();
            for (RecvCase c : recvs) {
                tOut.write(c.wire);
                fOut.write(c.wire);
                Object tGot = c.nat.apply(t);
                Object fGot = c.floor.apply(f);
                JavaBench.check(Objects.equals(tGot, fGot), "the floor's " + c.what + ": " + fGot
                        + ", NativeTransport's " + tGot);
            }
            // A new box for every value, as the library gives.
            byte[] twice = {0, 0, 0, 0, 5, 0, 0, 0, 0, 5};
            fOut.write(twice);
            JavaBench.check(f.recvOptInt() != f.recvOptInt(), "the floor's boxes are new");
        }
    }

    /** The text of what r threw, or null. */
    static String threw(Runnable r) {
        try {
            r.run();
            return null;
        } catch (RuntimeException e) {
            return e.toString();
        }
    }
}
