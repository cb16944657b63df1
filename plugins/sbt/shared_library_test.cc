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

std::string FlagValue(const char* name) {
  std::string value;
  EXPECT_TRUE(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

// In the library as hosts load it, the parameter string reaches the flags
// of every layer, and no flag of another library: the allow list is right
// for the names this build gives the flags' source files.
TEST(SharedLibraryTest, ParameterStringReachesEveryLayerAndNothingElse) {
  void* handle = dlopen(TALVENOR_SBT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // talvenor::plugins::sbt::ParseSbtParms(const std::string&)
  using ParseFn = std::string (*)(const std::string&);
  const auto parse = reinterpret_cast<ParseFn>(dlsym(
      handle,
      "_ZN8talvenor7plugins3sbt13ParseSbtParmsERKNSt7__cxx1112basic_"
      "stringIcSt11char_traitsIcESaIcEEE"));
  ASSERT_NE(parse, nullptr) << dlerror();

  gflags::FlagSaver saver;
  EXPECT_EQ(parse("zero_copy_buffer_page_size=8192,"
                  "threadpool_per_thread_default_stack_size=131072,"
                  "ipv6_enabled=true,grpc_client_polling_duration_secs=3,"
                  "cert_priv_key_encryption_key=k,sbt_num_rpc_retries=4,"
                  "minloglevel=1,logmailer=/bin/false,alsologtoemail=root,"
                  "libssl_path=/tmp/x.so,sbt-trace-file-fd=2,flagfile=/x"),
            "");
  EXPECT_EQ(FlagValue("zero_copy_buffer_page_size"), "8192");
  EXPECT_EQ(FlagValue("threadpool_per_thread_default_stack_size"), "131072");
  EXPECT_EQ(FlagValue("ipv6_enabled"), "true");
  EXPECT_EQ(FlagValue("grpc_client_polling_duration_secs"), "3");
  EXPECT_EQ(FlagValue("cert_priv_key_encryption_key"), "k");
  EXPECT_EQ(FlagValue("sbt_num_rpc_retries"), "4");
  EXPECT_EQ(FlagValue("minloglevel"), "1");
  EXPECT_NE(FlagValue("logmailer"), "/bin/false");
  EXPECT_EQ(FlagValue("alsologtoemail"), "");
  EXPECT_EQ(FlagValue("libssl_path"), "");
  EXPECT_EQ(FlagValue("sbt_trace_file_fd"), "-1");
  EXPECT_EQ(FlagValue("flagfile"), "");

  EXPECT_EQ(parse("grpc_client_polling_duration_secs=0"),
            "Invalid value 0 for the gflag grpc_client_polling_duration_secs");
  EXPECT_EQ(FlagValue("grpc_client_polling_duration_secs"), "3");
}

}  // namespace
