// What the performance driver prints: a progress line per running channel,
// one line per channel as it finishes, and at the end a table with one row
// per channel (piece, blocks, bytes, verify result, the library's write and
// read throughput for the piece, the bytes written without deduplication),
// a total row, a row with the sum of the channels' rates, and a legend;
// then each phase's throughput and the process's page faults per MiB.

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
// "channel <n> FAILED: <piece>: <failure>", with a newline. This is the only
// place a channel's failure is printed.
std::string FormatChannelDone(const ChannelReport& report);

// "channel <n>: <phase> <done> of <total> MiB, <rate> MiB/s" for the
// backup and restore phases (`done_bytes` of `total_bytes` moved, at
// `mib_per_sec` lately; without the rate when it is negative, not known
// yet), with ", closing" in place of the rate while the phase's sbtclose2
// runs (`closing`: no bytes move then, and a rate would read as a stall);
// "channel <n>: <phase>" for the others; then ", retrying" when the
// channel is `retrying` (it waits while the library sends calls again); no
// newline.
std::string FormatChannelProgress(int channel, ChannelPhase phase,
                                  int64_t done_bytes, int64_t total_bytes,
                                  double mib_per_sec, bool closing,
                                  bool retrying);

// The summary table for channels of `block_size`-byte blocks that ran
// together for `run_secs` seconds of wall time, with its legend. Rates are
// MiB (2^20 bytes) per second. The total row sums the blocks and bytes; for
// each phase (backup, restore) it divides the bytes of the channels'
// statistics by the phase's span, from the first channel's start of the
// phase to the last channel's end of it (the channels whose phase ended:
// ChannelResult's spans), and shows that span's seconds. The row "sum" adds
// the channels' own rates. What is not known shows "-".
std::string FormatSummary(const std::vector<ChannelReport>& reports,
                          int64_t block_size, double run_secs);

// What the whole process used over a run.
struct RunUsage {
  // Wall time from the channels' start to the last one's end.
  double secs = 0;
  // Minor page faults of the process over that time.
  int64_t minor_faults = 0;
  // The process's peak resident size (getrusage's ru_maxrss).
  int64_t peak_resident_bytes = 0;
};

// One line per phase that moves bytes, under a header:
//   "backup   <MiB> <s> <log> / <phys> <faults> <per MiB>", the same for
// "restore", with the phase's logical MiB (those of the channels whose
// phase ended), its span's seconds and rates as in FormatSummary's total
// row, and the process's minor page faults over the span (from the first
// channel's start of the phase to the last channel's end of it), in all
// and per MiB of its logical bytes; then "run" with both phases' MiB,
// `usage`'s seconds and faults (per MiB of those bytes) and its peak
// resident size in MiB; then a legend. What is not known shows "-".
std::string FormatPhases(const std::vector<ChannelReport>& reports,
                         const RunUsage& usage);

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PERF_PERF_REPORT_H_
