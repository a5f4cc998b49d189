package com.orv.zunjava;

/**
 * Thrown when an argument that must not be null was: a connect's host
 * ({@code "host is null"}, labelled {@code "connect to server"}). There is no
 * transport.
 *
 * <p>The message is {@code "C++ exception occurred: zunjavaXNullArgument"}.
 */
public final class NullArgumentException extends TransportException {
    private static final long serialVersionUID = 1L;

    NullArgumentException(String message, String label, String detail) {
        super(message, label, detail);
    }
}
