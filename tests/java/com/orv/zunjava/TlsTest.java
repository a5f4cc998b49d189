package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyPairGenerator;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Stream;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * TLS's own cases, over both transports in both roles and across them: the
 * handshakes a transport refuses and the reason it gives, a server that
 * goes on serving after a refused peer, a client whose server speaks no
 * TLS, a receive timeout in the middle of a record, the settings' files
 * checked before anything connects, and interop with openssl s_server and
 * s_client. The values, bulk, close and timeout tables run over TLS as one
 * more socket kind (RawLink.Over.TLS).
 */
class TlsTest {
    static final double CONNECT_S = TlsFiles.HANDSHAKE_S;
    static final String HANDSHAKE = "TLS handshake";

    /** The pairs that can speak TLS, as (server kind, client kind). */
    static Stream<Kind[]> pairs() {
        return Stream.of(Kind.values()).filter(Kind::hasTls)
                .flatMap(s -> Stream.of(Kind.values()).filter(Kind::hasTls).map(c -> new Kind[] {s, c}));
    }

    /**
     * A handshake that one end refuses: the server's settings, the client's
     * settings and the host it connects to; the client's failure, given the
     * server's kind (the alert a server sends is its library's choice);
     * whether the same server then serves a good client.
     */
    record Refusal(String label, TlsSettings server, TlsSettings client, String host,
            Function<Kind, List<String>> clientFailure, boolean serverGoesOn) {
        @Override
        public String toString() {
            return label;
        }
    }

    static String tls(String detail) {
        return failure(TlsException.class, HANDSHAKE, detail);
    }

    /** The client's failure, whatever the server's kind. */
    static Function<Kind, List<String>> always(String detail) {
        return k -> List.of(tls(detail));
    }

    static Stream<Refusal> refusals() {
        return Stream.of(
                new Refusal("a server of another CA", TlsFiles.as("rogue"), TlsFiles.trusting(), "127.0.0.1",
                        always("certificate verify failed: unable to get local issuer certificate"), false),
                // The native server sends its CA with its certificate, the Java one its certificate alone.
                new Refusal("a client trusting another CA", TlsFiles.as("server"),
                        TlsSettings.trusting(TlsFiles.file("other-ca.pem")), "127.0.0.1",
                        k -> List.of(tls("certificate verify failed: " + (k == Kind.NATIVE
                                ? "self-signed certificate in certificate chain"
                                : "unable to get local issuer certificate"))), true),
                new Refusal("an expired server certificate", TlsFiles.as("expired"), TlsFiles.trusting(),
                        "127.0.0.1", always("certificate verify failed: certificate has expired"), false),
                new Refusal("a certificate for db2, connecting to 127.0.0.1", TlsFiles.as("db2"),
                        TlsFiles.trusting(), "127.0.0.1",
                        always("hostname mismatch: expected 127.0.0.1, certificate for db2"), false),
                new Refusal("a certificate for db2, verifying db1", TlsFiles.as("db2"),
                        TlsFiles.trusting().withServerName("db1"), "127.0.0.1",
                        always("hostname mismatch: expected db1, certificate for db2"), false),
                new Refusal("a certificate for localhost, verifying db2", TlsFiles.as("server"),
                        TlsFiles.trusting().withServerName("db2"), "127.0.0.1",
                        always("hostname mismatch: expected db2, certificate for localhost, 127.0.0.1, "
                                + "0:0:0:0:0:0:0:1"),
                        true),
                new Refusal("a required client certificate missing", TlsFiles.as("server").requiringClientCertificate(),
                        // OpenSSL sends "certificate required", as RFC 8446 has it, and so does JSSE in 17.0.21;
                        // 17.0.15's sends "bad certificate".
                        TlsFiles.trusting(), "127.0.0.1",
                        k -> k == Kind.JAVA
                                ? List.of(tls("the peer refused the handshake: certificate required"),
                                        tls("the peer refused the handshake: bad certificate"))
                                : List.of(tls("the peer refused the handshake: certificate required")), true));
    }

    static Stream<Arguments> refusalsOverPairs() {
        return refusals().flatMap(r -> pairs().map(p -> Arguments.of(p[0], p[1], r)));
    }

