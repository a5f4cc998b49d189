package com.orv.zunjava;

import java.util.concurrent.TimeUnit;

/**
 * The loop that waits for a connect or an accept: attempts, spaced out by
 * growing pauses, until one succeeds or the deadline has passed.
 */
final class Deadline {
    /** A timeout that never passes. */
    static final long NO_LIMIT = -1;

    private static final long FIRST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(1);
    private static final long LONGEST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(20);

    private Deadline() {}

    /** One try of a wait, given the time it may take (negative: no limit); true when done. */
    interface Attempt {
        boolean run(long waitMicros);
    }

    /**
     * Makes attempts until one succeeds, throwing xportXTimeout once one has
     * failed with the deadline passed (a negative timeout has none). Attempts
     * that fail quickly are spaced by a pause that starts at 1 ms and doubles
     * up to 20 ms, never past the deadline.
     */
    static void retry(Attempt attempt, long timeoutMicros) {
        boolean finite = timeoutMicros >= 0;
        long passStart = System.nanoTime();
        long deadline = passStart + TimeUnit.MICROSECONDS.toNanos(Math.max(timeoutMicros, 0));
        long pause = FIRST_PAUSE_NANOS;
        boolean interrupted = false;
        try {
            for (;;) {
                if (attempt.run(timeoutMicros)) {
                    return;
                }
                long now = System.nanoTime();
                if (finite && deadline - now <= 0) {
                    throw Failures.timeout();
                }
                // An attempt that failed well within its wait (a refused
                // connect) would be repeated back to back until the
                // deadline: space such attempts out. Without a deadline any
                // failure came early.
                if (!finite || pause > now - passStart) {
                    interrupted |= sleep(finite ? Math.min(pause, deadline - now) : pause);
                    pause = Math.min(pause + pause, LONGEST_PAUSE_NANOS);
                    now = System.nanoTime();
                }
                passStart = now;
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Sleeps; an interrupt ends the pause and is answered, to be restored by the caller. */
    private static boolean sleep(long nanos) {
        try {
            TimeUnit.NANOSECONDS.sleep(nanos);
            return false;
        } catch (InterruptedException e) {
            return true;
        }
    }
}
