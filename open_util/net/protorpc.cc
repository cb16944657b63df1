/*
 * Implements the ProtoRpc controller and its request and response halves. Each half deletes its
 * message on destruction, and when it is replaced, only on the server side. Deadlines come from
 * the header's timeout plus a side-dependent base time. Controllers are made only by CreatePtr,
 * which keeps a weak self-pointer so FetchSharedPtr can hand out more owners. The RpcController
 * overrides check the side first, so a call on the wrong side is fatal.
 */
#include "open_util/net/protorpc.h"

#include <utility>

#include "glog/logging.h"
#include "open_util/base/walltime.h"

namespace talvenor {
namespace net {

namespace {

// The private constructor reached through std::make_shared.
class DerivedProtoRpc : public ProtoRpc {
 public:
  explicit DerivedProtoRpc(bool is_server) : ProtoRpc(is_server) {}
};

}  // namespace

// ---------------------------------------------------------------------------
// Request

ProtoRpc::Request::~Request() {
  // The client's argument belongs to the caller and is never deleted here.
  if (owner_->is_server()) delete arg_proto_;
}

void ProtoRpc::Request::set_arg_proto(
    const google::protobuf::Message* arg_proto) {
  // Deleting only when the pointer changes keeps a re-set of the same message from freeing the
  // object just stored.
  if (owner_->is_server() && arg_proto_ != arg_proto) delete arg_proto_;
  arg_proto_ = arg_proto;
}

const ProtoRpcId& ProtoRpc::Request::GetProtoRpcId() const {
  return request_header_.protorpc_id();
}

std::string ProtoRpc::Request::GetProtoRpcIdString() const {
  const ProtoRpcId& id = GetProtoRpcId();
  // An id with incarnation 3 and request 42 gives "(3, 42)".
  return "(" + std::to_string(id.incarnation_id()) + ", " +
         std::to_string(id.request_id()) + ")";
}

const std::string& ProtoRpc::Request::GetServiceName() const {
  return request_header_.service_name();
}

const std::string& ProtoRpc::Request::GetMethodName() const {
  return request_header_.method_name();
}

int64_t ProtoRpc::Request::ClientSendTimeUsecs() const {
  return request_header_.client_send_time_usecs();
}

int32_t ProtoRpc::Request::TimeoutMsecs() const {
  // A timeout set to 0 or less is returned as set; only an absent one gives -1.
  return request_header_.has_timeout_msecs() ? request_header_.timeout_msecs()
                                             : -1;
}

void ProtoRpc::Request::SetTimeoutMsecs(int32_t timeout_msecs) {
  request_header_.set_timeout_msecs(timeout_msecs);
}

int64_t ProtoRpc::Request::DeadlineUsecs() const {
  const int32_t timeout_msecs = TimeoutMsecs();
  // An absent, zero or negative timeout means no deadline.
  if (timeout_msecs < 1) return -1;
  const int64_t base_usecs = owner_->is_server()
                                 ? server_recv_time_usecs_
                                 : request_header_.client_send_time_usecs();
  // The multiply is done in 64 bits so that a large millisecond timeout cannot overflow int32.
  // With base 1,000,000 and timeout 250, the deadline is 1,250,000.
  return base_usecs + int64_t{timeout_msecs} * 1000;
}

bool ProtoRpc::Request::HasTimedOut(int64_t now_usecs) const {
  const int64_t deadline_usecs = DeadlineUsecs();
  // Without a deadline a call never times out.
  if (deadline_usecs < 1) return false;
  if (now_usecs <= 0) now_usecs = WallTime::NowUsecs();
  // Reaching the deadline exactly already counts as timed out.
  return now_usecs >= deadline_usecs;
}

// ---------------------------------------------------------------------------
// Response

ProtoRpc::Response::~Response() {
  if (owner_->is_server()) delete result_proto_;
}

void ProtoRpc::Response::set_result_proto(
    google::protobuf::Message* result_proto) {
  if (owner_->is_server() && result_proto_ != result_proto) {
    delete result_proto_;
  }
  result_proto_ = result_proto;
}

const char* ProtoRpc::Response::StatusString() const {
  const google::protobuf::EnumValueDescriptor* value =
      ProtoRpcStatus_Type_descriptor()->FindValueByNumber(Status());
  // The returned pointer refers to the descriptor's own name string, so it lives as long as the
  // descriptor does.
  return value == nullptr ? nullptr : value->name().c_str();
}

std::string ProtoRpc::Response::StatusText() const {
  const char* name = StatusString();
  // A status with no enum name, say 99, is shown as "99".
  return name != nullptr ? name : std::to_string(static_cast<int>(Status()));
}

void ProtoRpc::Response::SetAppError(int32_t code) {
  response_header_.set_status(ProtoRpcStatus::kAppError);
  response_header_.set_app_error(code);
}

void ProtoRpc::Response::ClearError() {
  response_header_.clear_status();
  response_header_.clear_app_error();
  response_header_.clear_error_detail();
}

// ---------------------------------------------------------------------------
// Call ids

size_t ProtoRpc::ProtoRpcIdHasher::operator()(const ProtoRpcId& id) const {
  // Equal ids always hash equal: an absent cluster id reads as 0, as does an explicit 0.
  // Collisions such as request 5 with incarnation 5 (hash 0) are left to the comparator.
  return static_cast<size_t>(id.request_id() ^ id.incarnation_id() ^
                             id.cluster_id());
}

bool ProtoRpc::ProtoRpcIdComparator::operator()(const ProtoRpcId& a,
                                                const ProtoRpcId& b) const {
  // has_cluster_id keeps an absent cluster id distinct from an explicit 0.
  return a.incarnation_id() == b.incarnation_id() &&
         a.request_id() == b.request_id() &&
         a.has_cluster_id() == b.has_cluster_id() &&
         a.cluster_id() == b.cluster_id();
}

// ---------------------------------------------------------------------------
// Controller

ProtoRpc::Ptr ProtoRpc::CreatePtr(bool is_server) {
  Ptr controller = std::make_shared<DerivedProtoRpc>(is_server);
  // The pointer is weak, so the controller holds no owning reference to itself and is still freed
  // with its last shared pointer.
  controller->weak_ptr_ = controller;
  return controller;
}

ProtoRpc::ProtoRpc(bool is_server)
    : is_server_(is_server),
      request_(std::make_shared<Request>(this)),
      response_(std::make_shared<Response>(this)) {}

ProtoRpc::~ProtoRpc() { delete done_cl_; }

ProtoRpc::Ptr ProtoRpc::FetchSharedPtr() const {
  Ptr controller = weak_ptr_.lock();
  // Fatal for a controller that did not come from CreatePtr, whose weak pointer is empty.
  CHECK(controller) << "Controller not made by CreatePtr";
  return controller;
}

int32_t ProtoRpc::GetMethodTimeoutMsecs(
    const google::protobuf::MethodDescriptor* method) {
  CHECK(method);
  // A method's own option wins over its service's default.
  if (method->options().HasExtension(timeout_msecs)) {
    return method->options().GetExtension(timeout_msecs);
  }
  const google::protobuf::ServiceOptions& service_options =
      method->service()->options();
  CHECK(service_options.HasExtension(default_timeout_msecs))
      << "Default value for timeout is expected in the service "
      << "definition in the proto file";
  return service_options.GetExtension(default_timeout_msecs);
}

int32_t ProtoRpc::GetMethodTimeoutMsecs(
    const google::protobuf::ServiceDescriptor* service,
    const std::string& method_name) {
  CHECK(service);
  const google::protobuf::MethodDescriptor* method =
      service->FindMethodByName(method_name);
  CHECK(method) << "No method " << method_name << " in "
                << service->full_name();
  return GetMethodTimeoutMsecs(method);
}

void ProtoRpc::Reset() {
  CHECK(!is_server_);
  // New halves replace the old ones. The connection handle and the side are kept.
  request_ = std::make_shared<Request>(this);
  response_ = std::make_shared<Response>(this);
  // A closure still set never ran; it is deleted so it is not leaked, and it is cleared so the
  // destructor does not delete it again.
  delete done_cl_;
  done_cl_ = nullptr;
}

bool ProtoRpc::Failed() const {
  CHECK(!is_server_);
  return response_->Status() != ProtoRpcStatus::kNoError;
}

std::string ProtoRpc::ErrorText() const {
  CHECK(!is_server_);
  return response_->ErrorDetail();
}

void ProtoRpc::StartCancel() { CHECK(!is_server_); }

void ProtoRpc::SetFailed(const std::string& reason) {
  CHECK(is_server_);
  response_->SetStatus(ProtoRpcStatus::kMethodError);
  response_->SetErrorDetail(reason);
}

bool ProtoRpc::IsCanceled() const {
  CHECK(is_server_);
  // Cancellation is not supported, so a server call is never reported as cancelled.
  return false;
}

void ProtoRpc::NotifyOnCancel(google::protobuf::Closure* /*callback*/) {
  CHECK(is_server_);
  LOG(FATAL) << "Operation not supported";
}

}  // namespace net
}  // namespace talvenor
