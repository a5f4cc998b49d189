package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Where the native library comes from, in child JVMs whose
 * java.library.path does not hold it: the class path is the test classes
 * (no library there) and the jar.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class NativeLoadingTest {
    /** The child: opens a native server transport and prints "port N", or "failed: CLASS: MESSAGE". */
    public static void main(String[] args) {
        try (NativeTransport t = NativeTransport.nativeOpenNew(false)) {
            System.out.println("port " + t.getPort());
        } catch (Throwable e) {
            System.out.println("failed: " + e.getClass().getName() + ": " + e.getMessage());
        }
    }

    static Stream<Arguments> loaders() {
        // A library of another version (the build makes one), where it is found first.
        String staleDir = System.getenv("ZUNJAVA_TEST_STALE_DIR");
        String staleVersion = System.getenv("ZUNJAVA_TEST_STALE_VERSION");
        assertNotNull(staleDir, "ZUNJAVA_TEST_STALE_DIR names the directory of the other version's library");
        String stale = Path.of(staleDir, "libzunjava.so").toString();
        String refused = "^failed: java\\.lang\\.UnsatisfiedLinkError: the zunjava native library "
                + Pattern.quote(stale) + "%s is version " + Pattern.quote(staleVersion)
                + ", but the zunjava classes are version " + Pattern.quote(Transports.version()) + ": .*$";
        return Stream.of(
                Arguments.of("the jar's own copy", List.of("-Djava.library.path=/nonexistent"), "^port [1-9][0-9]*$"),
                Arguments.of("zunjava.library names a missing file",
                        List.of("-Djava.library.path=/nonexistent", "-Dzunjava.library=/nonexistent/lib.so"),
                        "^failed: java\\.lang\\.UnsatisfiedLinkError: .*/nonexistent/lib\\.so.*$"),
                Arguments.of("another version first on java.library.path", List.of("-Djava.library.path=" + staleDir),
                        String.format(refused, Pattern.quote(" (from java.library.path)"))),
                Arguments.of("zunjava.library names another version",
                        List.of("-Djava.library.path=/nonexistent", "-Dzunjava.library=" + stale),
                        String.format(refused, "")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("loaders")
    void libraryLoads(String label, List<String> options, String expectedLine) throws Exception {
        ChildJvm.Output child = ChildJvm.run(NativeLoadingTest.class, options, Map.of());
        assertTrue(child.out().lines().anyMatch(l -> l.matches(expectedLine)), child.out());
        assertFalse(child.warned(), child.out());
    }
}
