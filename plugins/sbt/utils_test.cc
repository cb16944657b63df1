#include "plugins/sbt/utils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/linked_flags_for_test.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/text_proto.h"
#include "plugins/sbt/trace_file_for_test.h"

// A flag of the host program's own (this test is the host), of a type the
// library does not define: never the host's setting through the loaders.
DEFINE_uint64(sbt_utils_test_uint64, 0, "Test flag of type uint64.");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

std::string FlagValue(const char* name) {
  std::string value;
  CHECK(gflags::GetCommandLineOption(name, &value)) << name;
  return value;
}

TEST(UtilsTest, TempFileNamesRoundTrip) {
  const int64_t before = WallTime::NowUsecs();
  const std::string temp = GetTempFileName("bkp_piece_1");
  const int64_t after = WallTime::NowUsecs();
  ASSERT_THAT(temp, testing::MatchesRegex("bkp_piece_1\\. *[0-9]+\\.tmp"));
  ASSERT_EQ(temp.size(), 11u + 21u);
  const int64_t stamp = std::stoll(temp.substr(12, 16));
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);

  for (const std::string& name :
       std::vector<std::string>{"a", "x/y/piece.bkp", std::string(300, 'n')}) {
    EXPECT_EQ(GetFileName(GetTempFileName(name)), name);
  }
  EXPECT_EQ(GetFileName(""), "");
  EXPECT_EQ(GetFileName(std::string(21, 'z')), "");
  EXPECT_EQ(GetFileName("a" + std::string(21, 'z')), "a");
}

TEST(UtilsTest, TempFileNamesAreRecognised) {
  struct Case {
    std::string path;
    bool temp;
  };
  const Case cases[] = {
      {GetTempFileName("p1"), true},
      {GetTempFileName("dir/sub/p1"), true},
      {"p1.1765500000000000.tmp", true},
      {"p1.             123.tmp", true},
      {"p1", false},
      {"p1.tmp", false},
      // Nothing in front of the suffix, or the suffix in a directory.
      {".1765500000000000.tmp", false},
      {"dir/.1765500000000000.tmp", false},
      {"p1.1765500000000000.tmp/p2", false},
      // Not a right-aligned number of 16 characters.
      {"p1.                .tmp", false},
      {"p1.12345 678901234.tmp", false},
      {"p1.123456789012345x.tmp", false},
      {"p1.17655000000000000.tmp", false},
      {"p1_1765500000000000.tmp", false},
      {"p1.1765500000000000.tmq", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTempFileName(c.path), c.temp) << "\"" << c.path << "\"";
  }
}

TEST(UtilsTest, RenamePath) {
  const std::string from = testing::TempDir() + "sbt_utils_rename_XXXXXX";
  std::string path = from;
  const int fd = mkstemp(&path[0]);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string to = path + ".renamed";
  EXPECT_TRUE(RenamePath(path, to));
  EXPECT_EQ(access(to.c_str(), F_OK), 0);
  EXPECT_FALSE(RenamePath(path, to));
  EXPECT_EQ(errno, ENOENT);
  unlink(to.c_str());
}

TEST(UtilsTest, DumpMemoryUsageFollowsItsFlag) {
  gflags::FlagSaver saver;
  TraceFileForTest trace;
  DumpMemoryUsage("off");
  EXPECT_EQ(trace.Contents(), "");

  FLAGS_sbt_dump_memory_usage = true;
  DumpMemoryUsage("offset: 4096 Retry send dedup range.");
  const std::string text = trace.Contents();
  EXPECT_THAT(text, testing::MatchesRegex(
                        ".* I[0-9]{4} .* Usage: offset: 4096 Retry send dedup "
                        "range\\. max_res:[1-9][0-9]* swaps:[0-9]+\n"));
}

struct ValidateCase {
  const char* type;
  const char* value;  // null: a null pointer
  const char* expected;
};

TEST(UtilsTest, ValidateGflagValue) {
  const ValidateCase kCases[] = {
      {"string", nullptr, "Null pointer for gflag value."},
      {"bool", nullptr, "Null pointer for gflag value."},
      {"string", "", ""},
      {"string", "any text, even = and ,", ""},
      {"int32", "", "Empty string for gflag type int32"},
      {"bool", "", "Empty string for gflag type bool"},
      {"bool", "YES", ""},
      {"bool", "f", ""},
      {"bool", "TrUe", ""},
      {"bool", "0", ""},
      {"bool", "2", "Invalid gflag value of type bool"},
      {"bool", "on", "Invalid gflag value of type bool"},
      {"int32", "0x10", ""},
      {"int32", "0X7fffffff", ""},
      {"int32", "-2147483648", ""},
      {"int32", "  +12", ""},
      {"int32", "017", ""},
      {"int32", "12 ", "Invalid gflag value of type int32"},
      {"int32", "twelve", "Invalid gflag value of type int32"},
      {"int32", "08", "Invalid gflag value of type int32"},
      {"int32", "2147483648", "Out of range of the gflag type int32"},
      {"int32", "-2147483649", "Out of range of the gflag type int32"},
      {"int64", "9223372036854775807", ""},
      {"int64", "9223372036854775808", "Invalid gflag value of type int64"},
      {"uint32", "4294967295", ""},
      {"uint32", "4294967296", "Out of range of the gflag type uint32"},
      {"uint32", "-1", "Out of range of the gflag type uint32"},
      {"uint64", "-1", ""},  // Read as strtoull reads it.
      {"uint64", "18446744073709551616", "Invalid gflag value of type uint64"},
      {"double", "1.5e3", ""},
      {"double", "nan", ""},
      {"double", "1.5x", "Invalid gflag value of type double"},
      {"double", "1e999", "Invalid gflag value of type double"},
      {"float", "1", "Unknown gflag type float"},
  };
  for (const ValidateCase& c : kCases) {
    EXPECT_EQ(ValidateGflagValue(c.type, c.value), c.expected)
        << c.type << " " << (c.value ? c.value : "(null)");
  }
}

