// The transport over local (Unix-domain) sockets, where it differs from TCP:
// the socket file (its mode, what becomes of what is at the path already,
// its removal), who may connect, and the connect deadline. Bytes, values,
// bulk calls, wakes and timeouts run over local sockets in the tables of
// the other suites.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "rawpeer.h"
#include "sysfaults.h"
#include "watchdog.h"
#include "zunrpcsettings.h"
#include "zuntcpxport.h"

extern char** environ;

namespace {

using X = zunrpcTcpXport;
using Clock = std::chrono::steady_clock;
using zuntest::failureAndDetailOf;
using zuntest::failureOf;
using zuntest::RawListener;
using zuntest::RawPeer;
using zuntest::ScratchDir;
using zuntest::Watchdog;

// What is at a path, not followed.
struct Seen {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;  // type and permissions

  bool operator==(const Seen& o) const { return exists == o.exists && dev == o.dev && ino == o.ino && mode == o.mode; }
};

Seen look(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Seen{};
  return Seen{true, st.st_dev, st.st_ino, st.st_mode};
}

// A socket file that nothing listens on: bound, listened on, closed.
void makeStale(const std::string& path) { RawListener gone(path); }

// An environment variable set (or, for null, removed) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The process's umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// ---- the socket file ----

// Exactly 0600 (0666 when every user may connect), whatever the umask: one
// that takes the owner's bits away would otherwise lock the owner out too.
TEST(LocalServer, TheSocketFileHasExactlyItsModeWhateverTheUmask) {
  ScratchDir dir;
  const std::string path = dir.file("mode.sock");
  for (bool anyUser : {false, true}) {
    ScopedEnv widen(kLocalAnyUserVariable, anyUser ? "" : nullptr);
    for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
      SCOPED_TRACE(std::string(anyUser ? "any user" : "this user only") + ", umask 0" + std::to_string(mask / 64) +
                   std::to_string(mask / 8 % 8) + std::to_string(mask % 8));
      ScopedUmask umask(mask);
      std::unique_ptr<X> server = X::openLocalServer(path.c_str());
      Seen file = look(path);
      EXPECT_TRUE(S_ISSOCK(file.mode));
      EXPECT_EQ(file.mode & 07777, anyUser ? 0666u : 0600u);
      EXPECT_NO_THROW(RawPeer::connectToPath(path));
      server->close();
    }
  }
}

