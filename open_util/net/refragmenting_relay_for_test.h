// Test helper: a relay on a loopback port in front of a SunRPC server. It
// passes a client's bytes to the server as they come, and sends each of
// the server's messages on in record-marking fragments of a fixed size (the
// last one shorter), as a server may split its replies: the first
// kFirstBytes of each message's fragments, then, kPauseMsecs later, the
// rest, as a slow network may deliver them, so that the client most likely
// reads the first bytes on their own (no test may rely on it). For tests of
// what a client makes of replies whose first bytes are not a whole message.
// One thread relays every connection with blocking writes: for sessions of
// a few small calls. Header-only; used by tests, never by the libraries.

#ifndef OPEN_UTIL_NET_REFRAGMENTING_RELAY_FOR_TEST_H_
#define OPEN_UTIL_NET_REFRAGMENTING_RELAY_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "glog/logging.h"
#include "open_util/net/loopback_listener_for_test.h"

namespace talvenor {
namespace net {

class RefragmentingRelay {
 public:
  static constexpr size_t kFirstBytes = 16;
  static constexpr int kPauseMsecs = 20;

  // Listens on 127.0.0.1 at a port the system chooses and relays each
  // connection to 127.0.0.1:`server_port`, the server's messages in
  // fragments of `fragment_bytes` (> 0). Fatal when it cannot listen.
  RefragmentingRelay(uint16_t server_port, size_t fragment_bytes)
      : server_port_(server_port), fragment_bytes_(fragment_bytes) {
    CHECK_GT(fragment_bytes_, 0u);
    listener_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }

  // Stops relaying and closes every connection.
  ~RefragmentingRelay() {
    stop_ = true;
    thread_.join();
    for (const Pair& pair : pairs_) {
      close(pair.client);
      close(pair.server);
    }
    close(listener_);
  }

  RefragmentingRelay(const RefragmentingRelay&) = delete;
  RefragmentingRelay& operator=(const RefragmentingRelay&) = delete;

  uint16_t port() const { return port_; }

 private:
  // One client's connection and the relay's connection to the server for
  // it, with the server's bytes not yet sent on.
  struct Pair {
    int client = -1;
    int server = -1;
    // Record-marked bytes from the server not yet taken apart.
    std::string from_server;
    // The message being gathered from the server's fragments.
    std::string message;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  // Writes all of `bytes` to `fd` (blocking); false when the peer is gone.
  static bool WriteAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n =
          send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends every message complete in pair->from_server on to the client in
  // fragments of fragment_bytes_; false when the client is gone.
  bool Refragment(Pair* pair) const {
    for (;;) {
      if (pair->from_server.size() < 4) return true;
      uint32_t header;
      memcpy(&header, pair->from_server.data(), 4);
      header = ntohl(header);
      const size_t length = header & 0x7FFFFFFFu;
      if (pair->from_server.size() < 4 + length) return true;
      pair->message.append(pair->from_server, 4, length);
      pair->from_server.erase(0, 4 + length);
      if ((header & 0x80000000u) == 0) continue;
      std::string wire;
      size_t offset = 0;
      do {
        const size_t take =
            std::min(fragment_bytes_, pair->message.size() - offset);
        const bool last = offset + take == pair->message.size();
        const uint32_t out =
            htonl(static_cast<uint32_t>(take) | (last ? 0x80000000u : 0));
        wire.append(reinterpret_cast<const char*>(&out), 4);
        wire.append(pair->message, offset, take);
        offset += take;
      } while (offset < pair->message.size());
      pair->message.clear();
      const size_t first = std::min(kFirstBytes, wire.size());
      if (!WriteAll(pair->client, wire.substr(0, first))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMsecs));
      if (!WriteAll(pair->client, wire.substr(first))) return false;
    }
  }

  // Accepts and relays until stopped, looking at the stop flag every 10 ms.
  void Serve() {
    char buffer[64 * 1024];
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      // The pairs polled; one accepted now is polled from the next turn.
      const size_t polled = pairs_.size();
      if (fds[0].revents & POLLIN) Accept();
      std::vector<Pair> live;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        if (i >= polled) {
          live.push_back(std::move(pairs_[i]));
          continue;
        }
        Pair& pair = pairs_[i];
        bool open = true;
        if (fds[1 + 2 * i].revents != 0) {
          const ssize_t n = read(pair.client, buffer, sizeof(buffer));
          open = n > 0 && WriteAll(pair.server, std::string(buffer, n));
        }
        if (open && fds[2 + 2 * i].revents != 0) {
          const ssize_t n = read(pair.server, buffer, sizeof(buffer));
          if (n > 0) pair.from_server.append(buffer, n);
          open = n > 0 && Refragment(&pair);
        }
        if (open) {
          live.push_back(std::move(pair));
        } else {
          close(pair.client);
          close(pair.server);
        }
      }
      pairs_.swap(live);
    }
  }

  // Accepts one client and connects to the server for it; a client the
  // server does not take is closed.
  void Accept() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(server_port_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr),
                              sizeof(addr)) != 0) {
      if (server >= 0) close(server);
      close(client);
      return;
    }
    Pair pair;
    pair.client = client;
    pair.server = server;
    pairs_.push_back(std::move(pair));
  }

  const uint16_t server_port_;
  const size_t fragment_bytes_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Touched by the relaying thread only, then by the destructor after it.
  std::vector<Pair> pairs_;
  std::thread thread_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_REFRAGMENTING_RELAY_FOR_TEST_H_
