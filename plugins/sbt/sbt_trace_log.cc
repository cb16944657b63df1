#include "plugins/sbt/sbt_trace_log.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "open_util/base/walltime.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

constexpr int64_t kUsecsPerSec = 1000000;
constexpr int64_t kSecsPerDay = 86400;

char LevelLetter(SbtLogLevel level) {
  switch (level) {
    case kSbtError:
      return 'E';
    case kSbtInfo:
      return 'I';
    default:
      return 'D';
  }
}

bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The trace's process-wide state. Made while the library is loaded, before
// any thread can trace (a fork in the middle of the first use would leave
// the child waiting for the initialisation for ever); leaked on purpose:
// threads may still trace while static destructors run.
struct TraceProcessState {
  TraceFdLock lock;
  // getpid() is a system call in current glibc, and a trace line should
  // cost only one (its write). The process id is therefore kept here and
  // taken anew in the child after a fork.
  std::atomic<pid_t> pid{0};
};

void LockForFork();
void UnlockInParent();
void RenewInChild();

TraceProcessState& ProcessState() {
  static TraceProcessState* const state = [] {
    auto* made = new TraceProcessState;
    made->pid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(&LockForFork, &UnlockInParent, &RenewInChild);
    return made;
  }();
  return *state;
}

[[maybe_unused]] const bool made_at_load = (ProcessState(), true);

void LockForFork() { ProcessState().lock.lock(); }

void UnlockInParent() { ProcessState().lock.unlock(); }

void RenewInChild() {
  TraceProcessState& state = ProcessState();
  state.pid.store(getpid(), std::memory_order_relaxed);
  state.lock.ResetInForkedChild();
}

pid_t TracePid() { return ProcessState().pid.load(std::memory_order_relaxed); }

bool IsControlChar(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string EscapeControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (IsControlChar(c)) {
      StringPrintf(&out, "\\x%02x", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

const char* TraceArgs::Arg(const char* text) {
  // printf shows a null text as "(null)"; leave that to it.
  if (text == nullptr) return text;
  escaped_.push_back(EscapeControlCharacters(text));
  return escaped_.back().c_str();
}

void SbtTraceLog(SbtLogLevel level, const char* file, int line,
                 const std::string& message) {
  // Direct callers get the same gate as the macros.
  if (!SbtTraceEnabled(level)) return;
  const int64_t now_usecs = WallTime::NowUsecs();
  const int64_t secs = now_usecs / kUsecsPerSec;
  struct tm utc;
  GetUTCTime(&secs, &utc);
  // The message is an argument, never part of the format: a "%" in it is
  // printed as is.
  const auto format = [&](char* buf, size_t size) {
    return snprintf(buf, size, "%s:%d %c%02d%02d %02d:%02d:%02d.%06ld %d %s\n",
                    file, line, LevelLetter(level), utc.tm_mon + 1, utc.tm_mday,
                    utc.tm_hour, utc.tm_min, utc.tm_sec,
                    static_cast<long>(now_usecs % kUsecsPerSec),
                    static_cast<int>(TracePid()), message.c_str());
  };
  // Most lines fit the stack buffer and are formatted once; longer ones are
  // formatted again into exact room.
  char stack_buf[512];
  const int length = format(stack_buf, sizeof(stack_buf));
  if (length < 0) return;
  const char* text = stack_buf;
  std::string long_line;
  if (static_cast<size_t>(length) >= sizeof(stack_buf)) {
    long_line.resize(length + 1);
    format(&long_line[0], long_line.size());
    text = long_line.data();
  }
  // One write per line keeps concurrent writers' lines whole on an O_APPEND
  // descriptor. The trace is best effort: a failed or short write is
  // neither retried nor reported. The descriptor is read again under the
  // lock: it may have been switched since the gate, and the one read here
  // stays open until the write is done.
  std::shared_lock<TraceFdLock> lock(TraceDescriptorLock());
  const int fd = TraceFileFd();
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, text, length);
}

TraceFdLock::TraceFdLock() { Init(); }

void TraceFdLock::ResetInForkedChild() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer saw the forking thread take the lock, and a new
  // initialisation does not change what it knows: the lock is let go in its
  // books first.
  __tsan_mutex_pre_unlock(&rwlock_, 0);
  __tsan_mutex_post_unlock(&rwlock_, 0);
#endif
  Init();
}

void TraceFdLock::Init() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr,
                                PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rwlock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

TraceFdLock& TraceDescriptorLock() { return ProcessState().lock; }

void GetUTCTime(const int64_t* secs, struct tm* out) {
  int64_t days = *secs / kSecsPerDay;
  const int64_t rest = *secs - days * kSecsPerDay;
  out->tm_sec = static_cast<int>(rest % 60);
  out->tm_hour = static_cast<int>(rest / 3600);
  out->tm_min = static_cast<int>((rest % 3600) / 60);
  out->tm_wday = static_cast<int>((days + 4) % 7);  // 1970-01-01: Thursday.

  int64_t year = 1970;
  for (;;) {
    const int64_t year_days = IsLeapYear(year) ? 366 : 365;
    if (days < year_days) break;
    days -= year_days;
    ++year;
  }
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_yday = static_cast<int>(days);

  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  int month = 0;
  for (;;) {
    const int month_days =
        kMonthDays[month] + (month == 1 && IsLeapYear(year) ? 1 : 0);
    if (days < month_days) break;
    days -= month_days;
    ++month;
  }
  out->tm_mon = month;
  out->tm_mday = static_cast<int>(days + 1);
  out->tm_isdst = 0;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
