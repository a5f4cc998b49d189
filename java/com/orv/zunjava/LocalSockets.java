package com.orv.zunjava;

import java.io.IOException;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.ref.Cleaner;
import java.net.ProtocolFamily;
import java.net.SocketAddress;
import java.net.SocketOption;
import java.net.StandardProtocolFamily;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.Charset;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.SecureRandom;
import java.util.Set;

/**
 * Local (Unix-domain) stream sockets for {@link javaTransport}: the JDK's
 * SocketChannel of Java 16 and later, reached through method handles so
 * that these classes are still Java 11's, and what the native library does
 * around them, with the same texts: the checks of a path, the connect
 * attempt and what it met, the socket file of a server (its mode, what is at
 * the path already, its removal) and who may connect.
 */
final class LocalSockets {
    /** The most bytes a path can have: a socket address holds them and a zero. */
    static final int MAX_PATH_BYTES = 107;
    /**
     * The most bytes of a path the JDK takes into a socket address, one
     * less: a path that long is reached through a shorter link ({@link Alias}).
     */
    private static final int JDK_PATH_BYTES = MAX_PATH_BYTES - 1;
    /** The variable that lets every user connect to a local server. */
    static final String ANY_USER_VARIABLE = "TVR_JAVA_LOCAL_ANY_USER";

    private static final int BACKLOG = 4096;
    private static final int S_IFMT = 0170000;
    private static final int S_IFSOCK = 0140000;
    private static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rw-------");
    private static final Set<PosixFilePermission> EVERYONE = PosixFilePermissions.fromString("rw-rw-rw-");
    private static final Set<PosixFilePermission> PRIVATE_DIRECTORY = PosixFilePermissions.fromString("rwx------");
    private static final String NAME_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";

    private LocalSockets() {}

    /** The JDK's Unix-domain sockets, looked up once; all null on a JDK before 16. */
    private static final class Jdk {
        static final ProtocolFamily UNIX;
        /** UnixDomainSocketAddress.of(Path), as a SocketAddress. */
        static final MethodHandle ADDRESS_OF;
        /** SocketChannel.open(ProtocolFamily). */
        static final MethodHandle OPEN_CHANNEL;
        /** ServerSocketChannel.open(ProtocolFamily). */
        static final MethodHandle OPEN_SERVER;
        /** jdk.net.ExtendedSocketOptions.SO_PEERCRED; null without the module jdk.net. */
        static final SocketOption<?> PEER_CREDENTIALS;
        /** UnixDomainPrincipal.user(), of an Object. */
        static final MethodHandle USER_OF;

        static {
            ProtocolFamily unix = null;
            MethodHandle addressOf = null;
            MethodHandle openChannel = null;
            MethodHandle openServer = null;
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            if (Runtime.version().feature() >= 16) {
                try {
                    unix = StandardProtocolFamily.valueOf("UNIX");
                    Class<?> address = Class.forName("java.net.UnixDomainSocketAddress");
                    addressOf = lookup.findStatic(address, "of", MethodType.methodType(address, Path.class))
                            .asType(MethodType.methodType(SocketAddress.class, Path.class));
                    MethodType open = MethodType.methodType(SocketChannel.class, ProtocolFamily.class);
                    openChannel = lookup.findStatic(SocketChannel.class, "open", open);
                    openServer = lookup.findStatic(ServerSocketChannel.class, "open",
                            open.changeReturnType(ServerSocketChannel.class));
                } catch (ReflectiveOperationException | IllegalArgumentException e) {
                    unix = null;
                }
            }
            SocketOption<?> credentials = null;
            MethodHandle userOf = null;
            if (unix != null) {
                try {
                    credentials = (SocketOption<?>) Class.forName("jdk.net.ExtendedSocketOptions")
                            .getField("SO_PEERCRED").get(null);
                    userOf = lookup.findVirtual(Class.forName("jdk.net.UnixDomainPrincipal"), "user",
                                    MethodType.methodType(UserPrincipal.class))
                            .asType(MethodType.methodType(UserPrincipal.class, Object.class));
                } catch (ReflectiveOperationException | RuntimeException e) {
                    credentials = null;
                }
            }
            UNIX = unix;
            ADDRESS_OF = addressOf;
            OPEN_CHANNEL = openChannel;
            OPEN_SERVER = openServer;
            PEER_CREDENTIALS = credentials;
            USER_OF = userOf;
        }
    }

