// Runs named transport operations over loopback connections, for the trace
// tests, which read what it writes to standard error.
//
//   trace_probe [--setenv | --unsetenv] STEP...
//
// Each step gets a connection of its own: a client transport and, as its
// peer, a raw socket that feeds it bytes (so only one side traces). After
// each step one line goes to standard output: "ok", or "raised" and the type
// name of what the step raised. --setenv and --unsetenv set or remove DUMPIT
// before the first step. Exit status 0 when every step name was known and
// every connection could be made, 2 otherwise. The whole run is cut short
// by SIGALRM after 20 s.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "link.h"
#ifdef ZUN_TEST_TLS
#include "tlsrelay.h"
#endif
#include "zunrpcsettings.h"
#include "zuntcpxport.h"

namespace {

using zuntest::Link;

constexpr zunrpcHandle kHandle = (zunrpcHandle{1} << 32) + 255;

// The connect timeout that TVR_JAVA_CONNECT_TIMEOUT set to text gives,
// read as a client's open reads it; the variable is removed afterwards.
void connectTimeoutOf(const char* text) {
  ::setenv(kConnectTimeoutVariable, text, 1);
  zunrpcConnectTimeout();
  ::unsetenv(kConnectTimeoutVariable);
}

#ifdef ZUN_TEST_TLS
// A TLS server that a plaintext client reaches first: refused, and the TLS
// client after it is the one connected.
void tlsRefusedPeer() {
  std::unique_ptr<zunrpcTcpXport> server = zunrpcTcpXport::openServer("127.0.0.1", 0, zuntest::tlsSettings("server"));
  zuntest::RawPeer plain = zuntest::RawPeer::connectTo(server->getPort());
  plain.send(std::string("\x01\x00\x01i\x00\x00\x00\x07", 8));
  std::unique_ptr<zunrpcTcpXport> client;
  std::thread connecting([&] {
    client = zunrpcTcpXport::openClient("127.0.0.1", server->getPort(), gvtTimeval{5, 0}, zuntest::tlsSettings());
  });
  server->awaitConnection();
  connecting.join();
  client->close();
  server->close();
}
#endif

// Eight threads, each on a transport of its own, trace the same operations
// at once: kRounds rounds of sendInt, sendHandle, sendLong, sendReal, then
// recvInt and recvHandle over what the peer sent. Thread t sends the long
// -t and the real t + 0.5; everything else is the same for all.
constexpr int kThreads = 8;
constexpr int kRounds = 500;

void eightThreads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Link l;
      zuntest::Bytes in;
      for (int i = 0; i < kRounds; ++i) {
        for (unsigned char b : {0x07, 0x5b, 0xcd, 0x15, 0, 0, 0, 1, 0, 0, 0, 0xff}) in.push_back(b);
      }
      l.peer.send(in);
      for (int i = 0; i < kRounds; ++i) {
        l.x->sendInt(123456789);
        l.x->sendHandle(kHandle);
        l.x->sendLong(-t);
        l.x->sendReal(t + 0.5);
        l.x->recvInt();
        l.x->recvHandle();
      }
      l.x->close();
    });
  }
  for (std::thread& t : threads) t.join();
}

// A run of kRun values of one type, sent and then received from the peer,
// in one bulk call each way or value by value: the trace tests compare the
// two. The run is longer than the output buffer for every type.
constexpr size_t kRun = 10000;

