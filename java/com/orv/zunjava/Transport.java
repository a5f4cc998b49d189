package com.orv.zunjava;

/**
 * One end of a connection to a peer that speaks the typed message protocol,
 * over TCP or, on one host, a local (Unix-domain) socket. Two implementations put the same bytes on the wire, write the
 * same trace lines and fail with the same messages: {@link NativeTransport},
 * on the native library, and {@link javaTransport}, in Java alone.
 * {@link Transports} picks one.
 *
 * <p>A message is one kind ({@link #sendCall}, {@link #sendReturn}, ...),
 * then single typed values in the order agreed with the peer, then
 * {@link #sendFlush}. The peer's messages are read back the same way:
 * {@link #recvMessage} for the kind, then one receive per value. Nothing on
 * the wire says which type follows. Many values of one primitive type in a
 * row may go in one call, from or into a range of an array
 * ({@link #sendInts}, {@link #recvInts}, ...): the same bytes as the single
 * calls, one element after another.
 *
 * <p>Sends only fill a buffer; {@link #sendFlush} and {@link #recvMessage}
 * hand it to the peer, and a failure to deliver is reported by them, not by
 * the send. A send of any kind on a server that has no peer yet throws
 * xportXNotConnected at once ("the transport has no connection") and keeps
 * nothing: after {@link #waitForConnection}, the peer's first bytes are
 * those sent after it. Receives block without limit until their whole value
 * has arrived. Every failure is an unchecked {@link TransportException}, of the
 * subclass of its kind ({@link ConnectionClosedException},
 * {@link TransportTimeoutException}, ...), whose failure text names what
 * happened, for example
 * {@code "C++ exception occurred: xportXConnectionClosed"}, with a label
 * (what failed) and a detail (why), all three in its message. Once a receive has failed because the
 * input ended, every later receive throws the same failure at once; no byte
 * of a value that never arrived whole is delivered as part of another.
 *
 * <p>One call at a time: a thread that enters a transport while another
 * thread's call is inside it is refused at once with xportXConcurrentUse,
 * and neither the transport nor the wire is touched; the call inside goes on
 * normally. Handing a transport to another thread between calls is fine.
 * {@link #close}, {@link #closeConnection}, {@link #getPort},
 * {@link #getReceiveTimeout} and {@link #getReceiveSpin} are never refused
 * and never refuse others.
 * Closing from any thread, at any time, wakes every call blocked in the
 * transport: a receive, {@link #recvMessage} or a flush throws
 * xportXConnectionClosed, {@link #waitForConnection} xportXNotConnected.
 *
 * <p>Optional values carry null as nil. A {@code Byte} of -128, a
 * {@code Short} of -32768, an {@code Integer} of {@link Integer#MIN_VALUE}
 * and a {@code Double} of 1e126 always travel as nil and are received as
 * null; a NaN is never nil.
 */
public interface Transport extends AutoCloseable {
    /**
     * Blocks until a peer connects to this server transport, without limit.
     *
     * @throws TransportException xportXNotConnected when this transport does
     *     not listen (a client)
     */
    void waitForConnection();

    /**
     * The port this server transport listens on; 0 for a client.
     *
     * @return the port, or 0
     */
    int getPort();

    /**
     * Closes the connection and stops listening, from any thread. What was
     * sent and not flushed goes first, as far as the peer's buffers take it
     * without waiting: a peer that stopped reading loses the rest. A call
     * blocked in this transport is woken instead, and throws; the peer sees
     * the connection end when this returns. Every later call throws
     * xportXNotConnected; a second close, or one racing this one, does
     * nothing.
     */
    void closeConnection();

    /**
     * Sends an ObtainProxyRef message (kind 5) carrying {@code n} and a handle
     * to {@code obj} (as {@link #sendClientObject} makes it), flushes, and
     * blocks for the handle the peer answers (a bare handle, no kind).
     *
     * @param obj the object the handle stands for
     * @param n the int the message carries
     * @return the handle the peer answers
     */
    long obtainProxyPtr(Object obj, int n);

    /** Starts a Call message (kind 1). */
    void sendCall();

    /** Starts a Return message (kind 2). */
    void sendReturn();

    /** Starts an Exception message (kind 3). */
    void sendException();

    /** Starts a NativeCall message (kind 4). */
    void sendNativeCall();

    /**
     * Starts an ObtainProxyRef message (kind 5), for a caller that writes
     * the rest of the message itself; {@link #obtainProxyPtr} sends the
     * whole message and waits for the answer.
     */
    void sendObtainProxyRef();

    /**
     * Starts a RemoveProxyRef message (kind 6), with which a peer hands
     * back a handle it holds (see {@link #releaseHandle}).
     */
    void sendRemoveProxyRef();

