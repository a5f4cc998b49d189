package com.orv.zunjava;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Locale;

/**
 * Loads the native library {@code libzunjava.so}, once per class loader.
 *
 * <p>In this order: the file named by the system property
 * {@code zunjava.library}, when it is set; else {@code zunjava} from
 * {@code java.library.path}; else the copy the jar carries under
 * {@code native/<os>-<arch>/}, extracted to a private temporary file that is
 * deleted again as soon as it is loaded.
 */
final class NativeLoader {
    static final String PROPERTY = "zunjava.library";

    private static boolean loaded;

    private NativeLoader() {}

    static synchronized void load() {
        if (loaded) {
            return;
        }
        String explicit = System.getProperty(PROPERTY);
        if (explicit != null) {
            System.load(Path.of(explicit).toAbsolutePath().toString());
            loaded = true;
            return;
        }
        UnsatisfiedLinkError fromPath;
        try {
            System.loadLibrary("zunjava");
            loaded = true;
            return;
        } catch (UnsatisfiedLinkError e) {
            fromPath = e;
        }
        String resource = resourcePath();
        try {
            loadFromJar(resource);
            loaded = true;
        } catch (IOException | UnsatisfiedLinkError e) {
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                    "cannot load the zunjava native library: not in java.library.path ("
                            + fromPath.getMessage() + "), and the jar's copy " + resource + " "
                            + (e instanceof IOException ? "could not be extracted" : "did not load")
                            + ": " + e.getMessage() + "; set -D" + PROPERTY + "=/path/to/libzunjava.so");
            error.initCause(e);
            throw error;
        }
    }

    static String resourcePath() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9]", "");
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        return "native/" + os + "-" + arch + "/libzunjava.so";
    }

    private static void loadFromJar(String resource) throws IOException {
        try (InputStream in = NativeLoader.class.getClassLoader().getResourceAsStream(resource)) {
            if (in == null) {
                throw new IOException("it is not in the jar");
            }
            Path file = Files.createTempFile("libzunjava", ".so",
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            try {
                Files.copy(in, file, StandardCopyOption.REPLACE_EXISTING);
                System.load(file.toAbsolutePath().toString());
            } finally {
                Files.deleteIfExists(file);
            }
        }
    }
}
