// Test helper: a peer on a loopback port that accepts every connection and
// closes it at once, without a byte: a service (or a proxy in front of
// one) that turns every client away, for tests of what a client makes of a
// close that says nothing of the protocol behind it. Header-only; used by
// tests, never by the libraries.

#ifndef OPEN_UTIL_NET_CLOSING_PEER_FOR_TEST_H_
#define OPEN_UTIL_NET_CLOSING_PEER_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "glog/logging.h"

namespace talvenor {
namespace net {

class ClosingPeer {
 public:
  // Listens on 127.0.0.1 at a port the system chooses (fatal when it
  // cannot).
  ClosingPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    PCHECK(listener_ >= 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    PCHECK(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
           0);
    PCHECK(listen(listener_, 16) == 0);
    socklen_t len = sizeof(addr);
    PCHECK(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) ==
           0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~ClosingPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  ClosingPeer(const ClosingPeer&) = delete;
  ClosingPeer& operator=(const ClosingPeer&) = delete;

  uint16_t port() const { return port_; }

  // Connections accepted (and closed) so far.
  int connections() const { return accepted_.load(); }

 private:
  // Accepts and closes until stopped, looking at the stop flag every 10 ms.
  void Serve() {
    while (!stop_) {
      pollfd fd = {listener_, POLLIN, 0};
      if (poll(&fd, 1, 10) <= 0) continue;
      const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      close(accepted);
      ++accepted_;
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_CLOSING_PEER_FOR_TEST_H_
