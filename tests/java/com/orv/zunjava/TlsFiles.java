package com.orv.zunjava;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;

/**
 * The certificates tests/tls/make-certs.sh made for this run (the CTest
 * fixture junit_tls_certs, into the directory ZUNJAVA_TEST_TLS_DIR names):
 * the transports' settings, and the JDK's own TLS for the test's side of a
 * link, built from the same files with the JDK's trust and key managers.
 */
final class TlsFiles {
    static final Path DIR = Path.of(System.getenv().getOrDefault("ZUNJAVA_TEST_TLS_DIR", "tls-certs-not-made"));

    /**
     * How long a test's TLS open may take, the handshake included: only
     * long enough to say that it hangs, under an emulated JVM too, whose
     * first handshakes take seconds.
     */
    static final double HANDSHAKE_S = 30;
    static final int HANDSHAKE_MS = (int) (HANDSHAKE_S * 1000);

    private TlsFiles() {}

    static Path file(String name) {
        return DIR.resolve(name);
    }

    /** Settings that trust the test CA. */
    static TlsSettings trusting() {
        return TlsSettings.trusting(file("ca.pem"));
    }

    /** Settings that trust the test CA, with the identity NAME.pem and NAME-key.pem. */
    static TlsSettings as(String name) {
        return trusting().withIdentity(file(name + ".pem"), file(name + "-key.pem"));
    }

    /**
     * The test side's TLS: trusting ca (a file's name), with the identity
     * NAME.pem (null: none), TLS 1.3 and 1.2 as the JDK has them.
     */
    static SSLContext peerContext(String identity, String ca) {
        try {
            KeyStore trust = KeyStore.getInstance("PKCS12");
            trust.load(null, null);
            int i = 0;
            for (Certificate c : certificates(file(ca))) {
                trust.setCertificateEntry("ca" + i++, c);
            }
            TrustManagerFactory tmf = TrustManagerFactory.getInstance("PKIX");
            tmf.init(trust);
            KeyManagerFactory kmf = null;
            if (identity != null) {
                KeyStore keys = KeyStore.getInstance("PKCS12");
                keys.load(null, null);
                keys.setKeyEntry("id", key(file(identity + "-key.pem")), new char[0],
                        certificates(file(identity + ".pem")));
                kmf = KeyManagerFactory.getInstance("PKIX");
                kmf.init(keys, new char[0]);
            }
            SSLContext c = SSLContext.getInstance("TLS");
            c.init(kmf == null ? null : kmf.getKeyManagers(), tmf.getTrustManagers(), null);
            return c;
        } catch (GeneralSecurityException | IOException e) {
            throw new IllegalStateException("the test certificates in " + DIR + ": " + e, e);
        }
    }

    private static Certificate[] certificates(Path pem) throws IOException, GeneralSecurityException {
        try (InputStream in = Files.newInputStream(pem)) {
            return CertificateFactory.getInstance("X.509").generateCertificates(in).toArray(new Certificate[0]);
        }
    }

    private static PrivateKey key(Path pem) throws IOException, GeneralSecurityException {
        String text = Files.readString(pem);
        String body = text.substring(text.indexOf("-----BEGIN PRIVATE KEY-----") + 27, text.indexOf("-----END"));
        PKCS8EncodedKeySpec spec = new PKCS8EncodedKeySpec(Base64.getMimeDecoder().decode(body));
        try {
            return KeyFactory.getInstance("EC").generatePrivate(spec);
        } catch (GeneralSecurityException e) {
            return KeyFactory.getInstance("RSA").generatePrivate(spec);
        }
    }
}
