// zunpeer's letters for bytes in bulk, which the benchmarks move 64 KiB
// with: k takes a count and that many bytes and answers the count, f takes
// a count and answers that many bytes, byte i being i mod 256; a count out
// of range is refused as an unknown letter is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gvtfd.h"
#include "watchdog.h"
#include "zunrpcsettings.h"
#include "zuntcpxport.h"

extern char** environ;

namespace {

using X = zunrpcTcpXport;

constexpr int kMaxBulk = 16 << 20;

// zunpeer --listen in a process of its own, killed at the end.
class ListeningPeer {
 public:
  ListeningPeer() {
    std::vector<std::string> store{ZUN_PEER_COMMAND};
    store.push_back("--listen");
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    gvtFd reading(ends[0]), writing(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), 1);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writing.reset();
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Its first line: the port.
    std::string line;
    char c;
    while (::read(reading.get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = line.empty() ? -1 : std::stoi(line);
  }
  ListeningPeer(const ListeningPeer&) = delete;
  ListeningPeer& operator=(const ListeningPeer&) = delete;
  ~ListeningPeer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

struct Connection {
  explicit Connection(int port) : x(X::openClient("127.0.0.1", port, gvtTimeval::FromDouble(10))) {
    x->useSerializer(&wire);
  }
  zunrpcSerializer wire;
  std::unique_ptr<X> x;
};

// k then f of each count, in one call: the count comes back, then the bytes.
TEST(ZunpeerBulk, TakesAndFeedsEachCount) {
  zuntest::Watchdog dog(60);
  ListeningPeer peer;
  ASSERT_GT(peer.port(), 0) << "zunpeer did not start";
  Connection c(peer.port());
  for (int n : {0, 1, 256, 65536 + 3, kMaxBulk}) {
    SCOPED_TRACE(n);
    std::vector<signed char> out(static_cast<size_t>(n), 7);
    c.x->sendCall();
    c.x->sendString(xstring("kf"));
    c.x->sendInt(n);
    c.x->sendBytes(out.data(), out.size());
    c.x->sendInt(n);
    c.x->sendFlush();
    ASSERT_EQ(c.x->recvMessage(), static_cast<int>(MessageKind::Return));
    EXPECT_EQ(c.x->recvInt(), n);
    std::vector<signed char> in(static_cast<size_t>(n));
    c.x->recvBytes(in.data(), in.size());
    size_t wrong = 0;
    for (size_t i = 0; i < in.size(); ++i) wrong += in[i] != static_cast<signed char>(i & 0xff);
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(ZunpeerBulk, RefusesACountOutOfRange) {
  zuntest::Watchdog dog(60);
  ListeningPeer peer;
  ASSERT_GT(peer.port(), 0) << "zunpeer did not start";
  for (const char* letter : {"k", "f"}) {
    for (int n : {-1, kMaxBulk + 1}) {
      SCOPED_TRACE(std::string(letter) + " " + std::to_string(n));
      Connection c(peer.port());
      c.x->sendCall();
      c.x->sendString(xstring((std::string("i") + letter).c_str()));
      c.x->sendInt(5);
      c.x->sendInt(n);
      c.x->sendFlush();
      ASSERT_EQ(c.x->recvMessage(), static_cast<int>(MessageKind::Exception));
      EXPECT_EQ(std::string(c.x->recvString().CastToCString()),
                "bulk count " + std::to_string(n) + " out of range 0 to 16777216 at position 1 of signature \"i" +
                    letter + "\"");
    }
  }
}

}  // namespace
