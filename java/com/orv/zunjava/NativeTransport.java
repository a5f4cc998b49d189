package com.orv.zunjava;

import java.lang.ref.Cleaner;
import java.nio.charset.StandardCharsets;

/**
 * One end of a TCP connection to a peer that speaks the typed message
 * protocol, implemented by the native library {@code libzunjava.so}.
 *
 * <p>A message is one kind ({@link #sendCall}, {@link #sendReturn}, ...),
 * then single typed values in the order agreed with the peer, then
 * {@link #sendFlush}. The peer's messages are read back the same way:
 * {@link #recvMessage} for the kind, then one receive per value. Nothing on
 * the wire says which type follows; the transport moves single values and
 * never looks at the structure of a message.
 *
 * <p>Open a client with {@link #nativeOpenConnection}, or a server with
 * {@link #nativeOpenServer} (or {@link #nativeOpenNew}), {@link #getPort} and
 * {@link #waitForConnection};
 * on one host, {@link #nativeOpenLocalConnection} and
 * {@link #nativeOpenLocalServer} use a local (Unix-domain) socket instead,
 * which only the same user can reach.
 * Close with {@link #close} (try-with-resources).
 *
 * <p>Sends only fill a buffer; {@link #sendFlush} and {@link #recvMessage}
 * hand it to the peer. On a server that has no peer yet every send throws
 * xportXNotConnected at once and keeps nothing. Receives block until their
 * whole value has arrived.
 * Every failure is thrown as a {@link TransportException} by the method that
 * failed, of the subclass of its kind ({@link ConnectionClosedException},
 * {@link TransportTimeoutException}, ...; see {@link TransportException}),
 * with what failed ({@link TransportException#getLabel}) and why
 * ({@link TransportException#getDetail}).
 *
 * <p>Threads: one call at a time, checked. A call that enters while another
 * thread's call is inside throws xportXConcurrentUse and touches nothing.
 * {@link #close} and {@link #closeConnection} may come from any thread at any
 * time: they wake a call blocked in the transport, which throws, and return
 * once no call is inside, the connection closed. Different objects are
 * independent. A transport that becomes unreachable without a close is
 * closed and freed by a {@link Cleaner}.
 *
 * <p>Optional values ({@code sendOpt...}, {@code recvOpt...}) carry null as
 * nil. Each type has one value that always travels as nil: a {@code Byte}
 * of -128, a {@code Short} of -32768, an {@code Integer} of
 * {@link Integer#MIN_VALUE} and a {@code Double} of 1e126 are sent as nil and
 * received as null.
 */
public final class NativeTransport implements Transport {
    static {
        NativeLoader.initialize(NativeTransport::libraryVersion);
    }

    /** Closes and frees the native side of transports no one can reach any more. */
    private static final Cleaner CLEANER = Cleaner.create();

    /**
     * The address of the native side (the transport and what guards it),
     * read by every native. It stays valid as long as this object: a close
     * releases the connection, and only the Cleaner frees what this names,
     * once this object is unreachable. A native call in progress keeps this
     * object reachable (its receiver is a JNI local reference, a root until
     * the native returns), so the Cleaner never runs under a call.
     */
    private final long ptr;

    private NativeTransport(long ptr) {
        this.ptr = ptr;
        CLEANER.register(this, new Release(ptr));
    }

    /** The Cleaner's action; holds the address, never the object. */
    private static final class Release implements Runnable {
        private final long ptr;

        Release(long ptr) {
            this.ptr = ptr;
        }

        @Override
        public void run() {
            release(ptr);
        }
    }

    /** Closes the transport at {@code ptr} if still open, and frees it. */
    private static native void release(long ptr);

