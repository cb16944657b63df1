// The toucher through the storage accessor that owns it, against the
// loopback storage service: which files it touches, what a touch writes,
// when it stops, and a bounded stress of files kept, written, closed,
// given up and dropped while checks run every millisecond.

#include "plugins/sbt/temp_file_toucher.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "plugins/sbt/bridge_file_handle.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/loopback_accessor_for_test.h"
#include "plugins/sbt/remote_bridge_storage.h"
#include "plugins/sbt/remote_bridge_storage_test_peer.h"
#include "plugins/sbt/storage_options_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using bridge::ddw_portal::stub::WriteArg;

// A wait for something the toucher does within a few intervals; on a
// loaded machine it may take far longer, never this long.
constexpr std::chrono::seconds kEventWait(60);

// The timings of accessors whose files are looked at every `msecs`.
StorageOptions TouchEvery(int32_t msecs) {
  StorageOptions timings = StorageOptionsInForce();
  timings.temp_file_touch_interval_msecs = msecs;
  return timings;
}

// Waits until `done` holds, at most kEventWait; whether it held.
bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kEventWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

ZeroCopyBuffer::Ptr Bytes(const std::string& bytes) {
  auto buffer = std::make_shared<ZeroCopyBuffer>();
  buffer->Append(bytes.data(), static_cast<int64_t>(bytes.size()));
  return buffer;
}

class TempFileToucherTest : public testing::Test {
 protected:
  void SetUp() override { env_ = LoopbackAccessor::Start(); }

  // A new accessor of view1 that writes files under temporary names, as
  // the session's data and catalog views do.
  RemoteBridgeStorage::Ptr TempAccessor() {
    return env_.NewAccessor("view1", /*write_to_tmp_file=*/true);
  }

  // Opens the new file `name` through `accessor`.
  static FileHandle::Ptr Open(RemoteBridgeStorage* accessor,
                              const std::string& name) {
    FileHandle::Ptr handle;
    EXPECT_EQ(accessor->OpenForWrite(name, &handle, /*is_dir=*/false).type(),
              ErrorProto::kNoError)
        << name;
    return handle;
  }

  // The Writes the service answered that went to the file of `handle`.
  int WritesTo(const FileHandle::PtrConst& handle) const {
    const std::string& bytes =
        AsBridgeFileHandle(handle)->lookup_result->file_handle();
    int writes = 0;
    for (const auto& call : env_.server->CallsOf("Write")) {
      const WriteArg* arg = call.request_as<WriteArg>();
      if (arg != nullptr && arg->file_handle() == bytes) ++writes;
    }
    return writes;
  }

  // What the file of `handle` holds on the service's disk now.
  std::string OnDisk(const FileHandle::PtrConst& handle) const {
    return env_.LocalFile(AsBridgeFileHandle(handle)->file_path);
  }

  gflags::FlagSaver flags_;
  LoopbackAccessor env_;
};

