#include "plugins/sbt/sbt_lib_impl.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "open_util/base/flag_util.h"
#include "open_util/base/string_util.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/sbt_config.h"
#include "plugins/sbt/sbt_context.h"
#include "plugins/sbt/sbt_trace_file.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/utils.h"
#include "plugins/sbt/view_accessor_factory.h"
#include "util/net/grpclib/grpc_process.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

constexpr char kSoftwareVersion[] = "1.0.0";
constexpr char kBuildVersion[] = "1.0.0";
constexpr char kBuildLastCommitTime[] = "unknown";

// Longest message stored for the host, newline included.
constexpr uint32_t kErrorLen = 160;

// The library's process-wide statics; filled by the first sbtinit, never
// freed.
sbt_mms_fptr function_pointer_vec;
sbtinit_output sbtinit_output_arr[6];
char lib_description[64];
unsigned long lib_version = 0x1000000;  // media manager 1.0.0.0
unsigned long api_version = 0x200;      // SBT API 2.0
unsigned long ctx_size_bytes = sizeof(SbtCtx);
// The attributes that sbtinfo2 reports for a piece found.
const char* volume_label = "TalvenorVolume";
sbt_info2_flags info2_flags = {1, 2, 2, 1};

// The session calls, for the checks and the fixed refusals.
enum SbtCall : int {
  kSbtInit2,
  kSbtBackup,
  kSbtWrite2,
  kSbtClose2,
  kSbtRestore,
  kSbtRead2,
  kSbtInfo2,
  kSbtRemove2,
  kSbtEnd,
  kNumSbtCalls,
};

const char* const kCallNames[kNumSbtCalls] = {
    "sbtinit2", "sbtbackup", "sbtwrite2",  "sbtclose2", "sbtrestore",
    "sbtread2", "sbtinfo2",  "sbtremove2", "sbtend",
};

// Why a call was refused on a buffer that holds no context.
enum UnbuiltKind : int {
  kNeverBuilt = 0,  // zero-filled (for sbtinit2: not suitably aligned)
  kEnded = 1,       // sbtend destroyed the context (for sbtinit2: a
                    // buffer that is not fresh)
};

// The fixed texts of refusals on unbuilt buffers. Id 0 means none; id
// 1 + 2 * call + kind names the text.
const std::vector<std::string>& UnbuiltTexts() {
  static const std::vector<std::string>* const texts = [] {
    auto* t = new std::vector<std::string>(1);
    for (int call = 0; call < kNumSbtCalls; ++call) {
      const std::string name = kCallNames[call];
      if (call == kSbtInit2) {
        t->push_back(StringPrintf(
            "sbtinit2: the context buffer is not aligned to %zu bytes.",
            alignof(SbtCtx)));
        t->push_back("sbtinit2: called more than once");
      } else {
        t->push_back(name + ": sbtinit2 was never called.");
        t->push_back(name + ": the session has already ended.");
      }
    }
    return t;
  }();
  return *texts;
}

unsigned char UnbuiltId(SbtCall call, UnbuiltKind kind) {
  return static_cast<unsigned char>(1 + 2 * call + kind);
}

UnbuiltKind KindOf(const void* buffer) {
  return *SbtCtx::UnbuiltByte(const_cast<void*>(buffer),
                              offsetof(SbtCtx, unbuilt_state)) ==
                 SbtCtx::kUnbuiltEnded
             ? kEnded
             : kNeverBuilt;
}

// Stores a fixed refusal in a buffer that holds no context; -1.
int RefuseUnbuilt(void* buffer, SbtCall call, UnbuiltKind kind,
                  const char* file, int line) {
  const unsigned char id = UnbuiltId(call, kind);
  SbtTraceLog(kSbtError, file, line, UnbuiltTexts()[id]);
  *SbtCtx::UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_error)) = id;
  return -1;
}

// `message` cut for the host: a message longer than kErrorLen bytes keeps
// its first kErrorLen - 1 bytes, shortened to a whole UTF-8 character, and
// a newline.
void CutForHost(std::string* message) {
  if (message->size() <= kErrorLen) return;
  size_t keep = kErrorLen - 1;
  while (keep > 0 && (static_cast<unsigned char>((*message)[keep]) & 0xC0) ==
                         0x80) {
    --keep;
  }
  message->resize(keep);
  message->push_back('\n');
}

// Reports a failure of a session call: the whole message to the trace log
// (level "E", the failing site), the cut message and `code` into the
// context. Returns -1. Messages carry texts from outside (addresses, view
// and piece names, the parameter text): the stored text has its control
// characters escaped as the trace line has them, so the host's sbterror
// shows what the trace shows.
int ReportFailure(SbtCtx* ctx, uint64_t code, std::string message,
                  const char* file, int line) {
  SbtTraceLog(kSbtError, file, line, message);
  message = EscapeControlChars(message);
  CutForHost(&message);
  ctx->error_code = code;
  ctx->error_msg.swap(message);
  return -1;
}

#define SBT_FAIL(ctx, message)                                  \
  ::talvenor::plugins::sbt::ReportFailure((ctx), SBT_ERROR_GENERAL, \
                                          (message), __FILE__, __LINE__)

// The checks every session call runs first. Returns the context, or null
// when the call must return -1 (what to report is then already stored):
//  - a null buffer stores nothing;
//  - a buffer that holds no context gets the fixed refusal of its kind;
//  - a context built by another process (this one is a fork's child) is
//    refused with "<call>: parent process id changed.": its accessors'
//    threads do not exist here;
//  - `clears`: the stored error is cleared;
//  - a context whose sbtinit2 was refused has no accessor to work with:
//    "<call>: sbtinit2 failed, the session cannot be used.".
SbtCtx* CheckSession(void* buffer, SbtCall call, bool clears) {
  if (buffer == nullptr) return nullptr;
  if (!SbtCtx::IsBuilt(buffer)) {
    RefuseUnbuilt(buffer, call, KindOf(buffer), __FILE__, __LINE__);
    return nullptr;
  }
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  const std::string name = kCallNames[call];
  if (getpid() != ctx->process_id) {
    SBT_FAIL(ctx, name + ": parent process id changed.");
    return nullptr;
  }
  if (clears) ctx->error_code = 0;
  if (!ctx->is_session_ready) {
    SBT_FAIL(ctx, name + ": sbtinit2 failed, the session cannot be used.");
    return nullptr;
  }
  return ctx;
}

const char* OrNull(const char* text) {
  return text == nullptr ? "(null)" : text;
}

// ---------------------------------------------------------------------------
// Backup, restore, inventory and removal. Each body runs after its call's
// checks passed, on a ready session. Catalog mode (the session holds catalog
// views) takes other roads at the places marked "Catalog mode".

// Largest block size sbtbackup and sbtrestore accept. The block size is kept
// in 32 bits, and a restore holds a whole block in memory; hosts use a few
// MiB at most.
constexpr size_t kMaxBlockSize = size_t{1} << 30;

// Catalog mode is the session's own: it holds catalog views. The process
// flag sbt_use_catalog_view is not read here: another session, or
// parameters without any catalog view, may have set it.
bool InCatalogMode(const SbtCtx* ctx) {
  return !ctx->catalog_view_accessors.empty();
}

// Refuses a block size that is 0, negative (a huge size_t) or too large to
// keep: a block of 0 bytes would make every sbtwrite2 write nothing and
// report success. -1 after storing the refusal, 0 when the size is good.
int CheckBlockSize(SbtCtx* ctx, const char* call, size_t block_size) {
  if (block_size > 0 && block_size <= kMaxBlockSize) return 0;
  return SBT_FAIL(ctx, StringPrintf("%s: invalid block size %zu: a block "
                                    "holds 1 to %zu bytes.",
                                    call, block_size, kMaxBlockSize));
}

