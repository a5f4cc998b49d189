package com.orv.zunjava;

import java.util.Locale;

/**
 * The one place that chooses a {@link Transport}: {@link NativeTransport}
 * when the native library loads, else {@link javaTransport}.
 *
 * <p>The system property {@code zunjava.transport} forces the choice:
 * {@code native} or {@code java}. Unset or empty, the library decides, tried
 * once per class loader: when it does not load, {@link javaTransport} takes
 * its place, and the logger {@code com.orv.zunjava.Transports} says so once,
 * with the reason, at level WARNING. But when the user asked for the library,
 * with {@code zunjava.transport=native} or by naming its file in
 * {@code zunjava.library}, and it does not load, every open throws an
 * {@link UnsatisfiedLinkError} that says which setting could not be honoured
 * and why, the loader's error as its cause; nothing falls back. The
 * properties are read at each open.
 *
 * <pre>{@code
 * try (Transport t = Transports.openConnection("127.0.0.1", port)) { ... }
 * }</pre>
 */
public final class Transports {
    /** The system property that forces a transport: "native" or "java". */
    public static final String PROPERTY = "zunjava.transport";

    /** The two implementations. */
    public enum Kind {
        /** {@link NativeTransport}, on the native library. */
        NATIVE,
        /** {@link javaTransport}, in Java alone. */
        JAVA
    }

    private Transports() {}

    /**
     * The version of these classes, for example {@code "1.0.0"}: the jar's
     * {@code Implementation-Version}. The native library they load must be
     * of the same version, or it is refused.
     *
     * @return the version
     */
    public static String version() {
        return Version.VERSION;
    }

    /**
     * Why the native transport is not in use: the error that stopped its
     * library from loading (not found for this platform, a glibc too old, a
     * library of another version), or null when it loads. Asks on first use,
     * as {@link #kind} does.
     *
     * @return the error, or null
     */
    public static Throwable unavailabilityCause() {
        return NativeLoader.available() ? null : NativeLoader.failure();
    }

    /**
     * The transport the next open gives.
     *
     * @return the kind
     * @throws IllegalArgumentException when {@code zunjava.transport} holds
     *     another value
     * @throws UnsatisfiedLinkError when it says native, or
     *     {@code zunjava.library} names a file, and the library does not load
     */
    public static Kind kind() {
        String forced = System.getProperty(PROPERTY, "").trim().toLowerCase(Locale.ROOT);
        switch (forced) {
            case "":
                String file = System.getProperty(NativeLoader.PROPERTY);
                if (file != null) {
                    requireLibrary("-D" + NativeLoader.PROPERTY + "=" + file);
                    return Kind.NATIVE;
                }
                return Library.LOADS ? Kind.NATIVE : Kind.JAVA;
            case "native":
                requireLibrary("-D" + PROPERTY + "=" + System.getProperty(PROPERTY));
                return Kind.NATIVE;
            case "java":
                return Kind.JAVA;
            default:
                throw new IllegalArgumentException(
                        "-D" + PROPERTY + "=" + System.getProperty(PROPERTY) + ": expected native or java");
        }
    }

    /**
     * Connects to {@code host:port} as a client, as
     * {@link NativeTransport#nativeOpenConnection} and
     * {@link javaTransport#openConnection} do.
     *
     * @param host the server's host name or address
     * @param port the server's port
     * @return the connected transport
     */
    public static Transport openConnection(String host, int port) {
        return kind() == Kind.NATIVE
                ? NativeTransport.nativeOpenConnection(host, port)
                : javaTransport.openConnection(host, port);
    }

    /**
     * Connects to {@code host:port} as a client within
     * {@code connectTimeoutSeconds} (0 for no limit), as
     * {@link NativeTransport#nativeOpenConnection(String, int, double)} and
     * {@link javaTransport#openConnection(String, int, double)} do.
     *
     * @param host the server's host name or address
     * @param port the server's port, 0..65535
     * @param connectTimeoutSeconds how long to keep trying, in seconds; 0 for no limit
     * @return the connected transport
     */
    public static Transport openConnection(String host, int port, double connectTimeoutSeconds) {
        return kind() == Kind.NATIVE
                ? NativeTransport.nativeOpenConnection(host, port, connectTimeoutSeconds)
                : javaTransport.openConnection(host, port, connectTimeoutSeconds);
    }

