package com.orv.zunjava;

/**
 * A failure of a transport operation: the connection is closed or broken, a
 * connect or accept ran out of time, a value could not be sent (a string
 * longer than 65535 bytes), a handle from the peer named no object of this
 * process, or the transport has been closed.
 *
 * <p>The message names what happened, for example
 * {@code "C++ exception occurred: xportXConnectionClosed"}.
 */
public class TransportException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public TransportException(String message) {
        super(message);
    }
}