// An idle file is touched when its first byte is known, handed to it or
// declared: the touch writes that one byte at offset 0, so the file holds
// it and nothing else until its own bytes land, which the touches never
// change. A file with nothing known is never written. A file declared to
// begin with one byte refuses bytes beginning with another.
TEST_F(TempFileToucherTest, TouchesIdleFilesWithTheirOwnFirstByte) {
  ScopedStorageTimings touches(TouchEvery(5));
  const RemoteBridgeStorage::Ptr accessor = TempAccessor();
  const FileHandle::Ptr handed = Open(accessor.get(), "handed");
  const FileHandle::Ptr declared = Open(accessor.get(), "declared");
  const FileHandle::Ptr unknown = Open(accessor.get(), "unknown");
  int32_t written = 0;
  ASSERT_TRUE(
      accessor->WriteToFile(handed, Bytes("handed bytes"), &written).Ok());
  ASSERT_TRUE(accessor->DeclareFirstByte(declared, 'm').Ok());
  EXPECT_EQ(accessor->DeclareFirstByte(handed, 'h').type(),
            ErrorProto::kInvalid);

  EXPECT_TRUE(WaitFor(
      [&] { return WritesTo(handed) >= 2 && WritesTo(declared) >= 2; }));
  EXPECT_EQ(WritesTo(unknown), 0);
  EXPECT_EQ(OnDisk(handed), "h");
  EXPECT_EQ(OnDisk(declared), "m");
  EXPECT_EQ(OnDisk(unknown), "");

  EXPECT_EQ(accessor->WriteToFile(declared, Bytes("not m"), &written).type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(written, -1);
  ASSERT_TRUE(
      accessor->WriteToFile(declared, Bytes("major_version: 1\n"), &written)
          .Ok());
  EXPECT_TRUE(accessor->CloseFile(handed, false).Ok());
  EXPECT_TRUE(accessor->CloseFile(declared, false).Ok());
  EXPECT_TRUE(accessor->CloseFile(unknown, false).Ok());
  EXPECT_EQ(env_.LocalFile("handed"), "handed bytes");
  EXPECT_EQ(env_.LocalFile("declared"), "major_version: 1\n");
  EXPECT_EQ(env_.LocalFile("unknown"), "");
}

// The touches of a file end when it is flushed for its close, given up, or
// dropped, while another file of the accessor goes on being touched. A
// touch in flight when a file is forgotten goes on; it is the one touch of
// the file that may still land.
TEST_F(TempFileToucherTest, FilesClosedGivenUpOrDroppedAreNoLongerTouched) {
  ScopedStorageTimings touches(TouchEvery(5));
  const RemoteBridgeStorage::Ptr accessor = TempAccessor();
  const FileHandle::Ptr kept = Open(accessor.get(), "kept");
  FileHandle::Ptr closed = Open(accessor.get(), "closed");
  FileHandle::Ptr discarded = Open(accessor.get(), "discarded");
  FileHandle::Ptr dropped = Open(accessor.get(), "dropped");
  int32_t written = 0;
  for (const FileHandle::Ptr& handle : {kept, closed, discarded, dropped}) {
    ASSERT_TRUE(accessor->WriteToFile(handle, Bytes("x"), &written).Ok());
  }
  ASSERT_TRUE(WaitFor([&] {
    return WritesTo(closed) > 0 && WritesTo(discarded) > 0 &&
           WritesTo(dropped) > 0;
  }));
  ASSERT_TRUE(accessor->CloseFile(closed, false).Ok());
  ASSERT_TRUE(accessor->DiscardFile(discarded).Ok());
  const int closed_writes = WritesTo(closed);
  const int discarded_writes = WritesTo(discarded);
  // The dropped file goes at the next check.
  const std::string dropped_handle =
      AsBridgeFileHandle(dropped)->lookup_result->file_handle();
  dropped.reset();
  const TempFileToucher& toucher =
      RemoteBridgeStorageTestPeer::toucher(*accessor);
  ASSERT_TRUE(WaitFor([&] { return toucher.kept_files() == 1; }));
  const auto dropped_writes = [&] {
    int writes = 0;
    for (const auto& call : env_.server->CallsOf("Write")) {
      if (call.request_as<WriteArg>()->file_handle() == dropped_handle) {
        ++writes;
      }
    }
    return writes;
  };
  const int dropped_before = dropped_writes();
  const int kept_writes = WritesTo(kept);
  ASSERT_TRUE(WaitFor([&] { return WritesTo(kept) >= kept_writes + 6; }));
  EXPECT_LE(WritesTo(closed), closed_writes + 1);
  EXPECT_LE(WritesTo(discarded), discarded_writes + 1);
  EXPECT_LE(dropped_writes(), dropped_before + 1);
  EXPECT_EQ(env_.LocalFile("closed"), "x");
}

// Bounded stress, for the sanitizers: threads, each with an accessor of its
// own, open files, write them in small blocks (so that block writes finish
// while checks look at them), and close, give up or drop them, while the
// checks run every millisecond; then the accessors go with touches in
// flight. Every closed file holds exactly its bytes, and nothing is kept
// at the end.
TEST_F(TempFileToucherTest, FilesComeAndGoWhileChecksRun) {
  ScopedStorageTimings touches(TouchEvery(1));
  FLAGS_sbt_max_write_size = 4096;
  constexpr int kThreads = 4;
  constexpr int kFiles = 12;
  std::vector<RemoteBridgeStorage::Ptr> accessors;
  for (int t = 0; t < kThreads; ++t) accessors.push_back(TempAccessor());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RemoteBridgeStorage* accessor = accessors[t].get();
      for (int f = 0; f < kFiles; ++f) {
        const std::string name =
            "t" + std::to_string(t) + "f" + std::to_string(f);
        const std::string data = RandomBytes(1 + 1500 * f, 100 * t + f);
        FileHandle::Ptr handle = Open(accessor, name);
        if (handle == nullptr) return;
        for (size_t at = 0; at < data.size(); at += 1000) {
          int32_t written = 0;
          EXPECT_TRUE(
              accessor
                  ->WriteToFile(handle, Bytes(data.substr(at, 1000)), &written)
                  .Ok());
          std::this_thread::yield();
        }
        switch (f % 3) {
          case 0:
            EXPECT_TRUE(accessor->CloseFile(handle, false).Ok()) << name;
            EXPECT_TRUE(env_.LocalFile(name) == data) << name;
            break;
          case 1:
            EXPECT_TRUE(accessor->DiscardFile(handle).Ok()) << name;
            break;
          default:
            // Dropped without a close: a leftover, as a killed session's.
            (void)accessor->FlushFile(handle);
            handle.reset();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const RemoteBridgeStorage::Ptr& accessor : accessors) {
    const TempFileToucher& toucher =
        RemoteBridgeStorageTestPeer::toucher(*accessor);
    EXPECT_TRUE(WaitFor([&] { return toucher.kept_files() == 0; }));
  }
  accessors.clear();
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
