package com.orv.zunjava;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Proxy;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * A client's connect loop: attempts spaced out by {@link Deadline#retry},
 * within the connect timeout the environment gives, until one gets
 * through; each remembers what it met, for the timeout's detail. One
 * connector serves one open: {@link Tcp} to a host and port, {@link Local}
 * to a local socket's path.
 *
 * @param <C> the socket an attempt connects
 */
abstract class Connector<C extends AutoCloseable> implements Deadline.Attempt {
    /**
     * What the last attempt met, as the timeout's detail names it; "no
     * answer" until an attempt has had one. A wait that runs out (a look-up
     * still out, a connect not answered) leaves what an earlier attempt met.
     */
    String lastCause = "no answer";
    /** The socket of the attempt that got through; null until one has. */
    C connected;
    /** Set when an attempt's wait was interrupted; restored once the loop is done. */
    boolean interrupted;

    /** The connection over a connected socket, which it owns from now on. */
    abstract Connection connection(C socket) throws IOException;

    /** Gives back what the attempts held; called once the loop is done. */
    void release() {}

    /**
     * Runs the loop within timeout seconds (0 or less: no limit), and
     * answers the connection. Every failure is labelled "connect to server":
     * when the deadline passes, xportXTimeout, its detail what the last
     * attempt met, where (the host and port, or the path) and the timeout;
     * when the connected socket cannot be made a connection,
     * xportXConnectionClosed.
     */
    final Connection connect(String where, double timeout) {
        boolean done;
        try {
            done = Deadline.retry(this, Settings.connectTimeoutMicros(timeout));
        } finally {
            release();
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
        if (!done) {
            throw Failures.timeout(Failures.CONNECT, lastCause + ": " + where + ", timeout "
                    + Failures.seconds(timeout) + " s");
        }
        try {
            return connection(connected);
        } catch (TransportException e) {
            // A TLS handshake's failure, which closed the socket.
            throw e;
        } catch (IOException | RuntimeException | LinkageError e) {
            Connection.closeQuietly(connected);
            throw Failures.connectionClosed(Failures.CONNECT, Failures.osText(e));
        }
    }

    /** To a host and port over TCP: resolves the host once it can, then tries each address. */
    static final class Tcp extends Connector<Socket> {
        private final String host;
        private final int port;
        private InetAddress[] addresses;
        /** The look-up under way on a thread of its own, which may outlive the connect; null when none. */
        private CompletableFuture<InetAddress[]> lookup;
        /** What a TLS client handshakes with once connected; null over plain TCP. */
        private final Tls.Context tls;
        /** When the connect began, for what its deadline leaves the handshake. */
        private final long start = System.nanoTime();
        private final double timeout;

        Tcp(String host, int port) {
            this(host, port, null, 0);
        }

        /** A TLS client's (tls not null), whose handshake ends within the connect's timeout in seconds. */
        Tcp(String host, int port, Tls.Context tls, double timeout) {
            this.host = host;
            this.port = port;
            this.tls = tls;
            this.timeout = timeout;
        }

        @Override
        Connection connection(Socket socket) throws IOException {
            if (tls == null) {
                return new Connection.OverSocket(socket);
            }
            long micros = Settings.connectTimeoutMicros(timeout);
            int waitMillis = 0;
            if (micros != Deadline.NO_LIMIT) {
                long left = micros * 1000 - (System.nanoTime() - start);
                waitMillis = (int) Math.min(Integer.MAX_VALUE, Math.max(1, (left + 999_999) / 1_000_000));
            }
            return new Connection.OverTls(
                    Tls.clientHandshake(tls, socket, port, waitMillis, host + ":" + port, timeout), socket);
        }

        @Override
        public boolean run(long leftNanos) {
            long start = System.nanoTime();
            if (addresses == null && !resolve(leftNanos)) {
                return false;
            }
            for (int i = 0; i < addresses.length; i++) {
                InetAddress a = addresses[i];
                long wait = leftNanos;
                if (leftNanos != Deadline.NO_LIMIT) {
                    wait = leftNanos - (System.nanoTime() - start);
                    if (wait <= 0 && i > 0) {
                        return false;  // the last address tried tells what the attempt met
                    }
                }
                // Socket.connect takes 0 as no limit, so a finite wait is at least 1 ms.
                int waitMillis = wait == Deadline.NO_LIMIT
                        ? 0 : (int) Math.min(Integer.MAX_VALUE, Math.max(1, (wait + 999_999) / 1_000_000));
                // Direct, as the native library connects: new Socket()
                // goes through the JDK's SOCKS layer, which counts the wait
                // again on the millisecond clock and may give up on a wait
                // of 1 ms before it has tried at all, so that a refused
                // connect would read as no answer.
                Socket s = new Socket(Proxy.NO_PROXY);
                try {
                    s.connect(new InetSocketAddress(a, port), waitMillis);
                    connected = s;
                    return true;
                } catch (SocketTimeoutException e) {
                    // Its wait ran out: that tells nothing new, and what an
                    // earlier attempt met stands.
                    Connection.closeQuietly(s);
                } catch (IOException e) {
                    lastCause = Failures.connectCause(e);
                    Connection.closeQuietly(s);
                } catch (LinkageError e) {
                    lastCause = Failures.osText(e);
                    Connection.closeQuietly(s);
                }
            }
            return false;
        }

        /**
         * Waits at most leftNanos for the host's addresses. A numeric host
         * needs no look-up; a name is looked up on a thread of its own, and
         * a look-up still under way when the wait ends goes on, for the next
         * attempt to wait for.
         */
        private boolean resolve(long leftNanos) {
            InetAddress literal = literal(host);
            if (literal != null) {
                addresses = new InetAddress[] {literal};
                return true;
            }
            if (lookup == null) {
                lookup = lookUp(host);
            }
            try {
                addresses = leftNanos == Deadline.NO_LIMIT ? lookup.get() : lookup.get(leftNanos, TimeUnit.NANOSECONDS);
                return true;
            } catch (TimeoutException e) {
                // Still out: that tells nothing new, and lastCause stays.
            } catch (ExecutionException e) {
                lookup = null;
                Throwable cause = e.getCause();
                lastCause = cause instanceof IOException ? Failures.connectCause((IOException) cause) : "host not found";
            } catch (InterruptedException e) {
                interrupted = true;
            }
            return false;
        }

        /** The address a numeric host names without a look-up: IPv4, or IPv6 with or without brackets. */
        static InetAddress literal(String host) {
            boolean bracketed = host.length() > 2 && host.charAt(0) == '[' && host.charAt(host.length() - 1) == ']';
            return host.isEmpty() ? null : NumericAddress.parse(bracketed ? host.substring(1, host.length() - 1) : host);
        }

        /** Starts a look-up of host on a daemon thread of its own. */
        static CompletableFuture<InetAddress[]> lookUp(String host) {
            CompletableFuture<InetAddress[]> result = new CompletableFuture<>();
            Thread t = new Thread(() -> {
                try {
                    result.complete(InetAddress.getAllByName(host));
                } catch (Throwable e) {
                    result.completeExceptionally(e);
                }
            }, "zunjava look-up");
            t.setDaemon(true);
            t.start();
            return result;
        }
    }

    /** To a local socket's path: attempts that never wait, since a local connect is answered at once. */
    static final class Local extends Connector<SocketChannel> {
        private final Path path;
        private LocalSockets.Alias alias;

        Local(Path path) {
            this.path = path;
        }

        @Override
        Connection connection(SocketChannel channel) throws IOException {
            return new Connection.OverChannel(channel);
        }

        @Override
        void release() {
            if (alias != null) {
                alias.close();
            }
        }

        @Override
        public boolean run(long leftNanos) {
            try {
                if (alias == null) {
                    alias = new LocalSockets.Alias(path);
                }
                SocketChannel c = LocalSockets.connectOnce(alias.address);
                if (c == null) {
                    lastCause = "no answer";
                    return false;
                }
                connected = c;
                return true;
            } catch (IOException e) {
                lastCause = LocalSockets.cause(e);
            } catch (LinkageError | RuntimeException e) {
                lastCause = Failures.osText(e);
            }
            return false;
        }
    }
}
