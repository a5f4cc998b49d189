package com.orv.zunjava;

import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.failureOf;
import static com.orv.zunjava.Checks.method;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.io.UncheckedIOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Every failure reaches Java as the TransportException of its kind, the same
 * on both transports: the class, the label, the detail, and the message the
 * native library gives.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class FailureTest {
    record Op(String label, byte[] before, Action action) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Op op(String label, Action action, int... before) {
        return new Op(label, bytes(before), action);
    }

    /** Every receive, plain and optional. */
    static Stream<Op> receives() {
        return Stream.of(
                op("recvMessage", Transport::recvMessage),
                op("recvBool", Transport::recvBool),
                op("recvByte", Transport::recvByte),
                op("recvShort", Transport::recvShort),
                op("recvInt", Transport::recvInt),
                op("recvLong", Transport::recvLong),
                op("recvReal", Transport::recvReal),
                op("recvString", Transport::recvString),
                op("recvHandle", Transport::recvHandle),
                op("recvClientObject", Transport::recvClientObject),
                op("recvOptBool", Transport::recvOptBool),
                op("recvOptByte", Transport::recvOptByte),
                op("recvOptShort", Transport::recvOptShort),
                op("recvOptInt", Transport::recvOptInt),
                op("recvOptReal", Transport::recvOptReal),
                op("recvOptString", Transport::recvOptString));
    }

    // ---- the peer closes ----

    static Stream<Arguments> receivesCutShort() {
        return RawLink.forEachKindAndRole(Stream.concat(receives(), Stream.of(
                op("recvShort after 1 of 2 bytes", Transport::recvShort, 0x12),
                op("recvInt after 2 of 4 bytes", Transport::recvInt, 0x00, 0x00),
                op("recvLong after 7 of 8 bytes", Transport::recvLong, 1, 2, 3, 4, 5, 6, 7),
                op("recvReal after 3 of 8 bytes", Transport::recvReal, 0, 0, 0),
                op("recvHandle after the high half", Transport::recvHandle, 0, 0, 0, 1),
                op("recvString after half the count", Transport::recvString, 0x00),
                op("recvString after 2 of 5 bytes", Transport::recvString, 0x00, 0x05, 0x61, 0x62),
                op("recvOptInt after the flag", Transport::recvOptInt, 0x00),
                op("recvOptString after 1 of 3 bytes", Transport::recvOptString, 0x00, 0x00, 0x03, 0x61))));
    }

    /** The receive throws; so does the next one, a single byte, at once: the end is final. */
    @ParameterizedTest(name = "[{0}, {1}] {2}")
    @MethodSource("receivesCutShort")
    void receiveAfterThePeerClosedThrows(Kind kind, Role role, Op c) throws Exception {
        try (RawLink link = RawLink.open(kind, role)) {
            link.write(c.before());
            link.peer.close();
            String closed = "the peer closed the connection";
            assertEquals(failure(ConnectionClosedException.class, method(c.label()), closed),
                    outcomeOf(() -> c.action().run(link.transport)));
            assertEquals(failure(ConnectionClosedException.class, "recvByte", closed),
                    outcomeOf(link.transport::recvByte));
        }
    }

    // ---- the transport is closed ----

    static Stream<Arguments> everyCall() {
        return RawLink.forEachKindAndRole(calls());
    }

    /** Every call of a transport, sends and receives of every kind among them. */
    static Stream<Op> calls() {
        Object o = new Object();
        return Stream.concat(Stream.of(
                op("waitForConnection", Transport::waitForConnection),
                op("getPort", Transport::getPort),
                op("setReceiveTimeout", t -> t.setReceiveTimeout(1)),
                op("getReceiveTimeout", Transport::getReceiveTimeout),
                op("releaseHandle", t -> t.releaseHandle(1)),
                op("obtainProxyPtr", t -> t.obtainProxyPtr(o, 1)),
                op("obtainProxyPtr(null)", t -> t.obtainProxyPtr(null, 1)),
                op("sendCall", Transport::sendCall),
                op("sendReturn", Transport::sendReturn),
                op("sendException", Transport::sendException),
                op("sendNativeCall", Transport::sendNativeCall),
                op("sendObtainProxyRef", Transport::sendObtainProxyRef),
                op("sendRemoveProxyRef", Transport::sendRemoveProxyRef),
                op("sendShutdown", Transport::sendShutdown),
                op("sendFlush", Transport::sendFlush),
                op("sendBool", t -> t.sendBool(true)),
                op("sendByte", t -> t.sendByte((byte) 1)),
                op("sendShort", t -> t.sendShort((short) 1)),
                op("sendInt", t -> t.sendInt(1)),
                op("sendLong", t -> t.sendLong(1)),
                op("sendReal", t -> t.sendReal(1)),
                op("sendString", t -> t.sendString("x")),
                op("sendString(null)", t -> t.sendString(null)),
                op("sendString too long", t -> t.sendString("a".repeat(70000))),
                op("sendHandle", t -> t.sendHandle(1)),
                op("sendClientObject", t -> t.sendClientObject(o)),
                op("sendOptBool", t -> t.sendOptBool(Boolean.TRUE)),
                op("sendOptBool(null)", t -> t.sendOptBool(null)),
                op("sendOptByte", t -> t.sendOptByte((byte) 1)),
                op("sendOptByte(null)", t -> t.sendOptByte(null)),
                op("sendOptShort", t -> t.sendOptShort((short) 1)),
                op("sendOptShort(null)", t -> t.sendOptShort(null)),
                op("sendOptInt", t -> t.sendOptInt(1)),
                op("sendOptInt(null)", t -> t.sendOptInt(null)),
                op("sendOptReal", t -> t.sendOptReal(1.0)),
                op("sendOptReal(null)", t -> t.sendOptReal(null)),
                op("sendOptString", t -> t.sendOptString("x")),
                op("sendOptString(null)", t -> t.sendOptString(null)),
                op("sendBytes", t -> t.sendBytes(new byte[1], 0, 1)),
                op("sendShorts", t -> t.sendShorts(new short[1], 0, 1)),
                op("sendInts", t -> t.sendInts(new int[1], 0, 1)),
                op("sendInts of none", t -> t.sendInts(new int[1], 0, 0)),
                op("sendInts(null), the transport before the array", t -> t.sendInts(null, 0, 1)),
                op("sendLongs", t -> t.sendLongs(new long[1], 0, 1)),
                op("sendReals", t -> t.sendReals(new double[1], 0, 1)),
                op("recvBytes", t -> t.recvBytes(new byte[1], 0, 1)),
                op("recvShorts", t -> t.recvShorts(new short[1], 0, 1)),
                op("recvInts", t -> t.recvInts(new int[1], 0, 1)),
                op("recvInts of none", t -> t.recvInts(new int[1], 0, 0)),
                op("recvInts with a bad range, the transport before the array", t -> t.recvInts(new int[1], 2, 1)),
                op("recvLongs", t -> t.recvLongs(new long[1], 0, 1)),
                op("recvReals", t -> t.recvReals(new double[1], 0, 1))), receives());
    }

    /** Closed either way, the transport refuses the call, and a close after it does nothing. */
    @ParameterizedTest(name = "[{0}, {1}] {2}")
    @MethodSource("everyCall")
    void everyCallAfterCloseIsRefused(Kind kind, Role role, Op c) throws Exception {
        Map<String, Action> closings = Map.of("close", Transport::close, "closeConnection", Transport::closeConnection);
        for (Map.Entry<String, Action> closing : closings.entrySet()) {
            try (RawLink link = RawLink.open(kind, role)) {
                closing.getValue().run(link.transport);
                String after = "after " + closing.getKey();
                assertEquals(failure(NotConnectedException.class, method(c.label()), "the transport is closed"),
                        outcomeOf(() -> c.action().run(link.transport)), after);
                assertEquals("none", failureOf(link.transport::closeConnection), after);
                assertEquals("none", failureOf(link.transport::close), after);
            }
        }
    }

    // ---- a server before its peer ----

    static Stream<Arguments> sendsBeforeAPeer() {
        return RawLink.forEachKind(calls().filter(c -> c.label().startsWith("send") || c.label().startsWith("obtain")));
    }

    /**
     * A send of any kind on a server that no peer has connected to yet is
     * refused at once, and keeps nothing: the peer that connects next gets
     * only what is sent after it did.
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("sendsBeforeAPeer")
    void everySendBeforeAPeerIsRefusedAndKeepsNothing(Kind kind, Op c) throws Exception {
        try (Transport t = kind.server();
             Socket peer = new Socket()) {
            assertEquals(failure(NotConnectedException.class, method(c.label()), "the transport has no connection"),
                    outcomeOf(() -> c.action().run(t)));
            peer.connect(new InetSocketAddress(RawLink.LOOPBACK, t.getPort()), RawLink.TIMEOUT_MS);
            peer.setSoTimeout(RawLink.TIMEOUT_MS);
            t.waitForConnection();
            t.sendInt(7);
            t.sendFlush();
            t.closeConnection();
            Bytes.assertBytes(Bytes.ints(7), peer.getInputStream().readAllBytes());
        }
    }

    // ---- scenarios ----

    interface Scenario {
        /** The failure as {@link Checks#outcomeOf} writes it, "none" when there was none. */
        String run(Kind kind) throws Exception;
    }

    record Case(String label, Scenario scenario, String expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    interface LinkCall {
        void run(RawLink link) throws Exception;
    }

    /** The call on a client transport connected to a plain socket. */
    static Scenario onLink(LinkCall call) {
        return kind -> {
            try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
                return outcomeOf(() -> call.run(link));
            }
        };
    }

    /** The call on a server transport that no peer has connected to. */
    static Scenario serverWithoutPeer(Action call) {
        return kind -> {
            try (Transport t = kind.server()) {
                return outcomeOf(() -> call.run(t));
            }
        };
    }

    static Stream<Arguments> scenarios() {
        String noConnection = "the transport has no connection";
        return RawLink.forEachKind(Stream.of(
                new Case("flush after the peer reset the connection", onLink(link -> {
                    link.peer.setSoLinger(true, 0);
                    link.peer.close();
                    // The reset reaches this side at its own pace: flush until it tells.
                    for (int i = 0; i < 200; i++) {
                        link.transport.sendInt(i);
                        link.transport.sendFlush();
                        Thread.sleep(5);
                    }
                }), failure(ConnectionClosedException.class, "sendFlush", "Connection reset by peer")),
                new Case("a handle this process never issued", onLink(link -> {
                    link.write(bytes(1, 2, 3, 4, 5, 6, 7, 8));
                    link.transport.recvClientObject();
                }), failure(UnknownHandleException.class, "recvClientObject",
                        "0x102030405060708: not a reference this process sent")),
                new Case("an optional string too long",
                        onLink(link -> link.transport.sendOptString("\u0800".repeat(21846))),
                        failure(StringTooLongException.class, "sendOptString",
                                "a string of 65538 bytes; at most 65535 fit")),
                new Case("connect with a null host, a server listening", kind -> {
                    try (ServerSocket listener = new ServerSocket(0, 50, RawLink.LOOPBACK)) {
                        return outcomeOf(() -> kind.client(null, listener.getLocalPort()));
                    }
                }, failure(NullArgumentException.class, "connect to server", "host is null")),
                new Case("a server without a peer: recvInt", serverWithoutPeer(Transport::recvInt),
                        failure(NotConnectedException.class, "recvInt", noConnection)),
                new Case("a server without a peer: recvMessage", serverWithoutPeer(Transport::recvMessage),
                        failure(NotConnectedException.class, "recvMessage", noConnection)),
                new Case("a server without a peer: sendFlush", serverWithoutPeer(Transport::sendFlush),
                        failure(NotConnectedException.class, "sendFlush", noConnection)),
                new Case("a server without a peer: recvInts", serverWithoutPeer(t -> t.recvInts(new int[2], 0, 2)),
                        failure(NotConnectedException.class, "recvInts", noConnection)),
                new Case("waitForConnection on a client", onLink(link -> link.transport.waitForConnection()),
                        failure(NotConnectedException.class, "server-side connection", "not listening")),
                new Case("closeConnection twice", onLink(link -> {
                    link.transport.closeConnection();
                    link.transport.closeConnection();
                }), "none"),
                new Case("close after closeConnection", onLink(link -> {
                    link.transport.closeConnection();
                    link.transport.close();
                    link.transport.close();
                }), "none"),
                new Case("a refused connect is retried until the server listens",
                        FailureTest::connectOnceListening, "none")));
    }

    /**
     * A client connects to a port that refuses it until, a moment later, a
     * server listens there; then sends a value the server gets. How that
     * ends: "none", or the failure.
     */
    static String connectOnceListening(Kind kind) throws Exception {
        // Bound and not listening until the server listens: no other
        // socket takes the port meanwhile, not even the client's own
        // end of one of its attempts, which would connect to itself.
        Socket holder = RawLink.refusingPort(RawLink.LOOPBACK);
        int port = holder.getLocalPort();
        CompletableFuture<Transport> connecting = CompletableFuture.supplyAsync(() -> kind.client("127.0.0.1", port));
        Thread.sleep(200);
        try (ServerSocket late = new ServerSocket()) {
            holder.close();
            late.bind(new InetSocketAddress(RawLink.LOOPBACK, port));
            late.setSoTimeout(RawLink.TIMEOUT_MS);
            try (Socket accepted = late.accept();
                 Transport t = connecting.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS)) {
                return outcomeOf(() -> {
                    t.sendInt(5);
                    t.sendFlush();
                    accepted.setSoTimeout(RawLink.TIMEOUT_MS);
                    if (accepted.getInputStream().readNBytes(4)[3] != 5) {
                        throw new AssertionError("not the bytes sent");
                    }
                });
            }
        } catch (SocketTimeoutException e) {
            return "no connect came: " + outcomeOf(() -> connecting.getNow(null));
        }
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("scenarios")
    void failsTheSameWay(Kind kind, Case c) throws Exception {
        assertEquals(c.expected(), c.scenario().run(kind));
    }

    // ---- the message ----

    /** A call on a client transport connected to a plain socket, and the message of its failure. */
    record Said(String label, LinkCall call, String message) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Arguments> messages() {
        String p = "C++ exception occurred: ";
        return RawLink.forEachKind(Stream.of(
                new Said("recvInt after the peer closed", link -> {
                    link.peer.close();
                    link.transport.recvInt();
                }, p + "xportXConnectionClosed (recvInt: the peer closed the connection)"),
                new Said("recvInt out of time", link -> {
                    link.transport.setReceiveTimeout(0.05);
                    link.transport.recvInt();
                }, p + "xportXTimeout (recvInt: no whole value within 0.05 s)"),
                new Said("recvMessage out of time", link -> {
                    link.transport.setReceiveTimeout(0.05);
                    link.transport.recvMessage();
                }, p + "xportXTimeout (receiving a message: no message within 0.05 s)"),
                new Said("setReceiveTimeout(-1)", link -> link.transport.setReceiveTimeout(-1),
                        p + "xportXBadArgument (setReceiveTimeout: -1 seconds: a timeout is 0 (no limit) or more)"),
                new Said("sendString too long", link -> link.transport.sendString("a".repeat(70000)),
                        p + "xportXStringTooLong (sendString: a string of 70000 bytes; at most 65535 fit)"),
                new Said("sendInt after close", link -> {
                    link.transport.closeConnection();
                    link.transport.sendInt(1);
                }, p + "xportXNotConnected (sendInt: the transport is closed)"),
                new Said("a handle this process never issued", link -> {
                    link.write(bytes(1, 2, 3, 4, 5, 6, 7, 8));
                    link.transport.recvClientObject();
                }, p + "zunjavaXUnknownHandle (recvClientObject: 0x102030405060708: not a reference this process sent)")));
    }

    /**
     * The message is the failure text, then what failed and why in
     * parentheses, so that a stack trace or a log line shows the cause; the
     * failure text stays as it was.
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("messages")
    void theMessageSaysWhatFailedAndWhy(Kind kind, Said c) throws Exception {
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            TransportException e = null;
            try {
                c.call().run(link);
            } catch (TransportException thrown) {
                e = thrown;
            }
            assertEquals(c.message(), e == null ? "none" : e.getMessage());
            assertEquals(c.message().substring(0, c.message().indexOf(" (")), e.getFailureText());
        }
    }

    // ---- what the environment sets, in child JVMs ----

    /**
     * The child's side: {@code KIND connect PORT}, {@code KIND listen} or
     * {@code KIND connect-late} prints one line, "connected", "listening on
     * 127.0.0.1", "connected once listening" or the failure;
     * {@code KIND connect-trace PORT} the first line of the failure's stack
     * trace.
     */
    public static void main(String[] args) throws Exception {
        Kind kind = Kind.valueOf(args[0]);
        if (args[1].equals("connect-late")) {
            System.out.println("connected once listening, " + connectOnceListening(kind));
            return;
        }
        if (args[1].equals("connect-trace")) {
            try {
                kind.client("127.0.0.1", Integer.parseInt(args[2])).close();
                System.out.println("connected");
            } catch (TransportException e) {
                StringWriter trace = new StringWriter();
                e.printStackTrace(new PrintWriter(trace));
                System.out.println(trace.toString().lines().findFirst().orElse(""));
            }
            return;
        }
        System.out.println(outcomeOf(() -> {
            if (args[1].equals("connect")) {
                kind.client("127.0.0.1", Integer.parseInt(args[2])).close();
                System.out.print("connected, ");
            } else {
                try (Transport t = kind.server();
                     Socket s = new Socket()) {
                    s.connect(new InetSocketAddress("127.0.0.1", t.getPort()), RawLink.TIMEOUT_MS);
                    System.out.print("listening on 127.0.0.1, ");
                }
            }
        }));
    }

    /** The child's environment, its arguments after the kind, and the line it prints. */
    record Setting(Map<String, String> env, List<String> args, String expected) {
        @Override
        public String toString() {
            return env + " " + args;
        }
    }

    static Stream<Arguments> environments() {
        String refused = Integer.toString(REFUSING.getLocalPort());
        String listening = Integer.toString(LISTENING.getLocalPort());
        String listeningHere = "listening on 127.0.0.1, none";
        String refusedFor = "connection refused: 127.0.0.1:" + refused + ", timeout ";
        return RawLink.forEachKind(Stream.of(
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "0.2"), List.of("connect", refused),
                        failure(TransportTimeoutException.class, "connect to server", refusedFor + "0.2 s")),
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "0.3"), List.of("connect", refused),
                        failure(TransportTimeoutException.class, "connect to server", refusedFor + "0.3 s")),
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", " .25 seconds"), List.of("connect", refused),
                        failure(TransportTimeoutException.class, "connect to server", refusedFor + "0.25 s")),
                // The first line of the stack trace names the cause.
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "0.2"), List.of("connect-trace", refused),
                        TransportTimeoutException.class.getName() + ": C++ exception occurred: xportXTimeout ("
                                + "connect to server: " + refusedFor + "0.2 s)"),
                // Not a number: the default, far longer than the connect takes.
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "junk"), List.of("connect", listening),
                        "connected, none"),
                // 2147483647 s or more is no limit, as is 1e126, which stands
                // for none: a refused connect is tried again until it gets through.
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "2147483647"), List.of("connect-late"),
                        "connected once listening, none"),
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "3e9"), List.of("connect-late"),
                        "connected once listening, none"),
                new Setting(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "1e126"), List.of("connect-late"),
                        "connected once listening, none"),
                new Setting(Map.of(), List.of("listen"), listeningHere),
                new Setting(Map.of("TVR_JAVA_LISTEN_ADDRESS", ""), List.of("listen"), listeningHere),
                // A name is looked up, and the forms a connect refuses are refused.
                new Setting(Map.of("TVR_JAVA_LISTEN_ADDRESS", "localhost"), List.of("listen"), listeningHere),
                new Setting(Map.of("TVR_JAVA_LISTEN_ADDRESS", "127.1"), List.of("listen"),
                        failure(BadArgumentException.class, "openServer",
                                "127.1: hexadecimal and octal IPv4 forms are refused")),
                new Setting(Map.of("TVR_JAVA_LISTEN_ADDRESS", "0x7f.0.0.01"), List.of("listen"),
                        failure(BadArgumentException.class, "openServer",
                                "0x7f.0.0.01: hexadecimal and octal IPv4 forms are refused")),
                // A numeric address that is not this machine's (TEST-NET-1).
                new Setting(Map.of("TVR_JAVA_LISTEN_ADDRESS", "192.0.2.1"), List.of("listen"),
                        failure(ListenFailedException.class, "openServer",
                                "cannot listen on 192.0.2.1 port 0: Cannot assign requested address"))));
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("environments")
    void theEnvironmentActsAlike(Kind kind, Setting c) throws Exception {
        String[] args = Stream.concat(Stream.of(kind.name()), c.args().stream()).toArray(String[]::new);
        ChildJvm.Output child = ChildJvm.run(FailureTest.class, List.of(), c.env(), args);
        assertEquals(c.expected(), child.out().trim());
        assertFalse(child.warned(), child.out());
    }

    /** The static method of NativeTransport that the native library calls to report a failure. */
    static Method callback(String name, Class<?>... parameters) throws NoSuchMethodException {
        Method m = NativeTransport.class.getDeclaredMethod(name, parameters);
        m.setAccessible(true);
        return m;
    }

    /**
     * How the library's report of a failure becomes the exception: the kept
     * label and detail (UTF-8) go with the next failure of this thread only;
     * a text of no known type stays a plain TransportException, with no
     * label or detail, even when a context came before it.
     */
    @Test
    void aFailureTakesTheContextKeptForItAndNoOther() throws Exception {
        Method context = callback("failureContext", byte[].class, byte[].class);
        Method abort = callback("abortMsg", byte[].class);
        Function<String, String> report = text -> {
            try {
                abort.invoke(null, (Object) text.getBytes(StandardCharsets.UTF_8));
                return "returned";
            } catch (InvocationTargetException e) {
                return e.getCause() instanceof TransportException
                        ? Checks.describe((TransportException) e.getCause()) : e.getCause().toString();
            } catch (IllegalAccessException e) {
                throw new AssertionError(e);
            }
        };
        Checks.ThrowingRunnable keep = () -> context.invoke(null, "recvInt".getBytes(StandardCharsets.UTF_8),
                "d\u00E9tail".getBytes(StandardCharsets.UTF_8));
        keep.run();
        assertEquals(failure(TransportTimeoutException.class, "recvInt", "d\u00E9tail"),
                report.apply(failure("xportXTimeout")));
        assertEquals(failure(TransportTimeoutException.class, "", ""), report.apply(failure("xportXTimeout")),
                "a second failure without a context of its own");
        keep.run();
        assertEquals("TransportException []  (Unknown C++ exception occurred)",
                report.apply("Unknown C++ exception occurred"));
        assertEquals(failure(NotConnectedException.class, "", ""), report.apply(failure("xportXNotConnected")),
                "after an unknown failure");
        keep.run();
        assertEquals("TransportException []  (C++ exception occurred: xportXSomethingElse)",
                report.apply(failure("xportXSomethingElse")));
        keep.run();
        CompletableFuture<String> elsewhere = CompletableFuture.supplyAsync(() -> report.apply(failure("xportXTimeout")));
        assertEquals(failure(TransportTimeoutException.class, "", ""), elsewhere.get(), "on another thread");
        assertEquals(failure(TransportTimeoutException.class, "recvInt", "d\u00E9tail"),
                report.apply(failure("xportXTimeout")));
    }

    /**
     * The message of each form of report: the label and the detail, either
     * alone when the other is empty, or nothing but the failure text when
     * both are, or when the text is of no known type.
     */
    @Test
    void theMessageHasAFormForEachPartGiven() throws Exception {
        Method context = callback("failureContext", byte[].class, byte[].class);
        Method abort = callback("abortMsg", byte[].class);
        String timeout = failure("xportXTimeout");
        String unknown = "Unknown C++ exception occurred";
        Checks.assertRows(new Object[][] {
            {List.of(timeout, "recvInt", "d\u00E9tail"), timeout + " (recvInt: d\u00E9tail)"},
            {List.of(timeout, "recvInt", ""), timeout + " (recvInt)"},
            {List.of(timeout, "", "d\u00E9tail"), timeout + " (d\u00E9tail)"},
            {List.of(timeout, "", ""), timeout},
            {List.of(unknown, "recvInt", "d\u00E9tail"), unknown},
        }, (List<String> r) -> {
            try {
                context.invoke(null, r.get(1).getBytes(StandardCharsets.UTF_8), r.get(2).getBytes(StandardCharsets.UTF_8));
                abort.invoke(null, (Object) r.get(0).getBytes(StandardCharsets.UTF_8));
                return "returned";
            } catch (InvocationTargetException e) {
                return e.getCause() instanceof TransportException t
                        ? t.getMessage() + (t.getFailureText().equals(r.get(0)) ? "" : ", text " + t.getFailureText())
                        : e.getCause().toString();
            } catch (IllegalAccessException e) {
                throw new AssertionError(e);
            }
        });
    }

    /** TVR_JAVA_CONNECT_TIMEOUT as the native library reads it (-1: no limit). */
    @Test
    void connectTimeoutText() {
        Checks.assertRows(new Object[][] {
            {null, 60_000_000L}, {"", 60_000_000L}, {"abc", 60_000_000L}, {"nan", 60_000_000L},
            {"inf", 60_000_000L}, {".", 60_000_000L}, {"e5", 60_000_000L}, {"2.5", 2_500_000L},
            {" \t2.5s", 2_500_000L}, {".5", 500_000L}, {"5.", 5_000_000L}, {"+2", 2_000_000L},
            {"1e", 1_000_000L}, {"1e-1", 100_000L}, {"3E2", 300_000_000L}, {"0.0000004", 0L},
            {"0", -1L}, {"-1", -1L}, {"1e-400", -1L}, {"2147483646.5", 2_147_483_646_500_000L},
            {"2147483647", -1L}, {"3e9", -1L}, {"1e126", -1L},
        }, (String text) -> Settings.connectTimeoutMicros(text));
    }

    // Ports held for the whole run, so that no test running beside this one
    // takes them: one by a socket bound to it and not listening, where a
    // connect is refused; one listening, never accepting, where a connect
    // completes in the backlog.
    private static final Socket REFUSING = RawLink.refusingPort(RawLink.LOOPBACK);
    private static final ServerSocket LISTENING = listen();

    private static ServerSocket listen() {
        try {
            return new ServerSocket(0, 50, RawLink.LOOPBACK);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
