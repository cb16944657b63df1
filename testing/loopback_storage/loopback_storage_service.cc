/*
 * Serves a storage RPC interface from a directory tree on local disk, with fault injection around
 * every call. Most methods go through Serve, which numbers the call with the fault injector on
 * arrival and runs it on `runner_`; Read and Write instead parse their raw request bytes
 * themselves before doing the same. ServeBegunCall then applies the call's fault rule around a
 * per-method body chosen by BodyOf, and ServeGrpc records the outcome with the injector. The
 * bodies decode handles (the prefix plus a joined path) and work through directory and file
 * descriptors opened from `root_`. Calls share several pieces of state: byte counters, a chunk
 * store that lets hashes-first writes reuse data sent earlier, per-file write locks, and
 * `create_mu_`, which serializes creates, removals and renames together with their create
 * verifiers.
 */
#include "testing/loopback_storage/loopback_storage_service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "glog/logging.h"
#include "open_util/base/sha1.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"
#include "grpcpp/impl/codegen/proto_utils.h"
#include "grpcpp/support/proto_buffer_reader.h"
#include "grpcpp/support/slice.h"
#include "open_util/base/sha1_streams.h"
#include "testing/loopback_storage/grpc_write_request.h"

namespace talvenor {
namespace loopback_storage {

namespace {

using bridge::ErrorProto;
using bridge::ddw_portal::stub::CloneDirectoryArg;
using bridge::ddw_portal::stub::CloneDirectoryResult;
using bridge::ddw_portal::stub::CreateFileOrDirArg;
using bridge::ddw_portal::stub::CreateFileOrDirResult;
using bridge::ddw_portal::stub::GetFileSizeArg;
using bridge::ddw_portal::stub::GetFileSizeResult;
using bridge::ddw_portal::stub::LookupFileHandleArg;
using bridge::ddw_portal::stub::LookupFileHandleResult;
using bridge::ddw_portal::stub::ReadArg;
using bridge::ddw_portal::stub::ReadDirArg;
using bridge::ddw_portal::stub::ReadDirResult;
using bridge::ddw_portal::stub::ReadDirResult_EntryMetadata;
using bridge::ddw_portal::stub::ReadResult;
using bridge::ddw_portal::stub::RemoveFileArg;
using bridge::ddw_portal::stub::RemoveFileResult;
using bridge::ddw_portal::stub::RenameArg;
using bridge::ddw_portal::stub::RenameResult;
using bridge::ddw_portal::stub::SetFileSizeArg;
using bridge::ddw_portal::stub::SetFileSizeResult;
using bridge::ddw_portal::stub::WriteArg;
using bridge::ddw_portal::stub::WriteResult;
using bridge::snap_fs::RangeInfo;
using storage::FileDescriptor;

// A handle is this prefix followed by StorageRoot::Join of the path components; DecodeHandle
// rejects any string without it, or with nothing after it.
constexpr char kHandlePrefix[] = "lbs1:";
// Files never grow beyond this; keeps offsets far from int64 overflow.
constexpr int64_t kMaxFileBytes = int64_t{1} << 40;
// Caps one ReadDir page no matter how large the requested max_entries is.
constexpr int kMaxReadDirPage = 10000;

// A listing cookie: the position of the next entry in the low bits, a mark
// of the entry before it above them (kept positive).
constexpr int kCookieMarkShift = 31;
// Example: a cookie for position 5 whose previous entry has mark M is (M << 31) | 5. Masking with
// this gives back 5, and shifting right by 31 gives back M. A 31-bit mark keeps the whole cookie
// below 2^62, so it stays positive.
constexpr int64_t kCookiePositionMask = (int64_t{1} << kCookieMarkShift) - 1;

// The mark of an entry's name in a cookie: 31 bits of its FNV-1a hash, the
// same in every run of the service.
int64_t CookieMark(const std::string& name) {
  // These are the 32-bit FNV-1a offset basis and prime. The multiplication wraps modulo 2^32
  // because `hash` is unsigned.
  uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  }
  // Dropping the top bit keeps the mark non-negative, which is what keeps cookies positive.
  return static_cast<int64_t>(hash & 0x7fffffffu);
}
// CopyTree fails with kInvalid once recursion passes this depth. Each level keeps two directory
// descriptors open.
constexpr int kMaxCloneDepth = 64;
// 1 MiB. This is the step size when copying files and also the size of the shared zero buffer.
constexpr int64_t kCopyBufferBytes = 1 << 20;
// Values of create_type. An unchecked create accepts an existing entity of the same kind. A
// guarded create fails on any existing one. An exclusive create accepts an existing one only when
// its saved verifier matches. DoCreate rejects values above 2.
constexpr int kCreateUnchecked = 0;
constexpr int kCreateGuarded = 1;
constexpr int kCreateExclusive = 2;

FsStatus Invalid(const std::string& detail) {
  return FsStatus::Error(ErrorProto::kInvalid, detail);
}

FsStatus NoViewChange(const std::string& what) {
  return FsStatus::Error(ErrorProto::kPermissionDenied,
                         what + ": views are made by the service's owner");
}

// The zero bytes that zero ranges are written from.
const std::string& ZeroBytes() {
  // Allocated once and never freed, so it stays valid during static destruction. Initialization of
  // a function-local static is thread-safe.
  static const std::string* const kZeros = new std::string(kCopyBufferBytes, 0);
  return *kZeros;
}

// pwrite of the whole buffer; EINTR and short writes are continued.
FsStatus WriteAll(int fd, const char* data, int64_t size, int64_t offset) {
  // A pwrite may write fewer bytes than asked, so the loop repeats until `size` reaches zero.
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0) {
      // Interrupted before writing anything: retry with the same arguments.
      if (errno == EINTR) continue;
      return FsStatus::FromErrno(errno, "pwrite");
    }
    // Advance past what was written; a short write goes on with the rest at the next offset.
    data += n;
    size -= n;
    offset += n;
  }
  return FsStatus::Ok();
}

// Writes pieces of a file with as few system calls as their places allow:
// pieces that follow one another in the file are gathered and go out
// together in one pwritev (a block's ranges usually do), holding the
// file's write lock from `locks` (`st` is the file's). EINTR and short
// writes are continued.
class GatheredWriter {
 public:
  // The queue holds one run of pieces covering file bytes [start_, end_) with no gaps. Queued
  // memory must stay alive until Flush, and nothing is written unless Flush is called, because
  // destruction drops the queue unwritten. The write lock is taken only inside Flush.
  GatheredWriter(int fd, const struct stat& st, FileWriteLocks* locks)
      : fd_(fd), st_(st), locks_(locks) {}

  // Queues `length` bytes at `data` for file offset `offset`; sends what
  // is queued first when the piece does not continue it.
  FsStatus Add(const char* data, int64_t length, int64_t offset) {
    // Example: with 0..4096 queued, a piece at 8192 does not continue the run (end_ is 4096), so
    // the run is sent first and a new run starts at 8192.
    if (!pieces_.empty() && offset != end_) {
      FsStatus status = Flush();
      if (!status.ok()) return status;
    }
    // Starting a fresh run, so the run's bounds begin at this piece.
    if (pieces_.empty()) start_ = end_ = offset;
    // The cast is needed because iovec's iov_base is non-const; pwritev only reads through it.
    pieces_.push_back({const_cast<char*>(data), static_cast<size_t>(length)});
    end_ += length;
    return FsStatus::Ok();
  }

  // Queues bytes [from, from + length) of `bytes` for file offset
  // `offset`, piece by piece of the memory that holds them.
  FsStatus Add(const SharedBytes& bytes, int64_t from, int64_t length,
               int64_t offset) {
    // Reused across calls, so its capacity is kept and it does not reallocate for every
    // SharedBytes.
    scratch_.clear();
    bytes.AppendPieces(from, length, &scratch_);
    for (const iovec& piece : scratch_) {
      FsStatus status = Add(static_cast<const char*>(piece.iov_base),
                            piece.iov_len, offset);
      if (!status.ok()) return status;
      // Each piece starts where the last one ended, so all pieces of one SharedBytes join the same
      // run.
      offset += piece.iov_len;
    }
    return FsStatus::Ok();
  }

  // Queues `length` zero bytes at `offset`.
  FsStatus AddZeros(int64_t length, int64_t offset) {
    // Every zero piece points into the one shared 1 MiB buffer. Example: 2.5 MiB of zeros at
    // offset 0 becomes pieces of 1 MiB, 1 MiB and 0.5 MiB at offsets 0, 1 MiB and 2 MiB.
    const std::string& zeros = ZeroBytes();
    while (length > 0) {
      const int64_t n = std::min<int64_t>(length, zeros.size());
      FsStatus status = Add(zeros.data(), n, offset);
      if (!status.ok()) return status;
      length -= n;
      offset += n;
    }
    return FsStatus::Ok();
  }

