#include "zunjavarefs.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zunjavaexceptions.h"
#include "zunjavaguard.h"

namespace {

// Everything below is guarded by gLock.
std::mutex gLock;

struct Record {
  // The live handles and their global references: inserted when a handle is
  // issued, erased just before its reference is deleted.
  std::unordered_map<uint64_t, jobject> live;
  // Handles issued so far; the next one is Spread(issued + 1).
  uint64_t issued = 0;
};

Record& TheRecord() {
  static auto* record = new Record;  // outlives every thread; never destroyed
  return *record;
}

// A one-to-one mix of the 64-bit values (each step can be undone: an
// xor with a right shift of itself, a product with an odd number), which
// keeps 0 at 0: SplitMix64's finalizer.
uint64_t Spread(uint64_t n) {
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ULL;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebULL;
  return n ^ (n >> 31);
}

// "0x1f: why": a handle as the failures name it, in lowercase hexadecimal.
std::string HandleDetail(int64_t value, const char* why) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%" PRIx64 ": ", static_cast<uint64_t>(value));
  return hex + std::string(why);
}

}  // namespace

int64_t zunjavaIssueGlobalRef(JNIEnv* env, jobject obj) {
  if (obj == nullptr) return 0;
  jobject ref = env->NewGlobalRef(obj);
  if (ref == nullptr) return 0;
  std::lock_guard<std::mutex> hold(gLock);
  Record& r = TheRecord();
  // 2^64 handles would take centuries to issue: the counter never wraps.
  uint64_t handle = Spread(++r.issued);
  r.live.emplace(handle, ref);
  return static_cast<int64_t>(handle);
}

jobject zunjavaResolveGlobalRef(JNIEnv* env, int64_t value) {
  if (value == 0) return nullptr;
  jobject local = nullptr;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto& live = TheRecord().live;
    auto it = live.find(static_cast<uint64_t>(value));
    // Made under the lock: a release racing this one deletes the global
    // reference only after it has left the record, so the local reference
    // is made of a live one, and keeps the object once that goes.
    if (it != live.end()) local = env->NewLocalRef(it->second);
  }
  if (local == nullptr) {
    zunjavaCheck(env);
    zunjavaXUnknownHandle::Throw("handle", HandleDetail(value, "not a reference this process sent").c_str());
  }
  return local;
}

void zunjavaReleaseGlobalRef(JNIEnv* env, int64_t value, const char* label) {
  jobject ref = nullptr;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto& live = TheRecord().live;
    auto it = value == 0 ? live.end() : live.find(static_cast<uint64_t>(value));
    if (it != live.end()) {
      ref = it->second;
      // Forgotten before it is deleted: a racing resolve then refuses the
      // handle instead of handing out a reference that is about to go.
      live.erase(it);
    }
  }
  if (ref == nullptr) zunjavaXUnknownHandle::Throw(label, HandleDetail(value, "not a live reference").c_str());
  env->DeleteGlobalRef(ref);
}
