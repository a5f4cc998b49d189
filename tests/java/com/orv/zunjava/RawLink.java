package com.orv.zunjava;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.function.BiFunction;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.provider.Arguments;

/**
 * The transport under test, of either kind and in either role, connected
 * over loopback to a plain socket held by the test, which reads and writes
 * the exact bytes. Reads on the plain socket time out, so a missing byte
 * fails the test instead of hanging it.
 */
final class RawLink implements AutoCloseable {
    /** The two implementations of Transport, opened the way each opens. */
    enum Kind {
        NATIVE(NativeTransport::nativeOpenConnection, () -> NativeTransport.nativeOpenNew(false)),
        JAVA(javaTransport::openConnection, () -> javaTransport.openNew(false));

        private final BiFunction<String, Integer, Transport> client;
        private final Supplier<Transport> server;

        Kind(BiFunction<String, Integer, Transport> client, Supplier<Transport> server) {
            this.client = client;
            this.server = server;
        }

        Transport client(String host, int port) {
            return client.apply(host, port);
        }

        Transport server() {
            return server.get();
        }
    }

    /** The role of the transport under test; the plain socket takes the other. */
    enum Role { CLIENT, SERVER }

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
    final Socket peer;
    private final DataInputStream in;
    private final OutputStream out;

    private RawLink(Transport transport, Socket peer) throws IOException {
        this.transport = transport;
        this.peer = peer;
        peer.setSoTimeout(TIMEOUT_MS);
        peer.setTcpNoDelay(true);
        in = new DataInputStream(peer.getInputStream());
        out = peer.getOutputStream();
    }

    static RawLink open(Kind kind, Role role) throws IOException {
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
                peer.close();
                thread.join(TIMEOUT_MS);
                transport.close();
            }
        }
    }

    /** Everything the plain socket receives until the transport's side closes, on a thread of its own. */
    FutureTask<byte[]> collect() {
        FutureTask<byte[]> task = new FutureTask<>(() -> {
            ByteArrayOutputStream got = new ByteArrayOutputStream();
            InputStream from = peer.getInputStream();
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
        peer.close();
        transport.close();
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
}