  // Sends everything queued.
  FsStatus Flush() {
    if (pieces_.empty()) return FsStatus::Ok();
    // The file's write lock, looked up by its stat in `locks_`, is held for the rest of Flush and
    // so covers every pwritev of the run.
    FileWriteLocks::Hold hold(locks_, st_);
    size_t first = 0;
    int64_t offset = start_;
    while (first < pieces_.size()) {
      // A single pwritev accepts at most IOV_MAX vectors, so a long run goes out in batches.
      const int count =
          static_cast<int>(std::min<size_t>(pieces_.size() - first, IOV_MAX));
      // `offset` always stays the file offset of the first unsent byte of pieces_[first].
      const ssize_t n = pwritev(fd_, &pieces_[first], count, offset);
      if (n < 0) {
        // Retry the same batch: `first` and `offset` have not moved.
        if (errno == EINTR) continue;
        // The queue is dropped on failure, so a later Flush does not resend pieces of a failed
        // run.
        pieces_.clear();
        return FsStatus::FromErrno(errno, "pwritev");
      }
      offset += n;
      // Step over what went out; a piece written in part keeps its rest.
      size_t done = n;
      // Example: pieces of 4, 4 and 4 bytes and n = 6. The first piece is consumed (done becomes
      // 2), and the second is then advanced by 2 bytes to a length of 2.
      while (first < pieces_.size() && done >= pieces_[first].iov_len) {
        done -= pieces_[first].iov_len;
        ++first;
      }
      // This only happens when a piece was written in part; `first` is still in range because
      // pwritev never reports more than it was given.
      if (done > 0) {
        pieces_[first].iov_base = static_cast<char*>(pieces_[first].iov_base) + done;
        pieces_[first].iov_len -= done;
      }
    }
    pieces_.clear();
    return FsStatus::Ok();
  }

 private:
  // A copy of the file's stat, used as the key for the write lock.
  const int fd_;
  const struct stat st_;
  FileWriteLocks* const locks_;
  // The queued run, in file order, with no gaps between pieces.
  std::vector<iovec> pieces_;
  // The pieces of the SharedBytes being added.
  std::vector<iovec> scratch_;
  // File offsets of the first queued byte and just past the last.
  int64_t start_ = 0;
  int64_t end_ = 0;
};

// pread until `size` bytes or the end of the file. Bytes *out already
// holds are overwritten, not zeroed first.
FsStatus ReadAll(int fd, int64_t size, int64_t offset, std::string* out) {
  // Growing the string zero-fills only the new bytes; bytes up to the old size keep their contents
  // until pread overwrites them.
  out->resize(size);
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, &(*out)[done], size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsStatus::FromErrno(errno, "pread");
    }
    // pread returns 0 at end of file, so the result is short. Example: asking 100 bytes where 40
    // remain yields 40.
    if (n == 0) break;
    done += n;
  }
  // Shrinks the string to what was read, so a caller can detect end of file from its size.
  out->resize(done);
  return FsStatus::Ok();
}

// The file bytes a range covers. Without range_len, the range covers the whole chunk.
int64_t RangeLength(const RangeInfo& range) {
  return range.has_range_len() ? range.range_len() : range.chunk_len();
}

// Nanoseconds are truncated. Example: 2 s and 1500 ns give 2000001 microseconds.
int64_t TimespecUsecs(const struct timespec& ts) {
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Anything that is not a regular file, directory or symlink (a FIFO, socket or device) reports
// kOther.
ReadDirResult_EntryMetadata::Type EntryType(mode_t mode) {
  if (S_ISREG(mode)) return ReadDirResult_EntryMetadata::kFile;
  if (S_ISDIR(mode)) return ReadDirResult_EntryMetadata::kDirectory;
  if (S_ISLNK(mode)) return ReadDirResult_EntryMetadata::kSymLink;
  return ReadDirResult_EntryMetadata::kOther;
}

// True when `inner` equals `outer` or lies below it.
bool IsWithin(const PathComponents& inner, const PathComponents& outer) {
  // The comparison is by component, so {"a","bc"} is not within {"a","b"}. {"a","b","c"} is within
  // {"a","b"}, while {"a"} is not, because it is shorter.
  return inner.size() >= outer.size() &&
         std::equal(outer.begin(), outer.end(), inner.begin());
}

// Copies the regular file `name` from one directory to another.
FsStatus CopyFile(int src_dir, int dst_dir, const std::string& name,
                  mode_t mode) {
  // O_NOFOLLOW makes the open fail if the name is now a symlink. O_NONBLOCK keeps the open from
  // waiting if the name is now a FIFO.
  const int src_raw =
      openat(src_dir, name.c_str(),
             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (src_raw < 0) return FsStatus::FromErrno(errno, name);
  FileDescriptor::Ptr src = FileDescriptor::Create(src_raw);
  const int dst_raw =
      openat(dst_dir, name.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (dst_raw < 0) return FsStatus::FromErrno(errno, name);
  FileDescriptor::Ptr dst = FileDescriptor::Create(dst_raw);
  std::string buffer;
  int64_t offset = 0;
  // Each step reads up to 1 MiB and writes it at the same offset it was read from; `buffer` is
  // reused between steps.
  while (true) {
    FsStatus status = ReadAll(src->fd(), kCopyBufferBytes, offset, &buffer);
    if (!status.ok()) return status;
    // An empty read means the whole source has been copied.
    if (buffer.empty()) return FsStatus::Ok();
    status = WriteAll(dst->fd(), buffer.data(), buffer.size(), offset);
    if (!status.ok()) return status;
    offset += buffer.size();
  }
}

// Copies the contents of one directory into another, recursively.
FsStatus CopyTree(int src_dir, int dst_dir, int depth) {
  // Fails before listing anything at this level.
  if (depth > kMaxCloneDepth) return Invalid("directory tree too deep");
  std::vector<std::string> names;
  FsStatus status = StorageRoot::ListDirectory(src_dir, &names);
  if (!status.ok()) return status;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // Removed while copying.
      return FsStatus::FromErrno(errno, name);
    }
    // Only permission bits are kept, so setuid, setgid and sticky bits are dropped. The owner is
    // always given read and write on files and full access on directories.
    const mode_t mode = st.st_mode & 0777;
    if (S_ISREG(st.st_mode)) {
      status = CopyFile(src_dir, dst_dir, name, mode | 0600);
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdirat(dst_dir, name.c_str(), mode | 0700) != 0) {
        return FsStatus::FromErrno(errno, name);
      }
      // The new directory and its source are reopened by name so that the recursion works on
      // descriptors.
      const int sub_src = openat(
          src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_src < 0) return FsStatus::FromErrno(errno, name);
      FileDescriptor::Ptr src_fd = FileDescriptor::Create(sub_src);
      const int sub_dst = openat(
          dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_dst < 0) return FsStatus::FromErrno(errno, name);
      FileDescriptor::Ptr dst_fd = FileDescriptor::Create(sub_dst);
      // The result is checked after the branches. For links and special files, `status` still
      // holds the earlier OK value.
      status = CopyTree(src_fd->fd(), dst_fd->fd(), depth + 1);
    }
    // Links and special files are not copied.
    if (!status.ok()) return status;
  }
  return FsStatus::Ok();
}

}  // namespace

// Messages of gRPC's Read calls, kept for later calls instead of freed: a
// result's data buffer keeps its capacity when the message is cleared, so
// the next read of about the same size lands in memory already allocated
// and touched. A reply's data goes to gRPC as a slice of that buffer, which
// gives the messages back when gRPC is done with it. The pool keeps as
// many messages as were in flight at once (every channel's pending reads:
// a smaller cap would make the reads beyond it allocate, zero and fault
// fresh buffers on every call, so that each byte costs more the more
// channels read), at most kMaxKeptReadMessages with kMaxKeptReadBytes of
// buffers in all, none above
// kMaxKeptReadBuffer bytes (a test's one 64 MiB read does not pin 64 MiB).
class ReadMessagePool {
 public:
  // Limits checked by GiveBack under `mu_`; a message that would exceed any of them is deleted
  // instead of kept.
  static constexpr size_t kMaxKeptReadMessages = 4096;
  static constexpr size_t kMaxKeptReadBytes = size_t{512} << 20;
  static constexpr size_t kMaxKeptReadBuffer = size_t{8} << 20;

