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
// Beyond editing, a buffer offers a read cursor (Accessor), scatter/gather
// transfer to and from file descriptors, whole-buffer checksums and
// compression, protobuf input and output streams over its bytes, and XDR
// streams of the system's ONC RPC library that read or append it.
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
#include "google/protobuf/io/zero_copy_stream.h"
#include "open_util/base/buffer_pool.h"
#include "open_util/base/contiguous_buffer.h"

// Size of every block the buffer allocates on its own, read anew at each
// allocation. Refused outside [64, 1 GiB].
DECLARE_int32(zero_copy_buffer_page_size);

// The XDR stream handle of the ONC RPC library (libtirpc's <rpc/xdr.h>),
// declared here so that includers of this header do not take in the macros
// of the library's headers.
struct __rpc_xdr;
typedef struct __rpc_xdr XDR;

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

  enum CompressType { kSnappy = 0, kGZip = 1 };

  // A read cursor over a buffer. It hands out the buffer's bytes in place,
  // one region at a time, and copies only when a requested run crosses a
  // region boundary. The buffer must outlive the cursor and must not be
  // edited while the cursor is in use (the cursor keeps a position inside
  // the bucket list and holds no reference to the blocks). One thread at a
  // time; several cursors may read one unchanging buffer from different
  // threads. Reading beyond the end is fatal.
  class Accessor {
   public:
    typedef std::shared_ptr<Accessor> Ptr;

    // A cursor at offset 0.
    explicit Accessor(const ZeroCopyBuffer* zcbuf);

    // The cursor position, 0 to the buffer's size.
    int64_t Tell() const { return zcbuf_offset_; }

    // The bytes from the cursor to the end of its region, in place;
    // (nullptr, 0) at the end of the buffer.
    const Region& Peek() const { return offset_region_; }

    // Moves the cursor to the start of the next region and returns that
    // whole region; at the last region moves to the end and returns
    // (nullptr, 0).
    const Region& PeekNext();

    // Moves the cursor to `new_offset` (0 to the buffer's size). Nearby
    // moves cost a constant; others walk from the nearest of the front, the
    // back and the current bucket.
    void Seek(int64_t new_offset);

    // The next `count` bytes, without moving the cursor: a pointer into the
    // block when they lie in the current region (`scratch` untouched),
    // otherwise they are gathered into `scratch` and its data is returned.
    // nullptr for count 0. The bytes must exist (fatal otherwise).
    const char* FetchData(int64_t count, std::string* scratch) const;

    // A copy of the next `count` bytes; a negative count means up to the
    // end. The cursor does not move.
    std::string FetchString(int64_t count) const;

    // True when the bytes at the cursor begin with the given bytes (a
    // prefix test; length 0 is always true). The forms over pieces compare
    // with the pieces' concatenation.
    bool Compare(const void* data, int64_t len) const;
    bool Compare(const std::string& data) const;
    bool Compare(const iovec* iov, int64_t iovcnt) const;
    bool Compare(const std::vector<iovec>& iov) const;

    // True when the buffer's bytes at the cursor, over the given length,
    // sort before the given bytes (as unsigned bytes), or run out first.
    bool IsLess(const void* data, int64_t len) const;
    bool IsLess(const std::string& data) const;
    bool IsLess(const iovec* iov, int64_t iovcnt) const;
    bool IsLess(const std::vector<iovec>& iov) const;

    // Distance from the cursor to the first occurrence of the bytes, or -1.
    // An empty pattern is found at distance 0 (except at the end).
    int64_t Find(const void* data, int64_t len) const;
    int64_t Find(const std::string& data) const;

    // Makes `other` a copy of this cursor: same buffer and position.
    void MakeClone(Accessor* other) const;
    // A new cursor at the same position.
    Ptr MakeClone() const;

    // The number of bytes from the cursor to the end of the buffer.
    int64_t Size() const;

   private:
    Accessor(const Accessor&) = delete;
    Accessor& operator=(const Accessor&) = delete;

    // Recomputes offset_region_ after a move.
    void ComputeOffsetRegion();

    // Compares `len` bytes of `data` with the buffer's bytes from byte
    // `*skip` of bucket `*liter` on: 0 when equal, otherwise 1 or -1 as
    // memcmp (-1 as well when the buffer ends first or `len` is negative).
    // When equal, (*liter, *skip) is moved past the compared bytes.
    int CompareInternal(BucketList::const_iterator* liter, int64_t* skip,
                        const char* data, int64_t len) const;
    // The same over the concatenation of the pieces.
    int CompareInternal(const iovec* iov, int64_t iovcnt) const;

    const ZeroCopyBuffer* zcbuf_;
    int64_t zcbuf_offset_ = 0;
    Region offset_region_{nullptr, 0};
    BucketList::const_iterator bucket_list_iter_;
    int64_t trailing_size_ = 0;
  };

  // A protobuf input stream over bytes [offset, offset + length) of a
  // buffer. Each Next hands out the rest of one region in place. Made by
  // MakeProtoParser; must not outlive the buffer, which must not change
  // while the stream is in use.
  class ProtoParser : public google::protobuf::io::ZeroCopyInputStream {
   public:
    typedef std::shared_ptr<ProtoParser> Ptr;

    // `offset` must lie within the buffer (fatal otherwise). A negative
    // `length`, or one reaching beyond the buffer, means up to the end.
    ProtoParser(const ZeroCopyBuffer* zcbuf, int64_t offset, int64_t length);

    bool Next(const void** data, int* size) override;
    // Gives back the last `count` bytes handed out; they come out again.
    void BackUp(int count) override;
    // True when `count` (>= 0) bytes were skipped; false, at the end of the
    // range, when fewer remained (or for a negative count, which moves
    // nothing).
    bool Skip(int count) override;
    int64_t ByteCount() const override;

   private:
    ProtoParser(const ProtoParser&) = delete;
    ProtoParser& operator=(const ProtoParser&) = delete;

    const ZeroCopyBuffer* zcbuf_;
    Accessor::Ptr ac_;
    int64_t remaining_bytes_;
    const int64_t zcbuf_start_offset_;
  };

  // A protobuf output stream that appends to a buffer. Next hands out the
  // free tail of the buffer's last (unshared) block, or a new page; BackUp
  // trims the end. Made by MakeProtoSerializer; while it is in use the
  // buffer grows only through it.
  class ProtoSerializer : public google::protobuf::io::ZeroCopyOutputStream {
   public:
    typedef std::shared_ptr<ProtoSerializer> Ptr;

    explicit ProtoSerializer(ZeroCopyBuffer* zcbuf);

    bool Next(void** data, int* size) override;
    void BackUp(int count) override;
    int64_t ByteCount() const override;

   private:
    ProtoSerializer(const ProtoSerializer&) = delete;
    ProtoSerializer& operator=(const ProtoSerializer&) = delete;

    ZeroCopyBuffer* zcbuf_;
    const int64_t initial_zcbuf_size_;
  };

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
  // Appends all of `zcbuf` (another buffer: fatal when it is this one) by
  // sharing its blocks, as Append does, except that when its first region
  // continues this buffer's last region in the same block (it begins where
  // that region ends), the last bucket grows over it instead of a new
  // bucket being added. Pieces cut one after another from one block, as
  // they arrive, thus stay one bucket.
  void AppendJoined(const ZeroCopyBuffer& zcbuf);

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

  // The bytes of the blocks that hold [zcbuf_offset, zcbuf_offset + len)
  // (`len` >= 0, the range inside the buffer): the memory that sharing the
  // range keeps alive. A block under consecutive buckets counts once; 0
  // for an empty range.
  int64_t BlockBytesUnder(int64_t zcbuf_offset, int64_t len) const;

  // Grows the first (`at_start`) or last bucket over all the free room of
  // its block, when that block is unshared, and returns the bytes newly
  // covered, which are now part of the buffer with whatever bytes the block
  // holds: the caller fills them and erases what it does not use. Returns
  // (nullptr, 0) when there is no such room.
  MutableRegion Stretch(bool at_start);

  // ---- Reading and I/O ----

  // A new cursor at offset 0.
  Accessor::Ptr MakeAccessor() const;

  // Writes the whole buffer to `fd` straight from the blocks (writev, up to
  // 1024 regions per call), at `file_offset` or, when it is negative, at the
  // descriptor's position. Returns (true, size) when all is written;
  // (false, bytes written so far) on a failure other than EINTR, with errno
  // as the system call left it (EAGAIN when a non-blocking descriptor is
  // full). The buffer is not changed: a caller resuming later erases the
  // bytes already written first.
  std::pair<bool, int64_t> WriteToDescriptor(int fd, int64_t file_offset) const;

  // The same for a connected socket, at its stream position, through
  // sendmsg with MSG_NOSIGNAL: a peer that has gone gives (false, bytes
  // written so far) with errno EPIPE instead of raising SIGPIPE, whatever
  // the process's SIGPIPE disposition.
  std::pair<bool, int64_t> WriteToSocket(int sock) const;

  // Appends up to `length` bytes read from `fd` straight into blocks: first
  // the free tail of the last block, then new pages (readv, up to 1024
  // regions per call), from `file_offset` or, when it is negative, from
  // the descriptor's position. A short read (end of file, an empty
  // non-blocking socket) is success; the caller learns how much arrived
  // from size(). On a failure other than EINTR returns false with errno
  // set; what earlier calls of the same read appended stays.
  bool ReadFromDescriptor(int fd, int64_t length, int64_t file_offset);

  // The same, with the new blocks taken from `pool` (non-null) instead of
  // fresh pages: a reader that reads into the same blocks again once their
  // bytes are consumed. When the pool refuses a block (the system refused
  // its memory) it reads into what it has; with no room at all it returns
  // false with errno ENOMEM.
  bool ReadFromDescriptor(int fd, int64_t length, int64_t file_offset,
                          BufferPool* pool);

  // Digests of the contents, written to caller memory (20, 32, 16 bytes)
  // or returned as strings of raw bytes.
  void Sha1Checksum(void* mem) const;
  std::string Sha1Checksum() const;
  void Sha256Checksum(void* mem) const;
  std::string Sha256Checksum() const;
  void MD5Checksum(void* mem) const;
  std::string MD5Checksum() const;
  uint32_t Adler32Checksum() const;

  // A new buffer with the contents compressed by snappy or zlib (zlib
  // format, at `level`, which only zlib uses; Z_DEFAULT_COMPRESSION is
  // zlib's default). This buffer is not changed. Snappy records the length
  // in 32 bits: for contents of 4 GiB or more it gives nullptr, with an
  // error logged.
  Ptr Compress(CompressType type, int level) const;

  // A new buffer with the contents decompressed; nullptr, with an error
  // logged, when the contents are not a complete, valid stream of that
  // type (corrupt, truncated, or declaring an impossible length).
  Ptr UnCompress(CompressType type) const;

  // ---- Protobuf and XDR streams ----

  // A protobuf input stream over [offset, offset + length); a negative
  // length means up to the end.
  ProtoParser::Ptr MakeProtoParser(int64_t offset = 0,
                                   int64_t length = -1) const;

  // A protobuf output stream that appends to this buffer.
  ProtoSerializer::Ptr MakeProtoSerializer();

  // An XDR decoding stream of the ONC RPC library that reads this buffer
  // from offset 0 (the buffer must outlive it and not change), and an
  // encoding stream that appends to it. Either is freed with its last
  // shared pointer. Running out of bytes makes a decode fail; a put on a
  // decoding stream or a get on an encoding one is fatal.
  std::shared_ptr<XDR> MakeParserXDR() const;
  std::shared_ptr<XDR> MakeSerializerXDR();

  // XDR routine for a variable-length opaque held in a buffer: a 4-byte
  // length, the bytes, zero padding to a multiple of 4. Encoding appends
  // `zcbuf`'s blocks by reference; decoding replaces `zcbuf`'s contents
  // with a sharing clone of the received bytes. A truncated opaque (data
  // or padding) fails and leaves `zcbuf` untouched, and so does a `zcbuf`
  // that is the stream's own buffer (before anything is read or written).
  // Works only on streams made by MakeParserXDR and MakeSerializerXDR; pass
  // it to the library as
  // reinterpret_cast<xdrproc_t>(&ZeroCopyBuffer::XDRZeroCopyBuffer). The
  // result is the library's bool_t (an int32_t): TRUE or FALSE.
  static int32_t XDRZeroCopyBuffer(XDR* xdrs, ZeroCopyBuffer* zcbuf);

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
