#pragma once

// A resolver the test controls, put into the platform's table of calls
// (gvtsyscalls.h) for the asynchronous look-ups: names it is told about
// stall or are not found, every other name goes to the real resolver.

#include <string>

namespace zuntest {

// While one lives, look-ups go through it. It puts the table back as it
// found it when it goes, and the look-ups it stalled then end as not found
// (one the platform gave up on is reclaimed by its next look-up). One at a
// time; look-ups may come from any thread.
class FakeResolver {
 public:
  FakeResolver();
  ~FakeResolver();
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  // Look-ups of `name` never finish, and cannot be cancelled, while this
  // lives: as when the resolver's server never answers.
  void stall(const std::string& name);
  // Look-ups of `name` fail at once: no such host.
  void notFound(const std::string& name);

  // Look-ups asked for `name`, of every kind, since this was made.
  int lookups(const std::string& name) const;
  // Look-ups asked for, whatever the name.
  int lookups() const;
};

}  // namespace zuntest