  // One Read call's parsed request and reply, plus the pool that owns them. Take sets `pool`, so
  // that the static Release callback can return the messages.
  struct Messages {
    ReadArg arg;
    ReadResult result;
    ReadMessagePool* pool;
    // The last reply's data bytes, length and all, between calls. Seeded
    // into `result` before a read (Seed), so that a read of up to that many
    // bytes fills them without zeroing them first: every way through a call
    // then overwrites them (a read) or clears the result (a failure, a
    // fault).
    std::string spare;
  };

  // Run before each read. A given-back result has empty data, so this moves the previous reply's
  // bytes into it and leaves `spare` empty. Example: after a 1 MiB reply, the next read of at most
  // 1 MiB resizes downward and zero-fills nothing.
  static void Seed(Messages* messages) {
    messages->result.mutable_data()->swap(messages->spare);
  }

  // Deletes only the messages kept in `free_`.
  ~ReadMessagePool() {
    for (Messages* messages : free_) delete messages;
  }

  // Returns the message given back most recently. Removing it subtracts its capacity, so
  // `kept_bytes_` stays equal to the sum of the spare capacities in `free_`.
  Messages* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Messages* messages = free_.back();
        free_.pop_back();
        kept_bytes_ -= messages->spare.capacity();
        return messages;
      }
    }
    Messages* messages = new Messages;
    messages->pool = this;
    // Allocation happens outside the lock. The counter is only a statistic, so relaxed ordering is
    // enough.
    made_.fetch_add(1, std::memory_order_relaxed);
    return messages;
  }

  // The messages Take has made so far.
  int64_t made() const { return made_.load(std::memory_order_relaxed); }

  // Clears the request and moves the reply's data into `spare` before clearing the reply, so the
  // buffer's length and capacity survive into the next Seed.
  void GiveBack(Messages* messages) {
    messages->arg.Clear();
    messages->spare.swap(*messages->result.mutable_data());
    messages->result.Clear();
    const size_t bytes = messages->spare.capacity();
    // A buffer above the size cap is deleted without taking the lock. Example: a 16 MiB capacity
    // is never kept.
    if (bytes <= kMaxKeptReadBuffer) {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kMaxKeptReadMessages &&
          kept_bytes_ + bytes <= kMaxKeptReadBytes) {
        free_.push_back(messages);
        kept_bytes_ += bytes;
        return;
      }
    }
    delete messages;
  }

  // `messages->result` as the bytes of a reply: the fields before the data
  // serialized, then the data's tag and length, then the data itself as a
  // slice that gives `messages` back when gRPC drops it. Takes `messages`.
  static grpc::ByteBuffer Encode(Messages* messages) {
    // Example: for 300 data bytes, the head is the other fields, then the data field's tag, then
    // the varint length 300 as the two bytes 0xAC 0x02. The slice that follows holds the 300 bytes
    // themselves.
    ReadResult& result = messages->result;
    const bool has_data = result.has_data();
    std::string data;
    // Swapping the data out and clearing the field keeps the serializer from writing it, so only
    // the fields before it go into `head`.
    data.swap(*result.mutable_data());
    result.clear_data();
    // Data is the last field, so this is the order a serializer writes.
    std::string head = result.SerializePartialAsString();
    // The tag and length are written by hand, so the data bytes can follow as a separate slice
    // without being copied.
    if (has_data) {
      uint8_t tag[16];  // Two varints of at most 5 bytes.
      uint8_t* end = google::protobuf::io::CodedOutputStream::WriteTagToArray(
          google::protobuf::internal::WireFormatLite::MakeTag(
              ReadResult::kDataFieldNumber,
              google::protobuf::internal::WireFormatLite::
                  WIRETYPE_LENGTH_DELIMITED),
          tag);
      end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
          static_cast<uint32_t>(data.size()), end);
      head.append(reinterpret_cast<const char*>(tag), end - tag);
    }
    // The data goes back into the result's own buffer, so the slice points into memory owned by
    // `messages`.
    std::string* const buffer = result.mutable_data();
    buffer->swap(data);
    // mutable_data marks the field present, so a result that had no data is cleared again.
    if (!has_data) result.clear_data();
    grpc::Slice slices[2] = {grpc::Slice(head), grpc::Slice()};
    // The head alone is the whole reply, because empty data already has its tag and zero length in
    // it. The messages go straight back to the pool.
    if (!has_data || buffer->empty()) {
      messages->pool->GiveBack(messages);
      return grpc::ByteBuffer(slices, 1);
    }
#if defined(__SANITIZE_THREAD__)
    // gRPC hands the slice on to the thread that drops it (Release) through
    // locks of its own, which the thread checker cannot see: it is told of
    // the hand-over here and there.
    __tsan_release(messages);
#endif
    // From here gRPC owns `messages`: Release gives them back when the slice is dropped, possibly
    // on another thread, so the caller must not touch them again.
    slices[1] = grpc::Slice(&(*buffer)[0], buffer->size(), &Release, messages);
    return grpc::ByteBuffer(slices, 2);
  }

 private:
  // The slice's destroy callback, called by gRPC with the Messages pointer as its user data.
  static void Release(void* messages) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(messages);
#endif
    Messages* const m = static_cast<Messages*>(messages);
    m->pool->GiveBack(m);
  }

  // Guards `free_` and `kept_bytes_`.
  std::mutex mu_;
  std::vector<Messages*> free_;
  // The capacity of the spare buffers of `free_`.
  size_t kept_bytes_ = 0;
  // Atomic so that made() can read it without taking `mu_`.
  std::atomic<int64_t> made_{0};
};

std::string StorageStats::ToString() const {
  return "logical bytes written " + std::to_string(logical_bytes) +
         ", physical bytes received " + std::to_string(physical_bytes) +
         ", chunks stored " + std::to_string(stored_chunks) + " (" +
         std::to_string(stored_chunk_bytes) + " bytes), chunks evicted " +
         std::to_string(evicted_chunks) + " (" +
         std::to_string(evicted_chunk_bytes) + " bytes)";
}

// The chunk store's capacity comes from the options; the read message pool is created here,
// together with the service.
LoopbackStorageService::LoopbackStorageService(const StorageOptions& options,
                                               const StorageRoot* root,
                                               FaultInjector* faults,
                                               thread::ClosureRunner* runner)
    : options_(options),
      root_(root),
      faults_(faults),
      runner_(runner),
      chunk_store_(options.chunk_store_capacity_bytes),
      read_messages_(new ReadMessagePool()) {}

LoopbackStorageService::~LoopbackStorageService() = default;

// Each counter is loaded on its own, so while calls are running the values need not come from one
// instant.
StorageStats LoopbackStorageService::Stats() const {
  StorageStats stats;
  stats.logical_bytes = logical_bytes_.load();
  stats.physical_bytes = physical_bytes_.load();
  stats.stored_chunks = chunk_store_.num_chunks();
  stats.stored_chunk_bytes = chunk_store_.num_bytes();
  stats.evicted_chunks = chunk_store_.num_evicted_chunks();
  stats.evicted_chunk_bytes = chunk_store_.num_evicted_bytes();
  stats.read_messages_made = read_messages_->made();
  return stats;
}

std::string LoopbackStorageService::EncodeHandle(
    const PathComponents& components) {
  return kHandlePrefix + StorageRoot::Join(components);
}

// Inverse of EncodeHandle. A wrong prefix, a bare prefix, a path that fails to parse and an empty
// path are all refused with the same message.
FsStatus LoopbackStorageService::DecodeHandle(
    const std::string& handle, PathComponents* components) const {
  const std::string prefix = kHandlePrefix;
  if (handle.compare(0, prefix.size(), prefix) != 0 ||
      handle.size() == prefix.size()) {
    return Invalid("Unknown file handle");
  }
  FsStatus status =
      StorageRoot::ParseRelativePath(handle.substr(prefix.size()), components);
  if (!status.ok() || components->empty()) {
    return Invalid("Unknown file handle");
  }
  return FsStatus::Ok();
}

namespace {

// The `error` field (number 1) of any storage result message.
ErrorProto* MutableResultError(google::protobuf::Message* result) {
  // Field number 1 must be an ErrorProto on every result type served. The CHECK stops the process
  // on a message type without it.
  const google::protobuf::FieldDescriptor* field =
      result->GetDescriptor()->FindFieldByNumber(1);
  CHECK(field != nullptr && field->message_type() == ErrorProto::descriptor())
      << result->GetTypeName();
  return static_cast<ErrorProto*>(
      result->GetReflection()->MutableMessage(result, field));
}

}  // namespace

