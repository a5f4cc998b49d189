#pragma once

#include "gvtstring.h"

// The value of an environment variable, or null when it does not exist.
const char* Getenv(const char* name);

// True when the variable exists; its text is then copied into value.
bool gvtGetEnv(const char* name, gvtZString& value);
