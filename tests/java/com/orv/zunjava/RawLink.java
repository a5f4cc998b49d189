package com.orv.zunjava;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.function.BiFunction;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.stream.Stream;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLSocket;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.provider.Arguments;

/**
 * The transport under test, of either kind and in either role, connected
 * over loopback TCP, a local socket, or TLS, to a plain socket held by the
 * test (over TLS a TLS socket of the JDK's), which reads and writes the
 * exact bytes. Reads on the plain socket time
 * out, so a missing byte fails the test instead of hanging it.
 */
final class RawLink implements AutoCloseable {
    /** The two implementations of Transport, opened the way each opens. */
    enum Kind {
        NATIVE(NativeTransport::nativeOpenConnection, NativeTransport::nativeOpenConnection,
                () -> NativeTransport.nativeOpenNew(false), NativeTransport::nativeOpenServer,
                NativeTransport::nativeOpenLocalConnection, NativeTransport::nativeOpenLocalServer,
                NativeTransport::nativeOpenConnection, NativeTransport::nativeOpenServer),
        JAVA(javaTransport::openConnection, javaTransport::openConnection, () -> javaTransport.openNew(false),
                javaTransport::openServer, javaTransport::openLocalConnection, javaTransport::openLocalServer,
                javaTransport::openConnection, javaTransport::openServer);

        /** An open of a client within a timeout given in seconds. */
        interface TimedClient {
            Transport open(String host, int port, double seconds);
        }

        /** An open of a TLS client within a timeout given in seconds. */
        interface TlsClient {
            Transport open(String host, int port, double seconds, TlsSettings tls);
        }

        /** An open of a TLS server. */
        interface TlsServer {
            Transport open(String address, int port, TlsSettings tls);
        }

        /** Null when the kind has no TLS. */
        private final TlsClient tlsClient;
        private final TlsServer tlsServer;

        private final BiFunction<String, Integer, Transport> client;
        private final TimedClient timedClient;
        private final Supplier<Transport> server;
        private final BiFunction<String, Integer, Transport> serverAt;
        private final Function<String, Transport> localClient;
        private final Function<String, Transport> localServer;

        Kind(BiFunction<String, Integer, Transport> client, TimedClient timedClient, Supplier<Transport> server,
                BiFunction<String, Integer, Transport> serverAt, Function<String, Transport> localClient,
                Function<String, Transport> localServer, TlsClient tlsClient, TlsServer tlsServer) {
            this.tlsClient = tlsClient;
            this.tlsServer = tlsServer;
            this.client = client;
            this.timedClient = timedClient;
            this.server = server;
            this.serverAt = serverAt;
            this.localClient = localClient;
            this.localServer = localServer;
        }

        Transport client(String host, int port) {
            return client.apply(host, port);
        }

        /** A client within the connect timeout given, not the environment's. */
        Transport client(String host, int port, double seconds) {
            return timedClient.open(host, port, seconds);
        }

        Transport server() {
            return server.get();
        }

        /** A server on the address and port given, not the environment's. */
        Transport server(String address, int port) {
            return serverAt.apply(address, port);
        }

        Transport localClient(String path) {
            return localClient.apply(path);
        }

        Transport localServer(String path) {
            return localServer.apply(path);
        }

        boolean hasTls() {
            return tlsClient != null;
        }

        /** A TLS client within the connect timeout given. */
        Transport tlsClient(String host, int port, double seconds, TlsSettings tls) {
            return tlsClient.open(host, port, seconds, tls);
        }

        /** A TLS server on the address and port given. */
        Transport tlsServer(String address, int port, TlsSettings tls) {
            return tlsServer.open(address, port, tls);
        }

        /**
         * A server over a socket of that kind: on 127.0.0.1 and a free
         * port (TLS: with the test server's certificate), or at path.
         */
        Transport server(Over over, String path) {
            switch (over) {
                case TCP:
                    return server();
                case LOCAL:
                    return localServer(path);
                default:
                    return tlsServer("127.0.0.1", 0, TlsFiles.as("server"));
            }
        }

