package com.orv.zunjava;

/**
 * Thrown when a thread calls into a transport while another thread's call is
 * inside it ({@code "used from two threads at once"}). This call sent,
 * received and changed nothing; the call inside goes on normally. Call again
 * once the other call is done.
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXConcurrentUse"};
 * the message adds the label and the detail.
 */
public final class ConcurrentUseException extends TransportException {
    private static final long serialVersionUID = 1L;

    ConcurrentUseException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