    /** The one thread that closes what a dropped local transport held. */
    private static final class Cleanup {
        static final Cleaner CLEANER = Cleaner.create();
    }

    // ---- paths ----

    /** The charset the JDK gives the file system a path in (sun.jnu.encoding). */
    static Charset fileNameCharset() {
        try {
            return Charset.forName(System.getProperty("sun.jnu.encoding"));
        } catch (RuntimeException e) {
            return Charset.defaultCharset();
        }
    }

    /**
     * The path of a local socket, checked in the native library's order,
     * each failure labelled label: null; a U+0000 or a lone surrogate (the
     * first such unit); empty; not encodable in the file name encoding of
     * this JVM; longer than a socket address holds, in the bytes the file
     * system gets. Then, on a JDK before 16, the refusal of local sockets.
     */
    static Path check(String label, String path) {
        if (path == null) {
            throw Failures.nullArgument(label, "path is null");
        }
        for (int i = 0; i < path.length(); i++) {
            char c = path.charAt(i);
            if (Character.isHighSurrogate(c) && i + 1 < path.length() && Character.isLowSurrogate(path.charAt(i + 1))) {
                i++;
            } else if (c == 0) {
                throw Failures.badArgument(label, "the socket path holds U+0000");
            } else if (Character.isSurrogate(c)) {
                throw Failures.badArgument(label, String.format("the socket path holds a lone surrogate (U+%04X)", (int) c));
            }
        }
        if (path.isEmpty()) {
            throw Failures.badArgument(label, "the socket path is empty");
        }
        Charset charset = fileNameCharset();
        if (!charset.newEncoder().canEncode(path)) {
            throw unencodable(label, path, charset);
        }
        int bytes = path.getBytes(charset).length;
        if (bytes > MAX_PATH_BYTES) {
            throw Failures.badArgument(label,
                    path + ": a socket path holds at most " + MAX_PATH_BYTES + " bytes, this one has " + bytes);
        }
        if (Jdk.UNIX == null) {
            throw Failures.badArgument(label,
                    "local sockets need Java 16 or later; this is Java " + Runtime.version().feature());
        }
        try {
            return Path.of(path);
        } catch (InvalidPathException e) {
            throw unencodable(label, path, charset);
        }
    }

    private static TransportException unencodable(String label, String path, Charset charset) {
        return Failures.badArgument(label, path + ": the JVM's file name encoding (" + charset.name()
                + ", from the locale) cannot encode this path; start the JVM in a UTF-8 locale");
    }

    /** The bytes of path as the file system gets them from the JDK. */
    private static int bytesOf(Path path) {
        return path.toString().getBytes(fileNameCharset()).length;
    }

    /** The address of path; one the JDK takes, so at most JDK_PATH_BYTES long (see Alias). */
    private static SocketAddress addressOf(Path path) throws IOException {
        return (SocketAddress) invoke(Jdk.ADDRESS_OF, path);
    }

    private static SocketChannel openChannel() throws IOException {
        return (SocketChannel) invoke(Jdk.OPEN_CHANNEL, Jdk.UNIX);
    }

    private static ServerSocketChannel openServerChannel() throws IOException {
        return (ServerSocketChannel) invoke(Jdk.OPEN_SERVER, Jdk.UNIX);
    }

    /** One of the JDK's calls looked up in Jdk, of one argument; it fails as the call fails. */
    private static Object invoke(MethodHandle call, Object argument) throws IOException {
        try {
            return call.invoke(argument);
        } catch (IOException | RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IOException(e);
        }
    }

    /**
     * How the JDK reaches a path it cannot take into a socket address, one
     * of the longest: through a symbolic link to it, of a short name in a
     * directory of its own that only this user may enter. A connect
     * follows the link to the socket, as it would follow any on the way.
     * For a path short enough, the path itself.
     */
    static final class Alias implements AutoCloseable {
        private final Path directory;
        final SocketAddress address;

