package com.orv.zunjava.bench;

import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/** The table {@code make bench} prints: the machine, the rows by section, and what the columns mean. */
final class Table {
    private Table() {}

    /** The CPUs, their model and the open files limit. */
    static String machine() throws IOException {
        String model = Files.readAllLines(Path.of("/proc/cpuinfo")).stream()
                .filter(l -> l.startsWith("model name")).map(l -> l.substring(l.indexOf(':') + 1).trim()).findFirst()
                .orElse("unknown CPU");
        String files = Files.readAllLines(Path.of("/proc/self/limits")).stream()
                .filter(l -> l.startsWith("Max open files")).map(l -> l.split("\\s+")[3]).findFirst().orElse("?");
        return Runtime.getRuntime().availableProcessors() + " CPUs (" + model + "), open files limit " + files;
    }

    /** The load averages over 1, 5 and 15 minutes. */
    static String load() throws IOException {
        String[] f = Files.readString(Path.of("/proc/loadavg")).trim().split(" ");
        return f[0] + " " + f[1] + " " + f[2];
    }

    /** The table of the rows, in sections as they come (sorted by section), and what its columns mean. */
    static String text(List<Row> rows, String machine, String loadBefore, String loadAfter) {
        String[] head = {"figure", "this transport", "comparison", "ratio", "goal", "met?"};
        List<String[]> cells = new ArrayList<>();
        for (Row r : rows) {
            cells.add(new String[] {r.section() + ". " + r.figure(), amount(r.value(), r.unit()),
                    Double.isNaN(r.comparisonValue()) ? "-" : r.comparison() + ": "
                            + amount(r.comparisonValue(), r.unit()),
                    Double.isNaN(r.ratio()) ? "-" : String.format(Locale.ROOT, "%.3f", r.ratio()), r.goal(),
                    r.met()});
        }
        int[] width = Arrays.stream(head).mapToInt(String::length).toArray();
        for (String[] c : cells) {
            for (int i = 0; i < c.length; i++) {
                width[i] = Math.max(width[i], c[i].length());
            }
        }
        StringWriter text = new StringWriter();
        PrintWriter out = new PrintWriter(text);
        String rule = "-".repeat(Arrays.stream(width).sum() + 2 * (width.length - 1));
        out.println();
        out.println("machine: " + machine + "; load average " + loadBefore + " at the start, " + loadAfter
                + " at the end");
        out.println(rule);
        out.println(line(head, width));
        out.println(rule);
        int section = cells.isEmpty() ? 0 : rows.get(0).section();
        for (int i = 0; i < cells.size(); i++) {
            if (rows.get(i).section() != section) {
                section = rows.get(i).section();
                out.println();
            }
            out.println(line(cells.get(i), width));
        }
        out.println(rule);
        out.printf(Locale.ROOT, "Each figure is the median of %d rounds of ~%d ms after a warm-up, the figures"
                + " of one row%ntaking batches turn about (section 4: repetitions of Google Benchmark in trace_bench,"
                + " both builds%nin one process, in random order; section 5: %d rounds of %d ms)."
                + "%nratio: this / comparison; for rates (MB/s, rt/s), the fraction"
                + " of the comparison's%nrate, which for scale is 1 connection's rate times min(N, nproc)."
                + " javaTransport rows: the same%nfigure of the pure-Java transport, measured in turn with the"
                + " one above; goals: the native library's.%nSection 2: ns per value, in batches of %,d bytes of"
                + " values (%,d ints) or %d strings, each flushed to%nthe peer process (sends) or written by it"
                + " a batch ahead (receives), refills included; floor native:%nthe least one JNI call does for"
                + " the value (bench/floornative.c).%nSection 6: the bulk calls in the batches of section 2"
                + " (%,d values, or %,d bytes), beside the loop of the%nsingle call and a bare C socket moving the"
                + " same bytes;%nits goals hold for each transport, javaTransport's rows included.%n"
                + "Section 7: Call + \"i\" + int out, Return + int back, to zunpeer, in batches of %d after one"
                + " untimed,%neach round's figure its median batch; the raw C pair: the same bytes between bare"
                + " sockets,%nreads blocking or spinning as the transport's; spinning: both ends, for up to %d us;"
                + "%nits goals hold for each transport.%n"
                + "Section 8: to zunpeer over TLS (EC P-256 server key) beside a plain zunpeer over TCP, the Java"
                + " side the client;%nround trips: the bytes of section 7, in batches of %d; 64 KiB each way with one"
                + " request in flight ahead of%nthe one timed; open + close: a new connection each time, over TLS"
                + " a full handshake;%nits goals hold for each transport.%n",
                Rounds.ROUNDS, Rounds.ROUND_TARGET_MS, JavaBench.SCALE_ROUNDS, JavaBench.SCALE_ROUND_MS,
                PerValue.BATCH_BYTES, PerValue.INTS, PerValue.STRINGS, Bulk.VALUES, Bulk.BYTES,
                HostRoundTrips.ROUND_TRIPS, HostRoundTrips.SPIN_US, TlsFigures.ROUND_TRIPS);
        out.flush();
        return text.toString();
    }

    /** The cells in their columns: the text columns to the left, the figures to the right. */
    static String line(String[] cells, int[] width) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < cells.length; i++) {
            String c = cells[i];
            boolean left = i == 0 || i == 2 || i == 4;
            b.append(left ? c + " ".repeat(width[i] - c.length()) : " ".repeat(width[i] - c.length()) + c);
            if (i + 1 < cells.length) {
                b.append("  ");
            }
        }
        return b.toString().stripTrailing();
    }

    /** A figure with three significant digits or more, thousands grouped, and its unit. */
    static String amount(double v, String unit) {
        if (Double.isNaN(v)) {
            return "-";
        }
        String digits = Math.abs(v) >= 100 ? "%,.0f" : Math.abs(v) >= 10 ? "%.1f" : "%.2f";
        return String.format(Locale.ROOT, digits, v) + " " + unit;
    }
}
