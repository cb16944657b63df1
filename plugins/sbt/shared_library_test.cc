// Loads the shared library the way a host does and checks that it brings
// the library's flags with it, registered once.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/sbt_api_types.h"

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

std::string FlagValue(const char* name) {
  std::string value;
  EXPECT_TRUE(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

// In the library as hosts load it, the parameter string reaches the
// settings of every layer, and no other flag: neither the lower layers'
// tuning and debugging flags nor another library's. The text goes in
// through sbtinit2; the session is refused afterwards (it names no view and
// finds no configuration file), with the flags applied until its sbtend.
TEST(SharedLibraryTest, ParameterStringReachesEveryLayerAndNothingElse) {
  void* handle = dlopen(TALVENOR_SBT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const auto init = reinterpret_cast<sbt_init_fn>(dlsym(handle, "sbtinit"));
  ASSERT_NE(init, nullptr) << dlerror();
  bserc se;
  sbtinit_output* out = nullptr;
  ASSERT_EQ(init(&se, nullptr, &out), 0);
  sbt_mms_fptr* table = nullptr;
  unsigned long ctx_size = 0;
  for (; out->o_flag != SBT_INITOUT_END; ++out) {
    if (out->o_flag == SBT_INITOUT_FUNCTIONS) {
      table = static_cast<sbt_mms_fptr*>(out->o_thing);
    } else if (out->o_flag == SBT_INITOUT_CTX_SIZE) {
      ctx_size = *static_cast<unsigned long*>(out->o_thing);
    }
  }
  ASSERT_NE(table, nullptr);
  setenv("SBT_CONFIG", "/nonexistent/sbt_config.cfg", 1);

  // The stored failure of a session that applied `parms`, then its end.
  const auto session = [&](std::string parms,
                           const std::function<void()>& check) {
    std::vector<uint64_t> ctx(ctx_size / 8 + 1, 0);
    sbtinit2_input list[] = {{SBT_INIT2IN_PARMS, &parms[0]},
                             {SBT_LIST_END, nullptr}};
    EXPECT_EQ(table->sbt_mms_fptr_sbtinit2(ctx.data(), 0, list, nullptr), -1);
    check();
    unsigned long code = 0;
    char* text = nullptr;
    std::string error;
    if (table->sbt_mms_fptr_sbterror(ctx.data(), 0, &code, &text, nullptr) ==
        0) {
      error = text;
    }
    EXPECT_EQ(table->sbt_mms_fptr_sbtend(ctx.data(), 0), 0);
    return error;
  };

  session(
      "zero_copy_buffer_page_size=8192,"
      "threadpool_per_thread_default_stack_size=131072,"
      "ipv6_enabled=true,grpc_client_polling_duration_secs=3,"
      "callback_muter_crash_on_spin_file_pattern=/,"
      "encryptor_store_key_for_debugging=true,"
      "cert_priv_key_encryption_key=k,sbt_num_rpc_retries=4,"
      "use_fixed_dedup_chunking=false,"
      "deduplication_marker_allow_skipping_data=false,"
      "sbt_max_inflight_chunking_requests=7,"
      "minloglevel=1,logmailer=/bin/false,alsologtoemail=root,"
      "libssl_path=/tmp/x.so,sbt-trace-file-fd=2,flagfile=/x",
      [] {
        EXPECT_EQ(FlagValue("cert_priv_key_encryption_key"), "k");
        EXPECT_EQ(FlagValue("sbt_num_rpc_retries"), "4");
        EXPECT_EQ(FlagValue("use_fixed_dedup_chunking"), "false");
        EXPECT_EQ(FlagValue("deduplication_marker_allow_skipping_data"),
                  "false");
        EXPECT_EQ(FlagValue("sbt_max_inflight_chunking_requests"), "7");
        EXPECT_EQ(FlagValue("minloglevel"), "1");
        for (const char* refused :
             {"zero_copy_buffer_page_size",
              "threadpool_per_thread_default_stack_size", "ipv6_enabled",
              "grpc_client_polling_duration_secs",
              "callback_muter_crash_on_spin_file_pattern",
              "encryptor_store_key_for_debugging"}) {
          gflags::CommandLineFlagInfo info;
          ASSERT_TRUE(gflags::GetCommandLineFlagInfo(refused, &info));
          EXPECT_EQ(info.current_value, info.default_value) << refused;
        }
        EXPECT_NE(FlagValue("logmailer"), "/bin/false");
        EXPECT_EQ(FlagValue("alsologtoemail"), "");
        EXPECT_EQ(FlagValue("libssl_path"), "");
        EXPECT_EQ(FlagValue("sbt_trace_file_fd"), "-1");
        EXPECT_EQ(FlagValue("flagfile"), "");
      });
  // The session's end put the values back.
  EXPECT_EQ(FlagValue("sbt_max_inflight_chunking_requests"), "25");
  EXPECT_EQ(FlagValue("sbt_num_rpc_retries"), "10");

  EXPECT_EQ(session("sbt_max_inflight_chunking_requests=-1",
                    [] {
                      EXPECT_EQ(
                          FlagValue("sbt_max_inflight_chunking_requests"),
                          "25");
                    }),
            "sbtinit2: sbt_max_inflight_chunking_requests=-1 is out of range "
            "0 to 1000000; parameters: sbt_max_inflight_chunking_requests=-1");
}

}  // namespace
