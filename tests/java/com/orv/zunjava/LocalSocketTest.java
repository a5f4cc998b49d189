package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.orv.zunjava.RawLink.Kind;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Local sockets where they differ from TCP, on both transports: the socket
 * file (its mode whatever the umask, what becomes of what is at the path
 * already, its removal), the paths that can never be used, paths beyond
 * ASCII, the connect deadline, and who may connect. The bytes, the values,
 * the bulk calls, closes and timeouts run over local sockets in the tables
 * of the other suites ({@link RawLink.Over}).
 *
 * <p>What needs another environment (a umask, a locale, a connect timeout,
 * DUMPIT, TVR_JAVA_LOCAL_ANY_USER) runs in child JVMs, each checking both
 * transports.
 */
@Timeout(value = 180, unit = TimeUnit.SECONDS)
class LocalSocketTest {
    static final String CONNECT_TIMEOUT = "0.3";
    /** A socket's name beyond ASCII: two, three and four bytes of UTF-8. */
    static final String BEYOND_ASCII = "\u00E9\u20AC\uD83D\uDE00.sock";
    static final int S_IFMT = 0170000;
    static final int S_IFSOCK = 0140000;

    // ---- what is at a path ----

    /** What is at a path, not followed: whether anything is, which file, its type and mode, a link's target. */
    record Seen(boolean exists, Object key, int mode, String target) {}

