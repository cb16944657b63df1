#include "plugins/sbt/perf/transfer_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace talvenor {
namespace plugins {
namespace sbt {
namespace test {

namespace {

// The statistics text never runs longer than this after the piece's name.
constexpr size_t kMaxStatsTextBytes = 512;

// Parses the statistics text that starts right after "file: <name>" at
// `text`; the text must end with "seconds." as the library writes it.
bool ParseStatsAfterName(const std::string& trace_text, size_t at,
                         TransferStats* stats) {
  const std::string text = trace_text.substr(at, kMaxStatsTextBytes);
  TransferStats parsed;
  int consumed = 0;
  const int fields = std::sscanf(
      text.c_str(),
      ", Transferred (Logical/Physical): %" SCNd64 " / %" SCNd64
      " bytes\nTransferred Non chunked bytes %" SCNd64
      "\nThroughput (Logical/Physical): %lf / %lf MB/s Elapsed: %lf "
      "seconds.%n",
      &parsed.logical_bytes, &parsed.physical_bytes,
      &parsed.non_chunked_bytes, &parsed.logical_mbps, &parsed.physical_mbps,
      &parsed.elapsed_secs, &consumed);
  // %n is set only when the whole pattern, the closing "seconds." included,
  // matched.
  if (fields != 6 || consumed == 0) return false;
  *stats = parsed;
  return true;
}

}  // namespace

bool FindTransferStats(const std::string& trace_text, TransferKind kind,
                       const std::string& file_name, TransferStats* stats) {
  const std::string prefix =
      std::string(kind == TransferKind::kWrite ? "Write: " : "Read: ") +
      "file: " + file_name;
  const std::string key = prefix + ", Transferred ";
  // The last occurrence wins: a piece name written twice into one trace
  // file (a rerun with the same name) reports its latest close.
  size_t pos = trace_text.rfind(key);
  while (pos != std::string::npos) {
    if (ParseStatsAfterName(trace_text, pos + prefix.size(), stats)) {
      return true;
    }
    if (pos == 0) break;
    pos = trace_text.rfind(key, pos - 1);
  }
  return false;
}

bool ReadFileFrom(const std::string& path, int64_t offset, std::string* text) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  int64_t at = offset < 0 ? 0 : offset;
  bool ok = true;
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  return ok;
}

int64_t FileSizeOrZero(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

namespace {

// Appends the bytes of `fd` from `offset` on to *text. False on a failed
// read.
bool AppendFrom(int fd, int64_t offset, std::string* text) {
  char buf[65536];
  int64_t at = offset;
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

RunTraceFollower::RunTraceFollower(const std::string& path) : path_(path) {
  do {
    fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK,
               0644);
  } while (fd_ < 0 && errno == EINTR);
  struct stat st;
  if (fd_ >= 0 && fstat(fd_, &st) == 0) start_ = st.st_size;
}

RunTraceFollower::~RunTraceFollower() {
  if (fd_ >= 0) close(fd_);
}

bool RunTraceFollower::ReadAdded(std::string* text) const {
  text->clear();
  bool read = false;
  struct stat held;
  const bool have_held = fd_ >= 0 && fstat(fd_, &held) == 0;
  if (have_held) {
    // A file shorter than at the start was truncated in place (copied
    // away and emptied): what it holds now was all written since.
    read = AppendFrom(fd_, held.st_size < start_ ? 0 : start_, text);
  }
  struct stat now;
  if (stat(path_.c_str(), &now) != 0) return read;
  if (have_held && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
    return read;
  }
  // Created after a rename, by sessions that started since: all of it is
  // new.
  std::string created;
  if (!ReadFileFrom(path_, 0, &created)) return read;
  text->append(created);
  return true;
}

}  // namespace test
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
