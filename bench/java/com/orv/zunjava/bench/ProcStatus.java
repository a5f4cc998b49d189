package com.orv.zunjava.bench;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/** Fields of /proc/PID/status ("self" for this process). */
final class ProcStatus {
    private ProcStatus() {}

    static String field(String pid, String name) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc", pid, "status"))) {
            if (line.startsWith(name + ":")) {
                return line.substring(name.length() + 1).trim();
            }
        }
        throw new IOException("no " + name + " in /proc/" + pid + "/status");
    }

    /** The number before the unit (kB for sizes). */
    static long kib(String pid, String name) throws IOException {
        return Long.parseLong(field(pid, name).split("\\s+")[0]);
    }
}
