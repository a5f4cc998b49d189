/**
 * One end of a connection to a peer that speaks the typed message protocol,
 * over TCP or a local socket.
 *
 * <ul>
 * <li>{@link com.orv.zunjava.Transport}: what every transport does, the same
 *     on both: a message's kind, its values and the flush; receives; close;
 *     the rules for threads.</li>
 * <li>{@link com.orv.zunjava.Transports}: opens a transport of the kind this
 *     JVM can have, and says which one and why.</li>
 * <li>{@link com.orv.zunjava.NativeTransport}: on the native library
 *     {@code libzunjava.so}, which the jar carries for linux-amd64 and
 *     linux-aarch64.</li>
 * <li>{@link com.orv.zunjava.javaTransport}: the same bytes on the wire,
 *     the same trace and the same failures, in Java alone.</li>
 * <li>{@link com.orv.zunjava.TransportException}: every failure, unchecked;
 *     one subclass per kind ({@link com.orv.zunjava.ConnectionClosedException},
 *     {@link com.orv.zunjava.TransportTimeoutException}, ...).</li>
 * </ul>
 */
package com.orv.zunjava;
