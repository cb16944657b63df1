/*
 * Formats the performance driver's console output: progress and completion lines for one channel,
 * a fixed-width summary table over all channels, and a per-phase table of throughput and page
 * faults. FormatSummary and FormatPhases both fold each ChannelReport into two Sums, one for
 * backup and one for restore, and read the phase totals back from them. Rates come in two kinds:
 * the channels' own traced rates simply added, and a phase's timed bytes divided by its span from
 * the earliest start to the latest end. A value whose source is absent prints as '-'.
 */
#include "plugins/sbt/perf/perf_report.h"

#include <chrono>

#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

namespace {

// Every byte count is divided by this before it prints as MiB or MiB/s.
constexpr double kMiB = 1024.0 * 1024.0;

// "<logical> / <physical>" in MiB/s, or "-".
std::string Rates(bool present, double logical, double physical) {
  if (!present) return "-";
  return StringPrintf("%.2f / %.2f", logical, physical);
}

std::string Seconds(bool present, double secs) {
  if (!present) return "-";
  return StringPrintf("%.2f", secs);
}

// The `present` flag, not the value, chooses '-', so a known zero still prints 0.
std::string Count(bool present, int64_t n) {
  if (!present) return "-";
  return std::to_string(n);
}

struct RowText {
  std::string channel, piece, blocks, bytes, verify, write_rates, write_secs,
      plain_bytes, read_rates, read_secs, result;
};

// The fixed minimum widths keep the columns aligned. A longer value, such as a piece name past 32
// characters, widens its cell and shifts the rest of that row. The header, total and sum rows go
// through here too.
std::string Row(const RowText& r) {
  return StringPrintf(
      "%-7s  %-32s  %8s  %13s  %-6s  %23s  %8s  %13s  %23s  %8s  %s\n",
      r.channel.c_str(), r.piece.c_str(), r.blocks.c_str(), r.bytes.c_str(),
      r.verify.c_str(), r.write_rates.c_str(), r.write_secs.c_str(),
      r.plain_bytes.c_str(), r.read_rates.c_str(), r.read_secs.c_str(),
      r.result.c_str());
}

// Bytes and rates of one phase (backup or restore) added over the channels,
// and the phase's span over all of them.
struct Sums {
  // True once any channel with statistics was added. The plain bytes and the summed rates are
  // shown only then.
  bool any = false;
  int64_t plain_bytes = 0;
  double logical_mbps = 0;
  double physical_mbps = 0;
  // The bytes of the channels whose phase ended, and the phase's span: from
  // the first of their starts to the last of their ends.
  bool timed = false;
  int64_t timed_logical_bytes = 0;
  int64_t timed_physical_bytes = 0;
  std::chrono::steady_clock::time_point first_start;
  std::chrono::steady_clock::time_point last_end;
  // The process's fault count at the first start and at the last end: it
  // only grows, so they are the least and the most of the spans' counts.
  int64_t first_start_faults = 0;
  int64_t last_end_faults = 0;

  // Rates and plain bytes count for every channel with statistics; bytes and span count only for
  // channels whose phase ended. A channel that never closed therefore adds to the sum row but not
  // to the timed total. The first timed channel sets all four bounds, and later ones only widen
  // them. Example: backups over 0 to 1 s (faults 100 to 300) and 0.5 to 2 s (150 to 612) give a
  // span of 0 to 2 s and 612 - 100 = 512 faults.
  void Add(bool present, const TransferStats& stats, const PhaseSpan& span) {
    if (!present) return;
    any = true;
    plain_bytes += stats.non_chunked_bytes;
    logical_mbps += stats.logical_mbps;
    physical_mbps += stats.physical_mbps;
    if (!span.ended) return;
    timed_logical_bytes += stats.logical_bytes;
    timed_physical_bytes += stats.physical_bytes;
    if (!timed || span.start < first_start) first_start = span.start;
    if (!timed || span.end > last_end) last_end = span.end;
    if (!timed || span.start_minor_faults < first_start_faults) {
      first_start_faults = span.start_minor_faults;
    }
    if (!timed || span.end_minor_faults > last_end_faults) {
      last_end_faults = span.end_minor_faults;
    }
    timed = true;
  }

  // Zero when no channel's phase ended; callers pair it with `timed` to print '-' instead.
  int64_t SpanFaults() const {
    return timed ? last_end_faults - first_start_faults : 0;
  }

