/*
 * Swaps the four asynchronous look-up calls in gvtSys for functions that answer some names
 * themselves and hand the rest to gvtRealSysCalls. A request is sorted when it is submitted: a
 * faked answer goes into a map keyed by the request's address, and the suspend, error and cancel
 * calls take a request that is not in the map for a real one. All of this is one process-wide
 * State under one mutex; the FakeResolver object holds no data and only sets that state up and
 * puts the table back.
 */
#include "fakeresolver.h"

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "gvtsyscalls.h"

namespace zuntest {
namespace {

// Everything lives for the whole process: a request the platform abandoned
// may be asked about through these calls long after its resolver has gone.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;
  gvtSysCalls saved{};
  std::set<std::string> stalled, missing;
  std::map<std::string, int> counts;
  // The answer of each request this resolver took itself.
  std::map<const gaicb*, int> answers;
};

State& state() {
  static auto* s = new State;  // never destroyed
  return *s;
}

int GetaddrinfoA(int mode, gaicb* list[], int n, sigevent* notify) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (int i = 0; i < n; ++i) {
    std::string name = list[i]->ar_name ? list[i]->ar_name : "";
    ++s.counts[name];
    if (s.stalled.count(name)) {
      s.answers[list[i]] = EAI_INPROGRESS;
    } else if (s.missing.count(name)) {
      s.answers[list[i]] = EAI_NONAME;
    } else {
      // The address may have belonged to an earlier request answered here; left in place, that
      // answer would hide the real one.
      s.answers.erase(list[i]);
      if (n != 1) throw std::logic_error("FakeResolver: one real request at a time");
      lock.unlock();
      return gvtRealSysCalls.getaddrinfo_a(mode, list, n, notify);
    }
  }
  return 0;
}

int GaiSuspend(const gaicb* const list[], int n, const timespec* timeout) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (n != 1) throw std::logic_error("FakeResolver: one request at a time");
  auto answer = s.answers.find(list[0]);
  if (answer == s.answers.end()) {
    // The real wait may block, so the lock is let go first; otherwise the other look-up calls
    // would wait with it.
    lock.unlock();
    return gvtRealSysCalls.gai_suspend(list, n, timeout);
  }
  // Read afresh on each check, as the map may change while the wait has released the lock; an
  // entry gone by then is made anew as 0, which counts as done.
  auto done = [&] { return s.answers[list[0]] != EAI_INPROGRESS; };
  if (timeout == nullptr) {
    s.changed.wait(lock, done);
    return 0;
  }
  // A timeout of {1, 500000000} becomes 1.5 s; running out gives EAI_AGAIN, as gai_suspend does.
  auto span = std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
  return s.changed.wait_for(lock, span, done) ? 0 : EAI_AGAIN;
}

int GaiError(gaicb* request) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto answer = s.answers.find(request);
  return answer == s.answers.end() ? gvtRealSysCalls.gai_error(request) : answer->second;
}

int GaiCancel(gaicb* request) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto answer = s.answers.find(request);
  if (answer == s.answers.end()) return gvtRealSysCalls.gai_cancel(request);
  // A stalled look-up is taken to be running already, as a real one mostly
  // is: it cannot be cancelled.
  return answer->second == EAI_INPROGRESS ? EAI_NOTCANCELED : EAI_ALLDONE;
}

}  // namespace

FakeResolver::FakeResolver() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.active) throw std::logic_error("FakeResolver: one at a time");
  s.active = true;
  s.saved = gvtSys;
  // The answers are not cleared with the rest: requests of an earlier resolver may still be asked
  // about.
  s.stalled.clear();
  s.missing.clear();
  s.counts.clear();
  gvtSys.getaddrinfo_a = &GetaddrinfoA;
  gvtSys.gai_suspend = &GaiSuspend;
  gvtSys.gai_error = &GaiError;
  gvtSys.gai_cancel = &GaiCancel;
}

FakeResolver::~FakeResolver() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  gvtSys = s.saved;
  // Settled before notify_all, so that a thread waiting in GaiSuspend finds its condition true and
  // returns 0.
  for (auto& a : s.answers) {
    if (a.second == EAI_INPROGRESS) a.second = EAI_NONAME;
  }
  s.active = false;
  s.changed.notify_all();
}

void FakeResolver::stall(const std::string& name) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().stalled.insert(name);
}

void FakeResolver::notFound(const std::string& name) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().missing.insert(name);
}

int FakeResolver::lookups(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto c = state().counts.find(name);
  return c == state().counts.end() ? 0 : c->second;
}

int FakeResolver::lookups() const {
  std::lock_guard<std::mutex> lock(state().mutex);
  int n = 0;
  for (const auto& c : state().counts) n += c.second;
  return n;
}

}  // namespace zuntest