    static Seen look(Path p) throws IOException {
        if (!Files.exists(p, LinkOption.NOFOLLOW_LINKS)) {
            return new Seen(false, null, 0, null);
        }
        Object key = Files.readAttributes(p, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
        int mode = (Integer) Files.getAttribute(p, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        String target = Files.isSymbolicLink(p) ? Files.readSymbolicLink(p).toString() : null;
        return new Seen(true, key, mode, target);
    }

    static boolean isSocket(Seen s) {
        return s.exists() && (s.mode() & S_IFMT) == S_IFSOCK;
    }

    static String octal(Seen s) {
        return String.format("%04o", s.mode() & 07777);
    }

    /** A plain listener at a path, as another program's would be. */
    static ServerSocketChannel listenAt(Path p) throws IOException {
        ServerSocketChannel l = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        l.bind(UnixDomainSocketAddress.of(p), 8);
        return l;
    }

    /** A socket file nothing listens on: bound, then closed, which leaves the file. */
    static void makeStale(Path p) throws IOException {
        listenAt(p).close();
    }

    static SocketChannel connectTo(Path p) throws IOException {
        return SocketChannel.open(UnixDomainSocketAddress.of(p));
    }

    /** The user id of this process, as the owner of a file it makes. */
    static int ownUid() throws IOException {
        Path f = Files.createTempFile("uid", "");
        try {
            return (Integer) Files.getAttribute(f, "unix:uid");
        } finally {
            Files.delete(f);
        }
    }

    /** A server, and a plain client that connects to it and is accepted: the connection works. */
    static String serves(Transport server, Path p) throws Exception {
        try (SocketChannel client = connectTo(p)) {
            server.waitForConnection();
            client.write(ByteBuffer.wrap(new byte[] {0, 0, 0, 42}));
            int got = server.recvInt();
            return got == 42 ? "served" : "got " + got;
        }
    }

    // ---- the socket file ----

    /** Exactly 0600, a socket, this user's; it serves, and goes with the server. */
    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void theSocketFileIsThisUsersAloneAndGoesWithTheServer(Kind kind) throws Exception {
        Path dir = RawLink.scratchDirectory();
        try {
            Path p = dir.resolve("mine.sock");
            Transport server = kind.localServer(p.toString());
            Seen file = look(p);
            assertTrue(isSocket(file));
            assertEquals("0600", octal(file));
            assertEquals(ownUid(), (Integer) Files.getAttribute(p, "unix:uid", LinkOption.NOFOLLOW_LINKS));
            assertEquals(0, server.getPort());
            assertEquals("served", serves(server, p));
            server.close();
            assertFalse(look(p).exists(), "the socket file is still there");
            assertEquals(List.of(), UnreachableTest.listing(dir), "left beside it");
        } finally {
            RawLink.removeAll(dir);
        }
    }

    /** What the path holds already, and what a server does with it. */
    record AtThePath(String label, Setup setup, String refused) {
        @Override
        public String toString() {
            return label;
        }
    }

    interface Setup {
        /** Puts something at p (elsewhere: a second path), and answers a listener to close after, or null. */
        ServerSocketChannel run(Path p, Path elsewhere) throws Exception;
    }

    static Stream<Arguments> atThePath() {
        String notSocket = "the path exists and is not a socket";
        return RawLink.forEachKind(Stream.of(
                new AtThePath("nothing", (p, e) -> null, null),
                new AtThePath("a stale socket", (p, e) -> {
                    makeStale(p);
                    return null;
                }, null),
                new AtThePath("a live socket", (p, e) -> listenAt(p), "the path is in use"),
                new AtThePath("a regular file", (p, e) -> {
                    Files.writeString(p, "keep");
                    return null;
                }, notSocket),
                new AtThePath("a directory", (p, e) -> {
                    Files.createDirectory(p);
                    return null;
                }, notSocket),
                new AtThePath("a fifo", (p, e) -> {
                    assertEquals(0, new ProcessBuilder("mkfifo", p.toString()).inheritIO().start().waitFor());
                    return null;
                }, notSocket),
                new AtThePath("a link to a stale socket", (p, e) -> {
                    makeStale(e);
                    Files.createSymbolicLink(p, e);
                    return null;
                }, notSocket),
                new AtThePath("a link to a live socket", (p, e) -> {
                    ServerSocketChannel live = listenAt(e);
                    Files.createSymbolicLink(p, e);
                    return live;
                }, notSocket),
                new AtThePath("a dangling link", (p, e) -> {
                    Files.createSymbolicLink(p, e);
                    return null;
                }, notSocket)));
    }

    /**
     * A stale socket is replaced; anything else refuses the server and stays
     * as it was, links never followed; a live listener there keeps taking
     * its connections.
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("atThePath")
    void whatIsAtThePathAlready(Kind kind, AtThePath c) throws Exception {
        Path dir = RawLink.scratchDirectory();
        try {
            Path p = dir.resolve("taken.sock");
            Path elsewhere = dir.resolve("elsewhere");
            try (ServerSocketChannel live = c.setup().run(p, elsewhere)) {
                Seen before = look(p);
                Seen target = look(elsewhere);
                Transport[] server = new Transport[1];
                String outcome = outcomeOf(() -> server[0] = kind.localServer(p.toString()));
                if (c.refused() != null) {
                    assertEquals(failure(ListenFailedException.class, "openServer",
                            "cannot listen on " + p + ": " + c.refused()), outcome);
                    assertEquals(before, look(p), "what was at the path changed");
                    assertEquals(target, look(elsewhere), "what a link names changed");
                    if (Files.isRegularFile(p, LinkOption.NOFOLLOW_LINKS)) {
                        assertEquals("keep", Files.readString(p));
                    }
                    if (live != null) {
                        // Still the other listener's: it takes a connection to the path.
                        try (SocketChannel client = connectTo(p);
                             SocketChannel accepted = live.accept()) {
                            assertTrue(client.isConnected() && accepted.isConnected());
                        }
                    }
                } else {
                    assertEquals("none", outcome);
                    assertTrue(isSocket(look(p)));
                    assertEquals("served", serves(server[0], p));
                    server[0].close();
                    assertFalse(look(p).exists(), "the socket file is still there");
                }
            }
        } finally {
            RawLink.removeAll(dir);
        }
    }

    /** The file goes with the server, but only while the path still names it. */
    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void itRemovesItsSocketFileOnlyWhileItIsItsOwn(Kind kind) throws Exception {
        Path dir = RawLink.scratchDirectory();
        try {
            Path p = dir.resolve("own.sock");
            // Another file put in its place stays.
            Transport first = kind.localServer(p.toString());
            Files.delete(p);
            Files.writeString(p, "another's");
            Seen replacement = look(p);
            first.close();
            assertEquals(replacement, look(p));
            Files.delete(p);

            // So does another server's socket, which goes on serving.
            first = kind.localServer(p.toString());
            Files.delete(p);
            Transport second = kind.localServer(p.toString());
            Seen secondFile = look(p);
            first.close();
            assertEquals(secondFile, look(p));
            assertEquals("served", serves(second, p));
            second.close();
            assertFalse(look(p).exists());
        } finally {
            RawLink.removeAll(dir);
        }
    }

    // ---- paths ----

    /** A path that can never be used, and the detail of its refusal; null for NullArgumentException. */
    record BadPath(String label, Function<Path, String> path, Function<String, String> detail) {
        @Override
        public String toString() {
            return label;
        }
    }

    /** A path in dir of exactly n bytes, all ASCII. */
    static String pathOfBytes(Path dir, int n) {
        String prefix = dir + "/";
        return prefix + "p".repeat(n - prefix.length());
    }

    static Stream<Arguments> badPaths() {
        return RawLink.forEachKind(Stream.of(
                new BadPath("null", d -> null, p -> "path is null"),
                new BadPath("empty", d -> "", p -> "the socket path is empty"),
                new BadPath("U+0000", d -> d + "/a\0b", p -> "the socket path holds U+0000"),
                new BadPath("a lone high surrogate", d -> d + "/a\uD800b", p -> "the socket path holds a lone surrogate (U+D800)"),
                new BadPath("a lone low surrogate after a pair", d -> d + "/\uD83D\uDE00\uDC01",
                        p -> "the socket path holds a lone surrogate (U+DC01)"),
                new BadPath("one byte too long", d -> pathOfBytes(d, 108),
                        p -> p + ": a socket path holds at most 107 bytes, this one has 108"),
                // The checks come in one order: U+0000 before the length.
                new BadPath("too long, and holding U+0000", d -> pathOfBytes(d, 200) + "\0",
                        p -> "the socket path holds U+0000")));
    }

    /** Refused at once, in both roles, before anything is made or waited for; nothing is left behind. */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("badPaths")
    void pathsThatCanNeverBeUsed(Kind kind, BadPath c) throws Exception {
        Path dir = RawLink.scratchDirectory();
        try {
            String p = c.path().apply(dir);
            Class<? extends TransportException> type = p == null ? NullArgumentException.class : BadArgumentException.class;
            String detail = c.detail().apply(p);
            // The connect would wait a minute: a failure of another kind would come then.
            assertEquals(failure(type, "connect to server", detail), outcomeOf(() -> kind.localClient(p)));
            assertEquals(failure(type, "openServer", detail), outcomeOf(() -> kind.localServer(p)));
            assertEquals(List.of(), UnreachableTest.listing(dir));
        } finally {
            RawLink.removeAll(dir);
        }
    }

    /** Server kind, client kind: each with each. */
    static Stream<Arguments> kindPairs() {
        return Stream.of(Kind.values()).flatMap(s -> Stream.of(Kind.values()).map(c -> Arguments.of(s, c)));
    }

    /** The longest path serves in both roles, also between the transports; one in a missing directory cannot listen. */
    @ParameterizedTest(name = "[server {0}, client {1}]")
    @MethodSource("kindPairs")
    void theLongestPathServes(Kind serverKind, Kind clientKind) throws Exception {
        Path dir = RawLink.scratchDirectory();
        try {
            String longest = pathOfBytes(dir, 107);
            try (Transport server = serverKind.localServer(longest)) {
                InsideCall accept = InsideCall.start("accept", x -> {
                    server.waitForConnection();
                    return null;
                });
                try (Transport client = clientKind.localClient(longest)) {
                    accept.value();
                    assertEquals(0, client.getPort());
                    client.sendInt(7);
                    client.sendFlush();
                    assertEquals(7, server.recvInt());
                }
            }
            assertEquals(List.of(), UnreachableTest.listing(dir));
            Path noDirectory = dir.resolve("missing/x.sock");
            assertEquals(failure(ListenFailedException.class, "openServer",
                    "cannot listen on " + noDirectory + ": No such file or directory"),
                    outcomeOf(() -> serverKind.localServer(noDirectory.toString())));
        } finally {
            RawLink.removeAll(dir);
        }
    }

    // ---- connecting ----

    /** A peer still starting, whose socket appears during the wait, is found. */
    @ParameterizedTest(name = "[server {0}, client {1}]")
    @MethodSource("kindPairs")
    void aServerThatStartsDuringTheWaitIsFound(Kind serverKind, Kind clientKind) throws Exception {
        Path dir = RawLink.scratchDirectory();
        try {
            String p = dir.resolve("late.sock").toString();
            InsideCall serving = InsideCall.start("late server", x -> {
                Thread.sleep(200);
                try (Transport server = serverKind.localServer(p)) {
                    server.waitForConnection();
                    return server.recvMessage();
                }
            });
            try (Transport client = clientKind.localClient(p)) {
                client.sendCall();
                client.sendFlush();
                assertEquals((byte) 1, serving.value());
            }
        } finally {
            RawLink.removeAll(dir);
        }
    }

    // ---- in other environments: child JVMs ----

    /**
     * The child: {@code files DIR} checks, for each transport, the socket
     * file's mode and a connection (under the umask and the environment it
     * was started with), the connect deadline to nothing and to a stale
     * socket, and a path beyond ASCII between the transports; {@code
     * stranger DIR PEER} the refusal of another user's peer, or its service
     * when every user may connect. It prints one line per check.
     */
    public static void main(String[] args) throws Exception {
        // In UTF-8 whatever the locale, for the parent to read.
        System.setOut(new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8));
        Path dir = Path.of(args[1]);
        for (Kind kind : Kind.values()) {
            if (args[0].equals("files")) {
                files(kind, dir);
            } else {
                stranger(kind, dir, args[2]);
            }
        }
    }

    static void files(Kind kind, Path dir) throws Exception {
        Path p = dir.resolve(kind + ".sock");
        String served = outcomeOf(() -> {
            try (Transport server = kind.localServer(p.toString())) {
                System.out.println(kind + " mode " + octal(look(p)));
                InsideCall accept = InsideCall.start("accept", x -> {
                    server.waitForConnection();
                    return server.recvInt();
                });
                try (Transport client = kind.localClient(p.toString())) {
                    client.sendInt(5);
                    client.sendFlush();
                    System.out.println(kind + " " + (accept.value().equals(5) ? "served" : "not served"));
                }
            }
        });
        System.out.println(kind + " server: " + served);

        Path nothing = dir.resolve("nothing.sock");
        Path stale = dir.resolve("stale.sock");
        Path file = dir.resolve("file");
        makeStale(stale);
        Files.writeString(file, "");
        for (Path to : List.of(nothing, stale, file)) {
            long start = System.nanoTime();
            String outcome = outcomeOf(() -> kind.localClient(to.toString()));
            long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            System.out.println(kind + " connect to " + to.getFileName() + ": " + outcome + "\t" + ms);
        }
        Files.delete(stale);
        Files.delete(file);

        // Beyond ASCII; the length counts bytes: 54 times U+00E9 is 108 of them.
        String utf8 = dir + "/" + BEYOND_ASCII;
        for (Kind client : Kind.values()) {
            System.out.println(kind + " server, " + client + " client at " + BEYOND_ASCII + ": "
                    + outcomeOf(() -> {
                        try (Transport server = kind.localServer(utf8)) {
                            InsideCall accept = InsideCall.start("accept", x -> {
                                server.waitForConnection();
                                return server.recvInt();
                            });
                            try (Transport c = client.localClient(utf8)) {
                                c.sendInt(6);
                                c.sendFlush();
                                accept.value();
                            }
                        }
                    }));
        }
        String tooLong = "/" + "\u00E9".repeat(54);
        System.out.println(kind + " 54 x U+00E9: " + outcomeOf(() -> kind.localServer(tooLong)));
    }

    /** Runs a command to its end, within the bound; its exit status. */
    static int runToEnd(List<String> command) throws Exception {
        Process p = new ProcessBuilder(command).redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new AssertionError("did not end: " + command);
        }
        return p.exitValue();
    }

