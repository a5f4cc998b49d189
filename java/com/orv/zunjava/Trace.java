package com.orv.zunjava;

import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

/**
 * The wire trace of {@link javaTransport}: one line on standard error per
 * operation, the native library's line byte for byte, when the environment
 * variable {@code DUMPIT} exists. Call the writers only when {@link #ON};
 * each writes its line with one write to {@link System#err}, a newline
 * included, then flushes.
 *
 * <p>The writers ask the heap for nothing: a line is made in a buffer of
 * this class, under its lock, so that a receive whose value is taken
 * cannot then fail for want of heap while it writes the value's line, and
 * lines of several threads never mix. A value goes as a send writes it,
 * "op (value)", or as a receive does, "op: value", as the operation's name
 * (send..., recv...) says.
 */
final class Trace {
    /** The trace switch. */
    static final boolean ON = System.getenv("DUMPIT") != null;

    /** The longest line the buffer holds whole: a string's, its 65535 bytes and what goes around them. */
    private static final int LONGEST_LINE = WireBuffer.MAX_STRING_BYTES + 64;
    private static final byte[] HEX = "0123456789abcdef".getBytes(StandardCharsets.ISO_8859_1);

    private static final Object LOCK = new Object();
    /** The line being made, line[0, end); used under LOCK only. */
    private static final byte[] line = new byte[ON ? LONGEST_LINE : 0];
    private static int end;

    private Trace() {}

    /** "op" */
    static void name(String op) {
        synchronized (LOCK) {
            end = 0;
            text(op);
            emit();
        }
    }

    // ---- values: "op (value)" for a send, "op: value" for a receive; op's name says which ----

    /** How a value of a plain type is written: its form. */
    enum Form {
        /** "true" or "false". */
        BOOL,
        /** The byte itself. */
        CHARACTER,
        /** In decimal. */
        NUMBER,
        /** As printf's %g writes it ({@link #formatReal}). */
        REAL
    }

    /**
     * The line of a value of that form, given as bits: a boolean as 0 or
     * not, a byte, short, int or long sign-extended, a double as its raw
     * bits.
     */
    static void value(String op, Form form, long bits) {
        synchronized (LOCK) {
            open(op);
            switch (form) {
                case BOOL:
                    text(bits != 0 ? "true" : "false");
                    break;
                case CHARACTER:
                    put((byte) bits);
                    break;
                case NUMBER:
                    decimal(bits);
                    break;
                default:
                    end = Real.format(line, end, Double.longBitsToDouble(bits));
                    break;
            }
            close(op);
        }
    }

    static void bool(String op, int v) {
        value(op, Form.BOOL, v);
    }

    static void character(String op, byte v) {
        value(op, Form.CHARACTER, v);
    }

    static void number(String op, long v) {
        value(op, Form.NUMBER, v);
    }

    static void real(String op, double v) {
        value(op, Form.REAL, Double.doubleToRawLongBits(v));
    }

    /** "sendOptInt (5)": a present optional, its value as the plain send of its box's type writes it. */
    static void present(String op, Object box) {
        if (box instanceof Boolean) {
            bool(op, (Boolean) box ? 1 : 0);
        } else if (box instanceof Byte) {
            character(op, (Byte) box);
        } else if (box instanceof Double) {
            real(op, (Double) box);
        } else {
            number(op, ((Number) box).longValue());
        }
    }

    /** "sendOptInt (nil)": an optional sent as nil. */
    static void nil(String op) {
        synchronized (LOCK) {
            open(op);
            text("nil");
            close(op);
        }
    }

    /** A handle's two halves in lowercase hexadecimal: "sendHandle ( MSW = hi LSW = lo)". */
    static void handle(String op, long v) {
        synchronized (LOCK) {
            open(op);
            text(" MSW = ");
            hex((int) (v >>> 32));
            text(" LSW = ");
            hex((int) v);
            close(op);
        }
    }

    /** A string's text, b[off, off + n), quoted: "sendString (\"text\")", "recvString: \"text\"". */
    static void string(String op, byte[] b, int off, int n) {
        synchronized (LOCK) {
            open(op);
            put((byte) '"');
            bytes(b, off, n);
            put((byte) '"');
            close(op);
        }
    }

    /** A string's text without quotes, as sendOptString writes it: "sendOptString (text)". */
    static void unquoted(String op, byte[] text) {
        synchronized (LOCK) {
            open(op);
            bytes(text, 0, text.length);
            close(op);
        }
    }

    /**
     * The lines of a[off, off + len), an array of bytes, shorts, ints, longs
     * or doubles, each as the single call op writes it.
     */
    static void range(String op, Object a, int off, int len) {
        Form form = a instanceof byte[] ? Form.CHARACTER : a instanceof double[] ? Form.REAL : Form.NUMBER;
        synchronized (LOCK) {
            for (int i = off; i < off + len; i++) {
                value(op, form, bits(a, i));
            }
        }
    }

