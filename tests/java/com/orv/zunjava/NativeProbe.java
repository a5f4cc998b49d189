package com.orv.zunjava;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * The main class of the child JVMs some tests start, and the code that
 * starts them. A child prints one line: what it did, or the failure.
 *
 * <pre>
 *   connect HOST PORT   opens a client transport: "connected"
 *   serve               opens a server transport: "port N"
 *   failure             "failed: CLASS: MESSAGE"
 * </pre>
 */
public final class NativeProbe {
    static final long CHILD_LIMIT_SECONDS = 20;

    private NativeProbe() {}

    public static void main(String[] args) {
        try {
            if (args[0].equals("connect")) {
                try (NativeTransport t = NativeTransport.nativeOpenConnection(args[1], Integer.parseInt(args[2]))) {
                    System.out.println("connected, port " + t.getPort());
                }
            } else if (args[0].equals("serve")) {
                try (NativeTransport t = NativeTransport.nativeOpenNew(false)) {
                    System.out.println("port " + t.getPort());
                }
            } else {
                System.out.println("unknown command " + args[0]);
            }
        } catch (Throwable e) {
            System.out.println("failed: " + e.getClass().getName() + ": " + e.getMessage());
        }
    }

    /** The directory (or jar) this class was loaded from. */
    static String ownClassPath() throws Exception {
        return Path.of(NativeProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    /**
     * Runs this class in a child JVM of the same java binary, with the test
     * classes and the zunjava jar as its class path, and answers everything
     * it printed. Fails when the child does not end within the limit.
     */
    static String runChild(List<String> jvmOptions, Map<String, String> env, String... args) throws Exception {
        String java = ProcessHandle.current().info().command().orElseThrow();
        List<String> command = new ArrayList<>();
        command.add(java);
        command.add("-Xcheck:jni");
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(ownClassPath() + File.pathSeparator + System.getProperty("zunjava.test.jar"));
        command.add(NativeProbe.class.getName());
        command.addAll(List.of(args));
        Path output = Files.createTempFile("nativeprobe", ".out");
        try {
            ProcessBuilder pb = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(output.toFile());
            // The child sees only the settings the test gives it.
            pb.environment().remove("TVR_JAVA_CONNECT_TIMEOUT");
            pb.environment().remove("TVR_JAVA_LISTEN_ADDRESS");
            pb.environment().putAll(env);
            Process p = pb.start();
            if (!p.waitFor(CHILD_LIMIT_SECONDS, TimeUnit.SECONDS)) {
                p.destroyForcibly().waitFor(CHILD_LIMIT_SECONDS, TimeUnit.SECONDS);
                throw new AssertionError("the child JVM did not end within " + CHILD_LIMIT_SECONDS + " s: "
                        + command + "\n" + read(output));
            }
            return read(output);
        } finally {
            Files.deleteIfExists(output);
        }
    }

    private static String read(Path p) throws IOException {
        return Files.readString(p);
    }
}
