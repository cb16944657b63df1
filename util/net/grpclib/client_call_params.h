// ClientCallParams: the parameters of one gRPC call. It owns the call's
// grpc::ClientContext, which carries the deadline to gRPC and receives the
// server's trailing metadata, and it reads the error details a server may
// put into that metadata (see call_params.h).
//
// A ClientContext serves exactly one call, so a ClientCallParams does too:
// a call that is sent again needs new parameters. The parameters are shared
// through Ptr between the caller and the call's context object. Set the
// deadline before the call starts; the readers are meant for after it has
// completed (before that they report nothing).

#ifndef UTIL_NET_GRPCLIB_CLIENT_CALL_PARAMS_H_
#define UTIL_NET_GRPCLIB_CLIENT_CALL_PARAMS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "grpcpp/client_context.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

class ClientCallParams {
 public:
  using Ptr = std::shared_ptr<ClientCallParams>;

  // A fresh client context and no deadline.
  ClientCallParams();

  ClientCallParams(const ClientCallParams&) = delete;
  ClientCallParams& operator=(const ClientCallParams&) = delete;

  // Stores value_msecs and sets the context's deadline to now plus
  // value_msecs milliseconds: the deadline counts from this call, not from
  // when the RPC starts. The deadline is on gRPC's monotonic clock, the one
  // gRPC times calls out by, so HasTimedOut agrees with gRPC's verdict, and
  // a step of the wall clock neither expires nor stretches it.
  void SetDeadlineMsecs(int32_t value_msecs);

  // Brings the deadline forward to `monotonic_usecs` (MonotonicTime
  // microseconds) when it is unset or later; DeadlineMsecs is unchanged.
  // Converted between the two monotonic clocks with an error only towards
  // earlier: a call made with these parameters never starts at or after
  // that time.
  void SetDeadlineNoLaterThan(int64_t monotonic_usecs);

  // The value last given to SetDeadlineMsecs; -1 when it was never called.
  int32_t DeadlineMsecs() const { return deadline_msecs_; }

  const std::shared_ptr<grpc::ClientContext>& GetClientContext() const {
    return client_ctx_;
  }

  // True once the context's deadline has been reached, by the clock gRPC
  // times calls out by: true whenever gRPC has ended the call for this
  // deadline. False without a deadline.
  bool HasTimedOut() const;

  // The first trailing-metadata value under "keyerrordetail", or "" when
  // the server sent none.
  std::string ErrorDetail() const;

  // The first trailing-metadata value under "keyapperror" read as a whole
  // base-10 int32. -1 when the server sent none (or the call has not
  // finished), and -1 with an ERROR line when the value is not such a
  // number: a value that only starts with digits is not taken in part.
  int32_t AppError() const;

 private:
  const std::shared_ptr<grpc::ClientContext> client_ctx_;
  int32_t deadline_msecs_ = -1;
};

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_CLIENT_CALL_PARAMS_H_