    /**
     * The client's open (or, over TLS 1.3, where a client learns that its
     * certificate was refused only after its handshake, its first receive)
     * fails with the reason; the server closes that peer and goes on
     * waiting, and serves the good client that comes next.
     */
    @ParameterizedTest(name = "[server {0}, client {1}] {2}")
    @MethodSource("refusalsOverPairs")
    void aRefusedHandshakeSaysWhy(Kind serverKind, Kind clientKind, Refusal r) throws Exception {
        try (Transport server = serverKind.tlsServer("127.0.0.1", 0, r.server())) {
            InsideCall accept = InsideCall.start("accept", p -> {
                server.waitForConnection();
                return null;
            });
            String outcome = outcomeOf(() -> {
                try (Transport client = clientKind.tlsClient(r.host(), server.getPort(), CONNECT_S, r.client())) {
                    client.recvInt();
                }
            });
            List<String> expected = r.clientFailure().apply(serverKind);
            assertTrue(expected.contains(outcome), "expected one of " + expected + ", was " + outcome);
            assertFalse(accept.done(), () -> "the server's accept ended: " + accept.outcome());
            if (r.serverGoesOn()) {
                assertServes(server, clientKind.tlsClient("127.0.0.1", server.getPort(), CONNECT_S,
                        TlsFiles.as("client")), accept);
            }
        }
    }

    /** A value each way between a server whose accept is under way and a client connected to it. */
    static void assertServes(Transport server, Transport client, InsideCall accept) throws Exception {
        try (client) {
            accept.value();
            client.sendInt(41);
            client.sendFlush();
            assertEquals(41, server.recvInt());
            server.sendInt(42);
            server.sendFlush();
            assertEquals(42, client.recvInt());
        }
    }

    /** What a peer that is not a TLS client does before the good client comes. */
    enum NotTls {
        PLAINTEXT("a plaintext client") {
            @Override
            void act(Socket s) throws IOException {
                // A message of the wire as a plain client sends it: a call with an int.
                s.getOutputStream().write(new byte[] {1, 0, 0, 0, 7});
                s.getOutputStream().flush();
            }
        },
        SILENT("a peer that sends nothing") {
            @Override
            void act(Socket s) {}
        },
        GONE("a peer that closes at once") {
            @Override
            void act(Socket s) throws IOException {
                s.close();
            }
        };

        final String label;

        NotTls(String label) {
            this.label = label;
        }

        abstract void act(Socket s) throws IOException;

        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Arguments> notTlsPeers() {
        return Stream.of(NotTls.values()).flatMap(n -> pairs().map(p -> Arguments.of(p[0], p[1], n)));
    }

    /**
     * A peer that does not speak TLS neither stops nor holds up a TLS
     * server: the good client that comes next, while it is still connected,
     * is served (long before the 10 s a silent peer's handshake has).
     */
    @ParameterizedTest(name = "[server {0}, client {1}] {2}, then a good client")
    @MethodSource("notTlsPeers")
    void aServerServesAGoodClientAfterAPeerThatIsNotTls(Kind serverKind, Kind clientKind, NotTls peer)
            throws Exception {
        try (Transport server = serverKind.tlsServer("127.0.0.1", 0, TlsFiles.as("server"));
                Socket plain = new Socket()) {
            InsideCall accept = InsideCall.start("accept", p -> {
                server.waitForConnection();
                return null;
            });
            plain.connect(new InetSocketAddress(RawLink.LOOPBACK, server.getPort()), RawLink.TIMEOUT_MS);
            peer.act(plain);
            long start = System.nanoTime();
            assertServes(server, clientKind.tlsClient("127.0.0.1", server.getPort(), CONNECT_S, TlsFiles.trusting()),
                    accept);
            // A peer held up would wait out the silent one's 10 s.
            assertTrue(System.nanoTime() - start < TimeUnit.MILLISECONDS.toNanos(9500), "held up by the other peer");
            if (peer == NotTls.PLAINTEXT) {
                // Refused: the server closed it.
                plain.setSoTimeout(RawLink.TIMEOUT_MS);
                assertEquals(-1, drain(plain.getInputStream()));
            }
        }
    }

    /** Reads to the end; -1 then, or -2 for a reset. */
    static int drain(InputStream in) throws IOException {
        byte[] chunk = new byte[4096];
        try {
            while (in.read(chunk) >= 0) {
                // the server's alert
            }
            return -1;
        } catch (java.net.SocketException e) {
            return -2;
        }
    }

