package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.failureOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Transports picks the native transport when the library loads, the Java one when not, or the one forced. */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class JavaTransportChoiceTest {
    /** The class of what Transports opens, as server and as client, with the property set to forced (null: unset). */
    static String opened(String forced) throws Exception {
        String before = System.getProperty(Transports.PROPERTY);
        if (forced == null) {
            System.clearProperty(Transports.PROPERTY);
        } else {
            System.setProperty(Transports.PROPERTY, forced);
        }
        try {
            return exchange();
        } finally {
            if (before == null) {
                System.clearProperty(Transports.PROPERTY);
            } else {
                System.setProperty(Transports.PROPERTY, before);
            }
        }
    }

    /** Opens a server and a client through Transports, makes one call, and names their classes. */
    static String exchange() throws Exception {
        try (Transport server = Transports.openServer()) {
            CompletableFuture<Void> accepted = CompletableFuture.runAsync(server::waitForConnection);
            try (Transport client = Transports.openConnection("127.0.0.1", server.getPort())) {
                accepted.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS);
                client.sendCall();
                client.sendString("ping");
                client.sendFlush();
                if (server.recvMessage() != 1 || !server.recvString().equals("ping")) {
                    return "the call did not arrive";
                }
                return server.getClass().getSimpleName() + " " + client.getClass().getSimpleName();
            }
        }
    }

    @Test
    void thePropertyForcesEitherAndTheLibraryDecidesOtherwise() throws Exception {
        // This JVM loads the library.
        assertEquals("NativeTransport NativeTransport", opened(null));
        assertEquals("NativeTransport NativeTransport", opened(""));
        assertEquals("NativeTransport NativeTransport", opened("native"));
        assertEquals("javaTransport javaTransport", opened("java"));
        assertEquals("javaTransport javaTransport", opened(" Java "));
        assertThrows(IllegalArgumentException.class, () -> opened("jni"));
    }

    @Test
    void theLibraryInUseIsOfTheClassesVersion() throws Exception {
        assertNull(Transports.unavailabilityCause());
        // The manifest of the jar the classes came from says the version they report.
        try (JarFile jar = new JarFile(
                Path.of(Transport.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toFile())) {
            assertEquals(Transports.version(), jar.getManifest().getMainAttributes().getValue("Implementation-Version"));
        }
    }

    /** A child whose library cannot load, with the trace on: says why, then opens two pairs. */
    public static final class Fallback {
        public static void main(String[] args) throws Exception {
            Throwable cause = Transports.unavailabilityCause();
            System.out.println(cause == null ? "null" : cause.getClass().getName() + ": " + cause.getMessage());
            System.out.println(exchange());
            System.out.println(exchange());
        }
    }

    @Test
    void theFallbackSaysWhyOnceOnTheTrace() throws Exception {
        ChildJvm.Output child = ChildJvm.run(Fallback.class, List.of("-Dzunjava.library=/nonexistent/libzunjava.so"),
                Map.of("DUMPIT", "1"));
        List<String> out = child.out().lines().toList();
        assertEquals(3, out.size(), child.out());
        assertTrue(out.get(0).matches("^java\\.lang\\.UnsatisfiedLinkError: .*/nonexistent/libzunjava\\.so.*$"),
                out.get(0));
        assertEquals(List.of("javaTransport javaTransport", "javaTransport javaTransport"), out.subList(1, 3));
        String trace = new String(child.err(), StandardCharsets.ISO_8859_1);
        List<String> said = trace.lines().filter(l -> l.startsWith("zunjava: ")).toList();
        assertEquals(List.of("zunjava: the native transport is not in use, javaTransport takes its place: "
                + out.get(0).substring("java.lang.UnsatisfiedLinkError: ".length())), said, trace);
    }

    /** The child: a JVM whose library cannot load. Prints one line per check. */
    public static void main(String[] args) throws Exception {
        System.out.println(Transports.kind());
        System.out.println(exchange());
        try (TransportPair p = new TransportPair(Kind.JAVA, Kind.JAVA)) {
            p.client.sendClientObject(null);
            p.client.sendHandle(0x0123456789ABCDEFL);
            p.client.sendFlush();
            System.out.println(p.server.recvClientObject());
            System.out.println(failureOf(p.server::recvClientObject));
            System.out.println(failureOf(() -> p.client.sendClientObject(new Object())).split(":")[0]);
            System.out.println(failureOf(() -> p.client.obtainProxyPtr(new Object(), 1)).split(":")[0]);
            System.out.println(failureOf(() -> p.client.releaseHandle(0)));
            System.out.println(failureOf(() -> p.client.releaseHandle(0x0123456789ABCDEFL)));
            // Nothing of the refused calls was sent.
            p.client.sendInt(77);
            p.client.sendFlush();
            System.out.println(p.server.recvInt());
        }
        System.setProperty(Transports.PROPERTY, "native");
        System.out.println(failureOf(Transports::kind).split(":")[0]);
    }

    @Test
    void withoutTheLibraryJavaServesAllButClientObjects() throws Exception {
        String out = ChildJvm.run(JavaTransportChoiceTest.class,
                List.of("-Dzunjava.library=/nonexistent/libzunjava.so"), Map.of()).out();
        List<String> expected = new ArrayList<>(List.of("JAVA", "javaTransport javaTransport", "null",
                failure("zunjavaXUnknownHandle"), "UnsatisfiedLinkError", "UnsatisfiedLinkError",
                failure("zunjavaXUnknownHandle"), failure("zunjavaXUnknownHandle"), "77",
                "UnsatisfiedLinkError"));
        assertEquals(expected, out.lines().toList(), out);
    }
}
