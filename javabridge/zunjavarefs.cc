#include "zunjavarefs.h"

#include <mutex>
#include <unordered_set>

#include "zunjavaexceptions.h"

namespace {

std::mutex gLock;
// Guarded by gLock. Never shrinks: the references are never deleted.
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
