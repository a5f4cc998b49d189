// TLS between two transports of this library, and against plain peers:
// what a refused handshake says on each side, a server that goes on past
// the peers it refuses, settings that are refused before any connect, and
// a receive timeout inside a record. The value, bulk and wake tables run
// over TLS as one more kind of socket (link.h); these are the cases of TLS
// alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "rawpeer.h"
#include "tlsrelay.h"
#include "watchdog.h"
#include "zuntcpxport.h"

namespace {

using zuntest::Bytes;
using zuntest::failureAndDetailOf;
using zuntest::RawListener;
using zuntest::RawPeer;
using zuntest::tlsFile;
using zuntest::tlsSettings;
using X = zunrpcTcpXport;
using Clock = std::chrono::steady_clock;

constexpr gvtTimeval kConnectTimeout{5, 0};

// A TLS server of this library on its own thread, accepting one client
// (acceptNext: its refusals stay inside the call) and answering one int
// with that int plus one.
struct Server {
  explicit Server(const zunrpcTlsSettings& settings) : x(X::openServer("127.0.0.1", 0, settings)) {
    thread = std::thread([this] {
      failure = failureAndDetailOf([&] {
        std::unique_ptr<X> c = x->acceptNext();
        zunrpcSerializer wire;
        c->useSerializer(&wire);
        int v = c->recvInt();
        // Before the answer: once the client has it, the test looks.
        served = true;
        c->sendInt(v + 1);
        c->sendFlush();
        // Until the client has taken the answer and gone.
        failureAndDetailOf([&] { c->recvInt(); });
        c->close();
      });
    });
  }
  ~Server() {
    x->wake();
    thread.join();
    x->close();
  }
  int port() const { return x->getPort(); }

