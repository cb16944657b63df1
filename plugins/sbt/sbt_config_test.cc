/*
 * Tests SbtConfig::CreatePtr on paths made for each test: every kind of refused path with its
 * exact error type and text, the logging of a failure, an empty file, a full sample read directly
 * and through a symbolic link, a file larger than one buffer page, and a FIFO swapped with the
 * file while it is read. Each case starts from a fresh Error so that a result can only come from
 * CreatePtr.
 */
#include "plugins/sbt/sbt_config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "plugins/sbt/library_files.h"
#include "plugins/sbt/temp_dir_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using google::protobuf::util::MessageDifferencer;

// Holds a comment line, a value with a space, a one-line cluster and an empty cluster block; the
// expected record keeps three clusters in file order, the last with no field set.
constexpr char kSample[] = R"(# Catalog views of the site.
catalog_view: "cat_main"
catalog_vips: "10.2.0.1,10.2.0.2"
use_grpc: true
log_dir: "/var/log/talvenor sbt"
sbt_certificate_file: "/opt/talvenor_sbt/config/main.cert"
log_level: 2
talvenor_cluster {
  catalog_view: "cat_east"
  catalog_vips: "10.3.0.1"
  sbt_certificate_file: "/opt/talvenor_sbt/config/east.cert"
}
talvenor_cluster { catalog_view: "cat_west" catalog_vips: "fd00::7" use_grpc: false }
talvenor_cluster {
}
)";

class SbtConfigTest : public testing::Test {
 protected:
  // All case paths are made under dir_, except the device and procfs ones, which are system paths.
  TempDirForTest dir_;
};

