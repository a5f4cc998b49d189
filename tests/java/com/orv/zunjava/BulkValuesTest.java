package com.orv.zunjava;

import static com.orv.zunjava.Bytes.assertBytes;
import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Over;
import com.orv.zunjava.RawLink.Role;
import java.lang.reflect.Array;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.function.IntFunction;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The bulk calls, on both transports in both roles, over TCP and local
 * sockets: byte for byte the
 * single calls, element after element, in both directions and in every
 * mix of the two forms; their failures (the array and range, the end of
 * input in the middle, the receive timeout over the whole call).
 *
 * <p>The values are random bits, so every byte value and NaN payload
 * travels; arrays compare as their wire bytes, which tells apart what
 * equals() would not (NaN payloads, -0.0).
 */
@Timeout(value = 120, unit = TimeUnit.SECONDS)
class BulkValuesTest {
    static final byte MARK = ValueTables.MARK;
    /** The buffer a transport gathers sends in and reads into, in bytes. */
    static final int BUFFER_BYTES = 8192;

    interface BulkCall {
        void run(Transport t, Object a, int off, int len);
    }

    interface OneCall {
        void run(Transport t, Object a, int i);
    }

    interface Put {
        void put(ByteBuffer b, Object a, int i);
    }

    interface Get {
        void get(ByteBuffer b, Object a, int i);
    }

    /**
     * An element type: its bulk calls ("send" and "recv" with name), its
     * single calls on element i, its size and byte order on the wire.
     */
    record Type(String name, int size, ByteOrder order, IntFunction<Object> make, BulkCall send, BulkCall recv,
            OneCall sendOne, OneCall recvOne, Put put, Get get) {
        @Override
        public String toString() {
            return name;
        }

        String sendLabel() {
            return "send" + name;
        }

        String recvLabel() {
            return "recv" + name;
        }

        /** n elements of random bits, the same for the same seed. */
        Object random(int n, long seed) {
            byte[] bits = new byte[n * size];
            new Random(seed).nextBytes(bits);
            ByteBuffer b = ByteBuffer.wrap(bits).order(order);
            Object a = make.apply(n);
            for (int i = 0; i < n; i++) {
                get.get(b, a, i);
            }
            return a;
        }

        /** a[off, off + len) on the wire, as the single sends put them. */
        byte[] wire(Object a, int off, int len) {
            ByteBuffer b = ByteBuffer.allocate(len * size).order(order);
            for (int i = off; i < off + len; i++) {
                put.put(b, a, i);
            }
            return b.array();
        }

        /** The whole array on the wire: how the tests compare arrays. */
        byte[] wire(Object a) {
            return wire(a, 0, Array.getLength(a));
        }

        Object copy(Object a) {
            int n = Array.getLength(a);
            Object c = make.apply(n);
            System.arraycopy(a, 0, c, 0, n);
            return c;
        }

        /** to, with from[fromOff, fromOff + len) put at toOff: what a receive into to should leave. */
        Object with(Object to, int toOff, Object from, int fromOff, int len) {
            Object c = copy(to);
            System.arraycopy(from, fromOff, c, toOff, len);
            return c;
        }
    }