template <class T>
void run(Link& l, bool bulk, void (zunrpcTcpXport::*sendAll)(const T*, size_t), void (zunrpcTcpXport::*sendOne)(T),
         void (zunrpcTcpXport::*recvAll)(T*, size_t), T (zunrpcTcpXport::*recvOne)()) {
  std::vector<T> values(kRun);
  for (size_t i = 0; i < kRun; ++i) values[i] = static_cast<T>(static_cast<double>(i) * 37.25 - 1000);
  std::thread reader([&] { l.peer.recv(kRun * sizeof(T)); });
  if (bulk) {
    (l.x.get()->*sendAll)(values.data(), kRun);
  } else {
    for (T v : values) (l.x.get()->*sendOne)(v);
  }
  l.x->sendFlush();
  reader.join();
  // The peer sends the same values back, as the wire has them.
  std::thread writer([&] {
    zuntest::Bytes b(kRun * sizeof(T));
    for (size_t i = 0; i < kRun; ++i) {
      T v = values[i];
      if constexpr (std::is_integral_v<T>) {
        for (size_t k = 0; k < sizeof(T); ++k) {
          b[i * sizeof(T) + k] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * (sizeof(T) - 1 - k)));
        }
      } else {
        std::memcpy(&b[i * sizeof(T)], &v, sizeof v);
      }
    }
    l.peer.send(b);
  });
  if (bulk) {
    (l.x.get()->*recvAll)(values.data(), kRun);
  } else {
    for (T& v : values) v = (l.x.get()->*recvOne)();
  }
  writer.join();
}

