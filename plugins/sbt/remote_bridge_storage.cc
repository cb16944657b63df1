/*
 * Reaches one storage view over a transport to a vip. Create starts a one-thread event driver,
 * gets a transport stub from a factory and hands both to an AccessorParts, which every other
 * method forwards to: the view namespace, writer, reader, listing and the toucher that keeps
 * temporary files while they are written. Temporary files leave the toucher when they are closed,
 * discarded or handed over, and closing one names it through PieceNames::Close. A catalog accessor
 * lazily makes one data-view accessor with its own vip, TLS material and connection options, and
 * reuses it for later records.
 */
#include "plugins/sbt/remote_bridge_storage.h"

#include <utility>

#include "glog/logging.h"
#include "plugins/sbt/accessor_parts.h"
#include "plugins/sbt/catalog_files.h"
#include "plugins/sbt/final_removal.h"
#include "plugins/sbt/piece_names.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/storage_connection.h"
#include "plugins/sbt/storage_names.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// ===========================================================================
// Construction and destruction
// ===========================================================================

RemoteBridgeStorage::Ptr RemoteBridgeStorage::CreateForVip(
    const std::string& remote_vip, const std::string& mount_path,
    bool is_catalog, const TlsMaterial& tls, bool write_to_tmp_file,
    const StorageConnectionOptions& options, Error* error) {
  // The mount path may come from a catalog record read back from storage.
  const Error checked = ValidateMountPath(mount_path);
  // The mount path is checked before anything is started, so a bad path costs no event driver or
  // transport.
  if (!checked.Ok()) {
    *error = checked;
    return Ptr();
  }
  // The lambda captures by reference; that holds because Create's shown body calls it once, at
  // once, and keeps no copy.
  const StubFactory factory =
      [&](const std::shared_ptr<thread::EventDriver>& ed,
          const StorageOptions& storage_options, StubInterface::Ptr* stub) {
        return MakeStub(remote_vip, tls, options, storage_options, ed, stub);
      };
  return Create(remote_vip, mount_path, is_catalog, tls, write_to_tmp_file,
                options, factory, error);
}

RemoteBridgeStorage::Ptr RemoteBridgeStorage::Create(
    const std::string& remote_vip, const std::string& mount_path,
    bool is_catalog, const TlsMaterial& tls, bool write_to_tmp_file,
    const StorageConnectionOptions& options, const StubFactory& stub_factory,
    Error* error) {
  std::shared_ptr<thread::EventDriver> ed;
  // On failure nothing else has been made: the error is traced and returned, and the caller gets a
  // null pointer.
  const Error started =
      thread::EventDriver::Create(1, "sbt_accessor", 1, &ed, options.budgets);
  if (!started.Ok()) {
    SBT_TRACE_ERROR(
        "Unable to start the event driver of the accessor of vip "
        "%s: %s",
        remote_vip.c_str(), started.ToString().c_str());
    *error = started;
    return Ptr();
  }
  // The accessor exists before the stub so that the factory gets the storage options the
  // constructor derived from the timing flags; the transport and the parts then share one set of
  // options.
  Ptr accessor(new RemoteBridgeStorage(remote_vip, is_catalog, tls,
                                       write_to_tmp_file, options));
  StubInterface::Ptr stub;
  const Error made = stub_factory(ed, accessor->storage_options_, &stub);
  if (!made.Ok()) {
    SBT_TRACE_ERROR("Unable to create the transport to vip %s: %s",
                    remote_vip.c_str(), made.ToString().c_str());
    *error = made;
    return Ptr();
  }
  // The process aborts rather than build parts around a null transport when a factory reports Ok
  // with no stub.
  CHECK(stub != nullptr) << "a transport factory reported success without "
                            "a transport";
  AccessorParts::Settings settings;
  settings.vip = remote_vip;
  // The parts keep a raw pointer back to this accessor, so they must not outlive it; the
  // destructor resets them first.
  settings.owner = accessor.get();
  settings.mount_path = mount_path;
  settings.write_to_tmp_file = write_to_tmp_file;
  settings.send_deadline_msecs = options.stub.client_timeout_msecs;
  // Whether the session is SunRPC is decided from the TLS material and the options together, not
  // from the options alone.
  settings.sunrpc = UsesSunRpc(tls, options);
  settings.options = accessor->storage_options_;
  accessor->parts_ =
      std::make_unique<AccessorParts>(std::move(ed), std::move(stub), settings);
  return accessor;
}

