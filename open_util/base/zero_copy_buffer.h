// ZeroCopyBuffer: a byte sequence made of references into shared memory
// blocks (ContiguousBuffer). Each piece of the sequence, a bucket, holds one
// reference to a block and names one byte range (its region) of that block.
// Cloning a buffer, cutting a range out of it, and appending or prepending
// another buffer's range copy references, never bytes. The last reference to
// a block frees it.
//
// Bytes are written into a block only while the bucket writing them holds
// the only reference to it: a buffer grows in place into the spare room
// (head and tail) of its own unshared blocks, and Replace copies a shared
// block before writing, so no buffer ever sees another one's edits.
//
// A buffer of zero bytes made by the constructor references one process-wide
// page of zeros, created on first use and never written or freed.
//
// Offsets and lengths are signed 64-bit byte counts. Where an operation says
// so, a negative length means "up to the end". Misuse (an offset or range
// outside the buffer, a block handed in that has another holder) is a fatal
// check: the process logs the condition and aborts.
//
// Thread safety: a buffer is used by one thread at a time. Buffers that share
// blocks may be used by different threads at once.

#ifndef OPEN_UTIL_BASE_ZERO_COPY_BUFFER_H_
#define OPEN_UTIL_BASE_ZERO_COPY_BUFFER_H_

#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "open_util/base/contiguous_buffer.h"

// Size of every block the buffer allocates on its own, read anew at each
// allocation. Refused outside [64, 1 GiB].
DECLARE_int32(zero_copy_buffer_page_size);

namespace talvenor {

class ZeroCopyBuffer {
 public:
  typedef std::shared_ptr<ZeroCopyBuffer> Ptr;
  // How buffers travel between layers once they are complete.
  typedef std::shared_ptr<const ZeroCopyBuffer> PtrConst;

  // (start, length) of a byte range inside one block.
  typedef std::pair<const char*, int64_t> Region;
  typedef std::pair<char*, int64_t> MutableRegion;

  // One piece of the sequence: the bytes `cbuf_region` of block `cbuf`.
  // The region lies inside the block and is never empty.
  struct Bucket {
    ContiguousBuffer::Ptr cbuf;
    MutableRegion cbuf_region;
  };
  typedef std::list<Bucket> BucketList;

  // An empty buffer, or for `initial_size` > 0 that many zero bytes, all
  // referencing the shared zero page (no memory per buffer beyond buckets).
  explicit ZeroCopyBuffer(int64_t initial_size = 0);
  ~ZeroCopyBuffer();

  ZeroCopyBuffer(const ZeroCopyBuffer&) = delete;
  ZeroCopyBuffer& operator=(const ZeroCopyBuffer&) = delete;

  int64_t size() const { return size_; }
  int64_t num_contiguous_buffers() const { return num_contiguous_buffers_; }

  // Drops every bucket.
  void Clear();

  // Splices bytes [cbuf_offset, cbuf_offset + cbuf_len) of `cbuf` in at
  // `zcbuf_offset` as one bucket, without copying; a negative `cbuf_len`
  // means up to the end of the block. `cbuf` must be the only reference to
  // the block (fatal otherwise); the buffer takes it over. An empty range
  // drops the block and changes nothing.
  void Insert(int64_t zcbuf_offset, ContiguousBuffer::Ptr cbuf,
              int64_t cbuf_offset, int64_t cbuf_len);

  // Copies `len` (>= 0) bytes from `data` in at `zcbuf_offset`. The bytes go
  // first into the free room of the unshared blocks on either side when
  // `zcbuf_offset` is a bucket boundary, then into new blocks of
  // zero_copy_buffer_page_size bytes, placed so that later appends,
  // prepends and inserts in the same direction find room in them.
  void Insert(int64_t zcbuf_offset, const void* data, int64_t len);

  // The whole block at the end; the same ownership rule as Insert.
  void Append(ContiguousBuffer::Ptr cbuf) {
    Insert(size_, std::move(cbuf), 0, -1);
  }
  // Copies `len` bytes to the end.
  void Append(const void* data, int64_t len) { Insert(size_, data, len); }
  // Takes over the string's storage (no copy) as a new block at the end.
  void Append(std::string str);
  // Appends bytes [zcbuf_offset, zcbuf_offset + len) of `zcbuf` (which may
  // be this buffer) by sharing its blocks; a negative `len` means up to the
  // end of `zcbuf`.
  void Append(const ZeroCopyBuffer& zcbuf, int64_t zcbuf_offset = 0,
              int64_t len = -1);

