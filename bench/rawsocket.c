/* The natives of com.orv.zunjava.bench.RawSocket: bare sockets (TCP
 * loopback, or Unix-domain stream) driven from C, the floor the transport's
 * exchanges are set beside. One call runs a whole loop of exchanges, so no
 * JNI call is counted per exchange: what is measured is the sockets alone.
 * Reads block, or first read without blocking for up to a spin, as the
 * transport's receives do when a spin is set. */

#define _GNU_SOURCE
#include <errno.h>
#include <jni.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "loopback.h"

/* A connection to 127.0.0.1:port with TCP_NODELAY; the descriptor, or
 * -errno. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_RawSocket_open(JNIEnv* env, jclass cls, jint port) {
  (void)env;
  (void)cls;
  return zbConnectLoopback(port);
}

/* A connection to the Unix-domain stream socket at path; the descriptor,
 * or -errno (-ENAMETOOLONG for a path the address cannot hold). */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_RawSocket_openLocal(JNIEnv* env, jclass cls, jstring path) {
  (void)cls;
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  jsize n = (*env)->GetStringUTFLength(env, path);
  if (n <= 0 || (size_t)n >= sizeof a.sun_path) return -ENAMETOOLONG;
  (*env)->GetStringUTFRegion(env, path, 0, (*env)->GetStringLength(env, path), a.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

/* Keeps the calling thread, and the threads it makes from now on, on these
 * CPUs; 0, or -errno. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_RawSocket_setCallingThreadCpus0(JNIEnv* env, jclass cls,
                                                                                  jintArray cpus) {
  (void)cls;
  jsize n = (*env)->GetArrayLength(env, cpus);
  jint* c = (*env)->GetIntArrayElements(env, cpus, NULL);
  if (c == NULL) return -ENOMEM;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (jsize i = 0; i < n; i++) {
    if (c[i] >= 0 && c[i] < CPU_SETSIZE) CPU_SET(c[i], &set);
  }
  (*env)->ReleaseIntArrayElements(env, cpus, c, JNI_ABORT);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : -errno;
}

JNIEXPORT void JNICALL Java_com_orv_zunjava_bench_RawSocket_close(JNIEnv* env, jclass cls, jint fd) {
  (void)env;
  (void)cls;
  close(fd);
}

/* 0 when all n bytes went (came), else -errno; -EPIPE when the peer
 * closed first. */
static int sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? -errno : -EPIPE;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* With spinNs > 0, reads without blocking until the bytes are all in or
 * spinNs have passed, and only then blocks for the rest. */
static int recvAll(int fd, char* p, size_t n, long long spinNs) {
  long long end = spinNs > 0 ? nowNs() + spinNs : 0;
  while (n > 0) {
    int spinning = spinNs > 0 && nowNs() < end;
    ssize_t k = recv(fd, p, n, spinning ? MSG_DONTWAIT : 0);
    if (k < 0 && (errno == EINTR || (spinning && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    if (k <= 0) return k < 0 ? -errno : -EPIPE;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

/* `times` exchanges, each: all outBytes of the direct buffer out sent, then
 * inBytes received into the direct buffer in, each receive spinning for up
 * to spinNs first (0: blocking). Answers 0, or -errno (-EINVAL for a buffer
 * that is not direct or too short). */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_RawSocket_exchange(JNIEnv* env, jclass cls, jint fd, jobject out,
                                                                     jint outBytes, jobject in, jint inBytes,
                                                                     jint times, jlong spinNs) {
  (void)cls;
  const char* o = (const char*)(*env)->GetDirectBufferAddress(env, out);
  char* i = (char*)(*env)->GetDirectBufferAddress(env, in);
  if (o == NULL || i == NULL || outBytes < 0 || inBytes < 0 || (*env)->GetDirectBufferCapacity(env, out) < outBytes ||
      (*env)->GetDirectBufferCapacity(env, in) < inBytes) {
    return -EINVAL;
  }
  for (jint t = 0; t < times; t++) {
    int rc = sendAll(fd, o, (size_t)outBytes);
    if (rc == 0) rc = recvAll(fd, i, (size_t)inBytes, spinNs);
    if (rc != 0) return rc;
  }
  return 0;
}
