// Benchmark helper: the in-process loopback storage service with its files
// on the RAM disk (/dev/shm), so that what a benchmark measures is the
// client's work and the service's, not a disk's; and a file of it created
// through a storage stub. The directories it makes are removed, with all
// they hold, when the process exits; the services stay up until then, as
// the benchmarks of a process share one. Header-only; used by benchmarks,
// never by the library. Set-up runs on one thread (the benchmark's own).

#ifndef PLUGINS_SBT_RAM_DISK_SERVICE_FOR_TEST_H_
#define PLUGINS_SBT_RAM_DISK_SERVICE_FOR_TEST_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "boost/filesystem.hpp"
#include "open_util/thread/trigger.h"
#include "plugins/base/error.h"
#include "plugins/sbt/stub_interface.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The RAM disk directories made so far, to be removed at exit.
inline std::vector<std::string>& RamDiskRootsToRemove() {
  static std::vector<std::string>* const roots = [] {
    std::atexit([] {
      for (const std::string& root : RamDiskRootsToRemove()) {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root, ignored);
      }
    });
    return new std::vector<std::string>();
  }();
  return *roots;
}

// Makes a new directory /dev/shm/<name>.XXXXXX, removed with all it holds
// when the process exits. Returns its path, or "" when the RAM disk cannot
// be used.
inline std::string MakeRamDiskRoot(const std::string& name) {
  std::string dir = "/dev/shm/" + name + ".XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) return "";
  RamDiskRootsToRemove().push_back(dir);
  return dir;
}

// A loopback storage service on a directory of the RAM disk.
struct RamDiskService {
  std::string root;  // the directory MakeRamDiskRoot made; "" without one
  // The running service; null when it could not be started (`error` says
  // why).
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server;
  std::string error;
};

// Starts a loopback storage service with `options` on a new directory from
// MakeRamDiskRoot(name). The service's files go to the sub-directory
// `store` of it, or to the directory itself when `store` is empty, so that
// a benchmark can keep files of its own (a trace file) beside them.
inline RamDiskService StartRamDiskService(
    const std::string& name, loopback_storage::ServerOptions options,
    const std::string& store = "") {
  RamDiskService service;
  service.root = MakeRamDiskRoot(name);
  if (service.root.empty()) {
    service.error = "no directory on the RAM disk /dev/shm";
    return service;
  }
  options.root_dir = service.root;
  if (!store.empty()) {
    options.root_dir += "/" + store;
    boost::system::error_code failed;
    boost::filesystem::create_directories(options.root_dir, failed);
    if (failed) {
      service.error = options.root_dir + ": " + failed.message();
      return service;
    }
  }
  Error error;
  service.server =
      loopback_storage::LoopbackStorageServer::Start(options, &error);
  if (service.server == nullptr) service.error = error.ToString();
  return service;
}

// Creates the file `name` in `view` through `stub` and returns its handle,
// or "" when the call fails. Waits for the answer.
inline std::string CreateFileThroughStub(StubInterface* stub,
                                         const std::string& view,
                                         const std::string& name) {
  auto create = std::make_shared<StubInterface::CreateFileOrDirArg>();
  create->set_parent_dir_name("/" + view);
  create->set_entity_name(name);
  create->set_mode(0644);
  create->set_uid(getuid());
  create->set_gid(getgid());
  std::string handle;
  thread::Trigger done;
  stub->CreateFile(
      create,
      [&](Error error,
          std::shared_ptr<StubInterface::CreateFileOrDirResult> result) {
        if (error.Ok() && result != nullptr) handle = result->entity_handle();
        done.Invoke(1);
      });
  done.Wait(1);
  return handle;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_RAM_DISK_SERVICE_FOR_TEST_H_
