/*
 * Checks StorageConnectionOptionsFromFlags against the struct's member defaults and against flags
 * set by hand. Each test holds a gflags::FlagSaver, so the flags it changes go back to their
 * values when the test ends.
 */
#include "plugins/sbt/storage_connection_options.h"

#include "bridge/snap_fs/utils/utils.h"
#include "gflags/gflags.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// The member defaults are the flags' defaults, so that an accessor built
// from default options behaves as one built with no flag set.
TEST(StorageConnectionOptionsTest, DefaultsMatchTheFlagsDefaults) {
  gflags::FlagSaver saver;
  const StorageConnectionOptions defaults;
  const StorageConnectionOptions from_flags =
      StorageConnectionOptionsFromFlags();
  EXPECT_EQ(from_flags.use_grpc, defaults.use_grpc);
  EXPECT_EQ(from_flags.server_port, defaults.server_port);
  EXPECT_EQ(from_flags.secure_server_port, defaults.secure_server_port);
  EXPECT_EQ(from_flags.use_ipv6, defaults.use_ipv6);
  EXPECT_EQ(from_flags.default_server_common_name,
            defaults.default_server_common_name);
  EXPECT_EQ(from_flags.stub.client_timeout_msecs,
            defaults.stub.client_timeout_msecs);
  EXPECT_EQ(from_flags.stub.max_read_size_bytes,
            defaults.stub.max_read_size_bytes);
  // The key has no member default, so it is compared with what Utils returns instead of with
  // defaults.
  EXPECT_EQ(from_flags.cert_priv_key_encryption_key,
            bridge::snap_fs::Utils::GetCertPrivKeyEncryptionKey());
}

// Every setting is copied: a later change of the flags leaves the copy as
// it was.
TEST(StorageConnectionOptionsTest, CopiesEveryFlagOnce) {
  gflags::FlagSaver saver;
  // The values differ from the member defaults, for example server port 2001 instead of 11113, so
  // a member not copied from its flag fails its check.
  const struct {
    const char* flag;
    const char* value;
  } set[] = {
      {"sbt_use_grpc", "false"},
      {"sbt_server_port", "2001"},
      {"sbt_secure_server_port", "2002"},
      {"sbt_use_ipv6", "true"},
      {"sbt_grpc_server_common_name", "Cluster 7"},
      {"cert_priv_key_encryption_key", "0123456789abcdef"},
      {"sbt_grpc_client_timeout_msecs", "1500"},
      {"sbt_max_read_size_bytes", "65536"},
  };
  for (const auto& s : set) {
    // SetCommandLineOption returns an empty string when it rejects a flag name or value, so every
    // setting must be accepted before the options are read.
    ASSERT_FALSE(gflags::SetCommandLineOption(s.flag, s.value).empty())
        << s.flag;
  }
  const StorageConnectionOptions options = StorageConnectionOptionsFromFlags();
  // These changes come after the copy was taken, so the checks below still expect the first
  // values, 2001 and "Cluster 7".
  gflags::SetCommandLineOption("sbt_server_port", "3001");
  gflags::SetCommandLineOption("sbt_grpc_server_common_name", "Other");
  EXPECT_FALSE(options.use_grpc);
  EXPECT_EQ(options.server_port, 2001);
  EXPECT_EQ(options.secure_server_port, 2002);
  EXPECT_TRUE(options.use_ipv6);
  EXPECT_EQ(options.default_server_common_name, "Cluster 7");
  EXPECT_EQ(options.cert_priv_key_encryption_key, "0123456789abcdef");
  EXPECT_EQ(options.stub.client_timeout_msecs, 1500);
  EXPECT_EQ(options.stub.max_read_size_bytes, 65536);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