// Removes the backup piece `name` that `call` could not complete, open
// through `handle`. The piece is written under a temporary name and only
// gets its own at a successful close, so a partial piece never carries the
// name sbtinfo2 and sbtrestore look for; this removes the temporary file,
// which would otherwise only take room. Best effort: the outcome goes to
// the trace log only.
void RemoveIncompletePiece(const std::shared_ptr<RemoteBridgeStorage>& accessor,
                           const FileHandle::PtrConst& handle,
                           const char* call, const std::string& name) {
  const Error error = accessor->DiscardFile(handle);
  if (error.Ok()) {
    SBT_TRACE_ERROR("%s: removed the incomplete backup file %s", call,
                    name.c_str());
  } else {
    SBT_TRACE_ERROR("%s: unable to remove the incomplete backup file %s, "
                    "error: %s",
                    call, name.c_str(), error.ToString().c_str());
  }
}

// Forgets the open piece (its handle and the accessor it was opened with).
void ForgetOpenPiece(SbtCtx* ctx) {
  ctx->file_handle.reset();
  ctx->file_accessor.reset();
  ctx->read_failed = false;
  ctx->write_failed = false;
}

// ---------------------------------------------------------------------------
// Catalog steps of a backup. In catalog mode a backup piece gets an empty
// catalog file (named like the piece) in the first catalog view at
// sbtbackup, which sbtclose2 fills with the piece's record; the data view
// gets a marker directory naming its catalog view, and each piece an empty
// metadata marker. A backup that fails once its catalog file exists leaves
// nothing behind: an empty or half-written catalog file would block the
// name (7503) or break every search for it.

// The data-view path of the metadata marker of piece `name`.
std::string MetadataMarkerPath(const SbtCtx* ctx, const std::string& name) {
  return ctx->settings.sbt_metadata_dir_for_et + "/" + ctx->db_name + "/" +
         name;
}

// Removes the catalog file `name` of a backup that `call` could not
// complete. Best effort: the outcome goes to the trace log only.
void RemoveCatalogFile(const SbtCtx* ctx, const char* call,
                       const std::string& name) {
  const char* names[] = {name.c_str(), nullptr};
  const Error error = ctx->catalog_view_accessors.front()->DeleteFiles(names);
  if (error.Ok()) {
    SBT_TRACE_ERROR("%s: removed the catalog file %s of the failed backup",
                    call, name.c_str());
  } else {
    SBT_TRACE_ERROR("%s: unable to remove the catalog file %s of the failed "
                    "backup, error: %s",
                    call, name.c_str(), error.ToString().c_str());
  }
}

// Removes a catalog-mode piece that was closed under its name but got no
// complete catalog entry: the piece, its metadata marker and its catalog
// file. Best effort, traced.
void RemoveUncatalogedPiece(const SbtCtx* ctx, const std::string& name) {
  const std::string marker = MetadataMarkerPath(ctx, name);
  const char* names[] = {marker.c_str(), name.c_str(), nullptr};
  const Error error = ctx->data_view_accessor->DeleteFiles(names);
  if (error.Ok()) {
    SBT_TRACE_ERROR("sbtclose2: removed the backup file %s, which has no "
                    "catalog record",
                    name.c_str());
  } else {
    SBT_TRACE_ERROR("sbtclose2: unable to remove the backup file %s, which "
                    "has no catalog record, error: %s",
                    name.c_str(), error.ToString().c_str());
  }
  RemoveCatalogFile(ctx, "sbtclose2", name);
}

// The coordinator step of a catalog-mode backup. Only backups without the
// coordinator's job are built: their pieces go to the live data view and
// their metadata markers under sbt_metadata_dir (the session's own copy of
// the setting is rewritten, never the flag). -1 after storing the refusal.
int MaybeConnectToCoordinator(SbtCtx* ctx) {
  SbtSessionSettings& settings = ctx->settings;
  if (!settings.sbt_disable_externally_triggered_backup) {
    return SBT_FAIL(ctx, "sbtbackup: the coordinator job is not available in "
                         "this build; set "
                         "sbt_disable_externally_triggered_backup=true for "
                         "catalog-mode backups.");
  }
  SBT_TRACE_INFO("Externally triggered backup is disabled.");
  settings.sbt_metadata_dir_for_et = settings.sbt_metadata_dir;
  return 0;
}

// Checks the names a catalog-mode backup of `name` will create before it
// creates anything: the piece sits at the root of the catalog view, and its
// metadata marker below a directory named after the database. -1 after
// storing the refusal.
int CheckCatalogNames(SbtCtx* ctx, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return SBT_FAIL(ctx, "Subdir is not supported in catalog view. Unable to "
                         "back up the file " +
                             name);
  }
  Error error = ValidateNameComponent(name, "piece name");
  if (error.Ok()) error = ValidateNameComponent(ctx->db_name, "database name");
  if (error.Ok()) {
    error = ValidatePathInView(MetadataMarkerPath(ctx, name),
                               "metadata marker path");
  }
  if (!error.Ok()) return SBT_FAIL(ctx, "sbtbackup: " + error.error_msg());
  return 0;
}

// Creates the empty catalog file of piece `name` in the first catalog view.
// An existing one is an earlier backup's (7503) and stays; after another
// failure the file, if it was made, is removed. -1 after storing the
// failure.
int CreateMetadataFile(SbtCtx* ctx, const std::string& name) {
  FileHandle::Ptr handle;
  const Error error =
      ctx->catalog_view_accessors.front()->OpenForWrite(name, &handle, false);
  if (error.type() == ErrorProto::kExists) {
    return ReportFailure(ctx, SBT_ERROR_EXISTS,
                         StringPrintf("CreateMetadataFile: catalog file %s "
                                      "already exists",
                                      name.c_str()),
                         __FILE__, __LINE__);
  }
  if (!error.Ok()) {
    SBT_FAIL(ctx, StringPrintf("CreateMetadataFile: Error in opening catalog "
                               "file %s, error: %s",
                               name.c_str(), error.ToString().c_str()));
    RemoveCatalogFile(ctx, "sbtbackup", name);
    return -1;
  }
  return 0;
}

// Creates the directory `path` of the view, or looks it up when it exists,
// and stores its handle in *handle.
Error OpenDirectory(RemoteBridgeStorage* accessor, const std::string& path,
                    FileHandle::Ptr* handle) {
  Error error = accessor->OpenForWrite(path, handle, true);
  if (error.type() == ErrorProto::kExists) {
    error = accessor->LookupFileHandle(path, false, handle);
  }
  return error;
}

// Ties the data view to the session's catalog view: the marker directory
// holds exactly one subdirectory, named after the catalog view; the first
// catalog-mode backup of the data view creates it. A data view cataloged by
// another catalog view is refused. -1 after storing the failure.
int WriteCatalogViewname(SbtCtx* ctx) {
  RemoteBridgeStorage* const data = ctx->data_view_accessor.get();
  const std::string& marker_dir =
      ctx->settings.sbt_marker_my_catalog_view_is_dir;
  const std::string& catalog_view = ctx->settings.catalog_view;
  FileHandle::Ptr handle;
  Error error = OpenDirectory(data, marker_dir, &handle);
  if (!error.Ok()) {
    const std::string& mount_path = data->GetMountPath();
    const size_t slash = mount_path.find('/');
    const std::string view =
        slash == std::string::npos ? "" : mount_path.substr(slash + 1);
    return SBT_FAIL(ctx, "WriteCatalogViewname: unable to create catalog view "
                         "dir in the data view " +
                             view + ", error: " + error.ToString());
  }
  const int64_t cookie = 0;
  int64_t new_cookie = -1;
  bool has_more = false;
  std::vector<std::shared_ptr<RemoteBridgeStorage::ReadDirEntry>> listed;
  error = data->ReadDir(handle, &cookie, 100, true, &listed, &new_cookie,
                        &has_more);
  if (!error.Ok()) {
    return SBT_FAIL(ctx, "WriteCatalogViewname: unable to list the catalog "
                         "view dir " +
                             marker_dir + ", error: " + error.ToString());
  }
  std::vector<std::string> entries;
  for (const auto& entry : listed) {
    if (entry->name() != "." && entry->name() != "..") {
      entries.push_back(entry->name());
    }
  }
  if (entries.size() == 1) {
    if (entries[0] == catalog_view) return 0;
    return SBT_FAIL(ctx, "WriteCatalogViewname: this data view is already "
                         "cataloged by the catalog view " +
                             entries[0] +
                             ", which does not match the current configured "
                             "catalog view name " +
                             catalog_view);
  }
  if (entries.size() > 1) {
    return SBT_FAIL(ctx, StringPrintf("WriteCatalogViewname: multiple catalog "
                                      "view                           name found in dir: %s",
                                      marker_dir.c_str()));
  }
  error = OpenDirectory(data, marker_dir + "/" + catalog_view, &handle);
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("WriteCatalogViewname: unable to create "
                                      "catalog                           view name, error: %s",
                                      error.ToString().c_str()));
  }
  return 0;
}