struct ParmsCase {
  const char* parms;
  const char* expected_error;
  std::vector<std::pair<const char*, const char*>> flags_after;
};

TEST(UtilsTest, ParseSbtParms) {
  const ParmsCase kCases[] = {
      {"", "", {{"vips", ""}}},
      {" , ,,", "", {{"vips", ""}}},
      {"vips=1.1.1.1:2.2.2.2,mount_path=/m,log_level=2",
       "",
       {{"vips", "1.1.1.1:2.2.2.2"}, {"mount_path", "/m"}, {"log_level", "2"}}},
      {" vips = 1.1.1.1:2.2.2.2 ,, mount_path= /m , log_level =2,",
       "",
       {{"vips", "1.1.1.1:2.2.2.2"}, {"mount_path", "/m"}, {"log_level", "2"}}},
      // Cut at the first "=": the value keeps every later "=".
      {"vips==v", "", {{"vips", "=v"}}},
      {"sbt_cluster_cert=TUlJQg==", "", {{"sbt_cluster_cert", "TUlJQg=="}}},
      {"data_view = a=b=c ", "", {{"data_view", "a=b=c"}}},
      {"gflag-name=data_view,gflag-value==x=", "", {{"data_view", "=x="}}},
      {"sbt_use_ipv6=yes", "", {{"sbt_use_ipv6", "true"}}},
      {"log_level=word", "Invalid value word for the gflag log_level", {}},
      {"vips", "The format of the parm vips is invalid", {}},
      {"vips= ", "The format of the parm vips= is invalid", {}},
      {" = v", "The format of the parm = v is invalid", {}},
      {"a=b=c", "", {}},
      {"=", "The format of the parm = is invalid", {}},
      // Items before a failure stay applied; later ones are not reached.
      {"vips=a,log_level=x,mount_path=m",
       "Invalid value x for the gflag log_level",
       {{"vips", "a"}, {"mount_path", ""}, {"log_level", "1"}}},
      {"GFLAG-Name=data_view,Gflag-VALUE=dv1", "", {{"data_view", "dv1"}}},
      {"gflag_NAME=data_view, GFLAG_value = dv2", "", {{"data_view", "dv2"}}},
      {"gflag-name=log_level,gflag-value=x",
       "Invalid value x for the gflag log_level",
       {}},
      {"vips=a,gflag-name=data_view",
       "The gflag-value is missing for the gflag data_view",
       {{"vips", "a"}}},
      {"gflag_name=data_view",
       "The gflag_value is missing for the gflag data_view",
       {}},
      {"gflag-name=data_view,gflag_value=x",
       "No gflag-value follows gflag-name for the gflag data_view",
       {{"data_view", ""}}},
      {"gflag_name=data_view,gflag-value=x",
       "No gflag_value follows gflag_name for the gflag data_view",
       {}},
      {"gflag-name=data_view,vips=x",
       "No gflag-value follows gflag-name for the gflag data_view",
       {{"vips", ""}}},
      {"gflag-name=data_view,gflag-value",
       "The format of the parm gflag-value is invalid",
       {}},
      {"no_such_flag=1,LOG_LEVEL=5,gflag-name=nope,gflag-value=2,vips=v",
       "",
       {{"vips", "v"}, {"log_level", "1"}}},
      // gflags reads a leading 0 as decimal and refuses a sign before a
      // hexadecimal number: such values are reported and leave the flag
      // alone.
      {"sbt_grpc_client_timeout_msecs=0x10",
       "",
       {{"sbt_grpc_client_timeout_msecs", "16"}}},
      {"sbt_grpc_client_timeout_msecs=010",
       "Invalid value 010 for the gflag sbt_grpc_client_timeout_msecs",
       {{"sbt_grpc_client_timeout_msecs", "-1"}}},
      {"sbt_grpc_client_timeout_msecs=-0x10",
       "Invalid value -0x10 for the gflag sbt_grpc_client_timeout_msecs",
       {{"sbt_grpc_client_timeout_msecs", "-1"}}},
      // The host program's own flag and a lower layer's debugging flag are
      // not settings: skipped as unknown names are.
      {"sbt_utils_test_uint64=-1,callback_muter_crash_on_spin_file_pattern=/",
       "",
       {{"sbt_utils_test_uint64", "0"},
        {"callback_muter_crash_on_spin_file_pattern", ""}}},
      // Blank and space-only items between a pair's two items are dropped.
      {"gflag-name=data_view, ,, \t ,gflag-value=dv3",
       "",
       {{"data_view", "dv3"}}},
      {"sbt_self_cert=MIIB", "", {{"sbt_self_cert", "MIIB"}}},
      {"gflag-name=sbt_cluster_cert,gflag-value=MIIB==\nEND",
       "",
       {{"sbt_cluster_cert", "MIIB==\nEND"}}},
  };
  for (const ParmsCase& c : kCases) {
    SCOPED_TRACE(c.parms);
    gflags::FlagSaver saver;
    EXPECT_EQ(ParseSbtParms(c.parms), c.expected_error);
    for (const auto& [name, value] : c.flags_after) {
      EXPECT_EQ(FlagValue(name), value) << name;
    }
  }
}

