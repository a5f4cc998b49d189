package com.orv.zunjava;

import static com.orv.zunjava.Bytes.assertBytes;
import static com.orv.zunjava.Bytes.bytes;
import static com.orv.zunjava.Bytes.cat;
import static com.orv.zunjava.Checks.assertFails;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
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
            assertFails("zunjavaXUnknownHandle", link.transport::recvClientObject);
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
            assertFails("zunjavaXUnknownHandle", () -> t.releaseHandle(handle));
        }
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
