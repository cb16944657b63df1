#include "plugins/sbt/remote_bridge_storage.h"

#include <utility>

#include "glog/logging.h"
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

RemoteBridgeStorage::Ptr RemoteBridgeStorage::CreatePtr(
    const std::string& vips, const std::string& mount_path, bool is_catalog,
    Error* error, const std::string& sbt_certificate_file,
    const StorageConnectionOptions& options, bool write_to_tmp_file) {
  const auto fail = [error](const Error& failure) {
    *error = failure;
    return Ptr();
  };
  if (vips.empty()) {
    return fail(
        Error(ErrorProto::kInvalid, "No vips to create the view accessor."));
  }
  if (mount_path.empty()) {
    return fail(Error(ErrorProto::kInvalid,
                      "No mount_path to create the view accessor."));
  }
  Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) return fail(checked);
  TlsMaterial tls;
  checked = ReadTlsMaterial(sbt_certificate_file, options, &tls);
  if (!checked.Ok()) return fail(checked);
  std::string ip_text;
  checked = ChooseServiceAddress(vips, options.use_ipv6, &ip_text);
  if (!checked.Ok()) return fail(checked);

  Error created;
  Ptr accessor = CreateForVip(ip_text, mount_path, is_catalog, tls,
                              write_to_tmp_file, options, &created);
  if (accessor == nullptr) return fail(created);
  return accessor;
}

RemoteBridgeStorage::Ptr RemoteBridgeStorage::CreateForVip(
    const std::string& remote_vip, const std::string& mount_path,
    bool is_catalog, const TlsMaterial& tls, bool write_to_tmp_file,
    const StorageConnectionOptions& options, Error* error) {
  // The mount path may come from a catalog record read back from storage.
  const Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) {
    *error = checked;
    return Ptr();
  }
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
  Ptr accessor(new RemoteBridgeStorage(
      remote_vip, is_catalog, tls, write_to_tmp_file, options, std::move(ed)));
  StubInterface::Ptr stub;
  const Error made =
      stub_factory(accessor->ed_, accessor->storage_options_, &stub);
  if (!made.Ok()) {
    SBT_TRACE_ERROR("Unable to create the transport to vip %s: %s",
                    remote_vip.c_str(), made.ToString().c_str());
    *error = made;
    return Ptr();
  }
  CHECK(stub != nullptr) << "a transport factory reported success without "
                            "a transport";
  accessor->stub_interface_ = std::move(stub);
  accessor->BuildParts(mount_path);
  return accessor;
}

RemoteBridgeStorage::RemoteBridgeStorage(
    const std::string& remote_vip, bool is_catalog, const TlsMaterial& tls,
    bool write_to_tmp_file, const StorageConnectionOptions& options,
    std::shared_ptr<thread::EventDriver> ed)
    : vip_(remote_vip),
      is_catalog_view_(is_catalog),
      ed_(std::move(ed)),
      outstanding_chunking_count_(std::make_shared<int32_t>(0)),
      tls_(tls),
      write_to_tmp_file_(write_to_tmp_file),
      connection_options_(options),
      storage_options_(StorageOptionsFromFlags(options.timings)) {
  SBT_TRACE_INFO("Connecting to vip: %s", vip_.c_str());
}

void RemoteBridgeStorage::BuildParts(const std::string& mount_path) {
  RetryingStub::Options call_options;
  call_options.vip = vip_;
  call_options.owner = this;
  const int32_t deadline = connection_options_.stub.client_timeout_msecs;
  const bool sunrpc = UsesSunRpc(tls_, connection_options_);
  // Every storage call is sent again on kRetry as often as the session's
  // --sbt_num_rpc_retries allows, but lookups (--sbt_lookup_retries) and the
  // calls under a name's claim, which take a policy of their own.
  call_options.policy.refused_resends = storage_options_.num_rpc_retries;
  call_options.policy.pause_msecs = storage_options_.resend_pause_msecs;
  // One whole send as the transport makes it: the session's deadline; or
  // without one gRPC's default deadline, or over SunRPC the first timeout
  // of the service options' schedule (sunrpc_stub.h), both 60 s unless a
  // test shortens the latter. Every wait and re-send of the accessor's
  // calls is computed from the policy.
  call_options.policy.send_msecs =
      deadline < 0 && sunrpc &&
              storage_options_.sunrpc_first_call_timeout_msecs >= 0
          ? storage_options_.sunrpc_first_call_timeout_msecs
          : deadline;
  call_options.policy.wait_cap_msecs = storage_options_.call_wait_cap_msecs;
  calls_ = std::make_unique<RetryingStub>(stub_interface_, ed_,
                                          std::move(call_options));
  namespace_ =
      std::make_unique<ViewNamespace>(mount_path, write_to_tmp_file_, deadline,
                                      sunrpc, calls_.get(), storage_options_);
  listing_ = std::make_unique<ViewListing>(namespace_.get());
  claim_calls_ = std::make_unique<ClaimCalls>(namespace_.get());
  FileWriter::Parts parts;
  parts.ed = ed_;
  parts.transport = stub_interface_;
  parts.calls = calls_.get();
  parts.outstanding_chunking_count = outstanding_chunking_count_;
  parts.live_writers = live_writers_;
  parts.muter = &callback_muter_;
  parts.owner = this;
  parts.options = storage_options_;
  writer_ = std::make_unique<FileWriter>(std::move(parts));
  reader_ =
      std::make_unique<FileReader>(namespace_.get(), sunrpc, calls_.get());
  TempFileToucher::Parts toucher_parts;
  toucher_parts.ed = ed_;
  toucher_parts.calls = calls_.get();
  toucher_parts.muter = &callback_muter_;
  toucher_parts.check_interval_msecs =
      storage_options_.temp_file_touch_interval_msecs;
  toucher_ = std::make_unique<TempFileToucher>(std::move(toucher_parts));
}