    /**
     * Connects to {@code host:port} as a client. Blocks until connected; gives
     * up after the timeout in seconds that the environment variable
     * {@code TVR_JAVA_CONNECT_TIMEOUT} gives (unset, or not a number: 60 s,
     * and with {@code DUMPIT} set one trace line says that the variable's text
     * was not read; 0 or less: never), within a small margin also when a name
     * look-up stalls. A refused
     * connect or a name not found is tried again, after pauses that start at
     * 1 ms and double up to 20 ms. Hosts are names, dotted-quad decimal IPv4
     * ("127.0.0.1") or IPv6, bracketed or not ("::1", "[::1]"); the legacy
     * IPv4 forms that inet_aton reads (hexadecimal or octal parts, fewer than
     * four parts: "0x7f.0.0.1", "0177.0.0.1", "127.1") are refused.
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
    public static native NativeTransport nativeOpenConnection(String host, int port);

    /**
     * Connects to {@code host:port} as a client, as
     * {@link #nativeOpenConnection(String, int)} does, within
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
    public static native NativeTransport nativeOpenConnection(String host, int port, double connectTimeoutSeconds);

    /**
     * Connects to {@code host:port} as a TLS client, as
     * {@link #nativeOpenConnection(String, int, double)} does, then makes
     * the TLS handshake through the native library's OpenSSL 3, all within
     * {@code connectTimeoutSeconds}: the server's certificate must come from
     * one of the settings' CAs and be for the settings' server name, by
     * default host (see {@link TlsSettings}). Then the same bytes as over
     * plain TCP go inside TLS. The settings' files are read and checked here
     * first, as {@link javaTransport} checks them, before anything connects.
     *
     * @param host the server's host name or address
     * @param port the server's port, 0..65535
     * @param connectTimeoutSeconds how long the connect and the handshake may
     *     take together, in seconds; 0 for no limit
     * @param tls the CAs to trust, the identity to show if asked, the name to verify
     * @return the connected transport
     * @throws TransportException {@link TlsException} when the handshake
     *     failed, as {@link javaTransport#openConnection(String, int, double,
     *     TlsSettings)} words it, or, labelled "TLS", when the system has no
     *     OpenSSL 3 ("TLS needs OpenSSL 3 (libssl.so.3): ...");
     *     {@link BadArgumentException} for a file of the settings that cannot
     *     be read or parsed, and as
     *     {@link #nativeOpenConnection(String, int, double)} throws it;
     *     {@link TransportTimeoutException} when the connect's deadline
     *     passes; {@link NullArgumentException} when host or tls is null
     */
    public static NativeTransport nativeOpenConnection(String host, int port, double connectTimeoutSeconds,
            TlsSettings tls) {
        if (host == null) {
            throw Failures.nullArgument(Failures.CONNECT, "host is null");
        }
        if (!(connectTimeoutSeconds >= 0)) {
            throw Failures.badArgument(Failures.CONNECT,
                    Failures.seconds(connectTimeoutSeconds) + " seconds: a timeout is 0 (no limit) or more");
        }
        if (tls == null) {
            throw Failures.nullArgument(Failures.CONNECT, "the TLS settings are null");
        }
        javaTransport.checkAddress(Failures.CONNECT, host, port);
        Tls.check(tls, false);
        return openTlsConnection(host, port, connectTimeoutSeconds, pathText(tls.caFile()),
                pathText(tls.certFile()), pathText(tls.keyFile()), tls.serverName());
    }

    /**
     * Listens as a TLS server on {@code port} at {@code address}, as
     * {@link #nativeOpenServer(String, int)} does; {@link #waitForConnection}
     * answers with a peer whose TLS handshake is done, as
     * {@link javaTransport#openServer(String, int, TlsSettings)} describes:
     * handshakes side by side, a peer whose handshake fails closed (with
     * {@code DUMPIT} set, one trace line says why) and the wait going on.
     * The settings' files are read and checked here first, before it
     * listens.
     *
     * @param address the address or host name to listen at; "" for 127.0.0.1
     * @param port the port to listen on, 0..65535; 0 for a free one
     * @param tls the server's identity, the CAs to trust for client
     *     certificates, whether one is required
     * @return the listening transport
     * @throws TransportException {@link BadArgumentException}, labelled
     *     "TLS settings", for a file that cannot be read or parsed, a key
     *     that does not match its certificate, or settings without an
     *     identity; {@link TlsException}, labelled "TLS", when the system has
     *     no OpenSSL 3; as {@link #nativeOpenServer(String, int)} throws it
     *     otherwise; {@link NullArgumentException} when address or tls is
     *     null
     */
    public static NativeTransport nativeOpenServer(String address, int port, TlsSettings tls) {
        if (address == null) {
            throw Failures.nullArgument(Failures.OPEN_SERVER, "address is null");
        }
        if (tls == null) {
            throw Failures.nullArgument(Failures.OPEN_SERVER, "the TLS settings are null");
        }
        javaTransport.checkAddress(Failures.OPEN_SERVER, Settings.listenAddressOr(address), port);
        Tls.check(tls, true);
        return openTlsServer(address, port, pathText(tls.caFile()), pathText(tls.certFile()),
                pathText(tls.keyFile()), tls.requiresClientCertificate());
    }

    /** A path as the library opens it; null for none. */
    private static String pathText(java.nio.file.Path p) {
        return p == null ? null : p.toString();
    }

    /** The TLS client's open in the library; its arguments checked. */
    private static native NativeTransport openTlsConnection(String host, int port, double connectTimeoutSeconds,
            String caFile, String certFile, String keyFile, String serverName);

    /** The TLS server's open in the library; its arguments checked. */
    private static native NativeTransport openTlsServer(String address, int port, String caFile, String certFile,
            String keyFile, boolean requireClientCert);