// Creates the data view's directory of metadata markers (an existing one
// is kept). -1 after storing the failure.
int CreateMetadataDir(SbtCtx* ctx) {
  FileHandle::Ptr handle;
  const Error error =
      OpenDirectory(ctx->data_view_accessor.get(),
                    ctx->settings.sbt_metadata_dir_for_et, &handle);
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("sbtbackup: unable to create metadata "
                                      "dir,                              error: %s",
                                      error.ToString().c_str()));
  }
  return 0;
}

// The catalog steps of sbtbackup, before the piece is opened: -1 after
// storing the failure, with nothing left behind.
int StartCatalogBackup(SbtCtx* ctx, const std::string& name) {
  if (MaybeConnectToCoordinator(ctx) != 0 || CheckCatalogNames(ctx, name) != 0 ||
      CreateMetadataFile(ctx, name) != 0) {
    return -1;
  }
  if (WriteCatalogViewname(ctx) != 0 || CreateMetadataDir(ctx) != 0) {
    RemoveCatalogFile(ctx, "sbtbackup", name);
    return -1;
  }
  return 0;
}

// The catalog steps of sbtclose2 for a backup piece closed under its name:
// its empty metadata marker in the data view, then its record in its
// catalog file. -1 after storing the failure.
int WriteCatalogEntries(SbtCtx* ctx) {
  const std::string& name = ctx->file_name;
  RemoteBridgeStorage* const data = ctx->data_view_accessor.get();
  const std::string marker = MetadataMarkerPath(ctx, name);
  FileHandle::Ptr handle;
  Error error = data->OpenForWrite(marker, &handle, false);
  // Closed at once: the data view's files get their names at their close.
  if (error.Ok()) error = data->CloseFile(handle, /*read_only=*/false);
  if (!error.Ok() && error.type() != ErrorProto::kExists) {
    return SBT_FAIL(ctx, StringPrintf("sbtclose2: Error in creating file "
                                      "%s,                            error: %s",
                                      marker.c_str(), error.ToString().c_str()));
  }

  RemoteBridgeStorage* const catalog = ctx->catalog_view_accessors.front().get();
  error = catalog->LookupFileHandle(name, false, &handle);
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("WriteMetadataFile: unable to find the "
                                      "catalog file %s, error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  SbtMetadataProto record;
  record.set_major_version(1);
  record.set_minor_version(0);
  record.set_db_name(ctx->db_name);
  record.set_db_id(ctx->db_id);
  record.set_mount_path(data->GetMountPath());
  record.set_vip(data->GetVip());
  auto text = std::make_shared<ZeroCopyBuffer>();
  if (!PrintCatalogRecord(name, record, text.get()).Ok()) {
    return SBT_FAIL(ctx, "WriteMetadataFile: unable to parse protobuf for "
                         "file " +
                             name);
  }
  SBT_TRACE_INFO("sbt_metadata_proto: %s", record.ShortDebugString().c_str());
  const int64_t size = text->size();
  int32_t written = 0;
  error = catalog->WriteToFile(handle, text, &written);
  if (!error.Ok() || written != size) {
    return SBT_FAIL(ctx, StringPrintf("WriteMetadataFile: Error in writing to "
                                      "file %s,                          error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  error = catalog->CloseFile(handle, /*read_only=*/false);
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("WriteMetadataFile: Error in closing "
                                      "file %s,                          error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  return 0;
}

// Reads sbtbackup's object list: database name and id, and whether the
// piece holds archived logs (which are written without deduplication).
void ReadBackupObjects(SbtCtx* ctx, const sbtobject* file_info) {
  for (const sbtobject* item = file_info; item->o_flag != SBT_OBJECT_END;
       ++item) {
    if (item->o_thing == nullptr) continue;
    switch (item->o_flag) {
      case SBT_OBJECT_DB_NAME: {
        std::string name = static_cast<const char*>(item->o_thing);
        for (char& c : name) {
          c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        ctx->db_name = std::move(name);
        break;
      }
      case SBT_OBJECT_DB_ID:
        ctx->db_id = *static_cast<const uint64_t*>(item->o_thing);
        break;
      case SBT_OBJECT_FILE_TYPE:
        SetSessionGflag(
            "sbt_is_log_backup",
            *static_cast<const uint64_t*>(item->o_thing) == 2 ? "true"
                                                               : "false");
        break;
      default:
        break;
    }
  }
}

// Opens the new piece `name` in the data view. -1 after storing the
// failure.
int OpenBackupFile(SbtCtx* ctx, RemoteBridgeStorage* accessor,
                   const std::string& name, FileHandle::Ptr* handle) {
  Error error = accessor->MaybeCreateSubdirs();
  if (!error.Ok()) return SBT_FAIL(ctx, "sbtbackup: " + error.error_msg());
  error = accessor->OpenForWrite(name, handle, false);
  if (error.type() == ErrorProto::kExists) {
    return ReportFailure(
        ctx, SBT_ERROR_EXISTS,
        StringPrintf("sbtbackup: file %s already exists", name.c_str()),
        __FILE__, __LINE__);
  }
  if (!error.Ok()) {
    // A piece file created but not opened has already been removed by the
    // accessor; it never had the piece's name.
    return SBT_FAIL(ctx,
                    StringPrintf("sbtbackup: Error in opening file %s, "
                                 "error: %s",
                                 name.c_str(), error.ToString().c_str()));
  }
  return 0;
}

int BackupPiece(SbtCtx* ctx, const char* backup_file_name,
                const sbtobject* file_info, size_t block_size,
                unsigned int copy_number) {
  const std::shared_ptr<RemoteBridgeStorage> accessor = ctx->data_view_accessor;
  if (accessor == nullptr) {
    const SbtSessionSettings& settings = ctx->settings;
    if (settings.vips.empty()) {
      return SBT_FAIL(ctx, "sbtbackup: vips is not set.");
    }
    if (!settings.mount_path.empty() || !settings.data_view.empty()) {
      return SBT_FAIL(ctx, "sbtbackup: the data view accessor was not created.");
    }
    return SBT_FAIL(ctx, "sbtbackup: neither mount_path nor data_view is set.");
  }
  if (CheckBlockSize(ctx, "sbtbackup", block_size) != 0) return -1;
  const std::string name = backup_file_name;
  ctx->file_name = name;
  ctx->block_size = static_cast<int32_t>(block_size);
  ctx->is_backup_op = true;
  ctx->copy_number = copy_number;
  ReadBackupObjects(ctx, file_info);

  // Catalog mode: the coordinator job, the piece's catalog file, the
  // marker directory and the metadata directory come first.
  const bool catalog = InCatalogMode(ctx);
  if (catalog && StartCatalogBackup(ctx, name) != 0) return -1;
  FileHandle::Ptr handle;
  if (OpenBackupFile(ctx, accessor.get(), name, &handle) != 0) {
    if (catalog) RemoveCatalogFile(ctx, "sbtbackup", name);
    return -1;
  }
  SBT_TRACE_INFO("sbtbackup: File opened : %s", name.c_str());
  ctx->file_handle = std::move(handle);
  ctx->file_accessor = accessor;
  ctx->read_failed = false;
  ctx->write_failed = false;
  SBT_TRACE_INFO("sbtbackup: Success in opening file: %s", name.c_str());
  ctx->is_first_op = true;
  ctx->has_backup_op = true;
  return 0;
}

int WriteBlock(SbtCtx* ctx, const void* buf) {
  if (ctx->is_first_op) {
    SBT_TRACE_INFO("sbtwrite2: starting writes now.");
    ctx->is_first_op = false;
  }
  // The one copy of the block: the host may reuse its buffer as soon as the
  // call returns; from here on the bytes move by sharing.
  auto block = std::make_shared<ZeroCopyBuffer>();
  block->Append(std::string(static_cast<const char*>(buf),
                            static_cast<size_t>(ctx->block_size)));
  int32_t bytes_written = 0;
  const Error error =
      ctx->file_accessor->WriteToFile(ctx->file_handle, block, &bytes_written);
  if (!error.Ok() || bytes_written != ctx->block_size) {
    ctx->write_failed = true;
    return SBT_FAIL(ctx,
                    StringPrintf("sbtwrite2: Error in writing to file %s, "
                                 "error: %s",
                                 ctx->file_name.c_str(),
                                 error.ToString().c_str()));
  }
  return 0;
}

int ClosePiece(SbtCtx* ctx) {
  const std::shared_ptr<RemoteBridgeStorage> accessor = ctx->file_accessor;
  const FileHandle::PtrConst handle = ctx->file_handle;
  const bool backup = ctx->is_backup_op;
  const bool catalog = backup && InCatalogMode(ctx);
  const bool write_failed = ctx->write_failed;
  // Dropped whatever the outcome, so that the session can go on with
  // another piece.
  ForgetOpenPiece(ctx);
  const Error error = accessor->CloseFile(handle, !backup);
  if (!error.Ok()) {
    SBT_FAIL(ctx, StringPrintf("sbtclose2: Error in closing file %s, error: %s",
                               ctx->file_name.c_str(),
                               error.ToString().c_str()));
    // Some of its blocks may be missing.
    if (backup) {
      RemoveIncompletePiece(accessor, handle, "sbtclose2", ctx->file_name);
    }
    if (catalog) RemoveCatalogFile(ctx, "sbtclose2", ctx->file_name);
    return -1;
  }
  SBT_TRACE_INFO("%s%s", backup ? "Write: " : "Read: ",
                 accessor->GetIOStats(handle).c_str());
  if (!catalog) return 0;
  // Catalog mode: the metadata marker and the catalog record follow. Only
  // the piece's own writes decide whether it is whole: an error another
  // call left in the session (a failed sbtinfo2 mid-backup) does not.
  if (write_failed) {
    SBT_FAIL(ctx, StringPrintf("sbtclose2: a write of file %s failed; the "
                               "file gets no catalog record.",
                               ctx->file_name.c_str()));
    RemoveUncatalogedPiece(ctx, ctx->file_name);
    return -1;
  }
  if (WriteCatalogEntries(ctx) != 0) {
    RemoveUncatalogedPiece(ctx, ctx->file_name);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Searches over the catalog views. A search starts at the view where the
// last one of the process stopped (SbtCtx::index) and moves on while the
// piece is missing; a view that fails (down, a broken record) does not end
// the search.

// The view a search tries now.
size_t CurrentView(const SbtCtx* ctx) {
  return SbtCtx::index.load() % ctx->catalog_view_accessors.size();
}

// The accessor of the data view that holds piece `name`, as the record in
// the first catalog view that has one names it. Null after storing the
// failure.
std::shared_ptr<RemoteBridgeStorage> FindPieceDataAccessor(
    SbtCtx* ctx, const std::string& name) {
  const auto& views = ctx->catalog_view_accessors;
  auto record = std::make_shared<SbtMetadataProto>();
  for (size_t attempt = 0; attempt < views.size(); ++attempt) {
    const size_t view = CurrentView(ctx);
    const Error error = views[view]->GetMetadata(name, record);
    if (error.Ok()) {
      SBT_TRACE_INFO("sbtrestore: catalog view %zu (%s) holds the record of "
                     "file %s",
                     view, views[view]->GetMountPath().c_str(), name.c_str());
      Error data_error;
      std::shared_ptr<RemoteBridgeStorage> data =
          views[view]->GetDataAccessor(*record, &data_error);
      if (data == nullptr) {
        SBT_FAIL(ctx, StringPrintf("sbtrestore: unable to reach the data view "
                                   "of file %s, error: %s",
                                   name.c_str(), data_error.ToString().c_str()));
      }
      return data;
    }
    SBT_TRACE_INFO("sbtrestore: no record of file %s in catalog view %zu "
                   "(%s), error: %s",
                   name.c_str(), view, views[view]->GetMountPath().c_str(),
                   error.ToString().c_str());
    SbtCtx::index.fetch_add(1);
  }
  SBT_FAIL(ctx, "Unable to get metadata of file: " + name);
  return nullptr;
}

// Marks the pieces `names` found in the catalog views in *marks (1 found).
// A piece is missing only when every view answered that it does not have
// it; otherwise the failure of a view that did not answer is returned.
Error SearchCatalogViews(SbtCtx* ctx, char** names,
                         std::vector<int32_t>* marks) {
  const auto& views = ctx->catalog_view_accessors;
  Error failure;
  for (size_t call = 0; call < views.size(); ++call) {
    const size_t view = CurrentView(ctx);
    SBT_TRACE_INFO("sbtinfo2: searching catalog view %zu (%s)", view,
                   views[view]->GetMountPath().c_str());
    bool has_missing = false;
    const Error error = views[view]->FindFiles(names, marks, &has_missing);
    if (!error.Ok()) {
      SBT_TRACE_ERROR("sbtinfo2: catalog view %zu (%s) failed, error: %s",
                      view, views[view]->GetMountPath().c_str(),
                      error.ToString().c_str());
      failure = error;
    }
    if (!has_missing) return Error();
    SbtCtx::index.fetch_add(1);
  }
  for (size_t i = 0; names[i] != nullptr; ++i) {
    if (i >= marks->size() || (*marks)[i] == 0) return failure;
  }
  return Error();
}

int RestorePiece(SbtCtx* ctx, const char* backup_file_name,
                 size_t block_size) {
  if (CheckBlockSize(ctx, "sbtrestore", block_size) != 0) return -1;
  const std::string name = backup_file_name;
  ctx->file_name = name;
  ctx->is_backup_op = false;
  ctx->block_size = static_cast<int32_t>(block_size);

  // The accessor the piece is read through. Catalog mode finds the piece's
  // view in its catalog record and reads through an accessor of its own,
  // leaving the session's data view as it is for later backups.
  std::shared_ptr<RemoteBridgeStorage> accessor;
  if (InCatalogMode(ctx)) {
    accessor = FindPieceDataAccessor(ctx, name);
    if (accessor == nullptr) return -1;
  } else {
    accessor = ctx->data_view_accessor;
    if (accessor == nullptr) {
      return SBT_FAIL(ctx, "sbtrestore: the session has no data view to "
                           "restore from.");
    }
  }

  FileHandle::Ptr handle;
  const Error error = accessor->OpenForRead(name, &handle);
  if (error.type() == ErrorProto::kNotFound) {
    return ReportFailure(
        ctx, SBT_ERROR_NOT_FOUND,
        StringPrintf("sbtrestore: file %s does not exist or cannot be "
                     "accessed, error: %s",
                     name.c_str(), error.ToString().c_str()),
        __FILE__, __LINE__);
  }
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("sbtrestore: Error in opening file %s, "
                                      "error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  ctx->file_handle = std::move(handle);
  ctx->file_accessor = accessor;
  ctx->read_failed = false;
  ctx->is_first_op = true;
  return 0;
}

int ReadBlock(SbtCtx* ctx, void* buf) {
  // After a failed read the position in the piece is not known any more: a
  // later read could hand over bytes from the wrong place as the next
  // block.
  if (ctx->read_failed) {
    return SBT_FAIL(ctx, StringPrintf("sbtread2: an earlier read of file %s "
                                      "failed; the file must be closed.",
                                      ctx->file_name.c_str()));
  }
  if (ctx->is_first_op) {
    SBT_TRACE_INFO("sbtread2: starting reads now.");
    ctx->is_first_op = false;
  }
  int32_t bytes_read = 0;
  const Error error = ctx->file_accessor->ReadFile(ctx->file_handle, buf,
                                                   ctx->block_size, &bytes_read);
  if (!error.Ok()) {
    ctx->read_failed = true;
    return SBT_FAIL(ctx, StringPrintf("sbtread2: Error in reading file %s, "
                                      "error: %s",
                                      ctx->file_name.c_str(),
                                      error.ToString().c_str()));
  }
  if (bytes_read == 0) {
    // Stored whole and not traced: the normal end of every restore.
    ctx->error_code = SBT_ERROR_END_OF_FILE;
    ctx->error_msg = "sbtread2: end of file " + ctx->file_name;
    return -1;
  }
  if (bytes_read != ctx->block_size) {
    // The host reads whole blocks and learns no shorter length: the rest of
    // its buffer would go into the restored file as data. A piece whose
    // size is not a multiple of the block size was written with another
    // block size.
    ctx->read_failed = true;
    return SBT_FAIL(ctx, StringPrintf("sbtread2: file %s ends with a short "
                                      "block of %d bytes, not a whole block "
                                      "of %d bytes.",
                                      ctx->file_name.c_str(), bytes_read,
                                      ctx->block_size));
  }
  return 0;
}

int ListPieces(SbtCtx* ctx, unsigned long flags, char** backup_file_name_list,
               sbtbfinfo** backup_file_info) {
  if ((flags & 1) != 0) {
    SBT_TRACE_INFO("sbtinfo2: Initiate recall of remote backup files.");
  }
  size_t count = 0;
  while (backup_file_name_list[count] != nullptr) ++count;

  // One mark per name: 1 found, anything else not found.
  std::vector<int32_t> marks;
  // Only a piece the service reports as not existing is missing; any other
  // failure fails the call, or the host would forget a good backup.
  Error error;
  if (InCatalogMode(ctx)) {
    SBT_TRACE_INFO("sbtinfo2: looking for files from catalog views.");
    error = SearchCatalogViews(ctx, backup_file_name_list, &marks);
  } else {
    if (ctx->data_view_accessor == nullptr) {
      return SBT_FAIL(ctx, "sbtinfo2: the session has no data view to look "
                           "in.");
    }
    SBT_TRACE_INFO("sbtinfo2: looking for files from the data view.");
    error = ctx->data_view_accessor->FindFiles(backup_file_name_list, &marks,
                                               nullptr);
  }
  if (!error.Ok()) {
    return SBT_FAIL(ctx, "sbtinfo2: Error in looking for files, error: " +
                             error.ToString());
  }

  sbtbfinfo* const list =
      static_cast<sbtbfinfo*>(calloc(6 * count + 1, sizeof(sbtbfinfo)));
  if (list == nullptr) {
    return SBT_FAIL(ctx, "sbtinfo2: out of memory for the file list.");
  }
  free(ctx->bfinfo_list);
  ctx->bfinfo_list = list;
  sbtbfinfo* item = list;
  for (size_t i = 0; i < count; ++i) {
    char* const name = backup_file_name_list[i];
    *item++ = {SBT_BFINFO_NAME, name};
    if (i < marks.size() && marks[i] == 1) {
      *item++ = {SBT_BFINFO_METHOD, &info2_flags.method_stream};
      *item++ = {SBT_BFINFO_SHARE, &info2_flags.share_multiple};
      *item++ = {SBT_BFINFO_ORDER, &info2_flags.order_random};
      *item++ = {SBT_BFINFO_REMOTE, &info2_flags.remote_offsite};
      *item++ = {SBT_BFINFO_LABEL, const_cast<char*>(volume_label)};
      SBT_TRACE_INFO("sbtinfo2: found file %s", name);
    } else {
      *item++ = {SBT_BFINFO_NOT_FOUND, nullptr};
      SBT_TRACE_INFO("sbtinfo2: backup file %s not found", name);
    }
  }
  *item = {SBT_LIST_END, nullptr};
  *backup_file_info = list;
  return 0;
}

// Catalog mode: the pieces' catalog files, and, when the session has
// backed up a piece (it knows the data view and the database), their data
// files with their metadata markers. Without a backup in the session the
// catalog files go from every catalog view. Every view and name is tried;
// a piece that does not exist is no failure.
int RemoveCatalogPieces(SbtCtx* ctx, char** names) {
  const auto& views = ctx->catalog_view_accessors;
  std::string failures;
  const auto note = [&failures](const std::string& what, const Error& error) {
    SBT_TRACE_ERROR("sbtremove2: unable to remove %s, error: %s", what.c_str(),
                    error.ToString().c_str());
    failures += (failures.empty() ? "" : "; ") + what + ": " + error.ToString();
  };
  if (!ctx->has_backup_op) {
    for (const auto& view : views) {
      const Error error = view->DeleteFiles(names);
      if (!error.Ok()) note("catalog files in " + view->GetMountPath(), error);
    }
  } else {
    Error error = views.front()->DeleteFiles(names);
    if (!error.Ok()) note("catalog files", error);
    for (char** name = names; *name != nullptr; ++name) {
      const std::string marker = MetadataMarkerPath(ctx, *name);
      const char* pair[] = {marker.c_str(), *name, nullptr};
      error = ctx->data_view_accessor->DeleteFiles(pair);
      if (!error.Ok()) note(std::string("file ") + *name, error);
    }
  }
  if (!failures.empty()) {
    return SBT_FAIL(ctx, "Error in removing files, error: " + failures);
  }
  return 0;
}

int RemovePieces(SbtCtx* ctx, char** backup_file_name_list) {
  if (InCatalogMode(ctx)) return RemoveCatalogPieces(ctx, backup_file_name_list);
  const std::shared_ptr<RemoteBridgeStorage> accessor = ctx->data_view_accessor;
  if (accessor == nullptr) {
    return SBT_FAIL(ctx, "sbtremove2: the session has no data view to remove "
                         "from.");
  }
  // One name at a time, so that every piece is tried and each failure is
  // known; a piece that does not exist is no failure.
  int total = 0;
  int failed = 0;
  Error last_failure;
  for (char** name = backup_file_name_list; *name != nullptr; ++name) {
    ++total;
    const char* names[] = {*name, nullptr};
    const Error error = accessor->DeleteFiles(names);
    if (!error.Ok()) {
      ++failed;
      last_failure = error;
      SBT_TRACE_ERROR("sbtremove2: unable to remove file %s, error: %s", *name,
                      error.ToString().c_str());
    }
  }
  if (failed > 0) {
    return SBT_FAIL(ctx, StringPrintf("Error in removing files, error: %s (%d "
                                      "of %d files not removed)",
                                      last_failure.ToString().c_str(), failed,
                                      total));
  }
  return 0;
}

// At sbtend: a restored piece still open is closed; a backup piece still
// open was never completed by the host, so it is not closed (which would
// give it the piece's name) but removed once its writes have drained.
void CloseFileAtSessionEnd(SbtCtx* ctx) {
  if (ctx->file_handle == nullptr) return;
  const std::shared_ptr<RemoteBridgeStorage> accessor = ctx->file_accessor;
  const FileHandle::PtrConst handle = ctx->file_handle;
  const bool backup = ctx->is_backup_op;
  ForgetOpenPiece(ctx);
  if (backup) {
    SBT_TRACE_ERROR("sbtend: the backup file %s was not closed; it is "
                    "incomplete.",
                    ctx->file_name.c_str());
    RemoveIncompletePiece(accessor, handle, "sbtend", ctx->file_name);
    if (InCatalogMode(ctx)) RemoveCatalogFile(ctx, "sbtend", ctx->file_name);
    return;
  }
  const Error error = accessor->CloseFile(handle, /*read_only=*/true);
  if (!error.Ok()) {
    SBT_TRACE_INFO("Failed to close file: %s", ctx->file_name.c_str());
  }
}

// At sbtend: ends the session's coordinator job, if it has one. No job is
// started in this build.
void EndCoordinatorJobAtSessionEnd(SbtCtx* /*ctx*/) {}

// ---------------------------------------------------------------------------
// Session set-up.

// Creates the accessor of catalog view `catalog_view` on `catalog_vips`,
// with the session's connection options, and appends it to the session's
// catalog views: the session is in catalog mode from now on. The accessor's
// own error when it cannot be created.
Error AddCatalogViewAccessor(SbtCtx* ctx, const std::string& catalog_vips,
                             const std::string& catalog_view,
                             const std::string& sbt_certificate_file) {
  Error error;
  std::shared_ptr<RemoteBridgeStorage> accessor = CreateViewAccessor(
      catalog_vips, "dummy_vip:/" + catalog_view, true, sbt_certificate_file,
      ctx->settings.connection, &error);
  if (accessor == nullptr) return error;
  ctx->catalog_view_accessors.push_back(std::move(accessor));
  SetSessionGflag("sbt_use_catalog_view", "true");
  return Error();
}

// One catalog entry of the configuration file.
Error PopulateCatalogViews(SbtCtx* ctx, const std::string& catalog_view,
                           const std::string& catalog_vips,
                           const std::string& sbt_certificate_file) {
  SbtSessionSettings& settings = ctx->settings;
  if ((settings.enable_sbt_list || settings.is_zdlra_copy_job) &&
      !ctx->catalog_view_accessors.empty()) {
    return Error();
  }
  if (catalog_view.empty() || catalog_vips.empty()) {
    return Error(ErrorProto::kInvalid,
                 "Either catalog_vips or catalog_view is empty in "
                 "sbt_config.cfg.");
  }
  if (settings.enable_sbt_list) {
    settings.catalog_view = catalog_view;
    SetSessionGflag("catalog_view", catalog_view);
  }
  if (settings.is_zdlra_copy_job) {
    const char* const separator = settings.sbt_use_ipv6 ? "|" : ":";
    if (catalog_view != settings.catalog_view) return Error();
    const std::vector<std::string> entry_vips =
        Split(catalog_vips, separator, true, true);
    for (const std::string& vip : Split(settings.vips, separator, true, true)) {
      bool found = false;
      for (const std::string& entry_vip : entry_vips) {
        found = found || entry_vip == vip;
      }
      if (!found) return Error();
    }
  }
  const Error error = AddCatalogViewAccessor(ctx, catalog_vips, catalog_view,
                                             sbt_certificate_file);
  if (!error.Ok()) return error;
  settings.sbt_certificate_file = sbt_certificate_file;
  SetSessionGflag("sbt_certificate_file", sbt_certificate_file);
  return Error();
}

// Moves the trace into "<log_dir>/sbtio.log" when glog's log_dir is set.
// False (with the failure stored) when that file cannot be opened.
bool MaybeChangeLogDir(SbtCtx* ctx) {
  const std::string log_dir = GetStringFlag("log_dir");
  if (log_dir.empty()) return true;
  const std::string path = log_dir + "/sbtio.log";
  const int fd = OpenSharedTraceFile(path);
  if (fd < 0) {
    SBT_FAIL(ctx, "Unable to open trace file " + path);
    return false;
  }
  ReleaseTraceFile(ctx->trace_fd);
  ctx->trace_fd = fd;
  return true;
}

// Reads the configuration file: trace level, log directory, catalog views.
Error ReadConfigFile(SbtCtx* ctx) {
  SbtSessionSettings& settings = ctx->settings;
  const char* const env_config = getenv("SBT_CONFIG");
  if (env_config != nullptr && *env_config != '\0') {
    settings.sbt_config_file = env_config;
    SetSessionGflag("sbt_config_file", env_config);
  }
  Error error;
  const SbtConfig::Ptr config =
      SbtConfig::CreatePtr(settings.sbt_config_file, &error);
  if (config == nullptr) return error;
  const SbtConfigProto& proto = config->GetSbtConfigProto();
  if (getenv("log_level") == nullptr && proto.has_log_level()) {
    SetSessionGflag("log_level", std::to_string(proto.log_level()));
  }
  if (getenv("log_dir") == nullptr && !proto.log_dir().empty()) {
    SetSessionGflag("log_dir", proto.log_dir());
  }
  if (!proto.catalog_view().empty() || !proto.catalog_vips().empty()) {
    error = PopulateCatalogViews(ctx, proto.catalog_view(),
                                 proto.catalog_vips(),
                                 proto.sbt_certificate_file());
    if (!error.Ok()) return error;
  }
  for (const SbtClusterConfig& cluster : proto.talvenor_cluster()) {
    error = PopulateCatalogViews(ctx, cluster.catalog_view(),
                                 cluster.catalog_vips(),
                                 cluster.sbt_certificate_file());
    if (!error.Ok()) return error;
  }
  if (ctx->catalog_view_accessors.empty()) {
    if (settings.is_zdlra_copy_job) {
      return Error(
          ErrorProto::kInvalid,
          StringPrintf("Unable to find an entry in sbt_config.cfg matches "
                       "(%s, %s).",
                       settings.catalog_view.c_str(), settings.vips.c_str()));
    }
    return Error(ErrorProto::kInvalid,
                 "No catalog view/vips are found in sbt_config.cfg.");
  }
  return Error();
}

// Reads sbtinit2's input list into *sbt_parms; opens the trace file it
// names. -1 after storing the refusal.
int ReadInit2Input(SbtCtx* ctx, sbtinit2_input* initin,
                   std::string* sbt_parms) {
  if (initin == nullptr) return SBT_FAIL(ctx, "sbtinit2: the input list is null.");
  for (sbtinit2_input* item = initin;
       item->sbtinit2_input_type != SBT_LIST_END; ++item) {
    const char* const value =
        static_cast<const char*>(item->sbtinit2_input_value);
    switch (item->sbtinit2_input_type) {
      case SBT_INIT2IN_ALLOCATED_BUFFERS:
        return SBT_FAIL(ctx,
                        "sbtinit2: SBT Allocated bufferes is not supported.");
      case SBT_INIT2IN_SHARED_BUFFERS:
        return SBT_FAIL(ctx, "sbtinit2: Shared buffers not supported.");
      case SBT_INIT2IN_PARMS:
        if (value == nullptr) {
          return SBT_FAIL(ctx, "sbtinit2: sbt_parms are null.");
        }
        *sbt_parms = value;
        break;
      case SBT_INIT2IN_TRACE_FILE: {
        if (value == nullptr) {
          return SBT_FAIL(ctx, "sbtinit2: the trace file path is null.");
        }
        // A failed open leaves the process's trace as it was: other
        // sessions may be writing to it.
        const int fd = OpenSharedTraceFile(value);
        if (fd < 0) {
          return SBT_FAIL(ctx,
                          StringPrintf("sbtinit2: unable to open the trace "
                                       "file %s.",
                                       value));
        }
        ReleaseTraceFile(ctx->trace_fd);
        ctx->trace_fd = fd;
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

// The steps of sbtinit2 after the context is built. -1 after storing the
// refusal.
int SetUpSession(SbtCtx* ctx, sbtinit2_input* initin,
                 sbtinit2_output** initout) {
  std::string sbt_parms;
  if (ReadInit2Input(ctx, initin, &sbt_parms) != 0) return -1;
  // gRPC's state does not survive fork(): a session here would wait for
  // answers that never come.
  const pid_t grpc_starter = util::net::grpclib::GrpcStartedByAnotherProcess();
  if (grpc_starter != 0) {
    return SBT_FAIL(ctx, StringPrintf("sbtinit2: this process was forked from "
                                      "process %d after that started gRPC, "
                                      "which a forked process cannot use; "
                                      "start sessions in a new program.",
                                      static_cast<int>(grpc_starter)));
  }

  const SessionFlagsResult loaded = ApplySessionFlags(sbt_parms, &ctx->settings);
  if (!loaded.env_error.empty()) {
    return SBT_FAIL(ctx,
                    "sbtinit2: load gflags from env error: " + loaded.env_error);
  }
  if (!loaded.parms_error.empty()) {
    return SBT_FAIL(ctx, "sbtinit2: unable to parse sbt_parms: " +
                             RedactSbtParms(sbt_parms) +
                             ", error: " + loaded.parms_error);
  }
  if (!sbt_parms.empty()) {
    SBT_TRACE_INFO("sbtinit2: sbt_parms: %s", RedactSbtParms(sbt_parms).c_str());
  }
  if (!MaybeChangeLogDir(ctx)) return -1;

  const SbtSessionSettings& settings = ctx->settings;
  if (settings.enable_sbt_list) {
    if (!settings.catalog_view.empty()) {
      return SBT_FAIL(ctx,
                      "sbt_init2: only one of enable_sbt_list and "
                      "catalog_view can be configured.");
    }
    if (settings.vips.empty()) {
      return SBT_FAIL(
          ctx, "sbt_init2: vips is not set while enable_sbt_list is set.");
    }
    if (settings.mount_path.empty()) {
      return SBT_FAIL(
          ctx, "sbt_init2: mount_path is not set while enable_sbt_list is set.");
    }
  }
  if (settings.is_zdlra_copy_job && settings.catalog_view.empty()) {
    return SBT_FAIL(ctx,
                    "sbt_init2: the catalog_view is not set for zdlra copy "
                    "job.");
  }
  if (settings.vips.empty()) {
    if (!settings.mount_path.empty() || !settings.data_view.empty() ||
        !settings.catalog_view.empty()) {
      return SBT_FAIL(ctx, "sbt_init2: vips is not set.");
    }
  } else {
    if (!settings.mount_path.empty() && !settings.data_view.empty()) {
      return SBT_FAIL(ctx,
                      "sbt_init2: only one of mount_path and data_view can "
                      "be configured.");
    }
    if (settings.mount_path.empty() && settings.data_view.empty() &&
        settings.catalog_view.empty()) {
      return SBT_FAIL(ctx,
                      "sbt_init2: none of mount_path, data_view or "
                      "catalog_view is set.");
    }
    if (settings.catalog_view.find('/') != std::string::npos) {
      return SBT_FAIL(ctx,
                      "sbt_init2: subdir is not allowed in the catalog_view "
                      "parameter " +
                          settings.catalog_view);
    }
  }

  SetSessionGflag("ipv6_enabled", settings.sbt_use_ipv6 ? "true" : "false");

  if (settings.is_zdlra_copy_job || settings.enable_sbt_list ||
      settings.vips.empty()) {
    const Error error = ReadConfigFile(ctx);
    if (!error.Ok()) {
      return SBT_FAIL(ctx,
                      "sbt_init2: reading config file error: " + error.ToString());
    }
    if (!MaybeChangeLogDir(ctx)) return -1;
  }

  SBT_TRACE_INFO("Program version: %s\tlast commit time: %s\tsoftware version: %s",
                 kBuildVersion, kBuildLastCommitTime, kSoftwareVersion);

  if (!settings.catalog_view.empty() && ctx->catalog_view_accessors.empty()) {
    const Error error =
        AddCatalogViewAccessor(ctx, settings.vips, settings.catalog_view,
                               settings.sbt_certificate_file);
    if (!error.Ok()) {
      return SBT_FAIL(ctx, "sbt_init2: creating catalog view accessor error: " +
                               error.ToString());
    }
  }

  std::string data_mount_path;
  if (!settings.mount_path.empty()) {
    data_mount_path = settings.mount_path;
  } else if (!settings.data_view.empty()) {
    data_mount_path = "dummy_vip:/" + settings.data_view;
  }
  if (!data_mount_path.empty()) {
    Error error;
    // Backup pieces are written under temporary names: a piece whose
    // backup failed or stopped half way never carries the piece's name.
    ctx->data_view_accessor =
        CreateViewAccessor(settings.vips, data_mount_path, false,
                           settings.sbt_certificate_file, settings.connection,
                           &error, /*write_to_tmp_file=*/true);
    if (ctx->data_view_accessor == nullptr) {
      return SBT_FAIL(ctx, "sbt_init2: creating data view accessor error: " +
                               error.ToString());
    }
  }

  if (settings.sbt_use_catalog_view && ctx->catalog_view_accessors.empty()) {
    SBT_TRACE_INFO("sbtinit2: sbt_use_catalog_view is set but the session has "
                   "no catalog view; it works on its data view.");
  }

  if (FLAGS_sbt_lookup_retries <= 0) {
    const int32_t retries =
        ctx->catalog_view_accessors.size() < 2 ? FLAGS_sbt_num_rpc_retries : 1;
    SetSessionGflag("sbt_lookup_retries", std::to_string(retries));
  }
  char hostname[256];
  if (gethostname(hostname, sizeof(hostname)) == 0) {
    hostname[sizeof(hostname) - 1] = '\0';
    SetSessionGflag("sbt_local_hostname", hostname);
  }

  ctx->file_handle.reset();
  ctx->init2_output = {SBT_LIST_END, nullptr};
  if (initout != nullptr) *initout = &ctx->init2_output;
  ctx->is_session_ready = true;
  return 0;
}

void FillFunctionTable() {
  memset(&function_pointer_vec, 0, sizeof(function_pointer_vec));
  function_pointer_vec.sbt_mms_fptr_sbtbackup = SbtBackupImpl;
  function_pointer_vec.sbt_mms_fptr_sbtclose2 = SbtClose2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtcommand = SbtCommandImpl;
  function_pointer_vec.sbt_mms_fptr_sbtend = SbtEndImpl;
  function_pointer_vec.sbt_mms_fptr_sbterror = SbtErrorImpl;
  function_pointer_vec.sbt_mms_fptr_sbtinfo2 = SbtInfo2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtinit2 = SbtInit2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtread2 = SbtRead2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtremove2 = SbtRemove2Impl;
  function_pointer_vec.sbt_mms_fptr_sbtrestore = SbtRestoreImpl;
  function_pointer_vec.sbt_mms_fptr_sbtwrite2 = SbtWrite2Impl;
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

using talvenor::plugins::sbt::SbtCtx;
namespace sbt = talvenor::plugins::sbt;

int SbtInitImpl(bserc* se, sbtinit_input* /*initin*/,
                sbtinit_output** initout) {
  // Thread pools made from now on leave the stack size to the system, and
  // the OpenSSL wrapper uses the OpenSSL linked into the library.
  sbt::SetSessionGflag("threadpool_set_stack_attr", "false");
  sbt::SetSessionGflag("libssl_path", "");
  sbt::SetSessionGflag("libssl_non_fips_path", "");
  if (se != nullptr) se->bsercerrno = 0;
  if (initout == nullptr) return -1;
  if (!SbtCtx::is_initialized.load(std::memory_order_acquire)) {
    SbtCtx::sl.ExclusiveAcquire();
    if (!SbtCtx::is_initialized.load(std::memory_order_acquire)) {
      sbt::FillFunctionTable();
      snprintf(sbt::lib_description, sizeof(sbt::lib_description),
               "Talvenor Oracle MMS %s", sbt::kSoftwareVersion);
      sbt::sbtinit_output_arr[0] = {SBT_INITOUT_DESCRIPTION,
                                    sbt::lib_description};
      sbt::sbtinit_output_arr[1] = {SBT_INITOUT_MMS_VERSION, &sbt::lib_version};
      sbt::sbtinit_output_arr[2] = {SBT_INITOUT_API_VERSION, &sbt::api_version};
      sbt::sbtinit_output_arr[3] = {SBT_INITOUT_CTX_SIZE, &sbt::ctx_size_bytes};
      sbt::sbtinit_output_arr[4] = {SBT_INITOUT_FUNCTIONS,
                                    &sbt::function_pointer_vec};
      sbt::sbtinit_output_arr[5] = {SBT_INITOUT_END, nullptr};
      // Only fatal messages of the general log from now on; the SBT trace
      // log is not affected.
      sbt::SetSessionGflag("minloglevel", "3");
      SbtCtx::is_initialized.store(true, std::memory_order_release);
    }
    SbtCtx::sl.Release();
  }
  *initout = sbt::sbtinit_output_arr;
  return 0;
}

int SbtInit2Impl(void* buffer, unsigned long /*flags*/, sbtinit2_input* initin,
                 sbtinit2_output** initout) {
  if (buffer == nullptr) return -1;
  if (reinterpret_cast<uintptr_t>(buffer) % alignof(SbtCtx) != 0) {
    return sbt::RefuseUnbuilt(buffer, sbt::kSbtInit2, sbt::kNeverBuilt,
                              __FILE__, __LINE__);
  }
  if (SbtCtx::IsBuilt(buffer)) {
    SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
    if (getpid() != ctx->process_id) {
      return SBT_FAIL(ctx, "sbtinit2: parent process id changed.");
    }
    return SBT_FAIL(ctx, "sbtinit2: called more than once");
  }
  // A first byte that is not 0 without a context, or a buffer whose session
  // ended: not a fresh buffer.
  if (SbtCtx::IsInit2Called(buffer) || sbt::KindOf(buffer) == sbt::kEnded) {
    return sbt::RefuseUnbuilt(buffer, sbt::kSbtInit2, sbt::kEnded, __FILE__,
                              __LINE__);
  }

  SbtCtx* const ctx = SbtCtx::ConstructInPlace(buffer);
  ctx->is_init2_called = true;
  // At once, so that every later check of this session, sbtend's included,
  // compares with this process even after a refusal below.
  ctx->process_id = getpid();
  ctx->parent_process_id = getppid();
  ctx->error_code = 0;
  // Counted before it changes any flag, its trace descriptor included, so
  // that the last session's end puts back what the process had before.
  sbt::JoinSessionFlags();
  ctx->counts_as_live_session = true;
  const int result = sbt::SetUpSession(ctx, initin, initout);
  // The session holds a reference on the trace it writes to until its end,
  // also when it did not open that trace itself.
  if (ctx->trace_fd < 0) ctx->trace_fd = sbt::RetainCurrentTraceFile();
  return result;
}

int SbtBackupImpl(void* buffer, unsigned long /*flags*/, char* backup_file_name,
                  sbtobject* file_info, size_t block_size, size_t /*max_size*/,
                  unsigned int copy_number, unsigned int /*media_pool*/) {
  if (buffer == nullptr) return -1;
  SBT_TRACE_INFO("sbtbackup: file name:%s, write block size: %zu",
                 sbt::OrNull(backup_file_name), block_size);
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtBackup, true);
  if (ctx == nullptr) return -1;
  if (ctx->file_handle != nullptr) {
    return SBT_FAIL(ctx, "sbtbackup: a backup file is already open.");
  }
  if (backup_file_name == nullptr) {
    return SBT_FAIL(ctx, "sbtbackup: the backup file name is null.");
  }
  if (file_info == nullptr) {
    return SBT_FAIL(ctx, "sbtbackup: the object list is null.");
  }
  return sbt::BackupPiece(ctx, backup_file_name, file_info, block_size,
                          copy_number);
}

int SbtWrite2Impl(void* buffer, unsigned long /*flags*/, void* buf) {
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtWrite2, true);
  if (ctx == nullptr) return -1;
  if (!ctx->is_backup_op) {
    return SBT_FAIL(ctx, "sbtwrite2: sbtbackup was never called.");
  }
  if (ctx->file_handle == nullptr) {
    return SBT_FAIL(ctx, "sbtwrite2: no backup file is open.");
  }
  if (buf == nullptr) {
    return SBT_FAIL(ctx, "sbtwrite2: input data buffer is null.");
  }
  return sbt::WriteBlock(ctx, buf);
}

int SbtClose2Impl(void* buffer, unsigned long /*flags*/) {
  if (buffer == nullptr) return -1;
  SBT_TRACE_INFO("sbtclose2: closing file");
  // Does not clear: an earlier failure of the session stays stored.
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtClose2, false);
  if (ctx == nullptr) return -1;
  if (ctx->file_handle == nullptr) {
    return SBT_FAIL(ctx, "sbtclose2: no file is open.");
  }
  return sbt::ClosePiece(ctx);
}

int SbtRestoreImpl(void* buffer, unsigned long /*flags*/,
                   char* backup_file_name, size_t block_size) {
  if (buffer == nullptr) return -1;
  SBT_TRACE_INFO("sbtrestore: restoring file %s, block_size: %zu",
                 sbt::OrNull(backup_file_name), block_size);
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtRestore, true);
  if (ctx == nullptr) return -1;
  if (ctx->file_handle != nullptr) {
    return SBT_FAIL(ctx, "sbtrestore: a file is already open.");
  }
  if (backup_file_name == nullptr) {
    return SBT_FAIL(ctx, "sbtrestore: the backup file name is null.");
  }
  return sbt::RestorePiece(ctx, backup_file_name, block_size);
}

int SbtRead2Impl(void* buffer, unsigned long /*flags*/, void* buf) {
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtRead2, true);
  if (ctx == nullptr) return -1;
  if (ctx->is_backup_op) {
    return SBT_FAIL(ctx, "sbtread2: sbtrestore was never called.");
  }
  if (ctx->file_handle == nullptr) {
    return SBT_FAIL(ctx, "sbtread2: no file is open.");
  }
  if (buf == nullptr) {
    return SBT_FAIL(ctx, "sbtread2: input data buffer is null.");
  }
  return sbt::ReadBlock(ctx, buf);
}

int SbtInfo2Impl(void* buffer, unsigned long flags,
                 char** backup_file_name_list, sbtbfinfo** backup_file_info) {
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtInfo2, true);
  if (ctx == nullptr) return -1;
  if (backup_file_name_list == nullptr) {
    return SBT_FAIL(ctx, "sbtinfo2: the backup file name list is null.");
  }
  if (backup_file_info == nullptr) {
    return SBT_FAIL(ctx, "sbtinfo2: the output list pointer is null.");
  }
  return sbt::ListPieces(ctx, flags, backup_file_name_list,
                         backup_file_info);
}

int SbtRemove2Impl(void* buffer, unsigned long /*flags*/,
                   char** backup_file_name_list) {
  if (buffer == nullptr) return -1;
  SBT_TRACE_INFO("sbtremove2: removing backup files.");
  SbtCtx* const ctx = sbt::CheckSession(buffer, sbt::kSbtRemove2, true);
  if (ctx == nullptr) return -1;
  if (backup_file_name_list == nullptr) {
    return SBT_FAIL(ctx, "sbtremove2: the backup file name list is null.");
  }
  return sbt::RemovePieces(ctx, backup_file_name_list);
}

int SbtCommandImpl(void* /*ctx*/, unsigned long /*flags*/, char* /*command*/) {
  return 0;
}

int SbtErrorImpl(void* buffer, unsigned long /*flags*/,
                 unsigned long* error_code, char** error_text_native,
                 char** error_text_utf8) {
  if (buffer == nullptr || error_code == nullptr ||
      error_text_native == nullptr) {
    return -1;
  }
  if (!SbtCtx::IsBuilt(buffer)) {
    const unsigned char id =
        *SbtCtx::UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_error));
    if (id == 0 || id >= sbt::UnbuiltTexts().size()) return -1;
    *error_code = SBT_ERROR_GENERAL;
    // The texts are never freed; the host only reads them.
    *error_text_native = const_cast<char*>(sbt::UnbuiltTexts()[id].c_str());
    if (error_text_utf8 != nullptr) *error_text_utf8 = nullptr;
    return 0;
  }
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  if (ctx->error_code == 0) return -1;
  *error_code = ctx->error_code;
  *error_text_native = &ctx->error_msg[0];
  if (error_text_utf8 != nullptr) *error_text_utf8 = nullptr;
  return 0;
}

int SbtEndImpl(void* buffer, unsigned long /*flags*/) {
  if (buffer == nullptr) return -1;
  if (!SbtCtx::IsBuilt(buffer)) {
    *SbtCtx::UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_error)) = 0;
    // Ending a session twice is the host's mistake; ending one that never
    // started is not.
    if (sbt::KindOf(buffer) == sbt::kEnded) {
      return sbt::RefuseUnbuilt(buffer, sbt::kSbtEnd, sbt::kEnded, __FILE__,
                                __LINE__);
    }
    return 0;
  }
  SbtCtx* const ctx = static_cast<SbtCtx*>(buffer);
  // A fork's child: the context, its accessors and its flags belong to the
  // parent, whose threads do not exist here. Touch nothing.
  if (getpid() != ctx->process_id) return 0;
  SBT_TRACE_INFO("sbtend: pid %d", static_cast<int>(ctx->process_id));
  ctx->error_code = 0;
  free(ctx->bfinfo_list);
  ctx->bfinfo_list = nullptr;
  sbt::CloseFileAtSessionEnd(ctx);
  sbt::EndCoordinatorJobAtSessionEnd(ctx);
  const int trace_fd = ctx->trace_fd;
  const bool counted = ctx->counts_as_live_session;
  SbtCtx::DestroyInPlace(ctx);
  // The last session's end puts every flag back, the trace descriptor flag
  // included; then the session's trace reference goes, which closes the
  // descriptor once nothing uses it.
  if (counted) sbt::LeaveSessionFlags();
  sbt::ReleaseTraceFile(trace_fd);
  return 0;
}