    /** zunpeer as a client of the local socket at p, as user and group 65534 with no other groups. */
    static List<String> strangerPeer(String peer, Path p) {
        return List.of("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", peer, "--connect", "--local",
                p.toString());
    }

    static void stranger(Kind kind, Path dir, String peer) throws Exception {
        Path p = dir.resolve(kind + ".sock");
        boolean anyUser = System.getenv("TVR_JAVA_LOCAL_ANY_USER") != null;
        try (Transport server = kind.localServer(p.toString())) {
            System.out.println(kind + " mode " + octal(look(p)));
            // The credential check, not the mode, is to keep the stranger out.
            Files.setPosixFilePermissions(p, PosixFilePermissions.fromString("rw-rw-rw-"));
            InsideCall accept = InsideCall.start("accept", x -> {
                server.waitForConnection();
                return null;
            });
            if (!anyUser) {
                // Closed at once: zunpeer finds the connection ended and exits 0.
                System.out.println(kind + " stranger exits " + runToEnd(strangerPeer(peer, p)));
                System.out.println(kind + " accepted the stranger: " + accept.done());
                try (SocketChannel rightful = connectTo(p)) {
                    accept.value();
                    rightful.write(ByteBuffer.wrap(new byte[] {1}));
                    System.out.println(kind + " rightful peer's message: " + server.recvMessage());
                }
            } else {
                InsideCall stranger = InsideCall.start("stranger", x -> runToEnd(strangerPeer(peer, p)));
                accept.value();
                // A call the stranger's zunpeer answers, then Shutdown.
                server.sendCall();
                server.sendString("i");
                server.sendInt(5);
                server.sendFlush();
                System.out.println(kind + " stranger answers " + server.recvMessage() + " " + server.recvInt());
                server.sendShutdown();
                server.sendFlush();
                System.out.println(kind + " stranger exits " + stranger.value());
            }
        }
    }