    static final Type BYTES = new Type("Bytes", 1, ByteOrder.BIG_ENDIAN, byte[]::new,
            (t, a, off, len) -> t.sendBytes((byte[]) a, off, len),
            (t, a, off, len) -> t.recvBytes((byte[]) a, off, len),
            (t, a, i) -> t.sendByte(((byte[]) a)[i]),
            (t, a, i) -> ((byte[]) a)[i] = t.recvByte(),
            (b, a, i) -> b.put(((byte[]) a)[i]),
            (b, a, i) -> ((byte[]) a)[i] = b.get());
    static final Type SHORTS = new Type("Shorts", 2, ByteOrder.BIG_ENDIAN, short[]::new,
            (t, a, off, len) -> t.sendShorts((short[]) a, off, len),
            (t, a, off, len) -> t.recvShorts((short[]) a, off, len),
            (t, a, i) -> t.sendShort(((short[]) a)[i]),
            (t, a, i) -> ((short[]) a)[i] = t.recvShort(),
            (b, a, i) -> b.putShort(((short[]) a)[i]),
            (b, a, i) -> ((short[]) a)[i] = b.getShort());
    static final Type INTS = new Type("Ints", 4, ByteOrder.BIG_ENDIAN, int[]::new,
            (t, a, off, len) -> t.sendInts((int[]) a, off, len),
            (t, a, off, len) -> t.recvInts((int[]) a, off, len),
            (t, a, i) -> t.sendInt(((int[]) a)[i]),
            (t, a, i) -> ((int[]) a)[i] = t.recvInt(),
            (b, a, i) -> b.putInt(((int[]) a)[i]),
            (b, a, i) -> ((int[]) a)[i] = b.getInt());
    static final Type LONGS = new Type("Longs", 8, ByteOrder.BIG_ENDIAN, long[]::new,
            (t, a, off, len) -> t.sendLongs((long[]) a, off, len),
            (t, a, off, len) -> t.recvLongs((long[]) a, off, len),
            (t, a, i) -> t.sendLong(((long[]) a)[i]),
            (t, a, i) -> ((long[]) a)[i] = t.recvLong(),
            (b, a, i) -> b.putLong(((long[]) a)[i]),
            (b, a, i) -> ((long[]) a)[i] = b.getLong());
    // Reals by their raw bits (ByteBuffer's putDouble and getDouble keep them), least significant byte first.
    static final Type REALS = new Type("Reals", 8, ByteOrder.LITTLE_ENDIAN, double[]::new,
            (t, a, off, len) -> t.sendReals((double[]) a, off, len),
            (t, a, off, len) -> t.recvReals((double[]) a, off, len),
            (t, a, i) -> t.sendReal(((double[]) a)[i]),
            (t, a, i) -> ((double[]) a)[i] = t.recvReal(),
            (b, a, i) -> b.putDouble(((double[]) a)[i]),
            (b, a, i) -> ((double[]) a)[i] = b.getDouble());

    static final List<Type> TYPES = List.of(BYTES, SHORTS, INTS, LONGS, REALS);

    /** A type and a length. */
    record Sized(Type type, int len) {
        @Override
        public String toString() {
            return type + " x " + len + " (" + len * type.size() + " bytes)";
        }
    }

    /** Each type with lengths 0, 1, around the buffer's size and far past it. */
    static Stream<Arguments> sizes() {
        return RawLink.forEachLink(TYPES.stream().flatMap(type -> {
            int buffer = BUFFER_BYTES / type.size();
            return IntStream.of(0, 1, buffer - 1, buffer, buffer + 1, 100_000).mapToObj(len -> new Sized(type, len));
        }));
    }