    /**
     * Starts a Shutdown message (kind 7), which asks the peer to end
     * ({@code zunpeer} ends on it, without an answer).
     */
    void sendShutdown();

    /**
     * Hands everything written so far to the peer.
     *
     * @throws TransportException xportXConnectionClosed when the bytes cannot
     *     be delivered, now or by an earlier send that overflowed the buffer;
     *     xportXNotConnected on a server that has no peer yet
     */
    void sendFlush();

    /**
     * One byte, 0 or 1.
     *
     * @param v the value
     */
    void sendBool(boolean v);

    /**
     * One byte.
     *
     * @param v the value
     */
    void sendByte(byte v);

    /**
     * Two bytes, big-endian.
     *
     * @param v the value
     */
    void sendShort(short v);

    /**
     * Four bytes, big-endian.
     *
     * @param v the value
     */
    void sendInt(int v);

    /**
     * Eight bytes, big-endian.
     *
     * @param v the value
     */
    void sendLong(long v);

    /**
     * The double's eight bytes, little-endian.
     *
     * @param v the value
     */
    void sendReal(double v);

    /**
     * A 16-bit big-endian byte count, then the string's modified UTF-8 bytes.
     * Null is sent as the empty string.
     *
     * @param v the string, or null
     * @throws TransportException xportXStringTooLong for more than 65535
     *     bytes; nothing is sent
     */
    void sendString(String v);

    /**
     * An opaque 64-bit value, as two big-endian ints, high half first.
     *
     * @param v the handle
     */
    void sendHandle(long v);

    /**
     * A new handle to {@code obj}, alive until {@link #releaseHandle} of it
     * (or the end of the process); null is sent as
     * 0. When the peer sends it back, {@link #recvClientObject} returns the
     * same object, whichever transport of this process receives it. A handle
     * is an opaque 64-bit value that this process never issues again, for
     * this object or another, whatever was released.
     *
     * @param obj the object, or null
     */
    void sendClientObject(Object obj);

    /**
     * Flushes, then blocks without limit for the peer's next message and
     * returns its kind (1 Call, 2 Return, 3 Exception, 4 NativeCall,
     * 5 ObtainProxyRef, 6 RemoveProxyRef, 7 Shutdown; other bytes come back
     * unchanged).
     *
     * @return the message's kind
     */
    byte recvMessage();

    /**
     * Blocks for one byte; any nonzero byte is true.
     *
     * @return the value
     */
    boolean recvBool();

    /**
     * Blocks for one byte.
     *
     * @return the value
     */
    byte recvByte();

    /**
     * Blocks for two bytes.
     *
     * @return the value
     */
    short recvShort();

    /**
     * Blocks for four bytes.
     *
     * @return the value
     */
    int recvInt();

    /**
     * Blocks for eight bytes.
     *
     * @return the value
     */
    long recvLong();

    /**
     * Blocks for a double's eight bytes.
     *
     * @return the value
     */
    double recvReal();

    /**
     * Blocks for a whole string. Every byte reaches Java: a zero byte, which
     * a Java peer never sends but another peer may, becomes U+0000. Bytes
     * that are not valid modified UTF-8 are repaired: a
     * standard 4-byte UTF-8 sequence becomes the character it means, any
     * other malformed byte U+FFFD.
     *
     * @return the string
     * @throws OutOfMemoryError when the heap has no room for the String;
     *     the string stays on the wire, and the next receive gets it
     */
    String recvString();

    /**
     * Blocks for a handle: two big-endian ints, high half first.
     *
     * @return the handle
     */
    long recvHandle();

    /**
     * Blocks for a handle and returns the object it stands for: one this
     * process sent as a client object; null for 0. A handle released since
     * is refused, never taken for another object.
     *
     * @return the object, or null
     * @throws TransportException zunjavaXUnknownHandle for a handle this
     *     process never issued, or has released
     */
    Object recvClientObject();

    // ---- arrays ----
    //
    // The bulk calls move a range of a primitive array in one call. On the
    // wire they are nothing new: the bytes of sendInts(a, off, len) are those
    // of sendInt(a[i]) for each element in turn, and recvInts takes exactly
    // what recvInt in a loop would take. The peer cannot tell the forms
    // apart, so either side may use either form.

    /**
     * Sends {@code a[off]} to {@code a[off + len - 1]}, each as
     * {@link #sendByte} sends it: the bytes themselves.
     *
     * <p>Use the bulk calls when a message carries many values of one type
     * in a row: the whole range is one call, where a loop pays a call per
     * element. For a few values the single calls do as well. {@code len} 0
     * sends nothing.
     * The trace writes one line per element, the line of the single send.
     *
     * @param a the array
     * @param off the index of the first element to send
     * @param len how many elements to send
     * @throws TransportException {@link BadArgumentException} when {@code a}
     *     is null ("the array is null") or the range is not inside it
     *     ("range 5+10 is outside an array of 12"; off and len negative, or
     *     off + len past the end); nothing is sent
     */
    void sendBytes(byte[] a, int off, int len);

