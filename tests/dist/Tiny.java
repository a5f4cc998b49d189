import com.orv.zunjava.Transport;
import com.orv.zunjava.Transports;

/** Built for Java 11 against the release jar: one call over loopback, through whichever transport loads. */
public final class Tiny {
    public static void main(String[] args) throws Exception {
        try (Transport server = Transports.openServer()) {
            Thread answering = new Thread(() -> {
                server.waitForConnection();
                server.recvMessage();
                String text = server.recvString();
                server.sendReturn();
                server.sendString(text + " back");
                server.sendFlush();
            });
            answering.start();
            try (Transport client = Transports.openConnection("127.0.0.1", server.getPort())) {
                client.sendCall();
                client.sendString("hello");
                client.recvMessage();
                System.out.println("zunjava " + Transports.version() + ", " + Transports.kind() + ": "
                        + client.recvString());
            }
            answering.join();
        }
        if (Transports.unavailabilityCause() != null) {
            System.out.println("native transport unavailable: " + Transports.unavailabilityCause());
        }
    }
}
