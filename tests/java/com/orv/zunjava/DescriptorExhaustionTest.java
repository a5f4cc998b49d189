package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.orv.zunjava.RawLink.Kind;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.Callable;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * A process out of descriptors, in a child JVM under prlimit: what needs a
 * new descriptor fails, on both transports with the same failure; the
 * connections open go on; a close gives its descriptors back, and what
 * waited for one (an accept) goes on once it has one; opens work again
 * once descriptors are free.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class DescriptorExhaustionTest {
    /** Room for the JVM's own descriptors and a few transports; far below any usual limit. */
    static final List<String> PRLIMIT = List.of("prlimit", "--nofile=64:64");
    /**
     * In a container the JVM reads its limits from files under
     * /sys/fs/cgroup now and then, on threads of its own: each read would
     * free a descriptor for a moment, which a call meant to find none could
     * take.
     */
    static final List<String> NO_CONTAINER_READS = List.of("-XX:-UseContainerSupport");

    /** How long the child waits for something that must happen: a bound against hanging only. */
    static final long WAIT_SECONDS = 10;

    @ParameterizedTest
    @EnumSource(Kind.class)
    void outOfDescriptorsOnlyOpensFailAndClosesGiveTheDescriptorsBack(Kind kind) throws Exception {
        assumePrlimit();
        // UndefinedBehaviorSanitizer checks the type of an object it has not
        // met before by writing the object's memory into a pipe; with no
        // descriptor for the pipe it reports the object as of no type at all.
        assumeTrue(kind == Kind.JAVA || System.getenv("UBSAN_OPTIONS") == null,
                "the sanitized library's type checks need descriptors of their own");
        ChildJvm.Output child = ChildJvm.run(PRLIMIT, DescriptorExhaustionTest.class, NO_CONTAINER_READS,
                Map.of("TVR_JAVA_CONNECT_TIMEOUT", "0.2"), kind.name(), "exhausted");
        assertEquals(String.join("\n",
                "filled: Too many open files",
                "exchange: 8",
                "openServer: " + failure(ListenFailedException.class, "openServer",
                        "cannot listen on 127.0.0.1 port 0: Too many open files"),
                "openConnection: " + failure(TransportTimeoutException.class, "connect to server",
                        "Too many open files: 127.0.0.1:PORT, timeout 0.2 s"),
                "accepted while out of descriptors: false",
                "close: none",
                "the pair's descriptors left open: []",
                "accepted once one was free: none",
                "exchange on it: 9",
                "freed: a new pair's exchange: 10",
                "descriptors left open at the end: []"), child.out().trim());
        assertFalse(child.warned(), child.out());
    }

    /**
     * A JDK whose class behind socket writes and closes could not start
     * (the file channel shares it: one made while out of descriptors starts
     * it and fails): its errors reach no caller. A write fails as a write
     * that could not go; a close returns, though the JDK closes nothing.
     */
    @ParameterizedTest
    @EnumSource(Kind.class)
    void theErrorsOfAJdkThatCouldNotStartItsSocketClassesBecomeFailures(Kind kind) throws Exception {
        assumePrlimit();
        ChildJvm.Output child = ChildJvm.run(PRLIMIT, DescriptorExhaustionTest.class, NO_CONTAINER_READS, Map.of(),
                kind.name(), "crippled");
        String out = child.out().trim();
        assumeTrue(out.startsWith("crippled: true"),
                "this JDK starts no socket class of its file channels, so none can fail that way: " + out);
        String exchange = kind == Kind.NATIVE ? "exchange: 8"
                : "exchange: " + failure(ConnectionClosedException.class, "sendFlush",
                        "Could not initialize class sun.nio.ch.FileDispatcherImpl");
        assertEquals(String.join("\n", "crippled: true", exchange, "close: none"), out);
        assertFalse(child.warned(), child.out());
    }

    private static void assumePrlimit() {
        assumeTrue(Stream.of(System.getenv().getOrDefault("PATH", "").split(File.pathSeparator))
                .anyMatch(dir -> !dir.isEmpty() && Files.isExecutable(Path.of(dir, "prlimit"))),
                "no prlimit (util-linux) on the PATH");
    }

    // ---- the child, under prlimit ----

    // Every class the child uses from the test classes is loaded before the
    // descriptors run out: loading one from a directory opens its file. The
    // JDK's socket classes are left as the transport leaves them: the child
    // writes to no socket of its own and closes none before that.

    public static void main(String[] args) throws Exception {
        Kind kind = Kind.valueOf(args[0]);
        Class.forName(Checks.class.getName());
        if (args[1].equals("exhausted")) {
            exhausted(kind);
        } else {
            crippled(kind);
        }
    }

    private static void exhausted(Kind kind) throws Exception {
        // What the transport's class holds from its start on is no part of any transport.
        Class.forName(kind == Kind.NATIVE ? NativeTransport.class.getName() : javaTransport.class.getName());
        Set<String> atStart = openDescriptors();
        Transport server = kind.server();
        Transport client = kind.client("127.0.0.1", server.getPort());
        server.waitForConnection();
        int port = server.getPort();
        Set<String> pair = openDescriptors();
        pair.removeAll(atStart);
        // A server with its peer's connection waiting in the backlog, not yet accepted.
        Transport lone = kind.server();
        Transport peer = kind.client("127.0.0.1", lone.getPort());

        List<FileInputStream> filler = new ArrayList<>();
        String filled = fill(filler);
        say("filled", filled);
        say("exchange", outcome(() -> {
            client.sendInt(7);
            client.sendFlush();
            server.sendInt(server.recvInt() + 1);
            server.sendFlush();
            return client.recvInt();
        }));
        // Before each call that must find no descriptor, any given back meanwhile is taken again.
        fill(filler);
        say("openServer", outcome(() -> kind.server().getPort()));
        fill(filler);
        say("openConnection", outcome(() -> kind.client("127.0.0.1", port)).replace(":" + port + ",", ":PORT,"));
        fill(filler);
        FutureTask<Void> accept = new FutureTask<>(lone::waitForConnection, null);
        Thread acceptor = new Thread(accept, "accept");
        acceptor.setDaemon(true);
        acceptor.start();
        // It cannot have accepted yet whatever the pause: there is no descriptor to accept with.
        Thread.sleep(100);
        say("accepted while out of descriptors", accept.isDone());

        // The close gives back three descriptors: one for the waiting
        // accept, one for the listing, one to spare.
        say("close", outcome(() -> {
            client.close();
            server.close();
            return null;
        }));
        Set<String> left = openDescriptors();
        left.retainAll(pair);
        say("the pair's descriptors left open", left);
        say("accepted once one was free", outcome(() -> accept.get(WAIT_SECONDS, TimeUnit.SECONDS)));
        say("exchange on it", outcome(() -> {
            peer.sendInt(9);
            peer.sendFlush();
            return lone.recvInt();
        }));

        for (FileInputStream f : filler) {
            f.close();
        }
        say("freed", outcome(() -> {
            try (Transport s = kind.server(); Transport c = kind.client("127.0.0.1", s.getPort())) {
                s.waitForConnection();
                c.sendInt(10);
                c.sendFlush();
                return "a new pair's exchange: " + s.recvInt();
            }
        }));
        peer.close();
        lone.close();
        Set<String> atEnd = openDescriptors();
        atEnd.removeAll(atStart);
        say("descriptors left open at the end", atEnd);
    }

    private static void crippled(Kind kind) throws Exception {
        // Held from before the descriptors run out: its channel needs none of its own.
        FileInputStream file = new FileInputStream("/dev/null");
        List<FileInputStream> filler = new ArrayList<>();
        fill(filler);
        String crippled = outcome(file::getChannel);
        for (FileInputStream f : filler) {
            f.close();
        }
        say("crippled", crippled.startsWith("ExceptionInInitializerError"));
        Transport server = kind.server();
        Transport client = kind.client("127.0.0.1", server.getPort());
        server.waitForConnection();
        server.setReceiveTimeout(WAIT_SECONDS);
        say("exchange", outcome(() -> {
            client.sendInt(7);
            client.sendFlush();
            return server.recvInt() + 1;
        }));
        say("close", outcome(() -> {
            client.close();
            server.close();
            return null;
        }));
    }

    /** Opens files into filler until no descriptor is left; how the last open failed. */
    private static String fill(List<FileInputStream> filler) {
        for (;;) {
            try {
                filler.add(new FileInputStream("/dev/null"));
            } catch (IOException e) {
                return e.getMessage().replace("/dev/null (", "").replace(")", "");
            }
        }
    }

    private static void say(String what, Object outcome) {
        System.out.println(what + ": " + outcome);
    }

    /**
     * What the call answered ("none" for null), the failure as
     * Checks.describe writes it, or any other throwable's class and message.
     */
    private static String outcome(Callable<?> call) {
        try {
            Object answer = call.call();
            return answer == null ? "none" : answer.toString();
        } catch (TransportException e) {
            return Checks.describe(e);
        } catch (Throwable e) {
            return e.getClass().getSimpleName() + ": " + e.getMessage();
        }
    }

    /** The open descriptors ({@link OwnProcess#openDescriptors}), or a line that says none was free to list them. */
    private static Set<String> openDescriptors() {
        try {
            return OwnProcess.openDescriptors();
        } catch (IOException e) {
            return new TreeSet<>(Set.of("(none free to list them)"));
        }
    }
}
