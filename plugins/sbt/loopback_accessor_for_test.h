// Test and benchmark helper: an in-process loopback storage service with a
// storage accessor connected to it over plain gRPC on 127.0.0.1, the data
// helpers the write-path tests share and the fixture of the write
// pipeline's tests. Header-only; never used by the library.

#ifndef PLUGINS_SBT_LOOPBACK_ACCESSOR_FOR_TEST_H_
#define PLUGINS_SBT_LOOPBACK_ACCESSOR_FOR_TEST_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "boost/filesystem.hpp"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "open_util/base/contiguous_buffer.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/base/error.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/storage_options_for_test.h"
#include "plugins/sbt/storage_retry.h"
#include "plugins/sbt/view_files_for_test.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// `size` pseudo-random bytes from `seed`.
inline std::string RandomBytes(int64_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 generator(seed);
  int64_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t word = generator();
    memcpy(&bytes[i], &word, 8);
  }
  for (; i < size; ++i) bytes[i] = static_cast<char>(generator());
  return bytes;
}

// The bytes [offset, offset + length) of `data` copied into 4 KiB pages,
// as the host path builds the blocks it hands to the accessor.
inline ZeroCopyBuffer::Ptr PagedBuffer(const std::string& data, int64_t offset,
                                       int64_t length) {
  constexpr int64_t kPageSize = 4096;
  auto buffer = std::make_shared<ZeroCopyBuffer>();
  for (int64_t done = 0; done < length; done += kPageSize) {
    const int64_t n = std::min(kPageSize, length - done);
    auto page = std::make_shared<ContiguousBuffer>(n);
    memcpy(page->data(), data.data() + offset + done, n);
    buffer->Append(std::move(page));
  }
  return buffer;
}

// The content of a local file ("" when it cannot be read).
inline std::string ReadLocalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A loopback storage service with view "view1" and an accessor of it.
struct LoopbackAccessor {
  // Removes the service's root when the service has gone (declared first,
  // so destroyed last).
  std::shared_ptr<void> root_cleanup;
  std::unique_ptr<loopback_storage::LoopbackStorageServer> server;
  RemoteBridgeStorage::Ptr accessor;

  // Starts the service and connects a new accessor to it. Without a
  // `root_dir` the files go to a new directory in /dev/shm (memory), or in
  // the service's own temporary root when /dev/shm cannot be used. Sets
  // --sbt_server_port.
  static LoopbackAccessor Start(
      const loopback_storage::ServerOptions& base_options = {}) {
    loopback_storage::ServerOptions options = base_options;
    if (options.views.empty()) options.views = {"view1"};
    LoopbackAccessor result;
    if (options.root_dir.empty()) {
      char dir[] = "/dev/shm/loopback_accessor.XXXXXX";
      if (mkdtemp(dir) != nullptr) {
        options.root_dir = dir;
        const std::string root = dir;
        result.root_cleanup = std::shared_ptr<void>(nullptr, [root](void*) {
          boost::system::error_code ignored;
          boost::filesystem::remove_all(root, ignored);
        });
      }
    }
    Error error;
    result.server =
        loopback_storage::LoopbackStorageServer::Start(options, &error);
    CHECK(result.server != nullptr) << error.ToString();
    result.accessor = result.NewAccessor();
    return result;
  }

  // Another accessor of `view` on the same service; with
  // `write_to_tmp_file` it writes files under temporary names, as a
  // session's data and catalog views do.
  RemoteBridgeStorage::Ptr NewAccessor(const std::string& view = "view1",
                                       bool write_to_tmp_file = false) {
    FLAGS_sbt_server_port = server->port();
    Error error;
    RemoteBridgeStorage::Ptr made = RemoteBridgeStorage::CreateForVip(
        "127.0.0.1", server->MountPath(view), /*is_catalog=*/false,
        TlsMaterial(), write_to_tmp_file, ConnectionOptionsForTest(),
        &error);
    CHECK(made != nullptr) << error.ToString();
    return made;
  }

