// Test helper: reaches the storage accessor's private members, so that tests
// can give an accessor a transport they built (a stub that injects faults,
// or one pointed at an in-process service) and look at its parts; and a
// file handle's pipeline state, so that a test can change it as the
// pipeline would. Header-only; used by tests, never by the library.

#ifndef PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_TEST_PEER_H_
#define PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_TEST_PEER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "open_util/thread/event_driver.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/dedup_range_writer.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/temp_file_toucher.h"

namespace talvenor {
namespace plugins {
namespace sbt {

class BridgeFileHandleTestPeer {
 public:
  // The handle's write state, as the write pipeline changes it.
  static FileWriteState& write_state(const BridgeFileHandle& handle) {
    return handle.write_state_;
  }
};

class RemoteBridgeStorageTestPeer {
 public:
  using StubFactory = RemoteBridgeStorage::StubFactory;

  // An accessor of `mount_path` whose transport `stub_factory` builds on the
  // accessor's event driver, with the timings in force
  // (storage_options_for_test.h); null with *error when the factory fails.
  static RemoteBridgeStorage::Ptr Create(const std::string& vip,
                                         const std::string& mount_path,
                                         bool is_catalog,
                                         const StubFactory& stub_factory,
                                         Error* error) {
    StorageConnectionOptions options;
    options.timings = TimingsInForce();
    return RemoteBridgeStorage::Create(vip, mount_path, is_catalog,
                                       TlsMaterial(),
                                       /*write_to_tmp_file=*/false, options,
                                       stub_factory, error);
  }

  static const std::shared_ptr<thread::EventDriver>& ed(
      const RemoteBridgeStorage& accessor) {
    return accessor.parts_->ed();
  }
  static const StubInterface::Ptr& stub(const RemoteBridgeStorage& accessor) {
    return accessor.parts_->transport();
  }
  static ViewListing* listing(const RemoteBridgeStorage& accessor) {
    return accessor.parts_->listing();
  }
  static bool write_to_tmp_file(const RemoteBridgeStorage& accessor) {
    return accessor.write_to_tmp_file_;
  }
  static const std::shared_ptr<int32_t>& outstanding_chunking_count(
      const RemoteBridgeStorage& accessor) {
    return accessor.parts_->outstanding_chunking_count();
  }
  // The accessor's deduplicating writers; its destruction cancels them.
  static const std::shared_ptr<DedupRangeWriter::LiveWriters>& live_writers(
      const RemoteBridgeStorage& accessor) {
    return accessor.parts_->live_writers();
  }
  // The unit that keeps the accessor's temporary files fresh.
  static const TempFileToucher& toucher(const RemoteBridgeStorage& accessor) {
    return *accessor.parts_->toucher();
  }
  static Error LookupPath(RemoteBridgeStorage* accessor,
                          const std::string& path, FileHandle::Ptr* handle) {
    return accessor->parts_->view_namespace()->LookupPath(path, false, handle);
  }
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_REMOTE_BRIDGE_STORAGE_TEST_PEER_H_
