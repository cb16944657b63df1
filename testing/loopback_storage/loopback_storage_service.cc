#include "testing/loopback_storage/loopback_storage_service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "glog/logging.h"
#include "open_util/base/sha1.h"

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

constexpr char kHandlePrefix[] = "lbs1:";
// Files never grow beyond this; keeps offsets far from int64 overflow.
constexpr int64_t kMaxFileBytes = int64_t{1} << 40;
constexpr int kMaxReadDirPage = 10000;
constexpr int kMaxCloneDepth = 64;
constexpr int64_t kCopyBufferBytes = 1 << 20;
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

// pwrite of the whole buffer; EINTR and short writes are continued.
FsStatus WriteAll(int fd, const char* data, int64_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsStatus::FromErrno(errno, "pwrite");
    }
    data += n;
    size -= n;
    offset += n;
  }
  return FsStatus::Ok();
}

FsStatus WriteZeros(int fd, int64_t size, int64_t offset) {
  static const std::string* const kZeros = new std::string(kCopyBufferBytes, 0);
  while (size > 0) {
    const int64_t n = std::min<int64_t>(size, kZeros->size());
    FsStatus status = WriteAll(fd, kZeros->data(), n, offset);
    if (!status.ok()) return status;
    size -= n;
    offset += n;
  }
  return FsStatus::Ok();
}

// pread until `size` bytes or the end of the file.
FsStatus ReadAll(int fd, int64_t size, int64_t offset, std::string* out) {
  out->resize(size);
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, &(*out)[done], size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsStatus::FromErrno(errno, "pread");
    }
    if (n == 0) break;
    done += n;
  }
  out->resize(done);
  return FsStatus::Ok();
}

int64_t RangeLength(const RangeInfo& range) {
  return range.has_range_len() ? range.range_len() : range.chunk_len();
}

int64_t TimespecUsecs(const struct timespec& ts) {
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

ReadDirResult_EntryMetadata::Type EntryType(mode_t mode) {
  if (S_ISREG(mode)) return ReadDirResult_EntryMetadata::kFile;
  if (S_ISDIR(mode)) return ReadDirResult_EntryMetadata::kDirectory;
  if (S_ISLNK(mode)) return ReadDirResult_EntryMetadata::kSymLink;
  return ReadDirResult_EntryMetadata::kOther;
}

// True when `inner` equals `outer` or lies below it.
bool IsWithin(const PathComponents& inner, const PathComponents& outer) {
  return inner.size() >= outer.size() &&
         std::equal(outer.begin(), outer.end(), inner.begin());
}

// Copies the regular file `name` from one directory to another.
FsStatus CopyFile(int src_dir, int dst_dir, const std::string& name,
                  mode_t mode) {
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
  while (true) {
    FsStatus status = ReadAll(src->fd(), kCopyBufferBytes, offset, &buffer);
    if (!status.ok()) return status;
    if (buffer.empty()) return FsStatus::Ok();
    status = WriteAll(dst->fd(), buffer.data(), buffer.size(), offset);
    if (!status.ok()) return status;
    offset += buffer.size();
  }
}

// Copies the contents of one directory into another, recursively.
FsStatus CopyTree(int src_dir, int dst_dir, int depth) {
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
    const mode_t mode = st.st_mode & 0777;
    if (S_ISREG(st.st_mode)) {
      status = CopyFile(src_dir, dst_dir, name, mode | 0600);
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdirat(dst_dir, name.c_str(), mode | 0700) != 0) {
        return FsStatus::FromErrno(errno, name);
      }
      const int sub_src = openat(
          src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_src < 0) return FsStatus::FromErrno(errno, name);
      FileDescriptor::Ptr src_fd = FileDescriptor::Create(sub_src);
      const int sub_dst = openat(
          dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_dst < 0) return FsStatus::FromErrno(errno, name);
      FileDescriptor::Ptr dst_fd = FileDescriptor::Create(sub_dst);
      status = CopyTree(src_fd->fd(), dst_fd->fd(), depth + 1);
    }
    // Links and special files are not copied.
    if (!status.ok()) return status;
  }
  return FsStatus::Ok();
}

}  // namespace

std::string StorageStats::ToString() const {
  return "logical bytes written " + std::to_string(logical_bytes) +
         ", physical bytes received " + std::to_string(physical_bytes) +
         ", chunks stored " + std::to_string(stored_chunks) + " (" +
         std::to_string(stored_chunk_bytes) + " bytes), chunks evicted " +
         std::to_string(evicted_chunks) + " (" +
         std::to_string(evicted_chunk_bytes) + " bytes)";
}

