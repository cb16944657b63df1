// ViewNamespace: the names of one storage view as an accessor sees them:
// lookups that open file handles, creation of files and directories (the
// mount path's own directories included), temporary names, listing,
// searching, removal, renaming and cloning. It holds the view's mount path
// ("host:/view[/dir...]") and whether its directories are known to exist,
// and sends its calls through the accessor's RetryingStub, waiting for each
// (SendAndWait). The operations behave as RemoteBridgeStorage's of the same
// name describe (remote_bridge_storage.h), which delegates to them.
//
// Threads. Used by the accessor's one calling thread at a time; the mount
// path and its state change only between operations. The blocking
// operations must not run on the accessor's event-driver worker.
//
// Lifetime. Owned by the accessor; the RetryingStub it is given must
// outlive it.

#ifndef PLUGINS_SBT_VIEW_NAMESPACE_H_
#define PLUGINS_SBT_VIEW_NAMESPACE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/stub_interface.h"

// Lookups in flight in a file search, removals in flight in a removal of
// several files. Range 1 to 10000.
DECLARE_int32(sbt_max_outstanding_find_files_calls);

namespace talvenor {
namespace plugins {
namespace sbt {

// A name of the temporary form asked for as a finished file (by an accessor
// that writes under temporary names): kNotFound, it is not one.
Error NotAFinishedFile(const std::string& path);

class ViewNamespace {
 public:
  using ReadDirEntry = bridge::ddw_portal::stub::ReadDirResult_Entry;
  // Whether the piece `name`, whose catalog record a catalog view holds,
  // exists in the data view the record names (see FindFiles); sets
  // *missing when that view answered that it is missing.
  using DataViewLookup =
      std::function<Error(const std::string& name, bool* missing)>;

  // `mount_path` as the accessor was given it; with `write_to_tmp_file`
  // files are written under temporary names. Each wait for a call allows
  // `call_deadline_msecs` per send (StorageCallWaitMsecs). With `sunrpc`
  // the transport's messages limit the block size (CheckSunrpcDataFits).
  // The operations work with `options` (storage_options.h).
  ViewNamespace(std::string mount_path, bool write_to_tmp_file,
                int32_t call_deadline_msecs, bool sunrpc, RetryingStub* calls,
                const StorageOptions& options);

  ViewNamespace(const ViewNamespace&) = delete;
  ViewNamespace& operator=(const ViewNamespace&) = delete;

  const std::string& mount_path() const { return mount_path_; }
  void set_mount_path(const std::string& mount_path) {
    mount_path_ = mount_path;
  }
  // Points the namespace at `mount_path`; a new path is walked again when
  // directories are next created.
  void Repoint(const std::string& mount_path);
  const StorageOptions& options() const { return options_; }
  // The re-sends of lookups from now on; the session sets them once it
  // knows its views.
  void set_lookup_retries(int32_t retries) {
    options_.lookup_retries = retries;
  }
  bool write_to_tmp_file() const { return write_to_tmp_file_; }

  Error LookupFileHandle(std::string file_path_in_view, bool is_temp_file,
                         FileHandle::Ptr* file_handle,
                         WriteMode write_mode = WriteMode::kDedupAllowed);
  // LookupFileHandle without the name check, for the accessor's own lookups
  // (such as "." for the mount path itself).
  Error LookupPath(const std::string& path_in_view, bool is_temp_file,
                   FileHandle::Ptr* file_handle,
                   WriteMode write_mode = WriteMode::kDedupAllowed);
  Error OpenForWrite(std::string file_path_in_view,
                     FileHandle::Ptr* file_handle, bool is_dir,
                     WriteMode write_mode = WriteMode::kDedupAllowed);
  Error MaybeCreateSubdirs();
  // Where `path_in_view` ("name" or "dir/.../name") lies on the service:
  // its directory as an absolute path ("/view[/dir...]", no "/" at the
  // end) and its last component. False, with both untouched, when the
  // mount path does not split at ":" into two non-blank items.
  bool PlaceOnService(const std::string& path_in_view, std::string* dir,
                      std::string* name) const;

