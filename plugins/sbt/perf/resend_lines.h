// The library's re-send lines in its trace file. While a storage or
// coordinator call waits to be sent again, the library writes an
// information line that says so ("Retry lookupFileHandle, error: ...",
// "Retry CreateFile, error: ...", "this: ..., Error: ... Retry send dedup
// range ...", "Retry starting job, error: ..."). The performance driver
// counts them to tell a channel that waits on a service it cannot reach
// from one that is only slow.

#ifndef PLUGINS_SBT_PERF_RESEND_LINES_H_
#define PLUGINS_SBT_PERF_RESEND_LINES_H_

#include <cstdint>
#include <string>

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

// The number of information lines ("I") of the trace log in `trace_text`
// whose message tells of a re-send: the word "Retry" at its start or after
// a blank. Text after the last newline (a line not yet whole) is not read.
int64_t CountResendLines(const std::string& trace_text);

// Follows a trace file from an offset on. Not thread-safe: one reader.
class ResendLineWatch {
 public:
  ResendLineWatch(std::string trace_file, int64_t offset);

  // The re-send lines among the whole lines the file gained since the
  // previous call (the first call: since the offset). 0 when the file
  // cannot be read.
  int64_t NewLines();

 private:
  const std::string trace_file_;
  // Where the next unread line begins.
  int64_t offset_;
};

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_PERF_RESEND_LINES_H_
