// SharedBytes: read-only bytes that lie, in order, in pieces of memory that
// another object owns (the slices of a received gRPC message, the blocks of
// a SunRPC frame, a string, a segment of the chunk store's memory), kept
// alive by a share of that owner. A Write's data reaches the service this
// way, so that no byte a client sends is copied on its way into the file,
// and the chunk store keeps its chunks as ranges of its segments.
//
// Immutable once made (a chunk arena writes a segment's bytes before it
// hands them to anyone); any thread may read it, and the owner is let go with
// the last share of the SharedBytes.

#ifndef TESTING_LOOPBACK_STORAGE_SHARED_BYTES_H_
#define TESTING_LOOPBACK_STORAGE_SHARED_BYTES_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvenor {
namespace loopback_storage {

class SharedBytes {
 public:
  using Ptr = std::shared_ptr<const SharedBytes>;

  // The bytes of `text`, which the result takes over.
  static Ptr Of(std::string text);

  // The concatenation of `pieces`, whose memory stays valid and unchanged
  // while `owner` lives. Empty pieces are dropped.
  SharedBytes(const std::vector<iovec>& pieces,
              std::shared_ptr<const void> owner);

  SharedBytes(const SharedBytes&) = delete;
  SharedBytes& operator=(const SharedBytes&) = delete;

  int64_t size() const { return size_; }
  int64_t num_pieces() const { return static_cast<int64_t>(pieces_.size()); }

  // Appends to *out the pieces of memory that hold bytes [offset, offset +
  // length), in order; nothing for length 0. The range must lie within
  // size() (fatal otherwise).
  void AppendPieces(int64_t offset, int64_t length,
                    std::vector<iovec>* out) const;

  // A copy of bytes [offset, offset + length), which must lie within size().
  std::string Copy(int64_t offset, int64_t length) const;

 private:
  std::vector<iovec> pieces_;
  // starts_[i]: the offset of pieces_[i]'s first byte.
  std::vector<int64_t> starts_;
  int64_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_SHARED_BYTES_H_
