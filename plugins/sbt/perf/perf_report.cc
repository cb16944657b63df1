#include "plugins/sbt/perf/perf_report.h"

#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

namespace {

// "<logical> / <physical>" in MB/s, or "-".
std::string Rates(bool present, double logical, double physical) {
  if (!present) return "-";
  return StringPrintf("%.2f / %.2f", logical, physical);
}

std::string Seconds(bool present, double secs) {
  if (!present) return "-";
  return StringPrintf("%.2f", secs);
}

std::string Row(const std::string& channel, const std::string& piece,
                const std::string& blocks, const std::string& bytes,
                const std::string& verify, const std::string& write_rates,
                const std::string& write_secs, const std::string& read_rates,
                const std::string& read_secs, const std::string& result) {
  return StringPrintf("%-7s  %-32s  %8s  %13s  %-6s  %23s  %8s  %23s  %8s  %s\n",
                      channel.c_str(), piece.c_str(), blocks.c_str(),
                      bytes.c_str(), verify.c_str(), write_rates.c_str(),
                      write_secs.c_str(), read_rates.c_str(), read_secs.c_str(),
                      result.c_str());
}

}  // namespace

std::string FormatChannelDone(const ChannelReport& report) {
  const ChannelResult& r = report.result;
  if (r.succeeded) {
    return StringPrintf("channel %d done: %s, %ld blocks, verify %s\n",
                        report.channel, r.piece_name.c_str(),
                        static_cast<long>(r.blocks_written),
                        VerifyResultName(r.verify));
  }
  return StringPrintf("channel %d FAILED: %s: %s\n", report.channel,
                      r.piece_name.c_str(), r.failure.c_str());
}

std::string FormatSummary(const std::vector<ChannelReport>& reports,
                          int64_t block_size) {
  std::string out = Row("channel", "piece", "blocks", "bytes", "verify",
                        "write MB/s log / phys", "write s",
                        "read MB/s log / phys", "read s", "result");
  int64_t total_blocks = 0;
  int64_t total_bytes = 0;
  double write_logical = 0, write_physical = 0;
  double read_logical = 0, read_physical = 0;
  bool any_write = false, any_read = false;
  int failed = 0;
  for (const ChannelReport& report : reports) {
    const ChannelResult& r = report.result;
    const int64_t bytes = r.blocks_written * block_size;
    total_blocks += r.blocks_written;
    total_bytes += bytes;
    if (report.has_write_stats) {
      any_write = true;
      write_logical += report.write_stats.logical_mbps;
      write_physical += report.write_stats.physical_mbps;
    }
    if (report.has_read_stats) {
      any_read = true;
      read_logical += report.read_stats.logical_mbps;
      read_physical += report.read_stats.physical_mbps;
    }
    if (!r.succeeded) ++failed;
    out += Row(std::to_string(report.channel), r.piece_name,
               std::to_string(r.blocks_written), std::to_string(bytes),
               VerifyResultName(r.verify),
               Rates(report.has_write_stats, report.write_stats.logical_mbps,
                     report.write_stats.physical_mbps),
               Seconds(report.has_write_stats, report.write_stats.elapsed_secs),
               Rates(report.has_read_stats, report.read_stats.logical_mbps,
                     report.read_stats.physical_mbps),
               Seconds(report.has_read_stats, report.read_stats.elapsed_secs),
               r.succeeded ? "ok" : "FAILED");
  }
  out += Row("total", StringPrintf("%zu channels", reports.size()),
             std::to_string(total_blocks), std::to_string(total_bytes), "",
             Rates(any_write, write_logical, write_physical), "",
             Rates(any_read, read_logical, read_physical), "",
             failed == 0 ? "ok" : StringPrintf("%d FAILED", failed));
  for (const ChannelReport& report : reports) {
    if (report.result.succeeded) continue;
    out += StringPrintf("channel %d failed: %s\n", report.channel,
                        report.result.failure.c_str());
  }
  return out;
}

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
