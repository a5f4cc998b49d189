package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.failureOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.jar.JarFile;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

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

    /** A child whose library cannot load: says why, then opens two pairs. */
    public static final class Fallback {
        public static void main(String[] args) throws Exception {
            Throwable cause = Transports.unavailabilityCause();
            System.out.println(cause == null ? "null" : cause.getClass().getName() + ": " + cause.getMessage());
            System.out.println(exchange());
            System.out.println(exchange());
        }
    }

    /**
     * With no library to be found and no setting that asks for it,
     * javaTransport takes its place, and the logger says so once, with the
     * reason, whether the trace is on or not.
     */
    @Test
    void theFallbackWarnsOnceWithTheReason() throws Exception {
        for (Map<String, String> env : List.of(Map.<String, String>of(), Map.of("DUMPIT", "1"))) {
            ChildJvm.Output child = ChildJvm.runWithoutLibrary(Fallback.class,
                    List.of("-Duser.language=en", "-Duser.country=US"), env);
            List<String> out = child.out().lines().toList();
            assertEquals(3, out.size(), child.out());
            String error = "java.lang.UnsatisfiedLinkError: ";
            assertTrue(out.get(0).matches("^" + Pattern.quote(error) + "cannot load the zunjava native library: .*"
                    + "the jar's copy native/\\S+ could not be extracted: it is not in the jar; .*$"), out.get(0));
            assertEquals(List.of("javaTransport javaTransport", "javaTransport javaTransport"), out.subList(1, 3));
            String err = new String(child.err(), StandardCharsets.ISO_8859_1);
            List<String> said = err.lines().filter(l -> l.contains("native transport is not in use")).toList();
            assertEquals(List.of("WARNING: the zunjava native transport is not in use, javaTransport takes its place: "
                    + out.get(0).substring(error.length())), said, env + "\n" + err);
            assertEquals(env.containsKey("DUMPIT"), err.lines().anyMatch(l -> l.contains("sendCall")),
                    "the trace is on just when DUMPIT is set: " + env + "\n" + err);
        }
    }

    /** A child that asks Transports which transport twice, then opens a server; prints how each ended. */
    public static final class Asked {
        public static void main(String[] args) {
            System.out.println(ended(Transports::kind));
            System.out.println(ended(Transports::kind));
            System.out.println(ended(() -> {
                try (Transport t = Transports.openServer()) {
                    return t.getClass().getSimpleName();
                }
            }));
        }

        static String ended(Supplier<Object> call) {
            try {
                return String.valueOf(call.get());
            } catch (UnsatisfiedLinkError e) {
                return e.getClass().getSimpleName() + ": " + e.getMessage() + " | caused by "
                        + (e.getCause() == null ? "nothing" : e.getCause().getClass().getSimpleName());
            }
        }
    }

    /**
     * A child's settings, whether the jar and the library path hold the
     * library, and the lines it prints (regular expressions).
     */
    record Asking(String label, List<String> options, boolean library, List<String> expected) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Asking> askings() {
        String stale = Path.of(System.getenv("ZUNJAVA_TEST_STALE_DIR"), "libzunjava.so").toString();
        String own = Path.of(System.getProperty("java.library.path").split(File.pathSeparator)[0], "libzunjava.so")
                .toString();
        String refused = "UnsatisfiedLinkError: %s, but the zunjava native library does not load: %s"
                + " \\| caused by UnsatisfiedLinkError";
        Function<String, List<String>> thrice = line -> Collections.nCopies(3, line);
        return Stream.of(
                new Asking("zunjava.library names a missing file", List.of("-Dzunjava.library=/nonexistent/lib.so"),
                        true, thrice.apply(String.format(refused,
                                Pattern.quote("-Dzunjava.library=/nonexistent/lib.so"), ".*/nonexistent/lib\\.so.*"))),
                new Asking("zunjava.library names another version", List.of("-Dzunjava.library=" + stale), true,
                        thrice.apply(String.format(refused, Pattern.quote("-Dzunjava.library=" + stale),
                                Pattern.quote("the zunjava native library " + stale + " is version "
                                        + System.getenv("ZUNJAVA_TEST_STALE_VERSION") + ",") + ".*"))),
                new Asking("zunjava.transport=native, no library to be found", List.of("-Dzunjava.transport=native"),
                        false, thrice.apply(String.format(refused, Pattern.quote("-Dzunjava.transport=native"),
                                Pattern.quote("cannot load the zunjava native library: not in java.library.path")
                                        + ".*"))),
                new Asking("zunjava.library names this build's library", List.of("-Dzunjava.library=" + own), false,
                        List.of("NATIVE", "NATIVE", "NativeTransport")),
                new Asking("zunjava.transport=java, zunjava.library names a missing file",
                        List.of("-Dzunjava.transport=java", "-Dzunjava.library=/nonexistent/lib.so"), true,
                        List.of("JAVA", "JAVA", "javaTransport")));
    }

    /**
     * A setting that asks for the native library and cannot be honoured
     * fails every ask and every open, saying which setting and why, with the
     * loader's error as the cause; nothing falls back, nothing warns.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("askings")
    void aSettingThatAsksForTheLibraryIsHonouredOrRefused(Asking c) throws Exception {
        ChildJvm.Output child = c.library()
                ? ChildJvm.run(Asked.class, c.options(), Map.of())
                : ChildJvm.runWithoutLibrary(Asked.class, c.options(), Map.of());
        List<String> out = child.out().lines().toList();
        assertEquals(c.expected().size(), out.size(), child.out());
        for (int i = 0; i < out.size(); i++) {
            assertTrue(out.get(i).matches(c.expected().get(i)), "expected " + c.expected().get(i) + ", was " + out.get(i));
        }
        assertFalse(child.warned(), child.out() + new String(child.err(), StandardCharsets.ISO_8859_1));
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
        String out = ChildJvm.runWithoutLibrary(JavaTransportChoiceTest.class, List.of(), Map.of()).out();
        List<String> expected = new ArrayList<>(List.of("JAVA", "javaTransport javaTransport", "null",
                failure("zunjavaXUnknownHandle"), "UnsatisfiedLinkError", "UnsatisfiedLinkError",
                failure("zunjavaXUnknownHandle"), failure("zunjavaXUnknownHandle"), "77",
                "UnsatisfiedLinkError"));
        assertEquals(expected, out.lines().toList(), out);
    }
}
