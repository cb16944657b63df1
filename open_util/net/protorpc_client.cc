#include "open_util/net/protorpc_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "glog/logging.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/monotonic_time.h"
#include "open_util/base/scoped_runner.h"
#include "open_util/base/unique_id.h"
#include "open_util/base/walltime.h"

namespace talvenor {
namespace net {

namespace {

constexpr int kHeaderLengthBytes = 4;

// Whether the header's status field arrived with a number the enum does
// not know: proto2 keeps it in the unknown fields and reads kNoError, which
// would count a garbled reply as a success.
bool HasUnknownStatus(const ProtoRpcResponseHeader& header) {
  const google::protobuf::UnknownFieldSet& unknown = header.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == ProtoRpcResponseHeader::kStatusFieldNumber) {
      return true;
    }
  }
  return false;
}

// Validates `frame`, the reply to `protorpc`'s call, and fills the response
// half. Returns "" on success, else the error detail of the first failed
// check. The frame is consumed from the front; what remains of it becomes
// the result payload.
std::string ParseResponseFrame(const ZeroCopyBuffer::Ptr& frame,
                               ProtoRpc* protorpc) {
  ProtoRpc::Response* response = protorpc->mutable_response();
  if (frame->size() < kHeaderLengthBytes) {
    return "Response is less than 4 bytes.";
  }
  uint8_t length_bytes[kHeaderLengthBytes];
  frame->CopyToBuffer(length_bytes, 0, kHeaderLengthBytes);
  frame->Erase(0, kHeaderLengthBytes);
  const int32_t header_len = static_cast<int32_t>(
      (uint32_t{length_bytes[0]} << 24) | (uint32_t{length_bytes[1]} << 16) |
      (uint32_t{length_bytes[2]} << 8) | uint32_t{length_bytes[3]});
  if (header_len < 0) return "Response header size is negative.";
  if (frame->size() < header_len) return "Response is too short.";

  ProtoRpcResponseHeader* header = response->mutable_response_header();
  header->Clear();
  if (!header->ParseFromZeroCopyStream(
          frame->MakeProtoParser(0, header_len).get()) ||
      HasUnknownStatus(*header)) {
    return "Parsing of response header failed.";
  }
  // A reply that names another call carries that call's result (another
  // read's bytes): never hand it to this one.
  if (header->has_protorpc_id() &&
      !ProtoRpc::ProtoRpcIdComparator()(
          header->protorpc_id(), protorpc->request().GetProtoRpcId())) {
    return "Response protorpc_id does not match the request's.";
  }
  frame->Erase(0, header_len);

  const int32_t proto_size = header->result_proto_size();
  const int32_t payload_size = header->result_payload_size();
  if (proto_size < 0 || payload_size < 0) {
    return "Negative result protobuf or payload size.";
  }
  // In 64 bits: two sizes near INT32_MAX must not wrap to a match.
  if (int64_t{proto_size} + int64_t{payload_size} != frame->size()) {
    return "Size of response buffer does not match result protobuf+payload "
           "size.";
  }
  const ProtoRpcStatus_Type status = header->status();
  const bool status_allows_result = status == ProtoRpcStatus::kNoError ||
                                    status == ProtoRpcStatus::kAppError;
  if (header->has_result_proto_size()) {
    if (!status_allows_result) {
      return "Result proto specified even when status is " +
             response->StatusText();
    }
    if (status == ProtoRpcStatus::kAppError) {
      response->set_app_error_includes_result(true);
    }
    google::protobuf::Message* result = response->result_proto();
    if (result == nullptr ||
        !result->ParseFromZeroCopyStream(
            frame->MakeProtoParser(0, proto_size).get())) {
      return "Parsing of result protobuf failed.";
    }
    frame->Erase(0, proto_size);
  }
  if (header->has_result_payload_size()) {
    if (!status_allows_result) {
      return "Result payload specified even when status is " +
             response->StatusText();
    }
    response->set_result_payload(frame);
  }
  return "";
}

}  // namespace

std::atomic<int64_t> ProtoRpcClient::request_id_generator_{0};

ProtoRpcClient::ProtoRpcClient(std::shared_ptr<Transport> transport,
                               int64_t incarnation_id, int64_t cluster_id)
    : transport_(std::move(transport)),
      incarnation_id_(incarnation_id >= 0
                          ? incarnation_id
                          : NewPositiveUniqueId()),
      cluster_id_(cluster_id) {
  CHECK(transport_);
}

ProtoRpcClient::~ProtoRpcClient() {
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
}

