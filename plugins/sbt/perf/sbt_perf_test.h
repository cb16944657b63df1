// One channel of the performance driver: an SBT session run the way a
// database host runs one. The channel backs up one piece made of
// `block_count` copies of one random block, looks it up with sbtinfo2,
// restores it and compares every block's SHA-1 with what it wrote, removes
// the piece, sends a test command and ends the session. It reaches the
// library only through sbtinit and the function table that sbtinit
// returns, with flags 0 on every call.
//
// Failures do not end the process: the channel records which step failed
// and the library's error code and text, writes them to the general log,
// ends its session (closing a piece still open first) and returns. The
// driver turns that into its exit status.
//
// Threads. Each channel owns its context buffer, block buffer, random
// generator and piece name, and runs on one thread; several channels may run
// at once in one process. The library's flags are process-wide: a channel
// changes none of them itself; its settings reach its session through the
// parameter text (sbtinit2 input item 6).

#ifndef PLUGINS_SBT_PERF_SBT_PERF_TEST_H_
#define PLUGINS_SBT_PERF_SBT_PERF_TEST_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "open_util/base/acmrandom.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/sbt_api_types.h"
#include "plugins/sbt/session_env.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

// What one channel is told to do; main reads the driver's flags once and
// gives every channel a copy.
struct ChannelSettings {
  // The SBT trace file (sbtinit input item 2, sbtinit2 input item 7).
  std::string trace_file;
  // The SBT parameter text (sbtinit2 input item 6): the storage addresses,
  // the mount path and any further library flags.
  std::string sbt_parms;
  // Bytes per block; every write and read moves exactly this many.
  int64_t block_size = 0;
  // Blocks per piece.
  int64_t block_count = 0;
  // Keep and compare each block's SHA-1.
  bool validate_data = true;
  // Remove the piece once it has been restored.
  bool remove_file = true;
  // The session's environment (session_env.h), handed to sbtinit2: the
  // driver's is the default; tests shorten its timings.
  SessionEnv env;
};

// Largest block the driver accepts: a block is held in memory twice per
// channel.
constexpr int64_t kMaxBlockSize = int64_t{1} << 30;

// Empty when `settings` can run; otherwise the reason (a block size outside
// 1 .. kMaxBlockSize, a block count below 1).
std::string CheckChannelSettings(const ChannelSettings& settings);

enum class VerifyResult {
  kOff,         // validation is off
  kNotReached,  // the restore never finished
  kPassed,      // every block read back with its written SHA-1
  kFailed,      // a block differed, or the block count did not match
};

// "off", "-", "ok" or "FAILED".
const char* VerifyResultName(VerifyResult verify);

// When one phase of a channel began and ended.
struct PhaseSpan {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
  // False while the phase has not ended, or when it never began.
  bool ended = false;
  // The whole process's minor page faults so far (every channel's and the
  // library's threads'), read at `start` and at `end`.
  int64_t start_minor_faults = 0;
  int64_t end_minor_faults = 0;
};

// What a channel did.
struct ChannelResult {
  std::string piece_name;
  // True when every step succeeded.
  bool succeeded = false;
  // Empty on success; otherwise the failed step with the library's code and
  // text, e.g. "sbtread2: [7501] sbtread2: Error in reading file ...", and,
  // when the library cut that text for the host, the trace file that holds
  // it whole: "... (cut; the whole text is in <trace file>)".
  std::string failure;
  int64_t blocks_written = 0;
  int64_t blocks_read = 0;
  VerifyResult verify = VerifyResult::kNotReached;
  bool removed = false;
  // The backup: from the call of sbtbackup to the return of the sbtclose2
  // that closes its piece. The restore: from sbtrestore to its sbtclose2.
  // A phase whose piece was never opened has not ended.
  PhaseSpan backup_span;
  PhaseSpan restore_span;
};

// The step a channel is in, for the driver's progress lines.
enum class ChannelPhase {
  kStarting,  // sbtinit, sbtinit2
  kBackup,    // sbtbackup, the writes, sbtclose2
  kLookup,    // sbtinfo2
  kRestore,   // sbtrestore, the reads, sbtclose2
  kRemove,    // sbtremove2, sbtcommand, sbtend
  kDone,      // SbtTest has returned
};

// "starting", "backup", "lookup", "restore", "remove" or "done".
const char* ChannelPhaseName(ChannelPhase phase);

// Where a running channel is: written by the channel's thread, read by any
// other (the driver's progress lines) at any time.
struct ChannelProgress {
  std::atomic<ChannelPhase> phase{ChannelPhase::kStarting};
  // When the current phase began; written before `phase`, so a reader that
  // has loaded `phase` finds its start here (or a later phase's).
  std::atomic<std::chrono::steady_clock::time_point> phase_start{};
  // Blocks written in the backup phase, blocks read in the restore phase.
  std::atomic<int64_t> blocks_done{0};
  // True while the sbtclose2 of the backup or restore phase runs: the
  // close waits for the piece's last calls and moves no bytes of the host.
  std::atomic<bool> closing{false};
};

