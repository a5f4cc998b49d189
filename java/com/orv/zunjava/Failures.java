package com.orv.zunjava;

/**
 * The failures of {@link javaTransport}, each named by the type the native
 * library reports for it, in the message the native library gives. Every
 * failure of the Java transport is made here.
 */
final class Failures {
    private Failures() {}

    /** The transport is closed, or a server has no peer yet, or a client was asked to accept. */
    static TransportException notConnected() {
        return of("xportXNotConnected");
    }

    /** The peer ended the connection, or bytes could not be delivered. */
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

    private static TransportException of(String type) {
        return new TransportException("C++ exception occurred: " + type);
    }
}
