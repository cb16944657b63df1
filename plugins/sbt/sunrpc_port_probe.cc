#include "plugins/sbt/sunrpc_port_probe.h"

#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/net/ip6_address.h"
#include "open_util/net/sunrpc.h"
#include "plugins/sbt/sunrpc_stub.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// ONC RPC's procedure that every program serves and that does nothing.
constexpr uint32_t kNullProcedure = 0;
// The probe's connection is not wanted once the answer is in.
constexpr int32_t kIdleConnectionTimeoutSecs = 1;

const char* AnswerText(SunRpcPortProbe::Answer answer) {
  switch (answer) {
    case SunRpcPortProbe::Answer::kSunRpc:
      return "a SunRPC reply";
    case SunRpcPortProbe::Answer::kHttp2:
      return "an HTTP/2 server's preface";
    case SunRpcPortProbe::Answer::kUnknown:
      break;
  }
  return "no sign of either";
}

}  // namespace

SunRpcPortProbe::SunRpcPortProbe(const std::string& ip_address, int32_t port,
                                 std::shared_ptr<thread::EventDriver> ed)
    : ip_address_(ip_address), port_(port), ed_(std::move(ed)) {
  CHECK(ed_);
}

SunRpcPortProbe::~SunRpcPortProbe() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // Completes the probe if it is still out; its answer is muted.
  std::unique_ptr<net::SunRpcClient> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = std::move(client_);
  }
  client.reset();
}

int SunRpcPortProbe::probes_sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_ ? 1 : 0;
}

void SunRpcPortProbe::Ask(std::function<void(Answer)> done) {
  CHECK(done);
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) {
      waiting_.push_back(std::move(done));
      if (!sent_) SendLocked();
      return;
    }
    answer = answer_;
  }
  done(answer);
}

void SunRpcPortProbe::SendLocked() {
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
  // A close after the call was written is an answer too (kUnknown), not a
  // reason to connect again.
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
        Ended(Answer::kUnknown);
        return;
    }
  };
  callback_muter_.Wrap(&complete);
  call->SendRequest(std::move(complete), kSunRpcPortProbeTimeoutMsecs);
}

void SunRpcPortProbe::Ended(Answer answer) {
  std::vector<std::function<void(Answer)>> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    answer_ = answer;
    waiting.swap(waiting_);
  }
  FORK_SAFE_LOG(INFO) << "The probe of " << ip_address_ << " port " << port_
                      << " for SunRPC: " << AnswerText(answer);
  for (const auto& done : waiting) done(answer);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