    /** A child JVM's lines, each checked by the test; the lines of connects split off their times. */
    static ChildJvm.Output child(List<String> launcher, Map<String, String> env, String... args) throws Exception {
        ChildJvm.Output out = ChildJvm.run(launcher, LocalSocketTest.class, List.of("-XX:-UsePerfData"), env, args);
        assertFalse(out.warned(), out.out() + new String(out.err(), StandardCharsets.UTF_8));
        return out;
    }

    /** A shell that sets the umask, then runs the command after it. */
    static List<String> withUmask(String mask) {
        return List.of("sh", "-c", "umask " + mask + " && exec \"$0\" \"$@\"");
    }

    /**
     * Under a umask that takes the owner's own bits away, the socket file
     * still has exactly its mode, and serves; with TVR_JAVA_LOCAL_ANY_USER,
     * 0666. A connect to nothing, to a stale socket or to a file that is not
     * a socket is tried until the deadline, which then names what the last
     * attempt met. A path beyond ASCII goes to the file system as UTF-8 from
     * both transports, in a UTF-8 locale; in the C locale javaTransport,
     * whose JDK encodes paths in the locale's encoding, refuses it at once,
     * and NativeTransport goes on with UTF-8.
     */
    @Test
    void underAnotherUmaskAndLocale() throws Exception {
        for (boolean utf8 : new boolean[] {true, false}) {
            Path dir = RawLink.scratchDirectory();
            try {
                Map<String, String> env = utf8
                        ? Map.of("TVR_JAVA_CONNECT_TIMEOUT", CONNECT_TIMEOUT, "LC_ALL", "C.UTF-8")
                        : Map.of("TVR_JAVA_CONNECT_TIMEOUT", CONNECT_TIMEOUT, "LC_ALL", "C", "TVR_JAVA_LOCAL_ANY_USER", "");
                ChildJvm.Output out = child(withUmask("0277"), env, "files", dir.toString());
                List<String> expected = new ArrayList<>();
                List<String> got = new ArrayList<>();
                for (String line : out.out().lines().toList()) {
                    String[] f = line.split("\t");
                    got.add(f[0]);
                    if (f.length > 1) {
                        long ms = Long.parseLong(f[1]);
                        assertTrue(ms >= 290 && ms < 10_000, "a connect that took " + ms + " ms: " + line);
                    }
                }
                String sockets = dir + "/";
                for (Kind kind : Kind.values()) {
                    expected.add(kind + " mode " + (utf8 ? "0600" : "0666"));
                    expected.add(kind + " served");
                    expected.add(kind + " server: none");
                    for (String[] to : new String[][] {
                        {"nothing.sock", "no such socket"}, {"stale.sock", "connection refused"},
                        {"file", "connection refused"}}) {
                        expected.add(kind + " connect to " + to[0] + ": " + failure(TransportTimeoutException.class,
                                "connect to server", to[1] + ": " + sockets + to[0] + ", timeout 0.3 s"));
                    }
                    String name = BEYOND_ASCII;
                    for (Kind client : Kind.values()) {
                        String outcome = "none";
                        if (!utf8 && (kind == Kind.JAVA || client == Kind.JAVA)) {
                            outcome = failure(BadArgumentException.class, kind == Kind.JAVA ? "openServer"
                                    : "connect to server", sockets + name + ": the JVM's file name encoding "
                                    + "(US-ASCII, from the locale) cannot encode this path; start the JVM in a "
                                    + "UTF-8 locale");
                        }
                        expected.add(kind + " server, " + client + " client at " + name + ": " + outcome);
                    }
                    String tooLong = "/" + "\u00E9".repeat(54);
                    expected.add(kind + " 54 x U+00E9: " + (utf8 || kind == Kind.NATIVE
                            ? failure(BadArgumentException.class, "openServer",
                                    tooLong + ": a socket path holds at most 107 bytes, this one has 109")
                            : failure(BadArgumentException.class, "openServer", tooLong + ": the JVM's file name "
                                    + "encoding (US-ASCII, from the locale) cannot encode this path; start the "
                                    + "JVM in a UTF-8 locale")));
                }
                assertEquals(expected, got, utf8 ? "UTF-8 locale, umask 0277" : "C locale, umask 0277, any user");
            } finally {
                RawLink.removeAll(dir);
            }
        }
    }

