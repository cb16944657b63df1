#include "plugins/sbt/port_probe.h"

#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/sunrpc.h"
#include "plugins/sbt/sunrpc_stub.h"
#include "plugins/sbt/tls_hello.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// ONC RPC's procedure that every program serves and that does nothing.
constexpr uint32_t kNullProcedure = 0;
// The probe's connection is not wanted once the answer is in.
constexpr int32_t kIdleConnectionTimeoutSecs = 1;

const char* AnswerText(PortProbe::Answer answer) {
  switch (answer) {
    case PortProbe::Answer::kSunRpc:
      return "a SunRPC reply";
    case PortProbe::Answer::kHttp2:
      return "an HTTP/2 server's preface";
    case PortProbe::Answer::kTls:
      return "a TLS server's record";
    case PortProbe::Answer::kUnknown:
      break;
  }
  return "no sign of SunRPC, HTTP/2 or TLS";
}

}  // namespace

PortProbe::PortProbe(const std::string& ip_address, int32_t port,
                     std::shared_ptr<thread::EventDriver> ed)
    : ip_address_(ip_address), port_(port), ed_(std::move(ed)) {
  CHECK(ed_);
}

PortProbe::~PortProbe() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // Ends the questions still out; their answers are muted.
  std::unique_ptr<net::SunRpcClient> client;
  std::unique_ptr<net::FirstBytesProbe> tls_hello;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = std::move(client_);
    tls_hello = std::move(tls_hello_);
  }
  tls_hello.reset();
  client.reset();
}

int PortProbe::probes_sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_ ? 1 : 0;
}

void PortProbe::Ask(std::function<void(Answer)> done) {
  CHECK(done);
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) {
      waiting_.push_back(std::move(done));
      if (!sent_) SendSunRpcLocked();
      return;
    }
    answer = answer_;
  }
  done(answer);
}

void PortProbe::SendSunRpcLocked() {
  sent_ = true;
  net::Ip6Address address;
  if (port_ < 1 || port_ > 65535 || !address.Reset(ip_address_)) {
    // Nothing to connect to: the answer is known, but the callers run
    // after Ask has returned, as for every probe.
    std::function<void()> unknown = [this] { Ended(Answer::kUnknown); };
    callback_muter_.Wrap(&unknown);
    ed_->Add(std::move(unknown));
    return;
  }
  net::SunRpcClient::Params params;
  params.idle_connection_timeout_secs = kIdleConnectionTimeoutSecs;
  client_ = std::make_unique<net::SunRpcClient>(
      ed_, address, static_cast<uint16_t>(port_), std::move(params));
  const net::SunRpc::Ptr call = client_->CreateSunRpc(
      kStorageSunRpcProgram, kStorageSunRpcVersion, kNullProcedure, nullptr,
      nullptr, nullptr, nullptr, client_->cached_none_auth());
  CHECK(call);
  // A close after the call was written is an answer too (it tells
  // nothing), not a reason to connect again.
  call->mutable_request()->set_at_most_once(true);
  // The closure holds the call; the client lets go of it before the
  // closure runs.
  std::function<void()> complete = [this, call] {
    switch (call->status()) {
      case net::SunRpc::Status::kResponseParsed:
        Ended(Answer::kSunRpc);
        return;
      case net::SunRpc::Status::kPeerSpeaksHttp2:
        Ended(Answer::kHttp2);
        return;
      default:
        SendTlsHello();
        return;
    }
  };
  callback_muter_.Wrap(&complete);
  call->SendRequest(std::move(complete), kPortProbeTimeoutMsecs);
}

void PortProbe::SendTlsHello() {
  const std::string& hello = TlsClientHello();
  net::Ip6Address address;
  if (hello.empty() || !address.Reset(ip_address_)) {
    Ended(Answer::kUnknown);
    return;
  }
  std::function<void(std::string)> answered = [this](std::string first_bytes) {
    Ended(IsTlsServerRecordStart(first_bytes) ? Answer::kTls
                                              : Answer::kUnknown);
  };
  callback_muter_.Wrap(&answered);
  std::lock_guard<std::mutex> lock(mu_);
  tls_hello_ = std::make_unique<net::FirstBytesProbe>(
      ed_, address, static_cast<uint16_t>(port_), hello, kTlsRecordHeaderSize,
      kPortProbeTimeoutMsecs, std::move(answered));
}

void PortProbe::Ended(Answer answer) {
  std::vector<std::function<void(Answer)>> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    answer_ = answer;
    waiting.swap(waiting_);
  }
  FORK_SAFE_LOG(INFO) << "The probe of " << ip_address_ << " port " << port_
                      << ": " << AnswerText(answer);
  for (const auto& done : waiting) done(answer);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
