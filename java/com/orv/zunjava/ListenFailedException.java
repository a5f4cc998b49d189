package com.orv.zunjava;

/**
 * Thrown when a server cannot listen on the address it was given (or
 * {@code TVR_JAVA_LISTEN_ADDRESS} gave): a name that is not found
 * ({@code "cannot listen on db.example port 0: host not found"}), or an
 * address the system refuses
 * ({@code "cannot listen on 192.0.2.1 port 0: Cannot assign requested address"}).
 * Labelled {@code "openServer"}; there is no transport.
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXListenFailed"};
 * the message adds the label and the detail.
 */
public final class ListenFailedException extends TransportException {
    private static final long serialVersionUID = 1L;

    ListenFailedException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
