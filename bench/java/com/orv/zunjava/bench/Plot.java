package com.orv.zunjava.bench;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;

/**
 * The plot of {@code make bench}: each transport beside its floor, as a
 * gnuplot script on standard output that draws a PNG. A figure is plotted
 * where the table has both transports' rows set beside the same comparison
 * (the same name and value): the floor native for every value of section 2,
 * a bare C socket or raw C pair for round trips and throughput. The bars of
 * one unit share a panel, the floor first.
 *
 * <p>Usage: {@code Plot CSV-FILE PNG-FILE | gnuplot}, from any table that
 * {@code make bench} wrote.
 */
public final class Plot {
    private Plot() {}

    /** One cluster of bars: the figure's label, its comparison, and the two transports' values. */
    record Bars(String label, String comparison, double floor, double nat, double jav) {}

    static final String JAVA = "javaTransport: ";

    /** What the figures of each unit are. */
    static final Map<String, String> KINDS = Map.of("ns", "ns a value", "us", "us a round trip", "MB/s",
            "throughput, MB/s");

    /** The clusters of the rows, by unit, in the table's order. */
    static Map<String, List<Bars>> panels(List<Row> rows) {
        Map<String, List<Bars>> panels = new LinkedHashMap<>();
        for (int j = 0; j < rows.size(); j++) {
            Row jav = rows.get(j);
            if (!jav.figure().startsWith(JAVA) || Double.isNaN(jav.comparisonValue())) {
                continue;
            }
            // The NativeTransport row before it, of its section, beside the same comparison.
            for (int n = j - 1; n >= 0 && rows.get(n).section() == jav.section(); n--) {
                Row nat = rows.get(n);
                if (!nat.figure().startsWith(JAVA) && nat.unit().equals(jav.unit())
                        && nat.comparison().equals(jav.comparison())
                        && nat.comparisonValue() == jav.comparisonValue()) {
                    panels.computeIfAbsent(nat.unit(), u -> new ArrayList<>()).add(new Bars(
                            nat.section() + ". " + nat.figure(), nat.comparison(), nat.comparisonValue(),
                            nat.value(), jav.value()));
                    break;
                }
            }
        }
        return panels;
    }

    static String script(List<Row> rows, Path png) {
        Map<String, List<Bars>> panels = panels(rows);
        if (panels.isEmpty()) {
            throw new IllegalArgumentException("no figure with both transports beside one comparison to plot");
        }
        StringBuilder s = new StringBuilder();
        int k = 0;
        for (List<Bars> bars : panels.values()) {
            s.append("$panel").append(k++).append(" << EOD\n");
            for (Bars b : bars) {
                s.append(String.format(Locale.ROOT, "\"%s\" %.6g %.6g %.6g%n", b.label, b.floor, b.nat, b.jav));
            }
            s.append("EOD\n");
        }
        s.append(String.format(Locale.ROOT, "set terminal pngcairo size 1600,%d font 'sans,9'%n",
                100 + 560 * panels.size()));
        s.append("set output '").append(png.toString().replace("'", "''")).append("'\n");
        s.append("set multiplot layout ").append(panels.size())
                .append(",1 title 'make bench: each transport beside its floor' font 'sans,12'\n");
        s.append("set style data histograms\n"
                + "set style histogram clustered gap 1\n"
                + "set style fill solid 0.9 border -1\n"
                + "set boxwidth 0.9\n"
                + "set grid ytics\n"
                + "set key top left horizontal\n"
                + "set xtics rotate by 30 right nomirror\n"
                + "set lmargin 24\n"
                + "set bmargin 13\n"
                + "set tmargin 3\n");
        k = 0;
        for (Map.Entry<String, List<Bars>> panel : panels.entrySet()) {
            List<Bars> bars = panel.getValue();
            Set<Integer> sections = new LinkedHashSet<>();
            Set<String> floors = new LinkedHashSet<>();
            double least = Double.MAX_VALUE;
            double most = 0;
            for (Bars b : bars) {
                sections.add(Integer.parseInt(b.label.substring(0, b.label.indexOf('.'))));
                floors.add(b.comparison.split(",")[0]);
                least = Math.min(least, Math.min(b.floor, Math.min(b.nat, b.jav)));
                most = Math.max(most, Math.max(b.floor, Math.max(b.nat, b.jav)));
            }
            String unit = panel.getKey();
            String of = sections.stream().map(String::valueOf).collect(Collectors.joining(", "));
            s.append("set title '").append(KINDS.getOrDefault(unit, unit)).append(" (section")
                    .append(sections.size() == 1 ? " " : "s ").append(of).append(")'\n");
            s.append("set ylabel '").append(unit).append("'\n");
            // Room above the bars for the key.
            boolean log = most / least > 30;
            s.append(log ? "set logscale y\n" : "unset logscale y\n");
            s.append(String.format(Locale.ROOT, "set yrange [%s:%.6g]%n", log ? "*" : "0", most * (log ? 8 : 1.3)));
            s.append("plot $panel").append(k++).append(" using 2:xtic(1) title '").append(String.join(" / ", floors))
                    .append("' lc rgb '#9a9a9a', '' using 3 title 'NativeTransport' lc rgb '#1f77b4',"
                            + " '' using 4 title 'javaTransport' lc rgb '#ff7f0e'\n");
        }
        s.append("unset multiplot\n");
        return s.toString();
    }

    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: Plot CSV-FILE PNG-FILE | gnuplot");
            System.exit(2);
        }
        try {
            System.out.print(script(Csv.read(Path.of(args[0])), Path.of(args[1])));
        } catch (IllegalArgumentException e) {
            System.err.println("Plot: " + args[0] + ": " + e.getMessage());
            System.exit(1);
        }
    }
}
