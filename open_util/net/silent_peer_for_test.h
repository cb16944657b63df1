// Test helper: a peer on a loopback port that accepts every connection and
// never sends a byte. By default it reads whatever arrives: a server that
// has stopped answering, for tests of how long a client waits for it. Made
// with kCloseAtOnce it closes each connection as it accepts it: a service
// (or a proxy in front of one) that turns every client away, for tests of
// what a client makes of a close that says nothing of the protocol behind
// it. Made with kResetAtOnce it resets each connection as it accepts it
// (SO_LINGER 0: the client reads "connection reset"), as a crashing service
// or a balancer without a live backend does. Header-only; used by tests,
// never by the libraries.

#ifndef OPEN_UTIL_NET_SILENT_PEER_FOR_TEST_H_
#define OPEN_UTIL_NET_SILENT_PEER_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "open_util/net/loopback_listener_for_test.h"
#include "glog/logging.h"

namespace talvenor {
namespace net {

class SilentPeer {
 public:
  enum Mode { kRead, kCloseAtOnce, kResetAtOnce };

  // Listens on 127.0.0.1 at a port the system chooses (fatal when it
  // cannot).
  explicit SilentPeer(Mode mode = kRead) : mode_(mode) {
    listener_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }

  // Stops reading and closes every connection.
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    for (const int fd : connections_) close(fd);
    close(listener_);
  }

  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const { return port_; }

  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  // Accepts and reads (or closes) until stopped, looking at the stop flag
  // every 10 ms.
  void Serve() {
    char buffer[64 * 1024];
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++accepted_;
          if (mode_ == kResetAtOnce) {
            // A close with a zero linger time sends RST instead of FIN.
            const linger reset = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            close(fd);
          } else if (mode_ == kCloseAtOnce) {
            close(fd);
          } else {
            connections_.push_back(fd);
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Read and drop; a connection the client closed is closed here too.
        if (read(fds[i].fd, buffer, sizeof(buffer)) <= 0) {
          close(fds[i].fd);
          connections_.erase(std::find(connections_.begin(),
                                       connections_.end(), fds[i].fd));
        }
      }
    }
  }

  const Mode mode_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Touched by the serving thread only, then by the destructor after it.
  std::vector<int> connections_;
  std::thread thread_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_SILENT_PEER_FOR_TEST_H_