        /** A client of a server that {@link #server(Over, String)} opened (TLS: trusting the test CA). */
        Transport client(Over over, int port, String path) {
            switch (over) {
                case TCP:
                    return client("127.0.0.1", port);
                case LOCAL:
                    return localClient(path);
                default:
                    return tlsClient("127.0.0.1", port, TlsFiles.HANDSHAKE_S, TlsFiles.trusting());
            }
        }
    }

    /** The role of the transport under test; the plain socket takes the other. */
    enum Role { CLIENT, SERVER }

    /**
     * The socket between the transport and its peer: TCP, a local socket,
     * or TLS over TCP, the test's side a TLS socket of the JDK's.
     */
    enum Over {
        TCP, LOCAL, TLS;

        /**
         * Whether the shared tables run over TLS: not where the JVM is
         * emulated (ZUNJAVA_TEST_TLS_TABLES=0), whose Java crypto makes each
         * handshake slow; TlsTest covers TLS there.
         */
        static final boolean TABLES_OVER_TLS = !"0".equals(System.getenv("ZUNJAVA_TEST_TLS_TABLES"));

        /** Whether every kind given can open transports over it, in the shared tables. */
        boolean servesAll(Kind... kinds) {
            return this != TLS || (TABLES_OVER_TLS && Stream.of(kinds).allMatch(Kind::hasTls));
        }
    }

    static final int TIMEOUT_MS = 5000;

    /** 127.0.0.1 itself, whatever the resolver prefers. */
    static final InetAddress LOOPBACK;