    /**
     * The range from the start of an array into an empty buffer, a marker,
     * then the range from inside the array, after the marker's byte: the
     * peer reads each element's bytes, as the single send puts them, and
     * the markers, nothing more or less.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}] send{3}")
    @MethodSource("sizes")
    void bulkSendPutsTheBytesOfTheSingleSends(Kind kind, Role role, Over over, Sized c) throws Throwable {
        Type type = c.type();
        int len = c.len();
        Object a = type.random(len + 5, len);
        byte[] expected = cat(type.wire(a, 0, len), bytes(MARK), type.wire(a, 5, len), bytes(MARK));
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            byte[][] got = new byte[1][];
            link.withPeer(() -> {
                type.send().run(t, a, 0, len);
                t.sendByte(MARK);
                type.send().run(t, a, 5, len);
                t.sendByte(MARK);
                t.sendFlush();
                return null;
            }, () -> got[0] = link.read(expected.length));
            assertBytes(expected, got[0]);
        }
    }

    /**
     * The peer sends the bytes of len values, a marker, the same values and
     * a marker: the bulk receive fills the range from the start, then one
     * inside a second array after the marker's byte, touching no element
     * outside the range and leaving each marker for recvByte.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}] recv{3}")
    @MethodSource("sizes")
    void bulkReceiveTakesTheBytesOfTheSingleReceives(Kind kind, Role role, Over over, Sized c) throws Throwable {
        Type type = c.type();
        int len = c.len();
        Object values = type.random(len, len);
        Object first = type.random(len + 10, -1);
        Object second = type.random(len + 10, -2);
        Object firstBefore = type.copy(first);
        Object secondBefore = type.copy(second);
        byte[] wire = type.wire(values);
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            byte[] markers = link.withPeer(() -> {
                type.recv().run(t, first, 0, len);
                byte m1 = t.recvByte();
                type.recv().run(t, second, 7, len);
                return new byte[] {m1, t.recvByte()};
            }, () -> link.write(cat(wire, bytes(MARK), wire, bytes(MARK))));
            assertBytes(bytes(MARK, MARK), markers);
            assertBytes(type.wire(type.with(firstBefore, 0, values, 0, len)), type.wire(first));
            assertBytes(type.wire(type.with(secondBefore, 7, values, 0, len)), type.wire(second));
        }
    }

    // ---- the two forms mixed ----

    static Stream<Arguments> mixes() {
        return TYPES.stream().flatMap(type -> Stream.of(Kind.values()).flatMap(sender -> Stream.of(Kind.values())
                .flatMap(receiver -> Stream.of(Role.values()).flatMap(r -> Stream.of(Over.values())
                        .filter(o -> o.servesAll(sender, receiver))
                        .map(o -> Arguments.of(sender, receiver, r, o, type))))));
    }

    /**
     * Between two transports: a bulk send read by single receives, then
     * single sends read by a bulk receive, of 10,000 elements each; both
     * come back as sent.
     */
    @ParameterizedTest(name = "[{0} sends to {1}, the sender as {2}, over {3}] {4}")
    @MethodSource("mixes")
    void eitherFormReadsTheOther(Kind sender, Kind receiver, Role senderRole, Over over, Type type) throws Exception {
        int len = 10_000;
        Object a = type.random(len, 15);
        boolean serverSends = senderRole == Role.SERVER;
        try (TransportPair pair =
                new TransportPair(serverSends ? sender : receiver, serverSends ? receiver : sender, over)) {
            Transport from = serverSends ? pair.server : pair.client;
            Transport to = serverSends ? pair.client : pair.server;
            InsideCall sending = InsideCall.start("sender", p -> {
                type.send().run(from, a, 0, len);
                for (int i = 0; i < len; i++) {
                    type.sendOne().run(from, a, i);
                }
                from.sendFlush();
                return null;
            });
            Object singly = type.make().apply(len);
            for (int i = 0; i < len; i++) {
                type.recvOne().run(to, singly, i);
            }
            Object inBulk = type.make().apply(len);
            type.recv().run(to, inBulk, 0, len);
            sending.value();
            assertBytes(type.wire(a), type.wire(singly));
            assertBytes(type.wire(a), type.wire(inBulk));
        }
    }

    // ---- the array and range ----

    /** A bulk call's array (null, or 4 elements) and range. */
    record Range(boolean nullArray, int off, int len) {
        @Override
        public String toString() {
            return nullArray ? "null array" : "range " + off + "+" + len + " of 4";
        }
    }

    static final Object[][] RANGES = {
        {new Range(true, 0, 0), "the array is null"},
        {new Range(true, 0, 1), "the array is null"},
        {new Range(false, -1, 1), "range -1+1 is outside an array of 4"},
        {new Range(false, 0, -1), "range 0+-1 is outside an array of 4"},
        {new Range(false, 5, 0), "range 5+0 is outside an array of 4"},
        {new Range(false, 2, 3), "range 2+3 is outside an array of 4"},
        {new Range(false, 0, 5), "range 0+5 is outside an array of 4"},
        {new Range(false, Integer.MIN_VALUE, 4), "range -2147483648+4 is outside an array of 4"},
        // off + len overflows to a negative number: still refused.
        {new Range(false, 1, Integer.MAX_VALUE), "range 1+2147483647 is outside an array of 4"},
        {new Range(false, Integer.MAX_VALUE, Integer.MAX_VALUE),
                "range 2147483647+2147483647 is outside an array of 4"},
        {new Range(false, 0, 0), "none"},
        {new Range(false, 4, 0), "none"},
    };

    record Method(Type type, boolean send) {
        String label() {
            return send ? type.sendLabel() : type.recvLabel();
        }

        @Override
        public String toString() {
            return label();
        }
    }

