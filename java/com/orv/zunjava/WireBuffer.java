package com.orv.zunjava;

import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.net.SocketTimeoutException;
import java.nio.ByteOrder;

/**
 * The bytes of one connection and their encoding: an output side that
 * buffers values until a flush, and an input side that hands out values
 * only once they are whole. Integers travel big-endian, reals little-endian,
 * strings as a 16-bit byte count and their modified UTF-8 bytes.
 *
 * <p>Without a connection (before {@link #attach}, after {@link #detach})
 * takes fail with xportXNotConnected, and puts are dropped: the transport
 * refuses a send then before it puts a byte ({@link #isOpen}), so nothing is
 * ever kept for a connection to come. Once a send has failed, every later
 * byte is dropped and every flush fails. The end of input (or a broken
 * connection) is final: the take that meets it fails
 * with xportXConnectionClosed, the bytes of the value it waited for are
 * dropped, and every later take fails the same way at once.
 *
 * <p>Takes may be bounded in time ({@link #receiveTimeout}): a take that
 * runs out of it fails with xportXTimeout and takes nothing, so the bytes
 * of a value that arrived in part stay buffered for the next take. A take
 * that must wait may first spin ({@link #receiveSpin}): read without
 * blocking, again and again, before it blocks. One thread at a time uses a
 * buffer; the one exception is {@link #wake}, which a closing thread calls
 * before it closes the connection under a take or a send.
 *
 * <p>Each failure of a take is labelled as {@link #beginReceive} said.
 *
 * <p>Arrays go between the caller's array and these buffers in chunks: a
 * put encodes as many elements as the output buffer has room for, in
 * place, then hands the buffer on; a take decodes as many whole values as
 * are buffered, after one wait for at least one. Their bytes are those of
 * the single puts and takes, element after element.
 */
final class WireBuffer {
    /** The most bytes a string carries: its count is 16 bits. */
    static final int MAX_STRING_BYTES = 65535;
    private static final int BUFFER_BYTES = 8192;

    // Views of a byte array as integers at any byte offset, for the arrays.
    private static final VarHandle SHORT_BE = MethodHandles.byteArrayViewVarHandle(short[].class, ByteOrder.BIG_ENDIAN);
    private static final VarHandle INT_BE = MethodHandles.byteArrayViewVarHandle(int[].class, ByteOrder.BIG_ENDIAN);
    private static final VarHandle LONG_BE = MethodHandles.byteArrayViewVarHandle(long[].class, ByteOrder.BIG_ENDIAN);
    /** Reals as their raw bits, least significant byte first: NaN payloads are kept. */
    private static final VarHandle LONG_LE =
            MethodHandles.byteArrayViewVarHandle(long[].class, ByteOrder.LITTLE_ENDIAN);

    /**
     * The longest a spin goes without a read that would see the end of
     * input, where its reads that never wait cannot (a Socket's).
     */
    private static final long PROBE_NANOS = 10_000_000;
    /** The wait of that read, in milliseconds: the least a Socket's read timeout can be. */
    private static final int PROBE_MILLIS = 1;
    /** A spin this long lasts as long as the wait. */
    static final long SPIN_FOREVER = Long.MAX_VALUE;

    /** The connection; null without one. */
    private Connection conn;
    /** Set by a closing thread: a read or write that fails now fails because of the close. */
    private volatile boolean woken;

    // The receive timeout: 0 for none. A receive's time starts at its first
    // read; each read waits at most what is left of it.
    private long timeoutNanos;
    /** The receive timeout as set, in seconds, as the timeout's detail prints it. */
    private String timeoutText = "";
    private boolean receiveStarted;
    private long receiveStart;
    /** How long a read that must wait first reads without blocking: 0 never, SPIN_FOREVER for the whole wait. */
    private long spinNanos;

    // Received bytes not yet taken are inBuf[inPos, inEnd). The buffer grows
    // to hold the largest string asked for.
    private byte[] inBuf = new byte[BUFFER_BYTES];
    private int inPos;
    private int inEnd;
    /** Why input ended, once a take met its end; null until then. */
    private String endDetail;
    /** Whether TLS ended it (xportXTls), not the connection. */
    private boolean endByTls;
    /** The label of the receive under way, for its failures. */
    private String label = "";
    /** Whether the receive under way waits for a message's kind. */
    private boolean messageWait;
    /** Where the text of the string last peeked at lies in inBuf, until the next take. */
    private int textStart;
    private int textLength;
    /** Where that string ends in inBuf: takePeeked takes up to there. */
    private int peekedEnd;

