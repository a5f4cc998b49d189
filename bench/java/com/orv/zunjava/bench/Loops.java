package com.orv.zunjava.bench;

import java.io.IOException;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.Function;

/**
 * The loops of {@code bench/java/loops.table} on connections of class T to
 * the peer's raw port (bench_responder), from which the build makes a
 * subclass for each class (NativeTransportLoops, FloorNativeLoops,
 * javaTransportLoops). A send's loop runs on the class's sink, one
 * connection for every send; a receive's on a feed of its own, which writes
 * each batch one ahead (see bench/responder.cc).
 */
abstract class Loops<T extends AutoCloseable> {
    /**
     * One line of the table: the section that measures it, the figure's
     * name, values a batch, the feed's form for a receive ({@link
     * PerValue#form}; 0 for a send), and its batches on a connection.
     */
    record Loop<T>(int section, String name, int count, int form, Function<T, Rounds.Batch> batches) {}

    private final Consumer<AutoCloseable> keep;
    private final int port;
    private final List<Loop<T>> loops;
    private T sink;

    /** Loops on connections to 127.0.0.1:port, each handed to keep, which closes it when the bench ends. */
    Loops(Consumer<AutoCloseable> keep, int port, List<Loop<T>> loops) {
        this.keep = keep;
        this.port = port;
        this.loops = loops;
    }

    /** A new connection to 127.0.0.1:port. */
    abstract T open(int port) throws IOException;

    /** Sends t the peer's request of 9 bytes (what, a, b), with next a feed's first request for a batch, and
     * flushes. */
    abstract void request(T t, byte what, int a, int b, boolean next);

    List<Loop<T>> loops() {
        return loops;
    }

    /** The batches of the loop called name, on the sink or on a feed of its own. */
    Rounds.Batch batches(String name) throws IOException {
        for (Loop<T> loop : loops) {
            if (loop.name().equals(name)) {
                return loop.batches().apply(loop.form() == 0 ? sink() : feed(loop.count(), loop.form()));
            }
        }
        throw new IllegalArgumentException("no loop " + name + " in loops.table");
    }

    private T opened() throws IOException {
        T t = open(port);
        keep.accept(t);
        return t;
    }

    /** The connection the sends share, a sink. */
    T sink() throws IOException {
        if (sink == null) {
            sink = newSink();
        }
        return sink;
    }

    /** A new sink's connection: the peer reads and drops every byte it sends. */
    T newSink() throws IOException {
        T t = opened();
        request(t, (byte) 'k', 0, 0, false);
        return t;
    }

    /** A new feed's connection, of count values of form a batch, the first batch asked for. */
    T feed(int count, int form) throws IOException {
        T t = opened();
        request(t, (byte) 'f', count, form, true);
        return t;
    }
}
