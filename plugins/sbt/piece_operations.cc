#include "plugins/sbt/piece_operations.h"

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "open_util/base/block_copier.h"
#include "open_util/base/string_util.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/catalog_steps.h"
#include "plugins/sbt/coordinator_job.h"
#include "plugins/sbt/name_claim.h"
#include "plugins/sbt/piece_names.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/session_error.h"
#include "plugins/sbt/session_flags.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/view_namespace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The attributes that sbtinfo2 reports for a piece found.
const char* volume_label = "TalvenorVolume";
sbt_info2_flags info2_flags = {1, 2, 2, 1};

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
                           const FileHandle::PtrConst& handle, const char* call,
                           const std::string& name) {
  const Error error = accessor->DiscardFile(handle);
  if (error.Ok()) {
    SBT_SESSION_TRACE_ERROR("%s: removed the incomplete backup file %s", call,
                            name.c_str());
  } else {
    SBT_SESSION_TRACE_ERROR(
        "%s: unable to remove the incomplete backup file %s, "
        "error: %s",
        call, name.c_str(), error.ToString().c_str());
  }
}

// Whether the close of the written piece `handle` failed with `error`
// because its name was taken: kExists from naming the file, not a block
// write's failure of that type (which the handle keeps as its error).
bool NameTakenAtClose(const FileHandle::PtrConst& handle, const Error& error) {
  if (error.type() != ErrorProto::kExists) return false;
  const BridgeFileHandle::PtrConst bridge = AsBridgeFileHandle(handle);
  return bridge != nullptr && bridge->write_state().StickyError().Ok();
}

// Forgets the open piece (its handle and the accessor it was opened with);
// the session remembers only which kind of piece it had open.
void ForgetOpenPiece(SbtCtx* ctx) {
  // The next piece's bytes start in a block of their own.
  if (ctx->block_copier != nullptr) ctx->block_copier->ReleasePackBlock();
  ctx->file_handle.reset();
  ctx->file_accessor.reset();
  ctx->write_failure.clear();
  ctx->piece_state =
      ctx->is_backup_op() ? PieceState::kBackup : PieceState::kRestore;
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
        // Kept in the session, not in a process flag: a session in
        // another thread writes its own pieces as its own host says.
        ctx->piece_write_mode =
            *static_cast<const uint64_t*>(item->o_thing) == 2
                ? WriteMode::kArchivedLog
                : WriteMode::kDedupAllowed;
        break;
      default:
        break;
    }
  }
}