void ProtoRpcClient::CallMethod(
    const google::protobuf::MethodDescriptor* method,
    google::protobuf::RpcController* controller,
    const google::protobuf::Message* request,
    google::protobuf::Message* response, google::protobuf::Closure* done) {
  ProtoRpc* const rpc = dynamic_cast<ProtoRpc*>(controller);
  CHECK(rpc != nullptr && !rpc->is_server());
  ProtoRpc::Ptr protorpc = rpc->FetchSharedPtr();
  protorpc->set_done_cl(done);

  ProtoRpc::Request* req = protorpc->mutable_request();
  ProtoRpcRequestHeader* header = req->mutable_request_header();
  header->set_service_name(method->service()->full_name());
  header->set_method_name(method->name());
  ProtoRpcId* id = header->mutable_protorpc_id();
  id->set_incarnation_id(incarnation_id_);
  id->set_request_id(request_id_generator_.fetch_add(1));
  if (cluster_id_ >= 0) id->set_cluster_id(cluster_id_);

  if (req->TimeoutMsecs() < 0) {
    req->SetTimeoutMsecs(ProtoRpc::GetMethodTimeoutMsecs(method));
  }

  auto serialized = std::make_shared<ZeroCopyBuffer>();
  // The argument is complete by contract; its serializer's result says
  // nothing the receiver will not check.
  (void)request->SerializeToZeroCopyStream(
      serialized->MakeProtoSerializer().get());
  req->set_arg_proto(request);
  header->set_arg_proto_size(static_cast<int32_t>(serialized->size()));
  if (req->arg_payload()) {
    header->set_arg_payload_size(
        static_cast<int32_t>(req->arg_payload()->size()));
  }
  req->set_serialized_arg_proto(std::move(serialized));

  const google::protobuf::MethodOptions& method_options = method->options();
  const google::protobuf::ServiceOptions& service_options =
      method->service()->options();
  if (!req->timeout_exponential_backoff()) {
    if (method_options.HasExtension(timeout_exponential_backoff)) {
      req->set_timeout_exponential_backoff(
          method_options.GetExtension(timeout_exponential_backoff));
    } else if (service_options.HasExtension(
                   default_timeout_exponential_backoff)) {
      req->set_timeout_exponential_backoff(
          service_options.GetExtension(default_timeout_exponential_backoff));
    }
  }
  if (!req->timeout_max_retries()) {
    if (method_options.HasExtension(timeout_max_retries)) {
      req->set_timeout_max_retries(
          method_options.GetExtension(timeout_max_retries));
    } else if (service_options.HasExtension(default_timeout_max_retries)) {
      req->set_timeout_max_retries(
          service_options.GetExtension(default_timeout_max_retries));
    }
  }

  protorpc->mutable_response()->set_result_proto(response);
  SendRequest(protorpc);
}

void ProtoRpcClient::SendRequest(const ProtoRpc::Ptr& protorpc) {
  ProtoRpc::Request* req = protorpc->mutable_request();
  const int32_t timeout_msecs = req->TimeoutMsecs();
  if (timeout_msecs >= 0 && req->timeout_retries() > 0 &&
      req->timeout_exponential_backoff().value_or(false)) {
    // Doubled in 64 bits and clamped: a wrapped, negative timeout would
    // mean no deadline at all.
    req->SetTimeoutMsecs(static_cast<int32_t>(
        std::min<int64_t>(int64_t{timeout_msecs} * 2,
                          std::numeric_limits<int32_t>::max())));
  }
  const int64_t send_deadline_usecs = req->send_deadline_usecs();
  if (send_deadline_usecs > 0) {
    // The transmission ends by the send deadline; one cut short by it is
    // the call's last, as no re-send may start from then on. Rounded up:
    // the transport ends it at the deadline itself, and a timeout of 0
    // would mean none.
    const int64_t left_msecs = std::clamp<int64_t>(
        (send_deadline_usecs - MonotonicTime::NowUsecs() + 999) / 1000, 1,
        std::numeric_limits<int32_t>::max());
    if (req->TimeoutMsecs() <= 0 || req->TimeoutMsecs() >= left_msecs) {
      req->SetTimeoutMsecs(static_cast<int32_t>(left_msecs));
      req->set_timeout_max_retries(req->timeout_retries());
    }
  }
  ProtoRpcRequestHeader* header = req->mutable_request_header();
  header->set_client_send_time_usecs(WallTime::NowUsecs());

  auto frame = std::make_shared<ZeroCopyBuffer>();
  const uint8_t placeholder[kHeaderLengthBytes] = {0, 0, 0, 0};
  frame->Append(placeholder, kHeaderLengthBytes);
  CHECK(header->SerializeToZeroCopyStream(frame->MakeProtoSerializer().get()));
  const uint32_t header_len =
      static_cast<uint32_t>(frame->size() - kHeaderLengthBytes);
  const uint8_t length_bytes[kHeaderLengthBytes] = {
      static_cast<uint8_t>(header_len >> 24),
      static_cast<uint8_t>(header_len >> 16),
      static_cast<uint8_t>(header_len >> 8), static_cast<uint8_t>(header_len)};
  frame->Replace(0, length_bytes, kHeaderLengthBytes);
  frame->Append(*req->serialized_arg_proto());
  if (req->arg_payload()) frame->Append(*req->arg_payload());

  Transport::DoneCallback done_cb =
      [this, protorpc](
          ProtoRpcStatus_Type status, const std::string& error_detail,
          TcpConnectionHandle::PtrConst handle,
          ZeroCopyBuffer::Ptr response_zcbuf, OtherProtocol other_protocol) {
        HandleResponse(protorpc, status, error_detail, std::move(handle),
                       std::move(response_zcbuf), other_protocol);
      };
  callback_muter_.Wrap(&done_cb);
  transport_->SendRequest(std::move(frame), req->TimeoutMsecs(),
                          req->at_most_once(), send_deadline_usecs,
                          std::move(done_cb));
}

