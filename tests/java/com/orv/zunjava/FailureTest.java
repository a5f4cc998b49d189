package com.orv.zunjava;

import static com.orv.zunjava.RawLink.assertFails;
import static com.orv.zunjava.RawLink.bytes;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orv.zunjava.RawLink.Action;
import com.orv.zunjava.RawLink.Role;
import java.net.ServerSocket;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Every failure of the C++ side reaches Java as a TransportException naming it. */
@Timeout(value = 90, unit = TimeUnit.SECONDS)
class FailureTest {
    record Op(String label, byte[] before, Action action) {
        @Override
        public String toString() {
            return label;
        }
    }

    static Op op(String label, Action action, int... before) {
        return new Op(label, bytes(before), action);
    }

    // ---- the peer closes ----

    static Stream<Arguments> receives() {
        return RawLink.inBothRoles(Stream.of(
                op("recvMessage", NativeTransport::recvMessage),
                op("recvBool", NativeTransport::recvBool),
                op("recvByte", NativeTransport::recvByte),
                op("recvShort", NativeTransport::recvShort),
                op("recvInt", NativeTransport::recvInt),
                op("recvLong", NativeTransport::recvLong),
                op("recvReal", NativeTransport::recvReal),
                op("recvString", NativeTransport::recvString),
                op("recvHandle", NativeTransport::recvHandle),
                op("recvClientObject", NativeTransport::recvClientObject),
                op("recvOptBool", NativeTransport::recvOptBool),
                op("recvOptByte", NativeTransport::recvOptByte),
                op("recvOptShort", NativeTransport::recvOptShort),
                op("recvOptInt", NativeTransport::recvOptInt),
                op("recvOptReal", NativeTransport::recvOptReal),
                op("recvOptString", NativeTransport::recvOptString),
                op("recvShort after 1 of 2 bytes", NativeTransport::recvShort, 0x12),
                op("recvInt after 2 of 4 bytes", NativeTransport::recvInt, 0x00, 0x00),
                op("recvLong after 7 of 8 bytes", NativeTransport::recvLong, 1, 2, 3, 4, 5, 6, 7),
                op("recvReal after 3 of 8 bytes", NativeTransport::recvReal, 0, 0, 0),
                op("recvHandle after the high half", NativeTransport::recvHandle, 0, 0, 0, 1),
                op("recvString after half the count", NativeTransport::recvString, 0x00),
                op("recvString after 2 of 5 bytes", NativeTransport::recvString, 0x00, 0x05, 0x61, 0x62),
                op("recvOptInt after the flag", NativeTransport::recvOptInt, 0x00),
                op("recvOptString after 1 of 3 bytes", NativeTransport::recvOptString, 0x00, 0x00, 0x03, 0x61)));
    }

    @ParameterizedTest(name = "[{0}] {1}")
    @MethodSource("receives")
    void receiveAfterThePeerClosedThrows(Role role, Op c) throws Exception {
        try (RawLink link = RawLink.open(role)) {
            link.write(c.before());
            link.peer.close();
            assertFails("xportXConnectionClosed", () -> c.action().run(link.transport));
        }
    }

    // ---- the transport is closed ----

