#pragma once

#include "gvttime.h"

// The variable that sets the connect timeout of a client, in seconds.
constexpr const char* kConnectTimeoutVariable = "TVR_JAVA_CONNECT_TIMEOUT";
// The timeout when the variable is unset or not a number.
constexpr double kDefaultConnectTimeoutSeconds = 60;

// The connect timeout, read afresh from TVR_JAVA_CONNECT_TIMEOUT: unset, or a
// text that does not start with a decimal number (after blanks), gives 60 s;
// a number of 0 or less gives no limit; a positive number is the timeout in
// seconds, fractions included ("2.5"). Text after the number is ignored.
gvtTimeval zunrpcConnectTimeout();

// The same rule applied to a given text (null: the variable is unset).
gvtTimeval zunrpcConnectTimeoutFrom(const char* text);
