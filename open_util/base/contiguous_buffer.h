// ContiguousBuffer: one block of memory together with the means of giving it
// back. The block owns its bytes in one of two ways: through a release
// function called with the start of the block (memory from malloc, or memory
// a caller hands in with its own release function), or by holding the string
// whose storage it took over. Blocks are neither copyable nor assignable and
// are always held through ContiguousBuffer::Ptr; the last holder frees the
// memory. ZeroCopyBuffer builds byte sequences out of references into them.
//
// Not thread-safe: a block is read by any number of threads, or written by
// one that holds the only reference.

#ifndef OPEN_UTIL_BASE_CONTIGUOUS_BUFFER_H_
#define OPEN_UTIL_BASE_CONTIGUOUS_BUFFER_H_

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace talvenor {

class ContiguousBuffer {
 public:
  typedef std::shared_ptr<ContiguousBuffer> Ptr;
  typedef std::shared_ptr<const ContiguousBuffer> PtrConst;

  // Called with data() when the block lets go of memory it owns.
  typedef std::function<void(void*)> FreeFunctor;

  // A block of `size` uninitialised bytes from malloc; size <= 0 gives an
  // empty block with a null data pointer.
  explicit ContiguousBuffer(int64_t size = 0);

  ~ContiguousBuffer();

  ContiguousBuffer(const ContiguousBuffer&) = delete;
  ContiguousBuffer& operator=(const ContiguousBuffer&) = delete;

  // Releases what the block holds, then takes `size` fresh bytes from malloc
  // (aborting when malloc fails). size <= 0 leaves the block empty.
  void Reset(int64_t size);

  // Releases what the block holds, then adopts [data, data + size). The
  // block calls `free_functor` with `data` when it lets go of it; by default
  // that is free(). A null `data` with a non-zero size, or a negative size,
  // is fatal.
  void Reset(void* data, int64_t size,
             const FreeFunctor& free_functor = DefaultFree);

  // Releases what the block holds, then takes over the storage of `str`
  // (moved in by the caller): no byte is copied and no other string shares
  // it. An empty string gives a block of size 0.
  void Reset(std::string str);

  void* data() const { return data_; }
  char* data_str() const { return data_; }
  int64_t size() const { return size_; }

 private:
  static void DefaultFree(void* data) { free(data); }

  // Gives back what the block owns: calls the release function when there
  // is one and empties the string. data_, size_ and the release function
  // are left for the caller to overwrite.
  void Clear();

  char* data_ = nullptr;
  std::string str_;
  FreeFunctor free_functor_;
  int64_t size_ = 0;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_CONTIGUOUS_BUFFER_H_
