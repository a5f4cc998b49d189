package com.orv.zunjava;

import java.math.BigInteger;
import java.net.InetAddress;
import java.net.UnknownHostException;
import java.util.regex.Pattern;

/**
 * Numeric addresses, read as the C library reads the address of a listening
 * socket. A listening address is never looked up.
 */
final class NumericAddress {
    /** One number of an IPv4 text as strtoul reads it in base 0: hexadecimal, octal or decimal. */
    private static final Pattern INET_ATON_PART = Pattern.compile("0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*");

    /** One part of a dotted-quad decimal address, without a leading zero (inet_aton checks its range). */
    private static final Pattern DECIMAL_PART = Pattern.compile("0|[1-9][0-9]{0,2}");

    private NumericAddress() {}

    /**
     * Whether a host text is an IPv4 address in one of the legacy forms
     * that inet_aton reads but that are not dotted-quad decimal: a
     * hexadecimal part ("0x7f.0.0.1"), an octal one with a leading zero
     * ("0177.0.0.1", "127.0.0.01"), fewer than four parts ("127.1",
     * "2130706433"). Resolvers disagree on them, and they are a common way
     * to slip an address past a check: a connect refuses them.
     */
    static boolean isLegacyIpv4(String text) {
        if (text.indexOf(':') >= 0 || inetAton(text) == null) {
            return false;
        }
        String[] parts = text.split("\\.", -1);
        if (parts.length != 4) {
            return true;
        }
        for (String p : parts) {
            if (!DECIMAL_PART.matcher(p).matches()) {
                return true;
            }
        }
        return false;
    }

    /**
     * The address a numeric text names: IPv4 in any form inet_aton takes
     * ("127.0.0.1", "127.1", "0x7f.0.0.1"), or an IPv6 literal. Null for
     * anything else, host names included.
     */
    static InetAddress parse(String text) {
        try {
            if (text.indexOf(':') >= 0) {
                // Java parses a text starting with a hex digit or ':' as a literal, without a lookup.
                char first = text.charAt(0);
                if (first != ':' && Character.digit(first, 16) < 0) {
                    return null;
                }
                return InetAddress.getByName(text);
            }
            byte[] v4 = inetAton(text);
            return v4 == null ? null : InetAddress.getByAddress(v4);
        } catch (UnknownHostException e) {
            return null;
        }
    }

    /** inet_aton's reading of the whole text: one to four numbers, the last filling the remaining bytes. */
    private static byte[] inetAton(String text) {
        String[] parts = text.split("\\.", -1);
        if (parts.length > 4) {
            return null;
        }
        long[] values = new long[parts.length];
        for (int i = 0; i < parts.length; i++) {
            String p = parts[i];
            if (!INET_ATON_PART.matcher(p).matches()) {
                return null;
            }
            BigInteger v;
            if (p.length() > 1 && (p.charAt(1) == 'x' || p.charAt(1) == 'X')) {
                v = new BigInteger(p.substring(2), 16);
            } else if (p.length() > 1 && p.charAt(0) == '0') {
                v = new BigInteger(p.substring(1), 8);
            } else {
                v = new BigInteger(p);
            }
            if (v.bitLength() > 32) {
                return null;
            }
            values[i] = v.longValue();
        }
        int last = parts.length - 1;
        long address = 0;
        for (int i = 0; i < last; i++) {
            if (values[i] > 0xFF) {
                return null;
            }
            address |= values[i] << (24 - 8 * i);
        }
        long lastMax = 0xFFFFFFFFL >>> (8 * last);
        if (values[last] > lastMax) {
            return null;
        }
        address |= values[last];
        return new byte[] {(byte) (address >> 24), (byte) (address >> 16), (byte) (address >> 8), (byte) address};
    }
}