// Sets and unsets environment variables, restoring every one it touched.
// The environment is changed only while no other thread runs.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name,
                        old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class LoadGflagsFromEnvTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"log_level", "gflag-name", "gflag-value", "gflag_name", "gflag_value",
          "vips", "data_view", "mount_path"}) {
      env_.Unset(name);
    }
  }

  gflags::FlagSaver saver_;
  TraceFileForTest trace_;
  ScopedEnv env_;
};

TEST_F(LoadGflagsFromEnvTest, NothingSetChangesNothing) {
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  EXPECT_EQ(FLAGS_log_level, 1);
  EXPECT_EQ(trace_.Contents(), "");
}

TEST_F(LoadGflagsFromEnvTest, PairsAndFlagNamedVariables) {
  env_.Set("gflag-name", "data_view");
  env_.Set("gflag-value", "from_pair");
  env_.Set("gflag_name", "mount_path");
  env_.Set("gflag_value", "/from/second/pair");
  env_.Set("vips", "10.1.1.1");
  env_.Set("log_dir", "/tmp/sbt_logs");  // The logging library's flag.
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  EXPECT_EQ(FLAGS_data_view, "from_pair");
  EXPECT_EQ(FLAGS_mount_path, "/from/second/pair");
  EXPECT_EQ(FLAGS_vips, "10.1.1.1");
  EXPECT_EQ(FLAGS_log_dir, "/tmp/sbt_logs");
  const std::string text = trace_.Contents();
  for (const char* line : {" Setting gflag data_view=from_pair\n",
                           " Setting gflag mount_path=/from/second/pair\n",
                           " Setting gflag vips=10.1.1.1\n",
                           " Setting gflag log_dir=/tmp/sbt_logs\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST_F(LoadGflagsFromEnvTest, FlagNamedVariableWinsOverPair) {
  env_.Set("gflag-name", "data_view");
  env_.Set("gflag-value", "from_pair");
  env_.Set("data_view", "from_variable");
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  EXPECT_EQ(FLAGS_data_view, "from_variable");
}

TEST_F(LoadGflagsFromEnvTest, LogLevelAppliesFirst) {
  // With the trace level 0 from the environment, the information lines of
  // the same load are not written.
  env_.Set("log_level", "0");
  env_.Set("vips", "v");
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  EXPECT_EQ(FLAGS_log_level, 0);
  EXPECT_EQ(FLAGS_vips, "v");
  EXPECT_EQ(trace_.Contents(), "");
}

TEST_F(LoadGflagsFromEnvTest, InvalidLogLevel) {
  env_.Set("log_level", "word");
  EXPECT_EQ(LoadGflagsFromEnv(),
            "Parsing gflag log_level=word from env getting error: Invalid "
            "gflag value of type int32");
  EXPECT_EQ(FLAGS_log_level, 1);
}

TEST_F(LoadGflagsFromEnvTest, NameWithoutValueStopsTheLoad) {
  const struct {
    const char* name_var;
    const char* expected;
  } kCases[] = {
      {"gflag-name",
       "The gflag-name is set to data_view while gflag-value is not set"},
      {"gflag_name",
       "The gflag_name is set to data_view while gflag_value is not set"},
  };
  for (const auto& c : kCases) {
    ScopedEnv env;
    env.Set(c.name_var, "data_view");
    env.Set("vips", "not_reached");
    EXPECT_EQ(LoadGflagsFromEnv(), c.expected);
    EXPECT_EQ(FLAGS_vips, "");
  }
}

TEST_F(LoadGflagsFromEnvTest, UnknownOrLonelyPairItemsAreIgnored) {
  env_.Set("gflag-name", "no_such_flag");
  env_.Set("gflag-value", "1");
  env_.Set("gflag_value", "lonely value");
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  EXPECT_EQ(trace_.Contents(), "");
}

TEST_F(LoadGflagsFromEnvTest, ValuesGflagsRefusesAreReported) {
  {
    ScopedEnv env;
    env.Set("sbt_grpc_client_timeout_msecs", "-0x10");
    EXPECT_EQ(LoadGflagsFromEnv(),
              "Invalid value -0x10 for the gflag sbt_grpc_client_timeout_msecs");
    EXPECT_EQ(FLAGS_sbt_grpc_client_timeout_msecs, -1);
  }
  {
    // The pair's value is not validated first; gflags refuses it.
    ScopedEnv env;
    env.Set("gflag-name", "sbt_grpc_client_timeout_msecs");
    env.Set("gflag-value", "abc");
    EXPECT_EQ(LoadGflagsFromEnv(),
              "Invalid value abc for the gflag sbt_grpc_client_timeout_msecs");
    EXPECT_EQ(FLAGS_sbt_grpc_client_timeout_msecs, -1);
  }
  {
    // Step 1 passes "010" (octal 8), gflags would read ten: the flag stays
    // as it was and the flag-named pass reports it.
    ScopedEnv env;
    env.Set("log_level", "010");
    EXPECT_EQ(LoadGflagsFromEnv(), "Invalid value 010 for the gflag log_level");
    EXPECT_EQ(FLAGS_log_level, 1);
  }
}

TEST_F(LoadGflagsFromEnvTest, SecretValuesStayOutOfTheTrace) {
  env_.Set("sbt_self_cert_priv_key_encrypted", "SECRET-KEY-BYTES");
  env_.Set("gflag-name", "sbt_cluster_cert");
  env_.Set("gflag-value", "SECRET-CERT-BYTES");
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  EXPECT_EQ(FLAGS_sbt_self_cert_priv_key_encrypted, "SECRET-KEY-BYTES");
  EXPECT_EQ(FLAGS_sbt_cluster_cert, "SECRET-CERT-BYTES");
  const std::string text = trace_.Contents();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find(" Setting gflag sbt_cluster_cert=<redacted>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(" Setting gflag sbt_self_cert_priv_key_encrypted=<redacted>\n"),
      std::string::npos)
      << text;
}

// The four routes by which outside input names a flag.
struct Route {
  const char* name;
  bool takes_nul;  // An environment variable's name or value cannot hold NUL.
  std::function<std::string(const std::string&, const std::string&)> load;
};

const Route kRoutes[] = {
    {"parameter item", true,
     [](const std::string& name, const std::string& value) {
       return ParseSbtParms(name + "=" + value);
     }},
    {"parameter pair", true,
     [](const std::string& name, const std::string& value) {
       return ParseSbtParms("gflag-name=" + name + ",gflag-value=" + value);
     }},
    {"variable named like the flag", false,
     [](const std::string& name, const std::string& value) {
       ScopedEnv env;
       env.Set(name, value);
       return LoadGflagsFromEnv();
     }},
    {"variable pair", false,
     [](const std::string& name, const std::string& value) {
       ScopedEnv env;
       env.Set("gflag_name", name);
       env.Set("gflag_value", value);
       return LoadGflagsFromEnv();
     }},
};

// Only the flags on the allow list are set; every other flag, in any
// spelling, is skipped on every route as an unknown name is (nothing set,
// the result empty) with one "Ignoring gflag" trace line, and a name
// holding a NUL or unknown to gflags writes nothing at all. The refused
// values would run a command at the next error line (the mail flags), load
// a library, send the trace into another descriptor, change a buffer size
// every layer relies on, or change sbt_num_rpc_retries (gflags reads the
// file, or FLAGS_sbt_num_rpc_retries).
TEST_F(LoadGflagsFromEnvTest, OnlyHostSettableFlagsAreReached) {
  TempDirForTest dir;
  const std::string flagfile =
      dir.WriteFile("flags", "--sbt_num_rpc_retries=77\n");
  const std::string marker = dir.Path("mailer_ran");
  env_.Set("FLAGS_sbt_num_rpc_retries", "77");
  const struct {
    std::string name;
    std::string value;
    const char* flag;  // The flag to check; null for an unknown name.
    bool settable;
  } kCases[] = {
      {"data_view", "dv1", "data_view", true},
      {"sbt-max-pending-reads", "7", "sbt_max_pending_reads", true},
      {"zero_copy_buffer_page_size", "8192", "zero_copy_buffer_page_size",
       false},
      {"minloglevel", "2", "minloglevel", true},
      {"log_dir", dir.path(), "log_dir", true},
      {"logmailer", "touch " + marker, "logmailer", false},
      {"alsologtoemail", "root@localhost", "alsologtoemail", false},
      {"logemaillevel", "0", "logemaillevel", false},
      {"logtostderr", "1", "logtostderr", false},
      {"libssl_path", flagfile, "libssl_path", false},
      {"libssl_non_fips_path", flagfile, "libssl_non_fips_path", false},
      {"sbt_trace_file_fd", "2", "sbt_trace_file_fd", false},
      {"sbt-trace-file-fd", "2", "sbt_trace_file_fd", false},
      {std::string("sbt_trace_file_fd\0x", 19), "2", "sbt_trace_file_fd",
       false},
      {std::string("data_view\0", 10), "dv2", "data_view", false},
      {"flagfile", flagfile, "flagfile", false},
      {"fromenv", "sbt_num_rpc_retries", "fromenv", false},
      {"tryfromenv", "sbt_num_rpc_retries", "tryfromenv", false},
      {"undefok", "sbt_num_rpc_retries", "undefok", false},
      {"no_such_flag", "1", nullptr, false},
  };
  for (const auto& c : kCases) {
    for (const Route& route : kRoutes) {
      const bool has_nul = c.name.find('\0') != std::string::npos;
      if (has_nul && !route.takes_nul) continue;
      // gflags finds "-" as "_", but the environment is looked up by each
      // flag's own name: a variable spelled with "-" reaches nothing.
      const bool found =
          c.flag != nullptr && !has_nul &&
          !(route.name == std::string("variable named like the flag") &&
            c.name.find('-') != std::string::npos);
      const bool reached = c.settable && found;
      SCOPED_TRACE(c.name.c_str() + std::string(" by ") + route.name);
      gflags::FlagSaver saver;
      const size_t trace_before = trace_.Contents().size();
      const std::string before = c.flag ? FlagValue(c.flag) : "";
      EXPECT_EQ(route.load(c.name, c.value), "");
      if (c.flag != nullptr) {
        EXPECT_EQ(FlagValue(c.flag), reached ? c.value : before);
      }
      EXPECT_EQ(FLAGS_sbt_num_rpc_retries, 10);
      EXPECT_EQ(FLAGS_sbt_trace_file_fd, trace_.fd());
      const std::string traced = trace_.Contents().substr(trace_before);
      if (reached && route.name[0] == 'v') {
        EXPECT_NE(traced.find(" Setting gflag " + std::string(c.flag) + "=" +
                              c.value + "\n"),
                  std::string::npos)
            << traced;
      } else if (found && !reached) {
        EXPECT_THAT(traced, testing::MatchesRegex(
                                "[^\n]* I[^\n]* Ignoring gflag " +
                                std::string(c.flag) +
                                ": not a setting of the SBT library\n"));
      } else {
        EXPECT_EQ(traced, "");
      }
    }
  }
  LOG(ERROR) << "An error line, which would have run the mailer.";
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// No returned text and no trace line holds any part of a secret value,
// however the secret flag is spelled and wherever a "," cuts its value.
TEST_F(LoadGflagsFromEnvTest, SecretsNeverShow) {
  const struct {
    const char* parms;
    const char* expected;
  } kCases[] = {
      {"sbt-self-cert=SECRET1,SECRET2", "The format of the parm at position 2 is invalid"},
      {"vips=a,SECRET1 ,sbt_cluster_cert=SECRET2",
       "The format of the parm at position 2 is invalid"},
      {"gflag_name=sbt-self-cert-priv-key-encrypted,gflag_value=SECRET1,SECRET2",
       "The format of the parm at position 3 is invalid"},
      {"GFLAG-NAME=sbt_self_cert,gflag-value", "The format of the parm at position 2 is invalid"},
      {"sbt_self_cert=SECRET1,=SECRET2", "The format of the parm at position 2 is invalid"},
      {"cert_priv_key_encryption_key=SECRET1,x,log_level=2", "The format of the parm at position 2 is invalid"},
      // Without a secret flag the item itself is shown.
      {"vips=a,bogus", "The format of the parm bogus is invalid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.parms);
    gflags::FlagSaver saver;
    const std::string error = ParseSbtParms(c.parms);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(error.find("SECRET"), std::string::npos);
  }

  env_.Set("gflag-name", "sbt-cluster-cert");
  env_.Set("gflag-value", "SECRET3\nforged line");
  env_.Set("sbt_self_cert", "SECRET4");
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  EXPECT_EQ(FLAGS_sbt_cluster_cert, "SECRET3\nforged line");
  const std::string text = trace_.Contents();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("forged"), std::string::npos) << text;
  EXPECT_NE(text.find(" Setting gflag sbt_cluster_cert=<redacted>\n"),
            std::string::npos)
      << text;
}

// A value that breaks a line in the trace is escaped, so it cannot forge
// lines of its own.
TEST_F(LoadGflagsFromEnvTest, ValuesCannotForgeTraceLines) {
  env_.Set("vips", "1.1.1.1\nx.cc:1 E0101 00:00:00.000000 1 forged");
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  const std::string text = trace_.Contents();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(" Setting gflag vips=1.1.1.1\\nx.cc:1"),
            std::string::npos)
      << text;
}

// Values out of a numeric flag's range are refused on every route with the
// loaders' usual texts, and the flag keeps its value.
TEST_F(LoadGflagsFromEnvTest, OutOfRangeValuesAreRefused) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    gflags::FlagSaver saver;
    EXPECT_EQ(route.load("sbt_max_write_size", "0"),
              "Invalid value 0 for the gflag sbt_max_write_size");
    EXPECT_EQ(FLAGS_sbt_max_write_size, 4194304);
    EXPECT_EQ(route.load("sbt-max-pending-reads", "-1"),
              route.takes_nul || route.name == std::string("variable pair")
                  ? "Invalid value -1 for the gflag sbt_max_pending_reads"
                  : "");
    EXPECT_EQ(FLAGS_sbt_max_pending_reads, 20);
  }
}

