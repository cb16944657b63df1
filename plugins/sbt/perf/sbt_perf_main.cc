// The performance driver: runs channels in parallel, each a complete SBT
// session that backs up one piece, looks it up, restores and verifies it,
// and removes it (sbt_perf_test.h). While they run it shows a progress line
// per channel (redrawn in place on a terminal, printed every few seconds
// otherwise) and a line per channel as each finishes; then a summary table
// with the library's own throughput figures from the trace file, and each
// phase's throughput with the process's minor page faults per MiB. Exits 0
// when every channel succeeded, 1 when any failed, 2 when its command line
// is refused (before any session starts). Its general log goes to a file,
// named once on the console, that holds every channel's failure; without
// --sbt_test_trace_file the trace file and the log go into a new private
// folder of the run. Sessions whose settings name a log folder (log_dir)
// trace into sbtio.log there, and the driver takes that as its trace file.
//
//   sbt_perf_driver --sbt_test_vips=127.0.0.1
//       --sbt_test_mount_path=127.0.0.1:/view
//       --sbt_test_gflags=sbt_server_port=11113
//       --sbt_test_num_channels=4 --sbt_test_block_count=256

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "open_util/base/acmrandom.h"
#include "open_util/base/string_util.h"
#include "open_util/base/walltime.h"
#include "open_util/thread/thread_pool.h"
#include "plugins/sbt/build_version.h"
#include "plugins/sbt/perf/command_line.h"
#include "plugins/sbt/perf/perf_report.h"
#include "plugins/sbt/perf/progress_lines.h"
#include "plugins/sbt/perf/resend_lines.h"
#include "plugins/sbt/perf/sbt_perf_test.h"
#include "plugins/sbt/perf/transfer_stats.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/session_setup.h"
#include "plugins/sbt/setting_loaders.h"
#include "testing/benchmark/fault_counter.h"

DEFINE_string(sbt_test_vips, "",
              "Colon separated list of vips. The storage service's "
              "addresses (with sbt_use_ipv6 separated by '|'); each session "
              "picks one at random.");
DEFINE_string(sbt_test_mount_path, "",
              "Remote mount path which is mounted. The view to back up "
              "into: host:/view[/subdirectory].");
DEFINE_string(sbt_test_gflags, "",
              "Comma separated strings to set gflag using sbt_params, where "
              "each string is of the form "
              "gflag-name=<gflag_name>,gflag-value=<gflag_value>. The "
              "library's settings for every session, passed in its SBT "
              "parameter text; flag=value items work too (e.g. "
              "sbt_server_port=39823,sbt_num_rpc_retries=2). A value holds "
              "no comma. A name that is not a setting of the library, or a "
              "value out of its range, is refused before any session "
              "starts.");
DEFINE_int32(sbt_test_num_channels, 1,
             "Number of channels to send data to sbt library in parallel.");
DEFINE_int32(sbt_test_block_count, 100, "Number of blocks to write.");
DEFINE_int32(sbt_test_block_size, 262144,
             "Size of write block. In bytes, 1 to 1073741824.");
DEFINE_string(sbt_test_trace_file, "",
              "Name of trace file. Without it, trace.txt in a new private "
              "folder (mode 0700) under $TMPDIR or /tmp, named at start. "
              "When the sessions' settings name a log folder (log_dir), "
              "sbtio.log there instead, where the library writes.");
DEFINE_string(sbt_test_log_dir, "",
              "Folder of the driver's log file sbt_perf_driver.log, made "
              "when missing; empty: the trace file's folder.");
// Accepted for the command lines that pass them; the driver reads neither,
// so the help text leaves them out.
DEFINE_string(sbt_test_backup_dir, "",
              "Directory name where backup files will be created.");
DEFINE_string(sbt_test_mount_point, "",
              "Mount point where remote path is mounted.");
DEFINE_bool(sbt_test_validate_data, true,
            "Whether test should validate written data.");
DEFINE_bool(sbt_test_remove_file, true,
            "Whether test should remove files after completion.");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
