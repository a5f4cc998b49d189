package com.orv.zunjava.bench;

/**
 * Natives that do nothing, from {@code libzunbench.so}: the cost of a JNI
 * call itself, which no transport native can go below; and probes, natives
 * that each use one JNI service, to tell what the transport natives' JNI
 * work costs.
 *
 * <p>Loaded from the file the system property {@code zunbench.library}
 * names, else {@code zunbench} from {@code java.library.path}.
 */
final class EmptyNative {
    static {
        loadLibrary();
    }

    /** Loads {@code libzunbench.so}, which holds {@link RawSocket}'s natives too; again, it does nothing. */
    static void loadLibrary() {
        String explicit = System.getProperty("zunbench.library");
        if (explicit != null) {
            System.load(java.nio.file.Path.of(explicit).toAbsolutePath().toString());
        } else {
            System.loadLibrary("zunbench");
        }
    }

    /** Read by {@link #readPtr}, as NativeTransport's natives read theirs. */
    @SuppressWarnings("unused")
    private long ptr;

    EmptyNative(long ptr) {
        this.ptr = ptr;
    }

    static native void staticEmpty();

    native void instanceEmpty();

    /** Answers {@code ptr}, read through GetLongField. */
    native long readPtr();

    // Probes: one JNI service each, as a transport native would use it.

    /** {@code box.intValue()} through CallIntMethod. */
    native int unboxByCall(Integer box);

    /** {@code box}'s value through GetIntField. */
    native int unboxByField(Integer box);

    /** {@code new Integer(v)} through NewObject. */
    native Integer boxByNewObject(int v);

    /** The modified UTF-8 length of s, through GetStringUTFChars and its release. */
    native int utfChars(String s);

    /** The same bytes through GetStringUTFRegion into a stack buffer. */
    native int utfRegion(String s);

    /** A 16-byte ASCII string through NewStringUTF. */
    native String newStringUtf();

    /** b's length, its bytes taken through GetByteArrayRegion into a stack buffer. */
    native int bytesRegion(byte[] b);

    /** 16 ASCII bytes in a new array, through NewByteArray and SetByteArrayRegion. */
    native byte[] newBytes();
}