// Opens the new piece `name` in the data view. In catalog mode no catalog
// file has the name by now, so a data file of the name has no record yet:
// a close at work on the name (between its data file's rename and its
// catalog file's) holds the name's claim, and the backup is refused with
// the claim's text; otherwise a close cut off before its catalog file got
// its name, or a removal from a session that removes catalog files alone,
// left it. -1 after storing the failure.
int OpenBackupFile(SbtCtx* ctx, RemoteBridgeStorage* accessor,
                   const std::string& name, bool catalog,
                   FileHandle::Ptr* handle) {
  Error error = accessor->MaybeCreateSubdirs();
  if (!error.Ok()) return SBT_FAIL(ctx, "sbtbackup: " + error.error_msg());
  error = accessor->OpenForWrite(name, handle, false, ctx->piece_write_mode);
  if (error.type() == ErrorProto::kExists && catalog) {
    // A close names the data file before its catalog file: one at work on
    // the name holds its claim, and the file is no leftover.
    const NameClaim::Taken checked =
        PieceNames::CheckUnclaimedAndWait(accessor->claim_view(), name);
    if (checked.claimed) {
      return SBT_FAIL_WITH_CODE(
          ctx, SBT_ERROR_EXISTS,
          "sbtbackup: file " + name + ": " + checked.error.error_msg());
    }
  }
  if (error.type() == ErrorProto::kExists) {
    return SBT_FAIL_WITH_CODE(
        ctx, SBT_ERROR_EXISTS,
        catalog ? StringPrintf("sbtbackup: file %s already exists in the "
                               "data view, and no catalog record names it",
                               name.c_str())
                : StringPrintf("sbtbackup: file %s already exists",
                               name.c_str()));
  }
  if (!error.Ok()) {
    // A piece file created but not opened has already been removed by the
    // accessor; it never had the piece's name.
    return SBT_FAIL(ctx, StringPrintf("sbtbackup: Error in opening file %s, "
                                      "error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  return 0;
}

// The bytes of host-block copies that the write pipeline of a piece written
// with `options` can hold at once (FileWriter): its write slots full, the
// next write block being gathered, and the pool blocks a write block shares
// with its neighbours; one write block more for the moment between a
// Write's answer and the transport letting go of the bytes it sent. A
// copier that keeps this much idle makes its memory in the session's first
// piece and copies the later pieces' blocks into it instead of into fresh
// pages. It only ever holds what was in use at one time, so against a fast
// service it stays small.
int64_t CopyIdleBytes(const StorageOptions& options, int64_t block_size) {
  const int64_t pool_block = std::max(block_size, BlockCopier::kPackBytes);
  const int64_t write_blocks =
      int64_t{std::max<int32_t>(options.max_pending_writes, 1)} + 2;
  return write_blocks *
             (int64_t{std::max<int32_t>(options.max_write_size, 1)} +
              pool_block) +
         block_size;
}

}  // namespace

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
      return SBT_FAIL(ctx,
                      "sbtbackup: the data view accessor was not created.");
    }
    return SBT_FAIL(ctx, "sbtbackup: neither mount_path nor data_view is set.");
  }
  if (CheckBlockSize(ctx, "sbtbackup", block_size) != 0) return -1;
  const std::string name = backup_file_name;
  ctx->file_name = name;
  ctx->block_size = static_cast<int32_t>(block_size);
  ctx->piece_state = PieceState::kBackup;
  ctx->copy_number = copy_number;
  ReadBackupObjects(ctx, file_info);

  // The names the piece's files will have, before anything is made. Then,
  // in catalog mode, the coordinator job, the piece's catalog file, the
  // marker directory and the metadata directory.
  const bool catalog = InCatalogMode(ctx);
  if (catalog) {
    if (CheckCatalogNames(ctx, name) != 0 ||
        StartCatalogBackup(ctx, name) != 0) {
      return -1;
    }
  } else {
    const Error checked = ValidateFinishedName(name, "piece name");
    if (!checked.Ok()) {
      return SBT_FAIL(ctx, "sbtbackup: " + checked.error_msg());
    }
  }
  FileHandle::Ptr handle;
  if (OpenBackupFile(ctx, accessor.get(), name, catalog, &handle) != 0) {
    if (catalog) DiscardCatalogFile(ctx, "sbtbackup");
    return -1;
  }
  SBT_SESSION_TRACE_INFO("sbtbackup: File opened : %s", name.c_str());
  ctx->file_handle = std::move(handle);
  ctx->file_accessor = accessor;
  SBT_SESSION_TRACE_INFO("sbtbackup: Success in opening file: %s",
                         name.c_str());
  ctx->has_backup_op = true;
  return 0;
}

