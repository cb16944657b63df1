#include "plugins/sbt/catalog_steps.h"

#include <memory>
#include <string>
#include <vector>

#include "open_util/base/string_util.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/catalog_record.h"
#include "plugins/sbt/coordinator_job.h"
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

// Removes the catalog file `name` of a backup that `call` could not
// complete. Best effort: the outcome goes to the trace log only.
void RemoveCatalogFile(const SbtCtx* ctx, const char* call,
                       const std::string& name) {
  const char* names[] = {name.c_str(), nullptr};
  const Error error = ctx->catalog_view_accessors.front()->DeleteFiles(names);
  if (error.Ok()) {
    SBT_SESSION_TRACE_ERROR(
        "%s: removed the catalog file %s of the failed backup", call,
        name.c_str());
  } else {
    SBT_SESSION_TRACE_ERROR(
        "%s: unable to remove the catalog file %s of the failed "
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
    SBT_SESSION_TRACE_ERROR(
        "sbtclose2: removed the backup file %s, which has no "
        "catalog record",
        name.c_str());
  } else {
    SBT_SESSION_TRACE_ERROR(
        "sbtclose2: unable to remove the backup file %s, which "
        "has no catalog record, error: %s",
        name.c_str(), error.ToString().c_str());
  }
  RemoveCatalogFile(ctx, "sbtclose2", name);
}
namespace {

// Checks the names a catalog-mode backup of `name` will create before it
// creates anything: the piece sits at the root of the catalog view, and its
// metadata marker below a directory named after the database. -1 after
// storing the refusal.
int CheckCatalogNames(SbtCtx* ctx, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return SBT_FAIL(ctx,
                    "Subdir is not supported in catalog view. Unable to "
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
// An existing one is an earlier backup's (7503) and stays. Nothing is
// removed here after another failure either: OpenForWrite has removed a
// file this call made (one whose create's reply was lost, or whose lookup
// failed), and any other file there may be an earlier backup's record. -1
// after storing the failure.
int CreateMetadataFile(SbtCtx* ctx, const std::string& name) {
  FileHandle::Ptr handle;
  const Error error =
      ctx->catalog_view_accessors.front()->OpenForWrite(
          name, &handle, false, ctx->piece_write_mode);
  if (error.type() == ErrorProto::kExists) {
    return SBT_FAIL_WITH_CODE(ctx, SBT_ERROR_EXISTS,
                              StringPrintf("CreateMetadataFile: catalog file "
                                           "%s already exists",
                                           name.c_str()));
  }
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("CreateMetadataFile: Error in opening "
                                      "catalog file %s, error: %s",
                                      name.c_str(), error.ToString().c_str()));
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
}  // namespace

// The catalog steps of sbtbackup, before the piece is opened: -1 after
// storing the failure, with nothing left behind.
int StartCatalogBackup(SbtCtx* ctx, const std::string& name) {
  // The names first: a piece that cannot be backed up starts no job.
  if (CheckCatalogNames(ctx, name) != 0 || !MaybeConnectToQuorvel(ctx).Ok() ||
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
  Error error =
      data->OpenForWrite(marker, &handle, false, ctx->piece_write_mode);
  // Closed at once: the data view's files get their names at their close.
  if (error.Ok()) {
    error = data->CloseFile(handle, /*read_only=*/false);
    // The marker did not get its name (an earlier one has it, or the close
    // failed): its temporary file is this close's, and goes.
    if (!error.Ok()) {
      const Error discarded = data->DiscardFile(handle);
      if (!discarded.Ok()) {
        SBT_SESSION_TRACE_ERROR(
            "sbtclose2: unable to remove the temporary file of the "
            "metadata marker %s, error: %s",
            marker.c_str(), discarded.ToString().c_str());
      }
    }
  }
  if (!error.Ok() && error.type() != ErrorProto::kExists) {
    return SBT_FAIL(ctx,
                    StringPrintf("sbtclose2: Error in creating file "
                                 "%s,                            error: %s",
                                 marker.c_str(), error.ToString().c_str()));
  }

  RemoteBridgeStorage* const catalog =
      ctx->catalog_view_accessors.front().get();
  // The record is written under the catalog file's claim, released when
  // this returns: a removal of the catalog file sent earlier (by a failed
  // backup of the name, or sbtremove2) is then either carried out already,
  // so that the lookup below fails, or never will be; none can take the
  // record of a piece whose close succeeds.
  std::unique_ptr<NameClaim> claim;
  error = catalog->ClaimName(name, &claim);
  if (!error.Ok()) {
    return SBT_FAIL(ctx, StringPrintf("WriteMetadataFile: unable to claim the "
                                      "catalog file %s, error: %s",
                                      name.c_str(), error.ToString().c_str()));
  }
  error = catalog->LookupFileHandle(name, false, &handle,
                                   ctx->piece_write_mode);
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
  error = catalog->WriteToFile(handle, text, &written);
  if (!error.Ok() || written != size) {
    return SBT_FAIL(ctx,
                    StringPrintf("WriteMetadataFile: Error in writing to "
                                 "file %s,                          error: %s",
                                 name.c_str(), error.ToString().c_str()));
  }
  error = catalog->CloseFile(handle, /*read_only=*/false);
  if (!error.Ok()) {
    return SBT_FAIL(ctx,
                    StringPrintf("WriteMetadataFile: Error in closing "
                                 "file %s,                          error: %s",
                                 name.c_str(), error.ToString().c_str()));
  }
  return 0;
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
}  // namespace

// The accessor of the data view that holds piece `name`, as the record in
// the first catalog view that has one names it. Null after storing the
// failure.
std::shared_ptr<RemoteBridgeStorage> FindPieceDataAccessor(
    SbtCtx* ctx, const std::string& name) {
  const auto& views = ctx->catalog_view_accessors;
  auto record = std::make_shared<SbtMetadataProto>();
  const size_t start = SbtCtx::index.load();
  for (size_t attempt = 0; attempt < views.size(); ++attempt) {
    const size_t view = ViewAt(ctx, start + attempt);
    const Error error = views[view]->GetMetadata(name, record);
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
    SBT_SESSION_TRACE_INFO(
        "sbtrestore: no record of file %s in catalog view %zu "
        "(%s), error: %s",
        name.c_str(), view, views[view]->GetMountPath().c_str(),
        error.ToString().c_str());
    MoveStartPast(start + attempt);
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
  const size_t start = SbtCtx::index.load();
  for (size_t call = 0; call < views.size(); ++call) {
    const size_t view = ViewAt(ctx, start + call);
    SBT_SESSION_TRACE_INFO("sbtinfo2: searching catalog view %zu (%s)", view,
                           views[view]->GetMountPath().c_str());
    bool has_missing = false;
    const Error error = views[view]->FindFiles(names, marks, &has_missing);
    if (!error.Ok()) {
      SBT_SESSION_TRACE_ERROR(
          "sbtinfo2: catalog view %zu (%s) failed, error: %s", view,
          views[view]->GetMountPath().c_str(), error.ToString().c_str());
      failure = error;
    }
    if (!has_missing) return Error();
    MoveStartPast(start + call);
  }
  for (size_t i = 0; names[i] != nullptr; ++i) {
    if (i >= marks->size() || (*marks)[i] == 0) return failure;
  }
  return Error();
}

// Catalog mode: the pieces' catalog files, and, when the session has
// backed up a piece (it knows the data view and the database), their data
// files with their metadata markers. Without a backup in the session the
// catalog files go from every catalog view. Every view and name is tried;
// a piece that does not exist is no failure.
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
    Error error = views.front()->DeleteFiles(names);
    if (!error.Ok()) note("catalog files", error);
    for (char** name = names; *name != nullptr; ++name) {
      const std::string marker = MetadataMarkerPath(ctx, *name);
      const char* pair[] = {marker.c_str(), *name, nullptr};
      error = ctx->data_view_accessor->DeleteFiles(pair);
      if (!error.Ok()) note(std::string("file ") + *name, error);
    }
  }
  if (!first_failure.Ok()) {
    return SBT_FAIL(ctx, "Error in removing files, error: " +
                             first_failure.ToString());
  }
  return 0;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