// Fills `zcbuf` (cleared first) with exactly `size_bytes` bytes drawn from
// `random`: whole 4096-byte pages of Next64() values in native byte order,
// the last page cut to what is left. Returns `size_bytes`; 0 or less leaves
// the buffer empty and returns 0.
int64_t GenerateRandomData(const ZeroCopyBuffer::Ptr& zcbuf, int64_t size_bytes,
                           ACMRandom* random);

// Calls sbtinit once and puts the general log's minimum level back to what
// it was before. The library's first sbtinit raises that level to FATAL for
// hosts whose log it must not fill, and it stays raised: a session's end
// puts back the level the process had when its first live session began,
// the raised one by then. A driver whose general log is a file of its own,
// where every channel's failure belongs, calls this before any session
// begins; every session then starts and ends with the driver's level.
void InitLibraryKeepingLogLevel();

class SbtPerfTest {
 public:
  // A channel that writes the piece `file_name` with `settings` (which
  // CheckChannelSettings accepted); its random block is drawn now from a
  // generator seeded with `seed`.
  SbtPerfTest(std::string file_name, const ChannelSettings& settings,
              int32_t seed);
  ~SbtPerfTest();

  SbtPerfTest(const SbtPerfTest&) = delete;
  SbtPerfTest& operator=(const SbtPerfTest&) = delete;

  // Runs the channel once: 0 when every step succeeded, 1 otherwise
  // (result() says where and why). The session is ended and its memory freed
  // either way.
  int SbtTest();

  const ChannelResult& result() const { return result_; }

  // Reports the channel's phase and blocks into `progress` (which must
  // outlive SbtTest) from now on; nullptr stops reporting.
  void set_progress(ChannelProgress* progress) { progress_ = progress; }

 private:
  // sbtinit, the walk over its output list, sbtinit2. False on failure,
  // with the reason recorded.
  bool Initialize();

  // sbtinfo2 on the piece; false, with the reason recorded, when the call
  // fails or the piece is reported missing.
  bool LookupSbtCatalog();

  // Reads the blocks back and compares them; false on any failure.
  bool RestoreAndVerify();

  // Frees the context, block buffer and name list; returns 1.
  int SbtFree();

  // Records the failure of SBT call `call` with the error the session
  // stored; returns false.
  bool HandleMMAPIError(const char* call);

  // The failure of SBT call `call` as the driver shows it: the call, the
  // library's code and text, and where the whole text is when the library
  // cut it for the host.
  std::string LibraryFailure(const char* call, unsigned long code,
                             const char* native) const;

  // Records `failure` as the channel's failure (the first one stays) and
  // writes an ERROR line of the general log with the piece's name and
  // `log_text`, or `failure` when `log_text` is empty; returns false.
  bool Fail(const std::string& failure, const std::string& log_text = "");

  // Reports entering `phase` (its block count starts at 0, not closing),
  // the blocks done in it, and whether its sbtclose2 runs.
  void EnterPhase(ChannelPhase phase);
  void SetBlocksDone(int64_t blocks);
  void SetClosing(bool closing);

  // Closes the open piece with sbtclose2 and ends its phase's span; returns
  // what sbtclose2 returned.
  int ClosePiece();

  // After a failure: closes a piece still open and ends a session that
  // sbtinit2 built, so nothing points into the context when it is freed.
  void EndSessionAfterFailure();

  void* sbt_ctx_ = nullptr;
  // One block, for every write and read.
  void* buf_ = nullptr;
  sbt_mms_fptr* sbt_func_ptr_ = nullptr;
  // {the piece's name, null} for sbtinfo2 and sbtremove2.
  char** backup_file_list_ = nullptr;
  // The SHA-1 of each written block, in order.
  std::vector<std::string> sha1_vec_;
  std::string backup_file_str_;
  ChannelSettings settings_;
  // Largest file size the library allows (sbtinit output item 3); 0: none.
  uint64_t max_file_size_ = 0;
  // The distinct SHA-1 values written.
  std::set<std::string> sha1_set_;
  // The random block, and the same bytes in one piece for copying.
  ZeroCopyBuffer::Ptr zcbuf_;
  std::string block_;
  std::string block_sha1_;
  // sbtinit2 has run on the context (a refused sbtinit2 too): sbtend is due.
  bool session_built_ = false;
  // The span of the phase whose piece is open in the session (sbtclose2 is
  // due and ends the span); null when no piece is open.
  PhaseSpan* open_piece_span_ = nullptr;
  ChannelResult result_;
  ChannelProgress* progress_ = nullptr;
};

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PERF_SBT_PERF_TEST_H_
