package com.orv.zunjava;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.math.BigDecimal;
import java.math.BigInteger;
import java.math.MathContext;
import java.math.RoundingMode;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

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

    /** The variable that sets a client's connect timeout, in seconds. */
    static final String CONNECT_TIMEOUT_VARIABLE = "TVR_JAVA_CONNECT_TIMEOUT";
    /** The variable that names the local address a server listens on. */
    static final String LISTEN_ADDRESS_VARIABLE = "TVR_JAVA_LISTEN_ADDRESS";

    static final boolean TRACE = System.getenv("DUMPIT") != null;

    static final String NOT_CONNECTED = "xportXNotConnected";
    static final String CONNECTION_CLOSED = "xportXConnectionClosed";
    static final String TIMEOUT = "xportXTimeout";
    static final String LISTEN_FAILED = "xportXListenFailed";
    static final String STRING_TOO_LONG = "xportXStringTooLong";
    static final String UNKNOWN_HANDLE = "zunjavaXUnknownHandle";
    static final String NULL_ARGUMENT = "zunjavaXNullArgument";

    static final int MAX_STRING_BYTES = 65535;
    private static final int BUFFER_BYTES = 8192;
    private static final int BACKLOG = 4096;
    private static final long DEFAULT_CONNECT_TIMEOUT_MICROS = 60_000_000L;
    /** A timeout at or beyond this many seconds has no limit. */
    private static final double INFINITE_SECONDS = 2147483647.0;
    private static final long FIRST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(1);
    private static final long LONGEST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(20);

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
    private InputStream in;
    private OutputStream out;
    private boolean closed;

    // Received bytes not yet taken are inBuf[inPos, inEnd). A value is taken
    // only once it is whole, so the buffer grows to hold the largest string
    // asked for, and a receive that fails takes nothing. After the end of
    // input (atEnd) no more bytes come.
    private byte[] inBuf = new byte[BUFFER_BYTES];
    private int inPos;
    private int inEnd;
    private boolean atEnd;

    // Bytes written and not yet sent are outBuf[0, outLen). Once a send has
    // failed (writeFailed) every later byte is dropped and every flush fails.
    private final byte[] outBuf = new byte[BUFFER_BYTES];
    private int outLen;
    private boolean writeFailed;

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
            throw failure(NULL_ARGUMENT);
        }
        Connector connector = new Connector(host, port, connectTimeoutMicros(System.getenv(CONNECT_TIMEOUT_VARIABLE)));
        retryUntilDeadline(connector::attempt, connector.timeoutMicros);
        try {
            return new javaTransport(null, connector.connected);
        } catch (IOException e) {
            closeQuietly(connector.connected);
            throw failure(CONNECTION_CLOSED);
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
        String where = System.getenv(LISTEN_ADDRESS_VARIABLE);
        if (where == null || where.isEmpty()) {
            where = "127.0.0.1";
        }
        InetAddress address = numericAddress(where);
        if (address == null) {
            throw failure(LISTEN_FAILED);
        }
        ServerSocket server = null;
        try {
            server = new ServerSocket();
            server.setReuseAddress(true);
            server.bind(new InetSocketAddress(address, 0), BACKLOG);
            return new javaTransport(server, null);
        } catch (IOException e) {
            closeQuietly(server);
            throw failure(LISTEN_FAILED);
        }
    }

    @Override
    public void waitForConnection() {
        live();
        if (listener == null || listener.isClosed()) {
            throw failure(NOT_CONNECTED);
        }
        retryUntilDeadline(this::acceptAttempt, -1);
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
        in = null;
        out = null;
        inPos = inEnd = outLen = 0;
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
        if (TRACE) {
            trace(name);
        }
        put(kind);
    }

    @Override
    public void sendFlush() {
        live();
        if (TRACE) {
            trace("sendFlush");
        }
        if (socket == null) {
            throw failure(NOT_CONNECTED);
        }
        if (!writeFailed && outLen > 0) {
            send(outBuf, outLen, null, 0);
        }
        outLen = 0;
        if (writeFailed) {
            throw failure(CONNECTION_CLOSED);
        }
    }

    @Override
    public void sendBool(boolean v) {
        putBool(v ? 1 : 0);
    }

    private void putBool(int v) {
        live();
        if (TRACE) {
            trace("sendBool (", boolText(v), ")");
        }
        put((byte) v);
    }

    @Override
    public void sendByte(byte v) {
        live();
        if (TRACE) {
            trace("sendByte (", new byte[] {v}, ")");
        }
        put(v);
    }

    @Override
    public void sendShort(short v) {
        live();
        if (TRACE) {
            trace("sendShort (", Long.toString(v), ")");
        }
        putBigEndian(v, 2);
    }

    @Override
    public void sendInt(int v) {
        live();
        if (TRACE) {
            trace("sendInt (", Long.toString(v), ")");
        }
        putBigEndian(v, 4);
    }

    @Override
    public void sendLong(long v) {
        live();
        if (TRACE) {
            trace("sendLong (", Long.toString(v), ")");
        }
        putBigEndian(v, 8);
    }

    @Override
    public void sendReal(double v) {
        live();
        if (TRACE) {
            trace("sendReal (", formatReal(v), ")");
        }
        putBigEndian(Long.reverseBytes(Double.doubleToRawLongBits(v)), 8);
    }

    @Override
    public void sendString(String v) {
        live();
        putString(encodeForSend(v == null ? "" : v));
    }

    /** text is null for a text too long whose bytes the trace does not need. */
    private void putString(byte[] text) {
        if (TRACE) {
            trace("sendString (\"", text, "\")");
        }
        if (text == null || text.length > MAX_STRING_BYTES) {
            throw failure(STRING_TOO_LONG);
        }
        putBigEndian(text.length, 2);
        put(text);
    }

    @Override
    public void sendHandle(long v) {
        live();
        if (TRACE) {
            trace("sendHandle (", halves(v), ")");
        }
        putBigEndian(v, 8);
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
        if (TRACE) {
            trace("sendOptBool (", v == null ? "nil" : v.toString(), ")");
        }
        putBool(v == null ? 1 : 0);
        if (v != null) {
            sendBool(v);
        }
    }

    @Override
    public void sendOptByte(Byte v) {
        live();
        boolean nil = v == null || v == Byte.MIN_VALUE;
        if (TRACE) {
            if (nil) {
                trace("sendOptByte (nil)");
            } else {
                trace("sendOptByte (", new byte[] {v}, ")");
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
        if (TRACE) {
            trace("sendOptShort (", nil ? "nil" : Long.toString(v), ")");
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
        if (TRACE) {
            trace("sendOptInt (", nil ? "nil" : Long.toString(v), ")");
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
        if (TRACE) {
            trace("sendOptReal (", nil ? "nil" : formatReal(v), ")");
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
            if (TRACE) {
                trace("sendOptString (nil)");
            }
            putBool(1);
            return;
        }
        byte[] text = encodeForSend(v);
        if (TRACE) {
            trace("sendOptString (", text, ")");
        }
        // Too long must fail before the flag goes, or the peer would wait
        // for a string that never comes.
        if (text == null || text.length > MAX_STRING_BYTES) {
            throw failure(STRING_TOO_LONG);
        }
        putBool(0);
        putString(text);
    }

    // ---- receives ----

    @Override
    public byte recvMessage() {
        live();
        // Whatever was written goes to the peer before this side waits for it.
        sendFlush();
        need(1);
        byte kind = inBuf[inPos++];
        if (TRACE) {
            trace("recvMessage: ", Long.toString(kind));
        }
        return kind;
    }

    @Override
    public boolean recvBool() {
        return takeBool() != 0;
    }

    private int takeBool() {
        live();
        need(1);
        int v = inBuf[inPos++] & 0xFF;
        if (TRACE) {
            trace("recvBool: ", boolText(v));
        }
        return v;
    }

    @Override
    public byte recvByte() {
        live();
        need(1);
        byte v = inBuf[inPos++];
        if (TRACE) {
            trace("recvByte: ", new byte[] {v});
        }
        return v;
    }

    @Override
    public short recvShort() {
        live();
        short v = (short) takeBigEndian(2);
        if (TRACE) {
            trace("recvShort: ", Long.toString(v));
        }
        return v;
    }

    @Override
    public int recvInt() {
        live();
        int v = (int) takeBigEndian(4);
        if (TRACE) {
            trace("recvInt: ", Long.toString(v));
        }
        return v;
    }

    @Override
    public long recvLong() {
        live();
        long v = takeBigEndian(8);
        if (TRACE) {
            trace("recvLong: ", Long.toString(v));
        }
        return v;
    }

    @Override
    public double recvReal() {
        live();
        need(8);
        long bits = 0;
        for (int i = 7; i >= 0; i--) {
            bits = bits << 8 | (inBuf[inPos + i] & 0xFF);
        }
        inPos += 8;
        double v = Double.longBitsToDouble(bits);
        if (TRACE) {
            trace("recvReal: ", formatReal(v));
        }
        return v;
    }

    @Override
    public String recvString() {
        live();
        need(2);
        int n = (inBuf[inPos] & 0xFF) << 8 | (inBuf[inPos + 1] & 0xFF);
        need(2 + n);
        int start = inPos + 2;
        inPos = start + n;
        // The text ends at its first zero byte.
        int length = 0;
        while (length < n && inBuf[start + length] != 0) {
            length++;
        }
        if (TRACE) {
            trace("recvString: \"", Arrays.copyOfRange(inBuf, start, start + length), "\"");
        }
        return decodeModifiedUtf8(inBuf, start, length);
    }

    @Override
    public long recvHandle() {
        live();
        long v = takeBigEndian(8);
        if (TRACE) {
            trace("recvHandle: ", halves(v));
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
            throw failure(UNKNOWN_HANDLE);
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
        if (TRACE) {
            trace(name);
        }
        return takeBool() != 0;
    }

    // ---- the connection ----

    private void live() {
        if (closed) {
            throw failure(NOT_CONNECTED);
        }
    }

    static TransportException failure(String type) {
        return new TransportException("C++ exception occurred: " + type);
    }

    /** Makes s this transport's connection, dropping any previous one and its buffered bytes. */
    private void attach(Socket s) throws IOException {
        s.setTcpNoDelay(true);
        InputStream newIn = s.getInputStream();
        OutputStream newOut = s.getOutputStream();
        closeQuietly(socket);
        socket = s;
        in = newIn;
        out = newOut;
        inPos = inEnd = outLen = 0;
        atEnd = false;
        writeFailed = false;
    }

    private boolean acceptAttempt(long waitMicros) {
        // A server that stopped listening will never accept: retrying would spin.
        if (listener.isClosed()) {
            throw failure(NOT_CONNECTED);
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

    /** One try of a wait, given the time it may take (negative: no limit); true when done. */
    private interface Attempt {
        boolean run(long waitMicros);
    }

    /**
     * Makes attempts until one succeeds, throwing xportXTimeout once one has
     * failed with the deadline passed (a negative timeout has none). Attempts
     * that fail quickly are spaced by a pause that starts at 1 ms and doubles
     * up to 20 ms, never past the deadline.
     */
    private static void retryUntilDeadline(Attempt attempt, long timeoutMicros) {
        boolean finite = timeoutMicros >= 0;
        long passStart = System.nanoTime();
        long deadline = passStart + TimeUnit.MICROSECONDS.toNanos(Math.max(timeoutMicros, 0));
        long pause = FIRST_PAUSE_NANOS;
        boolean interrupted = false;
        try {
            for (;;) {
                if (attempt.run(timeoutMicros)) {
                    return;
                }
                long now = System.nanoTime();
                if (finite && deadline - now <= 0) {
                    throw failure(TIMEOUT);
                }
                if (!finite || pause > now - passStart) {
                    interrupted |= sleep(finite ? Math.min(pause, deadline - now) : pause);
                    pause = Math.min(pause + pause, LONGEST_PAUSE_NANOS);
                    now = System.nanoTime();
                }
                passStart = now;
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Sleeps; an interrupt ends the pause and is answered, to be restored by the caller. */
    private static boolean sleep(long nanos) {
        try {
            TimeUnit.NANOSECONDS.sleep(nanos);
            return false;
        } catch (InterruptedException e) {
            return true;
        }
    }

    /** The client's side of the connect loop: resolves the host once it can, then tries each address. */
    private static final class Connector {
        final String host;
        final int port;
        final long timeoutMicros;
        InetAddress[] addresses;
        Socket connected;

        Connector(String host, int port, long timeoutMicros) {
            this.host = host;
            this.port = port;
            this.timeoutMicros = timeoutMicros;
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

    // ---- the buffers ----

    private void put(byte b) {
        if (socket == null || writeFailed) {
            return;
        }
        if (outLen == BUFFER_BYTES) {
            send(outBuf, outLen, null, 0);
            outLen = 0;
            if (writeFailed) {
                return;
            }
        }
        outBuf[outLen++] = b;
    }

    /** The n low bytes of v, most significant first. */
    private void putBigEndian(long v, int n) {
        if (BUFFER_BYTES - outLen < n || socket == null || writeFailed) {
            byte[] b = new byte[n];
            for (int i = n - 1; i >= 0; i--) {
                b[i] = (byte) v;
                v >>= 8;
            }
            put(b);
            return;
        }
        for (int i = outLen + n - 1; i >= outLen; i--) {
            outBuf[i] = (byte) v;
            v >>= 8;
        }
        outLen += n;
    }

    /**
     * Buffers b. Without a connection, or once a send has failed, the bytes
     * are dropped; the next flush reports it.
     */
    private void put(byte[] b) {
        if (socket == null || writeFailed) {
            return;
        }
        int n = b.length;
        int room = BUFFER_BYTES - outLen;
        if (n <= room) {
            System.arraycopy(b, 0, outBuf, outLen, n);
            outLen += n;
        } else if (n >= BUFFER_BYTES) {
            // Too big to be worth copying: the buffered bytes, then these.
            send(outBuf, outLen, b, n);
            outLen = 0;
        } else {
            System.arraycopy(b, 0, outBuf, outLen, room);
            send(outBuf, BUFFER_BYTES, null, 0);
            outLen = 0;
            if (!writeFailed) {
                System.arraycopy(b, room, outBuf, 0, n - room);
                outLen = n - room;
            }
        }
    }

    private void send(byte[] a, int na, byte[] b, int nb) {
        try {
            if (na > 0) {
                out.write(a, 0, na);
            }
            if (nb > 0) {
                out.write(b, 0, nb);
            }
        } catch (IOException e) {
            writeFailed = true;
        }
    }

    /** Blocks until n bytes are buffered. */
    private void need(int n) {
        if (socket == null) {
            throw failure(NOT_CONNECTED);
        }
        if (inEnd - inPos >= n) {
            return;
        }
        if (inPos == inEnd) {
            inPos = inEnd = 0;
        }
        if (inBuf.length - inPos < n) {
            byte[] to = inBuf.length < n ? new byte[n] : inBuf;
            System.arraycopy(inBuf, inPos, to, 0, inEnd - inPos);
            inBuf = to;
            inEnd -= inPos;
            inPos = 0;
        }
        while (inEnd - inPos < n) {
            inEnd += fill(inBuf, inEnd, inBuf.length - inEnd);
        }
    }

    /** One read of at most n bytes into dst at off; at the end of input it throws. */
    private int fill(byte[] dst, int off, int n) {
        if (socket == null) {
            throw failure(NOT_CONNECTED);
        }
        int got = -1;
        if (!atEnd) {
            try {
                got = in.read(dst, off, n);
            } catch (IOException e) {
                got = -1;
            }
        }
        if (got < 0) {
            atEnd = true;
            throw failure(CONNECTION_CLOSED);
        }
        return got;
    }

    private long takeBigEndian(int n) {
        need(n);
        long v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8 | (inBuf[inPos + i] & 0xFF);
        }
        inPos += n;
        return v;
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

    // ---- strings ----

    /**
     * The modified UTF-8 bytes of s, as DataOutputStream.writeUTF writes
     * them; null for a text too long when the trace is off, which needs only
     * the length to refuse it.
     */
    private static byte[] encodeForSend(String s) {
        if (!TRACE && modifiedUtf8Length(s) > MAX_STRING_BYTES) {
            return null;
        }
        return modifiedUtf8(s);
    }

    private static long modifiedUtf8Length(String s) {
        long n = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            n += c >= 0x01 && c <= 0x7F ? 1 : c <= 0x7FF ? 2 : 3;
        }
        return n;
    }

    static byte[] modifiedUtf8(String s) {
        byte[] b = new byte[(int) Math.min(Integer.MAX_VALUE - 8, modifiedUtf8Length(s))];
        int j = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c >= 0x01 && c <= 0x7F) {
                b[j++] = (byte) c;
            } else if (c <= 0x7FF) {
                b[j++] = (byte) (0xC0 | (c >> 6));
                b[j++] = (byte) (0x80 | (c & 0x3F));
            } else {
                b[j++] = (byte) (0xE0 | (c >> 12));
                b[j++] = (byte) (0x80 | ((c >> 6) & 0x3F));
                b[j++] = (byte) (0x80 | (c & 0x3F));
            }
        }
        return b;
    }

    private static boolean isContinuation(byte b) {
        return (b & 0xC0) == 0x80;
    }

    /**
     * The text of received bytes, repaired where they are not valid
     * modified UTF-8: a standard 4-byte UTF-8 sequence becomes its
     * character, any other malformed byte U+FFFD. The native library repairs
     * the same way.
     */
    static String decodeModifiedUtf8(byte[] b, int off, int length) {
        int n = off + length;
        int ascii = off;
        while (ascii < n && b[ascii] >= 0x01) {
            ascii++;
        }
        if (ascii == n) {
            return new String(b, off, length, StandardCharsets.ISO_8859_1);
        }
        StringBuilder s = new StringBuilder(length);
        s.append(new String(b, off, ascii - off, StandardCharsets.ISO_8859_1));
        int i = ascii;
        while (i < n) {
            int c = b[i] & 0xFF;
            int left = n - i;
            if (c >= 0x01 && c <= 0x7F) {
                s.append((char) c);
                i += 1;
            } else if (c == 0xC0 && left >= 2 && (b[i + 1] & 0xFF) == 0x80) {
                s.append('\0');
                i += 2;
            } else if (c >= 0xC2 && c <= 0xDF && left >= 2 && isContinuation(b[i + 1])) {
                s.append((char) ((c & 0x1F) << 6 | (b[i + 1] & 0x3F)));
                i += 2;
            } else if (c >= 0xE0 && c <= 0xEF && left >= 3 && isContinuation(b[i + 1]) && isContinuation(b[i + 2])
                    && !(c == 0xE0 && (b[i + 1] & 0xFF) < 0xA0)) {
                // Surrogates (ED A0..BF) are allowed: that is how modified UTF-8 carries them.
                s.append((char) ((c & 0x0F) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F)));
                i += 3;
            } else {
                int cp = fourByteSequence(b, i, n);
                if (cp != 0) {
                    s.appendCodePoint(cp);
                    i += 4;
                } else {
                    s.append(c == 0 ? '\0' : '\uFFFD');
                    i += 1;
                }
            }
        }
        return s.toString();
    }

    /** The code point of a standard 4-byte UTF-8 sequence at b[i], or 0 if there is none. */
    private static int fourByteSequence(byte[] b, int i, int n) {
        int c = b[i] & 0xFF;
        if (n - i < 4 || c < 0xF0 || c > 0xF4) {
            return 0;
        }
        if (!isContinuation(b[i + 1]) || !isContinuation(b[i + 2]) || !isContinuation(b[i + 3])) {
            return 0;
        }
        int cp = (c & 0x07) << 18 | (b[i + 1] & 0x3F) << 12 | (b[i + 2] & 0x3F) << 6 | (b[i + 3] & 0x3F);
        return cp >= 0x10000 && cp <= 0x10FFFF ? cp : 0;
    }

    // ---- the environment ----

    // Blanks as C's isspace knows them, an optional sign, digits with an
    // optional fraction (at least one digit), and an exponent only when it
    // has digits.
    private static final Pattern LEADING_NUMBER =
            Pattern.compile("[ \\t\\n\\x0B\\f\\r]*([+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");

    /**
     * The connect timeout that a value of TVR_JAVA_CONNECT_TIMEOUT gives, in
     * microseconds; -1 for no limit. Null (unset) or a text that does not
     * start with a decimal number gives 60 s; a number of 0 or less no
     * limit; text after the number is ignored.
     */
    static long connectTimeoutMicros(String text) {
        if (text == null) {
            return DEFAULT_CONNECT_TIMEOUT_MICROS;
        }
        Matcher m = LEADING_NUMBER.matcher(text);
        if (!m.lookingAt()) {
            return DEFAULT_CONNECT_TIMEOUT_MICROS;
        }
        double seconds = Double.parseDouble(m.group(1));
        if (seconds <= 0 || seconds >= INFINITE_SECONDS) {
            return -1;
        }
        double whole = Math.floor(seconds);
        return (long) whole * 1_000_000L + Math.round((seconds - whole) * 1e6);
    }

    /**
     * The address a numeric text names, as the C library reads one for a
     * listening socket: IPv4 in any form inet_aton takes ("127.0.0.1",
     * "127.1", "0x7f.0.0.1"), or an IPv6 literal. Null for anything else,
     * host names included: a listening address is never looked up.
     */
    static InetAddress numericAddress(String text) {
        try {
            if (text.indexOf(':') >= 0) {
                // Java parses a text starting with a hex digit or ':' as a literal, without a lookup.
                char first = text.charAt(0);
                if (first != ':' && Character.digit(first, 16) < 0) {
                    return null;
                }
                return InetAddress.getByName(text);
            }
            byte[] v4 = inetAton(text);
            return v4 == null ? null : InetAddress.getByAddress(v4);
        } catch (UnknownHostException e) {
            return null;
        }
    }

    /** One number of an IPv4 text as strtoul reads it in base 0: hexadecimal, octal or decimal. */
    private static final Pattern INET_ATON_PART = Pattern.compile("0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*");

    /** inet_aton's reading of the whole text: one to four numbers, the last filling the remaining bytes. */
    private static byte[] inetAton(String text) {
        String[] parts = text.split("\\.", -1);
        if (parts.length > 4) {
            return null;
        }
        long[] values = new long[parts.length];
        for (int i = 0; i < parts.length; i++) {
            String p = parts[i];
            if (!INET_ATON_PART.matcher(p).matches()) {
                return null;
            }
            BigInteger v;
            if (p.length() > 1 && (p.charAt(1) == 'x' || p.charAt(1) == 'X')) {
                v = new BigInteger(p.substring(2), 16);
            } else if (p.length() > 1 && p.charAt(0) == '0') {
                v = new BigInteger(p.substring(1), 8);
            } else {
                v = new BigInteger(p);
            }
            if (v.bitLength() > 32) {
                return null;
            }
            values[i] = v.longValue();
        }
        int last = parts.length - 1;
        long address = 0;
        for (int i = 0; i < last; i++) {
            if (values[i] > 0xFF) {
                return null;
            }
            address |= values[i] << (24 - 8 * i);
        }
        long lastMax = 0xFFFFFFFFL >>> (8 * last);
        if (values[last] > lastMax) {
            return null;
        }
        address |= values[last];
        return new byte[] {(byte) (address >> 24), (byte) (address >> 16), (byte) (address >> 8), (byte) address};
    }

    // ---- the trace ----

    /** Writes one line of pieces (ASCII text, or raw bytes) to standard error. */
    private static void trace(Object... pieces) {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        for (Object p : pieces) {
            line.writeBytes(p instanceof byte[] ? (byte[]) p : ((String) p).getBytes(StandardCharsets.ISO_8859_1));
        }
        line.write('\n');
        PrintStream err = System.err;
        err.write(line.toByteArray(), 0, line.size());
        err.flush();
    }

    private static String boolText(int v) {
        return v != 0 ? "true" : "false";
    }

    /** " MSW = hi LSW = lo", the two halves in lowercase hexadecimal. */
    private static String halves(long v) {
        return " MSW = " + Integer.toHexString((int) (v >>> 32)) + " LSW = " + Integer.toHexString((int) v);
    }

    private static final MathContext SIX_DIGITS = new MathContext(6, RoundingMode.HALF_EVEN);

    /**
     * A double as a C++ stream writes it by default, printf's %g: six
     * significant digits, trailing zeros dropped, the exponent form (at least
     * two exponent digits) below 1e-4 and from 1e6 on; "inf", "nan", and
     * "-nan" for a NaN with its sign bit set.
     */
    static String formatReal(double v) {
        boolean negative = (Double.doubleToRawLongBits(v) & Long.MIN_VALUE) != 0;
        String sign = negative ? "-" : "";
        if (Double.isNaN(v)) {
            return sign + "nan";
        }
        if (Double.isInfinite(v)) {
            return sign + "inf";
        }
        if (v == 0) {
            return sign + "0";
        }
        // Exact binary value, rounded half to even as printf rounds it.
        BigDecimal d = new BigDecimal(Math.abs(v)).round(SIX_DIGITS);
        int exponent = d.precision() - d.scale() - 1;
        if (exponent >= -4 && exponent < 6) {
            return sign + d.stripTrailingZeros().toPlainString();
        }
        String digits = d.unscaledValue().toString().replaceFirst("0+$", "");
        StringBuilder s = new StringBuilder(sign).append(digits.charAt(0));
        if (digits.length() > 1) {
            s.append('.').append(digits, 1, digits.length());
        }
        s.append('e').append(exponent < 0 ? '-' : '+');
        int e = Math.abs(exponent);
        if (e < 10) {
            s.append('0');
        }
        return s.append(e).toString();
    }
}