TEST_F(SbtConfigTest, ReadsOrRefusesEachKindOfPath) {
  // One refused path: how to make it, and the error type and text CreatePtr must give for it.
  struct Case {
    const char* name;
    // Makes the path; returns it.
    std::function<std::string()> make;
    ErrorProto::Type type;
    // The error text with "%s" standing for the path; only its start when
    // the rest is the file system library's own wording.
    std::string text;
    // When true, the message must start with text and be strictly longer, so the reason the file
    // system gives cannot be empty.
    bool text_is_prefix = false;
  };
  const Case cases[] = {
      {"missing", [&] { return dir_.Path("absent.cfg"); },
       ErrorProto::kNotFound, "Config file %s does not exist"},
      {"directory",
       [&] {
         const std::string path = dir_.Path("dir.cfg");
         // CHECK_EQ aborts the whole binary if the setup fails, instead of letting a case pass on
         // the wrong kind of path.
         CHECK_EQ(mkdir(path.c_str(), 0755), 0);
         return path;
       },
       ErrorProto::kReadError,
       "Failed to read from file %s with error: Is a directory"},
      // Opening or reading these would block the session start.
      {"fifo",
       [&] {
         const std::string path = dir_.Path("fifo.cfg");
         CHECK_EQ(mkfifo(path.c_str(), 0644), 0);
         return path;
       },
       ErrorProto::kReadError,
       "Failed to read from file %s with error: Not a regular file"},
      {"device", [] { return std::string("/dev/zero"); },
       ErrorProto::kReadError,
       "Failed to read from file %s with error: Not a regular file"},
      {"symlink loop",
       [&] {
         const std::string path = dir_.Path("loop.cfg");
         // A link pointing at itself cannot be resolved, so even the existence check fails:
         // kIOError, not kNotFound.
         CHECK_EQ(symlink(path.c_str(), path.c_str()), 0);
         return path;
       },
       ErrorProto::kIOError,
       "Checking path exists for path %s failed with error: ", true},
      // A text that does not parse: where the parser stopped (line and
      // column from 1), in which field and why, never the text it read.
      {"unquoted value",
       [&] {
         return dir_.WriteFile("unquoted.cfg",
                               "log_level: 1\ncatalog_vips: 10.0.0.1\n");
       },
       ErrorProto::kInvalid,
       "Failed to parse proto from file %s: 2:19: malformed number in "
       "catalog_vips"},
      {"unknown field",
       [&] {
         // Column 4 is the colon after the unknown name vip.
         return dir_.WriteFile("unknown.cfg", "catalog_view: \"c\"\nvip: 1\n");
       },
       ErrorProto::kInvalid,
       "Failed to parse proto from file %s: 2:4: unknown field name"},
      {"garbage",
       [&] { return dir_.WriteFile("garbage.cfg", "\177ELF\001\002{{"); },
       ErrorProto::kInvalid,
       "Failed to parse proto from file %s: 1:1: expected a field name"},
      // The whole file is held in memory: 1 MiB at most.
      {"oversized",
       [&] {
         // "# " plus kMaxLibraryFileBytes bytes is two bytes over the limit, and it is only a
         // comment that would parse, so the refusal comes from the size alone.
         return dir_.WriteFile("big.cfg",
                               "# " + std::string(kMaxLibraryFileBytes, 'x'));
       },
       ErrorProto::kReadError,
       "Failed to read from file %s with error: File too large (more than "
       "1048576 bytes)"},
      // Size 0 by fstat, content when read: read to the end, not parsed as
      // an empty record.
      {"procfs", [] { return std::string("/proc/self/status"); },
       ErrorProto::kInvalid,
       "Failed to parse proto from file %s: 1:5: unknown field name"},
      {"field given twice",
       [&] {
         // Column 10 is the colon after the repeated name log_level.
         return dir_.WriteFile("twice.cfg", "log_level: 1\nlog_level: 2\n");
       },
       ErrorProto::kInvalid,
       "Failed to parse proto from file %s: 2:10: field given more than once "
       "in log_level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    // A preset success with text "stale" proves that CreatePtr overwrites *error on failure.
    Error error(ErrorProto::kNoError, "stale");
    EXPECT_EQ(SbtConfig::CreatePtr(path, &error), nullptr);
    EXPECT_EQ(error.type(), c.type) << error.ToString();
    std::string expected = c.text;
    // Replaces every "%s", not just the first.
    for (size_t at; (at = expected.find("%s")) != std::string::npos;) {
      expected.replace(at, 2, path);
    }
    if (c.text_is_prefix) {
      EXPECT_THAT(error.error_msg(), testing::StartsWith(expected));
      EXPECT_GT(error.error_msg().size(), expected.size());
    } else {
      EXPECT_EQ(error.error_msg(), expected);
    }
  }
}

TEST_F(SbtConfigTest, FailureIsLogged) {
  const std::string path = dir_.Path("absent.cfg");
  ScopedLogCapture log;
  Error error;
  EXPECT_EQ(SbtConfig::CreatePtr(path, &error), nullptr);
  // The summary line from CreatePtr must appear exactly once.
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Failed to init SbtConfig. Error: " + error.ToString()),
            1);
  EXPECT_EQ(log.Count(google::GLOG_ERROR, error.error_msg()), 1);
}

TEST_F(SbtConfigTest, EmptyFileIsAnEmptyRecord) {
  // Preset to a failure, so success must reset *error to kNoError.
  Error error(ErrorProto::kInvalid, "stale");
  const SbtConfig::Ptr config =
      SbtConfig::CreatePtr(dir_.WriteFile("empty.cfg", ""), &error);
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(error.Ok());
  const SbtConfigProto& proto = config->GetSbtConfigProto();
  // Size 0 and no log_level presence mean no field was set at all, not merely fields equal to
  // their defaults.
  EXPECT_EQ(proto.ByteSizeLong(), 0u);
  EXPECT_EQ(proto.catalog_view(), "");
  EXPECT_EQ(proto.log_level(), 0);
  EXPECT_FALSE(proto.has_log_level());
  EXPECT_EQ(proto.talvenor_cluster_size(), 0);
}

