package com.orv.zunjava;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Proxy;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.channels.SocketChannel;
import java.nio.file.Path;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.locks.LockSupport;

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

    private static final int NIL_BOOL = 0x80;
    private static final double NIL_REAL = 1e126;
    /** A receive timeout at or beyond this many seconds has no limit. */
    private static final double NO_TIMEOUT_SECONDS = 1e126;

    /** The longest pause of a close waiting for the call inside to leave. */
    private static final long LONGEST_CLOSE_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(1);

    private static final VarHandle BUSY;
    private static final VarHandle CLOSING;

    static {
        try {
            MethodHandles.Lookup lookup = MethodHandles.lookup();
            BUSY = lookup.findVarHandle(javaTransport.class, "busy", int.class);
            CLOSING = lookup.findVarHandle(javaTransport.class, "closing", boolean.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    // Every call but close, closeConnection, getPort and getReceiveTimeout
    // enters by setting busy from 0 to 1, one compare-and-set, then reads
    // closing; it leaves by a release store of 0. A close sets closing, then
    // reads busy. All four are sequentially consistent, so at least one side
    // sees the other: a call that missed the close is waited for, and a call
    // that starts after it sees it and leaves at once, touching nothing.

    /** 1 while a call is inside; used only through BUSY. */
    @SuppressWarnings("unused")
    private int busy;
    /** Set once, by the first close. */
    private volatile boolean closing;

    /** The listening socket of a TCP server; null otherwise. */
    private final ServerSocket listener;
    /** The listening socket of a local server; null otherwise. */
    private final LocalSockets.Server localListener;
    /** The port a TCP server listens on; 0 otherwise. */
    private final int port;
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

    /** A TCP transport: a server's listener, or a client's connection. */
    private javaTransport(ServerSocket listener, Socket socket) throws IOException {
        this.listener = listener;
        this.localListener = null;
        this.port = listener == null ? 0 : listener.getLocalPort();
        this.held = null;
        if (socket != null) {
            attach(new Connection.OverSocket(socket));
        }
    }

    /** A local transport: a server's listener, or a client's connection; owns both from now on. */
    private javaTransport(LocalSockets.Server localListener, Connection c) {
        this.listener = null;
        this.localListener = localListener;
        this.port = 0;
        this.held = LocalSockets.hold(this, localListener, c);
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
     */
    public static native long objectToGlobalRef(Object obj);

    /**
     * The object a handle made by {@link #objectToGlobalRef} (or sent by
     * {@link NativeTransport#sendClientObject}) stands for; null for 0.
     *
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
     * {@code TVR_JAVA_CONNECT_TIMEOUT} gives, read at each call: unset, or a
     * text that does not start with a decimal number, 60 s; 0 or less, no
     * limit; fractions allowed.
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
     * @throws TransportException {@link TransportTimeoutException} when the
     *     deadline passes (its detail: what the last attempt met, the address,
     *     the timeout), {@link BadArgumentException} at once for a port
     *     outside 0..65535 or a legacy IPv4 form,
     *     {@link NullArgumentException} when host is null
     */
    public static javaTransport openConnection(String host, int port) {
        if (host == null) {
            throw Failures.nullArgument(Failures.CONNECT, "host is null");
        }
        if (port < 0 || port > 65535) {
            throw Failures.badArgument(Failures.CONNECT, "port " + port + " is out of range 0..65535");
        }
        if (NumericAddress.isLegacyIpv4(host)) {
            throw Failures.badArgument(Failures.CONNECT, host + ": hexadecimal and octal IPv4 forms are refused");
        }
        SocketClasses.prepare();
        double timeout = Settings.connectTimeoutSeconds();
        Connector connector = new Connector(host, port);
        boolean connected = Deadline.retry(connector::attempt, Settings.connectTimeoutMicros(timeout));
        if (connector.interrupted) {
            Thread.currentThread().interrupt();
        }
        if (!connected) {
            throw Failures.timeout(Failures.CONNECT, connector.lastCause + ": " + host + ":" + port + ", timeout "
                    + Failures.seconds(timeout) + " s");
        }
        try {
            return new javaTransport(null, connector.connected);
        } catch (IOException | LinkageError e) {
            closeQuietly(connector.connected);
            throw Failures.connectionClosed(Failures.CONNECT, Failures.osText(e));
        }
    }

    /**
     * Listens as a server on a free port the system chooses (see
     * {@link #getPort}), on 127.0.0.1 unless the environment variable
     * {@code TVR_JAVA_LISTEN_ADDRESS} names another numeric local address
     * ({@code 0.0.0.0} or {@code ::} for every interface). Does not block;
     * {@link #waitForConnection} accepts the peer.
     *
     * @param unused has no effect
     * @throws TransportException {@link ListenFailedException}, labelled
     *     "openServer", when it cannot listen
     */
    public static javaTransport openNew(boolean unused) {
        String where = Settings.listenAddress();
        InetAddress address = NumericAddress.parse(where);
        if (address == null) {
            throw Failures.listenFailed("bad listening address '" + where + "'");
        }
        SocketClasses.prepare();
        ServerSocket server = null;
        try {
            server = new ServerSocket();
            server.setReuseAddress(true);
            server.bind(new InetSocketAddress(address, 0), BACKLOG);
            return new javaTransport(server, null);
        } catch (IOException | LinkageError e) {
            closeQuietly(server);
            throw Failures.listenFailed("cannot listen on " + where + " port 0: " + Failures.osText(e));
        }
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
        SocketClasses.prepare();
        double timeout = Settings.connectTimeoutSeconds();
        boolean connected;
        LocalSockets.Connector connector = new LocalSockets.Connector(where);
        try (connector) {
            connected = Deadline.retry(connector::attempt, Settings.connectTimeoutMicros(timeout));
        }
        if (!connected) {
            throw Failures.timeout(Failures.CONNECT, connector.lastCause + ": " + path + ", timeout "
                    + Failures.seconds(timeout) + " s");
        }
        Connection c;
        try {
            c = new Connection.OverChannel(connector.connected);
        } catch (IOException | RuntimeException | LinkageError e) {
            throw Failures.connectionClosed(Failures.CONNECT, Failures.osText(e));
        }
        return new javaTransport(null, c);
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
        return new javaTransport(LocalSockets.listen(where, path), null);
    }

    @Override
    public void waitForConnection() {
        enter("waitForConnection");
        try {
            if (listener == null && localListener == null) {
                throw Failures.notConnected(Failures.ACCEPT, Failures.NOT_LISTENING);
            }
            Deadline.retry(this::acceptAttempt, Deadline.NO_LIMIT);
        } finally {
            leave();
        }
    }

    @Override
    public int getPort() {
        if (closing) {
            throw Failures.notConnected("getPort", Failures.CLOSED);
        }
        return port;
    }

    @Override
    public void closeConnection() {
        if (!CLOSING.compareAndSet(this, false, true)) {
            return;  // closed already, or being closed by another thread
        }
        if ((int) BUSY.getVolatile(this) != 0) {
            // A call is inside, perhaps blocked: closing the sockets ends its
            // read, write or accept. Its buffers stay its own until it leaves.
            wire.wake();
            if (connection != null) {
                connection.wake();
            }
            closeQuietly(listener);
            if (localListener != null) {
                localListener.wake();
            }
            awaitNoCall();
        }
        if (connection != null) {
            connection.close();
        }
        closeQuietly(listener);
        if (held != null) {
            held.release();
        }
        connection = null;
        wire.detach();
    }

    /** Waits until the call inside has left; one that enters now sees closing and leaves at once. */
    private void awaitNoCall() {
        long pause = 1_000;
        while ((int) BUSY.getAcquire(this) != 0) {
            LockSupport.parkNanos(pause);
            pause = Math.min(pause + pause, LONGEST_CLOSE_PAUSE_NANOS);
        }
    }

    @Override
    public void close() {
        closeConnection();
    }

    @Override
    public void setReceiveTimeout(double seconds) {
        enter("setReceiveTimeout");
        try {
            if (!(seconds >= 0)) {
                // Negative, or NaN.
                throw Failures.badArgument("setReceiveTimeout",
                        Failures.seconds(seconds) + " seconds: a timeout is 0 (no limit) or more");
            }
            boolean none = seconds == 0 || seconds >= NO_TIMEOUT_SECONDS;
            receiveTimeout = none ? 0 : seconds;
            wire.receiveTimeout(none ? 0 : toNanos(seconds), seconds);
        } finally {
            leave();
        }
    }

    /** Seconds as nanoseconds, rounded up, at least 1 and at most Long.MAX_VALUE (292 years). */
    private static long toNanos(double seconds) {
        double nanos = Math.ceil(seconds * 1e9);
        return nanos >= Long.MAX_VALUE ? Long.MAX_VALUE : Math.max(1, (long) nanos);
    }

    @Override
    public double getReceiveTimeout() {
        if (closing) {
            throw Failures.notConnected("getReceiveTimeout", Failures.CLOSED);
        }
        return receiveTimeout;
    }

    @Override
    public void setReceiveSpin(double seconds) {
        enter("setReceiveSpin");
        try {
            if (!(seconds >= 0)) {
                // Negative, or NaN.
                throw Failures.badArgument("setReceiveSpin",
                        Failures.seconds(seconds) + " seconds: a spin is 0 (off) or more");
            }
            wire.receiveSpin(spinNanos(seconds));
            receiveSpin = seconds == 0 ? 0 : seconds;  // -0.0 reads back as 0
        } finally {
            leave();
        }
    }

    /**
     * A spin of so many seconds in nanoseconds: 0 for none, at least a
     * microsecond otherwise, and from 2147483647 s on (infinity included)
     * for as long as the wait.
     */
    private static long spinNanos(double seconds) {
        if (seconds == 0) {
            return 0;
        }
        if (seconds >= Integer.MAX_VALUE) {
            return WireBuffer.SPIN_FOREVER;
        }
        return Math.max(1_000, (long) Math.ceil(seconds * 1e9));
    }

    @Override
    public double getReceiveSpin() {
        if (closing) {
            throw Failures.notConnected("getReceiveSpin", Failures.CLOSED);
        }
        return receiveSpin;
    }

    @Override
    public void releaseHandle(long handle) {
        enter("releaseHandle");
        try {
            if (!nativesAvailable()) {
                // Without the library this process has issued no handle at all.
                throw Failures.unknownHandle("releaseHandle", Failures.notLive(handle));
            }
            try {
                releaseGlobalRef(handle);
            } catch (UnknownHandleException e) {
                throw Failures.unknownHandle("releaseHandle", Failures.notLive(handle));
            }
        } finally {
            leave();
        }
    }

    // ---- one call at a time ----

    /** The first step of every call but the four that need none; label names the call. */
    private void enter(String label) {
        if (!BUSY.compareAndSet(this, 0, 1)) {
            throw Failures.concurrentUse(label);
        }
        if (closing) {
            BUSY.setRelease(this, 0);
            throw Failures.notConnected(label, Failures.CLOSED);
        }
    }

    /**
     * The first step of every send but sendFlush: enters, then refuses the
     * send at once on a server that has no peer yet, before a byte is put
     * or a handle made, so that nothing of it is kept for the peer to come.
     */
    private void enterSend(String label) {
        enter(label);
        if (!wire.isOpen()) {
            leave();
            throw Failures.notConnected(label, Failures.NO_CONNECTION);
        }
    }

    /** The last step of every call that entered, however it ends. */
    private void leave() {
        BUSY.setRelease(this, 0);
    }

    // ---- sends ----

    @Override
    public long obtainProxyPtr(Object obj, int n) {
        enterSend("obtainProxyPtr");
        try {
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
        } finally {
            leave();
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

    private void sendKind(byte kind, String name) {
        enterSend(name);
        try {
            writeKind(kind, name);
        } finally {
            leave();
        }
    }

    @Override
    public void sendFlush() {
        enter("sendFlush");
        try {
            flush("sendFlush");
        } finally {
            leave();
        }
    }

    // A put that cannot be buffered (the buffer had to go out and the
    // connection is broken) is dropped, and the next sendFlush fails.

    @Override
    public void sendBool(boolean v) {
        enterSend("sendBool");
        try {
            writeBool(v ? 1 : 0);
        } finally {
            leave();
        }
    }

    @Override
    public void sendByte(byte v) {
        enterSend("sendByte");
        try {
            writeByte(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendShort(short v) {
        enterSend("sendShort");
        try {
            writeShort(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendInt(int v) {
        enterSend("sendInt");
        try {
            writeInt(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendLong(long v) {
        enterSend("sendLong");
        try {
            writeLong(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendReal(double v) {
        enterSend("sendReal");
        try {
            writeReal(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendString(String v) {
        enterSend("sendString");
        try {
            String s = v == null ? "" : v;
            long n = ModifiedUtf8.length(s);
            // A text too long is refused on its length alone, unless the trace needs its bytes.
            byte[] text = n <= WireBuffer.MAX_STRING_BYTES || Trace.ON ? ModifiedUtf8.encode(s) : null;
            if (Trace.ON) {
                Trace.sendString(text);
            }
            if (n > WireBuffer.MAX_STRING_BYTES) {
                throw Failures.stringTooLong("sendString", n);
            }
            wire.putString(text);
        } finally {
            leave();
        }
    }

    @Override
    public void sendHandle(long v) {
        enterSend("sendHandle");
        try {
            writeHandle(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendClientObject(Object obj) {
        enterSend("sendClientObject");
        try {
            writeHandle(handleOf(obj));
        } finally {
            leave();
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
        enterSend("sendBytes");
        try {
            Failures.checkRange("sendBytes", a, a == null ? 0 : a.length, off, len);
            if (Trace.ON) {
                for (int i = off; i < off + len; i++) {
                    Trace.sendByte("sendByte", a[i]);
                }
            }
            wire.putBytes(a, off, len);
        } finally {
            leave();
        }
    }

    @Override
    public void sendShorts(short[] a, int off, int len) {
        enterSend("sendShorts");
        try {
            Failures.checkRange("sendShorts", a, a == null ? 0 : a.length, off, len);
            if (Trace.ON) {
                for (int i = off; i < off + len; i++) {
                    Trace.sendNumber("sendShort", a[i]);
                }
            }
            wire.putShorts(a, off, len);
        } finally {
            leave();
        }
    }

    @Override
    public void sendInts(int[] a, int off, int len) {
        enterSend("sendInts");
        try {
            Failures.checkRange("sendInts", a, a == null ? 0 : a.length, off, len);
            if (Trace.ON) {
                for (int i = off; i < off + len; i++) {
                    Trace.sendNumber("sendInt", a[i]);
                }
            }
            wire.putInts(a, off, len);
        } finally {
            leave();
        }
    }

    @Override
    public void sendLongs(long[] a, int off, int len) {
        enterSend("sendLongs");
        try {
            Failures.checkRange("sendLongs", a, a == null ? 0 : a.length, off, len);
            if (Trace.ON) {
                for (int i = off; i < off + len; i++) {
                    Trace.sendNumber("sendLong", a[i]);
                }
            }
            wire.putLongs(a, off, len);
        } finally {
            leave();
        }
    }

    @Override
    public void sendReals(double[] a, int off, int len) {
        enterSend("sendReals");
        try {
            Failures.checkRange("sendReals", a, a == null ? 0 : a.length, off, len);
            if (Trace.ON) {
                for (int i = off; i < off + len; i++) {
                    Trace.sendReal("sendReal", a[i]);
                }
            }
            wire.putReals(a, off, len);
        } finally {
            leave();
        }
    }

    // Each optional send writes its own line, then the flag's as sendBool
    // writes it, then, for a present value, the plain send's.

    @Override
    public void sendOptBool(Boolean v) {
        enterSend("sendOptBool");
        try {
            boolean nil = v == null;
            if (Trace.ON) {
                if (nil) {
                    Trace.sendNil("sendOptBool");
                } else {
                    Trace.sendBool("sendOptBool", v ? 1 : 0);
                }
            }
            writeBool(nil ? 1 : 0);
            if (!nil) {
                writeBool(v ? 1 : 0);
            }
        } finally {
            leave();
        }
    }

    @Override
    public void sendOptByte(Byte v) {
        enterSend("sendOptByte");
        try {
            boolean nil = v == null || v == Byte.MIN_VALUE;
            if (Trace.ON) {
                if (nil) {
                    Trace.sendNil("sendOptByte");
                } else {
                    Trace.sendByte("sendOptByte", v);
                }
            }
            writeBool(nil ? 1 : 0);
            if (!nil) {
                writeByte(v);
            }
        } finally {
            leave();
        }
    }

    @Override
    public void sendOptShort(Short v) {
        enterSend("sendOptShort");
        try {
            boolean nil = v == null || v == Short.MIN_VALUE;
            if (Trace.ON) {
                if (nil) {
                    Trace.sendNil("sendOptShort");
                } else {
                    Trace.sendNumber("sendOptShort", v);
                }
            }
            writeBool(nil ? 1 : 0);
            if (!nil) {
                writeShort(v);
            }
        } finally {
            leave();
        }
    }

    @Override
    public void sendOptInt(Integer v) {
        enterSend("sendOptInt");
        try {
            boolean nil = v == null || v == Integer.MIN_VALUE;
            if (Trace.ON) {
                if (nil) {
                    Trace.sendNil("sendOptInt");
                } else {
                    Trace.sendNumber("sendOptInt", v);
                }
            }
            writeBool(nil ? 1 : 0);
            if (!nil) {
                writeInt(v);
            }
        } finally {
            leave();
        }
    }

    @Override
    public void sendOptReal(Double v) {
        enterSend("sendOptReal");
        try {
            // == with the sentinel: a NaN is never nil.
            boolean nil = v == null || v.doubleValue() == NIL_REAL;
            if (Trace.ON) {
                if (nil) {
                    Trace.sendNil("sendOptReal");
                } else {
                    Trace.sendReal("sendOptReal", v);
                }
            }
            writeBool(nil ? 1 : 0);
            if (!nil) {
                writeReal(v);
            }
        } finally {
            leave();
        }
    }

    @Override
    public void sendOptString(String v) {
        enterSend("sendOptString");
        try {
            if (v == null) {
                if (Trace.ON) {
                    Trace.sendNil("sendOptString");
                }
                writeBool(1);
                return;
            }
            long n = ModifiedUtf8.length(v);
            byte[] text = n <= WireBuffer.MAX_STRING_BYTES || Trace.ON ? ModifiedUtf8.encode(v) : null;
            if (Trace.ON) {
                Trace.sendOptString(text);
            }
            // Too long must fail before the flag goes, or the peer would wait
            // for a string that never comes.
            if (n > WireBuffer.MAX_STRING_BYTES) {
                throw Failures.stringTooLong("sendOptString", n);
            }
            writeBool(0);
            writeString(text);
        } finally {
            leave();
        }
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
            throw Failures.connectionClosed(label, wire.isWoken() ? Failures.CLOSING : wire.writeError());
        }
    }

    private void writeBool(int v) {
        if (Trace.ON) {
            Trace.sendBool("sendBool", v);
        }
        wire.putByte((byte) v);
    }

    private void writeByte(byte v) {
        if (Trace.ON) {
            Trace.sendByte("sendByte", v);
        }
        wire.putByte(v);
    }

    private void writeShort(short v) {
        if (Trace.ON) {
            Trace.sendNumber("sendShort", v);
        }
        wire.putShort(v);
    }

    private void writeInt(int v) {
        if (Trace.ON) {
            Trace.sendNumber("sendInt", v);
        }
        wire.putInt(v);
    }

    private void writeLong(long v) {
        if (Trace.ON) {
            Trace.sendNumber("sendLong", v);
        }
        wire.putLong(v);
    }

    private void writeReal(double v) {
        if (Trace.ON) {
            Trace.sendReal("sendReal", v);
        }
        wire.putReal(v);
    }

    /** text holds at most {@link WireBuffer#MAX_STRING_BYTES}. */
    private void writeString(byte[] text) {
        if (Trace.ON) {
            Trace.sendString(text);
        }
        wire.putString(text);
    }

    private void writeHandle(long v) {
        if (Trace.ON) {
            Trace.sendHandle(v);
        }
        wire.putLong(v);
    }

    // ---- receives ----

    // The receive timeout runs for each receive from its first read
    // (beginReceive). A receive that fails takes nothing, so a value that
    // had arrived in part is received whole by a later receive.

    @Override
    public byte recvMessage() {
        enter("recvMessage");
        try {
            // Whatever was written goes to the peer before this side waits for it.
            flush("recvMessage");
            wire.beginReceive("recvMessage", true);
            byte kind = wire.takeByte();
            if (Trace.ON) {
                Trace.recvNumber("recvMessage", kind);
            }
            return kind;
        } finally {
            leave();
        }
    }

    @Override
    public boolean recvBool() {
        enter("recvBool");
        try {
            wire.beginReceive("recvBool", false);
            return readBool() != 0;
        } finally {
            leave();
        }
    }

    @Override
    public byte recvByte() {
        enter("recvByte");
        try {
            wire.beginReceive("recvByte", false);
            return readByte();
        } finally {
            leave();
        }
    }

    @Override
    public short recvShort() {
        enter("recvShort");
        try {
            wire.beginReceive("recvShort", false);
            return readShort();
        } finally {
            leave();
        }
    }

    @Override
    public int recvInt() {
        enter("recvInt");
        try {
            wire.beginReceive("recvInt", false);
            return readInt();
        } finally {
            leave();
        }
    }

    @Override
    public long recvLong() {
        enter("recvLong");
        try {
            wire.beginReceive("recvLong", false);
            return readLong();
        } finally {
            leave();
        }
    }

    @Override
    public double recvReal() {
        enter("recvReal");
        try {
            wire.beginReceive("recvReal", false);
            return readReal();
        } finally {
            leave();
        }
    }

    @Override
    public String recvString() {
        enter("recvString");
        try {
            wire.beginReceive("recvString", false);
            return readString(0);
        } finally {
            leave();
        }
    }

    @Override
    public long recvHandle() {
        enter("recvHandle");
        try {
            wire.beginReceive("recvHandle", false);
            return readHandle();
        } finally {
            leave();
        }
    }

    @Override
    public Object recvClientObject() {
        enter("recvClientObject");
        try {
            wire.beginReceive("recvClientObject", false);
            long handle = readHandle();
            if (handle == 0) {
                return null;
            }
            if (!nativesAvailable()) {
                // Without the library this process has issued no handle at all.
                throw Failures.unknownHandle("recvClientObject", Failures.notSent(handle));
            }
            try {
                return globalRefToObject(handle);
            } catch (UnknownHandleException e) {
                throw Failures.unknownHandle("recvClientObject", Failures.notSent(handle));
            }
        } finally {
            leave();
        }
    }

    // A bulk receive is one receive for the timeout: its time runs from its
    // first read to its last. Each chunk writes the single receive's line
    // for each value it took, before the next wait, so a receive that fails
    // has written the lines of the values it got, as the loop would.

    @Override
    public void recvBytes(byte[] a, int off, int len) {
        enter("recvBytes");
        try {
            Failures.checkRange("recvBytes", a, a == null ? 0 : a.length, off, len);
            receiveRange("recvBytes", off, len, (at, max) -> {
                int n = wire.takeBytes(a, at, max);
                if (Trace.ON) {
                    for (int i = at; i < at + n; i++) {
                        Trace.recvByte("recvByte", a[i]);
                    }
                }
                return n;
            });
        } finally {
            leave();
        }
    }

    @Override
    public void recvShorts(short[] a, int off, int len) {
        enter("recvShorts");
        try {
            Failures.checkRange("recvShorts", a, a == null ? 0 : a.length, off, len);
            receiveRange("recvShorts", off, len, (at, max) -> {
                int n = wire.takeShorts(a, at, max);
                if (Trace.ON) {
                    for (int i = at; i < at + n; i++) {
                        Trace.recvNumber("recvShort", a[i]);
                    }
                }
                return n;
            });
        } finally {
            leave();
        }
    }

    @Override
    public void recvInts(int[] a, int off, int len) {
        enter("recvInts");
        try {
            Failures.checkRange("recvInts", a, a == null ? 0 : a.length, off, len);
            receiveRange("recvInts", off, len, (at, max) -> {
                int n = wire.takeInts(a, at, max);
                if (Trace.ON) {
                    for (int i = at; i < at + n; i++) {
                        Trace.recvNumber("recvInt", a[i]);
                    }
                }
                return n;
            });
        } finally {
            leave();
        }
    }

    @Override
    public void recvLongs(long[] a, int off, int len) {
        enter("recvLongs");
        try {
            Failures.checkRange("recvLongs", a, a == null ? 0 : a.length, off, len);
            receiveRange("recvLongs", off, len, (at, max) -> {
                int n = wire.takeLongs(a, at, max);
                if (Trace.ON) {
                    for (int i = at; i < at + n; i++) {
                        Trace.recvNumber("recvLong", a[i]);
                    }
                }
                return n;
            });
        } finally {
            leave();
        }
    }

    @Override
    public void recvReals(double[] a, int off, int len) {
        enter("recvReals");
        try {
            Failures.checkRange("recvReals", a, a == null ? 0 : a.length, off, len);
            receiveRange("recvReals", off, len, (at, max) -> {
                int n = wire.takeReals(a, at, max);
                if (Trace.ON) {
                    for (int i = at; i < at + n; i++) {
                        Trace.recvReal("recvReal", a[i]);
                    }
                }
                return n;
            });
        } finally {
            leave();
        }
    }

    /** One chunk of a bulk receive: at least one value, at most max, into the array from at on; how many. */
    private interface Chunk {
        int take(int at, int max);
    }

    /**
     * Takes len values into the array from off on, chunk by chunk, under one
     * receive timeout; when it runs out, the values taken stay taken and the
     * failure says how many there were.
     */
    private void receiveRange(String label, int off, int len, Chunk chunk) {
        wire.beginReceive(label, false);
        int done = 0;
        try {
            while (done < len) {
                done += chunk.take(off + done, len - done);
            }
        } catch (TransportTimeoutException e) {
            throw Failures.timeout(label, Failures.partly(done, len, e.getDetail()));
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
        enter("recvOptBool");
        try {
            if (optionalIsNil("recvOptBool", 1)) {
                return null;
            }
            int v = wire.peekByte(1) & 0xFF;
            Boolean box = v == NIL_BOOL ? null : v != 0;
            if (Trace.ON) {
                Trace.recvBool("recvBool", 0);
                Trace.recvBool("recvBool", v);
            }
            wire.skip(2);
            return box;
        } finally {
            leave();
        }
    }

    @Override
    public Byte recvOptByte() {
        enter("recvOptByte");
        try {
            if (optionalIsNil("recvOptByte", 1)) {
                return null;
            }
            byte v = wire.peekByte(1);
            Byte box = v == Byte.MIN_VALUE ? null : v;
            if (Trace.ON) {
                Trace.recvBool("recvBool", 0);
                Trace.recvByte("recvByte", v);
            }
            wire.skip(2);
            return box;
        } finally {
            leave();
        }
    }

    @Override
    public Short recvOptShort() {
        enter("recvOptShort");
        try {
            if (optionalIsNil("recvOptShort", 2)) {
                return null;
            }
            short v = wire.peekShort(1);
            Short box = v == Short.MIN_VALUE ? null : v;
            if (Trace.ON) {
                Trace.recvBool("recvBool", 0);
                Trace.recvNumber("recvShort", v);
            }
            wire.skip(3);
            return box;
        } finally {
            leave();
        }
    }

    @Override
    public Integer recvOptInt() {
        enter("recvOptInt");
        try {
            if (optionalIsNil("recvOptInt", 4)) {
                return null;
            }
            int v = wire.peekInt(1);
            Integer box = v == Integer.MIN_VALUE ? null : v;
            if (Trace.ON) {
                Trace.recvBool("recvBool", 0);
                Trace.recvNumber("recvInt", v);
            }
            wire.skip(5);
            return box;
        } finally {
            leave();
        }
    }

    @Override
    public Double recvOptReal() {
        enter("recvOptReal");
        try {
            if (optionalIsNil("recvOptReal", 8)) {
                return null;
            }
            double v = wire.peekReal(1);
            Double box = v == NIL_REAL ? null : v;
            if (Trace.ON) {
                Trace.recvBool("recvBool", 0);
                Trace.recvReal("recvReal", v);
            }
            wire.skip(9);
            return box;
        } finally {
            leave();
        }
    }

    @Override
    public String recvOptString() {
        enter("recvOptString");
        try {
            if (optionalIsNil("recvOptString", -1)) {
                return null;
            }
            return readString(1);
        } finally {
            leave();
        }
    }

    /**
     * Waits for the whole optional, its value valueBytes long (-1: a
     * string); true for nil, whose flag it takes. A flag of 0 stays.
     */
    private boolean optionalIsNil(String name, int valueBytes) {
        wire.beginReceive(name, false);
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

    // The readers under the receives, each with its trace line; called inside a call.

    private int readBool() {
        int v = wire.takeByte() & 0xFF;
        if (Trace.ON) {
            Trace.recvBool("recvBool", v);
        }
        return v;
    }

    private byte readByte() {
        byte v = wire.takeByte();
        if (Trace.ON) {
            Trace.recvByte("recvByte", v);
        }
        return v;
    }

    private short readShort() {
        short v = wire.takeShort();
        if (Trace.ON) {
            Trace.recvNumber("recvShort", v);
        }
        return v;
    }

    private int readInt() {
        int v = wire.takeInt();
        if (Trace.ON) {
            Trace.recvNumber("recvInt", v);
        }
        return v;
    }

    private long readLong() {
        long v = wire.takeLong();
        if (Trace.ON) {
            Trace.recvNumber("recvLong", v);
        }
        return v;
    }

    private double readReal() {
        double v = wire.takeReal();
        if (Trace.ON) {
            Trace.recvReal("recvReal", v);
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
                Trace.recvBool("recvBool", 0);
            }
            Trace.recvString(wire.lastText());
        }
        wire.takePeeked();
        return v;
    }

    private long readHandle() {
        long v = wire.takeLong();
        if (Trace.ON) {
            Trace.recvHandle(v);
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

    private boolean acceptAttempt(long leftNanos) {
        if (localListener != null) {
            return acceptLocal();
        }
        Socket s = null;
        try {
            s = listener.accept();
            attach(new Connection.OverSocket(s));
            return true;
        } catch (IOException | LinkageError e) {
            closeQuietly(s);
            // A server that stopped listening (a close, perhaps from another
            // thread) will never accept: retrying would spin.
            if (listener.isClosed()) {
                throw Failures.notConnected(Failures.ACCEPT, Failures.CLOSING);
            }
            return false;
        }
    }

    /** The local server's accept: a peer of this server's user, as a connection. */
    private boolean acceptLocal() {
        SocketChannel c = null;
        try {
            c = localListener.accept();
            attach(new Connection.OverChannel(c));
            return true;
        } catch (IOException | RuntimeException | LinkageError e) {
            closeQuietly(c);
            // A server that stopped listening (a close, perhaps from another
            // thread) will never accept: retrying would spin.
            if (localListener.isClosed()) {
                throw Failures.notConnected(Failures.ACCEPT, Failures.CLOSING);
            }
            return false;
        }
    }

    /**
     * The client's side of the connect loop: resolves the host once it can,
     * then tries each address; remembers what the last attempt met.
     */
    private static final class Connector {
        final String host;
        final int port;
        InetAddress[] addresses;
        /** The look-up under way on a thread of its own, which may outlive the connect; null when none. */
        CompletableFuture<InetAddress[]> lookup;
        Socket connected;
        /**
         * What the last attempt met, as the timeout's detail names it; "no
         * answer" until an attempt has had one. A wait that runs out (a
         * look-up still out, a connect not answered) leaves what an earlier
         * attempt met.
         */
        String lastCause = "no answer";
        /** Set when a wait for the look-up was interrupted; the caller restores the interrupt. */
        boolean interrupted;

        Connector(String host, int port) {
            this.host = host;
            this.port = port;
        }

        boolean attempt(long leftNanos) {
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
                    closeQuietly(s);
                } catch (IOException e) {
                    lastCause = Failures.connectCause(e);
                    closeQuietly(s);
                } catch (LinkageError e) {
                    lastCause = Failures.osText(e);
                    closeQuietly(s);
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
        private static InetAddress literal(String host) {
            boolean bracketed = host.length() > 2 && host.charAt(0) == '[' && host.charAt(host.length() - 1) == ']';
            return host.isEmpty() ? null : NumericAddress.parse(bracketed ? host.substring(1, host.length() - 1) : host);
        }

        /** Starts a look-up of host on a daemon thread of its own. */
        private static CompletableFuture<InetAddress[]> lookUp(String host) {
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

    /** Deletes a handle's reference that this transport made and no peer got. */
    private static void releaseQuietly(long handle) {
        try {
            releaseGlobalRef(handle);
        } catch (TransportException e) {
            // It was live: this call made it. Nothing is left to undo.
        }
    }

    private static void closeQuietly(AutoCloseable c) {
        if (c != null) {
            try {
                c.close();
            } catch (Exception | LinkageError e) {
                // The connection is given up either way.
            }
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

    private static boolean nativesAvailable() {
        try {
            NativeLoader.load();
            return true;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }
}
