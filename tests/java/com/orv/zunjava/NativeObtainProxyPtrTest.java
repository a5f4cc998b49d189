package com.orv.zunjava;

import static com.orv.zunjava.Checks.assertFails;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.orv.zunjava.RawLink.Kind;
import com.orv.zunjava.RawLink.Role;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * The native obtainProxyPtr keeps the reference it makes only once its
 * message has reached the peer: one whose send failed leaves nothing that
 * would keep its object alive.
 */
@Timeout(value = 60, unit = TimeUnit.SECONDS)
class NativeObtainProxyPtrTest {
    @Test
    void aMessageThatNeverWentKeepsNoReference() throws Exception {
        WeakReference<Object> sent;
        try (NativeTransport server = NativeTransport.nativeOpenNew(false)) {
            sent = obtainOnServerWithoutPeer(server);
        }
        UnreachableTest.awaitCollected(() -> sent.get() == null);
        assertNull(sent.get(), "the object of the failed obtainProxyPtr is still reachable");
    }

    private static WeakReference<Object> obtainOnServerWithoutPeer(NativeTransport server) {
        Object token = new StringBuilder("never delivered");
        assertFails("xportXNotConnected", () -> server.obtainProxyPtr(token, 1));
        return new WeakReference<>(token);
    }

    /** Once the message went, the handle is the peer's to give back: it stays live. */
    @Test
    void aMessageThatWentKeepsItsReference() throws Throwable {
        try (RawLink link = RawLink.open(Kind.NATIVE, Role.CLIENT)) {
            Object token = new Object();
            long answer = link.withPeer(() -> link.transport.obtainProxyPtr(token, 3), () -> {
                link.read(1 + 4);
                byte[] handle = link.read(8);
                link.write(handle);
            });
            assertNotEquals(0, answer);
            link.write(ByteBuffer.allocate(8).putLong(answer).array());
            assertEquals(token, link.transport.recvClientObject());
            link.transport.releaseHandle(answer);
        }
    }
}
