#include "gvttls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "gvtnet.h"
#include "gvtsyscalls.h"
#include "gvttlsapi.h"

namespace C = gvtTlsC;

// ---- the loader ----

namespace {

constexpr const char* kLibrary = "libssl.so.3";

std::mutex loadLock;
const gvtTlsApi* loaded = nullptr;  // once set, never changes
std::string loadFrom;               // a test's file instead of kLibrary; empty: none

// The table of a library loaded from `file`, or null with `error` set.
const gvtTlsApi* LoadFrom(const char* file, std::string& error) {
  auto fail = [&](const char* why) -> const gvtTlsApi* {
    error = std::string("TLS needs OpenSSL 3 (libssl.so.3): ") + (why ? why : "cannot be loaded");
    return nullptr;
  };
  // Never closed: OpenSSL keeps state for the life of the process, and
  // connections made with it may outlive any one caller.
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(dlerror());
  std::unique_ptr<gvtTlsApi> api(new gvtTlsApi{});
#define GVT_TLS_LOOKUP(name, result, params)                            \
  api->name = reinterpret_cast<result(*) params>(dlsym(handle, #name)); \
  if (!api->name) return fail((std::string(#name) + " is missing").c_str());
  GVT_TLS_FUNCTIONS(GVT_TLS_LOOKUP)
#undef GVT_TLS_LOOKUP
  return api.release();  // lives as long as the library
}

}  // namespace

const gvtTlsApi* gvtTlsLoad(std::string& error) {
  std::lock_guard<std::mutex> hold(loadLock);
  if (!loadFrom.empty()) return LoadFrom(loadFrom.c_str(), error);
  if (!loaded) loaded = LoadFrom(kLibrary, error);
  return loaded;
}

void gvtTlsLoadFromForTest(const char* file) {
  std::lock_guard<std::mutex> hold(loadLock);
  loadFrom = file ? file : "";
}

// ---- the settings' files ----

namespace {

// Frees what OpenSSL made, through the table.
struct Freed {
  const gvtTlsApi* api;
  void operator()(x509_st* x) const { api->X509_free(x); }
  void operator()(evp_pkey_st* k) const { api->EVP_PKEY_free(k); }
  void operator()(bio_st* b) const { api->BIO_free(b); }
};
using Cert = std::unique_ptr<x509_st, Freed>;
using Key = std::unique_ptr<evp_pkey_st, Freed>;
using Bio = std::unique_ptr<bio_st, Freed>;

bool ReadFile(const std::string& path, std::string& text, gvtTlsSetupError& error) {
  auto fail = [&](int err) {
    error = {gvtTlsSetupError::Kind::BadSettings, path + ": cannot read: " + std::strerror(err)};
    return false;
  };
  gvtFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  text.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return true;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// The reason of the newest error in OpenSSL's queue, for a detail.
std::string Reason(const gvtTlsApi& api) {
  unsigned long e = api.ERR_peek_last_error();
  const char* r = e ? api.ERR_reason_error_string(e) : nullptr;
  api.ERR_clear_error();
  return r ? r : "unreadable";
}

// Every certificate of a PEM text, in order.
bool ReadCerts(const gvtTlsApi& api, const std::string& path, const std::string& text, std::vector<Cert>& certs,
               gvtTlsSetupError& error) {
  auto bad = [&](const std::string& what) {
    error = {gvtTlsSetupError::Kind::BadSettings, path + ": " + what};
    return false;
  };
  constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
  size_t at = text.find(kBegin);
  if (at == std::string::npos) return bad("no PEM certificate in it");
  for (; at != std::string::npos; at = text.find(kBegin, at + 1)) {
    api.ERR_clear_error();
    Bio in(api.BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at)), Freed{&api});
    Cert c(in ? api.PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, Freed{&api});
    if (!c) return bad("not a PEM certificate: " + Reason(api));
    certs.push_back(std::move(c));
  }
  return true;
}

Key ReadKey(const gvtTlsApi& api, const std::string& path, const std::string& text, gvtTlsSetupError& error) {
  auto bad = [&](const char* what) {
    error = {gvtTlsSetupError::Kind::BadSettings, path + ": " + what};
    return Key(nullptr, Freed{&api});
  };
  constexpr const char* kBegin = "-----BEGIN PRIVATE KEY-----";
  size_t at = text.find(kBegin);
  if (at == std::string::npos) return bad("no PKCS#8 private key in it (BEGIN PRIVATE KEY)");
  api.ERR_clear_error();
  Bio in(api.BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at)), Freed{&api});
  Key k(in ? api.PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr, Freed{&api});
  api.ERR_clear_error();
  if (!k) return bad("not an RSA or EC private key");
  int type = api.EVP_PKEY_get_base_id(k.get());
  if (type != C::kEVP_PKEY_RSA && type != C::kEVP_PKEY_RSA_PSS && type != C::kEVP_PKEY_EC) {
    return bad("not an RSA or EC private key");
  }
  return k;
}

bool IsAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

// ---- the context ----

std::shared_ptr<gvtTlsContext> gvtTlsContext::Make(Role role, const gvtTlsConfig& config, gvtTlsSetupError& error) {
  error = {};
  if (role == Role::Server && (config.certFile.empty() || config.keyFile.empty())) {
    error = {gvtTlsSetupError::Kind::BadSettings, "a TLS server needs a certificate and key (withIdentity)"};
    return nullptr;
  }
  const bool identity = !config.certFile.empty() || !config.keyFile.empty();
  std::string caText, certText, keyText;
  if (!ReadFile(config.caFile, caText, error)) return nullptr;
  if (identity && (!ReadFile(config.certFile, certText, error) || !ReadFile(config.keyFile, keyText, error))) {
    return nullptr;
  }
  std::string why;
  const gvtTlsApi* api = gvtTlsLoad(why);
  if (!api) {
    error = {gvtTlsSetupError::Kind::Unavailable, why};
    return nullptr;
  }
  std::vector<Cert> cas, chain;
  if (!ReadCerts(*api, config.caFile, caText, cas, error)) return nullptr;
  Key key(nullptr, Freed{api});
  if (identity) {
    if (!ReadCerts(*api, config.certFile, certText, chain, error)) return nullptr;
    key = ReadKey(*api, config.keyFile, keyText, error);
    if (!key) return nullptr;
    if (api->X509_check_private_key(chain.front().get(), key.get()) != 1) {
      api->ERR_clear_error();
      error = {gvtTlsSetupError::Kind::BadSettings, config.keyFile + ": the key does not match the certificate"};
      return nullptr;
    }
  }

  ssl_ctx_st* ctx = api->SSL_CTX_new(api->TLS_method());
  if (!ctx) {
    error = {gvtTlsSetupError::Kind::Unavailable, "TLS: " + Reason(*api)};
    return nullptr;
  }
  std::shared_ptr<gvtTlsContext> made(new gvtTlsContext(api, ctx));
  api->SSL_CTX_ctrl(ctx, C::kSSL_CTRL_SET_MIN_PROTO_VERSION, C::kTLS1_2_VERSION, nullptr);
  api->SSL_CTX_set_options(ctx, C::kSSL_OP_NO_RENEGOTIATION | C::kSSL_OP_NO_COMPRESSION);
  // TLS 1.3's three suites, AES-128-GCM first (its mandatory one, and the
  // cheapest of them where the CPU has AES instructions); the peer's order
  // picks when this end is the server.
  api->SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Sessions are never resumed: no tickets to send, no cache to look a
  // client's session up in.
  api->SSL_CTX_set_num_tickets(ctx, 0);
  api->SSL_CTX_ctrl(ctx, C::kSSL_CTRL_SET_SESS_CACHE_MODE, C::kSSL_SESS_CACHE_OFF, nullptr);
  x509_store_st* store = api->SSL_CTX_get_cert_store(ctx);
  for (Cert& c : cas) {
    api->X509_STORE_add_cert(store, c.get());
    // A server that asks for a client certificate names the CAs it takes,
    // for a client that chooses its certificate by them.
    if (role == Role::Server && config.requireClientCert) api->SSL_CTX_add_client_CA(ctx, c.get());
  }
  bool ok = true;
  if (identity) {
    ok =
        api->SSL_CTX_use_certificate(ctx, chain.front().get()) == 1 && api->SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    for (size_t i = 1; ok && i < chain.size(); ++i) {
      // Taken with a reference of its own (add1).
      ok = api->SSL_CTX_ctrl(ctx, C::kSSL_CTRL_CHAIN_CERT, 1, chain[i].get()) == 1;
    }
  }
  if (!ok) {
    error = {gvtTlsSetupError::Kind::BadSettings, config.certFile + ": " + Reason(*api)};
    return nullptr;
  }
  int mode = C::kSSL_VERIFY_PEER;
  if (role == Role::Server) {
    mode = config.requireClientCert ? C::kSSL_VERIFY_PEER | C::kSSL_VERIFY_FAIL_IF_NO_PEER_CERT : C::kSSL_VERIFY_NONE;
  }
  api->SSL_CTX_set_verify(ctx, mode, &gvtTlsSession::VerifyCallback);
  api->ERR_clear_error();
  return made;
}

gvtTlsContext::~gvtTlsContext() { api_->SSL_CTX_free(ctx_); }

namespace {

// BIO_get_data of the library the buffers' method was made with, for its
// callbacks, which are handed nothing but the BIO. Every table loaded is
// one library's (libssl.so.3 is loaded once), so it is set once.
std::atomic<void* (*)(bio_st*)> bioData{nullptr};

// The BIO method of a session's buffers, one for each table loaded, made on
// first use and kept for the life of the process, as the table is.
const bio_method_st* BufferMethod(const gvtTlsApi* api, int (*read)(bio_st*, char*, int),
                                  int (*write)(bio_st*, const char*, int), long (*ctrl)(bio_st*, int, long, void*)) {
  static std::mutex lock;
  // Never destroyed, so that the methods stay reachable to the end.
  static auto& made = *new std::vector<std::pair<const gvtTlsApi*, bio_method_st*>>;
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [a, m] : made) {
    if (a == api) return m;
  }
  bioData.store(api->BIO_get_data);
  bio_method_st* m = api->BIO_meth_new(api->BIO_get_new_index() | C::kBIO_TYPE_SOURCE_SINK, "zun TLS buffers");
  if (!m) return nullptr;
  api->BIO_meth_set_read(m, read);
  api->BIO_meth_set_write(m, write);
  api->BIO_meth_set_ctrl(m, ctrl);
  made.emplace_back(api, m);
  return m;
}

}  // namespace

std::unique_ptr<gvtTlsSession> gvtTlsContext::NewSession() const {
  const bio_method_st* method =
      BufferMethod(api_, &gvtTlsSession::BioRead, &gvtTlsSession::BioWrite, &gvtTlsSession::BioCtrl);
  ssl_st* ssl = method ? api_->SSL_new(ctx_) : nullptr;
  if (!ssl) return nullptr;
  std::unique_ptr<gvtTlsSession> s(new gvtTlsSession(api_, ssl));  // frees ssl from here on
  bio_st* bio = api_->BIO_new(method);
  if (!bio) return nullptr;
  api_->BIO_set_data(bio, s.get());
  api_->BIO_set_init(bio, 1);
  api_->SSL_set_bio(ssl, bio, bio);  // one reference, for reading and writing
  api_->SSL_set_ex_data(ssl, 0, s.get());
  return s;
}

std::unique_ptr<gvtTlsSession> gvtTlsContext::NewClientSession(const std::string& serverName) const {
  std::unique_ptr<gvtTlsSession> s = NewSession();
  if (!s) return s;
  std::string name = serverName;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  s->expectedName_ = serverName;
  api_->SSL_set_connect_state(s->ssl_);
  if (IsAddress(name)) {
    api_->X509_VERIFY_PARAM_set1_ip_asc(api_->SSL_get0_param(s->ssl_), name.c_str());
  } else {
    api_->SSL_set_hostflags(s->ssl_, C::kX509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    api_->SSL_set1_host(s->ssl_, name.c_str());
    api_->SSL_ctrl(s->ssl_, C::kSSL_CTRL_SET_TLSEXT_HOSTNAME, C::kTLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(name.c_str()));
  }
  return s;
}

std::unique_ptr<gvtTlsSession> gvtTlsContext::NewServerSession() const {
  std::unique_ptr<gvtTlsSession> s = NewSession();
  if (s) api_->SSL_set_accept_state(s->ssl_);
  return s;
}

// ---- the session ----

namespace {

// A whole record and its header: what the buffers first hold.
constexpr size_t kCipherChunk = 16 * 1024 + 512;
// The most ciphertext one receive takes: a few records, so that a bulk
// transfer costs few system calls.
constexpr size_t kReceiveChunk = 64 * 1024 + 2048;
// The plaintext encrypted before its records are sent.
constexpr size_t kSendChunk = 64 * 1024;

// RFC 8446's alert names, with spaces for underscores.
const char* AlertName(int alert) {
  switch (alert) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record mac";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown ca";
    case 49: return "access denied";
    case 50: return "decode error";
    case 51: return "decrypt error";
    case 70: return "protocol version";
    case 71: return "insufficient security";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 115: return "unknown psk identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return nullptr;
  }
}

// The names a certificate is for: its DNS and IP subject alternative
// names in order, or its common name when it has none.
std::string NamesOf(const gvtTlsApi& api, x509_st* cert) {
  if (!cert) return "";
  int at = api.X509_get_ext_by_NID(cert, C::kNID_subject_alt_name, -1);
  if (at >= 0) {
    Bio text(api.BIO_new(api.BIO_s_mem()), Freed{&api});
    if (!text || api.X509V3_EXT_print(text.get(), api.X509_get_ext(cert, at), 0, 0) != 1) return "";
    char* p = nullptr;
    long n = api.BIO_ctrl(text.get(), C::kBIO_CTRL_INFO, 0, &p);
    // "DNS:db2, IP Address:127.0.0.1, email:..."
    std::string all(p, n > 0 ? static_cast<size_t>(n) : 0), names;
    size_t from = 0;
    while (from < all.size()) {
      size_t end = all.find(", ", from);
      if (end == std::string::npos) end = all.size();
      std::string one = all.substr(from, end - from);
      for (const char* tag : {"DNS:", "IP Address:"}) {
        if (one.compare(0, std::strlen(tag), tag) == 0) {
          if (!names.empty()) names += ", ";
          names += one.substr(std::strlen(tag));
        }
      }
      from = end + 2;
    }
    return names;
  }
  char cn[256] = {};
  if (api.X509_NAME_get_text_by_NID(api.X509_get_subject_name(cert), C::kNID_commonName, cn, sizeof cn) > 0) {
    return cn;
  }
  return "";
}

bool NotTls(int reason) {
  switch (reason) {
    case C::kSSL_R_WRONG_VERSION_NUMBER:
    case C::kSSL_R_HTTP_REQUEST:
    case C::kSSL_R_HTTPS_PROXY_REQUEST:
    case C::kSSL_R_UNKNOWN_PROTOCOL:
    case C::kSSL_R_PACKET_LENGTH_TOO_LONG:
    case C::kSSL_R_RECORD_LENGTH_MISMATCH:
    case C::kSSL_R_UNEXPECTED_RECORD:
    case C::kSSL_R_BAD_PACKET_LENGTH: return true;
    default: return false;
  }
}

// poll() for one event, EINTR retried with what is left; >0 ready, 0 the
// deadline passed, <0 failed.
int PollUntil(int fd, short events, gvtTimeval deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = gvtSys.poll(&p, 1, (deadline - gvtTimeval::GetTimeOfDay()).ToPollMillis());
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

gvtTlsSession::gvtTlsSession(const gvtTlsApi* api, ssl_st* ssl) : api_(api), ssl_(ssl) {}

char* gvtTlsSession::Bytes::Room(size_t n) {
  if (from == to) from = to = 0;
  if (cap - to >= n) return data.get() + to;
  if (from > 0 && cap - size() >= n) {
    std::memmove(data.get(), data.get() + from, size());
  } else {
    size_t bigger = std::max(cap * 2, size() + n);
    // Never thrown: OpenSSL's callbacks are C.
    std::unique_ptr<char[]> more(new (std::nothrow) char[bigger]);
    if (!more) return nullptr;
    if (size() > 0) std::memcpy(more.get(), data.get() + from, size());
    data = std::move(more);
    cap = bigger;
  }
  to -= from;
  from = 0;
  return data.get() + to;
}

void gvtTlsSession::Bytes::Drop(size_t n) {
  from += std::min(n, size());
  if (from == to) from = to = 0;
}

namespace {

// What BIO_clear_retry_flags clears: a call's result says whether to retry.
constexpr int kRetryFlags =
    C::kBIO_FLAGS_READ | C::kBIO_FLAGS_WRITE | C::kBIO_FLAGS_IO_SPECIAL | C::kBIO_FLAGS_SHOULD_RETRY;

}  // namespace

int gvtTlsSession::BioRead(bio_st* bio, char* p, int n) {
  auto* s = static_cast<gvtTlsSession*>(bioData.load()(bio));
  s->api_->BIO_clear_flags(bio, kRetryFlags);
  if (n <= 0) return 0;
  if (s->in_.size() == 0) {
    // Nothing received yet: OpenSSL asks again once the socket has more.
    s->api_->BIO_set_flags(bio, C::kBIO_FLAGS_READ | C::kBIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  const size_t k = std::min(s->in_.size(), static_cast<size_t>(n));
  std::memcpy(p, s->in_.data.get() + s->in_.from, k);
  s->in_.Drop(k);
  return static_cast<int>(k);
}

int gvtTlsSession::BioWrite(bio_st* bio, const char* p, int n) {
  auto* s = static_cast<gvtTlsSession*>(bioData.load()(bio));
  s->api_->BIO_clear_flags(bio, kRetryFlags);
  if (n <= 0) return 0;
  const size_t k = static_cast<size_t>(n);
  char* room = s->out_.Room(std::max(k, kCipherChunk));
  if (!room) return -1;  // the write fails: no memory
  std::memcpy(room, p, k);
  s->out_.to += k;
  return n;
}

long gvtTlsSession::BioCtrl(bio_st* bio, int cmd, long, void*) {
  switch (cmd) {
    case C::kBIO_CTRL_FLUSH: return 1;  // out_ is sent by the session itself
    case C::kBIO_CTRL_PENDING: return static_cast<long>(static_cast<gvtTlsSession*>(bioData.load()(bio))->in_.size());
    default: return 0;
  }
}

gvtTlsSession::~gvtTlsSession() { api_->SSL_free(ssl_); }

int gvtTlsSession::VerifyCallback(int ok, x509_store_ctx_st* store) {
  if (ok) return ok;
  const gvtTlsApi* api = loaded;
  if (!api) return ok;
  auto* ssl = static_cast<ssl_st*>(api->X509_STORE_CTX_get_ex_data(store, api->SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* s = ssl ? static_cast<gvtTlsSession*>(api->SSL_get_ex_data(ssl, 0)) : nullptr;
  int err = api->X509_STORE_CTX_get_error(store);
  if (s && s->certNames_.empty() &&
      (err == C::kX509_V_ERR_HOSTNAME_MISMATCH || err == C::kX509_V_ERR_IP_ADDRESS_MISMATCH)) {
    s->certNames_ = NamesOf(*api, api->X509_STORE_CTX_get_current_cert(store));
  }
  return ok;
}

void gvtTlsSession::Fail(int result) {
  int kind = api_->SSL_get_error(ssl_, result);
  // The first error the SSL library put in the queue says what happened;
  // later ones are how it was passed on.
  unsigned long first = 0;
  for (unsigned long e; (e = api_->ERR_get_error()) != 0;) {
    if (first == 0 || (((first >> C::kERR_LIB_OFFSET) & C::kERR_LIB_MASK) != C::kERR_LIB_SSL &&
                       ((e >> C::kERR_LIB_OFFSET) & C::kERR_LIB_MASK) == C::kERR_LIB_SSL)) {
      first = e;
    }
  }
  const int reason = (first & C::kERR_SYSTEM_FLAG) ? 0 : static_cast<int>(first & C::kERR_REASON_MASK);
  const bool ssl =
      (first & C::kERR_SYSTEM_FLAG) == 0 && ((first >> C::kERR_LIB_OFFSET) & C::kERR_LIB_MASK) == C::kERR_LIB_SSL;
  alert_ = false;
  if (ssl && reason == C::kSSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = api_->SSL_get_verify_result(ssl_);
    if (v == C::kX509_V_ERR_HOSTNAME_MISMATCH || v == C::kX509_V_ERR_IP_ADDRESS_MISMATCH) {
      failure_ = "hostname mismatch: expected " + expectedName_ + ", certificate for " + certNames_;
    } else {
      const char* text = api_->X509_verify_cert_error_string(v);
      failure_ = std::string("certificate verify failed: ") + (text ? text : "error " + std::to_string(v));
    }
  } else if (ssl && reason >= C::kSSL_AD_REASON_OFFSET && reason < C::kSSL_AD_REASON_OFFSET + 256) {
    const int alert = reason - C::kSSL_AD_REASON_OFFSET;
    const char* name = AlertName(alert);
    failure_ = std::string("the peer refused the handshake: ") + (name ? name : "alert " + std::to_string(alert));
    alert_ = true;
  } else if (ssl && reason == C::kSSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    failure_ = "peer did not return a certificate";
  } else if (ssl && NotTls(reason)) {
    failure_ = "the peer does not speak TLS";
  } else if (first != 0) {
    const char* text = api_->ERR_reason_error_string(first);
    failure_ = text ? text : "TLS error " + std::to_string(reason);
  } else {
    failure_ = "TLS failed (error " + std::to_string(kind) + ")";
  }
}

int gvtTlsSession::Step() {
  api_->ERR_clear_error();
  int r = api_->SSL_do_handshake(ssl_);
  if (r == 1) return 1;
  if (api_->SSL_get_error(ssl_, r) == C::kSSL_ERROR_WANT_READ) return 0;
  Fail(r);
  return -1;
}

long gvtTlsSession::Receive(int fd, bool block) {
  char* room = in_.Room(kReceiveChunk);
  if (!room) {
    socketError_ = ENOMEM;
    return -2;
  }
  for (;;) {
    ssize_t n = gvtSys.recv(fd, room, kReceiveChunk, block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      in_.to += static_cast<size_t>(n);
      return static_cast<long>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    socketError_ = errno;
    return -2;
  }
}

size_t gvtTlsSession::OutPending() const { return out_.size(); }

void gvtTlsSession::DropOut(size_t n) { out_.Drop(n); }

bool gvtTlsSession::SendOutNow(int fd) {
  char* p = out_.data.get() + out_.from;
  const size_t n = out_.size();
  size_t sent = 0;
  while (sent < n) {
    iovec v{p + sent, n - sent};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    ssize_t k = gvtSys.sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (k <= 0) {
      socketError_ = k < 0 ? errno : EPIPE;
      DropOut(sent);
      return false;
    }
    sent += static_cast<size_t>(k);
  }
  DropOut(sent);
  return true;
}

bool gvtTlsSession::SendOut(int fd, gvtTimeval deadline) {
  for (;;) {
    if (!SendOutNow(fd)) return false;
    if (OutPending() == 0) return true;
    int r = PollUntil(fd, POLLOUT, deadline);
    if (r <= 0) {
      if (r < 0) socketError_ = errno;
      return false;
    }
  }
}

bool gvtTlsSession::Handshake(int fd, gvtTimeval deadline, bool& timedOut) {
  timedOut = false;
  for (;;) {
    int step = Step();
    if (!SendOut(fd, deadline) && step >= 0) {
      timedOut = socketError_ == 0;
      failure_ = timedOut ? "" : "the peer closed the connection during the handshake";
      return false;
    }
    if (step == 1) return true;
    if (step < 0) return false;
    int r = PollUntil(fd, POLLIN, deadline);
    if (r == 0) {
      timedOut = true;
      return false;
    }
    long n = r > 0 ? Receive(fd, false) : -2;
    if (n == 0 || n == -2) {
      failure_ = "the peer closed the connection during the handshake";
      return false;
    }
  }
}

long gvtTlsSession::Read(int fd, char* p, size_t n, bool block) {
  for (;;) {
    api_->ERR_clear_error();
    int r = api_->SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) {
      // What reading made OpenSSL answer (a key update) goes out now.
      if (OutPending() != 0) SendOut(fd, gvtTimeval::Infinite());
      return r;
    }
    int kind = api_->SSL_get_error(ssl_, r);
    if (kind == C::kSSL_ERROR_ZERO_RETURN) return kEnded;
    if (kind != C::kSSL_ERROR_WANT_READ) {
      Fail(r);
      // The alert that says so goes to the peer, if it can at once.
      SendOutNow(fd);
      return kEnded;
    }
    long got = Receive(fd, block);
    if (got > 0) continue;
    if (got == -1) return kWouldBlock;
    return kEnded;
  }
}

bool gvtTlsSession::HasBuffered() const { return api_->SSL_pending(ssl_) > 0 || in_.size() > 0; }

bool gvtTlsSession::Write(int fd, const char* a, size_t na, const char* b, size_t nb) {
  for (const auto& [p, n] : {std::pair<const char*, size_t>{a, na}, {b, nb}}) {
    for (size_t done = 0; done < n;) {
      // A chunk at a time, so that the ciphertext held at once stays small.
      const int k = static_cast<int>(std::min<size_t>(n - done, kSendChunk));
      api_->ERR_clear_error();
      int r = api_->SSL_write(ssl_, p + done, k);
      if (r <= 0) {
        Fail(r);
        if (socketError_ == 0) socketError_ = EPROTO;
        return false;
      }
      done += static_cast<size_t>(r);
      if (OutPending() >= kSendChunk && !SendOut(fd, gvtTimeval::Infinite())) return false;
    }
  }
  return SendOut(fd, gvtTimeval::Infinite());
}

void gvtTlsSession::CloseWithoutWaiting(int fd, const char* p, size_t n) {
  // What the peer sent unasked and nobody read (a TLS 1.3 server's session
  // tickets) would make the close a reset, which can cost the peer what it
  // has not read yet of ours: taken and dropped first.
  while (Receive(fd, false) > 0) in_.Drop(in_.size());
  api_->ERR_clear_error();
  if (n == 0 || api_->SSL_write(ssl_, p, static_cast<int>(n)) > 0) api_->SSL_shutdown(ssl_);
  api_->ERR_clear_error();
  SendOutNow(fd);
  out_.Drop(out_.size());
}

// ---- the server's handshakes ----

gvtTlsAcceptor::~gvtTlsAcceptor() = default;

gvtFd gvtTlsAcceptor::Accept(gvtServerSocket& server, const gvtTlsContext& context, gvtTimeval wait,
                             std::unique_ptr<gvtTlsSession>& session, RefusedHook refused) {
  const gvtTimeval deadline = wait.IsInfinite() ? wait : gvtTimeval::GetTimeOfDay() + wait;
  auto drop = [&](size_t i, const std::string& why) {
    if (refused) refused(why);
    pending_.erase(pending_.begin() + static_cast<long>(i));
  };
  for (;;) {
    if (!server.IsListening()) return gvtFd();
    // The next to run out bounds the wait.
    gvtTimeval now = gvtTimeval::GetTimeOfDay();
    gvtTimeval until = deadline;
    for (const Pending& p : pending_) until = p.expires > until ? until : p.expires;
    std::vector<pollfd> fds;
    fds.push_back({server.ListenDescriptor(), POLLIN, 0});
    for (const Pending& p : pending_) {
      fds.push_back({p.fd.get(), static_cast<short>(POLLIN | (p.session->OutPending() ? POLLOUT : 0)), 0});
    }
    int r = gvtSys.poll(fds.data(), fds.size(), (until - now).ToPollMillis());
    if (r < 0 && errno != EINTR) return gvtFd();
    now = gvtTimeval::GetTimeOfDay();
    // Handshakes first, from the newest, so that erasing keeps the indexes
    // of those still to look at.
    for (size_t i = pending_.size(); r > 0 && i-- > 0;) {
      Pending& p = pending_[i];
      const short got = fds[i + 1].revents;
      if (got == 0) continue;
      gvtTlsSession& s = *p.session;
      if (got & POLLOUT) s.SendOutNow(p.fd.get());
      if (got & (POLLIN | POLLHUP | POLLERR)) {
        long n = s.Receive(p.fd.get(), false);
        if (n == 0 || n == -2) {
          drop(i, "the peer closed the connection during the handshake");
          continue;
        }
      }
      int step = s.Step();
      if (step < 0) {
        s.SendOutNow(p.fd.get());  // the alert, if it fits
        drop(i, s.failure());
        continue;
      }
      if (!s.SendOutNow(p.fd.get())) {
        drop(i, "the peer closed the connection during the handshake");
        continue;
      }
      if (step == 1) {
        // Its last flight must reach the client before the server waits
        // for the client's first message.
        if (!s.SendOut(p.fd.get(), p.expires)) {
          drop(i, "the peer closed the connection during the handshake");
          continue;
        }
        gvtFd done = std::move(p.fd);
        session = std::move(p.session);
        pending_.erase(pending_.begin() + static_cast<long>(i));
        return done;
      }
    }
    for (size_t i = pending_.size(); i-- > 0;) {
      if (!(pending_[i].expires > now)) {
        drop(i, "no TLS answer within " + std::to_string(kLongest.tv_sec) + " s");
      }
    }
    if (r > 0 && (fds[0].revents & POLLIN)) {
      gvtFd client = server.AcceptNow();
      if (!client.valid() && (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)) {
        // A shut-down listening socket: the caller finds out why.
        return gvtFd();
      }
      if (client.valid()) {
        if (pending_.size() == kMost) drop(0, "dropped: " + std::to_string(kMost) + " handshakes were pending");
        std::unique_ptr<gvtTlsSession> s = context.NewServerSession();
        if (s) pending_.push_back({std::move(client), std::move(s), now + kLongest});
      }
    } else if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      return gvtFd();
    }
    if (!(deadline > gvtTimeval::GetTimeOfDay())) return gvtFd();
  }
}
