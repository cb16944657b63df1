// ServiceCertificateProbe: for a gRPC stub whose TLS handshake was refused
// because the service's certificate did not verify (TlsRefusal::
// kServiceCertNotVerified: gRPC reports "certificate verify failed" alike
// for a certificate another authority signed, one that has expired and one
// that is not valid yet, and shows neither the certificate nor OpenSSL's
// verify result), asks the service's TLS port, once, for its certificate
// chain and checks it against cluster_cert with OpenSSL as the handshake
// does, to tell which: the check's first fault, the certificate it is about
// and, for one outside its validity, the date (ServiceCertificateFinding).
//
// The probe is one TLS handshake on a connection of its own, offering what
// the stub's handshake offers (the server name `server_name` when it is no
// IP literal, ALPN "h2"); it ends once the check of the service's chain
// met a fault or the handshake got through, presents no client certificate
// and sends no data. OpenSSL works on memory buffers: the probe alone reads
// and writes the socket, and never raises SIGPIPE. It is waited for
// kServiceCertificateProbeTimeoutMsecs at most. Whatever stops it before
// the chain is checked (a refused or closed connection, silence until the
// timeout, a peer that speaks no TLS, an address that is no IP literal, a
// refused descriptor, watch or allocation) finds nothing (Fault::kUnknown),
// as does a chain that passes the check.
//
// Threads and lifetime. Ask may be called from any thread. Destruction
// mutes the answers still to come, waits for those running on other
// threads and closes the probe's connection: no caller's callback runs
// once destruction has begun. The last reference must not be dropped on
// the event driver's workers.

#ifndef PLUGINS_SBT_SERVICE_CERTIFICATE_PROBE_H_
#define PLUGINS_SBT_SERVICE_CERTIFICATE_PROBE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpcpp/support/status.h"
#include "open_util/thread/callback_muter.h"
#include "open_util/thread/event_driver.h"
#include "plugins/base/error.h"
#include "plugins/sbt/tls_handshake_refusal.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// How long the probe waits for the service's certificate.
inline constexpr int32_t kServiceCertificateProbeTimeoutMsecs = 2000;

class ServiceCertificateProbe {
 public:
  using Callback = std::function<void(const ServiceCertificateFinding&)>;

  // A probe of `ip_address` (an IPv4 or IPv6 literal, without brackets) at
  // `port`, checking the chain against the PEM certificates of
  // `cluster_cert`, whose callbacks run on `ed`. Connects to nothing yet.
  ServiceCertificateProbe(const std::string& ip_address, int32_t port,
                          const std::string& cluster_cert,
                          const std::string& server_name,
                          std::shared_ptr<thread::EventDriver> ed);
  ~ServiceCertificateProbe();

  ServiceCertificateProbe(const ServiceCertificateProbe&) = delete;
  ServiceCertificateProbe& operator=(const ServiceCertificateProbe&) = delete;

  // Calls `done` with what the probe found: at once, on the calling thread,
  // once the probe has ended; otherwise when it ends, on a worker of the
  // event driver. The first Ask starts the probe; every later one gets the
  // same finding. `done` must not be empty.
  void Ask(Callback done);

  // For tests: how many probes were started (0 or 1).
  int probes_sent() const;

 private:
  // The connection and OpenSSL's state while the probe is out.
  class Handshake;

  // Starts the probe; mu_ is held.
  void StartLocked();
  // The connection's descriptor is ready with `events`: takes the
  // handshake a step further.
  void Ready(uint32_t events);
  // The probe's time is up.
  void TimedOut();
  // Ends the probe with `finding`: lets the connection go and hands the
  // callers to call (outside mu_) to *callers. mu_ is held.
  void EndLocked(const ServiceCertificateFinding& finding,
                 std::vector<Callback>* callers);

  const std::string ip_address_;
  const int32_t port_;
  const std::string cluster_cert_;
  const std::string server_name_;
  const std::shared_ptr<thread::EventDriver> ed_;
  // Guards the members that follow.
  mutable std::mutex mu_;
  bool started_ = false;
  bool ended_ = false;
  ServiceCertificateFinding finding_;
  std::vector<Callback> waiting_;
  std::unique_ptr<Handshake> handshake_;
  // Ready, wrapped by callback_muter_, for each registration of the
  // descriptor; the timer's event id (-1: none).
  std::function<void(uint32_t)> ready_;
  int64_t timer_id_ = -1;
  thread::CallbackMuter callback_muter_;
};

// For a stub's completion handler: when `status`, the end of a call on a
// channel secured as `security`, is a handshake refused because the
// service's certificate did not verify, and `probe` is not null, asks the
// probe and calls `refused` with GRpcServiceCertRefusedError(status, its
// finding, server) (wrapped by `muter`), and returns true; otherwise
// returns false and calls nothing.
bool ExplainServiceCertRefusal(ServiceCertificateProbe* probe,
                               GRpcChannelSecurity security,
                               const grpc::Status& status,
                               const std::string& server,
                               const thread::CallbackMuter& muter,
                               std::function<void(Error)> refused);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_SERVICE_CERTIFICATE_PROBE_H_
