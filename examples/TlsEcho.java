import com.orv.zunjava.*;
import java.nio.file.Path;

public class TlsEcho {
    public static void main(String[] args) {
        Path dir = Path.of(args[0]);
        TlsSettings serverTls = TlsSettings.trusting(dir.resolve("ca.pem"))
                .withIdentity(dir.resolve("server.pem"), dir.resolve("server-key.pem"));
        TlsSettings clientTls = TlsSettings.trusting(dir.resolve("ca.pem"));
        try (Transport server = Transports.openServer("127.0.0.1", 0, serverTls)) {
            Thread peer = new Thread(() -> {
                server.waitForConnection();      // answers once a peer's handshake is done
                server.sendInt(server.recvInt() + 1);
                server.sendFlush();
            });
            peer.start();
            // The server's certificate must be signed by ca.pem and be for "localhost".
            try (Transport client = Transports.openConnection("localhost", server.getPort(), 10, clientTls)) {
                client.sendInt(41);
                client.sendFlush();
                System.out.println(client.recvInt());   // 42
            }
        }
    }
}
