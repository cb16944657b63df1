// The performance driver: runs channels in parallel, each a complete SBT
// session that backs up one piece, looks it up, restores and verifies it,
// and removes it (sbt_perf_test.h). It prints a line per channel as each
// finishes, then a summary table with the library's own throughput figures
// from the trace file, and exits 0 when every channel succeeded, 1 when any
// failed, 2 when its flags are refused (before any session starts).
//
//   sbt_perf_driver --sbt_test_vips=127.0.0.1
//       --sbt_test_mount_path=127.0.0.1:/view
//       --sbt_test_gflags=sbt_server_port=11113
//       --sbt_test_num_channels=4 --sbt_test_block_count=256
//       --sbt_test_block_size=1048576

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"
#include "open_util/thread/thread_pool.h"
#include "open_util/thread/trigger.h"
#include "plugins/sbt/perf/perf_report.h"
#include "plugins/sbt/perf/sbt_perf_test.h"
#include "plugins/sbt/perf/transfer_stats.h"

DEFINE_string(sbt_test_backup_dir, "",
              "Directory name where backup files will be created.");
DEFINE_int32(sbt_test_block_size, 262144, "Size of write block.");
DEFINE_int32(sbt_test_block_count, 100, "Number of blocks to write.");
DEFINE_string(sbt_test_trace_file, "/tmp/trace.txt", "Name of trace file.");
DEFINE_int32(sbt_test_num_channels, 1,
             "Number of channels to send data to sbt library in parallel.");
DEFINE_string(sbt_test_mount_path, "", "Remote mount path which is mounted.");
DEFINE_string(sbt_test_mount_point, "",
              "Mount point where remote path is mounted.");
DEFINE_string(sbt_test_vips, "", "Colon separated list of vips.");
DEFINE_bool(sbt_test_remove_file, true,
            "Whether test should remove files after completion.");
DEFINE_bool(sbt_test_validate_data, true,
            "Whether test should validate written data.");
DEFINE_string(sbt_test_gflags, "",
              "Comma separated strings to set gflag using sbt_params, where "
              "each string is of the form "
              "gflag-name=<gflag_name>,gflag-value=<gflag_value>");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

constexpr char kBuildVersion[] = "1.0.0";
constexpr char kBuildLastCommitTime[] = "unknown";
constexpr char kSoftwareVersion[] = "1.0.0";

// One thread per channel; more would only be a typing mistake.
constexpr int kMaxChannels = 1024;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The settings every channel runs with, from the flags read once here.
// Returns an empty text, or why the flags are refused.
std::string SettingsFromFlags(ChannelSettings* settings) {
  if (FLAGS_sbt_test_num_channels < 1 ||
      FLAGS_sbt_test_num_channels > kMaxChannels) {
    return StringPrintf("--sbt_test_num_channels=%d is out of range: 1 to %d",
                        FLAGS_sbt_test_num_channels, kMaxChannels);
  }
  if (FLAGS_sbt_test_trace_file.empty()) {
    return "--sbt_test_trace_file must name a file";
  }
  settings->trace_file = FLAGS_sbt_test_trace_file;
  settings->block_size = FLAGS_sbt_test_block_size;
  settings->block_count = FLAGS_sbt_test_block_count;
  settings->validate_data = FLAGS_sbt_test_validate_data;
  settings->remove_file = FLAGS_sbt_test_remove_file;
  const std::string refused = CheckChannelSettings(*settings);
  if (!refused.empty()) return refused;

  // The addresses and the mount path travel in the parameter text, whose
  // items are separated by commas.
  std::vector<std::string> items;
  for (const auto& [name, value] :
       {std::make_pair("vips", &FLAGS_sbt_test_vips),
        std::make_pair("mount_path", &FLAGS_sbt_test_mount_path)}) {
    if (value->empty()) continue;
    if (value->find(',') != std::string::npos) {
      return StringPrintf("--sbt_test_%s must not hold a comma", name);
    }
    items.push_back(std::string(name) + "=" + *value);
  }
  if (!FLAGS_sbt_test_gflags.empty()) items.push_back(FLAGS_sbt_test_gflags);
  settings->sbt_parms = Join(items, ",");
  return "";
}

