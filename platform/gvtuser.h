#pragma once

#include <string>

// The name the user database (getpwuid_r) gives the user id `uid`, as its
// bytes; the id in decimal when the database has no entry for it, or cannot
// be read. It may read files and ask name services: for messages, not for
// paths that must be fast.
std::string gvtUserName(unsigned uid);