#define RUN(T, Plural, Single)                                                                                      \
  {"bulk-" #Single,                                                                                                 \
   [](Link& l) {                                                                                                    \
     run<T>(l, true, &zunrpcTcpXport::send##Plural, &zunrpcTcpXport::send##Single, &zunrpcTcpXport::recv##Plural,   \
            &zunrpcTcpXport::recv##Single);                                                                         \
   }},                                                                                                              \
  {                                                                                                                 \
    "loop-" #Single, [](Link& l) {                                                                                  \
      run<T>(l, false, &zunrpcTcpXport::send##Plural, &zunrpcTcpXport::send##Single, &zunrpcTcpXport::recv##Plural, \
             &zunrpcTcpXport::recv##Single);                                                                        \
    }                                                                                                               \
  }

// A local server meets a peer of user 65534 (a child of this process that
// takes that user and connects), which it refuses, and then this process's
// own, which it accepts. Needs root.
void refusedPeer() {
  zuntest::ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir.file("probe.sock");
  std::unique_ptr<zunrpcTcpXport> server = zunrpcTcpXport::openLocalServer(path.c_str());
  ::chmod(path.c_str(), 0666);  // the credential check, not the mode, keeps the stranger out
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  pid_t child = ::fork();
  if (child == 0) {
    // The stranger: system calls only, from here on.
    char b = 1;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
    if (::write(ready[1], &b, 1) != 1) _exit(5);
    while (::read(fd, &b, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  bool connected = ::read(ready[0], &b, 1) == 1;
  ::close(ready[0]);
  if (!connected) throw std::runtime_error("the stranger did not connect");
  zuntest::RawPeer own = zuntest::RawPeer::connectToPath(path);
  server->awaitConnection();
  int status = 0;
  ::waitpid(child, &status, 0);
  server->close();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the stranger was not closed");
}

const std::map<std::string, std::function<void(Link&)>>& steps() {
  static const std::map<std::string, std::function<void(Link&)>> table = {
      {"sendOptInt-5", [](Link& l) { l.x->sendOptInt(5); }},
      {"sendOptInt-nil", [](Link& l) { l.x->sendOptInt(INT_MIN); }},
      {"recvOptInt-5",
       [](Link& l) {
         l.peer.send(zuntest::Bytes{0, 0, 0, 0, 5});
         l.x->recvOptInt();
       }},
      {"recvOptInt-nil",
       [](Link& l) {
         l.peer.send(zuntest::Bytes{1});
         l.x->recvOptInt();
       }},
      {"sendOptHandle", [](Link& l) { l.x->sendOptHandle(kHandle); }},
      {"sendHandle-sendInt",
       [](Link& l) {
         l.x->sendHandle(kHandle);
         l.x->sendInt(255);
       }},
      {"sendHandle-low-ones", [](Link& l) { l.x->sendHandle(0xffffffffu); }},
      {"recvHandle-recvInt",
       [](Link& l) {
         l.peer.send(zuntest::Bytes{0, 0, 0, 1, 0, 0, 0, 0xff, 0, 0, 0, 0xff});
         l.x->recvHandle();
         l.x->recvInt();
       }},
      {"sendByte-A", [](Link& l) { l.x->sendByte(65); }},
      {"sendByte-0", [](Link& l) { l.x->sendByte(0); }},
      {"sendShort--1", [](Link& l) { l.x->sendShort(-1); }},
      {"recvMessage-ff",
       [](Link& l) {
         l.peer.send(zuntest::Bytes{0xff});
         l.x->recvMessage();
       }},
      {"sendCall-sendFlush",
       [](Link& l) {
         l.x->sendCall();
         l.x->sendFlush();
       }},
      {"sendReal-nil", [](Link& l) { l.x->sendReal(1e126); }},
      {"sendOptReal-nil", [](Link& l) { l.x->sendOptReal(1e126); }},
      {"sendOptReal-nan", [](Link& l) { l.x->sendOptReal(std::numeric_limits<double>::quiet_NaN()); }},
      {"sendString-ab", [](Link& l) { l.x->sendString("ab"); }},
      {"sendBool-1", [](Link& l) { l.x->sendBool(1); }},
      {"sendOptString-empty", [](Link& l) { l.x->sendOptString(""); }},
      {"sendOptString-nil", [](Link& l) { l.x->sendOptString(xstring::Nil()); }},
      {"recvMessage-peer-closed",
       [](Link& l) {
         l.peer.close();
         l.x->recvMessage();
       }},
      {"recvOptInt-peer-closed",
       [](Link& l) {
         l.peer.close();
         l.x->recvOptInt();
       }},
      {"sendFlush-closed",
       [](Link& l) {
         l.x->close();
         l.x->sendFlush();
       }},
      {"recvString-zero",
       [](Link& l) {
         l.peer.send(zuntest::Bytes{0, 3, 'a', 0, 'b', 0, 3, 'c', 0, 'd'});
         l.x->recvString();
         l.x->recvStringBytes([](const char*, size_t) {});
       }},
      {"recvInt-spinning",
       [](Link& l) {
         l.x->setRecvSpin(gvtTimeval::Infinite());
         std::thread late([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           l.peer.send(zuntest::Bytes{0, 0, 1, 2});
         });
         l.x->recvInt();
         late.join();
       }},
      {"local-refused-peer", [](Link&) { refusedPeer(); }},
      {"connect-timeout-unread", [](Link&) { connectTimeoutOf("soon"); }},
      {"connect-timeout-read", [](Link&) { connectTimeoutOf("2.5 s"); }},
      {"eight-threads", [](Link&) { eightThreads(); }},
#ifdef ZUN_TEST_TLS
      {"tls-refused-peer", [](Link&) { tlsRefusedPeer(); }},
#endif
      RUN(signed char, Bytes, Byte),
      RUN(short, Shorts, Short),
      RUN(int, Ints, Int),
      RUN(int64_t, Longs, Long),
      RUN(double, Reals, Real),
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  alarm(20);
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--setenv") == 0) {
    setenv("DUMPIT", "1", 1);
    ++first;
  } else if (argc > 1 && std::strcmp(argv[1], "--unsetenv") == 0) {
    unsetenv("DUMPIT");
    ++first;
  }
  for (int i = first; i < argc; ++i) {
    auto step = steps().find(argv[i]);
    if (step == steps().end()) {
      std::cout << "unknown step " << argv[i] << std::endl;
      return 2;
    }
    try {
      Link link;
      try {
        step->second(link);
        std::cout << "ok" << std::endl;
      } catch (xthrowable* e) {
        xcaught c(e);
        std::cout << "raised " << c->getZunTypeName() << std::endl;
      }
      link.x->close();
    } catch (const std::exception& e) {
      std::cout << "no connection: " << e.what() << std::endl;
      return 2;
    } catch (xthrowable* e) {
      xcaught c(e);
      std::cout << "no connection: " << c->message() << std::endl;
      return 2;
    }
  }
  return 0;
}
