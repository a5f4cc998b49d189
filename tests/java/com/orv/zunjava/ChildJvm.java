package com.orv.zunjava;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;

/** Child JVMs, for what a test cannot change in its own JVM: the environment, the library's place. */
final class ChildJvm {
    static final long LIMIT_SECONDS = 30;

    private ChildJvm() {}

    /** What a child JVM wrote, each stream apart. */
    record Output(String out, byte[] err) {
        /** Whether the JVM warned of anything (-Xcheck:jni writes "WARNING in native method"). */
        boolean warned() {
            return (out + new String(err, StandardCharsets.ISO_8859_1)).contains("WARNING");
        }
    }

    /**
     * Runs mainClass in a child JVM of the same java command (the property
     * zunjava.test.java when set, else this JVM's binary), with -Xcheck:jni,
     * the test classes and the zunjava jar as its class path,
     * java.library.path as this JVM has it (a jvmOption may set it again:
     * the last one counts), and of the TVR_JAVA_ variables and DUMPIT only
     * those in env. Fails when the child does not end within the limit.
     */
    static Output run(Class<?> mainClass, List<String> jvmOptions, Map<String, String> env, String... args)
            throws Exception {
        return run(List.of(), mainClass, jvmOptions, env, args);
    }

    /** As above, the java command started by the launcher's command line (prlimit and its options), if any. */
    static Output run(List<String> launcher, Class<?> mainClass, List<String> jvmOptions, Map<String, String> env,
            String... args) throws Exception {
        return run(launcher, Path.of(System.getProperty("zunjava.test.jar")), mainClass, jvmOptions, env, args);
    }

    /**
     * As {@link #run(Class, List, Map, String...)}, where no native library
     * is to be found unless a jvmOption names one: java.library.path is a
     * directory that does not exist, and the jar a copy without its
     * libraries.
     */
    static Output runWithoutLibrary(Class<?> mainClass, List<String> jvmOptions, Map<String, String> env,
            String... args) throws Exception {
        List<String> options = new ArrayList<>(List.of("-Djava.library.path=/nonexistent"));
        options.addAll(jvmOptions);
        return run(List.of(), jarWithoutLibraries(), mainClass, options, env, args);
    }

    private static Path withoutLibraries;

    /** The zunjava jar without the libraries under native/, made on first use; deleted when this JVM ends. */
    private static synchronized Path jarWithoutLibraries() throws IOException {
        if (withoutLibraries == null) {
            Path copy = Files.createTempFile("zunjava-without-libraries", ".jar");
            copy.toFile().deleteOnExit();
            try (JarFile in = new JarFile(System.getProperty("zunjava.test.jar"));
                 JarOutputStream out = new JarOutputStream(Files.newOutputStream(copy))) {
                for (JarEntry entry : Collections.list(in.entries())) {
                    if (entry.getName().startsWith("native/")) {
                        continue;
                    }
                    out.putNextEntry(new JarEntry(entry.getName()));
                    try (InputStream bytes = in.getInputStream(entry)) {
                        bytes.transferTo(out);
                    }
                    out.closeEntry();
                }
            }
            withoutLibraries = copy;
        }
        return withoutLibraries;
    }

    private static Output run(List<String> launcher, Path jar, Class<?> mainClass, List<String> jvmOptions,
            Map<String, String> env, String... args) throws Exception {
        String java = System.getProperty("zunjava.test.java");
        if (java == null) {
            // Asked only when needed: under qemu-user a thread but the main one cannot tell.
            java = ProcessHandle.current().info().command().orElseThrow();
        }
        List<String> command = new ArrayList<>(launcher);
        command.add(java);
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(testClassPath() + File.pathSeparator + jar);
        command.add(mainClass.getName());
        command.addAll(List.of(args));
        Path out = Files.createTempFile("child", ".out");
        Path err = Files.createTempFile("child", ".err");
        try {
            ProcessBuilder pb = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile());
            pb.environment().keySet().removeIf(k -> k.startsWith("TVR_JAVA_") || k.equals("DUMPIT"));
            pb.environment().putAll(env);
            Process p = pb.start();
            if (!p.waitFor(LIMIT_SECONDS, TimeUnit.SECONDS)) {
                p.destroyForcibly().waitFor(LIMIT_SECONDS, TimeUnit.SECONDS);
                throw new AssertionError("the child JVM did not end within " + LIMIT_SECONDS + " s: " + command
                        + "\n" + Files.readString(out) + "\n" + Files.readString(err));
            }
            return new Output(Files.readString(out), Files.readAllBytes(err));
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }

    /** The directory the test classes were loaded from. */
    private static String testClassPath() throws Exception {
        return Path.of(ChildJvm.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }
}
