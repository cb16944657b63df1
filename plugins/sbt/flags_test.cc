#include "plugins/sbt/flags.h"

#include <string.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "plugins/sbt/linked_flags_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

struct FlagCase {
  const char* name;
  const char* type;
  const char* default_value;
  const char* help;
};

// The library's flags are an external interface: hosts and administrators
// set them by name, so every name, type, default and help text is checked.
constexpr FlagCase kFlags[] = {
    {"sbt_quorvel_server_port", "int32", "21000",
     "Port on which quorvel grpc server will be listening."},
    {"sbt_server_port", "int32", "11113",
     "Port on which remote grpc server will be listening."},
    {"sbt_secure_server_port", "int32", "11117",
     "Port on which remote secure grpc server will be listening."},
    {"sbt_sunrpc_server_port", "int32", "11111",
     "Port on which remote sunrpc server will be listening."},
    {"sbt_use_grpc", "bool", "true",
     "If true, grpc transport will be used instead of sunrpc."},
    {"sbt_max_write_size", "int32", "4194304",
     "Max size of buffer that will be sent over RPC."},
    {"log_level", "int32", "1", "The sbt log level, default is SBT_INFO"},
    {"sbt_max_pending_writes", "int32", "40",
     "Maximum number of pending writes rpcs allowed on remote bridge."},
    {"sbt_num_quorvel_job_retries", "int32", "30",
     "Maximum number of retries to start the Quorvel job."},
    {"sbt_num_rpc_retries", "int32", "10",
     "Maximum number of retries for grpc in case of errors."},
    {"sbt_lookup_retries", "int32", "0",
     "Maximum number of retries for lookup grpc."},
    {"sbt_dump_memory_usage", "bool", "false",
     "If true, then dumps memory usage of sbt process."},
    {"disable_source_side_dedup", "bool", "false",
     "If true, then disable source side dedup."},
    {"sbt_max_read_size_bytes", "int32", "1048576",
     "Max size of data in bytes to read in one RPC call."},
    {"sbt_max_pending_reads", "int32", "20",
     "Maximum number of pending read RPCs allowed on remote bridge."},
    {"sbt_use_catalog_view", "bool", "false",
     "If true, then catalog view will be used."},
    {"sbt_use_ipv6", "bool", "false", "If true, then ipv6 will be used."},
    {"enable_sbt_list", "bool", "false",
     "If true, then the metadata for sbt_list will be saved.To be deprecated"},
    {"sbt_disable_externally_triggered_backup", "bool", "false",
     "If true, the data will be written to live view instead ofsnapshot. "
     "This flag is for test purpose."},
    {"sbt_metadata_dir", "string", ".sbt_metadata_dir",
     "Metadata directory for backup piece db map"},
    {"sbt_metadata_dir_for_et", "string", ".sbt_metadata_dir_for_et",
     "Metadata directory created by externally triggeredbackup job for "
     "backup piece db map"},
    {"sbt_marker_my_catalog_view_is_dir", "string",
     ".sbt_marker_my_catalog_view_is_dir",
     "A directory in the data view to facilitate locking in thereferred "
     "catalog view with this data view"},
    {"sbt_config_file", "string", "/opt/talvenor_sbt/config/sbt_config.cfg",
     "Sbt configuration file."},
    {"sbt_certificate_file", "string", "", "Sbt certificate file."},
    {"sbt_cluster_cert", "string", "", "Sbt cluster certificate."},
    {"sbt_self_cert_priv_key_encrypted", "string", "",
     "Sbt self encrypted certificate."},
    {"sbt_self_cert", "string", "", "Sbt self certificate."},
    {"catalog_view", "string", "", "The catalog view name."},
    {"catalog_vips", "string", "", "The catalog view vips."},
    {"data_view", "string", "", "The data view name."},
    {"sbt_grpc_server_common_name", "string", "Talvenor Inc Server",
     "server name for SNI"},
    {"sbt_quorvel_keep_alive_seconds", "int32", "120",
     "The interval to send keep alive message to Quorvel."},
    {"sbt_quorvel_verbose_for_file_close", "int32", "1",
     "The verbose level of the message sent to Quorvelfor a successful file "
     "backup."},
    {"sbt_grpc_client_timeout_msecs", "int32", "-1",
     "The timeout in milliseconds for all sbt calls over grpc. If set to a "
     "negative value, the default rpc timeout is not overridden."},
    {"sbt_local_hostname", "string", "", "The local hostname running SBT."},
    {"mount_path", "string", "", "The mount_path in SBT_PARMS or ENV."},
    {"vips", "string", "", "The vips in SBT_PARMS or ENV."},
    {"sbt_trace_file_fd", "int32", "-1", "The fd of the sbtio.log."},
    {"sbt_is_log_backup", "bool", "false",
     "If true, the current file to be backed up is archive log."},
    {"is_zdlra_copy_job", "bool", "false",
     "If true, the current backup is for ZDLRA, the sbt_config.cfgwill be "
     "validated."},
};

