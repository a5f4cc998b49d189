package com.orv.zunjava;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.math.BigDecimal;
import java.math.MathContext;
import java.math.RoundingMode;
import java.nio.charset.StandardCharsets;

/**
 * The wire trace of {@link javaTransport}: one line on standard error per
 * operation, the native library's line byte for byte, when the environment
 * variable {@code DUMPIT} exists. Call the writers only when {@link #ON};
 * each writes its pieces, then a newline, then flushes.
 */
final class Trace {
    /** The trace switch. */
    static final boolean ON = System.getenv("DUMPIT") != null;

    private static final MathContext SIX_DIGITS = new MathContext(6, RoundingMode.HALF_EVEN);

    private Trace() {}

    /** "op" */
    static void name(String op) {
        line(op);
    }

    // "op (value)": sends of booleans, bytes, integers and reals.

    static void sendBool(String op, int v) {
        line(op, " (", boolText(v), ")");
    }

    static void sendByte(String op, byte v) {
        line(op, " (", new byte[] {v}, ")");
    }

    static void sendNumber(String op, long v) {
        line(op, " (", Long.toString(v), ")");
    }

    static void sendReal(String op, double v) {
        line(op, " (", formatReal(v), ")");
    }

    /** "sendString (\"text\")" */
    static void sendString(byte[] text) {
        line("sendString (\"", text, "\")");
    }

    /** "sendHandle ( MSW = hi LSW = lo)" */
    static void sendHandle(long v) {
        line("sendHandle (", halves(v), ")");
    }

    /** "op (nil)": an optional send of nil. */
    static void sendNil(String op) {
        line(op, " (nil)");
    }

    /** "sendOptString (text)", without quotes. */
    static void sendOptString(byte[] text) {
        line("sendOptString (", text, ")");
    }

    // "op: value": receives.

    static void recvBool(String op, int v) {
        line(op, ": ", boolText(v));
    }

    static void recvByte(String op, byte v) {
        line(op, ": ", new byte[] {v});
    }

    static void recvNumber(String op, long v) {
        line(op, ": ", Long.toString(v));
    }

    static void recvReal(String op, double v) {
        line(op, ": ", formatReal(v));
    }

    /** "recvString: \"text\"" */
    static void recvString(byte[] text) {
        line("recvString: \"", text, "\"");
    }

    /** "recvHandle:  MSW = hi LSW = lo" */
    static void recvHandle(long v) {
        line("recvHandle: ", halves(v));
    }

    /**
     * "server-side connection: refused a peer of user nobody; only root may
     * connect": a local server closed a peer of another user. The names are
     * the user database's bytes, or the user id where it has no name.
     */
    static void refusedPeer(byte[] peerUser, byte[] ownUser) {
        line("server-side connection: refused a peer of user ", peerUser, "; only ", ownUser, " may connect");
    }

    /** Writes one line of pieces (ASCII text, or raw bytes) to standard error. */
    private static void line(Object... pieces) {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        for (Object p : pieces) {
            line.writeBytes(p instanceof byte[] ? (byte[]) p : ((String) p).getBytes(StandardCharsets.ISO_8859_1));
        }
        line.write('\n');
        PrintStream err = System.err;
        err.write(line.toByteArray(), 0, line.size());
        err.flush();
    }

    private static String boolText(int v) {
        return v != 0 ? "true" : "false";
    }

    /** " MSW = hi LSW = lo", the two halves in lowercase hexadecimal. */
    private static String halves(long v) {
        return " MSW = " + Integer.toHexString((int) (v >>> 32)) + " LSW = " + Integer.toHexString((int) v);
    }

    /**
     * A double as a C++ stream writes it by default, printf's %g: six
     * significant digits, trailing zeros dropped, the exponent form (at least
     * two exponent digits) below 1e-4 and from 1e6 on; "inf", "nan", and
     * "-nan" for a NaN with its sign bit set.
     */
    static String formatReal(double v) {
        boolean negative = (Double.doubleToRawLongBits(v) & Long.MIN_VALUE) != 0;
        String sign = negative ? "-" : "";
        if (Double.isNaN(v)) {
            return sign + "nan";
        }
        if (Double.isInfinite(v)) {
            return sign + "inf";
        }
        if (v == 0) {
            return sign + "0";
        }
        // Exact binary value, rounded half to even as printf rounds it.
        BigDecimal d = new BigDecimal(Math.abs(v)).round(SIX_DIGITS);
        int exponent = d.precision() - d.scale() - 1;
        if (exponent >= -4 && exponent < 6) {
            return sign + d.stripTrailingZeros().toPlainString();
        }
        String digits = d.unscaledValue().toString().replaceFirst("0+$", "");
        StringBuilder s = new StringBuilder(sign).append(digits.charAt(0));
        if (digits.length() > 1) {
            s.append('.').append(digits, 1, digits.length());
        }
        s.append('e').append(exponent < 0 ? '-' : '+');
        int e = Math.abs(exponent);
        if (e < 10) {
            s.append('0');
        }
        return s.append(e).toString();
    }
}
