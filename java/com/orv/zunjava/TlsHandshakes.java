package com.orv.zunjava;

import java.io.IOException;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.util.ArrayDeque;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.SSLSocket;

/**
 * The handshakes of a TLS server's accepted peers, side by side, each on a
 * thread of its own, so that a peer that sends nothing, or is slow, holds
 * up no other: at most {@link #MOST} at once, each at most
 * {@link #LONGEST_MILLIS}; when a new peer comes while MOST are pending, the
 * oldest is dropped. A peer whose handshake failed is closed, and with the
 * trace on one line says why. Peers whose handshake is done wait, in the
 * order they finished, for the server's accept to take them.
 */
final class TlsHandshakes {
    static final int MOST = 16;
    static final long LONGEST_MILLIS = 10_000;

    /** Ends the handshakes that run out of time. */
    private static final ScheduledThreadPoolExecutor TIMER = Connection.idleTimer("zunjava TLS deadline");

    private final Tls.Context context;
    /** The handshakes under way, the oldest first. Guarded by this. */
    private final ArrayDeque<Pending> pending = new ArrayDeque<>();
    /** The peers whose handshake is done, for the accept. Guarded by this. */
    private final ArrayDeque<Connection> ready = new ArrayDeque<>();
    /** Set by close: no peer is kept after it. Guarded by this. */
    private boolean closed;

    TlsHandshakes(Tls.Context context) {
        this.context = context;
    }

    /** One peer's handshake. */
    private static final class Pending {
        final Socket plain;
        /** Set when it is dropped for a newer peer, or its time ran out, before its socket is closed. */
        volatile String endedBy;

        Pending(Socket plain) {
            this.plain = plain;
        }
    }

    /** Starts the handshake of an accepted peer, which these handshakes own from now on. */
    void start(Socket plain) {
        Pending p = new Pending(plain);
        synchronized (this) {
            if (closed) {
                Connection.closeQuietly(plain);
                return;
            }
            if (pending.size() == MOST) {
                Pending oldest = pending.removeFirst();
                oldest.endedBy = "dropped for a newer peer, " + MOST + " handshakes being pending";
                Connection.closeQuietly(oldest.plain);
            }
            pending.addLast(p);
        }
        try {
            Thread t = new Thread(() -> handshake(p), "zunjava TLS handshake");
            t.setDaemon(true);
            t.start();
        } catch (RuntimeException | OutOfMemoryError e) {
            // No thread for it: the peer is closed, as one that failed.
            synchronized (this) {
                pending.remove(p);
            }
            Connection.closeQuietly(plain);
        }
    }

    private void handshake(Pending p) {
        SSLSocket s = null;
        ScheduledFuture<?> cut = null;
        String where = p.plain.getInetAddress().getHostAddress() + ":" + p.plain.getPort();
        try {
            cut = TIMER.schedule(() -> {
                p.endedBy = "no TLS answer from " + where + ", timeout " + LONGEST_MILLIS / 1000 + " s";
                Connection.closeQuietly(p.plain);
            }, LONGEST_MILLIS, TimeUnit.MILLISECONDS);
            p.plain.setSoTimeout((int) LONGEST_MILLIS);
            s = Tls.serverSocket(context, p.plain);
            s.startHandshake();
            cut.cancel(false);
            p.plain.setSoTimeout(0);
            Connection c = new Connection.OverTls(s, p.plain);
            synchronized (this) {
                if (pending.remove(p) && !closed) {
                    ready.addLast(c);
                    return;
                }
            }
            // Dropped or closed meanwhile.
            c.close();
        } catch (IOException | RuntimeException | LinkageError e) {
            if (cut != null) {
                cut.cancel(false);
            }
            boolean quiet;
            synchronized (this) {
                pending.remove(p);
                quiet = closed;
            }
            // The line goes before the close: a peer that sees the end finds it written.
            if (Trace.ON && !quiet) {
                String detail = p.endedBy;
                if (detail == null) {
                    detail = e instanceof SocketTimeoutException
                            ? "no TLS answer from " + where + ", timeout " + LONGEST_MILLIS / 1000 + " s"
                            : Tls.reason(e);
                }
                Trace.refusedTlsPeer(detail);
            }
            Connection.closeQuietly(s);
            Connection.closeQuietly(p.plain);
        }
    }

    /** A peer whose handshake is done, the first to finish; null when none is. */
    synchronized Connection take() {
        return ready.pollFirst();
    }

    /** Whether no handshake is under way and no peer waits. */
    synchronized boolean idle() {
        return pending.isEmpty() && ready.isEmpty();
    }

    /** Closes every peer, pending or waiting; none is kept from now on. Never throws. */
    void close() {
        Pending[] open;
        Connection[] waiting;
        synchronized (this) {
            closed = true;
            open = pending.toArray(new Pending[0]);
            waiting = ready.toArray(new Connection[0]);
            pending.clear();
            ready.clear();
        }
        for (Pending p : open) {
            Connection.closeQuietly(p.plain);
        }
        for (Connection c : waiting) {
            c.close();
        }
    }
}