// Only Create fills parts_; every method below dereferences it, so an accessor must come from
// Create or CreateForVip.
RemoteBridgeStorage::RemoteBridgeStorage(
    const std::string& remote_vip, bool is_catalog, const TlsMaterial& tls,
    bool write_to_tmp_file, const StorageConnectionOptions& options)
    : vip_(remote_vip),
      is_catalog_view_(is_catalog),
      tls_(tls),
      write_to_tmp_file_(write_to_tmp_file),
      connection_options_(options),
      storage_options_(StorageOptionsFromFlags(options.timings)) {
  SBT_TRACE_INFO("Connecting to vip: %s", vip_.c_str());
}

// The explicit reset runs before any other member (vip_, tls_, data_view_accessor_) is destroyed,
// so the parts' completions, which point back here, never see a half-destroyed accessor.
RemoteBridgeStorage::~RemoteBridgeStorage() {
  // The parts go first (see AccessorParts' destructor): no completion of
  // this accessor runs once they are gone.
  parts_.reset();
}

// Read through the namespace rather than storage_options_, so it reports what the namespace now
// holds.
const StorageOptions& RemoteBridgeStorage::options() const {
  return parts_->view_namespace()->options();
}

void RemoteBridgeStorage::SetLookupRetries(int32_t retries) {
  parts_->view_namespace()->set_lookup_retries(retries);
}

const std::string& RemoteBridgeStorage::GetMountPath() const {
  return parts_->view_namespace()->mount_path();
}

void RemoteBridgeStorage::SetMountPath(const std::string& mount_path) {
  parts_->view_namespace()->set_mount_path(mount_path);
}

// ===========================================================================
// Files
// ===========================================================================

Error RemoteBridgeStorage::LookupFileHandle(std::string file_path_in_view,
                                            bool is_temp_file,
                                            FileHandle::Ptr* file_handle,
                                            WriteMode write_mode) {
  return parts_->view_namespace()->LookupFileHandle(
      std::move(file_path_in_view), is_temp_file, file_handle, write_mode);
}

Error RemoteBridgeStorage::OpenForWrite(std::string file_path_in_view,
                                        FileHandle::Ptr* file_handle,
                                        bool is_dir, WriteMode write_mode) {
  // Set by the namespace when it created a file it then failed to open; that file is removed below
  // whatever the error was.
  bool made_unopened = false;
  const Error error = parts_->view_namespace()->OpenForWrite(
      file_path_in_view, file_handle, is_dir, write_mode, &made_unopened);
  if (error.Ok()) {
    const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(*file_handle);
    // Only temporary files are kept by the toucher; a finished-name file or a non-bridge handle is
    // not.
    if (handle != nullptr && handle->is_temp_file)
      parts_->toucher()->Keep(handle);
  }
  if (made_unopened) {
    // DeleteFiles takes a null-terminated array of names, as here with one name.
    const char* names[] = {file_path_in_view.c_str(), nullptr};
    const Error removed = DeleteFiles(names);
    if (removed.Ok()) {
      SBT_TRACE_INFO("Removed the file %s that could not be opened",
                     file_path_in_view.c_str());
    } else {
      SBT_TRACE_ERROR(
          "Unable to remove the file %s that could not be opened, error: %s",
          file_path_in_view.c_str(), removed.ToString().c_str());
    }
  }
  // The open's own error is returned; a failed removal is only traced.
  return error;
}

