#pragma once

// The part of OpenSSL 3 the TLS layer calls, declared here rather than
// taken from OpenSSL's headers: libssl.so.3 is loaded on the first TLS use
// (dlopen) and its functions are looked up into a table, so that nothing
// links it and a system without it still runs everything else. The builds
// of the jar's libraries have no OpenSSL 3 headers at all. The types are
// OpenSSL's own struct tags, left incomplete; a test of the host build
// (tests/platform/tlsapi_test.cc) includes <openssl/ssl.h> and checks every
// constant below against the header's and every entry's type against the
// real function's. Internal: not installed.

#include <cstddef>
#include <cstdint>
#include <string>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct bio_st;
struct bio_method_st;
struct x509_st;
struct X509_name_st;
struct X509_extension_st;
struct x509_store_st;
struct x509_store_ctx_st;
struct X509_VERIFY_PARAM_st;
struct evp_pkey_st;

// OpenSSL's constants, by their names in its headers.
namespace gvtTlsC {
constexpr int kSSL_ERROR_NONE = 0;
constexpr int kSSL_ERROR_SSL = 1;
constexpr int kSSL_ERROR_WANT_READ = 2;
constexpr int kSSL_ERROR_WANT_WRITE = 3;
constexpr int kSSL_ERROR_SYSCALL = 5;
constexpr int kSSL_ERROR_ZERO_RETURN = 6;
constexpr int kSSL_VERIFY_NONE = 0x00;
constexpr int kSSL_VERIFY_PEER = 0x01;
constexpr int kSSL_VERIFY_FAIL_IF_NO_PEER_CERT = 0x02;
constexpr int kSSL_CTRL_MODE = 33;
constexpr int kSSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr int kSSL_CTRL_CHAIN_CERT = 89;
constexpr int kSSL_CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr int kSSL_CTRL_SET_SESS_CACHE_MODE = 44;
constexpr long kSSL_SESS_CACHE_OFF = 0x0000;
constexpr long kSSL_MODE_RELEASE_BUFFERS = 0x00000010L;
constexpr int kTLSEXT_NAMETYPE_host_name = 0;
constexpr int kTLS1_2_VERSION = 0x0303;
constexpr uint64_t kSSL_OP_NO_COMPRESSION = uint64_t{1} << 17;
constexpr uint64_t kSSL_OP_NO_RENEGOTIATION = uint64_t{1} << 30;
constexpr unsigned kX509_CHECK_FLAG_NO_PARTIAL_WILDCARDS = 0x4;
constexpr long kX509_V_OK = 0;
constexpr long kX509_V_ERR_CERT_NOT_YET_VALID = 9;
constexpr long kX509_V_ERR_CERT_HAS_EXPIRED = 10;
constexpr long kX509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 20;
constexpr long kX509_V_ERR_HOSTNAME_MISMATCH = 62;
constexpr long kX509_V_ERR_IP_ADDRESS_MISMATCH = 64;
constexpr int kNID_commonName = 13;
constexpr int kNID_subject_alt_name = 85;
constexpr int kEVP_PKEY_RSA = 6;
constexpr int kEVP_PKEY_RSA_PSS = 912;
constexpr int kEVP_PKEY_EC = 408;
constexpr int kBIO_CTRL_INFO = 3;
constexpr int kBIO_CTRL_PENDING = 10;
constexpr int kBIO_CTRL_FLUSH = 11;
constexpr int kBIO_TYPE_SOURCE_SINK = 0x0400;
constexpr int kBIO_FLAGS_READ = 0x01;
constexpr int kBIO_FLAGS_WRITE = 0x02;
constexpr int kBIO_FLAGS_IO_SPECIAL = 0x04;
constexpr int kBIO_FLAGS_SHOULD_RETRY = 0x08;
constexpr int kERR_LIB_SSL = 20;
constexpr unsigned long kERR_SYSTEM_FLAG = 0x80000000UL;
constexpr int kERR_LIB_OFFSET = 23;
constexpr unsigned long kERR_LIB_MASK = 0xFF;
constexpr unsigned long kERR_REASON_MASK = 0x7FFFFF;
constexpr int kSSL_AD_REASON_OFFSET = 1000;
constexpr int kSSL_R_BAD_PACKET_LENGTH = 115;
constexpr int kSSL_R_HTTPS_PROXY_REQUEST = 155;
constexpr int kSSL_R_HTTP_REQUEST = 156;
constexpr int kSSL_R_PACKET_LENGTH_TOO_LONG = 198;
constexpr int kSSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE = 199;
constexpr int kSSL_R_RECORD_LENGTH_MISMATCH = 213;
constexpr int kSSL_R_UNEXPECTED_RECORD = 245;
constexpr int kSSL_R_UNKNOWN_PROTOCOL = 252;
constexpr int kSSL_R_WRONG_VERSION_NUMBER = 267;
constexpr int kSSL_R_CERTIFICATE_VERIFY_FAILED = 134;
}  // namespace gvtTlsC

