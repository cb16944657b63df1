// Test helper: reaches the storage accessor's private members, so that tests
// can give an accessor a transport they built (a stub that injects faults,
// or one pointed at an in-process service), call the retrying storage calls
// directly and wait for them. Header-only; used by tests, never by the
// library.

#ifndef PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_TEST_PEER_H_
#define PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_TEST_PEER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "open_util/thread/event_driver.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/remote_bridge_storage.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class RemoteBridgeStorageTestPeer {
 public:
  using StubFactory = RemoteBridgeStorage::StubFactory;
  template <typename Result>
  using DoneCb = RemoteBridgeStorage::DoneCb<Result>;
  using ReadDoneCb = RemoteBridgeStorage::ReadDoneCb;
  using ReadDirEntry = RemoteBridgeStorage::ReadDirEntry;

  // An accessor of `mount_path` whose transport `stub_factory` builds on the
  // accessor's event driver; null with *error when the factory fails.
  static RemoteBridgeStorage::Ptr Create(const std::string& vip,
                                         const std::string& mount_path,
                                         bool is_catalog,
                                         const StubFactory& stub_factory,
                                         Error* error) {
    return RemoteBridgeStorage::Create(vip, mount_path, is_catalog, "", "", "",
                                       "", /*write_to_tmp_file=*/false,
                                       StorageConnectionOptions(), stub_factory,
                                       error);
  }

  static const std::shared_ptr<thread::EventDriver>& ed(
      const RemoteBridgeStorage& accessor) {
    return accessor.ed_;
  }
  static const StubInterface::Ptr& stub(const RemoteBridgeStorage& accessor) {
    return accessor.stub_interface_;
  }
  static bool write_to_tmp_file(const RemoteBridgeStorage& accessor) {
    return accessor.write_to_tmp_file_;
  }
  static const std::shared_ptr<int32_t>& outstanding_chunking_count(
      const RemoteBridgeStorage& accessor) {
    return accessor.outstanding_chunking_count_;
  }
  static Error LookupPath(RemoteBridgeStorage* accessor,
                          const std::string& path, FileHandle::Ptr* handle) {
    return accessor->LookupPath(path, false, handle);
  }

  // The retrying calls, as the accessor's operations make them.
  static void SendCreateFileRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::CreateFileOrDirArg> arg,
      DoneCb<RemoteBridgeStorage::CreateFileOrDirResult> done_cb,
      int32_t retries_left) {
    accessor->SendCreateFileRpc(std::move(arg), std::move(done_cb),
                                retries_left);
  }
  static void SendCreateDirectoryRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::CreateFileOrDirArg> arg,
      DoneCb<RemoteBridgeStorage::CreateFileOrDirResult> done_cb,
      int32_t retries_left) {
    accessor->SendCreateDirectoryRpc(std::move(arg), std::move(done_cb),
                                     retries_left);
  }
  static void SendLookupFileHandleRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::LookupFileHandleArg> arg,
      DoneCb<RemoteBridgeStorage::LookupFileHandleResult> done_cb,
      int32_t retries_left) {
    accessor->SendLookupFileHandleRpc(std::move(arg), std::move(done_cb),
                                      retries_left);
  }
  static void SendGetFileSizeRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::GetFileSizeArg> arg,
      DoneCb<RemoteBridgeStorage::GetFileSizeResult> done_cb,
      int32_t retries_left) {
    accessor->SendGetFileSizeRpc(std::move(arg), std::move(done_cb),
                                 retries_left);
  }
  static void SendReadRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::ReadArg> arg,
      ReadDoneCb done_cb, int32_t retries_left) {
    accessor->SendReadRpc(std::move(arg), std::move(done_cb), retries_left);
  }
  static void SendRenameRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::RenameArg> arg,
      DoneCb<RemoteBridgeStorage::RenameResult> done_cb,
      int32_t retries_left) {
    accessor->SendRenameRpc(std::move(arg), std::move(done_cb), retries_left);
  }
  static void SendRemoveFileRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::RemoveFileArg> arg,
      DoneCb<RemoteBridgeStorage::RemoveFileResult> done_cb,
      int32_t retries_left) {
    accessor->SendRemoveFileRpc(std::move(arg), std::move(done_cb),
                                retries_left);
  }
  static void SendCloneDirectoryRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::CloneDirectoryArg> arg,
      DoneCb<RemoteBridgeStorage::CloneDirectoryResult> done_cb,
      int32_t retries_left) {
    accessor->SendCloneDirectoryRpc(std::move(arg), std::move(done_cb),
                                    retries_left);
  }
  static void SendReadDirRpc(
      RemoteBridgeStorage* accessor,
      std::shared_ptr<const RemoteBridgeStorage::ReadDirArg> arg,
      int32_t retries_left,
      std::vector<std::shared_ptr<ReadDirEntry>>* read_dir_entries,
      int64_t* new_cookie, bool* has_more_entries,
      std::function<void(Error)> done_cb) {
    accessor->SendReadDirRpc(std::move(arg), retries_left, read_dir_entries,
                             new_cookie, has_more_entries, std::move(done_cb));
  }

  // What a completed call handed to its callback.
  template <typename Result>
  struct Outcome {
    Error error;
    std::shared_ptr<Result> result;
    // Whether the callback ran on the accessor's event-driver worker.
    bool on_worker = false;
  };

  // Makes one retrying call through `send` (one of the Send*Rpc above,
  // bound to its accessor, request and retry count, taking the callback)
  // and waits for its callback.
  template <typename Result>
  static Outcome<Result> Call(
      RemoteBridgeStorage* accessor,
      const std::function<void(DoneCb<Result>)>& send) {
    Outcome<Result> outcome;
    thread::Trigger done;
    const auto& driver = accessor->ed_;
    send([&](Error error, std::shared_ptr<Result> result) {
      outcome.error = std::move(error);
      outcome.result = std::move(result);
      outcome.on_worker = driver->IsWorkerThread(thread::ThreadId::Self());
      done.Invoke(1);
    });
    done.Wait(1);
    return outcome;
  }
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_TEST_PEER_H_
