// The figures of tracefigures.h, on whichever transport library this module
// is linked with (ZB_BUILD names it).

#include "tracefigures.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchpeer.h"
#include "benchsocket.h"
#include "zuntcpxport.h"

namespace {

using benchsocket::Fd;
using Clock = std::chrono::steady_clock;

constexpr int kValues = 1000;     // per batch of sends or receives: 4000 bytes, within the 8 KiB buffers
constexpr int kRoundTrips = 100;  // per batch of round trips

zunrpcSerializer wire;  // stateless; outlives every transport here

double nsSince(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

class Rig {
 public:
  virtual ~Rig() = default;
  virtual int ops() const = 0;
  virtual double batch() = 0;  // ns of the timed part
};

// A client transport whose other end is a bare socket.
struct ClientAndRaw {
  std::unique_ptr<zunrpcTcpXport> client;
  Fd raw;
};

ClientAndRaw clientAndRaw() {
  benchsocket::Listener l;
  ClientAndRaw p;
  p.client = zunrpcTcpXport::openClient("127.0.0.1", l.port(), gvtTimeval{5, 0});
  p.client->useSerializer(&wire);
  p.raw = l.accept();
  return p;
}

// 1000 sendInt, then the flush, untimed; a peer thread drains the socket
// all the while, so the flush never waits for room.
class SendRig : public Rig {
 public:
  explicit SendRig(int peerCpu) : p_(clientAndRaw()) {
    drain_ = std::thread([this, peerCpu] {
      pinTo(peerCpu);
      std::vector<char> scratch(1 << 16);
      for (;;) {
        ssize_t n = ::recv(p_.raw.get(), scratch.data(), scratch.size(), 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) return;  // the client closed
      }
    });
  }
  ~SendRig() override {
    p_.client->close();  // the drain sees the end
    drain_.join();
  }
  int ops() const override { return kValues; }
  double batch() override {
    zunrpcTcpXport& x = *p_.client;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kValues; ++i) x.sendInt(i);
    double ns = nsSince(t0);
    x.sendFlush();
    return ns;
  }

 private:
  ClientAndRaw p_;
  std::thread drain_;
};

// The peer writes 1000 encoded ints in one send; the first recvInt pulls
// them in with one recv, untimed, and the 999 after it are timed.
class RecvRig : public Rig {
 public:
  RecvRig() : p_(clientAndRaw()) {
    std::stringbuf encoded;
    for (int i = 0; i < kValues; ++i) wire.WriteInt(i, &encoded);
    batch_ = encoded.str();
  }
  ~RecvRig() override { p_.client->close(); }
  int ops() const override { return kValues - 1; }
  double batch() override {
    zunrpcTcpXport& x = *p_.client;
    if (!benchsocket::sendAll(p_.raw.get(), batch_.data(), batch_.size())) benchsocket::fail("send");
    long sum = x.recvInt();
    Clock::time_point t0 = Clock::now();
    for (int i = 1; i < kValues; ++i) sum += x.recvInt();
    double ns = nsSince(t0);
    if (sum != long{kValues} * (kValues - 1) / 2) throw std::runtime_error("recvInt: the ints came back wrong");
    return ns;
  }

 private:
  ClientAndRaw p_;
  std::string batch_;
};

// Call + int out, Return + real back, each end a transport of this build;
// the answering end on a thread of its own.
class RoundTripRig : public Rig {
 public:
  explicit RoundTripRig(int peerCpu) {
    server_ = zunrpcTcpXport::openServer(-1);
    // Connect first, then accept: the listen backlog holds the connection.
    client_ = zunrpcTcpXport::openClient("127.0.0.1", server_->getPort(), gvtTimeval{5, 0});
    server_->awaitConnection();
    server_->useSerializer(&wire);
    client_->useSerializer(&wire);
    peer_ = std::thread([this, peerCpu] {
      pinTo(peerCpu);
      answerRoundTrips(*server_);
    });
  }
  ~RoundTripRig() override {
    client_->close();  // ends the peer's wait
    peer_.join();
    server_->close();
  }
  int ops() const override { return kRoundTrips; }
  double batch() override {
    zunrpcTcpXport& x = *client_;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      x.sendCall();
      x.sendInt(i);
      x.sendFlush();
      if (x.recvMessage() != static_cast<int>(MessageKind::Return) || x.recvReal() != i * 0.5) {
        throw std::runtime_error("round trip: an unexpected answer");
      }
    }
    return nsSince(t0);
  }

 private:
  std::unique_ptr<zunrpcTcpXport> server_;
  std::unique_ptr<zunrpcTcpXport> client_;
  std::thread peer_;
};

// Runs body, turning whatever it throws into the text in error.
template <class Body>
bool guarded(char* error, size_t size, Body body) {
  try {
    body();
    return true;
  } catch (xthrowable* e) {
    xcaught c(e);
    std::snprintf(error, size, "%s", c->message().CastToCString());
  } catch (const std::exception& e) {
    std::snprintf(error, size, "%s", e.what());
  }
  return false;
}

zbRig* openRig(int figure, int peerCpu, char* error, size_t size) {
  Rig* rig = nullptr;
  guarded(error, size, [&] {
    switch (figure) {
      case kZbSendInt: rig = new SendRig(peerCpu); break;
      case kZbRecvInt: rig = new RecvRig(); break;
      case kZbRoundTrip: rig = new RoundTripRig(peerCpu); break;
      default: throw std::runtime_error("no such figure");
    }
  });
  return reinterpret_cast<zbRig*>(rig);
}

int opsPerBatch(const zbRig* rig) { return reinterpret_cast<const Rig*>(rig)->ops(); }

double runBatch(zbRig* rig, char* error, size_t size) {
  double ns = -1;
  guarded(error, size, [&] { ns = reinterpret_cast<Rig*>(rig)->batch(); });
  return ns;
}

void closeRig(zbRig* rig) {
  char ignored[8];
  guarded(ignored, sizeof ignored, [&] { delete reinterpret_cast<Rig*>(rig); });
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const zbApi zbFigures = {ZB_BUILD, openRig, opsPerBatch, runBatch, closeRig};
