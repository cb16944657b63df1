// FirstBytesProbe: one TCP connection that asks a server's port a question
// in bytes and hands back the first bytes of its answer. It connects,
// writes the given opening, and reads what the server sends (from the
// start of the connection, also before the opening is written whole) until
// it has the bytes wanted, the server closes or resets the connection, the
// connection cannot be made, or the probe's time is up; then it closes the
// connection and reports what came, once. For clients that tell from a
// port's answer which protocol it speaks.
//
// Threads and lifetime. The socket work runs on a component of the event
// driver with one thread; the report runs on a worker of the driver. The
// destructor mutes the report, waits for the probe's events running on
// other threads, and closes the connection if it is still open: once it
// has begun, no report runs. It must not run on one of the driver's
// workers inside the probe's own report.

#ifndef OPEN_UTIL_NET_FIRST_BYTES_PROBE_H_
#define OPEN_UTIL_NET_FIRST_BYTES_PROBE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "open_util/net/ip6_address.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"

namespace talvenor {
namespace net {

class FirstBytesProbe {
 public:
  // Starts at once: connects to `ip`:`port`, writes `opening` and calls
  // `done` with the first bytes the server sent (at most `wanted`, empty
  // when none came) once the probe has ended, at most `timeout_msecs`
  // (at least 1) after it started. A socket, a watch of it or a connection
  // the system refuses ends it at once with no bytes. `done` must not be
  // empty.
  FirstBytesProbe(std::shared_ptr<thread::EventDriver> ed, const Ip6Address& ip,
                  uint16_t port, std::string opening, size_t wanted,
                  int32_t timeout_msecs,
                  std::function<void(std::string first_bytes)> done);
  ~FirstBytesProbe();

  FirstBytesProbe(const FirstBytesProbe&) = delete;
  FirstBytesProbe& operator=(const FirstBytesProbe&) = delete;

 private:
  // Events on the component.
  void Start(const Ip6Address& ip, uint16_t port, int32_t timeout_msecs);
  void OnSocketEvents(uint32_t epoll_events);
  // Writes what the socket takes of the opening; false when the server is
  // gone.
  bool WriteOpening();
  // Reads what the socket holds; false when the server closed or reset the
  // connection.
  bool ReadAnswer();
  // Watches the socket for what the probe waits for next; ends the probe
  // when the system refuses the watch.
  void Watch();
  // Ends the probe (once): closes the socket, cancels the timer and posts
  // the report.
  void End();

  const std::shared_ptr<thread::EventDriver> ed_;
  thread::EventDriver::Component* const component_;
  const std::string opening_;
  const size_t wanted_;
  std::function<void(std::string)> done_;
  // The members below are touched by the component's events only, and by
  // the destructor once they are muted and done.
  int sock_ = -1;
  bool connected_ = false;
  size_t written_ = 0;
  std::string answer_;
  int64_t timer_id_ = -1;
  bool ended_ = false;
  std::function<void(uint32_t)> socket_events_;
  thread::CallbackMuter callback_muter_;
};

}  // namespace net
}  // namespace talvenor

#endif  // OPEN_UTIL_NET_FIRST_BYTES_PROBE_H_