        Alias(Path path) throws IOException {
            if (bytesOf(path) <= JDK_PATH_BYTES) {
                directory = null;
                address = addressOf(path);
                return;
            }
            directory = Files.createTempDirectory("zunjava", PosixFilePermissions.asFileAttribute(PRIVATE_DIRECTORY));
            try {
                address = addressOf(Files.createSymbolicLink(directory.resolve("s"), path.toAbsolutePath()));
            } catch (IOException | RuntimeException e) {
                close();
                throw e;
            }
        }

        @Override
        public void close() {
            if (directory != null) {
                deleteQuietly(directory.resolve("s"));
                deleteQuietly(directory);
            }
        }
    }

    // ---- connecting ----

    /**
     * A channel connected to address by one non-blocking attempt, as the
     * native library makes it; null when the listener did not answer at once.
     */
    static SocketChannel connectOnce(SocketAddress address) throws IOException {
        SocketChannel c = openChannel();
        try {
            c.configureBlocking(false);
            if (c.connect(address)) {
                SocketChannel done = c;
                c = null;
                return done;
            }
            return null;
        } finally {
            Connection.closeQuietly(c);
        }
    }

    /**
     * What a connect attempt met, in the native library's words: "connection
     * refused" (a socket nothing listens on), "no such socket" (nothing at
     * the path), "permission denied", "no answer" (a listener whose queue is
     * full refuses a connect that does not wait), else the system's text.
     */
    static String cause(IOException e) {
        String text = Failures.osText(e);
        switch (text) {
            case "Connection refused":
                return "connection refused";
            case "No such file or directory":
                return "no such socket";
            case "Permission denied":
                return "permission denied";
            case "Resource temporarily unavailable":
                return "no answer";
            default:
                return text;
        }
    }

    /** The system's text of a failed file operation, as strerror words it. */
    private static String fileText(IOException e) {
        if (e instanceof NoSuchFileException) {
            return "No such file or directory";
        }
        if (e instanceof AccessDeniedException) {
            return "Permission denied";
        }
        if (e instanceof FileAlreadyExistsException) {
            return "File exists";
        }
        if (e instanceof FileSystemException && ((FileSystemException) e).getReason() != null) {
            return ((FileSystemException) e).getReason();
        }
        return Failures.osText(e);
    }

    // ---- serving ----

    /**
     * The listening end of a local server and its socket file. accept waits
     * in a selector of its own, so that an interrupt neither ends nor closes
     * it, and {@link #wake} ends it from any thread.
     */
    static final class Server {
        private final Path path;
        private final ServerSocketChannel listener;
        private final Selector selector;
        /** The file bind made, as (device, inode). */
        private final Object fileKey;
        /** Who may connect; null for every user. */
        private final UserPrincipal owner;
        private boolean ownsFile = true;
        private volatile boolean woken;

        private Server(Path path, ServerSocketChannel listener, Selector selector, Object fileKey, UserPrincipal owner) {
            this.path = path;
            this.listener = listener;
            this.selector = selector;
            this.fileKey = fileKey;
            this.owner = owner;
        }

        /**
         * The next peer, of this server's user unless every user may
         * connect: a peer of another user, or whose credentials cannot be
         * read, is closed at once (the trace says so of the first) and the
         * wait goes on. Without limit; {@link #wake} ends it.
         */
        SocketChannel accept() throws IOException {
            for (;;) {
                SocketChannel c = listener.accept();
                if (c == null) {
                    await();
                } else if (owner == null || isOwners(c)) {
                    return c;
                }
            }
        }

        private boolean isOwners(SocketChannel c) {
            UserPrincipal peer = null;
            try {
                peer = (UserPrincipal) Jdk.USER_OF.invoke(c.getOption(Jdk.PEER_CREDENTIALS));
            } catch (Throwable e) {
                // Not known to be this user's either.
            }
            if (peer != null && peer.equals(owner)) {
                return true;
            }
            Connection.closeQuietly(c);
            if (peer != null && Trace.ON) {
                Charset names = fileNameCharset();
                Trace.refusedPeer(peer.getName().getBytes(names), owner.getName().getBytes(names));
            }
            return false;
        }

