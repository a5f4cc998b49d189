package com.orv.zunjava;

/**
 * Thrown when there is no connection to use: the transport is closed
 * ({@code "the transport is closed"}; a close from another thread wakes
 * {@code waitForConnection} with {@code "the transport is closing"}), a
 * server has no peer yet ({@code "the transport has no connection"}: a send
 * of any kind, refused at once and kept nowhere, a flush, a receive), or
 * {@code waitForConnection} was called on a client ({@code "not listening"}).
 * The transport is as it was.
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXNotConnected"};
 * the message adds the label and the detail.
 */
public final class NotConnectedException extends TransportException {
    private static final long serialVersionUID = 1L;

    NotConnectedException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