// Numbers the call and picks its fault rule, then serves it at once on the calling thread.
bool LoopbackStorageService::ServeCall(
    const char* method, const google::protobuf::Message& arg,
    google::protobuf::Message* result,
    const FaultInjector::CancelledTest& cancelled,
    const std::function<bool(const FaultRule&)>& transport_fault,
    const std::function<FsStatus(const FaultRule&)>& body,
    CallRecord* record) {
  FaultRule rule;
  const int64_t call = faults_->BeginCall(method, &rule);
  return ServeBegunCall(method, call, rule, arg, result, cancelled,
                        transport_fault, body, record);
}

// The order of steps: record the request, run the body early if the rule says after_operation,
// wait as the rule asks, then let the transport fault answer, else an injected storage error, else
// the body. Returns false only when the wait gives up.
bool LoopbackStorageService::ServeBegunCall(
    const char* method, int64_t call, const FaultRule& rule,
    const google::protobuf::Message& arg, google::protobuf::Message* result,
    const FaultInjector::CancelledTest& cancelled,
    const std::function<bool(const FaultRule&)>& transport_fault,
    const std::function<FsStatus(const FaultRule&)>& body, CallRecord* record) {
  record->method = method;
  record->call = call;
  record->SetRequest(arg);
  // The fault is recorded only when the rule has at least one field set.
  if (rule.ByteSizeLong() > 0) record->fault = rule.ShortDebugString();

  // On failure the result is cleared first, so no fields a body had already filled go out next to
  // the error.
  auto run_body = [&] {
    const FsStatus outcome = body(rule);
    if (!outcome.ok()) {
      result->Clear();
      outcome.FillIn(MutableResultError(result));
    }
  };
  // The operation takes effect here even if the reply that follows is replaced by an injected
  // error or transport fault.
  if (rule.after_operation()) run_body();
  // When this gives up (false), nothing more is done, and the body has not run unless
  // after_operation was set.
  if (!faults_->Wait(rule, cancelled)) return false;
  // A transport fault replaces the reply entirely; the storage error and the body are skipped.
  if (transport_fault(rule)) return true;
  // An injected storage error replaces the whole result, including anything an after_operation
  // body filled.
  if (rule.storage_error() != 0) {
    result->Clear();
    ErrorProto* error = MutableResultError(result);
    // Example: an error number outside the ErrorProto::Type enum is written as an unknown varint
    // in the type field, because set_type accepts only enum values.
    if (ErrorProto::Type_IsValid(rule.storage_error())) {
      error->set_type(static_cast<ErrorProto::Type>(rule.storage_error()));
    } else {
      // A number outside the enum goes on the wire as is, as a newer peer
      // would send it.
      error->mutable_unknown_fields()->AddVarint(ErrorProto::kTypeFieldNumber,
                                                 rule.storage_error());
    }
    error->set_error_detail(
        rule.error_detail().empty() ? "injected fault" : rule.error_detail());
  } else if (!rule.after_operation()) {
    run_body();
  }
  return true;
}

// Used by every method except Read and Write, whose requests arrive as raw bytes. The call is
// numbered here on the gRPC thread, and the work runs on `runner_`.
grpc::ServerUnaryReactor* LoopbackStorageService::Serve(
    const char* method, grpc::CallbackServerContext* context,
    const google::protobuf::Message* arg, google::protobuf::Message* result) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Numbered here, on arrival, so that calls keep the order in which they
  // reach the service; the workers may start them in another.
  FaultRule rule;
  const int64_t call = faults_->BeginCall(method, &rule);
  // The messages and the context stay valid until the call is finished.
  runner_->Add([this, method, call, rule, context, arg, result, reactor] {
    reactor->Finish(
        ServeGrpc(method, call, rule, context, *arg, nullptr, result));
  });
  return reactor;
}

// Serves a numbered call and turns its outcome into a gRPC status. An injected grpc_status fails
// the call with that code and message. Injected reply_bytes clear the result and give the raw
// bytes to the injector for this context, and a wait that gives up yields CANCELLED. The record
// then goes to the injector.
grpc::Status LoopbackStorageService::ServeGrpc(
    const char* method, int64_t call, const FaultRule& rule,
    grpc::CallbackServerContext* context, const google::protobuf::Message& arg,
    const SharedBytes::Ptr& write_data, google::protobuf::Message* result) {
  grpc::Status status;
  CallRecord record;
  const bool answered = ServeBegunCall(
      method, call, rule, arg, result,
      [context] { return context->IsCancelled(); },
      [&](const FaultRule& rule) {
        // A non-zero code makes the call fail with that status; the result is never sent.
        if (rule.grpc_status() != 0) {
          status =
              grpc::Status(static_cast<grpc::StatusCode>(rule.grpc_status()),
                           rule.grpc_message());
          return true;
        }
        // The reply's bytes come from the rule, so the result itself is cleared and the status
        // stays OK.
        if (rule.has_reply_bytes()) {
          result->Clear();
          faults_->SetReplyBytes(context, rule.reply_bytes());
          return true;
        }
        return false;
      },
      BodyOf(method, arg, write_data, result), &record);
  if (!answered) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "call given up");
  }
  // Only Write calls pass data bytes; for every other method the size is not recorded.
  if (write_data != nullptr) record.request_data_bytes = write_data->size();
  record.grpc_code = status.error_code();
  record.grpc_message = status.error_message();
  // The response is recorded only when the call succeeded.
  if (status.ok()) record.SetResponse(*result);
  VLOG(1) << record.ToString();
  faults_->Record(std::move(record));
  return status;
}

// The body is chosen by method name, and the static_casts rely on each name being paired with its
// own argument and result types. A name without a body stops the process at the CHECK. The lambdas
// capture raw pointers, so the messages must outlive the body.
std::function<FsStatus(const FaultRule&)> LoopbackStorageService::BodyOf(
    const std::string& method, const google::protobuf::Message& arg,
    SharedBytes::Ptr write_data, google::protobuf::Message* result) {
  // The messages are those of the method: gRPC's generated code, or the
  // ProtoRPC dispatch through the method's descriptor, made them.
  const google::protobuf::Message* msg = &arg;
  google::protobuf::Message* res = result;
  if (method == "LookupFileHandle") {
    return [=](const FaultRule&) {
      return DoLookup(*static_cast<const LookupFileHandleArg*>(msg),
                      static_cast<LookupFileHandleResult*>(res));
    };
  }
  if (method == "GetFileSize") {
    return [=](const FaultRule&) {
      return DoGetFileSize(*static_cast<const GetFileSizeArg*>(msg),
                           static_cast<GetFileSizeResult*>(res));
    };
  }
  if (method == "SetFileSize") {
    return [=](const FaultRule&) {
      return DoSetFileSize(*static_cast<const SetFileSizeArg*>(msg));
    };
  }
  if (method == "Read") {
    return [=](const FaultRule& rule) {
      return DoRead(*static_cast<const ReadArg*>(msg), rule,
                    static_cast<ReadResult*>(res));
    };
  }
  if (method == "Write") {
    // A Write that arrives without separate data gets empty bytes, so DoWrite never sees a null
    // pointer.
    if (write_data == nullptr) write_data = SharedBytes::Of(std::string());
    return [=](const FaultRule& rule) {
      return DoWrite(*static_cast<const WriteArg*>(msg), write_data, rule,
                     static_cast<WriteResult*>(res));
    };
  }
  if (method == "ReadDir") {
    return [=](const FaultRule&) {
      return DoReadDir(*static_cast<const ReadDirArg*>(msg),
                       static_cast<ReadDirResult*>(res));
    };
  }
  if (method == "CloneDirectory") {
    return [=](const FaultRule&) {
      return DoClone(*static_cast<const CloneDirectoryArg*>(msg),
                     static_cast<CloneDirectoryResult*>(res));
    };
  }
  // Both create methods share one body; the method name decides whether a directory is made.
  if (method == "CreateFile" || method == "CreateDirectory") {
    const bool is_dir = method == "CreateDirectory";
    return [=](const FaultRule&) {
      return DoCreate(*static_cast<const CreateFileOrDirArg*>(msg), is_dir,
                      static_cast<CreateFileOrDirResult*>(res));
    };
  }
  if (method == "RemoveFile") {
    return [=](const FaultRule&) {
      return DoRemove(*static_cast<const RemoveFileArg*>(msg));
    };
  }
  CHECK_EQ(method, "Rename") << "a method of the service without a body";
  return [=](const FaultRule&) {
    return DoRename(*static_cast<const RenameArg*>(msg));
  };
}

// ---- LookupFileHandle ----

grpc::ServerUnaryReactor* LoopbackStorageService::LookupFileHandle(
    grpc::CallbackServerContext* context, const LookupFileHandleArg* arg,
    LookupFileHandleResult* result) {
  return Serve("LookupFileHandle", context, arg, result);
}