    /** zunpeer's command (ZUNJAVA_TEST_PEER), when this process can start it as another user. */
    static String strangerCommand() throws Exception {
        assumeTrue(ownUid() == 0, "needs root, to start a peer as another user (setpriv)");
        String peer = System.getenv("ZUNJAVA_TEST_PEER");
        assumeTrue(peer != null, "ZUNJAVA_TEST_PEER does not name zunpeer's command");
        assumeTrue(runToEnd(List.of("setpriv", "--version")) == 0, "no setpriv on this machine");
        return peer;
    }

    /** The name the user database gives a user id, as the trace names it; the id where it has none. */
    static String userName(int uid) throws Exception {
        Process p = new ProcessBuilder("id", "-nu", Integer.toString(uid)).redirectErrorStream(true).start();
        String name = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        return p.waitFor() == 0 ? name : Integer.toString(uid);
    }

    /**
     * A stranger (another user's zunpeer) connects first. The socket file is
     * made writable for everyone here, so that the credential check, not the
     * file's mode, is what keeps it out: it is closed at once (and zunpeer,
     * finding the connection ended, exits 0), the wait goes on, and the
     * rightful peer that comes next is served. With DUMPIT, one line of each
     * transport says so, the same.
     */
    @Test
    void aPeerOfAnotherUserIsRefusedAndTheRightfulOneServedAfterIt() throws Exception {
        String peer = strangerCommand();
        Path dir = RawLink.scratchDirectory();
        try {
            Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
            ChildJvm.Output out = child(List.of(), Map.of("DUMPIT", "1"), "stranger", dir.toString(), peer);
            List<String> expected = new ArrayList<>();
            for (Kind kind : Kind.values()) {
                expected.addAll(List.of(kind + " mode 0600", kind + " stranger exits 0",
                        kind + " accepted the stranger: false", kind + " rightful peer's message: 1"));
            }
            assertEquals(expected, out.out().lines().toList());
            String refused = "server-side connection: refused a peer of user " + userName(65534) + "; only "
                    + userName(0) + " may connect";
            assertEquals(List.of(refused, refused), new String(out.err(), StandardCharsets.UTF_8).lines()
                    .filter(l -> l.startsWith("server-side connection: refused")).toList());
        } finally {
            RawLink.removeAll(dir);
        }
    }

    /** With TVR_JAVA_LOCAL_ANY_USER the file is 0666 and the stranger is served. */
    @Test
    void everyUserIsServedWhenTheSettingSaysSo() throws Exception {
        String peer = strangerCommand();
        Path dir = RawLink.scratchDirectory();
        try {
            Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
            ChildJvm.Output out = child(List.of(), Map.of("TVR_JAVA_LOCAL_ANY_USER", "yes"), "stranger",
                    dir.toString(), peer);
            List<String> expected = new ArrayList<>();
            for (Kind kind : Kind.values()) {
                expected.addAll(List.of(kind + " mode 0666", kind + " stranger answers 2 5", kind + " stranger exits 0"));
            }
            assertEquals(expected, out.out().lines().toList());
        } finally {
            RawLink.removeAll(dir);
        }
    }
}
