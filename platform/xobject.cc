/*
 * Keeps the atomic reference counts that decide when an object is deleted.
 */
#include "xobject.h"

void xrcuniattach(xobject* obj) {
  if (obj->refCountable_) obj->refs_.fetch_add(1, std::memory_order_relaxed);
}

void xrcunirelease(xobject* obj) {
  if (obj == nullptr || !obj->refCountable_) return;
  // fetch_sub returns the old count, so 1 means last; acq_rel shows the deleter other holders'
  // writes.
  if (obj->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete obj;
}
