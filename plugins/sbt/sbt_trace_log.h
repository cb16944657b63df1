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
//   SBT_TRACE_INFO("sbtbackup: file name:%s", name.c_str());
// The format is the library's own and is written as it stands, its "\n"
// and "\t" included: a message may span lines. Every text argument (a
// char pointer) is outside text (a name, a flag value, an error text with
// what a peer said) and is escaped by EscapeControlCharacters before it
// goes into the message, so that it can neither break the line nor forge
// one. A text the library built itself, whose own outside values were
// escaped as they went in, is passed as OwnText(text) and written as
// it is.
// Any thread may write; each line is one write(2) call, so lines from
// several threads never mix on a descriptor opened with O_APPEND. Nothing is
// buffered, and a failed write is ignored. A line reads the descriptor and
// writes it while holding TraceDescriptorLock() shared; whoever closes a
// descriptor that the flag named holds it exclusively (plugins/sbt/
// sbt_trace_file.h), so a line never lands in a descriptor number that was
// closed and handed to another file or socket meanwhile.
//
// Fork. A child made by fork() traces as its parent did, to the inherited
// descriptor, with its own process id on its lines. The lock is held
// exclusively across fork() by the forking thread, so no line is half
// written and no descriptor half switched at the fork, and the child finds
// the lock free.

#ifndef PLUGINS_SBT_SBT_TRACE_LOG_H_
#define PLUGINS_SBT_SBT_TRACE_LOG_H_

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>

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

  // In a child made by fork() whose forking thread held the lock
  // exclusively: makes it free. The lock records its writer by thread id,
  // which that thread does not keep in the child, so unlock() cannot
  // release it there; no other thread exists to hold it.
  void ResetInForkedChild();

 private:
  void Init();

  pthread_rwlock_t rwlock_;
};

// Held shared by every trace line from reading the descriptor to its write,
// and exclusively while a descriptor is switched out and closed, and
// across fork() (see above). Made when the library is loaded, never
// destroyed. A lock held while a trace line is written or a descriptor
// switched is taken by fork() before this one: its fork handlers are
// registered after this call.
TraceFdLock& TraceDescriptorLock();

// Writes one line of `level` for the site `file`:`line` carrying `message`
// unchanged (a "%" in it is printed as is, a line feed in it starts a new
// line of the file), if the level's gate is open. Outside text in
// `message` must have been escaped (EscapeControlCharacters) where it went
// in; the SBT_TRACE_* macros do that for their arguments.
void SbtTraceLog(SbtLogLevel level, const char* file, int line,
                 const std::string& message);

// `text` with every backslash doubled and every control character (bytes
// below 0x20, and 0x7f) written as "\x" and two hexadecimal digits; other
// bytes are kept. The one escape of outside text (names, paths, flag and
// parameter values, error texts) on trace and log lines: escaped, a text
// stays on its line, and one that holds the escape's own characters is
// told apart from one that holds what they stand for.
std::string EscapeControlCharacters(const std::string& text);

// A text of the library's own for a trace line's "%s", written as it is:
// its line feeds and tabs belong to the message's format, and the outside
// values in it were escaped when they went in. The text must outlive the
// trace statement.
struct TraceOwnText {
  const char* text;
};
inline TraceOwnText OwnText(const std::string& text) {
  return TraceOwnText{text.c_str()};
}

// The arguments of one trace line as the format receives them: outside
// texts escaped (the copies live as long as this object), the library's
// own texts and every other value unchanged. Used by the SBT_TRACE_*
// macros.
class TraceArgs {
 public:
  const char* Arg(const char* text);
  const char* Arg(char* text) { return Arg(static_cast<const char*>(text)); }
  const char* Arg(TraceOwnText own) { return own.text; }
  // Numbers and the pointers of "%p".
  template <typename T,
            typename = std::enable_if_t<std::is_arithmetic_v<T> ||
                                        std::is_enum_v<T> ||
                                        std::is_pointer_v<T>>>
  T Arg(T value) {
    return value;
  }