// The handle's path is the mount path's components followed by the path in the view. The entry
// must be a regular file or a directory. The reply also carries the service's dedup settings.
FsStatus LoopbackStorageService::DoLookup(const LookupFileHandleArg& arg,
                                          LookupFileHandleResult* result) {
  PathComponents components;
  FsStatus status =
      StorageRoot::ParseMountPath(arg.nfs_mount_path(), &components);
  if (!status.ok()) return status;
  PathComponents in_view;
  status = StorageRoot::ParseRelativePath(arg.path_in_view(), &in_view);
  if (!status.ok()) return status;
  components.insert(components.end(), in_view.begin(), in_view.end());
  struct stat st;
  status = root_->Stat(components, &st);
  if (!status.ok()) return status;
  // Only seen as a symlink if root_->Stat reports links themselves; such entries are refused
  // rather than resolved.
  if (S_ISLNK(st.st_mode)) {
    return Invalid("/" + StorageRoot::Join(components) +
                   ": symbolic links are not followed");
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Invalid("/" + StorageRoot::Join(components) +
                   " is neither a file nor a directory");
  }
  result->set_file_handle(EncodeHandle(components));
  result->set_use_dedup_chunks(options_.use_dedup_chunks);
  // Chunk size limits are sent only when both are positive; otherwise dedup_algo_params stays
  // unset.
  if (options_.min_chunk_size > 0 && options_.max_chunk_size > 0) {
    auto* params = result->mutable_dedup_algo_params();
    params->set_min_chunk_size(options_.min_chunk_size);
    params->set_max_chunk_size(options_.max_chunk_size);
  }
  return FsStatus::Ok();
}

// ---- GetFileSize / SetFileSize ----

grpc::ServerUnaryReactor* LoopbackStorageService::GetFileSize(
    grpc::CallbackServerContext* context, const GetFileSizeArg* arg,
    GetFileSizeResult* result) {
  return Serve("GetFileSize", context, arg, result);
}

// The size is taken from the opened file with fstat, not from the path.
FsStatus LoopbackStorageService::DoGetFileSize(const GetFileSizeArg& arg,
                                               GetFileSizeResult* result) {
  PathComponents components;
  FsStatus status = DecodeHandle(arg.file_handle(), &components);
  if (!status.ok()) return status;
  FileDescriptor::Ptr fd;
  status = root_->OpenFile(components, O_RDONLY, 0, &fd);
  if (!status.ok()) return status;
  struct stat st;
  if (fstat(fd->fd(), &st) != 0) return FsStatus::FromErrno(errno, "fstat");
  result->set_file_size(st.st_size);
  return FsStatus::Ok();
}

grpc::ServerUnaryReactor* LoopbackStorageService::SetFileSize(
    grpc::CallbackServerContext* context, const SetFileSizeArg* arg,
    SetFileSizeResult* result) {
  return Serve("SetFileSize", context, arg, result);
}

FsStatus LoopbackStorageService::DoSetFileSize(const SetFileSizeArg& arg) {
  // Checked before the handle is decoded, with the comparison done as unsigned. Example: exactly
  // 2^40 bytes is allowed, and 2^40 + 1 is refused.
  if (arg.file_size() > static_cast<uint64_t>(kMaxFileBytes)) {
    return Invalid("file size beyond 1 TiB");
  }
  PathComponents components;
  FsStatus status = DecodeHandle(arg.file_handle(), &components);
  if (!status.ok()) return status;
  FileDescriptor::Ptr fd;
  status = root_->OpenFile(components, O_RDWR, 0, &fd);
  if (!status.ok()) return status;
  // ftruncate either extends the file with zeros or cuts it to the new size.
  if (ftruncate(fd->fd(), arg.file_size()) != 0) {
    return FsStatus::FromErrno(errno, "ftruncate");
  }
  return FsStatus::Ok();
}

// ---- Read ----

grpc::ServerUnaryReactor* LoopbackStorageService::Read(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
    grpc::ByteBuffer* reply) {
  // The request is parsed into pooled messages here rather than by gRPC, so that the reply's data
  // can reuse a kept buffer.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  ReadMessagePool::Messages* messages = read_messages_->Take();
  grpc::ByteBuffer bytes(*request);
  grpc::ProtoBufferReader reader(&bytes);
  if (!messages->arg.ParseFromZeroCopyStream(&reader)) {
    // As gRPC answers a request it cannot parse; the call is not counted.
    read_messages_->GiveBack(messages);
    reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                 "Failed to parse request"));
    return reactor;
  }
  FaultRule rule;
  // Numbered only after a successful parse, on the gRPC thread, so calls keep their arrival order.
  const int64_t call = faults_->BeginCall("Read", &rule);
  runner_->Add([this, call, rule, context, messages, reply, reactor] {
    // Seeding happens on the worker, just before the body's read fills the data.
    ReadMessagePool::Seed(messages);
    const grpc::Status status = ServeGrpc(
        "Read", call, rule, context, messages->arg, nullptr, &messages->result);
    // On success Encode takes the messages and gives them back later; on any error status they are
    // given back here, and gRPC sends no reply bytes.
    if (status.ok()) {
      *reply = ReadMessagePool::Encode(messages);
    } else {
      read_messages_->GiveBack(messages);
    }
    reactor->Finish(status);
  });
  return reactor;
}

// Example: for a 1000-byte file, offset 900 and count 500 read 100 bytes with eof set; offset 2000
// reads nothing, also with eof set.
FsStatus LoopbackStorageService::DoRead(const ReadArg& arg,
                                        const FaultRule& rule,
                                        ReadResult* result) {
  if (arg.offset() < 0 || arg.count() < 0) {
    return Invalid("negative read offset or count");
  }
  if (arg.count() > options_.max_read_bytes) {
    return Invalid("read count above " +
                   std::to_string(options_.max_read_bytes));
  }
  PathComponents components;
  FsStatus status = DecodeHandle(arg.file_handle(), &components);
  if (!status.ok()) return status;
  FileDescriptor::Ptr fd;
  status = root_->OpenFile(components, O_RDONLY, 0, &fd);
  if (!status.ok()) return status;
  struct stat st;
  if (fstat(fd->fd(), &st) != 0) return FsStatus::FromErrno(errno, "fstat");
  const int64_t size = st.st_size;
  const int64_t count =
      arg.offset() >= size ? 0 : std::min(arg.count(), size - arg.offset());
  // This is the seeded spare buffer; ReadAll overwrites its bytes instead of zeroing them.
  std::string* data = result->mutable_data();
  status = ReadAll(fd->fd(), count, arg.offset(), data);
  if (!status.ok()) return status;
  // eof compares the bytes actually read against the size seen by fstat.
  result->set_eof(arg.offset() + static_cast<int64_t>(data->size()) >= size);
  // Injected short or long replies.
  const int64_t delta = rule.read_length_delta();
  // eof has already been set, so injected changes alter only the data. Example: 100 bytes with a
  // delta of -30 leave 70; with -500 they leave 0. A positive delta appends up to max_read_bytes
  // 'X' bytes.
  if (delta < 0) {
    data->resize(data->size() - std::min<int64_t>(-delta, data->size()));
  } else if (delta > 0) {
    data->append(std::min(delta, options_.max_read_bytes), 'X');
  }
  return FsStatus::Ok();
}

// ---- Write ----

namespace {

// The messages of one gRPC Write, alive until the call is finished.
struct GrpcWriteCall {
  // Shared by the gRPC thread and the worker lambda; the lambda's copy of the pointer keeps the
  // call's messages alive until Finish.
  WriteArg arg;
  SharedBytes::Ptr data;
  WriteResult result;
};

}  // namespace

grpc::ServerUnaryReactor* LoopbackStorageService::Write(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
    grpc::ByteBuffer* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  auto messages = std::make_shared<GrpcWriteCall>();
  if (!ParseGrpcWriteRequest(*request, &messages->arg, &messages->data)) {
    // As gRPC's generated code answers a request it cannot parse (with no
    // message); the call is not counted.
    reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return reactor;
  }
  FaultRule rule;
  const int64_t call = faults_->BeginCall("Write", &rule);
  runner_->Add([this, call, rule, context, messages, reply, reactor] {
    grpc::Status status =
        ServeGrpc("Write", call, rule, context, messages->arg, messages->data,
                  &messages->result);
    if (status.ok()) {
      bool own_buffer;
      // A serialization failure replaces the OK status; the buffer ownership flag is not needed
      // here.
      status = grpc::SerializationTraits<WriteResult>::Serialize(
          messages->result, reply, &own_buffer);
    }
    reactor->Finish(status);
  });
  return reactor;
}

