package com.orv.zunjava;

import java.util.concurrent.TimeUnit;

/**
 * The loop that waits for a connect or an accept: attempts, spaced out by
 * growing pauses, until one succeeds or the deadline has passed.
 */
final class Deadline {
    /** A timeout that never passes. */
    static final long NO_LIMIT = -1;

    /**
     * Seconds that stand for no limit: a receive timeout of this many or
     * more has none, and reads back as 0, as the native library has it.
     */
    static final double NO_LIMIT_SECONDS = 1e126;

    /**
     * The native library counts a span's whole seconds in 32 bits, and a
     * span of 2147483647 seconds or more (about 68 years) never ends there;
     * nor here, so that a timeout or spin of so many seconds has no limit on
     * either transport, whatever it reads back as.
     */
    private static final double ENDLESS_SECONDS = Integer.MAX_VALUE;

    private static final long FIRST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(1);
    private static final long LONGEST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(20);

    private Deadline() {}

    /** Whether a span of so many seconds never ends (infinity included). */
    static boolean isEndless(double seconds) {
        return seconds >= ENDLESS_SECONDS;
    }

    /** One try of a wait, given the time left until the deadline; true when done. */
    interface Attempt {
        /**
         * @param leftNanos the time the attempt may take, at least 1:
         *     what is left until the deadline; {@link #NO_LIMIT} for none
         */
        boolean run(long leftNanos);
    }

    /**
     * Makes attempts until one succeeds (true), or one has failed with the
     * deadline passed (false; a negative timeout has none). Each attempt may
     * take what is left until the deadline. Attempts that fail quickly (a
     * refused connect, a failed look-up) are spaced by a pause that starts
     * at 1 ms and doubles up to 20 ms, never past the deadline; when less
     * than a pause would be left after the pause, the wait ends at the
     * deadline instead, so that every attempt has at least a pause's time.
     */
    static boolean retry(Attempt attempt, long timeoutMicros) {
        boolean finite = timeoutMicros >= 0;
        long passStart = System.nanoTime();
        long deadline = passStart + TimeUnit.MICROSECONDS.toNanos(Math.max(timeoutMicros, 0));
        long pause = FIRST_PAUSE_NANOS;
        boolean interrupted = false;
        try {
            for (;;) {
                if (attempt.run(finite ? Math.max(1, deadline - passStart) : NO_LIMIT)) {
                    return true;
                }
                long now = System.nanoTime();
                if (finite && deadline - now <= 0) {
                    return false;
                }
                // An attempt that failed well within its wait (a refused
                // connect) would be repeated back to back until the
                // deadline: space such attempts out. Without a deadline any
                // failure came early.
                if (!finite || pause > now - passStart) {
                    long left = deadline - now;
                    if (finite && left - pause < pause) {
                        // An attempt after the pause would have less time than
                        // the pause itself, too little to tell anything (a
                        // look-up could not answer in it): the last attempt
                        // was this one.
                        interrupted |= sleep(left);
                        return false;
                    }
                    interrupted |= sleep(pause);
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
