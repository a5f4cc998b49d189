package com.orv.zunjava;

/**
 * Thrown when a handle names no live reference of this process: one the
 * peer sent that this process never issued or has released since
 * ({@code "0x1234: not a reference this process sent"}), or one given to
 * {@code releaseHandle} that was never issued or has been released. No
 * handle is issued twice, so a released one is never taken for another
 * object. The stream goes on: the handle's bytes were taken.
 *
 * <p>Its failure text is {@code "C++ exception occurred: zunjavaXUnknownHandle"};
 * the message adds the label and the detail.
 */
public final class UnknownHandleException extends TransportException {
    private static final long serialVersionUID = 1L;

    UnknownHandleException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
