package com.orv.zunjava.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * bench_responder, the peer process, started as a child whose standard
 * input stays open as long as this JVM runs: it ends when its input does.
 * Its first line gives its two ports.
 */
final class Responder implements AutoCloseable {
    final Process process;
    /** The transport's echo of a round trip. */
    final int transportPort;
    /** The bare-socket source and sink of strings. */
    final int rawPort;
    /** The Unix-domain socket that serves as the raw port does; null when none. */
    final String local;

    /** On CPU cpu, or on every CPU for -1. */
    Responder(String path, int cpu) throws IOException {
        this(path, cpu, null);
    }

    /** The same, with the raw port also served on a Unix-domain socket made at local (null: none). */
    Responder(String path, int cpu, String local) throws IOException {
        List<String> command = new ArrayList<>(List.of(path));
        if (cpu >= 0) {
            command.addAll(List.of("--cpu", Integer.toString(cpu)));
        }
        if (local != null) {
            command.addAll(List.of("--local", local));
        }
        this.local = local;
        process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        BufferedReader r = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII));
        String line = r.readLine();
        if (line == null) {
            throw new IOException(path + " printed no ports");
        }
        String[] ports = line.trim().split(" ");
        transportPort = Integer.parseInt(ports[0]);
        rawPort = Integer.parseInt(ports[1]);
    }

    /** A number of the process's /proc status, such as VmRSS (in KiB) or Threads. */
    long status(String field) throws IOException {
        return ProcStatus.kib(Long.toString(process.pid()), field);
    }

    @Override
    public void close() throws IOException {
        process.getOutputStream().close();
        try {
            if (process.waitFor(5, TimeUnit.SECONDS)) {
                return;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        process.destroyForcibly();
    }
}
