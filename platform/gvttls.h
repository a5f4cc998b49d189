#pragma once

// TLS over a connected socket, through OpenSSL 3, which is loaded on the
// first use (gvttlsapi.h). OpenSSL never touches the socket: it reads
// ciphertext from and writes ciphertext to memory, and every system call is
// the platform's own, through gvtSys, with its waits, deadlines and wakes.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gvtfd.h"
#include "gvttime.h"

struct gvtTlsApi;
struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
class gvtServerSocket;

// What a context is made of: PEM files, and the choices of each end.
struct gvtTlsConfig {
  std::string caFile;              // the CAs trusted to sign the peer's certificate
  std::string certFile;            // this end's chain, leaf first; empty: none
  std::string keyFile;             // its private key (PKCS#8, RSA or EC)
  bool requireClientCert = false;  // server: a client without one is refused
};

// Why a context could not be made.
struct gvtTlsSetupError {
  // BadSettings: a file that cannot be read or parsed, or a server without
  // identity; detail "PATH: what is wrong". Unavailable: OpenSSL 3 cannot
  // be loaded; detail "TLS needs OpenSSL 3 (libssl.so.3): ...".
  enum class Kind { None, BadSettings, Unavailable } kind = Kind::None;
  std::string detail;
};

class gvtTlsSession;

// The settings of one end, checked and read once, shared by every
// connection made with them. Safe to use from several threads at once.
class gvtTlsContext {
 public:
  enum class Role { Client, Server };

  // Reads and checks every file of `config` (a server needs a certificate
  // and key), loading OpenSSL 3 first if need be. Null when it cannot;
  // `error` then says why.
  static std::shared_ptr<gvtTlsContext> Make(Role role, const gvtTlsConfig& config, gvtTlsSetupError& error);
  ~gvtTlsContext();
  gvtTlsContext(const gvtTlsContext&) = delete;
  gvtTlsContext& operator=(const gvtTlsContext&) = delete;

  // A client's session, which checks the server's certificate for
  // `serverName`: an IPv4 or IPv6 address (brackets allowed) against its IP
  // names, anything else against its DNS names (a wildcard only as the
  // whole left-most label), and sends that name as SNI.
  std::unique_ptr<gvtTlsSession> NewClientSession(const std::string& serverName) const;
  std::unique_ptr<gvtTlsSession> NewServerSession() const;

 private:
  gvtTlsContext(const gvtTlsApi* api, ssl_ctx_st* ctx) : api_(api), ctx_(ctx) {}
  std::unique_ptr<gvtTlsSession> NewSession() const;

  const gvtTlsApi* api_;
  ssl_ctx_st* ctx_;  // owned
};

// One connection's TLS state: plaintext in and out on one side, ciphertext
// on the other, kept in memory until the caller hands it to the socket.
// One thread at a time.
class gvtTlsSession {
 public:
  ~gvtTlsSession();
  gvtTlsSession(const gvtTlsSession&) = delete;
  gvtTlsSession& operator=(const gvtTlsSession&) = delete;

  // The handshake, to the end, on `fd` (a connected, blocking socket),
  // within `deadline` (infinite: no limit). False when it failed; failure()
  // then says why, and the alert that says so to the peer went if it could.
  // `timedOut` tells a deadline that passed from the other failures.
  bool Handshake(int fd, gvtTimeval deadline, bool& timedOut);

  // ---- after the handshake ----

  // Up to n bytes of plaintext into p, reading the socket (blocking or
  // not) for ciphertext when none is decrypted yet. Answers the bytes
  // given, kEnded at the end of input (the peer's close_notify, the
  // socket's end, a TLS failure: see failure() and SocketError()), or
  // kWouldBlock.
  static constexpr long kEnded = 0;
  static constexpr long kWouldBlock = -1;
  long Read(int fd, char* p, size_t n, bool block);
  // Plaintext decrypted or ciphertext received that a Read can take
  // without the socket: a wait must not sleep on the socket then.
  bool HasBuffered() const;
  // Encrypts a and b and sends the records, all of them, waiting as a
  // blocking send waits. False when a send failed: SocketError() says why.
  bool Write(int fd, const char* a, size_t na, const char* b, size_t nb);
  // Encrypts n bytes, then a close_notify, and sends what the kernel takes
  // at once, without waiting; drops the rest. What had arrived unread is
  // dropped first, so that the close is an end and not a reset.
  void CloseWithoutWaiting(int fd, const char* p, size_t n);