    /**
     * The child of {@link #eachRefusedPeerIsOneTraceLine}: a TLS server of
     * the kind its argument names, requiring a client certificate, refuses a
     * client without one and a plaintext one, then serves a good client;
     * prints "done".
     */
    public static void main(String[] args) throws Exception {
        Kind kind = Kind.valueOf(args[0]);
        try (Transport server = kind.tlsServer("127.0.0.1", 0, TlsFiles.as("server").requiringClientCertificate())) {
            java.util.concurrent.FutureTask<Integer> accept = new java.util.concurrent.FutureTask<>(() -> {
                server.waitForConnection();
                return server.recvInt();
            });
            Thread t = new Thread(accept, "accept");
            t.setDaemon(true);
            t.start();
            outcomeOf(() -> {
                try (Transport client = Kind.JAVA.tlsClient("127.0.0.1", server.getPort(), CONNECT_S,
                        TlsFiles.trusting())) {
                    client.recvInt();
                }
            });
            try (Socket plain = new Socket(RawLink.LOOPBACK, server.getPort())) {
                NotTls.PLAINTEXT.act(plain);
                plain.setSoTimeout(RawLink.TIMEOUT_MS);
                drain(plain.getInputStream());
            }
            try (Transport good = Kind.JAVA.tlsClient("127.0.0.1", server.getPort(), CONNECT_S,
                    TlsFiles.as("client"))) {
                good.sendInt(41);
                good.sendFlush();
                System.out.println(accept.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS) == 41 ? "done" : "failed");
            }
        }
    }

    /** With DUMPIT, each peer a TLS server refuses is one trace line that says why, on both transports. */
    @ParameterizedTest(name = "[{0}]")
    @MethodSource("tlsKinds")
    void eachRefusedPeerIsOneTraceLine(Kind kind) throws Exception {
        ChildJvm.Output child = ChildJvm.run(TlsTest.class, List.of(),
                java.util.Map.of("DUMPIT", "1", "ZUNJAVA_TEST_TLS_DIR", TlsFiles.DIR.toString()), kind.name());
        assertEquals("done", child.out().trim());
        List<String> refused = new String(child.err(), StandardCharsets.UTF_8).lines()
                .filter(l -> l.startsWith("server-side connection: refused")).sorted().toList();
        assertEquals(List.of(
                "server-side connection: refused a peer whose TLS handshake failed: peer did not return a certificate",
                "server-side connection: refused a peer whose TLS handshake failed: the peer does not speak TLS"),
                refused);
    }

    static Stream<Arguments> tlsKindsAndPlainPeers() {
        return pairs().map(p -> Arguments.of(p[1], p[0]));
    }

    /**
     * A TLS client whose server speaks no TLS, and so answers nothing (a
     * plain transport waits for a message), fails within its connect
     * deadline, and says so.
     */
    @ParameterizedTest(name = "[client {0}] to a plain {1} server")
    @MethodSource("tlsKindsAndPlainPeers")
    void aTlsClientOfAPlainServerFailsWithinItsDeadline(Kind clientKind, Kind serverKind) throws Exception {
        Transport server = serverKind.server();
        try {
            InsideCall accept = InsideCall.start("accept", p -> {
                server.waitForConnection();
                server.recvMessage();
                return null;
            });
            long start = System.nanoTime();
            String outcome = outcomeOf(
                    () -> clientKind.tlsClient("127.0.0.1", server.getPort(), 0.5, TlsFiles.trusting()).close());
            long took = System.nanoTime() - start;
            assertEquals(tls("no TLS answer from 127.0.0.1:" + server.getPort() + ", timeout 0.5 s"), outcome);
            assertTrue(took >= TimeUnit.MILLISECONDS.toNanos(490) && took < TimeUnit.SECONDS.toNanos(30),
                    "took " + took / 1_000_000 + " ms");
            server.close();
            accept.outcome();
        } finally {
            server.close();
        }
    }

    // ---- a receive timeout in the middle of a record ----

    /**
     * A plain socket whose writes can be held: while held, each write sends
     * its first half and waits to be let go before the rest, so a TLS
     * socket over it sends a record in two parts.
     */
    static final class HeldSocket extends Socket {
        private volatile CountDownLatch hold;
        private OutputStream out;

        /** Set once a held write has sent its first half. */
        private final CountDownLatch halfSent = new CountDownLatch(1);

        void holdNextWrite() {
            hold = new CountDownLatch(1);
        }

        /** Waits until the held write has sent its first half. */
        void awaitHeld() throws InterruptedException {
            assertTrue(halfSent.await(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS), "the write was not held");
        }

