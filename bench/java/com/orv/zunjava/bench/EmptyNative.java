package com.orv.zunjava.bench;

/**
 * Natives that do nothing, from {@code libzunbench.so}: the cost of a JNI
 * call itself, which no transport native can go below.
 *
 * <p>Loaded from the file the system property {@code zunbench.library}
 * names, else {@code zunbench} from {@code java.library.path}.
 */
final class EmptyNative {
    static {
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
}
