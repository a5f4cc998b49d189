package com.orv.zunjava;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.Set;
import java.util.TreeSet;

/** What /proc tells of this process: its open descriptors, its resident memory. */
final class OwnProcess {
    private OwnProcess() {}

    /**
     * Each open descriptor as "number -> what it is", e.g. "22 -> socket:[6085287]". The JVM's
     * own reads of its container's limits (files under /sys/fs/cgroup, open for a moment on
     * another thread) are left out: they come and go whatever the transports do.
     *
     * @throws IOException when /proc/self/fd cannot be listed, as when no descriptor is free
     */
    static Set<String> openDescriptors() throws IOException {
        String[] fds = new File("/proc/self/fd").list();
        if (fds == null) {
            throw new IOException("/proc/self/fd cannot be listed");
        }
        Set<String> open = new TreeSet<>();
        for (String fd : fds) {
            try {
                Path target = Files.readSymbolicLink(Path.of("/proc/self/fd", fd));
                if (!target.startsWith("/sys/fs/cgroup")) {
                    open.add(fd + " -> " + target);
                }
            } catch (NoSuchFileException e) {
                // the descriptor of the listing itself, closed by now
            }
        }
        return open;
    }

    /** VmRSS, in kB. */
    static long residentKb() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }
}
