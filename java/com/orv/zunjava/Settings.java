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

    private static final long DEFAULT_CONNECT_TIMEOUT_MICROS = 60_000_000L;
    private static final String DEFAULT_LISTEN_ADDRESS = "127.0.0.1";
    /** A timeout at or beyond this many seconds has no limit. */
    private static final double INFINITE_SECONDS = 2147483647.0;

    // Blanks as C's isspace knows them, an optional sign, digits with an
    // optional fraction (at least one digit), and an exponent only when it
    // has digits.
    private static final Pattern LEADING_NUMBER =
            Pattern.compile("[ \\t\\n\\x0B\\f\\r]*([+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");

    private Settings() {}

    /** A client's connect timeout, in microseconds, as the environment sets it now. */
    static long connectTimeoutMicros() {
        return connectTimeoutMicros(System.getenv(CONNECT_TIMEOUT_VARIABLE));
    }

    /**
     * The connect timeout that a value of TVR_JAVA_CONNECT_TIMEOUT gives, in
     * microseconds; {@link Deadline#NO_LIMIT} for no limit. Null (unset) or
     * a text that does not start with a decimal number gives 60 s; a number
     * of 0 or less no limit; text after the number is ignored.
     */
    static long connectTimeoutMicros(String text) {
        if (text == null) {
            return DEFAULT_CONNECT_TIMEOUT_MICROS;
        }
        Matcher m = LEADING_NUMBER.matcher(text);
        if (!m.lookingAt()) {
            return DEFAULT_CONNECT_TIMEOUT_MICROS;
        }
        double seconds = Double.parseDouble(m.group(1));
        if (seconds <= 0 || seconds >= INFINITE_SECONDS) {
            return Deadline.NO_LIMIT;
        }
        double whole = Math.floor(seconds);
        return (long) whole * 1_000_000L + Math.round((seconds - whole) * 1e6);
    }

    /**
     * The text of the local address a server listens on, as the environment
     * sets it now: 127.0.0.1 when TVR_JAVA_LISTEN_ADDRESS is unset or empty.
     * It must be numeric ({@link NumericAddress#parse}).
     */
    static String listenAddress() {
        String where = System.getenv(LISTEN_ADDRESS_VARIABLE);
        return where == null || where.isEmpty() ? DEFAULT_LISTEN_ADDRESS : where;
    }
}
