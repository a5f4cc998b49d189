#pragma once

#include "gvttime.h"

// What the environment tells the transport. Each is read afresh at every
// use: a client open asks for the timeout, a server open for the address,
// a local server open for who may connect.

// The variable that sets the connect timeout of a client, in seconds.
constexpr const char* kConnectTimeoutVariable = "TVR_JAVA_CONNECT_TIMEOUT";
// The timeout when the variable is unset or not a number.
constexpr double kDefaultConnectTimeoutSeconds = 60;

// The connect timeout, read afresh from TVR_JAVA_CONNECT_TIMEOUT: unset, or a
// text that does not start with a decimal number (after blanks), gives 60 s;
// a number of 0 or less gives no limit; a positive number is the timeout in
// seconds, fractions included ("2.5"). Text after the number is ignored.
// With the trace on, a text that gives no number writes one line that says
// so (zunrpcTrace::UnreadTimeout).
gvtTimeval zunrpcConnectTimeout();

// The same rule applied to a given text (null: the variable is unset).
gvtTimeval zunrpcConnectTimeoutFrom(const char* text);

// The connect timeout in seconds as the variable gives it, by the same
// rule, for a detail that prints it as given: 60 when unset or not a
// number, else the number (0 or less: no limit). zunrpcConnectSpan makes
// of it the span zunrpcConnectTimeout answers.
double zunrpcConnectTimeoutSeconds();
double zunrpcConnectTimeoutSecondsFrom(const char* text);
gvtTimeval zunrpcConnectSpan(double seconds);

// The variable that names the local address a server listens on: a numeric
// IPv4 or IPv6 address, "0.0.0.0" or "::" for every interface, or a host
// name (see zunrpcTcpXport::openServer). Unset (or empty), a server listens
// on 127.0.0.1 only, so that no other host can become its peer.
constexpr const char* kListenAddressVariable = "TVR_JAVA_LISTEN_ADDRESS";

// The text of TVR_JAVA_LISTEN_ADDRESS, or null when it is unset; for
// gvtNetBaseServer::Init, which takes null and empty as 127.0.0.1. Valid
// until the environment changes.
const char* zunrpcListenAddress();

// The variable that lets a local server (zunrpcTcpXport::openLocalServer)
// serve every user of the host: when it exists, whatever its value, clients
// of other users are not refused, and the socket file's mode is 0666
// rather than 0600. For programs that serve other users on purpose.
constexpr const char* kLocalAnyUserVariable = "TVR_JAVA_LOCAL_ANY_USER";

// Whether TVR_JAVA_LOCAL_ANY_USER exists now.
bool zunrpcLocalAnyUser();
