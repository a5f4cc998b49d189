package com.orv.zunjava;

import java.nio.file.Path;
import java.util.Objects;

/**
 * How a transport speaks TLS: the CAs it trusts, this end's certificate and
 * key, whether a server requires a certificate of its clients, and the name
 * a client checks the server's certificate against. Immutable: each call
 * answers a new object, and one object may serve any number of opens, of
 * both transports, from any thread.
 *
 * <pre>{@code
 * TlsSettings server = TlsSettings.trusting(Path.of("ca.pem"))
 *         .withIdentity(Path.of("server.pem"), Path.of("server-key.pem"));
 * TlsSettings client = TlsSettings.trusting(Path.of("ca.pem"));
 * }</pre>
 *
 * <p>The files are PEM: certificates as {@code BEGIN CERTIFICATE} blocks,
 * a private key as one PKCS#8 {@code BEGIN PRIVATE KEY} block, RSA or EC.
 * They are read at each open, before anything connects or listens; a file
 * that cannot be read or parsed, a key that does not match its certificate,
 * or a server without a certificate, fails the open with
 * {@link BadArgumentException}, labelled {@code "TLS settings"}, whose detail
 * names the file and what is wrong with it
 * ({@code "/etc/app/ca.pem: cannot read: No such file or directory"}).
 *
 * <p>Only TLS 1.3 and 1.2 are spoken, 1.3 when both ends can. A peer's
 * certificate is trusted only when one of the CAs of {@link #trusting}
 * signed its chain; the system's CAs are never consulted. A client checks
 * the server's certificate against the name to verify
 * ({@link #withServerName}, by default the host it connects to): an IP
 * address, IPv4 or IPv6, against the certificate's IP addresses, any other
 * name against its DNS names (a {@code *} stands for the whole left-most
 * label, and only there), its common name only when it names neither.
 */
public final class TlsSettings {
    private final Path caFile;
    private final Path certFile;
    private final Path keyFile;
    private final boolean requireClientCert;
    private final String serverName;

    private TlsSettings(Path caFile, Path certFile, Path keyFile, boolean requireClientCert, String serverName) {
        this.caFile = caFile;
        this.certFile = certFile;
        this.keyFile = keyFile;
        this.requireClientCert = requireClientCert;
        this.serverName = serverName;
    }

    /**
     * Settings that trust the CAs of a PEM file, and only those: no identity
     * of this end's own, no client certificate required, the name to verify
     * the host connected to.
     *
     * @param caPem the PEM file of the trusted CA certificates
     * @return the settings
     * @throws NullArgumentException when caPem is null
     */
    public static TlsSettings trusting(Path caPem) {
        return new TlsSettings(notNull(caPem, "caPem is null"), null, null, false, null);
    }

    /**
     * These settings with this end's identity: its certificate chain (PEM,
     * the leaf first, then any intermediate CAs) and its private key (PEM
     * PKCS#8, RSA or EC). A server needs one; a client needs one when its
     * server requires a client certificate.
     *
     * @param certPem the PEM file of this end's certificate chain
     * @param keyPem the PEM file of this end's private key
     * @return new settings, these with the identity
     * @throws NullArgumentException when either path is null
     */
    public TlsSettings withIdentity(Path certPem, Path keyPem) {
        return new TlsSettings(caFile, notNull(certPem, "certPem is null"), notNull(keyPem, "keyPem is null"),
                requireClientCert, serverName);
    }

    /**
     * These settings, for a server that refuses a client without a
     * certificate that one of the trusted CAs signed. A client ignores it.
     *
     * @return new settings, these requiring a client certificate
     */
    public TlsSettings requiringClientCertificate() {
        return new TlsSettings(caFile, certFile, keyFile, true, serverName);
    }

    /**
     * These settings, for a client that checks the server's certificate
     * against name instead of the host it connects to, and sends it as the
     * server name (SNI) unless it is an IP address. A server ignores it.
     *
     * @param name the name the server's certificate must be for: a host
     *     name or an IP address
     * @return new settings, these with the name
     * @throws NullArgumentException when name is null
     */
    public TlsSettings withServerName(String name) {
        return new TlsSettings(caFile, certFile, keyFile, requireClientCert, notNull(name, "name is null"));
    }

    /** The PEM file of the trusted CAs. */
    Path caFile() {
        return caFile;
    }

    /** The PEM file of this end's chain; null without an identity. */
    Path certFile() {
        return certFile;
    }

    /** The PEM file of this end's key; null without an identity. */
    Path keyFile() {
        return keyFile;
    }

    /** Whether a server refuses clients without a certificate. */
    boolean requiresClientCertificate() {
        return requireClientCert;
    }

    /** The name a client verifies: the one given, or host. */
    String serverNameFor(String host) {
        return serverName != null ? serverName : host;
    }

    /** The name given with {@link #withServerName}; null when none was. */
    String serverName() {
        return serverName;
    }

    private static <T> T notNull(T value, String detail) {
        if (value == null) {
            throw Failures.nullArgument(Failures.TLS_SETTINGS, detail);
        }
        return value;
    }

    /**
     * The settings as text, for a log: the files, whether a client
     * certificate is required, and the name to verify.
     *
     * @return the text
     */
    @Override
    public String toString() {
        return "TlsSettings[ca=" + caFile + (certFile == null ? "" : ", cert=" + certFile + ", key=" + keyFile)
                + (requireClientCert ? ", client certificate required" : "")
                + (serverName == null ? "" : ", server name " + serverName) + "]";
    }

    /**
     * Equal settings name the same files, require the same and verify the
     * same name.
     *
     * @param o the other object
     * @return whether o is equal settings
     */
    @Override
    public boolean equals(Object o) {
        if (!(o instanceof TlsSettings)) {
            return false;
        }
        TlsSettings t = (TlsSettings) o;
        return caFile.equals(t.caFile) && Objects.equals(certFile, t.certFile) && Objects.equals(keyFile, t.keyFile)
                && requireClientCert == t.requireClientCert && Objects.equals(serverName, t.serverName);
    }

    /**
     * A hash of what {@link #equals} compares.
     *
     * @return the hash
     */
    @Override
    public int hashCode() {
        return Objects.hash(caFile, certFile, keyFile, requireClientCert, serverName);
    }
}
