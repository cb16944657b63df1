#include "open_util/net/first_bytes_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/net/loopback_listener_for_test.h"
#include "open_util/net/refusing_port_for_test.h"
#include "open_util/net/silent_peer_for_test.h"
#include "open_util/thread/event_driver.h"

namespace talvenor {
namespace net {
namespace {

// A peer on a loopback port that accepts one connection and plays `script`
// on it (blocking), then closes it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> script) {
    listener_ = ListenOnLoopback(1, &port_);
    thread_ = std::thread([this, script] {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      PCHECK(fd >= 0);
      script(fd);
      close(fd);
    });
  }
  ~ScriptedPeer() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

  // Reads exactly `size` bytes from `fd` ("" when the connection ends first).
  static std::string Read(int fd, size_t size) {
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd, &bytes[got], size - got);
      if (n <= 0) return "";
      got += static_cast<size_t>(n);
    }
    return bytes;
  }
  static void Write(int fd, const std::string& bytes) {
    PCHECK(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the other side closes the connection.
  static void WaitForClose(int fd) {
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A peer on a loopback port that greets every connection with `greeting`
// as it accepts it and then closes it.
class GreetingPeer {
 public:
  explicit GreetingPeer(std::string greeting) : greeting_(std::move(greeting)) {
    listener_ = ListenOnLoopback(64, &port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd fd = {listener_, POLLIN, 0};
        if (poll(&fd, 1, 10) <= 0) continue;
        const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        send(conn, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        close(conn);
      }
    });
  }
  ~GreetingPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  const std::string greeting_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FirstBytesProbeTest : public testing::Test {
 protected:
  // Probes 127.0.0.1:`port` with `opening` for `wanted` bytes and returns
  // what it reported.
  std::string Probe(uint16_t port, const std::string& opening, size_t wanted,
                    int32_t timeout_msecs = 60000) {
    std::promise<std::string> reported;
    FirstBytesProbe probe(ed_, Ip6Address("127.0.0.1"), port, opening, wanted,
                          timeout_msecs, [&reported](std::string bytes) {
                            reported.set_value(std::move(bytes));
                          });
    return reported.get_future().get();
  }

  const std::shared_ptr<thread::EventDriver> ed_ =
      std::make_shared<thread::EventDriver>(2, "first_bytes_probe_test", 1);
};

// A server that answers the opening: the probe writes all of it and
// reports the first bytes wanted of the answer, without waiting for more.
TEST_F(FirstBytesProbeTest, ReportsTheFirstBytesOfTheAnswer) {
  const std::string opening(100 * 1024, 'o');
  std::promise<std::string> received;
  ScriptedPeer peer([&](int fd) {
    received.set_value(ScriptedPeer::Read(fd, opening.size()));
    ScriptedPeer::Write(fd, "answer and more");
    ScriptedPeer::WaitForClose(fd);
  });
  EXPECT_EQ(Probe(peer.port(), opening, 6), "answer");
  EXPECT_EQ(received.get_future().get(), opening);
}

// A server that speaks first and closes once it has read the opening, as
// an HTTP/2 server does to bytes of another protocol: its bytes are
// reported, however few of them came.
TEST_F(FirstBytesProbeTest, ReportsWhatAServerSaidBeforeItClosed) {
  ScriptedPeer peer([](int fd) {
    ScriptedPeer::Write(fd, "hi");
    ScriptedPeer::Read(fd, 5);
  });
  EXPECT_EQ(Probe(peer.port(), "hello", 16), "hi");
}

// Ports that give no answer: nothing is reported, once the connection is
// refused, is closed, or the probe's time is up.
TEST_F(FirstBytesProbeTest, PortsWithoutAnAnswerReportNothing) {
  SilentPeer closing(SilentPeer::kCloseAtOnce);
  SilentPeer silent;
  const struct {
    const char* what;
    uint16_t port;
    int32_t timeout_msecs;
  } rows[] = {
      {"nothing listening", RefusingPort(), 60000},
      {"a port that closes at once", closing.port(), 60000},
      {"a port that reads and never answers", silent.port(), 50},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Probe(row.port, "hello", 16, row.timeout_msecs), "");
  }
}

// A probe destroyed before it ended never reports, and leaves no
// connection open.
TEST_F(FirstBytesProbeTest, DestroyedProbeNeverReports) {
  SilentPeer silent;
  std::atomic<int> reports{0};
  {
    FirstBytesProbe probe(ed_, Ip6Address("127.0.0.1"), silent.port(), "hello",
                          16, 60000, [&reports](std::string) { ++reports; });
    while (silent.connections() == 0) std::this_thread::yield();
  }
  // Anything the probe had posted ran or was dropped before this closure.
  std::promise<void> drained;
  ed_->Add([&drained] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(reports.load(), 0);
}

// Probes from several threads at once, each destroyed at a point of its
// own: at once, after a few yields, or once it reported. Each reports at
// most once, a greeting or nothing, and never once its destruction began.
TEST_F(FirstBytesProbeTest, ProbesDestroyedAtAnyPointReportAtMostOnce) {
  GreetingPeer greeting("hello");
  SilentPeer silent;
  constexpr int kThreads = 4;
  constexpr int kProbesPerThread = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kProbesPerThread; ++i) {
        const bool greets = (i + t) % 2 == 0;
        auto reports = std::make_shared<std::atomic<int>>(0);
        auto destroying = std::make_shared<std::atomic<bool>>(false);
        auto reported = std::make_shared<std::promise<void>>();
        auto probe = std::make_unique<FirstBytesProbe>(
            ed_, Ip6Address("127.0.0.1"),
            greets ? greeting.port() : silent.port(), "hi", 5, 60000,
            [&wrong, reports, destroying, reported](std::string bytes) {
              if (destroying->load() || reports->fetch_add(1) != 0 ||
                  (bytes != "hello" && !bytes.empty())) {
                ++wrong;
              }
              reported->set_value();
            });
        switch (i % 3) {
          case 0:
            break;
          case 1:
            for (int y = 0; y < i; ++y) std::this_thread::yield();
            break;
          default:
            if (greets) reported->get_future().wait();
            break;
        }
        // A report may still run while the destructor begins; none once
        // it has returned.
        probe.reset();
        destroying->store(true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace net
}  // namespace talvenor