    // Bytes written and not yet sent are outBuf[0, outLen).
    private final byte[] outBuf = new byte[BUFFER_BYTES];
    private int outLen;
    private boolean writeFailed;
    /** Why the send that failed did, in the system's words. */
    private String writeError;
    /** Whether TLS failed that send (xportXTls), not the connection. */
    private boolean writeFailedByTls;

    /** Makes c the connection, dropping every byte buffered for the one before. */
    void attach(Connection c) {
        conn = c;
        inPos = inEnd = outLen = 0;
        endDetail = null;
        endByTls = false;
        writeFailed = false;
        writeError = null;
        writeFailedByTls = false;
    }

    /** Forgets the connection and every byte buffered for it. */
    void detach() {
        conn = null;
        inPos = inEnd = outLen = 0;
    }

    /**
     * From a thread other than the one using the buffer, before it closes
     * the connection: the read or write that the close ends fails as the
     * connection closed, never as a timeout.
     */
    void wake() {
        woken = true;
    }

    /** Bounds each receive to nanos (seconds as set) from its first read on; 0: no limit. */
    void receiveTimeout(long nanos, double seconds) {
        timeoutNanos = nanos;
        timeoutText = Failures.seconds(seconds);
    }

    /** Each read that must wait first reads without blocking for nanos (0: never; SPIN_FOREVER: all along). */
    void receiveSpin(long nanos) {
        spinNanos = nanos;
    }

    /**
     * A receive starts: its time, if it has a limit, runs from its first
     * read. Its failures are labelled with label; a timeout of the wait for
     * a message's kind (message) is labelled as that wait.
     */
    void beginReceive(String label, boolean message) {
        receiveStarted = false;
        this.label = label;
        messageWait = message;
    }

    /** Whether a closing thread has woken this buffer. */
    boolean isWoken() {
        return woken;
    }

    boolean isOpen() {
        return conn != null;
    }

    // ---- the output side ----

    void putByte(byte b) {
        if (conn == null || writeFailed) {
            return;
        }
        if (outLen == BUFFER_BYTES) {
            send(outBuf, outLen, null, 0, 0);
            outLen = 0;
            if (writeFailed) {
                return;
            }
        }
        outBuf[outLen++] = b;
    }

    void putShort(short v) {
        putBigEndian(v, 2);
    }

    void putInt(int v) {
        putBigEndian(v, 4);
    }

    void putLong(long v) {
        putBigEndian(v, 8);
    }

    void putReal(double v) {
        putBigEndian(Long.reverseBytes(Double.doubleToRawLongBits(v)), 8);
    }

    /** The count, then the bytes; text holds at most {@link #MAX_STRING_BYTES}. */
    void putString(byte[] text) {
        putBigEndian(text.length, 2);
        putBytes(text, 0, text.length);
    }

    /**
     * a[off, off + len) of an array of bytes, shorts, ints, longs or
     * doubles, each element as its single put puts it. REQUIRES: the range
     * is inside the array.
     */
    void putArray(Object a, int off, int len) {
        if (a instanceof byte[]) {
            putBytes((byte[]) a, off, len);
            return;
        }
        int size = elementSize(a);
        for (int end = off + len; off < end; ) {
            int n = room(size, end - off);
            if (n == 0) {
                return;
            }
            encode(a, off, n);
            off += n;
            outLen += size * n;
        }
    }

    /** The bytes of each element of a[off, off + n) into the output buffer from outLen on. */
    private void encode(Object a, int off, int n) {
        int at = outLen;
        if (a instanceof short[]) {
            short[] v = (short[]) a;
            for (int i = off; i < off + n; i++, at += 2) {
                SHORT_BE.set(outBuf, at, v[i]);
            }
        } else if (a instanceof int[]) {
            int[] v = (int[]) a;
            for (int i = off; i < off + n; i++, at += 4) {
                INT_BE.set(outBuf, at, v[i]);
            }
        } else if (a instanceof long[]) {
            long[] v = (long[]) a;
            for (int i = off; i < off + n; i++, at += 8) {
                LONG_BE.set(outBuf, at, v[i]);
            }
        } else {
            double[] v = (double[]) a;
            for (int i = off; i < off + n; i++, at += 8) {
                LONG_LE.set(outBuf, at, Double.doubleToRawLongBits(v[i]));
            }
        }
    }

    /** The bytes one element of a takes on the wire. */
    private static int elementSize(Object a) {
        if (a instanceof byte[]) {
            return 1;
        }
        if (a instanceof short[]) {
            return 2;
        }
        return a instanceof int[] ? 4 : 8;
    }

