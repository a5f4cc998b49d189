package tinyapp;

import com.orv.zunjava.Transport;
import com.orv.zunjava.Transports;
import com.orv.zunjava.javaTransport;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

/**
 * One echo round trip with zunpeer over TCP, through the transport
 * Transports picks, and one over a local socket served by javaTransport,
 * whose peer check needs jdk.net; then prints which module the classes came
 * from and what came back.
 *   Main ZUNPEER DIRECTORY
 */
public final class Main {
    public static void main(String[] args) throws Exception {
        String zunpeer = args[0];
        Path directory = Path.of(args[1]);

        Process listening = new ProcessBuilder(zunpeer, "--listen", "--once")
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        int port = Integer.parseInt(firstLine(listening));
        String tcp;
        try (Transport client = Transports.openConnection("127.0.0.1", port)) {
            tcp = Transports.kind() + " " + echo(client);
        }
        ended(listening);

        String path = directory.resolve("tiny.sock").toString();
        String local;
        Process connecting;
        try (Transport server = javaTransport.openLocalServer(path)) {
            connecting = new ProcessBuilder(zunpeer, "--connect", "--local", path)
                    .redirectError(ProcessBuilder.Redirect.INHERIT).start();
            server.waitForConnection();
            local = "JAVA local " + echo(server);
        }
        ended(connecting);

        String module = Transport.class.getModule().getName();
        System.out.println("module " + (module == null ? "unnamed" : module) + ", " + tcp + ", " + local);
    }

    /** A Call of a string and an int; what the Return brings back. */
    private static String echo(Transport t) {
        t.sendCall();
        t.sendString("ti");
        t.sendString("hello");
        t.sendInt(42);
        byte kind = t.recvMessage();
        return "kind " + kind + ": " + t.recvString() + " " + t.recvInt();
    }

    private static String firstLine(Process p) throws IOException {
        BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
        String line = out.readLine();
        if (line == null) {
            throw new IOException("zunpeer printed nothing");
        }
        return line.trim();
    }

    /** zunpeer ends once its peer has closed; its exit status says whether it was served well. */
    private static void ended(Process p) throws Exception {
        if (!p.waitFor(30, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IllegalStateException("zunpeer did not end");
        }
        if (p.exitValue() != 0) {
            throw new IllegalStateException("zunpeer ended with status " + p.exitValue());
        }
    }
}