    /**
     * Sends {@code a[off, off + len)}, each element as {@link #sendShort}
     * sends it. See {@link #sendBytes} for when to use it and its failures.
     *
     * @param a the array
     * @param off the index of the first element to send
     * @param len how many elements to send
     */
    void sendShorts(short[] a, int off, int len);

    /**
     * Sends {@code a[off, off + len)}, each element as {@link #sendInt}
     * sends it. See {@link #sendBytes} for when to use it and its failures.
     *
     * @param a the array
     * @param off the index of the first element to send
     * @param len how many elements to send
     */
    void sendInts(int[] a, int off, int len);

    /**
     * Sends {@code a[off, off + len)}, each element as {@link #sendLong}
     * sends it. See {@link #sendBytes} for when to use it and its failures.
     *
     * @param a the array
     * @param off the index of the first element to send
     * @param len how many elements to send
     */
    void sendLongs(long[] a, int off, int len);

    /**
     * Sends {@code a[off, off + len)}, each element as {@link #sendReal}
     * sends it. See {@link #sendBytes} for when to use it and its failures.
     *
     * @param a the array
     * @param off the index of the first element to send
     * @param len how many elements to send
     */
    void sendReals(double[] a, int off, int len);

    /**
     * Blocks for {@code len} bytes and stores them in {@code a[off]} to
     * {@code a[off + len - 1]}: what {@link #recvByte} for each element in
     * turn would take. Elements outside the range are not touched; {@code len}
     * 0 takes nothing and returns at once. The trace writes one line per
     * element, the line of the single receive.
     *
     * <p>The receive timeout ({@link #setReceiveTimeout}) bounds the whole
     * call, not each element. When it passes after k of the len values
     * arrived whole, the call throws {@link TransportTimeoutException} with
     * the detail "k of len values received; no whole value within T s":
     * {@code a[off, off + k)} hold those k values, which are taken, and the
     * bytes of the value that had partly arrived stay buffered. Nothing is
     * lost: a later receive, single or bulk, continues with value k + 1.
     *
     * <p>When the input ends in the middle, the call throws
     * {@link ConnectionClosedException}; the elements before the cut hold
     * the values that arrived whole, and none holds a piece of a value. As
     * for single receives, the end is final.
     *
     * @param a the array the values go into
     * @param off the index the first value goes to
     * @param len how many values to receive
     * @throws TransportException {@link BadArgumentException} when {@code a}
     *     is null or the range is not inside it (as for {@link #sendBytes});
     *     nothing is taken
     */
    void recvBytes(byte[] a, int off, int len);

    /**
     * Blocks for {@code len} shorts and stores them in
     * {@code a[off, off + len)}, as {@link #recvShort} for each element would
     * take them. The timeout, the end of input and the failures are as for
     * {@link #recvBytes}.
     *
     * @param a the array the values go into
     * @param off the index the first value goes to
     * @param len how many values to receive
     */
    void recvShorts(short[] a, int off, int len);

    /**
     * Blocks for {@code len} ints and stores them in
     * {@code a[off, off + len)}, as {@link #recvInt} for each element would
     * take them. The timeout, the end of input and the failures are as for
     * {@link #recvBytes}.
     *
     * @param a the array the values go into
     * @param off the index the first value goes to
     * @param len how many values to receive
     */
    void recvInts(int[] a, int off, int len);

    /**
     * Blocks for {@code len} longs and stores them in
     * {@code a[off, off + len)}, as {@link #recvLong} for each element would
     * take them. The timeout, the end of input and the failures are as for
     * {@link #recvBytes}.
     *
     * @param a the array the values go into
     * @param off the index the first value goes to
     * @param len how many values to receive
     */
    void recvLongs(long[] a, int off, int len);

    /**
     * Blocks for {@code len} doubles and stores them in
     * {@code a[off, off + len)}, as {@link #recvReal} for each element would
     * take them (NaN payloads kept). The timeout, the end of input and the
     * failures are as for {@link #recvBytes}.
     *
     * @param a the array the values go into
     * @param off the index the first value goes to
     * @param len how many values to receive
     */
    void recvReals(double[] a, int off, int len);

    /**
     * Nil for null, else the flag byte 0 and the value.
     *
     * @param v the value, or null for nil
     */
    void sendOptBool(Boolean v);

    /**
     * Nil for null or -128, else the flag byte 0 and the value.
     *
     * @param v the value, or null for nil
     */
    void sendOptByte(Byte v);

    /**
     * Nil for null or -32768, else the flag byte 0 and the value.
     *
     * @param v the value, or null for nil
     */
    void sendOptShort(Short v);