RemoteBridgeStorage::~RemoteBridgeStorage() {
  // From here on no completion or re-send of this accessor runs its body;
  // wait for the ones already running on the worker. Then the members go in
  // reverse order: the transport before the event driver it delivers onto,
  // which drops the re-sends still scheduled.
  callback_muter_.MuteCallbacks();
  callback_muter_.WaitForCompletion(__FILE__, __LINE__);
  // The storage calls' answers and re-sends likewise: the transport is
  // muted before the units its completions call into go (a close or
  // removal given up may still have calls under way).
  toucher_.reset();
  reader_.reset();
  writer_.reset();
  calls_.reset();
  claim_calls_.reset();
  listing_.reset();
  namespace_.reset();
  // Deduplicating writers still running stop at their next step; each
  // releases its references to the transport and the event driver before
  // it leaves the set, so the last ones go here, on this thread.
  live_writers_->Cancel();
  live_writers_->WaitForNone();
}

const StorageOptions& RemoteBridgeStorage::options() const {
  return namespace_->options();
}

void RemoteBridgeStorage::SetLookupRetries(int32_t retries) {
  namespace_->set_lookup_retries(retries);
}

const std::string& RemoteBridgeStorage::GetMountPath() const {
  return namespace_->mount_path();
}

void RemoteBridgeStorage::SetMountPath(const std::string& mount_path) {
  namespace_->set_mount_path(mount_path);
}

// ===========================================================================
// Files
// ===========================================================================

Error RemoteBridgeStorage::LookupFileHandle(std::string file_path_in_view,
                                            bool is_temp_file,
                                            FileHandle::Ptr* file_handle,
                                            WriteMode write_mode) {
  return namespace_->LookupFileHandle(std::move(file_path_in_view),
                                      is_temp_file, file_handle, write_mode);
}

Error RemoteBridgeStorage::OpenForWrite(std::string file_path_in_view,
                                        FileHandle::Ptr* file_handle,
                                        bool is_dir, WriteMode write_mode) {
  bool made_unopened = false;
  const Error error = namespace_->OpenForWrite(
      file_path_in_view, file_handle, is_dir, write_mode, &made_unopened);
  if (error.Ok()) {
    const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(*file_handle);
    if (handle != nullptr && handle->is_temp_file) toucher_->Keep(handle);
  }
  if (made_unopened) {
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
  return error;
}

Error RemoteBridgeStorage::WriteToFile(FileHandle::PtrConst file_handle,
                                       ZeroCopyBuffer::Ptr zcbuf,
                                       int32_t* bytes_written) {
  *bytes_written = -1;
  return writer_->WriteToFile(AsBridgeFileHandle(file_handle), std::move(zcbuf),
                              bytes_written);
}

Error RemoteBridgeStorage::FlushFile(FileHandle::PtrConst file_handle) {
  return writer_->FlushFile(AsBridgeFileHandle(file_handle));
}

Error RemoteBridgeStorage::DeclareFirstByte(FileHandle::PtrConst file_handle,
                                            unsigned char byte) {
  return writer_->DeclareFirstByte(AsBridgeFileHandle(file_handle), byte);
}

Error RemoteBridgeStorage::SyncFile(FileHandle::PtrConst file_handle) {
  const Error error = FlushFile(std::move(file_handle));
  return error.Ok() ? Error(ErrorProto::kNoError, "") : error;
}

Error RemoteBridgeStorage::CloseFile(FileHandle::PtrConst file_handle,
                                     bool read_only,
                                     PieceNames::Outcome* naming) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  SBT_TRACE_INFO("Closing file: %s", handle->file_path.c_str());
  if (!read_only) {
    const Error synced = SyncFile(handle);
    // Written whole or failed, the file is no backup's open file any more:
    // it gets its name now, or its caller removes it.
    toucher_->Forget(*handle);
    if (!synced.Ok()) return synced;
  }
  // No block write is in flight any more (or none ever was).
  if (!handle->is_temp_file) return handle->write_state().StickyError();
  PieceNames::Name name;
  name.view = claim_view();
  name.path = GetFileName(handle->file_path);
  name.temporary = handle;
  PieceNames::Outcome outcome = PieceNames::Close({name});
  Error error = outcome.error;
  if (naming != nullptr) *naming = std::move(outcome);
  return error;
}

