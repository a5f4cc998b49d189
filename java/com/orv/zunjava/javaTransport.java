package com.orv.zunjava;

/**
 * Turns Java objects into the 64-bit handles that travel to a peer, and
 * handles back into objects.
 */
public final class javaTransport {
    static {
        NativeLoader.load();
    }

    private javaTransport() {}

    /**
     * A new JNI global reference to {@code obj}, as a handle; 0 for null.
     * The reference keeps the object alive until the process ends.
     */
    public static native long objectToGlobalRef(Object obj);

    /**
     * The object a handle made by {@link #objectToGlobalRef} (or sent by
     * {@link NativeTransport#sendClientObject}) stands for; null for 0.
     *
     * @throws TransportException for a value this process never issued
     */
    public static native Object globalRefToObject(long handle);
}