// The functions, one entry each, named as OpenSSL names them. X(name,
// result, parameters) for each; the table, the look-ups and the test of the
// types are expanded from this one list.
#define GVT_TLS_FUNCTIONS(X)                                                                                 \
  X(TLS_method, const ssl_method_st*, (void))                                                                \
  X(SSL_CTX_new, ssl_ctx_st*, (const ssl_method_st*))                                                        \
  X(SSL_CTX_free, void, (ssl_ctx_st*))                                                                       \
  X(SSL_CTX_ctrl, long, (ssl_ctx_st*, int, long, void*))                                                     \
  X(SSL_CTX_set_options, uint64_t, (ssl_ctx_st*, uint64_t))                                                  \
  X(SSL_CTX_set_verify, void, (ssl_ctx_st*, int, int (*)(int, x509_store_ctx_st*)))                          \
  X(SSL_CTX_get_cert_store, x509_store_st*, (const ssl_ctx_st*))                                             \
  X(SSL_CTX_use_certificate, int, (ssl_ctx_st*, x509_st*))                                                   \
  X(SSL_CTX_use_PrivateKey, int, (ssl_ctx_st*, evp_pkey_st*))                                                \
  X(SSL_CTX_set_num_tickets, int, (ssl_ctx_st*, size_t))                                                     \
  X(SSL_CTX_add_client_CA, int, (ssl_ctx_st*, x509_st*))                                                     \
  X(SSL_CTX_set_ciphersuites, int, (ssl_ctx_st*, const char*))                                               \
  X(SSL_new, ssl_st*, (ssl_ctx_st*))                                                                         \
  X(SSL_free, void, (ssl_st*))                                                                               \
  X(SSL_ctrl, long, (ssl_st*, int, long, void*))                                                             \
  X(SSL_set_bio, void, (ssl_st*, bio_st*, bio_st*))                                                          \
  X(SSL_set_connect_state, void, (ssl_st*))                                                                  \
  X(SSL_set_accept_state, void, (ssl_st*))                                                                   \
  X(SSL_do_handshake, int, (ssl_st*))                                                                        \
  X(SSL_read, int, (ssl_st*, void*, int))                                                                    \
  X(SSL_write, int, (ssl_st*, const void*, int))                                                             \
  X(SSL_shutdown, int, (ssl_st*))                                                                            \
  X(SSL_get_error, int, (const ssl_st*, int))                                                                \
  X(SSL_pending, int, (const ssl_st*))                                                                       \
  X(SSL_set1_host, int, (ssl_st*, const char*))                                                              \
  X(SSL_set_hostflags, void, (ssl_st*, unsigned int))                                                        \
  X(SSL_get0_param, X509_VERIFY_PARAM_st*, (ssl_st*))                                                        \
  X(SSL_get_verify_result, long, (const ssl_st*))                                                            \
  X(SSL_set_ex_data, int, (ssl_st*, int, void*))                                                             \
  X(SSL_get_ex_data, void*, (const ssl_st*, int))                                                            \
  X(SSL_get_ex_data_X509_STORE_CTX_idx, int, (void))                                                         \
  X(BIO_s_mem, const bio_method_st*, (void))                                                                 \
  X(BIO_new, bio_st*, (const bio_method_st*))                                                                \
  X(BIO_new_mem_buf, bio_st*, (const void*, int))                                                            \
  X(BIO_free, int, (bio_st*))                                                                                \
  X(BIO_ctrl, long, (bio_st*, int, long, void*))                                                             \
  X(BIO_get_new_index, int, (void))                                                                          \
  X(BIO_meth_new, bio_method_st*, (int, const char*))                                                        \
  X(BIO_meth_set_read, int, (bio_method_st*, int (*)(bio_st*, char*, int)))                                  \
  X(BIO_meth_set_write, int, (bio_method_st*, int (*)(bio_st*, const char*, int)))                           \
  X(BIO_meth_set_ctrl, int, (bio_method_st*, long (*)(bio_st*, int, long, void*)))                           \
  X(BIO_set_data, void, (bio_st*, void*))                                                                    \
  X(BIO_get_data, void*, (bio_st*))                                                                          \
  X(BIO_set_init, void, (bio_st*, int))                                                                      \
  X(BIO_set_flags, void, (bio_st*, int))                                                                     \
  X(BIO_clear_flags, void, (bio_st*, int))                                                                   \
  X(PEM_read_bio_X509, x509_st*, (bio_st*, x509_st**, int (*)(char*, int, int, void*), void*))               \
  X(PEM_read_bio_PrivateKey, evp_pkey_st*, (bio_st*, evp_pkey_st**, int (*)(char*, int, int, void*), void*)) \
  X(X509_free, void, (x509_st*))                                                                             \
  X(EVP_PKEY_free, void, (evp_pkey_st*))                                                                     \
  X(EVP_PKEY_get_base_id, int, (const evp_pkey_st*))                                                         \
  X(X509_check_private_key, int, (const x509_st*, const evp_pkey_st*))                                       \
  X(X509_STORE_add_cert, int, (x509_store_st*, x509_st*))                                                    \
  X(X509_VERIFY_PARAM_set1_ip_asc, int, (X509_VERIFY_PARAM_st*, const char*))                                \
  X(X509_verify_cert_error_string, const char*, (long))                                                      \
  X(X509_STORE_CTX_get_error, int, (const x509_store_ctx_st*))                                               \
  X(X509_STORE_CTX_get_error_depth, int, (const x509_store_ctx_st*))                                         \
  X(X509_STORE_CTX_get_current_cert, x509_st*, (const x509_store_ctx_st*))                                   \
  X(X509_STORE_CTX_get_ex_data, void*, (const x509_store_ctx_st*, int))                                      \
  X(X509_get_ext_by_NID, int, (const x509_st*, int, int))                                                    \
  X(X509_get_ext, X509_extension_st*, (const x509_st*, int))                                                 \
  X(X509V3_EXT_print, int, (bio_st*, X509_extension_st*, unsigned long, int))                                \
  X(X509_get_subject_name, X509_name_st*, (const x509_st*))                                                  \
  X(X509_NAME_get_text_by_NID, int, (const X509_name_st*, int, char*, int))                                  \
  X(ERR_get_error, unsigned long, (void))                                                                    \
  X(ERR_peek_last_error, unsigned long, (void))                                                              \
  X(ERR_clear_error, void, (void))                                                                           \
  X(ERR_reason_error_string, const char*, (unsigned long))

struct gvtTlsApi {
#define GVT_TLS_ENTRY(name, result, params) result(*name) params;
  GVT_TLS_FUNCTIONS(GVT_TLS_ENTRY)
#undef GVT_TLS_ENTRY
};

// The table, libssl.so.3 loaded and every entry looked up on the first call
// (from any thread; later calls answer at once). The library stays loaded
// for the life of the process. Null when it cannot be had: `error` then
// says why, "TLS needs OpenSSL 3 (libssl.so.3): " and the loader's text
// (dlerror). Every call after a failure tries again.
const gvtTlsApi* gvtTlsLoad(std::string& error);

// For the tests of a system without OpenSSL 3: from now on the loader looks
// for `file` (null: libssl.so.3 again) where it would load libssl.so.3,
// and a table loaded already is set aside (kept loaded) while it does.
// Never called by the library itself.
void gvtTlsLoadFromForTest(const char* file);
