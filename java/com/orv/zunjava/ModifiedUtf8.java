package com.orv.zunjava;

import java.nio.charset.StandardCharsets;

/**
 * Modified UTF-8, the encoding of strings on the wire: as
 * DataOutputStream.writeUTF writes it (U+0000 as C0 80, a supplementary
 * character as its two surrogates, three bytes each), and read back with the
 * repairs the native library makes.
 */
final class ModifiedUtf8 {
    private ModifiedUtf8() {}

    /** How many bytes {@link #encode} makes of s. */
    static long length(String s) {
        long n = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            n += c >= 0x01 && c <= 0x7F ? 1 : c <= 0x7FF ? 2 : 3;
        }
        return n;
    }

    /** The modified UTF-8 bytes of s. */
    static byte[] encode(String s) {
        byte[] b = new byte[(int) Math.min(Integer.MAX_VALUE - 8, length(s))];
        int j = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c >= 0x01 && c <= 0x7F) {
                b[j++] = (byte) c;
            } else if (c <= 0x7FF) {
                b[j++] = (byte) (0xC0 | (c >> 6));
                b[j++] = (byte) (0x80 | (c & 0x3F));
            } else {
                b[j++] = (byte) (0xE0 | (c >> 12));
                b[j++] = (byte) (0x80 | ((c >> 6) & 0x3F));
                b[j++] = (byte) (0x80 | (c & 0x3F));
            }
        }
        return b;
    }

    /**
     * The text of received bytes, repaired where they are not valid
     * modified UTF-8: a standard 4-byte UTF-8 sequence becomes its
     * character, any other malformed byte U+FFFD. The native library repairs
     * the same way.
     */
    static String decode(byte[] b, int off, int length) {
        int n = off + length;
        int ascii = off;
        while (ascii < n && b[ascii] >= 0x01) {
            ascii++;
        }
        if (ascii == n) {
            return new String(b, off, length, StandardCharsets.ISO_8859_1);
        }
        StringBuilder s = new StringBuilder(length);
        s.append(new String(b, off, ascii - off, StandardCharsets.ISO_8859_1));
        int i = ascii;
        while (i < n) {
            int c = b[i] & 0xFF;
            int left = n - i;
            if (c >= 0x01 && c <= 0x7F) {
                s.append((char) c);
                i += 1;
            } else if (c == 0xC0 && left >= 2 && (b[i + 1] & 0xFF) == 0x80) {
                s.append('\0');
                i += 2;
            } else if (c >= 0xC2 && c <= 0xDF && left >= 2 && isContinuation(b[i + 1])) {
                s.append((char) ((c & 0x1F) << 6 | (b[i + 1] & 0x3F)));
                i += 2;
            } else if (c >= 0xE0 && c <= 0xEF && left >= 3 && isContinuation(b[i + 1]) && isContinuation(b[i + 2])
                    && !(c == 0xE0 && (b[i + 1] & 0xFF) < 0xA0)) {
                // Surrogates (ED A0..BF) are allowed: that is how modified UTF-8 carries them.
                s.append((char) ((c & 0x0F) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F)));
                i += 3;
            } else {
                int cp = fourByteSequence(b, i, n);
                if (cp != 0) {
                    s.appendCodePoint(cp);
                    i += 4;
                } else {
                    s.append(c == 0 ? '\0' : '\uFFFD');
                    i += 1;
                }
            }
        }
        return s.toString();
    }

    private static boolean isContinuation(byte b) {
        return (b & 0xC0) == 0x80;
    }

    /** The code point of a standard 4-byte UTF-8 sequence at b[i], or 0 if there is none. */
    private static int fourByteSequence(byte[] b, int i, int n) {
        int c = b[i] & 0xFF;
        if (n - i < 4 || c < 0xF0 || c > 0xF4) {
            return 0;
        }
        if (!isContinuation(b[i + 1]) || !isContinuation(b[i + 2]) || !isContinuation(b[i + 3])) {
            return 0;
        }
        int cp = (c & 0x07) << 18 | (b[i + 1] & 0x3F) << 12 | (b[i + 2] & 0x3F) << 6 | (b[i + 3] & 0x3F);
        return cp >= 0x10000 && cp <= 0x10FFFF ? cp : 0;
    }
}
