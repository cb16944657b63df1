#include "open_util/base/unique_id.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace talvenor {

namespace {

// SplitMix64's finaliser: a bijection of 64-bit values that spreads
// neighbouring inputs over the whole range. Distinct inputs give distinct
// outputs, which is what keeps the ids of one process apart.
uint64_t Mix64(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// 64 bits from the kernel's random source; should it be unavailable (no
// getrandom, no /dev/urandom in a confined process), the best this process
// can tell apart from others: pid, time and an address.
uint64_t StrongRandom64() {
  uint64_t value = 0;
  char* out = reinterpret_cast<char*>(&value);
  size_t got = 0;
  while (got < sizeof(value)) {
    const ssize_t n = getrandom(out + got, sizeof(value) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == sizeof(value)) return value;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = 0;
    while (got < sizeof(value)) {
      const ssize_t n = read(fd, out + got, sizeof(value) - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fd);
    if (got == sizeof(value)) return value;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return Mix64(static_cast<uint64_t>(getpid()) << 32 ^
               static_cast<uint64_t>(tv.tv_sec) * 1000000u ^
               static_cast<uint64_t>(tv.tv_usec) ^
               reinterpret_cast<uintptr_t>(&value));
}

// The process's key and the pid it was drawn for: a forked child shares
// its parent's memory, so it draws a key of its own at its first call.
// While a thread draws the key, key_pid holds the negated pid.
std::atomic<uint64_t> process_key{0};
std::atomic<pid_t> key_pid{0};
// Counts every id handed out in this process.
std::atomic<uint64_t> issued{0};

// The key of the calling process, drawn by its first caller; the others
// wait for it (a draw takes microseconds, once per process).
uint64_t ProcessKey() {
  const pid_t pid = getpid();
  for (;;) {
    pid_t seen = key_pid.load(std::memory_order_acquire);
    if (seen == pid) return process_key.load(std::memory_order_relaxed);
    if (seen != -pid &&
        key_pid.compare_exchange_strong(seen, -pid,
                                        std::memory_order_acq_rel)) {
      process_key.store(StrongRandom64(), std::memory_order_relaxed);
      key_pid.store(pid, std::memory_order_release);
      return process_key.load(std::memory_order_relaxed);
    }
    sched_yield();
  }
}

}  // namespace

uint64_t NewUniqueId() {
  // key + count is distinct for every call, and Mix64 keeps it distinct; a
  // forked child's new key starts a new random range.
  return Mix64(ProcessKey() + issued.fetch_add(1, std::memory_order_relaxed));
}

int64_t NewPositiveUniqueId() {
  // Dropping the top bit could make two ids equal, so ids are drawn until
  // the top bit is clear: Mix64 is a bijection, so the ids with the bit
  // clear are as distinct as all of them, and half of all draws qualify.
  for (;;) {
    const uint64_t id = NewUniqueId();
    if (id != 0 && (id >> 63) == 0) return static_cast<int64_t>(id);
  }
}

}  // namespace talvenor