// A value of `info`'s type that differs from its current value.
std::string OtherValue(const gflags::CommandLineFlagInfo& info) {
  if (info.type == "bool") {
    return info.current_value == "true" ? "false" : "true";
  }
  if (info.type == "string") {
    return testing::TempDir() + "other_" + info.name;
  }
  if (info.type == "double") return "1.5";
  // Integers: one more, which every numeric setting on the list accepts
  // from its default.
  return std::to_string(std::stoll(info.current_value) + 1);
}

// Walks every flag registered in the process (every layer's, the logging
// library's, gflags' own, this test's) through the four routes: a flag on
// the allow list takes the value; every other flag keeps its value, the
// load succeeds, and one "Ignoring gflag" trace line says why.
TEST_F(LoadGflagsFromEnvTest, EveryRegisteredFlagIsSetOnlyWhenAllowed) {
  LinkEveryLayersFlags();
  const std::vector<std::string> names = HostSettableGflagNames();
  const std::set<std::string> allowed(names.begin(), names.end());
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  size_t allowed_seen = 0;
  for (const gflags::CommandLineFlagInfo& info : flags) {
    const bool on_list = allowed.count(info.name) > 0;
    allowed_seen += on_list;
    const std::string value = OtherValue(info);
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(info.name + "=" + value + " by " + route.name);
      gflags::FlagSaver saver;
      const size_t trace_before = trace_.Contents().size();
      EXPECT_EQ(route.load(info.name, value), "");
      const std::string traced = trace_.Contents().substr(trace_before);
      if (on_list) {
        EXPECT_EQ(FlagValue(info.name.c_str()), value);
      } else {
        EXPECT_EQ(FlagValue(info.name.c_str()), info.current_value);
        EXPECT_THAT(traced, testing::MatchesRegex(
                                "[^\n]* I[^\n]* Ignoring gflag " + info.name +
                                ": not a setting of the SBT library\n"));
      }
    }
  }
  EXPECT_EQ(allowed_seen, names.size());
}

