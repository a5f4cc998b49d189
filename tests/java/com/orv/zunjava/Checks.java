package com.orv.zunjava;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import org.junit.jupiter.api.function.Executable;

/** What a call comes to, and tables of results. */
final class Checks {
    private Checks() {}

    interface ThrowingRunnable {
        void run() throws Exception;
    }

    /** The C++ exception type each kind's class stands for, as its message names it. */
    static final Map<Class<? extends TransportException>, String> TYPES = Map.of(
            TransportTimeoutException.class, "xportXTimeout",
            ConnectionClosedException.class, "xportXConnectionClosed",
            NotConnectedException.class, "xportXNotConnected",
            ListenFailedException.class, "xportXListenFailed",
            StringTooLongException.class, "xportXStringTooLong",
            UnknownHandleException.class, "zunjavaXUnknownHandle",
            NullArgumentException.class, "zunjavaXNullArgument",
            ConcurrentUseException.class, "xportXConcurrentUse",
            BadArgumentException.class, "xportXBadArgument",
            TlsException.class, "xportXTls");

    /** The failure text of the TransportException that reports the C++ exception type. */
    static String failure(String type) {
        return "C++ exception occurred: " + type;
    }

    /**
     * A failure as {@link #outcomeOf} writes it: the class of its kind, its
     * label, its detail, and the failure text that the kind's type gives.
     */
    static String failure(Class<? extends TransportException> kind, String label, String detail) {
        return kind.getSimpleName() + " [" + label + "] " + detail + " (" + failure(TYPES.get(kind)) + ")";
    }

    /** A failure as {@link #failure(Class, String, String)} writes it. */
    static String describe(TransportException e) {
        return e.getClass().getSimpleName() + " [" + e.getLabel() + "] " + e.getDetail()
                + " (" + e.getFailureText() + ")";
    }

    /**
     * How the call ends: "none" when it returned, the failure as
     * {@link #describe} writes it, or for anything but a TransportException
     * its class and message.
     */
    static String outcomeOf(ThrowingRunnable call) {
        try {
            call.run();
            return "none";
        } catch (TransportException e) {
            return describe(e);
        } catch (Exception | UnsatisfiedLinkError e) {
            return e.getClass().getSimpleName() + ": " + e.getMessage();
        }
    }

    /** The Transport method a table's row calls: its label up to the first character not a letter. */
    static String method(String rowLabel) {
        return rowLabel.split("[^A-Za-z]", 2)[0];
    }

    /**
     * The failure's text, "none" when the call returned; for anything but
     * a TransportException, its class and message.
     */
    static String failureOf(ThrowingRunnable call) {
        try {
            call.run();
            return "none";
        } catch (TransportException e) {
            return e.getFailureText();
        } catch (Exception | UnsatisfiedLinkError e) {
            return e.getClass().getSimpleName() + ": " + e.getMessage();
        }
    }

    /** The call throws the TransportException that reports the C++ exception type. */
    static void assertFails(String type, Executable call) {
        TransportException e = assertThrows(TransportException.class, call);
        assertEquals(failure(type), e.getFailureText());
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
