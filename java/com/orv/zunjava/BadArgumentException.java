package com.orv.zunjava;

/**
 * Thrown at once, before anything waits, for an argument out of its range:
 * a port outside 0..65535 ({@code "port 99999 is out of range 0..65535"}), a
 * host in a legacy IPv4 form
 * ({@code "0x7f.0.0.1: hexadecimal and octal IPv4 forms are refused"}), a
 * negative or NaN receive timeout
 * ({@code "-1 seconds: a timeout is 0 (no limit) or more"}; the timeout stays
 * as it was), a bulk call's array that is null ({@code "the array is null"})
 * or a range not inside it ({@code "range 5+10 is outside an array of 12"};
 * nothing is sent or taken).
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXBadArgument"};
 * the message adds the label and the detail.
 */
public final class BadArgumentException extends TransportException {
    private static final long serialVersionUID = 1L;

    BadArgumentException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
