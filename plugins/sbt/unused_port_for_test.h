// Test helper: a loopback port where nothing listens, for tests of what a
// client does when its service cannot be reached. Header-only; used by
// tests, never by the library.

#ifndef PLUGINS_SBT_UNUSED_PORT_FOR_TEST_H_
#define PLUGINS_SBT_UNUSED_PORT_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "glog/logging.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// A port of 127.0.0.1 that the system handed out and that is closed again
// before it returns: connections to it are refused.
inline int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  PCHECK(fd >= 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PCHECK(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
  socklen_t len = sizeof(addr);
  PCHECK(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_UNUSED_PORT_FOR_TEST_H_
