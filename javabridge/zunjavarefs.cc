#include "zunjavarefs.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

#include "zunjavaexceptions.h"

namespace {

std::mutex gLock;
// Guarded by gLock. The values of the live references: inserted when one is
// made, erased just before it is deleted.
std::unordered_set<int64_t>& Issued() {
  static auto* issued = new std::unordered_set<int64_t>;  // outlives every thread; never destroyed
  return *issued;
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
  auto value = reinterpret_cast<int64_t>(ref);
  std::lock_guard<std::mutex> hold(gLock);
  Issued().insert(value);
  return value;
}

jobject zunjavaResolveGlobalRef(int64_t value) {
  if (value == 0) return nullptr;
  {
    std::lock_guard<std::mutex> hold(gLock);
    if (Issued().count(value)) return reinterpret_cast<jobject>(value);
  }
  zunjavaXUnknownHandle::Throw("handle", HandleDetail(value, "not a reference this process sent").c_str());
}

void zunjavaReleaseGlobalRef(JNIEnv* env, int64_t value, const char* label) {
  bool live;
  {
    std::lock_guard<std::mutex> hold(gLock);
    // Forgotten before it is deleted: a racing resolve then refuses the value
    // instead of handing out a reference that is about to go.
    live = value != 0 && Issued().erase(value) == 1;
  }
  if (!live) zunjavaXUnknownHandle::Throw(label, HandleDetail(value, "not a live reference").c_str());
  env->DeleteGlobalRef(reinterpret_cast<jobject>(value));
}