// Validates the whole request before opening the file, then picks one of three writes. A plain
// write has an offset and no ranges. A hashes-first write has ranges, none of which carries data,
// and no data bytes. A data write has every range carrying data.
FsStatus LoopbackStorageService::DoWrite(const WriteArg& arg,
                                         const SharedBytes::Ptr& data,
                                         const FaultRule& rule,
                                         WriteResult* result) {
  PathComponents components;
  FsStatus status = DecodeHandle(arg.file_handle(), &components);
  if (!status.ok()) return status;
  const auto& ranges = arg.dedup_range().range_vec();
  int with_data = 0;
  int64_t end = 0;
  int64_t total = 0;
  for (const RangeInfo& range : ranges) {
    const int64_t length = RangeLength(range);
    // Each range must lie inside its chunk and end within kMaxFileBytes. The end test is written
    // as a subtraction so it cannot overflow. Example: chunk_len 8192 with chunk_offset 4096
    // allows a length of at most 4096.
    if (range.offset() < 0 || range.chunk_len() <= 0 || length <= 0 ||
        range.chunk_offset() < 0 ||
        length > range.chunk_len() - range.chunk_offset() ||
        range.offset() > kMaxFileBytes - length) {
      return Invalid("bad range " + range.ShortDebugString());
    }
    if (!range.is_zero() &&
        range.sha1().size() != static_cast<size_t>(Sha1::kSizeOfSha1Digest)) {
      return Invalid("range without a 20-byte SHA-1: " +
                     range.ShortDebugString());
    }
    // `end` starts at 0, so the first range may sit at any offset of 0 or more. Example: [0,4096)
    // then [4096,8192) passes, but [0,4096) then [2048,…) is refused.
    if (range.offset() < end) {
      return Invalid("ranges overlap or are not in ascending order at " +
                     std::to_string(range.offset()));
    }
    end = range.offset() + length;
    total += length;
    // The running total is checked range by range, so the loop stops at the first range that goes
    // over the cap.
    if (total > options_.max_dedup_write_bytes) {
      return Invalid("ranges cover more than " +
                     std::to_string(options_.max_dedup_write_bytes) +
                     " bytes");
    }
    if (range.has_data()) ++with_data;
  }
  if (ranges.empty() && !arg.has_offset()) {
    return Invalid("write without offset or ranges");
  }
  if (!ranges.empty() && arg.has_offset()) {
    return Invalid("write with both offset and ranges");
  }
  // Only all or none of the ranges may carry data.
  if (with_data != 0 && with_data != ranges.size()) {
    return Invalid("ranges with and without data mixed");
  }
  if (!ranges.empty() && with_data == 0 && data->size() > 0) {
    return Invalid("hashes-first write carries data");
  }
  FileDescriptor::Ptr fd;
  // Opened read-write. The fstat below provides the key for the write locks that every write path
  // takes.
  status = root_->OpenFile(components, O_RDWR, 0, &fd);
  if (!status.ok()) return status;
  struct stat st;
  if (fstat(fd->fd(), &st) != 0) return FsStatus::FromErrno(errno, "fstat");
  if (ranges.empty()) return DoPlainWrite(arg, *data, fd->fd(), st);
  if (with_data == 0) {
    return DoHashesFirstWrite(arg, rule, fd->fd(), st, result);
  }
  return DoDataWrite(arg, data, fd->fd(), st);
}

FsStatus LoopbackStorageService::DoPlainWrite(const WriteArg& arg,
                                              const SharedBytes& data, int fd,
                                              const struct stat& st) {
  const int64_t size = data.size();
  // The end bound is written as a subtraction to avoid overflow. Example: offset 2^40 − 10 with 20
  // bytes is refused.
  if (arg.offset() < 0 || arg.offset() > kMaxFileBytes - size) {
    return Invalid("write offset out of range: " +
                   std::to_string(arg.offset()));
  }
  GatheredWriter writer(fd, st, &write_locks_);
  FsStatus status = writer.Add(data, 0, size, arg.offset());
  if (status.ok()) status = writer.Flush();
  if (!status.ok()) return status;
  // For a plain write, every byte received is also written, so both counters grow by the same
  // amount.
  logical_bytes_ += size;
  physical_bytes_ += size;
  return FsStatus::Ok();
}

// Zero ranges are written from the zero buffer, and ranges whose chunk is in the store are written
// from it. Every other range is listed in the reply as missing, so the client can send it again
// with data. No bytes were received, so physical_bytes_ is unchanged.
FsStatus LoopbackStorageService::DoHashesFirstWrite(const WriteArg& arg,
                                                    const FaultRule& rule,
                                                    int fd,
                                                    const struct stat& st,
                                                    WriteResult* result) {
  // Offset and length of each range not found in the store, in request order.
  std::vector<std::pair<int64_t, int64_t>> missing;
  // Offset and length of every range, for the fault shapes that work on all of them.
  std::vector<std::pair<int64_t, int64_t>> all;
  // The stored chunks go out gathered; they stay alive until the flush.
  GatheredWriter writer(fd, st, &write_locks_);
  std::vector<ChunkBytes> held;
  for (const RangeInfo& range : arg.dedup_range().range_vec()) {
    const int64_t length = RangeLength(range);
    all.emplace_back(range.offset(), length);
    if (range.is_zero()) {
      FsStatus status = writer.AddZeros(length, range.offset());
      if (!status.ok()) return status;
      logical_bytes_ += length;
      continue;
    }
    // The lookup uses both the digest and the chunk length. A null buffer means the chunk is not
    // stored, for example because it was never sent or has since been evicted.
    ChunkBytes chunk = chunk_store_.Find(range.sha1(), range.chunk_len());
    if (chunk.buffer == nullptr) {
      missing.emplace_back(range.offset(), length);
      continue;
    }
    // Writes from the stored chunk, starting at chunk_offset within it.
    FsStatus status = writer.Add(*chunk.buffer,
                                 chunk.offset + range.chunk_offset(), length,
                                 range.offset());
    if (!status.ok()) return status;
    held.push_back(std::move(chunk));
    logical_bytes_ += length;
  }
  // One flush for all found and zero ranges. A missing range breaks the run, so the pieces on
  // either side go out in separate system calls.
  FsStatus flushed = writer.Flush();
  if (!flushed.ok()) return flushed;

  // The reply's shape; AS_STORED keeps `missing` as it is.
  const auto& stand_in = missing.empty() ? all : missing;
  // Fault shapes distort the reply's lists. When nothing is missing, the shapes that copy
  // `stand_in` work on all ranges, so there are entries to distort.
  bool drop_last_length = false;
  switch (rule.dedup_shape()) {
    case FaultRule::ALL_MISSING:
      missing = all;
      break;
    case FaultRule::NONE_MISSING:
      missing.clear();
      break;
    case FaultRule::DESCENDING:
      std::reverse(missing.begin(), missing.end());
      break;
    // Example: missing {(0,4096), (8192,4096)} becomes each entry listed twice, one copy right
    // after the other.
    case FaultRule::REPEATED: {
      std::vector<std::pair<int64_t, int64_t>> twice;
      for (const auto& entry : stand_in) {
        twice.push_back(entry);
        twice.push_back(entry);
      }
      missing = twice;
      break;
    }
    // Adds a 4096-byte range just past the last range of the request. `all` is never empty here,
    // because DoWrite only calls this with ranges.
    case FaultRule::RANGE_NOT_ASKED:
      missing = stand_in;
      missing.emplace_back(all.back().first + all.back().second, 4096);
      break;
    // Leaves the offset list one entry longer than the length list.
    case FaultRule::UNEQUAL_LISTS:
      missing = stand_in;
      drop_last_length = true;
      break;
    // The first listed length becomes 0; `stand_in` is never empty, because `all` is not.
    case FaultRule::ZERO_LENGTH:
      missing = stand_in;
      missing.front().second = 0;
      break;
    default:
      break;
  }
  // The two lists are parallel: entry i of each describes one range, except where UNEQUAL_LISTS
  // drops the last length.
  for (size_t i = 0; i < missing.size(); ++i) {
    result->add_missing_range_offset_vec(missing[i].first);
    if (!(drop_last_length && i + 1 == missing.size())) {
      result->add_missing_range_length_vec(missing[i].second);
    }
  }
  return FsStatus::Ok();
}

