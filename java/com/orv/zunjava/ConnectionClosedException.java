package com.orv.zunjava;

/**
 * Thrown when the connection is gone: the peer ended it
 * ({@code "the peer closed the connection"}) or reset it
 * ({@code "Connection reset by peer"}), a flush could not deliver its bytes
 * ({@code "Broken pipe"}), or a close from another thread woke the call
 * ({@code "the transport is closing"}). Once a receive has failed so, the
 * bytes of the value it was waiting for are dropped and every later receive
 * throws this again at once, with the same detail. Close the transport.
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXConnectionClosed"};
 * the message adds the label and the detail.
 */
public final class ConnectionClosedException extends TransportException {
    private static final long serialVersionUID = 1L;

    ConnectionClosedException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
