#include "plugins/sbt/view_namespace.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "open_util/base/string_util.h"
#include "open_util/base/unique_id.h"
#include "plugins/sbt/accessor_trace.h"
#include "plugins/sbt/dedup_range_writer.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/sunrpc_stub.h"
#include "plugins/sbt/temp_file_names.h"

// Checked where the flag is set and again when FindFiles reads it: the
// calls in flight are counted with a semaphore of this many slots, and with
// none the first call would wait forever.
DEFINE_int32(sbt_max_outstanding_find_files_calls, 10,
             "Maximum number of outstanding calls for find files.");
DEFINE_validator(sbt_max_outstanding_find_files_calls,
                 &talvenor::plugins::sbt::InItsRange);

namespace talvenor {
namespace plugins {
namespace sbt {

using bridge::ddw_portal::stub::CreateFileOrDirArg;
using bridge::ddw_portal::stub::CreateFileOrDirResult;
using bridge::ddw_portal::stub::GetFileSizeArg;
using bridge::ddw_portal::stub::GetFileSizeResult;
using bridge::ddw_portal::stub::LookupFileHandleArg;
using bridge::ddw_portal::stub::LookupFileHandleResult;
using bridge::ddw_portal::stub::ReadDirArg;
using bridge::ddw_portal::stub::ReadDirResult;
using bridge::ddw_portal::stub::RemoveFileArg;
using bridge::ddw_portal::stub::RemoveFileResult;

namespace {

// The largest write block: a write carries its block plus the range list
// and headers through a transport that takes messages of up to 64 MiB, so
// blocks stay at half of that (the bound the flag's own check applies).
constexpr int32_t kMaxWriteBlockBytes = 32 << 20;

// Permission bits of created entries.
constexpr uint32_t kDirectoryMode = 0755;
constexpr uint32_t kFileMode = 0644;
// Exclusive create (NFS version 3): the verifier identifies the create, so
// a re-sent create of the same entry succeeds again.
constexpr uint32_t kExclusiveCreate = 2;
// Temporary names tried for one file before its open gives up.
constexpr int kTempNameAttempts = 3;

// unless the mount path splits at ":" into exactly two non-blank items.
bool MountPathDirectory(const std::string& mount_path, std::string* dir) {
  const std::vector<std::string> items = Split(mount_path, ":", true, true);
  if (items.size() != 2) return false;
  std::string path = items[1];
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  *dir = path;
  return true;
}

// Splits "a/b/c" into ("a/b", "c"); a name without "/" has no directory.
void SplitDirectory(const std::string& path, std::string* dir,
                    std::string* name) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *name = path;
    return;
  }
  *dir = path.substr(0, slash);
  *name = path.substr(slash + 1);
}

}  // namespace

size_t CountNames(const char* const* file_names) {
  size_t count = 0;
  if (file_names == nullptr) return 0;
  while (file_names[count] != nullptr) ++count;
  return count;
}

Error OutstandingCallsLimit(const StorageOptions& options, int32_t* limit) {
  const int32_t value = options.max_outstanding_find_files_calls;
  static constexpr char kFlag[] = "sbt_max_outstanding_find_files_calls";
  if (!InItsRange(kFlag, value)) {
    int64_t low = 0;
    int64_t high = 0;
    GflagValueRange(kFlag, &low, &high);
    const Error refused(
        ErrorProto::kInvalid,
        StringPrintf("Invalid %s %d: must be between %ld and %ld", kFlag,
                     value, static_cast<long>(low), static_cast<long>(high)));
    SBT_ACCESSOR_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }
  *limit = value;
  return Error();
}

Error NotAFinishedFile(const std::string& path) {
  if (!ValidatePathInView(path, "file name").Ok()) return Error();
  const Error refused = ValidateFinishedName(path, "file name");
  if (refused.Ok()) return refused;
  return Error(ErrorProto::kNotFound, refused.error_msg());
}

std::shared_ptr<StubInterface::CreateFileOrDirArg> NewExclusiveCreateArg(
    const std::string& parent_dir, const std::string& entity_name,
    bool is_dir) {
  auto arg = std::make_shared<StubInterface::CreateFileOrDirArg>();
  arg->set_parent_dir_name(parent_dir);
  arg->set_entity_name(entity_name);
  arg->set_mode(is_dir ? kDirectoryMode : kFileMode);
  arg->set_uid(getuid());
  arg->set_gid(getgid());
  arg->set_create_type(kExclusiveCreate);
  // The service takes a create whose verifier it has seen for a re-send of
  // that create and answers it with success: a verifier another create
  // shares would let two exclusive creates of one name both succeed.
  arg->set_create_verifier(NewUniqueId());
  return arg;
}

ViewNamespace::ViewNamespace(std::string mount_path, bool write_to_tmp_file,
                             int32_t call_deadline_msecs, bool sunrpc,
                             RetryingStub* calls, const StorageOptions& options)
    : options_(options),
      mount_path_(std::move(mount_path)),
      write_to_tmp_file_(write_to_tmp_file),
      sunrpc_(sunrpc),
      call_deadline_msecs_(call_deadline_msecs),
      calls_(calls) {}

void ViewNamespace::Repoint(const std::string& mount_path) {
  if (mount_path_ == mount_path) return;
  // Its directories were made for the old path; the new one is walked
  // again when they are next created.
  mount_path_ = mount_path;
  mount_path_created_ = false;
}

Error ViewNamespace::LookupFileHandle(std::string file_path_in_view,
                                      bool is_temp_file,
                                      FileHandle::Ptr* file_handle,
                                      WriteMode write_mode) {
  const Error checked = ValidatePathInView(file_path_in_view, "file name");
  if (!checked.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", checked.error_msg().c_str());
    return checked;
  }
  return LookupPath(file_path_in_view, is_temp_file, file_handle, write_mode);
}

Error ViewNamespace::LookupPath(const std::string& path_in_view,
                                bool is_temp_file, FileHandle::Ptr* file_handle,
                                WriteMode write_mode) {
  // The write settings a handle works with are checked where the flags are
  // set; a value assigned around those checks must not reach a handle (no
  // write slot hangs the first block, a block size of 0 or beyond the
  // transport's message limit loops or fails every write).
  const int32_t max_pending_writes = options_.max_pending_writes;
  const int32_t max_write_size = options_.max_write_size;
  Error refused;
  if (max_pending_writes < 1) {
    refused = Error(ErrorProto::kInvalid,
                    StringPrintf("Invalid sbt_max_pending_writes %d: must be "
                                 "at least 1",
                                 max_pending_writes));
  } else if (max_write_size < 1 || max_write_size > kMaxWriteBlockBytes) {
    refused = Error(ErrorProto::kInvalid,
                    StringPrintf("Invalid sbt_max_write_size %d: must be 1 "
                                 "to %d",
                                 max_write_size, kMaxWriteBlockBytes));
  } else if (sunrpc_) {
    refused = CheckSunrpcDataFits("sbt_max_write_size", max_write_size);
  }
  if (!refused.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }

  auto arg = std::make_shared<LookupFileHandleArg>();
  arg->set_path_in_view(path_in_view);
  arg->set_nfs_mount_path(mount_path_);

  std::shared_ptr<LookupFileHandleResult> lookup_result;
  // Lookups alone have a count of their own (--sbt_lookup_retries).
  const Error result = Call<LookupFileHandleResult>(
      calls_->WithRetries(options_.lookup_retries),
      [&](RetryingStub& view,
          StubInterface::Callback<LookupFileHandleResult> done) {
        view.LookupFileHandle(std::move(arg), std::move(done));
      },
      &lookup_result);
  if (result.Ok()) {
    *file_handle = std::make_shared<BridgeFileHandle>(
        path_in_view, std::move(lookup_result), is_temp_file,
        max_pending_writes, write_mode);
  }
  return result;
}

Error ViewNamespace::OpenForWrite(std::string file_path_in_view,
                                  FileHandle::Ptr* file_handle, bool is_dir,
                                  WriteMode write_mode, bool* made_unopened) {
  if (file_path_in_view.empty()) {
    SBT_ACCESSOR_TRACE_ERROR("Empty file name");
    return Error(ErrorProto::kInvalid, "");
  }
  const Error checked = ValidatePathInView(file_path_in_view, "file name");
  if (!checked.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", checked.error_msg().c_str());
    return checked;
  }
  // Only the file itself is written under a temporary name; the
  // directories on its path keep their own names.
  const bool temp_name = write_to_tmp_file_ && !is_dir;
  std::string dir_path_with_fs;
  if (!MountPathDirectory(mount_path_, &dir_path_with_fs)) {
    SBT_ACCESSOR_TRACE_ERROR("Invalid mount_path param: %s",
                             mount_path_.c_str());
    return Error(ErrorProto::kInvalid, "");
  }
  if (temp_name) {
    const Error free_name = CheckFinalNameIsFree(file_path_in_view);
    if (!free_name.Ok()) return free_name;
  }
  std::string name =
      temp_name ? GetTempFileName(file_path_in_view) : file_path_in_view;
  std::string entity_name = name;
  const size_t last_slash = name.rfind('/');
  if (last_slash != std::string::npos) {
    // The parent's own parents are made first by the recursion.
    const std::string parent = name.substr(0, last_slash);
    FileHandle::Ptr parent_handle;
    const Error parent_error = OpenForWrite(parent, &parent_handle, true);
    if (!parent_error.Ok()) {
      SBT_ACCESSOR_TRACE_ERROR("Unable to create parent dir for %s",
                               name.c_str());
      return parent_error;
    }
    dir_path_with_fs += "/" + parent;
    entity_name = name.substr(last_slash + 1);
  }

  Error create_error = CreateExclusive(dir_path_with_fs, entity_name, is_dir);
  // A temporary name is this process's own, but another process may have
  // made the same one in the same microsecond: the exclusive create told,
  // and the file takes another name.
  for (int attempt = 1; temp_name && attempt < kTempNameAttempts &&
                        create_error.type() == ErrorProto::kExists;
       ++attempt) {
    SBT_ACCESSOR_TRACE_INFO("Temporary file %s exists, taking another name",
                            name.c_str());
    name = GetTempFileName(file_path_in_view);
    entity_name = name.substr(name.rfind('/') + 1);
    create_error = CreateExclusive(dir_path_with_fs, entity_name, is_dir);
  }
  if (!create_error.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("Error in creating file: %s, error: %s",
                             name.c_str(), create_error.ToString().c_str());
    return create_error;
  }

  SBT_ACCESSOR_TRACE_INFO("Created file, sending lookup rpc now: %s",
                          name.c_str());
  const Error looked_up =
      LookupFileHandle(name, temp_name, file_handle, write_mode);
  if (!looked_up.Ok() && !is_dir) {
    // The exclusive create succeeded, so the file is this call's: nobody
    // else knows a temporary name, and a file of a final name was not
    // there before. Left behind it would only stand in the way (an empty
    // catalog file refuses every later backup of its name). A final name is
    // removed under its claim, which this unit cannot take: the caller's.
    if (temp_name) {
      RemoveLeftover(name,
                     "temporary file " + name + " that could not be opened");
    } else if (made_unopened != nullptr) {
      *made_unopened = true;
    }
  }
  if (looked_up.Ok() && !is_dir) {
    // Told once per file: with chunk sizes that cannot be used every block
    // of it goes plain.
    const auto handle = AsBridgeFileHandle(*file_handle);
    bridge::snap_fs::DedupRangeUtil::Params params;
    const Error params_error =
        handle != nullptr ? DedupRangeWriter::ParamsForFile(*handle, &params)
                          : Error();
    if (!params_error.Ok() && handle->lookup_result != nullptr &&
        handle->lookup_result->use_dedup_chunks()) {
      SBT_ACCESSOR_TRACE_ERROR(
          "Chunking parameters of the storage service for %s cannot be used "
          "(%s); the file is written without deduplication",
          name.c_str(), params_error.ToString().c_str());
    }
  }
  return looked_up;
}

Error ViewNamespace::CreateExclusive(const std::string& parent_dir,
                                     const std::string& entity_name,
                                     bool is_dir) {
  // The re-sends share the request, so its verifier: a re-send of a create
  // whose reply was lost is answered with success for the file it made.
  // Nothing is sent after the last re-send: a create sent again once the
  // call failed would take the caller's wait a second time.
  const auto arg = NewExclusiveCreateArg(parent_dir, entity_name, is_dir);
  return Call<CreateFileOrDirResult>(
      *calls_, [&](RetryingStub& view,
                   StubInterface::Callback<CreateFileOrDirResult> done) {
        if (is_dir) {
          view.CreateDirectory(arg, std::move(done));
        } else {
          view.CreateFile(arg, std::move(done));
        }
      });
}

Error ViewNamespace::RemoveEntity(const std::string& parent_dir,
                                  const std::string& entity_name) {
  auto arg = std::make_shared<RemoveFileArg>();
  arg->set_parent_dir_name(parent_dir + "/");
  arg->set_file_name(entity_name);
  return Call<RemoveFileResult>(
      *calls_,
      [&](RetryingStub& view, StubInterface::Callback<RemoveFileResult> done) {
        view.RemoveFile(std::move(arg), std::move(done));
      });
}

Error ViewNamespace::CheckFinalNameIsFree(
    const std::string& file_path_in_view) {
  const Error refused = ValidateFinishedName(file_path_in_view, "file name");
  if (!refused.Ok()) {
    SBT_ACCESSOR_TRACE_ERROR("%s", refused.error_msg().c_str());
    return refused;
  }
  // Without temporary names the exclusive create refuses an existing
  // name; the temporary file is new every time, so the name is looked up.
  FileHandle::Ptr existing;
  const Error found = LookupPath(file_path_in_view, false, &existing);
  if (found.type() == ErrorProto::kNotFound) return Error();
  if (!found.Ok()) return found;
  const Error exists(ErrorProto::kExists,
                     "File " + file_path_in_view + " already exists");
  SBT_ACCESSOR_TRACE_ERROR("%s", exists.error_msg().c_str());
  return exists;
}

Error ViewNamespace::MaybeCreateSubdirs() {
  if (mount_path_created_) return Error(ErrorProto::kNoError, "");
  FileHandle::Ptr mount_dir;
  Error error = LookupPath(".", /*is_temp_file=*/false, &mount_dir);
  if (error.Ok()) {
    mount_path_created_ = true;
    return Error(ErrorProto::kNoError, "");
  }
  if (error.type() != ErrorProto::kNotFound) return error;

  const std::vector<std::string> items =
      Split(mount_path_, "/", /*trim_spaces=*/true,
            /*exclude_empty_string=*/true);
  // host:/view: the view itself is missing, and views are not made here.
  if (items.size() == 2) return NonExistingView();
  if (mount_path_.find_first_not_of('/') == std::string::npos) {
    const std::string text = "Invalid mount_path: " + mount_path_;
    SBT_ACCESSOR_TRACE_ERROR("%s", text.c_str());
    return Error(ErrorProto::kInvalid, text);
  }
  const std::string full_path =
      mount_path_.substr(0, mount_path_.find_last_not_of('/') + 1);
  const size_t last_slash = full_path.rfind('/');
  if (last_slash == std::string::npos) {
    // The mount path stays the requested one, as on every other return.
    const std::string text = "Invalid mount_path: " + full_path;
    SBT_ACCESSOR_TRACE_ERROR("%s", text.c_str());
    return Error(ErrorProto::kInvalid, text);
  }
  // Walk up until a directory exists, then create the missing ones on the
  // way back down.
  mount_path_ = full_path.substr(0, last_slash);
  error = MaybeCreateSubdirs();
  if (error.Ok()) {
    FileHandle::Ptr dir;
    error = OpenForWrite(full_path.substr(last_slash + 1), &dir,
                         /*is_dir=*/true);
  }
  mount_path_created_ = error.Ok();
  mount_path_ = full_path;
  return error;
}

Error ViewNamespace::CheckViewExists() {
  if (mount_path_created_) return Error();
  FileHandle::Ptr mount_dir;
  const Error error = LookupPath(".", /*is_temp_file=*/false, &mount_dir);
  if (error.Ok()) {
    mount_path_created_ = true;
    return Error();
  }
  if (error.type() != ErrorProto::kNotFound) return error;
  return NonExistingView();
}

Error ViewNamespace::NonExistingView() const {
  // The view as the session names it: the mount path after "host:", without
  // the slashes around it.
  std::string view = mount_path_.substr(mount_path_.find(':') + 1);
  const size_t first = view.find_first_not_of('/');
  view = first == std::string::npos
             ? ""
             : view.substr(first, view.find_last_not_of('/') + 1 - first);
  const std::string text = "Non-existing view: " + view;
  SBT_ACCESSOR_TRACE_ERROR("%s", text.c_str());
  return Error(ErrorProto::kInvalid, text);
}

bool ViewNamespace::PlaceOnService(const std::string& path_in_view,
                                   std::string* dir, std::string* name) const {
  std::string view_dir;
  if (!MountPathDirectory(mount_path_, &view_dir)) return false;
  std::string below;
  SplitDirectory(path_in_view, &below, name);
  *dir = below.empty() ? view_dir : view_dir + "/" + below;
  return true;
}

void ViewNamespace::RemoveLeftover(const std::string& path,
                                   const std::string& what) {
  const Error removed = RemoveTemporaryFile(path);
  if (removed.Ok()) {
    SBT_ACCESSOR_TRACE_INFO("Removed the %s", what.c_str());
  } else {
    SBT_ACCESSOR_TRACE_ERROR("Unable to remove the %s, error: %s", what.c_str(),
                             removed.ToString().c_str());
  }
}

Error ViewNamespace::FileSize(const BridgeFileHandle& handle, uint64_t* size) {
  if (handle.lookup_result == nullptr || size == nullptr) {
    return Error(ErrorProto::kInvalid, "FileSize: not an open file");
  }
  auto arg = std::make_shared<GetFileSizeArg>();
  arg->set_file_handle(handle.lookup_result->file_handle());
  std::shared_ptr<GetFileSizeResult> result;
  const Error error = Call<GetFileSizeResult>(
      *calls_,
      [&](RetryingStub& view, StubInterface::Callback<GetFileSizeResult> done) {
        view.GetFileSize(std::move(arg), std::move(done));
      },
      &result);
  if (error.Ok()) *size = result != nullptr ? result->file_size() : 0;
  return error;
}

Error ViewNamespace::RemoveTemporaryFile(const std::string& path_in_view) {
  std::string dir;
  std::string name;
  if (!PlaceOnService(path_in_view, &dir, &name)) return NoPlaceOnService();
  return RemoveEntity(dir, name);
}

Error ViewNamespace::NoPlaceOnService() const {
  const Error invalid(ErrorProto::kInvalid,
                      "Invalid mount_path param: " + mount_path_);
  SBT_ACCESSOR_TRACE_ERROR("%s", invalid.error_msg().c_str());
  return invalid;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
