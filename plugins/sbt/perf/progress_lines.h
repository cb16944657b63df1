// The performance driver's progress lines: for each running channel its
// phase, the bytes it has moved of its piece and its rate, and whether it
// waits while the library sends calls again. The driver asks for the lines
// now and then (redrawn on a terminal, printed every few seconds
// otherwise); every line of the backup and restore phases carries a rate,
// the first look at a phase included.

#ifndef PLUGINS_SBT_PERF_PROGRESS_LINES_H_
#define PLUGINS_SBT_PERF_PROGRESS_LINES_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/sbt/perf/sbt_perf_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

// Owns one ChannelProgress per channel, which the channels' threads write,
// and remembers the previous look at each. Line() is called by one thread
// only (the driver's); the channels write their progress at any time.
class ProgressLines {
 public:
  ProgressLines(int num_channels, int64_t block_size, int64_t block_count);

  // The progress record channel `i` writes; it lives as long as this.
  ChannelProgress* channel(int i) { return &progress_[i]; }

  // The current line of channel `i` (FormatChannelProgress) at `now`. The
  // rate is that of the bytes moved since the previous look, or, at the
  // first look at a phase, since the phase began; while the phase's
  // sbtclose2 runs the line says "closing" instead. `resends` tells whether
  // the trace gained re-send lines since the previous look: the lines do
  // not name their session, so they count against each channel that has
  // moved no bytes since then; such a channel is retrying until it moves
  // bytes again or goes on to another phase.
  std::string Line(int i, std::chrono::steady_clock::time_point now,
                   bool resends);

  int num_channels() const { return num_channels_; }

 private:
  struct Last {
    ChannelPhase phase = ChannelPhase::kStarting;
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point time;
    bool retrying = false;
  };
  std::unique_ptr<ChannelProgress[]> progress_;
  std::vector<Last> last_;
  const int num_channels_;
  const int64_t block_size_;
  const int64_t block_count_;
};

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PERF_PROGRESS_LINES_H_