int WriteBlock(SbtCtx* ctx, const void* buf) {
  if (ctx->is_first_op()) {
    SBT_SESSION_TRACE_INFO("sbtwrite2: starting writes now.");
    ctx->piece_state = PieceState::kWriting;
  }
  // The one copy of the block: the host may reuse its buffer as soon as the
  // call returns; from here on the bytes move by sharing. The copy goes
  // into memory a finished write gave back, not into fresh pages (the
  // session keeps its copier, and with it that memory, from piece to
  // piece), and small blocks are packed side by side, so that the pipeline
  // holds them as a few large pieces instead of one piece each.
  const int64_t idle_bytes =
      CopyIdleBytes(ctx->file_accessor->options(), ctx->block_size);
  if (ctx->block_copier == nullptr ||
      ctx->block_copier->block_size() != ctx->block_size ||
      ctx->block_copier->idle_bytes() != idle_bytes) {
    ctx->block_copier =
        std::make_shared<BlockCopier>(ctx->block_size, idle_bytes);
  }
  const ZeroCopyBuffer::Ptr block = ctx->block_copier->Copy(buf);
  int32_t bytes_written = 0;
  const Error error =
      block == nullptr
          ? Error(ErrorProto::kUnknownError,
                  StringPrintf("no memory for a copy of the block (%d bytes)",
                               ctx->block_size))
          : ctx->file_accessor->WriteToFile(ctx->file_handle, block,
                                            &bytes_written);
  if (!error.Ok() || bytes_written != ctx->block_size) {
    NoteFailedWrite(ctx, error.Ok()
                             ? StringPrintf("%d of %d bytes written",
                                            bytes_written, ctx->block_size)
                             : error.ToString());
    return SBT_FAIL(
        ctx, StringPrintf("sbtwrite2: Error in writing to file %s, "
                          "error: %s",
                          ctx->file_name.c_str(), error.ToString().c_str()));
  }
  return 0;
}

void NoteFailedWrite(SbtCtx* ctx, const std::string& failure) {
  if (ctx->file_handle == nullptr || !ctx->is_backup_op() ||
      ctx->write_failed()) {
    return;
  }
  ctx->piece_state = PieceState::kWriteFailed;
  ctx->write_failure = failure;
}

int ClosePiece(SbtCtx* ctx) {
  const std::shared_ptr<RemoteBridgeStorage> accessor = ctx->file_accessor;
  const FileHandle::PtrConst handle = ctx->file_handle;
  const bool backup = ctx->is_backup_op();
  const bool catalog = backup && InCatalogMode(ctx);
  const bool write_failed = ctx->write_failed();
  const std::string write_failure = ctx->write_failure;
  // Dropped whatever the outcome, so that the session can go on with
  // another piece.
  ForgetOpenPiece(ctx);
  if (write_failed) {
    // The host went on without a block of the piece, whatever made its
    // sbtwrite2 fail: the piece gets no name, and in catalog mode no record
    // and no marker either. Only its own writes decide this: an error
    // another call left in the session (a failed sbtinfo2 mid-backup) does
    // not.
    SBT_FAIL(ctx, StringPrintf("sbtclose2: Error in closing file %s, error: %s",
                               ctx->file_name.c_str(), write_failure.c_str()));
    RemoveIncompletePiece(accessor, handle, "sbtclose2", ctx->file_name);
    if (catalog) DiscardCatalogFile(ctx, "sbtclose2");
    return -1;
  }
  // A catalog-mode piece gets its names together with its catalog file's,
  // once its data is written.
  PieceNames::Outcome naming;
  const Error error = catalog ? accessor->SyncFile(handle)
                              : accessor->CloseFile(handle, !backup, &naming);
  if (!error.Ok()) {
    if (backup && NameTakenAtClose(handle, error)) {
      // Another backup of the name closed first, or a close or removal of
      // it holds its claim (then the text says until when); this one's
      // data never had the name.
      FailCloseOfTakenName(ctx, error, naming.claimed);
    } else {
      // Behind the name: what the naming may still give it (a rename it
      // could not settle).
      SBT_FAIL(ctx, StringPrintf(
                        "sbtclose2: Error in closing file %s%s, error: %s",
                        ctx->file_name.c_str(),
                        LeavingText(naming, {ctx->file_name}).c_str(),
                        error.ToString().c_str()));
    }
    // Some of its blocks may be missing.
    if (backup) {
      RemoveIncompletePiece(accessor, handle, "sbtclose2", ctx->file_name);
    }
    if (catalog) DiscardCatalogFile(ctx, "sbtclose2");
    return -1;
  }
  if (catalog && CloseCatalogPiece(ctx, accessor, handle) != 0) return -1;
  // Three lines: the statistics text holds two line feeds of its own.
  const std::string stats = accessor->GetIOStats(handle);
  SBT_SESSION_TRACE_INFO("%s%s", backup ? "Write: " : "Read: ", OwnText(stats));
  if (catalog) ReportClosedPiece(ctx, ctx->file_name);
  return 0;
}