LoopbackStorageService::LoopbackStorageService(const StorageOptions& options,
                                               const StorageRoot* root,
                                               FaultInjector* faults)
    : options_(options),
      root_(root),
      faults_(faults),
      chunk_store_(options.chunk_store_capacity_bytes) {}

LoopbackStorageService::~LoopbackStorageService() = default;

StorageStats LoopbackStorageService::Stats() const {
  StorageStats stats;
  stats.logical_bytes = logical_bytes_.load();
  stats.physical_bytes = physical_bytes_.load();
  stats.stored_chunks = chunk_store_.num_chunks();
  stats.stored_chunk_bytes = chunk_store_.num_bytes();
  stats.evicted_chunks = chunk_store_.num_evicted_chunks();
  stats.evicted_chunk_bytes = chunk_store_.num_evicted_bytes();
  return stats;
}

std::string LoopbackStorageService::EncodeHandle(
    const PathComponents& components) {
  return kHandlePrefix + StorageRoot::Join(components);
}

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

template <typename Arg, typename Result, typename Body>
grpc::Status LoopbackStorageService::Serve(const char* method,
                                           grpc::ServerContext* context,
                                           const Arg& arg, Result* result,
                                           Body body) {
  FaultRule rule;
  CallRecord record;
  record.method = method;
  record.call = faults_->BeginCall(method, &rule);
  record.SetRequest(arg);
  if (rule.ByteSizeLong() > 0) record.fault = rule.ShortDebugString();

  grpc::Status status;
  if (rule.after_operation()) {
    const FsStatus outcome = body(rule);
    if (!outcome.ok()) {
      result->Clear();
      outcome.FillIn(result->mutable_error());
    }
  }
  if (!faults_->Wait(rule, context)) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "call given up");
  } else if (rule.grpc_status() != 0) {
    status = grpc::Status(static_cast<grpc::StatusCode>(rule.grpc_status()),
                          rule.grpc_message());
  } else if (rule.has_reply_bytes()) {
    result->Clear();
    faults_->SetReplyBytes(context, rule.reply_bytes());
  } else if (rule.storage_error() != 0) {
    result->Clear();
    if (ErrorProto::Type_IsValid(rule.storage_error())) {
      result->mutable_error()->set_type(
          static_cast<ErrorProto::Type>(rule.storage_error()));
    } else {
      // A number outside the enum goes on the wire as is, as a newer peer
      // would send it.
      result->mutable_error()->mutable_unknown_fields()->AddVarint(
          ErrorProto::kTypeFieldNumber, rule.storage_error());
    }
    result->mutable_error()->set_error_detail(
        rule.error_detail().empty() ? "injected fault" : rule.error_detail());
  } else if (!rule.after_operation()) {
    const FsStatus outcome = body(rule);
    if (!outcome.ok()) {
      result->Clear();
      outcome.FillIn(result->mutable_error());
    }
  }
  record.grpc_code = status.error_code();
  record.grpc_message = status.error_message();
  if (status.ok()) record.SetResponse(*result);
  VLOG(1) << record.ToString();
  faults_->Record(std::move(record));
  return status;
}

// ---- LookupFileHandle ----

grpc::Status LoopbackStorageService::LookupFileHandle(
    grpc::ServerContext* context, const LookupFileHandleArg* arg,
    LookupFileHandleResult* result) {
  return Serve("LookupFileHandle", context, *arg, result,
               [&](const FaultRule&) { return DoLookup(*arg, result); });
}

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
  if (options_.min_chunk_size > 0 && options_.max_chunk_size > 0) {
    auto* params = result->mutable_dedup_algo_params();
    params->set_min_chunk_size(options_.min_chunk_size);
    params->set_max_chunk_size(options_.max_chunk_size);
  }
  return FsStatus::Ok();
}

// ---- GetFileSize / SetFileSize ----

grpc::Status LoopbackStorageService::GetFileSize(grpc::ServerContext* context,
                                                 const GetFileSizeArg* arg,
                                                 GetFileSizeResult* result) {
  return Serve("GetFileSize", context, *arg, result,
               [&](const FaultRule&) { return DoGetFileSize(*arg, result); });
}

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

grpc::Status LoopbackStorageService::SetFileSize(grpc::ServerContext* context,
                                                 const SetFileSizeArg* arg,
                                                 SetFileSizeResult* result) {
  return Serve("SetFileSize", context, *arg, result,
               [&](const FaultRule&) { return DoSetFileSize(*arg); });
}

