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
        NativeLoader.load();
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

    /** Blocks until a peer connects to this server transport, without limit. */
    @Override
    public native void waitForConnection();

    /** The port this server transport listens on; 0 for a client. */
    @Override
    public native int getPort();

    /**
     * Closes the connection, stops listening and frees the native transport.
     * Every later call on this object throws; prefer {@link #close}.
     */
    @Override
    public native void closeConnection();

    /**
     * Asks the peer for a proxy pointer: sends an ObtainProxyRef message
     * carrying {@code n} and a handle to {@code obj}, flushes, and blocks for
     * the handle the peer answers (a bare handle, no message kind).
     */
    @Override
    public native long obtainProxyPtr(Object obj, int n);

    /** Starts a Call message (kind 1). */
    @Override
    public native void sendCall();

    /** Starts a Return message (kind 2). */
    @Override
    public native void sendReturn();

    /** Starts an Exception message (kind 3). */
    @Override
    public native void sendException();

    /** Starts a NativeCall message (kind 4). */
    @Override
    public native void sendNativeCall();

    /** Hands everything written so far to the peer. */
    @Override
    public native void sendFlush();

    /** One byte, 0 or 1. */
    @Override
    public native void sendBool(boolean v);

    /** One byte. */
    @Override
    public native void sendByte(byte v);

    /** Two bytes, big-endian. */
    @Override
    public native void sendShort(short v);

    /** Four bytes, big-endian. */
    @Override
    public native void sendInt(int v);

    /** Eight bytes, big-endian. */
    @Override
    public native void sendLong(long v);

    /** The double's eight bytes in the native library's byte order (little-endian). */
    @Override
    public native void sendReal(double v);

    /**
     * A 16-bit big-endian byte count, then the string's modified UTF-8 bytes.
     * Null is sent as the empty string; use {@link #sendOptString} to send nil.
     *
     * @throws TransportException for more than 65535 bytes (nothing is sent)
     */
    @Override
    public native void sendString(String v);

    /** An opaque 64-bit value, as two big-endian ints, high half first. */
    @Override
    public native void sendHandle(long v);

    /**
     * A handle to {@code obj} (a new JNI global reference, alive until the
     * process ends); null is sent as 0. The peer may send it back, and
     * {@link #recvClientObject} then returns the same object.
     */
    @Override
    public native void sendClientObject(Object obj);

    /**
     * Flushes, then blocks without limit for the peer's next message, and
     * returns its kind (1 Call, 2 Return, 3 Exception, 4 NativeCall,
     * 5 ObtainProxyRef, 6 RemoveProxyRef, 7 Shutdown; other bytes come back
     * unchanged).
     */
    @Override
    public native byte recvMessage();

    /** Blocks for one byte; any nonzero byte is true. */
    @Override
    public native boolean recvBool();

    /** Blocks for one byte. */
    @Override
    public native byte recvByte();

    /** Blocks for two bytes. */
    @Override
    public native short recvShort();

    /** Blocks for four bytes. */
    @Override
    public native int recvInt();

    /** Blocks for eight bytes. */
    @Override
    public native long recvLong();

    /** Blocks for a double's eight bytes. */
    @Override
    public native double recvReal();

    /**
     * Blocks for a whole string. Bytes that are not valid modified UTF-8 are
     * repaired: a standard 4-byte UTF-8 sequence becomes the character it
     * means, any other malformed byte U+FFFD.
     */
    @Override
    public native String recvString();

    /** Blocks for a handle: two big-endian ints, high half first. */
    @Override
    public native long recvHandle();

    /**
     * Blocks for a handle and returns the object it stands for: one this
     * process sent with {@link #sendClientObject} or {@link #obtainProxyPtr}
     * (or made with {@link javaTransport#objectToGlobalRef}); null for 0.
     *
     * @throws TransportException for a handle this process never sent
     */
    @Override
    public native Object recvClientObject();

    /** Nil for null, else the flag byte 0 and the value. */
    @Override
    public native void sendOptBool(Boolean v);

    /** Nil for null or -128, else the flag byte 0 and the value. */
    @Override
    public native void sendOptByte(Byte v);

    /** Nil for null or -32768, else the flag byte 0 and the value. */
    @Override
    public native void sendOptShort(Short v);

    /** Nil for null or {@link Integer#MIN_VALUE}, else the flag byte 0 and the value. */
    @Override
    public native void sendOptInt(Integer v);

    /** Nil for null or 1e126, else the flag byte 0 and the value (NaN included). */
    @Override
    public native void sendOptReal(Double v);

    /** Nil for null, else the flag byte 0 and the string. */
    @Override
    public native void sendOptString(String v);

    /**
     * Blocks for an optional boolean; null for nil (and for the byte 0x80,
     * the in-band nil of a C++ peer; Java sends only 0 and 1).
     */
    @Override
    public native Boolean recvOptBool();

    /** Blocks for an optional byte; null for nil (and for -128). */
    @Override
    public native Byte recvOptByte();

    /** Blocks for an optional short; null for nil (and for -32768). */
    @Override
    public native Short recvOptShort();

    /** Blocks for an optional int; null for nil (and for {@link Integer#MIN_VALUE}). */
    @Override
    public native Integer recvOptInt();

    /** Blocks for an optional double; null for nil (and for 1e126). */
    @Override
    public native Double recvOptReal();

    /** Blocks for an optional string; null for nil. */
    @Override
    public native String recvOptString();

    /**
     * Closes the transport, once; later calls of {@code close}, and a call
     * after {@link #closeConnection}, do nothing.
     */
    @Override
    public void close() {
        if (!closed) {
            closed = true;
            if (ptr != 0) {
                closeConnection();
            }
        }
    }

    /** Called by the native library with the text of a failure. */
    private static void abortMsg(byte[] text) {
        throw new TransportException(new String(text, StandardCharsets.UTF_8));
    }
}