    /**
     * Listens as a server on a free port the system chooses (see
     * {@link #getPort}), on 127.0.0.1 unless the environment variable
     * {@code TVR_JAVA_LISTEN_ADDRESS} names another local address, which is
     * taken as {@link #nativeOpenServer} takes it. Does not block beyond the
     * look-up of a name; {@link #waitForConnection} accepts the peer.
     *
     * @param unused has no effect
     * @return the listening transport
     * @throws TransportException labelled "openServer":
     *     {@link ListenFailedException} when it cannot listen,
     *     {@link BadArgumentException} for a legacy IPv4 form in the variable
     */
    public static native NativeTransport nativeOpenNew(boolean unused);

    /**
     * Listens as a server on {@code port} at {@code address}, which
     * {@code TVR_JAVA_LISTEN_ADDRESS} does not change. Port 0 is a free port
     * the system chooses (see {@link #getPort}). The address is a numeric one
     * ("127.0.0.1", "::1" or "[::1]", "0.0.0.0" or "::" for every interface;
     * the legacy IPv4 forms that {@link #nativeOpenConnection} refuses are
     * refused here too), "" for 127.0.0.1, or a host name, looked up within
     * 10 s, of whose addresses the first that can be listened on is, IPv4
     * ones first. Does not block beyond the look-up;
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
    public static native NativeTransport nativeOpenServer(String address, int port);

    /**
     * Connects as a client to the local (Unix-domain) socket at {@code path},
     * which a server on this host listens on ({@link #nativeOpenLocalServer}
     * or {@code zunpeer --listen --local PATH}). Blocks until connected; gives
     * up after the timeout of {@code TVR_JAVA_CONNECT_TIMEOUT}, as
     * {@link #nativeOpenConnection} does. A path with nothing at it yet, or a
     * socket nothing listens on yet, is tried again after the same pauses
     * until the deadline, so a peer that is still starting is found. The
     * path goes to the file system as its UTF-8 bytes.
     *
     * <p>Every failure is labelled "connect to server".
     *
     * @param path the socket file's path, at most 107 bytes of UTF-8
     * @return the connected transport
     * @throws TransportException {@link TransportTimeoutException} when the
     *     deadline passes, its detail what the last attempt met, the path and
     *     the timeout ("no such socket: /run/app.sock, timeout 2 s";
     *     "connection refused", "permission denied", "no answer", or the
     *     system's text); {@link BadArgumentException} at once for an empty
     *     path, one longer than 107 bytes ("P: a socket path holds at most
     *     107 bytes, this one has 120"), or one that holds U+0000 or a lone
     *     surrogate; {@link NullArgumentException} when path is null
     */
    public static native NativeTransport nativeOpenLocalConnection(String path);

    /**
     * Listens as a server on a local (Unix-domain) socket at {@code path}.
     * Does not block; {@link #waitForConnection} accepts the peer, and
     * {@link #getPort} answers 0. The socket file is made with mode 0600,
     * whatever the umask; a stale socket file at the path (one nothing
     * listens on) is replaced, anything else there is left as it is and the
     * open fails. Only processes of this process's effective user are served:
     * a peer of another user is closed as soon as it connects, and the wait
     * goes on (with {@code DUMPIT} set, one trace line says so). The
     * environment variable {@code TVR_JAVA_LOCAL_ANY_USER}, when it exists,
     * lets every user connect (the file's mode is then 0666). Closing the
     * transport removes the file, if the path still names it.
     *
     * @param path the socket file's path, at most 107 bytes of UTF-8
     * @return the listening transport
     * @throws TransportException labelled "openServer":
     *     {@link ListenFailedException} when it cannot listen ("cannot listen
     *     on P: the path is in use", "cannot listen on P: the path exists and
     *     is not a socket", or the system's text);
     *     {@link BadArgumentException} at once for a path that
     *     {@link #nativeOpenLocalConnection} refuses;
     *     {@link NullArgumentException} when path is null
     */
    public static native NativeTransport nativeOpenLocalServer(String path);

    // The operations of Transport, documented there, as natives.

    /**
     * {@inheritDoc}
     *
     * @throws TransportException {@inheritDoc}
     */
    @Override
    public native void waitForConnection();

    @Override
    public native int getPort();

    /** {@inheritDoc} Releases the native connection and its buffers. */
    @Override
    public native void closeConnection();

    /**
     * {@inheritDoc}
     *
     * @throws TransportException {@inheritDoc}
     */
    @Override
    public native void setReceiveTimeout(double seconds);

    @Override
    public native double getReceiveTimeout();

    @Override
    public native void setReceiveSpin(double seconds);

    @Override
    public native double getReceiveSpin();

    /**
     * {@inheritDoc}
     *
     * @throws TransportException {@inheritDoc}
     */
    @Override
    public native void releaseHandle(long handle);

