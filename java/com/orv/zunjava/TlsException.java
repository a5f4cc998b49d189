package com.orv.zunjava;

/**
 * Thrown when TLS failed: labelled {@code "TLS handshake"}, its detail the
 * reason, for example {@code "certificate verify failed: unable to get local
 * issuer certificate"} (no trusted CA signed the peer's certificate),
 * {@code "certificate verify failed: certificate has expired"},
 * {@code "hostname mismatch: expected db1, certificate for db2"},
 * {@code "peer did not return a certificate"} (a server that requires one),
 * {@code "the peer refused the handshake: unknown ca"} (the peer's alert),
 * {@code "the peer does not speak TLS"}, or
 * {@code "no TLS answer from db1:5000, timeout 2 s"} (nothing answered the
 * handshake by the connect deadline). An open that fails so leaves no
 * transport. Over TLS 1.3 a client whose certificate the server refuses
 * learns it only after its handshake: its next receive or flush throws this,
 * with the server's alert as the detail.
 *
 * <p>On the native transport, when the system has no OpenSSL 3, a TLS open
 * throws it labelled {@code "TLS"}, its detail saying what is missing.
 *
 * <p>Its failure text is {@code "C++ exception occurred: xportXTls"}; the
 * message adds the label and the detail.
 */
public final class TlsException extends TransportException {
    private static final long serialVersionUID = 1L;

    TlsException(String text, String label, String detail) {
        super(text, label, detail);
    }
}
