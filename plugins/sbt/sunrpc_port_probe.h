// SunRpcPortProbe: asks a port of the storage service's address, once,
// whether it answers SunRPC, for a gRPC stub whose calls to that port fail
// in a way that a port of the other transport would make them fail (the
// connection closed before gRPC's opening, as a SunRPC server closes on
// HTTP/2's): only the port's own bytes tell which it is.
//
// The probe is one call of the storage program's procedure 0, which every
// SunRPC server answers without doing anything (with a reply that may also
// say that the procedure or program is not served: any reply will do),
// written once (never over a second connection) and waited for
// kSunRpcPortProbeTimeoutMsecs at most. What the port did:
//  - kSunRpc: it sent a SunRPC reply to that call;
//  - kHttp2: it began as an HTTP/2 server does (http2_preface.h);
//  - kUnknown: anything else (a refused or closed connection, silence
//    until the timeout, other bytes), or an address that is no IP literal.
//
// Threads and lifetime. Ask may be called from any thread. Destruction
// mutes the answers still to come and waits for those running on other
// threads: no caller's callback runs once destruction has begun. The last
// reference must not be dropped on the event driver's workers.

#ifndef PLUGINS_SBT_SUNRPC_PORT_PROBE_H_
#define PLUGINS_SBT_SUNRPC_PORT_PROBE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "open_util/net/sunrpc_client.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// How long the probe waits for the port's reply.
inline constexpr int32_t kSunRpcPortProbeTimeoutMsecs = 2000;

class SunRpcPortProbe {
 public:
  enum class Answer { kUnknown, kSunRpc, kHttp2 };

  // A probe of `ip_address` (an IPv4 or IPv6 literal, without brackets) at
  // `port`, whose callbacks run on `ed`. Connects to nothing yet.
  SunRpcPortProbe(const std::string& ip_address, int32_t port,
                  std::shared_ptr<thread::EventDriver> ed);
  ~SunRpcPortProbe();

  SunRpcPortProbe(const SunRpcPortProbe&) = delete;
  SunRpcPortProbe& operator=(const SunRpcPortProbe&) = delete;

  // Calls `done` with what the port answered the probe: at once, on the
  // calling thread, once the probe has ended; otherwise when it ends, on a
  // worker of the event driver. The first Ask sends the probe; every later
  // one gets the same answer. `done` must not be empty.
  void Ask(std::function<void(Answer)> done);

  // For tests: how many probes were sent (0 or 1).
  int probes_sent() const;

 private:
  // Sends the probe call; mu_ is held.
  void SendLocked();
  // The probe ended with `answer`: hands it to every waiting caller.
  void Ended(Answer answer);

  const std::string ip_address_;
  const int32_t port_;
  const std::shared_ptr<thread::EventDriver> ed_;
  // Guards the five members that follow.
  mutable std::mutex mu_;
  // The probe's client, made when it is sent (kept, idle, until the probe
  // goes).
  std::unique_ptr<net::SunRpcClient> client_;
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

#endif  // PLUGINS_SBT_SUNRPC_PORT_PROBE_H_
