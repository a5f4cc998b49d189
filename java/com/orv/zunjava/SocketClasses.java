package com.orv.zunjava;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;

/**
 * The JDK's socket classes, made ready before javaTransport needs them. The
 * JDK initialises some of them on first use, and some of those need
 * descriptors of their own to do it: the one behind every socket write and
 * close makes a socket pair as it starts. Started while the process has no
 * descriptor to spare, such a class fails for good, and from then on no
 * socket of the JVM can be written or closed. So one loopback exchange goes
 * through every socket call javaTransport makes (listen, timed connect,
 * accept, write, timed read, close) while descriptors can still be had.
 */
final class SocketClasses {
    /** The longest any step of the exchange may wait: loopback answers at once. */
    private static final int WAIT_MILLIS = 10_000;

    /** Set once no exchange is to be tried any more; read and written under the class's lock. */
    private static boolean done;

    private SocketClasses() {}

    /**
     * Makes the exchange unless one has been made already. One that fails
     * for want of a descriptor (or of a loopback interface) leaves the
     * classes to start on first use, and the next call tries again.
     */
    static synchronized void prepare() {
        if (done) {
            return;
        }
        try {
            exchange();
            done = true;
        } catch (IOException e) {
            // Tried again by the next open.
        } catch (LinkageError e) {
            // A class failed to start before this first call, and stays
            // failed: another exchange would only leave more sockets that
            // cannot be closed.
            done = true;
        }
    }

    private static void exchange() throws IOException {
        try (ServerSocket listener = new ServerSocket()) {
            listener.setReuseAddress(true);
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 1);
            listener.setSoTimeout(WAIT_MILLIS);
            try (Socket client = new Socket()) {
                client.connect(listener.getLocalSocketAddress(), WAIT_MILLIS);
                client.setTcpNoDelay(true);
                try (Socket accepted = listener.accept()) {
                    accepted.setTcpNoDelay(true);
                    accepted.getOutputStream().write(1);
                    client.setSoTimeout(WAIT_MILLIS);
                    InputStream in = client.getInputStream();
                    if (in.read() != 1) {
                        throw new IOException("the loopback exchange lost its byte");
                    }
                    client.setSoTimeout(0);
                }
            }
        }
    }
}