        void letGo() {
            CountDownLatch h = hold;
            if (h != null) {
                h.countDown();
            }
            held.countDown();
        }

        /** The latch of the write held now, or last. */
        private volatile CountDownLatch held = new CountDownLatch(0);

        @Override
        public synchronized OutputStream getOutputStream() throws IOException {
            if (out == null) {
                OutputStream plain = super.getOutputStream();
                out = new OutputStream() {
                    @Override
                    public void write(int b) throws IOException {
                        write(new byte[] {(byte) b}, 0, 1);
                    }

                    @Override
                    public void write(byte[] b, int off, int len) throws IOException {
                        CountDownLatch h = hold;
                        if (h == null || len < 2) {
                            plain.write(b, off, len);
                            return;
                        }
                        hold = null;
                        held = h;
                        plain.write(b, off, len / 2);
                        plain.flush();
                        halfSent.countDown();
                        try {
                            h.await();
                        } catch (InterruptedException e) {
                            throw new IOException(e);
                        }
                        plain.write(b, off + len / 2, len - len / 2);
                    }

                    @Override
                    public void flush() throws IOException {
                        plain.flush();
                    }
                };
            }
            return out;
        }
    }

    /** A server socket whose accepted sockets are HeldSockets. */
    static final class HeldServerSocket extends ServerSocket {
        HeldServerSocket() throws IOException {
            super(0, 50, RawLink.LOOPBACK);
        }

        @Override
        public Socket accept() throws IOException {
            HeldSocket s = new HeldSocket();
            implAccept(s);
            return s;
        }
    }

    /**
     * The peer (the JDK's TLS, over a HeldSocket) sends a record of two
     * values in two parts; the transport's receive runs out of time while
     * it has the first part, and the next receives get both values whole.
     */
    @ParameterizedTest(name = "[{0}, {1}]")
    @MethodSource("kindsAndRoles")
    void aTimeoutInTheMiddleOfARecordLosesNothing(Kind kind, Role role) throws Exception {
        SSLContext peerTls = TlsFiles.peerContext(role == Role.CLIENT ? "server" : null, "ca.pem");
        HeldSocket plain;
        SSLSocket peer;
        Transport t;
        if (role == Role.CLIENT) {
            try (HeldServerSocket listener = new HeldServerSocket()) {
                listener.setSoTimeout(RawLink.TIMEOUT_MS);
                InsideCall open = InsideCall.start("open",
                        p -> kind.tlsClient("127.0.0.1", listener.getLocalPort(), CONNECT_S, TlsFiles.trusting()));
                plain = (HeldSocket) listener.accept();
                peer = (SSLSocket) peerTls.getSocketFactory().createSocket(plain, null, plain.getPort(), true);
                peer.setUseClientMode(false);
                peer.startHandshake();
                t = (Transport) open.value();
            }
        } else {
            t = kind.tlsServer("127.0.0.1", 0, TlsFiles.as("server"));
            InsideCall accept = InsideCall.start("accept", p -> {
                t.waitForConnection();
                return null;
            });
            plain = new HeldSocket();
            plain.connect(new InetSocketAddress(RawLink.LOOPBACK, t.getPort()), RawLink.TIMEOUT_MS);
            peer = (SSLSocket) peerTls.getSocketFactory().createSocket(plain, "localhost", t.getPort(), true);
            peer.startHandshake();
            accept.value();
        }
        try (t; peer) {
            t.setReceiveTimeout(0.2);
            plain.holdNextWrite();
            InsideCall send = InsideCall.start("peer", p -> {
                peer.getOutputStream().write(ByteBuffer.allocate(12).putInt(0x01020304).putLong(-5).array());
                return null;
            });
            String timedOut;
            try {
                plain.awaitHeld();
                timedOut = outcomeOf(t::recvInt);
            } finally {
                plain.letGo();
            }
            send.value();
            assertEquals(failure(TransportTimeoutException.class, "recvInt", "no whole value within 0.2 s"), timedOut);
            assertEquals(0x01020304, t.recvInt());
            assertEquals(-5, t.recvLong());
        }
    }

    static Stream<Arguments> kindsAndRoles() {
        return RawLink.kindsAndRoles().filter(a -> ((Kind) a.get()[0]).hasTls());
    }

    // ---- the settings' files ----

    static Path scratch;

