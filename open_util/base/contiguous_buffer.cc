#include "open_util/base/contiguous_buffer.h"

#include <utility>

#include "glog/logging.h"

namespace talvenor {

ContiguousBuffer::ContiguousBuffer(int64_t size) { Reset(size); }

ContiguousBuffer::~ContiguousBuffer() { Clear(); }

void ContiguousBuffer::Clear() {
  if (free_functor_) free_functor_(data_);
  str_.clear();
}

void ContiguousBuffer::Reset(int64_t size) {
  Clear();
  if (size <= 0) {
    // A negative size would make every region computed from the block
    // negative as well; an empty block is what such a request can mean.
    data_ = nullptr;
    size_ = 0;
    free_functor_ = nullptr;
    return;
  }
  size_ = size;
  data_ = static_cast<char*>(malloc(size));
  CHECK(data_);
  free_functor_ = DefaultFree;
}

void ContiguousBuffer::Reset(void* data, int64_t size,
                             const FreeFunctor& free_functor) {
  CHECK(size == 0 || data);
  CHECK_GE(size, 0);
  Clear();
  data_ = static_cast<char*>(data);
  size_ = size;
  free_functor_ = free_functor;
}

void ContiguousBuffer::Reset(std::string str) {
  Clear();
  // std::string never shares its storage with another string, so after the
  // swap the bytes belong to this block alone. The block is never moved
  // (it lives behind a shared pointer), so a pointer into a short string's
  // inline storage stays valid too.
  str_.swap(str);
  data_ = str_.empty() ? nullptr : &str_[0];
  size_ = static_cast<int64_t>(str_.size());
  free_functor_ = nullptr;
}

}  // namespace talvenor
