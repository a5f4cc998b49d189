package com.orv.zunjava;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;

/**
 * What the tests that set the two transports side by side share: the two
 * kinds, a transport wired to a plain socket, and child JVMs.
 */
final class InteropSupport {
    static final int TIMEOUT_MS = 5000;
    static final long CHILD_LIMIT_SECONDS = 30;

    private InteropSupport() {}

    /** The two implementations of Transport, opened the same way. */
    enum Kind {
        NATIVE {
            @Override
            Transport client(String host, int port) {
                return NativeTransport.nativeOpenConnection(host, port);
            }

            @Override
            Transport server() {
                return NativeTransport.nativeOpenNew(false);
            }
        },
        JAVA {
            @Override
            Transport client(String host, int port) {
                return javaTransport.openConnection(host, port);
            }

            @Override
            Transport server() {
                return javaTransport.openNew(false);
            }
        };

        abstract Transport client(String host, int port);

        abstract Transport server();
    }

    /** The role of the transport under test; its peer takes the other. */
    enum Role { CLIENT, SERVER }

    /** Two transports connected over loopback: the server of one kind, the client of another. */
    static final class Pair implements AutoCloseable {
        final Transport server;
        final Transport client;

        Pair(Kind serverKind, Kind clientKind) throws Exception {
            server = serverKind.server();
            try {
                FutureTask<Void> accept = new FutureTask<>(server::waitForConnection, null);
                Thread t = new Thread(accept, "accept");
                t.setDaemon(true);
                t.start();
                client = clientKind.client("127.0.0.1", server.getPort());
                accept.get(TIMEOUT_MS, TimeUnit.MILLISECONDS);
            } catch (Exception | Error e) {
                server.close();
                throw e;
            }
        }

        @Override
        public void close() {
            client.close();
            server.close();
        }
    }

    /**
     * A transport connected to a plain socket held by the test. Reads on the
     * plain socket time out, so nothing the test waits for can hang it.
     */
    static final class Wired implements AutoCloseable {
        final Transport transport;
        final Socket peer;

        private Wired(Transport transport, Socket peer) throws IOException {
            this.transport = transport;
            this.peer = peer;
            peer.setSoTimeout(TIMEOUT_MS);
            peer.setTcpNoDelay(true);
        }

        static Wired open(Kind kind, Role role) throws IOException {
            if (role == Role.CLIENT) {
                try (ServerSocket listener = new ServerSocket(0, 50, InetAddress.getLoopbackAddress())) {
                    listener.setSoTimeout(TIMEOUT_MS);
                    Transport t = kind.client("127.0.0.1", listener.getLocalPort());
                    try {
                        return new Wired(t, listener.accept());
                    } catch (IOException | RuntimeException e) {
                        t.close();
                        throw e;
                    }
                }
            }
            Transport t = kind.server();
            Socket s = new Socket();
            try {
                s.connect(new InetSocketAddress("127.0.0.1", t.getPort()), TIMEOUT_MS);
                // The connection waits complete in the backlog: this returns at once.
                t.waitForConnection();
                return new Wired(t, s);
            } catch (IOException | RuntimeException e) {
                s.close();
                t.close();
                throw e;
            }
        }

        /** Everything the plain socket receives until the transport's side closes, on a thread of its own. */
        FutureTask<byte[]> collect() {
            FutureTask<byte[]> task = new FutureTask<>(() -> {
                ByteArrayOutputStream got = new ByteArrayOutputStream();
                InputStream in = peer.getInputStream();
                byte[] chunk = new byte[8192];
                for (int n; (n = in.read(chunk)) >= 0; ) {
                    got.write(chunk, 0, n);
                }
                return got.toByteArray();
            });
            Thread t = new Thread(task, "collect");
            t.setDaemon(true);
            t.start();
            return task;
        }

        @Override
        public void close() throws IOException {
            peer.close();
            transport.close();
        }
    }

    /**
     * The failure's message, "none" when the call returned; for anything but
     * a TransportException, its class and message.
     */
    static String failureOf(ThrowingRunnable call) {
        try {
            call.run();
            return "none";
        } catch (TransportException e) {
            return e.getMessage();
        } catch (Exception | UnsatisfiedLinkError e) {
            return e.getClass().getSimpleName() + ": " + e.getMessage();
        }
    }

    interface ThrowingRunnable {
        void run() throws Exception;
    }

    static String failure(String type) {
        return "C++ exception occurred: " + type;
    }

    /** The directory this class was loaded from. */
    static String testClassPath() throws Exception {
        return Path.of(InteropSupport.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    /** What a child JVM wrote, each stream apart. */
    record ChildOutput(String out, byte[] err) {}

    /**
     * Runs mainClass in a child JVM of the same java binary, with the test
     * classes and the zunjava jar as its class path, java.library.path as
     * this JVM has it, and only the given TVR_ and DUMPIT variables. Fails
     * when the child does not end within the limit.
     */
    static ChildOutput runChild(Class<?> mainClass, List<String> jvmOptions, Map<String, String> env, String... args)
            throws Exception {
        String java = ProcessHandle.current().info().command().orElseThrow();
        List<String> command = new ArrayList<>();
        command.add(java);
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(testClassPath() + File.pathSeparator + System.getProperty("zunjava.test.jar"));
        command.add(mainClass.getName());
        command.addAll(List.of(args));
        Path out = Files.createTempFile("interop", ".out");
        Path err = Files.createTempFile("interop", ".err");
        try {
            ProcessBuilder pb = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile());
            pb.environment().keySet().removeIf(k -> k.startsWith("TVR_JAVA_") || k.equals("DUMPIT"));
            pb.environment().putAll(env);
            Process p = pb.start();
            if (!p.waitFor(CHILD_LIMIT_SECONDS, TimeUnit.SECONDS)) {
                p.destroyForcibly().waitFor(CHILD_LIMIT_SECONDS, TimeUnit.SECONDS);
                throw new AssertionError("the child JVM did not end within " + CHILD_LIMIT_SECONDS + " s: " + command
                        + "\n" + Files.readString(out) + "\n" + Files.readString(err));
            }
            return new ChildOutput(Files.readString(out), Files.readAllBytes(err));
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }
}