        private void await() throws IOException {
            boolean interrupted = Thread.interrupted();
            try {
                if (woken) {
                    throw new AsynchronousCloseException();
                }
                selector.select();
                selector.selectedKeys().clear();
            } finally {
                if (interrupted) {
                    Thread.currentThread().interrupt();
                }
            }
        }

        boolean isClosed() {
            return woken || !listener.isOpen();
        }

        /**
         * From any thread, also while another waits in accept: ends the
         * wait, and the listening, the socket file gone first (see close).
         */
        void wake() {
            woken = true;
            removeFile();
            selector.wakeup();
            Connection.closeQuietly(listener);
        }

        /**
         * Removes the socket file, if the path still names it, then closes
         * everything; once no call is inside. Never throws.
         */
        void close() {
            woken = true;
            removeFile();
            Connection.closeQuietly(listener);
            // The listener's descriptor goes once the selector lets its key go.
            Connection.closeQuietly(selector);
        }

        /**
         * Once: removes the socket file if the path still names it. Gone
         * from the file system before the listener closes, a client that
         * comes then finds nothing rather than a socket about to close.
         */
        private synchronized void removeFile() {
            if (ownsFile) {
                ownsFile = false;
                removeIfSame(path, fileKey);
            }
        }
    }

    /**
     * Listens at path, labelled "openServer". The socket is bound inside a
     * directory of its own made beside the path, which only this user may
     * enter, given its mode, then hard-linked to the path, which fails if
     * anything is there, and its first name and the directory removed: the
     * file is never reachable by another user with a wider mode than it
     * ends with, whatever the umask. What is at the path already: a socket
     * nothing listens on is replaced; anything else fails the open and stays.
     */
    static Server listen(Path path, String given) {
        String cannot = "cannot listen on " + given + ": ";
        boolean anyUser = System.getenv(ANY_USER_VARIABLE) != null;
        if (!anyUser && Jdk.PEER_CREDENTIALS == null) {
            throw Failures.listenFailed(cannot + "this JVM cannot read a peer's credentials (it lacks the module jdk.net)");
        }
        Path directory = null;
        Path bound = null;
        ServerSocketChannel listener = null;
        Selector selector = null;
        Object key = null;
        boolean linked = false;
        try {
            directory = privateDirectory(path);
            if (directory == null) {
                throw Failures.listenFailed(cannot + "File name too long");
            }
            bound = directory.resolve("s");
            listener = openServerChannel();
            listener.bind(addressOf(bound), BACKLOG);
            Files.setPosixFilePermissions(bound, anyUser ? EVERYONE : OWNER_ONLY);
            key = Files.readAttributes(bound, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
            UserPrincipal owner = anyUser ? null : Files.getOwner(bound, LinkOption.NOFOLLOW_LINKS);
            String taken = link(path, bound);
            if (taken != null) {
                throw Failures.listenFailed(cannot + taken);
            }
            linked = true;
            listener.configureBlocking(false);
            selector = Selector.open();
            listener.register(selector, SelectionKey.OP_ACCEPT);
            Server server = new Server(path, listener, selector, key, owner);
            listener = null;
            selector = null;
            return server;
        } catch (IOException e) {
            throw Failures.listenFailed(cannot + fileText(e));
        } catch (LinkageError | RuntimeException e) {
            if (e instanceof TransportException) {
                throw e;
            }
            throw Failures.listenFailed(cannot + Failures.osText(e));
        } finally {
            if (listener != null && linked) {
                removeIfSame(path, key);
            }
            Connection.closeQuietly(listener);
            Connection.closeQuietly(selector);
            deleteQuietly(bound);
            deleteQuietly(directory);
        }
    }

    /**
     * A new directory beside path that only this user may enter, whose
     * socket name ("s") fits a socket address; null when none would fit.
     */
    private static Path privateDirectory(Path path) throws IOException {
        Path parent = path.getParent();
        Charset charset = fileNameCharset();
        int parentBytes = parent == null ? 0 : parent.toString().getBytes(charset).length + 1;
        // The directory's name, then "/s".
        int room = Math.min(JDK_PATH_BYTES - parentBytes - 2, 12);
        if (room < 1) {
            return null;
        }
        SecureRandom random = new SecureRandom();
        for (int attempt = 0;; attempt++) {
            StringBuilder name = new StringBuilder(room).append(room > 2 ? ".z" : "");
            while (name.length() < room) {
                name.append(NAME_LETTERS.charAt(random.nextInt(NAME_LETTERS.length())));
            }
            Path directory = parent == null ? Path.of(name.toString()) : parent.resolve(name.toString());
            try {
                Files.createDirectory(directory, PosixFilePermissions.asFileAttribute(PRIVATE_DIRECTORY));
            } catch (FileAlreadyExistsException e) {
                if (attempt < 100) {
                    continue;
                }
                throw e;
            }
            // The umask may have taken bits of the owner's own away.
            Files.setPosixFilePermissions(directory, PRIVATE_DIRECTORY);
            return directory;
        }
    }

    /**
     * Links bound to path. Answers null once linked, else why not, as the
     * detail words it: a live socket at the path, or anything but a socket,
     * is left as it is; a socket nothing listens on is removed and the link
     * tried once more.
     */
    private static String link(Path path, Path bound) throws IOException {
        for (int attempt = 0;; attempt++) {
            try {
                Files.createLink(path, bound);
                return null;
            } catch (FileAlreadyExistsException e) {
                if (attempt == 1) {
                    // A stale socket was removed, and the path is taken again.
                    return "the path is in use";
                }
            }
            String found = lookAt(path);
            if (found == null) {
                continue;  // gone meanwhile
            }
            if (!found.equals("connection refused")) {
                return found;
            }
            try {
                Files.delete(path);
            } catch (NoSuchFileException e) {
                // Gone already.
            }
        }
    }

    /**
     * What stands at path, never followed: null when nothing does any more,
     * "connection refused" for a socket nothing listens on; else the
     * detail of a server that cannot listen there.
     */
    private static String lookAt(Path path) throws IOException {
        int mode;
        try {
            mode = (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException e) {
            return null;
        } catch (UnsupportedOperationException | IllegalArgumentException e) {
            // No mode to look at: anything but a file, directory or link may be a socket.
            mode = Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).isOther()
                    ? S_IFSOCK : 0;
        }
        if ((mode & S_IFMT) != S_IFSOCK) {
            return "the path exists and is not a socket";
        }
        try (Alias alias = new Alias(path)) {
            SocketChannel probe = connectOnce(alias.address);
            // A full queue is a listener all the same.
            Connection.closeQuietly(probe);
            return "the path is in use";
        } catch (IOException e) {
            String cause = cause(e);
            if (cause.equals("connection refused")) {
                return cause;
            }
            if (cause.equals("no such socket")) {
                return null;
            }
            return Failures.osText(e);
        }
    }

    /** Removes path if it still names the file of key (device, inode). */
    private static void removeIfSame(Path path, Object key) {
        try {
            Object now = Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
            if (key != null && key.equals(now)) {
                Files.delete(path);
            }
        } catch (IOException | RuntimeException e) {
            // Not there, or not ours to remove.
        }
    }

    private static void deleteQuietly(Path path) {
        if (path != null) {
            try {
                Files.deleteIfExists(path);
            } catch (IOException | RuntimeException e) {
                // Left behind: a name nobody else can reach.
            }
        }
    }

    // ---- what a dropped transport holds ----

    /**
     * What a local transport holds that the JDK does not close by itself
     * once it is unreachable: its channels, selectors and socket file. A
     * Cleaner closes them then; {@link #release} at once.
     */
    static final class Held implements Runnable {
        private final Server server;
        private volatile Connection connection;
        private Cleaner.Cleanable cleanable;

        private Held(Server server, Connection connection) {
            this.server = server;
            this.connection = connection;
        }

        /** c is the owner's connection from now on. */
        void hold(Connection c) {
            connection = c;
        }

        /** Closes everything now, once. */
        void release() {
            cleanable.clean();
        }

        @Override
        public void run() {
            Connection c = connection;
            if (c != null) {
                c.close();
            }
            if (server != null) {
                server.close();
            }
        }
    }

    /** What owner holds from now on, closed once owner is unreachable, if not released before. */
    static Held hold(Object owner, Server server, Connection connection) {
        Held held = new Held(server, connection);
        held.cleanable = Cleanup.CLEANER.register(owner, held);
        return held;
    }
}
