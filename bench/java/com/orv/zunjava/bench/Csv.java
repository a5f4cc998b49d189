package com.orv.zunjava.bench;

import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/** The table as CSV: the file {@code make bench} writes, the rows measured elsewhere that it reads, and what
 * {@link Plot} draws. */
final class Csv {
    private Csv() {}

    /** Writes the header and the rows to csv. */
    static void write(Path csv, List<Row> rows) throws IOException {
        try (PrintWriter w = new PrintWriter(Files.newBufferedWriter(csv, StandardCharsets.UTF_8))) {
            w.println(Row.CSV_HEADER);
            rows.forEach(r -> w.println(r.csv()));
        }
    }

    /** The rows of a file of rows, with the header or without it; blank lines are skipped. */
    static List<Row> read(Path rowsFile) throws IOException {
        List<Row> rows = new ArrayList<>();
        for (String line : Files.readAllLines(rowsFile)) {
            if (!line.isBlank() && !line.equals(Row.CSV_HEADER)) {
                rows.add(Row.parse(line));
            }
        }
        return rows;
    }

    // ---- fields ----

    static String quoted(String s) {
        return "\"" + s.replace("\"", "\"\"") + "\"";
    }

    static String number(double v) {
        return Double.isNaN(v) ? "" : String.format(Locale.ROOT, "%.6g", v);
    }

    static double parseNumber(String s) {
        return s.isEmpty() ? Double.NaN : Double.parseDouble(s);
    }

    /** The fields of one CSV line; a quoted field may hold commas and doubled quotes. */
    static List<String> split(String line) {
        List<String> fields = new ArrayList<>();
        StringBuilder f = new StringBuilder();
        boolean quoted = false;
        for (int i = 0; i < line.length(); i++) {
            char c = line.charAt(i);
            if (quoted && c == '"' && i + 1 < line.length() && line.charAt(i + 1) == '"') {
                f.append('"');
                i++;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                fields.add(f.toString());
                f.setLength(0);
            } else {
                f.append(c);
            }
        }
        fields.add(f.toString());
        return fields;
    }
}