// The parameter text as trace lines and error texts show it: from the value
// of the first entry that sets a secret flag on, everything is hidden. The
// entries are read as the parser reads them: blank and space-only items
// between a pair's two items are dropped, keys match in any case, "-" and
// "_" spell the same flag.
TEST(UtilsTest, RedactSbtParms) {
  struct Case {
    const char* parms;
    const char* shown;
  };
  const Case kCases[] = {
      {"", ""},
      {"vips=1.2.3.4:5.6.7.8, mount_path=h:/v",
       "vips=1.2.3.4:5.6.7.8, mount_path=h:/v"},
      // A comma inside the value would otherwise show its tail as further
      // items.
      {"vips=1.2.3.4,sbt_self_cert=MIIB,xyz==,mount_path=h:/v",
       "vips=1.2.3.4,sbt_self_cert=<redacted>"},
      {" sbt_cluster_cert = abc", " sbt_cluster_cert =<redacted>"},
      {"sbt-self-cert-priv-key-encrypted=abc",
       "sbt-self-cert-priv-key-encrypted=<redacted>"},
      {"cert-priv-key-encryption-key=KEY", "cert-priv-key-encryption-key=<redacted>"},
      {"gflag-name=sbt_self_cert,gflag-value=MIIB==,vips=1",
       "gflag-name=sbt_self_cert,gflag-value=<redacted>"},
      {"GFLAG_NAME=cert_priv_key_encryption_key, gflag_value=KEY",
       "GFLAG_NAME=cert_priv_key_encryption_key, gflag_value=<redacted>"},
      // Blank and space-only items between the pair's items.
      {"gflag-name=cert_priv_key_encryption_key,,gflag-value=KEY",
       "gflag-name=cert_priv_key_encryption_key,,gflag-value=<redacted>"},
      {"gflag_name=cert-priv-key-encryption-key, ,\t, gflag_value = KEY,x=1",
       "gflag_name=cert-priv-key-encryption-key, ,\t, gflag_value =<redacted>"},
      {"Gflag-Name=sbt-cluster-cert ,  ,,GFLAG-VALUE=CERT",
       "Gflag-Name=sbt-cluster-cert ,  ,,GFLAG-VALUE=<redacted>"},
      {",, gflag-name=sbt_self_cert,,,gflag-value=MIIB,",
       ",, gflag-name=sbt_self_cert,,,gflag-value=<redacted>"},
      // The parser refuses these; what follows the secret's name is hidden
      // all the same.
      {"gflag-name=sbt_self_cert,,MIIB==", "gflag-name=sbt_self_cert,,<redacted>"},
      {"gflag-name=sbt_self_cert, ,gflag_value=MIIB",
       "gflag-name=sbt_self_cert, ,<redacted>"},
      {"gflag-name=sbt_self_cert,MIIB==", "gflag-name=sbt_self_cert,<redacted>"},
      {"bogus,,sbt_self_cert=MIIB", "bogus,,sbt_self_cert=<redacted>"},
      {"gflag-name=vips,vips=1,sbt_self_cert=MIIB",
       "gflag-name=vips,vips=1,sbt_self_cert=<redacted>"},
      {"gflag-name=vips,sbt_self_cert=MIIB",
       "gflag-name=vips,sbt_self_cert=<redacted>"},
      {"gflag_name=vips,gflag-name=sbt_self_cert,gflag-value=MIIB",
       "gflag_name=vips,gflag-name=sbt_self_cert,gflag-value=<redacted>"},
      // Not secret: the pair's name item, a pair of another flag, a name
      // without a value.
      {"gflag-name=sbt_num_rpc_retries,gflag-value=3",
       "gflag-name=sbt_num_rpc_retries,gflag-value=3"},
      {"gflag-name=sbt_num_rpc_retries,,gflag-value=3",
       "gflag-name=sbt_num_rpc_retries,,gflag-value=3"},
      {"gflag-name=sbt_self_cert", "gflag-name=sbt_self_cert"},
      {"sbt_self_cert", "sbt_self_cert"},
      {"sbt_self_certx=1,gflag-name=vips,gflag-value=sbt_self_cert",
       "sbt_self_certx=1,gflag-name=vips,gflag-value=sbt_self_cert"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactSbtParms(c.parms), c.shown) << c.parms;
  }
}