int RestorePiece(SbtCtx* ctx, const char* backup_file_name, size_t block_size) {
  if (CheckBlockSize(ctx, "sbtrestore", block_size) != 0) return -1;
  const std::string name = backup_file_name;
  ctx->file_name = name;
  ctx->piece_state = PieceState::kRestore;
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
      return SBT_FAIL(ctx,
                      "sbtrestore: the session has no data view to "
                      "restore from.");
    }
  }

  FileHandle::Ptr handle;
  const Error error = accessor->OpenForRead(name, &handle);
  if (error.type() == ErrorProto::kNotFound) {
    return SBT_FAIL_WITH_CODE(
        ctx, SBT_ERROR_NOT_FOUND,
        StringPrintf("sbtrestore: file %s does not exist or cannot be "
                     "accessed, error: %s",
                     name.c_str(), error.ToString().c_str()));
  }
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("sbtrestore: Error in opening file %s, "
                                      "error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  ctx->file_handle = std::move(handle);
  ctx->file_accessor = accessor;
  ctx->piece_state = PieceState::kRestore;
  return 0;
}

int ReadBlock(SbtCtx* ctx, void* buf) {
  // After a failed read the position in the piece is not known any more: a
  // later read could hand over bytes from the wrong place as the next
  // block.
  if (ctx->read_failed()) {
    return SBT_FAIL(ctx, StringPrintf("sbtread2: an earlier read of file %s "
                                      "failed; the file must be closed.",
                                      ctx->file_name.c_str()));
  }
  if (ctx->is_first_op()) {
    SBT_SESSION_TRACE_INFO("sbtread2: starting reads now.");
    ctx->piece_state = PieceState::kReading;
  }
  int32_t bytes_read = 0;
  const Error error = ctx->file_accessor->ReadFile(
      ctx->file_handle, buf, ctx->block_size, &bytes_read);
  if (!error.Ok()) {
    ctx->piece_state = PieceState::kReadFailed;
    return SBT_FAIL(
        ctx, StringPrintf("sbtread2: Error in reading file %s, "
                          "error: %s",
                          ctx->file_name.c_str(), error.ToString().c_str()));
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
    ctx->piece_state = PieceState::kReadFailed;
    return SBT_FAIL(
        ctx, StringPrintf("sbtread2: file %s ends with a short "
                          "block of %d bytes, not a whole block "
                          "of %d bytes.",
                          ctx->file_name.c_str(), bytes_read, ctx->block_size));
  }
  return 0;
}

int ListPieces(SbtCtx* ctx, unsigned long flags, char** backup_file_name_list,
               sbtbfinfo** backup_file_info) {
  if ((flags & 1) != 0) {
    SBT_SESSION_TRACE_INFO("sbtinfo2: Initiate recall of remote backup files.");
  }
  size_t count = 0;
  while (backup_file_name_list[count] != nullptr) ++count;

  // One mark per name: 1 found, anything else not found.
  std::vector<int32_t> marks;
  // Only a piece the service reports as not existing is missing; any other
  // failure fails the call, or the host would forget a good backup.
  if (InCatalogMode(ctx)) {
    SBT_SESSION_TRACE_INFO("sbtinfo2: looking for files from catalog views.");
    if (SearchCatalogViews(ctx, backup_file_name_list, &marks) != 0) {
      return -1;
    }
  } else {
    if (ctx->data_view_accessor == nullptr) {
      return SBT_FAIL(ctx,
                      "sbtinfo2: the session has no data view to look "
                      "in.");
    }
    SBT_SESSION_TRACE_INFO("sbtinfo2: looking for files from the data view.");
    const Error error = ctx->data_view_accessor->FindFiles(
        backup_file_name_list, &marks, nullptr);
    if (!error.Ok()) {
      return SBT_FAIL(ctx, "sbtinfo2: Error in looking for files, error: " +
                               error.ToString());
    }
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
      SBT_SESSION_TRACE_INFO("sbtinfo2: found file %s", name);
    } else {
      *item++ = {SBT_BFINFO_NOT_FOUND, nullptr};
      SBT_SESSION_TRACE_INFO("sbtinfo2: backup file %s not found", name);
    }
  }
  *item = {SBT_LIST_END, nullptr};
  *backup_file_info = list;
  return 0;
}