  // Why the handshake, or TLS since, failed, in words ("certificate verify
  // failed: certificate has expired", "the peer refused the handshake:
  // unknown ca"); empty when nothing failed.
  const std::string& failure() const { return failure_; }
  // Whether failure() is the peer's alert, which can come after the
  // handshake ended on this side (TLS 1.3: a server that refused the
  // client's certificate).
  bool failureIsAlert() const { return alert_; }
  // errno of the socket's failure that ended the connection, 0 if none.
  int SocketError() const { return socketError_; }

 private:
  friend class gvtTlsContext;
  friend class gvtTlsAcceptor;
  gvtTlsSession(const gvtTlsApi* api, ssl_st* ssl);

  // One step of the handshake, the ciphertext it made left in out_:
  // 1 done, 0 wants more input, -1 failed (failure_ set).
  int Step();
  // Receives ciphertext into in_: bytes, 0 at the end, -1 nothing now, -2
  // failed (socketError_ set).
  long Receive(int fd, bool block);
  // Sends what out_ holds: all of it within `deadline`; false when a send
  // failed or the deadline passed.
  bool SendOut(int fd, gvtTimeval deadline);
  // Sends what the kernel takes of out_ at once; the rest stays. Answers
  // false when a send failed.
  bool SendOutNow(int fd);
  size_t OutPending() const;
  void DropOut(size_t n);
  // Sets failure_ from OpenSSL's error queue after a failed call.
  void Fail(int result);

  static int VerifyCallback(int ok, struct x509_store_ctx_st* store);

  // OpenSSL's ends of in_ and out_ (its BIO): it reads what in_ holds and
  // appends what it writes to out_, nothing more.
  static int BioRead(bio_st* bio, char* p, int n);
  static int BioWrite(bio_st* bio, const char* p, int n);
  static long BioCtrl(bio_st* bio, int cmd, long arg, void* ptr);

  // Ciphertext on its way, bytes [from, to) of data: OpenSSL's memory BIO
  // would zero what it grows by and copy once more on each side.
  struct Bytes {
    std::unique_ptr<char[]> data;
    size_t cap = 0, from = 0, to = 0;
    size_t size() const { return to - from; }
    // Room for n more bytes at to, the unread ones moved to the front;
    // null when no memory is left for it.
    char* Room(size_t n);
    void Drop(size_t n);
  };

  const gvtTlsApi* api_;
  ssl_st* ssl_;               // owned
  Bytes in_;                  // ciphertext received, for OpenSSL to read
  Bytes out_;                 // ciphertext OpenSSL made, to send
  std::string expectedName_;  // a client's: the name checked
  std::string certNames_;     // the names of a certificate that did not match
  std::string failure_;
  bool alert_ = false;
  int socketError_ = 0;
};

// A TLS server's handshakes in progress, side by side, so that a client
// that is slow, or sends nothing, holds up no other: at most kMost at
// once, each given kLongest; when full, the oldest is dropped.
class gvtTlsAcceptor {
 public:
  static constexpr size_t kMost = 16;
  static constexpr gvtTimeval kLongest{10, 0};
  // Called with the detail of each client whose handshake failed; it has
  // been closed.
  using RefusedHook = void (*)(const std::string& detail);

  gvtTlsAcceptor() = default;
  ~gvtTlsAcceptor();
  gvtTlsAcceptor(const gvtTlsAcceptor&) = delete;
  gvtTlsAcceptor& operator=(const gvtTlsAcceptor&) = delete;

  // Waits up to `wait` for a client whose handshake ends well: accepts
  // clients from `server` as they come, and drives every handshake that
  // can go on. Answers that client's connection and its session; none when
  // `wait` passed first, or the server stopped listening (shut down).
  gvtFd Accept(gvtServerSocket& server, const gvtTlsContext& context, gvtTimeval wait,
               std::unique_ptr<gvtTlsSession>& session, RefusedHook refused);

 private:
  struct Pending {
    gvtFd fd;
    std::unique_ptr<gvtTlsSession> session;
    gvtTimeval expires;
  };
  std::vector<Pending> pending_;
};
