package com.orv.zunjava;

import com.orv.zunjava.RawLink.Kind;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;

/** Two transports connected over loopback: the server of one kind, the client of another. */
final class TransportPair implements AutoCloseable {
    final Transport server;
    final Transport client;

    TransportPair(Kind serverKind, Kind clientKind) throws Exception {
        server = serverKind.server();
        try {
            FutureTask<Void> accept = new FutureTask<>(server::waitForConnection, null);
            Thread t = new Thread(accept, "accept");
            t.setDaemon(true);
            t.start();
            client = clientKind.client("127.0.0.1", server.getPort());
            accept.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS);
        } catch (Exception | Error e) {
            server.close();
            throw e;
        }
    }

    @Override
    public void close() {
        client.close();
        server.close();
    }
}