#if defined(__SANITIZE_ADDRESS__)
// Address-checked builds only: libtirpc makes one AUTH_NONE handle on first
// use and never frees it (its destroy function leaves it alone); the leak
// checker does not always find the pointer libtirpc caches, so it is not
// reported as a leak of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:authnone_create\n";
}
#endif

namespace {

// One thread per channel; more would only be a typing mistake.
constexpr int kMaxChannels = 1024;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Progress is redrawn this often on a terminal, printed this often
// otherwise; a terminal shows a block of one line per channel up to
// kMaxRedrawnChannels, more channels are printed as on a file.
constexpr auto kRedrawInterval = std::chrono::milliseconds(500);
constexpr auto kPrintInterval = std::chrono::seconds(5);
constexpr int kMaxRedrawnChannels = 20;

constexpr char kUsage[] =
    "Usage: sbt_perf_driver --sbt_test_vips=ADDRESSES "
    "--sbt_test_mount_path=HOST:/VIEW\n"
    "           [flags]\n"
    "Runs parallel SBT sessions (channels) that each back up a piece, look "
    "it up,\nrestore and verify it, and remove it; then prints the "
    "library's throughput for\nevery piece. Exit status: 0 every channel "
    "passed, 1 a channel failed, 2 the\ncommand line is refused.";

constexpr char kEpilogue[] =
    "A bool flag is turned off with --no<flag>. Library settings (ports, "
    "certificate\nfile, retries) go in --sbt_test_gflags, not on the "
    "command line: every\nsession's end resets the process's flags.\n";

const std::vector<DriverFlag>& AcceptedFlags() {
  static const std::vector<DriverFlag> flags = {
      {"sbt_test_vips", "ADDRESSES"},
      {"sbt_test_mount_path", "HOST:/VIEW"},
      {"sbt_test_gflags", "SETTINGS"},
      {"sbt_test_num_channels", "N"},
      {"sbt_test_block_count", "N"},
      {"sbt_test_block_size", "BYTES"},
      {"sbt_test_trace_file", "FILE"},
      {"sbt_test_log_dir", "DIR"},
      {"sbt_test_validate_data", ""},
      {"sbt_test_remove_file", ""},
      {"sbt_test_backup_dir", "DIR", /*in_help=*/false},
      {"sbt_test_mount_point", "DIR", /*in_help=*/false},
  };
  return flags;
}

std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The names the SBT parameter text `parms` sets: the key of each
// "name=value" item and the flag of a gflag-name item, read as the library
// reads them (blanks around names ignored).
std::set<std::string> SettingNames(const std::string& parms) {
  std::set<std::string> names;
  for (const std::string& item : Split(parms, ",", true, true)) {
    const size_t eq = item.find('=');
    std::string key = TrimBlanks(item.substr(0, eq));
    if (eq != std::string::npos && (strcasecmp(key.c_str(), "gflag-name") == 0 ||
                                    strcasecmp(key.c_str(), "gflag_name") == 0)) {
      key = TrimBlanks(item.substr(eq + 1));
    }
    names.insert(key);
  }
  return names;
}

// Empty when a session can back up; otherwise what to give. A backup needs
// the storage service's addresses (vips) and a data view (mount_path or
// data_view), named by the driver's flags, --sbt_test_gflags or the
// environment; the library's configuration file names catalog views only.
std::string CheckDataViewNamed() {
  const std::set<std::string> named = SettingNames(FLAGS_sbt_test_gflags);
  const auto given = [&named](const char* setting) {
    const char* value = getenv(setting);
    return named.count(setting) != 0 || (value != nullptr && *value != '\0');
  };
  const bool vips = !FLAGS_sbt_test_vips.empty() || given("vips");
  const bool view = !FLAGS_sbt_test_mount_path.empty() || given("mount_path") ||
                    given("data_view");
  if (vips && view) return "";
  return "no view to back up into: give --sbt_test_vips and "
         "--sbt_test_mount_path (a configuration file names catalog views "
         "only)";
}

// The settings every channel runs with, from the flags read once here.
// Returns an empty text, or why the flags are refused.
std::string SettingsFromFlags(ChannelSettings* settings) {
  if (FLAGS_sbt_test_num_channels < 1 ||
      FLAGS_sbt_test_num_channels > kMaxChannels) {
    return StringPrintf("--sbt_test_num_channels=%d is out of range: 1 to %d",
                        FLAGS_sbt_test_num_channels, kMaxChannels);
  }
  // Not given: the run makes a folder of its own for it (PrivateTraceFile).
  gflags::CommandLineFlagInfo trace_flag;
  if (FLAGS_sbt_test_trace_file.empty() &&
      gflags::GetCommandLineFlagInfo("sbt_test_trace_file", &trace_flag) &&
      !trace_flag.is_default) {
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
  if (!FLAGS_sbt_test_gflags.empty()) {
    // Refused here rather than by every channel's session start, and a name
    // the sessions would skip is most likely a misspelling.
    const std::string refused_setting = CheckSbtParms(FLAGS_sbt_test_gflags);
    if (!refused_setting.empty()) {
      return "--sbt_test_gflags: " + EscapeControlCharacters(refused_setting);
    }
    items.push_back(FLAGS_sbt_test_gflags);
  }
  settings->sbt_parms = Join(items, ",");
  return CheckDataViewNamed();
}

// A trace file of this run alone: "trace.txt" in a new folder under
// $TMPDIR (or /tmp) that only this user may enter, so that no other user can
// make the file first or put a link in its place. Returns its path, or an
// empty text with the reason in *error.
std::string PrivateTraceFile(std::string* error) {
  const char* tmpdir = getenv("TMPDIR");
  std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += (folder == "/" ? "" : "/") + std::string("sbt_perf_driver.XXXXXX");
  if (mkdtemp(&folder[0]) == nullptr) {
    *error = "cannot make a folder for the trace file: " + folder + ": " +
             strerror(errno);
    return "";
  }
  return folder + "/trace.txt";
}

// The driver's log file, "<folder>/sbt_perf_driver.log", the folder being
// --sbt_test_log_dir or the trace file's. A missing folder is made, with its
// parents. Returns the file's path, or an empty text with the reason in
// *error when the folder cannot be made or the file cannot be written: the
// logging library would only complain on the console and log nowhere.
std::string PrepareLogFile(const std::string& trace_file, std::string* error) {
  std::string dir = FLAGS_sbt_test_log_dir;
  if (dir.empty()) {
    const size_t slash = trace_file.rfind('/');
    dir = slash == std::string::npos ? "."
          : slash == 0               ? "/"
                                     : trace_file.substr(0, slash);
  }
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) {
    *error = "cannot make the log folder " + dir + ": " + made.message();
    return "";
  }
  const std::string path = (dir == "/" ? "" : dir) + "/sbt_perf_driver.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                      0664);
  if (fd < 0) {
    *error = "cannot write the log file " + path + ": " + strerror(errno);
    return "";
  }
  close(fd);
  return path;
}

// Sends the general log to the file at `path` (appended to); nothing below
// FATAL reaches the console. The logging library's flags are set as their
// defaults, so that a session's end, which resets every flag, keeps them.
void LogToFile(const std::string& path) {
  for (const auto& [flag, value] :
       {std::make_pair("logtostderr", "false"),
        std::make_pair("alsologtostderr", "false"),
        std::make_pair("stderrthreshold", "3"),
        std::make_pair("timestamp_in_logfile_name", "false")}) {
    gflags::SetCommandLineOptionWithMode(flag, value, gflags::SET_FLAGS_DEFAULT);
  }
  google::SetLogDestination(google::GLOG_INFO, path.c_str());
  // Every severity goes into the one file; no file per severity.
  google::SetLogDestination(google::GLOG_WARNING, "");
  google::SetLogDestination(google::GLOG_ERROR, "");
  google::SetLogDestination(google::GLOG_FATAL, "");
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
  // Where the sessions' trace goes when they set a log folder: the driver
  // reads its statistics there.
  const std::string log_dir_trace = LogDirTraceFile(settings.sbt_parms);
  if (!log_dir_trace.empty()) settings.trace_file = log_dir_trace;
  std::string error;
  std::string private_folder;
  if (settings.trace_file.empty()) {
    settings.trace_file = PrivateTraceFile(&error);
    if (settings.trace_file.empty()) {
      fprintf(stderr, "sbt_perf_driver: %s\n", error.c_str());
      return kExitUsage;
    }
    private_folder =
        settings.trace_file.substr(0, settings.trace_file.rfind('/'));
  }
  const std::string log_path = PrepareLogFile(settings.trace_file, &error);
  if (log_path.empty()) {
    fprintf(stderr, "sbt_perf_driver: %s\n", error.c_str());
    // The run ends before anything is written: the private folder made for
    // its trace is still empty, and no one would look for it.
    if (!private_folder.empty()) rmdir(private_folder.c_str());
    return kExitUsage;
  }
  LogToFile(log_path);
  LOG(INFO) << "sbt_perf_driver: " << FLAGS_sbt_test_num_channels
            << " channel(s), parameter text " << settings.sbt_parms.size()
            << " bytes, trace " << settings.trace_file;
  const int num_channels = FLAGS_sbt_test_num_channels;
  // Only what this run adds to the trace file is searched for statistics,
  // also when the file is rotated during the run.
  const int64_t trace_offset = FileSizeOrZero(settings.trace_file);
  const RunTraceFollower run_trace(settings.trace_file);
  const int32_t process_seed = ACMRandom::HostnamePidTimeSeed();
  const bool redraw =
      isatty(STDOUT_FILENO) && num_channels <= kMaxRedrawnChannels;

  printf("sbt_perf_driver: %d channel(s), %ld blocks of %ld bytes each\n"
         "sbt_perf_driver: trace %s, log %s\n",
         num_channels, static_cast<long>(settings.block_count),
         static_cast<long>(settings.block_size), settings.trace_file.c_str(),
         log_path.c_str());
  fflush(stdout);

  std::vector<ChannelReport> reports(num_channels);
  // Filled as each channel finishes, under `mutex`.
  std::vector<std::string> done_lines(num_channels);
  int finished = 0;
  std::mutex mutex;
  std::condition_variable all_done;
  ProgressLines progress(num_channels, settings.block_size,
                         settings.block_count);
  const auto start = std::chrono::steady_clock::now();
  const int64_t start_faults = bench::ProcessMinorFaults();
  double run_secs = 0;
  int64_t run_faults = 0;
  {
    thread::ThreadPool::Params params;
    params.worker_name = "sbt_perf_channel";
    // Each channel stands for a host's thread: its SBT calls block.
    params.marks_workers = false;
    thread::ThreadPool pool(num_channels, params);
    // The driver's general log must hold every channel's failure: the
    // process's first sbtinit is made here, before any channel's, and the
    // driver's own level is kept. After the pool exists, so that its
    // channels keep the stacks it gives them (sbtinit turns stack sizes off
    // for pools made later).
    InitLibraryKeepingLogLevel();
    for (int i = 0; i < num_channels; ++i) {
      pool.Add([&, i] {
        ChannelReport report;
        report.channel = i;
        const std::string name =
            StringPrintf("sbt_bkp.%ld_%d_%d",
                         static_cast<long>(WallTime::NowSecs()), getpid(), i);
        {
          SbtPerfTest channel(name, settings, ChannelSeed(process_seed, i));
          channel.set_progress(progress.channel(i));
          channel.SbtTest();
          report.result = channel.result();
        }
        std::lock_guard<std::mutex> lock(mutex);
        reports[i] = std::move(report);
        done_lines[i] = FormatChannelDone(reports[i]);
        if (!redraw) {
          fputs(done_lines[i].c_str(), stdout);
          fflush(stdout);
        }
        ++finished;
        all_done.notify_all();
      });
    }

    // On a terminal a block of one line per channel is drawn and redrawn in
    // place, a finished channel's line becoming its final line; otherwise
    // the running channels' lines are printed now and then.
    int drawn = 0;
    ResendLineWatch resend_lines(settings.trace_file, trace_offset);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const bool all = all_done.wait_for(
          lock, redraw ? kRedrawInterval : kPrintInterval,
          [&] { return finished == num_channels; });
      const auto now = std::chrono::steady_clock::now();
      const bool resends = resend_lines.NewLines() > 0;
      if (redraw) {
        std::string block = drawn > 0 ? StringPrintf("\033[%dA", drawn) : "";
        for (int i = 0; i < num_channels; ++i) {
          std::string line = done_lines[i];
          if (line.empty()) line = progress.Line(i, now, resends) + "\n";
          block += "\r\033[K" + line;
        }
        fputs(block.c_str(), stdout);
        fflush(stdout);
        drawn = num_channels;
      } else if (!all) {
        for (int i = 0; i < num_channels; ++i) {
          if (done_lines[i].empty()) {
            printf("%s\n", progress.Line(i, now, resends).c_str());
          }
        }
        fflush(stdout);
      }
      if (all) break;
    }
    run_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    run_faults = bench::ProcessMinorFaults() - start_faults;
  }

