package com.orv.zunjava.bench;

import com.orv.zunjava.NativeTransport;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Locale;

/**
 * Where the time of a transport native goes: single JNI services, each in
 * an empty native of its own, and the natives' common part (getPort: the
 * failure guard and the lookup of the transport), set beside the empty
 * instance native; and the ways the floor native might send a string and
 * box a received value, each through the floor, to and from the peer process
 * as in the table. Not part of {@code make bench}; run it by hand, from the
 * build directory:
 * <pre>
 * java -Djava.library.path=.:bench -cp zunjava.jar:bench/zunjava_bench.jar com.orv.zunjava.bench.Probes
 * </pre>
 * An argument names the bench_responder program, else bench/bench_responder.
 */
public final class Probes {
    static final int N = 1000;
    static final String TEXT = "abcdefghijklmnop";

    /** Results the JIT must not see unused. */
    static volatile long sink;

    private Probes() {}

    public static void main(String[] args) throws Exception {
        EmptyNative e = new EmptyNative(1);
        Integer[] boxes = new Integer[N];
        for (int i = 0; i < N; i++) {
            boxes[i] = i + 1000;  // outside the Integer cache
        }
        Rounds rounds = new Rounds();
        Rounds.Group group = rounds.group();
        Rounds.Figure floor = group.add("empty instance native", N, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                e.instanceEmpty();
            }
            return System.nanoTime() - t0;
        });
        group.add("empty static native", N, () -> {
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                EmptyNative.staticEmpty();
            }
            return System.nanoTime() - t0;
        });
        group.add("instance native + GetLongField (the ptr lookup)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.readPtr();
            }
            return done(t0, s);
        });
        group.add("unbox by CallIntMethod(intValue)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.unboxByCall(boxes[i]);
            }
            return done(t0, s);
        });
        group.add("unbox by GetIntField(value)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.unboxByField(boxes[i]);
            }
            return done(t0, s);
        });
        group.add("box by NewObject(Integer(int))", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.boxByNewObject(i).hashCode();
            }
            return done(t0, s);
        });
        group.add("GetStringUTFChars + Release (16 B)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.utfChars(TEXT);
            }
            return done(t0, s);
        });
        group.add("GetStringUTFRegion to the stack (16 B)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.utfRegion(TEXT);
            }
            return done(t0, s);
        });
        group.add("Java getBytes + GetByteArrayRegion (16 B)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.bytesRegion(TEXT.getBytes(StandardCharsets.UTF_8));
            }
            return done(t0, s);
        });
        group.add("NewByteArray + Java new String (16 B)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += new String(e.newBytes(), StandardCharsets.UTF_8).length();
            }
            return done(t0, s);
        });
        group.add("NewStringUTF (16 B)", N, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < N; i++) {
                s += e.newStringUtf().length();
            }
            return done(t0, s);
        });
        try (ServerSocket listener = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
                NativeTransport tx = NativeTransport.nativeOpenConnection("127.0.0.1", listener.getLocalPort())) {
            group.add("NativeTransport.getPort (guard + transport lookup)", N, () -> {
                long s = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < N; i++) {
                    s += tx.getPort();
                }
                return done(t0, s);
            });
            // Placed as in the table: this thread on one CPU, the peer on another.
            JavaBench.Placement placement = JavaBench.Placement.choose();
            placement.pinCaller();
            try (Responder peer = new Responder(args.length > 0 ? args[0] : "bench/bench_responder",
                    placement.peer())) {
                addFloorWays(rounds, peer.rawPort);
                rounds.measure(System.out);
            }
        }
        System.out.printf(Locale.ROOT, "%-52s %9s %9s %6s%n", "ns per call", "median", "min", "ratio");
        for (Rounds.Figure f : rounds.figures()) {
            System.out.printf(Locale.ROOT, "%-52s %9.1f %9.1f %6.2f%n", f.name, f.medianNs, f.minNs,
                    f.medianNs / floor.medianNs);
        }
    }

    /** The floor's sendString three ways and recvString two, for each string size, and recvOptInt's two boxes. */
    static void addFloorWays(Rounds rounds, int port) throws IOException {
        int n = PerValue.STRINGS;
        Loops<FloorNative> floors = new FloorNativeLoops(c -> {}, port);  // closed when the process ends
        for (String text : List.of(PerValue.TEXT_16, PerValue.TEXT_1K, PerValue.TEXT_64K)) {
            String size = text.length() + " B";
            FloorNative a = floors.newSink();
            FloorNative b = floors.newSink();
            FloorNative c = floors.newSink();
            Rounds.Group group = rounds.group();
            group.add("floor sendString " + size + ": GetStringUTFLength + UTFRegion", n, () -> {
                long t0 = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    a.sendStringByUtfRegion(text);
                }
                a.sendFlush();
                return System.nanoTime() - t0;
            });
            group.add("floor sendString " + size + ": GetStringRegion + encoder", n, () -> {
                long t0 = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    b.sendStringByRegion(text);
                }
                b.sendFlush();
                return System.nanoTime() - t0;
            });
            group.add("floor sendString " + size + ": GetStringCritical + encoder", n, () -> {
                long t0 = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    c.sendStringByCritical(text);
                }
                c.sendFlush();
                return System.nanoTime() - t0;
            });
        }
        for (int len : new int[] {16, 1024, 65535}) {
            FloorNative a = floors.feed(n, PerValue.form('s', false, len));
            FloorNative b = floors.feed(n, PerValue.form('s', false, len));
            long want = (long) n * len;
            Rounds.Group group = rounds.group();
            group.add("floor recvString " + len + " B: NewStringUTF", n, () -> {
                long s = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    s += a.recvString().length();
                }
                return FloorNativeLoops.received(a, t0, s == want, "recvString");
            });
            group.add("floor recvString " + len + " B: decoder + NewString", n, () -> {
                long s = 0;
                long t0 = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    s += b.recvStringByNewString().length();
                }
                return FloorNativeLoops.received(b, t0, s == want, "recvStringByNewString");
            });
        }
        int m = PerValue.OPT_INTS;
        FloorNative a = floors.feed(m, PerValue.form('i', true, 4));
        FloorNative b = floors.feed(m, PerValue.form('i', true, 4));
        long want = PerValue.sum(m);
        Rounds.Group group = rounds.group();
        group.add("floor recvOptInt: AllocObject + SetIntField", m, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < m; i++) {
                s += a.recvOptIntByAlloc();
            }
            return FloorNativeLoops.received(a, t0, s == want, "recvOptIntByAlloc");
        });
        group.add("floor recvOptInt: NewObject(Integer(int))", m, () -> {
            long s = 0;
            long t0 = System.nanoTime();
            for (int i = 0; i < m; i++) {
                s += b.recvOptIntByNewObject();
            }
            return FloorNativeLoops.received(b, t0, s == want, "recvOptIntByNewObject");
        });
    }

    private static long done(long t0, long s) {
        long t = System.nanoTime() - t0;
        sink = s;
        return t;
    }
}
