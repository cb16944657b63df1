// The transfer statistics the SBT library writes into its trace file when a
// piece is closed, read back by the performance driver. A backup piece gives
// one information line "Write: " + the statistics text, a restored piece one
// "Read: " line; the text spans three lines:
//
//   file: <name>, Transferred (Logical/Physical): <n> / <n> bytes
//   Transferred Non chunked bytes <n>
//   Throughput (Logical/Physical): <x> / <x> MB/s Elapsed: <x> seconds.
//
// The trace log writes the message as it is, so the line's message goes on
// over the two lines that follow it. MB/s is 2^20 bytes per second of the
// time the piece was open.

#ifndef PLUGINS_SBT_PERF_TRANSFER_STATS_H_
#define PLUGINS_SBT_PERF_TRANSFER_STATS_H_

#include <cstdint>
#include <string>

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

struct TransferStats {
  int64_t logical_bytes = 0;
  int64_t physical_bytes = 0;
  int64_t non_chunked_bytes = 0;
  double logical_mbps = 0;
  double physical_mbps = 0;
  double elapsed_secs = 0;
};

// Which close wrote the statistics.
enum class TransferKind { kWrite, kRead };

// Finds in `trace_text` the last statistics of kind `kind` for the piece
// `file_name` (its name exactly as the library traced it) and fills
// *stats. False, *stats untouched, when there is none or its numbers do
// not parse.
bool FindTransferStats(const std::string& trace_text, TransferKind kind,
                       const std::string& file_name, TransferStats* stats);

// The bytes of the file at `path` from `offset` on into *text (replacing
// it). A file shorter than `offset` gives an empty text. False when the
// file cannot be opened or read.
bool ReadFileFrom(const std::string& path, int64_t offset, std::string* text);

// The size of the file at `path`; 0 when it does not exist or cannot be
// examined.
int64_t FileSizeOrZero(const std::string& path);

// The trace file of one run, followed across a rotation. The trace rotates
// by renaming: sessions running at the rename go on writing into the
// renamed file, sessions started after it create the file under its name
// again; or it is copied and truncated in place. The file at `path` when
// the follower is made (created, empty and mode 0644 less the umask, as
// the library makes it, when missing) is held open, so the text the run
// adds to it is read also after a rename.
class RunTraceFollower {
 public:
  explicit RunTraceFollower(const std::string& path);
  ~RunTraceFollower();
  RunTraceFollower(const RunTraceFollower&) = delete;
  RunTraceFollower& operator=(const RunTraceFollower&) = delete;

  // Replaces *text with what the run added: the held file from its size
  // when the follower was made (from its start when it is shorter now:
  // truncated in place), then, when `path` names another file now, that
  // file whole. False when no file could be read.
  bool ReadAdded(std::string* text) const;

 private:
  const std::string path_;
  // -1 when the file could not be opened.
  int fd_ = -1;
  int64_t start_ = 0;
};

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PERF_TRANSFER_STATS_H_
