package com.orv.zunjava;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * One call at a time into a transport, and a close from any thread at any
 * time. A call enters and leaves with try-with-resources:
 *
 * <pre>{@code
 * try (var c = gate.enter("sendInt")) {
 *     ...
 * }
 * }</pre>
 *
 * <p>{@link #enter} answers the gate itself, so a call allocates nothing.
 * A call entering while another thread's call is inside throws
 * xportXConcurrentUse, and one entering once the gate is shut throws
 * xportXNotConnected; either touches nothing and needs no leave.
 *
 * <p>A call enters by setting busy from 0 to 1, one compare-and-set, then
 * reads closing; it leaves by a release store of 0. {@link #shut} sets
 * closing, then reads busy. All four are sequentially consistent, so at
 * least one side sees the other: a call that missed the shut is waited for
 * ({@link #awaitNoCall}), and one that comes after it sees it and leaves at
 * once.
 */
final class Gate implements AutoCloseable {
    /** The longest pause of a close waiting for the call inside to leave. */
    private static final long LONGEST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(1);

    private static final VarHandle BUSY;
    private static final VarHandle CLOSING;

    static {
        try {
            MethodHandles.Lookup lookup = MethodHandles.lookup();
            BUSY = lookup.findVarHandle(Gate.class, "busy", int.class);
            CLOSING = lookup.findVarHandle(Gate.class, "closing", boolean.class);
        } catch (ReflectiveOperationException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    /** 1 while a call is inside; used only through BUSY. */
    @SuppressWarnings("unused")
    private int busy;
    /** Set once, by the first shut. */
    private volatile boolean closing;

    /**
     * Enters the call named label, for one thread; closing the answer
     * leaves. label names the call in the failures.
     *
     * @throws TransportException xportXConcurrentUse while another call is
     *     inside, xportXNotConnected once shut
     */
    Gate enter(String label) {
        if (!BUSY.compareAndSet(this, 0, 1)) {
            throw Failures.concurrentUse(label);
        }
        if (closing) {
            BUSY.setRelease(this, 0);
            throw Failures.notConnected(label, Failures.CLOSED);
        }
        return this;
    }

    /** Leaves the call that entered: once for each {@link #enter} that answered. */
    @Override
    public void close() {
        BUSY.setRelease(this, 0);
    }

    /** Whether the gate is shut: the calls that need no entry refuse then. */
    boolean isShut() {
        return closing;
    }

    /**
     * Shuts the gate, from any thread: no call enters from now on. True for
     * the one caller that shut it; false when it was shut already.
     */
    boolean shut() {
        return CLOSING.compareAndSet(this, false, true);
    }

    /** After {@link #shut}: whether a call is inside, which the closer must end and wait for. */
    boolean callInside() {
        return (int) BUSY.getVolatile(this) != 0;
    }

    /** After {@link #shut}: waits until the call inside has left. */
    void awaitNoCall() {
        long pause = 1_000;
        while ((int) BUSY.getAcquire(this) != 0) {
            LockSupport.parkNanos(pause);
            pause = Math.min(pause + pause, LONGEST_PAUSE_NANOS);
        }
    }
}