    static Stream<Arguments> methods() {
        return RawLink.forEachKindAndRole(TYPES.stream().flatMap(t -> Stream.of(new Method(t, true), new Method(t, false))));
    }

    /**
     * A null array and every range not inside the array are refused with
     * the bad-argument failure, labelled with the call; a range of no
     * elements at either end is fine. Nothing is sent or taken: the marker
     * the peer sent first is the next byte received, the marker sent after
     * is the first byte the peer gets, and the array is as it was.
     */
    @ParameterizedTest(name = "[{0}, {1}] {2}")
    @MethodSource("methods")
    void badArgumentsAreRefusedAndMoveNothing(Kind kind, Role role, Method m) throws Exception {
        Type type = m.type();
        Object a = type.random(4, 4);
        Object before = type.copy(a);
        try (RawLink link = RawLink.open(kind, role)) {
            Transport t = link.transport;
            link.write(bytes(MARK));
            BulkCall call = m.send() ? type.send() : type.recv();
            Object[][] rows = Arrays.stream(RANGES).map(r -> new Object[] {r[0],
                r[1].equals("none") ? "none" : failure(BadArgumentException.class, m.label(), (String) r[1])})
                    .toArray(Object[][]::new);
            Checks.assertRows(rows, (Range r) -> outcomeOf(() -> call.run(t, r.nullArray() ? null : a, r.off(), r.len())));
            assertEquals(MARK, t.recvByte(), "a receive took something");
            t.sendByte(MARK);
            t.sendFlush();
            assertBytes(bytes(MARK), link.read(1));
            assertBytes(type.wire(before), type.wire(a));
        }
    }

    // ---- the end of input in the middle ----

    /** The peer sends whole values, then part of one (part bytes of it), then closes. */
    record Cut(Type type, int whole, int part) {
        @Override
        public String toString() {
            return "recv" + type.name() + " after " + whole + " values and " + part + " of " + type.size() + " bytes";
        }
    }

    static Stream<Arguments> cuts() {
        return RawLink.forEachLink(TYPES.stream().flatMap(type -> Stream.of(
                new Cut(type, 0, 0), new Cut(type, 0, type.size() - 1), new Cut(type, 5, type.size() / 2),
                new Cut(type, 3000, type.size() - 1)).distinct()));
    }

    /**
     * The receive of more values than came throws connection-closed,
     * labelled with it; the elements before the cut hold the values that
     * arrived whole, and the rest, the one cut short among them, are as
     * they were. The end is final: a single and a bulk receive after it
     * throw the same at once.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}] {3}")
    @MethodSource("cuts")
    void aCutInTheMiddleLeavesTheWholeValues(Kind kind, Role role, Over over, Cut c) throws Exception {
        Type type = c.type();
        int whole = c.whole();
        Object values = type.random(whole + 1, whole);
        Object a = type.random(whole + 10, -whole);
        Object before = type.copy(a);
        String closed = "the peer closed the connection";
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            link.write(Arrays.copyOf(type.wire(values), whole * type.size() + c.part()));
            link.closePeer();
            assertEquals(failure(ConnectionClosedException.class, type.recvLabel(), closed),
                    outcomeOf(() -> type.recv().run(t, a, 2, whole + 5)));
            assertBytes(type.wire(type.with(before, 2, values, 0, whole)), type.wire(a));
            assertEquals(failure(ConnectionClosedException.class, "recvByte", closed), outcomeOf(t::recvByte));
            assertEquals(failure(ConnectionClosedException.class, type.recvLabel(), closed),
                    outcomeOf(() -> type.recv().run(t, a, 0, 1)));
        }
    }

    // ---- the receive timeout ----

    static final double TIMEOUT = ReceiveTimeoutTest.TIMEOUT;

    /** whole values of len arrive, and half the next (but for bytes), then nothing for the timeout. */
    record Stall(Type type, int whole, int len) {
        @Override
        public String toString() {
            return "recv" + type.name() + " of " + len + ", " + whole + " values" + (type.size() > 1 ? " and half one" : "")
                    + " arrived";
        }
    }