FsStatus LoopbackStorageService::DoSetFileSize(const SetFileSizeArg& arg) {
  if (arg.file_size() > static_cast<uint64_t>(kMaxFileBytes)) {
    return Invalid("file size beyond 1 TiB");
  }
  PathComponents components;
  FsStatus status = DecodeHandle(arg.file_handle(), &components);
  if (!status.ok()) return status;
  FileDescriptor::Ptr fd;
  status = root_->OpenFile(components, O_RDWR, 0, &fd);
  if (!status.ok()) return status;
  if (ftruncate(fd->fd(), arg.file_size()) != 0) {
    return FsStatus::FromErrno(errno, "ftruncate");
  }
  return FsStatus::Ok();
}

// ---- Read ----

grpc::Status LoopbackStorageService::Read(grpc::ServerContext* context,
                                          const ReadArg* arg,
                                          ReadResult* result) {
  return Serve("Read", context, *arg, result, [&](const FaultRule& rule) {
    return DoRead(*arg, rule, result);
  });
}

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
  std::string* data = result->mutable_data();
  status = ReadAll(fd->fd(), count, arg.offset(), data);
  if (!status.ok()) return status;
  result->set_eof(arg.offset() + static_cast<int64_t>(data->size()) >= size);
  // Injected short or long replies.
  const int64_t delta = rule.read_length_delta();
  if (delta < 0) {
    data->resize(data->size() - std::min<int64_t>(-delta, data->size()));
  } else if (delta > 0) {
    data->append(std::min(delta, options_.max_read_bytes), 'X');
  }
  return FsStatus::Ok();
}

// ---- Write ----

grpc::Status LoopbackStorageService::Write(grpc::ServerContext* context,
                                           const WriteArg* arg,
                                           WriteResult* result) {
  return Serve("Write", context, *arg, result, [&](const FaultRule& rule) {
    return DoWrite(*arg, rule, result);
  });
}

FsStatus LoopbackStorageService::DoWrite(const WriteArg& arg,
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
    if (range.offset() < end) {
      return Invalid("ranges overlap or are not in ascending order at " +
                     std::to_string(range.offset()));
    }
    end = range.offset() + length;
    total += length;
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
  if (with_data != 0 && with_data != ranges.size()) {
    return Invalid("ranges with and without data mixed");
  }
  if (!ranges.empty() && with_data == 0 && !arg.data().empty()) {
    return Invalid("hashes-first write carries data");
  }
  FileDescriptor::Ptr fd;
  status = root_->OpenFile(components, O_RDWR, 0, &fd);
  if (!status.ok()) return status;
  if (ranges.empty()) return DoPlainWrite(arg, fd->fd());
  if (with_data == 0) return DoHashesFirstWrite(arg, rule, fd->fd(), result);
  return DoDataWrite(arg, fd->fd());
}

FsStatus LoopbackStorageService::DoPlainWrite(const WriteArg& arg, int fd) {
  const int64_t size = arg.data().size();
  if (arg.offset() < 0 || arg.offset() > kMaxFileBytes - size) {
    return Invalid("write offset out of range: " +
                   std::to_string(arg.offset()));
  }
  FsStatus status = WriteAll(fd, arg.data().data(), size, arg.offset());
  if (!status.ok()) return status;
  logical_bytes_ += size;
  physical_bytes_ += size;
  return FsStatus::Ok();
}

FsStatus LoopbackStorageService::DoHashesFirstWrite(const WriteArg& arg,
                                                    const FaultRule& rule,
                                                    int fd,
                                                    WriteResult* result) {
  std::vector<std::pair<int64_t, int64_t>> missing;
  std::vector<std::pair<int64_t, int64_t>> all;
  for (const RangeInfo& range : arg.dedup_range().range_vec()) {
    const int64_t length = RangeLength(range);
    all.emplace_back(range.offset(), length);
    if (range.is_zero()) {
      FsStatus status = WriteZeros(fd, length, range.offset());
      if (!status.ok()) return status;
      logical_bytes_ += length;
      continue;
    }
    std::shared_ptr<const std::string> chunk =
        chunk_store_.Find(range.sha1(), range.chunk_len());
    if (chunk == nullptr) {
      missing.emplace_back(range.offset(), length);
      continue;
    }
    FsStatus status = WriteAll(fd, chunk->data() + range.chunk_offset(),
                               length, range.offset());
    if (!status.ok()) return status;
    logical_bytes_ += length;
  }

  // The reply's shape; AS_STORED keeps `missing` as it is.
  const auto& stand_in = missing.empty() ? all : missing;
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
    case FaultRule::REPEATED: {
      std::vector<std::pair<int64_t, int64_t>> twice;
      for (const auto& entry : stand_in) {
        twice.push_back(entry);
        twice.push_back(entry);
      }
      missing = twice;
      break;
    }
    case FaultRule::RANGE_NOT_ASKED:
      missing = stand_in;
      missing.emplace_back(all.back().first + all.back().second, 4096);
      break;
    case FaultRule::UNEQUAL_LISTS:
      missing = stand_in;
      drop_last_length = true;
      break;
    case FaultRule::ZERO_LENGTH:
      missing = stand_in;
      missing.front().second = 0;
      break;
    default:
      break;
  }
  for (size_t i = 0; i < missing.size(); ++i) {
    result->add_missing_range_offset_vec(missing[i].first);
    if (!(drop_last_length && i + 1 == missing.size())) {
      result->add_missing_range_length_vec(missing[i].second);
    }
  }
  return FsStatus::Ok();
}

