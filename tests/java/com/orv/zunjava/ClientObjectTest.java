package com.orv.zunjava;

import static com.orv.zunjava.Bytes.assertBytes;
import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Checks.assertFails;
import static com.orv.zunjava.Checks.failure;
import static com.orv.zunjava.Checks.outcomeOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Java objects travel to the peer as handles, and only handles this process
 * issued, and has not released, come back as objects; a handle is never
 * issued twice. Handles stand for JNI global references, so these
 * need the native library; javaTransport uses it too when it loads, and
 * runs the same cases.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class ClientObjectTest {
    static final byte MARK = ValueTables.MARK;

    static byte[] handleBytes(long h) {
        return ByteBuffer.allocate(8).putLong(h).array();
    }

    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void echoedHandleGivesBackTheSameObject(Kind kind) throws Exception {
        Object token = new StringBuilder("token");
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            link.transport.sendClientObject(token);
            link.transport.sendFlush();
            byte[] h = link.read(8);
            long value = ByteBuffer.wrap(h).getLong();
            assertNotEquals(0L, value);
            long madeHere = javaTransport.objectToGlobalRef(token);
            link.write(cat(h, h, handleBytes(madeHere)));
            assertSame(token, link.transport.recvClientObject());
            assertEquals(value, link.transport.recvHandle());
            assertSame(token, link.transport.recvClientObject());
            assertSame(token, javaTransport.globalRefToObject(value));
        }
    }

    static Stream<Arguments> unknownHandles() {
        return RawLink.forEachKind(Stream.of(0x1234L, -1L, 0x7FF0000000000000L));
    }

    @ParameterizedTest(name = "[{0}] handle {1}")
    @MethodSource("unknownHandles")
    void unknownHandleIsRefusedAndTheStreamGoesOn(Kind kind, long handle) throws Exception {
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            link.write(cat(handleBytes(handle), bytes(MARK)));
            assertEquals(failure(UnknownHandleException.class, "recvClientObject",
                    "0x" + Long.toHexString(handle) + ": not a reference this process sent"),
                    outcomeOf(link.transport::recvClientObject));
            assertEquals(MARK, link.transport.recvByte());
            assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(handle));
        }
    }

    /**
     * A released handle is forgotten: received, resolved or released again,
     * it is refused like one never issued; another handle of the same
     * object lives on, and any transport of the process may release it.
     */
    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void aReleasedHandleIsRefusedLikeAnUnknownOne(Kind kind) throws Exception {
        Object token = new StringBuilder("token");
        try (RawLink link = RawLink.open(kind, Role.CLIENT);
             Transport other = (kind == Kind.NATIVE ? Kind.JAVA : Kind.NATIVE).server()) {
            Transport t = link.transport;
            t.sendClientObject(token);
            t.sendClientObject(token);
            t.sendFlush();
            ByteBuffer sent = ByteBuffer.wrap(link.read(16));
            long first = sent.getLong();
            long second = sent.getLong();
            t.releaseHandle(first);
            link.write(cat(handleBytes(first), handleBytes(second), bytes(MARK)));
            assertFails("zunjavaXUnknownHandle", t::recvClientObject);
            assertSame(token, t.recvClientObject());
            assertEquals(MARK, t.recvByte());
            assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(first));
            assertFails("zunjavaXUnknownHandle", () -> t.releaseHandle(first));
            other.releaseHandle(second);
            assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(second));
            long made = javaTransport.objectToGlobalRef(token);
            t.releaseHandle(made);
            assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(made));
        }
    }

    /** One way of issuing a handle to an object, on link's transport or beside it. */
    interface Issue {
        long run(RawLink link, Object obj) throws Exception;
    }

    record Issuer(String label, Issue issue) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Arguments> issuers() {
        return RawLink.forEachKind(Stream.of(
                new Issuer("sendClientObject", (link, obj) -> {
                    link.transport.sendClientObject(obj);
                    link.transport.sendFlush();
                    return ByteBuffer.wrap(link.read(8)).getLong();
                }),
                new Issuer("obtainProxyPtr", (link, obj) -> {
                    link.write(handleBytes(1));  // the peer's answer, there before it is awaited
                    link.transport.obtainProxyPtr(obj, 0);
                    return ByteBuffer.wrap(link.read(13), 5, 8).getLong();
                }),
                new Issuer("objectToGlobalRef", (link, obj) -> javaTransport.objectToGlobalRef(obj))));
    }

    static final int ROUNDS = 300;

    /**
     * Release one handle, issue another: the new one is a value never seen
     * before, and the released one, sent back late by the peer, is refused,
     * never taken for the object issued since (the JVM gives a deleted global
     * reference's slot to the next one made).
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("issuers")
    void aHandleIssuedAfterAReleaseIsNeverTheReleasedOne(Kind kind, Issuer issuer) throws Exception {
        try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
            Transport t = link.transport;
            Set<Long> issued = new HashSet<>();
            for (int round = 0; round < ROUNDS; round++) {
                Object a = new StringBuilder("a" + round);
                Object b = new StringBuilder("b" + round);
                long released = issuer.issue().run(link, a);
                t.releaseHandle(released);
                long live = issuer.issue().run(link, b);
                assertTrue(issued.add(released) && issued.add(live), "round " + round + ": a handle issued twice");
                link.write(cat(handleBytes(released), handleBytes(live)));
                assertEquals(failure(UnknownHandleException.class, "recvClientObject",
                        "0x" + Long.toHexString(released) + ": not a reference this process sent"),
                        outcomeOf(t::recvClientObject), "round " + round);
                assertSame(b, t.recvClientObject(), "round " + round);
                assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(released));
                javaTransport.releaseGlobalRef(live);
            }
        }
    }

    /**
     * Releases from one thread race resolves on another, while a third
     * issues new handles all along: each resolve gives the object its handle
     * was issued for, or is refused once the handle is released; never
     * another object.
     */
    @ParameterizedTest(name = "[{0}]")
    @EnumSource(Kind.class)
    void releasesRacingResolvesNeverGiveAnotherObject(Kind kind) throws Exception {
        final int n = 20 * ROUNDS;
        final int chunk = 64;
        Object[] objects = new Object[n];
        long[] handles = new long[n];
        try (RawLink link = RawLink.open(kind, Role.CLIENT);
             Transport other = (kind == Kind.NATIVE ? Kind.JAVA : Kind.NATIVE).server()) {
            Transport t = link.transport;
            for (int i = 0; i < n; i++) {
                objects[i] = new StringBuilder("object " + i);
                t.sendClientObject(objects[i]);
            }
            t.sendFlush();
            ByteBuffer sent = ByteBuffer.wrap(link.read(8 * n));
            for (int i = 0; i < n; i++) {
                handles[i] = sent.getLong();
            }
            AtomicInteger resolved = new AtomicInteger();
            AtomicBoolean done = new AtomicBoolean();
            // Releases keep just ahead of the resolves, so that the two meet.
            FutureTask<Void> releaser = new FutureTask<>(() -> {
                for (int i = 0; i < n; i++) {
                    while (resolved.get() < i - 8) {
                        Thread.onSpinWait();
                    }
                    other.releaseHandle(handles[i]);
                }
                return null;
            });
            // New handles all along, the last 64 of them live: each takes a
            // reference just deleted, by the releaser or by itself.
            FutureTask<Void> issuer = new FutureTask<>(() -> {
                ArrayDeque<Long> live = new ArrayDeque<>();
                while (!done.get()) {
                    live.add(javaTransport.objectToGlobalRef(new StringBuilder("issued meanwhile")));
                    if (live.size() > 64) {
                        javaTransport.releaseGlobalRef(live.remove());
                    }
                }
                for (long h : live) {
                    javaTransport.releaseGlobalRef(h);
                }
                return null;
            });
            new Thread(releaser, "releaser").start();
            new Thread(issuer, "issuer").start();
            int refused = 0;
            List<String> wrong = new ArrayList<>();
            try {
                for (int i = 0; i < n; i += chunk) {
                    int end = Math.min(i + chunk, n);
                    ByteBuffer echo = ByteBuffer.allocate(8 * (end - i));
                    for (int k = i; k < end; k++) {
                        echo.putLong(handles[k]);
                    }
                    link.write(echo.array());
                    for (int k = i; k < end; k++) {
                        try {
                            Object got = t.recvClientObject();
                            if (got != objects[k]) {
                                wrong.add(k + ": " + got);
                            }
                        } catch (UnknownHandleException e) {
                            refused++;
                        }
                        resolved.set(k + 1);
                    }
                }
            } finally {
                resolved.set(n + 8);
                done.set(true);
            }
            releaser.get();
            issuer.get();
            assertEquals(List.of(), wrong.subList(0, Math.min(10, wrong.size())),
                    wrong.size() + " of " + n + " resolves gave another object; " + refused + " were refused");
        }
    }

    static Stream<Arguments> handlesNotLive() {
        return RawLink.forEachKind(Stream.of(0L, 0x1234L, -1L));
    }

    @ParameterizedTest(name = "[{0}] handle {1}")
    @MethodSource("handlesNotLive")
    void releasingAHandleNeverIssuedIsRefused(Kind kind, long handle) {
        try (Transport t = kind.server()) {
            assertEquals(failure(UnknownHandleException.class, "releaseHandle",
                    "0x" + Long.toHexString(handle) + ": not a live reference"), outcomeOf(() -> t.releaseHandle(handle)));
        }
    }

    /** A transport whose call (obtainProxyPtr, sendClientObject) cannot send its handle, and how that call fails. */
    record Undelivered(String label, String call, Class<? extends TransportException> kind, boolean server) {
        @Override
        public String toString() {
            return call + " on " + label;
        }
    }

    static Stream<Arguments> undelivered() {
        return RawLink.forEachKind(Stream.of(
                new Undelivered("a server without a peer", "obtainProxyPtr", NotConnectedException.class, true),
                new Undelivered("a server without a peer", "sendClientObject", NotConnectedException.class, true),
                new Undelivered("a connection the peer reset", "obtainProxyPtr", ConnectionClosedException.class,
                        false)));
    }

    /**
     * A call whose handle never reached the peer keeps no reference to its
     * object: once the test lets go of it, it is collected.
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("undelivered")
    void aCallThatCouldNotSendItsHandleKeepsNoReference(Kind kind, Undelivered c) throws Exception {
        WeakReference<Object> sent;
        if (c.server()) {
            try (Transport t = kind.server()) {
                sent = obtainAndFail(t, c);
            }
        } else {
            try (RawLink link = RawLink.open(kind, Role.CLIENT)) {
                FaultTest.reset(link.peer);
                // Flushes until the reset shows, so that the next flush fails too.
                for (int i = 0; i < 200 && outcomeOf(() -> {
                    link.transport.sendInt(1);
                    link.transport.sendFlush();
                }).equals("none"); i++) {
                    Thread.sleep(5);
                }
                sent = obtainAndFail(link.transport, c);
            }
        }
        UnreachableTest.awaitCollected(() -> sent.get() == null);
        assertNull(sent.get(), "the object of the failed " + c.call() + " is still reachable");
    }

    /** c's call of a new object on t, which fails as c says; the object is referred to weakly only. */
    private static WeakReference<Object> obtainAndFail(Transport t, Undelivered c) {
        Object token = new StringBuilder("never delivered");
        TransportException e = assertThrows(TransportException.class, () -> {
            if (c.call().equals("sendClientObject")) {
                t.sendClientObject(token);
            } else {
                t.obtainProxyPtr(token, 1);
            }
        });
        assertEquals(c.kind().getSimpleName() + " [" + c.call() + "]",
                e.getClass().getSimpleName() + " [" + e.getLabel() + "]", Checks.describe(e));
        return new WeakReference<>(token);
    }

    @Test
    void globalRefRoundTrip() {
        Object o = new Object();
        long h = javaTransport.objectToGlobalRef(o);
        assertNotEquals(0L, h);
        assertSame(o, javaTransport.globalRefToObject(h));
        assertEquals(0L, javaTransport.objectToGlobalRef(null));
        assertNull(javaTransport.globalRefToObject(0));
        assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(12345));
    }

    static Stream<Arguments> withAndWithoutObject() {
        return RawLink.forEachKind(Stream.of(true, false));
    }

    @ParameterizedTest(name = "[{0}] object {1}")
    @MethodSource("withAndWithoutObject")
    void obtainProxyPtrSendsAndAwaitsAHandle(Kind kind, boolean withObject) throws Throwable {
        Object obj = withObject ? new Object() : null;
        byte[] answer = bytes(0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88);
        try (RawLink link = RawLink.open(kind, Role.SERVER)) {
            byte[][] sent = new byte[1][];
            long got = link.withPeer(() -> link.transport.obtainProxyPtr(obj, 9), () -> {
                sent[0] = link.read(13);
                link.write(answer);
            });
            assertEquals(0x1122334455667788L, got);
            assertBytes(bytes(0x05, 0, 0, 0, 0x09), Arrays.copyOf(sent[0], 5));
            long handle = ByteBuffer.wrap(sent[0], 5, 8).getLong();
            if (withObject) {
                assertSame(obj, javaTransport.globalRefToObject(handle));
            } else {
                assertEquals(0L, handle);
            }
        }
    }
}