  // Sends the exclusive create (a verifier no other create shares, the
  // same one on every re-send) of `entity_name` in `parent_dir` (an
  // absolute path on the service), a directory when `is_dir`, and waits for
  // it: kNoError, with a directory that exists counted as created; kExists
  // for an existing file; the failure otherwise. A file create that failed
  // otherwise may still have been carried out (its reply lost): the create
  // is then sent once more with the same verifier, which the service
  // answers with success only for the file that create made, and a file
  // found to be this call's is removed, so that the name is as it was
  // before the call whenever the service can be reached. The failure is
  // returned all the same.
  Error CreateExclusive(const std::string& parent_dir,
                        const std::string& entity_name, bool is_dir);

  // Sends RemoveFile of `entity_name` in `parent_dir` (an absolute path on
  // the service) and waits for it; kNotFound when it does not exist.
  Error RemoveEntity(const std::string& parent_dir,
                     const std::string& entity_name);

  // Renames `from` to `to` within `dir` (an absolute path on the service),
  // replacing a file named `to`, and waits for it.
  Error RenameInDirectory(const std::string& dir, const std::string& from,
                          const std::string& to);

  // Removes `path`, a file this accessor made and must not leave behind,
  // and traces the outcome: "Removed the <what>", or "Unable to remove the
  // <what>, error: <error>".
  void RemoveLeftover(const std::string& path, const std::string& what);

  // With temporary names: removes the claims (GetClaimFileName) of the
  // finished names among `file_names` that closes cut off between their
  // claim and its release left behind, so that a removed piece's name can
  // be backed up again. A claim that does not exist is no failure; the
  // last other failure is returned. Without temporary names: kNoError.
  Error RemoveClaims(const char* const* file_names);

  // With temporary names, before the file is created and again, under the
  // close's claim, before it is renamed: kInvalid for a name of the
  // temporary form, kExists when a file or directory has the name
  // `file_path_in_view`, the lookup's failure when it fails otherwise;
  // kNoError when the name is free.
  Error CheckFinalNameIsFree(const std::string& file_path_in_view);

  // The size of the file `handle` opened, as the service reports it now
  // (--sbt_num_rpc_retries re-sends); "Error in GetFileSize: <text>" with
  // the received type on failure, *size untouched.
  Error FileSize(const BridgeFileHandle& handle, uint64_t* size);

  Error ReadDir(const BridgeFileHandle& handle, const int64_t* cookie,
                int32_t max_entries, bool read_metadata,
                std::vector<std::shared_ptr<ReadDirEntry>>* read_dir_entries,
                int64_t* new_cookie, bool* has_more_entries);
  // FindFiles of a data view when `in_data_view` is null; of a catalog
  // view, which looks each name up here and then through `in_data_view`,
  // otherwise.
  Error FindFiles(const char* const* file_names,
                  std::vector<int32_t>* catalog_vec, bool* has_missing,
                  const DataViewLookup* in_data_view);
  Error DeleteFiles(const char* const* file_names);
  Error Rename(const std::string& src_parent_dir, const std::string& src_entity,
               const std::string& target_parent_dir,
               const std::string& target_entity);
  Error CloneDirectory(const std::string& src_dir,
                       const std::string& target_parent_dir,
                       const std::string& target_dir);

 private:
  // Sends `arg`, a create of a directory when `is_dir`, else of a file,
  // and waits for it.
  Error SendCreate(
      const std::shared_ptr<StubInterface::CreateFileOrDirArg>& arg,
      bool is_dir);

  // Creates every directory of `dir_path` ("/view/a/b", an absolute path on
  // the service) below the view, top down; an existing one counts as
  // created. Used by Rename; touches no state of the namespace.
  Error CreateDirectoryPath(const std::string& dir_path);

  // "host:/view[/dir...]"; sent with every lookup.
  StorageOptions options_;
  std::string mount_path_;
  // Every directory of the mount path is known to exist.
  bool mount_path_created_ = false;
  // Files are written under a temporary name, renamed on close.
  const bool write_to_tmp_file_;
  const bool sunrpc_;
  const int32_t call_deadline_msecs_;
  RetryingStub* const calls_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_VIEW_NAMESPACE_H_