    /**
     * How many of want values of size bytes the output buffer takes now, at
     * least one: when it has no room for one, it goes to the connection
     * first. 0 when the values are to be dropped (no connection, or a send
     * failed).
     */
    private int room(int size, int want) {
        if (conn == null || writeFailed) {
            return 0;
        }
        if (BUFFER_BYTES - outLen < size) {
            send(outBuf, outLen, null, 0, 0);
            outLen = 0;
            if (writeFailed) {
                return 0;
            }
        }
        return Math.min(want, (BUFFER_BYTES - outLen) / size);
    }

    /**
     * Hands everything buffered to the connection; false when that failed,
     * now or for an earlier put that overflowed the buffer. Needs a connection.
     */
    boolean flush() {
        if (!writeFailed && outLen > 0) {
            send(outBuf, outLen, null, 0, 0);
        }
        outLen = 0;
        return !writeFailed;
    }

    /**
     * For a close, once no call is inside: hands what is buffered to the
     * connection as far as it takes it now ({@link Connection#writeNow}), and
     * drops the rest. Nothing after a failed send, nor once woken.
     */
    void sendWhatFits() {
        if (conn != null && !writeFailed && !woken && outLen > 0) {
            conn.writeNow(outBuf, 0, outLen);
        }
        outLen = 0;
    }

    /** Why the send that made {@link #flush} fail did, in the system's words. */
    String writeError() {
        return writeError;
    }

    /** Whether TLS failed the send that made {@link #flush} fail (a peer's alert), not the connection. */
    boolean writeFailedByTls() {
        return writeFailedByTls;
    }

    /** The n low bytes of v, most significant first. */
    private void putBigEndian(long v, int n) {
        if (BUFFER_BYTES - outLen < n || conn == null || writeFailed) {
            byte[] b = new byte[n];
            for (int i = n - 1; i >= 0; i--) {
                b[i] = (byte) v;
                v >>= 8;
            }
            putBytes(b, 0, n);
            return;
        }
        for (int i = outLen + n - 1; i >= outLen; i--) {
            outBuf[i] = (byte) v;
            v >>= 8;
        }
        outLen += n;
    }

    /**
     * The bytes b[off, off + n), as putByte of each would put them. Many
     * (the buffer's size or more) go to the connection straight from b,
     * after what is buffered.
     */
    private void putBytes(byte[] b, int off, int n) {
        if (conn == null || writeFailed) {
            return;
        }
        int room = BUFFER_BYTES - outLen;
        if (n <= room) {
            System.arraycopy(b, off, outBuf, outLen, n);
            outLen += n;
        } else if (n >= BUFFER_BYTES) {
            // Too big to be worth copying: the buffered bytes, then these.
            send(outBuf, outLen, b, off, n);
            outLen = 0;
        } else {
            System.arraycopy(b, off, outBuf, outLen, room);
            send(outBuf, BUFFER_BYTES, null, 0, 0);
            outLen = 0;
            if (!writeFailed) {
                System.arraycopy(b, off + room, outBuf, 0, n - room);
                outLen = n - room;
            }
        }
    }

    private void send(byte[] a, int na, byte[] b, int boff, int nb) {
        try {
            if (na > 0) {
                conn.write(a, 0, na);
            }
            if (nb > 0) {
                conn.write(b, boff, nb);
            }
        } catch (Connection.TlsFailure e) {
            writeFailed = true;
            writeError = e.getMessage();
            writeFailedByTls = true;
        } catch (IOException | LinkageError e) {
            writeFailed = true;
            writeError = Failures.osText(e);
        }
    }

    // ---- the input side ----

    byte takeByte() {
        need(1);
        return inBuf[inPos++];
    }

    short takeShort() {
        return (short) takeBigEndian(2);
    }

    int takeInt() {
        return (int) takeBigEndian(4);
    }

    long takeLong() {
        return takeBigEndian(8);
    }

    double takeReal() {
        need(8);
        long bits = 0;
        for (int i = 7; i >= 0; i--) {
            bits = bits << 8 | (inBuf[inPos + i] & 0xFF);
        }
        inPos += 8;
        return Double.longBitsToDouble(bits);
    }

