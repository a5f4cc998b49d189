package com.orv.zunjava;

import static com.orv.zunjava.RawLink.assertBytes;
import static com.orv.zunjava.RawLink.assertFails;
import static com.orv.zunjava.RawLink.bytes;
import static com.orv.zunjava.RawLink.cat;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;

import com.orv.zunjava.RawLink.Role;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Java objects travel to the peer as handles, and only handles this process issued come back as objects. */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class ClientObjectTest {
    static final byte MARK = WireValuesTest.MARK;

    static byte[] handleBytes(long h) {
        return ByteBuffer.allocate(8).putLong(h).array();
    }

    @Test
    void echoedHandleGivesBackTheSameObject() throws Exception {
        Object token = new StringBuilder("token");
        try (RawLink link = RawLink.open(Role.CLIENT)) {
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

    @ParameterizedTest(name = "handle {0}")
    @ValueSource(longs = {0x1234L, -1L, 0x7FF0000000000000L})
    void unknownHandleIsRefusedAndTheStreamGoesOn(long handle) throws Exception {
        try (RawLink link = RawLink.open(Role.CLIENT)) {
            link.write(cat(handleBytes(handle), bytes(MARK)));
            assertFails("zunjavaXUnknownHandle", link.transport::recvClientObject);
            assertEquals(MARK, link.transport.recvByte());
            assertFails("zunjavaXUnknownHandle", () -> javaTransport.globalRefToObject(handle));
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

    @ParameterizedTest(name = "object {0}")
    @ValueSource(booleans = {true, false})
    void obtainProxyPtrSendsAndAwaitsAHandle(boolean withObject) throws Throwable {
        Object obj = withObject ? new Object() : null;
        byte[] answer = bytes(0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88);
        try (RawLink link = RawLink.open(Role.SERVER)) {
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
