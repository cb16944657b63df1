#include "open_util/base/zero_copy_buffer.h"

#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

#include "glog/logging.h"
#include "open_util/base/adler32.h"
#include "open_util/base/fork_safe_log.h"
#include "open_util/base/md5.h"
#include "open_util/base/openssl_api_wrapper.h"
#include "open_util/base/sha1.h"
#include "snappy-sinksource.h"
#include "snappy.h"

DEFINE_int32(zero_copy_buffer_page_size, 4096,
             "Page size used in the ZeroCopyBuffer class when physical pages "
             "are added to it implicitly.");

namespace {

// The page size may be set from outside the process (environment, host
// parameters). A value of 0 or below would make byte insertion loop for
// ever, and a huge one would make every small append allocate it.
bool ValidatePageSize(const char* flagname, int32_t value) {
  constexpr int32_t kMinPageSize = 64;
  constexpr int32_t kMaxPageSize = 1 << 30;
  if (value >= kMinPageSize && value <= kMaxPageSize) return true;
  FORK_SAFE_LOG(ERROR) << "Invalid value for --" << flagname << ": " << value
                       << " (allowed: " << kMinPageSize << " to "
                       << kMaxPageSize << ")";
  return false;
}

}  // namespace

DEFINE_validator(zero_copy_buffer_page_size, &ValidatePageSize);

