package com.orv.zunjava;

import java.util.Arrays;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Collectors;

/**
 * A call into a transport made on a thread of its own, so that the test can
 * act on the transport (close it, call into it) while the call is inside.
 */
final class InsideCall {
    /** The call; a call that loops counts each round in progress. */
    interface Call {
        Object run(AtomicLong progress) throws Exception;
    }

    private static final long POLL_MS = 20;
    /** Polls in a row that must find the call blocked, its progress unchanged. */
    private static final int STEADY_POLLS = 3;

    final AtomicLong progress = new AtomicLong();
    private final FutureTask<Object> task;
    private final Thread thread;

    private InsideCall(Call call, String name) {
        task = new FutureTask<>(() -> call.run(progress));
        thread = new Thread(task, name);
        thread.setDaemon(true);
        thread.start();
    }

    static InsideCall start(String name, Call call) {
        return new InsideCall(call, name);
    }

    static InsideCall start(String name, RawLink.Receive call, Transport t) {
        return new InsideCall(progress -> call.run(t), name);
    }

    /**
     * Waits until the thread is blocked in {@code method} of a transport: in
     * a native method of NativeTransport under it (the method itself, or a
     * native it calls), or in socket I/O under javaTransport's, with
     * no progress over a few polls. Fails when that does not happen within
     * the bound.
     */
    void awaitBlocked(String method) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(2 * RawLink.TIMEOUT_MS);
        int steady = 0;
        long seen = -1;
        while (steady < STEADY_POLLS) {
            if (task.isDone()) {
                throw new AssertionError(method + " returned instead of blocking: " + outcome());
            }
            if (System.nanoTime() - deadline > 0) {
                throw new AssertionError(method + " not seen blocked; the thread is at:\n" + stack());
            }
            long now = progress.get();
            steady = blockedIn(method) && now == seen ? steady + 1 : 0;
            seen = now;
            Thread.sleep(POLL_MS);
        }
    }

    /**
     * Waits until the thread is inside {@code method} of a transport, over
     * a few polls in a row, whether it sleeps or spins there. Fails when
     * that does not happen within the bound.
     */
    void awaitInside(String method) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(2 * RawLink.TIMEOUT_MS);
        int steady = 0;
        while (steady < STEADY_POLLS) {
            if (task.isDone()) {
                throw new AssertionError(method + " returned instead of waiting: " + outcome());
            }
            if (System.nanoTime() - deadline > 0) {
                throw new AssertionError(method + " not seen inside; the thread is at:\n" + stack());
            }
            boolean inside = Arrays.stream(thread.getStackTrace()).anyMatch(f -> f.getMethodName().equals(method)
                    && (f.getClassName().equals(NativeTransport.class.getName())
                            || f.getClassName().equals(javaTransport.class.getName())));
            steady = inside ? steady + 1 : 0;
            Thread.sleep(POLL_MS);
        }
    }

    private boolean blockedIn(String method) {
        StackTraceElement[] frames = thread.getStackTrace();
        for (int i = 0; i < frames.length; i++) {
            StackTraceElement f = frames[i];
            if (!f.getMethodName().equals(method)) {
                continue;
            }
            if (f.getClassName().equals(NativeTransport.class.getName())) {
                // In the native itself, or in one it calls (a bulk call made of single ones).
                return frames[0].isNativeMethod() && frames[0].getClassName().equals(NativeTransport.class.getName());
            }
            if (f.getClassName().equals(javaTransport.class.getName())) {
                return Arrays.stream(frames, 0, i).anyMatch(g -> g.getClassName().startsWith("sun.nio.ch."));
            }
        }
        return false;
    }

    private String stack() {
        return Arrays.stream(thread.getStackTrace()).map(f -> "  " + f).collect(Collectors.joining("\n"));
    }

    /** Interrupts the thread of the call. */
    void interrupt() {
        thread.interrupt();
    }

    boolean done() {
        return task.isDone();
    }

    /** What the call returned, within the bound; what it threw is thrown. */
    Object value() throws Exception {
        try {
            return task.get(RawLink.TIMEOUT_MS, TimeUnit.MILLISECONDS);
        } catch (ExecutionException e) {
            if (e.getCause() instanceof Exception) {
                throw (Exception) e.getCause();
            }
            throw e;
        } catch (TimeoutException e) {
            throw new AssertionError("the call did not end within " + RawLink.TIMEOUT_MS + " ms; it is at:\n"
                    + stack());
        }
    }

    /** The message of the failure the call ended with ("none" when it returned), within the bound. */
    String outcome() {
        return Checks.failureOf(this::value);
    }

    /** The failure the call ended with as {@link Checks#outcomeOf} writes it ("none" when it returned), within the bound. */
    String outcomeInFull() {
        return Checks.outcomeOf(this::value);
    }
}