Error RemoteBridgeStorage::DiscardFile(FileHandle::PtrConst file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return NotABridgeFileHandle();
  toucher_->Forget(*handle);
  // No block may land after the removal. Buffered bytes are not started.
  const Error drained = writer_->WaitForBlockWrites(*handle);
  if (!drained.Ok()) return drained;
  if (!handle->is_temp_file) {
    const char* names[] = {handle->file_path.c_str(), nullptr};
    return DeleteFiles(names);
  }
  // A file already gone is no failure, as for DeleteFiles.
  const Error removed = namespace_->RemoveTemporaryFile(handle->file_path);
  return removed.type() == ErrorProto::kNotFound ? Error() : removed;
}

Error RemoteBridgeStorage::MaybeCreateSubdirs() {
  return namespace_->MaybeCreateSubdirs();
}

Error RemoteBridgeStorage::CheckViewExists() {
  return namespace_->CheckViewExists();
}

std::string RemoteBridgeStorage::GetIOStats(FileHandle::PtrConst file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle == nullptr) return "";
  return FileWriter::GetIOStats(*handle);
}

std::string RemoteBridgeStorage::FormatIOStats(const std::string& file_path,
                                               int64_t logical,
                                               int64_t physical,
                                               int64_t non_chunked,
                                               int64_t elapsed_usecs) {
  return FileWriter::FormatIOStats(file_path, logical, physical, non_chunked,
                                   elapsed_usecs);
}

Error RemoteBridgeStorage::OpenForRead(std::string file_path_in_view,
                                       FileHandle::Ptr* file_handle) {
  return reader_->OpenForRead(std::move(file_path_in_view), file_handle);
}

Error RemoteBridgeStorage::ReadFile(FileHandle::PtrConst file_handle,
                                    void* buffer, int32_t buf_size,
                                    int32_t* bytes_read) {
  return reader_->ReadFile(AsBridgeFileHandle(file_handle), buffer, buf_size,
                           bytes_read);
}

Error RemoteBridgeStorage::GetFileSize(const std::string& file_name,
                                       int64_t* size) {
  return reader_->GetFileSize(file_name, size);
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
    return Error(ErrorProto::kInvalid,
                 "ReadDir: not an open directory or no place for the page");
  }
  return listing_->ReadDir(*handle, cookie, max_entries, read_metadata,
                           read_dir_entries, new_cookie, has_more_entries);
}

Error RemoteBridgeStorage::FindFiles(const char* const* file_names,
                                     std::vector<int32_t>* catalog_vec,
                                     bool* has_missing) {
  if (!is_catalog_view_) {
    return listing_->FindFiles(file_names, catalog_vec, has_missing,
                               /*in_data_view=*/nullptr);
  }
  const ViewListing::DataViewLookup in_data_view =
      [this](const std::string& name, bool* missing) {
        return LookupFileInDataView(this, name, missing);
      };
  return listing_->FindFiles(file_names, catalog_vec, has_missing,
                             &in_data_view);
}

Error RemoteBridgeStorage::DeleteFiles(const char* const* file_names,
                                       std::vector<Error>* outcomes) {
  return RemoveFinishedFiles(claim_view(), file_names, outcomes);
}

void RemoteBridgeStorage::HandOverForNaming(
    const FileHandle::PtrConst& file_handle) {
  const BridgeFileHandle::PtrConst handle = AsBridgeFileHandle(file_handle);
  if (handle != nullptr) toucher_->Forget(*handle);
}

// ===========================================================================
// Catalog records and data-view accessors
// ===========================================================================

Error RemoteBridgeStorage::GetMetadata(
    const std::string& file_name,
    const std::shared_ptr<SbtMetadataProto>& sbt_metadata_proto) {
  return ReadCatalogRecordFile(this, file_name, sbt_metadata_proto);
}

Error RemoteBridgeStorage::WriteMetadataFile(
    const std::string& file_name, const SbtMetadataProto& sbt_metadata_proto) {
  return WriteCatalogRecordFile(this, file_name, sbt_metadata_proto);
}

RemoteBridgeStorage::Ptr RemoteBridgeStorage::GetDataAccessor(
    const SbtMetadataProto& sbt_metadata_proto, Error* error) {
  const auto fail = [error](const Error& failure) {
    SBT_TRACE_ERROR("%s", failure.error_msg().c_str());
    if (error != nullptr) *error = failure;
    return Ptr();
  };
  const std::string& mount_path = sbt_metadata_proto.mount_path();
  const Error checked = ValidateMountPath(mount_path);
  if (!checked.Ok()) return fail(checked);
  if (data_view_accessor_ != nullptr) {
    data_view_accessor_->namespace_->Repoint(mount_path);
    return data_view_accessor_;
  }
  // The record's own address is not used: the data view is reached through
  // the address this catalog view was reached through.
  Error created;
  Ptr accessor =
      CreateForVip(vip_, mount_path, /*is_catalog=*/false, tls_,
                   /*write_to_tmp_file=*/false, connection_options_, &created);
  if (accessor == nullptr) return fail(created);
  data_view_accessor_ = accessor;
  return accessor;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
