/**
 * The transports of one end of a connection to a peer that speaks the typed
 * message protocol: {@link com.orv.zunjava.NativeTransport} on the native
 * library the jar carries, and {@link com.orv.zunjava.javaTransport} in Java
 * alone, both behind {@link com.orv.zunjava.Transport}.
 *
 * <p>{@code jdk.net} gives {@code javaTransport}'s local servers the peer's
 * credentials, which they check on every connection; it is required so that
 * a module path or a linked image has it without being asked.
 */
module com.orv.zunjava {
    requires jdk.net;

    exports com.orv.zunjava;
}
