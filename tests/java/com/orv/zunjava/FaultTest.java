package com.orv.zunjava;

import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Checks.assertFails;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** A peer that resets the connection while a call is blocked in it, on both transports in both roles. */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class FaultTest {
    static final String BIG = "r".repeat(60000);

    /**
     * The peer writes {@code before}, reads {@code readFirst} bytes, and
     * resets 100 ms later, by which time {@code call} is blocked.
     */
    record Fault(String label, byte[] before, int readFirst, Action call) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Arguments> faults() {
        byte[] halfOfBig = cat(bytes(60000 >> 8, 60000), BIG.substring(0, 30000).getBytes(StandardCharsets.UTF_8));
        return RawLink.forEachKindAndRole(Stream.of(
                new Fault("recvMessage", bytes(), 0, Transport::recvMessage),
                new Fault("recvInt after 2 of 4 bytes", bytes(0, 0), 0, Transport::recvInt),
                new Fault("recvString after 30000 of 60000 bytes", halfOfBig, 0, Transport::recvString),
                // The kernel takes a few of the strings; a later one blocks in
                // its send until the reset ends it.
                new Fault("sendString of 60000 bytes and sendFlush, repeated", bytes(), 4096, t -> {
                    for (int i = 0; i < 200; i++) {
                        t.sendString(BIG);
                        t.sendFlush();
                    }
                })));
    }

    @ParameterizedTest(name = "[{0}, {1}] {2}")
    @MethodSource("faults")
    void peerResetDuringACallThrowsConnectionClosed(Kind kind, Role role, Fault f) throws Exception {
        try (RawLink link = RawLink.open(kind, role)) {
            link.write(f.before());
            assertFails("xportXConnectionClosed", () -> link.withPeer(() -> {
                f.call().run(link.transport);
                return null;
            }, () -> {
                link.read(f.readFirst());
                Thread.sleep(100);
                reset(link.peer);
            }));
            // The transport lives on, and keeps reporting the broken connection.
            assertFails("xportXConnectionClosed", () -> {
                link.transport.sendInt(1);
                link.transport.sendFlush();
            });
        }
    }

    /** Closes with SO_LINGER 0: the transport sees a reset (RST), not an end of stream. */
    static void reset(Socket s) throws Exception {
        s.setSoLinger(true, 0);
        s.close();
    }
}
