package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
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
import java.util.regex.PatternSyntaxException;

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
 * <p>The loops are the lines of section 2 in {@code bench/java/loops.table},
 * which the build writes out for each class ({@link Loops}); the constants
 * here are the ones the table names.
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

    // The values of the optional sends: boxes made once, outside the JDK's caches where it has them.
    static final Boolean[] BOXED_BOOLS = new Boolean[OPT_BOOLS];
    static final Byte[] BOXED_BYTES = new Byte[OPT_BYTES];
    static final Short[] BOXED_SHORTS = new Short[OPT_SHORTS];
    static final Integer[] BOXED_INTS = new Integer[OPT_INTS];
    static final Double[] BOXED_REALS = new Double[OPT_REALS];

    static {
        for (int i = 0; i < OPT_BOOLS; i++) {
            BOXED_BOOLS[i] = (i & 1) != 0;
            BOXED_BYTES[i] = (byte) i;
        }
        for (int i = 0; i < OPT_SHORTS; i++) {
            BOXED_SHORTS[i] = (short) (1000 + i);
        }
        for (int i = 0; i < OPT_INTS; i++) {
            BOXED_INTS[i] = 1000 + i;
        }
        for (int i = 0; i < OPT_REALS; i++) {
            BOXED_REALS[i] = i + 0.5;
        }
    }

    /** A feed's request for one more batch. */
    static final byte NEXT = 'n';

    private final JavaBench bench;
    private final Rounds rounds;
    private final int port;

    /** The figures go into rounds, their rows into bench; port is the peer's raw port. */
    PerValue(JavaBench bench, Rounds rounds, int port) {
        this.bench = bench;
        this.rounds = rounds;
        this.port = port;
    }

    static String letters(int n) {
        char[] c = new char[n];
        for (int k = 0; k < n; k++) {
            c[k] = (char) ('a' + k % 26);
        }
        return new String(c);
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

    /** What a receive loop sums over count values of a feed of form: a boolean counts 1 when true, a string its
     * length, a number its value. */
    static long want(int count, int form) {
        char kind = (char) (form >>> 24);
        if (kind == 'z') {
            return count / 2;  // value i is i % 2
        }
        if (kind == 's') {
            return (long) count * (form & 0xffff);
        }
        return sum(count);
    }

    /**
     * The names of the figures to measure: those of section 2 that contain
     * a match of the regular expression zunjava.bench.rows (BENCH_ROWS).
     * One that matches none is refused, with the names there are.
     */
    static List<String> chosen() {
        String rows = System.getProperty("zunjava.bench.rows", "");
        Pattern p;
        try {
            p = Pattern.compile(rows);
        } catch (PatternSyntaxException e) {
            throw new IllegalArgumentException("BENCH_ROWS=" + rows + " is not a regular expression: "
                    + e.getDescription());
        }
        List<String> all = NativeTransportLoops.LOOPS.stream().filter(l -> l.section() == 2)
                .map(Loops.Loop::name).toList();
        List<String> chosen = all.stream().filter(name -> p.matcher(name).find()).toList();
        if (chosen.isEmpty()) {
            throw new IllegalArgumentException("BENCH_ROWS=" + rows + " matches none of the figures of section 2: "
                    + String.join(", ", all));
        }
        return chosen;
    }

    /** Adds the figures and rows of the section, in the order of the table. */
    void addAll() throws IOException {
        Loops<NativeTransport> nat = new NativeTransportLoops(bench::keep, port);
        Loops<FloorNative> floor = new FloorNativeLoops(bench::keep, port);
        Loops<javaTransport> jav = new javaTransportLoops(bench::keep, port);
        List<String> chosen = chosen();
        for (Loops.Loop<NativeTransport> loop : nat.loops()) {
            String name = loop.name();
            if (chosen.contains(name)) {
                add(name, loop.count(), nat.batches(name), floor.batches(name), jav.batches(name));
            }
        }
    }

    /** The three figures of one operation, ops values a batch, turn about; their rows. */
    void add(String name, int ops, Rounds.Batch nat, Rounds.Batch floor, Rounds.Batch jav) {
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
