package com.orv.zunjava;

import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What {@link javaTransport} takes from the environment, read at each open
 * and read as the native library reads it.
 */
final class Settings {
    /** The variable that sets a client's connect timeout, in seconds. */
    static final String CONNECT_TIMEOUT_VARIABLE = "TVR_JAVA_CONNECT_TIMEOUT";
    /** The variable that names the local address a server listens on. */
    static final String LISTEN_ADDRESS_VARIABLE = "TVR_JAVA_LISTEN_ADDRESS";

    private static final double DEFAULT_CONNECT_TIMEOUT_SECONDS = 60;
    private static final String DEFAULT_LISTEN_ADDRESS = "127.0.0.1";

    // Blanks as C's isspace knows them, an optional sign, digits with an
    // optional fraction (at least one digit), and an exponent only when it
    // has digits.
    private static final Pattern LEADING_NUMBER =
            Pattern.compile("[ \\t\\n\\x0B\\f\\r]*([+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");

    private Settings() {}

    /**
     * A client's connect timeout in seconds, as the environment sets it now.
     * A text that gives no number leaves the default, and with the trace on
     * one line says so, as the native library's does.
     */
    static double connectTimeoutSeconds() {
        String text = System.getenv(CONNECT_TIMEOUT_VARIABLE);
        if (Trace.ON && text != null && !LEADING_NUMBER.matcher(text).lookingAt()) {
            Trace.unreadTimeout(CONNECT_TIMEOUT_VARIABLE, text, DEFAULT_CONNECT_TIMEOUT_SECONDS);
        }
        return connectTimeoutSeconds(text);
    }

    /**
     * The connect timeout in seconds that a value of TVR_JAVA_CONNECT_TIMEOUT
     * gives, as it gives it, for the timeout's detail to print: null (unset)
     * or a text that does not start with a decimal number gives 60; text
     * after the number is ignored. 0 or less means no limit.
     */
    static double connectTimeoutSeconds(String text) {
        if (text == null) {
            return DEFAULT_CONNECT_TIMEOUT_SECONDS;
        }
        Matcher m = LEADING_NUMBER.matcher(text);
        return m.lookingAt() ? Double.parseDouble(m.group(1)) : DEFAULT_CONNECT_TIMEOUT_SECONDS;
    }

    /**
     * A connect timeout of so many seconds in microseconds, rounded as the
     * native library rounds it; {@link Deadline#NO_LIMIT} for no limit (0 or
     * less, or endless).
     */
    static long connectTimeoutMicros(double seconds) {
        if (seconds <= 0 || Deadline.isEndless(seconds)) {
            return Deadline.NO_LIMIT;
        }
        double whole = Math.floor(seconds);
        return (long) whole * 1_000_000L + Math.round((seconds - whole) * 1e6);
    }

    /** The connect timeout that a value of TVR_JAVA_CONNECT_TIMEOUT gives, in microseconds. */
    static long connectTimeoutMicros(String text) {
        return connectTimeoutMicros(connectTimeoutSeconds(text));
    }

    /**
     * The text of the local address a server listens on, as the environment
     * sets it now: a numeric address or a host name, taken as
     * {@link javaTransport#openServer} takes it; "" when
     * TVR_JAVA_LISTEN_ADDRESS is unset or empty, for 127.0.0.1.
     */
    static String listenAddress() {
        String where = System.getenv(LISTEN_ADDRESS_VARIABLE);
        return where == null ? "" : where;
    }

    /** Where a server listens when it is given "" as its address. */
    static String listenAddressOr(String address) {
        return address.isEmpty() ? DEFAULT_LISTEN_ADDRESS : address;
    }
}
