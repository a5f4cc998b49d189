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

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Java objects travel to the peer as handles, and only handles this process
 * issued, and has not released, come back as objects. Handles are JNI global references, so these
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

    /** A transport whose obtainProxyPtr cannot deliver its message, and how that call fails. */
    record Undelivered(String label, Class<? extends TransportException> kind, boolean server) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Stream<Arguments> undelivered() {
        return RawLink.forEachKind(Stream.of(
                new Undelivered("a server without a peer", NotConnectedException.class, true),
                new Undelivered("a connection the peer reset", ConnectionClosedException.class, false)));
    }

    /**
     * An obtainProxyPtr whose message never reached the peer keeps no
     * reference to its object: once the test lets go of it, it is collected.
     */
    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("undelivered")
    void obtainProxyPtrThatCouldNotSendKeepsNoReference(Kind kind, Undelivered c) throws Exception {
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
        assertNull(sent.get(), "the object of the failed obtainProxyPtr is still reachable");
    }

    /** obtainProxyPtr of a new object on t, which fails as c says; the object is referred to weakly only. */
    private static WeakReference<Object> obtainAndFail(Transport t, Undelivered c) {
        Object token = new StringBuilder("never delivered");
        TransportException e = assertThrows(TransportException.class,
                () -> t.obtainProxyPtr(token, 1));
        assertEquals(c.kind().getSimpleName() + " [obtainProxyPtr]",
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
