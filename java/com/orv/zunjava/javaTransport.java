package com.orv.zunjava;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.UnknownHostException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * The {@link Transport} in Java alone, on {@link Socket} and
 * {@link ServerSocket}: the same bytes on the wire as {@link NativeTransport},
 * the same trace lines, the same failures with the same messages, the same
 * environment variables, read the same way. Either end of a connection may
 * be either transport.
 *
 * <p>Open a client with {@link #openConnection}, or a server with
 * {@link #openNew}, {@link #getPort} and {@link #waitForConnection}.
 * {@link Transports} chooses between this class and the native one.
 *
 * <p>Client objects are the one thing that needs the native library: a
 * handle is a JNI global reference, made by {@link #objectToGlobalRef} and
 * turned back by {@link #globalRefToObject}, so that handles from either
 * transport name the same objects. Loading this class tries to load the
 * library and goes on without it; then {@link #sendClientObject} and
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
 * without a close holds nothing but its sockets, which the JDK closes once
 * they are unreachable.
 *
 * <p>The trace: when the environment variable {@code DUMPIT} exists as this
 * class is initialised, every operation writes the line the native library
 * writes to standard error ({@link System#err}).
 */
public final class javaTransport implements Transport {
    static {
        try {
            NativeLoader.load();
        } catch (UnsatisfiedLinkError e) {
            // Only client objects need it; they report its absence when used.
        }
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

    /** The listening socket of a server; null for a client. */
    private final ServerSocket listener;
    /** The port a server listens on; 0 for a client. */
    private final int port;
    /** The connection; null while a server has no peer. Written inside calls only. */
    private Socket socket;
    /** The connection's bytes, in and out. */
    private final WireBuffer wire = new WireBuffer();
    /** The receive timeout as set, in seconds; 0 for none. */
    private volatile double receiveTimeout;

    private javaTransport(ServerSocket listener, Socket socket) throws IOException {
        this.listener = listener;
        this.port = listener == null ? 0 : listener.getLocalPort();
        if (socket != null) {
            attach(socket);
        }
    }

    /**
     * A new JNI global reference to {@code obj}, as a handle; 0 for null.
     * The reference keeps the object alive until {@link #releaseHandle}
     * deletes it, or the process ends.
     */
    public static native long objectToGlobalRef(Object obj);

    /**
     * The object a handle made by {@link #objectToGlobalRef} (or sent by
     * {@link NativeTransport#sendClientObject}) stands for; null for 0.
     *
     * @throws TransportException for a value this process never issued
     */
    public static native Object globalRefToObject(long handle);

    /**
     * Deletes the global reference behind a live handle and forgets it.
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
     * @throws TransportException xportXTimeout when the deadline passes,
     *     zunjavaXNullArgument when host is null
     */
    public static javaTransport openConnection(String host, int port) {
        if (host == null) {
            throw Failures.nullArgument();
        }
        Connector connector = new Connector(host, port);
        Deadline.retry(connector::attempt, Settings.connectTimeoutMicros());
        try {
            return new javaTransport(null, connector.connected);
        } catch (IOException e) {
            closeQuietly(connector.connected);
            throw Failures.connectionClosed();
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
     * @throws TransportException xportXListenFailed when it cannot listen
     */
    public static javaTransport openNew(boolean unused) {
        InetAddress address = Settings.listenAddress();
        if (address == null) {
            throw Failures.listenFailed();
        }
        ServerSocket server = null;
        try {
            server = new ServerSocket();
            server.setReuseAddress(true);
            server.bind(new InetSocketAddress(address, 0), BACKLOG);
            return new javaTransport(server, null);
        } catch (IOException e) {
            closeQuietly(server);
            throw Failures.listenFailed();
        }
    }

    @Override
    public void waitForConnection() {
        enter();
        try {
            if (listener == null) {
                throw Failures.notConnected();
            }
            Deadline.retry(this::acceptAttempt, Deadline.NO_LIMIT);
        } finally {
            leave();
        }
    }

    @Override
    public int getPort() {
        if (closing) {
            throw Failures.notConnected();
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
            closeQuietly(socket);
            closeQuietly(listener);
            awaitNoCall();
        }
        closeQuietly(socket);
        closeQuietly(listener);
        socket = null;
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
        enter();
        try {
            if (!(seconds >= 0)) {
                throw Failures.badArgument();  // negative, or NaN
            }
            boolean none = seconds == 0 || seconds >= NO_TIMEOUT_SECONDS;
            receiveTimeout = none ? 0 : seconds;
            wire.receiveTimeout(none ? 0 : toNanos(seconds));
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
            throw Failures.notConnected();
        }
        return receiveTimeout;
    }

    @Override
    public void releaseHandle(long handle) {
        enter();
        try {
            if (!nativesAvailable()) {
                // Without the library this process has issued no handle at all.
                throw Failures.unknownHandle();
            }
            releaseGlobalRef(handle);
        } finally {
            leave();
        }
    }

    // ---- one call at a time ----

    /** The first step of every call but the four that need none. */
    private void enter() {
        if (!BUSY.compareAndSet(this, 0, 1)) {
            throw Failures.concurrentUse();
        }
        if (closing) {
            BUSY.setRelease(this, 0);
            throw Failures.notConnected();
        }
    }

    /** The last step of every call that entered, however it ends. */
    private void leave() {
        BUSY.setRelease(this, 0);
    }

    // ---- sends ----

    @Override
    public long obtainProxyPtr(Object obj, int n) {
        enter();
        try {
            // The handle first: without the native library nothing is written.
            long handle = handleOf(obj);
            writeKind(KIND_OBTAIN_PROXY_REF, "sendObtainProxyRef");
            writeInt(n);
            writeHandle(handle);
            flush();
            wire.beginReceive();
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
        enter();
        try {
            writeKind(kind, name);
        } finally {
            leave();
        }
    }

    @Override
    public void sendFlush() {
        enter();
        try {
            flush();
        } finally {
            leave();
        }
    }

    // A put that cannot be buffered (the buffer had to go out and the
    // connection is broken, or there is no connection) is dropped, and the
    // next sendFlush fails.

    @Override
    public void sendBool(boolean v) {
        enter();
        try {
            writeBool(v ? 1 : 0);
        } finally {
            leave();
        }
    }

    @Override
    public void sendByte(byte v) {
        enter();
        try {
            writeByte(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendShort(short v) {
        enter();
        try {
            writeShort(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendInt(int v) {
        enter();
        try {
            writeInt(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendLong(long v) {
        enter();
        try {
            writeLong(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendReal(double v) {
        enter();
        try {
            writeReal(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendString(String v) {
        enter();
        try {
            writeString(encodeForSend(v == null ? "" : v));
        } finally {
            leave();
        }
    }

    @Override
    public void sendHandle(long v) {
        enter();
        try {
            writeHandle(v);
        } finally {
            leave();
        }
    }

    @Override
    public void sendClientObject(Object obj) {
        enter();
        try {
            writeHandle(handleOf(obj));
        } finally {
            leave();
        }
    }

    // Each optional send writes its own line, then the flag's as sendBool
    // writes it, then, for a present value, the plain send's.

    @Override
    public void sendOptBool(Boolean v) {
        enter();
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
        enter();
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
        enter();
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
        enter();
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
        enter();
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
        enter();
        try {
            if (v == null) {
                if (Trace.ON) {
                    Trace.sendNil("sendOptString");
                }
                writeBool(1);
                return;
            }
            byte[] text = encodeForSend(v);
            if (Trace.ON) {
                Trace.sendOptString(text);
            }
            // Too long must fail before the flag goes, or the peer would wait
            // for a string that never comes.
            if (text == null || text.length > WireBuffer.MAX_STRING_BYTES) {
                throw Failures.stringTooLong();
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

    private void flush() {
        if (Trace.ON) {
            Trace.name("sendFlush");
        }
        if (!wire.isOpen()) {
            throw Failures.notConnected();
        }
        if (!wire.flush()) {
            throw Failures.connectionClosed();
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

    /** text is null for a text too long whose bytes the trace does not need. */
    private void writeString(byte[] text) {
        if (Trace.ON) {
            Trace.sendString(text);
        }
        if (text == null || text.length > WireBuffer.MAX_STRING_BYTES) {
            throw Failures.stringTooLong();
        }
        wire.putString(text);
    }

    private void writeHandle(long v) {
        if (Trace.ON) {
            Trace.sendHandle(v);
        }
        wire.putLong(v);
    }

    /**
     * The modified UTF-8 bytes of s; null for a text too long when the trace
     * is off, which needs only the length to refuse it.
     */
    private static byte[] encodeForSend(String s) {
        if (!Trace.ON && ModifiedUtf8.length(s) > WireBuffer.MAX_STRING_BYTES) {
            return null;
        }
        return ModifiedUtf8.encode(s);
    }

    // ---- receives ----

    // The receive timeout runs for each receive from its first read
    // (beginReceive). A receive that fails takes nothing, so a value that
    // had arrived in part is received whole by a later receive.

    @Override
    public byte recvMessage() {
        enter();
        try {
            // Whatever was written goes to the peer before this side waits for it.
            flush();
            wire.beginReceive();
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
        enter();
        try {
            wire.beginReceive();
            return readBool() != 0;
        } finally {
            leave();
        }
    }

    @Override
    public byte recvByte() {
        enter();
        try {
            wire.beginReceive();
            return readByte();
        } finally {
            leave();
        }
    }

    @Override
    public short recvShort() {
        enter();
        try {
            wire.beginReceive();
            return readShort();
        } finally {
            leave();
        }
    }

    @Override
    public int recvInt() {
        enter();
        try {
            wire.beginReceive();
            return readInt();
        } finally {
            leave();
        }
    }

    @Override
    public long recvLong() {
        enter();
        try {
            wire.beginReceive();
            return readLong();
        } finally {
            leave();
        }
    }

    @Override
    public double recvReal() {
        enter();
        try {
            wire.beginReceive();
            return readReal();
        } finally {
            leave();
        }
    }

    @Override
    public String recvString() {
        enter();
        try {
            wire.beginReceive();
            return readString();
        } finally {
            leave();
        }
    }

    @Override
    public long recvHandle() {
        enter();
        try {
            wire.beginReceive();
            return readHandle();
        } finally {
            leave();
        }
    }

    @Override
    public Object recvClientObject() {
        enter();
        try {
            wire.beginReceive();
            long handle = readHandle();
            if (handle == 0) {
                return null;
            }
            if (!nativesAvailable()) {
                // Without the library this process has issued no handle at all.
                throw Failures.unknownHandle();
            }
            return globalRefToObject(handle);
        } finally {
            leave();
        }
    }

    // Each optional receive writes its own line, waits for the whole value
    // (the flag and what follows it), then takes the flag as recvBool does;
    // a nonzero flag is nil and nothing more is taken. A present value equal
    // to its type's sentinel is nil too.

    @Override
    public Boolean recvOptBool() {
        enter();
        try {
            if (optionalIsNil("recvOptBool", 1)) {
                return null;
            }
            int v = readBool();
            return v == NIL_BOOL ? null : v != 0;
        } finally {
            leave();
        }
    }

    @Override
    public Byte recvOptByte() {
        enter();
        try {
            if (optionalIsNil("recvOptByte", 1)) {
                return null;
            }
            byte v = readByte();
            return v == Byte.MIN_VALUE ? null : v;
        } finally {
            leave();
        }
    }

    @Override
    public Short recvOptShort() {
        enter();
        try {
            if (optionalIsNil("recvOptShort", 2)) {
                return null;
            }
            short v = readShort();
            return v == Short.MIN_VALUE ? null : v;
        } finally {
            leave();
        }
    }

    @Override
    public Integer recvOptInt() {
        enter();
        try {
            if (optionalIsNil("recvOptInt", 4)) {
                return null;
            }
            int v = readInt();
            return v == Integer.MIN_VALUE ? null : v;
        } finally {
            leave();
        }
    }

    @Override
    public Double recvOptReal() {
        enter();
        try {
            if (optionalIsNil("recvOptReal", 8)) {
                return null;
            }
            double v = readReal();
            return v == NIL_REAL ? null : v;
        } finally {
            leave();
        }
    }

    @Override
    public String recvOptString() {
        enter();
        try {
            if (optionalIsNil("recvOptString", -1)) {
                return null;
            }
            return readString();
        } finally {
            leave();
        }
    }

    /** Waits for the whole optional, its value valueBytes long (-1: a string), and takes its flag. */
    private boolean optionalIsNil(String name, int valueBytes) {
        wire.beginReceive();
        if (Trace.ON) {
            Trace.name(name);
        }
        wire.awaitOptional(valueBytes);
        return readBool() != 0;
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

    private String readString() {
        String v = wire.takeString();
        if (Trace.ON) {
            Trace.recvString(wire.lastText());
        }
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

    /** Makes s this transport's connection, dropping any previous one and its buffered bytes. */
    private void attach(Socket s) throws IOException {
        s.setTcpNoDelay(true);
        Socket before = socket;
        wire.attach(s);
        socket = s;
        closeQuietly(before);
    }

    private boolean acceptAttempt(long waitMicros) {
        Socket s = null;
        try {
            s = listener.accept();
            attach(s);
            return true;
        } catch (IOException e) {
            closeQuietly(s);
            // A server that stopped listening (a close, perhaps from another
            // thread) will never accept: retrying would spin.
            if (listener.isClosed()) {
                throw Failures.notConnected();
            }
            return false;
        }
    }

    /** The client's side of the connect loop: resolves the host once it can, then tries each address. */
    private static final class Connector {
        final String host;
        final int port;
        InetAddress[] addresses;
        Socket connected;

        Connector(String host, int port) {
            this.host = host;
            this.port = port;
        }

        boolean attempt(long waitMicros) {
            if (port < 0 || port > 65535) {
                return false;
            }
            if (addresses == null) {
                try {
                    addresses = InetAddress.getAllByName(host);
                } catch (UnknownHostException e) {
                    return false;
                }
            }
            // Socket.connect takes 0 as no limit, so a finite wait is at least 1 ms.
            long millis = Math.max(1, (waitMicros + 999) / 1000);
            int waitMillis = waitMicros < 0 ? 0 : (int) Math.min(Integer.MAX_VALUE, millis);
            for (InetAddress a : addresses) {
                Socket s = new Socket();
                try {
                    s.connect(new InetSocketAddress(a, port), waitMillis);
                    connected = s;
                    return true;
                } catch (IOException e) {
                    closeQuietly(s);
                }
            }
            return false;
        }
    }

    private static void closeQuietly(AutoCloseable c) {
        if (c != null) {
            try {
                c.close();
            } catch (Exception e) {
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