    /**
     * Connects to {@code host:port} as a TLS client within
     * {@code connectTimeoutSeconds} (0 for no limit), the handshake
     * included, as
     * {@link NativeTransport#nativeOpenConnection(String, int, double, TlsSettings)}
     * and {@link javaTransport#openConnection(String, int, double, TlsSettings)}
     * do: the server's certificate must come from one of the settings' CAs
     * and be for the host (or the settings' server name).
     *
     * @param host the server's host name or address
     * @param port the server's port, 0..65535
     * @param connectTimeoutSeconds how long the connect and the handshake may
     *     take together, in seconds; 0 for no limit
     * @param tls the CAs to trust, the identity to show if asked, the name to verify
     * @return the connected transport
     */
    public static Transport openConnection(String host, int port, double connectTimeoutSeconds, TlsSettings tls) {
        return kind() == Kind.NATIVE
                ? NativeTransport.nativeOpenConnection(host, port, connectTimeoutSeconds, tls)
                : javaTransport.openConnection(host, port, connectTimeoutSeconds, tls);
    }

    /**
     * Listens as a server on a free port, as
     * {@link NativeTransport#nativeOpenNew} and {@link javaTransport#openNew}
     * do; {@link Transport#waitForConnection} accepts the peer.
     *
     * @return the listening transport
     */
    public static Transport openServer() {
        return kind() == Kind.NATIVE ? NativeTransport.nativeOpenNew(false) : javaTransport.openNew(false);
    }

    /**
     * Listens as a server on {@code port} (0 for a free port) at
     * {@code address} (a numeric address, "" for 127.0.0.1, or a host name),
     * as {@link NativeTransport#nativeOpenServer} and
     * {@link javaTransport#openServer} do; {@link Transport#waitForConnection}
     * accepts the peer.
     *
     * @param address the address or host name to listen at; "" for 127.0.0.1
     * @param port the port to listen on, 0..65535; 0 for a free one
     * @return the listening transport
     */
    public static Transport openServer(String address, int port) {
        return kind() == Kind.NATIVE
                ? NativeTransport.nativeOpenServer(address, port)
                : javaTransport.openServer(address, port);
    }

    /**
     * Listens as a TLS server on {@code port} (0 for a free port) at
     * {@code address}, as
     * {@link NativeTransport#nativeOpenServer(String, int, TlsSettings)} and
     * {@link javaTransport#openServer(String, int, TlsSettings)} do;
     * {@link Transport#waitForConnection} accepts a peer whose handshake is
     * done.
     *
     * @param address the address or host name to listen at; "" for 127.0.0.1
     * @param port the port to listen on, 0..65535; 0 for a free one
     * @param tls the server's identity, the CAs to trust for client
     *     certificates, whether one is required
     * @return the listening transport
     */
    public static Transport openServer(String address, int port, TlsSettings tls) {
        return kind() == Kind.NATIVE
                ? NativeTransport.nativeOpenServer(address, port, tls)
                : javaTransport.openServer(address, port, tls);
    }

    /**
     * Connects to the local (Unix-domain) socket at {@code path} as a
     * client, as {@link NativeTransport#nativeOpenLocalConnection} and
     * {@link javaTransport#openLocalConnection} do.
     *
     * @param path the socket file's path
     * @return the connected transport
     */
    public static Transport openLocalConnection(String path) {
        return kind() == Kind.NATIVE
                ? NativeTransport.nativeOpenLocalConnection(path)
                : javaTransport.openLocalConnection(path);
    }

    /**
     * Listens as a server on a local (Unix-domain) socket at {@code path},
     * which only this user may reach, as
     * {@link NativeTransport#nativeOpenLocalServer} and
     * {@link javaTransport#openLocalServer} do;
     * {@link Transport#waitForConnection} accepts the peer.
     *
     * @param path the socket file's path
     * @return the listening transport
     */
    public static Transport openLocalServer(String path) {
        return kind() == Kind.NATIVE
                ? NativeTransport.nativeOpenLocalServer(path)
                : javaTransport.openLocalServer(path);
    }

    /**
     * Loads the library that the setting asked for.
     *
     * @throws UnsatisfiedLinkError naming the setting and why it could not be
     *     honoured, the loader's error as its cause
     */
    private static void requireLibrary(String setting) {
        try {
            NativeLoader.load();
        } catch (UnsatisfiedLinkError e) {
            UnsatisfiedLinkError refused = new UnsatisfiedLinkError(
                    setting + ", but the zunjava native library does not load: " + e.getMessage());
            UnsatisfiedLinkError first = NativeLoader.failure();
            refused.initCause(first != null ? first : e);
            throw refused;
        }
    }

    /**
     * Whether the native library loads, asked on first use when no setting
     * names it. When it does not, the logger says so once, with the reason.
     */
    private static final class Library {
        static final boolean LOADS = loads();

        private static boolean loads() {
            try {
                NativeLoader.load();
                return true;
            } catch (UnsatisfiedLinkError e) {
                System.getLogger(Transports.class.getName()).log(System.Logger.Level.WARNING,
                        "the zunjava native transport is not in use, javaTransport takes its place: "
                                + e.getMessage());
                return false;
            }
        }
    }
}