// The channel's seed: the process's seed spread by the channel number, so
// that channels started together draw different blocks.
int32_t ChannelSeed(int32_t process_seed, int channel) {
  return static_cast<int32_t>(static_cast<uint32_t>(process_seed) +
                              0x9E3779B9u * static_cast<uint32_t>(channel + 1));
}

int RunDriver() {
  ChannelSettings settings;
  const std::string refused = SettingsFromFlags(&settings);
  if (!refused.empty()) {
    fprintf(stderr, "sbt_perf_driver: %s\n", refused.c_str());
    return kExitUsage;
  }
  const int num_channels = FLAGS_sbt_test_num_channels;
  // Only what this run adds to the trace file is searched for statistics.
  const int64_t trace_offset = FileSizeOrZero(settings.trace_file);
  const int32_t process_seed = ACMRandom::HostnamePidTimeSeed();

  printf("sbt_perf_driver: %d channel(s), %ld blocks of %ld bytes each, "
         "trace file %s\n",
         num_channels, static_cast<long>(settings.block_count),
         static_cast<long>(settings.block_size), settings.trace_file.c_str());
  fflush(stdout);

  std::vector<ChannelReport> reports(num_channels);
  std::mutex print_mutex;
  thread::Trigger trigger;
  {
    thread::ThreadPool::Params params;
    params.worker_name = "sbt_perf_channel";
    thread::ThreadPool pool(num_channels, params);
    for (int i = 0; i < num_channels; ++i) {
      pool.Add([&, i] {
        ChannelReport& report = reports[i];
        report.channel = i;
        const std::string name =
            StringPrintf("sbt_bkp.%ld_%d_%d",
                         static_cast<long>(WallTime::NowSecs()), getpid(), i);
        {
          SbtPerfTest channel(name, settings, ChannelSeed(process_seed, i));
          channel.SbtTest();
          report.result = channel.result();
        }
        {
          std::lock_guard<std::mutex> lock(print_mutex);
          fputs(FormatChannelDone(report).c_str(), stdout);
          fflush(stdout);
        }
        trigger.Invoke(1);
      });
    }
    trigger.Wait(num_channels);
  }

  std::string trace_text;
  const bool have_trace =
      ReadFileFrom(settings.trace_file, trace_offset, &trace_text);
  bool any_stats = false;
  for (ChannelReport& report : reports) {
    report.has_write_stats =
        FindTransferStats(trace_text, TransferKind::kWrite,
                          report.result.piece_name, &report.write_stats);
    report.has_read_stats =
        FindTransferStats(trace_text, TransferKind::kRead,
                          report.result.piece_name, &report.read_stats);
    any_stats = any_stats || report.has_write_stats || report.has_read_stats;
  }
  printf("\n%s", FormatSummary(reports, settings.block_size).c_str());
  if (!any_stats) {
    printf("no transfer statistics found in %s%s\n",
           settings.trace_file.c_str(),
           have_trace ? "" : " (the file cannot be read)");
  }
  fflush(stdout);

  for (const ChannelReport& report : reports) {
    if (!report.result.succeeded) return kExitFailed;
  }
  return 0;
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

int main(int argc, char** argv) {
  using namespace talvenor::plugins::sbt::test;
  gflags::SetVersionString(std::string(kBuildVersion) +
                           "\nlast commit time: " + kBuildLastCommitTime +
                           "\nsoftware version: " + kSoftwareVersion);
  gflags::SetUsageMessage(
      "Runs parallel SBT sessions that back up, look up, restore, verify and "
      "remove one piece each.");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  if (argc > 1) {
    fprintf(stderr, "sbt_perf_driver: unexpected argument '%s'\n", argv[1]);
    return kExitUsage;
  }
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  return RunDriver();
}