    static Stream<Op> instanceNatives() {
        Object o = new Object();
        return Stream.of(
                op("waitForConnection", NativeTransport::waitForConnection),
                op("getPort", NativeTransport::getPort),
                op("closeConnection", NativeTransport::closeConnection),
                op("obtainProxyPtr", t -> t.obtainProxyPtr(o, 1)),
                op("sendCall", NativeTransport::sendCall),
                op("sendReturn", NativeTransport::sendReturn),
                op("sendException", NativeTransport::sendException),
                op("sendNativeCall", NativeTransport::sendNativeCall),
                op("sendFlush", NativeTransport::sendFlush),
                op("sendBool", t -> t.sendBool(true)),
                op("sendByte", t -> t.sendByte((byte) 1)),
                op("sendShort", t -> t.sendShort((short) 1)),
                op("sendInt", t -> t.sendInt(1)),
                op("sendLong", t -> t.sendLong(1)),
                op("sendReal", t -> t.sendReal(1)),
                op("sendString", t -> t.sendString("x")),
                op("sendString(null)", t -> t.sendString(null)),
                op("sendHandle", t -> t.sendHandle(1)),
                op("sendClientObject", t -> t.sendClientObject(o)),
                op("recvMessage", NativeTransport::recvMessage),
                op("recvBool", NativeTransport::recvBool),
                op("recvByte", NativeTransport::recvByte),
                op("recvShort", NativeTransport::recvShort),
                op("recvInt", NativeTransport::recvInt),
                op("recvLong", NativeTransport::recvLong),
                op("recvReal", NativeTransport::recvReal),
                op("recvString", NativeTransport::recvString),
                op("recvHandle", NativeTransport::recvHandle),
                op("recvClientObject", NativeTransport::recvClientObject),
                op("sendOptBool", t -> t.sendOptBool(Boolean.TRUE)),
                op("sendOptBool(null)", t -> t.sendOptBool(null)),
                op("sendOptByte", t -> t.sendOptByte((byte) 1)),
                op("sendOptShort", t -> t.sendOptShort((short) 1)),
                op("sendOptInt", t -> t.sendOptInt(1)),
                op("sendOptReal", t -> t.sendOptReal(1.0)),
                op("sendOptString", t -> t.sendOptString("x")),
                op("sendOptString(null)", t -> t.sendOptString(null)),
                op("recvOptBool", NativeTransport::recvOptBool),
                op("recvOptByte", NativeTransport::recvOptByte),
                op("recvOptShort", NativeTransport::recvOptShort),
                op("recvOptInt", NativeTransport::recvOptInt),
                op("recvOptReal", NativeTransport::recvOptReal),
                op("recvOptString", NativeTransport::recvOptString));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("instanceNatives")
    void everyNativeAfterCloseThrows(Op c) throws Exception {
        try (RawLink link = RawLink.open(Role.CLIENT)) {
            link.transport.close();
            assertFails("xportXNotConnected", () -> c.action().run(link.transport));
            assertDoesNotThrow(link.transport::close);
        }
    }

    @Test
    void nullHostIsRefused() throws Exception {
        try (ServerSocket listener = new ServerSocket(0, 50, RawLink.LOOPBACK)) {
            assertFails("zunjavaXNullArgument", () -> NativeTransport.nativeOpenConnection(null, listener.getLocalPort()));
        }
    }

    // ---- the connect deadline, in a child JVM for its environment ----

    static Stream<Arguments> connectTimeouts() {
        return Stream.of(
                Arguments.of("0.3 s, nothing listens", "0.3", false,
                        "failed: com.orv.zunjava.TransportException: C++ exception occurred: xportXTimeout"),
                Arguments.of("junk gives the default, a server listens", "junk", true, "connected"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("connectTimeouts")
    void connectTimeoutComesFromTheEnvironment(String label, String timeout, boolean listening, String expected)
            throws Exception {
        // A port nothing listens on is held by a socket bound to it and not
        // listening, so that no test running beside this one can take it.
        try (Socket refusing = new Socket();
             ServerSocket listener = listening ? new ServerSocket(0, 50, RawLink.LOOPBACK) : null) {
            int port;
            if (listening) {
                port = listener.getLocalPort();
            } else {
                refusing.bind(new InetSocketAddress(RawLink.LOOPBACK, 0));
                port = refusing.getLocalPort();
            }
            String out = NativeProbe.runChild(
                    List.of("-Djava.library.path=" + System.getProperty("java.library.path")),
                    Map.of("TVR_JAVA_CONNECT_TIMEOUT", timeout),
                    "connect", "127.0.0.1", Integer.toString(port));
            assertTrue(out.contains(expected), out);
            assertFalse(out.contains("WARNING"), out);
        }
    }
}
