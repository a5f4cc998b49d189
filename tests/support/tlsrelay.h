#pragma once

// TLS for the tests, from OpenSSL itself (linked here, as the library
// never is): the other end of a TLS transport, relaying its plaintext to a
// raw peer, so that every table that runs over a raw peer runs over TLS
// too. Host builds only (ZUN_TEST_TLS): a cross build has no OpenSSL.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "rawpeer.h"
#include "zunrpctls.h"

namespace zuntest {

// The directory the certificates of tests/tls/make-certs.sh are made in
// (a CTest fixture makes them once per run), and a file of it.
std::string tlsFile(const std::string& name);
// The settings of a test end: trusting ca.pem, with the identity `name`
// (server, client, expired, db2, rogue; empty: none).
zunrpcTlsSettings tlsSettings(const std::string& identity = "");

// One TLS connection to or from the transport under test, whose plaintext
// goes to and comes from `peer` (the other end of a loopback pair, owned
// here): bytes both ways, an end (the peer's close or shutdownWrite) as
// TLS's close_notify, and a reset as a reset.
class TlsRelay {
 public:
  // Connects to 127.0.0.1:port over TLS, with client.pem, checking the
  // server's certificate for 127.0.0.1.
  static std::unique_ptr<TlsRelay> connect(int port);
  // Accepts one client of `listener` over TLS, as server.pem.
  static std::unique_ptr<TlsRelay> accept(RawListener& listener);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // The raw end, to hand to the test.
  RawPeer takePeer() { return std::move(peer_); }

 private:
  TlsRelay() = default;
  void run(bool client, int fd);

  RawPeer peer_;
  RawPeer near_;  // the pair's other end, which the relay reads and writes
  std::atomic<bool> stop_{false};
  std::atomic<int> tlsFd_{-1};
  std::thread thread_;
};

}  // namespace zuntest
