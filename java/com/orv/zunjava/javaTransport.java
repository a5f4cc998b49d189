package com.orv.zunjava;

import java.io.IOException;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.Comparator;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * The {@link Transport} in Java alone, on {@link Socket} and
 * {@link ServerSocket}, and on one host on the JDK's Unix-domain
 * {@link java.nio.channels.SocketChannel} (Java 16 and later): the same
 * bytes on the wire as {@link NativeTransport},
 * the same trace lines, the same failures with the same messages, the same
 * environment variables, read the same way. Either end of a connection may
 * be either transport.
 *
 * <p>Open a client with {@link #openConnection}, or a server with
 * {@link #openNew}, {@link #getPort} and {@link #waitForConnection}; on one
 * host, {@link #openLocalConnection} and {@link #openLocalServer} use a
 * local socket instead, which only the same user can reach.
 * {@link Transports} chooses between this class and the native one.
 *
 * <p>Client objects are the one thing that needs the native library: a
 * handle stands for a JNI global reference in the library's record, made by
 * {@link #objectToGlobalRef} and turned back by {@link #globalRefToObject},
 * so that handles from either transport name the same objects. Loading this
 * class tries to load the library and goes on without it; then
 * {@link #sendClientObject} and
 * {@link #obtainProxyPtr} of an object other than null throw
 * {@link UnsatisfiedLinkError}, and {@link #recvClientObject} and
 * {@link #releaseHandle} refuse every handle but 0 as unknown (release
 * refuses 0 too). Everything else works without the library.
 *
 * <p>Threads: {@link #close} and {@link #closeConnection} may come from any
 * thread at any time: they close the sockets under a call blocked in this
 * transport, which then throws xportXConnectionClosed (xportXNotConnected
 * for {@link #waitForConnection}), and return once no call is inside. One
 * call at a time: a call entering while another thread's call is inside
 * throws xportXConcurrentUse and touches nothing. A transport dropped
 * without a close is closed once it is unreachable: over TCP it holds
 * nothing but the JDK's sockets, which the JDK closes then; over a local
 * socket, whose channels the JDK does not close by itself, a Cleaner closes
 * them, and removes a server's socket file.
 *
 * <p>The trace: when the environment variable {@code DUMPIT} exists as this
 * class is initialised, every operation writes the line the native library
 * writes to standard error ({@link System#err}).
 *
 * <p>Out of descriptors: only what needs a new one fails (an open server, a
 * connect, an accept, which waits), as on the native transport. The JDK
 * starts some of its socket classes on first use, and those that need a
 * descriptor to start fail for good without one; so loading this class
 * makes one loopback connection to itself, and each open makes it again
 * until one has gone through. A socket call that fails with an {@link Error}
 * of the JDK's classes all the same (a {@link LinkageError}) fails as a
 * {@link TransportException} of the call's kind, and a close never throws.
 */
@SuppressWarnings("try")  // a call's gate is a resource that its body never names
public final class javaTransport implements Transport {
    static {
        try {
            NativeLoader.load();
        } catch (UnsatisfiedLinkError e) {
            // Only client objects need it; they report its absence when used.
        }
        SocketClasses.prepare();
    }

    private static final int BACKLOG = 4096;

    private static final byte KIND_CALL = 1;
    private static final byte KIND_RETURN = 2;
    private static final byte KIND_EXCEPTION = 3;
    private static final byte KIND_NATIVE_CALL = 4;
    private static final byte KIND_OBTAIN_PROXY_REF = 5;
    private static final byte KIND_REMOVE_PROXY_REF = 6;
    private static final byte KIND_SHUTDOWN = 7;

    private static final byte NIL_BOOL = (byte) 0x80;
    private static final double NIL_REAL = 1e126;

    /**
     * Every call but close, closeConnection, getPort, getReceiveTimeout and
     * getReceiveSpin goes through it; the first close shuts it.
     */
    private final Gate gate = new Gate();
    /** The listening socket of a TCP server; null otherwise. */
    private final ServerSocket listener;
    /** The listening socket of a local server; null otherwise. */
    private final LocalSockets.Server localListener;
    /** The port a TCP server listens on; 0 otherwise. */
    private final int port;
    /** A TLS server's handshakes with its peers; null otherwise. */
    private final TlsHandshakes handshakes;
    /** The connection; null while a server has no peer. Written inside calls only. */
    private Connection connection;
    /** What a local transport holds for its Cleaner to close; null over TCP. */
    private final LocalSockets.Held held;
    /** The connection's bytes, in and out. */
    private final WireBuffer wire = new WireBuffer();
    /** The receive timeout as set, in seconds; 0 for none. */
    private volatile double receiveTimeout;
    /** The receive spin as set, in seconds; 0 for none. */
    private volatile double receiveSpin;

    /**
     * A server, TCP's listener or a local one, or a client, its connection.
     * A local transport (local) owns what it is given from now on, and its
     * Cleaner closes it.
     */
    private javaTransport(ServerSocket listener, LocalSockets.Server localListener, Connection c, boolean local) {
        this(listener, localListener, c, local, null);
    }

    /** As the other, for a TLS server (handshakes not null) too. */
    private javaTransport(ServerSocket listener, LocalSockets.Server localListener, Connection c, boolean local,
            TlsHandshakes handshakes) {
        this.handshakes = handshakes;
        this.listener = listener;
        this.localListener = localListener;
        this.port = listener == null ? 0 : listener.getLocalPort();
        this.held = local ? LocalSockets.hold(this, localListener, c) : null;
        if (c != null) {
            attach(c);
        }
    }

    /**
     * A new handle to {@code obj}; 0 for null. The handle stands for a new
     * JNI global reference, which keeps the object alive until
     * {@link #releaseHandle} deletes it, or the process ends. It is an
     * opaque 64-bit value (not the reference's own), never issued again in
     * this process, whatever was released.
     *
     * @param obj the object, or null
     * @return the handle
     */
    public static native long objectToGlobalRef(Object obj);

    /**
     * The object a handle made by {@link #objectToGlobalRef} (or sent by
     * {@link NativeTransport#sendClientObject}) stands for; null for 0.
     *
     * @param handle the handle
     * @return the object, or null
     * @throws TransportException for a value this process never issued, or
     *     whose handle has been released
     */
    public static native Object globalRefToObject(long handle);

    /**
     * Deletes the global reference behind a live handle and forgets the
     * handle, for good: it is never issued again.
     *
     * @throws TransportException zunjavaXUnknownHandle for a handle that is
     *     not live (never issued, released already, 0)
     */
    static native void releaseGlobalRef(long handle);

    // ---- opening ----

    /**
     * Connects to {@code host:port} as a client. A refused connect is tried
     * again, after pauses that start at 1 ms and double up to 20 ms, until
     * the timeout in seconds that the environment variable
     * {@code TVR_JAVA_CONNECT_TIMEOUT} gives, read at each call once the
     * arguments have passed their checks: unset, or a text that does not
     * start with a decimal number, 60 s (with {@code DUMPIT} set, one trace
     * line says that the text was not read); 0 or less, no limit; fractions
     * allowed.
     *
     * <p>Host names are looked up on a thread of their own, so that a
     * look-up that stalls cannot hold the caller past the deadline; a failed
     * look-up is tried again like a refused connect. Numeric hosts are
     * dotted-quad decimal IPv4 ("127.0.0.1") or IPv6, bracketed or not
     * ("::1", "[::1]"); the legacy IPv4 forms that inet_aton reads
     * (hexadecimal or octal parts, fewer than four parts: "0x7f.0.0.1",
     * "0177.0.0.1", "127.1") are refused.
     *
     * <p>Every failure is labelled "connect to server".
     *
     * @param host the server's host name or address
     * @param port the server's port, 0..65535
     * @return the connected transport
     * @throws TransportException {@link TransportTimeoutException} when the
     *     deadline passes (its detail: what the last attempt met, the address,
     *     the timeout), {@link BadArgumentException} at once for a port
     *     outside 0..65535 or a legacy IPv4 form,
     *     {@link NullArgumentException} when host is null
     */
    public static javaTransport openConnection(String host, int port) {
        checkHost(host);
        checkAddress(Failures.CONNECT, host, port);
        return connect(host, port, Settings.connectTimeoutSeconds());
    }

    /**
     * Connects to {@code host:port} as a client, as
     * {@link #openConnection(String, int)} does, within
     * {@code connectTimeoutSeconds} instead of the timeout of
     * {@code TVR_JAVA_CONNECT_TIMEOUT}, which is not read: fractions allowed,
     * 0 (or 1e126 and more, or infinity) for no limit.
     *
     * <p>Every failure is labelled "connect to server".
     *
     * @param host the server's host name or address
     * @param port the server's port, 0..65535
     * @param connectTimeoutSeconds how long to keep trying, in seconds; 0 for no limit
     * @return the connected transport
     * @throws TransportException {@link TransportTimeoutException} when the
     *     deadline passes, {@link BadArgumentException} at once for a timeout
     *     below 0 or NaN ("-1 seconds: a timeout is 0 (no limit) or more"), a
     *     port outside 0..65535 or a legacy IPv4 form,
     *     {@link NullArgumentException} when host is null
     */
    public static javaTransport openConnection(String host, int port, double connectTimeoutSeconds) {
        checkHost(host);
        if (!(connectTimeoutSeconds >= 0)) {
            // Negative, or NaN.
            throw Failures.badArgument(Failures.CONNECT,
                    Failures.seconds(connectTimeoutSeconds) + " seconds: a timeout is 0 (no limit) or more");
        }
        checkAddress(Failures.CONNECT, host, port);
        return connect(host, port, connectTimeoutSeconds);
    }

    /**
     * Connects to {@code host:port} as a TLS client, as
     * {@link #openConnection(String, int, double)} does, then makes the TLS
     * handshake, all within {@code connectTimeoutSeconds}: the server's
     * certificate must come from one of the settings' CAs and be for the
     * settings' server name, by default host (see {@link TlsSettings}). Then
     * the same bytes as over plain TCP go inside TLS.
     *
     * <p>The settings' files are read and checked first, before anything
     * connects. Failures of the connect are labelled "connect to server",
     * of the files "TLS settings", of the handshake "TLS handshake".
     *
     * @param host the server's host name or address
     * @param port the server's port, 0..65535
     * @param connectTimeoutSeconds how long the connect and the handshake may
     *     take together, in seconds; 0 for no limit
     * @param tls the CAs to trust, the identity to show if asked, the name to verify
     * @return the connected transport
     * @throws TransportException {@link TlsException} when the handshake
     *     failed ("certificate verify failed: unable to get local issuer
     *     certificate", "hostname mismatch: expected db1, certificate for
     *     db2", "the peer refused the handshake: certificate required", "no
     *     TLS answer from db1:5000, timeout 2 s", ...);
     *     {@link BadArgumentException} for a file of the settings that cannot
     *     be read or parsed ("/etc/app/ca.pem: no PEM certificate in it"),
     *     and as {@link #openConnection(String, int, double)} throws it;
     *     {@link TransportTimeoutException} when the connect's deadline
     *     passes; {@link NullArgumentException} when host or tls is null
     */
    public static javaTransport openConnection(String host, int port, double connectTimeoutSeconds,
            TlsSettings tls) {
        checkHost(host);
        if (!(connectTimeoutSeconds >= 0)) {
            throw Failures.badArgument(Failures.CONNECT,
                    Failures.seconds(connectTimeoutSeconds) + " seconds: a timeout is 0 (no limit) or more");
        }
        if (tls == null) {
            throw Failures.nullArgument(Failures.CONNECT, "the TLS settings are null");
        }
        checkAddress(Failures.CONNECT, host, port);
        Tls.Context context = Tls.client(tls, host);
        SocketClasses.prepare();
        return new javaTransport(null, null,
                new Connector.Tcp(host, port, context, connectTimeoutSeconds).connect(host + ":" + port,
                        connectTimeoutSeconds),
                false);
    }

    private static void checkHost(String host) {
        if (host == null) {
            throw Failures.nullArgument(Failures.CONNECT, "host is null");
        }
    }

    /** Refuses, labelled label, a port no socket can have and a host form that names no address for certain. */
    static void checkAddress(String label, String host, int port) {
        if (port < 0 || port > 65535) {
            throw Failures.badArgument(label, "port " + port + " is out of range 0..65535");
        }
        if (NumericAddress.isLegacyIpv4(host)) {
            throw Failures.badArgument(label, host + ": hexadecimal and octal IPv4 forms are refused");
        }
    }

    private static javaTransport connect(String host, int port, double timeoutSeconds) {
        SocketClasses.prepare();
        return new javaTransport(
                null, null, new Connector.Tcp(host, port).connect(host + ":" + port, timeoutSeconds), false);
    }

    /**
     * Listens as a server on a free port the system chooses (see
     * {@link #getPort}), on 127.0.0.1 unless the environment variable
     * {@code TVR_JAVA_LISTEN_ADDRESS} names another local address, which is
     * taken as {@link #openServer} takes it. Does not block beyond the
     * look-up of a name; {@link #waitForConnection} accepts the peer.
     *
     * @param unused has no effect
     * @return the listening transport
     * @throws TransportException labelled "openServer":
     *     {@link ListenFailedException} when it cannot listen,
     *     {@link BadArgumentException} for a legacy IPv4 form in the variable
     */
    public static javaTransport openNew(boolean unused) {
        return openServer(Settings.listenAddress(), 0);
    }

    /**
     * Listens as a server on {@code port} at {@code address}, which
     * {@code TVR_JAVA_LISTEN_ADDRESS} does not change. Port 0 is a free port
     * the system chooses (see {@link #getPort}). The address is a numeric one
     * ("127.0.0.1", "::1" or "[::1]", "0.0.0.0" or "::" for every interface;
     * the legacy IPv4 forms that {@link #openConnection} refuses are refused
     * here too), "" for 127.0.0.1, or a host name, looked up within 10 s on a
     * thread of its own, of whose addresses the first that can be listened on
     * is, IPv4 ones first. Does not block beyond the look-up;
     * {@link #waitForConnection} accepts the peer.
     *
     * <p>Every failure is labelled "openServer".
     *
     * @param address the address or host name to listen at; "" for 127.0.0.1
     * @param port the port to listen on, 0..65535; 0 for a free one
     * @return the listening transport
     * @throws TransportException {@link ListenFailedException} when it cannot
     *     listen ("cannot listen on db.example port 0: host not found", "...:
     *     no answer" when the look-up did not end within 10 s, or the
     *     system's text, "Address already in use");
     *     {@link BadArgumentException} at once for a port outside 0..65535 or
     *     a legacy IPv4 form; {@link NullArgumentException} when address is
     *     null
     */
    public static javaTransport openServer(String address, int port) {
        if (address == null) {
            throw Failures.nullArgument(Failures.OPEN_SERVER, "address is null");
        }
        return listen(address, port, null);
    }

    /**
     * Listens as a TLS server on {@code port} at {@code address}, as
     * {@link #openServer(String, int)} does. {@link #waitForConnection}
     * answers with a peer whose TLS handshake is done: it shows the
     * settings' certificate and, when the settings require one, checks the
     * client's against their CAs. Handshakes run side by side, so a peer
     * that sends nothing, or is slow, holds up no other (at most 16 at once,
     * each at most 10 s; when 16 are pending the oldest is dropped). A peer
     * whose handshake fails, a plaintext one among them, is closed, and the
     * wait goes on; with {@code DUMPIT} set, one trace line says why
     * ("server-side connection: refused a peer whose TLS handshake failed:
     * peer did not return a certificate").
     *
     * <p>The settings' files are read and checked first, before it listens.
     *
     * @param address the address or host name to listen at; "" for 127.0.0.1
     * @param port the port to listen on, 0..65535; 0 for a free one
     * @param tls the server's identity, the CAs to trust for client
     *     certificates, whether one is required
     * @return the listening transport
     * @throws TransportException {@link BadArgumentException}, labelled
     *     "TLS settings", for a file that cannot be read or parsed, a key
     *     that does not match its certificate, or settings without an
     *     identity ("a TLS server needs a certificate and key
     *     (withIdentity)"); as {@link #openServer(String, int)} throws it
     *     otherwise; {@link NullArgumentException} when address or tls is
     *     null
     */
    public static javaTransport openServer(String address, int port, TlsSettings tls) {
        if (address == null) {
            throw Failures.nullArgument(Failures.OPEN_SERVER, "address is null");
        }
        if (tls == null) {
            throw Failures.nullArgument(Failures.OPEN_SERVER, "the TLS settings are null");
        }
        return listen(address, port, tls);
    }

    /** A TCP server at address and port, over TLS when tls is not null. */
    private static javaTransport listen(String address, int port, TlsSettings tls) {
        String where = Settings.listenAddressOr(address);
        checkAddress(Failures.OPEN_SERVER, where, port);
        Tls.Context context = tls == null ? null : Tls.server(tls);
        String cannot = "cannot listen on " + where + " port " + port + ": ";
        InetAddress[] addresses;
        try {
            addresses = listenAddresses(where);
        } catch (IOException e) {
            throw Failures.listenFailed(cannot + Failures.connectCause(e));
        }
        SocketClasses.prepare();
        String firstFailure = null;
        for (InetAddress a : addresses) {
            ServerSocket server = null;
            try {
                server = new ServerSocket();
                server.setReuseAddress(true);
                server.bind(new InetSocketAddress(a, port), BACKLOG);
                return new javaTransport(server, null, null, false,
                        context == null ? null : new TlsHandshakes(context));
            } catch (IOException | LinkageError e) {
                Connection.closeQuietly(server);
                if (firstFailure == null) {
                    firstFailure = Failures.osText(e);
                }
            }
        }
        throw Failures.listenFailed(cannot + firstFailure);
    }

    /** How long a server's open waits at most for the look-up of a name. */
    private static final long LISTEN_LOOKUP_SECONDS = 10;

    /**
     * The addresses a server may listen on for where, IPv4 ones first: a
     * numeric one's, or a name's, looked up within LISTEN_LOOKUP_SECONDS.
     *
     * @throws IOException what the look-up met: an UnknownHostException, or
     *     a SocketTimeoutException when it did not end in time
     */
    private static InetAddress[] listenAddresses(String where) throws IOException {
        InetAddress literal = Connector.Tcp.literal(where);
        if (literal != null) {
            return new InetAddress[] {literal};
        }
        CompletableFuture<InetAddress[]> lookup = Connector.Tcp.lookUp(where);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(LISTEN_LOOKUP_SECONDS);
        InetAddress[] found = null;
        // An interrupt does not end the wait: it is kept for the caller.
        boolean interrupted = false;
        try {
            while (found == null) {
                try {
                    found = lookup.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        } catch (TimeoutException e) {
            throw new SocketTimeoutException("no answer");
        } catch (ExecutionException e) {
            Throwable cause = e.getCause();
            throw cause instanceof IOException ? (IOException) cause : new UnknownHostException(where);
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
        InetAddress[] ordered = found.clone();
        Arrays.sort(ordered, Comparator.comparingInt(a -> a instanceof Inet4Address ? 0 : 1));
        return ordered;
    }

    /**
     * Connects as a client to the local (Unix-domain) socket at {@code path},
     * which a server on this host listens on ({@link #openLocalServer},
     * {@link NativeTransport#nativeOpenLocalServer}, or
     * {@code zunpeer --listen --local PATH}), within the timeout of
     * {@code TVR_JAVA_CONNECT_TIMEOUT}, as {@link #openConnection} does. A
     * path with nothing at it yet, or a socket nothing listens on yet, is
     * tried again after the same pauses until the deadline, so a peer that
     * is still starting is found. The path goes to the file system in the
     * JVM's file name encoding (sun.jnu.encoding, from the locale: UTF-8 in
     * a UTF-8 locale, as the native library always has it).
     *
     * <p>Every failure is labelled "connect to server".
     *
     * @param path the socket file's path, at most 107 bytes as the file
     *     system gets them
     * @return the connected transport
     * @throws TransportException {@link TransportTimeoutException} when the
     *     deadline passes, its detail what the last attempt met, the path and
     *     the timeout ("no such socket: /run/app.sock, timeout 2 s";
     *     "connection refused", "permission denied", "no answer", or the
     *     system's text); {@link BadArgumentException} at once for an empty
     *     path, one longer than 107 bytes, one that holds U+0000 or a lone
     *     surrogate, one the JVM's file name encoding cannot encode, and on
     *     Java 11 to 15, which have no local sockets ("local sockets need
     *     Java 16 or later; this is Java 11"); {@link NullArgumentException}
     *     when path is null
     */
    public static javaTransport openLocalConnection(String path) {
        Path where = LocalSockets.check(Failures.CONNECT, path);
        double timeout = Settings.connectTimeoutSeconds();
        SocketClasses.prepare();
        return new javaTransport(null, null, new Connector.Local(where).connect(path, timeout), true);
    }

    /**
     * Listens as a server on a local (Unix-domain) socket at {@code path}.
     * Does not block; {@link #waitForConnection} accepts the peer, and
     * {@link #getPort} answers 0. The socket file is made with mode 0600
     * whatever the umask, and is never wider on the way: the socket is bound
     * in a directory of its own beside the path that only this user may
     * enter, then linked to the path. A stale socket file at the path (one
     * nothing listens on) is replaced; anything else there is left as it is
     * and the open fails. Only processes of the user that owns the socket
     * file (this process's effective user) are served: a peer of another
     * user is closed as soon as it connects, and the wait goes on (with
     * {@code DUMPIT} set, one trace line says so). The environment variable
     * {@code TVR_JAVA_LOCAL_ANY_USER}, when it exists, lets every user
     * connect (the file's mode is then 0666). Closing the transport, or its
     * Cleaner once it is unreachable, removes the file, if the path still
     * names it.
     *
     * @param path the socket file's path, at most 107 bytes as the file
     *     system gets them
     * @return the listening transport
     * @throws TransportException labelled "openServer":
     *     {@link ListenFailedException} when it cannot listen ("cannot listen
     *     on P: the path is in use", "cannot listen on P: the path exists and
     *     is not a socket", or the system's text);
     *     {@link BadArgumentException} at once for a path that
     *     {@link #openLocalConnection} refuses, and on Java 11 to 15;
     *     {@link NullArgumentException} when path is null
     */
    public static javaTransport openLocalServer(String path) {
        Path where = LocalSockets.check(Failures.OPEN_SERVER, path);
        SocketClasses.prepare();
        return new javaTransport(null, LocalSockets.listen(where, path), null, true);
    }

    @Override
    public void waitForConnection() {
        try (var call = gate.enter("waitForConnection")) {
            if (listener == null && localListener == null) {
                throw Failures.notConnected(Failures.ACCEPT, Failures.NOT_LISTENING);
            }
            if (handshakes != null) {
                acceptTls();
                return;
            }
            Deadline.retry(this::acceptAttempt, Deadline.NO_LIMIT);
        }
    }

    @Override
    public int getPort() {
        if (gate.isShut()) {
            throw Failures.notConnected("getPort", Failures.CLOSED);
        }
        return port;
    }

    @Override
    public void closeConnection() {
        if (!gate.shut()) {
            return;  // closed already, or being closed by another thread
        }
        if (gate.callInside()) {
            // A call is inside, perhaps blocked: closing the sockets ends its
            // read, write or accept. Its buffers stay its own until it leaves.
            wire.wake();
            if (connection != null) {
                connection.wake();
            }
            Connection.closeQuietly(listener);
            if (localListener != null) {
                localListener.wake();
            }
            gate.awaitNoCall();
        }
        if (handshakes != null) {
            handshakes.close();
        }
        // What was sent and not flushed goes first, as far as the peer's
        // buffers take it now: a close never waits for a peer that stopped
        // reading. After a wake the connection is closed already.
        wire.sendWhatFits();
        if (connection != null) {
            connection.close();
        }
        Connection.closeQuietly(listener);
        if (held != null) {
            held.release();
        }
        connection = null;
        wire.detach();
    }

    @Override
    public void close() {
        closeConnection();
    }

    @Override
    public void setReceiveTimeout(double seconds) {
        try (var call = gate.enter("setReceiveTimeout")) {
            if (!(seconds >= 0)) {
                // Negative, or NaN.
                throw Failures.badArgument("setReceiveTimeout",
                        Failures.seconds(seconds) + " seconds: a timeout is 0 (no limit) or more");
            }
            boolean none = seconds == 0 || seconds >= Deadline.NO_LIMIT_SECONDS;
            receiveTimeout = none ? 0 : seconds;
            wire.receiveTimeout(none || Deadline.isEndless(seconds) ? 0 : toNanos(seconds), seconds);
        }
    }

    /** Seconds, not endless, as nanoseconds, rounded up, at least 1. */
    private static long toNanos(double seconds) {
        return Math.max(1, (long) Math.ceil(seconds * 1e9));
    }

    @Override
    public double getReceiveTimeout() {
        if (gate.isShut()) {
            throw Failures.notConnected("getReceiveTimeout", Failures.CLOSED);
        }
        return receiveTimeout;
    }

    @Override
    public void setReceiveSpin(double seconds) {
        try (var call = gate.enter("setReceiveSpin")) {
            if (!(seconds >= 0)) {
                // Negative, or NaN.
                throw Failures.badArgument("setReceiveSpin",
                        Failures.seconds(seconds) + " seconds: a spin is 0 (off) or more");
            }
            wire.receiveSpin(spinNanos(seconds));
            receiveSpin = seconds == 0 ? 0 : seconds;  // -0.0 reads back as 0
        }
    }

    /**
     * A spin of so many seconds in nanoseconds: 0 for none, at least a
     * microsecond otherwise, and an endless one (infinity included) for as
     * long as the wait.
     */
    private static long spinNanos(double seconds) {
        if (seconds == 0) {
            return 0;
        }
        if (Deadline.isEndless(seconds)) {
            return WireBuffer.SPIN_FOREVER;
        }
        return Math.max(1_000, (long) Math.ceil(seconds * 1e9));
    }

    @Override
    public double getReceiveSpin() {
        if (gate.isShut()) {
            throw Failures.notConnected("getReceiveSpin", Failures.CLOSED);
        }
        return receiveSpin;
    }

    @Override
    public void releaseHandle(long handle) {
        try (var call = gate.enter("releaseHandle")) {
            if (!NativeLoader.available()) {
                // Without the library this process has issued no handle at all.
                throw Failures.unknownHandle("releaseHandle", Failures.notLive(handle));
            }
            try {
                releaseGlobalRef(handle);
            } catch (UnknownHandleException e) {
                throw Failures.unknownHandle("releaseHandle", Failures.notLive(handle));
            }
        }
    }

    // ---- the entries of sends and receives ----

    /**
     * The entry of every send but sendFlush: enters, then refuses the send
     * at once on a server that has no peer yet, before a byte is put or a
     * handle made, so that nothing of it is kept for the peer to come.
     */
    private Gate enterSend(String label) {
        gate.enter(label);
        if (!wire.isOpen()) {
            gate.close();
            throw Failures.notConnected(label, Failures.NO_CONNECTION);
        }
        return gate;
    }

    /**
     * The entry of every receive but recvMessage: enters, and the receive
     * starts (its time, if it has a limit, runs from its first read; its
     * failures are labelled label).
     */
    private Gate enterReceive(String label) {
        gate.enter(label);
        wire.beginReceive(label, false);
        return gate;
    }

    // ---- sends ----

    @Override
    public long obtainProxyPtr(Object obj, int n) {
        try (var call = enterSend("obtainProxyPtr")) {
            // The handle first: without the native library nothing is written.
            long handle = handleOf(obj);
            boolean sent = false;
            try {
                writeKind(KIND_OBTAIN_PROXY_REF, "sendObtainProxyRef");
                writeInt(n);
                writeHandle(handle);
                flush("obtainProxyPtr");
                sent = true;
            } finally {
                if (!sent && handle != 0) {
                    // The peer never got the handle: nothing else would ever release it.
                    releaseQuietly(handle);
                }
            }
            wire.beginReceive("obtainProxyPtr", false);
            return readHandle();
        }
    }

    @Override
    public void sendCall() {
        sendKind(KIND_CALL, "sendCall");
    }

    @Override
    public void sendReturn() {
        sendKind(KIND_RETURN, "sendReturn");
    }

    @Override
    public void sendException() {
        sendKind(KIND_EXCEPTION, "sendException");
    }

    @Override
    public void sendNativeCall() {
        sendKind(KIND_NATIVE_CALL, "sendNativeCall");
    }

    @Override
    public void sendObtainProxyRef() {
        sendKind(KIND_OBTAIN_PROXY_REF, "sendObtainProxyRef");
    }

    @Override
    public void sendRemoveProxyRef() {
        sendKind(KIND_REMOVE_PROXY_REF, "sendRemoveProxyRef");
    }

    @Override
    public void sendShutdown() {
        sendKind(KIND_SHUTDOWN, "sendShutdown");
    }

    private void sendKind(byte kind, String name) {
        try (var call = enterSend(name)) {
            writeKind(kind, name);
        }
    }

    @Override
    public void sendFlush() {
        try (var call = gate.enter("sendFlush")) {
            flush("sendFlush");
        }
    }

    // A put that cannot be buffered (the buffer had to go out and the
    // connection is broken) is dropped, and the next sendFlush fails.

    @Override
    public void sendBool(boolean v) {
        try (var call = enterSend("sendBool")) {
            writeBool(v ? 1 : 0);
        }
    }

    @Override
    public void sendByte(byte v) {
        try (var call = enterSend("sendByte")) {
            writeByte(v);
        }
    }

    @Override
    public void sendShort(short v) {
        try (var call = enterSend("sendShort")) {
            writeShort(v);
        }
    }

    @Override
    public void sendInt(int v) {
        try (var call = enterSend("sendInt")) {
            writeInt(v);
        }
    }

    @Override
    public void sendLong(long v) {
        try (var call = enterSend("sendLong")) {
            writeLong(v);
        }
    }

    @Override
    public void sendReal(double v) {
        try (var call = enterSend("sendReal")) {
            writeReal(v);
        }
    }

    @Override
    public void sendString(String v) {
        try (var call = enterSend("sendString")) {
            wire.putString(wireText("sendString", v == null ? "" : v));
        }
    }

    @Override
    public void sendHandle(long v) {
        try (var call = enterSend("sendHandle")) {
            writeHandle(v);
        }
    }

    @Override
    public void sendClientObject(Object obj) {
        try (var call = enterSend("sendClientObject")) {
            writeHandle(handleOf(obj));
        }
    }

    // ---- arrays ----

    // A bulk call enters once and checks its array and range once, then
    // moves the range between the array and the wire buffer in chunks
    // (WireBuffer), never a value at a time through the calls above. The
    // trace has the single call's line for each element: a send writes
    // them all before it puts, which shows the same, since a put writes
    // none.

    @Override
    public void sendBytes(byte[] a, int off, int len) {
        sendRange("sendBytes", "sendByte", a, off, len);
    }

    @Override
    public void sendShorts(short[] a, int off, int len) {
        sendRange("sendShorts", "sendShort", a, off, len);
    }

    @Override
    public void sendInts(int[] a, int off, int len) {
        sendRange("sendInts", "sendInt", a, off, len);
    }

    @Override
    public void sendLongs(long[] a, int off, int len) {
        sendRange("sendLongs", "sendLong", a, off, len);
    }

    @Override
    public void sendReals(double[] a, int off, int len) {
        sendRange("sendReals", "sendReal", a, off, len);
    }

    /** A bulk send, label, of a[off, off + len), each element traced as the single send op traces it. */
    private void sendRange(String label, String op, Object a, int off, int len) {
        try (var call = enterSend(label)) {
            Failures.checkRange(label, a, off, len);
            if (Trace.ON) {
                Trace.range(op, a, off, len);
            }
            wire.putArray(a, off, len);
        }
    }

    // Each optional send writes its own line, then the flag's as sendBool
    // writes it, then, for a present value, the plain send's.

    @Override
    public void sendOptBool(Boolean v) {
        try (var call = enterSend("sendOptBool")) {
            if (putFlag("sendOptBool", v, v == null)) {
                writeBool(v ? 1 : 0);
            }
        }
    }

    @Override
    public void sendOptByte(Byte v) {
        try (var call = enterSend("sendOptByte")) {
            if (putFlag("sendOptByte", v, v == null || v == Byte.MIN_VALUE)) {
                writeByte(v);
            }
        }
    }

    @Override
    public void sendOptShort(Short v) {
        try (var call = enterSend("sendOptShort")) {
            if (putFlag("sendOptShort", v, v == null || v == Short.MIN_VALUE)) {
                writeShort(v);
            }
        }
    }

    @Override
    public void sendOptInt(Integer v) {
        try (var call = enterSend("sendOptInt")) {
            if (putFlag("sendOptInt", v, v == null || v == Integer.MIN_VALUE)) {
                writeInt(v);
            }
        }
    }

    @Override
    public void sendOptReal(Double v) {
        try (var call = enterSend("sendOptReal")) {
            // == with the sentinel: a NaN is never nil.
            if (putFlag("sendOptReal", v, v == null || v.doubleValue() == NIL_REAL)) {
                writeReal(v);
            }
        }
    }

    @Override
    public void sendOptString(String v) {
        try (var call = enterSend("sendOptString")) {
            if (v == null) {
                putFlag("sendOptString", null, true);
                return;
            }
            // Too long must fail before the flag goes, or the peer would wait
            // for a string that never comes.
            byte[] text = wireText("sendOptString", v);
            writeBool(0);
            writeString(text);
        }
    }

    /**
     * The start of an optional send, op, of the box v: op's own line, "op
     * (nil)" or "op (value)", then the flag as sendBool writes it. True when
     * the value follows.
     */
    private boolean putFlag(String op, Object v, boolean nil) {
        if (Trace.ON) {
            if (nil) {
                Trace.nil(op);
            } else {
                Trace.present(op, v);
            }
        }
        writeBool(nil ? 1 : 0);
        return !nil;
    }

    /**
     * The modified UTF-8 of a string that sendString or sendOptString (op)
     * sends, after op's own line. A text too long for the wire is refused on
     * its length alone, unless the trace needs its bytes.
     */
    private static byte[] wireText(String op, String s) {
        long n = ModifiedUtf8.length(s);
        byte[] text = n <= WireBuffer.MAX_STRING_BYTES || Trace.ON ? ModifiedUtf8.encode(s) : null;
        if (Trace.ON) {
            if (op.equals("sendString")) {
                Trace.string("sendString", text, 0, text.length);
            } else {
                Trace.unquoted("sendOptString", text);
            }
        }
        if (n > WireBuffer.MAX_STRING_BYTES) {
            throw Failures.stringTooLong(op, n);
        }
        return text;
    }

    // The writers under the sends, each with its trace line; called inside a call.

    private void writeKind(byte kind, String name) {
        if (Trace.ON) {
            Trace.name(name);
        }
        wire.putByte(kind);
    }

    /** Hands the buffered bytes to the peer; label names the call that flushes. */
    private void flush(String label) {
        if (Trace.ON) {
            Trace.name("sendFlush");
        }
        if (!wire.isOpen()) {
            throw Failures.notConnected(label, Failures.NO_CONNECTION);
        }
        if (!wire.flush()) {
            if (!wire.isWoken() && wire.writeFailedByTls()) {
                throw Failures.tls(Failures.TLS_HANDSHAKE, wire.writeError());
            }
            throw Failures.connectionClosed(label, wire.isWoken() ? Failures.CLOSING : wire.writeError());
        }
    }

    private void writeBool(int v) {
        if (Trace.ON) {
            Trace.bool("sendBool", v);
        }
        wire.putByte((byte) v);
    }

    private void writeByte(byte v) {
        if (Trace.ON) {
            Trace.character("sendByte", v);
        }
        wire.putByte(v);
    }

    private void writeShort(short v) {
        if (Trace.ON) {
            Trace.number("sendShort", v);
        }
        wire.putShort(v);
    }

    private void writeInt(int v) {
        if (Trace.ON) {
            Trace.number("sendInt", v);
        }
        wire.putInt(v);
    }

    private void writeLong(long v) {
        if (Trace.ON) {
            Trace.number("sendLong", v);
        }
        wire.putLong(v);
    }

    private void writeReal(double v) {
        if (Trace.ON) {
            Trace.real("sendReal", v);
        }
        wire.putReal(v);
    }

    /** text holds at most {@link WireBuffer#MAX_STRING_BYTES}. */
    private void writeString(byte[] text) {
        if (Trace.ON) {
            Trace.string("sendString", text, 0, text.length);
        }
        wire.putString(text);
    }

    private void writeHandle(long v) {
        if (Trace.ON) {
            Trace.handle("sendHandle", v);
        }
        wire.putLong(v);
    }

    // ---- receives ----

    // The receive timeout runs for each receive from its first read
    // (beginReceive). A receive that fails takes nothing, so a value that
    // had arrived in part is received whole by a later receive.

    @Override
    public byte recvMessage() {
        try (var call = gate.enter("recvMessage")) {
            // Whatever was written goes to the peer before this side waits for it.
            flush("recvMessage");
            wire.beginReceive("recvMessage", true);
            byte kind = wire.takeByte();
            if (Trace.ON) {
                Trace.number("recvMessage", kind);
            }
            return kind;
        }
    }

    @Override
    public boolean recvBool() {
        try (var call = enterReceive("recvBool")) {
            return readBool() != 0;
        }
    }

    @Override
    public byte recvByte() {
        try (var call = enterReceive("recvByte")) {
            return readByte();
        }
    }

    @Override
    public short recvShort() {
        try (var call = enterReceive("recvShort")) {
            return readShort();
        }
    }

    @Override
    public int recvInt() {
        try (var call = enterReceive("recvInt")) {
            return readInt();
        }
    }

    @Override
    public long recvLong() {
        try (var call = enterReceive("recvLong")) {
            return readLong();
        }
    }

    @Override
    public double recvReal() {
        try (var call = enterReceive("recvReal")) {
            return readReal();
        }
    }

    @Override
    public String recvString() {
        try (var call = enterReceive("recvString")) {
            return readString(0);
        }
    }

    @Override
    public long recvHandle() {
        try (var call = enterReceive("recvHandle")) {
            return readHandle();
        }
    }

    @Override
    public Object recvClientObject() {
        try (var call = enterReceive("recvClientObject")) {
            long handle = readHandle();
            if (handle == 0) {
                return null;
            }
            if (!NativeLoader.available()) {
                // Without the library this process has issued no handle at all.
                throw Failures.unknownHandle("recvClientObject", Failures.notSent(handle));
            }
            try {
                return globalRefToObject(handle);
            } catch (UnknownHandleException e) {
                throw Failures.unknownHandle("recvClientObject", Failures.notSent(handle));
            }
        }
    }

    // A bulk receive is one receive for the timeout: its time runs from its
    // first read to its last. Each chunk writes the single receive's line
    // for each value it took, before the next wait, so a receive that fails
    // has written the lines of the values it got, as the loop would.

    @Override
    public void recvBytes(byte[] a, int off, int len) {
        receiveRange("recvBytes", "recvByte", a, off, len);
    }

    @Override
    public void recvShorts(short[] a, int off, int len) {
        receiveRange("recvShorts", "recvShort", a, off, len);
    }

    @Override
    public void recvInts(int[] a, int off, int len) {
        receiveRange("recvInts", "recvInt", a, off, len);
    }

    @Override
    public void recvLongs(long[] a, int off, int len) {
        receiveRange("recvLongs", "recvLong", a, off, len);
    }

    @Override
    public void recvReals(double[] a, int off, int len) {
        receiveRange("recvReals", "recvReal", a, off, len);
    }

    /**
     * A bulk receive, label, of len values into a from off on, chunk by
     * chunk, under one receive timeout, each traced as the single receive
     * op traces it. When the time runs out, the values taken stay taken and
     * the failure says how many there were.
     */
    private void receiveRange(String label, String op, Object a, int off, int len) {
        try (var call = enterReceive(label)) {
            Failures.checkRange(label, a, off, len);
            int done = 0;
            try {
                while (done < len) {
                    int n = wire.takeArray(a, off + done, len - done);
                    if (Trace.ON) {
                        Trace.range(op, a, off + done, n);
                    }
                    done += n;
                }
            } catch (TransportTimeoutException e) {
                throw Failures.timeout(label, Failures.partly(done, len, e.getDetail()));
            }
        }
    }

    // Each optional receive writes its own line, waits for the whole value
    // (the flag and what follows it), then looks at the flag: a nonzero
    // flag is nil, taken as recvBool takes it, and nothing more is taken. A
    // flag of 0 stays until the box of the value after it is made; then
    // both are taken, with the lines of recvBool and of the plain receive.
    // So a box that cannot be made (out of memory) leaves the whole value
    // on the wire, for the next receive. A present value equal to its
    // type's sentinel is nil too.

    @Override
    public Boolean recvOptBool() {
        return (Boolean) receiveOptional("recvOptBool", Optional.BOOL);
    }

    @Override
    public Byte recvOptByte() {
        return (Byte) receiveOptional("recvOptByte", Optional.BYTE);
    }

    @Override
    public Short recvOptShort() {
        return (Short) receiveOptional("recvOptShort", Optional.SHORT);
    }

    @Override
    public Integer recvOptInt() {
        return (Integer) receiveOptional("recvOptInt", Optional.INT);
    }

    @Override
    public Double recvOptReal() {
        return (Double) receiveOptional("recvOptReal", Optional.REAL);
    }

    @Override
    public String recvOptString() {
        try (var call = enterReceive("recvOptString")) {
            if (optionalIsNil("recvOptString", -1)) {
                return null;
            }
            return readString(1);
        }
    }

    /**
     * Writes the optional's own line (name) and waits for the whole
     * optional, its value valueBytes long (-1: a string); true for nil,
     * whose flag it takes. A flag of 0 stays.
     */
    private boolean optionalIsNil(String name, int valueBytes) {
        if (Trace.ON) {
            Trace.name(name);
        }
        wire.awaitOptional(valueBytes);
        if (wire.peekByte(0) == 0) {
            return false;
        }
        readBool();
        return true;
    }

    /** The types of the optional receives but the string's: the plain receive under each, its size, its box. */
    private enum Optional {
        BOOL("recvBool", 1, Trace.Form.BOOL),
        BYTE("recvByte", 1, Trace.Form.CHARACTER),
        SHORT("recvShort", 2, Trace.Form.NUMBER),
        INT("recvInt", 4, Trace.Form.NUMBER),
        REAL("recvReal", 8, Trace.Form.REAL);

        final String plain;
        final int size;
        final Trace.Form form;

        Optional(String plain, int size, Trace.Form form) {
            this.plain = plain;
            this.size = size;
            this.form = form;
        }

        /**
         * The box of a present value, given as {@link WireBuffer#peekBits}
         * gives it; null for the type's sentinel, which is nil too (== for a
         * real: a NaN is never nil).
         */
        Object box(long bits) {
            switch (this) {
                case BOOL:
                    return bits == NIL_BOOL ? null : Boolean.valueOf(bits != 0);
                case BYTE:
                    return bits == Byte.MIN_VALUE ? null : Byte.valueOf((byte) bits);
                case SHORT:
                    return bits == Short.MIN_VALUE ? null : Short.valueOf((short) bits);
                case INT:
                    return bits == Integer.MIN_VALUE ? null : Integer.valueOf((int) bits);
                default:
                    double v = Double.longBitsToDouble(bits);
                    return v == NIL_REAL ? null : Double.valueOf(v);
            }
        }
    }

    /**
     * The optional receive label, of a value of that type. A present value
     * is taken, flag and value, once its box is made, with the lines of
     * recvBool and of the plain receive.
     */
    private Object receiveOptional(String label, Optional type) {
        try (var call = enterReceive(label)) {
            if (optionalIsNil(label, type.size)) {
                return null;
            }
            long bits = wire.peekBits(1, type.size, type == Optional.REAL);
            Object box = type.box(bits);
            if (Trace.ON) {
                Trace.bool("recvBool", 0);
                Trace.value(type.plain, type.form, bits);
            }
            wire.skip(1 + type.size);
            return box;
        }
    }

    // The readers under the receives, each with its trace line; called inside a call.

    private int readBool() {
        int v = wire.takeByte() & 0xFF;
        if (Trace.ON) {
            Trace.bool("recvBool", v);
        }
        return v;
    }

    private byte readByte() {
        byte v = wire.takeByte();
        if (Trace.ON) {
            Trace.character("recvByte", v);
        }
        return v;
    }

    private short readShort() {
        short v = wire.takeShort();
        if (Trace.ON) {
            Trace.number("recvShort", v);
        }
        return v;
    }

    private int readInt() {
        int v = wire.takeInt();
        if (Trace.ON) {
            Trace.number("recvInt", v);
        }
        return v;
    }

    private long readLong() {
        long v = wire.takeLong();
        if (Trace.ON) {
            Trace.number("recvLong", v);
        }
        return v;
    }

    private double readReal() {
        double v = wire.takeReal();
        if (Trace.ON) {
            Trace.real("recvReal", v);
        }
        return v;
    }

    /**
     * The string after skip bytes (1: an optional's flag of 0, taken with
     * it, with recvBool's line), taken only once its String is made.
     */
    private String readString(int skip) {
        String v = wire.peekString(skip);
        if (Trace.ON) {
            if (skip != 0) {
                Trace.bool("recvBool", 0);
            }
            wire.traceText();
        }
        wire.takePeeked();
        return v;
    }

    private long readHandle() {
        long v = wire.takeLong();
        if (Trace.ON) {
            Trace.handle("recvHandle", v);
        }
        return v;
    }

    // ---- the connection ----

    /** Makes c this transport's connection, dropping any previous one and its buffered bytes. */
    private void attach(Connection c) {
        Connection before = connection;
        wire.attach(c);
        connection = c;
        if (held != null) {
            held.hold(c);
        }
        if (before != null) {
            before.close();
        }
    }

    /** One accept of the server's listener, TCP or local: a peer, as this transport's connection. */
    private boolean acceptAttempt(long leftNanos) {
        AutoCloseable peer = null;
        try {
            if (localListener != null) {
                SocketChannel c = localListener.accept();
                peer = c;
                attach(new Connection.OverChannel(c));
            } else {
                Socket s = listener.accept();
                peer = s;
                attach(new Connection.OverSocket(s));
            }
            return true;
        } catch (IOException | RuntimeException | LinkageError e) {
            Connection.closeQuietly(peer);
            // A server that stopped listening (a close, perhaps from another
            // thread) will never accept: retrying would spin.
            if (localListener != null ? localListener.isClosed() : listener.isClosed()) {
                throw Failures.notConnected(Failures.ACCEPT, Failures.CLOSING);
            }
            return false;
        }
    }

    /** How often a TLS server's accept looks for a finished handshake while some are under way. */
    private static final int HANDSHAKE_POLL_MILLIS = 5;

    /**
     * A TLS server's accept: peers are accepted and their handshakes
     * started until one is done, which becomes this transport's
     * connection. While none is under way the accept waits without limit.
     */
    private void acceptTls() {
        long pause = 1;
        // An interrupt does not end the wait: it is kept for the caller.
        boolean interrupted = false;
        try {
            for (;;) {
                Connection done = handshakes.take();
                if (done != null) {
                    attach(done);
                    return;
                }
                Socket s;
                try {
                    listener.setSoTimeout(handshakes.idle() ? 0 : HANDSHAKE_POLL_MILLIS);
                    s = listener.accept();
                    pause = 1;
                } catch (SocketTimeoutException e) {
                    continue;
                } catch (IOException | RuntimeException | LinkageError e) {
                    if (listener.isClosed()) {
                        throw Failures.notConnected(Failures.ACCEPT, Failures.CLOSING);
                    }
                    // Out of descriptors, say: tried again after a pause, as a plain accept is.
                    try {
                        Thread.sleep(pause);
                    } catch (InterruptedException i) {
                        interrupted = true;
                    }
                    pause = Math.min(20, pause * 2);
                    continue;
                }
                handshakes.start(s);
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Deletes a handle's reference that this transport made and no peer got. */
    private static void releaseQuietly(long handle) {
        try {
            releaseGlobalRef(handle);
        } catch (TransportException e) {
            // It was live: this call made it. Nothing is left to undo.
        }
    }

    // ---- client objects ----

    private static long handleOf(Object obj) {
        if (obj == null) {
            return 0;
        }
        NativeLoader.load();
        return objectToGlobalRef(obj);
    }
}
