package com.orv.zunjava;

/**
 * The failures of {@link javaTransport}, each named by the type the native
 * library reports for it, in the message the native library gives. Every
 * failure of the Java transport is made here.
 */
final class Failures {
    private Failures() {}

    /**
     * The transport is closed (an accept that a close ended too), or a server
     * has no peer yet, or a client was asked to accept.
     */
    static TransportException notConnected() {
        return of("xportXNotConnected");
    }

    /** The peer ended the connection, bytes could not be delivered, or a close ended the call. */
    static TransportException connectionClosed() {
        return of("xportXConnectionClosed");
    }

    /** A deadline passed. */
    static TransportException timeout() {
        return of("xportXTimeout");
    }

    /** A server could not listen where it was told to. */
    static TransportException listenFailed() {
        return of("xportXListenFailed");
    }

    /** A string has more bytes than the wire carries. */
    static TransportException stringTooLong() {
        return of("xportXStringTooLong");
    }

    /** A handle from the peer names no object this process issued. */
    static TransportException unknownHandle() {
        return of("zunjavaXUnknownHandle");
    }

    /** An argument that must not be null was. */
    static TransportException nullArgument() {
        return of("zunjavaXNullArgument");
    }

    /** A thread called into a transport while another thread's call was inside it. */
    static TransportException concurrentUse() {
        return of("xportXConcurrentUse");
    }

    /** An argument out of its range, such as a negative timeout. */
    static TransportException badArgument() {
        return of("xportXBadArgument");
    }

    private static TransportException of(String type) {
        return new TransportException("C++ exception occurred: " + type);
    }
}