  std::string trace_text;
  const bool have_trace = run_trace.ReadAdded(&trace_text);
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
  printf("\n%s", FormatSummary(reports, settings.block_size, run_secs).c_str());
  RunUsage usage;
  usage.secs = run_secs;
  usage.minor_faults = run_faults;
  usage.peak_resident_bytes = bench::ProcessPeakResidentBytes();
  printf("\n%s", FormatPhases(reports, usage).c_str());
  if (!any_stats) {
    printf("no transfer statistics found in %s%s\n",
           settings.trace_file.c_str(),
           have_trace ? "" : " (the file cannot be read)");
  }
  bool passed = true;
  for (const ChannelReport& report : reports) {
    passed = passed && report.result.succeeded;
  }
  // The private folder is this run's alone: it goes when there is nothing
  // in it to look at, and stays, named, when a channel failed or no
  // statistics were found (the failure lines name the trace file).
  if (!private_folder.empty()) {
    if (passed && any_stats) {
      std::error_code ignored;
      std::filesystem::remove_all(private_folder, ignored);
    } else {
      printf("sbt_perf_driver: %s in %s\n",
             log_path.rfind(private_folder + "/", 0) == 0
                 ? "the trace file and the log stay"
                 : "the trace file stays",
             private_folder.c_str());
    }
  }
  fflush(stdout);
  return passed ? 0 : kExitFailed;
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

int main(int argc, char** argv) {
  using namespace talvenor::plugins::sbt::test;
  namespace sbt = talvenor::plugins::sbt;
  const std::string version = std::string(sbt::kBuildVersion) +
                              "\nlast commit time: " +
                              sbt::kBuildLastCommitTime +
                              "\nsoftware version: " + sbt::kSoftwareVersion;
  gflags::SetVersionString(version);
  const ParsedCommandLine parsed = ParseDriverCommandLine(
      std::vector<std::string>(argv + 1, argv + argc), AcceptedFlags());
  switch (parsed.action) {
    case ParsedCommandLine::Action::kHelp:
      fputs(FormatDriverHelp(kUsage, AcceptedFlags(), kEpilogue).c_str(),
            stdout);
      return 0;
    case ParsedCommandLine::Action::kVersion:
      printf("sbt_perf_driver version %s\n", version.c_str());
      return 0;
    case ParsedCommandLine::Action::kRefused:
      fprintf(stderr, "sbt_perf_driver: %s\n", parsed.refusal.c_str());
      return kExitUsage;
    case ParsedCommandLine::Action::kRun:
      break;
  }
  google::InitGoogleLogging(argv[0]);
  return RunDriver();
}