    static Stream<Arguments> stalls() {
        return RawLink.forEachLink(Stream.concat(TYPES.stream().map(type -> new Stall(type, 3, 10)),
                Stream.of(new Stall(BYTES, 100, 20_000), new Stall(LONGS, 2000, 3000))));
    }

    /**
     * The timeout passes in the middle of a bulk receive: it throws, saying
     * how many values it took; those are in their elements, the rest of the
     * array as it was. The part of the next value stays buffered: once the
     * rest arrives, a single receive gets that value whole and a bulk
     * receive the ones after it, and the marker after them is where it was.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}] {3}")
    @MethodSource("stalls")
    void aTimeoutKeepsWhatArrivedAndLosesNothing(Kind kind, Role role, Over over, Stall c) throws Exception {
        Type type = c.type();
        int whole = c.whole();
        int len = c.len();
        Object values = type.random(len, len);
        Object a = type.random(len + 2, -len);
        Object before = type.copy(a);
        byte[] wire = type.wire(values);
        int sent = whole * type.size() + type.size() / 2;
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            t.setReceiveTimeout(TIMEOUT);
            link.write(Arrays.copyOf(wire, sent));
            long start = System.nanoTime();
            assertEquals(failure(TransportTimeoutException.class, type.recvLabel(),
                    whole + " of " + len + " values received; no whole value within 0.1 s"),
                    InsideCall.start("receive", p -> {
                        type.recv().run(t, a, 1, len);
                        return null;
                    }).outcomeInFull());
            long waited = System.nanoTime() - start;
            assertTrue(waited >= ReceiveTimeoutTest.EARLIEST_NANOS, "timed out after " + waited / 1000 + " us");
            assertBytes(type.wire(type.with(before, 1, values, 0, whole)), type.wire(a));

            link.write(cat(Arrays.copyOfRange(wire, sent, wire.length), bytes(MARK)));
            type.recvOne().run(t, a, 1 + whole);
            type.recv().run(t, a, 2 + whole, len - whole - 1);
            assertEquals(MARK, t.recvByte());
            assertBytes(type.wire(type.with(before, 1, values, 0, len)), type.wire(a));
        }
    }

    /**
     * Values that keep coming, each well within the timeout, do not stretch
     * it: the timeout bounds the whole bulk receive. The values trickle in,
     * one every 0.1 s for as long as the receive runs: 20 s for all of
     * them, so the receive's 0.3 s end long before, however late it
     * begins. It throws having taken fewer than all, and a later receive
     * takes the rest.
     */
    @ParameterizedTest(name = "[{0}, {1}, {2}]")
    @MethodSource("com.orv.zunjava.RawLink#links")
    void theTimeoutBoundsTheWholeBulkReceive(Kind kind, Role role, Over over) throws Exception {
        int len = 200;
        int[] values = (int[]) INTS.random(len, 8);
        int[] a = new int[len];
        try (RawLink link = RawLink.open(kind, role, over)) {
            Transport t = link.transport;
            t.setReceiveTimeout(TIMEOUT * 3);
            InsideCall receive = InsideCall.start("receive", p -> {
                t.recvInts(a, 0, len);
                return null;
            });
            InsideCall trickle = InsideCall.start("trickle", p -> {
                int sent = 0;
                while (sent < len && !receive.done()) {
                    link.write(INTS.wire(values, sent, 1));
                    sent++;
                    Thread.sleep((long) (TIMEOUT * 1000));
                }
                return sent;
            });
            String outcome = receive.outcomeInFull();
            Matcher m = Pattern.compile(Pattern.quote("TransportTimeoutException [recvInts] ")
                    + "(\\d+) of " + len + " values received; no whole value within 0.3 s"
                    + Pattern.quote(" (C++ exception occurred: xportXTimeout)")).matcher(outcome);
            assertTrue(m.matches(), outcome);
            int k = Integer.parseInt(m.group(1));
            assertTrue(k < len, outcome);
            assertBytes(INTS.wire(values, 0, k), INTS.wire(a, 0, k));
            int sent = (Integer) trickle.value();
            link.write(INTS.wire(values, sent, len - sent));
            t.recvInts(a, k, len - k);
            assertBytes(INTS.wire(values), INTS.wire(a));
        }
    }
}
