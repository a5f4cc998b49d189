package com.orv.zunjava;

import static com.orv.zunjava.Checks.failure;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.io.IOException;
import java.net.Socket;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * The durations in failure details, the same text on both transports: the
 * seconds the caller gave, printed as C's %g prints them (six significant
 * digits, no trailing zeros, the exponent form below 1e-4 and from 1e6 on),
 * never a value rounded to microseconds; and a refused connect called
 * refused, however short the connect timeout.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class DetailTextTest {
    /** Seconds and their text: tiny, odd and huge, ties of the sixth digit among them. */
    static final Object[][] SECONDS = {
        {1e-9, "1e-09"}, {1e-7, "1e-07"}, {1e-5, "1e-05"}, {0.0001, "0.0001"}, {0.0123456789, "0.0123457"},
        {0.5, "0.5"}, {2.0, "2"}, {1e5, "100000"}, {123456.5, "123456"}, {999999.5, "1e+06"},
        {123456789.0, "1.23457e+08"}, {1e20, "1e+20"}, {Double.MIN_VALUE, "4.94066e-324"},
    };

    /** The rows of SECONDS short enough for a receive to wait them out. */
    static List<Object[]> waitable() {
        return Stream.of(SECONDS).filter(r -> (double) r[0] <= 0.5).collect(Collectors.toList());
    }

    /**
     * Every receive that runs out of time, a single one, a bulk one part of
     * whose values came, and recvMessage, names the timeout as it was set.
     */
    @Test
    void aReceiveTimeoutIsPrintedAsSet() throws Exception {
        Map<Kind, List<String>> got = new EnumMap<>(Kind.class);
        List<String> expected = new ArrayList<>();
        for (Object[] row : waitable()) {
            String s = (String) row[1];
            expected.add(failure(TransportTimeoutException.class, "recvInt", "no whole value within " + s + " s"));
            expected.add(failure(TransportTimeoutException.class, "recvInts",
                    "1 of 3 values received; no whole value within " + s + " s"));
            expected.add(failure(TransportTimeoutException.class, "receiving a message",
                    "no message within " + s + " s"));
        }
        for (Kind kind : Kind.values()) {
            List<String> details = new ArrayList<>();
            try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
                Transport t = link.transport;
                for (Object[] row : waitable()) {
                    t.setReceiveTimeout((double) row[0]);
                    details.add(Checks.outcomeOf(t::recvInt));
                    link.write(Bytes.ints(7));
                    details.add(Checks.outcomeOf(() -> t.recvInts(new int[3], 0, 3)));
                    details.add(Checks.outcomeOf(t::recvMessage));
                }
            }
            got.put(kind, details);
        }
        assertEquals(expected, got.get(Kind.NATIVE), "NativeTransport");
        assertEquals(expected, got.get(Kind.JAVA), "javaTransport");
    }

    /** A timeout below 0 is refused, and named in the refusal by the same text, whatever its size. */
    @Test
    void aRefusedTimeoutIsPrintedAsGiven() throws Exception {
        for (Kind kind : Kind.values()) {
            try (Transport t = kind.server()) {
                Object[][] rows = Stream.of(SECONDS)
                        .map(r -> new Object[] {-(double) r[0], failure(BadArgumentException.class, "setReceiveTimeout",
                                "-" + r[1] + " seconds: a timeout is 0 (no limit) or more")})
                        .toArray(Object[][]::new);
                Checks.assertRows(rows, (Double seconds) -> Checks.outcomeOf(() -> t.setReceiveTimeout(seconds)));
            }
        }
    }

    /**
     * TVR_JAVA_CONNECT_TIMEOUT's seconds, and how many connects a child
     * makes with each transport. The timeout must run out in a test, so no
     * huge value is here: the printer is the one of the rows above.
     */
    static final Object[][] CONNECT_TIMEOUTS = {
        {"1e-9", "1e-09", 50}, {"1e-7", "1e-07", 50}, {"0.0000004", "4e-07", 50}, {"1e-3", "0.001", 50},
        {"0.0123456789", "0.0123457", 10}, {"0.5", "0.5", 1},
    };

    /** A port where a connect is refused: bound, so that no one else takes it, and not listening. */
    private static final Socket REFUSING = RawLink.refusingPort(RawLink.LOOPBACK);

    /**
     * A refused connect is "connection refused" on both transports, every
     * time, however short the connect timeout, which the detail names as
     * the variable gave it.
     */
    @Test
    void aRefusedConnectIsRefusedWhateverItsTimeout() {
        int port = REFUSING.getLocalPort();
        List<CompletableFuture<String>> children = new ArrayList<>();
        List<String> expected = new ArrayList<>();
        for (Object[] row : CONNECT_TIMEOUTS) {
            children.add(CompletableFuture.supplyAsync(() -> runChild((String) row[0], port, (int) row[2])));
            String refused = failure(TransportTimeoutException.class, "connect to server",
                    "connection refused: 127.0.0.1:" + port + ", timeout " + row[1] + " s");
            for (Kind kind : Kind.values()) {
                expected.add(row[0] + "\t" + kind + "\t" + refused);
            }
        }
        List<String> got = new ArrayList<>();
        for (CompletableFuture<String> c : children) {
            got.addAll(c.join().lines().toList());
        }
        assertEquals(expected, got);
    }

    static String runChild(String timeout, int port, int connects) {
        try {
            ChildJvm.Output child = ChildJvm.run(Connects.class, List.of(), Map.of("TVR_JAVA_CONNECT_TIMEOUT", timeout),
                    timeout, Integer.toString(port), Integer.toString(connects));
            assertFalse(child.warned(), child.out());
            return child.out();
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    /**
     * The child: {@code TIMEOUT PORT N}. Connects N times with each
     * transport, and prints for each the timeout, the transport and every
     * different way its connects ended, separated by tabs.
     */
    static final class Connects {
        public static void main(String[] args) {
            int port = Integer.parseInt(args[1]);
            int n = Integer.parseInt(args[2]);
            for (Kind kind : Kind.values()) {
                Set<String> outcomes = new LinkedHashSet<>();
                for (int i = 0; i < n; i++) {
                    outcomes.add(Checks.outcomeOf(() -> kind.client("127.0.0.1", port).close()));
                }
                System.out.println(args[0] + "\t" + kind + "\t" + String.join("\t", outcomes));
            }
        }
    }

    @AfterAll
    static void release() throws IOException {
        REFUSING.close();
    }
}
