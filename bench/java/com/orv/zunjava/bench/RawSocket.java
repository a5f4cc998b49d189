package com.orv.zunjava.bench;

import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * A bare TCP connection to 127.0.0.1 (TCP_NODELAY), or a bare Unix-domain
 * stream socket, driven from C, in {@code libzunbench.so}: the floor of the
 * transport's figures. One {@link #exchange} runs a whole loop in C.
 */
final class RawSocket implements AutoCloseable {
    static {
        EmptyNative.loadLibrary();
    }

    private final int fd;

    RawSocket(int port) throws IOException {
        fd = check(open(port), "connect");
    }

    private RawSocket(String path) throws IOException {
        fd = check(openLocal(path), "connect to " + path);
    }

    /** A connection to the Unix-domain stream socket at path. */
    static RawSocket local(String path) throws IOException {
        return new RawSocket(path);
    }

    /**
     * {@code times} exchanges, each sending the first {@code outBytes} of
     * {@code out}, then receiving {@code inBytes} into {@code in}; both
     * buffers direct.
     */
    void exchange(ByteBuffer out, int outBytes, ByteBuffer in, int inBytes, int times) throws IOException {
        exchange(out, outBytes, in, inBytes, times, 0);
    }

    /** The same, each receive first reading without blocking for up to spinNanos (0: it blocks at once). */
    void exchange(ByteBuffer out, int outBytes, ByteBuffer in, int inBytes, int times, long spinNanos)
            throws IOException {
        check(exchange(fd, out, outBytes, in, inBytes, times, spinNanos), "exchange");
    }

    @Override
    public void close() {
        close(fd);
    }

    /** Keeps the calling thread, and the threads it starts from now on, on these CPUs. */
    static void setCallingThreadCpus(int... cpus) throws IOException {
        check(setCallingThreadCpus0(cpus), "set the CPUs of a thread");
    }

    private static int check(int rc, String what) throws IOException {
        if (rc < 0) {
            throw new IOException("raw socket " + what + " failed: errno " + -rc);
        }
        return rc;
    }

    private static native int open(int port);

    private static native int openLocal(String path);

    private static native int setCallingThreadCpus0(int[] cpus);

    private static native int exchange(int fd, ByteBuffer out, int outBytes, ByteBuffer in, int inBytes, int times,
            long spinNanos);

    private static native void close(int fd);
}
