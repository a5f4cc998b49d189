package com.orv.zunjava;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Locale;
import java.util.function.Supplier;

/**
 * Loads the native library {@code libzunjava.so}, once per class loader, and
 * checks that it was built as the same version as these classes.
 *
 * <p>In this order: the file named by the system property
 * {@code zunjava.library}, when it is set; else {@code zunjava} from
 * {@code java.library.path}; else the copy the jar carries under
 * {@code native/<os>-<arch>/}, extracted to a private temporary file that is
 * deleted again as soon as it is loaded.
 *
 * <p>The loading is done by {@link NativeTransport}'s initialiser, which
 * declares the natives; {@link #load} only makes sure it has run, and
 * reports its failure again each time it is asked.
 */
final class NativeLoader {
    static final String PROPERTY = "zunjava.library";

    /** Why the library is not in use; null while it loads or has loaded. */
    private static volatile UnsatisfiedLinkError failure;
    /** Set once the library has loaded and matched: every later ask answers at once. */
    private static volatile boolean loaded;

    private NativeLoader() {}

    /**
     * Makes sure the library is loaded and matches the classes.
     *
     * @throws UnsatisfiedLinkError when it does not load or does not match
     */
    static void load() {
        if (loaded) {
            return;
        }
        UnsatisfiedLinkError cause = failure;
        if (cause == null) {
            try {
                // Not under a lock of this class: the initialiser takes it.
                Class.forName(NativeTransport.class.getName(), true, NativeLoader.class.getClassLoader());
                loaded = true;
                return;
            } catch (ClassNotFoundException e) {
                throw new AssertionError(e);
            } catch (UnsatisfiedLinkError | NoClassDefFoundError e) {
                cause = failure;
                if (cause == null) {
                    throw e;
                }
            }
        }
        UnsatisfiedLinkError again = new UnsatisfiedLinkError(cause.getMessage());
        again.initCause(cause);
        throw again;
    }

    /** Whether the library is loaded and matches the classes, loading it if it has not been tried. */
    static boolean available() {
        if (loaded) {
            return true;
        }
        if (failure != null) {
            return false;
        }
        try {
            load();
            return true;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }

    /** Why the library is not in use, or null when it loaded (or has not been tried). */
    static UnsatisfiedLinkError failure() {
        return failure;
    }

    /**
     * Loads the library and compares its version with the classes'; called
     * once, by {@link NativeTransport}'s initialiser, with its native that
     * tells the library's version.
     */
    static synchronized void initialize(Supplier<String> libraryVersion) {
        try {
            String file = loadLibrary();
            String version;
            try {
                version = libraryVersion.get();
            } catch (UnsatisfiedLinkError e) {
                version = "unknown (a build older than 1.0.0, which cannot tell)";
            }
            if (!Version.VERSION.equals(version)) {
                throw new UnsatisfiedLinkError("the zunjava native library " + file + " is version " + version
                        + ", but the zunjava classes are version " + Version.VERSION
                        + ": put the library of the same build first, or set -D" + PROPERTY
                        + "=/path/to/libzunjava.so");
            }
        } catch (UnsatisfiedLinkError e) {
            failure = e;
            throw e;
        }
    }

    /** Loads the library from the first place that has it, and says which file that was. */
    private static String loadLibrary() {
        String explicit = System.getProperty(PROPERTY);
        if (explicit != null) {
            String file = Path.of(explicit).toAbsolutePath().toString();
            System.load(file);
            return file;
        }
        UnsatisfiedLinkError fromPath;
        try {
            System.loadLibrary("zunjava");
            return onLibraryPath() + " (from java.library.path)";
        } catch (UnsatisfiedLinkError e) {
            fromPath = e;
        }
        String resource = resourcePath();
        try {
            return loadFromJar(resource);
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

    /** The file System.loadLibrary took: the first of java.library.path's directories that has it. */
    private static String onLibraryPath() {
        String name = System.mapLibraryName("zunjava");
        for (String dir : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
            if (!dir.isEmpty() && Files.isRegularFile(Path.of(dir, name))) {
                return Path.of(dir, name).toAbsolutePath().toString();
            }
        }
        return name;
    }

    /**
     * The jar's copy for this machine: {@code native/linux-amd64/} or
     * {@code native/linux-aarch64/} (x86_64 is the same as amd64).
     */
    static String resourcePath() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9]", "");
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        if (arch.equals("x86_64")) {
            arch = "amd64";
        }
        return "native/" + os + "-" + arch + "/libzunjava.so";
    }

    /** Extracts and loads the jar's copy; returns where it came from. */
    private static String loadFromJar(String resource) throws IOException {
        ClassLoader loader = NativeLoader.class.getClassLoader();
        URL url = loader.getResource(resource);
        try (InputStream in = loader.getResourceAsStream(resource)) {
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
        return url != null ? url.toString() : resource;
    }
}
