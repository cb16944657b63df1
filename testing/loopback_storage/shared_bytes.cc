/*
 * Builds a SharedBytes from pieces of memory and maps byte ranges back onto those pieces. The
 * constructor records each nonempty piece with the offset of its first byte. AppendPieces
 * binary-searches those offsets to find the piece holding a range's start, and Copy concatenates
 * what AppendPieces returns. Of makes a string's storage both the single piece and its owner.
 */
#include "testing/loopback_storage/shared_bytes.h"

#include <algorithm>
#include <utility>

#include "glog/logging.h"

namespace talvenor {
namespace loopback_storage {

SharedBytes::Ptr SharedBytes::Of(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  // iovec holds a non-const pointer, hence the cast on the shared const string.
  const iovec piece = {const_cast<char*>(owner->data()), owner->size()};
  return std::make_shared<const SharedBytes>(std::vector<iovec>{piece},
                                             std::move(owner));
}

SharedBytes::SharedBytes(const std::vector<iovec>& pieces,
                         std::shared_ptr<const void> owner)
    : owner_(std::move(owner)) {
  pieces_.reserve(pieces.size());
  starts_.reserve(pieces.size());
  for (const iovec& piece : pieces) {
    // Dropping empty pieces keeps starts_ strictly increasing, so the upper_bound below lands on
    // the one piece that holds an offset; pieces of 3, 0 and 4 bytes give starts 0, 3 rather than
    // 0, 3, 3.
    if (piece.iov_len == 0) continue;
    pieces_.push_back(piece);
    starts_.push_back(size_);
    size_ += static_cast<int64_t>(piece.iov_len);
  }
}

void SharedBytes::AppendPieces(int64_t offset, int64_t length,
                               std::vector<iovec>* out) const {
  CHECK(offset >= 0 && length >= 0 && length <= size_ - offset)
      << "bytes [" << offset << ", +" << length << ") of " << size_;
  // With no bytes starts_ is empty and the search below finds no piece; length 0 is then the only
  // length that passes the CHECK.
  if (length == 0) return;
  // The last piece that starts at or before `offset`.
  size_t i = std::upper_bound(starts_.begin(), starts_.end(), offset) -
             starts_.begin() - 1;
  // Example: starts 0, 3, 7 and offset 4: upper_bound finds 7 at index 2, so i is 1 and skip is 1;
  // length 5 then takes "456" from piece 1 and "78" from piece 2.
  int64_t skip = offset - starts_[i];
  while (length > 0) {
    const iovec& piece = pieces_[i++];
    const int64_t take =
        std::min<int64_t>(length, static_cast<int64_t>(piece.iov_len) - skip);
    out->push_back({static_cast<char*>(piece.iov_base) + skip,
                    static_cast<size_t>(take)});
    length -= take;
    skip = 0;
  }
}

std::string SharedBytes::Copy(int64_t offset, int64_t length) const {
  std::vector<iovec> pieces;
  AppendPieces(offset, length, &pieces);
  std::string copy;
  copy.reserve(length);
  for (const iovec& piece : pieces) {
    copy.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  }
  return copy;
}

}  // namespace loopback_storage
}  // namespace talvenor
