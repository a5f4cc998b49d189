package com.orv.zunjava;

/**
 * Thrown when a string to send has more than 65535 bytes of modified UTF-8
 * ({@code "a string of 70000 bytes; at most 65535 fit"}). Nothing of it was
 * sent, and the transport is as it was.
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXStringTooLong"};
 * the message adds the label and the detail.
 */
public final class StringTooLongException extends TransportException {
    private static final long serialVersionUID = 1L;

    StringTooLongException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