  std::unique_ptr<X> x;
  std::string failure;  // of the thread, once joined
  std::atomic<bool> served{false};
  std::thread thread;
};

// A round trip of a client of `settings` to a port: "" when 41 came back
// as 42, else what failed.
std::string roundTrip(int port, const zunrpcTlsSettings& settings, gvtTimeval timeout = kConnectTimeout) {
  return failureAndDetailOf([&] {
    std::unique_ptr<X> c = X::openClient("127.0.0.1", port, timeout, settings);
    zunrpcSerializer wire;
    c->useSerializer(&wire);
    c->sendInt(41);
    c->sendFlush();
    int v = c->recvInt();
    c->close();
    if (v != 42) throw std::runtime_error("wrong answer");
  });
}

zunrpcTlsSettings named(zunrpcTlsSettings s, const std::string& name) {
  s.serverName = name;
  return s;
}

// ---- refusals ----

struct Refusal {
  const char* name;
  std::string serverIdentity;
  bool requireClientCert;
  zunrpcTlsSettings client;
  std::string clientFailure;  // "" when the round trip succeeds
};

// A server refused by its client, a client refused by its server, and the
// names checked: each failure's kind, label and detail on the side that
// refuses. A server that refuses goes on: a good client is served after.
TEST(Tls, EachRefusalSaysWhyAndTheServerGoesOn) {
  zuntest::Watchdog dog(120);
  const std::string tls = "xportXTls(TLS handshake): ";
  const std::vector<Refusal> cases = {
      {"a good server", "server", false, tlsSettings(), ""},
      {"by its DNS name", "server", false, named(tlsSettings(), "localhost"), ""},
      {"by its IPv6 name", "server", false, named(tlsSettings(), "::1"), ""},
      {"another CA's server", "rogue", false, tlsSettings(),
       tls + "certificate verify failed: unable to get local issuer certificate"},
      {"an expired server", "expired", false, tlsSettings(),
       tls + "certificate verify failed: certificate has expired"},
      {"another name's server", "db2", false, tlsSettings(),
       tls + "hostname mismatch: expected 127.0.0.1, certificate for db2"},
      {"another name asked for", "server", false, named(tlsSettings(), "db1"),
       tls + "hostname mismatch: expected db1, certificate for localhost, 127.0.0.1, 0:0:0:0:0:0:0:1"},
      {"a wildcard is no match for a name", "server", false, named(tlsSettings(), "*.localhost"),
       tls + "hostname mismatch: expected *.localhost, certificate for localhost, 127.0.0.1, 0:0:0:0:0:0:0:1"},
      {"a client certificate required and given", "server", true, tlsSettings("client"), ""},
      // TLS 1.3: the client learns of it at its first receive after the
      // handshake.
      {"a client certificate required and missing", "server", true, tlsSettings(),
       tls + "the peer refused the handshake: certificate required"},
      {"a client of another CA", "server", true, tlsSettings("rogue"),
       tls + "the peer refused the handshake: unknown ca"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    zunrpcTlsSettings s = tlsSettings(c.serverIdentity);
    s.requireClientCert = c.requireClientCert;
    Server server(s);
    EXPECT_EQ(roundTrip(server.port(), c.client), c.clientFailure);
    EXPECT_EQ(server.served, c.clientFailure.empty());
    if (!c.clientFailure.empty() && c.requireClientCert) {
      // The client the server refused is gone; the next, a good one, is
      // served.
      EXPECT_EQ(roundTrip(server.port(), tlsSettings("client")), "");
      EXPECT_TRUE(server.served);
    }
  }
}

// awaitConnection does the handshakes as acceptNext does: a client
// without the certificate required is refused, and the wait goes on to the
// good client after it, which is the one connected.
TEST(Tls, AwaitConnectionRefusesAClientAndWaitsOn) {
  zuntest::Watchdog dog(60);
  zunrpcTlsSettings s = tlsSettings("server");
  s.requireClientCert = true;
  std::unique_ptr<X> server = X::openServer("127.0.0.1", 0, s);
  std::thread clients([&] {
    std::unique_ptr<X> c;
    zunrpcSerializer wire;
    std::string f = failureAndDetailOf([&] {
      c = X::openClient("127.0.0.1", server->getPort(), kConnectTimeout, tlsSettings());
      c->useSerializer(&wire);
      c->recvInt();
    });
    EXPECT_EQ(f, "xportXTls(TLS handshake): the peer refused the handshake: certificate required");
    // The failure stays: the next receive says the same at once.
    if (c) {
      EXPECT_EQ(failureAndDetailOf([&] { c->recvInt(); }), f);
      c->close();
    }
    EXPECT_EQ(failureAndDetailOf([&] {
                std::unique_ptr<X> c =
                    X::openClient("127.0.0.1", server->getPort(), kConnectTimeout, tlsSettings("client"));
                zunrpcSerializer wire;
                c->useSerializer(&wire);
                c->sendInt(7);
                c->sendFlush();
                c->close();
              }),
              "");
  });
  EXPECT_EQ(failureAndDetailOf([&] { server->awaitConnection(); }), "");
  zunrpcSerializer wire;
  server->useSerializer(&wire);
  EXPECT_EQ(server->recvInt(), 7);
  clients.join();
  server->close();
}

// ---- peers that do not speak TLS ----

// A plaintext client of a TLS server is refused, and does not hold up a
// good client: neither one that sends a message, nor one that sends
// nothing and stays connected (its handshake waits beside the others).
TEST(Tls, PlaintextClientsHoldUpNoGoodOne) {
  zuntest::Watchdog dog(60);
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "a silent plaintext client" : "a plaintext client that sends a message");
    Server server(tlsSettings("server"));
    RawPeer plain = RawPeer::connectTo(server.port());
    if (!silent) {
      plain.send(Bytes{0x01, 0x00, 0x01, 'i', 0, 0, 0, 7});
      // Refused: the server closes it (after an alert, which is no message).
      Bytes got = plain.recvAll(2000);
      EXPECT_TRUE(got.empty() || got[0] == 0x15) << zuntest::hex(got);
    }
    Clock::time_point start = Clock::now();
    EXPECT_EQ(roundTrip(server.port(), tlsSettings()), "");
    // Well before the silent client's 10 s are up.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

// The handshakes waiting side by side are bounded: one more silent client
// than there is room for drops the oldest (closed: its end sees the end),
// and a good client is still served.
TEST(Tls, OneSilentClientTooManyDropsTheOldest) {
  zuntest::Watchdog dog(60);
  Server server(tlsSettings("server"));
  std::vector<RawPeer> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(RawPeer::connectTo(server.port()));
  // All 16 taken in (a 17th could be the oldest dropped otherwise).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pollfd first{silent[0].fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&first, 1, 0), 0) << "the oldest dropped with room to spare";
  silent.push_back(RawPeer::connectTo(server.port()));
  EXPECT_EQ(::poll(&first, 1, 5000), 1) << "the oldest was not dropped";
  EXPECT_TRUE(silent[0].recvAll(100).empty());
  pollfd second{silent[1].fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&second, 1, 0), 0) << "more than the oldest dropped";
  EXPECT_EQ(roundTrip(server.port(), tlsSettings()), "");
}

// wake() ends a TLS server's wait while a handshake is pending, as it ends
// a plain one's; close() then closes the pending client too.
TEST(Tls, WakeEndsAWaitWithAHandshakePending) {
  zuntest::Watchdog dog(60);
  std::unique_ptr<X> server = X::openServer("127.0.0.1", 0, tlsSettings("server"));
  RawPeer silent = RawPeer::connectTo(server->getPort());
  std::string f;
  std::thread waiting([&] { f = failureAndDetailOf([&] { server->awaitConnection(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server->wake();
  waiting.join();
  EXPECT_EQ(f, "xportXNotConnected(server-side connection): the transport is closing");
  server->close();
  EXPECT_TRUE(silent.recvAll(2000).empty());
  pollfd p{silent.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the pending client is still open";
}

// A TLS client of a plaintext server fails within its deadline, saying
// why: a server that answers nothing, one that answers plaintext, one
// that closes at once.
TEST(Tls, AClientOfAPlaintextServerFailsWithinItsDeadline) {
  zuntest::Watchdog dog(60);
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> server;
    std::string detail;  // {port}: the listener's
  };
  const std::vector<Case> cases = {
      {"silent", [](RawPeer& p) { p.recvAll(1500); }, "no TLS answer from 127.0.0.1:{port}, timeout 0.5 s"},
      {"plaintext",
       [](RawPeer& p) {
         p.send(Bytes{0x03, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
       },
       "the peer does not speak TLS"},
      {"closing", [](RawPeer& p) { p.close(); }, "the peer closed the connection during the handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    std::thread server([&] {
      RawPeer p(listener.accept());
      c.server(p);
      p.recvAll(200);
    });
    Clock::time_point start = Clock::now();
    std::string f = roundTrip(listener.port(), tlsSettings(), gvtTimeval{0, 500000});
    std::string detail = c.detail;
    size_t at = detail.find("{port}");
    if (at != std::string::npos) detail.replace(at, 6, std::to_string(listener.port()));
    EXPECT_EQ(f, "xportXTls(TLS handshake): " + detail);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    server.join();
  }
}

// ---- a record cut in two ----

// A relay between two TCP ends that passes bytes through, and once asked,
// cuts the next bytes from the server in two: their first half now, the
// rest after `pause`.
class CuttingRelay {
 public:
  CuttingRelay(int serverPort, std::chrono::milliseconds pause)
      : server_(RawPeer::connectTo(serverPort)), pause_(pause) {
    thread_ = std::thread([this] {
      RawPeer client(listener_.accept());
      unsigned char buf[65536];
      for (;;) {
        pollfd p[2] = {{client.fd(), POLLIN, 0}, {server_.fd(), POLLIN, 0}};
        if (::poll(p, 2, 100) < 0 || stop_) break;
        if (p[0].revents) {
          ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
          if (n <= 0) break;
          server_.send(Bytes(buf, buf + n));
        }
        if (p[1].revents) {
          ssize_t n = ::recv(server_.fd(), buf, sizeof buf, 0);
          if (n <= 0) break;
          if (cut_.exchange(false) && n > 1) {
            client.send(Bytes(buf, buf + n / 2));
            std::this_thread::sleep_for(pause_);
            client.send(Bytes(buf + n / 2, buf + n));
            cutDone_ = true;
          } else {
            client.send(Bytes(buf, buf + n));
          }
        }
      }
    });
  }
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  void cutNext() { cut_ = true; }
  bool cutDone() const { return cutDone_; }

 private:
  RawListener listener_;
  RawPeer server_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> cut_{false}, stop_{false}, cutDone_{false};
  std::thread thread_;
};

// A receive timeout that passes while half a record has come loses
// nothing: the half stays in TLS, and a later receive gets the value, the
// single and the bulk ones alike.
TEST(Tls, ATimeoutInsideARecordLosesNothing) {
  zuntest::Watchdog dog(60);
  std::unique_ptr<X> server = X::openServer("127.0.0.1", 0, tlsSettings("server"));
  std::unique_ptr<X> client;
  CuttingRelay relay(server->getPort(), std::chrono::milliseconds(600));
  std::thread connecting([&] { client = X::openClient("127.0.0.1", relay.port(), kConnectTimeout, tlsSettings()); });
  server->awaitConnection();
  connecting.join();
  ASSERT_TRUE(client);
  zunrpcSerializer a, b;
  server->useSerializer(&a);
  client->useSerializer(&b);
  client->setRecvTimeout(gvtTimeval{0, 200000});
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "recvInts" : "recvInt");
    relay.cutNext();
    const int values[3] = {5, 6, 7};
    server->sendInts(values, 3);
    server->sendFlush();
    int got[3] = {0, 0, 0};
    auto receive = [&] {
      if (bulk) {
        client->recvInts(got, 3);
      } else {
        for (int& v : got) v = client->recvInt();
      }
    };
    std::string f = failureAndDetailOf(receive);
    EXPECT_EQ(f, std::string("xportXTimeout(") + (bulk ? "recvInts): 0 of 3 values received; " : "recvInt): ") +
                     "no whole value within 0.2 s");
    client->setRecvTimeout(gvtTimeval{5, 0});
    EXPECT_EQ(failureAndDetailOf(receive), "");
    EXPECT_EQ(std::vector<int>(got, got + 3), std::vector<int>({5, 6, 7}));
    // The relay marks its cut done just after it sent the second half.
    for (int i = 0; i < 500 && !relay.cutDone(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(relay.cutDone());
    client->setRecvTimeout(gvtTimeval{0, 200000});
  }
  client->close();
  server->close();
}

// ---- settings refused before any connect ----

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Each file that cannot be used is named with what is wrong with it, by
// the client's and the server's opens alike, and nothing connects or
// listens.
TEST(Tls, SettingsThatCannotBeUsedAreRefusedBeforeAnyConnect) {
  zuntest::ScratchDir dir;
  const std::string missing = dir.file("missing.pem");
  const std::string text = writeFile(dir.path(), "text.pem", "not a certificate\n");
  const std::string broken =
      writeFile(dir.path(), "broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n");
  const std::string brokenKey =
      writeFile(dir.path(), "broken-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::string edKey = dir.file("ed-key.pem");
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + edKey + " 2>/dev/null").c_str()), 0);
  struct Case {
    const char* name;
    std::function<void(zunrpcTlsSettings&)> change;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no CA file", [&](zunrpcTlsSettings& s) { s.caFile = missing; },
       missing + ": cannot read: No such file or directory"},
      {"a directory for a CA file", [&](zunrpcTlsSettings& s) { s.caFile = dir.path(); },
       dir.path() + ": cannot read: Is a directory"},
      {"a CA file of text", [&](zunrpcTlsSettings& s) { s.caFile = text; }, text + ": no PEM certificate in it"},
      {"a broken certificate", [&](zunrpcTlsSettings& s) { s.certFile = broken; },
       broken + ": not a PEM certificate: "},
      {"a certificate for a key", [&](zunrpcTlsSettings& s) { s.keyFile = tlsFile("server.pem"); },
       tlsFile("server.pem") + ": no PKCS#8 private key in it (BEGIN PRIVATE KEY)"},
      {"a broken key", [&](zunrpcTlsSettings& s) { s.keyFile = brokenKey; },
       brokenKey + ": not an RSA or EC private key"},
      {"an Ed25519 key", [&](zunrpcTlsSettings& s) { s.keyFile = edKey; }, edKey + ": not an RSA or EC private key"},
      {"another certificate's key", [&](zunrpcTlsSettings& s) { s.keyFile = tlsFile("client-key.pem"); },
       tlsFile("client-key.pem") + ": the key does not match the certificate"},
  };
  RawListener listener;
  for (bool server : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (server ? ", a server's" : ", a client's"));
      zunrpcTlsSettings s = tlsSettings("server");
      c.change(s);
      std::string f = failureAndDetailOf([&] {
        if (server) {
          X::openServer("127.0.0.1", 0, s)->close();
        } else {
          X::openClient("127.0.0.1", listener.port(), kConnectTimeout, s)->close();
        }
      });
      // The reason OpenSSL gives for a broken certificate is its own.
      EXPECT_EQ(f.substr(0, std::string("xportXBadArgument(TLS settings): ").size() + c.detail.size()),
                "xportXBadArgument(TLS settings): " + c.detail);
    }
  }
  pollfd p{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a client connected";
  EXPECT_EQ(failureAndDetailOf([&] { X::openServer("127.0.0.1", 0, tlsSettings())->close(); }),
            "xportXBadArgument(TLS settings): a TLS server needs a certificate and key (withIdentity)");
}

}  // namespace
