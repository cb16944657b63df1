#include "plugins/sbt/catalog_steps.h"

#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "open_util/base/string_util.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/catalog_files.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/coordinator_job.h"
#include "plugins/sbt/piece_names.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/session_error.h"
#include "plugins/sbt/storage_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Catalog mode is the session's own: it holds catalog views. The process
// flag sbt_use_catalog_view is not read here: another session, or
// parameters without any catalog view, may have set it.
bool InCatalogMode(const SbtCtx* ctx) {
  return !ctx->catalog_view_accessors.empty();
}

// The data-view path of the metadata marker of piece `name`.
std::string MetadataMarkerPath(const SbtCtx* ctx, const std::string& name) {
  return MetadataDir(ctx) + "/" + ctx->db_name + "/" + name;
}

const std::string& MetadataDir(const SbtCtx* ctx) {
  const SbtSessionSettings& settings = ctx->settings;
  return settings.sbt_disable_externally_triggered_backup
             ? settings.sbt_metadata_dir
             : settings.sbt_metadata_dir_for_et;
}

void DiscardCatalogFile(SbtCtx* ctx, const char* call) {
  const FileHandle::PtrConst handle = std::move(ctx->catalog_file_handle);
  ctx->catalog_file_handle.reset();
  if (handle == nullptr || ctx->catalog_view_accessors.empty()) return;
  const Error error = ctx->catalog_view_accessors.front()->DiscardFile(handle);
  if (error.Ok()) {
    SBT_SESSION_TRACE_ERROR(
        "%s: removed the catalog file of the failed backup of %s", call,
        ctx->file_name.c_str());
  } else {
    SBT_SESSION_TRACE_ERROR(
        "%s: unable to remove the catalog file of the failed backup of %s, "
        "error: %s",
        call, ctx->file_name.c_str(), error.ToString().c_str());
  }
}

int CheckCatalogNames(SbtCtx* ctx, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return SBT_FAIL(ctx,
                    "Subdir is not supported in catalog view. Unable to "
                    "back up the file " +
                        name);
  }
  Error error = ValidateFinishedName(name, "piece name");
  if (error.Ok()) error = ValidateNameComponent(ctx->db_name, "database name");
  if (error.Ok()) {
    error = ValidateFinishedName(MetadataMarkerPath(ctx, name),
                                 "metadata marker path");
  }
  if (!error.Ok()) return SBT_FAIL(ctx, "sbtbackup: " + error.error_msg());
  return 0;
}

