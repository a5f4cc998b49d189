package com.orv.zunjava.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * A peer program in a process of its own, a child of this JVM, whose
 * standard error is this one's. Its first line, read when it starts, says
 * where it listens. Closing it closes its standard input (bench_responder
 * ends when its input does), asks it to end, and kills it if it has not
 * after 5 s.
 */
class PeerProcess implements AutoCloseable {
    /** Starts the process of a builder: ProcessBuilder::start, or on the peer CPU. */
    interface Starter {
        Process start(ProcessBuilder b) throws IOException;
    }

    final Process process;
    /** The first line it printed, trimmed. */
    final String firstLine;

    PeerProcess(List<String> command, Starter starter) throws IOException {
        process = starter.start(new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT));
        String line = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII))
                .readLine();
        if (line == null) {
            close();
            throw new IOException(String.join(" ", command) + " printed no first line");
        }
        firstLine = line.trim();
    }

    /** A number of the process's /proc status, such as VmRSS (in KiB) or Threads. */
    long status(String field) throws IOException {
        return ProcStatus.kib(Long.toString(process.pid()), field);
    }

    @Override
    public void close() throws IOException {
        process.getOutputStream().close();
        process.destroy();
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