FsStatus LoopbackStorageService::DoDataWrite(const WriteArg& arg, int fd) {
  const auto& ranges = arg.dedup_range().range_vec();
  const std::string& data = arg.data();
  // Check everything before writing anything.
  int64_t expected = 0;
  for (const RangeInfo& range : ranges) {
    if (range.is_zero()) continue;
    if (range.chunk_len() > static_cast<int64_t>(data.size()) - expected) {
      return Invalid("data shorter than its ranges");
    }
    const std::string digest =
        Sha1::ComputeChecksum(data.data() + expected, range.chunk_len());
    if (digest != range.sha1()) {
      return Invalid("SHA-1 mismatch for the range at " +
                     std::to_string(range.offset()));
    }
    expected += range.chunk_len();
  }
  if (expected != static_cast<int64_t>(data.size())) {
    return Invalid("data of " + std::to_string(data.size()) +
                   " bytes for ranges of " + std::to_string(expected));
  }
  int64_t consumed = 0;
  for (const RangeInfo& range : ranges) {
    const int64_t length = RangeLength(range);
    FsStatus status;
    if (range.is_zero()) {
      status = WriteZeros(fd, length, range.offset());
    } else {
      const char* chunk = data.data() + consumed;
      status = WriteAll(fd, chunk + range.chunk_offset(), length,
                        range.offset());
      chunk_store_.Add(range.sha1(), std::string(chunk, range.chunk_len()));
      consumed += range.chunk_len();
    }
    if (!status.ok()) return status;
    logical_bytes_ += length;
  }
  physical_bytes_ += data.size();
  return FsStatus::Ok();
}

// ---- ReadDir ----

grpc::Status LoopbackStorageService::ReadDir(grpc::ServerContext* context,
                                             const ReadDirArg* arg,
                                             ReadDirResult* result) {
  return Serve("ReadDir", context, *arg, result,
               [&](const FaultRule&) { return DoReadDir(*arg, result); });
}

FsStatus LoopbackStorageService::DoReadDir(const ReadDirArg& arg,
                                           ReadDirResult* result) {
  if (arg.cookie() < 0) {
    return FsStatus::Error(ErrorProto::kBadCookie,
                           "negative cookie " + std::to_string(arg.cookie()));
  }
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
  const int64_t begin = std::min(arg.cookie(), size);
  const int64_t end =
      begin + std::min<int64_t>({arg.max_entries(), kMaxReadDirPage,
                                 size - begin});
  for (int64_t i = begin; i < end; ++i) {
    auto* entry = result->add_entry_vec();
    entry->set_name(names[i]);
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
    metadata->set_size(st.st_size);
  }
  if (end < size) result->set_cookie(end);
  return FsStatus::Ok();
}

// ---- CloneDirectory ----

grpc::Status LoopbackStorageService::CloneDirectory(
    grpc::ServerContext* context, const CloneDirectoryArg* arg,
    CloneDirectoryResult* result) {
  return Serve("CloneDirectory", context, *arg, result,
               [&](const FaultRule&) { return DoClone(*arg, result); });
}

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
  if (IsWithin(parent, source)) return Invalid("clone target inside source");
  FileDescriptor::Ptr src_dir;
  status = root_->OpenDirectory(source, &src_dir);
  if (!status.ok()) return status;
  FileDescriptor::Ptr parent_dir;
  status = root_->OpenDirectory(parent, &parent_dir);
  if (!status.ok()) return status;
  const std::string& name = arg.target_dir_name();
  if (mkdirat(parent_dir->fd(), name.c_str(), (arg.mode() & 0777) | 0700) != 0) {
    return FsStatus::FromErrno(errno, name);
  }
  const int raw = openat(parent_dir->fd(), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return FsStatus::FromErrno(errno, name);
  FileDescriptor::Ptr target = FileDescriptor::Create(raw);
  status = CopyTree(src_dir->fd(), target->fd(), 1);
  if (!status.ok()) return status;
  parent.push_back(name);
  result->set_directory_handle(EncodeHandle(parent));
  return FsStatus::Ok();
}