// Whatever the parser applies to a secret flag, redaction hides: the
// secret's value never shows in the shown text.
TEST(UtilsTest, RedactionHidesEverySecretTheParserApplies) {
  const char* const kParms[] = {
      "gflag-name=cert_priv_key_encryption_key,,gflag-value=SECRETKEY",
      "gflag_name=cert-priv-key-encryption-key, , gflag_value=SECRETKEY",
      "GFLAG-NAME=sbt_cluster_cert,\t,Gflag-Value=SECRETKEY,vips=v",
      " , sbt-self-cert = SECRETKEY , vips=v",
  };
  for (const char* parms : kParms) {
    SCOPED_TRACE(parms);
    gflags::FlagSaver saver;
    ASSERT_EQ(ParseSbtParms(parms), "");
    bool applied = false;
    for (const char* name : {"cert_priv_key_encryption_key", "sbt_cluster_cert",
                             "sbt_self_cert"}) {
      applied |= FlagValue(name) == "SECRETKEY";
    }
    EXPECT_TRUE(applied);
    EXPECT_EQ(RedactSbtParms(parms).find("SECRETKEY"), std::string::npos)
        << RedactSbtParms(parms);
  }
}

TEST(UtilsTest, ResetRestoresEveryDefault) {
  gflags::FlagSaver saver;
  ASSERT_EQ(ParseSbtParms("vips=a,mount_path=/m,log_level=3,sbt_use_grpc=no,"
                          "sbt_config_file=/x"),
            "");
  // The host program's own flag, set by the host.
  ASSERT_FALSE(
      gflags::SetCommandLineOption("sbt_utils_test_uint64", "7").empty());
  FLAGS_sbt_trace_file_fd = 5;  // Written directly, as session code does.
  FLAGS_minloglevel = 3;        // Raised by the library's first sbtinit.
  ResetGflagsToDefault();

  EXPECT_EQ(FLAGS_sbt_trace_file_fd, -1);
  EXPECT_EQ(FLAGS_log_level, 1);
  EXPECT_EQ(FLAGS_minloglevel, 0);
  EXPECT_EQ(FLAGS_sbt_config_file, "/opt/talvenor_sbt/config/sbt_config.cfg");
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  for (const gflags::CommandLineFlagInfo& info : flags) {
    EXPECT_EQ(info.current_value, info.default_value) << info.name;
  }
}

