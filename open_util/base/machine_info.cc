/*
 * Gathers processor facts once per process and answers MachineInfo's static queries from them.
 * Singleton parses /proc/cpuinfo with the stream constructor, or builds an instance with FromCpuid
 * when the file will not open. Each constructor fills cpu_core_flag_set_ and the core count first
 * and then calls SetFeatures, which derives the per-feature booleans that HasFlag reads.
 * HasCPUFlag first checks the process-wide flag_override, which a live ScopedCPUFlagOverride sets,
 * and consults the parsed instance only when no override is in force.
 */
#include "open_util/base/machine_info.h"

#include <cpuid.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"

namespace talvenor {

namespace {

// The tests count warnings by matching this exact text, so changing it breaks them.
constexpr char kFlagsDifferMsg[] = "Flags are different across cores";

// Flags forced by a ScopedCPUFlagOverride, one bit per CPUFlag; -1 when none
// is in force.
std::atomic<int> flag_override{-1};

// The range check relies on the enum being numbered 0 to 7 without gaps. It also keeps the shifts
// in HasCPUFlag and the override constructor inside an int; -1 and 8 are both rejected.
bool IsKnownFlag(MachineInfo::CPUFlag flag) {
  return flag >= MachineInfo::SSE2 && flag <= MachineInfo::AVX512BW;
}

}  // namespace

int32_t MachineInfo::NumCPUCores() {
  return ReaderProcCpuInfo::Singleton().num_cpu_cores();
}

bool MachineInfo::HasCPUFlag(CPUFlag flag) {
  const int forced = flag_override.load(std::memory_order_relaxed);
  // Example: an override of {SSE2, AVX} stores 0b10001 = 17. AVX (4) gives (17 >> 4) & 1 = 1 and
  // SSSE3 (1) gives (17 >> 1) & 1 = 0. IsKnownFlag is tested first, so a negative value is never
  // shifted.
  if (forced >= 0) return IsKnownFlag(flag) && ((forced >> flag) & 1);
  return ReaderProcCpuInfo::Singleton().HasFlag(flag);
}

const std::unordered_set<std::string>& MachineInfo::CPUCoreFlagSet() {
  return ReaderProcCpuInfo::Singleton().cpu_core_flag_set();
}

MachineInfo::ScopedCPUFlagOverride::ScopedCPUFlagOverride(
    std::initializer_list<CPUFlag> flags) {
  int mask = 0;
  for (CPUFlag flag : flags) {
    CHECK(IsKnownFlag(flag)) << flag;
    // An empty list leaves mask 0, which differs from -1: every known flag then reads false rather
    // than falling back to detection.
    mask |= 1 << flag;
  }
  // exchange installs the mask and returns what was there before. Anything other than -1 means
  // another override is still alive, and the process stops.
  CHECK_EQ(flag_override.exchange(mask), -1) << "overrides do not nest";
}

MachineInfo::ScopedCPUFlagOverride::~ScopedCPUFlagOverride() {
  // Storing -1 returns HasCPUFlag to the detected flags.
  flag_override.store(-1);
}

ReaderProcCpuInfo::ReaderProcCpuInfo(FILE* fp) {
  // Lines are read whole: the flags line of current processors is longer
  // than any fixed buffer worth reserving, and a cut line would split or lose
  // feature words.
  char* line = nullptr;
  size_t capacity = 0;
  // getline reallocates `line` as needed and updates `capacity`. It returns -1 at end of input or
  // on a read error, and either one ends the loop.
  while (getline(&line, &capacity, fp) != -1) {
    // Each "processor" line comes before its own "flags" line. So when ParseFlagsLine runs,
    // num_cpu_cores_ already counts the current processor, and it equals 1 for the first one.
    if (strncmp(line, "processor", 9) == 0) {
      ++num_cpu_cores_;
    } else if (strncmp(line, "flags", 5) == 0) {
      // Only the word "flags" is skipped here. The tabs and the ":" that follow are dropped by
      // ParseFlagsLine.
      ParseFlagsLine(line + 5);
    }
  }
  // One buffer served every line, so it is freed once, after the loop.
  free(line);
  // This runs after every line is read, so the booleans reflect the union of all processors'
  // words.
  SetFeatures();
}

ReaderProcCpuInfo::ReaderProcCpuInfo(int32_t num_cpu_cores,
                                     std::unordered_set<std::string> flags)
    : num_cpu_cores_(num_cpu_cores), cpu_core_flag_set_(std::move(flags)) {
  SetFeatures();
}

void ReaderProcCpuInfo::SetFeatures() {
  const auto has = [this](const char* word) {
    return cpu_core_flag_set_.count(word) > 0;
  };
  has_sse2_ = has("sse2");
  has_ssse3_ = has("ssse3");
  has_sse41_ = has("sse4_1");
  has_sse42_ = has("sse4_2");
  has_avx_ = has("avx");
  has_avx2_ = has("avx2");
  has_avx512f_ = has("avx512f");
  has_avx512bw_ = has("avx512bw");
}

void ReaderProcCpuInfo::ParseFlagsLine(const char* rest) {
  size_t word_count = 0;
  const char* p = rest;
  while (*p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    // This happens only when trailing whitespace runs to the end of the string; `*p` is then 0 and
    // the outer loop ends.
    if (p == start) continue;
    std::string word(start, p - start);
    if (word == ":") continue;
    ++word_count;
    // From the second processor on, a word no earlier processor listed means
    // the processors differ.
    if (cpu_core_flag_set_.insert(std::move(word)).second &&
        num_cpu_cores_ > 1) {
      FORK_SAFE_LOG(WARNING) << kFlagsDifferMsg;
    }
  }
  // Fewer words than the union: this processor lacks one the others have.
  if (word_count != cpu_core_flag_set_.size()) {
    FORK_SAFE_LOG(WARNING) << kFlagsDifferMsg;
  }
}

std::unique_ptr<const ReaderProcCpuInfo> ReaderProcCpuInfo::FromCpuid() {
  // __builtin_cpu_supports reads data that this call fills in, so it runs before any query.
  __builtin_cpu_init();
  std::unordered_set<std::string> flags;
  // The words /proc/cpuinfo uses, by the compiler's names for them.
  const auto add_if = [&flags](bool present, const char* word) {
    if (present) flags.insert(word);
  };
  add_if(__builtin_cpu_supports("sse2"), "sse2");
  add_if(__builtin_cpu_supports("ssse3"), "ssse3");
  add_if(__builtin_cpu_supports("sse4.1"), "sse4_1");
  add_if(__builtin_cpu_supports("sse4.2"), "sse4_2");
  add_if(__builtin_cpu_supports("avx"), "avx");
  add_if(__builtin_cpu_supports("avx2"), "avx2");
  add_if(__builtin_cpu_supports("avx512f"), "avx512f");
  add_if(__builtin_cpu_supports("avx512bw"), "avx512bw");
  // __get_cpuid returns 0 when leaf 1 is unavailable, and cx16 is then left out.
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  add_if(__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 &&
             (ecx & bit_CMPXCHG16B) != 0,
         "cx16");
  // sysconf returns -1 on failure; that, or a count of 0, is reported as 1 processor.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // The constructor is private; make_unique cannot reach it.
  return std::unique_ptr<const ReaderProcCpuInfo>(new ReaderProcCpuInfo(
      online > 0 ? static_cast<int32_t>(online) : 1, std::move(flags)));
}

const ReaderProcCpuInfo& ReaderProcCpuInfo::Singleton() {
  // The local static is initialised once, even with concurrent first callers. The object is never
  // deleted, so the reference stays valid through process exit.
  static const ReaderProcCpuInfo* const instance = [] {
    FILE* fp = fopen("/proc/cpuinfo", "r");
    if (fp == nullptr) {
      char buf[256];
      FORK_SAFE_LOG(WARNING) << "Unable to open /proc/cpuinfo ("
                             << strerror_r(errno, buf, sizeof(buf))
                             << "); the processor's own CPUID is used";
      return FromCpuid().release();
    }
    const ReaderProcCpuInfo* reader = new ReaderProcCpuInfo(fp);
    fclose(fp);
    return reader;
  }();
  return *instance;
}

// Reads only the booleans set by SetFeatures, so a word in the set outside the enum cannot change
// the answer.
bool ReaderProcCpuInfo::HasFlag(MachineInfo::CPUFlag flag) const {
  switch (flag) {
    case MachineInfo::SSE2:
      return has_sse2_;
    case MachineInfo::SSSE3:
      return has_ssse3_;
    case MachineInfo::SSE41:
      return has_sse41_;
    case MachineInfo::SSE42:
      return has_sse42_;
    case MachineInfo::AVX:
      return has_avx_;
    case MachineInfo::AVX2:
      return has_avx2_;
    case MachineInfo::AVX512F:
      return has_avx512f_;
    case MachineInfo::AVX512BW:
      return has_avx512bw_;
  }
  return false;
}

}  // namespace talvenor