namespace {

// Removes the temporary file `handle` of a piece whose close gives up, as
// `what` names it. Best effort, traced.
void DiscardTemporaryFile(RemoteBridgeStorage* accessor,
                          const FileHandle::PtrConst& handle,
                          const std::string& what) {
  if (handle == nullptr) return;
  const Error error = accessor->DiscardFile(handle);
  if (!error.Ok()) {
    SBT_SESSION_TRACE_ERROR(
        "sbtclose2: unable to remove the temporary file "
        "of %s, error: %s",
        what.c_str(), error.ToString().c_str());
  }
}

// Writes the piece's record into its catalog file `catalog_file` (under
// its temporary name) and flushes it. -1 after storing the failure.
int WriteRecord(SbtCtx* ctx, RemoteBridgeStorage* catalog,
                const FileHandle::PtrConst& catalog_file,
                const RemoteBridgeStorage& data) {
  const std::string& name = ctx->file_name;
  SbtMetadataProto record;
  record.set_major_version(1);
  record.set_minor_version(0);
  record.set_db_name(ctx->db_name);
  record.set_db_id(ctx->db_id);
  record.set_mount_path(data.GetMountPath());
  record.set_vip(data.GetVip());
  auto text = std::make_shared<ZeroCopyBuffer>();
  if (!PrintCatalogRecord(name, record, text.get()).Ok()) {
    return SBT_FAIL(ctx,
                    "WriteMetadataFile: unable to parse protobuf for "
                    "file " +
                        name);
  }
  // Protobuf's text form escapes the values it shows: it goes in as it is.
  const std::string record_text = record.ShortDebugString();
  SBT_SESSION_TRACE_INFO("sbt_metadata_proto: %s", OwnText(record_text));
  const int64_t size = text->size();
  int32_t written = 0;
  Error error = catalog->WriteToFile(catalog_file, text, &written);
  if (!error.Ok() || written != size) {
    return SBT_FAIL(ctx,
                    StringPrintf("WriteMetadataFile: Error in writing to "
                                 "file %s,                          error: %s",
                                 name.c_str(), error.ToString().c_str()));
  }
  error = catalog->SyncFile(catalog_file);
  if (!error.Ok()) {
    return SBT_FAIL(ctx,
                    StringPrintf("WriteMetadataFile: Error in closing "
                                 "file %s,                          error: %s",
                                 name.c_str(), error.ToString().c_str()));
  }
  return 0;
}

// Makes the piece's metadata marker `marker` under a temporary name;
// *marker_file stays null when a marker has the name already (accepted: an
// earlier backup's). -1 after storing the failure.
int MakeMarker(SbtCtx* ctx, RemoteBridgeStorage* data,
               const std::string& marker, FileHandle::Ptr* marker_file) {
  Error error =
      data->OpenForWrite(marker, marker_file, false, ctx->piece_write_mode);
  if (error.Ok()) error = data->SyncFile(*marker_file);
  if (error.Ok() || error.type() == ErrorProto::kExists) return 0;
  DiscardTemporaryFile(data, *marker_file, "the metadata marker " + marker);
  marker_file->reset();
  return SBT_FAIL(ctx, StringPrintf("sbtclose2: Error in creating file "
                                    "%s,                            error: %s",
                                    marker.c_str(), error.ToString().c_str()));
}

// Creates the catalog file of piece `name` in the first catalog view, empty,
// under a temporary name of its own, and keeps it in the session until the
// close names it: the backup writes and names only a file it made, never
// one another backup put under the name. A catalog file under the name is
// an earlier backup's (7503). -1 after storing the failure.
int CreateMetadataFile(SbtCtx* ctx, const std::string& name) {
  FileHandle::Ptr handle;
  const Error error = ctx->catalog_view_accessors.front()->OpenForWrite(
      name, &handle, false, ctx->piece_write_mode);
  if (error.type() == ErrorProto::kExists) {
    return SBT_FAIL_WITH_CODE(ctx, SBT_ERROR_EXISTS,
                              StringPrintf("CreateMetadataFile: catalog file "
                                           "%s already exists",
                                           name.c_str()));
  }
  if (!error.Ok()) {
    // The service answers a create in a view that does not exist as one in
    // a missing directory: say that the view is missing, as a missing data
    // view is told.
    const Error view = ctx->catalog_view_accessors.front()->CheckViewExists();
    if (view.type() == ErrorProto::kInvalid) {
      return SBT_FAIL(ctx, "sbtbackup: " + view.error_msg());
    }
    return SBT_FAIL(ctx, StringPrintf("CreateMetadataFile: Error in opening "
                                      "catalog file %s, error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  // The file waits for the record its close writes, which begins with a
  // byte known now: with it the accessor keeps the file's change time fresh
  // meanwhile, so that no clean-up takes it for a leftover.
  const Error declared = ctx->catalog_view_accessors.front()->DeclareFirstByte(
      handle, kCatalogRecordFirstByte);
  if (!declared.Ok()) {
    SBT_SESSION_TRACE_ERROR("CreateMetadataFile: %s",
                            declared.ToString().c_str());
  }
  ctx->catalog_file_handle = std::move(handle);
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
    return SBT_FAIL(ctx,
                    "WriteCatalogViewname: unable to create catalog view "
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
    return SBT_FAIL(ctx,
                    "WriteCatalogViewname: unable to list the catalog "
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
    return SBT_FAIL(ctx,
                    "WriteCatalogViewname: this data view is already "
                    "cataloged by the catalog view " +
                        entries[0] +
                        ", which does not match the current configured "
                        "catalog view name " +
                        catalog_view);
  }
  if (entries.size() > 1) {
    return SBT_FAIL(
        ctx,
        StringPrintf("WriteCatalogViewname: multiple catalog "
                     "view                           name found in dir: %s",
                     marker_dir.c_str()));
  }
  error = OpenDirectory(data, marker_dir + "/" + catalog_view, &handle);
  if (!error.Ok()) {
    return SBT_FAIL(
        ctx,
        StringPrintf("WriteCatalogViewname: unable to create "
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
      OpenDirectory(ctx->data_view_accessor.get(), MetadataDir(ctx), &handle);
  if (!error.Ok()) {
    return SBT_FAIL(ctx,
                    StringPrintf("sbtbackup: unable to create metadata "
                                 "dir,                              error: %s",
                                 error.ToString().c_str()));
  }
  return 0;
}
// Stores the failure of a close whose names could not all be given: 7503
// when a name is claimed ("sbtclose2: file <name>: Claimed until ...") or
// holds another piece ("sbtclose2: file <name> already exists"), 7501
// otherwise, in the words of the step that failed, naming what stays under
// the piece's names (LeavingText) before the cause.
void ReportClosedNamesFailure(SbtCtx* ctx, const std::string& marker,
                              const PieceNames::Outcome& outcome) {
  // The names' positions in the close: the catalog file, the data file, the
  // marker.
  constexpr size_t kCatalogFile = 0;
  constexpr size_t kMarker = 2;
  const std::string& name = ctx->file_name;
  const std::string left = LeavingText(outcome, {"record", "data", "marker"});
  if (outcome.error.type() == ErrorProto::kExists) {
    FailCloseOfTakenName(ctx, outcome.error, outcome.claimed, left);
    return;
  }
  const std::string error = outcome.error.ToString();
  if (!outcome.at_take && outcome.failed == kMarker) {
    SBT_FAIL(ctx, StringPrintf("sbtclose2: Error in creating file "
                               "%s%s,                            error: %s",
                               marker.c_str(), left.c_str(), error.c_str()));
  } else if (!outcome.at_take && outcome.failed == kCatalogFile) {
    SBT_FAIL(ctx, StringPrintf("WriteMetadataFile: Error in closing "
                               "file %s%s,                          error: %s",
                               name.c_str(), left.c_str(), error.c_str()));
  } else {
    SBT_FAIL(ctx, StringPrintf("sbtclose2: Error in closing file %s%s, "
                               "error: %s",
                               name.c_str(), left.c_str(), error.c_str()));
  }
}

}  // namespace

std::string LeavingText(const PieceNames::Outcome& outcome,
                        const std::vector<std::string>& labels) {
  using Holds = PieceNames::Holds;
  static constexpr struct {
    Holds holds;
    const char* what;
    bool may_change;
  } kKinds[] = {
      {Holds::kRenameUnsettled, "unsettled", true},
      {Holds::kRemovalUnanswered, "removal unanswered", true},
      {Holds::kRemovalRefused, "removal refused", false},
      {Holds::kKept, "kept", false},
  };
  std::string text;
  for (const auto& kind : kKinds) {
    std::string names;
    for (const PieceNames::Left& stays : outcome.left) {
      if (stays.holds != kind.holds) continue;
      if (!names.empty()) names += ", ";
      names += stays.position < labels.size() ? labels[stays.position]
                                              : stays.path;
    }
    if (names.empty()) continue;
    text += (text.empty() ? " (leaving " : "; ") + names + ": " + kind.what;
    if (kind.may_change && outcome.unsettled_until > 0) {
      const time_t secs = static_cast<time_t>(outcome.unsettled_until);
      struct tm tm;
      gmtime_r(&secs, &tm);
      text += StringPrintf(" until %02d:%02d:%02d UTC", tm.tm_hour, tm.tm_min,
                           tm.tm_sec);
    }
  }
  if (!text.empty()) text += ")";
  return text;
}

int FailCloseOfTakenName(SbtCtx* ctx, const Error& error, bool claimed,
                         const std::string& left) {
  const std::string& name = ctx->file_name;
  return SBT_FAIL_WITH_CODE(
      ctx, SBT_ERROR_EXISTS,
      claimed
          ? "sbtclose2: file " + name + ": " + error.error_msg()
          : "sbtclose2: file " + name + " already exists" + left);
}

int StartCatalogBackup(SbtCtx* ctx, const std::string& name) {
  if (!MaybeConnectToQuorvel(ctx).Ok() || CreateMetadataFile(ctx, name) != 0) {
    return -1;
  }
  if (WriteCatalogViewname(ctx) != 0 || CreateMetadataDir(ctx) != 0) {
    DiscardCatalogFile(ctx, "sbtbackup");
    return -1;
  }
  return 0;
}

int CloseCatalogPiece(SbtCtx* ctx,
                      const std::shared_ptr<RemoteBridgeStorage>& data,
                      const FileHandle::PtrConst& data_file) {
  const std::string& name = ctx->file_name;
  RemoteBridgeStorage* const catalog =
      ctx->catalog_view_accessors.front().get();
  const FileHandle::PtrConst catalog_file = std::move(ctx->catalog_file_handle);
  ctx->catalog_file_handle.reset();
  const std::string marker = MetadataMarkerPath(ctx, name);
  FileHandle::Ptr marker_file;
  // Whatever fails, no temporary file of the piece stays behind.
  const auto give_up = [&]() {
    DiscardTemporaryFile(data.get(), data_file, "the backup file " + name);
    DiscardTemporaryFile(data.get(), marker_file,
                         "the metadata marker " + marker);
    DiscardTemporaryFile(catalog, catalog_file, "the catalog file " + name);
    return -1;
  };
  if (catalog_file == nullptr) {
    SBT_FAIL(ctx, "sbtclose2: the catalog file of " + name +
                      " was not made at sbtbackup");
    return give_up();
  }
  // 1. The record and the marker, under temporary names.
  if (WriteRecord(ctx, catalog, catalog_file, *data) != 0 ||
      MakeMarker(ctx, data.get(), marker, &marker_file) != 0) {
    return give_up();
  }
  // 2. The names, under the claims of all three, in one send window: the
  // data file, the marker (one an earlier backup left serves this piece
  // too), the catalog file last. Their files are written whole: they are
  // no open backup's files any more, kept fresh on the service.
  data->HandOverForNaming(data_file);
  catalog->HandOverForNaming(catalog_file);
  std::vector<PieceNames::Name> names(3);
  names[0].view = catalog->claim_view();
  names[0].path = name;
  names[0].temporary = AsBridgeFileHandle(catalog_file);
  names[1].view = data->claim_view();
  names[1].path = name;
  names[1].temporary = AsBridgeFileHandle(data_file);
  names[2].view = data->claim_view();
  names[2].path = marker;
  names[2].temporary = AsBridgeFileHandle(marker_file);
  names[2].existing_serves = true;
  const PieceNames::Outcome outcome = PieceNames::Close(names);
  if (outcome.error.Ok()) return 0;
  ReportClosedNamesFailure(ctx, marker, outcome);
  return give_up();
}

namespace {

// A search over the catalog views takes its start from SbtCtx::index once
// and asks the view at position start + attempt (modulo their number) on
// each attempt, so that it asks every view exactly once however other
// sessions' searches move the shared start meanwhile.
size_t ViewAt(const SbtCtx* ctx, size_t position) {
  return position % ctx->catalog_view_accessors.size();
}

// A search that missed its piece at `position` moves the shared start on
// by one view, as a search of a lone session does, but only while the start
// is still at `position`: once another search has moved it, that move
// stands. Searches that set out together from one start so move it past
// each view that failed them once, as one search would, and leave it at
// the view where they found their pieces.
void MoveStartPast(size_t position) {
  size_t expected = position;
  SbtCtx::index.compare_exchange_strong(expected, position + 1);
}

// What a search met in the catalog views that could not tell whether they
// hold a piece: the failure of the last one, and whether it was the view's
// own (it does not exist), which the host's text gives alone behind the
// call's name, as a missing data view's is given, so that no piece name in
// front of it pushes it past the cut.
struct SearchFailure {
  Error error;
  bool of_view = false;

  void Note(const Error& failure, bool view_failed) {
    error = failure;
    of_view = view_failed;
  }
};

// `error`, the kNotFound that catalog view `view` answered for a name, when
// the view exists: then it holds no record of the name. The service answers
// a lookup in a view that does not exist as it answers one of a missing
// file, so the view is asked first. Otherwise the view's failure
// ("Non-existing view: <view>", or the failure of the lookup that asks),
// with *view_failed set.
Error NoRecordOrViewFailure(RemoteBridgeStorage* view, const Error& error,
                            bool* view_failed) {
  const Error exists = view->CheckViewExists();
  *view_failed = !exists.Ok();
  return exists.Ok() ? error : exists;
}

}  // namespace

std::shared_ptr<RemoteBridgeStorage> FindPieceDataAccessor(
    SbtCtx* ctx, const std::string& name) {
  const auto& views = ctx->catalog_view_accessors;
  auto record = std::make_shared<SbtMetadataProto>();
  SearchFailure failure;
  const size_t start = SbtCtx::index.load();
  for (size_t attempt = 0; attempt < views.size(); ++attempt) {
    const size_t view = ViewAt(ctx, start + attempt);
    Error error = ReadCatalogRecordFile(views[view].get(), name, record);
    if (error.Ok()) {
      SBT_SESSION_TRACE_INFO(
          "sbtrestore: catalog view %zu (%s) holds the record of "
          "file %s",
          view, views[view]->GetMountPath().c_str(), name.c_str());
      Error data_error;
      std::shared_ptr<RemoteBridgeStorage> data =
          views[view]->GetDataAccessor(*record, &data_error);
      if (data == nullptr) {
        SBT_FAIL(ctx,
                 StringPrintf("sbtrestore: unable to reach the data view "
                              "of file %s, error: %s",
                              name.c_str(), data_error.ToString().c_str()));
      }
      return data;
    }
    bool view_failed = false;
    if (error.type() == ErrorProto::kNotFound) {
      error = NoRecordOrViewFailure(views[view].get(), error, &view_failed);
    }
    if (error.type() == ErrorProto::kNotFound) {
      SBT_SESSION_TRACE_INFO(
          "sbtrestore: no record of file %s in catalog view %zu "
          "(%s), error: %s",
          name.c_str(), view, views[view]->GetMountPath().c_str(),
          error.ToString().c_str());
    } else {
      SBT_SESSION_TRACE_ERROR(
          "sbtrestore: catalog view %zu (%s) failed, error: %s", view,
          views[view]->GetMountPath().c_str(), error.ToString().c_str());
      failure.Note(error, view_failed);
    }
    MoveStartPast(start + attempt);
  }
  if (failure.error.Ok()) {
    SBT_FAIL_WITH_CODE(ctx, SBT_ERROR_NOT_FOUND,
                       "sbtrestore: file " + name +
                           " does not exist: no catalog view has a record "
                           "of it");
  } else if (failure.of_view) {
    SBT_FAIL(ctx, "sbtrestore: " + failure.error.error_msg());
  } else {
    SBT_FAIL(ctx, "Unable to get metadata of file: " + name +
                      ", error: " + failure.error.ToString());
  }
  return nullptr;
}

int SearchCatalogViews(SbtCtx* ctx, char** names, std::vector<int32_t>* marks) {
  const auto& views = ctx->catalog_view_accessors;
  SearchFailure failure;
  const size_t start = SbtCtx::index.load();
  for (size_t call = 0; call < views.size(); ++call) {
    const size_t view = ViewAt(ctx, start + call);
    SBT_SESSION_TRACE_INFO("sbtinfo2: searching catalog view %zu (%s)", view,
                           views[view]->GetMountPath().c_str());
    bool has_missing = false;
    Error error = views[view]->FindFiles(names, marks, &has_missing);
    bool view_failed = false;
    if (error.Ok() && has_missing) {
      error = NoRecordOrViewFailure(views[view].get(), error, &view_failed);
    }
    if (!error.Ok()) {
      SBT_SESSION_TRACE_ERROR(
          "sbtinfo2: catalog view %zu (%s) failed, error: %s", view,
          views[view]->GetMountPath().c_str(), error.ToString().c_str());
      failure.Note(error, view_failed);
    }
    if (!has_missing) return 0;
    MoveStartPast(start + call);
  }
  for (size_t i = 0; names[i] != nullptr; ++i) {
    if (i < marks->size() && (*marks)[i] != 0) continue;
    // A piece no view had, and a view that could not tell.
    if (failure.error.Ok()) return 0;
    if (failure.of_view) {
      return SBT_FAIL(ctx, "sbtinfo2: " + failure.error.error_msg());
    }
    return SBT_FAIL(ctx, "sbtinfo2: Error in looking for files, error: " +
                             failure.error.ToString());
  }
  return 0;
}

int CheckRemovedCatalogViews(SbtCtx* ctx) {
  const auto& views = ctx->catalog_view_accessors;
  const size_t used = ctx->has_backup_op ? 1 : views.size();
  for (size_t view = 0; view < used; ++view) {
    const Error exists = views[view]->CheckViewExists();
    if (!exists.Ok()) return SBT_FAIL(ctx, "sbtremove2: " + exists.error_msg());
  }
  return 0;
}

// Catalog mode: the pieces' catalog files, and, when the session has
// backed up a piece (it knows the data view and the database), their data
// files with their metadata markers, each piece's names under their claims.
// Without a backup in the session the catalog files go from every catalog
// view. Every view and name is tried; a piece that does not exist is no
// failure.
int RemoveCatalogPieces(SbtCtx* ctx, char** names) {
  const auto& views = ctx->catalog_view_accessors;
  // Each failure goes to the trace with what it concerns; the host's text
  // keeps the first one's error, so that the cause survives the cut to its
  // length.
  Error first_failure;
  const auto note = [&first_failure](const std::string& what,
                                     const Error& error) {
    SBT_SESSION_TRACE_ERROR("sbtremove2: unable to remove %s, error: %s",
                            what.c_str(), error.ToString().c_str());
    if (first_failure.Ok()) first_failure = error;
  };
  if (!ctx->has_backup_op) {
    for (const auto& view : views) {
      const Error error = view->DeleteFiles(names);
      if (!error.Ok()) note("catalog files in " + view->GetMountPath(), error);
    }
  } else {
    RemoteBridgeStorage* const catalog = views.front().get();
    RemoteBridgeStorage* const data = ctx->data_view_accessor.get();
    // A piece the host names twice is removed once: its second removal
    // would meet the first one's claims.
    std::set<std::string> seen;
    for (char** name = names; *name != nullptr; ++name) {
      if (!seen.insert(*name).second) continue;
      // The catalog file first; the data file and its marker only once no
      // catalog file points to them any more.
      std::vector<PieceNames::Name> piece(3);
      piece[0].view = catalog->claim_view();
      piece[0].path = *name;
      piece[1].view = data->claim_view();
      piece[1].path = *name;
      piece[2].view = data->claim_view();
      piece[2].path = MetadataMarkerPath(ctx, *name);
      const PieceNames::Outcome outcome = PieceNames::RemoveAndWait(piece);
      if (!outcome.error.Ok()) {
        const std::string where =
            outcome.failed < piece.size()
                ? " (" + piece[outcome.failed].path + ")"
                : "";
        note("file " + std::string(*name) + where, outcome.error);
      }
    }
  }
  if (!first_failure.Ok()) {
    return SBT_FAIL(
        ctx, "Error in removing files, error: " + first_failure.ToString());
  }
  return 0;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
