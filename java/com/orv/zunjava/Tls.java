package com.orv.zunjava;

import java.io.ByteArrayInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.cert.CertPathValidator;
import java.security.cert.CertPathValidatorException;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.CertificateParsingException;
import java.security.cert.PKIXParameters;
import java.security.cert.PKIXReason;
import java.security.cert.TrustAnchor;
import java.security.cert.X509Certificate;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collection;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SNIHostName;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLException;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509ExtendedTrustManager;
import javax.security.auth.x500.X500Principal;

/**
 * TLS for {@link javaTransport}, on the JDK's JSSE: the files of a
 * {@link TlsSettings} read and checked, the context made from them, the
 * handshakes of both roles, and the texts their failures give, worded as
 * the native library words them.
 *
 * <p>The peer's certificate is checked here, not by the JDK's trust
 * managers: its chain against the trusted CAs alone (PKIX, no revocation),
 * its purpose, then, on a client, its names against the name to verify.
 */
final class Tls {
    /** The protocols spoken, the preferred first. */
    private static final String[] PROTOCOLS = {"TLSv1.3", "TLSv1.2"};
    /**
     * The suite put first, ahead of the JDK's order: TLS 1.3's mandatory
     * one, and the cheapest where the CPU has AES instructions, as on the
     * native side.
     */
    private static final String FIRST_SUITE = "TLS_AES_128_GCM_SHA256";
    /** Longer than the 7 days a TLS 1.3 ticket may live (RFC 8446, 4.6.1). */
    private static final int NO_TICKET_SESSION_SECONDS = 7 * 24 * 3600 + 1;
    /** The alias of this end's key in the key store its key manager reads. */
    private static final String ALIAS = "identity";

    private static final String PEM_CERTIFICATE = "CERTIFICATE";
    private static final String PEM_PRIVATE_KEY = "PRIVATE KEY";
    private static final String SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
    private static final String CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
    private static final String ANY_PURPOSE = "2.5.29.37.0";

    private Tls() {}

    /** What settings give once their files are read and checked: the context both roles open with. */
    static final class Context {
        final SSLContext context;
        final boolean requireClientCert;
        /** The name a client verifies; null on a server. */
        final String name;

        private Context(SSLContext context, boolean requireClientCert, String name) {
            this.context = context;
            this.requireClientCert = requireClientCert;
            this.name = name;
        }
    }

    /**
     * The context of a server: reads and checks the settings' files (a
     * server needs an identity), and makes it.
     *
     * @throws TransportException xportXBadArgument, labelled "TLS settings",
     *     "PATH: WHAT" for a file that cannot be read or parsed or a key that
     *     does not match, or a server's missing identity
     */
    static Context server(TlsSettings settings) {
        return load(settings, true, null);
    }

    /** The context of a client that connects to host: it verifies the settings' name, or host. */
    static Context client(TlsSettings settings, String host) {
        return load(settings, false, settings.serverNameFor(unbracketed(host)));
    }

    /**
     * Reads and checks the settings' files, as the opens of a server or a
     * client do, and makes nothing of them: what NativeTransport does before
     * its library reads them, so that a file is refused as this class
     * refuses it.
     */
    static void check(TlsSettings settings, boolean server) {
        new Files(settings, server);
    }

    /** What the settings' files hold, read and checked. */
    private static final class Files {
        final X509Certificate[] cas;
        final X509Certificate[] chain;
        final PrivateKey key;

        Files(TlsSettings settings, boolean server) {
            if (server && settings.certFile() == null) {
                throw Failures.badArgument(Failures.TLS_SETTINGS,
                        "a TLS server needs a certificate and key (withIdentity)");
            }
            cas = certificates(settings.caFile());
            if (settings.certFile() != null) {
                chain = certificates(settings.certFile());
                key = privateKey(settings.keyFile());
                if (!matches(key, chain[0])) {
                    throw settingsFailure(settings.keyFile(), "the key does not match the certificate");
                }
            } else {
                chain = null;
                key = null;
            }
        }
    }

