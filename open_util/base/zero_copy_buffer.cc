#include "open_util/base/zero_copy_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

#include "glog/logging.h"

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
  LOG(ERROR) << "Invalid value for --" << flagname << ": " << value
             << " (allowed: " << kMinPageSize << " to " << kMaxPageSize << ")";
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

}  // namespace talvenor
