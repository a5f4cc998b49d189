import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.TlsSettings;
import com.orv.zunjava.javaTransport;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.TimeUnit;

/**
 * Java talking to the C++ peer zunpeer, in both roles: this side as server
 * with zunpeer connecting to it, then as client of a listening zunpeer, and
 * once more as client over a local socket (one host, this user only), and
 * once as client over TLS, checking zunpeer's certificate against a CA. On
 * each connection it sends every plain and optional value type (nil
 * included) and a client object, checks that the peer's Return carries the
 * same values back, and measures the round trip.
 *
 * Usage: java -cp zunjava.jar:. Demo PATH_TO_ZUNPEER CERTIFICATE_DIR
 * (CERTIFICATE_DIR as tests/tls/make-certs.sh makes it: ca.pem, server.pem,
 * server-key.pem).
 * Exits 0 only when everything came back equal; a failure of the transport
 * is a TransportException, which ends the demo with a stack trace.
 */
public final class Demo {
    // The echo protocol's signature letters: one per value, upper case for
    // the optional form.
    private static final String SIGNATURE = "zbsijdthZBSIDTZBSIDT";

    private static final int TRIPS = 3000;
    /** The elements of each array: more than the transport's buffer holds, for all but the bytes. */
    private static final int ARRAY_LENGTH = 2000;