    private static Context load(TlsSettings settings, boolean server, String name) {
        Files files = new Files(settings, server);
        X509Certificate[] cas = files.cas;
        X509Certificate[] chain = files.chain;
        PrivateKey key = files.key;
        try {
            SSLContext context = SSLContext.getInstance("TLS");
            javax.net.ssl.KeyManager[] keys = null;
            if (key != null) {
                KeyStore store = KeyStore.getInstance("PKCS12");
                store.load(null, null);
                char[] none = new char[0];
                store.setKeyEntry(ALIAS, key, none, chain);
                KeyManagerFactory f = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
                f.init(store, none);
                keys = f.getKeyManagers();
            }
            context.init(keys, new TrustManager[] {new Trust(cas, name)}, new SecureRandom());
            if (server) {
                // No session is ever resumed, so no TLS 1.3 session ticket is sent: the JDK sends none
                // for sessions kept longer than a ticket may live. A ticket that reaches a client after
                // it sent its last bytes and closed would be answered with a reset, which can cost this
                // server those bytes.
                context.getServerSessionContext().setSessionCacheSize(1);
                context.getServerSessionContext().setSessionTimeout(NO_TICKET_SESSION_SECONDS);
            }
            return new Context(context, settings.requiresClientCertificate(), name);
        } catch (GeneralSecurityException | IOException e) {
            // The JDK refused material it parsed: say whose.
            throw settingsFailure(settings.certFile() != null ? settings.certFile() : settings.caFile(),
                    "not usable for TLS: " + e.getMessage());
        }
    }

    private static TransportException settingsFailure(Path path, String what) {
        return Failures.badArgument(Failures.TLS_SETTINGS, path + ": " + what);
    }

    /** The file's text; "cannot read: WHY" otherwise, WHY as strerror words it. */
    private static String read(Path path) {
        try {
            return new String(java.nio.file.Files.readAllBytes(path), StandardCharsets.ISO_8859_1);
        } catch (NoSuchFileException e) {
            throw settingsFailure(path, "cannot read: No such file or directory");
        } catch (AccessDeniedException e) {
            throw settingsFailure(path, "cannot read: Permission denied");
        } catch (IOException | SecurityException e) {
            throw settingsFailure(path, "cannot read: " + Failures.osText(e));
        }
    }

    /** The base64 bodies of the PEM blocks of a type in text, in order. */
    private static List<String> pemBlocks(String text, String type) {
        String begin = "-----BEGIN " + type + "-----";
        String end = "-----END " + type + "-----";
        List<String> blocks = new ArrayList<>();
        for (int at = text.indexOf(begin); at >= 0; at = text.indexOf(begin, at)) {
            int from = at + begin.length();
            int to = text.indexOf(end, from);
            if (to < 0) {
                blocks.add(null);  // a block without its end
                break;
            }
            blocks.add(text.substring(from, to));
            at = to + end.length();
        }
        return blocks;
    }

    /** Every certificate of a PEM file, at least one. */
    static X509Certificate[] certificates(Path path) {
        List<String> blocks = pemBlocks(read(path), PEM_CERTIFICATE);
        if (blocks.isEmpty()) {
            throw settingsFailure(path, "no PEM certificate in it");
        }
        List<X509Certificate> certs = new ArrayList<>();
        try {
            CertificateFactory f = CertificateFactory.getInstance("X.509");
            for (String b : blocks) {
                if (b == null) {
                    throw settingsFailure(path, "not a PEM certificate: no END CERTIFICATE line");
                }
                byte[] der;
                try {
                    der = Base64.getMimeDecoder().decode(b);
                } catch (IllegalArgumentException e) {
                    throw settingsFailure(path, "not a PEM certificate: bad base64: " + e.getMessage());
                }
                certs.add((X509Certificate) f.generateCertificate(new ByteArrayInputStream(der)));
            }
        } catch (CertificateException e) {
            String why = e.getMessage();
            throw settingsFailure(path, "not a PEM certificate: " + (why == null ? "not DER" : why));
        }
        return certs.toArray(new X509Certificate[0]);
    }