    /**
     * The whole string that follows skip bytes (an optional's flag), count
     * and bytes, zero bytes included: each becomes U+0000. Waits for it,
     * and takes nothing: {@link #takePeeked} takes the skipped bytes and the
     * string once the String is made and handed on, so that one that cannot
     * be made (out of memory) stays buffered for the next receive. The
     * trace's text (lastText) ends at the first zero byte, as the native
     * library's does.
     */
    String peekString(int skip) {
        need(skip + 2);
        int n = (inBuf[inPos + skip] & 0xFF) << 8 | (inBuf[inPos + skip + 1] & 0xFF);
        need(skip + 2 + n);
        int start = inPos + skip + 2;
        String s = ModifiedUtf8.decode(inBuf, start, n);
        int length = 0;
        while (length < n && inBuf[start + length] != 0) {
            length++;
        }
        textStart = start;
        textLength = length;
        peekedEnd = start + n;
        return s;
    }

    /** Takes what the last {@link #peekString} looked at, the bytes before the string included. */
    void takePeeked() {
        inPos = peekedEnd;
    }

    // The buffered bytes at from the front, decoded as their takes decode
    // them and left in place. REQUIRES: they are buffered (awaitOptional).

    byte peekByte(int at) {
        return inBuf[inPos + at];
    }

    /**
     * The value of size bytes (1, 2, 4 or 8) at from the front, as a long:
     * an integer sign-extended, or for a real (8 bytes, least significant
     * first) its raw bits.
     */
    long peekBits(int at, int size, boolean real) {
        int i = inPos + at;
        switch (size) {
            case 1:
                return inBuf[i];
            case 2:
                return (short) SHORT_BE.get(inBuf, i);
            case 4:
                return (int) INT_BE.get(inBuf, i);
            default:
                return real ? (long) LONG_LE.get(inBuf, i) : (long) LONG_BE.get(inBuf, i);
        }
    }

    /** Takes n bytes that have been looked at. REQUIRES: they are buffered. */
    void skip(int n) {
        inPos += n;
    }

    /**
     * Waits until a whole optional value is buffered, and takes nothing: its
     * flag and, when the flag is 0 (a value follows), the value's n bytes,
     * or for n &lt; 0 a whole string. A receive of an optional that runs out
     * of time so leaves its flag for the next receive.
     */
    void awaitOptional(int n) {
        need(1);
        if (inBuf[inPos] != 0) {
            return;
        }
        if (n >= 0) {
            need(1 + n);
            return;
        }
        need(3);
        need(3 + ((inBuf[inPos + 1] & 0xFF) << 8 | (inBuf[inPos + 2] & 0xFF)));
    }

    /** The trace's line of the string {@link #peekString} answered last; before the next take. */
    void traceText() {
        Trace.string("recvString", inBuf, textStart, textLength);
    }

    /**
     * The take of an array of bytes, shorts, ints, longs or doubles: waits
     * until at least one whole value is buffered (as a single take would),
     * then decodes as many whole values as are buffered, at most max, into
     * a from off on, and answers how many. A value that has partly arrived
     * stays buffered.
     */
    int takeArray(Object a, int off, int max) {
        if (a instanceof byte[] && inPos == inEnd && max >= BUFFER_BYTES && conn != null && endDetail == null) {
            // Nothing buffered and many wanted: the read goes straight into the array.
            return fill((byte[]) a, off, max);
        }
        int size = elementSize(a);
        int n = awaitWhole(size, max);
        decode(a, off, n);
        inPos += size * n;
        return n;
    }

    /** n values from the input buffer at inPos on into a from off on. */
    private void decode(Object a, int off, int n) {
        int at = inPos;
        if (a instanceof byte[]) {
            System.arraycopy(inBuf, at, a, off, n);
        } else if (a instanceof short[]) {
            short[] v = (short[]) a;
            for (int i = off; i < off + n; i++, at += 2) {
                v[i] = (short) SHORT_BE.get(inBuf, at);
            }
        } else if (a instanceof int[]) {
            int[] v = (int[]) a;
            for (int i = off; i < off + n; i++, at += 4) {
                v[i] = (int) INT_BE.get(inBuf, at);
            }
        } else if (a instanceof long[]) {
            long[] v = (long[]) a;
            for (int i = off; i < off + n; i++, at += 8) {
                v[i] = (long) LONG_BE.get(inBuf, at);
            }
        } else {
            double[] v = (double[]) a;
            for (int i = off; i < off + n; i++, at += 8) {
                v[i] = Double.longBitsToDouble((long) LONG_LE.get(inBuf, at));
            }
        }
    }

