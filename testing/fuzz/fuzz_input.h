// A fuzz target's input read front to back as numbers and byte strings, for
// targets that build several values out of one input. Past the input's end
// every number reads as 0 and every byte string as empty. Header-only; used
// by fuzz targets only.

#ifndef TESTING_FUZZ_FUZZ_INPUT_H_
#define TESTING_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvenor {
namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next `bytes` (at most 8) bytes as a little-endian number.
  uint64_t Number(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes && pos_ < size_; ++i) {
      value |= static_cast<uint64_t>(data_[pos_++]) << (8 * i);
    }
    return value;
  }

  // The next `count` bytes, or fewer at the end.
  std::string Bytes(uint64_t count) {
    if (count > size_ - pos_) count = size_ - pos_;
    std::string bytes(reinterpret_cast<const char*>(data_ + pos_), count);
    pos_ += count;
    return bytes;
  }

  // Everything not read yet.
  std::string Rest() { return Bytes(size_ - pos_); }

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
}  // namespace talvenor

#endif  // TESTING_FUZZ_FUZZ_INPUT_H_