    /** The one PKCS#8 key of a PEM file, RSA or EC. */
    static PrivateKey privateKey(Path path) {
        List<String> blocks = pemBlocks(read(path), PEM_PRIVATE_KEY);
        if (blocks.isEmpty() || blocks.get(0) == null) {
            throw settingsFailure(path, "no PKCS#8 private key in it (BEGIN PRIVATE KEY)");
        }
        byte[] der;
        try {
            der = Base64.getMimeDecoder().decode(blocks.get(0));
        } catch (IllegalArgumentException e) {
            throw settingsFailure(path, "not an RSA or EC private key");
        }
        for (String algorithm : new String[] {"RSA", "EC"}) {
            try {
                return KeyFactory.getInstance(algorithm).generatePrivate(new PKCS8EncodedKeySpec(der));
            } catch (GeneralSecurityException | RuntimeException e) {
                // Not of this algorithm: the next one.
            }
        }
        throw settingsFailure(path, "not an RSA or EC private key");
    }

    /** Whether key is the private half of cert's public key: a signature made with it verifies. */
    private static boolean matches(PrivateKey key, X509Certificate cert) {
        PublicKey pub = cert.getPublicKey();
        if (!key.getAlgorithm().equals(pub.getAlgorithm())) {
            return false;
        }
        String algorithm = key.getAlgorithm().equals("RSA") ? "SHA256withRSA" : "SHA256withECDSA";
        byte[] probe = "zunjava key check".getBytes(StandardCharsets.US_ASCII);
        try {
            Signature s = Signature.getInstance(algorithm);
            s.initSign(key);
            s.update(probe);
            byte[] signature = s.sign();
            Signature v = Signature.getInstance(algorithm);
            v.initVerify(pub);
            v.update(probe);
            return v.verify(signature);
        } catch (GeneralSecurityException | RuntimeException e) {
            return false;
        }
    }

    // ---- the handshakes ----

    /**
     * The TLS socket of a client over a connected socket, its handshake
     * done within waitMillis (0: no limit): the connect deadline's rest.
     *
     * @throws TransportException xportXTls labelled "TLS handshake": the
     *     reason; where (host:port) and timeoutSeconds for the text of a
     *     handshake the deadline ended
     */
    static SSLSocket clientHandshake(Context c, Socket plain, int port, int waitMillis, String where,
            double timeoutSeconds) {
        String name = c.name;
        SSLSocket s = null;
        try {
            s = (SSLSocket) c.context.getSocketFactory().createSocket(plain, name, port, true);
            s.setUseClientMode(true);
            SSLParameters p = s.getSSLParameters();
            p.setProtocols(PROTOCOLS);
            p.setCipherSuites(suites(p.getCipherSuites()));
            p.setEndpointIdentificationAlgorithm(null);
            if (NumericAddress.parse(name) == null) {
                try {
                    p.setServerNames(List.of(new SNIHostName(name)));
                } catch (IllegalArgumentException e) {
                    // Not a name SNI can carry: none is sent; the check below still applies.
                }
            }
            s.setSSLParameters(p);
            plain.setSoTimeout(waitMillis);
            s.startHandshake();
            plain.setSoTimeout(0);
            return s;
        } catch (IOException | RuntimeException e) {
            Connection.closeQuietly(s);
            Connection.closeQuietly(plain);
            String detail = e instanceof SocketTimeoutException
                    ? "no TLS answer from " + where + ", timeout " + Failures.seconds(timeoutSeconds) + " s"
                    : reason(e);
            throw Failures.tls(Failures.TLS_HANDSHAKE, detail);
        }
    }

    /**
     * The TLS socket of a server over an accepted socket, before its
     * handshake: {@link SSLSocket#startHandshake} does it, and
     * {@link #reason} words its failure.
     */
    static SSLSocket serverSocket(Context c, Socket plain) throws IOException {
        SSLSocket s = (SSLSocket) c.context.getSocketFactory().createSocket(plain, null, plain.getPort(), true);
        s.setUseClientMode(false);
        SSLParameters p = s.getSSLParameters();
        p.setProtocols(PROTOCOLS);
        p.setCipherSuites(suites(p.getCipherSuites()));
        // The client's order picks the suite, as OpenSSL's server lets it.
        p.setUseCipherSuitesOrder(false);
        p.setNeedClientAuth(c.requireClientCert);
        if (!c.requireClientCert) {
            // A client that has a certificate of a trusted CA may show it; one that has none is served.
            p.setWantClientAuth(false);
        }
        s.setSSLParameters(p);
        return s;
    }

