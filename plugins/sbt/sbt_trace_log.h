// The SBT trace log: the library's own log, one text line per event, written
// to the descriptor held in FLAGS_sbt_trace_file_fd (opened for appending by
// the session start). A line reads
//
//   <source file>:<line> <E|I|D><MMDD> <HH:MM:SS.uuuuuu> <pid> <message>\n
//
// in UTC, without a year. A line of level L is written only when
// FLAGS_sbt_trace_file_fd >= 0 and FLAGS_log_level >= L; both flags are read
// at every line, without a lock.
//
// Write lines through the SBT_TRACE_* macros: they test the gate before the
// message is formatted, so a closed gate costs two integer comparisons.
//   SBT_TRACE_INFO("Write: file: %s", name.c_str());
// Any thread may write; each line is one write(2) call, so lines from
// several threads never mix on a descriptor opened with O_APPEND. Nothing is
// buffered, and a failed write is ignored. A line reads the descriptor and
// writes it while holding TraceDescriptorLock() shared; whoever closes a
// descriptor that the flag named holds it exclusively (plugins/sbt/
// sbt_trace_file.h), so a line never lands in a descriptor number that was
// closed and handed to another file or socket meanwhile.

#ifndef PLUGINS_SBT_SBT_TRACE_LOG_H_
#define PLUGINS_SBT_SBT_TRACE_LOG_H_

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "open_util/base/string_util.h"
#include "plugins/sbt/flags.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Trace levels, compared with FLAGS_log_level (0 errors only, 1 also
// information, 2 and more also debugging).
enum SbtLogLevel : int32_t {
  kSbtError = 0,  // letter "E"
  kSbtInfo = 1,   // letter "I"
  kSbtDebug = 2,  // letter "D"
};

// The trace descriptor flag, read atomically: sessions switch it while
// other threads write lines.
inline int32_t TraceFileFd() {
  return __atomic_load_n(&FLAGS_sbt_trace_file_fd, __ATOMIC_ACQUIRE);
}

// True when a line of `level` would be written now.
inline bool SbtTraceEnabled(SbtLogLevel level) {
  return TraceFileFd() >= 0 && FLAGS_log_level >= level;
}

// A reader/writer lock that lets a waiting writer in before new readers, so
// threads that trace all the time cannot hold a session's switch of the
// trace off. Not re-entrant in either mode. Usable with std::shared_lock
// and std::unique_lock.
class TraceFdLock {
 public:
  TraceFdLock();
  TraceFdLock(const TraceFdLock&) = delete;
  TraceFdLock& operator=(const TraceFdLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&rwlock_); }
  void unlock() { pthread_rwlock_unlock(&rwlock_); }
  void lock_shared() { pthread_rwlock_rdlock(&rwlock_); }
  void unlock_shared() { pthread_rwlock_unlock(&rwlock_); }

 private:
  pthread_rwlock_t rwlock_;
};

// Held shared by every trace line from reading the descriptor to its write,
// and exclusively while a descriptor is switched out and closed. Created on
// first use and never destroyed.
TraceFdLock& TraceDescriptorLock();

// Writes one line of `level` for the site `file`:`line` carrying `message`
// (a "%" in it is printed as is; control characters are escaped as by
// EscapeControlChars, so a message never forges or splits lines), if the
// level's gate is open.
void SbtTraceLog(SbtLogLevel level, const char* file, int line,
                 const std::string& message);

// `text` with each control character (below 0x20, and 0x7f) written as an
// escape: "\n", "\r", "\t", else "\x" and two hexadecimal digits. Other
// bytes are kept. For texts from outside that go into trace or log lines.
std::string EscapeControlChars(const std::string& text);

// Fills the seconds, minutes, hours, day of month, month (0-11), years since
// 1900, weekday (0 Sunday), day of year (0-365) and daylight-saving flag
// (always 0) of *out with the UTC calendar time of *secs seconds since the
// epoch; other members of *out are left as they are. *secs must be 0 or
// more. Computed directly, without the C library's time zone machinery.
void GetUTCTime(const int64_t* secs, struct tm* out);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

// Writes a trace line of `level` that names `file` (a string) as its
// source, whose message is printf-formatted from the remaining arguments (a
// format literal first). The arguments are evaluated only when the gate is
// open. Code moved out of a file passes the file's name, so its lines keep
// naming the source they named before.
#define SBT_TRACE_IN_FILE(file, level, ...)                          \
  do {                                                               \
    if (::talvenor::plugins::sbt::SbtTraceEnabled(level)) {          \
      std::string sbt_trace_message;                                 \
      ::talvenor::StringPrintf(&sbt_trace_message, __VA_ARGS__);     \
      ::talvenor::plugins::sbt::SbtTraceLog(level, (file), __LINE__, \
                                            sbt_trace_message);      \
    }                                                                \
  } while (0)

// As SBT_TRACE_IN_FILE, naming the file the line is written in.
#define SBT_TRACE(level, ...) SBT_TRACE_IN_FILE(__FILE__, level, __VA_ARGS__)

#define SBT_TRACE_ERROR(...) \
  SBT_TRACE(::talvenor::plugins::sbt::kSbtError, __VA_ARGS__)
#define SBT_TRACE_INFO(...) \
  SBT_TRACE(::talvenor::plugins::sbt::kSbtInfo, __VA_ARGS__)
#define SBT_TRACE_DEBUG(...) \
  SBT_TRACE(::talvenor::plugins::sbt::kSbtDebug, __VA_ARGS__)

#endif  // PLUGINS_SBT_SBT_TRACE_LOG_H_
