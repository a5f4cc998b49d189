#include "zunjavarefs.h"

#include <mutex>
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
  zunjavaXUnknownHandle::Throw("handle", "not a reference this process sent");
}

void zunjavaReleaseGlobalRef(JNIEnv* env, int64_t value, const char* label) {
  bool live;
  {
    std::lock_guard<std::mutex> hold(gLock);
    // Forgotten before it is deleted: a racing resolve then refuses the value
    // instead of handing out a reference that is about to go.
    live = value != 0 && Issued().erase(value) == 1;
  }
  if (!live) zunjavaXUnknownHandle::Throw(label, "not a live reference this process sent");
  env->DeleteGlobalRef(reinterpret_cast<jobject>(value));
}