  // Replaces `accessor` by a new one of view1, which takes the flags as
  // they are now: an accessor reads its settings once, when it is made.
  void RenewAccessor() { accessor = NewAccessor(); }

  std::string LocalFile(const std::string& name) const {
    return ReadLocalFile(server->LocalPath("view1/" + name));
  }
};

// Writes `data` to the new file `name` through `accessor` in host blocks
// of `host_block` bytes (4 KiB pages each) and closes it. Returns the
// close's outcome (or the first failing step's); *handle_out, when given,
// receives the handle.
inline Error WriteWholeFile(RemoteBridgeStorage* accessor,
                            const std::string& name, const std::string& data,
                            int64_t host_block = 1 << 20,
                            FileHandle::Ptr* handle_out = nullptr) {
  FileHandle::Ptr handle;
  Error error = accessor->OpenForWrite(name, &handle, /*is_dir=*/false);
  if (!error.Ok()) return error;
  if (handle_out != nullptr) *handle_out = handle;
  const int64_t size = static_cast<int64_t>(data.size());
  for (int64_t offset = 0; offset < size; offset += host_block) {
    const int64_t n = std::min(host_block, size - offset);
    int32_t written = 0;
    error = accessor->WriteToFile(handle, PagedBuffer(data, offset, n),
                                  &written);
    if (!error.Ok()) return error;
  }
  return accessor->CloseFile(handle, /*read_only=*/false);
}

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSmallBlock = 64 * 1024;

// Storage error numbers the fault rules answer with.
constexpr int kStorageRetry = 5;        // kRetry
constexpr int kStorageOutOfSpace = 14;  // kIOError

// The write pipeline's tests: a loopback service and an accessor of it,
// flags restored and the re-send pause shortened after each test.
class RemoteBridgeStorageWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = LoopbackAccessor::Start(); }

  RemoteBridgeStorage* accessor() { return env_.accessor.get(); }

  // Writes the first `count` blocks of kSmallBlock bytes of `data` to the
  // open `handle`, each one a host block; true when every write was
  // accepted.
  bool WriteSmallBlocks(const FileHandle::Ptr& handle, const std::string& data,
                        int count) {
    for (int i = 0; i < count; ++i) {
      int32_t written = 0;
      if (!accessor()
               ->WriteToFile(handle,
                             PagedBuffer(data, i * kSmallBlock, kSmallBlock),
                             &written)
               .Ok()) {
        return false;
      }
    }
    return true;
  }

  // The plain Writes (those with an offset) the service received.
  std::vector<const bridge::ddw_portal::stub::WriteArg*> PlainWrites(
      const std::vector<loopback_storage::CallRecord>& calls) {
    std::vector<const bridge::ddw_portal::stub::WriteArg*> plain;
    for (const auto& call : calls) {
      const auto* arg = call.request_as<bridge::ddw_portal::stub::WriteArg>();
      if (arg != nullptr && arg->has_offset()) plain.push_back(arg);
    }
    return plain;
  }

  static BridgeFileHandle::PtrConst AsBridge(const FileHandle::Ptr& handle) {
    return std::dynamic_pointer_cast<const BridgeFileHandle>(handle);
  }

  // An accessor of view1 that writes files under temporary names.
  RemoteBridgeStorage::Ptr TempNameAccessor() {
    return env_.NewAccessor("view1", /*write_to_tmp_file=*/true);
  }

  // The names in the directory `relative` of view1, sorted, without the
  // folder of claims; and the names in that folder.
  std::vector<std::string> Entries(const std::string& relative = "") {
    return ViewFiles(env_.server->LocalPath("view1/" + relative));
  }
  std::vector<std::string> ClaimEntries(const std::string& relative = "") {
    return ClaimFiles(env_.server->LocalPath("view1/" + relative));
  }

  gflags::FlagSaver flag_saver_;
  ScopedStorageTimings short_resend_delay_{TimingsWithResendPause(5)};
  LoopbackAccessor env_;
};

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_LOOPBACK_ACCESSOR_FOR_TEST_H_