    /** Blocks until a whole value of size bytes is buffered; answers how many are, at most max. */
    private int awaitWhole(int size, int max) {
        int left = inEnd - inPos;
        if (left < size) {
            // Less than a value is left: it moves to the front, so that the
            // reads that follow take as much as the buffer holds.
            System.arraycopy(inBuf, inPos, inBuf, 0, left);
            inPos = 0;
            inEnd = left;
            need(size);
        }
        return Math.min(max, (inEnd - inPos) / size);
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

    /** Blocks until n bytes are buffered. */
    private void need(int n) {
        if (conn == null) {
            throw Failures.notConnected(label, Failures.NO_CONNECTION);
        }
        if (endDetail != null) {
            throw ended();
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

    /**
     * One read of at most n bytes into dst at off, after the spin if there
     * is one. When the receive's time is up it throws, and bytes read
     * before stay where they are. At the end of input, or when the
     * connection broke, it throws too, and that is final: every buffered
     * byte is dropped, and every later take fails with the same detail.
     */
    private int fill(byte[] dst, int off, int n) {
        String why;
        boolean byTls = false;
        for (;;) {
            try {
                int got = spinNanos == 0 ? 0 : spin(dst, off, n);
                if (got == 0) {
                    got = conn.read(dst, off, n, timeoutNanos == 0 ? 0 : nextWaitMillis());
                }
                if (got > 0) {
                    return got;
                }
                why = Failures.PEER_CLOSED;
            } catch (SocketTimeoutException e) {
                if (!woken) {
                    // The next pass throws if the receive's time is up.
                    continue;
                }
                why = Failures.CLOSING;
            } catch (Connection.TlsFailure e) {
                why = e.getMessage();
                byTls = true;
            } catch (IOException | LinkageError e) {
                why = Failures.osText(e);
            }
            break;
        }
        if (woken) {
            // A close from another thread ended the read; the call ends with it.
            throw Failures.connectionClosed(label, Failures.CLOSING);
        }
        endDetail = why;
        endByTls = byTls;
        inPos = inEnd = 0;
        throw ended();
    }

    /**
     * The failure of every take once input has ended: xportXConnectionClosed
     * with why it ended, or xportXTls, labelled "TLS handshake", when TLS
     * ended it (the peer's alert: over TLS 1.3 a client learns so that the
     * server refused its certificate).
     */
    private TransportException ended() {
        return endByTls ? Failures.tls(Failures.TLS_HANDSHAKE, endDetail) : Failures.connectionClosed(label, endDetail);
    }

    /**
     * Reads without blocking, again and again, for up to the spin and never
     * past the receive's time: the count read, -1 at the end of input, 0
     * when nothing came. A close from another thread ends it at once. A
     * Socket cannot tell the end of input without a read that may wait, so
     * a long spin on one makes such a read, of a millisecond at most, each
     * PROBE_NANOS.
     */
    private int spin(byte[] dst, int off, int n) throws IOException {
        long start = System.nanoTime();
        if (timeoutNanos != 0 && !receiveStarted) {
            receiveStarted = true;
            receiveStart = start;
        }
        boolean probes = !conn.readNowSeesTheEnd();
        long probed = start;
        for (;;) {
            int got = conn.readNow(dst, off, n);
            if (got != 0) {
                return got;
            }
            if (woken) {
                throw Failures.connectionClosed(label, Failures.CLOSING);
            }
            long now = System.nanoTime();
            if (now - start >= spinNanos || (timeoutNanos != 0 && now - receiveStart >= timeoutNanos)) {
                return 0;
            }
            if (probes && now - probed >= PROBE_NANOS) {
                try {
                    got = conn.read(dst, off, n, PROBE_MILLIS);
                    if (got != 0) {
                        return got;
                    }
                } catch (SocketTimeoutException e) {
                    // Nothing yet, and not the end: spin on.
                }
                probed = System.nanoTime();
            }
            Thread.onSpinWait();
        }
    }

    /**
     * What is left of the receive's time, in milliseconds rounded up (a
     * read never gives up before the time is up; a wait longer than a read
     * takes is made of several reads); throws when none is left.
     */
    private int nextWaitMillis() {
        long now = System.nanoTime();
        if (!receiveStarted) {
            receiveStarted = true;
            receiveStart = now;
        }
        long left = timeoutNanos - (now - receiveStart);
        if (left <= 0) {
            if (woken) {
                throw Failures.connectionClosed(label, Failures.CLOSING);
            }
            throw messageWait
                    ? Failures.timeout(Failures.MESSAGE_WAIT, "no message within " + timeoutText + " s")
                    : Failures.timeout(label, "no whole value within " + timeoutText + " s");
        }
        return (int) Math.min(Integer.MAX_VALUE, (left + 999_999) / 1_000_000);
    }
}
