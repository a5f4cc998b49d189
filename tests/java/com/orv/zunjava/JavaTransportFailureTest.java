package com.orv.zunjava;

import static com.orv.zunjava.InteropSupport.failure;
import static com.orv.zunjava.InteropSupport.failureOf;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.orv.zunjava.InteropSupport.Kind;
import com.orv.zunjava.InteropSupport.Role;
import com.orv.zunjava.InteropSupport.Wired;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.io.UncheckedIOException;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The two transports fail alike: each case runs against both and must give
 * the same message, the one the native library gives.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class JavaTransportFailureTest {
    interface Scenario {
        /** The failure's message, "none" when there was none. */
        String run(Kind kind) throws Exception;
    }

    record Case(String label, Scenario scenario, String expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    interface Call {
        void run(Wired w) throws Exception;
    }

    /** The call on a client transport connected to a plain socket. */
    static Scenario onWired(Call call) {
        return kind -> {
            try (Wired w = Wired.open(kind, Role.CLIENT)) {
                return failureOf(() -> call.run(w));
            }
        };
    }

    static Stream<Case> cases() {
        String closed = failure("xportXConnectionClosed");
        String notConnected = failure("xportXNotConnected");
        return Stream.of(
                new Case("receive after the peer closed", onWired(w -> {
                    w.peer.close();
                    w.transport.recvInt();
                }), closed),
                new Case("recvMessage after the peer closed", onWired(w -> {
                    w.peer.close();
                    w.transport.recvMessage();
                }), closed),
                new Case("flush after the peer reset the connection", onWired(w -> {
                    w.peer.setSoLinger(true, 0);
                    w.peer.close();
                    // The reset reaches this side at its own pace: flush until it tells.
                    for (int i = 0; i < 200; i++) {
                        w.transport.sendInt(i);
                        w.transport.sendFlush();
                        Thread.sleep(5);
                    }
                }), closed),
                new Case("a handle this process never issued", onWired(w -> {
                    w.peer.getOutputStream().write(new byte[] {1, 2, 3, 4, 5, 6, 7, 8});
                    w.transport.recvClientObject();
                }), failure("zunjavaXUnknownHandle")),
                new Case("a string too long", onWired(w -> w.transport.sendString("a".repeat(65536))),
                        failure("xportXStringTooLong")),
                new Case("an optional string too long", onWired(w -> w.transport.sendOptString("\u0800".repeat(21846))),
                        failure("xportXStringTooLong")),
                new Case("connect with a null host", kind -> failureOf(() -> kind.client(null, 1)),
                        failure("zunjavaXNullArgument")),
                new Case("a server without a peer: recvInt", serverWithoutPeer(Transport::recvInt), notConnected),
                new Case("a server without a peer: recvMessage", serverWithoutPeer(Transport::recvMessage),
                        notConnected),
                new Case("a server without a peer: sendFlush", serverWithoutPeer(t -> {
                    t.sendInt(1);  // dropped, not refused
                    t.sendFlush();
                }), notConnected),
                new Case("a server without a peer: sends are dropped", serverWithoutPeer(t -> {
                    t.sendCall();
                    t.sendString("x");
                }), "none"),
                new Case("waitForConnection on a client", onWired(w -> w.transport.waitForConnection()), notConnected),
                new Case("closeConnection twice", onWired(w -> {
                    w.transport.closeConnection();
                    w.transport.closeConnection();
                }), notConnected),
                new Case("close after closeConnection", onWired(w -> {
                    w.transport.closeConnection();
                    w.transport.close();
                    w.transport.close();
                }), "none"),
                new Case("a refused connect is retried until the server listens", kind -> {
                    int port = freePort();
                    CompletableFuture<Transport> connecting =
                            CompletableFuture.supplyAsync(() -> kind.client("127.0.0.1", port));
                    Thread.sleep(200);
                    try (ServerSocket late = new ServerSocket()) {
                        late.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
                        late.setSoTimeout(InteropSupport.TIMEOUT_MS);
                        try (Socket accepted = late.accept();
                             Transport t = connecting.get(InteropSupport.TIMEOUT_MS, TimeUnit.MILLISECONDS)) {
                            return failureOf(() -> {
                                t.sendInt(5);
                                t.sendFlush();
                                accepted.setSoTimeout(InteropSupport.TIMEOUT_MS);
                                if (accepted.getInputStream().readNBytes(4)[3] != 5) {
                                    throw new AssertionError("not the bytes sent");
                                }
                            });
                        }
                    }
                }, "none"));
    }

    interface TransportCall {
        void run(Transport t) throws Exception;
    }

    static Scenario serverWithoutPeer(TransportCall call) {
        return kind -> {
            try (Transport t = kind.server()) {
                return failureOf(() -> call.run(t));
            }
        };
    }

    static Stream<Arguments> casesForBothKinds() {
        return cases().flatMap(c -> Stream.of(Kind.values()).map(k -> Arguments.of(c, k)));
    }

    @ParameterizedTest(name = "{0}, {1}")
    @MethodSource("casesForBothKinds")
    void failsWithTheSameMessage(Case c, Kind kind) throws Exception {
        assertEquals(c.expected(), c.scenario().run(kind));
    }

    /** Every operation of a closed transport, in both roles. */
    @ParameterizedTest
    @EnumSource(Kind.class)
    void everyCallAfterCloseIsRefused(Kind kind) throws Exception {
        Map<String, TransportCall> calls = new java.util.LinkedHashMap<>();
        calls.put("waitForConnection", Transport::waitForConnection);
        calls.put("getPort", Transport::getPort);
        calls.put("closeConnection", Transport::closeConnection);
        calls.put("obtainProxyPtr", t -> t.obtainProxyPtr(null, 1));
        calls.put("sendCall", Transport::sendCall);
        calls.put("sendReturn", Transport::sendReturn);
        calls.put("sendException", Transport::sendException);
        calls.put("sendNativeCall", Transport::sendNativeCall);
        calls.put("sendFlush", Transport::sendFlush);
        calls.put("sendBool", t -> t.sendBool(true));
        calls.put("sendByte", t -> t.sendByte((byte) 1));
        calls.put("sendShort", t -> t.sendShort((short) 1));
        calls.put("sendInt", t -> t.sendInt(1));
        calls.put("sendLong", t -> t.sendLong(1));
        calls.put("sendReal", t -> t.sendReal(1));
        calls.put("sendString", t -> t.sendString("a".repeat(70000)));
        calls.put("sendHandle", t -> t.sendHandle(1));
        calls.put("sendClientObject", t -> t.sendClientObject(new Object()));
        calls.put("sendOptBool", t -> t.sendOptBool(null));
        calls.put("sendOptByte", t -> t.sendOptByte(null));
        calls.put("sendOptShort", t -> t.sendOptShort(null));
        calls.put("sendOptInt", t -> t.sendOptInt(null));
        calls.put("sendOptReal", t -> t.sendOptReal(null));
        calls.put("sendOptString", t -> t.sendOptString(null));
        calls.put("recvMessage", Transport::recvMessage);
        calls.put("recvBool", Transport::recvBool);
        calls.put("recvByte", Transport::recvByte);
        calls.put("recvShort", Transport::recvShort);
        calls.put("recvInt", Transport::recvInt);
        calls.put("recvLong", Transport::recvLong);
        calls.put("recvReal", Transport::recvReal);
        calls.put("recvString", Transport::recvString);
        calls.put("recvHandle", Transport::recvHandle);
        calls.put("recvClientObject", Transport::recvClientObject);
        calls.put("recvOptBool", Transport::recvOptBool);
        calls.put("recvOptByte", Transport::recvOptByte);
        calls.put("recvOptShort", Transport::recvOptShort);
        calls.put("recvOptInt", Transport::recvOptInt);
        calls.put("recvOptReal", Transport::recvOptReal);
        calls.put("recvOptString", Transport::recvOptString);
        List<String> expected = new ArrayList<>();
        List<String> actual = new ArrayList<>();
        for (Role role : Role.values()) {
            try (Wired w = Wired.open(kind, role)) {
                w.transport.closeConnection();
                for (Map.Entry<String, TransportCall> call : calls.entrySet()) {
                    expected.add(role + " " + call.getKey() + ": " + failure("xportXNotConnected"));
                    actual.add(role + " " + call.getKey() + ": " + failureOf(() -> call.getValue().run(w.transport)));
                }
            }
        }
        assertEquals(expected, actual);
    }

    // ---- what the environment sets, in child JVMs ----

    /**
     * The child's side: {@code KIND connect PORT} or {@code KIND listen}
     * prints one line, "connected", "listening on 127.0.0.1" or the failure.
     */
    public static void main(String[] args) {
        Kind kind = Kind.valueOf(args[0]);
        System.out.println(failureOf(() -> {
            if (args[1].equals("connect")) {
                kind.client("127.0.0.1", Integer.parseInt(args[2])).close();
                System.out.print("connected, ");
            } else {
                try (Transport t = kind.server();
                     Socket s = new Socket()) {
                    s.connect(new InetSocketAddress("127.0.0.1", t.getPort()), InteropSupport.TIMEOUT_MS);
                    System.out.print("listening on 127.0.0.1, ");
                }
            }
        }));
    }

    static String inChild(Kind kind, Map<String, String> env, String... args) throws Exception {
        List<String> all = new ArrayList<>(List.of(kind.name()));
        all.addAll(List.of(args));
        return InteropSupport.runChild(JavaTransportFailureTest.class, List.of(), env, all.toArray(new String[0]))
                .out().trim();
    }

    static Stream<Arguments> environments() throws IOException {
        String refused = Integer.toString(REFUSING.getLocalPort());
        String listening = "listening on 127.0.0.1, none";
        return Stream.of(
                Arguments.of(Map.of("TVR_JAVA_CONNECT_TIMEOUT", "0.2"), List.of("connect", refused),
                        failure("xportXTimeout")),
                Arguments.of(Map.of("TVR_JAVA_CONNECT_TIMEOUT", " .25 seconds"), List.of("connect", refused),
                        failure("xportXTimeout")),
                Arguments.of(Map.of(), List.of("listen"), listening),
                Arguments.of(Map.of("TVR_JAVA_LISTEN_ADDRESS", ""), List.of("listen"), listening),
                Arguments.of(Map.of("TVR_JAVA_LISTEN_ADDRESS", "127.1"), List.of("listen"), listening),
                Arguments.of(Map.of("TVR_JAVA_LISTEN_ADDRESS", "0x7f.0.0.01"), List.of("listen"), listening),
                Arguments.of(Map.of("TVR_JAVA_LISTEN_ADDRESS", "localhost"), List.of("listen"),
                        failure("xportXListenFailed")),
                Arguments.of(Map.of("TVR_JAVA_LISTEN_ADDRESS", "127.0.0.256"), List.of("listen"),
                        failure("xportXListenFailed")),
                Arguments.of(Map.of("TVR_JAVA_LISTEN_ADDRESS", "127.0.0.1 "), List.of("listen"),
                        failure("xportXListenFailed")));
    }

    @ParameterizedTest(name = "{0} {1}")
    @MethodSource("environments")
    void theEnvironmentActsAlike(Map<String, String> env, List<String> args, String expected) throws Exception {
        for (Kind kind : Kind.values()) {
            assertEquals(expected, inChild(kind, env, args.toArray(new String[0])), kind.name());
        }
    }

    /** TVR_JAVA_CONNECT_TIMEOUT as the native library reads it (-1: no limit). */
    @Test
    void connectTimeoutText() {
        Object[][] table = {
            {null, 60_000_000L}, {"", 60_000_000L}, {"abc", 60_000_000L}, {"nan", 60_000_000L},
            {"inf", 60_000_000L}, {".", 60_000_000L}, {"e5", 60_000_000L}, {"2.5", 2_500_000L},
            {" \t2.5s", 2_500_000L}, {".5", 500_000L}, {"5.", 5_000_000L}, {"+2", 2_000_000L},
            {"1e", 1_000_000L}, {"1e-1", 100_000L}, {"3E2", 300_000_000L}, {"0.0000004", 0L},
            {"0", -1L}, {"-1", -1L}, {"1e-400", -1L}, {"3e9", -1L},
        };
        List<String> expected = new ArrayList<>();
        List<String> actual = new ArrayList<>();
        for (Object[] row : table) {
            expected.add(row[0] + " -> " + row[1]);
            actual.add(row[0] + " -> " + Settings.connectTimeoutMicros((String) row[0]));
        }
        assertEquals(expected, actual);
    }

    // A port nothing listens on, held for the whole run by a socket bound to
    // it and not listening, so that no test running beside this one takes it.
    private static final Socket REFUSING = bindRefusing();

    private static Socket bindRefusing() {
        try {
            Socket s = new Socket();
            s.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            return s;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }
}
