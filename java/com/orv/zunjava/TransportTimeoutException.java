package com.orv.zunjava;

/**
 * Thrown when a deadline passed. A connect gave up once its timeout
 * ({@code TVR_JAVA_CONNECT_TIMEOUT}) passed: labelled
 * {@code "connect to server"}, its detail says what the last attempt met,
 * the address and the timeout
 * ({@code "connection refused: 127.0.0.1:5000, timeout 2 s"}; the causes are
 * "connection refused", "host not found", "no answer", or the system's error
 * text). A receive ran out of its receive timeout: labelled with the receive
 * ({@code "no whole value within 0.5 s"}), or {@code "receiving a message"}
 * for {@code recvMessage} ({@code "no message within 0.5 s"}). A receive
 * that timed out took nothing: the value can still come, and the transport
 * stays usable. A bulk receive keeps the values that arrived whole and says
 * how many ({@code "3 of 10 values received; no whole value within 0.5 s"});
 * the rest can still come.
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXTimeout"};
 * the message adds the label and the detail.
 */
public final class TransportTimeoutException extends TransportException {
    private static final long serialVersionUID = 1L;

    TransportTimeoutException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
