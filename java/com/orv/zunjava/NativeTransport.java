package com.orv.zunjava;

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
 * {@link #nativeOpenNew}, {@link #getPort} and {@link #waitForConnection}.
 * Close with {@link #close} (try-with-resources).
 *
 * <p>Sends only fill a buffer; {@link #sendFlush} and {@link #recvMessage}
 * hand it to the peer. Receives block until their whole value has arrived.
 * Every failure is thrown as a {@link TransportException} by the method that
 * failed: a closed or broken connection, a deadline that passed, a string
 * too long, a closed transport.
 *
 * <p>A transport is not for two threads at once: calls on one object must
 * not overlap, and it must not be closed while another thread is inside one
 * of its calls. Different objects are independent.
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

    /** The address of the native transport; 0 once closed. */
    private long ptr;
    private boolean closed;

    private NativeTransport(long ptr) {
        this.ptr = ptr;
    }

    /**
     * Connects to {@code host:port} as a client. Blocks until connected; gives
     * up after the timeout in seconds that the environment variable
     * {@code TVR_JAVA_CONNECT_TIMEOUT} gives (unset: 60 s; 0 or less: never).
     *
     * @throws TransportException when the deadline passes or host is null
     */
    public static native NativeTransport nativeOpenConnection(String host, int port);

    /**
     * Listens as a server on a free port the system chooses (see
     * {@link #getPort}), on 127.0.0.1 unless the environment variable
     * {@code TVR_JAVA_LISTEN_ADDRESS} names another local address. Does not
     * block; {@link #waitForConnection} accepts the peer.
     *
     * @param unused has no effect
     */
    public static native NativeTransport nativeOpenNew(boolean unused);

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

    /** {@inheritDoc} Frees the native transport. */
    @Override
    public native void closeConnection();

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

    /** {@inheritDoc} The handle is a new JNI global reference. */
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

    @Override
    public void close() {
        if (!closed) {
            closed = true;
            if (ptr != 0) {
                closeConnection();
            }
        }
    }

    /** The version the native library was built as. */
    private static native String libraryVersion();

    /** Called by the native library with the text of a failure. */
    private static void abortMsg(byte[] text) {
        throw new TransportException(new String(text, StandardCharsets.UTF_8));
    }
}
