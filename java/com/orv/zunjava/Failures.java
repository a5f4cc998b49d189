package com.orv.zunjava;

import java.io.IOException;
import java.lang.reflect.Array;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;

/**
 * The failures of both transports: each kind's subclass of
 * {@link TransportException}, built from the type name the native library
 * reports for it, with the text the native library gives. Every failure
 * of {@link javaTransport} is made here, and every one that reaches
 * {@link NativeTransport} from the library is turned into its class here.
 */
final class Failures {
    /** How the native library starts the text of a failure of a known type. */
    static final String PREFIX = "C++ exception occurred: ";

    // The details that several failures share, as the native library words them.
    static final String CLOSED = "the transport is closed";
    static final String CLOSING = "the transport is closing";
    static final String NO_CONNECTION = "the transport has no connection";
    static final String PEER_CLOSED = "the peer closed the connection";
    static final String NOT_LISTENING = "not listening";
    static final String TWO_THREADS = "used from two threads at once";

    // The labels of the waits, as the native library words them.
    static final String CONNECT = "connect to server";
    static final String ACCEPT = "server-side connection";
    static final String MESSAGE_WAIT = "receiving a message";
    static final String OPEN_SERVER = "openServer";
    static final String TLS_SETTINGS = "TLS settings";
    static final String TLS_HANDSHAKE = "TLS handshake";

    private Failures() {}

    /**
     * The transport is closed (an accept that a close ended too), or a server
     * has no peer yet, or a client was asked to accept.
     */
    static TransportException notConnected(String label, String detail) {
        return of("xportXNotConnected", label, detail);
    }

    /** The peer ended the connection, bytes could not be delivered, or a close ended the call. */
    static TransportException connectionClosed(String label, String detail) {
        return of("xportXConnectionClosed", label, detail);
    }

    /** A deadline passed. */
    static TransportException timeout(String label, String detail) {
        return of("xportXTimeout", label, detail);
    }

    /** A server could not listen where it was told to. */
    static TransportException listenFailed(String detail) {
        return of("xportXListenFailed", OPEN_SERVER, detail);
    }

    /** TLS failed: a handshake, or a peer's alert after it. */
    static TransportException tls(String label, String detail) {
        return of("xportXTls", label, detail);
    }

    /** A string of n bytes, more than the wire carries. */
    static TransportException stringTooLong(String label, long n) {
        return of("xportXStringTooLong", label,
                "a string of " + n + " bytes; at most " + WireBuffer.MAX_STRING_BYTES + " fit");
    }

    /** A handle names no object this process issued. */
    static TransportException unknownHandle(String label, String detail) {
        return of("zunjavaXUnknownHandle", label, detail);
    }

    /** The detail of a handle that names no reference this process sent. */
    static String notSent(long handle) {
        return hex(handle) + ": not a reference this process sent";
    }

    /** The detail of a handle that names no live reference. */
    static String notLive(long handle) {
        return hex(handle) + ": not a live reference";
    }

    /** An argument that must not be null was. */
    static TransportException nullArgument(String label, String detail) {
        return of("zunjavaXNullArgument", label, detail);
    }

    /** A thread called into a transport while another thread's call was inside it. */
    static TransportException concurrentUse(String label) {
        return of("xportXConcurrentUse", label, TWO_THREADS);
    }

    /** An argument out of its range, such as a negative timeout. */
    static TransportException badArgument(String label, String detail) {
        return of("xportXBadArgument", label, detail);
    }

    /**
     * The checks of a bulk call's array and range: a null array, or a range
     * that is not inside it (off + len computed without overflow), is
     * refused.
     */
    static void checkRange(String label, Object array, int off, int len) {
        if (array == null) {
            throw badArgument(label, "the array is null");
        }
        int length = Array.getLength(array);
        if (off < 0 || len < 0 || off > length - len) {
            throw badArgument(label, "range " + off + "+" + len + " is outside an array of " + length);
        }
    }

    /** The detail of a bulk receive that ran out of time after k of len values, given the single receive's. */
    static String partly(int k, int len, String detail) {
        return k + " of " + len + " values received; " + detail;
    }

    /**
     * The failure the native library reports with this text, of the class
     * its type name stands for; a plain TransportException, with no label or
     * detail, for any other text.
     */
    static TransportException fromNative(String text, String label, String detail) {
        if (text.startsWith(PREFIX)) {
            TransportException e = ofType(text.substring(PREFIX.length()), text, label, detail);
            if (e != null) {
                return e;
            }
        }
        return new TransportException(text);
    }

    private static TransportException of(String type, String label, String detail) {
        return ofType(type, PREFIX + type, label, detail);
    }

    /** The failure of the named type; null for a type of no known kind. */
    private static TransportException ofType(String type, String text, String label, String detail) {
        switch (type) {
            case "xportXTimeout":
                return new TransportTimeoutException(text, label, detail);
            case "xportXConnectionClosed":
                return new ConnectionClosedException(text, label, detail);
            case "xportXNotConnected":
                return new NotConnectedException(text, label, detail);
            case "xportXListenFailed":
                return new ListenFailedException(text, label, detail);
            case "xportXStringTooLong":
                return new StringTooLongException(text, label, detail);
            case "zunjavaXUnknownHandle":
                return new UnknownHandleException(text, label, detail);
            case "zunjavaXNullArgument":
                return new NullArgumentException(text, label, detail);
            case "xportXConcurrentUse":
                return new ConcurrentUseException(text, label, detail);
            case "xportXBadArgument":
                return new BadArgumentException(text, label, detail);
            case "xportXTls":
                return new TlsException(text, label, detail);
            default:
                return null;
        }
    }

    /** A handle as the details print it: 0x and lowercase hexadecimal digits. */
    static String hex(long handle) {
        return "0x" + Long.toHexString(handle);
    }

    /** Seconds as the details print them, as printf's %g does ("2", "0.5"). */
    static String seconds(double s) {
        return Trace.formatReal(s);
    }

    /**
     * The system's text for the failure of a socket call, as strerror words
     * it on Linux: the JDK's message without the call it names in
     * parentheses (older JDKs add one), its "Connection reset" in full. A
     * socket call may also fail with the error of a JDK class that could not
     * start (an ExceptionInInitializerError, then NoClassDefFoundError): its
     * text is that of the IOException behind it, when it names one.
     */
    static String osText(Throwable e) {
        Throwable cause = e;
        for (int depth = 0; depth < 8 && !(cause instanceof IOException) && cause.getCause() != null; depth++) {
            cause = cause.getCause();
        }
        if (cause instanceof IOException) {
            e = cause;
        }
        String m = e.getMessage();
        if (m == null || m.isEmpty()) {
            return e.getClass().getSimpleName();
        }
        if (m.endsWith(")")) {
            int open = m.lastIndexOf(" (");
            if (open > 0) {
                m = m.substring(0, open);
            }
        }
        return m.equals("Connection reset") ? "Connection reset by peer" : m;
    }

    /**
     * What a connect attempt met, as the timeout's detail names it:
     * "connection refused", "host not found", "no answer" (its wait ran
     * out), else the system's text.
     */
    static String connectCause(IOException e) {
        if (e instanceof UnknownHostException) {
            return "host not found";
        }
        if (e instanceof SocketTimeoutException) {
            return "no answer";
        }
        String text = osText(e);
        return text.equals("Connection refused") ? "connection refused" : text;
    }
}