void ProtoRpcClient::HandleResponse(
    const ProtoRpc::Ptr& protorpc, ProtoRpcStatus_Type status,
    const std::string& error_detail,
    TcpConnectionHandle::PtrConst tcp_conn_handle,
    ZeroCopyBuffer::Ptr response_zcbuf, OtherProtocol other_protocol) {
  protorpc->set_tcp_conn_handle(std::move(tcp_conn_handle));
  ScopedRunner completer([protorpc] { MarkCompleted(protorpc); });
  ProtoRpc::Request* req = protorpc->mutable_request();
  ProtoRpc::Response* response = protorpc->mutable_response();

  switch (status) {
    case ProtoRpcStatus::kTimeout: {
      FORK_SAFE_LOG(WARNING)
          << "Timeout of " << req->TimeoutMsecs()
          << "ms for protorpc_id=" << req->GetProtoRpcIdString()
          << " server=" << transport_->ServerDescription()
          << " method=" << req->GetMethodName();
      const int32_t max_retries =
          req->at_most_once() ? 0 : req->timeout_max_retries().value_or(0);
      const bool send_deadline_passed =
          req->send_deadline_usecs() > 0 &&
          MonotonicTime::NowUsecs() >= req->send_deadline_usecs();
      if (req->timeout_retries() < max_retries && !send_deadline_passed) {
        req->set_timeout_retries(req->timeout_retries() + 1);
        completer.Reset();
        SendRequest(protorpc);
        return;
      }
      response->SetStatus(ProtoRpcStatus::kTimeout);
      if (!error_detail.empty()) response->SetErrorDetail(error_detail);
      return;
    }
    case ProtoRpcStatus::kTransportError:
      FORK_SAFE_LOG(ERROR)
          << "Underlying transport reported kTransportError for "
          << " protorpc_id=" << req->GetProtoRpcIdString()
          << " server=" << transport_->ServerDescription()
          << " err_detail=" << error_detail;
      response->SetStatus(ProtoRpcStatus::kTransportError);
      if (!error_detail.empty()) response->SetErrorDetail(error_detail);
      // Never sent again either way; the caller learns whether a re-send of
      // its own could help.
      response->set_other_protocol(other_protocol);
      return;
    case ProtoRpcStatus::kNoError: {
      CHECK(response_zcbuf);
      const std::string parse_error =
          ParseResponseFrame(response_zcbuf, protorpc.get());
      if (!parse_error.empty()) {
        response->SetStatus(ProtoRpcStatus::kTransportError);
        response->SetErrorDetail(NamingServer(parse_error));
      } else if (response->Status() != ProtoRpcStatus::kNoError &&
                 response->Status() != ProtoRpcStatus::kAppError) {
        // The server's own failure (no such service or method, a method
        // that failed): named as the transport names its failures, so
        // that the operator knows which server to look at. An application
        // error stays the service's text, which callers hand on as the
        // service's answer.
        response->SetErrorDetail(NamingServer(response->ErrorDetail()));
      }
      return;
    }
    default:
      CHECK_EQ(status, ProtoRpcStatus::kTransportError)
          << "Unexpected error " << static_cast<int>(status);
  }
}

std::string ProtoRpcClient::NamingServer(const std::string& detail) const {
  const std::string server = "(server " + transport_->ServerDescription() + ")";
  return detail.empty() ? server : detail + " " + server;
}

void ProtoRpcClient::MarkCompleted(const ProtoRpc::Ptr& protorpc) {
  google::protobuf::Closure* done = protorpc->done_cl();
  protorpc->set_done_cl(nullptr);
  if (done != nullptr) done->Run();
}

}  // namespace net
}  // namespace talvenor