  // The same as the Append forms, in front of the first byte. The string
  // form copies the bytes.
  void Prepend(ContiguousBuffer::Ptr cbuf) {
    Insert(0, std::move(cbuf), 0, -1);
  }
  void Prepend(const void* data, int64_t len) { Insert(0, data, len); }
  void Prepend(const std::string& str) {
    Insert(0, str.data(), static_cast<int64_t>(str.size()));
  }
  void Prepend(const ZeroCopyBuffer& zcbuf, int64_t zcbuf_offset = 0,
               int64_t len = -1);

  // Removes [zcbuf_offset, zcbuf_offset + len); `len` must not be negative.
  // No byte moves: trimmed bytes become free room of their block.
  void Erase(int64_t zcbuf_offset, int64_t len);

  // Overwrites [zcbuf_offset, zcbuf_offset + data_len) with `data`; a
  // block that has other holders is copied first (copy on write), so other
  // buffers keep their bytes. Size and buckets stay; data_len <= 0 does
  // nothing.
  void Replace(int64_t zcbuf_offset, const void* data, int64_t data_len);

  // Makes `dest` (which may be this buffer) a sharing copy of this buffer's
  // [zcbuf_offset, zcbuf_offset + len); a negative `len` means to the end.
  void MakeClone(ZeroCopyBuffer* dest, int64_t zcbuf_offset, int64_t len) const;
  // The same into a new buffer.
  Ptr MakeClone(int64_t zcbuf_offset = 0, int64_t len = -1) const;

  // Exchanges the contents of the two buffers.
  void Swap(ZeroCopyBuffer* other);

  // Copies [zcbuf_offset, zcbuf_offset + len) to `dest`; a negative `len`
  // means to the end.
  void CopyToBuffer(void* dest, int64_t zcbuf_offset = 0,
                    int64_t len = -1) const;

  // True when every byte is zero (and for an empty buffer).
  bool IsZeroFilled() const;

  // One (region start, region length) entry per bucket, in order. The
  // entries stay valid while the blocks live and the buffer is not edited.
  std::vector<iovec> GetIOVecArray() const;

  // The size of the largest whole block among the buckets; 0 when empty.
  int64_t LargestContiguousBufferSize() const;

  // Grows the first (`at_start`) or last bucket over all the free room of
  // its block, when that block is unshared, and returns the bytes newly
  // covered, which are now part of the buffer with whatever bytes the block
  // holds: the caller fills them and erases what it does not use. Returns
  // (nullptr, 0) when there is no such room.
  MutableRegion Stretch(bool at_start);

 private:
  friend class ZeroCopyBufferTestPeer;

  // Free room of the bucket's block before (`at_start`) or after its
  // region; 0 when the block is shared.
  static int64_t FetchFreeSpace(const Bucket& bucket, bool at_start);

  // The bucket holding byte `offset` and the offset at which it begins;
  // (end, size_) for offset == size_. The walk starts from whichever of
  // `hint` (beginning at `hint_start`), the front and the back is nearest.
  std::pair<BucketList::iterator, int64_t> FindBucket(int64_t offset,
                                                      BucketList::iterator hint,
                                                      int64_t hint_start);
  std::pair<BucketList::const_iterator, int64_t> FindBucket(
      int64_t offset, BucketList::const_iterator hint,
      int64_t hint_start) const;
  template <typename List, typename Iter>
  static std::pair<Iter, int64_t> FindBucketIn(List* list, int64_t size,
                                               int64_t offset, Iter hint,
                                               int64_t hint_start);

  // Cuts the bucket in two: a new bucket with its first `left_split_len`
  // bytes goes before it; it keeps the rest. Both share the block.
  void SplitBucket(BucketList::iterator liter, int64_t left_split_len);

  // Copies `len` bytes to `cbuf_offset` of the bucket's (unshared) block and
  // grows the region over them; the write must overlap or touch the region.
  void WriteToBucket(Bucket* bucket, int64_t cbuf_offset, const char* data,
                     int64_t len);

  // Puts shared copies of the range's buckets at the end or the front.
  void AddRange(const ZeroCopyBuffer& zcbuf, int64_t zcbuf_offset, int64_t len,
                bool at_front);

  BucketList bucket_list_;
  int64_t num_contiguous_buffers_ = 0;
  int64_t size_ = 0;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_ZERO_COPY_BUFFER_H_