    @Override
    public native long obtainProxyPtr(Object obj, int n);

    @Override
    public native void sendCall();

    @Override
    public native void sendReturn();

    @Override
    public native void sendException();

    @Override
    public native void sendNativeCall();

    @Override
    public native void sendObtainProxyRef();

    @Override
    public native void sendRemoveProxyRef();

    @Override
    public native void sendShutdown();

    /**
     * {@inheritDoc}
     *
     * @throws TransportException {@inheritDoc}
     */
    @Override
    public native void sendFlush();

    @Override
    public native void sendBool(boolean v);

    @Override
    public native void sendByte(byte v);

    @Override
    public native void sendShort(short v);

    @Override
    public native void sendInt(int v);

    @Override
    public native void sendLong(long v);

    /** {@inheritDoc} They are in the native library's byte order. */
    @Override
    public native void sendReal(double v);

    /**
     * {@inheritDoc}
     *
     * @throws TransportException {@inheritDoc}
     */
    @Override
    public native void sendString(String v);

    @Override
    public native void sendHandle(long v);

    /** {@inheritDoc} The handle stands for a new JNI global reference. */
    @Override
    public native void sendClientObject(Object obj);

    @Override
    public native byte recvMessage();

    @Override
    public native boolean recvBool();

    @Override
    public native byte recvByte();

    @Override
    public native short recvShort();

    @Override
    public native int recvInt();

    @Override
    public native long recvLong();

    @Override
    public native double recvReal();

    @Override
    public native String recvString();

    @Override
    public native long recvHandle();

    /**
     * {@inheritDoc}
     *
     * @throws TransportException {@inheritDoc}
     */
    @Override
    public native Object recvClientObject();

    @Override
    public native void sendOptBool(Boolean v);

    @Override
    public native void sendOptByte(Byte v);

    @Override
    public native void sendOptShort(Short v);

    @Override
    public native void sendOptInt(Integer v);

    @Override
    public native void sendOptReal(Double v);

    /**
     * {@inheritDoc}
     *
     * @throws TransportException {@inheritDoc}
     */
    @Override
    public native void sendOptString(String v);

    @Override
    public native Boolean recvOptBool();

    @Override
    public native Byte recvOptByte();

    @Override
    public native Short recvOptShort();

    @Override
    public native Integer recvOptInt();

    @Override
    public native Double recvOptReal();

    @Override
    public native String recvOptString();

    // ---- arrays ----
    //
    // Each bulk call is one native call: it enters the transport once, checks
    // the array and range, and moves the range between the array and the
    // socket buffer in chunks (Get<Type>ArrayRegion into the output buffer,
    // Set<Type>ArrayRegion from values decoded from the input buffer), never
    // a value at a time.

    @Override
    public native void sendBytes(byte[] a, int off, int len);

    @Override
    public native void sendShorts(short[] a, int off, int len);

    @Override
    public native void sendInts(int[] a, int off, int len);

    @Override
    public native void sendLongs(long[] a, int off, int len);

    @Override
    public native void sendReals(double[] a, int off, int len);

    @Override
    public native void recvBytes(byte[] a, int off, int len);

    @Override
    public native void recvShorts(short[] a, int off, int len);

    @Override
    public native void recvInts(int[] a, int off, int len);

    @Override
    public native void recvLongs(long[] a, int off, int len);

    @Override
    public native void recvReals(double[] a, int off, int len);

    /** The same as {@link #closeConnection}. */
    @Override
    public void close() {
        closeConnection();
    }

    /** The version the native library was built as. */
    private static native String libraryVersion();

    /**
     * The label and detail of the failure this thread is reporting, kept by
     * {@link #failureContext} for the {@link #abortMsg} that follows it.
     */
    private static final ThreadLocal<String[]> FAILURE_CONTEXT = new ThreadLocal<>();

    /**
     * Called by the native library, just before {@link #abortMsg}, with what
     * failed and why (UTF-8 bytes, no terminating zero); kept for this
     * thread, replacing any kept before.
     */
    private static void failureContext(byte[] label, byte[] detail) {
        FAILURE_CONTEXT.set(new String[] {
            new String(label, StandardCharsets.UTF_8), new String(detail, StandardCharsets.UTF_8)});
    }

    /**
     * Called by the native library with the text of a failure: throws the
     * subclass of TransportException that the type name in the text stands
     * for, with the label and detail kept for this thread (then forgotten),
     * or a plain TransportException for a text of no known type.
     */
    private static void abortMsg(byte[] text) {
        String[] context = FAILURE_CONTEXT.get();
        FAILURE_CONTEXT.remove();
        String label = context == null ? "" : context[0];
        String detail = context == null ? "" : context[1];
        throw Failures.fromNative(new String(text, StandardCharsets.UTF_8), label, detail);
    }
}