    /** The suites enabled, in their order, {@link #FIRST_SUITE} moved to the front if it is one. */
    static String[] suites(String[] enabled) {
        List<String> order = new ArrayList<>(List.of(enabled));
        if (order.remove(FIRST_SUITE)) {
            order.add(0, FIRST_SUITE);
        }
        return order.toArray(new String[0]);
    }

    /** A host as given to connect, without the brackets of an IPv6 address. */
    private static String unbracketed(String host) {
        boolean bracketed = host.length() > 2 && host.charAt(0) == '[' && host.charAt(host.length() - 1) == ']';
        return bracketed ? host.substring(1, host.length() - 1) : host;
    }

    // ---- why a handshake failed ----

    /** A certificate refused by this end's check, with the detail the failure gives. */
    static final class Refused extends CertificateException {
        private static final long serialVersionUID = 1L;

        Refused(String detail) {
            super(detail);
        }

        /** With the path check's failure as its cause: the JDK chooses the alert it sends the peer by it. */
        Refused(String detail, Throwable cause) {
            super(detail, cause);
        }
    }

    /**
     * The reason a handshake, or a TLS read or write after it, failed, as
     * the detail of xportXTls words it; null when the failure is not TLS's
     * (a reset, a close): the system's text is the detail then.
     */
    static String tlsReason(Throwable e) {
        for (Throwable t = e; t != null; t = t.getCause()) {
            if (t instanceof Refused) {
                return t.getMessage();
            }
        }
        String m = e.getMessage() == null ? "" : e.getMessage();
        String alert = "Received fatal alert: ";
        int at = m.indexOf(alert);
        if (at >= 0) {
            return "the peer refused the handshake: " + m.substring(at + alert.length()).trim().replace('_', ' ');
        }
        if (!(e instanceof SSLException)) {
            return null;
        }
        if (m.contains("Empty client certificate chain") || m.contains("Empty server certificate chain")) {
            return "peer did not return a certificate";
        }
        if (m.contains("Unsupported or unrecognized SSL message") || m.contains("plaintext connection")) {
            return "the peer does not speak TLS";
        }
        if (m.contains("Remote host terminated the handshake") || e.getCause() instanceof EOFException) {
            return "the peer closed the connection during the handshake";
        }
        if (m.contains("No appropriate protocol") || m.contains("protocol_version")) {
            return "the peer refused the handshake: protocol version";
        }
        return m;
    }

    /** The reason of a failed handshake, whatever failed it. */
    static String reason(Throwable e) {
        String r = tlsReason(e);
        if (r != null) {
            return r;
        }
        if (e instanceof EOFException || e instanceof SocketException && "Socket closed".equals(e.getMessage())) {
            return "the peer closed the connection during the handshake";
        }
        return e instanceof IOException ? "the peer closed the connection during the handshake: " + Failures.osText(e)
                : Failures.osText(e);
    }

    // ---- the check of the peer's certificate ----

    /**
     * Trusts a peer whose chain one of the CAs signed (PKIX, without
     * revocation), whose certificate is for its role (an extended key usage,
     * when it has one, that allows it), and, on a client, whose certificate
     * is for the name to verify. Its failures are {@link Refused}, worded as
     * the native library words them.
     */
    private static final class Trust extends X509ExtendedTrustManager {
        private final X509Certificate[] cas;
        private final Set<TrustAnchor> anchors = new HashSet<>();
        /** The name the server's certificate must be for; null on a server. */
        private final String name;

        Trust(X509Certificate[] cas, String name) {
            this.cas = cas.clone();
            this.name = name;
            for (X509Certificate ca : cas) {
                anchors.add(new TrustAnchor(ca, null));
            }
        }

        @Override
        public void checkClientTrusted(X509Certificate[] chain, String authType, Socket socket)
                throws CertificateException {
            verify(chain, CLIENT_AUTH);
        }

        @Override
        public void checkServerTrusted(X509Certificate[] chain, String authType, Socket socket)
                throws CertificateException {
            checkServer(chain);
        }

        @Override
        public void checkClientTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
                throws CertificateException {
            verify(chain, CLIENT_AUTH);
        }