Error RemoteBridgeStorage::WriteToFile(FileHandle::PtrConst file_handle,
                                       ZeroCopyBuffer::Ptr zcbuf,
                                       int32_t* bytes_written) {
  *bytes_written = -1;
  // The count is preset to -1 and stays so unless the writer sets it.
  return parts_->writer()->WriteToFile(AsBridgeFileHandle(file_handle),
                                       std::move(zcbuf), bytes_written);
}

Error RemoteBridgeStorage::FlushFile(FileHandle::PtrConst file_handle) {
  return parts_->writer()->FlushFile(AsBridgeFileHandle(file_handle));
}

Error RemoteBridgeStorage::DeclareFirstByte(FileHandle::PtrConst file_handle,
                                            unsigned char byte) {
  return parts_->writer()->DeclareFirstByte(AsBridgeFileHandle(file_handle),
                                            byte);
}

Error RemoteBridgeStorage::SyncFile(FileHandle::PtrConst file_handle) {
  const Error error = FlushFile(std::move(file_handle));
  // Success is rebuilt as a plain no-error value, so any message an Ok flush carried is dropped.
  return error.Ok() ? Error(ErrorProto::kNoError, "") : error;
}

Error RemoteBridgeStorage::CloseFile(FileHandle::PtrConst file_handle,
                                     bool read_only,
                                     PieceNames::Outcome* naming) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  SBT_TRACE_INFO("Closing file: %s", handle->file_path.c_str());
  if (!read_only) {
    // Bytes are flushed before the toucher forgets the file; it is forgotten even when the flush
    // failed, so a failed file is never kept alive.
    const Error synced = SyncFile(handle);
    // Written whole or failed, the file is no backup's open file any more:
    // it gets its name now, or its caller removes it.
    parts_->toucher()->Forget(*handle);
    if (!synced.Ok()) return synced;
  }
  // No block write is in flight any more (or none ever was).
  if (!handle->is_temp_file) return handle->write_state().StickyError();
  // A temporary file gets its name in the claimed view, under the last component of its path; for
  // example "dir/p1" is named "p1".
  PieceNames::Name name;
  name.view = claim_view();
  name.path = GetFileName(handle->file_path);
  name.temporary = handle;
  PieceNames::Outcome outcome = PieceNames::Close({name});
  Error error = outcome.error;
  // The caller may pass null for naming; the error is returned either way.
  if (naming != nullptr) *naming = std::move(outcome);
  return error;
}

Error RemoteBridgeStorage::DiscardFile(FileHandle::PtrConst file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  parts_->toucher()->Forget(*handle);
  // No block may land after the removal. Buffered bytes are not started.
  const Error drained = parts_->writer()->WaitForBlockWrites(*handle);
  if (!drained.Ok()) return drained;
  if (!handle->is_temp_file) {
    const char* names[] = {handle->file_path.c_str(), nullptr};
    return DeleteFiles(names);
  }
  // A file already gone is no failure, as for DeleteFiles.
  const Error removed =
      parts_->view_namespace()->RemoveTemporaryFile(handle->file_path);
  // A temporary file already gone counts as removed, so discarding twice succeeds.
  return removed.type() == ErrorProto::kNotFound ? Error() : removed;
}

Error RemoteBridgeStorage::MaybeCreateSubdirs() {
  return parts_->view_namespace()->MaybeCreateSubdirs();
}

Error RemoteBridgeStorage::CheckViewExists() {
  return parts_->view_namespace()->CheckViewExists();
}

std::string RemoteBridgeStorage::GetIOStats(FileHandle::PtrConst file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  // A handle of another kind has no statistics and gets an empty string.
  if (handle == nullptr) return "";
  return FileWriter::GetIOStats(*handle);
}

Error RemoteBridgeStorage::OpenForRead(std::string file_path_in_view,
                                       FileHandle::Ptr* file_handle) {
  return parts_->reader()->OpenForRead(std::move(file_path_in_view),
                                       file_handle);
}

