// The TLS layer declares what it calls of OpenSSL 3 itself (gvttlsapi.h),
// for builds without OpenSSL's headers: here, with them, every constant
// must be the header's and every entry of the table the real function's
// type; and the table the loader fills holds the very functions this
// program links.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <type_traits>

#include "gvttlsapi.h"

namespace {

// The ## keeps `name` from being expanded when it is joined to k, so SAME_CONSTANT(TLS1_2_VERSION)
// compares kTLS1_2_VERSION with what the header's own macro yields; #name likewise puts the name,
// not its value, into the compiler's message. The semicolon is part of the macro, so the lines
// below have none.
#define SAME_CONSTANT(name) static_assert(gvtTlsC::k##name == (name), #name);
// The list is kept by hand: a constant added to gvttlsapi.h is compared only once it is named
// here.
SAME_CONSTANT(SSL_ERROR_NONE)
SAME_CONSTANT(SSL_ERROR_SSL)
SAME_CONSTANT(SSL_ERROR_WANT_READ)
SAME_CONSTANT(SSL_ERROR_WANT_WRITE)
SAME_CONSTANT(SSL_ERROR_SYSCALL)
SAME_CONSTANT(SSL_ERROR_ZERO_RETURN)
SAME_CONSTANT(SSL_VERIFY_NONE)
SAME_CONSTANT(SSL_VERIFY_PEER)
SAME_CONSTANT(SSL_VERIFY_FAIL_IF_NO_PEER_CERT)
SAME_CONSTANT(SSL_CTRL_MODE)
SAME_CONSTANT(SSL_CTRL_SET_TLSEXT_HOSTNAME)
SAME_CONSTANT(SSL_CTRL_CHAIN_CERT)
SAME_CONSTANT(SSL_CTRL_SET_MIN_PROTO_VERSION)
SAME_CONSTANT(SSL_CTRL_SET_SESS_CACHE_MODE)
SAME_CONSTANT(SSL_SESS_CACHE_OFF)
SAME_CONSTANT(SSL_MODE_RELEASE_BUFFERS)
SAME_CONSTANT(TLSEXT_NAMETYPE_host_name)
SAME_CONSTANT(TLS1_2_VERSION)
SAME_CONSTANT(SSL_OP_NO_COMPRESSION)
SAME_CONSTANT(SSL_OP_NO_RENEGOTIATION)
SAME_CONSTANT(X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS)
SAME_CONSTANT(X509_V_OK)
SAME_CONSTANT(X509_V_ERR_CERT_NOT_YET_VALID)
SAME_CONSTANT(X509_V_ERR_CERT_HAS_EXPIRED)
SAME_CONSTANT(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
SAME_CONSTANT(X509_V_ERR_HOSTNAME_MISMATCH)
SAME_CONSTANT(X509_V_ERR_IP_ADDRESS_MISMATCH)
SAME_CONSTANT(NID_commonName)
SAME_CONSTANT(NID_subject_alt_name)
SAME_CONSTANT(EVP_PKEY_RSA)
SAME_CONSTANT(EVP_PKEY_RSA_PSS)
SAME_CONSTANT(EVP_PKEY_EC)
SAME_CONSTANT(BIO_CTRL_RESET)
SAME_CONSTANT(BIO_CTRL_INFO)
SAME_CONSTANT(ERR_LIB_SSL)
SAME_CONSTANT(ERR_SYSTEM_FLAG)
SAME_CONSTANT(ERR_LIB_OFFSET)
SAME_CONSTANT(ERR_LIB_MASK)
SAME_CONSTANT(ERR_REASON_MASK)
SAME_CONSTANT(SSL_AD_REASON_OFFSET)
SAME_CONSTANT(SSL_R_BAD_PACKET_LENGTH)
SAME_CONSTANT(SSL_R_HTTPS_PROXY_REQUEST)
SAME_CONSTANT(SSL_R_HTTP_REQUEST)
SAME_CONSTANT(SSL_R_PACKET_LENGTH_TOO_LONG)
SAME_CONSTANT(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
SAME_CONSTANT(SSL_R_RECORD_LENGTH_MISMATCH)
SAME_CONSTANT(SSL_R_UNEXPECTED_RECORD)
SAME_CONSTANT(SSL_R_UNKNOWN_PROTOCOL)
SAME_CONSTANT(SSL_R_WRONG_VERSION_NUMBER)
SAME_CONSTANT(SSL_R_CERTIFICATE_VERIFY_FAILED)
#undef SAME_CONSTANT

// The struct tags declared are OpenSSL's own.
static_assert(std::is_same_v<SSL, ssl_st> && std::is_same_v<SSL_CTX, ssl_ctx_st> && std::is_same_v<BIO, bio_st> &&
              std::is_same_v<X509, x509_st> && std::is_same_v<EVP_PKEY, evp_pkey_st> &&
              std::is_same_v<X509_STORE_CTX, x509_store_ctx_st>);

// is_same_v allows no conversion: a parameter that is int on one side and long on the other stops
// the build. The result and params arguments go unused, but the list hands three to whatever macro
// it is given.
#define SAME_TYPE(name, result, params) \
  static_assert(std::is_same_v<decltype(gvtTlsApi::name), decltype(&::name)>, #name);
GVT_TLS_FUNCTIONS(SAME_TYPE)
#undef SAME_TYPE

TEST(TlsApi, TheLoadedTableHoldsOpenSslsFunctions) {
  std::string error;
  const gvtTlsApi* api = gvtTlsLoad(error);
  // ASSERT rather than EXPECT, since the comparisons below read through api.
  ASSERT_NE(api, nullptr) << error;
  EXPECT_EQ(gvtTlsLoad(error), api) << "loaded once";
// Equal addresses show that the loader found the same copy of the library as the linker did; a
// second copy in the process would have the right types at other addresses. Each entry gets its
// own EXPECT, so one mismatch does not hide the next.
#define SAME_FUNCTION(name, result, params) EXPECT_EQ(api->name, &::name) << #name;
  GVT_TLS_FUNCTIONS(SAME_FUNCTION)
#undef SAME_FUNCTION
}

}  // namespace
