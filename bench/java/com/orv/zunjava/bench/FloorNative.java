package com.orv.zunjava.bench;

import java.io.IOException;

/**
 * The floor native, from {@code libzunbench.so}: one connection to
 * 127.0.0.1 with an instance native per operation of the transport, each
 * doing the least a transport native can: find its connection through
 * {@code ptr} (GetLongField), then copy the value between the JVM and a
 * plain buffer in the wire's encoding. The buffer goes to the socket when
 * it holds 8 KiB and on {@link #sendFlush}; receives refill it when a value
 * needs more than it holds. What each native does, and why it is the least,
 * is in {@code bench/floornative.c}.
 *
 * <p>The same bytes as the transport on the wire; failures are an
 * {@link IllegalStateException} with a short text, and a closed floor throws
 * one at every call. Received text is not checked: the peer sends valid
 * modified UTF-8; a zero byte in it is kept as U+0000, as the library keeps
 * it. Not for two threads at once.
 */
final class FloorNative implements AutoCloseable {
    static {
        EmptyNative.loadLibrary();
        init();
    }

    /** The native connection; 0 once closed. */
    @SuppressWarnings("unused")
    private long ptr;

    /** Connects to 127.0.0.1:port with TCP_NODELAY. */
    FloorNative(int port) throws IOException {
        long p = open(port);
        if (p < 0) {
            throw new IOException("floor native: connect failed: errno " + -p);
        }
        ptr = p;
    }

    @Override
    public void close() {
        close0();
    }

    native void sendFlush();

    native void sendBool(boolean v);

    native void sendByte(byte v);

    native void sendShort(short v);

    native void sendInt(int v);

    native void sendLong(long v);

    native void sendReal(double v);

    /** Null is the empty string; more than 65535 bytes throws, and nothing is sent. */
    native void sendString(String v);

    native void sendHandle(long v);

    native void sendOptBool(Boolean v);

    native void sendOptByte(Byte v);

    native void sendOptShort(Short v);

    native void sendOptInt(Integer v);

    native void sendOptReal(Double v);

    native void sendOptString(String v);

    native boolean recvBool();

    native byte recvByte();

    native short recvShort();

    native int recvInt();

    native long recvLong();

    native double recvReal();

    native String recvString();

    native long recvHandle();

    native Boolean recvOptBool();

    native Byte recvOptByte();

    native Short recvOptShort();

    native Integer recvOptInt();

    native Double recvOptReal();

    native String recvOptString();

    // Other ways sendString, recvString and the optional receives might take, for Probes.

    /** sendString through GetStringUTFLength and GetStringUTFRegion. */
    native void sendStringByUtfRegion(String v);

    /** sendString through GetStringRegion and an encoder of modified UTF-8. */
    native void sendStringByRegion(String v);

    /** sendString through GetStringCritical and the same encoder. */
    native void sendStringByCritical(String v);

    /** recvString through a decoder of modified UTF-8 into UTF-16 and NewString. */
    native String recvStringByNewString();

    /** recvOptInt boxing through AllocObject and SetIntField. */
    native Integer recvOptIntByAlloc();

    /** recvOptInt boxing through NewObject and Integer's constructor. */
    native Integer recvOptIntByNewObject();

    private static native void init();

    /** The address of a new connection, or -errno. */
    private static native long open(int port);

    private native void close0();
}
