package com.orv.zunjava;

import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Bytes.reals;
import static com.orv.zunjava.Checks.failure;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import com.orv.zunjava.RawLink.Receive;
import com.orv.zunjava.RawLink.Role;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The receive timeout: a receive that runs out of time throws and loses
 * nothing, so a later receive gets the whole value; the timeout reads back
 * as set. The same on both transports, in both roles, over TCP and local
 * sockets, and for a receive that spins before it sleeps (setReceiveSpin),
 * or never sleeps at all.
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class ReceiveTimeoutTest {
    static final byte MARK = ValueTables.MARK;
    static final double TIMEOUT = 0.1;
    /** A timeout that fires well before its time fails; one that fires a little early, by rounding, does not. */
    static final long EARLIEST_NANOS = (long) (TIMEOUT * 0.8e9);

    /** A receive whose value arrives in pieces; each piece but the last is followed by a timeout. */
    record Pieces(String label, Receive recv, Object expected, List<byte[]> pieces) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Pieces pieces(String label, Receive recv, Object expected, byte[]... pieces) {
        return new Pieces(label, recv, expected, Arrays.asList(pieces));
    }

    /** The spins a receive is tried with: none, a short one that then sleeps, and one that never sleeps. */
    static final double[] SPINS = {0, 0.001, Double.POSITIVE_INFINITY};

    static Stream<Pieces> pieces() {
        byte[] pi = reals(Math.PI);
        return Stream.of(
                pieces("recvMessage, nothing yet", Transport::recvMessage, (byte) 2, bytes(), bytes(2)),
                pieces("recvInt, 2 of 4 bytes", Transport::recvInt, 0x01020304, bytes(1, 2), bytes(3, 4)),
                pieces("recvInt, 1 then 2 of 4 bytes", Transport::recvInt, 0x01020304, bytes(1), bytes(2, 3),
                        bytes(4)),
                pieces("recvLong, 7 of 8 bytes", Transport::recvLong, 0x0102030405060708L,
                        bytes(1, 2, 3, 4, 5, 6, 7), bytes(8)),
                pieces("recvReal, 3 of 8 bytes", Transport::recvReal, Math.PI, Arrays.copyOf(pi, 3),
                        Arrays.copyOfRange(pi, 3, 8)),
                pieces("recvHandle, the high half", Transport::recvHandle, 0x0000000100000002L, bytes(0, 0, 0, 1),
                        bytes(0, 0, 0, 2)),
                pieces("recvString, half the count, then the count, then 2 of 5 bytes", Transport::recvString,
                        "hello", bytes(0), bytes(5), bytes('h', 'e'), bytes('l', 'l', 'o')),
                pieces("recvOptInt, the flag", Transport::recvOptInt, 7, bytes(0), bytes(0, 0, 0, 7)),
                pieces("recvOptString, the flag and 1 of 3 bytes", Transport::recvOptString, "abc",
                        bytes(0, 0, 3, 'a'), bytes('b', 'c')),
                pieces("recvOptReal, nothing yet, then nil", Transport::recvOptReal, null, bytes(), bytes(1)));
    }

    /** Every case over every link, without a spin; and some, each spinning, over TCP and local sockets. */
    static Stream<Arguments> partValues() {
        Stream<Arguments> sleeping = RawLink.forEachLink(pieces()).map(a -> withSpin(a, 0));
        Stream<Arguments> spinning = RawLink.forEachLink(pieces().filter(p -> p.label().startsWith("recvMessage")
                        || p.label().startsWith("recvInt, 1 then") || p.label().startsWith("recvOptString")))
                .flatMap(a -> Stream.of(SPINS[1], SPINS[2]).map(spin -> withSpin(a, spin)));
        return Stream.concat(sleeping, spinning);
    }

    /** The arguments with the spin put before the last. */
    static Arguments withSpin(Arguments a, double spin) {
        Object[] in = a.get();
        Object[] out = Arrays.copyOf(in, in.length + 1);
        out[in.length - 1] = spin;
        out[in.length] = in[in.length - 1];
        return Arguments.of(out);
    }

    /** The timeout of a receive: recvMessage's is the wait for a message, seconds as printf's %g prints them. */
    static String timedOut(String method, String seconds) {
        return method.equals("recvMessage")
                ? failure(TransportTimeoutException.class, "receiving a message", "no message within " + seconds + " s")
                : failure(TransportTimeoutException.class, method, "no whole value within " + seconds + " s");
    }

    @ParameterizedTest(name = "[{0}, {1}, {2}, spin {3}] {4}")
    @MethodSource("partValues")
    void aTimeoutLosesNothing(Kind kind, Role role, Over over, double spin, Pieces c) throws Exception {
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            t.setReceiveTimeout(TIMEOUT);
            t.setReceiveSpin(spin);
            List<byte[]> p = c.pieces();
            for (byte[] piece : p.subList(0, p.size() - 1)) {
                link.write(piece);
                long start = System.nanoTime();
                assertEquals(timedOut(Checks.method(c.label()), "0.1"),
                        InsideCall.start("receive", x -> c.recv().run(t)).outcomeInFull());
                long waited = System.nanoTime() - start;
                assertTrue(waited >= EARLIEST_NANOS, "timed out after " + waited / 1000 + " us");
            }
            link.write(cat(p.get(p.size() - 1), bytes(MARK)));
            assertEquals(c.expected(), InsideCall.start("receive", x -> c.recv().run(t)).value());
            assertEquals(MARK, t.recvByte());
        }
    }

    /**
     * Bytes that keep coming, each well within the timeout, do not stretch
     * it: the timeout bounds the whole receive, not each wait for a byte.
     * A string trickles in, a byte every 0.1 s for as long as the receive
     * runs: 20 s for all of it, so the receive's 0.3 s end long before
     * the string could, however late the receive begins. The rest, sent at
     * once afterwards, completes the string: nothing was lost.
     */
    static Stream<Arguments> linksAndSpins() {
        return RawLink.links().flatMap(a -> Stream.of(SPINS[0], SPINS[2]).map(spin -> Arguments.of(a.get()[0],
                a.get()[1], a.get()[2], spin)));
    }

    @ParameterizedTest(name = "[{0}, {1}, {2}, spin {3}]")
    @MethodSource("linksAndSpins")
    void theTimeoutBoundsTheWholeReceive(Kind kind, Role role, Over over, double spin) throws Exception {
        String text = "t".repeat(198);
        byte[] wire = cat(bytes(0, text.length()), text.getBytes(StandardCharsets.US_ASCII));
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            t.setReceiveTimeout(TIMEOUT * 3);
            t.setReceiveSpin(spin);
            InsideCall receive = InsideCall.start("receive", p -> t.recvString());
            InsideCall trickle = InsideCall.start("trickle", p -> {
                int sent = 0;
                while (sent < wire.length && !receive.done()) {
                    link.write(Arrays.copyOfRange(wire, sent, sent + 1));
                    sent++;
                    Thread.sleep((long) (TIMEOUT * 1000));
                }
                return sent;
            });
            assertEquals(timedOut("recvString", "0.3"), receive.outcomeInFull());
            int sent = (Integer) trickle.value();
            link.write(Arrays.copyOfRange(wire, sent, wire.length));
            assertEquals(text, t.recvString());
        }
    }

    /** A refused timeout, printed as printf's %g prints it, and the timeout as it was. */
    static String badTimeout(String printed) {
        return failure(BadArgumentException.class, "setReceiveTimeout",
                printed + " seconds: a timeout is 0 (no limit) or more") + ", 5.0";
    }

    /** What getReceiveTimeout answers after setReceiveTimeout(value), each time after a setting of 5 s. */
    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void theTimeoutReadsBackAsSet(Kind kind) throws Exception {
        try (Transport t = kind.server()) {
            assertEquals(0.0, t.getReceiveTimeout(), "the default");
            Checks.assertRows(new Object[][] {
                {0.0, "0.0"}, {0.25, "0.25"}, {1e-9, "1.0E-9"}, {Double.MIN_VALUE, "4.9E-324"},
                {3e9, "3.0E9"}, {1e125, "1.0E125"}, {1e126, "0.0"}, {1e300, "0.0"},
                {Double.POSITIVE_INFINITY, "0.0"},
                {-1.0, badTimeout("-1")},
                {-0.1, badTimeout("-0.1")},
                {-Double.MIN_VALUE, badTimeout("-4.94066e-324")},
                {Double.NEGATIVE_INFINITY, badTimeout("-inf")},
                {Double.NaN, badTimeout("nan")},
            }, (Double seconds) -> {
                t.setReceiveTimeout(5);
                String failed = Checks.outcomeOf(() -> t.setReceiveTimeout(seconds));
                return (failed.equals("none") ? "" : failed + ", ") + t.getReceiveTimeout();
            });
        }
    }

    /**
     * A timeout from 2147483647 s on (a span the native library counts as
     * never ending) to below 1e126 (which stands for none) reads back as
     * set, and bounds nothing: a receive under it waits for its value until
     * it comes. So do the longest finite one, and one too long to count in
     * nanoseconds.
     */
    static Stream<Arguments> endlessTimeouts() {
        return RawLink.forEachKind(Stream.of(2147483646.5, 2147483647.0, 3e9, 9.3e9, 1e125));
    }

    @ParameterizedTest(name = "[{0}] {1} s")
    @MethodSource("endlessTimeouts")
    void aTimeoutTooLongToEndWaitsForTheValue(Kind kind, double seconds) throws Exception {
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            Transport t = link.transport;
            t.setReceiveTimeout(seconds);
            assertEquals(seconds, t.getReceiveTimeout());
            InsideCall receive = InsideCall.start("receive", Transport::recvInt, t);
            receive.awaitBlocked("recvInt");
            link.write(bytes(0, 0, 1, 2));
            assertEquals(258, receive.value());
        }
    }

    /** A refused spin, printed as printf's %g prints it, and the spin as it was. */
    static String badSpin(String printed) {
        return failure(BadArgumentException.class, "setReceiveSpin", printed + " seconds: a spin is 0 (off) or more")
                + ", 5.0";
    }

    /**
     * What getReceiveSpin answers after setReceiveSpin(value), each time
     * after a setting of 5 s: the value as set (a spin below a microsecond
     * spins for one, and infinity for the whole wait, but they read back as
     * given), and after a close a refusal.
     */
    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void theSpinReadsBackAsSet(Kind kind) throws Exception {
        Transport t = kind.server();
        try (t) {
            assertEquals(0.0, t.getReceiveSpin(), "the default");
            Checks.assertRows(new Object[][] {
                {0.0, "0.0"}, {-0.0, "0.0"}, {0.0001, "1.0E-4"}, {1e-9, "1.0E-9"}, {Double.MIN_VALUE, "4.9E-324"},
                {3e9, "3.0E9"}, {Double.POSITIVE_INFINITY, "Infinity"},
                {-1.0, badSpin("-1")},
                {-Double.MIN_VALUE, badSpin("-4.94066e-324")},
                {Double.NEGATIVE_INFINITY, badSpin("-inf")},
                {Double.NaN, badSpin("nan")},
            }, (Double seconds) -> {
                t.setReceiveSpin(5);
                String failed = Checks.outcomeOf(() -> t.setReceiveSpin(seconds));
                return (failed.equals("none") ? "" : failed + ", ") + t.getReceiveSpin();
            });
        }
        assertEquals(failure(NotConnectedException.class, "getReceiveSpin", "the transport is closed"),
                Checks.outcomeOf(t::getReceiveSpin));
    }
}