// The data is the whole chunk of each non-zero range, joined in range order; zero ranges carry no
// bytes. Example: a chunk A of 8192 bytes written as 4096 bytes from chunk_offset 1024, then a
// zero range, then a chunk B of 4096 bytes, need 12288 data bytes. A is written from
// data[1024..5120), and B is data[8192..12288).
FsStatus LoopbackStorageService::DoDataWrite(const WriteArg& arg,
                                             const SharedBytes::Ptr& data,
                                             int fd, const struct stat& st) {
  const auto& ranges = arg.dedup_range().range_vec();
  // Check everything before writing anything: the lengths first, then
  // every chunk's digest, several chunks side by side, each hashed over
  // the pieces of memory it arrived in.
  int64_t expected = 0;
  // The memory pieces of each non-zero range's chunk, in range order.
  std::vector<std::vector<iovec>> chunks;
  for (const RangeInfo& range : ranges) {
    if (range.is_zero()) continue;
    // The remaining-bytes form avoids overflow; `expected` never exceeds the data size at this
    // point.
    if (range.chunk_len() > data->size() - expected) {
      return Invalid("data shorter than its ranges");
    }
    chunks.emplace_back();
    data->AppendPieces(expected, range.chunk_len(), &chunks.back());
    expected += range.chunk_len();
  }
  // The chunks must use up the data exactly, with no trailing bytes.
  if (expected != data->size()) {
    return Invalid("data of " + std::to_string(data->size()) +
                   " bytes for ranges of " + std::to_string(expected));
  }
  // Digests are compared below in the order the chunks were gathered.
  const std::vector<std::string> digests = Sha1OfStreams(chunks);
  size_t chunk_index = 0;
  // A single mismatch fails the call before any byte is written, so the file is unchanged.
  for (const RangeInfo& range : ranges) {
    if (range.is_zero()) continue;
    if (digests[chunk_index++] != range.sha1()) {
      return Invalid("SHA-1 mismatch for the range at " +
                     std::to_string(range.offset()));
    }
  }
  // The block's ranges go out gathered: one pwritev when they follow one
  // another.
  GatheredWriter writer(fd, st, &write_locks_);
  // Position of the current range's whole chunk within the data.
  int64_t consumed = 0;
  for (const RangeInfo& range : ranges) {
    const int64_t length = RangeLength(range);
    FsStatus status;
    if (range.is_zero()) {
      status = writer.AddZeros(length, range.offset());
    } else {
      status = writer.Add(*data, consumed + range.chunk_offset(), length,
                          range.offset());
      // The store copies the chunk unless it holds it already.
      chunk_store_.Add(range.sha1(),
                       ChunkBytes{data, consumed, range.chunk_len()});
      // Advances by the whole chunk, even when the range wrote only part of it.
      consumed += range.chunk_len();
    }
    if (!status.ok()) return status;
    logical_bytes_ += length;
  }
  FsStatus flushed = writer.Flush();
  if (!flushed.ok()) return flushed;
  // Physical bytes count what was received, and logical bytes count what was written. Example: an
  // 8192-byte chunk written as 4096 bytes adds 8192 and 4096.
  physical_bytes_ += data->size();
  return FsStatus::Ok();
}

// ---- ReadDir ----

grpc::ServerUnaryReactor* LoopbackStorageService::ReadDir(
    grpc::CallbackServerContext* context, const ReadDirArg* arg,
    ReadDirResult* result) {
  return Serve("ReadDir", context, arg, result);
}

