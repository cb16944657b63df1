/*
 * Probes a TCP port with one nonblocking connection whose work runs as events on a one-thread
 * component. The constructor posts Start, which arms the timer, connects and writes what it can;
 * Watch then registers the socket for OnSocketEvents, which finishes the connect, reads before
 * writing more and ends on enough bytes, a close, an error or the timer. End, run at most once
 * thanks to ended_, clears the timer and socket and posts done_ with the bytes. The destructor
 * mutes the wrapped callbacks and releases whatever End did not.
 */
#include "open_util/net/first_bytes_probe.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "glog/logging.h"
#include "open_util/net/transport_endpoint.h"

namespace talvenor {
namespace net {

FirstBytesProbe::FirstBytesProbe(
    std::shared_ptr<thread::EventDriver> ed, const Ip6Address& ip,
    uint16_t port, std::string opening, size_t wanted, int32_t timeout_msecs,
    std::function<void(std::string first_bytes)> done)
    : ed_(std::move(ed)),
      component_(ed_->CreateComponent(1, false)),
      opening_(std::move(opening)),
      wanted_(wanted),
      done_(std::move(done)) {
  CHECK(done_);
  // End posts a copy of done_, so the wrap has to be in place before any event can run.
  callback_muter_.Wrap(&done_);
  socket_events_ = [this](uint32_t epoll_events) {
    OnSocketEvents(epoll_events);
  };
  callback_muter_.Wrap(&socket_events_);
  // The socket work starts on the component rather than here, so the members below are touched by
  // its events only.
  std::function<void()> start = [this, ip, port, timeout_msecs] {
    Start(ip, port, timeout_msecs);
  };
  callback_muter_.Wrap(&start);
  component_->Add(std::move(start));
}

FirstBytesProbe::~FirstBytesProbe() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // No event of the probe runs any more: what they left is this thread's.
  if (timer_id_ >= 0) ed_->Cancel(timer_id_);
  if (sock_ >= 0) {
    ed_->UnregisterDescriptor(sock_);
    CloseSocketOnce(sock_);
  }
  component_->Deactivate();
}

void FirstBytesProbe::Start(const Ip6Address& ip, uint16_t port,
                            int32_t timeout_msecs) {
  std::function<void()> time_up = [this] {
    timer_id_ = -1;
    End();
  };
  callback_muter_.Wrap(&time_up);
  // The timer is set before the socket exists so every End below cancels it; a timeout of 0 or
  // less becomes 1 ms.
  timer_id_ = component_->Add(std::move(time_up), std::max(timeout_msecs, 1));
  sockaddr_storage addr;
  const socklen_t addr_len = MakeSocketAddress(ip, port, 0, 0, &addr);
  sock_ = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    End();
    return;
  }
  int rv;
  do {
    rv = connect(sock_, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (rv != 0 && errno == EINTR);
  if (rv != 0 && errno != EINPROGRESS) {
    End();
    return;
  }
  // A loopback connect can finish at once with rv 0; then the opening is written now instead of
  // after a writable event.
  connected_ = rv == 0;
  if (connected_ && !WriteOpening()) {
    // A failed write means the server is gone, but whatever it sent before that is still reported.
    ReadAnswer();
    End();
    return;
  }
  Watch();
}

void FirstBytesProbe::OnSocketEvents(uint32_t epoll_events) {
  if (ended_) return;
  if (!connected_) {
    int connect_errno = 0;
    socklen_t len = sizeof(connect_errno);
    // SO_ERROR holds the nonblocking connect's result, e.g. ECONNREFUSED on a port where nothing
    // listens, which ends the probe with no bytes.
    if (getsockopt(sock_, SOL_SOCKET, SO_ERROR, &connect_errno, &len) != 0 ||
        connect_errno != 0) {
      End();
      return;
    }
    // Writable: the connection is made.
    if ((epoll_events & EPOLLOUT) == 0 && (epoll_events & EPOLLIN) == 0) {
      End();
      return;
    }
    connected_ = true;
  }
  // The server's bytes first: a server that speaks at once (as an HTTP/2
  // server does) and then closes on the opening leaves them to read.
  if ((epoll_events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !ReadAnswer()) {
    End();
    return;
  }
  // With "answer and more" sent and 6 wanted, ReadAnswer stops at "answer" and the probe ends
  // without waiting for the close.
  if (answer_.size() >= wanted_) {
    End();
    return;
  }
  if (written_ < opening_.size() && !WriteOpening()) {
    // What the server sent before it went is still to be read.
    ReadAnswer();
    End();
    return;
  }
  Watch();
}

bool FirstBytesProbe::WriteOpening() {
  while (written_ < opening_.size()) {
    const ssize_t n = send(sock_, opening_.data() + written_,
                           opening_.size() - written_, MSG_NOSIGNAL);
    if (n > 0) {
      written_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A full socket waits for the next writable event.
      return n < 0 && errno == EAGAIN;
    }
  }
  return true;
}

bool FirstBytesProbe::ReadAnswer() {
  char buffer[256];
  while (answer_.size() < wanted_) {
    // Each recv asks for no more than is still wanted, so answer_ never grows past wanted_.
    const size_t room = std::min(sizeof(buffer), wanted_ - answer_.size());
    const ssize_t n = recv(sock_, buffer, room, 0);
    if (n > 0) {
      answer_.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
  return true;
}

void FirstBytesProbe::Watch() {
  uint32_t wanted_events = EPOLLIN;
  // EPOLLOUT is asked for only while connecting or while the opening is unfinished; otherwise an
  // always-writable socket would keep waking the probe.
  if (!connected_ || written_ < opening_.size()) wanted_events |= EPOLLOUT;
  // A watch the system refuses ends the probe as a refused socket does.
  if (!component_->RegisterDescriptor(sock_, wanted_events, socket_events_)
           .Ok()) {
    End();
  }
}

void FirstBytesProbe::End() {
  if (ended_) return;
  ended_ = true;
  if (timer_id_ >= 0) {
    component_->Cancel(timer_id_);
    timer_id_ = -1;
  }
  if (sock_ >= 0) {
    component_->UnregisterDescriptor(sock_);
    CloseSocketOnce(sock_);
    // Resetting sock_ keeps the destructor from unregistering or closing it a second time.
    sock_ = -1;
  }
  // The answer is moved into the posted closure, and done runs on a driver worker rather than
  // inside the component's event.
  ed_->Add([done = done_, answer = std::move(answer_)]() mutable {
    done(std::move(answer));
  });
}

}  // namespace net
}  // namespace talvenor
