package com.orv.zunjava.bench;

import java.util.List;

/** One line of the table, and of the CSV. NaN: none. */
record Row(int section, String figure, double value, String unit, String comparison, double comparisonValue,
        double ratio, String goal, String met) {

    static final String CSV_HEADER = "section,figure,value,unit,comparison,comparison_value,ratio,goal,met";

    String csv() {
        return String.join(",", Integer.toString(section), Csv.quoted(figure), Csv.number(value), unit,
                Csv.quoted(comparison), Csv.number(comparisonValue), Csv.number(ratio), Csv.quoted(goal), met);
    }

    static Row parse(String line) {
        List<String> f = Csv.split(line);
        if (f.size() != 9) {
            throw new IllegalArgumentException("not a row of the table: " + line);
        }
        return new Row(Integer.parseInt(f.get(0)), f.get(1), Csv.parseNumber(f.get(2)), f.get(3), f.get(4),
                Csv.parseNumber(f.get(5)), Csv.parseNumber(f.get(6)), f.get(7), f.get(8));
    }
}
