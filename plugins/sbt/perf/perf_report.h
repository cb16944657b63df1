// What the performance driver prints: one progress line per channel as it
// finishes, and at the end a table with one row per channel (piece, blocks,
// bytes, verify result, the library's write and read throughput for the
// piece) and a total row, followed by every failure.

#ifndef PLUGINS_SBT_PERF_PERF_REPORT_H_
#define PLUGINS_SBT_PERF_PERF_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/sbt/perf/sbt_perf_test.h"
#include "plugins/sbt/perf/transfer_stats.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

struct ChannelReport {
  int channel = 0;
  ChannelResult result;
  // The statistics the library traced when it closed the backed-up piece
  // and the restored one; absent when the close never happened or the
  // trace file does not hold them.
  bool has_write_stats = false;
  TransferStats write_stats;
  bool has_read_stats = false;
  TransferStats read_stats;
};

// "channel <n> done: <piece>, <blocks> blocks, verify <ok|off|FAILED>" or
// "channel <n> FAILED: <piece>: <failure>", with a newline.
std::string FormatChannelDone(const ChannelReport& report);

// The summary table for channels of `block_size`-byte blocks. The total
// row sums the blocks and bytes, and the channels' throughputs (they ran at
// the same time, so the sum is the rate of the whole run). A row without
// statistics shows "-". Failures follow the table, one line each.
std::string FormatSummary(const std::vector<ChannelReport>& reports,
                          int64_t block_size);

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PERF_PERF_REPORT_H_