    static {
        try {
            LOOPBACK = InetAddress.getByAddress(new byte[] {127, 0, 0, 1});
        } catch (IOException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    final Transport transport;
    /** The plain socket over TCP; null over a local socket. */
    final Socket peer;
    /**
     * The plain socket over a local socket: non-blocking, its reads waiting
     * in one selector and its writes in another, so that a thread may read
     * while another writes.
     */
    private final SocketChannel peerChannel;
    private final Selector readable;
    private final Selector writable;
    /** The directory of a local socket's file; null over TCP. */
    private final Path directory;
    private final DataInputStream in;
    private final OutputStream out;

    private RawLink(Transport transport, Socket peer) throws IOException {
        this.transport = transport;
        this.peer = peer;
        peerChannel = null;
        readable = null;
        writable = null;
        directory = null;
        peer.setSoTimeout(TIMEOUT_MS);
        peer.setTcpNoDelay(true);
        in = new DataInputStream(peer.getInputStream());
        out = peer.getOutputStream();
    }

    private RawLink(Transport transport, SocketChannel peer, Path directory) throws IOException {
        this.transport = transport;
        this.peer = null;
        this.directory = directory;
        peerChannel = peer;
        peer.configureBlocking(false);
        readable = Selector.open();
        writable = Selector.open();
        peer.register(readable, SelectionKey.OP_READ);
        peer.register(writable, SelectionKey.OP_WRITE);
        in = new DataInputStream(new ChannelIn());
        out = new ChannelOut();
    }

    static RawLink open(Kind kind, Role role) throws IOException {
        return open(kind, role, Over.TCP);
    }

    static RawLink open(Kind kind, Role role, Over over) throws IOException {
        if (over == Over.LOCAL) {
            return openLocal(kind, role);
        }
        if (over == Over.TLS) {
            return openTls(kind, role);
        }
        if (role == Role.CLIENT) {
            try (ServerSocket listener = new ServerSocket(0, 50, LOOPBACK)) {
                listener.setSoTimeout(TIMEOUT_MS);
                Transport t = kind.client("127.0.0.1", listener.getLocalPort());
                try {
                    return new RawLink(t, listener.accept());
                } catch (IOException | RuntimeException e) {
                    t.close();
                    throw e;
                }
            }
        }
        Transport t = kind.server();
        Socket s = new Socket();
        try {
            s.connect(new InetSocketAddress("127.0.0.1", t.getPort()), TIMEOUT_MS);
            // The connection is complete and waits in the backlog, so this returns at once.
            t.waitForConnection();
            return new RawLink(t, s);
        } catch (IOException | RuntimeException e) {
            s.close();
            t.close();
            throw e;
        }
    }

    /**
     * A socket bound to a free port of where, and not listening: a connect
     * to that port is refused, and no other socket takes the port while
     * this one holds it.
     */
    static Socket refusingPort(InetAddress where) {
        try {
            Socket s = new Socket();
            s.bind(new InetSocketAddress(where, 0));
            return s;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** A fresh directory for a local socket's file, which only this user may enter. */
    static Path scratchDirectory() throws IOException {
        return Files.createTempDirectory("zunjava-link");
    }

    /** Removes a scratch directory and what is in it. */
    static void removeAll(Path directory) throws IOException {
        if (directory != null && Files.exists(directory)) {
            try (Stream<Path> all = Files.walk(directory)) {
                for (Path p : (Iterable<Path>) all.sorted(Comparator.reverseOrder())::iterator) {
                    Files.deleteIfExists(p);
                }
            }
        }
    }

    /**
     * Over TLS: the test's side a TLS socket of the JDK's, with the test
     * server's certificate when it is the server, trusting the test CA when
     * it is the client; the handshake done before this returns.
     */
    private static RawLink openTls(Kind kind, Role role) throws IOException {
        SSLContext context = TlsFiles.peerContext(role == Role.CLIENT ? "server" : null, "ca.pem");
        FutureTask<Transport> open;
        SSLSocket s = null;
        if (role == Role.CLIENT) {
            try (ServerSocket listener = context.getServerSocketFactory().createServerSocket(0, 50, LOOPBACK)) {
                listener.setSoTimeout(TlsFiles.HANDSHAKE_MS);
                int port = listener.getLocalPort();
                open = inThread(() -> kind.client(Over.TLS, port, null));
                try {
                    s = (SSLSocket) listener.accept();
                    s.setSoTimeout(TlsFiles.HANDSHAKE_MS);
                    s.startHandshake();
                    return new RawLink(awaitOpen(open), s);
                } catch (IOException | RuntimeException e) {
                    closeOpened(open);
                    if (s != null) {
                        s.close();
                    }
                    throw e;
                }
            }
        }
        Transport t = kind.server(Over.TLS, null);
        try {
            s = (SSLSocket) context.getSocketFactory().createSocket();
            s.connect(new InetSocketAddress(LOOPBACK, t.getPort()), TIMEOUT_MS);
            s.setSoTimeout(TlsFiles.HANDSHAKE_MS);
            SSLParameters p = s.getSSLParameters();
            p.setEndpointIdentificationAlgorithm("HTTPS");
            s.setSSLParameters(p);
            open = inThread(() -> {
                t.waitForConnection();
                return t;
            });
            s.startHandshake();
            awaitOpen(open);
            return new RawLink(t, s);
        } catch (IOException | RuntimeException e) {
            if (s != null) {
                s.close();
            }
            t.close();
            throw e;
        }
    }

    /** An open, or an accept, on a thread of its own, while this thread plays the peer's part. */
    private static FutureTask<Transport> inThread(Callable<Transport> open) {
        FutureTask<Transport> task = new FutureTask<>(open);
        Thread thread = new Thread(task, "open");
        thread.setDaemon(true);
        thread.start();
        return task;
    }

    private static Transport awaitOpen(FutureTask<Transport> open) throws IOException {
        try {
            return open.get(TlsFiles.HANDSHAKE_MS, TimeUnit.MILLISECONDS);
        } catch (ExecutionException e) {
            if (e.getCause() instanceof RuntimeException) {
                throw (RuntimeException) e.getCause();
            }
            throw new IOException(e.getCause());
        } catch (InterruptedException | java.util.concurrent.TimeoutException e) {
            throw new IOException("the transport's open did not end: " + e, e);
        }
    }

    /** Closes what an open gave once it ends, when the test's side failed first. */
    private static void closeOpened(FutureTask<Transport> open) {
        try {
            open.get(TlsFiles.HANDSHAKE_MS, TimeUnit.MILLISECONDS).close();
        } catch (Exception e) {
            // It failed too: nothing to close.
        }
    }

    private static RawLink openLocal(Kind kind, Role role) throws IOException {
        Path directory = scratchDirectory();
        Path path = directory.resolve("link.sock");
        UnixDomainSocketAddress address = UnixDomainSocketAddress.of(path);
        Transport t = null;
        SocketChannel c = null;
        try {
            if (role == Role.CLIENT) {
                try (ServerSocketChannel listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
                    listener.bind(address, 50);
                    t = kind.localClient(path.toString());
                    // The transport's connect went through, so this returns at once.
                    c = listener.accept();
                }
            } else {
                t = kind.localServer(path.toString());
                c = SocketChannel.open(StandardProtocolFamily.UNIX);
                c.connect(address);
                t.waitForConnection();
            }
            return new RawLink(t, c, directory);
        } catch (IOException | RuntimeException e) {
            if (c != null) {
                c.close();
            }
            if (t != null) {
                t.close();
            }
            removeAll(directory);
            throw e;
        }
    }

    /** The plain socket's input over a local socket: reads that wait at most TIMEOUT_MS. */
    private final class ChannelIn extends InputStream {
        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            return read(one, 0, 1) < 0 ? -1 : one[0] & 0xFF;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            if (len == 0) {
                return 0;
            }
            ByteBuffer into = ByteBuffer.wrap(b, off, len);
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(TIMEOUT_MS);
            for (;;) {
                int n = peerChannel.read(into);
                if (n != 0) {
                    return n;
                }
                long left = deadline - System.nanoTime();
                if (left <= 0) {
                    throw new SocketTimeoutException("the plain socket read nothing within " + TIMEOUT_MS + " ms");
                }
                await(readable, TimeUnit.NANOSECONDS.toMillis(left) + 1);
            }
        }
    }

    /** The plain socket's output over a local socket: writes that go through whole. */
    private final class ChannelOut extends OutputStream {
        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            ByteBuffer from = ByteBuffer.wrap(b, off, len);
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(TIMEOUT_MS);
            while (from.hasRemaining()) {
                if (peerChannel.write(from) == 0) {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        throw new SocketTimeoutException("the plain socket wrote nothing within " + TIMEOUT_MS + " ms");
                    }
                    await(writable, TimeUnit.NANOSECONDS.toMillis(left) + 1);
                }
            }
        }
    }

    private static void await(Selector s, long millis) throws IOException {
        s.select(millis);
        s.selectedKeys().clear();
    }

    /** Ends the plain socket's output: the transport reads the end of input after what was written. */
    void shutdownPeerOutput() throws IOException {
        if (peer != null) {
            peer.shutdownOutput();
        } else {
            peerChannel.shutdownOutput();
        }
    }

    /**
     * Closes the plain socket. A TLS socket sends its close_notify first,
     * and is closed without the wait for the transport's that its close
     * would make.
     */
    void closePeer() throws IOException {
        if (peer instanceof SSLSocket) {
            try {
                // The JDK's close waits for the peer's close_notify as long as a read may.
                peer.setSoTimeout(1);
            } catch (IOException e) {
                // Closed already.
            }
            peer.close();
        } else if (peer != null) {
            peer.close();
        } else {
            peerChannel.close();
            readable.close();
            writable.close();
        }
    }

    /** The plain socket's input, reads waiting at most TIMEOUT_MS each. */
    InputStream peerInput() {
        return in;
    }

    /** Exactly n bytes from the transport, or a SocketTimeoutException. */
    byte[] read(int n) throws IOException {
        byte[] got = new byte[n];
        in.readFully(got);
        return got;
    }

    void write(byte[] bytes) throws IOException {
        out.write(bytes);
        out.flush();
    }

    /**
     * Runs transportSide on a thread of its own while this thread plays the
     * peer, and answers transportSide's result. The call must be one the
     * peer's bytes complete; if the peer fails, its socket is closed so the
     * call returns; if it still does not, the transport is closed, which
     * wakes it.
     */
    <T> T withPeer(Callable<T> transportSide, Executable peerSide) throws Throwable {
        FutureTask<T> task = new FutureTask<>(transportSide);
        Thread thread = new Thread(task, "transport side");
        thread.setDaemon(true);
        thread.start();
        try {
            peerSide.execute();
            return task.get(TIMEOUT_MS, TimeUnit.MILLISECONDS);
        } catch (ExecutionException e) {
            throw e.getCause();
        } finally {
            if (!task.isDone()) {
                closePeer();
                thread.join(TIMEOUT_MS);
                transport.close();
            }
        }
    }

    /** Everything the plain socket receives until the transport's side closes, on a thread of its own. */
    FutureTask<byte[]> collect() {
        FutureTask<byte[]> task = new FutureTask<>(() -> {
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            InputStream from = in;
            byte[] chunk = new byte[8192];
            for (int n; (n = from.read(chunk)) >= 0; ) {
                got.write(chunk, 0, n);
            }
            return got.toByteArray();
        });
        Thread t = new Thread(task, "collect");
        t.setDaemon(true);
        t.start();
        return task;
    }

    @Override
    public void close() throws IOException {
        closePeer();
        transport.close();
        removeAll(directory);
    }

    // ---- tables ----

    /** A named action on a transport. */
    interface Action {
        void run(Transport t) throws Exception;
    }

    /** A named receive on a transport, answering what it received. */
    interface Receive {
        Object run(Transport t) throws Exception;
    }

    /** Every kind with every role: arguments (kind, role). */
    static Stream<Arguments> kindsAndRoles() {
        return Stream.of(Kind.values()).flatMap(k -> Stream.of(Role.values()).map(r -> Arguments.of(k, r)));
    }

    /** Every case once per kind: arguments (kind, case). */
    static Stream<Arguments> forEachKind(Stream<?> cases) {
        return cases.flatMap(c -> Stream.of(Kind.values()).map(k -> Arguments.of(k, c)));
    }

    /** Every case once per kind and role: arguments (kind, role, case). */
    static Stream<Arguments> forEachKindAndRole(Stream<?> cases) {
        return cases.flatMap(c -> Stream.of(Kind.values())
                .flatMap(k -> Stream.of(Role.values()).map(r -> Arguments.of(k, r, c))));
    }

    /** Every kind over every socket: arguments (kind, over). */
    static Stream<Arguments> kindsAndSockets() {
        return forEachKind(Stream.of(Over.values())).filter(a -> ((Over) a.get()[1]).servesAll((Kind) a.get()[0]))
                .map(a -> Arguments.of(a.get()[0], a.get()[1]));
    }

    /** Every kind with every role over every socket it has: arguments (kind, role, over). */
    static Stream<Arguments> links() {
        return kindsAndRoles().flatMap(a -> Stream.of(Over.values())
                .filter(o -> o.servesAll((Kind) a.get()[0]))
                .map(o -> Arguments.of(a.get()[0], a.get()[1], o)));
    }

    /** Every case once per kind, role and socket: arguments (kind, role, over, case). */
    static Stream<Arguments> forEachLink(Stream<?> cases) {
        return cases.flatMap(c -> links().map(a -> Arguments.of(a.get()[0], a.get()[1], a.get()[2], c)));
    }
}