    /** Element i of such an array as {@link #value} takes it. */
    private static long bits(Object a, int i) {
        if (a instanceof byte[]) {
            return ((byte[]) a)[i];
        }
        if (a instanceof short[]) {
            return ((short[]) a)[i];
        }
        if (a instanceof int[]) {
            return ((int[]) a)[i];
        }
        if (a instanceof long[]) {
            return ((long[]) a)[i];
        }
        return Double.doubleToRawLongBits(((double[]) a)[i]);
    }

    /**
     * "server-side connection: refused a peer of user nobody; only root may
     * connect": a local server closed a peer of another user. The names are
     * the user database's bytes, or the user id where it has no name.
     */
    static void refusedPeer(byte[] peerUser, byte[] ownUser) {
        synchronized (LOCK) {
            end = 0;
            text("server-side connection: refused a peer of user ");
            bytes(peerUser, 0, peerUser.length);
            text("; only ");
            bytes(ownUser, 0, ownUser.length);
            text(" may connect");
            emit();
        }
    }

    /**
     * "server-side connection: refused a peer whose TLS handshake failed:
     * DETAIL": a TLS server closed a peer and waits on.
     */
    static void refusedTlsPeer(String detail) {
        byte[] text = detail.getBytes(java.nio.charset.StandardCharsets.UTF_8);
        synchronized (LOCK) {
            end = 0;
            text("server-side connection: refused a peer whose TLS handshake failed: ");
            bytes(text, 0, text.length);
            emit();
        }
    }

    /**
     * "connect to server: VARIABLE \"text\" is not a number; the timeout is
     * 60 s": the connect timeout's variable gave no number, and the default
     * stands. The text is written in the bytes the environment held.
     */
    static void unreadTimeout(String variable, String text, double seconds) {
        byte[] held = text.getBytes(LocalSockets.fileNameCharset());
        synchronized (LOCK) {
            end = 0;
            text("connect to server: ");
            text(variable);
            text(" \"");
            bytes(held, 0, held.length);
            text("\" is not a number; the timeout is ");
            text(formatReal(seconds));
            text(" s");
            emit();
        }
    }

    // ---- the line, under LOCK ----

    /** A send's line starts "op (", a receive's "op: ". */
    private static void open(String op) {
        end = 0;
        text(op);
        text(isSend(op) ? " (" : ": ");
    }

    /** A send's line ends with ")". */
    private static void close(String op) {
        if (isSend(op)) {
            put((byte) ')');
        }
        emit();
    }

    private static boolean isSend(String op) {
        return op.startsWith("send");
    }

    /** The newline, then the line goes out in one write. */
    private static void emit() {
        put((byte) '\n');
        PrintStream err = System.err;
        err.write(line, 0, end);
        err.flush();
        end = 0;
    }

    /**
     * One byte of the line. A line longer than the buffer (only a name can
     * be) goes out in several writes.
     */
    private static void put(byte b) {
        if (end == line.length) {
            System.err.write(line, 0, end);
            end = 0;
        }
        line[end++] = b;
    }

    /** ASCII text (each char's low byte). */
    private static void text(String s) {
        for (int i = 0; i < s.length(); i++) {
            put((byte) s.charAt(i));
        }
    }

    private static void bytes(byte[] b, int off, int n) {
        if (n <= line.length - end) {
            System.arraycopy(b, off, line, end, n);
            end += n;
            return;
        }
        for (int i = off; i < off + n; i++) {
            put(b[i]);
        }
    }

    /** v in decimal, as Long.toString writes it. */
    private static void decimal(long v) {
        if (v < 0) {
            put((byte) '-');
        }
        // Digits from the least significant, as negative numbers, so that Long.MIN_VALUE needs no special case.
        long n = v < 0 ? v : -v;
        int start = end;
        do {
            put((byte) ('0' - n % 10));
            n /= 10;
        } while (n != 0);
        reverse(start);
    }

    /** v in lowercase hexadecimal without leading zeros, as Integer.toHexString writes it. */
    private static void hex(int v) {
        int start = end;
        do {
            put(HEX[v & 0xF]);
            v >>>= 4;
        } while (v != 0);
        reverse(start);
    }

    /** Reverses line[start, end): digits written least significant first. */
    private static void reverse(int start) {
        for (int i = start, j = end - 1; i < j; i++, j--) {
            byte t = line[i];
            line[i] = line[j];
            line[j] = t;
        }
    }

