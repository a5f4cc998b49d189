package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.DataInputStream;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Two NativeTransports, server and client, in one JVM. */
@Timeout(value = 30, unit = TimeUnit.SECONDS)
class LoopbackTest {
    @Test
    void serverAndClientExchangeAMessage() throws Exception {
        try (NativeTransport server = NativeTransport.nativeOpenNew(false)) {
            int port = server.getPort();
            CompletableFuture<Void> accepted = CompletableFuture.runAsync(server::waitForConnection);
            try (NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", port)) {
                accepted.get(10, TimeUnit.SECONDS);
                Object token = new Object();
                client.sendCall();
                client.sendInt(7);
                client.sendString("abcd");
                client.sendOptInt(null);
                client.sendClientObject(token);
                client.sendFlush();
                assertEquals(1, server.recvMessage());
                assertEquals(7, server.recvInt());
                assertEquals("abcd", server.recvString());
                assertNull(server.recvOptInt());
                long handle = server.recvHandle();
                server.sendReturn();
                server.sendReal(2.5);
                server.sendHandle(handle);
                server.sendFlush();
                assertEquals(2, client.recvMessage());
                assertEquals(2.5, client.recvReal());
                assertSame(token, client.recvClientObject());
            }
            TransportException e = assertThrows(TransportException.class, server::recvMessage);
            assertEquals("C++ exception occurred: xportXConnectionClosed", e.getFailureText());
        }
    }

    @Test
    void clientBytesReachARawPeer() throws Exception {
        try (ServerSocket listener = new ServerSocket(0)) {
            try (NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", listener.getLocalPort());
                 Socket peer = listener.accept()) {
                client.sendCall();
                client.sendInt(7);
                client.sendFlush();
                byte[] got = new byte[5];
                new DataInputStream(peer.getInputStream()).readFully(got);
                assertArrayEquals(new byte[] {1, 0, 0, 0, 7}, got);
            }
        }
    }

    @Test
    void closedTransportReportsInsteadOfCrashing() {
        NativeTransport t = NativeTransport.nativeOpenNew(false);
        t.closeConnection();
        TransportException e = assertThrows(TransportException.class, () -> t.sendInt(1));
        assertEquals("C++ exception occurred: xportXNotConnected", e.getFailureText());
        t.closeConnection();  // a no-op once closed, as close is
        t.close();
    }
}
