package com.orv.zunjava.bench;

import java.io.IOException;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The measuring loop of every batch figure. Each figure is warmed up, then
 * measured in {@value #ROUNDS} rounds of about {@value #ROUND_TARGET_MS} ms
 * of its own; a figure is the median of its rounds, in ns per operation.
 *
 * <p>Figures compared with each other form a group. In a round the figures
 * of a group take batches turn about (which goes first rotating), so that a
 * change in the machine's load reaches them alike to within a batch; the
 * groups follow one another.
 *
 * <p>A batch times only its own timed part (its untimed part, a drain or a
 * check, still counts towards the length of a round). An operation of a few
 * nanoseconds must be written out in a loop of its own for each class it is
 * measured on: a loop shared through an interface by two classes has the
 * JIT test the class at every call, and the test is counted with it. The
 * build writes such loops out from one table ({@link Loops}). Where the
 * test is lost in the batch (a round trip, strings that the peer takes or
 * gives, a bulk call), a loop may be shared.
 */
final class Rounds {
    static final int ROUNDS = 21;
    static final int ROUND_TARGET_MS = 25;
    static final long WARMUP_NS = 300_000_000L;

    /** One batch of {@code ops} operations; answers the nanoseconds its timed part took. */
    interface Batch {
        long run() throws IOException;
    }

    static final class Figure {
        final String name;
        final long ops;
        final Batch batch;
        long batchesPerRound;
        final double[] nsPerOp = new double[ROUNDS];
        double medianNs = Double.NaN;  // per operation
        double minNs = Double.NaN;

        Figure(String name, long ops, Batch batch) {
            this.name = name;
            this.ops = ops;
            this.batch = batch;
        }

        void warmUp() throws IOException {
            long start = System.nanoTime();
            long batches = 0;
            while (System.nanoTime() - start < WARMUP_NS || batches < 10) {
                batch.run();
                batches++;
            }
            long wallPerBatch = Math.max(1, (System.nanoTime() - start) / batches);
            batchesPerRound = Math.max(3, ROUND_TARGET_MS * 1_000_000L / wallPerBatch);
        }
    }

    /** Figures measured turn about. */
    static final class Group {
        final List<Figure> figures = new ArrayList<>();
        /** A round's figure: the median of its batches, not their sum (see {@link Rounds#groupOfMedians}). */
        final boolean medianBatch;

        Group(boolean medianBatch) {
            this.medianBatch = medianBatch;
        }

        Figure add(String name, long ops, Batch batch) {
            Figure f = new Figure(name, ops, batch);
            figures.add(f);
            return f;
        }

        void round(int r) throws IOException {
            int n = figures.size();
            long[] timed = new long[n];
            long[][] batches = new long[n][];
            for (int f = 0; f < n; f++) {
                batches[f] = new long[medianBatch ? (int) figures.get(f).batchesPerRound : 0];
            }
            long steps = figures.stream().mapToLong(f -> f.batchesPerRound).max().orElse(0);
            for (long i = 0; i < steps; i++) {
                for (int k = 0; k < n; k++) {
                    int f = (int) ((i + k + r) % n);
                    if (i < figures.get(f).batchesPerRound) {
                        long t = figures.get(f).batch.run();
                        timed[f] += t;
                        if (medianBatch) {
                            batches[f][(int) i] = t;
                        }
                    }
                }
            }
            for (int f = 0; f < n; f++) {
                Figure figure = figures.get(f);
                if (medianBatch) {
                    Arrays.sort(batches[f]);
                    figure.nsPerOp[r] = (double) batches[f][batches[f].length / 2] / figure.ops;
                } else {
                    figure.nsPerOp[r] = (double) timed[f] / ((double) figure.batchesPerRound * figure.ops);
                }
            }
        }
    }

    private final List<Group> groups = new ArrayList<>();

    Group group() {
        Group g = new Group(false);
        groups.add(g);
        return g;
    }

    /**
     * A group whose figure for a round is its median batch. For round trips
     * that spin: a spinning thread uses all the time its CPU gives it, so
     * on a busy host the scheduler hands that CPU to another process for a
     * slice of milliseconds now and then, and the batch it falls in takes
     * hundreds of round trips' time, whatever the mode or the transport.
     * The median batch leaves those out; on a quiet host it is about the mean.
     */
    Group groupOfMedians() {
        Group g = new Group(true);
        groups.add(g);
        return g;
    }

    List<Figure> figures() {
        return groups.stream().flatMap(g -> g.figures.stream()).toList();
    }

    void measure(PrintStream progress) throws IOException {
        for (Figure f : figures()) {
            f.warmUp();
        }
        progress.print("  warmed up " + figures().size() + " figures; rounds:");
        for (int r = 0; r < ROUNDS; r++) {
            for (Group g : groups) {
                g.round(r);
            }
            progress.print(" " + (r + 1));
            progress.flush();
        }
        progress.println();
        for (Figure f : figures()) {
            double[] v = f.nsPerOp.clone();
            Arrays.sort(v);
            f.medianNs = v[ROUNDS / 2];
            f.minNs = v[0];
        }
    }
}
