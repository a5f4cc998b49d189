package com.orv.zunjava;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.CancelledKeyException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLSocket;

/**
 * The bytes of one connection as {@link WireBuffer} moves them: over a
 * {@link Socket} (TCP), or over a {@link SocketChannel} (a local socket,
 * which has no Socket). One thread at a time reads and writes; the one
 * exception is {@link #wake}, which a closing thread calls while another
 * may be blocked inside.
 */
abstract class Connection {
    /**
     * One read of at most n bytes (n &gt; 0) into dst from off on, waiting
     * for the first at most waitMillis (0: without limit); the count, at
     * least 1, or -1 at the end of input.
     *
     * @throws SocketTimeoutException when the wait ran out
     */
    abstract int read(byte[] dst, int off, int n, int waitMillis) throws IOException;

    /**
     * A read of at most n bytes that never waits: the count, 0 when nothing
     * has arrived, -1 at the end of input. Unless {@link #readNowSeesTheEnd},
     * it answers 0 at the end of input too, and only a {@link #read} tells it.
     */
    abstract int readNow(byte[] dst, int off, int n) throws IOException;

    /** Whether {@link #readNow} answers -1 at the end of input. */
    abstract boolean readNowSeesTheEnd();

    /** Writes all of b[off, off + n), waiting as long as that takes. */
    abstract void write(byte[] b, int off, int n) throws IOException;

    /**
     * Writes what of b[off, off + n) the connection takes now, for a close:
     * a peer that reads gets it all, one that stopped reading what its
     * buffers have room for, and the rest is dropped. A channel's write never
     * waits; a Socket has no write that does not, so its write is given
     * {@link #SEND_NOW_MILLIS}, after which the socket is closed, which ends
     * it. Never throws. Once no call is inside, just before the close.
     */
    abstract void writeNow(byte[] b, int off, int n);

    /** The most a Socket's {@link #writeNow} waits for the kernel to take its bytes. */
    static final long SEND_NOW_MILLIS = 20;

    /**
     * From any thread, also while another is blocked in this connection:
     * closes it, so that the blocked call ends at once and the peer sees the
     * end. Never throws.
     */
    abstract void wake();

    /** Closes the connection and all it holds, once no call is inside. Never throws. */
    abstract void close();

    static void closeQuietly(AutoCloseable c) {
        if (c != null) {
            try {
                c.close();
            } catch (Exception | LinkageError e) {
                // Given up either way.
            }
        }
    }

    /** A TCP connection: a Socket, whose read timeout bounds a wait. */
    static final class OverSocket extends Connection {
        private final Socket socket;
        private final InputStream in;
        private final OutputStream out;
        /** The read timeout the socket has now, in milliseconds (0: none). */
        private int timeoutMillis;

        OverSocket(Socket s) throws IOException {
            s.setTcpNoDelay(true);
            socket = s;
            in = s.getInputStream();
            out = s.getOutputStream();
        }

        @Override
        int read(byte[] dst, int off, int n, int waitMillis) throws IOException {
            if (waitMillis != timeoutMillis) {
                socket.setSoTimeout(waitMillis);
                timeoutMillis = waitMillis;
            }
            return in.read(dst, off, n);
        }

        // A Socket has no read that never waits; what is buffered in the
        // kernel it reads at once. At the end of input that is nothing.
        @Override
        int readNow(byte[] dst, int off, int n) throws IOException {
            int ready = in.available();
            return ready > 0 ? in.read(dst, off, Math.min(ready, n)) : 0;
        }

        @Override
        boolean readNowSeesTheEnd() {
            return false;
        }

        @Override
        void write(byte[] b, int off, int n) throws IOException {
            out.write(b, off, n);
        }

        @Override
        void writeNow(byte[] b, int off, int n) {
            ScheduledFuture<?> cut;
            try {
                // Closing the socket ends the write if it still waits then.
                cut = Cutter.TIMER.schedule(this::wake, SEND_NOW_MILLIS, TimeUnit.MILLISECONDS);
            } catch (RuntimeException | OutOfMemoryError | LinkageError e) {
                return;  // no thread to bound the write: nothing is sent
            }
            try {
                out.write(b, off, n);
            } catch (IOException | RuntimeException | LinkageError e) {
                // Cut short, or broken: the rest is dropped either way.
            } finally {
                cut.cancel(false);
            }
        }

        @Override
        void wake() {
            // Closing a Socket ends a read or write blocked in it.
            closeQuietly(socket);
        }

        @Override
        void close() {
            closeQuietly(socket);
        }
    }

    /**
     * What a TLS read or write met that TLS itself failed, not the socket
     * under it: the peer's alert (a refused client certificate arrives so,
     * over TLS 1.3, after the handshake) or bytes that are not TLS. Its
     * message is the detail of xportXTls.
     */
    static final class TlsFailure extends IOException {
        private static final long serialVersionUID = 1L;

