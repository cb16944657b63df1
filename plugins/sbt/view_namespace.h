// ViewNamespace: the names of one storage view as an accessor sees them,
// one name at a time: lookups that open file handles, creation of files
// and directories (the mount path's own directories included), temporary
// names and removal. Listing a directory and searching
// for many names is ViewListing's (view_listing.h); finished files are
// named and removed under their names' claims (piece_names.h), whose calls
// go asynchronously through this namespace (claim_calls.h). It holds the
// view's mount path ("host:/view[/dir...]") and whether its directories are
// known to exist, and sends its calls through the accessor's RetryingStub,
// waiting for each (Call). The operations behave as RemoteBridgeStorage's
// of the same name describe (remote_bridge_storage.h), which delegates to
// them.
//
// Threads. Used by the accessor's one calling thread at a time; the calls
// made under claims (claim_calls.h) read the mount path and the options on
// the event-driver worker while the calling thread waits for them. The
// mount path and its state change only between operations. The blocking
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

#include "bridge/base/error.pb.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/file_handle.h"
#include "plugins/sbt/retrying_stub.h"
#include "plugins/sbt/storage_options.h"
#include "plugins/sbt/stub_interface.h"


namespace talvenor {
namespace plugins {
namespace sbt {

// An accessor that writes under temporary names asked to find or open
// `path`: kNotFound, with the reason, when it is no name a finished file may
// have (ValidateFinishedName: a temporary file, a claim); kNoError
// otherwise, also for a path that is no valid path at all, which the
// caller's own checks refuse.
Error NotAFinishedFile(const std::string& path);

// The number of names before the terminating null of `file_names` (0 for
// a null array).
size_t CountNames(const char* const* file_names);

// The limit of calls in flight of a search of many names, from
// `options`; a value out of range is refused (kInvalid) and traced.
Error OutstandingCallsLimit(const StorageOptions& options, int32_t* limit);

// The request of an exclusive create of `entity_name` in `parent_dir` (an
// absolute path on the service), a directory when `is_dir`, owned by the
// process's user and group, with a verifier no other create shares: the
// service answers a re-send of it (the same request) with success for the
// entry it made.
std::shared_ptr<StubInterface::CreateFileOrDirArg> NewExclusiveCreateArg(
    const std::string& parent_dir, const std::string& entity_name, bool is_dir);

class ViewNamespace {
 public:
  // `mount_path` as the accessor was given it; with `write_to_tmp_file`
  // files are written under temporary names. `call_deadline_msecs` is the
  // session's deadline of each send; each wait for a call is the one its
  // view's policy gives (RetryingStub::CallWaitMsecs). With `sunrpc`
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
  // The accessor's calls, and the deadline of each send, for operations
  // that keep many calls in flight (ViewListing).
  RetryingStub* calls() const { return calls_; }
  int32_t call_deadline_msecs() const { return call_deadline_msecs_; }

  // Makes one call through `send` on `calls` (the accessor's calls, whose
  // policy re-sends --sbt_num_rpc_retries times, or a view of them), and
  // waits for it as SendAndWait does (retrying_stub.h). Every blocking
  // operation of the namespace and of ViewListing calls this way.
  template <typename Result>
  Error Call(const RetryingStub& calls,
             const std::function<void(RetryingStub& view,
                                      StubInterface::Callback<Result>)>& send,
             std::shared_ptr<Result>* result = nullptr) {
    return SendAndWait<Result>(calls, send, result);
  }

  Error LookupFileHandle(std::string file_path_in_view, bool is_temp_file,
                         FileHandle::Ptr* file_handle,
                         WriteMode write_mode = WriteMode::kDedupAllowed);
  // LookupFileHandle without the name check, for the accessor's own lookups
  // (such as "." for the mount path itself).
  Error LookupPath(const std::string& path_in_view, bool is_temp_file,
                   FileHandle::Ptr* file_handle,
                   WriteMode write_mode = WriteMode::kDedupAllowed);
  // As RemoteBridgeStorage::OpenForWrite, but a file of its final name
  // (an accessor without temporary names) that this call made and could
  // not open is left for the caller to remove under the name's claim:
  // *made_unopened (when given) is then set. A temporary file that could
  // not be opened is removed here.
  Error OpenForWrite(std::string file_path_in_view,
                     FileHandle::Ptr* file_handle, bool is_dir,
                     WriteMode write_mode = WriteMode::kDedupAllowed,
                     bool* made_unopened = nullptr);
  Error MaybeCreateSubdirs();
  // Whether the mount path exists, as RemoteBridgeStorage::CheckViewExists
  // describes; a mount path found exists for good (until Repoint), as after
  // MaybeCreateSubdirs.
  Error CheckViewExists();
  // Where `path_in_view` ("name" or "dir/.../name") lies on the service:
  // its directory as an absolute path ("/view[/dir...]", no "/" at the
  // end) and its last component. False, with both untouched, when the
  // mount path does not split at ":" into two non-blank items.
  bool PlaceOnService(const std::string& path_in_view, std::string* dir,
                      std::string* name) const;
  // The failure of an operation whose names the mount path gives no place
  // on the service, traced: kInvalid "Invalid mount_path param: <mount
  // path>".
  Error NoPlaceOnService() const;

  // Sends the exclusive create (a verifier no other create shares, the
  // same one on every re-send) of `entity_name` in `parent_dir` (an
  // absolute path on the service), a directory when `is_dir`, with
  // --sbt_num_rpc_retries re-sends, and waits for it: kNoError, with a
  // directory that exists counted as created; kExists for an existing
  // file; the failure otherwise. A re-send after a send whose reply was
  // lost carries the same verifier, which the service answers with success
  // only for the file that create made: success means the file is this
  // call's. A create whose every send went unanswered may still be carried
  // out later.
  Error CreateExclusive(const std::string& parent_dir,
                        const std::string& entity_name, bool is_dir);

  // Sends RemoveFile of `entity_name` in `parent_dir` (an absolute path on
  // the service) and waits for it; kNotFound when it does not exist.
  Error RemoveEntity(const std::string& parent_dir,
                     const std::string& entity_name);

  // Removes the file `path_in_view` ("name" or "dir/.../name") of a
  // temporary name, with --sbt_num_rpc_retries re-sends: no close ever
  // gives another file that name, so a re-send carried out late removes
  // nothing else. kNotFound when it does not exist; kInvalid, nothing
  // sent, when the mount path gives it no place. Finished files go under
  // their name's claim instead (final_removal.h).
  Error RemoveTemporaryFile(const std::string& path_in_view);

  // RemoveTemporaryFile of `path`, a temporary file this accessor made and
  // must not leave behind, tracing the outcome: "Removed the <what>", or
  // "Unable to remove the <what>, error: <error>".
  void RemoveLeftover(const std::string& path, const std::string& what);

  // With temporary names, before the file is created (the close checks
  // again under its claim): kInvalid for a name that no finished file may
  // have (ValidateFinishedName), kExists when a file or directory has the
  // name `file_path_in_view`, the lookup's failure when it fails
  // otherwise; kNoError when the name is free.
  Error CheckFinalNameIsFree(const std::string& file_path_in_view);

  // The size of the file `handle` opened, as the service reports it now
  // (--sbt_num_rpc_retries re-sends); "Error in GetFileSize: <text>" with
  // the received type on failure, *size untouched.
  Error FileSize(const BridgeFileHandle& handle, uint64_t* size);

 private:
  // kInvalid "Non-existing view: <view>", traced: the view of the mount
  // path, as the session names it, does not exist.
  Error NonExistingView() const;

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
