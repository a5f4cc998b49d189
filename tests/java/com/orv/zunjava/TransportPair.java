package com.orv.zunjava;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import java.io.IOException;
import java.nio.file.Path;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;

/** Two transports connected over loopback TCP, a local socket or TLS: the server of one kind, the client of another. */
final class TransportPair implements AutoCloseable {
    final Transport server;
    final Transport client;
    /** The directory of a local socket's file; null over TCP. */
    private final Path directory;

    TransportPair(Kind serverKind, Kind clientKind) throws Exception {
        this(serverKind, clientKind, Over.TCP);
    }

    TransportPair(Kind serverKind, Kind clientKind, Over over) throws Exception {
        directory = over == Over.LOCAL ? RawLink.scratchDirectory() : null;
        String path = directory == null ? null : directory.resolve("pair.sock").toString();
        try {
            server = serverKind.server(over, path);
        } catch (Exception | Error e) {
            RawLink.removeAll(directory);
            throw e;
        }
        try {
            FutureTask<Void> accept = new FutureTask<>(server::waitForConnection, null);
            Thread t = new Thread(accept, "accept");
            t.setDaemon(true);
            t.start();
            client = clientKind.client(over, server.getPort(), path);
            accept.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS);
        } catch (Exception | Error e) {
            server.close();
            RawLink.removeAll(directory);
            throw e;
        }
    }

    @Override
    public void close() throws IOException {
        client.close();
        server.close();
        RawLink.removeAll(directory);
    }
}
