// MachineInfo: facts about the processors, read once per process from
// "/proc/cpuinfo" on first use: the number of logical processors, whether a
// SIMD feature is present, and every feature word the system reports. Hashing
// code picks its instruction set by HasCPUFlag, which is cheap enough to ask
// on every call. All operations are safe from any thread.
//
// A process that cannot open the file then (one out of descriptors) takes
// the facts from the processor itself (its CPUID instruction, as the
// compiler's runtime reads it) and the system's count of processors online:
// the features asked for by name below and "cx16", no other word.

#ifndef OPEN_UTIL_BASE_MACHINE_INFO_H_
#define OPEN_UTIL_BASE_MACHINE_INFO_H_

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>

namespace talvenor {

class MachineInfo {
 public:
  enum CPUFlag : int {
    SSE2 = 0,      // "sse2"
    SSSE3 = 1,     // "ssse3"
    SSE41 = 2,     // "sse4_1"
    SSE42 = 3,     // "sse4_2"
    AVX = 4,       // "avx"
    AVX2 = 5,      // "avx2"
    AVX512F = 6,   // "avx512f"
    AVX512BW = 7,  // "avx512bw"
  };

  MachineInfo() = delete;

  // The number of "processor" lines: logical processors, not cores.
  static int32_t NumCPUCores();

  // Whether any processor lists the feature; false for a value outside the
  // enum.
  static bool HasCPUFlag(CPUFlag flag);

  // The union of the feature words of all processors.
  static const std::unordered_set<std::string>& CPUCoreFlagSet();

  // For tests of code that chooses by feature: while an object lives,
  // HasCPUFlag reports exactly `flags` (the detected ones are set aside).
  // Create and destroy it while no other thread asks HasCPUFlag; overrides
  // do not nest.
  class ScopedCPUFlagOverride {
   public:
    explicit ScopedCPUFlagOverride(std::initializer_list<CPUFlag> flags);
    ~ScopedCPUFlagOverride();

    ScopedCPUFlagOverride(const ScopedCPUFlagOverride&) = delete;
    ScopedCPUFlagOverride& operator=(const ScopedCPUFlagOverride&) = delete;
  };
};

// The parsed contents of one cpuinfo text, read-only once constructed.
// MachineInfo answers from the process-wide instance; tests parse texts of
// their own through the stream constructor.
class ReaderProcCpuInfo {
 public:
  // Reads `fp` to its end (the caller closes it). Lines beginning with
  // "processor" are counted; the words of lines beginning with "flags" (after
  // that word and the ":" separator) are collected. A processor whose flags
  // differ from those seen before is logged as a warning.
  explicit ReaderProcCpuInfo(FILE* fp);

  ReaderProcCpuInfo(const ReaderProcCpuInfo&) = delete;
  ReaderProcCpuInfo& operator=(const ReaderProcCpuInfo&) = delete;

  // The instance parsed from "/proc/cpuinfo" on the first call, or made
  // by FromCpuid when the file cannot be opened; never destroyed.
  static const ReaderProcCpuInfo& Singleton();

  // What the processor's CPUID instruction and the system's count of
  // processors online tell, without opening a file: the features of the
  // enum and "cx16".
  static std::unique_ptr<const ReaderProcCpuInfo> FromCpuid();

  int32_t num_cpu_cores() const { return num_cpu_cores_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  bool has_avx() const { return has_avx_; }
  bool has_avx2() const { return has_avx2_; }
  bool has_avx512f() const { return has_avx512f_; }
  bool has_avx512bw() const { return has_avx512bw_; }
  const std::unordered_set<std::string>& cpu_core_flag_set() const {
    return cpu_core_flag_set_;
  }

  // The field for `flag`; false for a value outside the enum.
  bool HasFlag(MachineInfo::CPUFlag flag) const;

 private:
  // `num_cpu_cores` processors with the feature words `flags`.
  ReaderProcCpuInfo(int32_t num_cpu_cores,
                    std::unordered_set<std::string> flags);

  // Counts one "flags" line's words into the set; `rest` follows "flags".
  void ParseFlagsLine(const char* rest);
  // Sets the feature fields from the set of words.
  void SetFeatures();

  int32_t num_cpu_cores_ = 0;
  bool has_sse2_ = false;
  bool has_ssse3_ = false;
  bool has_sse41_ = false;
  bool has_sse42_ = false;
  bool has_avx_ = false;
  bool has_avx2_ = false;
  bool has_avx512f_ = false;
  bool has_avx512bw_ = false;
  std::unordered_set<std::string> cpu_core_flag_set_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_MACHINE_INFO_H_