        @Override
        public void checkServerTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
                throws CertificateException {
            checkServer(chain);
        }

        @Override
        public void checkClientTrusted(X509Certificate[] chain, String authType) throws CertificateException {
            verify(chain, CLIENT_AUTH);
        }

        @Override
        public void checkServerTrusted(X509Certificate[] chain, String authType) throws CertificateException {
            checkServer(chain);
        }

        private void checkServer(X509Certificate[] chain) throws CertificateException {
            verify(chain, SERVER_AUTH);
            if (name != null) {
                checkName(chain[0], name);
            }
        }

        @Override
        public X509Certificate[] getAcceptedIssuers() {
            return cas.clone();
        }

        /** The chain's path to a trusted CA, and the leaf's purpose. */
        private void verify(X509Certificate[] chain, String purpose) throws CertificateException {
            if (chain == null || chain.length == 0) {
                throw new Refused("peer did not return a certificate");
            }
            // The path ends below the first certificate that is itself trusted.
            List<X509Certificate> path = new ArrayList<>();
            for (X509Certificate c : chain) {
                if (isAnchor(c)) {
                    break;
                }
                path.add(c);
            }
            if (!path.isEmpty()) {
                try {
                    PKIXParameters p = new PKIXParameters(anchors);
                    p.setRevocationEnabled(false);
                    CertPathValidator.getInstance("PKIX")
                            .validate(CertificateFactory.getInstance("X.509").generateCertPath(path), p);
                } catch (CertPathValidatorException e) {
                    throw new Refused("certificate verify failed: " + verifyError(e, path), e);
                } catch (GeneralSecurityException e) {
                    throw new Refused("certificate verify failed: unspecified certificate verification error");
                }
            }
            List<String> usage;
            try {
                usage = chain[0].getExtendedKeyUsage();
            } catch (CertificateParsingException e) {
                usage = null;
            }
            if (usage != null && !usage.contains(purpose) && !usage.contains(ANY_PURPOSE)) {
                throw new Refused("certificate verify failed: unsupported certificate purpose");
            }
        }

        private boolean isAnchor(X509Certificate c) {
            for (X509Certificate ca : cas) {
                if (ca.equals(c)) {
                    return true;
                }
            }
            return false;
        }
    }

    /** A failed path check as OpenSSL's X509_verify_cert_error_string words it. */
    private static String verifyError(CertPathValidatorException e, List<X509Certificate> path) {
        CertPathValidatorException.Reason r = e.getReason();
        if (r == PKIXReason.NO_TRUST_ANCHOR) {
            // A chain that ends in a CA of its own that nobody trusts, as OpenSSL tells it apart.
            X509Certificate last = path.get(path.size() - 1);
            if (selfSigned(last)) {
                return path.size() == 1 ? "self-signed certificate" : "self-signed certificate in certificate chain";
            }
            return "unable to get local issuer certificate";
        }
        if (r == CertPathValidatorException.BasicReason.EXPIRED) {
            return "certificate has expired";
        }
        if (r == CertPathValidatorException.BasicReason.NOT_YET_VALID) {
            return "certificate is not yet valid";
        }
        if (r == CertPathValidatorException.BasicReason.INVALID_SIGNATURE) {
            return "certificate signature failure";
        }
        if (r == CertPathValidatorException.BasicReason.REVOKED) {
            return "certificate revoked";
        }
        if (r == CertPathValidatorException.BasicReason.ALGORITHM_CONSTRAINED) {
            return "CA signature digest algorithm too weak";
        }
        if (r == PKIXReason.NOT_CA_CERT) {
            return "invalid CA certificate";
        }
        if (r == PKIXReason.PATH_TOO_LONG) {
            return "path length constraint exceeded";
        }
        if (r == PKIXReason.INVALID_KEY_USAGE) {
            return "key usage does not include certificate signing";
        }
        if (r == PKIXReason.INVALID_NAME) {
            return "permitted subtree violation";
        }
        if (r == PKIXReason.UNRECOGNIZED_CRIT_EXT) {
            return "unhandled critical extension";
        }
        if (r == PKIXReason.NAME_CHAINING) {
            return "unable to get local issuer certificate";
        }
        return "unspecified certificate verification error";
    }

