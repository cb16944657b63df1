// Loads the shared library the way a host does and checks that it brings
// the library's flags with it, registered once.

#include <dlfcn.h>
#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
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

// The library exports the host's entry points and the bodies behind the
// function table, and nothing else: no name of the code it carries can
// clash with a host's own copy or be bound by it.
TEST(SharedLibraryTest, ExportsExactlyTheEntryPoints) {
  FILE* nm = popen("nm -D --defined-only " TALVENOR_SBT_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (fgets(line, sizeof(line), nm) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) exported.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_THAT(exported,
              testing::UnorderedElementsAre(
                  "sbtinit", "sbtopen", "sbtread", "sbtwrite", "sbtclose",
                  "sbtinfo", "sbtremove", "SbtInitImpl", "SbtInit2Impl",
                  "SbtBackupImpl", "SbtWrite2Impl", "SbtClose2Impl",
                  "SbtInfo2Impl", "SbtRestoreImpl", "SbtRead2Impl",
                  "SbtRemove2Impl", "SbtCommandImpl", "SbtErrorImpl",
                  "SbtEndImpl"));
}

}  // namespace
