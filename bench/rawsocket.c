/* The natives of com.orv.zunjava.bench.RawSocket: bare blocking sockets
 * driven from C, the floor the transport's exchanges are set beside. One
 * call runs a whole loop of exchanges, so no JNI call is counted per
 * exchange: what is measured is the sockets alone. */

#define _GNU_SOURCE
#include <errno.h>
#include <jni.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* A connection to 127.0.0.1:port with TCP_NODELAY; the descriptor, or
 * -errno. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_RawSocket_open(JNIEnv* env, jclass cls, jint port) {
  (void)env;
  (void)cls;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((unsigned short)port);
  int one = 1;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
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

static int recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? -errno : -EPIPE;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

/* `times` exchanges, each: all outBytes of the direct buffer out sent, then
 * inBytes received into the direct buffer in. Answers 0, or -errno
 * (-EINVAL for a buffer that is not direct or too short). */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_RawSocket_exchange(JNIEnv* env, jclass cls, jint fd, jobject out,
                                                                    jint outBytes, jobject in, jint inBytes,
                                                                    jint times) {
  (void)cls;
  const char* o = (const char*)(*env)->GetDirectBufferAddress(env, out);
  char* i = (char*)(*env)->GetDirectBufferAddress(env, in);
  if (o == NULL || i == NULL || outBytes < 0 || inBytes < 0 || (*env)->GetDirectBufferCapacity(env, out) < outBytes ||
      (*env)->GetDirectBufferCapacity(env, in) < inBytes) {
    return -EINVAL;
  }
  for (jint t = 0; t < times; t++) {
    int rc = sendAll(fd, o, (size_t)outBytes);
    if (rc == 0) rc = recvAll(fd, i, (size_t)inBytes);
    if (rc != 0) return rc;
  }
  return 0;
}
