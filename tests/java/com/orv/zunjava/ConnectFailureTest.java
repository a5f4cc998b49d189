package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.orv.zunjava.RawLink.Kind;
import java.io.IOException;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.Security;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Connects that fail, and the host forms, on both transports: each row's
 * class, label and detail, and a time bound that says only that the connect
 * did not hang (a failure found in the arguments comes well before the
 * deadline; a deadline that passes holds, plus a margin). Each transport runs
 * every row in a child JVM whose connect timeout is {@link #TIMEOUT_SECONDS}.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class ConnectFailureTest {
    static final String TIMEOUT_SECONDS = "2";
    static final long TIMEOUT_MS = 2000;
    /** A failure found in the arguments comes well within the timeout. */
    static final long AT_ONCE_MS = TIMEOUT_MS / 2;
    /** How much longer than the timeout a connect that runs into its deadline may take. */
    static final long MARGIN_MS = 3000;

    /** When a row's connect ends: well before the deadline, or at it. */
    enum When { AT_ONCE, AT_THE_DEADLINE }

    /**
     * One connect: host and port, how it ends, and when. A row may end in
     * more than one way where the behaviour allows each, such as a look-up
     * that fails at once on one machine and on a slower one has not
     * answered by the deadline.
     */
    record Row(String label, String host, int port, List<String> expected, When when, boolean ipv6) {
        Row(String label, String host, int port, String expected, When when, boolean ipv6) {
            this(label, host, port, List.of(expected), when, ipv6);
        }

        @Override
        public String toString() {
            return label;
        }
    }

    static String badArgument(String detail) {
        return failure(BadArgumentException.class, "connect to server", detail);
    }

    static String timedOut(String detail) {
        return failure(TransportTimeoutException.class, "connect to server", detail + ", timeout " + TIMEOUT_SECONDS + " s");
    }

    /**
     * The rows, given a port refused on 127.0.0.1 and on ::1, and one that
     * listens on both (and never accepts: the connect completes in the
     * backlog).
     */
    static List<Row> rows(int refused, int refused6, int listening) {
        String legacy = ": hexadecimal and octal IPv4 forms are refused";
        return List.of(
                new Row("a refused port", "127.0.0.1", refused,
                        timedOut("connection refused: 127.0.0.1:" + refused), When.AT_THE_DEADLINE, false),
                new Row("a refused port, a bracketed IPv6 literal", "[::1]", refused6,
                        timedOut("connection refused: [::1]:" + refused6), When.AT_THE_DEADLINE, true),
                new Row("an unknown host", "nosuch.invalid", 5000,
                        List.of(timedOut("host not found: nosuch.invalid:5000"), timedOut("no answer: nosuch.invalid:5000")),
                        When.AT_THE_DEADLINE, false),
                new Row("port 99999", "127.0.0.1", 99999,
                        badArgument("port 99999 is out of range 0..65535"), When.AT_ONCE, false),
                new Row("port 65536", "127.0.0.1", 65536,
                        badArgument("port 65536 is out of range 0..65535"), When.AT_ONCE, false),
                new Row("port -1", "127.0.0.1", -1, badArgument("port -1 is out of range 0..65535"), When.AT_ONCE, false),
                new Row("port 99999 of an unknown host", "nosuch.invalid", 99999,
                        badArgument("port 99999 is out of range 0..65535"), When.AT_ONCE, false),
                new Row("a null host", null, listening,
                        failure(NullArgumentException.class, "connect to server", "host is null"), When.AT_ONCE, false),
                new Row("a hexadecimal part", "0x7f.0.0.1", listening, badArgument("0x7f.0.0.1" + legacy),
                        When.AT_ONCE, false),
                new Row("an octal part", "0177.0.0.1", listening, badArgument("0177.0.0.1" + legacy), When.AT_ONCE, false),
                new Row("a leading zero in the last part", "127.0.0.01", listening, badArgument("127.0.0.01" + legacy),
                        When.AT_ONCE, false),
                new Row("two parts", "127.1", listening, badArgument("127.1" + legacy), When.AT_ONCE, false),
                new Row("one number", "2130706433", listening, badArgument("2130706433" + legacy), When.AT_ONCE, false),
                new Row("dotted-quad decimal", "127.0.0.1", listening, "none", When.AT_ONCE, false),
                new Row("localhost", "localhost", listening, "none", When.AT_ONCE, false),
                new Row("the empty host", "", listening, "none", When.AT_ONCE, false),
                new Row("an IPv6 literal", "::1", listening, "none", When.AT_ONCE, true),
                new Row("a bracketed IPv6 literal", "[::1]", listening, "none", When.AT_ONCE, true));
    }

    /** The child JVM of a transport. */
    static final class Child {
        /**
         * {@code KIND REFUSED REFUSED6 LISTENING}: connects as each row says
         * and prints, per row, its label, how the connect ended and how long
         * it took in milliseconds, separated by tabs.
         */
        public static void main(String[] args) {
            Kind kind = Kind.valueOf(args[0]);
            int listening = Integer.parseInt(args[3]);
            List<Row> rows = rows(Integer.parseInt(args[1]), Integer.parseInt(args[2]), listening);
            // Loads the classes and the library, those of a failure and those
            // of a connect, so that no row pays for it: on an emulated JVM
            // that takes seconds.
            Checks.outcomeOf(() -> kind.client(null, 1));
            Checks.outcomeOf(() -> kind.client("127.0.0.1", listening).close());
            for (Row r : rows) {
                long start = System.nanoTime();
                String outcome = Checks.outcomeOf(() -> kind.client(r.host(), r.port()).close());
                long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                System.out.println(r.label() + "\t" + outcome + "\t" + ms);
            }
        }
    }

    /** How a row ended in a child, and how long it took. */
    record Result(String outcome, long ms) {}

    private static final Socket REFUSING = RawLink.refusingPort(RawLink.LOOPBACK);
    private static final Socket REFUSING6 = IPV6.available() ? RawLink.refusingPort(IPV6.LOOPBACK) : null;
    private static final List<ServerSocket> LISTENING = listenOnBoth();
    private static final Map<Kind, CompletableFuture<Map<String, Result>>> RESULTS = new EnumMap<>(Kind.class);

    /** What each transport's child printed, the children run side by side on first use. */
    static synchronized Map<String, Result> resultsOf(Kind kind) throws Exception {
        if (RESULTS.isEmpty()) {
            for (Kind k : Kind.values()) {
                RESULTS.put(k, CompletableFuture.supplyAsync(() -> runChild(k)));
            }
        }
        return RESULTS.get(kind).get();
    }

    static Map<String, Result> runChild(Kind kind) {
        try {
            ChildJvm.Output child = ChildJvm.run(Child.class, List.of(),
                    Map.of("TVR_JAVA_CONNECT_TIMEOUT", TIMEOUT_SECONDS), kind.name(),
                    Integer.toString(REFUSING.getLocalPort()),
                    Integer.toString(REFUSING6 == null ? 1 : REFUSING6.getLocalPort()),
                    Integer.toString(LISTENING.get(0).getLocalPort()));
            assertFalse(child.warned(), child.out());
            Map<String, Result> results = new HashMap<>();
            for (String line : child.out().lines().toList()) {
                String[] f = line.split("\t", -1);
                results.put(f[0], new Result(f[1], Long.parseLong(f[2])));
            }
            return results;
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    static Stream<Arguments> connects() {
        return RawLink.forEachKind(rows(REFUSING.getLocalPort(), REFUSING6 == null ? 1 : REFUSING6.getLocalPort(),
                LISTENING.get(0).getLocalPort()).stream());
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("connects")
    void aConnectEndsAsItsRowSays(Kind kind, Row r) throws Exception {
        assumeTrue(!r.ipv6() || IPV6.available(), "no IPv6 loopback");
        Result got = resultsOf(kind).get(r.label());
        String outcome = got == null ? "no line" : got.outcome();
        assertTrue(r.expected().contains(outcome), "expected " + String.join(" or ", r.expected()) + ", was " + outcome);
        long bound = r.when() == When.AT_ONCE ? AT_ONCE_MS : TIMEOUT_MS + MARGIN_MS;
        assertTrue(got.ms() < bound, "took " + got.ms() + " ms, more than " + bound);
    }

    /**
     * A look-up that never answers does not hold the caller past the
     * deadline, and the timeout says so. The JDK reads the hosts file that
     * jdk.net.hosts.file names instead of asking the system; a FIFO that no
     * one writes blocks that read for good. The native library asks the
     * system, which a test cannot stall so, so only javaTransport runs here
     * and below (the C++ tests stall the native one's resolver).
     */
    @Test
    void aLookUpThatNeverAnswersDoesNotHoldTheDeadline() throws Exception {
        String[] f = withAFifoForHostsFile(fifo -> connectByName(fifo, "1", "stalled.invalid", 5000));
        assertEquals(failure(TransportTimeoutException.class, "connect to server",
                "no answer: stalled.invalid:5000, timeout 1 s"), f[0]);
        assertTrue(Long.parseLong(f[1]) < 1000 + MARGIN_MS, "took " + f[1] + " ms");
    }

    /**
     * A look-up that answered, then one that never answers: at the deadline
     * the answer had stands as the cause. The child writes the FIFO once,
     * empty: the first look-up reads its end (the host is not found), each
     * later one waits for a writer that never comes. The child's JDK keeps
     * no negative answer, so each attempt looks up again.
     */
    @Test
    void anAnswerHadStandsWhenALaterLookUpNeverAnswers() throws Exception {
        String[] f = withAFifoForHostsFile(
                fifo -> connectByName(fifo, TIMEOUT_SECONDS, "stalled.invalid", 5000, ConnectByName.ANSWER_ONCE));
        assertEquals(timedOut("host not found: stalled.invalid:5000"), f[0]);
        assertTrue(Long.parseLong(f[1]) < TIMEOUT_MS + MARGIN_MS, "took " + f[1] + " ms");
    }

    /**
     * A connect refused, then one that gets no answer: at the deadline the
     * refusal stands as the cause. The name has two addresses: on the
     * first the port is refused, on the second it is silent (a listener
     * whose accept queue is full drops every SYN), and the second's wait
     * runs to the deadline.
     */
    @Test
    void aRefusalStandsWhenALaterConnectGetsNoAnswer() throws Exception {
        try (Socket refusing = new Socket(); ServerSocket silent = new ServerSocket()) {
            InetAddress second = InetAddress.getByAddress(new byte[] {127, 0, 0, 2});
            refusing.bind(new InetSocketAddress(RawLink.LOOPBACK, 0));
            int port = refusing.getLocalPort();
            try {
                silent.bind(new InetSocketAddress(second, port), 1);
            } catch (IOException e) {
                assumeTrue(false, "127.0.0.2:" + port + " cannot listen: " + e);
            }
            List<Socket> fillers = new ArrayList<>();
            try {
                assumeTrue(fillAcceptQueue(silent, fillers), "this kernel answers connects to a full accept queue");
                Path dir = Files.createTempDirectory("hosts");
                Path hosts = dir.resolve("hosts");
                try {
                    Files.writeString(hosts, "127.0.0.1 two.invalid\n127.0.0.2 two.invalid\n");
                    String[] f = connectByName(hosts, TIMEOUT_SECONDS, "two.invalid", port);
                    assertEquals(timedOut("connection refused: two.invalid:" + port), f[0]);
                    assertTrue(Long.parseLong(f[1]) < TIMEOUT_MS + MARGIN_MS, "took " + f[1] + " ms");
                } finally {
                    Files.deleteIfExists(hosts);
                    Files.delete(dir);
                }
            } finally {
                for (Socket filler : fillers) {
                    filler.close();
                }
            }
        }
    }

    /**
     * Connects to listener until a connect gets no answer within 300 ms,
     * keeping the connects that completed; false when that does not come.
     */
    static boolean fillAcceptQueue(ServerSocket listener, List<Socket> fillers) throws IOException {
        for (int i = 0; i < 8; i++) {
            Socket s = new Socket();
            try {
                s.connect(listener.getLocalSocketAddress(), 300);
            } catch (SocketTimeoutException e) {
                s.close();
                return true;
            }
            fillers.add(s);
        }
        return false;
    }

    /** A test given the path of a FIFO, made for it and deleted after. */
    interface WithFifo {
        String[] run(Path fifo) throws Exception;
    }

    static String[] withAFifoForHostsFile(WithFifo test) throws Exception {
        Path dir = Files.createTempDirectory("hosts");
        Path fifo = dir.resolve("hosts");
        try {
            Process mkfifo = new ProcessBuilder("mkfifo", fifo.toString()).inheritIO().start();
            assumeTrue(mkfifo.waitFor() == 0, "mkfifo failed");
            return test.run(fifo);
        } finally {
            Files.deleteIfExists(fifo);
            Files.delete(dir);
        }
    }

    /** What ConnectByName prints with hostsFile as its hosts file: the outcome, and the time in ms. */
    static String[] connectByName(Path hostsFile, String timeoutSeconds, String host, int port, String... more)
            throws Exception {
        List<String> args = new ArrayList<>(List.of(host, Integer.toString(port)));
        args.addAll(List.of(more));
        ChildJvm.Output child = ChildJvm.run(ConnectByName.class, List.of("-Djdk.net.hosts.file=" + hostsFile),
                Map.of("TVR_JAVA_CONNECT_TIMEOUT", timeoutSeconds), args.toArray(String[]::new));
        assertFalse(child.warned(), child.out());
        String[] f = child.out().trim().split("\t", -1);
        assertEquals(2, f.length, child.out());
        return f;
    }

    /**
     * The child of the look-up tests: {@code HOST PORT [ANSWER_ONCE]}
     * connects javaTransport to HOST and PORT, and prints how the connect
     * ended and how long it took, in ms. With {@link #ANSWER_ONCE} the
     * hosts file (a FIFO) is found empty by the first look-up and by no
     * other.
     */
    static final class ConnectByName {
        static final String ANSWER_ONCE = "answer once";

        public static void main(String[] args) throws IOException {
            if (List.of(args).contains(ANSWER_ONCE)) {
                // Read when the first look-up is made, not before.
                Security.setProperty("networkaddress.cache.negative.ttl", "0");
                Path hosts = Path.of(System.getProperty("jdk.net.hosts.file"));
                Thread writer = new Thread(() -> {
                    // Opening waits for the first reader; the close ends its file.
                    try (OutputStream out = Files.newOutputStream(hosts)) {
                        out.flush();
                    } catch (IOException e) {
                        throw new UncheckedIOException(e);
                    }
                }, "hosts file, written once");
                writer.setDaemon(true);
                writer.start();
            }
            // The classes of a connect loaded first, as in Child: a numeric
            // host, which reads no hosts file.
            try (ServerSocket s = new ServerSocket(0, 50, RawLink.LOOPBACK)) {
                javaTransport.openConnection("127.0.0.1", s.getLocalPort()).close();
            }
            String host = args[0];
            int port = Integer.parseInt(args[1]);
            long start = System.nanoTime();
            String outcome = Checks.outcomeOf(() -> javaTransport.openConnection(host, port).close());
            System.out.println(outcome + "\t" + TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start));
        }
    }

    @AfterAll
    static void release() throws IOException {
        REFUSING.close();
        if (REFUSING6 != null) {
            REFUSING6.close();
        }
        for (ServerSocket s : LISTENING) {
            s.close();
        }
    }

    /** Whether this machine has an IPv6 loopback, ::1. */
    static final class IPV6 {
        static final InetAddress LOOPBACK = loopback();

        static boolean available() {
            return LOOPBACK != null;
        }

        private static InetAddress loopback() {
            try (ServerSocket s = new ServerSocket()) {
                InetAddress a = InetAddress.getByAddress(new byte[] {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
                s.bind(new InetSocketAddress(a, 0));
                return a;
            } catch (IOException e) {
                return null;
            }
        }
    }

    /** Listening sockets on one port, on 127.0.0.1 and, where there is one, on ::1. */
    private static List<ServerSocket> listenOnBoth() {
        try {
            for (int tries = 0; ; tries++) {
                ServerSocket v4 = new ServerSocket(0, 50, RawLink.LOOPBACK);
                if (!IPV6.available()) {
                    return List.of(v4);
                }
                try {
                    ServerSocket v6 = new ServerSocket(v4.getLocalPort(), 50, IPV6.LOOPBACK);
                    return List.of(v4, v6);
                } catch (IOException e) {
                    v4.close();
                    if (tries == 10) {
                        throw e;
                    }
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
