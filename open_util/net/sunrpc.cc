#include "open_util/net/sunrpc.h"

#include <rpc/rpc.h>

#include <cstdlib>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/monotonic_time.h"

namespace talvenor {
namespace net {

namespace {

// The private constructor reached through std::make_shared: one allocation
// for the object and its reference count.
class DerivedSunRpc : public SunRpc {
 public:
  DerivedSunRpc(bool is_server, int64_t sunrpc_id)
      : SunRpc(is_server, sunrpc_id) {}
};

// A zero-filled structure for the library to decode into, released by
// `Destroyer`.
template <typename T, typename Destroyer>
std::shared_ptr<T> NewZeroFilled() {
  T* object = static_cast<T*>(calloc(1, sizeof(T)));
  CHECK(object);
  return std::shared_ptr<T>(object, Destroyer());
}

}  // namespace

// ---------------------------------------------------------------------------
// Release functions

void SunRpc::CallMsgDestroyer::operator()(rpc_msg* msg) const {
  if (msg == nullptr) return;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_callmsg), msg);
  free(msg);
}

void SunRpc::ReplyMsgDestroyer::operator()(rpc_msg* msg) const {
  if (msg == nullptr) return;
  // The result object is the caller's: free only what the library
  // allocated for the reply itself.
  // (xdr_void takes no arguments: cast through the generic function type.)
  msg->acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(
      reinterpret_cast<void (*)()>(xdr_void));
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_replymsg), msg);
  delete msg;
}

void SunRpc::AuthUnixParmsDestroyer::operator()(authunix_parms* parms) const {
  if (parms == nullptr) return;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), parms);
  free(parms);
}

// ---------------------------------------------------------------------------
// SunRpc

SunRpc::Ptr SunRpc::CreatePtr(bool is_server, int64_t sunrpc_id) {
  return std::make_shared<DerivedSunRpc>(is_server, sunrpc_id);
}

SunRpc::SunRpc(bool is_server, int64_t sunrpc_id)
    : is_server_(is_server),
      sunrpc_id_(sunrpc_id),
      request_(std::make_shared<Request>(this)),
      response_(std::make_shared<Response>(this)) {}

SunRpc::~SunRpc() {
  // In the order they were added, while every member still exists.
  for (ScopedRunner& runner : scoped_runner_list_) runner.Run();
}

void SunRpc::AddDestructorAction(std::function<void()> closure) {
  scoped_runner_list_.emplace_back(std::move(closure));
}

// ---------------------------------------------------------------------------
// Request

void SunRpc::Request::Send(std::function<void()> done_cb,
                           int32_t timeout_msecs) {
  CHECK(send_func_) << "No send function, or the call was sent already";
  if (timeout_msecs > 0) {
    deadline_usecs_ =
        MonotonicTime::NowUsecs() + int64_t{timeout_msecs} * 1000;
  }
  SendFunc send_func = std::move(send_func_);
  send_func_ = nullptr;
  send_func(owner_->shared_from_this(), std::move(done_cb));
}

bool SunRpc::Request::Parse(ZeroCopyBuffer::PtrConst zcbuf) {
  CHECK(owner_->is_server()) << "A call is parsed only by the server";
  CHECK(zcbuf);
  header_body_zcbuf_ = std::move(zcbuf);
  header_ = NewZeroFilled<rpc_msg, CallMsgDestroyer>();
  auth_unix_.reset();

  const std::shared_ptr<XDR> xdrs = header_body_zcbuf_->MakeParserXDR();
  if (!xdr_callmsg(xdrs.get(), header_.get())) return false;
  serialized_header_len_ = static_cast<int32_t>(xdr_getpos(xdrs.get()));

  const opaque_auth& cred = header_->rm_call.cb_cred;
  if (cred.oa_flavor != AUTH_UNIX) return true;
  auth_unix_ = NewZeroFilled<authunix_parms, AuthUnixParmsDestroyer>();
  XDR cred_xdrs;
  xdrmem_create(&cred_xdrs, cred.oa_base, cred.oa_length, XDR_DECODE);
  const bool decoded = xdr_authunix_parms(&cred_xdrs, auth_unix_.get());
  xdr_destroy(&cred_xdrs);
  return decoded;
}

uint32_t SunRpc::Request::GetProgramNumber() const {
  CHECK(header_);
  return header_->rm_call.cb_prog;
}

uint32_t SunRpc::Request::GetProgramVersion() const {
  CHECK(header_);
  return header_->rm_call.cb_vers;
}

uint32_t SunRpc::Request::GetProcedure() const {
  CHECK(header_);
  return header_->rm_call.cb_proc;
}

// ---------------------------------------------------------------------------
// Response

void SunRpc::Response::Send(ZeroCopyBuffer::PtrConst zcbuf) {
  CHECK(send_func_) << "No send function, or the reply was sent already";
  if (zcbuf) header_body_zcbuf_ = std::move(zcbuf);
  SendFunc send_func = std::move(send_func_);
  send_func_ = nullptr;
  send_func(owner_->shared_from_this());
}

bool SunRpc::Response::Parse(ZeroCopyBuffer::PtrConst zcbuf) {
  CHECK(!owner_->is_server()) << "A reply is parsed only by the client";
  CHECK(zcbuf);
  header_body_zcbuf_ = std::move(zcbuf);
  CHECK(header_body_) << "No reply structure to decode into";
  const std::shared_ptr<XDR> xdrs = header_body_zcbuf_->MakeParserXDR();
  return xdr_replymsg(xdrs.get(), header_body_.get());
}

}  // namespace net
}  // namespace talvenor