    private final Object token = new Object();
    private int failures;

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: Demo PATH_TO_ZUNPEER CERTIFICATE_DIR");
            System.exit(2);
        }
        Demo demo = new Demo();
        demo.asServer(args[0]);
        demo.asClient(args[0]);
        demo.asLocalClient(args[0]);
        demo.asTlsClient(args[0], Path.of(args[1]));
        if (demo.failures > 0) {
            System.out.println("FAILED: " + demo.failures + " values did not come back equal");
            System.exit(1);
        }
        System.out.println("All values came back equal.");
    }

    /** This side listens; zunpeer --connect comes to it. */
    private void asServer(String zunpeer) throws Exception {
        System.out.println("== Java as server, zunpeer --connect as client");
        try (NativeTransport server = NativeTransport.nativeOpenNew(false)) {
            int port = server.getPort();
            System.out.println("listening on 127.0.0.1:" + port);
            Process peer = start(zunpeer, "--connect", "127.0.0.1:" + port);
            server.waitForConnection();
            System.out.println("peer connected");
            converse(server);
            shutDown(server, peer);
        }
    }

    /** zunpeer --listen waits; this side connects to it. */
    private void asClient(String zunpeer) throws Exception {
        System.out.println("== Java as client, zunpeer --listen as server");
        Process peer = start(zunpeer, "--listen", "--once");
        BufferedReader out = new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.UTF_8));
        int port = Integer.parseInt(out.readLine().trim());
        try (NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", port)) {
            System.out.println("connected to 127.0.0.1:" + port);
            converse(client);
            shutDown(client, peer);
        }
    }

    /** zunpeer --listen --local waits on a socket file; this side connects to it. */
    private void asLocalClient(String zunpeer) throws Exception {
        System.out.println("== Java as client, zunpeer --listen --local as server");
        Path dir = Files.createTempDirectory("zunjava-demo");
        try {
            Process peer = start(zunpeer, "--listen", "--local", dir.resolve("demo.sock").toString(), "--once");
            BufferedReader out = new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.UTF_8));
            String path = out.readLine().trim();
            try (NativeTransport client = NativeTransport.nativeOpenLocalConnection(path)) {
                System.out.println("connected to " + path);
                converse(client);
                shutDown(client, peer);
            }
        } finally {
            Files.deleteIfExists(dir.resolve("demo.sock"));
            Files.delete(dir);
        }
    }

    /** zunpeer --listen over TLS, with the server certificate of certs; this side trusts certs' CA alone. */
    private void asTlsClient(String zunpeer, Path certs) throws Exception {
        System.out.println("== Java as client, zunpeer --listen as server, over TLS");
        Process peer = start(zunpeer, "--listen", "--once", "--tls-ca", certs.resolve("ca.pem").toString(),
                "--tls-cert", certs.resolve("server.pem").toString(),
                "--tls-key", certs.resolve("server-key.pem").toString());
        BufferedReader out = new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.UTF_8));
        int port = Integer.parseInt(out.readLine().trim());
        TlsSettings tls = TlsSettings.trusting(certs.resolve("ca.pem"));
        try (NativeTransport client = NativeTransport.nativeOpenConnection("localhost", port, 10, tls)) {
            System.out.println("connected to localhost:" + port + " over TLS, its certificate verified");
            converse(client);
            shutDown(client, peer);
        }
    }

    private static Process start(String zunpeer, String... args) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(zunpeer);
        command.addAll(Arrays.asList(args));
        return new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    }

    /** Sends Shutdown, closes, and waits for the peer to end. */
    private void shutDown(NativeTransport t, Process peer) throws InterruptedException {
        t.sendShutdown();
        t.sendFlush();
        if (!peer.waitFor(10, TimeUnit.SECONDS)) {
            peer.destroyForcibly();
            fail("peer did not end after Shutdown");
        } else {
            System.out.println("peer ended with status " + peer.exitValue());
            if (peer.exitValue() != 0) {
                fail("peer exit status " + peer.exitValue());
            }
        }
    }

    private void converse(NativeTransport t) {
        Object[] sent = {
            true, (byte) -7, (short) 1234, 123456789, 1L << 40, Math.PI, "Grüße, 世界 😀", token,
            Boolean.FALSE, (byte) 42, (short) -1, 7, 2.5, "optional",
            null, null, null, null, null, null,
        };
        t.sendCall();
        t.sendString(SIGNATURE);
        for (int i = 0; i < SIGNATURE.length(); i++) {
            send(t, SIGNATURE.charAt(i), sent[i]);
        }
        byte kind = t.recvMessage();
        check("message kind", (byte) 2, kind);
        for (int i = 0; i < SIGNATURE.length(); i++) {
            char letter = SIGNATURE.charAt(i);
            Object back = receive(t, letter);
            check(letter + " " + describe(sent[i]), sent[i], back);
        }

        arrays(t);

        // zunpeer answers an ObtainProxyRef with the handle it was given.
        long proxy = t.obtainProxyPtr(token, 1);
        check("obtainProxyPtr handle", token, javaTransport.globalRefToObject(proxy));

        long[] nanos = new long[TRIPS];
        for (int i = 0; i < TRIPS; i++) {
            long start = System.nanoTime();
            t.sendCall();
            t.sendString("i");
            t.sendInt(i);
            t.recvMessage();
            int back = t.recvInt();
            nanos[i] = System.nanoTime() - start;
            if (back != i) {
                fail("round trip " + i + " came back as " + back);
                break;
            }
        }
        Arrays.sort(nanos);
        System.out.printf("  round trip (Call + int, Return + int): median %.1f us over %d trips%n",
                nanos[TRIPS / 2] / 1000.0, TRIPS);
    }

    /**
     * One array of each type in one Call: the echo knows no arrays, so the
     * elements travel as the call's values, one signature letter each, and
     * come back as the Return's, received in bulk.
     */
    private void arrays(NativeTransport t) {
        int n = ARRAY_LENGTH;
        byte[] bytes = new byte[n];
        short[] shorts = new short[n];
        int[] ints = new int[n];
        long[] longs = new long[n];
        double[] reals = new double[n];
        for (int i = 0; i < n; i++) {
            bytes[i] = (byte) (i * 7);
            shorts[i] = (short) (i * 331 - 20000);
            ints[i] = i * 1_000_003;
            longs[i] = (long) i << 40 | i;
            reals[i] = i / 3.0 - 100;
        }
        t.sendCall();
        t.sendString("b".repeat(n) + "s".repeat(n) + "i".repeat(n) + "j".repeat(n) + "d".repeat(n));
        t.sendBytes(bytes, 0, n);
        t.sendShorts(shorts, 0, n);
        t.sendInts(ints, 0, n);
        t.sendLongs(longs, 0, n);
        t.sendReals(reals, 0, n);
        check("message kind (arrays)", (byte) 2, t.recvMessage());
        byte[] bytesBack = new byte[n];
        short[] shortsBack = new short[n];
        int[] intsBack = new int[n];
        long[] longsBack = new long[n];
        double[] realsBack = new double[n];
        t.recvBytes(bytesBack, 0, n);
        t.recvShorts(shortsBack, 0, n);
        t.recvInts(intsBack, 0, n);
        t.recvLongs(longsBack, 0, n);
        t.recvReals(realsBack, 0, n);
        checkArray("byte[" + n + "]", Arrays.equals(bytes, bytesBack));
        checkArray("short[" + n + "]", Arrays.equals(shorts, shortsBack));
        checkArray("int[" + n + "]", Arrays.equals(ints, intsBack));
        checkArray("long[" + n + "]", Arrays.equals(longs, longsBack));
        checkArray("double[" + n + "]", Arrays.equals(reals, realsBack));
    }

    private void checkArray(String what, boolean same) {
        System.out.printf("  %-28s -> %s%n", what, same ? "the same elements ok" : "DIFFERENT");
        if (!same) {
            fail(what);
        }
    }

    private static void send(NativeTransport t, char letter, Object v) {
        switch (letter) {
            case 'z': t.sendBool((Boolean) v); break;
            case 'b': t.sendByte((Byte) v); break;
            case 's': t.sendShort((Short) v); break;
            case 'i': t.sendInt((Integer) v); break;
            case 'j': t.sendLong((Long) v); break;
            case 'd': t.sendReal((Double) v); break;
            case 't': t.sendString((String) v); break;
            case 'h': t.sendClientObject(v); break;
            case 'Z': t.sendOptBool((Boolean) v); break;
            case 'B': t.sendOptByte((Byte) v); break;
            case 'S': t.sendOptShort((Short) v); break;
            case 'I': t.sendOptInt((Integer) v); break;
            case 'D': t.sendOptReal((Double) v); break;
            case 'T': t.sendOptString((String) v); break;
            default: throw new IllegalArgumentException("letter " + letter);
        }
    }

    private static Object receive(NativeTransport t, char letter) {
        switch (letter) {
            case 'z': return t.recvBool();
            case 'b': return t.recvByte();
            case 's': return t.recvShort();
            case 'i': return t.recvInt();
            case 'j': return t.recvLong();
            case 'd': return t.recvReal();
            case 't': return t.recvString();
            case 'h': return t.recvClientObject();
            case 'Z': return t.recvOptBool();
            case 'B': return t.recvOptByte();
            case 'S': return t.recvOptShort();
            case 'I': return t.recvOptInt();
            case 'D': return t.recvOptReal();
            case 'T': return t.recvOptString();
            default: throw new IllegalArgumentException("letter " + letter);
        }
    }

    private String describe(Object v) {
        if (v == null) {
            return "nil";
        }
        if (v == token) {
            return "client object";
        }
        return v.getClass().getSimpleName() + " " + v;
    }

    private void check(String what, Object sent, Object back) {
        // The client object must come back as the very same object.
        boolean same = sent == token ? back == token : Objects.equals(sent, back);
        System.out.printf("  %-28s -> %s %s%n", what, sent == token ? (back == token ? "same object" : back) : describe(back),
                same ? "ok" : "DIFFERENT");
        if (!same) {
            fail(what);
        }
    }

    private void fail(String what) {
        failures++;
        System.out.println("  FAILED: " + what);
    }

    private Demo() {}
}
