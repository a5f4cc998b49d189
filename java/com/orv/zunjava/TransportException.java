package com.orv.zunjava;

/**
 * A failure of a transport operation. Each kind of failure has a subclass of
 * its own, so that a caller can catch the one it can act on:
 *
 * <table>
 * <caption>The kinds of failure</caption>
 * <tr><th>Class</th><th>Type name in the failure text</th><th>What happened</th></tr>
 * <tr><td>{@link ConnectionClosedException}</td><td>xportXConnectionClosed</td>
 *     <td>the peer ended or reset the connection, a flush could not deliver its bytes, or a
 *     close from another thread woke the call</td></tr>
 * <tr><td>{@link NotConnectedException}</td><td>xportXNotConnected</td>
 *     <td>the transport is closed, a server has no peer yet, or a client was asked to
 *     accept</td></tr>
 * <tr><td>{@link TransportTimeoutException}</td><td>xportXTimeout</td>
 *     <td>the connect timeout or the receive timeout passed</td></tr>
 * <tr><td>{@link ConcurrentUseException}</td><td>xportXConcurrentUse</td>
 *     <td>another thread's call was inside the transport; this call did nothing</td></tr>
 * <tr><td>{@link BadArgumentException}</td><td>xportXBadArgument</td>
 *     <td>a port out of range, a refused host form, a negative or NaN timeout</td></tr>
 * <tr><td>{@link StringTooLongException}</td><td>xportXStringTooLong</td>
 *     <td>a string of more than 65535 bytes; nothing of it was sent</td></tr>
 * <tr><td>{@link UnknownHandleException}</td><td>zunjavaXUnknownHandle</td>
 *     <td>a handle this process never issued, or has released</td></tr>
 * <tr><td>{@link NullArgumentException}</td><td>zunjavaXNullArgument</td>
 *     <td>a null host</td></tr>
 * <tr><td>{@link ListenFailedException}</td><td>xportXListenFailed</td>
 *     <td>a server could not listen on its address</td></tr>
 * <tr><td>{@link TlsException}</td><td>xportXTls</td>
 *     <td>a TLS handshake failed (an untrusted, expired or misnamed certificate, a missing
 *     client certificate, a peer that refused this end or does not speak TLS)</td></tr>
 * </table>
 *
 * <p>{@link #getFailureText} names the kind as the native library's type
 * name, for example {@code "C++ exception occurred: xportXConnectionClosed"},
 * the same on both transports: callers may match on it. {@link #getLabel}
 * says what failed ({@code "recvInt"}, {@code "connect to server"}),
 * {@link #getDetail} why, in words ({@code "the peer closed the connection"},
 * {@code "connection refused: 127.0.0.1:5000, timeout 2 s"}). The message
 * ({@link #getMessage}, and so a stack trace or a log line) is the failure
 * text followed by the label and the detail in parentheses:
 * {@code "C++ exception occurred: xportXTimeout (connect to server: connection refused: 127.0.0.1:5000, timeout 2 s)"};
 * by the label alone, or the detail alone, when the other is empty; and it is
 * the failure text alone when both are. A failure of no known kind
 * ({@code "Unknown C++ exception occurred"}) is a plain TransportException
 * with an empty label and detail.
 */
public class TransportException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** @serial the failure text, without label or detail */
    private final String text;
    /** @serial what failed; "" when not known */
    private final String label;
    /** @serial why, in words; "" when not known */
    private final String detail;

    /**
     * A failure with only its text: its label and detail are empty, and its
     * message is the text.
     *
     * @param text the failure's text
     */
    public TransportException(String text) {
        this(text, "", "");
    }

    /**
     * A failure with what failed and why.
     *
     * @param text the failure's text
     * @param label what failed; null is taken as ""
     * @param detail why, in words; null is taken as ""
     */
    protected TransportException(String text, String label, String detail) {
        super(message(text, label == null ? "" : label, detail == null ? "" : detail));
        this.text = text;
        this.label = label == null ? "" : label;
        this.detail = detail == null ? "" : detail;
    }

    private static String message(String text, String label, String detail) {
        if (label.isEmpty() && detail.isEmpty()) {
            return text;
        }
        String cause = label.isEmpty() ? detail : detail.isEmpty() ? label : label + ": " + detail;
        return text + " (" + cause + ")";
    }

    /**
     * The failure text alone, as the native library hands it over, for
     * example {@code "C++ exception occurred: xportXTimeout"}: what callers
     * that compare texts compare.
     *
     * @return the failure text
     */
    public String getFailureText() {
        return text;
    }

    /**
     * What failed: the operation the caller called ({@code "recvInt"},
     * {@code "sendFlush"}), or the phase of a wait ({@code "connect to server"},
     * {@code "server-side connection"}, {@code "receiving a message"}); ""
     * when not known.
     *
     * @return the label, never null
     */
    public String getLabel() {
        return label;
    }

    /**
     * Why it failed, in words: the cause a connect met, the address and the
     * timeout ({@code "connection refused: 127.0.0.1:5000, timeout 2 s"}),
     * the system's error text ({@code "Connection reset by peer"}), the
     * value refused; "" when not known.
     *
     * @return the detail, never null
     */
    public String getDetail() {
        return detail;
    }
}