        TlsFailure(String detail, Throwable cause) {
            super(detail, cause);
        }
    }

    /**
     * A TLS connection: an {@link SSLSocket} layered over the plain Socket,
     * whose read timeout bounds a wait. A read that times out keeps what it
     * has of a record for the next one. Closing the plain socket ends a
     * call blocked inside TLS, as over TCP; the TLS socket is closed only
     * once no call is inside.
     */
    static final class OverTls extends Connection {
        private final Socket plain;
        private final SSLSocket tls;
        private final InputStream in;
        private final OutputStream out;
        /** The plain socket's input, for what has arrived and is not yet read through TLS. */
        private final InputStream plainIn;
        /** The read timeout the plain socket has now, in milliseconds (0: none). */
        private int timeoutMillis;

        /** Over the plain socket under tls, its handshake done. */
        OverTls(SSLSocket tls, Socket plain) throws IOException {
            plain.setTcpNoDelay(true);
            this.plain = plain;
            this.tls = tls;
            in = tls.getInputStream();
            out = tls.getOutputStream();
            plainIn = plain.getInputStream();
            timeoutMillis = plain.getSoTimeout();
        }

        @Override
        int read(byte[] dst, int off, int n, int waitMillis) throws IOException {
            if (waitMillis != timeoutMillis) {
                plain.setSoTimeout(waitMillis);
                timeoutMillis = waitMillis;
            }
            try {
                return in.read(dst, off, n);
            } catch (SocketTimeoutException e) {
                throw e;
            } catch (IOException e) {
                throw asTls(e);
            }
        }

        /** e as a {@link TlsFailure} when TLS failed, else as it is. */
        private static IOException asTls(IOException e) {
            String reason = Tls.tlsReason(e);
            return reason == null ? e : new TlsFailure(reason, e);
        }

        // What TLS has decrypted is read at once; bytes that have arrived
        // and not been decrypted are read through TLS with the shortest
        // wait, which ends at once unless they are less than a record.
        @Override
        int readNow(byte[] dst, int off, int n) throws IOException {
            int ready = in.available();
            if (ready > 0) {
                return in.read(dst, off, Math.min(ready, n));
            }
            if (plainIn.available() == 0) {
                return 0;
            }
            try {
                int got = read(dst, off, n, 1);
                return Math.max(got, 0);
            } catch (SocketTimeoutException e) {
                return 0;
            }
        }

        @Override
        boolean readNowSeesTheEnd() {
            return false;
        }

        @Override
        void write(byte[] b, int off, int n) throws IOException {
            try {
                out.write(b, off, n);
            } catch (IOException e) {
                throw asTls(e);
            }
        }

        @Override
        void writeNow(byte[] b, int off, int n) {
            ScheduledFuture<?> cut = cutLater();
            if (cut == null) {
                return;  // no thread to bound the write: nothing is sent
            }
            try {
                out.write(b, off, n);
            } catch (IOException | RuntimeException | LinkageError e) {
                // Cut short, or broken: the rest is dropped either way.
            } finally {
                cut.cancel(false);
            }
        }

        /** Closes the plain socket in {@link #SEND_NOW_MILLIS}, which ends a write still waiting then; null when no thread can. */
        private ScheduledFuture<?> cutLater() {
            try {
                return Cutter.TIMER.schedule(this::wake, SEND_NOW_MILLIS, TimeUnit.MILLISECONDS);
            } catch (RuntimeException | OutOfMemoryError | LinkageError e) {
                return null;
            }
        }

        @Override
        void wake() {
            closeQuietly(plain);
        }

        // The close_notify goes when the socket takes it within the time a
        // close gives a write; the plain socket is closed then either way.
        // The JDK's close would wait for the peer's close_notify as long as
        // a read may: a read may wait a millisecond.
        @Override
        void close() {
            ScheduledFuture<?> cut = plain.isClosed() ? null : cutLater();
            if (cut != null) {
                try {
                    plain.setSoTimeout(1);
                    tls.close();
                } catch (IOException | RuntimeException | LinkageError e) {
                    // Broken, or cut short: the plain socket's close ends it.
                } finally {
                    cut.cancel(false);
                }
            }
            closeQuietly(plain);
        }
    }

    /**
     * The one thread that ends a Socket's {@link #writeNow} that still waits:
     * made on first use, and gone again after a few seconds without work.
     */
    private static final class Cutter {
        static final ScheduledThreadPoolExecutor TIMER = idleTimer("zunjava close");
    }

    /**
     * A timer of one daemon thread named {@code name}, made when a task
     * first comes and gone again after 5 s without one; a cancelled task
     * leaves its queue at once.
     */
    static ScheduledThreadPoolExecutor idleTimer(String name) {
        ScheduledThreadPoolExecutor t = new ScheduledThreadPoolExecutor(1, r -> {
            Thread thread = new Thread(r, name);
            thread.setDaemon(true);
            return thread;
        });
        t.setRemoveOnCancelPolicy(true);
        t.setKeepAliveTime(5, TimeUnit.SECONDS);
        t.allowCoreThreadTimeOut(true);
        return t;
    }

