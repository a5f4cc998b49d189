package com.orv.zunjava.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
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

    /** On CPU cpu, or on every CPU for -1. */
    Responder(String path, int cpu) throws IOException {
        ProcessBuilder b = cpu < 0 ? new ProcessBuilder(path) : new ProcessBuilder(path, "--cpu", "" + cpu);
        process = b.redirectError(ProcessBuilder.Redirect.INHERIT).start();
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
