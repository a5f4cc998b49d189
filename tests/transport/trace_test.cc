// The wire trace, as a process started with or without DUMPIT writes it to
// standard error. The switch is read once at static initialisation, so each
// case runs trace_probe (trace_probe.cc) as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gvtfd.h"

extern char** environ;

namespace {

using Lines = std::vector<std::string>;

struct ProbeRun {
  bool finished = false;  // exited by itself within the bound
  int status = -1;        // exit status when it did
  std::string out;
  std::string err;
};

// Starts the probe with `args`, DUMPIT set to `dumpit` (null: absent),
// and collects what it writes until it exits, for at most 20 s.
ProbeRun runProbe(const char* dumpit, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DUMPIT=", 7) != 0) env.push_back(*e);
  }
  if (dumpit) env.push_back(std::string("DUMPIT=") + dumpit);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{ZUN_TRACE_PROBE_COMMAND};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProbeRun run;
  // The read ends, [0] standard output, [1] standard error; the write ends
  // go to the probe and are closed here once it has them.
  gvtFd reading[2], writing[2];
  for (int i = 0; i < 2; ++i) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return run;
    reading[i].reset(ends[0]);
    writing[i].reset(ends[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writing[0].get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writing[1].get(), 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (gvtFd& w : writing) w.reset();
  if (rc != 0) return run;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{reading[0].get(), POLLIN, 0}, {reading[1].get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int openPipes = 2;
  while (openPipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        reading[i].reset();
        fds[i].fd = -1;  // poll skips it from now on
        --openPipes;
      }
    }
  }
  // Both pipes ended: the probe has exited or is about to. Otherwise it is
  // stuck, and is killed.
  if (openPipes > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.finished = openPipes == 0 && WIFEXITED(status);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The lines of a text whose every line ends with a newline.
Lines splitLines(const std::string& text) {
  Lines lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start) + "<no newline>");
  return lines;
}

struct Step {
  const char* name;  // the probe's step
  Lines trace;       // what it writes to standard error with DUMPIT set
  const char* outcome;
};

// std::cerr's rendering of a NaN with the default settings.
const char* const kNan = "nan";

const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {"sendOptInt-5", {"sendOptInt (5)", "sendBool (false)", "sendInt (5)"}, "ok"},
      {"sendOptInt-nil", {"sendOptInt (nil)", "sendBool (true)"}, "ok"},
      {"recvOptInt-5", {"recvOptInt", "recvBool: false", "recvInt: 5"}, "ok"},
      {"recvOptInt-nil", {"recvOptInt", "recvBool: true"}, "ok"},
      {"sendOptHandle", {"sendOptHandle ()", "sendBool (false)", "sendHandle ( MSW = 1 LSW = ff)"}, "ok"},
      // After the hexadecimal halves the stream is back in decimal.
      {"sendHandle-sendInt", {"sendHandle ( MSW = 1 LSW = ff)", "sendInt (255)"}, "ok"},
      {"sendHandle-low-ones", {"sendHandle ( MSW = 0 LSW = ffffffff)"}, "ok"},
      {"recvHandle-recvInt", {"recvHandle:  MSW = 1 LSW = ff", "recvInt: 255"}, "ok"},
      {"sendByte-A", {"sendByte (A)"}, "ok"},
      {"sendByte-0", {std::string("sendByte (\0)", 12)}, "ok"},
      {"sendShort--1", {"sendShort (-1)"}, "ok"},
      {"recvMessage-ff", {"recvMessage: -1"}, "ok"},
      {"sendCall-sendFlush", {"sendCall", "sendFlush"}, "ok"},
      {"sendReal-nil", {"sendReal (1e+126)"}, "ok"},
      {"sendOptReal-nil", {"sendOptReal (nil)", "sendBool (true)"}, "ok"},
      {"sendOptReal-nan",
       {std::string("sendOptReal (") + kNan + ")", "sendBool (false)", std::string("sendReal (") + kNan + ")"},
       "ok"},
      {"sendString-ab", {"sendString (\"ab\")"}, "ok"},
      {"sendBool-1", {"sendBool (true)"}, "ok"},
      {"sendOptString-empty", {"sendOptString ()", "sendBool (false)", "sendString (\"\")"}, "ok"},
      {"sendOptString-nil", {"sendOptString (nil)", "sendBool (true)"}, "ok"},
      // A receive that raises writes no line of its own...
      {"recvMessage-peer-closed", {}, "raised xportXConnectionClosed"},
      // ...though an optional one has written its name before the flag.
      {"recvOptInt-peer-closed", {"recvOptInt"}, "raised xportXConnectionClosed"},
      // A send writes its line before it touches the stream.
      {"sendFlush-closed", {"sendFlush"}, "raised xportXNotConnected"},
      // A string shows up to its first zero byte, also where the receiver
      // takes every byte.
      {"recvString-zero", {"recvString: \"a\"", "recvString: \"c\""}, "ok"},
      // A receive that spins before its value comes writes what it writes
      // without.
      {"recvInt-spinning", {"recvInt: 258"}, "ok"},
      // A connect timeout the variable does not give is one line, not a
      // failure; one it gives, none.
      {"connect-timeout-unread",
       {"connect to server: TVR_JAVA_CONNECT_TIMEOUT \"soon\" is not a number; the timeout is 60 s"},
       "ok"},
      {"connect-timeout-read", {}, "ok"},
  };
  return table;
}

