/*
 * Relays plaintext between a raw socket pair and one TLS connection, playing the TLS client or
 * server with OpenSSL. The calling thread makes the pair and starts one relay thread, which does
 * the handshake and then loops over both sockets until both directions have ended, a call fails or
 * a stop is asked for. The stop flag and the TLS descriptor are atomics shared with the
 * destructor, which joins the thread.
 */
#include "tlsrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zuntest {

std::string tlsFile(const std::string& name) { return std::string(ZUN_TLS_CERTS) + "/" + name; }

// With "server" this names server.pem and server-key.pem; an empty identity leaves both unset and
// sets just the CA.
zunrpcTlsSettings tlsSettings(const std::string& identity) {
  zunrpcTlsSettings s;
  s.caFile = tlsFile("ca.pem");
  if (!identity.empty()) {
    s.certFile = tlsFile(identity + ".pem");
    s.keyFile = tlsFile(identity + "-key.pem");
  }
  return s;
}

namespace {

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    // An interrupted send moved nothing, so it is retried; a short one advances p and goes round
    // again.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Sends nothing by itself: lingering for zero seconds turns the later close into a reset.
void resetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

std::unique_ptr<TlsRelay> TlsRelay::connect(int port) {
  std::unique_ptr<TlsRelay> r(new TlsRelay);
  RawPair pair = connectedPair();
  r->peer_ = std::move(pair.a);
  r->near_ = std::move(pair.b);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("TlsRelay: cannot connect");
  }
  // Set before the thread starts, so the destructor can shut the socket down even during the
  // handshake.
  r->tlsFd_ = fd;
  r->thread_ = std::thread(&TlsRelay::run, r.get(), true, fd);
  return r;
}

std::unique_ptr<TlsRelay> TlsRelay::accept(RawListener& listener) {
  std::unique_ptr<TlsRelay> r(new TlsRelay);
  RawPair pair = connectedPair();
  r->peer_ = std::move(pair.a);
  r->near_ = std::move(pair.b);
  TlsRelay* self = r.get();
  const int listenFd = listener.fd();
  r->thread_ = std::thread([self, listenFd] {
    pollfd p{listenFd, POLLIN, 0};
    // With no client within 10 s, fd is -1, the relay loop is skipped and the peer just sees its
    // connection end.
    int fd = ::poll(&p, 1, 10000) > 0 ? ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    self->tlsFd_ = fd;
    if (fd >= 0) self->run(false, fd);
    self->near_.close();
  });
  return r;
}

TlsRelay::~TlsRelay() {
  stop_ = true;
  int fd = tlsFd_.load();
  // Wakes a thread blocked in a handshake, read or write, which would not look at stop_; the join
  // then can finish.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (near_.fd() >= 0) ::shutdown(near_.fd(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

void TlsRelay::run(bool client, int fd) {
  // OpenSSL writes the socket with write(2): a transport that has gone
  // must end the relay, not the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask belongs to this thread alone.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No session tickets: a TLS 1.3 server sends them after the handshake,
  // and a client that has sent its bytes and closed by then answers them
  // with a reset, which drops what the relay had not read yet.
  SSL_CTX_set_num_tickets(ctx, 0);
  const std::string identity = client ? "client" : "server";
  SSL_CTX_use_certificate_chain_file(ctx, tlsFile(identity + ".pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, tlsFile(identity + "-key.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, tlsFile("ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, client ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Without this, a certificate the CA signed for another host would pass.
  if (client) SSL_set1_host(ssl, "127.0.0.1");
  const int b = near_.fd();
  bool ok = (client ? SSL_connect(ssl) : SSL_accept(ssl)) == 1;
  bool tlsOpen = ok, nearOpen = ok;
  char buf[65536];
  while (!stop_ && (tlsOpen || nearOpen)) {
    pollfd p[2] = {{tlsOpen ? fd : -1, POLLIN, 0}, {nearOpen ? b : -1, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll must not wait
    // for them. Otherwise its 50 ms limit bounds how late stop_ is noticed.
    const bool pending = tlsOpen && SSL_pending(ssl) > 0;
    if (::poll(p, 2, pending ? 0 : 50) < 0 && errno != EINTR) break;
    if (tlsOpen && (pending || p[0].revents)) {
      // SSL_get_error also looks at the thread's error queue, where a stale entry would hide a
      // reset.
      ERR_clear_error();
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        if (!sendAll(b, buf, static_cast<size_t>(n))) break;
      } else {
        // The transport's end: its close_notify, its close, or a reset.
        const bool reset = SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL && errno == ECONNRESET;
        if (reset) {
          resetOnClose(b);
          break;
        }
        ::shutdown(b, SHUT_WR);
        tlsOpen = false;
      }
    }
    if (nearOpen && p[1].revents) {
      ssize_t n = ::recv(b, buf, sizeof buf, 0);
      if (n > 0) {
        // After the TLS side's end the peer's bytes are read and dropped, so that its own end is
        // still reached.
        if (!tlsOpen) continue;
        ERR_clear_error();
        if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
      } else if (n == 0) {
        // Ends one direction; tlsOpen stays set, so answers are still relayed.
        if (tlsOpen) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        nearOpen = false;
      } else {
        resetOnClose(fd);
        break;
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // Cleared before the close, since the number may be reused at once.
  tlsFd_ = -1;
  ::close(fd);
}

}  // namespace zuntest
