package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Function;
import org.junit.jupiter.api.function.Executable;

/** What a call comes to, and tables of results. */
final class Checks {
    private Checks() {}

    interface ThrowingRunnable {
        void run() throws Exception;
    }

    /** The message of the TransportException that reports the C++ exception type. */
    static String failure(String type) {
        return "C++ exception occurred: " + type;
    }

    /**
     * The failure's message, "none" when the call returned; for anything but
     * a TransportException, its class and message.
     */
    static String failureOf(ThrowingRunnable call) {
        try {
            call.run();
            return "none";
        } catch (TransportException e) {
            return e.getMessage();
        } catch (Exception | UnsatisfiedLinkError e) {
            return e.getClass().getSimpleName() + ": " + e.getMessage();
        }
    }

    /** The call throws the TransportException that reports the C++ exception type. */
    static void assertFails(String type, Executable call) {
        TransportException e = assertThrows(TransportException.class, call);
        assertEquals(failure(type), e.getMessage());
    }

    /** Each row is {input, expected}: f of every input, compared all at once so that one failure shows them all. */
    static <T> void assertRows(Object[][] rows, Function<T, Object> f) {
        List<String> expected = new ArrayList<>();
        List<String> actual = new ArrayList<>();
        for (Object[] row : rows) {
            @SuppressWarnings("unchecked")
            T input = (T) row[0];
            expected.add(row[0] + " -> " + row[1]);
            actual.add(row[0] + " -> " + f.apply(input));
        }
        assertEquals(expected, actual);
    }
}
