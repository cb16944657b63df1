// Test helper: a loopback port where nothing listens, for tests of what a
// client does when its server cannot be reached. Header-only; used by
// tests, never by the libraries.

#ifndef OPEN_UTIL_NET_REFUSING_PORT_FOR_TEST_H_
#define OPEN_UTIL_NET_REFUSING_PORT_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "glog/logging.h"

namespace talvenor {
namespace net {

// A port of 127.0.0.1 that the system handed out, bound for the rest of
// the process and never listened on: connections to it are refused, and no
// server of another test, in this process or another, can take it (a port
// closed again could be handed to one at once).
inline uint16_t RefusingPort() {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  PCHECK(sock >= 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PCHECK(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
  socklen_t len = sizeof(addr);
  PCHECK(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
  return ntohs(addr.sin_port);
}

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_REFUSING_PORT_FOR_TEST_H_