TEST(FlagsTest, EveryFlagHasItsNameTypeDefaultAndHelp) {
  static_assert(sizeof(kFlags) / sizeof(kFlags[0]) == 40, "forty flags");
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(c.name);
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info));
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.default_value, c.default_value);
    EXPECT_EQ(info.current_value, c.default_value);
    EXPECT_EQ(info.description, c.help);
    EXPECT_EQ(GflagSourceInTree(info.filename), "plugins/sbt/flags.cc");
  }
}

TEST(FlagsTest, GlobalsMatchTheRegistry) {
  gflags::FlagSaver saver;
  ASSERT_FALSE(
      gflags::SetCommandLineOption("vips", "10.0.0.1:10.0.0.2").empty());
  ASSERT_FALSE(gflags::SetCommandLineOption("sbt_trace_file_fd", "7").empty());
  EXPECT_EQ(FLAGS_vips, "10.0.0.1:10.0.0.2");
  EXPECT_EQ(FLAGS_sbt_trace_file_fd, 7);
}

TEST(FlagsTest, LoggingLibraryFlagsAreItsOwn) {
  // Read through glog's declarations and reachable by name, but defined by
  // glog, not by this library.
  gflags::FlagSaver saver;
  for (const char* name : {"log_dir", "minloglevel"}) {
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(name, &info)) << name;
    EXPECT_EQ(GflagSourceInTree(info.filename), "") << name;
  }
  ASSERT_FALSE(gflags::SetCommandLineOption("log_dir", "/tmp/x").empty());
  ASSERT_FALSE(gflags::SetCommandLineOption("minloglevel", "3").empty());
  EXPECT_EQ(FLAGS_log_dir, "/tmp/x");
  EXPECT_EQ(FLAGS_minloglevel, 3);
}

TEST(FlagsTest, SecretFlagsAreHiddenInLogs) {
  for (const char* name :
       {"sbt_cluster_cert", "sbt_self_cert", "sbt_self_cert_priv_key_encrypted",
        "cert_priv_key_encryption_key"}) {
    EXPECT_TRUE(IsSecretGflag(name)) << name;
    EXPECT_EQ(GflagValueForLog(name, "-----BEGIN PRIVATE KEY-----"),
              "<redacted>");
  }
  for (const char* name : {"sbt_certificate_file", "vips", "", "sbt_self"}) {
    EXPECT_FALSE(IsSecretGflag(name)) << name;
    EXPECT_EQ(GflagValueForLog(name, "/etc/sbt/cert.cfg"), "/etc/sbt/cert.cfg");
  }
}