    @BeforeAll
    static void makeBadFiles() throws Exception {
        scratch = Files.createTempDirectory("zunjava-tls");
        Files.writeString(scratch.resolve("garbled.pem"),
                "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n");
        // A PKCS#8 key of neither kind: Ed25519.
        byte[] ed = KeyPairGenerator.getInstance("Ed25519").generateKeyPair().getPrivate().getEncoded();
        Files.writeString(scratch.resolve("ed25519-key.pem"), "-----BEGIN PRIVATE KEY-----\n"
                + Base64.getMimeEncoder().encodeToString(ed) + "\n-----END PRIVATE KEY-----\n");
    }

    @AfterAll
    static void removeBadFiles() throws IOException {
        RawLink.removeAll(scratch);
    }

    /** Settings whose files are wrong, and the detail that says how. */
    record BadFiles(String label, Function<Path, TlsSettings> settings, Function<Path, String> detail) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Path cert(String name) {
        return TlsFiles.file(name);
    }

    static Stream<BadFiles> badFiles() {
        return Stream.of(
                new BadFiles("no such CA file", d -> TlsSettings.trusting(d.resolve("none.pem"))
                        .withIdentity(cert("server.pem"), cert("server-key.pem")),
                        d -> d.resolve("none.pem") + ": cannot read: No such file or directory"),
                new BadFiles("a key file as the CA file", d -> TlsSettings.trusting(cert("server-key.pem"))
                        .withIdentity(cert("server.pem"), cert("server-key.pem")),
                        d -> cert("server-key.pem") + ": no PEM certificate in it"),
                new BadFiles("a garbled certificate", d -> TlsSettings.trusting(cert("ca.pem"))
                        .withIdentity(d.resolve("garbled.pem"), cert("server-key.pem")),
                        d -> d.resolve("garbled.pem") + ": not a PEM certificate: "),
                new BadFiles("a certificate as the key file", d -> TlsSettings.trusting(cert("ca.pem"))
                        .withIdentity(cert("server.pem"), cert("server.pem")),
                        d -> cert("server.pem") + ": no PKCS#8 private key in it (BEGIN PRIVATE KEY)"),
                new BadFiles("an Ed25519 key", d -> TlsSettings.trusting(cert("ca.pem"))
                        .withIdentity(cert("server.pem"), d.resolve("ed25519-key.pem")),
                        d -> d.resolve("ed25519-key.pem") + ": not an RSA or EC private key"),
                new BadFiles("another certificate's key", d -> TlsSettings.trusting(cert("ca.pem"))
                        .withIdentity(cert("server.pem"), cert("client-key.pem")),
                        d -> cert("client-key.pem") + ": the key does not match the certificate"));
    }

    static Stream<Arguments> badFilesOverKinds() {
        return badFiles().flatMap(b -> Stream.of(Kind.values()).filter(Kind::hasTls).map(k -> Arguments.of(k, b)));
    }

    /**
     * Both opens refuse the settings before they connect or listen:
     * BadArgumentException, labelled "TLS settings", the file and what is
     * wrong with it. The client's open refuses them with nothing to connect
     * to, within no time of its deadline.
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("badFilesOverKinds")
    void badFilesAreRefusedBeforeAnyConnect(Kind kind, BadFiles b) {
        String expected = "BadArgumentException [TLS settings] " + b.detail().apply(scratch);
        for (String outcome : List.of(outcomeOf(() -> kind.tlsServer("127.0.0.1", 0, b.settings().apply(scratch))),
                outcomeOf(() -> kind.tlsClient("127.0.0.1", 1, 60, b.settings().apply(scratch))))) {
            assertTrue(outcome.startsWith(expected) && outcome.endsWith("(C++ exception occurred: xportXBadArgument)"),
                    outcome);
        }
    }

    @ParameterizedTest(name = "[{0}]")
    @MethodSource("tlsKinds")
    void aServerNeedsAnIdentityAndAnOpenSettings(Kind kind) {
        assertEquals(failure(BadArgumentException.class, "TLS settings",
                "a TLS server needs a certificate and key (withIdentity)"),
                outcomeOf(() -> kind.tlsServer("127.0.0.1", 0, TlsFiles.trusting())));
        assertEquals(failure(NullArgumentException.class, "openServer", "the TLS settings are null"),
                outcomeOf(() -> kind.tlsServer("127.0.0.1", 0, null)));
        assertEquals(failure(NullArgumentException.class, "connect to server", "the TLS settings are null"),
                outcomeOf(() -> kind.tlsClient("127.0.0.1", 1, 1, null)));
    }

    static Stream<Kind> tlsKinds() {
        return Stream.of(Kind.values()).filter(Kind::hasTls);
    }

    // ---- interop with openssl ----

    /** The values the interop cases send, and their bytes on the wire. */
    static void sendValues(Transport t) {
        t.sendCall();
        t.sendInt(0x01020304);
        t.sendString("héllo");
        t.sendReal(2.5);
        t.sendOptInt(null);
        t.sendLong(-2);
        t.sendFlush();
    }

