// Flags set from the environment, and the allow list of host settings on
// every route by which outside input names a flag (parameter items and
// pairs, variables named like a flag and variable pairs).

#include "plugins/sbt/setting_loaders.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flag_value_for_test.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/linked_flags_for_test.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/trace_file_for_test.h"

// A flag of the host program's own (this test is the host), of a type the
// library does not define: never the host's setting through the loaders.
DEFINE_uint64(sbt_utils_test_uint64, 0, "Test flag of type uint64.");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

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

// An unknown name is ignored with the one line that names it; a value
// without its name is ignored without a word.
TEST_F(LoadGflagsFromEnvTest, UnknownOrLonelyPairItemsAreIgnored) {
  env_.Set("gflag-name", "no_such_flag");
  env_.Set("gflag-value", "1");
  env_.Set("gflag_value", "lonely value");
  EXPECT_EQ(LoadGflagsFromEnv(), "");
  const std::string text = trace_.Contents();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_THAT(text, testing::EndsWith(
                        " Ignoring gflag no_such_flag: not a setting of the "
                        "SBT library\n"));
}

// A variable that looks like a setting and is none (a misspelling, other
// case) is named, its value never shown, also when the load then fails;
// the variables the library reads itself and ordinary ones are not.
TEST_F(LoadGflagsFromEnvTest, LookalikeVariablesAreNamedWithoutTheirValues) {
  env_.Set("sbt_certificate_fle", "/SECRET/path");
  env_.Set("VIPS", "SECRET-ADDRESS");
  env_.Set("mount-path", "SECRET:/view");
  env_.Set("SBT_CONFIG", "/nonexistent/sbt_config.cfg");
  env_.Set("ORACLE_HOME", "/u01/app/oracle");
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused load" : "load");
    ScopedEnv env;
    if (refused) env.Set("gflag-name", "vips");
    const size_t trace_before = trace_.Contents().size();
    EXPECT_EQ(LoadGflagsFromEnv().empty(), !refused);
    const std::string traced = trace_.Contents().substr(trace_before);
    for (const char* name : {"sbt_certificate_fle", "VIPS", "mount-path"}) {
      EXPECT_THAT(traced, testing::HasSubstr(
                              std::string(" Ignoring environment variable ") +
                              name +
                              "=<redacted>: not a setting of the SBT "
                              "library\n"));
    }
    EXPECT_THAT(traced, testing::Not(testing::HasSubstr("SECRET")));
    EXPECT_THAT(traced, testing::Not(testing::HasSubstr("SBT_CONFIG")));
    EXPECT_THAT(traced, testing::Not(testing::HasSubstr("ORACLE_HOME")));
    EXPECT_EQ(FLAGS_vips, "");
  }
}

// A host that emptied its environment (clearenv leaves no table at all)
// loads nothing and is told nothing.
TEST_F(LoadGflagsFromEnvTest, EmptiedEnvironmentLoadsNothing) {
  std::vector<std::string> saved;
  for (char** entry = environ; entry != nullptr && *entry != nullptr;
       ++entry) {
    saved.push_back(*entry);
  }
  ASSERT_EQ(clearenv(), 0);
  const std::string loaded = LoadGflagsFromEnv();
  std::vector<std::string> ignored;
  const std::string listed = LoadGflagsFromEnv(&ignored);
  for (const std::string& entry : saved) {
    const size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  EXPECT_EQ(loaded, "");
  EXPECT_EQ(listed, "");
  EXPECT_THAT(ignored, testing::IsEmpty());
  EXPECT_EQ(trace_.Contents(), "");
}

TEST_F(LoadGflagsFromEnvTest, ValuesGflagsRefusesAreReported) {
  const struct {
    std::vector<std::pair<const char*, const char*>> env;
    const char* report;
    const int32_t* flag;
    int32_t flag_value;  // the flag keeps the value it had
  } kCases[] = {
      {{{"sbt_grpc_client_timeout_msecs", "-0x10"}},
       "Invalid value -0x10 for the gflag sbt_grpc_client_timeout_msecs",
       &FLAGS_sbt_grpc_client_timeout_msecs,
       -1},
      // The pair's value is not validated first; gflags refuses it.
      {{{"gflag-name", "sbt_grpc_client_timeout_msecs"},
        {"gflag-value", "abc"}},
       "Invalid value abc for the gflag sbt_grpc_client_timeout_msecs",
       &FLAGS_sbt_grpc_client_timeout_msecs,
       -1},
      // Step 1 passes "010" (octal 8), gflags would read ten: the flag stays
      // as it was and the flag-named pass reports it.
      {{{"log_level", "010"}},
       "Invalid value 010 for the gflag log_level",
       &FLAGS_log_level,
       1},
  };
  for (const auto& c : kCases) {
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    EXPECT_EQ(LoadGflagsFromEnv(), c.report);
    EXPECT_EQ(*c.flag, c.flag_value) << c.report;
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
// the result empty) with one "Ignoring gflag" trace line. A name holding a
// NUL or unknown to gflags gets that line too, naming it as given (control
// characters escaped), on every route that names a flag; a variable named
// like no flag is never looked at. The refused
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
      } else if (!found && c.name.find('-') != std::string::npos &&
                 route.name == std::string("variable named like the flag")) {
        // A setting's name with "-" for "_" looks like a setting: named,
        // its value hidden.
        EXPECT_THAT(traced, testing::MatchesRegex(
                                "[^\n]* I[^\n]* Ignoring environment variable " +
                                c.name +
                                "=<redacted>: not a setting of the SBT "
                                "library\n"));
      } else if (!found &&
                 route.name != std::string("variable named like the flag")) {
        EXPECT_EQ(std::count(traced.begin(), traced.end(), '\n'), 1) << traced;
        EXPECT_THAT(
            traced,
            testing::EndsWith(" Ignoring gflag " + EscapeControlCharacters(c.name) +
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
      {"CERT_PRIV_KEY_ENCRYPTION_KEY=SECRET1,SECRET2",
       "The format of the parm at position 2 is invalid"},
      // Without a secret flag, an item that may be a value (a misspelled
      // secret's) is told by its position too; a flag's name is shown.
      {"vips=a,bogus", "The format of the parm at position 2 is invalid"},
      {"vips=a,mount_path", "The format of the parm mount_path is invalid"},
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
  EXPECT_NE(text.find(" Setting gflag vips=1.1.1.1\\x0ax.cc:1"),
            std::string::npos)
      << text;
}

// Values out of a numeric flag's range are refused on every route with a
// text that names the range, and the flag keeps its value.
TEST_F(LoadGflagsFromEnvTest, OutOfRangeValuesAreRefused) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    gflags::FlagSaver saver;
    EXPECT_EQ(route.load("sbt_max_write_size", "0"),
              "sbt_max_write_size=0 is out of range 1 to 33554432");
    EXPECT_EQ(FLAGS_sbt_max_write_size, 4194304);
    EXPECT_EQ(route.load("sbt-max-pending-reads", "-1"),
              route.takes_nul || route.name == std::string("variable pair")
                  ? "sbt_max_pending_reads=-1 is out of range 1 to 256"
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

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
