#include "plugins/sbt/perf/resend_lines.h"

#include <cctype>
#include <utility>

#include "plugins/sbt/perf/transfer_stats.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

namespace {

// Skips the digits at `pos` of `line`; npos when there are none.
size_t SkipDigits(const std::string& line, size_t pos) {
  const size_t start = pos;
  while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) {
    ++pos;
  }
  return pos == start ? std::string::npos : pos;
}

// The message of the trace line `line` when it is an information line:
// "<file>:<line> I<MMDD> <HH:MM:SS.micros> <pid> <message>". Otherwise
// (another level, or a line that continues a message of several lines)
// false.
bool InformationMessage(const std::string& line, std::string* message) {
  size_t pos = line.find(' ');
  if (pos == std::string::npos || pos + 1 >= line.size() ||
      line[pos + 1] != 'I') {
    return false;
  }
  pos = SkipDigits(line, pos + 2);  // month and day
  if (pos == std::string::npos || pos >= line.size() || line[pos] != ' ') {
    return false;
  }
  pos = line.find(' ', pos + 1);  // past the time of day
  if (pos == std::string::npos) return false;
  pos = SkipDigits(line, pos + 1);  // the process id
  if (pos == std::string::npos || pos >= line.size() || line[pos] != ' ') {
    return false;
  }
  *message = line.substr(pos + 1);
  return true;
}

bool TellsOfResend(const std::string& message) {
  return message.compare(0, 6, "Retry ") == 0 ||
         message.find(" Retry ") != std::string::npos;
}

}  // namespace

int64_t CountResendLines(const std::string& trace_text) {
  int64_t count = 0;
  std::string message;
  for (size_t start = 0;;) {
    const size_t end = trace_text.find('\n', start);
    if (end == std::string::npos) break;
    if (InformationMessage(trace_text.substr(start, end - start), &message) &&
        TellsOfResend(message)) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

ResendLineWatch::ResendLineWatch(std::string trace_file, int64_t offset)
    : trace_file_(std::move(trace_file)), offset_(offset) {}

int64_t ResendLineWatch::NewLines() {
  std::string text;
  if (!ReadFileFrom(trace_file_, offset_, &text)) return 0;
  const size_t whole = text.rfind('\n');
  if (whole == std::string::npos) return 0;
  text.resize(whole + 1);
  offset_ += static_cast<int64_t>(text.size());
  return CountResendLines(text);
}

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
