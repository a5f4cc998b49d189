#pragma once

#include <jni.h>

#include <cstdint>

// Client objects travel to the peer as handles: 64-bit values that this
// library issues, each standing for a JNI global reference to its object in
// a process-wide record. The peer only echoes them. A value that comes back
// is turned into an object only while the record holds it: anything else is
// refused, never dereferenced. The record takes a lock. A reference lives
// until zunjavaReleaseGlobalRef gives it back, or the process ends.
//
// A handle is never issued again during the life of the process, whatever
// was released: so a handle the peer sends late, after its release, is
// refused, and never names an object issued since (the JVM hands a deleted
// global reference's slot to the next one made, so the references' own
// values would repeat). Handles come from a 64-bit counter, spread over all
// 64 bits by a fixed one-to-one mix: distinct counts give distinct handles,
// none of them 0, and a value the peer makes up is as unlikely to be live as
// any other, small numbers included.

// A new handle to obj, recorded with a new global reference to it; 0 for a
// null obj. Raises nothing itself; a failed NewGlobalRef leaves a Java
// exception pending, and answers 0.
int64_t zunjavaIssueGlobalRef(JNIEnv* env, jobject obj);

// The object of a handle, as a new local reference: null for 0. Raises
// zunjavaXUnknownHandle for a value that is not live (never issued, or
// released already): "0x1f: not a reference this process sent".
jobject zunjavaResolveGlobalRef(JNIEnv* env, int64_t value);

// Deletes the global reference behind a live handle and forgets the handle:
// a later resolve or release of it is refused as unknown. Raises
// zunjavaXUnknownHandle, labelled `label`, for a value that is not live
// (never issued, released already, 0): "0x1f: not a live reference".
void zunjavaReleaseGlobalRef(JNIEnv* env, int64_t value, const char* label);