 private:
  // A deque keeps each copy in place while more are added.
  std::deque<std::string> escaped_;
};

// Fills the seconds, minutes, hours, day of month, month (0-11), years since
// 1900, weekday (0 Sunday), day of year (0-365) and daylight-saving flag
// (always 0) of *out with the UTC calendar time of *secs seconds since the
// epoch; other members of *out are left as they are. *secs must be 0 or
// more. Computed directly, without the C library's time zone machinery.
void GetUTCTime(const int64_t* secs, struct tm* out);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

// The format and the arguments of a trace line with each argument passed
// through TraceArgs `args`; up to eight arguments after the format.
#define SBT_TRACE_ARG_(args, a) (args).Arg(a)
#define SBT_TRACE_ARGS_1_(args, f) f
#define SBT_TRACE_ARGS_2_(args, f, a) f, SBT_TRACE_ARG_(args, a)
#define SBT_TRACE_ARGS_3_(args, f, a, b) \
  SBT_TRACE_ARGS_2_(args, f, a), SBT_TRACE_ARG_(args, b)
#define SBT_TRACE_ARGS_4_(args, f, a, b, c) \
  SBT_TRACE_ARGS_3_(args, f, a, b), SBT_TRACE_ARG_(args, c)
#define SBT_TRACE_ARGS_5_(args, f, a, b, c, d) \
  SBT_TRACE_ARGS_4_(args, f, a, b, c), SBT_TRACE_ARG_(args, d)
#define SBT_TRACE_ARGS_6_(args, f, a, b, c, d, e) \
  SBT_TRACE_ARGS_5_(args, f, a, b, c, d), SBT_TRACE_ARG_(args, e)
#define SBT_TRACE_ARGS_7_(args, f, a, b, c, d, e, g) \
  SBT_TRACE_ARGS_6_(args, f, a, b, c, d, e), SBT_TRACE_ARG_(args, g)
#define SBT_TRACE_ARGS_8_(args, f, a, b, c, d, e, g, h) \
  SBT_TRACE_ARGS_7_(args, f, a, b, c, d, e, g), SBT_TRACE_ARG_(args, h)
#define SBT_TRACE_ARGS_9_(args, f, a, b, c, d, e, g, h, i) \
  SBT_TRACE_ARGS_8_(args, f, a, b, c, d, e, g, h), SBT_TRACE_ARG_(args, i)
#define SBT_TRACE_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, name, ...) name
#define SBT_TRACE_ARGS_(args, ...)                                         \
  SBT_TRACE_PICK_(__VA_ARGS__, SBT_TRACE_ARGS_9_, SBT_TRACE_ARGS_8_,       \
                  SBT_TRACE_ARGS_7_, SBT_TRACE_ARGS_6_, SBT_TRACE_ARGS_5_, \
                  SBT_TRACE_ARGS_4_, SBT_TRACE_ARGS_3_, SBT_TRACE_ARGS_2_, \
                  SBT_TRACE_ARGS_1_)                                       \
  (args, __VA_ARGS__)

// Writes a trace line of `level` that names `file` (a string) as its
// source, whose message is printf-formatted from the remaining arguments (a
// format literal first, then at most eight arguments; text arguments are
// escaped, see above). The arguments are evaluated only when the gate is
// open. Code moved out of a file passes the file's name, so its lines keep
// naming the source they named before.
#define SBT_TRACE_IN_FILE(file, level, ...)                               \
  do {                                                                    \
    if (::talvenor::plugins::sbt::SbtTraceEnabled(level)) {               \
      ::talvenor::plugins::sbt::TraceArgs sbt_trace_args;                 \
      std::string sbt_trace_message;                                      \
      ::talvenor::StringPrintf(&sbt_trace_message,                        \
                               SBT_TRACE_ARGS_(sbt_trace_args, __VA_ARGS__)); \
      ::talvenor::plugins::sbt::SbtTraceLog(level, (file), __LINE__,      \
                                            sbt_trace_message);           \
    }                                                                     \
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