TEST(Trace, EachOperationWritesItsLines) {
  for (const Step& s : steps()) {
    SCOPED_TRACE(s.name);
    ProbeRun run = runProbe("1", {s.name});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(s.outcome) + "\n");
    EXPECT_EQ(splitLines(run.err), s.trace);
  }
}

// The switch is whether DUMPIT exists when the process starts; its value,
// and what the process does to it afterwards, change nothing.
TEST(Trace, SwitchIsTheVariableAtStart) {
  std::vector<std::string> all;
  Lines traced;
  std::string outcomes;
  for (const Step& s : steps()) {
    all.push_back(s.name);
    traced.insert(traced.end(), s.trace.begin(), s.trace.end());
    outcomes += std::string(s.outcome) + "\n";
  }
  const struct {
    const char* name;
    const char* dumpit;
    const char* inside;  // what the probe does to DUMPIT before the first step
    bool traces;
  } cases[] = {
      {"unset", nullptr, nullptr, false},
      {"unset, set inside", nullptr, "--setenv", false},
      {"set", "1", nullptr, true},
      {"set, removed inside", "1", "--unsetenv", true},
      {"set to the empty text", "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = all;
    if (c.inside) args.insert(args.begin(), c.inside);
    ProbeRun run = runProbe(c.dumpit, args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, outcomes);
    EXPECT_EQ(splitLines(run.err), c.traces ? traced : Lines{});
  }
}

// A bulk call writes one line per element, the line the single call
// writes: the traces of the two forms are the same, whatever path each
// chunk of the run takes.
TEST(Trace, BulkCallsWriteTheLinesOfTheLoop) {
  for (const char* single : {"Byte", "Short", "Int", "Long", "Real"}) {
    SCOPED_TRACE(single);
    ProbeRun bulk = runProbe("1", {std::string("bulk-") + single});
    ProbeRun loop = runProbe("1", {std::string("loop-") + single});
    ASSERT_TRUE(bulk.finished && loop.finished);
    EXPECT_EQ(bulk.out, "ok\n");
    EXPECT_EQ(loop.out, "ok\n");
    EXPECT_TRUE(bulk.err == loop.err) << "the traces differ";
    // Each form wrote a line for each of the probe's 10,000 values each way.
    size_t sends = 0, recvs = 0;
    for (const std::string& line : splitLines(bulk.err)) {
      sends += line.rfind(std::string("send") + single + " (", 0) == 0;
      recvs += line.rfind(std::string("recv") + single + ": ", 0) == 0;
    }
    if (std::strcmp(single, "Byte") != 0) {  // a byte's line may hold a newline
      EXPECT_EQ(sends, 10000u);
      EXPECT_EQ(recvs, 10000u);
    }
  }
}

// A user as the trace names it: the user database's name, else the id.
std::string userName(uid_t uid) {
  const passwd* p = ::getpwuid(uid);
  return p ? p->pw_name : std::to_string(uid);
}

// A local server that closes a peer of another user says so, in one line,
// naming both users ("refused a peer of user nobody; only root may
// connect").
TEST(Trace, ARefusedPeerOfALocalServerIsOneLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  for (const char* dumpit : {"1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(dumpit ? "DUMPIT set" : "DUMPIT unset");
    ProbeRun run = runProbe(dumpit, {"local-refused-peer"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok\n");
    EXPECT_EQ(splitLines(run.err), dumpit ? Lines{"server-side connection: refused a peer of user " + userName(65534) +
                                                  "; only " + userName(0) + " may connect"}
                                          : Lines{});
  }
}

#ifdef ZUN_TEST_TLS
// A TLS server that closes a peer whose handshake failed says so, in one
// line with the reason, and serves the next.
TEST(Trace, ARefusedPeerOfATlsServerIsOneLine) {
  for (const char* dumpit : {"1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(dumpit ? "DUMPIT set" : "DUMPIT unset");
    ProbeRun run = runProbe(dumpit, {"tls-refused-peer"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ok\n");
    EXPECT_EQ(splitLines(run.err),
              dumpit ? Lines{"server-side connection: refused a peer whose TLS handshake failed: the peer does not "
                             "speak TLS"}
                     : Lines{});
  }
}
#endif

// Lines written by threads at the same time stay whole, and each one's
// numbers stay its own: one thread's hexadecimal halves never change
// another's decimals.
TEST(Trace, LinesOfThreadsTracingAtOnceStayWholeAndRight) {
  ProbeRun run = runProbe("1", {"eight-threads"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "ok\n");
  std::map<std::string, int> want;
  const int rounds = 500;
  for (int t = 0; t < 8; ++t) {
    char real[32];
    std::snprintf(real, sizeof real, "%g", t + 0.5);
    for (const std::string& line : {std::string("sendInt (123456789)"), std::string("sendHandle ( MSW = 1 LSW = ff)"),
                                    "sendLong (" + std::to_string(-t) + ")", "sendReal (" + std::string(real) + ")",
                                    std::string("recvInt: 123456789"), std::string("recvHandle:  MSW = 1 LSW = ff")}) {
      want[line] += rounds;
    }
  }
  std::map<std::string, int> got;
  for (const std::string& line : splitLines(run.err)) ++got[line];
  // Compared as counts of each line: a torn or wrong line shows as a line
  // of its own, and as one missing from its kind.
  EXPECT_EQ(got, want);
}

}  // namespace