TEST(FlagsTest, SourceInTreeWhateverTheBuildCallsIt) {
  // The build names this tree's files from the source root, from the build
  // folder ("../" steps) or absolutely; gflags records that name.
  gflags::CommandLineFlagInfo info;
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("log_level", &info));
  const std::string root =
      info.filename.substr(0, info.filename.size() - strlen("plugins/sbt/flags.cc"));
  const struct {
    std::string filename;
    const char* in_tree;
  } kCases[] = {
      {root + "plugins/sbt/flags.cc", "plugins/sbt/flags.cc"},
      {root + "open_util/thread/event_driver.cc",
       "open_util/thread/event_driver.cc"},
      {root + "quorvel/api/x.cc", "quorvel/api/x.cc"},
      {root + "src/logging.cc", ""},
      {"./src/logging.cc", ""},
      {"/build/gflags-2.2.2/src/gflags.cc", ""},
      {"/build/gflags-2.2.2/plugins/sbt/flags.cc", ""},
      {"", ""},
      {"plugins", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GflagSourceInTree(c.filename), c.in_tree) << c.filename;
  }
}

// The host sets the library's settings and nothing else: the lower layers'
// tuning and debugging flags, the trace descriptor and the flags of other
// libraries are refused whoever defines them.
TEST(FlagsTest, HostSettableFlags) {
  LinkEveryLayersFlags();
  const struct {
    const char* name;
    bool settable;
  } kCases[] = {
      {"vips", true},
      {"sbt_max_write_size", true},
      {"sbt_self_cert", true},
      {"sbt_max_inflight_chunking_requests", true},
      {"use_fixed_dedup_chunking", true},
      {"deduplication_marker_allow_skipping_data", true},
      {"sbt_disable_ddw_portal_to_quorvel_forwarder", true},
      {"cert_priv_key_encryption_key", true},
      {"log_dir", true},
      {"minloglevel", true},
      {"callback_muter_crash_on_spin_file_pattern", false},
      {"encryptor_store_key_for_debugging", false},
      {"closure_runner_catch_exceptions", false},
      {"event_driver_stack_threshold_percentage", false},
      {"threadpool_per_thread_default_stack_size", false},
      {"concurrent_queue_default_GC_threshold", false},
      {"zero_copy_buffer_page_size", false},
      {"grpc_client_polling_duration_secs", false},
      {"ipv6_enabled", false},
      {"libssl_path", false},
      {"libssl_non_fips_path", false},
      {"sbt_trace_file_fd", false},
      {"logmailer", false},
      {"alsologtoemail", false},
      {"logemaillevel", false},
      {"logtostderr", false},
      {"v", false},
      {"vmodule", false},
      {"flagfile", false},
      {"fromenv", false},
      {"tryfromenv", false},
      {"undefok", false},
      {"helpxml", false},
  };
  for (const auto& c : kCases) {
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info)) << c.name;
    EXPECT_EQ(IsHostSettableGflag(info), c.settable) << c.name;
  }
  // The decision is on the flag's own name; a record naming a flag that
  // holds a NUL is refused.
  gflags::CommandLineFlagInfo info;
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("sbt-trace-file-fd", &info));
  EXPECT_EQ(info.name, "sbt_trace_file_fd");
  EXPECT_FALSE(IsHostSettableGflag(info));
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("vips", &info));
  info.name = std::string("vips\0", 5);
  EXPECT_FALSE(IsHostSettableGflag(info));
}

// Every name on the allow list is a flag the library registers (this
// tree's, or the logging library's log_dir and minloglevel), listed once;
// every registered flag is either on it or refused.
TEST(FlagsTest, AllowListNamesRegisteredFlags) {
  LinkEveryLayersFlags();
  const std::vector<std::string> names = HostSettableGflagNames();
  const std::set<std::string> allowed(names.begin(), names.end());
  EXPECT_EQ(allowed.size(), names.size()) << "a name is listed twice";
  for (const std::string& name : names) {
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(name.c_str(), &info)) << name;
    EXPECT_EQ(info.name, name);
    if (name != "log_dir" && name != "minloglevel") {
      EXPECT_NE(GflagSourceInTree(info.filename), "") << name;
    }
  }
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  size_t on_list = 0;
  for (const gflags::CommandLineFlagInfo& info : flags) {
    const bool listed = allowed.count(info.name) > 0;
    EXPECT_EQ(IsHostSettableGflag(info), listed) << info.name;
    on_list += listed;
  }
  EXPECT_EQ(on_list, names.size());
}

