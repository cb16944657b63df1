// Test helper: a loopback port that drops connection attempts, as an
// address behind a firewall that drops them, or a host that is down, does:
// a client's SYN gets no answer, and its connect stays in progress until
// the client gives it up (or TCP does, after about two minutes). Needs no
// privileges and changes no setting of the machine: the port's listener
// has a backlog of 0 and never accepts, and one connection of the helper's
// own fills its queue, so that the kernel drops every further SYN.
// Header-only; used by tests, never by the libraries.

#ifndef OPEN_UTIL_NET_UNANSWERING_PORT_FOR_TEST_H_
#define OPEN_UTIL_NET_UNANSWERING_PORT_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "glog/logging.h"
#include "open_util/net/loopback_listener_for_test.h"

namespace talvenor {
namespace net {

class UnansweringPort {
 public:
  // Listens on 127.0.0.1 at a port the system chooses and fills the
  // listener's queue (fatal when it cannot).
  UnansweringPort() {
    listener_ = ListenOnLoopback(0, &port_);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // Completed by the kernel and left in the queue, which a backlog of 0
    // lets hold one connection: it is full from here on.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    PCHECK(filler_ >= 0);
    PCHECK(connect(filler_, reinterpret_cast<sockaddr*>(&addr),
                   sizeof(addr)) == 0);
  }

  ~UnansweringPort() {
    close(filler_);
    close(listener_);
  }

  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_UNANSWERING_PORT_FOR_TEST_H_