    static byte[] valuesOnTheWire() {
        byte[] text = "héllo".getBytes(StandardCharsets.UTF_8);
        ByteBuffer b = ByteBuffer.allocate(1 + 4 + 2 + text.length + 8 + 1 + 8);
        b.put((byte) 1).putInt(0x01020304).putShort((short) text.length).put(text);
        b.order(ByteOrder.LITTLE_ENDIAN).putDouble(2.5).order(ByteOrder.BIG_ENDIAN);
        b.put((byte) 1).putLong(-2);
        return b.array();
    }

    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, RawLink.LOOPBACK)) {
            return s.getLocalPort();
        }
    }

    static byte[] readAll(InputStream in) throws IOException {
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        in.transferTo(got);
        return got.toByteArray();
    }

    /**
     * openssl s_server as the server of a client of each kind, which
     * verifies its certificate: the bytes s_server prints are the values'
     * encoding, byte for byte.
     */
    @ParameterizedTest(name = "[{0}]")
    @MethodSource("tlsKinds")
    void opensslServerGetsTheWireBytes(Kind kind) throws Exception {
        int port = freePort();
        Process server = new ProcessBuilder("openssl", "s_server", "-quiet", "-naccept", "1", "-accept",
                "127.0.0.1:" + port, "-cert", cert("server.pem").toString(), "-key", cert("server-key.pem").toString())
                .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        try {
            // The connect is tried again until s_server listens.
            try (Transport t = kind.tlsClient("127.0.0.1", port, CONNECT_S, TlsFiles.trusting())) {
                sendValues(t);
            }
            assertTrue(server.waitFor(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS), "s_server did not end");
            assertEquals(Bytes.hex(valuesOnTheWire()), Bytes.hex(readAll(server.getInputStream())));
        } finally {
            server.destroyForcibly();
        }
    }

    /**
     * openssl s_client as the client of a server of each kind that requires
     * a client certificate: the server receives s_client's bytes as values,
     * and s_client prints the server's answer, byte for byte. The suite is
     * the first of s_client's, which the server lets pick.
     */
    @ParameterizedTest(name = "[{0}]")
    @MethodSource("tlsKinds")
    void opensslClientIsServed(Kind kind) throws Exception {
        try (Transport server = kind.tlsServer("127.0.0.1", 0, TlsFiles.as("server").requiringClientCertificate())) {
            List<String> command = new ArrayList<>(List.of("openssl", "s_client", "-quiet", "-connect",
                    "127.0.0.1:" + server.getPort(), "-CAfile", cert("ca.pem").toString(), "-verify_return_error",
                    "-verify_hostname", "localhost", "-cert", cert("client.pem").toString(), "-key",
                    cert("client-key.pem").toString(), "-ign_eof", "-brief", "-ciphersuites",
                    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"));
            Path said = Files.createTempFile("s_client", ".txt");
            Process client = new ProcessBuilder(command).redirectError(said.toFile()).start();
            try {
                InsideCall accept = InsideCall.start("accept", p -> {
                    server.waitForConnection();
                    return null;
                });
                try (OutputStream toClient = client.getOutputStream()) {
                    toClient.write(valuesOnTheWire());
                }
                accept.value();
                assertEquals(1, server.recvMessage());
                assertEquals(0x01020304, server.recvInt());
                assertEquals("héllo", server.recvString());
                assertEquals(2.5, server.recvReal());
                assertEquals(null, server.recvOptInt());
                assertEquals(-2, server.recvLong());
                sendValues(server);
                server.closeConnection();
                assertTrue(client.waitFor(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS), "s_client did not end");
                assertEquals(Bytes.hex(valuesOnTheWire()), Bytes.hex(readAll(client.getInputStream())));
                String summary = Files.readString(said);
                assertTrue(summary.contains("Ciphersuite: TLS_CHACHA20_POLY1305_SHA256"), summary);
            } finally {
                client.destroyForcibly();
                Files.deleteIfExists(said);
            }
        }
    }
}
