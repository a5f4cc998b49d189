package com.orv.zunjava;

/**
 * Thrown when an argument that must not be null was: a connect's host
 * ({@code "host is null"}, labelled {@code "connect to server"}). There is no
 * transport.
 *
 * <p>Its failure text is {@code "C++ exception occurred: zunjavaXNullArgument"};
 * the message adds the label and the detail.
 */
public final class NullArgumentException extends TransportException {
    private static final long serialVersionUID = 1L;

    NullArgumentException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
