#include "util/net/grpclib/zero_copy_slices.h"

#include <sys/uio.h>

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {

namespace {

// The release function of a slice: drops its reference to the buffer.
void ReleaseBuffer(void* holder) {
  delete static_cast<ZeroCopyBuffer::PtrConst*>(holder);
}

}  // namespace

void AppendZeroCopySlices(const ZeroCopyBuffer::PtrConst& zcbuf,
                          std::vector<grpc::Slice>* slices) {
  if (zcbuf == nullptr || zcbuf->size() == 0) return;
  const std::vector<iovec> pieces = zcbuf->GetIOVecArray();
  slices->reserve(slices->size() + pieces.size());
  for (const iovec& piece : pieces) {
    if (piece.iov_len == 0) continue;
    slices->emplace_back(piece.iov_base, piece.iov_len, &ReleaseBuffer,
                         new ZeroCopyBuffer::PtrConst(zcbuf));
  }
}

}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