TEST(UtilsTest, ConcurrentSessionsApplyWholeParameterStrings) {
  // Writers set two flags per string; a reader holding the write lock must
  // always see both from the same string (or both reset).
  gflags::FlagSaver saver;
  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &running] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = StringPrintf("%d_%d", w, i);
        EXPECT_EQ(ParseSbtParms("data_view=dv" + tag + ",mount_path=/m" + tag),
                  "");
        if (i % 50 == 0) ResetGflagsToDefault();
      }
      running.fetch_sub(1);
    });
  }
  int checks = 0;
  while (running.load() > 0 || checks == 0) {
    std::lock_guard<std::mutex> lock(GflagsWriteMutex());
    const std::string data_view = FLAGS_data_view;
    const std::string mount_path = FLAGS_mount_path;
    if (data_view.empty()) {
      EXPECT_EQ(mount_path, "");
    } else {
      EXPECT_EQ("/m" + data_view.substr(2), mount_path);
    }
    ++checks;
  }
  for (std::thread& thread : threads) thread.join();
}

class ReadSbtCertificateProtoTest : public testing::Test {
 protected:
  std::string MakeFifo(const std::string& name) {
    const std::string path = dir_.Path(name);
    PCHECK(mkfifo(path.c_str(), 0644) == 0) << path;
    return path;
  }

  TempDirForTest dir_;
};

TEST_F(ReadSbtCertificateProtoTest, RefusesWhatGivesNoConnection) {
  const std::pair<const char*, std::string> cases[] = {
      {"missing", dir_.Path("absent.cert")},
      {"directory", dir_.path()},
      {"garbage",
       dir_.WriteFile("garbage.cert", "-----BEGIN CERTIFICATE-----\n")},
      {"unknown field",
       dir_.WriteFile("unknown.cert",
                      "connection_config_vec { cluster_cert: \"c\" port: 1 }")},
      {"empty", dir_.WriteFile("empty.cert", "")},
      {"oversized",
       dir_.WriteFile("big.cert", "connection_config_vec { cluster_cert: \"" +
                                      std::string(kMaxLibraryFileBytes, 'c') +
                                      "\" }\n")},
      {"procfs, reads as text that is not a record", "/proc/self/status"},
      {"comment only", dir_.WriteFile("comment.cert", "# no entries yet\n")},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"fifo", MakeFifo("fifo.cert")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    SbtCertificateProto proto;
    EXPECT_FALSE(ReadSbtCertificateProto(&proto, c.second));
  }
}

TEST_F(ReadSbtCertificateProtoTest, LogsWhyAFileCannotBeRead) {
  const std::string missing = dir_.Path("absent.cert");
  const std::string fifo = MakeFifo("fifo.cert");
  ScopedLogCapture log;
  SbtCertificateProto proto;
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, missing));
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, fifo));
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Certificate file " + missing + " does not exist"),
            1);
  EXPECT_EQ(
      log.Count(google::GLOG_ERROR, "Failed to read from file " + fifo +
                                        " with error: Not a regular file"),
      1);
}

TEST_F(ReadSbtCertificateProtoTest, SizeLimitsAreLogged) {
  const std::string empty = dir_.WriteFile("empty.cert", "");
  const std::string big = dir_.WriteFile(
      "big.cert", std::string(kMaxLibraryFileBytes + 1, '#'));
  // Just under the limit is read whole.
  const std::string entry = "connection_config_vec { cluster_cert: \"c\" }\n";
  const std::string fits = dir_.WriteFile(
      "fits.cert", entry + "#" +
                       std::string(kMaxLibraryFileBytes - entry.size() - 2,
                                   ' ') +
                       "\n");
  ScopedLogCapture log;
  SbtCertificateProto proto;
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, empty));
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, big));
  EXPECT_TRUE(ReadSbtCertificateProto(&proto, fits));
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Failed to read from file " + empty +
                                              " with error: File is empty"),
            1);
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Failed to read from file " + big +
                          " with error: File too large (more than 1048576 "
                          "bytes)"),
            1);

  // A path from outside cannot forge log lines.
  const std::string odd = dir_.Path("no\nsuch.cert");
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, odd));
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Certificate file " + dir_.Path("no") +
                                              "\\nsuch.cert does not exist"),
            1);
}

