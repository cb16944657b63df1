// gRPC slices that reference the bytes of a ZeroCopyBuffer instead of
// copying them: each slice keeps the buffer alive (one reference per
// slice) until gRPC releases it, on whatever thread that happens.

#ifndef UTIL_NET_GRPCLIB_ZERO_COPY_SLICES_H_
#define UTIL_NET_GRPCLIB_ZERO_COPY_SLICES_H_

#include <vector>

#include "grpcpp/support/slice.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

// Appends one slice per contiguous piece of `zcbuf` (none for an empty or
// null buffer), in order. The buffer's bytes must not change while gRPC
// holds the slices.
void AppendZeroCopySlices(const ZeroCopyBuffer::PtrConst& zcbuf,
                          std::vector<grpc::Slice>* slices);

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_ZERO_COPY_SLICES_H_
