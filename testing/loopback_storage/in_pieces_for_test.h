// InPieces: bytes for the chunk store's tests, split as a transport
// receives them, so that chunks straddle pieces. Header-only; tests only.
#ifndef TESTING_LOOPBACK_STORAGE_IN_PIECES_FOR_TEST_H_
#define TESTING_LOOPBACK_STORAGE_IN_PIECES_FOR_TEST_H_

#include <sys/uio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/loopback_storage/shared_bytes.h"

namespace talvenor {
namespace loopback_storage {

// Returns `text` as bytes in pieces of `piece_bytes` (the last one
// shorter), owned by the result.
inline SharedBytes::Ptr InPieces(std::string text, size_t piece_bytes) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  std::vector<iovec> pieces;
  for (size_t at = 0; at < owner->size(); at += piece_bytes) {
    pieces.push_back({const_cast<char*>(owner->data()) + at,
                      std::min(piece_bytes, owner->size() - at)});
  }
  return std::make_shared<const SharedBytes>(pieces, std::move(owner));
}

}  // namespace loopback_storage
}  // namespace talvenor

#endif  // TESTING_LOOPBACK_STORAGE_IN_PIECES_FOR_TEST_H_