  double SpanSecs() const {
    return timed ? std::chrono::duration<double>(last_end - first_start).count()
                 : 0;
  }

  // The timed bytes over the phase's span.
  std::string SpanRates() const {
    const double secs = SpanSecs();
    // A zero-length span shows '-' even when timed, which avoids a division by zero.
    if (secs <= 0) return "-";
    // Example: 8 MiB logical and 3 MiB physical over 2 s give '4.00 / 1.50'.
    return Rates(true, timed_logical_bytes / kMiB / secs,
                 timed_physical_bytes / kMiB / secs);
  }
};

// A line of the phase table.
std::string PhaseRow(const std::string& phase, const std::string& mib,
                     const std::string& secs, const std::string& rates,
                     const std::string& faults, const std::string& per_mib,
                     const std::string& extra) {
  std::string row = StringPrintf(
      "%-7s  %10s  %8s  %23s  %12s  %10s", phase.c_str(), mib.c_str(),
      secs.c_str(), rates.c_str(), faults.c_str(), per_mib.c_str());
  // With no extra text the row ends right after the per-MiB column, with no trailing blanks.
  if (!extra.empty()) row += "  " + extra;
  return row + "\n";
}

// Faults per MiB of `bytes`, or "-" when no bytes moved.
std::string PerMiB(bool present, int64_t faults, int64_t bytes) {
  if (!present || bytes <= 0) return "-";
  // Example: 512 faults over 8 MiB give 64.0.
  return StringPrintf("%.1f", faults / (bytes / kMiB));
}

// The phase line of `sums`.
std::string PhaseLine(const char* phase, const Sums& sums) {
  // The MiB column shows only the timed logical bytes, the same bytes the span rates divide.
  return PhaseRow(
      phase,
      sums.timed ? StringPrintf("%.1f", sums.timed_logical_bytes / kMiB) : "-",
      Seconds(sums.timed, sums.SpanSecs()), sums.SpanRates(),
      Count(sums.timed, sums.SpanFaults()),
      PerMiB(sums.timed, sums.SpanFaults(), sums.timed_logical_bytes), "");
}

}  // namespace

std::string FormatChannelDone(const ChannelReport& report) {
  const ChannelResult& r = report.result;
  // The failure text is printed only on the other branch, below.
  if (r.succeeded) {
    return StringPrintf("channel %d done: %s, %ld blocks, verify %s\n",
                        report.channel, r.piece_name.c_str(),
                        static_cast<long>(r.blocks_written),
                        VerifyResultName(r.verify));
  }
  return StringPrintf("channel %d FAILED: %s: %s\n", report.channel,
                      r.piece_name.c_str(), r.failure.c_str());
}

std::string FormatChannelProgress(int channel, ChannelPhase phase,
                                  int64_t done_bytes, int64_t total_bytes,
                                  double mib_per_sec, bool closing,
                                  bool retrying) {
  std::string line =
      StringPrintf("channel %d: %s", channel, ChannelPhaseName(phase));
  // Only the two phases that move bytes show a byte count; the other phases print their name
  // alone.
  if (phase == ChannelPhase::kBackup || phase == ChannelPhase::kRestore) {
    // Shown in whole MiB: 96 MiB of 256 MiB prints '96 of 256'.
    line += StringPrintf(" %.0f of %.0f MiB", done_bytes / kMiB,
                         total_bytes / kMiB);
    // 'closing' takes the place of the rate whatever the rate's value. A negative rate means none
    // is known yet and is left out, while zero still prints '0.0 MiB/s'.
    if (closing) {
      line += ", closing";
    } else if (mib_per_sec >= 0) {
      line += StringPrintf(", %.1f MiB/s", mib_per_sec);
    }
  }
  // Appended after the rate or 'closing', in any phase.
  if (retrying) line += ", retrying";
  return line;
}

