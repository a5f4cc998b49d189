package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.provider.Arguments;

/**
 * A NativeTransport connected over loopback to a plain socket held by the
 * test, which reads and writes the exact bytes. Reads on the plain socket
 * time out, so a missing byte fails the test instead of hanging it.
 */
final class RawLink implements AutoCloseable {
    /** The role of the NativeTransport; the plain socket takes the other. */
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

    final NativeTransport transport;
    final Socket peer;
    private final DataInputStream in;
    private final OutputStream out;
    /** Set when a native call could not be brought back: closing then would free memory in use. */
    private boolean abandoned;

    private RawLink(NativeTransport transport, Socket peer) throws IOException {
        this.transport = transport;
        this.peer = peer;
        peer.setSoTimeout(TIMEOUT_MS);
        peer.setTcpNoDelay(true);
        in = new DataInputStream(peer.getInputStream());
        out = peer.getOutputStream();
    }

    static RawLink open(Role role) throws IOException {
        if (role == Role.CLIENT) {
            try (ServerSocket listener = new ServerSocket(0, 50, LOOPBACK)) {
                listener.setSoTimeout(TIMEOUT_MS);
                NativeTransport t = NativeTransport.nativeOpenConnection("127.0.0.1", listener.getLocalPort());
                try {
                    return new RawLink(t, listener.accept());
                } catch (IOException | RuntimeException e) {
                    t.close();
                    throw e;
                }
            }
        }
        NativeTransport t = NativeTransport.nativeOpenNew(false);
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
     * Runs nativeSide on a thread of its own while this thread plays the
     * peer, and answers nativeSide's result. The native call must be one the
     * peer's bytes complete; if the peer fails, its socket is closed so the
     * native call returns.
     */
    <T> T withPeer(Callable<T> nativeSide, Executable peerSide) throws Throwable {
        FutureTask<T> task = new FutureTask<>(nativeSide);
        Thread thread = new Thread(task, "native side");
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
                abandoned = thread.isAlive();
            }
        }
    }

    @Override
    public void close() throws IOException {
        peer.close();
        if (!abandoned) {
            transport.close();
        }
    }

    // ---- bytes ----

    static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            b[i] = (byte) values[i];
        }
        return b;
    }

    static byte[] cat(byte[]... pieces) {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        for (byte[] p : pieces) {
            b.writeBytes(p);
        }
        return b.toByteArray();
    }

    /** A string on the wire: its 16-bit big-endian byte count, then the bytes. */
    static byte[] wireString(byte[] text) {
        return cat(bytes(text.length >> 8, text.length), text);
    }

    /** The double's 8 bytes, least significant first, NaN payload kept. */
    static byte[] littleEndian(double v) {
        return ByteBuffer.allocate(8).order(ByteOrder.LITTLE_ENDIAN).putDouble(v).array();
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) {
            s.append(String.format("%02X ", x & 0xFF));
        }
        return s.toString().trim();
    }

    /** Short arrays compare as hex for a readable failure; long ones by element. */
    static void assertBytes(byte[] expected, byte[] actual) {
        if (expected.length <= 64 && actual.length <= 64) {
            assertEquals(hex(expected), hex(actual));
        } else {
            assertArrayEquals(expected, actual);
        }
    }

    /** The call throws the TransportException that reports the C++ exception type. */
    static void assertFails(String type, Executable call) {
        TransportException e = assertThrows(TransportException.class, call);
        assertEquals("C++ exception occurred: " + type, e.getMessage());
    }

    /** Every case once per role: arguments (role, case). */
    static Stream<Arguments> inBothRoles(Stream<?> cases) {
        return cases.flatMap(c -> Stream.of(Role.values()).map(r -> Arguments.of(r, c)));
    }

    /** A named action on a transport, for tables. */
    interface Action {
        void run(NativeTransport t) throws Exception;
    }

    /** A named receive on a transport, answering what it received. */
    interface Receive {
        Object run(NativeTransport t) throws Exception;
    }
}
