// PortProbe: asks a port of the storage service's address, once, which
// protocol it speaks, for a stub whose calls to that port fail in a way
// that a port of another protocol would make them fail: a gRPC stub whose
// connection was closed before gRPC's opening was through (as a SunRPC
// server closes on HTTP/2's opening, and a TLS server on anything that is
// no TLS), or a SunRPC stub whose calls the port took and closed the
// connection on without a word (as a TLS server does). Such a close tells
// nothing of the protocol behind it: only the port's own answers do.
//
// The probe asks twice at most, one question after the other, each on a
// connection of its own, never sent again and waited for
// kPortProbeTimeoutMsecs at most:
//  1. a SunRPC call of the storage program's procedure 0, which every
//     SunRPC server answers without doing anything (with a reply that may
//     also say that the procedure or program is not served: any reply will
//     do). A reply makes the answer kSunRpc; an HTTP/2 server's preface
//     (http2_preface.h) in its place kHttp2.
//  2. when the first told neither, a TLS client's hello (tls_hello.h),
//     which only a TLS server answers with a TLS record: kTls.
// Anything else (a refused or closed connection, silence until the timeout,
// other bytes), or an address that is no IP literal, is kUnknown.
//
// Threads and lifetime. Ask may be called from any thread. Destruction
// mutes the answers still to come and waits for those running on other
// threads: no caller's callback runs once destruction has begun. The last
// reference must not be dropped on the event driver's workers.

#ifndef PLUGINS_SBT_PORT_PROBE_H_
#define PLUGINS_SBT_PORT_PROBE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "open_util/net/first_bytes_probe.h"
#include "open_util/net/sunrpc_client.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// How long the probe waits for the port's answer to each question.
inline constexpr int32_t kPortProbeTimeoutMsecs = 2000;

class PortProbe {
 public:
  enum class Answer { kUnknown, kSunRpc, kHttp2, kTls };

  // A probe of `ip_address` (an IPv4 or IPv6 literal, without brackets) at
  // `port`, whose callbacks run on `ed`. Connects to nothing yet.
  PortProbe(const std::string& ip_address, int32_t port,
            std::shared_ptr<thread::EventDriver> ed);
  ~PortProbe();

  PortProbe(const PortProbe&) = delete;
  PortProbe& operator=(const PortProbe&) = delete;

  // Calls `done` with what the port answered the probe: at once, on the
  // calling thread, once the probe has ended; otherwise when it ends, on a
  // worker of the event driver. The first Ask sends the probe; every later
  // one gets the same answer. `done` must not be empty.
  void Ask(std::function<void(Answer)> done);

  // For tests: how many probes were sent (0 or 1).
  int probes_sent() const;

 private:
  // Sends the SunRPC call; mu_ is held.
  void SendSunRpcLocked();
  // The SunRPC call told nothing: sends the TLS hello.
  void SendTlsHello();
  // The probe ended with `answer`: hands it to every waiting caller.
  void Ended(Answer answer);

  const std::string ip_address_;
  const int32_t port_;
  const std::shared_ptr<thread::EventDriver> ed_;
  // Guards the members that follow, up to the muter.
  mutable std::mutex mu_;
  // The SunRPC call's client, made when it is sent (kept, idle, until the
  // probe goes).
  std::unique_ptr<net::SunRpcClient> client_;
  // The TLS hello's connection, made when it is sent.
  std::unique_ptr<net::FirstBytesProbe> tls_hello_;
  bool sent_ = false;
  bool ended_ = false;
  Answer answer_ = Answer::kUnknown;
  // The callers waiting for the answer.
  std::vector<std::function<void(Answer)>> waiting_;
  thread::CallbackMuter callback_muter_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PORT_PROBE_H_
