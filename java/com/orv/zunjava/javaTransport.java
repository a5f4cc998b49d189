package com.orv.zunjava;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.UnknownHostException;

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
 * {@link UnsatisfiedLinkError}, and {@link #recvClientObject} refuses every
 * handle but 0 as unknown. Everything else works without the library.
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

    /** The listening socket of a server; null for a client. */
    private final ServerSocket listener;
    /** The connection; null while a server has no peer. */
    private Socket socket;
    /** The connection's bytes, in and out. */
    private final WireBuffer wire = new WireBuffer();
    private boolean closed;

    private javaTransport(ServerSocket listener, Socket socket) throws IOException {
        this.listener = listener;
        if (socket != null) {
            attach(socket);
        }
    }

    /**
     * A new JNI global reference to {@code obj}, as a handle; 0 for null.
     * The reference keeps the object alive until the process ends.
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
        live();
        if (listener == null || listener.isClosed()) {
            throw Failures.notConnected();
        }
        Deadline.retry(this::acceptAttempt, Deadline.NO_LIMIT);
    }

    @Override
    public int getPort() {
        live();
        return listener == null ? 0 : listener.getLocalPort();
    }

    @Override
    public void closeConnection() {
        live();
        closed = true;
        closeQuietly(socket);
        closeQuietly(listener);
        socket = null;
        wire.detach();
    }

    @Override
    public void close() {
        if (!closed) {
            closeConnection();
        }
    }

    // ---- sends ----

    @Override
    public long obtainProxyPtr(Object obj, int n) {
        live();
        // The handle first: without the native library nothing is written.
        long handle = handleOf(obj);
        sendKind(KIND_OBTAIN_PROXY_REF, "sendObtainProxyRef");
        sendInt(n);
        sendHandle(handle);
        sendFlush();
        return recvHandle();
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
        live();
        if (Trace.ON) {
            Trace.name(name);
        }
        wire.putByte(kind);
    }

    @Override
    public void sendFlush() {
        live();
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

    // A put that cannot be buffered (the buffer had to go out and the
    // connection is broken, or there is no connection) is dropped, and the
    // next sendFlush fails.

    @Override
    public void sendBool(boolean v) {
        putBool(v ? 1 : 0);
    }

    private void putBool(int v) {
        live();
        if (Trace.ON) {
            Trace.sendBool("sendBool", v);
        }
        wire.putByte((byte) v);
    }

    @Override
    public void sendByte(byte v) {
        live();
        if (Trace.ON) {
            Trace.sendByte("sendByte", v);
        }
        wire.putByte(v);
    }

    @Override
    public void sendShort(short v) {
        live();
        if (Trace.ON) {
            Trace.sendNumber("sendShort", v);
        }
        wire.putShort(v);
    }

    @Override
    public void sendInt(int v) {
        live();
        if (Trace.ON) {
            Trace.sendNumber("sendInt", v);
        }
        wire.putInt(v);
    }

    @Override
    public void sendLong(long v) {
        live();
        if (Trace.ON) {
            Trace.sendNumber("sendLong", v);
        }
        wire.putLong(v);
    }

    @Override
    public void sendReal(double v) {
        live();
        if (Trace.ON) {
            Trace.sendReal("sendReal", v);
        }
        wire.putReal(v);
    }

    @Override
    public void sendString(String v) {
        live();
        putString(encodeForSend(v == null ? "" : v));
    }

    /** text is null for a text too long whose bytes the trace does not need. */
    private void putString(byte[] text) {
        if (Trace.ON) {
            Trace.sendString(text);
        }
        if (text == null || text.length > WireBuffer.MAX_STRING_BYTES) {
            throw Failures.stringTooLong();
        }
        wire.putString(text);
    }

    @Override
    public void sendHandle(long v) {
        live();
        if (Trace.ON) {
            Trace.sendHandle(v);
        }
        wire.putLong(v);
    }

    @Override
    public void sendClientObject(Object obj) {
        live();
        sendHandle(handleOf(obj));
    }

    // Each optional send writes its own line, then the flag through
    // sendBool, then, for a present value, the plain send.

    @Override
    public void sendOptBool(Boolean v) {
        live();
        boolean nil = v == null;
        if (Trace.ON) {
            if (nil) {
                Trace.sendNil("sendOptBool");
            } else {
                Trace.sendBool("sendOptBool", v ? 1 : 0);
            }
        }
        putBool(nil ? 1 : 0);
        if (!nil) {
            sendBool(v);
        }
    }

    @Override
    public void sendOptByte(Byte v) {
        live();
        boolean nil = v == null || v == Byte.MIN_VALUE;
        if (Trace.ON) {
            if (nil) {
                Trace.sendNil("sendOptByte");
            } else {
                Trace.sendByte("sendOptByte", v);
            }
        }
        putBool(nil ? 1 : 0);
        if (!nil) {
            sendByte(v);
        }
    }

    @Override
    public void sendOptShort(Short v) {
        live();
        boolean nil = v == null || v == Short.MIN_VALUE;
        if (Trace.ON) {
            if (nil) {
                Trace.sendNil("sendOptShort");
            } else {
                Trace.sendNumber("sendOptShort", v);
            }
        }
        putBool(nil ? 1 : 0);
        if (!nil) {
            sendShort(v);
        }
    }

    @Override
    public void sendOptInt(Integer v) {
        live();
        boolean nil = v == null || v == Integer.MIN_VALUE;
        if (Trace.ON) {
            if (nil) {
                Trace.sendNil("sendOptInt");
            } else {
                Trace.sendNumber("sendOptInt", v);
            }
        }
        putBool(nil ? 1 : 0);
        if (!nil) {
            sendInt(v);
        }
    }

    @Override
    public void sendOptReal(Double v) {
        live();
        // == with the sentinel: a NaN is never nil.
        boolean nil = v == null || v.doubleValue() == NIL_REAL;
        if (Trace.ON) {
            if (nil) {
                Trace.sendNil("sendOptReal");
            } else {
                Trace.sendReal("sendOptReal", v);
            }
        }
        putBool(nil ? 1 : 0);
        if (!nil) {
            sendReal(v);
        }
    }

    @Override
    public void sendOptString(String v) {
        live();
        if (v == null) {
            if (Trace.ON) {
                Trace.sendNil("sendOptString");
            }
            putBool(1);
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
        putBool(0);
        putString(text);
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

    @Override
    public byte recvMessage() {
        live();
        // Whatever was written goes to the peer before this side waits for it.
        sendFlush();
        byte kind = wire.takeByte();
        if (Trace.ON) {
            Trace.recvNumber("recvMessage", kind);
        }
        return kind;
    }

    @Override
    public boolean recvBool() {
        return takeBool() != 0;
    }

    private int takeBool() {
        live();
        int v = wire.takeByte() & 0xFF;
        if (Trace.ON) {
            Trace.recvBool("recvBool", v);
        }
        return v;
    }

    @Override
    public byte recvByte() {
        live();
        byte v = wire.takeByte();
        if (Trace.ON) {
            Trace.recvByte("recvByte", v);
        }
        return v;
    }

    @Override
    public short recvShort() {
        live();
        short v = wire.takeShort();
        if (Trace.ON) {
            Trace.recvNumber("recvShort", v);
        }
        return v;
    }

    @Override
    public int recvInt() {
        live();
        int v = wire.takeInt();
        if (Trace.ON) {
            Trace.recvNumber("recvInt", v);
        }
        return v;
    }

    @Override
    public long recvLong() {
        live();
        long v = wire.takeLong();
        if (Trace.ON) {
            Trace.recvNumber("recvLong", v);
        }
        return v;
    }

    @Override
    public double recvReal() {
        live();
        double v = wire.takeReal();
        if (Trace.ON) {
            Trace.recvReal("recvReal", v);
        }
        return v;
    }

    @Override
    public String recvString() {
        live();
        String v = wire.takeString();
        if (Trace.ON) {
            Trace.recvString(wire.lastText());
        }
        return v;
    }

    @Override
    public long recvHandle() {
        live();
        long v = wire.takeLong();
        if (Trace.ON) {
            Trace.recvHandle(v);
        }
        return v;
    }

    @Override
    public Object recvClientObject() {
        live();
        long handle = recvHandle();
        if (handle == 0) {
            return null;
        }
        if (!nativesAvailable()) {
            // Without the library this process has issued no handle at all.
            throw Failures.unknownHandle();
        }
        return globalRefToObject(handle);
    }

    // Each optional receive writes its own line, then reads the flag through
    // recvBool; a nonzero flag is nil and nothing more is read. A present
    // value equal to its type's sentinel is nil too.

    @Override
    public Boolean recvOptBool() {
        if (optionalIsNil("recvOptBool")) {
            return null;
        }
        int v = takeBool();
        return v == NIL_BOOL ? null : v != 0;
    }

    @Override
    public Byte recvOptByte() {
        if (optionalIsNil("recvOptByte")) {
            return null;
        }
        byte v = recvByte();
        return v == Byte.MIN_VALUE ? null : v;
    }

    @Override
    public Short recvOptShort() {
        if (optionalIsNil("recvOptShort")) {
            return null;
        }
        short v = recvShort();
        return v == Short.MIN_VALUE ? null : v;
    }

    @Override
    public Integer recvOptInt() {
        if (optionalIsNil("recvOptInt")) {
            return null;
        }
        int v = recvInt();
        return v == Integer.MIN_VALUE ? null : v;
    }

    @Override
    public Double recvOptReal() {
        if (optionalIsNil("recvOptReal")) {
            return null;
        }
        double v = recvReal();
        return v == NIL_REAL ? null : v;
    }

    @Override
    public String recvOptString() {
        if (optionalIsNil("recvOptString")) {
            return null;
        }
        return recvString();
    }

    private boolean optionalIsNil(String name) {
        live();
        if (Trace.ON) {
            Trace.name(name);
        }
        return takeBool() != 0;
    }

    // ---- the connection ----

    /** The check every operation makes first. */
    private void live() {
        if (closed) {
            throw Failures.notConnected();
        }
    }

    /** Makes s this transport's connection, dropping any previous one and its buffered bytes. */
    private void attach(Socket s) throws IOException {
        s.setTcpNoDelay(true);
        InputStream in = s.getInputStream();
        OutputStream out = s.getOutputStream();
        closeQuietly(socket);
        socket = s;
        wire.attach(in, out);
    }

    private boolean acceptAttempt(long waitMicros) {
        // A server that stopped listening will never accept: retrying would spin.
        if (listener.isClosed()) {
            throw Failures.notConnected();
        }
        Socket s = null;
        try {
            s = listener.accept();
            attach(s);
            return true;
        } catch (IOException e) {
            closeQuietly(s);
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