int RemovePieces(SbtCtx* ctx, char** backup_file_name_list) {
  if (InCatalogMode(ctx)) {
    // Every view is tried first; a view that does not exist is then told,
    // not taken for one without the pieces.
    if (RemoveCatalogPieces(ctx, backup_file_name_list) != 0) return -1;
    return CheckRemovedCatalogViews(ctx);
  }
  const std::shared_ptr<RemoteBridgeStorage> accessor = ctx->data_view_accessor;
  if (accessor == nullptr) {
    return SBT_FAIL(ctx,
                    "sbtremove2: the session has no data view to remove "
                    "from.");
  }
  // Every name in one call, so that the removals of different names run in
  // flight together; every piece is tried and each one's failure is known.
  // A piece that does not exist is no failure.
  std::vector<const char*> names(
      backup_file_name_list,
      backup_file_name_list + CountNames(backup_file_name_list));
  const int total = static_cast<int>(names.size());
  names.push_back(nullptr);
  std::vector<Error> outcomes;
  const Error removed = accessor->DeleteFiles(names.data(), &outcomes);
  // A failure before any name was tried is every name's.
  if (outcomes.size() != static_cast<size_t>(total)) {
    outcomes.assign(total, removed);
  }
  int failed = 0;
  Error first_failure;
  for (int i = 0; i < total; ++i) {
    const Error& error = outcomes[i];
    if (!error.Ok()) {
      if (failed++ == 0) first_failure = error;
      SBT_SESSION_TRACE_ERROR("sbtremove2: unable to remove file %s, error: %s",
                              names[i], error.ToString().c_str());
    }
  }
  if (failed > 0) {
    // The host's text keeps one error, the first, so that the cause
    // survives the cut to its length; the count goes to the trace.
    SBT_SESSION_TRACE_ERROR("sbtremove2: %d of %d files not removed", failed,
                            total);
    return SBT_FAIL(
        ctx, "Error in removing files, error: " + first_failure.ToString());
  }
  return 0;
}

// At sbtend: a restored piece still open is closed; a backup piece still
// open was never completed by the host, so it is not closed (which would
// give it the piece's name) but removed once its writes have drained.
bool CloseFileAtSessionEnd(SbtCtx* ctx) {
  if (ctx->file_handle == nullptr) return false;
  const std::shared_ptr<RemoteBridgeStorage> accessor = ctx->file_accessor;
  const FileHandle::PtrConst handle = ctx->file_handle;
  const bool backup = ctx->is_backup_op();
  ForgetOpenPiece(ctx);
  if (backup) {
    SBT_SESSION_TRACE_ERROR(
        "sbtend: the backup file %s was not closed; it is "
        "incomplete.",
        ctx->file_name.c_str());
    RemoveIncompletePiece(accessor, handle, "sbtend", ctx->file_name);
    if (InCatalogMode(ctx)) DiscardCatalogFile(ctx, "sbtend");
    return true;
  }
  const Error error = accessor->CloseFile(handle, /*read_only=*/true);
  if (!error.Ok()) {
    SBT_SESSION_TRACE_INFO("Failed to close file: %s", ctx->file_name.c_str());
  }
  return false;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
