// For test peers: a TCP socket listening on 127.0.0.1 at a port the system
// chooses.

#ifndef OPEN_UTIL_NET_LOOPBACK_LISTENER_FOR_TEST_H_
#define OPEN_UTIL_NET_LOOPBACK_LISTENER_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "glog/logging.h"

namespace talvenor {
namespace net {

// Listens on 127.0.0.1 with a queue of `backlog` connections; returns the
// listening descriptor (close-on-exec) and sets *port. Fatal when it
// cannot: a test peer that cannot listen makes its test meaningless.
inline int ListenOnLoopback(int backlog, uint16_t* port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  PCHECK(listener >= 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PCHECK(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
         0);
  PCHECK(listen(listener, backlog) == 0);
  socklen_t len = sizeof(addr);
  PCHECK(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) ==
         0);
  *port = ntohs(addr.sin_port);
  return listener;
}

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_LOOPBACK_LISTENER_FOR_TEST_H_