// What the path holds already, and what a server makes of it: a stale
// socket is replaced; anything else refuses the server and stays as it was.
TEST(LocalServer, WhatIsAtThePathAlready) {
  Watchdog dog(30);
  ScratchDir dir;
  const std::string path = dir.file("taken.sock");
  const std::string elsewhere = dir.file("elsewhere");
  using Setup = std::function<std::unique_ptr<RawListener>()>;
  const struct {
    const char* label;
    Setup setup;
    const char* refused;  // the detail after "cannot listen on PATH: "; null when it listens
  } cases[] = {
      {"nothing", [] { return nullptr; }, nullptr},
      {"a stale socket",
       [&] {
         makeStale(path);
         return nullptr;
       },
       nullptr},
      {"a live socket", [&] { return std::make_unique<RawListener>(path); }, "the path is in use"},
      {"a regular file",
       [&] {
         int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
         EXPECT_EQ(::write(fd, "keep", 4), 4);
         ::close(fd);
         return nullptr;
       },
       "the path exists and is not a socket"},
      {"a directory",
       [&] {
         EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
         return nullptr;
       },
       "the path exists and is not a socket"},
      {"a fifo",
       [&] {
         EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
         return nullptr;
       },
       "the path exists and is not a socket"},
      {"a link to a stale socket",
       [&] {
         makeStale(elsewhere);
         EXPECT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         return nullptr;
       },
       "the path exists and is not a socket"},
      {"a link to a live socket",
       [&] {
         auto live = std::make_unique<RawListener>(elsewhere);
         EXPECT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         return live;
       },
       "the path exists and is not a socket"},
      {"a dangling link",
       [&] {
         EXPECT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         return nullptr;
       },
       "the path exists and is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<RawListener> live = c.setup();
    const Seen before = look(path);
    const Seen target = look(elsewhere);
    std::unique_ptr<X> server;
    std::string raised = failureAndDetailOf([&] { server = X::openLocalServer(path.c_str()); });
    if (c.refused) {
      EXPECT_EQ(raised, "xportXListenFailed(openServer): cannot listen on " + path + ": " + c.refused);
      EXPECT_TRUE(look(path) == before) << "what was at the path changed";
      EXPECT_TRUE(look(elsewhere) == target) << "what a link names changed";
      if (live) {
        // Still the other listener's: it takes a connection to the path.
        RawPeer client = RawPeer::connectToPath(path);
        EXPECT_GE(live->accept().get(), 0);
      }
    } else {
      ASSERT_EQ(raised, "");
      EXPECT_TRUE(S_ISSOCK(look(path).mode));
      // This server's, listening: a stale socket would refuse.
      RawPeer client = RawPeer::connectToPath(path);
      server->awaitConnection();
      server->close();
      EXPECT_FALSE(look(path).exists);
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::remove_all(elsewhere, ignored);
  }
}

// Refused at once, on both sides, before anything is made or waited for.
TEST(LocalSockets, PathsThatCanNeverBeUsed) {
  ScratchDir dir;
  // 107 bytes fit a socket address with its terminating zero; 108 do not.
  const std::string longest = dir.file(std::string(107 - dir.path().size() - 1, 'p'));
  const std::string tooLong = longest + "q";
  ASSERT_EQ(longest.size(), 107u);
  const struct {
    const char* label;
    const char* path;
    std::string detail;
  } cases[] = {
      {"null", nullptr, "the socket path is empty"},
      {"empty", "", "the socket path is empty"},
      {"one byte too long", tooLong.c_str(), tooLong + ": a socket path holds at most 107 bytes, this one has 108"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failureAndDetailOf([&] { X::openLocalServer(c.path); }), "xportXBadArgument(openServer): " + c.detail);
    // The connect would wait a minute: a raise of another kind would come then.
    EXPECT_EQ(failureAndDetailOf([&] {
                X::openLocalClient(c.path, gvtTimeval{60, 0});
              }),
              "xportXBadArgument(connect to server): " + c.detail);
  }
  EXPECT_FALSE(look(tooLong).exists);

  std::unique_ptr<X> server = X::openLocalServer(longest.c_str());
  std::unique_ptr<X> client = X::openLocalClient(longest.c_str(), gvtTimeval{5, 0});
  server->awaitConnection();
  EXPECT_EQ(server->getPort(), 0);
  EXPECT_EQ(client->getPort(), 0);
  client->close();
  server->close();

  const std::string noDir = dir.file("missing/x.sock");
  EXPECT_EQ(failureAndDetailOf([&] { X::openLocalServer(noDir.c_str()); }),
            "xportXListenFailed(openServer): cannot listen on " + noDir + ": No such file or directory");
}

// The file goes with the server, by close or by its end, but only while the
// path still names it.
TEST(LocalServer, ItRemovesItsSocketFileOnlyWhileItIsItsOwn) {
  ScratchDir dir;
  const std::string path = dir.file("own.sock");

  X::openLocalServer(path.c_str())->close();
  EXPECT_FALSE(look(path).exists) << "close";
  { std::unique_ptr<X> dropped = X::openLocalServer(path.c_str()); }
  EXPECT_FALSE(look(path).exists) << "destroyed without a close";

  // Another file put in its place stays.
  std::unique_ptr<X> first = X::openLocalServer(path.c_str());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ::close(fd);
  const Seen replacement = look(path);
  first->close();
  EXPECT_TRUE(look(path) == replacement);
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // So does another server's socket, which goes on serving.
  first = X::openLocalServer(path.c_str());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::unique_ptr<X> second = X::openLocalServer(path.c_str());
  const Seen secondFile = look(path);
  first->close();
  EXPECT_TRUE(look(path) == secondFile);
  RawPeer client = RawPeer::connectToPath(path);
  EXPECT_EQ(failureOf([&] { second->awaitConnection(); }), "");
  second->close();
  EXPECT_FALSE(look(path).exists);
}

// Bind's own file, at the moment bind makes it: never wider than its mode
// (a chmod after bind alone would leave it open to others meanwhile).
const char* gWatchedPath = nullptr;
mode_t gModeAtBind = 0;
int bindAndLook(int fd, const sockaddr* addr, socklen_t len) {
  int r = gvtRealSysCalls.bind(fd, addr, len);
  struct stat st;
  if (r == 0 && ::lstat(gWatchedPath, &st) == 0) gModeAtBind = st.st_mode & 07777;
  return r;
}

TEST(LocalServer, TheSocketFileIsNeverWiderThanItsMode) {
  ScratchDir dir;
  const std::string path = dir.file("narrow.sock");
  ScopedUmask permissive(0);
  gWatchedPath = path.c_str();
  for (bool anyUser : {false, true}) {
    SCOPED_TRACE(anyUser ? "any user" : "this user only");
    ScopedEnv widen(kLocalAnyUserVariable, anyUser ? "1" : nullptr);
    gModeAtBind = 07777;
    gvtSys.bind = bindAndLook;
    std::unique_ptr<X> server;
    std::string raised = failureOf([&] { server = X::openLocalServer(path.c_str()); });
    gvtSys = gvtRealSysCalls;
    ASSERT_EQ(raised, "");
    EXPECT_EQ(gModeAtBind & ~(anyUser ? 0666u : 0600u), 0u) << std::oct << gModeAtBind;
    server->close();
  }
}

// ---- connecting ----

// Nothing at the path, or a socket nothing listens on: tried again and
// again until the deadline, which then names what the last attempt met.
TEST(LocalClient, NoListenerTimesOutAtTheDeadlineNamingTheCause) {
  Watchdog dog(30);
  ScratchDir dir;
  const std::string path = dir.file("nobody.sock");
  const struct {
    const char* label;
    bool stale;
    const char* cause;
  } cases[] = {
      {"nothing at the path", false, "no such socket"},
      {"a stale socket", true, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.stale) makeStale(path);
    const int descriptors = zuntest::openDescriptors();
    std::string raised;
    int attempts = 0;
    const auto start = Clock::now();
    {
      zuntest::SysFaults counting;
      raised = failureAndDetailOf([&] { X::openLocalClient(path.c_str(), gvtTimeval{0, 300000}); });
      attempts = counting.calls(zuntest::Sys::Connect);
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(raised, "xportXTimeout(connect to server): " + std::string(c.cause) + ": " + path + ", timeout 0.3 s");
    // The transport's clock counts whole microseconds: allow the one it drops.
    EXPECT_GE(took, std::chrono::milliseconds(300) - std::chrono::microseconds(1));
    EXPECT_GT(attempts, 2) << "not tried again";
    EXPECT_EQ(zuntest::openDescriptors(), descriptors);
    ::unlink(path.c_str());
  }
}

// A peer still starting, whose socket appears during the wait, is found.
TEST(LocalClient, AServerThatStartsDuringTheWaitIsFound) {
  Watchdog dog(30);
  ScratchDir dir;
  const std::string path = dir.file("late.sock");
  zunrpcSerializer wire;
  int kind = 0;
  std::thread serving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::unique_ptr<X> server = X::openLocalServer(path.c_str());
    server->awaitConnection();
    server->useSerializer(&wire);
    kind = server->recvMessage();
    server->close();
  });
  std::unique_ptr<X> client;
  EXPECT_EQ(failureOf([&] { client = X::openLocalClient(path.c_str(), gvtTimeval{10, 0}); }), "");
  if (client) {
    client->useSerializer(&wire);
    client->sendCall();
    client->sendFlush();
  }
  serving.join();
  EXPECT_EQ(kind, 1);
  if (client) client->close();
}

// ---- who may connect ----

// Runs `args` to its end, waiting at most 20 s; answers its exit status, or
// -1 when it was not started or did not exit by itself in time.
int runToEnd(const std::vector<std::string>& args) {
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Standard output goes nowhere; standard error stays, to show failures.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// zunpeer as a client of the local socket at path, run as user and group
// 65534 (nobody) with no other groups.
std::vector<std::string> strangerPeer(const std::string& path) {
  std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const char* word : {ZUN_PEER_COMMAND}) args.push_back(word);
  for (const char* word : {"--connect", "--local"}) args.push_back(word);
  args.push_back(path);
  return args;
}

// A stranger (another user's zunpeer) connects first. The socket file is
// made writable for everyone here, so that the credential check, not the
// file's mode, is what keeps the stranger out: it is closed at once (and,
// finding the connection ended, zunpeer exits 0), the wait goes on, and the
// rightful peer that comes next is served. With TVR_JAVA_LOCAL_ANY_USER the
// stranger is served instead.
TEST(LocalServer, APeerOfAnotherUserIsRefusedAndTheRightfulOneServedAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start a peer as another user (setpriv)";
  if (runToEnd({"setpriv", "--version"}) != 0) GTEST_SKIP() << "no setpriv on this machine";
  Watchdog dog(60);
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the stranger may reach the socket
  const std::string path = dir.file("mine.sock");
  for (bool anyUser : {false, true}) {
    SCOPED_TRACE(anyUser ? "TVR_JAVA_LOCAL_ANY_USER set" : "this user only");
    ScopedEnv widen(kLocalAnyUserVariable, anyUser ? "yes" : nullptr);
    std::unique_ptr<X> server = X::openLocalServer(path.c_str());
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    zunrpcSerializer wire;
    std::atomic<bool> accepted{false};
    std::string acceptFailure = "still waiting";
    std::thread accepting([&] {
      acceptFailure = failureOf([&] { server->awaitConnection(); });
      accepted = true;
    });
    if (!anyUser) {
      EXPECT_EQ(runToEnd(strangerPeer(path)), 0) << "the stranger was not closed at once";
      EXPECT_FALSE(accepted) << "the stranger was accepted";
      RawPeer rightful = RawPeer::connectToPath(path);
      accepting.join();
      ASSERT_EQ(acceptFailure, "");
      server->useSerializer(&wire);
      rightful.send(zuntest::Bytes{0x01});
      EXPECT_EQ(server->recvMessage(), 1);
    } else {
      int status = -2;
      std::thread stranger([&] { status = runToEnd(strangerPeer(path)); });
      accepting.join();
      ASSERT_EQ(acceptFailure, "");
      server->useSerializer(&wire);
      // A call the stranger's zunpeer answers, then its end.
      server->sendCall();
      server->sendString("i");
      server->sendInt(5);
      server->sendFlush();
      EXPECT_EQ(server->recvMessage(), static_cast<int>(MessageKind::Return));
      EXPECT_EQ(server->recvInt(), 5);
      server->sendShutdown();
      server->sendFlush();
      stranger.join();
      EXPECT_EQ(status, 0);
    }
    server->close();
  }
}

}  // namespace