TEST_F(SbtConfigTest, ReadsSampleWithClustersInFileOrder) {
  // Through a symbolic link, which names the file it points at.
  const std::string file = dir_.WriteFile("sample.cfg", kSample);
  const std::string link = dir_.Path("link.cfg");
  // The link names the file, so both paths must give the same record.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

  SbtConfigProto expected;
  expected.set_catalog_view("cat_main");
  expected.set_catalog_vips("10.2.0.1,10.2.0.2");
  expected.set_use_grpc(true);
  expected.set_log_dir("/var/log/talvenor sbt");
  expected.set_sbt_certificate_file("/opt/talvenor_sbt/config/main.cert");
  expected.set_log_level(2);
  SbtClusterConfig* east = expected.add_talvenor_cluster();
  east->set_catalog_view("cat_east");
  east->set_catalog_vips("10.3.0.1");
  east->set_sbt_certificate_file("/opt/talvenor_sbt/config/east.cert");
  SbtClusterConfig* west = expected.add_talvenor_cluster();
  west->set_catalog_view("cat_west");
  west->set_catalog_vips("fd00::7");
  west->set_use_grpc(false);
  expected.add_talvenor_cluster();

  for (const std::string& path : {file, link}) {
    SCOPED_TRACE(path);
    Error error;
    const SbtConfig::Ptr config = SbtConfig::CreatePtr(path, &error);
    ASSERT_NE(config, nullptr) << error.ToString();
    EXPECT_TRUE(error.Ok());
    const SbtConfigProto& proto = config->GetSbtConfigProto();
    EXPECT_TRUE(MessageDifferencer::Equals(proto, expected))
        << proto.DebugString();
    // The presence of log_level is checked apart from its value, since a value of 0 would also
    // read back as 0 when the field is absent.
    EXPECT_TRUE(proto.has_log_level());
  }
}

// A file larger than a buffer block reads whole.
TEST_F(SbtConfigTest, ReadsFileLargerThanABlock) {
  SbtConfigProto expected;
  for (int i = 0; i < 2000; ++i) {
    SbtClusterConfig* cluster = expected.add_talvenor_cluster();
    cluster->set_catalog_view("view_" + std::to_string(i));
    cluster->set_catalog_vips("10.9." + std::to_string(i / 256) + "." +
                              std::to_string(i % 256));
  }
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(expected, &text));
  // Without this check the test could pass while reading a single block.
  ASSERT_GT(text.size(), static_cast<size_t>(FLAGS_zero_copy_buffer_page_size));
  Error error;
  const SbtConfig::Ptr config =
      SbtConfig::CreatePtr(dir_.WriteFile("large.cfg", text), &error);
  ASSERT_NE(config, nullptr) << error.ToString();
  EXPECT_TRUE(
      MessageDifferencer::Equals(config->GetSbtConfigProto(), expected));
}

// A FIFO and the file are swapped back and forth under the path while the
// file is read: every read either gets the whole file or refuses the FIFO,
// whichever it finds at the check and at the open; none blocks or takes the
// FIFO for an empty file.
TEST_F(SbtConfigTest, PathSwappedWithFifoIsRefusedOrReadWhole) {
  constexpr int kReads = 500;
  const std::string path = dir_.WriteFile("swapped.cfg", "log_level: 3\n");
  const std::string other = dir_.Path("other");
  ASSERT_EQ(mkfifo(other.c_str(), 0644), 0);
  // RENAME_EXCHANGE swaps the two names atomically, so each call flips which name is the FIFO.
  const auto swap = [&] {
    return renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(),
                     RENAME_EXCHANGE) == 0;
  };
  // The first swap also probes whether the exchange is supported; after it, path names the FIFO.
  if (!swap())
    GTEST_SKIP() << "no atomic exchange of names on this file system";
  std::atomic<bool> stop{false};
  // PCHECK aborts on a failed exchange, so the names can never be left half swapped.
  std::thread swapper([&] {
    while (!stop.load()) PCHECK(swap());
  });
  for (int i = 0; i < kReads; ++i) {
    Error error;
    const SbtConfig::Ptr config = SbtConfig::CreatePtr(path, &error);
    // A record must be the whole file, never an empty record taken from the FIFO.
    if (config != nullptr) {
      EXPECT_EQ(config->GetSbtConfigProto().log_level(), 3);
    } else {
      EXPECT_EQ(error.type(), ErrorProto::kReadError) << error.ToString();
      EXPECT_EQ(error.error_msg(), "Failed to read from file " + path +
                                       " with error: Not a regular file");
    }
  }
  // The flag must be set before join, or the swapper loops forever and join never returns.
  stop.store(true);
  swapper.join();
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
