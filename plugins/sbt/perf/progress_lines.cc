#include "plugins/sbt/perf/progress_lines.h"

#include <atomic>

#include "plugins/sbt/perf/perf_report.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

ProgressLines::ProgressLines(int num_channels, int64_t block_size,
                             int64_t block_count)
    : progress_(new ChannelProgress[num_channels]),
      last_(num_channels),
      num_channels_(num_channels),
      block_size_(block_size),
      block_count_(block_count) {}

std::string ProgressLines::Line(int i,
                                std::chrono::steady_clock::time_point now,
                                bool resends) {
  const ChannelPhase phase =
      progress_[i].phase.load(std::memory_order_acquire);
  const int64_t bytes =
      progress_[i].blocks_done.load(std::memory_order_relaxed) * block_size_;
  Last& last = last_[i];
  // Looks may lie seconds apart (every few seconds when the output is no
  // terminal), so a phase first seen now is measured from its own start:
  // otherwise a phase shorter than two looks would never show a rate.
  const bool same_phase = last.phase == phase && bytes >= last.bytes;
  const std::chrono::steady_clock::time_point since =
      same_phase ? last.time
                 : progress_[i].phase_start.load(std::memory_order_relaxed);
  const int64_t moved_bytes = same_phase ? bytes - last.bytes : bytes;
  double rate = -1;
  const double secs = std::chrono::duration<double>(now - since).count();
  if (secs > 0) rate = moved_bytes / (1024.0 * 1024.0) / secs;
  const bool moved = last.phase == phase ? bytes > last.bytes : bytes > 0;
  if (resends && !moved) {
    last.retrying = true;
  } else if (moved || last.phase != phase) {
    last.retrying = false;
  }
  last.phase = phase;
  last.bytes = bytes;
  last.time = now;
  const bool closing = progress_[i].closing.load(std::memory_order_relaxed);
  return FormatChannelProgress(i, phase, bytes, block_size_ * block_count_,
                               rate, closing, last.retrying);
}

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
