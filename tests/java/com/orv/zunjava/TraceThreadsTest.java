package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import com.orv.zunjava.RawLink.Kind;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The trace stays whole with many threads: eight threads, each on a
 * transport of its own, send and receive values with DUMPIT set, in a child
 * JVM. Every line the child writes to standard error is one of the lines the
 * script makes, and each comes as often as the script makes it: no line torn
 * into another, no number written in another thread's format.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class TraceThreadsTest {
    static final int THREADS = 8;
    static final int ROUNDS = 200;

    /** The lines of one round of thread i, in order: the sends, the flush, the receives of the echo. */
    static List<String> round(int i) {
        int n = 123456789 + i;
        long l = -1234567890123L - i;
        short sh = (short) (-12345 - i);
        char b = (char) ('A' + i);
        double[] reals = {2.5 + i, 1234567.0 + i, 0.1};
        String[] realText = {Trace.formatReal(reals[0]), Trace.formatReal(reals[1]), "0.1"};
        String text = "thread " + i;
        String handle = " MSW = " + Integer.toHexString(0x01234567 + i) + " LSW = 89abcdef";
        List<String> lines = new ArrayList<>(List.of(
                "sendInt (" + n + ")", "sendLong (" + l + ")", "sendShort (" + sh + ")", "sendByte (" + b + ")",
                "sendBool (true)"));
        for (String r : realText) {
            lines.add("sendReal (" + r + ")");
        }
        lines.addAll(List.of("sendString (\"" + text + "\")", "sendHandle (" + handle + ")", "sendFlush",
                "recvInt: " + n, "recvLong: " + l, "recvShort: " + sh, "recvByte: " + b, "recvBool: true"));
        for (String r : realText) {
            lines.add("recvReal: " + r);
        }
        lines.addAll(List.of("recvString: \"" + text + "\"", "recvHandle: " + handle));
        return lines;
    }

    /** Thread i's round on t, with the echo peer at the other end: the lines of {@link #round}. */
    static void runRound(Transport t, int i) {
        t.sendInt(123456789 + i);
        t.sendLong(-1234567890123L - i);
        t.sendShort((short) (-12345 - i));
        t.sendByte((byte) ('A' + i));
        t.sendBool(true);
        t.sendReal(2.5 + i);
        t.sendReal(1234567.0 + i);
        t.sendReal(0.1);
        t.sendString("thread " + i);
        t.sendHandle((long) (0x01234567 + i) << 32 | 0x89abcdefL);
        t.sendFlush();
        t.recvInt();
        t.recvLong();
        t.recvShort();
        t.recvByte();
        t.recvBool();
        t.recvReal();
        t.recvReal();
        t.recvReal();
        t.recvString();
        t.recvHandle();
    }

    /** The child: THREADS threads, each a client of the kind its argument names, against one echo peer each. */
    public static void main(String[] args) throws Exception {
        Kind kind = Kind.valueOf(args[0]);
        try (ServerSocket listener = new ServerSocket(0, THREADS, RawLink.LOOPBACK)) {
            Thread echo = new Thread(() -> {
                for (int i = 0; i < THREADS; i++) {
                    try {
                        Socket s = listener.accept();
                        Thread copy = new Thread(() -> {
                            try (s; InputStream in = s.getInputStream(); OutputStream out = s.getOutputStream()) {
                                in.transferTo(out);
                            } catch (Exception e) {
                                // The transport closed.
                            }
                        });
                        copy.setDaemon(true);
                        copy.start();
                    } catch (Exception e) {
                        return;
                    }
                }
            });
            echo.setDaemon(true);
            echo.start();
            List<Thread> threads = new ArrayList<>();
            List<String> failures = new ArrayList<>();
            for (int i = 0; i < THREADS; i++) {
                int index = i;
                Thread t = new Thread(() -> {
                    String failed = Checks.outcomeOf(() -> {
                        try (Transport transport = kind.client("127.0.0.1", listener.getLocalPort())) {
                            for (int r = 0; r < ROUNDS; r++) {
                                runRound(transport, index);
                            }
                        }
                    });
                    if (!failed.equals("none")) {
                        synchronized (failures) {
                            failures.add("thread " + index + ": " + failed);
                        }
                    }
                });
                threads.add(t);
                t.start();
            }
            for (Thread t : threads) {
                t.join();
            }
            System.out.println(failures.isEmpty() ? "done" : failures.toString());
        }
    }

    /** The shapes of the script's lines: an operation, then its value in the trace's form. */
    static final Pattern LINE = Pattern.compile(
            "sendFlush|(send(Int|Long|Short|Real) \\((-?[0-9][0-9.e+]*)\\))|(recv(Int|Long|Short|Real): (-?[0-9][0-9.e+]*))"
            + "|sendByte \\([A-H]\\)|recvByte: [A-H]|sendBool \\(true\\)|recvBool: true"
            + "|sendString \\(\"thread [0-7]\"\\)|recvString: \"thread [0-7]\""
            + "|sendHandle \\( MSW = [0-9a-f]+ LSW = [0-9a-f]+\\)|recvHandle:  MSW = [0-9a-f]+ LSW = [0-9a-f]+");

    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void eightThreadsWriteWholeLinesWithTheirOwnNumbers(Kind kind) throws Exception {
        ChildJvm.Output child = ChildJvm.run(TraceThreadsTest.class, List.of(), Map.of("DUMPIT", "1"), kind.name());
        assertEquals("done", child.out().trim());
        assertFalse(child.warned(), child.out());
        List<String> lines = JavaTransportTraceTest.lines(child.err());
        List<String> unparsed = lines.stream().filter(l -> !LINE.matcher(l).matches()).limit(10).toList();
        assertEquals(List.of(), unparsed, "lines that are not whole lines of the script");
        Map<String, Integer> expected = new TreeMap<>();
        for (int i = 0; i < THREADS; i++) {
            for (String line : round(i)) {
                expected.merge(line, ROUNDS, Integer::sum);
            }
        }
        Map<String, Integer> got = new TreeMap<>();
        for (String line : lines) {
            got.merge(line, 1, Integer::sum);
        }
        assertEquals(expected, got, "how often each line came");
    }
}