Error RemoteBridgeStorage::ReadFile(FileHandle::PtrConst file_handle,
                                    void* buffer, int32_t buf_size,
                                    int32_t* bytes_read) {
  return parts_->reader()->ReadFile(AsBridgeFileHandle(file_handle), buffer,
                                    buf_size, bytes_read);
}

Error RemoteBridgeStorage::GetFileSize(const std::string& file_name,
                                       int64_t* size) {
  return parts_->reader()->GetFileSize(file_name, size);
}

// ===========================================================================
// Namespace operations
// ===========================================================================

Error RemoteBridgeStorage::ReadDir(
    FileHandle::PtrConst file_handle, const int64_t* cookie,
    int32_t max_entries, bool read_metadata,
    std::vector<std::shared_ptr<ReadDirEntry>>* read_dir_entries,
    int64_t* new_cookie, bool* has_more_entries) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) {
    // A null or non-bridge handle is refused before the listing is touched.
    return Error(ErrorProto::kInvalid,
                 "ReadDir: not an open directory or no place for the page");
  }
  return parts_->listing()->ReadDir(*handle, cookie, max_entries, read_metadata,
                                    read_dir_entries, new_cookie,
                                    has_more_entries);
}

Error RemoteBridgeStorage::FindFiles(const char* const* file_names,
                                     std::vector<int32_t>* catalog_vec,
                                     bool* has_missing) {
  if (!is_catalog_view_) {
    return parts_->listing()->FindFiles(file_names, catalog_vec, has_missing,
                                        /*in_data_view=*/nullptr);
  }
  // In a catalog view, names missing from it are looked up in the data view through this callback;
  // it lives on this frame, so the listing may use it only during this call.
  const ViewListing::DataViewLookup in_data_view =
      [this](const std::string& name, bool* missing) {
        return LookupFileInDataView(this, name, missing);
      };
  return parts_->listing()->FindFiles(file_names, catalog_vec, has_missing,
                                      &in_data_view);
}

Error RemoteBridgeStorage::DeleteFiles(const char* const* file_names,
                                       std::vector<Error>* outcomes) {
  // Deletion goes through the claimed view, the same one CloseFile names pieces in.
  return RemoveFinishedFiles(claim_view(), file_names, outcomes);
}

void RemoteBridgeStorage::HandOverForNaming(
    const FileHandle::PtrConst& file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  // Handing over ends the toucher's keeping without flushing or closing; a non-bridge handle is
  // ignored.
  if (handle != nullptr) parts_->toucher()->Forget(*handle);
}

// ===========================================================================
// Data-view accessors
// ===========================================================================

RemoteBridgeStorage::Ptr RemoteBridgeStorage::GetDataAccessor(
    const SbtMetadataProto& sbt_metadata_proto, Error* error) {
  // Each failure is traced, stored when the caller gave a place for it, and turned into a null
  // accessor.
  const auto fail = [error](const Error& failure) {
    SBT_TRACE_ERROR("%s", failure.error_msg().c_str());
    if (error != nullptr) *error = failure;
    return Ptr();
  };
  const std::string& mount_path = sbt_metadata_proto.mount_path();
  const Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) return fail(checked);
  // One data accessor serves every record: a later record repoints it to its own mount path, so
  // earlier callers holding the same pointer see the new path too.
  if (data_view_accessor_ != nullptr) {
    data_view_accessor_->parts_->view_namespace()->Repoint(mount_path);
    return data_view_accessor_;
  }
  // The record's own address is not used: the data view is reached through
  // the address this catalog view was reached through.
  Error created;
  // The data accessor is not a catalog view and writes no temporary files.
  Ptr accessor =
      CreateForVip(vip_, mount_path, /*is_catalog=*/false, tls_,
                   /*write_to_tmp_file=*/false, connection_options_, &created);
  if (accessor == nullptr) return fail(created);
  // Cached only after creation succeeded, so a failed attempt is retried on the next call.
  data_view_accessor_ = accessor;
  return accessor;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