namespace talvenor {

namespace {

// The process-wide page of zeros: one bucket over one calloc'ed block of the
// page size in force at its creation. Because this buffer always keeps a
// reference to the block, every other bucket over it sees it shared, so
// nothing ever writes into it. Never destroyed.
std::once_flag once_var;
ZeroCopyBuffer* zero_data_zbuf = nullptr;

void ZeroDataZbufInitializer() {
  const int64_t page_size = FLAGS_zero_copy_buffer_page_size;
  void* zeros = calloc(page_size, 1);
  CHECK(zeros);
  auto cbuf = std::make_shared<ContiguousBuffer>();
  cbuf->Reset(zeros, page_size);
  zero_data_zbuf = new ZeroCopyBuffer();
  zero_data_zbuf->Append(std::move(cbuf));
}

const ZeroCopyBuffer& ZeroData() {
  std::call_once(once_var, ZeroDataZbufInitializer);
  return *zero_data_zbuf;
}

// True when `cbuf` is the only reference to its block, so the caller may
// write into the block. use_count() is a relaxed load: the fence makes every
// access that a former holder made before dropping its reference happen
// before the caller's writes. (ThreadSanitizer does not model fences and
// the compiler warns about them there.)
bool IsUnshared(const ContiguousBuffer::Ptr& cbuf) {
  if (cbuf.use_count() != 1) return false;
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

// Offset of the bucket's region from the start of its block.
int64_t RegionOffset(const ZeroCopyBuffer::Bucket& bucket) {
  return bucket.cbuf_region.first - bucket.cbuf->data_str();
}

// Where `len` bytes go in a new block of `page_size` bytes at `base` when
// data may later grow in both directions: the middle, lowered to an 8-byte
// boundary when there is room for that.
int64_t CentredOffset(const char* base, int64_t page_size, int64_t len) {
  const int64_t centred = (page_size - len) / 2;
  const int64_t misalignment =
      (reinterpret_cast<uintptr_t>(base) + centred) % 8;
  return centred >= misalignment ? centred - misalignment : centred;
}

// `len`, or for a negative `len` the bytes from `offset` to the end of a
// buffer of `size` bytes.
int64_t LengthToEnd(int64_t size, int64_t offset, int64_t len) {
  if (len >= 0) return len;
  len = size - offset;
  CHECK_GE(len, 0);
  return len;
}

}  // namespace

ZeroCopyBuffer::ZeroCopyBuffer(int64_t initial_size) {
  if (initial_size <= 0) return;
  const ZeroCopyBuffer& zero = ZeroData();
  while (size_ < initial_size) Append(zero, 0, -1);
  Erase(initial_size, size_ - initial_size);
}

ZeroCopyBuffer::~ZeroCopyBuffer() = default;

void ZeroCopyBuffer::Clear() {
  bucket_list_.clear();
  num_contiguous_buffers_ = 0;
  size_ = 0;
}

int64_t ZeroCopyBuffer::FetchFreeSpace(const Bucket& bucket, bool at_start) {
  if (!IsUnshared(bucket.cbuf)) return 0;
  const int64_t head_room = RegionOffset(bucket);
  if (at_start) return head_room;
  return bucket.cbuf->size() - head_room - bucket.cbuf_region.second;
}

template <typename List, typename Iter>
std::pair<Iter, int64_t> ZeroCopyBuffer::FindBucketIn(List* list, int64_t size,
                                                      int64_t offset, Iter hint,
                                                      int64_t hint_start) {
  CHECK_GE(offset, 0);
  CHECK_LE(offset, size);
  if (offset == size) return {list->end(), size};

  // Start from the nearest of the hint, the front and the back.
  Iter liter;
  int64_t trailing_size;
  if (std::abs(offset - hint_start) <= std::min(offset, size - offset)) {
    liter = hint;
    trailing_size = hint_start;
  } else if (offset < size / 2) {
    liter = list->begin();
    trailing_size = 0;
  } else {
    liter = list->end();
    trailing_size = size;
  }

  if (offset < trailing_size) {
    while (offset < trailing_size && liter != list->begin()) {
      --liter;
      trailing_size -= liter->cbuf_region.second;
      CHECK_GE(trailing_size, 0);
    }
  } else {
    while (offset >= trailing_size + liter->cbuf_region.second) {
      trailing_size += liter->cbuf_region.second;
      ++liter;
      DCHECK(liter != list->end());
    }
  }
  return {liter, trailing_size};
}

std::pair<ZeroCopyBuffer::BucketList::iterator, int64_t>
ZeroCopyBuffer::FindBucket(int64_t offset, BucketList::iterator hint,
                           int64_t hint_start) {
  return FindBucketIn(&bucket_list_, size_, offset, hint, hint_start);
}

std::pair<ZeroCopyBuffer::BucketList::const_iterator, int64_t>
ZeroCopyBuffer::FindBucket(int64_t offset, BucketList::const_iterator hint,
                           int64_t hint_start) const {
  return FindBucketIn(&bucket_list_, size_, offset, hint, hint_start);
}

void ZeroCopyBuffer::SplitBucket(BucketList::iterator liter,
                                 int64_t left_split_len) {
  Bucket& bucket = *liter;
  CHECK_GT(left_split_len, 0);
  CHECK_LT(left_split_len, bucket.cbuf_region.second);
  bucket_list_.insert(
      liter, Bucket{bucket.cbuf, {bucket.cbuf_region.first, left_split_len}});
  bucket.cbuf_region.first += left_split_len;
  bucket.cbuf_region.second -= left_split_len;
  ++num_contiguous_buffers_;
}

void ZeroCopyBuffer::WriteToBucket(Bucket* bucket, int64_t cbuf_offset,
                                   const char* data, int64_t len) {
  if (len == 0) return;
  // A block another holder can see is never written.
  CHECK(IsUnshared(bucket->cbuf));
  const int64_t region_begin = RegionOffset(*bucket);
  const int64_t region_end = region_begin + bucket->cbuf_region.second;
  DCHECK_GE(cbuf_offset, 0);
  DCHECK_LE(cbuf_offset + len, bucket->cbuf->size());
  DCHECK(cbuf_offset <= region_end && cbuf_offset + len >= region_begin);
  memcpy(bucket->cbuf->data_str() + cbuf_offset, data, len);
  if (cbuf_offset < region_begin) {
    const int64_t grown = region_begin - cbuf_offset;
    bucket->cbuf_region.first -= grown;
    bucket->cbuf_region.second += grown;
    size_ += grown;
  }
  if (cbuf_offset + len > region_end) {
    const int64_t grown = cbuf_offset + len - region_end;
    bucket->cbuf_region.second += grown;
    size_ += grown;
  }
}

void ZeroCopyBuffer::Insert(int64_t zcbuf_offset, ContiguousBuffer::Ptr cbuf,
                            int64_t cbuf_offset, int64_t cbuf_len) {
  CHECK_LE(zcbuf_offset, size_);
  CHECK_EQ(cbuf.use_count(), 1);
  Bucket bucket{std::move(cbuf), {nullptr, 0}};
  // A region starting outside the block would reach memory it does not own.
  CHECK_GE(cbuf_offset, 0);
  CHECK_LE(cbuf_offset, bucket.cbuf->size());
  if (cbuf_len < 0) {
    cbuf_len = bucket.cbuf->size() - cbuf_offset;
  } else {
    CHECK_LE(cbuf_offset + cbuf_len, bucket.cbuf->size());
  }
  if (cbuf_len == 0) return;
  bucket.cbuf_region = {bucket.cbuf->data_str() + cbuf_offset, cbuf_len};

  BucketList::iterator pos;
  if (zcbuf_offset == size_) {
    pos = bucket_list_.end();
  } else if (zcbuf_offset == 0) {
    pos = bucket_list_.begin();
  } else {
    int64_t start;
    BucketList::iterator liter;
    std::tie(liter, start) = FindBucket(zcbuf_offset, bucket_list_.begin(), 0);
    CHECK(liter != bucket_list_.end());
    if (zcbuf_offset > start) {
      const int64_t left_split_len = zcbuf_offset - start;
      CHECK_GT(left_split_len, 0);
      SplitBucket(liter, left_split_len);
    }
    pos = liter;
  }
  bucket_list_.insert(pos, std::move(bucket));
  ++num_contiguous_buffers_;
  size_ += cbuf_len;
}

void ZeroCopyBuffer::Insert(int64_t zcbuf_offset, const void* data,
                            int64_t len) {
  CHECK_LE(zcbuf_offset, size_);
  // There is no "end" of caller memory to take a negative length up to.
  CHECK_GE(len, 0);
  if (len == 0) return;
  const int64_t expected_size = size_ + len;
  const char* src = static_cast<const char*>(data);

  BucketList::iterator liter;
  int64_t start;
  std::tie(liter, start) = FindBucket(zcbuf_offset, bucket_list_.begin(), 0);
  if (zcbuf_offset == start) {
    // At a bucket boundary the bytes may extend the neighbours in place:
    // the head of the source into the tail room of the bucket before, the
    // end of the source into the head room of the bucket after.
    if (liter != bucket_list_.begin()) {
      Bucket& prev = *std::prev(liter);
      const int64_t n = std::min(FetchFreeSpace(prev, false), len);
      WriteToBucket(&prev, RegionOffset(prev) + prev.cbuf_region.second, src,
                    n);
      src += n;
      zcbuf_offset += n;
      len -= n;
    }
    if (liter != bucket_list_.end()) {
      const int64_t m = std::min(FetchFreeSpace(*liter, true), len);
      WriteToBucket(&*liter, RegionOffset(*liter) - m, src + len - m, m);
      len -= m;
    }
  }

  // The rest goes into new pages. A page appended at the end holds its data
  // at its start and one put at the front holds it at its end, leaving the
  // room where the next bytes in that direction will go; a page in the
  // middle (or the first of an empty buffer) is centred. Prepended pages
  // are filled from the end of the source backwards, so the offset stays 0.
  while (len > 0) {
    const int64_t page_size = FLAGS_zero_copy_buffer_page_size;
    auto cbuf = std::make_shared<ContiguousBuffer>(page_size);
    const int64_t n = std::min(page_size, len);
    const bool prepending = size_ > 0 && zcbuf_offset == 0;
    int64_t cbuf_offset;
    if (size_ > 0 && zcbuf_offset == size_) {
      cbuf_offset = 0;
    } else if (prepending) {
      cbuf_offset = page_size - n;
    } else {
      cbuf_offset = CentredOffset(cbuf->data_str(), page_size, n);
    }
    memcpy(cbuf->data_str() + cbuf_offset, prepending ? src + len - n : src, n);
    Insert(zcbuf_offset, std::move(cbuf), cbuf_offset, n);
    if (!prepending) {
      src += n;
      zcbuf_offset += n;
    }
    len -= n;
  }
  CHECK_EQ(expected_size, size_);
}

void ZeroCopyBuffer::Append(std::string str) {
  if (str.empty()) return;
  auto cbuf = std::make_shared<ContiguousBuffer>();
  cbuf->Reset(std::move(str));
  Append(std::move(cbuf));
}

void ZeroCopyBuffer::Append(const ZeroCopyBuffer& zcbuf, int64_t zcbuf_offset,
                            int64_t len) {
  AddRange(zcbuf, zcbuf_offset, len, false /* at_front */);
}

void ZeroCopyBuffer::AppendJoined(const ZeroCopyBuffer& zcbuf) {
  CHECK(&zcbuf != this);
  if (zcbuf.size_ == 0) return;
  int64_t joined = 0;
  if (!bucket_list_.empty()) {
    Bucket& last = bucket_list_.back();
    const Bucket& first = zcbuf.bucket_list_.front();
    // The grown region lies inside the block, as both parts do.
    if (last.cbuf == first.cbuf &&
        last.cbuf_region.first + last.cbuf_region.second ==
            first.cbuf_region.first) {
      joined = first.cbuf_region.second;
      last.cbuf_region.second += joined;
      size_ += joined;
    }
  }
  AddRange(zcbuf, joined, -1, false /* at_front */);
}

void ZeroCopyBuffer::Prepend(const ZeroCopyBuffer& zcbuf, int64_t zcbuf_offset,
                             int64_t len) {
  AddRange(zcbuf, zcbuf_offset, len, true /* at_front */);
}

void ZeroCopyBuffer::AddRange(const ZeroCopyBuffer& zcbuf, int64_t zcbuf_offset,
                              int64_t len, bool at_front) {
  len = LengthToEnd(zcbuf.size(), zcbuf_offset, len);
  CHECK_LE(zcbuf_offset + len, zcbuf.size());
  if (len == 0) return;
  const int64_t expected_size = size_ + len;

  // Everything about the source is settled before the first bucket is
  // added, so `zcbuf` may be this very buffer.
  BucketList::const_iterator start_liter, end_liter;
  int64_t start_offset, end_offset;
  std::tie(start_liter, start_offset) =
      zcbuf.FindBucket(zcbuf_offset, zcbuf.bucket_list_.begin(), 0);
  CHECK(start_liter != zcbuf.bucket_list_.end());
  std::tie(end_liter, end_offset) =
      zcbuf.FindBucket(zcbuf_offset + len - 1, start_liter, start_offset);
  CHECK(end_liter != zcbuf.bucket_list_.end());
  const int64_t head_cut = zcbuf_offset - start_offset;
  const int64_t tail_cut =
      end_offset + end_liter->cbuf_region.second - (zcbuf_offset + len);

  auto copy = [&](BucketList::const_iterator liter) {
    Bucket bucket = *liter;
    if (liter == start_liter) {
      bucket.cbuf_region.first += head_cut;
      bucket.cbuf_region.second -= head_cut;
    }
    if (liter == end_liter) bucket.cbuf_region.second -= tail_cut;
    size_ += bucket.cbuf_region.second;
    ++num_contiguous_buffers_;
    return bucket;
  };
  if (at_front) {
    for (auto liter = end_liter;; --liter) {
      bucket_list_.push_front(copy(liter));
      if (liter == start_liter) break;
    }
  } else {
    for (auto liter = start_liter;; ++liter) {
      bucket_list_.push_back(copy(liter));
      if (liter == end_liter) break;
    }
  }
  CHECK_EQ(size_, expected_size);
}

void ZeroCopyBuffer::Erase(int64_t zcbuf_offset, int64_t len) {
  CHECK_LE(zcbuf_offset + len, size_);
  if (len == 0) return;
  const int64_t expected_size = size_ - len;

  BucketList::iterator liter;
  int64_t start;
  std::tie(liter, start) = FindBucket(zcbuf_offset, bucket_list_.begin(), 0);
  CHECK(liter != bucket_list_.end());
  while (len > 0) {
    CHECK(liter != bucket_list_.end());
    MutableRegion& region = liter->cbuf_region;
    if (zcbuf_offset == start) {
      if (region.second > len) {
        // The range ends inside this bucket: trim its head.
        region.first += len;
        region.second -= len;
        size_ -= len;
        break;
      }
      len -= region.second;
      CHECK_GE(len, 0);
      size_ -= region.second;
      liter = bucket_list_.erase(liter);
      --num_contiguous_buffers_;
    } else if (zcbuf_offset + len < start + region.second) {
      // The range lies strictly inside: split, and the next pass trims the
      // head of the right part.
      SplitBucket(liter, zcbuf_offset - start);
      start = zcbuf_offset;
    } else {
      // The range covers the tail of this bucket.
      const int64_t removed = start + region.second - zcbuf_offset;
      region.second -= removed;
      len -= removed;
      CHECK_GE(len, 0);
      size_ -= removed;
      ++liter;
      start = zcbuf_offset;
    }
  }
  CHECK_EQ(expected_size, size_);
}

void ZeroCopyBuffer::Replace(int64_t zcbuf_offset, const void* data,
                             int64_t data_len) {
  CHECK_LE(zcbuf_offset + data_len, size_);
  if (data_len <= 0) return;
  const char* src = static_cast<const char*>(data);

  BucketList::iterator liter;
  int64_t start;
  std::tie(liter, start) = FindBucket(zcbuf_offset, bucket_list_.begin(), 0);
  while (data_len > 0) {
    CHECK(liter != bucket_list_.end());
    Bucket& bucket = *liter;
    if (!IsUnshared(bucket.cbuf)) {
      // Copy on write: the whole block, so that the region keeps its place
      // and its free room stays usable.
      auto copy = std::make_shared<ContiguousBuffer>(bucket.cbuf->size());
      memcpy(copy->data(), bucket.cbuf->data(), bucket.cbuf->size());
      bucket.cbuf_region.first = copy->data_str() + RegionOffset(bucket);
      bucket.cbuf = std::move(copy);
    }
    const int64_t skip = zcbuf_offset - start;
    const int64_t n = std::min(bucket.cbuf_region.second - skip, data_len);
    WriteToBucket(&bucket, RegionOffset(bucket) + skip, src, n);
    src += n;
    zcbuf_offset += n;
    data_len -= n;
    start += bucket.cbuf_region.second;
    ++liter;
  }
}

void ZeroCopyBuffer::MakeClone(ZeroCopyBuffer* dest, int64_t zcbuf_offset,
                               int64_t len) const {
  len = LengthToEnd(size_, zcbuf_offset, len);
  CHECK_LE(zcbuf_offset + len, size_);
  if (dest == this) {
    // Clearing the destination first would lose the source.
    ZeroCopyBuffer range;
    range.Append(*this, zcbuf_offset, len);
    dest->Swap(&range);
    return;
  }
  dest->Clear();
  dest->Append(*this, zcbuf_offset, len);
}

ZeroCopyBuffer::Ptr ZeroCopyBuffer::MakeClone(int64_t zcbuf_offset,
                                              int64_t len) const {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>(0);
  MakeClone(zcbuf.get(), zcbuf_offset, len);
  return zcbuf;
}

void ZeroCopyBuffer::Swap(ZeroCopyBuffer* other) {
  bucket_list_.swap(other->bucket_list_);
  std::swap(num_contiguous_buffers_, other->num_contiguous_buffers_);
  std::swap(size_, other->size_);
}

void ZeroCopyBuffer::CopyToBuffer(void* dest, int64_t zcbuf_offset,
                                  int64_t len) const {
  len = LengthToEnd(size_, zcbuf_offset, len);
  CHECK_LE(zcbuf_offset + len, size_);
  if (len == 0) return;
  BucketList::const_iterator liter;
  int64_t start;
  std::tie(liter, start) = FindBucket(zcbuf_offset, bucket_list_.begin(), 0);
  char* out = static_cast<char*>(dest);
  int64_t skip = zcbuf_offset - start;
  while (len > 0) {
    const int64_t n = std::min(liter->cbuf_region.second - skip, len);
    memcpy(out, liter->cbuf_region.first + skip, n);
    out += n;
    len -= n;
    skip = 0;
    ++liter;
  }
}

bool ZeroCopyBuffer::IsZeroFilled() const {
  const Bucket& zero = ZeroData().bucket_list_.front();
  for (const Bucket& bucket : bucket_list_) {
    // Regions of the zero page itself need no look.
    if (bucket.cbuf == zero.cbuf) continue;
    const char* data = bucket.cbuf_region.first;
    int64_t left = bucket.cbuf_region.second;
    while (left > 0) {
      const int64_t n = std::min(left, zero.cbuf_region.second);
      if (memcmp(data, zero.cbuf_region.first, n) != 0) return false;
      data += n;
      left -= n;
    }
  }
  return true;
}

std::vector<iovec> ZeroCopyBuffer::GetIOVecArray() const {
  std::vector<iovec> iov;
  iov.reserve(num_contiguous_buffers_);
  for (const Bucket& bucket : bucket_list_) {
    iov.push_back({bucket.cbuf_region.first,
                   static_cast<size_t>(bucket.cbuf_region.second)});
  }
  return iov;
}

int64_t ZeroCopyBuffer::LargestContiguousBufferSize() const {
  int64_t largest = 0;
  for (const Bucket& bucket : bucket_list_) {
    largest = std::max(largest, bucket.cbuf->size());
  }
  return largest;
}

int64_t ZeroCopyBuffer::BlockBytesUnder(int64_t zcbuf_offset,
                                        int64_t len) const {
  CHECK_GE(len, 0);
  CHECK_LE(zcbuf_offset + len, size_);
  if (len == 0) return 0;
  auto found = FindBucket(zcbuf_offset, bucket_list_.begin(), 0);
  BucketList::const_iterator liter = found.first;
  int64_t covered = found.second - zcbuf_offset;
  int64_t bytes = 0;
  const ContiguousBuffer* last = nullptr;
  for (; liter != bucket_list_.end(); ++liter) {
    if (liter->cbuf.get() != last) bytes += liter->cbuf->size();
    last = liter->cbuf.get();
    covered += liter->cbuf_region.second;
    if (covered >= len) break;
  }
  return bytes;
}

ZeroCopyBuffer::MutableRegion ZeroCopyBuffer::Stretch(bool at_start) {
  if (bucket_list_.empty()) return {nullptr, 0};
  Bucket& bucket = at_start ? bucket_list_.front() : bucket_list_.back();
  const int64_t room = FetchFreeSpace(bucket, at_start);
  if (room == 0) return {nullptr, 0};
  MutableRegion& region = bucket.cbuf_region;
  char* grown;
  if (at_start) {
    region.first -= room;
    grown = region.first;
  } else {
    grown = region.first + region.second;
  }
  region.second += room;
  size_ += room;
  return {grown, room};
}

// ---------------------------------------------------------------------------
// Accessor

ZeroCopyBuffer::Accessor::Accessor(const ZeroCopyBuffer* zcbuf)
    : zcbuf_(zcbuf), bucket_list_iter_(zcbuf->bucket_list_.begin()) {
  ComputeOffsetRegion();
}

void ZeroCopyBuffer::Accessor::ComputeOffsetRegion() {
  if (bucket_list_iter_ == zcbuf_->bucket_list_.end()) {
    offset_region_ = {nullptr, 0};
    return;
  }
  offset_region_.second =
      trailing_size_ + bucket_list_iter_->cbuf_region.second - zcbuf_offset_;
  if (offset_region_.second == 0) {
    offset_region_.first = nullptr;
    return;
  }
  CHECK_GT(offset_region_.second, 0);
  offset_region_.first =
      bucket_list_iter_->cbuf_region.first + (zcbuf_offset_ - trailing_size_);
}

const ZeroCopyBuffer::Region& ZeroCopyBuffer::Accessor::PeekNext() {
  if (bucket_list_iter_ != zcbuf_->bucket_list_.end()) {
    trailing_size_ += bucket_list_iter_->cbuf_region.second;
    zcbuf_offset_ = trailing_size_;
    ++bucket_list_iter_;
    ComputeOffsetRegion();
  }
  return offset_region_;
}

void ZeroCopyBuffer::Accessor::Seek(int64_t new_offset) {
  CHECK_LE(new_offset, zcbuf_->size_);
  const BucketList& list = zcbuf_->bucket_list_;
  const auto length_of = [](BucketList::const_iterator liter) {
    return liter->cbuf_region.second;
  };
  if (new_offset == zcbuf_->size_) {
    bucket_list_iter_ = list.end();
    trailing_size_ = zcbuf_->size_;
  } else if (bucket_list_iter_ != list.end() && new_offset >= trailing_size_ &&
             new_offset < trailing_size_ + length_of(bucket_list_iter_)) {
    // Inside the current bucket.
  } else if (new_offset < zcbuf_offset_ && bucket_list_iter_ != list.begin() &&
             new_offset >=
                 trailing_size_ - length_of(std::prev(bucket_list_iter_))) {
    --bucket_list_iter_;
    trailing_size_ -= length_of(bucket_list_iter_);
  } else if (new_offset > zcbuf_offset_ && bucket_list_iter_ != list.end() &&
             std::next(bucket_list_iter_) != list.end() &&
             new_offset < trailing_size_ + length_of(bucket_list_iter_) +
                              length_of(std::next(bucket_list_iter_))) {
    trailing_size_ += length_of(bucket_list_iter_);
    ++bucket_list_iter_;
  } else {
    std::tie(bucket_list_iter_, trailing_size_) =
        zcbuf_->FindBucket(new_offset, bucket_list_iter_, trailing_size_);
  }
  zcbuf_offset_ = new_offset;
  ComputeOffsetRegion();
}

const char* ZeroCopyBuffer::Accessor::FetchData(int64_t count,
                                                std::string* scratch) const {
  if (count == 0) return nullptr;
  if (offset_region_.second >= count) return offset_region_.first;
  CHECK_LE(zcbuf_offset_ + count, zcbuf_->size_);
  scratch->clear();
  scratch->reserve(count);
  scratch->append(offset_region_.first, offset_region_.second);
  auto liter = bucket_list_iter_;
  while (static_cast<int64_t>(scratch->size()) < count) {
    ++liter;
    CHECK(liter != zcbuf_->bucket_list_.end());
    const int64_t n = std::min(liter->cbuf_region.second,
                               count - static_cast<int64_t>(scratch->size()));
    scratch->append(liter->cbuf_region.first, n);
  }
  return scratch->data();
}

std::string ZeroCopyBuffer::Accessor::FetchString(int64_t count) const {
  if (count < 0) count = Size();
  std::string result;
  const char* data = FetchData(count, &result);
  if (data != nullptr && data != result.data()) result.assign(data, count);
  return result;
}

int ZeroCopyBuffer::Accessor::CompareInternal(BucketList::const_iterator* liter,
                                              int64_t* skip, const char* data,
                                              int64_t len) const {
  if (len == 0) return 0;
  if (len < 0) return -1;
  BucketList::const_iterator it = *liter;
  int64_t off = *skip;
  while (len > 0) {
    if (it == zcbuf_->bucket_list_.end()) return -1;
    const int64_t n = std::min(it->cbuf_region.second - off, len);
    const int diff = memcmp(it->cbuf_region.first + off, data, n);
    if (diff != 0) return diff < 0 ? -1 : 1;
    data += n;
    len -= n;
    off += n;
    if (off == it->cbuf_region.second) {
      ++it;
      off = 0;
    }
  }
  *liter = it;
  *skip = off;
  return 0;
}

int ZeroCopyBuffer::Accessor::CompareInternal(const iovec* iov,
                                              int64_t iovcnt) const {
  BucketList::const_iterator liter = bucket_list_iter_;
  int64_t skip = zcbuf_offset_ - trailing_size_;
  for (int64_t i = 0; i < iovcnt; ++i) {
    const int diff = CompareInternal(&liter, &skip,
                                     static_cast<const char*>(iov[i].iov_base),
                                     static_cast<int64_t>(iov[i].iov_len));
    if (diff != 0) return diff;
  }
  return 0;
}

bool ZeroCopyBuffer::Accessor::Compare(const void* data, int64_t len) const {
  // A negative length never matches (and must not become a huge iov_len).
  if (len < 0) return false;
  const iovec iov = {const_cast<void*>(data), static_cast<size_t>(len)};
  return CompareInternal(&iov, 1) == 0;
}

bool ZeroCopyBuffer::Accessor::Compare(const std::string& data) const {
  return Compare(data.data(), static_cast<int64_t>(data.size()));
}

bool ZeroCopyBuffer::Accessor::Compare(const iovec* iov, int64_t iovcnt) const {
  return CompareInternal(iov, iovcnt) == 0;
}

bool ZeroCopyBuffer::Accessor::Compare(const std::vector<iovec>& iov) const {
  return Compare(iov.data(), static_cast<int64_t>(iov.size()));
}

bool ZeroCopyBuffer::Accessor::IsLess(const void* data, int64_t len) const {
  if (len < 0) return true;
  const iovec iov = {const_cast<void*>(data), static_cast<size_t>(len)};
  return CompareInternal(&iov, 1) < 0;
}

bool ZeroCopyBuffer::Accessor::IsLess(const std::string& data) const {
  return IsLess(data.data(), static_cast<int64_t>(data.size()));
}

bool ZeroCopyBuffer::Accessor::IsLess(const iovec* iov, int64_t iovcnt) const {
  return CompareInternal(iov, iovcnt) < 0;
}

bool ZeroCopyBuffer::Accessor::IsLess(const std::vector<iovec>& iov) const {
  return IsLess(iov.data(), static_cast<int64_t>(iov.size()));
}

int64_t ZeroCopyBuffer::Accessor::Find(const void* data, int64_t len) const {
  if (bucket_list_iter_ == zcbuf_->bucket_list_.end()) return -1;
  if (len == 0) return 0;
  const int64_t remaining = Size();
  if (len < 0 || len > remaining) return -1;
  const char* pattern = static_cast<const char*>(data);
  BucketList::const_iterator liter = bucket_list_iter_;
  int64_t skip = zcbuf_offset_ - trailing_size_;
  // Candidates are the positions of the pattern's first byte, found with
  // memchr region by region; each is then compared in full.
  int64_t distance = 0;
  const auto advance = [&](int64_t n) {
    distance += n;
    skip += n;
    if (skip == liter->cbuf_region.second) {
      ++liter;
      skip = 0;
    }
  };
  while (distance + len <= remaining) {
    const char* start = liter->cbuf_region.first + skip;
    const int64_t candidates = std::min(liter->cbuf_region.second - skip,
                                        remaining - len - distance + 1);
    const void* hit = memchr(start, pattern[0], candidates);
    if (hit == nullptr) {
      advance(candidates);
      continue;
    }
    advance(static_cast<const char*>(hit) - start);
    BucketList::const_iterator match_liter = liter;
    int64_t match_skip = skip;
    if (CompareInternal(&match_liter, &match_skip, pattern, len) == 0) {
      return distance;
    }
    advance(1);
  }
  return -1;
}

int64_t ZeroCopyBuffer::Accessor::Find(const std::string& data) const {
  return Find(data.data(), static_cast<int64_t>(data.size()));
}

void ZeroCopyBuffer::Accessor::MakeClone(Accessor* other) const {
  other->zcbuf_ = zcbuf_;
  other->zcbuf_offset_ = zcbuf_offset_;
  other->offset_region_ = offset_region_;
  other->bucket_list_iter_ = bucket_list_iter_;
  other->trailing_size_ = trailing_size_;
}

ZeroCopyBuffer::Accessor::Ptr ZeroCopyBuffer::Accessor::MakeClone() const {
  auto clone = std::make_shared<Accessor>(zcbuf_);
  MakeClone(clone.get());
  return clone;
}

int64_t ZeroCopyBuffer::Accessor::Size() const {
  return zcbuf_->size_ - zcbuf_offset_;
}

ZeroCopyBuffer::Accessor::Ptr ZeroCopyBuffer::MakeAccessor() const {
  return std::make_shared<Accessor>(this);
}

// ---------------------------------------------------------------------------
// Descriptor I/O

namespace {

// Entries per readv/writev call: the kernel's IOV_MAX.
constexpr int64_t kMaxIOVecEntries = 1024;

// Read passes with at most this many entries keep them on the stack.
constexpr int64_t kStackIOVecEntries = 10;

}  // namespace

namespace {

// Writes the regions `iov` (holding `size` bytes) with `write_entries`,
// which takes a run of entries and the number of bytes written so far and
// returns what one system call returned. Interrupted calls repeat; a partial
// write continues inside the entry it ended in. Returns (true, size), or
// (false, bytes written so far) with errno as the failing call left it.
template <typename WriteEntries>
std::pair<bool, int64_t> WriteIOVecArray(std::vector<iovec> iov, int64_t size,
                                         const WriteEntries& write_entries) {
  int64_t written = 0;
  size_t index = 0;
  while (index < iov.size()) {
    const int count = static_cast<int>(
        std::min<int64_t>(iov.size() - index, kMaxIOVecEntries));
    ssize_t ret;
    do {
      ret = write_entries(&iov[index], count, written);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) return {false, written};
    CHECK_GT(ret, 0);
    written += ret;
    if (written == size) break;
    // Skip the entries written whole; the next call starts inside the one
    // written in part.
    size_t done = ret;
    while (done >= iov[index].iov_len) {
      done -= iov[index].iov_len;
      ++index;
    }
    iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + done;
    iov[index].iov_len -= done;
  }
  return {true, written};
}

}  // namespace

std::pair<bool, int64_t> ZeroCopyBuffer::WriteToDescriptor(
    int fd, int64_t file_offset) const {
  return WriteIOVecArray(
      GetIOVecArray(), size_,
      [fd, file_offset](const iovec* iov, int count, int64_t written) {
        return file_offset < 0
                   ? writev(fd, iov, count)
                   : pwritev(fd, iov, count, file_offset + written);
      });
}

std::pair<bool, int64_t> ZeroCopyBuffer::WriteToSocket(int sock) const {
  return WriteIOVecArray(
      GetIOVecArray(), size_,
      [sock](const iovec* iov, int count, int64_t /*written*/) {
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = count;
        // A peer that has gone must show as EPIPE, not as a SIGPIPE that
        // ends the host's process; the process's signal settings are the
        // host's and stay untouched.
        return sendmsg(sock, &msg, MSG_NOSIGNAL);
      });
}

bool ZeroCopyBuffer::ReadFromDescriptor(int fd, int64_t length,
                                        int64_t file_offset) {
  return ReadFromDescriptor(fd, length, file_offset, nullptr);
}

bool ZeroCopyBuffer::ReadFromDescriptor(int fd, int64_t length,
                                        int64_t file_offset,
                                        BufferPool* pool) {
  bool read_some = false;
  while (length > 0) {
    const int64_t size_before = size_;
    const int64_t page_size =
        pool != nullptr ? pool->block_size() : FLAGS_zero_copy_buffer_page_size;

    // The free tail of the last block first, then new pages.
    const MutableRegion room = Stretch(false /* at_start */);
    const int64_t stretched = std::min(room.second, length);
    const int64_t beyond_room = length - stretched;
    const int64_t num_blocks =
        std::min(beyond_room / page_size + (beyond_room % page_size != 0),
                 kMaxIOVecEntries - (stretched > 0 ? 1 : 0));
    const int64_t num_entries = num_blocks + (stretched > 0 ? 1 : 0);

    iovec stack_iov[kStackIOVecEntries];
    std::vector<iovec> heap_iov;
    iovec* iov = stack_iov;
    if (num_entries > kStackIOVecEntries) {
      heap_iov.resize(num_entries);
      iov = heap_iov.data();
    }
    int64_t entry = 0;
    int64_t wanted = length;
    if (stretched > 0) {
      iov[entry++] = {room.first, static_cast<size_t>(stretched)};
      wanted -= stretched;
    }
    for (int64_t i = 0; i < num_blocks; ++i) {
      ContiguousBuffer::Ptr cbuf =
          pool != nullptr ? pool->Get()
                          : std::make_shared<ContiguousBuffer>(page_size);
      if (cbuf == nullptr) break;
      const int64_t n = std::min(page_size, wanted);
      iov[entry++] = {cbuf->data(), static_cast<size_t>(n)};
      wanted -= n;
      Insert(size_, std::move(cbuf), 0, n);
    }
    if (entry == 0) {
      // No room at all: the pool refused its memory. Bytes read by the
      // passes before stay, as for a short read.
      if (read_some) return true;
      errno = ENOMEM;
      return false;
    }
    const int64_t pass_len = length - wanted;

    ssize_t ret;
    do {
      ret = file_offset < 0 ? readv(fd, iov, static_cast<int>(entry))
                            : preadv(fd, iov, static_cast<int>(entry),
                                     file_offset);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
      const int saved_errno = errno;
      Erase(size_before, size_ - size_before);
      errno = saved_errno;
      return false;
    }
    // Keep exactly the bytes read.
    Erase(size_before + ret, size_ - size_before - ret);
    if (ret < pass_len) return true;
    read_some = true;
    length -= ret;
    CHECK_GE(length, 0);
    if (file_offset >= 0) file_offset += ret;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Checksums

void ZeroCopyBuffer::Sha1Checksum(void* mem) const {
  Sha1::Ptr sha1 = Sha1::CreatePtr(1);
  sha1->Accumulate(std::vector<std::vector<iovec>>{GetIOVecArray()});
  sha1->FetchChecksum(mem);
}

std::string ZeroCopyBuffer::Sha1Checksum() const {
  std::string digest(Sha1::kSizeOfSha1Digest, '\0');
  Sha1Checksum(&digest[0]);
  return digest;
}

void ZeroCopyBuffer::Sha256Checksum(void* mem) const {
  OpenSSLApiWrapper* openssl_wrapper = OpenSSLApiWrapper::Singleton();
  SHA256_CTX sha256;
  CHECK(openssl_wrapper->SHA256_Init(&sha256));
  for (const iovec& iov : GetIOVecArray()) {
    CHECK(openssl_wrapper->SHA256_Update(&sha256, iov.iov_base, iov.iov_len));
  }
  CHECK(
      openssl_wrapper->SHA256_Final(static_cast<unsigned char*>(mem), &sha256));
}

std::string ZeroCopyBuffer::Sha256Checksum() const {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  Sha256Checksum(&digest[0]);
  return digest;
}

void ZeroCopyBuffer::MD5Checksum(void* mem) const {
  const std::string digest = MD5Checksum();
  memcpy(mem, digest.data(), digest.size());
}

std::string ZeroCopyBuffer::MD5Checksum() const {
  MD5 md5;
  md5.Accumulate(GetIOVecArray());
  return md5.Checksum(true /* finalize */);
}

uint32_t ZeroCopyBuffer::Adler32Checksum() const {
  Adler32 adler32;
  adler32.Accumulate(GetIOVecArray());
  return adler32.checksum();
}

// ---------------------------------------------------------------------------
// Compression

namespace {

// Feeds a buffer's regions to snappy in place.
class ZeroCopyBufferSnappySource : public snappy::Source {
 public:
  explicit ZeroCopyBufferSnappySource(const ZeroCopyBuffer& zcbuf)
      : zcbuf_iovec_(zcbuf.GetIOVecArray()),
        available_bytes_to_read_(zcbuf.size()) {}

  size_t Available() const override { return available_bytes_to_read_; }

  const char* Peek(size_t* len) override {
    if (iov_index_ >= static_cast<int64_t>(zcbuf_iovec_.size())) {
      *len = 0;
      return nullptr;
    }
    const iovec& iov = zcbuf_iovec_[iov_index_];
    *len = iov.iov_len - iov_offset_;
    return static_cast<const char*>(iov.iov_base) + iov_offset_;
  }

  void Skip(size_t n) override {
    available_bytes_to_read_ -= n;
    while (n > 0) {
      const size_t left = zcbuf_iovec_[iov_index_].iov_len - iov_offset_;
      const size_t step = std::min(left, n);
      iov_offset_ += step;
      n -= step;
      if (step == left) {
        ++iov_index_;
        iov_offset_ = 0;
      }
    }
  }

 private:
  const std::vector<iovec> zcbuf_iovec_;
  int64_t iov_index_ = 0;
  int64_t iov_offset_ = 0;
  int64_t available_bytes_to_read_;
};

// Lets snappy write straight into blocks of the destination buffer. Each
// block is appended whole when it is taken; what snappy did not fill is
// erased again before the next block, and by Finalize.
class ZeroCopyBufferSnappySink : public snappy::Sink {
 public:
  ZeroCopyBufferSnappySink(ZeroCopyBuffer* zcbuf, int64_t initial_size)
      : zcbuf_(zcbuf) {
    zcbuf_->Clear();
    CHECK_GT(initial_size, 0);
    AddBlock(std::max<int64_t>(initial_size, FLAGS_zero_copy_buffer_page_size));
  }

  void Append(const char* bytes, size_t n) override {
    if (bytes != WritePosition()) {
      MaybeExtendZCBuf(n);
      memcpy(WritePosition(), bytes, n);
    }
    latest_iovec_write_offset_ += n;
  }

  char* GetAppendBuffer(size_t length, char* /*scratch*/) override {
    MaybeExtendZCBuf(length);
    return WritePosition();
  }

  char* GetAppendBufferVariable(size_t min_size, size_t desired_size_hint,
                                char* /*scratch*/, size_t /*scratch_size*/,
                                size_t* allocated_size) override {
    const size_t size = std::max(min_size, desired_size_hint);
    MaybeExtendZCBuf(size);
    *allocated_size = size;
    return WritePosition();
  }

  // Trims the unused end; a positive `bytes_written` (compression's count)
  // must match what arrived.
  void Finalize(size_t bytes_written) {
    EraseZCBufUnusedTail();
    if (bytes_written > 0) {
      CHECK_EQ(static_cast<int64_t>(bytes_written), zcbuf_->size());
    }
  }

 private:
  char* WritePosition() const {
    return static_cast<char*>(latest_iovec_.iov_base) +
           latest_iovec_write_offset_;
  }

  void AddBlock(int64_t size) {
    auto cbuf = std::make_shared<ContiguousBuffer>(size);
    latest_iovec_ = {cbuf->data(), static_cast<size_t>(size)};
    latest_iovec_write_offset_ = 0;
    zcbuf_->Append(std::move(cbuf));
  }

  void MaybeExtendZCBuf(size_t n) {
    if (zcbuf_->size() > 0 &&
        latest_iovec_.iov_len - latest_iovec_write_offset_ >= n) {
      return;
    }
    EraseZCBufUnusedTail();
    AddBlock(std::max<int64_t>(n, FLAGS_zero_copy_buffer_page_size));
  }

  void EraseZCBufUnusedTail() {
    const int64_t unused = latest_iovec_.iov_len - latest_iovec_write_offset_;
    if (zcbuf_->size() > 0 && unused > 0) {
      zcbuf_->Erase(zcbuf_->size() - unused, unused);
      latest_iovec_.iov_len = latest_iovec_write_offset_;
    }
  }

  ZeroCopyBuffer* const zcbuf_;
  iovec latest_iovec_ = {nullptr, 0};
  int64_t latest_iovec_write_offset_ = 0;
};

// A valid snappy stream expands at most 64 / 3 times (a 64-byte copy in a
// 3-byte tag); a declared length beyond this is corrupt and is refused
// before anything of that size is allocated.
constexpr int64_t kSnappyMaxExpansion = 24;

// zlib output goes into blocks of the source size over 10 (compression) or
// over 5 (decompression), within these bounds.
constexpr int64_t kMinZlibChunk = 3;
constexpr int64_t kMaxZlibChunk = 1 << 20;

int64_t ZlibChunk(int64_t size) {
  return std::min(std::max(size, kMinZlibChunk), kMaxZlibChunk);
}

// zlib counts in 32-bit units: longer regions are fed in slices, and no
// output block is larger.
constexpr int64_t kMaxZlibSlice = 1 << 30;

// Output blocks for one zlib stream: the current block is handed to zlib
// and appended whole to the result when zlib fills it.
class ZlibOutput {
 public:
  ZlibOutput(z_stream* stream, ZeroCopyBuffer* result, int64_t first_size,
             int64_t chunk_size)
      : stream_(stream), result_(result), chunk_size_(chunk_size) {
    NewBlock(first_size);
  }

  bool Full() const { return stream_->avail_out == 0; }

  // Appends the full block and hands zlib a fresh one.
  void Flush() {
    result_->Append(std::move(block_));
    NewBlock(chunk_size_);
  }

  // Appends the used part of the last block.
  void Finish() {
    const int64_t used = block_->size() - stream_->avail_out;
    if (used > 0) result_->Insert(result_->size(), std::move(block_), 0, used);
  }

 private:
  void NewBlock(int64_t size) {
    block_ = std::make_shared<ContiguousBuffer>(size);
    stream_->next_out = reinterpret_cast<Bytef*>(block_->data());
    stream_->avail_out = static_cast<uInt>(size);
  }

  z_stream* const stream_;
  ZeroCopyBuffer* const result_;
  const int64_t chunk_size_;
  ContiguousBuffer::Ptr block_;
};

ZeroCopyBuffer::Ptr ZlibCompress(const ZeroCopyBuffer& source, int level) {
  auto result = std::make_shared<ZeroCopyBuffer>();
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  CHECK_EQ(deflateInit(&stream, level), Z_OK);
  const int64_t chunk = ZlibChunk(source.size() / 10);
  ZlibOutput output(&stream, result.get(), chunk, chunk);
  const std::vector<iovec> iov = source.GetIOVecArray();
  for (size_t i = 0; i < iov.size(); ++i) {
    const char* data = static_cast<const char*>(iov[i].iov_base);
    int64_t left = iov[i].iov_len;
    while (left > 0) {
      const int64_t n = std::min(left, kMaxZlibSlice);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      stream.avail_in = static_cast<uInt>(n);
      data += n;
      left -= n;
      const int flush =
          i + 1 == iov.size() && left == 0 ? Z_FINISH : Z_NO_FLUSH;
      for (;;) {
        const int err = deflate(&stream, flush);
        CHECK_NE(err, Z_STREAM_ERROR);
        if (!output.Full()) break;
        output.Flush();
      }
      CHECK_EQ(stream.avail_in, 0U);
    }
  }
  output.Finish();
  CHECK_EQ(deflateEnd(&stream), Z_OK);
  return result;
}

// Returns null, with an error logged, for input that is not one complete
// zlib stream.
ZeroCopyBuffer::Ptr ZlibUnCompress(const ZeroCopyBuffer& source) {
  auto result = std::make_shared<ZeroCopyBuffer>();
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  CHECK_EQ(inflateInit(&stream), Z_OK);
  ZlibOutput output(&stream, result.get(),
                    std::min(source.size(), kMaxZlibSlice),
                    ZlibChunk(source.size() / 5));
  int err = Z_OK;
  const char* error = nullptr;
  for (const iovec& iov : source.GetIOVecArray()) {
    const char* data = static_cast<const char*>(iov.iov_base);
    int64_t left = iov.iov_len;
    while (left > 0 && error == nullptr) {
      const int64_t n = std::min(left, kMaxZlibSlice);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      stream.avail_in = static_cast<uInt>(n);
      data += n;
      left -= n;
      for (;;) {
        err = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible (all input
        // used, or the output block full): not an error.
        if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR) {
          error = stream.msg != nullptr ? stream.msg : zError(err);
          break;
        }
        if (!output.Full()) break;
        output.Flush();
      }
      if (error == nullptr && stream.avail_in != 0) {
        error = "data after the end of the stream";
      }
    }
    if (error != nullptr) break;
  }
  if (error == nullptr && err != Z_STREAM_END) error = "truncated stream";
  CHECK_EQ(inflateEnd(&stream), Z_OK);
  if (error != nullptr) {
    FORK_SAFE_LOG(ERROR) << "Unable to uncompress zlib data of "
                         << source.size() << " bytes: " << error;
    return nullptr;
  }
  output.Finish();
  return result;
}

}  // namespace

ZeroCopyBuffer::Ptr ZeroCopyBuffer::Compress(CompressType type,
                                             int level) const {
  if (type != kSnappy && type != kGZip) {
    CHECK(0) << "Unknown compression type: " << type;
  }
  if (size_ == 0) return std::make_shared<ZeroCopyBuffer>();
  if (type == kGZip) return ZlibCompress(*this, level);

  // Snappy writes the length as a 32-bit varint and would silently record
  // a longer one cut short.
  if (size_ > std::numeric_limits<uint32_t>::max()) {
    FORK_SAFE_LOG(ERROR)
        << "Unable to compress " << size_
        << " bytes with snappy: more than its 32-bit length allows";
    return nullptr;
  }
  auto result = std::make_shared<ZeroCopyBuffer>();
  ZeroCopyBufferSnappySource source(*this);
  ZeroCopyBufferSnappySink sink(result.get(), size_ <= 3 ? 3 : size_ / 3);
  sink.Finalize(snappy::Compress(&source, &sink));
  return result;
}

ZeroCopyBuffer::Ptr ZeroCopyBuffer::UnCompress(CompressType type) const {
  if (type != kSnappy && type != kGZip) {
    CHECK(0) << "Unknown compression type: " << type;
  }
  if (size_ == 0) return std::make_shared<ZeroCopyBuffer>();
  if (type == kGZip) return ZlibUnCompress(*this);

  // The declared length decides how much snappy asks the sink for at once,
  // so it is checked against what the input could possibly hold first.
  uint32_t declared_len = 0;
  ZeroCopyBufferSnappySource probe(*this);
  if (!snappy::GetUncompressedLength(&probe, &declared_len) ||
      declared_len > kSnappyMaxExpansion * size_) {
    FORK_SAFE_LOG(ERROR) << "Unable to uncompress snappy data of " << size_
                         << " bytes: invalid uncompressed length";
    return nullptr;
  }
  auto result = std::make_shared<ZeroCopyBuffer>();
  ZeroCopyBufferSnappySource source(*this);
  ZeroCopyBufferSnappySink sink(result.get(), size_ * 3);
  if (!snappy::Uncompress(&source, &sink)) {
    FORK_SAFE_LOG(ERROR) << "Unable to uncompress snappy data of " << size_
                         << " bytes: corrupt input";
    return nullptr;
  }
  sink.Finalize(0);
  return result;
}

// ---------------------------------------------------------------------------
// Protobuf streams

ZeroCopyBuffer::ProtoParser::ProtoParser(const ZeroCopyBuffer* zcbuf,
                                         int64_t offset, int64_t length)
    : zcbuf_(zcbuf), ac_(zcbuf->MakeAccessor()), zcbuf_start_offset_(offset) {
  ac_->Seek(offset);
  // Cut at the buffer's end, so that no Skip can move the cursor beyond it.
  const int64_t to_end = zcbuf_->size() - offset;
  remaining_bytes_ = length < 0 || length > to_end ? to_end : length;
}

bool ZeroCopyBuffer::ProtoParser::Next(const void** data, int* size) {
  if (remaining_bytes_ == 0) return false;
  const Region& region = ac_->Peek();
  const int64_t n = std::min<int64_t>(
      {remaining_bytes_, region.second, std::numeric_limits<int>::max()});
  *data = region.first;
  *size = static_cast<int>(n);
  remaining_bytes_ -= n;
  ac_->Seek(ac_->Tell() + n);
  return true;
}

void ZeroCopyBuffer::ProtoParser::BackUp(int count) {
  CHECK_GE(count, 0);
  CHECK_LE(count, ByteCount());
  ac_->Seek(ac_->Tell() - count);
  remaining_bytes_ += count;
}

bool ZeroCopyBuffer::ProtoParser::Skip(int count) {
  if (count < 0) return false;
  const int64_t n = std::min<int64_t>(count, remaining_bytes_);
  ac_->Seek(ac_->Tell() + n);
  remaining_bytes_ -= n;
  return n == count;
}

int64_t ZeroCopyBuffer::ProtoParser::ByteCount() const {
  return ac_->Tell() - zcbuf_start_offset_;
}

ZeroCopyBuffer::ProtoSerializer::ProtoSerializer(ZeroCopyBuffer* zcbuf)
    : zcbuf_(zcbuf), initial_zcbuf_size_(zcbuf->size()) {}

bool ZeroCopyBuffer::ProtoSerializer::Next(void** data, int* size) {
  MutableRegion room = zcbuf_->Stretch(false /* at_start */);
  if (room.second > 0) {
    // protobuf counts in int: a larger room is handed out in part.
    const int64_t excess = room.second - std::numeric_limits<int>::max();
    if (excess > 0) {
      zcbuf_->Erase(zcbuf_->size() - excess, excess);
      room.second -= excess;
    }
    *data = room.first;
    *size = static_cast<int>(room.second);
    return true;
  }
  const int64_t page_size = FLAGS_zero_copy_buffer_page_size;
  auto cbuf = std::make_shared<ContiguousBuffer>(page_size);
  *data = cbuf->data();
  *size = static_cast<int>(page_size);
  zcbuf_->Append(std::move(cbuf));
  return true;
}

void ZeroCopyBuffer::ProtoSerializer::BackUp(int count) {
  CHECK_GE(count, 0);
  CHECK_LE(count, ByteCount());
  zcbuf_->Erase(zcbuf_->size() - count, count);
}

int64_t ZeroCopyBuffer::ProtoSerializer::ByteCount() const {
  return zcbuf_->size() - initial_zcbuf_size_;
}

ZeroCopyBuffer::ProtoParser::Ptr ZeroCopyBuffer::MakeProtoParser(
    int64_t offset, int64_t length) const {
  return std::make_shared<ProtoParser>(this, offset, length);
}

ZeroCopyBuffer::ProtoSerializer::Ptr ZeroCopyBuffer::MakeProtoSerializer() {
  return std::make_shared<ProtoSerializer>(this);
}

// ---------------------------------------------------------------------------
// XDR streams
//
// An XDR handle made here is a zeroed handle whose operations table is one
// of the two below and whose private pointer is the matching state object.
// The ONC RPC library's routines reach the buffer through the table.

namespace {

constexpr int64_t kXdrUnit = 4;

bool IsXdrAligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % kXdrUnit == 0;
}

// Padding after an opaque of `len` bytes.
int64_t XdrPadding(int64_t len) {
  return (kXdrUnit - len % kXdrUnit) % kXdrUnit;
}

class SerializerXDRState {
 public:
  static const XDR::xdr_ops xdr_ops_;

  explicit SerializerXDRState(ZeroCopyBuffer* zcbuf)
      : zcbuf_(zcbuf), initial_size_(zcbuf->size()) {}

  static SerializerXDRState* Get(XDR* xdrs) {
    return static_cast<SerializerXDRState*>(xdrs->x_private);
  }

  ZeroCopyBuffer* zcbuf() const { return zcbuf_; }

 private:
  static bool_t Unexpected() {
    LOG(FATAL) << "Unexpected function call during serialization";
    return FALSE;
  }
  static bool_t GetLong(XDR*, long*) { return Unexpected(); }
  static bool_t GetBytes(XDR*, char*, u_int) { return Unexpected(); }

  static bool_t PutLong(XDR* xdrs, const long* lp) {
    const uint32_t value = static_cast<uint32_t>(*lp);
    const unsigned char bytes[kXdrUnit] = {
        static_cast<unsigned char>(value >> 24),
        static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value)};
    Get(xdrs)->zcbuf_->Append(bytes, kXdrUnit);
    return TRUE;
  }

  static bool_t PutBytes(XDR* xdrs, const char* addr, u_int len) {
    Get(xdrs)->zcbuf_->Append(addr, len);
    return TRUE;
  }

  static u_int GetPos(XDR* xdrs) {
    const SerializerXDRState* state = Get(xdrs);
    return static_cast<u_int>(state->zcbuf_->size() - state->initial_size_);
  }

  // Moving back truncates what was encoded after the new position. The
  // position is never taken as negative, so nothing before the stream's
  // start can be erased.
  static bool_t SetPos(XDR* xdrs, u_int pos) {
    ZeroCopyBuffer* zcbuf = Get(xdrs)->zcbuf_;
    const int64_t target = Get(xdrs)->initial_size_ + pos;
    if (target > zcbuf->size()) return FALSE;
    zcbuf->Erase(target, zcbuf->size() - target);
    return TRUE;
  }

  // Room for `len` bytes to be written in place: the free tail of the last
  // block, when it is large enough and 4-byte aligned. Otherwise null, and
  // the library falls back to the put operations.
  static int32_t* Inline(XDR* xdrs, u_int len) {
    ZeroCopyBuffer* zcbuf = Get(xdrs)->zcbuf_;
    const ZeroCopyBuffer::MutableRegion room = zcbuf->Stretch(false);
    if (room.second > 0 && room.second >= len && IsXdrAligned(room.first)) {
      zcbuf->Erase(zcbuf->size() - (room.second - len), room.second - len);
      return reinterpret_cast<int32_t*>(room.first);
    }
    zcbuf->Erase(zcbuf->size() - room.second, room.second);
    return nullptr;
  }

  static void Destroy(XDR* xdrs) {
    delete Get(xdrs);
    delete xdrs;
  }

  static bool_t Control(XDR*, int, void*) { return FALSE; }

  ZeroCopyBuffer* const zcbuf_;
  const int64_t initial_size_;
};

const XDR::xdr_ops SerializerXDRState::xdr_ops_ = {GetLong,  PutLong, GetBytes,
                                                   PutBytes, GetPos,  SetPos,
                                                   Inline,   Destroy, Control};

class ParserXDRState {
 public:
  static const XDR::xdr_ops xdr_ops_;

  explicit ParserXDRState(const ZeroCopyBuffer* zcbuf)
      : zcbuf_(zcbuf), ac_(zcbuf->MakeAccessor()) {}

  static ParserXDRState* Get(XDR* xdrs) {
    return static_cast<ParserXDRState*>(xdrs->x_private);
  }

  const ZeroCopyBuffer* zcbuf() const { return zcbuf_; }
  ZeroCopyBuffer::Accessor* ac() const { return ac_.get(); }

 private:
  static bool_t Unexpected() {
    LOG(FATAL) << "Unexpected function call during parsing";
    return FALSE;
  }
  static bool_t PutLong(XDR*, const long*) { return Unexpected(); }
  static bool_t PutBytes(XDR*, const char*, u_int) { return Unexpected(); }

  // A big-endian 32-bit value, sign-extended to the long.
  static bool_t GetLong(XDR* xdrs, long* lp) {
    ZeroCopyBuffer::Accessor* ac = Get(xdrs)->ac();
    if (ac->Size() < kXdrUnit) return FALSE;
    std::string scratch;
    const unsigned char* p =
        reinterpret_cast<const unsigned char*>(ac->FetchData(4, &scratch));
    const uint32_t value = static_cast<uint32_t>(p[0]) << 24 |
                           static_cast<uint32_t>(p[1]) << 16 |
                           static_cast<uint32_t>(p[2]) << 8 | p[3];
    *lp = static_cast<int32_t>(value);
    ac->Seek(ac->Tell() + kXdrUnit);
    return TRUE;
  }

  static bool_t GetBytes(XDR* xdrs, char* addr, u_int len) {
    const ParserXDRState* state = Get(xdrs);
    ZeroCopyBuffer::Accessor* ac = state->ac();
    if (ac->Size() < len) return FALSE;
    state->zcbuf_->CopyToBuffer(addr, ac->Tell(), len);
    ac->Seek(ac->Tell() + len);
    return TRUE;
  }

  static u_int GetPos(XDR* xdrs) {
    return static_cast<u_int>(Get(xdrs)->ac()->Tell());
  }

  static bool_t SetPos(XDR* xdrs, u_int pos) {
    const ParserXDRState* state = Get(xdrs);
    if (pos > state->zcbuf_->size()) return FALSE;
    state->ac()->Seek(pos);
    return TRUE;
  }

  // The next `len` bytes in place, when they lie in one 4-byte aligned
  // region. The library only reads through the pointer.
  static int32_t* Inline(XDR* xdrs, u_int len) {
    ZeroCopyBuffer::Accessor* ac = Get(xdrs)->ac();
    const ZeroCopyBuffer::Region& region = ac->Peek();
    if (ac->Size() < len || region.second < len ||
        !IsXdrAligned(region.first)) {
      return nullptr;
    }
    const char* start = region.first;
    ac->Seek(ac->Tell() + len);
    return reinterpret_cast<int32_t*>(const_cast<char*>(start));
  }

  static void Destroy(XDR* xdrs) {
    delete Get(xdrs);
    delete xdrs;
  }

  static bool_t Control(XDR*, int, void*) { return FALSE; }

  const ZeroCopyBuffer* const zcbuf_;
  const ZeroCopyBuffer::Accessor::Ptr ac_;
};

const XDR::xdr_ops ParserXDRState::xdr_ops_ = {GetLong,  PutLong, GetBytes,
                                               PutBytes, GetPos,  SetPos,
                                               Inline,   Destroy, Control};

// The shared pointer's deleter: the table's destroy frees handle and state.
void XDRDestructor(XDR* xdrs) {
  if (xdrs->x_ops->x_destroy != nullptr) xdrs->x_ops->x_destroy(xdrs);
}

std::shared_ptr<XDR> MakeXDR(xdr_op op, const XDR::xdr_ops* ops, void* state) {
  XDR* xdrs = new XDR();
  xdrs->x_op = op;
  xdrs->x_ops = ops;
  xdrs->x_private = state;
  return std::shared_ptr<XDR>(xdrs, XDRDestructor);
}

}  // namespace

std::shared_ptr<XDR> ZeroCopyBuffer::MakeParserXDR() const {
  return MakeXDR(XDR_DECODE, &ParserXDRState::xdr_ops_,
                 new ParserXDRState(this));
}

std::shared_ptr<XDR> ZeroCopyBuffer::MakeSerializerXDR() {
  return MakeXDR(XDR_ENCODE, &SerializerXDRState::xdr_ops_,
                 new SerializerXDRState(this));
}

int32_t ZeroCopyBuffer::XDRZeroCopyBuffer(XDR* xdrs, ZeroCopyBuffer* zcbuf) {
  switch (xdrs->x_op) {
    case XDR_ENCODE: {
      if (xdrs->x_ops != &SerializerXDRState::xdr_ops_) {
        FORK_SAFE_LOG(ERROR)
            << "XDRZeroCopyBuffer: not a stream of MakeSerializerXDR";
        return FALSE;
      }
      // The length word has 32 bits; a longer buffer cannot be encoded.
      if (zcbuf->size() > std::numeric_limits<u_int>::max()) {
        FORK_SAFE_LOG(ERROR) << "XDRZeroCopyBuffer: opaque of " << zcbuf->size()
                             << " bytes is too long";
        return FALSE;
      }
      ZeroCopyBuffer* out = SerializerXDRState::Get(xdrs)->zcbuf();
      // The length word would land in the very bytes it counts.
      if (out == zcbuf) {
        FORK_SAFE_LOG(ERROR)
            << "XDRZeroCopyBuffer: cannot encode a buffer into itself";
        return FALSE;
      }
      u_int len = static_cast<u_int>(zcbuf->size());
      if (!xdr_u_int(xdrs, &len)) return FALSE;
      out->Append(*zcbuf);
      const int64_t padding = XdrPadding(len);
      if (padding > 0) out->Append(ZeroCopyBuffer(padding));
      return TRUE;
    }
    case XDR_DECODE: {
      if (xdrs->x_ops != &ParserXDRState::xdr_ops_) {
        FORK_SAFE_LOG(ERROR)
            << "XDRZeroCopyBuffer: not a stream of MakeParserXDR";
        return FALSE;
      }
      const ParserXDRState* state = ParserXDRState::Get(xdrs);
      // Replacing the contents of the buffer being read would leave the
      // stream's accessor on freed buckets.
      if (state->zcbuf() == zcbuf) {
        FORK_SAFE_LOG(ERROR)
            << "XDRZeroCopyBuffer: cannot decode into the buffer "
               "being parsed";
        return FALSE;
      }
      u_int len = 0;
      if (!xdr_u_int(xdrs, &len)) return FALSE;
      ZeroCopyBuffer::Accessor* ac = state->ac();
      const int64_t padded_len = len + XdrPadding(len);
      // Data and padding must both be there before the target is touched.
      if (ac->Size() < padded_len) return FALSE;
      const int64_t pos = ac->Tell();
      state->zcbuf()->MakeClone(zcbuf, pos, len);
      ac->Seek(pos + padded_len);
      return TRUE;
    }
    default:
      return TRUE;
  }
}

}  // namespace talvenor
