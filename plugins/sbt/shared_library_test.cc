// Loads the shared library the way a host does and checks that it brings
// the library's flags with it, registered once.

#include <dlfcn.h>

#include <string>

#include "gflags/gflags.h"
#include "gtest/gtest.h"

namespace {

bool FlagRegistered(const char* name) {
  gflags::CommandLineFlagInfo info;
  return gflags::GetCommandLineFlagInfo(name, &info);
}

TEST(SharedLibraryTest, LoadingRegistersEveryLayersFlagsOnce) {
  // This binary links no library code, so nothing is registered before.
  ASSERT_FALSE(FlagRegistered("sbt_num_rpc_retries"));

  void* handle = dlopen(TALVENOR_SBT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // One flag of each layer that defines flags.
  for (const char* name :
       {"zero_copy_buffer_page_size", "encryptor_use_fips",
        "threadpool_per_thread_default_stack_size", "ipv6_enabled",
        "grpc_client_polling_duration_secs", "cert_priv_key_encryption_key",
        "sbt_num_rpc_retries"}) {
    EXPECT_TRUE(FlagRegistered(name)) << name;
  }
  // A second load of the same object registers nothing again (a second
  // registration of a flag name aborts the process).
  void* again = dlopen(TALVENOR_SBT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_EQ(again, handle);

  dlclose(again);
  EXPECT_EQ(gflags::SetCommandLineOption("sbt_num_rpc_retries", "7"),
            "sbt_num_rpc_retries set to 7\n");
}

}  // namespace