    /**
     * A double as a C++ stream writes it by default, printf's %g: six
     * significant digits, trailing zeros dropped, the exponent form (at least
     * two exponent digits) below 1e-4 and from 1e6 on; "inf", "nan", and
     * "-nan" for a NaN with its sign bit set.
     */
    static String formatReal(double v) {
        synchronized (LOCK) {
            byte[] b = new byte[Real.LONGEST];
            return new String(b, 0, Real.format(b, 0, v), StandardCharsets.ISO_8859_1);
        }
    }

    /**
     * printf's %g of a double, rounded as printf rounds it: the exact binary
     * value, to six significant digits, half to even. The exact value is a
     * ratio of two integers of up to about 1100 bits, held in arrays made
     * once; used under LOCK only.
     */
    private static final class Real {
        /** The most bytes a value takes: "-4.94066e-324". */
        static final int LONGEST = 16;
        private static final int DIGITS = 6;
        private static final int LOWEST = 100_000;
        private static final int TOO_MANY = -1;
        private static final int TOO_FEW = -2;
        private static final int[] POWERS_OF_FIVE = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125,
            9765625, 48828125, 244140625, 1220703125};

        // v / 10^scale is numerator / denominator; its six digits come by
        // long division, shifted holding the denominator times a power of two.
        private static final Big numerator = new Big();
        private static final Big denominator = new Big();
        private static final Big shifted = new Big();

        /** Writes v into b from at on; answers where it ends. REQUIRES: LONGEST bytes of room. */
        static int format(byte[] b, int at, double v) {
            if ((Double.doubleToRawLongBits(v) & Long.MIN_VALUE) != 0) {
                b[at++] = '-';
            }
            if (Double.isNaN(v)) {
                return ascii(b, at, "nan");
            }
            if (Double.isInfinite(v)) {
                return ascii(b, at, "inf");
            }
            if (v == 0) {
                b[at++] = '0';
                return at;
            }
            v = Math.abs(v);
            int exponent = (int) Math.floor(Math.log10(v));
            int digits;
            for (;;) {
                // The estimate of the exponent may be one off, near a power of ten.
                digits = sixDigits(v, exponent - (DIGITS - 1));
                if (digits == TOO_MANY) {
                    exponent++;
                } else if (digits == TOO_FEW) {
                    exponent--;
                } else {
                    break;
                }
            }
            if (digits == 10 * LOWEST) {
                // Rounded up to the next power of ten.
                digits = LOWEST;
                exponent++;
            }
            return exponent < -4 || exponent >= DIGITS
                    ? scientific(b, at, digits, exponent)
                    : plain(b, at, digits, exponent);
        }

        /**
         * v / 10^scale rounded half to even, when its whole part has six
         * digits; else TOO_MANY or TOO_FEW.
         */
        private static int sixDigits(double v, int scale) {
            long bits = Double.doubleToRawLongBits(v);
            int biased = (int) (bits >>> 52) & 0x7FF;
            long mantissa = bits & ((1L << 52) - 1);
            int twos;
            if (biased == 0) {
                twos = -1074;
            } else {
                mantissa |= 1L << 52;
                twos = biased - 1075;
            }
            // v / 10^scale = mantissa * 2^twos / (5^scale * 2^scale)
            numerator.set(mantissa);
            denominator.set(1);
            if (scale >= 0) {
                denominator.multiplyByPowerOfFive(scale);
            } else {
                numerator.multiplyByPowerOfFive(-scale);
            }
            int shift = twos - scale;
            if (shift >= 0) {
                numerator.shiftLeft(shift);
            } else {
                denominator.shiftLeft(-shift);
            }
            // The quotient, a bit at a time from 2^23 (more than six digits) down.
            shifted.copy(denominator);
            shifted.shiftLeft(24);
            if (numerator.compareTo(shifted) >= 0) {
                return TOO_MANY;
            }
            int quotient = 0;
            for (int bit = 23; bit >= 0; bit--) {
                shifted.shiftRightOne();
                if (numerator.compareTo(shifted) >= 0) {
                    numerator.subtract(shifted);
                    quotient |= 1 << bit;
                }
            }
            if (quotient >= 10 * LOWEST) {
                return TOO_MANY;
            }
            if (quotient < LOWEST) {
                return TOO_FEW;
            }
            // The remainder against half the denominator: above rounds up, equal rounds to even.
            numerator.shiftLeft(1);
            int half = numerator.compareTo(denominator);
            return half > 0 || half == 0 && (quotient & 1) != 0 ? quotient + 1 : quotient;
        }