    /** Whether c is issued by itself and signed with its own key. */
    private static boolean selfSigned(X509Certificate c) {
        if (!c.getSubjectX500Principal().equals(c.getIssuerX500Principal())) {
            return false;
        }
        try {
            c.verify(c.getPublicKey());
            return true;
        } catch (GeneralSecurityException | RuntimeException e) {
            return false;
        }
    }

    // ---- the name check ----

    private static final int SAN_DNS = 2;
    private static final int SAN_IP = 7;

    /**
     * Refuses a certificate that is not for name: an IP address against
     * its IP SANs, any other name against its DNS SANs, the CN only when it
     * has neither.
     */
    static void checkName(X509Certificate cert, String name) throws CertificateException {
        List<String> dns = new ArrayList<>();
        List<InetAddress> ips = new ArrayList<>();
        List<String> shown = new ArrayList<>();
        Collection<List<?>> sans;
        try {
            sans = cert.getSubjectAlternativeNames();
        } catch (CertificateParsingException e) {
            sans = null;
        }
        if (sans != null) {
            for (List<?> san : sans) {
                int type = (Integer) san.get(0);
                if (type == SAN_DNS) {
                    dns.add((String) san.get(1));
                    shown.add((String) san.get(1));
                } else if (type == SAN_IP) {
                    InetAddress a = NumericAddress.parse((String) san.get(1));
                    if (a != null) {
                        ips.add(a);
                        shown.add(ipText(a));
                    }
                }
            }
        }
        InetAddress ip = NumericAddress.parse(name);
        boolean ok;
        if (ip != null) {
            ok = ips.contains(ip);
        } else if (!dns.isEmpty() || !ips.isEmpty()) {
            ok = dns.stream().anyMatch(d -> dnsMatches(d, name));
        } else {
            String cn = commonName(cert);
            if (cn != null) {
                shown.add(cn);
            }
            ok = cn != null && dnsMatches(cn, name);
        }
        if (!ok) {
            throw new Refused("hostname mismatch: expected " + name + ", certificate for " + String.join(", ", shown));
        }
    }

    /** Whether a certificate's DNS name (a * only as its whole left-most label) names host. */
    private static boolean dnsMatches(String pattern, String host) {
        String p = trimDot(pattern.toLowerCase(Locale.ROOT));
        String h = trimDot(host.toLowerCase(Locale.ROOT));
        if (p.startsWith("*.")) {
            int dot = h.indexOf('.');
            return dot > 0 && p.indexOf('.', 2) > 0 && h.substring(dot).equals(p.substring(1));
        }
        return p.equals(h);
    }

    private static String trimDot(String s) {
        return s.endsWith(".") ? s.substring(0, s.length() - 1) : s;
    }

    /** The last CN of the subject; null when it has none. */
    private static String commonName(X509Certificate cert) {
        // RFC 2253 text: attributes split by unescaped commas and pluses, a
        // backslash escaping the character after it (or two hex digits).
        String rfc = cert.getSubjectX500Principal().getName(X500Principal.RFC2253);
        String cn = null;
        StringBuilder part = new StringBuilder();
        for (int i = 0; i <= rfc.length(); i++) {
            char ch = i < rfc.length() ? rfc.charAt(i) : ',';
            if (ch == '\\' && i + 1 < rfc.length()) {
                part.append(ch).append(rfc.charAt(++i));
                continue;
            }
            if (ch == ',' || ch == '+') {
                String a = part.toString();
                if (a.regionMatches(true, 0, "CN=", 0, 3)) {
                    cn = unescape(a.substring(3));
                }
                part.setLength(0);
                continue;
            }
            part.append(ch);
        }
        return cn;
    }

    private static String unescape(String v) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < v.length(); i++) {
            char ch = v.charAt(i);
            if (ch == '\\' && i + 1 < v.length()) {
                ch = v.charAt(++i);
            }
            s.append(ch);
        }
        return s.toString();
    }

    /**
     * An address as OpenSSL prints an IP name: dotted IPv4, IPv6 as eight
     * groups of hexadecimal digits without leading zeros ("0:0:0:0:0:0:0:1").
     */
    static String ipText(InetAddress a) {
        return a.getHostAddress();
    }
}