    /**
     * A connection over a SocketChannel, non-blocking from the start: every
     * wait is a wait of its own Selector, made with it, so that a read can be
     * bounded in time and a read that never waits is a plain read. It takes
     * its descriptors when it is made, as the socket does, so a process out
     * of them fails only opens; and, unlike a blocking channel's, its waits
     * are not ended by an interrupt, which the JDK would answer by closing
     * the channel: an interrupt is left to the caller, as a Socket leaves it.
     */
    static final class OverChannel extends Connection {
        private final SocketChannel channel;
        private final Selector selector;
        private final SelectionKey key;
        /** Set by wake before it wakes the selector: no wait starts after it. */
        private volatile boolean woken;

        /** Takes channel over, connected; closes it when it fails. */
        OverChannel(SocketChannel channel) throws IOException {
            Selector s = null;
            try {
                channel.configureBlocking(false);
                s = Selector.open();
                key = channel.register(s, SelectionKey.OP_READ);
            } catch (IOException | RuntimeException | LinkageError e) {
                closeQuietly(s);
                closeQuietly(channel);
                throw e;
            }
            this.channel = channel;
            this.selector = s;
        }

        @Override
        int read(byte[] dst, int off, int n, int waitMillis) throws IOException {
            ByteBuffer into = ByteBuffer.wrap(dst, off, n);
            int got = channel.read(into);
            if (got != 0) {
                return got;
            }
            long start = waitMillis == 0 ? 0 : System.nanoTime();
            boolean interrupted = false;
            try {
                for (;;) {
                    long wait = 0;
                    if (waitMillis != 0) {
                        long leftNanos = waitMillis * 1_000_000L - (System.nanoTime() - start);
                        if (leftNanos <= 0) {
                            throw new SocketTimeoutException("Read timed out");
                        }
                        wait = (leftNanos + 999_999) / 1_000_000;
                    }
                    interrupted |= await(SelectionKey.OP_READ, wait);
                    got = channel.read(into);
                    if (got != 0) {
                        return got;
                    }
                }
            } finally {
                restoreInterrupt(interrupted);
            }
        }

        @Override
        int readNow(byte[] dst, int off, int n) throws IOException {
            return channel.read(ByteBuffer.wrap(dst, off, n));
        }

        @Override
        boolean readNowSeesTheEnd() {
            return true;
        }

        @Override
        void writeNow(byte[] b, int off, int n) {
            ByteBuffer from = ByteBuffer.wrap(b, off, n);
            try {
                while (from.hasRemaining() && channel.write(from) > 0) {
                    // The channel never waits: a write answers 0 once it is full.
                }
            } catch (IOException | RuntimeException e) {
                // Broken: the rest is dropped.
            }
        }

        @Override
        void write(byte[] b, int off, int n) throws IOException {
            ByteBuffer from = ByteBuffer.wrap(b, off, n);
            boolean interrupted = false;
            try {
                while (true) {
                    channel.write(from);
                    if (!from.hasRemaining()) {
                        return;
                    }
                    interrupted |= await(SelectionKey.OP_WRITE, 0);
                }
            } finally {
                restoreInterrupt(interrupted);
            }
        }

        /**
         * Waits until the channel is ready for ops, or waitMillis have
         * passed (0: no limit), or wake came. An interrupt would make every
         * wait return at once: it is cleared, and the answer says whether
         * there was one, for the caller to set again when done.
         */
        private boolean await(int ops, long waitMillis) throws IOException {
            boolean interrupted = Thread.interrupted();
            try {
                if (woken) {
                    throw new AsynchronousCloseException();
                }
                if (key.interestOps() != ops) {
                    key.interestOps(ops);
                }
                selector.select(waitMillis);
                selector.selectedKeys().clear();
            } catch (CancelledKeyException e) {
                // The channel was closed under the wait.
                restoreInterrupt(interrupted);
                throw new AsynchronousCloseException();
            } catch (IOException | RuntimeException e) {
                restoreInterrupt(interrupted);
                throw e;
            }
            return interrupted | Thread.interrupted();
        }

        private static void restoreInterrupt(boolean interrupted) {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }

        @Override
        void wake() {
            woken = true;
            // The peer sees the end now; a wait for input ends with it.
            try {
                channel.shutdownInput();
                channel.shutdownOutput();
            } catch (IOException | RuntimeException e) {
                // Closed already, or broken: the close below ends it all the same.
            }
            // Woken after woken is set: a wait that has begun returns, one to
            // come sees woken first (a wakeup before a select is kept for it).
            selector.wakeup();
            closeQuietly(channel);
        }

        @Override
        void close() {
            closeQuietly(channel);
            // The channel's descriptor goes once the selector lets its key go.
            closeQuietly(selector);
        }
    }
}