    /**
     * Nil for null or {@link Integer#MIN_VALUE}, else the flag byte 0 and the value.
     *
     * @param v the value, or null for nil
     */
    void sendOptInt(Integer v);

    /**
     * Nil for null or 1e126, else the flag byte 0 and the value (NaN included).
     *
     * @param v the value, or null for nil
     */
    void sendOptReal(Double v);

    /**
     * Nil for null, else the flag byte 0 and the string (the empty string is
     * not nil).
     *
     * @param v the value, or null for nil
     * @throws TransportException xportXStringTooLong for more than 65535
     *     bytes; not even the flag is sent
     */
    void sendOptString(String v);

    /**
     * Blocks for an optional boolean; null for nil, and for a present value
     * byte of 0x80, the boolean sentinel.
     *
     * @return the value, or null for nil
     */
    Boolean recvOptBool();

    /**
     * Blocks for an optional byte; null for nil (and for -128).
     *
     * @return the value, or null for nil
     */
    Byte recvOptByte();

    /**
     * Blocks for an optional short; null for nil (and for -32768).
     *
     * @return the value, or null for nil
     */
    Short recvOptShort();

    /**
     * Blocks for an optional int; null for nil (and for {@link Integer#MIN_VALUE}).
     *
     * @return the value, or null for nil
     */
    Integer recvOptInt();

    /**
     * Blocks for an optional double; null for nil (and for 1e126).
     *
     * @return the value, or null for nil
     */
    Double recvOptReal();

    /**
     * Blocks for an optional string; null for nil. Like every optional
     * receive that makes an object, it throws OutOfMemoryError when the
     * heap has no room for it, and leaves the value and its flag on the
     * wire for the next receive.
     *
     * @return the value, or null for nil
     */
    String recvOptString();

    /**
     * Bounds every receive and {@link #recvMessage} by {@code seconds} from
     * now on, a bulk receive as a whole (see {@link #recvBytes}); 0 (the
     * default) or at least 1e126: no limit. A receive that
     * runs out of time throws xportXTimeout, labelled with the receive
     * ({@code "recvInt"}, {@code "receiving a message"} for recvMessage); the
     * bytes of a value that had partly arrived stay buffered, so a later
     * receive still gets the whole value.
     *
     * @param seconds the bound in seconds; 0 for none
     * @throws TransportException xportXBadArgument for a negative or NaN
     *     value; the timeout stays as it was
     */
    void setReceiveTimeout(double seconds);

    /**
     * The receive timeout in seconds; 0 for no limit.
     *
     * @return the seconds, or 0
     */
    double getReceiveTimeout();

    /**
     * Makes every receive, {@link #recvMessage} and bulk receive that finds
     * its value not yet whole read without blocking, again and again, for up
     * to {@code seconds} before it sleeps as it would without. A round trip
     * then saves most of what waking a sleeping thread costs, on TCP and on
     * local sockets alike; in exchange the waiting thread keeps its core
     * busy for up to {@code seconds} on every wait, whether the answer comes
     * or not. So a spin is for a peer that answers within it, on a host with
     * a core to spare. 0 (the default): off. {@code Double.POSITIVE_INFINITY},
     * or any value of 2147483647 or more: spin for as long as the receive
     * waits. A positive value below a microsecond spins for one. The receive
     * timeout still bounds the whole receive, a close from another thread
     * still ends a spinning receive at once, and the trace does not change.
     *
     * @param seconds how long each wait spins, in seconds; 0 for not at all
     * @throws TransportException xportXBadArgument, labelled
     *     {@code "setReceiveSpin"}, for a negative value or NaN ("-1 seconds:
     *     a spin is 0 (off) or more"); the spin stays as it was
     */
    void setReceiveSpin(double seconds);

    /**
     * The receive spin in seconds, as set; 0 when off.
     *
     * @return the seconds, or 0
     */
    double getReceiveSpin();

    /**
     * Deletes the global reference behind a handle this process issued
     * ({@link #sendClientObject}, {@link #obtainProxyPtr},
     * {@link javaTransport#objectToGlobalRef}) and forgets it: the object can
     * be collected, and a later {@link #recvClientObject} of that handle is
     * refused like any unknown one, also once other handles have been
     * issued since: no handle is ever issued twice. This is the answer to a
     * peer's RemoveProxyRef message (kind 6) carrying the handle. Handles
     * belong to the process, not to a transport: any transport may release
     * any.
     *
     * @param handle the handle
     * @throws TransportException zunjavaXUnknownHandle for a handle that is
     *     not live (never issued, or released already; 0 included)
     */
    void releaseHandle(long handle);

    /**
     * Closes the transport, once; later calls of {@code close}, and a call
     * after {@link #closeConnection}, do nothing.
     */
    @Override
    void close();
}