std::string FormatSummary(const std::vector<ChannelReport>& reports,
                          int64_t block_size, double run_secs) {
  std::string out = Row({"channel", "piece", "blocks", "bytes", "verify",
                         "write MiB/s log / phys", "write s", "sent plain",
                         "read MiB/s log / phys", "read s", "result"});
  int64_t total_blocks = 0;
  int64_t total_bytes = 0;
  Sums write, read;
  int failed = 0;
  for (const ChannelReport& report : reports) {
    const ChannelResult& r = report.result;
    // The bytes column comes from blocks and block size, e.g. 4 blocks of 1 MiB give 4194304, not
    // from the statistics.
    const int64_t bytes = r.blocks_written * block_size;
    total_blocks += r.blocks_written;
    total_bytes += bytes;
    // The same loop feeds the sums used by the total and sum rows below.
    write.Add(report.has_write_stats, report.write_stats, r.backup_span);
    read.Add(report.has_read_stats, report.read_stats, r.restore_span);
    if (!r.succeeded) ++failed;
    out += Row(
        {std::to_string(report.channel), r.piece_name,
         std::to_string(r.blocks_written), std::to_string(bytes),
         VerifyResultName(r.verify),
         Rates(report.has_write_stats, report.write_stats.logical_mbps,
               report.write_stats.physical_mbps),
         Seconds(report.has_write_stats, report.write_stats.elapsed_secs),
         Count(report.has_write_stats, report.write_stats.non_chunked_bytes),
         Rates(report.has_read_stats, report.read_stats.logical_mbps,
               report.read_stats.physical_mbps),
         Seconds(report.has_read_stats, report.read_stats.elapsed_secs),
         r.succeeded ? "ok" : "FAILED"});
  }
  // The total row's rates and seconds come from the phase spans. run_secs appears only in the text
  // of the piece column, and the result column counts the failed channels.
  out += Row({"total",
              StringPrintf("%zu channels in %.2f s", reports.size(), run_secs),
              std::to_string(total_blocks), std::to_string(total_bytes), "",
              write.SpanRates(), Seconds(write.timed, write.SpanSecs()),
              Count(write.any, write.plain_bytes), read.SpanRates(),
              Seconds(read.timed, read.SpanSecs()),
              failed == 0 ? "ok" : StringPrintf("%d FAILED", failed)});
  // Adds each channel's own rate, e.g. 1000.25 and 999.75 logical give 2000.00. The block, byte
  // and time cells stay blank in this row.
  out += Row({"sum", "of the channels' rates", "", "", "",
              Rates(write.any, write.logical_mbps, write.physical_mbps), "", "",
              Rates(read.any, read.logical_mbps, read.physical_mbps), "", ""});
  out +=
      "MiB/s: 2^20 bytes per second while the piece was open; logical: the "
      "bytes the host wrote or read, physical: the bytes that crossed to or "
      "from the service after deduplication;\nsent plain: bytes written "
      "without deduplication; total: each phase's bytes over its span, from "
      "the first channel's start of it to the last channel's end (write s, "
      "read s); sum: the channels' rates added.\n";
  return out;
}

std::string FormatPhases(const std::vector<ChannelReport>& reports,
                         const RunUsage& usage) {
  Sums write, read;
  for (const ChannelReport& report : reports) {
    write.Add(report.has_write_stats, report.write_stats,
              report.result.backup_span);
    read.Add(report.has_read_stats, report.read_stats,
             report.result.restore_span);
  }
  // The run's bytes are only the timed logical bytes of both phases, e.g. 8 MiB backed up and 4
  // MiB restored give 12.0.
  const int64_t run_bytes =
      write.timed_logical_bytes + read.timed_logical_bytes;
  // Without a measured run time, the seconds, faults and per-MiB cells show '-'. The MiB and the
  // peak resident size are printed regardless.
  const bool timed_run = usage.secs > 0;
  std::string out = PhaseRow("phase", "MiB", "s", "MiB/s log / phys",
                             "minor faults", "per MiB", "");
  out += PhaseLine("backup", write);
  out += PhaseLine("restore", read);
  // The run row has no rate, so its rates column shows '-'. Example: 2048 faults over 12 MiB give
  // 170.7 per MiB.
  out += PhaseRow(
      "run", StringPrintf("%.1f", run_bytes / kMiB),
      Seconds(timed_run, usage.secs), "-", Count(timed_run, usage.minor_faults),
      PerMiB(timed_run, usage.minor_faults, run_bytes),
      StringPrintf("peak resident %.0f MiB", usage.peak_resident_bytes / kMiB));
  out +=
      "minor faults: pages the kernel mapped into the driver's process on "
      "their first touch (all its threads: the channels' and the "
      "library's), over each phase's span (the phases of different "
      "channels may overlap) or the whole run; per MiB: per MiB of the "
      "logical bytes.\n";
  return out;
}

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
