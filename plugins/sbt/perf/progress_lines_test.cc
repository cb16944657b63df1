#include "plugins/sbt/perf/progress_lines.h"

#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;

// One channel of 100 blocks of 1 MiB whose progress the test writes as the
// channel's thread would, at time points the test chooses.
class ProgressLinesTest : public testing::Test {
 protected:
  void Enter(ChannelPhase phase, Clock::time_point at) {
    ChannelProgress* progress = lines_.channel(0);
    progress->phase_start.store(at);
    progress->blocks_done.store(0);
    progress->closing.store(false);
    progress->phase.store(phase);
  }
  void Done(int64_t blocks) { lines_.channel(0)->blocks_done.store(blocks); }
  void Closing(bool closing) { lines_.channel(0)->closing.store(closing); }

  const Clock::time_point t0_ = Clock::now();
  ProgressLines lines_{1, kMiB, 100};
};

// Looks seconds apart (as on a file, where lines are printed every few
// seconds) still give every backup and restore line its rate: the first
// look at a phase measures from the phase's start, later looks from the
// previous look.
TEST_F(ProgressLinesTest, EveryLineOfAMovingPhaseCarriesItsRate) {
  Enter(ChannelPhase::kStarting, t0_);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(1), false), "channel 0: starting");

  Enter(ChannelPhase::kBackup, t0_ + seconds(2));
  Done(40);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(6), false),
            "channel 0: backup 40 of 100 MiB, 10.0 MiB/s");
  Done(100);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(11), false),
            "channel 0: backup 100 of 100 MiB, 12.0 MiB/s");

  // A phase that began and moved bytes between two looks.
  Enter(ChannelPhase::kRestore, t0_ + seconds(15));
  Done(20);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(16), false),
            "channel 0: restore 20 of 100 MiB, 20.0 MiB/s");
}

// While a phase's sbtclose2 runs the channel moves no bytes: its lines say
// "closing" instead of a rate that falls to 0 and reads as a stall, for as
// many looks as the close lasts; the next phase shows no trace of it.
TEST_F(ProgressLinesTest, ALineSaysClosingWhileThePhasesCloseRuns) {
  Enter(ChannelPhase::kBackup, t0_);
  Done(100);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(10), false),
            "channel 0: backup 100 of 100 MiB, 10.0 MiB/s");
  Closing(true);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(11), false),
            "channel 0: backup 100 of 100 MiB, closing");
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(12), false),
            "channel 0: backup 100 of 100 MiB, closing");

  Closing(false);
  Enter(ChannelPhase::kLookup, t0_ + seconds(13));
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(14), false), "channel 0: lookup");

  Enter(ChannelPhase::kRestore, t0_ + seconds(15));
  Done(100);
  Closing(true);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(20), false),
            "channel 0: restore 100 of 100 MiB, closing");
}

// A channel that moves nothing while the trace gains re-send lines is
// retrying until it moves bytes again or changes phase.
TEST_F(ProgressLinesTest, AChannelThatMovesNothingWhileCallsAreResentIsRetrying) {
  Enter(ChannelPhase::kBackup, t0_);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(5), true),
            "channel 0: backup 0 of 100 MiB, 0.0 MiB/s, retrying");
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(10), false),
            "channel 0: backup 0 of 100 MiB, 0.0 MiB/s, retrying");
  Done(10);
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(15), true),
            "channel 0: backup 10 of 100 MiB, 2.0 MiB/s");
  Enter(ChannelPhase::kLookup, t0_ + seconds(16));
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(20), true),
            "channel 0: lookup, retrying");
  Enter(ChannelPhase::kRestore, t0_ + seconds(21));
  EXPECT_EQ(lines_.Line(0, t0_ + seconds(22), false),
            "channel 0: restore 0 of 100 MiB, 0.0 MiB/s");
}

}  // namespace
}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
