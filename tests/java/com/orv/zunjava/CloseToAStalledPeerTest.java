package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import com.orv.zunjava.RawLink.Role;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.net.StandardProtocolFamily;
import java.net.StandardSocketOptions;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A close to a peer that stopped reading, its buffers full: the close sends
 * what still fits, without waiting, and returns at once; the peer, reading
 * again, gets what was flushed before, at most the start of what the close
 * had buffered, and the end. (That a close sends its buffer to a peer that
 * reads, the conversations of WireValuesTest show.)
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class CloseToAStalledPeerTest {
    /** The bytes each flush of the filling sends. */
    static final int CHUNK = 1000;
    /** What the transport holds unflushed when it is closed. */
    static final int BUFFERED = 6000;
    /** Far longer than a close that does not wait takes. */
    static final long AT_ONCE_MS = 2000;

    /**
     * How many writes of CHUNK bytes a local socket takes, its peer reading
     * nothing, before a write would wait: on a pair of the test's own, whose
     * writes never wait. Every local socket has the same buffers, so the
     * transport's flushes of CHUNK bytes each fill its own just as far.
     */
    @SuppressWarnings("try")  // the reader is there only to be connected to, and never read
    static int chunksALocalSocketTakes() throws IOException {
        Path directory = RawLink.scratchDirectory();
        try (ServerSocketChannel listener = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            UnixDomainSocketAddress address = UnixDomainSocketAddress.of(directory.resolve("probe.sock"));
            listener.bind(address);
            try (SocketChannel writer = SocketChannel.open(address);
                 SocketChannel reader = listener.accept()) {
                writer.configureBlocking(false);
                int n = 0;
                while (writer.write(ByteBuffer.allocate(CHUNK)) == CHUNK) {
                    n++;
                }
                return n;
            }
        } finally {
            RawLink.removeAll(directory);
        }
    }

    /**
     * Writes zeros to a TCP channel, without waiting, until its buffers and
     * its peer's are full and stay so (acknowledgements that come late free
     * room, which is filled too); answers how many.
     */
    static int fill(SocketChannel writer) throws IOException, InterruptedException {
        writer.configureBlocking(false);
        int filled = 0;
        for (int idle = 0; idle < 4; ) {
            int n = writer.write(ByteBuffer.allocate(CHUNK));
            filled += n;
            if (n == 0) {
                idle++;
                Thread.sleep(50);
            } else {
                idle = 0;
            }
        }
        return filled;
    }

    /** Everything in until the end, or a failure after RawLink.TIMEOUT_MS without a byte. */
    static byte[] readToTheEnd(InputStream in) throws IOException {
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        in.transferTo(got);
        return got.toByteArray();
    }

    /** Whether tail is a start of BUFFERED bytes of 0x11. */
    static boolean isAStartOfTheBuffered(byte[] tail) {
        byte[] buffered = new byte[BUFFERED];
        Arrays.fill(buffered, (byte) 0x11);
        return tail.length <= BUFFERED && Arrays.equals(tail, Arrays.copyOf(buffered, tail.length));
    }

    /**
     * Over a local socket, in both roles, on both transports: the transport
     * fills its socket with flushed chunks, as far as the socket takes them
     * without waiting, then buffers more and is closed.
     */
    @ParameterizedTest(name = "[{0}, {1}]")
    @MethodSource("com.orv.zunjava.RawLink#kindsAndRoles")
    void theCloseReturnsAtOnceAndTheRestIsLost(Kind kind, Role role) throws Exception {
        int chunks = chunksALocalSocketTakes();
        try (RawLink link = RawLink.open(kind, role, Over.LOCAL)) {
            Transport t = link.transport;
            CompletableFuture<Void> filling = CompletableFuture.runAsync(() -> {
                byte[] chunk = new byte[CHUNK];
                for (int i = 0; i < chunks; i++) {
                    t.sendBytes(chunk, 0, CHUNK);
                    t.sendFlush();
                }
            });
            try {
                filling.get(AT_ONCE_MS, TimeUnit.MILLISECONDS);
            } catch (TimeoutException e) {
                t.close();  // wakes the flush that waits
                fail("the transport's socket took fewer than the " + chunks + " chunks a local socket takes");
            }
            byte[] more = new byte[BUFFERED];
            Arrays.fill(more, (byte) 0x11);
            t.sendBytes(more, 0, BUFFERED);
            CompletableFuture<Void> closing = CompletableFuture.runAsync(t::close);
            try {
                closing.get(AT_ONCE_MS, TimeUnit.MILLISECONDS);
            } catch (TimeoutException e) {
                // Reading lets the close go on, so that the test ends.
                readToTheEnd(link.peerInput());
                fail("the close waited for a peer that does not read");
            }
            byte[] got = readToTheEnd(link.peerInput());
            assertTrue(got.length >= chunks * CHUNK, got.length + " bytes, fewer than were flushed");
            assertArrayEquals(new byte[chunks * CHUNK], Arrays.copyOf(got, chunks * CHUNK));
            assertTrue(isAStartOfTheBuffered(Arrays.copyOfRange(got, chunks * CHUNK, got.length)),
                    (got.length - chunks * CHUNK) + " bytes after the flushed ones");
        }
    }

    /**
     * A Socket has no write that never waits: javaTransport's close over TCP
     * gives its write a bound, after which the socket is closed. Its write
     * here is to a connection whose buffers are full (filled, before the
     * Socket takes it, by the writes that never wait of a channel).
     */
    @Test
    void aSocketsWriteForACloseEndsAtItsBound() throws Exception {
        try (ServerSocketChannel listener = ServerSocketChannel.open()) {
            listener.bind(new InetSocketAddress(RawLink.LOOPBACK, 0));
            try (SocketChannel writer = SocketChannel.open(listener.getLocalAddress());
                 SocketChannel reader = listener.accept()) {
                writer.setOption(StandardSocketOptions.SO_SNDBUF, 16384);
                reader.setOption(StandardSocketOptions.SO_RCVBUF, 16384);
                int filled = fill(writer);
                writer.configureBlocking(true);
                Connection c = new Connection.OverSocket(writer.socket());
                byte[] more = new byte[BUFFERED];
                Arrays.fill(more, (byte) 0x11);
                long start = System.nanoTime();
                CompletableFuture<Void> writing = CompletableFuture.runAsync(() -> c.writeNow(more, 0, BUFFERED));
                try {
                    writing.get(AT_ONCE_MS, TimeUnit.MILLISECONDS);
                } catch (TimeoutException e) {
                    c.close();
                    fail("the write waited for a peer that does not read");
                }
                long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                assertTrue(ms >= Connection.SEND_NOW_MILLIS - 1, "ended after " + ms + " ms, before its bound");
                c.close();
                reader.socket().setSoTimeout(RawLink.TIMEOUT_MS);
                byte[] got = readToTheEnd(reader.socket().getInputStream());
                assertTrue(got.length >= filled, got.length + " bytes, fewer than the " + filled + " of the filling");
                assertArrayEquals(new byte[filled], Arrays.copyOf(got, filled));
                assertTrue(isAStartOfTheBuffered(Arrays.copyOfRange(got, filled, got.length)),
                        (got.length - filled) + " bytes after the filling");
            }
        }
    }
}
