#pragma once

#include <jni.h>

#include <cstdint>

// Client objects travel to the peer as the values of JNI global references.
// A value that comes back is turned into an object only if this library
// issued it: a value made up by the peer would otherwise be dereferenced by
// the JVM as a wild pointer. The record is process-wide and takes a lock.
// A reference lives until zunjavaReleaseGlobalRef gives it back, or the
// process ends.

// A new global reference to obj, recorded; 0 for a null obj. Raises
// nothing itself; a failed NewGlobalRef leaves a Java exception pending.
int64_t zunjavaIssueGlobalRef(JNIEnv* env, jobject obj);

// The object for a value: null for 0, the recorded reference otherwise.
// Raises zunjavaXUnknownHandle for a value that was never issued ("0x1f:
// not a reference this process sent").
jobject zunjavaResolveGlobalRef(int64_t value);

// Deletes the global reference behind a live value and forgets the value:
// a later resolve or release of it is refused as unknown. Raises
// zunjavaXUnknownHandle, labelled `label`, for a value that is not live
// (never issued, released already, 0): "0x1f: not a live reference".
void zunjavaReleaseGlobalRef(JNIEnv* env, int64_t value, const char* label);