        /** d.ddddde+XX, trailing zeros dropped. */
        private static int scientific(byte[] b, int at, int digits, int exponent) {
            int n = significant(digits);
            b[at++] = (byte) ('0' + digit(digits, 0));
            if (n > 1) {
                b[at++] = '.';
                for (int i = 1; i < n; i++) {
                    b[at++] = (byte) ('0' + digit(digits, i));
                }
            }
            b[at++] = 'e';
            b[at++] = (byte) (exponent < 0 ? '-' : '+');
            int e = Math.abs(exponent);
            if (e >= 100) {
                b[at++] = (byte) ('0' + e / 100);
            }
            b[at++] = (byte) ('0' + e / 10 % 10);
            b[at++] = (byte) ('0' + e % 10);
            return at;
        }

        /** The digits with the point where the exponent puts it, trailing zeros (and a bare point) dropped. */
        private static int plain(byte[] b, int at, int digits, int exponent) {
            int n = Math.max(significant(digits), exponent + 1);
            if (exponent < 0) {
                b[at++] = '0';
                b[at++] = '.';
                for (int i = exponent + 1; i < 0; i++) {
                    b[at++] = '0';
                }
                for (int i = 0; i < n; i++) {
                    b[at++] = (byte) ('0' + digit(digits, i));
                }
                return at;
            }
            for (int i = 0; i < n; i++) {
                if (i == exponent + 1) {
                    b[at++] = '.';
                }
                b[at++] = (byte) ('0' + digit(digits, i));
            }
            return at;
        }

        /** How many of the six digits are left once trailing zeros go. */
        private static int significant(int digits) {
            int n = DIGITS;
            while (digits % 10 == 0) {
                digits /= 10;
                n--;
            }
            return n;
        }

        /** Digit i of six, from the most significant. */
        private static int digit(int digits, int i) {
            for (int k = i; k < DIGITS - 1; k++) {
                digits /= 10;
            }
            return digits % 10;
        }

        private static int ascii(byte[] b, int at, String s) {
            for (int i = 0; i < s.length(); i++) {
                b[at++] = (byte) s.charAt(i);
            }
            return at;
        }
    }

    /** A non-negative integer of up to 48 32-bit words, least significant first. */
    private static final class Big {
        private static final long WORD = 0xFFFF_FFFFL;
        private final int[] words = new int[48];
        /** The words in use; words[size - 1] is not 0 (none for 0). */
        private int size;

        void set(long v) {
            size = 0;
            while (v != 0) {
                words[size++] = (int) v;
                v >>>= 32;
            }
        }

        void copy(Big other) {
            System.arraycopy(other.words, 0, words, 0, other.size);
            size = other.size;
        }

        /** this *= f, f below 2^31. */
        void multiply(int f) {
            long carry = 0;
            for (int i = 0; i < size; i++) {
                long p = (words[i] & WORD) * f + carry;
                words[i] = (int) p;
                carry = p >>> 32;
            }
            if (carry != 0) {
                words[size++] = (int) carry;
            }
        }

        void multiplyByPowerOfFive(int e) {
            for (; e >= 13; e -= 13) {
                multiply(Real.POWERS_OF_FIVE[13]);
            }
            multiply(Real.POWERS_OF_FIVE[e]);
        }

        void shiftLeft(int bits) {
            if (size == 0) {
                return;
            }
            int whole = bits >>> 5;
            int part = bits & 31;
            if (part != 0) {
                int top = words[size - 1] >>> (32 - part);
                for (int i = size - 1; i > 0; i--) {
                    words[i] = words[i] << part | words[i - 1] >>> (32 - part);
                }
                words[0] <<= part;
                if (top != 0) {
                    words[size++] = top;
                }
            }
            if (whole != 0) {
                System.arraycopy(words, 0, words, whole, size);
                for (int i = 0; i < whole; i++) {
                    words[i] = 0;
                }
                size += whole;
            }
        }

        void shiftRightOne() {
            for (int i = 0; i < size - 1; i++) {
                words[i] = words[i] >>> 1 | words[i + 1] << 31;
            }
            if (size > 0) {
                words[size - 1] >>>= 1;
                if (words[size - 1] == 0) {
                    size--;
                }
            }
        }

        /** this -= other. REQUIRES: this &gt;= other. */
        void subtract(Big other) {
            long borrow = 0;
            for (int i = 0; i < size; i++) {
                long d = (words[i] & WORD) - (i < other.size ? other.words[i] & WORD : 0) - borrow;
                words[i] = (int) d;
                borrow = d < 0 ? 1 : 0;
            }
            while (size > 0 && words[size - 1] == 0) {
                size--;
            }
        }

        int compareTo(Big other) {
            if (size != other.size) {
                return size < other.size ? -1 : 1;
            }
            for (int i = size - 1; i >= 0; i--) {
                if (words[i] != other.words[i]) {
                    return Integer.compareUnsigned(words[i], other.words[i]);
                }
            }
            return 0;
        }
    }
}