TEST_F(ReadSbtCertificateProtoTest, AbsentFieldsReadAsDefaults) {
  const std::string path = dir_.WriteFile("two.cert", R"(
connection_config_vec {
  cluster_cert: "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
}
connection_config_vec {
  cluster_cert: "second"
  grpc_server_common_name: ""
  cluster_id: 42
}
)");
  SbtCertificateProto proto;
  proto.add_connection_config_vec()->set_tenant_id("stale");
  ASSERT_TRUE(ReadSbtCertificateProto(&proto, path));
  ASSERT_EQ(proto.connection_config_vec_size(), 2);

  const SbtCertificateProto_ConnectionConfig& first =
      proto.connection_config_vec(0);
  EXPECT_EQ(first.cluster_cert(),
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(first.self_cert(), "");
  EXPECT_EQ(first.self_cert_priv_key_encrypted(), "");
  EXPECT_EQ(first.tenant_id(), "");
  EXPECT_EQ(first.cluster_id(), -1);
  EXPECT_EQ(first.grpc_server_common_name(), "Talvenor Inc Server");
  EXPECT_FALSE(first.has_grpc_server_common_name());

  // Set to empty, the name reads empty: the accessor then takes its flag.
  const SbtCertificateProto_ConnectionConfig& second =
      proto.connection_config_vec(1);
  EXPECT_EQ(second.cluster_cert(), "second");
  EXPECT_TRUE(second.has_grpc_server_common_name());
  EXPECT_EQ(second.grpc_server_common_name(), "");
  EXPECT_EQ(second.cluster_id(), 42);
}

TEST_F(ReadSbtCertificateProtoTest, EscapedBytesRoundTrip) {
  std::string key;
  for (int i = 0; i < 256; ++i) key.push_back(static_cast<char>(i));
  SbtCertificateProto written;
  SbtCertificateProto_ConnectionConfig* entry =
      written.add_connection_config_vec();
  entry->set_self_cert_priv_key_encrypted(key + key);
  entry->set_self_cert("chain \"quoted\" \\ back");
  ZeroCopyBuffer text;
  ASSERT_TRUE(PrintTextProto(written, &text));
  const std::string printed = dir_.WriteFile(
      "printed.cert", text.MakeAccessor()->FetchString(text.size()));

  SbtCertificateProto read;
  ASSERT_TRUE(ReadSbtCertificateProto(&read, printed));
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(read, written));

  // Escapes as a person writes them: octal, hexadecimal, quote, backslash.
  ASSERT_TRUE(ReadSbtCertificateProto(
      &read, dir_.WriteFile("typed.cert",
                            "connection_config_vec {\n"
                            "  self_cert_priv_key_encrypted: "
                            "\"\\000\\001\\377\\x7f\\\"\\\\\\n\"\n"
                            "}\n")));
  EXPECT_EQ(read.connection_config_vec(0).self_cert_priv_key_encrypted(),
            std::string("\0\1\377\x7f\"\\\n", 7));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

TEST(FromBridgeToSbtErrorTest, MapsTheFirstEighteenTypes) {
  using B = bridge::ErrorProto;
  const struct {
    B::Type from;
    ErrorProto::Type to;
  } table[] = {
      {B::kNoError, ErrorProto::kNoError},
      {B::kTransportError, ErrorProto::kRetry},
      {B::kTimeout, ErrorProto::kRetry},
      {B::kStale, ErrorProto::kRetry},
      {B::kNonExistent, ErrorProto::kNotFound},
      {B::kRetry, ErrorProto::kRetry},
      {B::kNotLeader, ErrorProto::kRetry},
      {B::kBusy, ErrorProto::kRetry},
      {B::kCASError, ErrorProto::kRetry},
      {B::kAlreadyExists, ErrorProto::kExists},
      {B::kInvalid, ErrorProto::kInvalid},
      {B::kPermissionDenied, ErrorProto::kAccessDenied},
      {B::kNeedFixing, ErrorProto::kRetry},
      {B::kQuotaExceeded, ErrorProto::kIOError},
      {B::kOutOfSpace, ErrorProto::kIOError},
      {B::kNotDirectory, ErrorProto::kIOError},
      {B::kIsDirectory, ErrorProto::kIOError},
      {B::kNameTooLong, ErrorProto::kIOError},
  };
  ASSERT_EQ(std::size(table), 18u);
  for (size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(static_cast<size_t>(table[i].from), i);
    EXPECT_EQ(FromBridgeToSbtError(table[i].from), table[i].to)
        << B::Type_Name(table[i].from);
  }
}

TEST(FromBridgeToSbtErrorTest, EveryOtherNumberIsUnknownError) {
  // 18 (kNotEmpty) up to 104 (kPasswordExpired), then numbers outside the
  // enum on both sides.
  for (int type = 18; type <= 104; ++type) {
    EXPECT_EQ(FromBridgeToSbtError(static_cast<bridge::ErrorProto::Type>(type)),
              ErrorProto::kUnknownError)
        << type;
  }
  for (int type : {-1, -18, 105, 200, 1 << 30}) {
    EXPECT_EQ(FromBridgeToSbtError(static_cast<bridge::ErrorProto::Type>(type)),
              ErrorProto::kUnknownError)
        << type;
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
