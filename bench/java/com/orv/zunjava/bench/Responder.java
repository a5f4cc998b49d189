package com.orv.zunjava.bench;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/** bench_responder, the peer process of the figures; its first line gives its two ports. */
final class Responder extends PeerProcess {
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
        super(command(path, cpu, local), ProcessBuilder::start);
        this.local = local;
        String[] ports = firstLine.split(" ");
        transportPort = Integer.parseInt(ports[0]);
        rawPort = Integer.parseInt(ports[1]);
    }

    private static List<String> command(String path, int cpu, String local) {
        List<String> command = new ArrayList<>(List.of(path));
        if (cpu >= 0) {
            command.addAll(List.of("--cpu", Integer.toString(cpu)));
        }
        if (local != null) {
            command.addAll(List.of("--local", local));
        }
        return command;
    }
}