FsStatus LoopbackStorageService::DoReadDir(const ReadDirArg& arg,
                                           ReadDirResult* result) {
  if (arg.cookie() < 0) {
    return FsStatus::Error(ErrorProto::kBadCookie,
                           "negative cookie " + std::to_string(arg.cookie()));
  }
  // A positive max_entries guarantees that every page that leaves entries behind answers at least
  // one.
  if (arg.max_entries() <= 0) return Invalid("max_entries must be > 0");
  PathComponents components;
  FsStatus status = DecodeHandle(arg.file_handle(), &components);
  if (!status.ok()) return status;
  FileDescriptor::Ptr dir;
  status = root_->OpenDirectory(components, &dir);
  if (!status.ok()) return status;
  std::vector<std::string> names;
  status = StorageRoot::ListDirectory(dir->fd(), &names);
  if (!status.ok()) return status;
  const int64_t size = names.size();
  int64_t begin = 0;
  if (arg.cookie() > 0) {
    // The cookie names the position after the last entry answered and
    // that entry: a folder changed before it since would have the page go
    // on at another entry, skipping or repeating entries.
    begin = arg.cookie() & kCookiePositionMask;
    // Refused when the position is 0, when it lies past the current listing (the directory
    // shrank), or when the name just before it no longer has the cookie's mark.
    if (begin > size || begin == 0 ||
        CookieMark(names[begin - 1]) != (arg.cookie() >> kCookieMarkShift)) {
      return FsStatus::Error(
          ErrorProto::kBadCookie,
          "the directory changed since cookie " +
              std::to_string(arg.cookie()) + " was given: list it again");
    }
  }
  // begin ≤ size here, so the page is never negative: the smallest of the requested count, the
  // page cap and what remains.
  const int64_t end =
      begin + std::min<int64_t>({arg.max_entries(), kMaxReadDirPage,
                                 size - begin});
  for (int64_t i = begin; i < end; ++i) {
    auto* entry = result->add_entry_vec();
    entry->set_name(names[i]);
    // Without read_metadata, entries carry names only.
    if (!arg.read_metadata()) continue;
    struct stat st;
    auto* metadata = entry->mutable_metadata();
    if (fstatat(dir->fd(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: keep the position, report no details.
      metadata->set_type(ReadDirResult_EntryMetadata::kOther);
      metadata->set_ctime_usecs(0);
      metadata->set_mtime_usecs(0);
      continue;
    }
    metadata->set_type(EntryType(st.st_mode));
    metadata->set_ctime_usecs(TimespecUsecs(st.st_ctim));
    metadata->set_mtime_usecs(TimespecUsecs(st.st_mtim));
    // The size is set only here, so an entry gone since the listing has no size.
    metadata->set_size(st.st_size);
  }
  // A cookie is sent only while entries remain; its absence marks the last page.
  if (end < size) {
    result->set_cookie((CookieMark(names[end - 1]) << kCookieMarkShift) | end);
  }
  return FsStatus::Ok();
}

// ---- CloneDirectory ----

grpc::ServerUnaryReactor* LoopbackStorageService::CloneDirectory(
    grpc::CallbackServerContext* context, const CloneDirectoryArg* arg,
    CloneDirectoryResult* result) {
  return Serve("CloneDirectory", context, arg, result);
}

// Copies a directory's contents into a new directory created under another parent, then returns a
// handle for the new one.
FsStatus LoopbackStorageService::DoClone(const CloneDirectoryArg& arg,
                                         CloneDirectoryResult* result) {
  PathComponents source;
  FsStatus status = StorageRoot::ParseAbsolutePath(arg.src_dir_name(), &source);
  if (!status.ok()) return status;
  PathComponents parent;
  status = StorageRoot::ParseAbsolutePath(arg.target_parent_dir_name(), &parent);
  if (!status.ok()) return status;
  status = StorageRoot::CheckName(arg.target_dir_name());
  if (!status.ok()) return status;
  if (source.empty()) return Invalid("the root cannot be cloned");
  if (parent.empty()) return NoViewChange("CloneDirectory into /");
  // Cloning into the source or below it would copy the new directory into itself. Example: source
  // /a with parent /a/b is refused, while parent /ab is allowed, because comparison is by
  // component.
  if (IsWithin(parent, source)) return Invalid("clone target inside source");
  FileDescriptor::Ptr src_dir;
  status = root_->OpenDirectory(source, &src_dir);
  if (!status.ok()) return status;
  FileDescriptor::Ptr parent_dir;
  status = root_->OpenDirectory(parent, &parent_dir);
  if (!status.ok()) return status;
  const std::string& name = arg.target_dir_name();
  // mkdirat fails with EEXIST if the name is taken, so a clone never merges into an existing
  // directory.
  if (mkdirat(parent_dir->fd(), name.c_str(), (arg.mode() & 0777) | 0700) != 0) {
    return FsStatus::FromErrno(errno, name);
  }
  const int raw = openat(parent_dir->fd(), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return FsStatus::FromErrno(errno, name);
  FileDescriptor::Ptr target = FileDescriptor::Create(raw);
  status = CopyTree(src_dir->fd(), target->fd(), 1);
  if (!status.ok()) return status;
  // The new directory's handle is the parent's path plus the new name.
  parent.push_back(name);
  result->set_directory_handle(EncodeHandle(parent));
  return FsStatus::Ok();
}

// ---- CreateFile / CreateDirectory ----

grpc::ServerUnaryReactor* LoopbackStorageService::CreateFile(
    grpc::CallbackServerContext* context, const CreateFileOrDirArg* arg,
    CreateFileOrDirResult* result) {
  return Serve("CreateFile", context, arg, result);
}

grpc::ServerUnaryReactor* LoopbackStorageService::CreateDirectory(
    grpc::CallbackServerContext* context, const CreateFileOrDirArg* arg,
    CreateFileOrDirResult* result) {
  return Serve("CreateDirectory", context, arg, result);
}

FsStatus LoopbackStorageService::DoCreate(const CreateFileOrDirArg& arg,
                                          bool is_dir,
                                          CreateFileOrDirResult* result) {
  PathComponents parent;
  FsStatus status =
      StorageRoot::ParseAbsolutePath(arg.parent_dir_name(), &parent);
  if (!status.ok()) return status;
  const std::string& name = arg.entity_name();
  status = StorageRoot::CheckName(name);
  if (!status.ok()) return status;
  if (parent.empty()) return NoViewChange("Create in /");
  // Only the three known create types get past this check.
  if (arg.create_type() > kCreateExclusive) {
    return Invalid("unknown create_type " + std::to_string(arg.create_type()));
  }
  FileDescriptor::Ptr dir;
  status = root_->OpenDirectory(parent, &dir);
  if (!status.ok()) return status;
  PathComponents components = parent;
  components.push_back(name);
  const std::string what = "/" + StorageRoot::Join(components);

  // Held through creation, verifier saving and the existence check. DoRemove and DoRename take the
  // same lock, so none of them interleaves with these steps.
  std::lock_guard<std::mutex> lock(create_mu_);
  int raw;
  if (is_dir) {
    // The directory is opened after mkdirat to get a descriptor for fchmod and fstat. If either
    // call fails, errno picks the branch below.
    if (mkdirat(dir->fd(), name.c_str(), (arg.mode() & 0777) | 0700) == 0) {
      raw = openat(dir->fd(), name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      raw = -1;
    }
  } else {
    // O_EXCL makes an existing name fail with EEXIST, which the code below handles.
    raw = openat(dir->fd(), name.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 (arg.mode() & 0777) | 0600);
  }
  if (raw >= 0) {
    FileDescriptor::Ptr created = FileDescriptor::Create(raw);
    struct stat st;
    // umask may have taken bits away; set exactly what was asked for.
    const mode_t bits = (arg.mode() & 0777) | (is_dir ? 0700 : 0600);
    // If setting the mode or reading the stat fails, the new entity is removed again, so a failed
    // create leaves nothing behind.
    if (fchmod(raw, bits) != 0 || fstat(raw, &st) != 0) {
      const FsStatus failed = FsStatus::FromErrno(errno, what);
      unlinkat(dir->fd(), name.c_str(), is_dir ? AT_REMOVEDIR : 0);
      return failed;
    }
    // The verifier is saved against the new entity's stat; LoadCreateVerifier later reads it back
    // by the same stat.
    if (arg.create_type() == kCreateExclusive) {
      status = root_->SaveCreateVerifier(st, arg.create_verifier());
      if (!status.ok()) {
        // All or nothing: an entity without its verifier would answer
        // kAlreadyExists to its own creator's re-send, and a client told
        // that its create failed does not know it made one.
        unlinkat(dir->fd(), name.c_str(), is_dir ? AT_REMOVEDIR : 0);
        return status;
      }
    }
    result->set_entity_handle(EncodeHandle(components));
    return FsStatus::Ok();
  }
  // Any failure other than an existing name is returned as it is.
  if (errno != EEXIST) return FsStatus::FromErrno(errno, what);

  // It exists: success only for a repeated exclusive create or an
  // unchecked create of the same kind.
  struct stat st;
  if (fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsStatus::FromErrno(errno, what);
  }
  const bool same_kind = is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  bool accept = false;
  // A guarded create never reaches acceptance, so any existing name fails it.
  if (same_kind && arg.create_type() == kCreateUnchecked) accept = true;
  if (same_kind && arg.create_type() == kCreateExclusive) {
    // Example: an exclusive create with verifier 7 succeeds, and its reply is lost. The re-send
    // with 7 finds the name, loads 7 and succeeds with the same handle, while a different verifier
    // gets kAlreadyExists.
    int64_t verifier = 0;
    accept = root_->LoadCreateVerifier(st, &verifier) &&
             verifier == arg.create_verifier();
  }
  if (!accept) {
    return FsStatus::Error(ErrorProto::kAlreadyExists, what + " exists");
  }
  result->set_entity_handle(EncodeHandle(components));
  return FsStatus::Ok();
}

// ---- RemoveFile / Rename ----

grpc::ServerUnaryReactor* LoopbackStorageService::RemoveFile(
    grpc::CallbackServerContext* context, const RemoveFileArg* arg,
    RemoveFileResult* result) {
  return Serve("RemoveFile", context, arg, result);
}

FsStatus LoopbackStorageService::DoRemove(const RemoveFileArg& arg) {
  PathComponents parent;
  FsStatus status =
      StorageRoot::ParseAbsolutePath(arg.parent_dir_name(), &parent);
  if (!status.ok()) return status;
  const std::string& name = arg.file_name();
  status = StorageRoot::CheckName(name);
  if (!status.ok()) return status;
  if (parent.empty()) return NoViewChange("RemoveFile in /");
  FileDescriptor::Ptr dir;
  status = root_->OpenDirectory(parent, &dir);
  if (!status.ok()) return status;
  // The error text uses the parent path as the client sent it.
  const std::string what = arg.parent_dir_name() + "/" + name;
  struct stat st;
  if (fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsStatus::FromErrno(errno, what);
  }
  // The entry's kind chooses the flag: a directory needs AT_REMOVEDIR, and unlinkat then fails on
  // a non-empty one.
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  std::lock_guard<std::mutex> lock(create_mu_);
  if (unlinkat(dir->fd(), name.c_str(), flags) != 0) {
    return FsStatus::FromErrno(errno, what);
  }
  // The removed entity's verifier is dropped by the stat read before the unlink.
  root_->DropCreateVerifier(st);
  return FsStatus::Ok();
}

grpc::ServerUnaryReactor* LoopbackStorageService::Rename(
    grpc::CallbackServerContext* context, const RenameArg* arg,
    RenameResult* result) {
  return Serve("Rename", context, arg, result);
}

// Renames within the tree, but never at the top level. A target that the rename replaces loses its
// create verifier.
FsStatus LoopbackStorageService::DoRename(const RenameArg& arg) {
  PathComponents src_parent;
  FsStatus status =
      StorageRoot::ParseAbsolutePath(arg.src_parent_dir_name(), &src_parent);
  if (!status.ok()) return status;
  PathComponents dst_parent;
  status = StorageRoot::ParseAbsolutePath(arg.target_parent_dir_name(),
                                          &dst_parent);
  if (!status.ok()) return status;
  status = StorageRoot::CheckName(arg.src_entity_name());
  if (!status.ok()) return status;
  status = StorageRoot::CheckName(arg.target_entity_name());
  if (!status.ok()) return status;
  if (src_parent.empty() || dst_parent.empty()) {
    return NoViewChange("Rename in /");
  }
  FileDescriptor::Ptr src_dir;
  status = root_->OpenDirectory(src_parent, &src_dir);
  if (!status.ok()) return status;
  FileDescriptor::Ptr dst_dir;
  status = root_->OpenDirectory(dst_parent, &dst_dir);
  if (!status.ok()) return status;
  // A target the rename replaces is gone with its create verifier, as a
  // removal drops it; serialised with creates and removals like those.
  std::lock_guard<std::mutex> lock(create_mu_);
  struct stat src_st;
  struct stat dst_st;
  // Counts as a replacement only when both names exist and are different files. Renaming a name
  // onto another link of the same file replaces nothing.
  const bool replaces =
      fstatat(src_dir->fd(), arg.src_entity_name().c_str(), &src_st,
              AT_SYMLINK_NOFOLLOW) == 0 &&
      fstatat(dst_dir->fd(), arg.target_entity_name().c_str(), &dst_st,
              AT_SYMLINK_NOFOLLOW) == 0 &&
      (src_st.st_dev != dst_st.st_dev || src_st.st_ino != dst_st.st_ino);
  if (renameat(src_dir->fd(), arg.src_entity_name().c_str(), dst_dir->fd(),
               arg.target_entity_name().c_str()) != 0) {
    return FsStatus::FromErrno(errno, arg.src_parent_dir_name() + "/" +
                                          arg.src_entity_name());
  }
  // Only after a successful rename; the verifier is found by the target's stat from before it was
  // replaced.
  if (replaces) root_->DropCreateVerifier(dst_st);
  return FsStatus::Ok();
}

}  // namespace loopback_storage
}  // namespace talvenor