// ---- CreateFile / CreateDirectory ----

grpc::Status LoopbackStorageService::CreateFile(grpc::ServerContext* context,
                                                const CreateFileOrDirArg* arg,
                                                CreateFileOrDirResult* result) {
  return Serve("CreateFile", context, *arg, result, [&](const FaultRule&) {
    return DoCreate(*arg, false, result);
  });
}

grpc::Status LoopbackStorageService::CreateDirectory(
    grpc::ServerContext* context, const CreateFileOrDirArg* arg,
    CreateFileOrDirResult* result) {
  return Serve("CreateDirectory", context, *arg, result,
               [&](const FaultRule&) { return DoCreate(*arg, true, result); });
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
  if (arg.create_type() > kCreateExclusive) {
    return Invalid("unknown create_type " + std::to_string(arg.create_type()));
  }
  FileDescriptor::Ptr dir;
  status = root_->OpenDirectory(parent, &dir);
  if (!status.ok()) return status;
  PathComponents components = parent;
  components.push_back(name);
  const std::string what = "/" + StorageRoot::Join(components);

  std::lock_guard<std::mutex> lock(create_mu_);
  int raw;
  if (is_dir) {
    if (mkdirat(dir->fd(), name.c_str(), (arg.mode() & 0777) | 0700) == 0) {
      raw = openat(dir->fd(), name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      raw = -1;
    }
  } else {
    raw = openat(dir->fd(), name.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 (arg.mode() & 0777) | 0600);
  }
  if (raw >= 0) {
    FileDescriptor::Ptr created = FileDescriptor::Create(raw);
    struct stat st;
    // umask may have taken bits away; set exactly what was asked for.
    const mode_t bits = (arg.mode() & 0777) | (is_dir ? 0700 : 0600);
    if (fchmod(raw, bits) != 0 || fstat(raw, &st) != 0) {
      return FsStatus::FromErrno(errno, what);
    }
    if (arg.create_type() == kCreateExclusive) {
      status = root_->SaveCreateVerifier(st, arg.create_verifier());
      if (!status.ok()) return status;
    }
    result->set_entity_handle(EncodeHandle(components));
    return FsStatus::Ok();
  }
  if (errno != EEXIST) return FsStatus::FromErrno(errno, what);

  // It exists: success only for a repeated exclusive create or an
  // unchecked create of the same kind.
  struct stat st;
  if (fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsStatus::FromErrno(errno, what);
  }
  const bool same_kind = is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  bool accept = false;
  if (same_kind && arg.create_type() == kCreateUnchecked) accept = true;
  if (same_kind && arg.create_type() == kCreateExclusive) {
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

grpc::Status LoopbackStorageService::RemoveFile(grpc::ServerContext* context,
                                                const RemoveFileArg* arg,
                                                RemoveFileResult* result) {
  return Serve("RemoveFile", context, *arg, result,
               [&](const FaultRule&) { return DoRemove(*arg); });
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
  const std::string what = arg.parent_dir_name() + "/" + name;
  struct stat st;
  if (fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsStatus::FromErrno(errno, what);
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  std::lock_guard<std::mutex> lock(create_mu_);
  if (unlinkat(dir->fd(), name.c_str(), flags) != 0) {
    return FsStatus::FromErrno(errno, what);
  }
  root_->DropCreateVerifier(st);
  return FsStatus::Ok();
}

grpc::Status LoopbackStorageService::Rename(grpc::ServerContext* context,
                                            const RenameArg* arg,
                                            RenameResult* result) {
  return Serve("Rename", context, *arg, result,
               [&](const FaultRule&) { return DoRename(*arg); });
}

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
  if (renameat(src_dir->fd(), arg.src_entity_name().c_str(), dst_dir->fd(),
               arg.target_entity_name().c_str()) != 0) {
    return FsStatus::FromErrno(errno, arg.src_parent_dir_name() + "/" +
                                          arg.src_entity_name());
  }
  return FsStatus::Ok();
}

}  // namespace loopback_storage
}  // namespace talvenor
