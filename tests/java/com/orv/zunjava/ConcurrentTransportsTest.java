package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Transports on different threads are independent: no value crosses to another connection. */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class ConcurrentTransportsTest {
    static final int THREADS = 32;
    static final int ROUND_TRIPS = 200;

    @Test
    void manyPairsAtOnceKeepTheirOwnValues() throws Exception {
        ExecutorService pool = daemonPool(THREADS, "pair");
        try {
            List<Future<Integer>> pairs = new ArrayList<>();
            for (int i = 0; i < THREADS; i++) {
                int id = i;
                pairs.add(pool.submit(() -> talk(id)));
            }
            for (Future<Integer> f : pairs) {
                assertEquals(ROUND_TRIPS, f.get(100, TimeUnit.SECONDS));
            }
        } finally {
            pool.shutdownNow();
        }
    }

    /** A pool of n threads that do not keep the JVM alive, each named name. */
    static ExecutorService daemonPool(int n, String name) {
        return Executors.newFixedThreadPool(n, r -> {
            Thread t = new Thread(r, name);
            t.setDaemon(true);
            return t;
        });
    }

    /** One pair on one thread: the client writes and flushes before the server reads, and back. */
    static int talk(int id) {
        Object token = "token of pair " + id;
        try (NativeTransport server = NativeTransport.nativeOpenNew(false)) {
            // The connection completes in the listen backlog, before the accept.
            try (NativeTransport client = NativeTransport.nativeOpenConnection("127.0.0.1", server.getPort())) {
                server.waitForConnection();
                int done = 0;
                for (int i = 0; i < ROUND_TRIPS; i++) {
                    int n = id * 1_000_000 + i;
                    long wide = ((long) id << 40) | i;
                    String text = "pair " + id + " trip " + i + " \u00E9\uD83D\uDE00";
                    client.sendCall();
                    client.sendInt(n);
                    client.sendLong(wide);
                    client.sendString(text);
                    client.sendOptReal(id + i / 1000.0);
                    client.sendClientObject(token);
                    client.sendFlush();

                    assertEquals(1, server.recvMessage());
                    assertEquals(n, server.recvInt());
                    assertEquals(wide, server.recvLong());
                    assertEquals(text, server.recvString());
                    assertEquals(id + i / 1000.0, server.recvOptReal());
                    long handle = server.recvHandle();
                    server.sendReturn();
                    server.sendInt(n + 1);
                    server.sendString(text + "!");
                    server.sendHandle(handle);
                    server.sendFlush();

                    assertEquals(2, client.recvMessage());
                    assertEquals(n + 1, client.recvInt());
                    assertEquals(text + "!", client.recvString());
                    assertSame(token, client.recvClientObject());
                    done++;
                }
                return done;
            }
        }
    }
}
