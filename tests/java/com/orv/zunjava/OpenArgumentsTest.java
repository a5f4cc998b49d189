package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.orv.zunjava.RawLink.Kind;
import java.io.IOException;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * What an open takes as arguments in place of the environment: a client's
 * connect timeout, a server's address and port. The same on both
 * transports: each row's outcome, and for a connect that runs into its
 * deadline a bound that says only that it held the timeout given and did
 * not hang.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class OpenArgumentsTest {
    private static final Socket REFUSING = RawLink.refusingPort(RawLink.LOOPBACK);
    private static final ServerSocket LISTENING = listening();

    private static ServerSocket listening() {
        try {
            return new ServerSocket(0, 50, RawLink.LOOPBACK);
        } catch (IOException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    @AfterAll
    static void release() throws IOException {
        REFUSING.close();
        LISTENING.close();
    }

    static String connectFailure(Class<? extends TransportException> kind, String detail) {
        return failure(kind, "connect to server", detail);
    }

    static String timeoutRule(String seconds) {
        return connectFailure(BadArgumentException.class, seconds + " seconds: a timeout is 0 (no limit) or more");
    }

    /**
     * One connect with a timeout argument, its outcomes (more than one where
     * the resolver may answer either way), and the least time it takes.
     */
    record Connect(String label, String host, int port, double seconds, List<String> expected, long atLeastMs) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Arguments> connects() {
        int refused = REFUSING.getLocalPort();
        int listening = LISTENING.getLocalPort();
        String legacy = ": hexadecimal and octal IPv4 forms are refused";
        return RawLink.forEachKind(Stream.of(
                new Connect("a timeout that passes", "127.0.0.1", refused, 0.3,
                        List.of(connectFailure(TransportTimeoutException.class,
                                "connection refused: 127.0.0.1:" + refused + ", timeout 0.3 s")), 300),
                new Connect("a name not found", "nosuch.invalid", 5000, 0.3, List.of(
                        connectFailure(TransportTimeoutException.class, "host not found: nosuch.invalid:5000, timeout 0.3 s"),
                        connectFailure(TransportTimeoutException.class, "no answer: nosuch.invalid:5000, timeout 0.3 s")),
                        300),
                new Connect("a timeout of 2 s", "127.0.0.1", listening, 2, List.of("none"), 0),
                new Connect("no limit", "localhost", listening, 0, List.of("none"), 0),
                new Connect("1e126, no limit", "127.0.0.1", listening, 1e126, List.of("none"), 0),
                new Connect("infinity, no limit", "127.0.0.1", listening, Double.POSITIVE_INFINITY, List.of("none"), 0),
                new Connect("-0.0, no limit", "127.0.0.1", listening, -0.0, List.of("none"), 0),
                new Connect("a negative timeout", "127.0.0.1", listening, -1, List.of(timeoutRule("-1")), 0),
                new Connect("a tiny negative timeout", "127.0.0.1", listening, -1e-7, List.of(timeoutRule("-1e-07")), 0),
                new Connect("NaN", "127.0.0.1", listening, Double.NaN, List.of(timeoutRule("nan")), 0),
                new Connect("minus infinity", "127.0.0.1", listening, Double.NEGATIVE_INFINITY,
                        List.of(timeoutRule("-inf")), 0),
                // The checks come in one order on both: host, timeout, port, form.
                new Connect("a null host and a bad timeout", null, listening, -1,
                        List.of(connectFailure(NullArgumentException.class, "host is null")), 0),
                new Connect("a bad timeout and a bad port", "127.0.0.1", 65536, -1, List.of(timeoutRule("-1")), 0),
                new Connect("port 65536", "127.0.0.1", 65536, 1,
                        List.of(connectFailure(BadArgumentException.class, "port 65536 is out of range 0..65535")), 0),
                new Connect("a legacy form", "127.1", listening, 1,
                        List.of(connectFailure(BadArgumentException.class, "127.1" + legacy)), 0)));
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("connects")
    void aConnectHoldsTheTimeoutItIsGiven(Kind kind, Connect c) {
        long start = System.nanoTime();
        String outcome = outcomeOf(() -> kind.client(c.host(), c.port(), c.seconds()).close());
        long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertTrue(c.expected().contains(outcome), "expected " + String.join(" or ", c.expected()) + ", was " + outcome);
        // The transport's clock counts whole microseconds: allow the one it drops.
        assertTrue(ms >= c.atLeastMs() - 1, "took " + ms + " ms, less than " + c.atLeastMs());
        assertTrue(ms < c.atLeastMs() + 5000, "took " + ms + " ms");
    }

    /** Whether a plain client reaches port at address within 5 s. */
    static boolean reaches(InetAddress address, int port) {
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress(address, port), RawLink.TIMEOUT_MS);
            return true;
        } catch (ConnectException e) {
            return false;
        } catch (IOException e) {
            throw new AssertionError(e);
        }
    }

    static InetAddress ipv6Loopback() throws IOException {
        return InetAddress.getByAddress(new byte[] {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    }

    static Stream<Arguments> addresses() {
        return RawLink.forEachKind(Stream.of("127.0.0.1", "localhost", ""));
    }

    /**
     * A server listens on the address it is given, on a port the system
     * chooses for 0, else on the port given.
     */
    @ParameterizedTest(name = "[{0}] \"{1}\"")
    @MethodSource("addresses")
    void aServerListensWhereItIsTold(Kind kind, String address) throws Exception {
        int port;
        try (Transport chosen = kind.server(address, 0)) {
            port = chosen.getPort();
            assertNotEquals(0, port);
            assertTrue(reaches(RawLink.LOOPBACK, port));
        }
        try (Transport given = kind.server(address, port)) {
            assertEquals(port, given.getPort());
            assertTrue(reaches(RawLink.LOOPBACK, port));
        }
    }

    @ParameterizedTest
    @EnumSource(Kind.class)
    void aServerOnAnIpv6AddressListensThereOnly(Kind kind) throws Exception {
        assumeTrue(ConnectFailureTest.IPV6.available(), "no IPv6 loopback");
        for (String address : List.of("::1", "[::1]")) {
            try (Transport t = kind.server(address, 0)) {
                assertTrue(reaches(ipv6Loopback(), t.getPort()), address);
                assertFalse(reaches(RawLink.LOOPBACK, t.getPort()), address);
            }
        }
    }

    /** A server open that fails, and its outcomes (more than one where the resolver may answer either way). */
    record Listen(String label, String address, int port, List<String> expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    static String listenFailure(Class<? extends TransportException> kind, String detail) {
        return failure(kind, "openServer", detail);
    }

    static Stream<Arguments> listens() {
        int taken = LISTENING.getLocalPort();
        return RawLink.forEachKind(Stream.of(
                new Listen("a null address", null, 0, List.of(listenFailure(NullArgumentException.class, "address is null"))),
                new Listen("port 65536", "127.0.0.1", 65536,
                        List.of(listenFailure(BadArgumentException.class, "port 65536 is out of range 0..65535"))),
                new Listen("port -1", "localhost", -1,
                        List.of(listenFailure(BadArgumentException.class, "port -1 is out of range 0..65535"))),
                new Listen("an octal part", "0177.0.0.1", 0, List.of(listenFailure(BadArgumentException.class,
                        "0177.0.0.1: hexadecimal and octal IPv4 forms are refused"))),
                new Listen("a name not found", "nosuch.invalid", 0, List.of(
                        listenFailure(ListenFailedException.class, "cannot listen on nosuch.invalid port 0: host not found"),
                        listenFailure(ListenFailedException.class, "cannot listen on nosuch.invalid port 0: no answer"))),
                new Listen("a port in use", "127.0.0.1", taken, List.of(listenFailure(ListenFailedException.class,
                        "cannot listen on 127.0.0.1 port " + taken + ": Address already in use"))),
                // A numeric address that is not this machine's (TEST-NET-1).
                new Listen("an address not here", "192.0.2.1", 0, List.of(listenFailure(ListenFailedException.class,
                        "cannot listen on 192.0.2.1 port 0: Cannot assign requested address")))));
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("listens")
    void aServerThatCannotListenSaysWhy(Kind kind, Listen c) {
        String outcome = outcomeOf(() -> kind.server(c.address(), c.port()).close());
        assertTrue(c.expected().contains(outcome), "expected " + String.join(" or ", c.expected()) + ", was " + outcome);
    }

    /** Transports hands the arguments on to the transport it chooses. */
    @ParameterizedTest
    @EnumSource(Kind.class)
    void transportsPassesTheArgumentsOn(Kind kind) throws Exception {
        String before = System.getProperty(Transports.PROPERTY);
        System.setProperty(Transports.PROPERTY, kind.name().toLowerCase(java.util.Locale.ROOT));
        try (Transport server = Transports.openServer("localhost", 0);
             Transport client = Transports.openConnection("localhost", server.getPort(), 5)) {
            Class<?> expected = kind == Kind.NATIVE ? NativeTransport.class : javaTransport.class;
            assertEquals(expected, server.getClass());
            assertEquals(expected, client.getClass());
            server.waitForConnection();
            client.sendInt(7);
            client.sendFlush();
            assertEquals(7, server.recvInt());
            assertEquals(timeoutRule("-2"), outcomeOf(() -> Transports.openConnection("localhost", 1, -2)));
        } finally {
            if (before == null) {
                System.clearProperty(Transports.PROPERTY);
            } else {
                System.setProperty(Transports.PROPERTY, before);
            }
        }
    }

    /**
     * The child of the trace test: {@code KIND HOW PORT} connects to PORT as
     * HOW says ("env": the timeout of TVR_JAVA_CONNECT_TIMEOUT, "argument":
     * one of 5 s) and prints how the connect ended.
     */
    public static void main(String[] args) {
        Kind kind = Kind.valueOf(args[0]);
        int port = Integer.parseInt(args[2]);
        boolean env = args[1].equals("env");
        System.out.println(outcomeOf(
                () -> (env ? kind.client("127.0.0.1", port) : kind.client("127.0.0.1", port, 5)).close()));
    }

    /** A child's environment and way to connect, and the trace lines it writes. */
    record Traced(boolean dumpit, String timeout, String how, List<String> lines) {
        @Override
        public String toString() {
            return (dumpit ? "DUMPIT, " : "") + "TVR_JAVA_CONNECT_TIMEOUT=" + timeout + ", " + how;
        }
    }

    static Stream<Arguments> traced() {
        String soon = "connect to server: TVR_JAVA_CONNECT_TIMEOUT \"soon\" is not a number; the timeout is 60 s";
        return RawLink.forEachKind(Stream.of(
                new Traced(true, "soon", "env", List.of(soon)),
                new Traced(true, "", "env",
                        List.of("connect to server: TVR_JAVA_CONNECT_TIMEOUT \"\" is not a number; the timeout is 60 s")),
                new Traced(true, "2.5 s", "env", List.of()),
                // The variable is not read when the timeout is given.
                new Traced(true, "soon", "argument", List.of()),
                new Traced(false, "soon", "env", List.of())));
    }

    /**
     * With DUMPIT set, a TVR_JAVA_CONNECT_TIMEOUT that gives no number is one
     * trace line, the same on both transports, and the connect goes on with
     * the default.
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("traced")
    void anUnreadConnectTimeoutIsOneTraceLine(Kind kind, Traced c) throws Exception {
        Map<String, String> env = c.dumpit() ? Map.of("DUMPIT", "1", "TVR_JAVA_CONNECT_TIMEOUT", c.timeout())
                : Map.of("TVR_JAVA_CONNECT_TIMEOUT", c.timeout());
        ChildJvm.Output child = ChildJvm.run(OpenArgumentsTest.class, List.of(), env, kind.name(), c.how(),
                Integer.toString(LISTENING.getLocalPort()));
        assertFalse(child.warned(), child.out());
        assertEquals("none", child.out().trim());
        assertEquals(c.lines(), new String(child.err(), StandardCharsets.UTF_8).lines().toList());
    }
}
