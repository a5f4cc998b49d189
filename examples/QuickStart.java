import com.orv.zunjava.NativeTransport;
import com.orv.zunjava.TransportException;

/** Both roles in one program: a server answers one call from a client. */
public final class QuickStart {
    public static void main(String[] args) throws Exception {
        try (NativeTransport server = NativeTransport.nativeOpenNew(false)) {
            int port = server.getPort();  // tell the peer by your own means

            // The server side, on its own thread: one transport per thread.
            Thread answering = new Thread(() -> {
                server.waitForConnection();
                byte kind = server.recvMessage();          // 1: Call
                String name = server.recvString();
                Integer count = server.recvOptInt();        // null: nil
                Object caller = server.recvClientObject();  // as a handle
                server.sendReturn();
                server.sendString("hello, " + name + " x" + (count == null ? 1 : count));
                server.sendClientObject(caller);
                server.sendFlush();
                System.out.println("server got kind " + kind);
            });
            answering.start();

            Object me = new Object();
            try (NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", port)) {
                client.sendCall();
                client.sendString("world");
                client.sendOptInt(null);
                client.sendClientObject(me);
                byte kind = client.recvMessage();           // flushes first, then waits: 2, Return
                String greeting = client.recvString();
                Object back = client.recvClientObject();
                System.out.println("client got kind " + kind + ": " + greeting
                        + (back == me ? ", and the same object back" : ", and a different object"));
            }
            answering.join();

            // After the peer has gone, a receive throws instead of making a value up.
            try {
                server.recvInt();
            } catch (TransportException e) {
                System.out.println("as expected: " + e.getMessage());
            }
        }
    }
}