// Numeric flags that size work, count calls in flight, set waits or count
// retries refuse values outside their ranges, whoever sets them by name.
TEST(FlagsTest, NumericFlagsKeepTheirRanges) {
  LinkEveryLayersFlags();
  const struct {
    const char* name;
    const char* value;
    bool accepted;
  } kCases[] = {
      {"sbt_server_port", "0", false},
      {"sbt_server_port", "1", true},
      {"sbt_secure_server_port", "65535", true},
      {"sbt_sunrpc_server_port", "65536", false},
      {"sbt_quorvel_server_port", "-1", false},
      {"sbt_max_write_size", "0", false},
      {"sbt_max_write_size", "-4194304", false},
      {"sbt_max_write_size", "1", true},
      {"sbt_max_write_size", "33554432", true},
      {"sbt_max_write_size", "33554433", false},
      {"sbt_max_write_size", "2147483647", false},
      {"sbt_max_read_size_bytes", "0", false},
      {"sbt_max_read_size_bytes", "33554432", true},
      {"sbt_max_read_size_bytes", "33554433", false},
      {"sbt_max_pending_writes", "0", false},
      {"sbt_max_pending_writes", "256", true},
      {"sbt_max_pending_writes", "257", false},
      {"sbt_max_pending_reads", "-1", false},
      {"sbt_max_pending_reads", "1", true},
      {"sbt_num_rpc_retries", "0", true},
      {"sbt_num_rpc_retries", "-1", false},
      {"sbt_num_rpc_retries", "1001", false},
      {"sbt_lookup_retries", "0", true},
      {"sbt_lookup_retries", "-5", false},
      {"sbt_num_quorvel_job_retries", "1000", true},
      {"sbt_num_quorvel_job_retries", "-1", false},
      {"sbt_quorvel_keep_alive_seconds", "0", false},
      {"sbt_quorvel_keep_alive_seconds", "3600", true},
      {"sbt_quorvel_keep_alive_seconds", "3601", false},
      // Negative keeps its meaning: the stubs' own deadlines.
      {"sbt_grpc_client_timeout_msecs", "-1", true},
      {"sbt_grpc_client_timeout_msecs", "0", true},
      {"sbt_trace_file_fd", "-1", true},
      {"sbt_trace_file_fd", "-2", false},
      {"grpc_client_polling_duration_secs", "0", false},
      {"grpc_client_polling_duration_secs", "-1", false},
      {"grpc_client_polling_duration_secs", "1", true},
      {"event_driver_stack_threshold_percentage", "0", false},
      {"event_driver_stack_threshold_percentage", "100", true},
      {"event_driver_stack_threshold_percentage", "101", false},
      {"event_driver_desired_running_workers_load_increment", "0", false},
      {"event_driver_ready_pct_lower_threshold", "-0.5", false},
      {"event_driver_ready_pct_higher_threshold", "nan", false},
      {"event_driver_ready_pct_higher_threshold", "100", true},
      {"threadpool_per_thread_default_stack_size", "16384", false},
      {"threadpool_per_thread_default_stack_size", "65536", true},
      {"threadpool_per_thread_default_stack_size", "-1", false},
      {"concurrent_queue_default_GC_threshold", "-1", false},
      {"concurrent_hash_map_default_GC_threshold", "1048577", false},
      {"zero_copy_buffer_page_size", "0", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    gflags::FlagSaver saver;
    std::string before;
    ASSERT_TRUE(gflags::GetCommandLineOption(c.name, &before));
    const bool accepted = !gflags::SetCommandLineOption(c.name, c.value).empty();
    EXPECT_EQ(accepted, c.accepted);
    std::string after;
    ASSERT_TRUE(gflags::GetCommandLineOption(c.name, &after));
    if (!accepted) {
      EXPECT_EQ(after, before);
    }
  }
}

// One row of the README's table of host settings: the first three cells,
// without the backquotes around the name.
struct ReadmeSetting {
  std::string name;
  std::string default_cell;
  std::string range;
};

// The rows of the tables in the README's section "### Settings", by name.
// A cell ends at a "|" that is not written "\|".
std::map<std::string, ReadmeSetting> ReadReadmeSettings(
    std::vector<std::string>* names_in_order) {
  std::ifstream readme(TALVENOR_README);
  EXPECT_TRUE(readme.is_open()) << TALVENOR_README;
  std::map<std::string, ReadmeSetting> rows;
  std::string line;
  bool in_section = false;
  while (std::getline(readme, line)) {
    if (line.rfind("#", 0) == 0) {
      in_section = line == "### Settings";
      continue;
    }
    if (!in_section || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cell += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.push_back(cell.substr(1, cell.size() - 2));
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    EXPECT_EQ(cells.size(), 4u) << line;
    if (cells.size() < 3) continue;
    const std::string name = cells[0].substr(1, cells[0].size() - 2);
    EXPECT_EQ(rows.count(name), 0u) << name << " is listed twice";
    rows[name] = {name, cells[1], cells[2]};
    names_in_order->push_back(name);
  }
  return rows;
}

// The README's table of host settings lists exactly the allow list, each
// with its default (a secret's hidden) and, for a number, the range its
// check accepts and a refusal names (GflagValueRange), so the document
// cannot drift from the code.
TEST(FlagsTest, ReadmeTableListsEveryHostSetting) {
  LinkEveryLayersFlags();
  std::vector<std::string> listed;
  const std::map<std::string, ReadmeSetting> rows = ReadReadmeSettings(&listed);
  const std::vector<std::string> allowed = HostSettableGflagNames();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(allowed.begin(), allowed.end()));

  for (const auto& entry : rows) {
    const ReadmeSetting& row = entry.second;
    SCOPED_TRACE(row.name);
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(row.name.c_str(), &info)) {
      ADD_FAILURE() << "not a flag";
      continue;
    }
    if (IsSecretGflag(row.name) && !info.default_value.empty()) {
      EXPECT_EQ(row.default_cell, "built in, not shown");
    } else {
      const std::string shown =
          info.default_value.empty() ? "\"\"" : info.default_value;
      EXPECT_EQ(row.default_cell, "`" + shown + "`");
    }
    if (info.type != "int32") {
      EXPECT_EQ(row.range, "-");
      continue;
    }
    int64_t named_low = 0;
    int64_t named_high = 0;
    const bool named = GflagValueRange(row.name, &named_low, &named_high);
    if (row.range == "any") {
      EXPECT_FALSE(named);
      continue;
    }
    int64_t low = 0;
    int64_t high = 0;
    char tail = 0;
    ASSERT_EQ(sscanf(row.range.c_str(), "%" SCNd64 " to %" SCNd64 "%c", &low,
                     &high, &tail),
              2)
        << "a number's range reads \"<low> to <high>\" or \"any\": "
        << row.range;
    EXPECT_TRUE(named);
    EXPECT_EQ(named_low, low);
    EXPECT_EQ(named_high, high);
    const struct {
      int64_t value;
      bool accepted;
    } kEnds[] = {{low, true}, {high, true}, {low - 1, false}, {high + 1, false}};
    for (const auto& end : kEnds) {
      if (end.value < INT32_MIN || end.value > INT32_MAX) continue;
      gflags::FlagSaver saver;
      const bool accepted = !gflags::SetCommandLineOption(
                                 row.name.c_str(),
                                 std::to_string(end.value).c_str())
                                 .empty();
      EXPECT_EQ(accepted, end.accepted) << end.value;
    }
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
