/*
 * Tests the cpuinfo parser on texts built in memory and checks the process-wide answers on the
 * machine running the test. Parse feeds a text through the stream constructor while capturing log
 * output, and returns the reader together with the number of "flags differ" warnings. The fallback
 * path is compared with the parsed file, and the override tests check that HasCPUFlag switches to
 * the forced mask and back.
 */
#include "open_util/base/machine_info.h"

#include <cstdio>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"

namespace talvenor {
namespace {

constexpr char kFlagsDiffer[] = "Flags are different across cores";

// Holds the parsed reader and the number of captured warnings that carry the differing-flags
// message.
struct Parsed {
  std::unique_ptr<ReaderProcCpuInfo> reader;
  int warnings;
};

// fmemopen with mode "r" only reads the buffer, so casting away const leaves `text` unchanged. The
// capture covers only the constructor, so warnings from other tests are not counted.
Parsed Parse(const std::string& text) {
  ScopedLogCapture log;
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(fp, nullptr);
  auto reader = std::make_unique<ReaderProcCpuInfo>(fp);
  fclose(fp);
  return {std::move(reader), log.Count(google::GLOG_WARNING, kFlagsDiffer)};
}

// Puts the "processor" line before the "flags" line and adds unrelated lines, which the parser
// ignores. The blank line at the end separates one block from the next, as in the real file.
std::string Processor(int n, const std::string& flags) {
  return "processor\t: " + std::to_string(n) +
         "\nvendor_id\t: GenuineIntel\nflags\t\t: " + flags +
         "\nbogomips\t: 4800.00\n\n";
}

TEST(MachineInfoTest, ParsesProcessorsAndFlags) {
  struct Case {
    const char* name;
    std::string text;
    int cores;
    // SSE2, SSSE3, SSE41, SSE42, AVX, AVX2, AVX512F, AVX512BW.
    bool has[8];
    size_t set_size;
    int warnings;
  };
  const std::string all =
      "fpu sse2 ssse3 sse4_1 sse4_2 avx avx2 avx512f avx512bw";
  // The warnings column counts both checks in ParseFlagsLine. In the fourth case, processor 1
  // brings the new word sse4_2 (one warning) and lists 3 words against a union of 4 (a second
  // warning), so 2 in all. In the second case only the count check fires.
  const Case cases[] = {
      {"same flags on every processor",
       Processor(0, all) + Processor(1, all) + Processor(2, all),
       3,
       {true, true, true, true, true, true, true, true},
       9,
       0},
      {"feature on the first processor only",
       Processor(0, "sse2 ssse3 avx avx2") + Processor(1, "sse2 ssse3 avx"),
       2,
       {true, true, false, false, true, true, false, false},
       4,
       1},
      {"second processor lists one word more",
       Processor(0, "sse2 ssse3") + Processor(1, "sse2 ssse3 avx"),
       2,
       {true, true, false, false, true, false, false, false},
       3,
       1},
      {"second processor lists another word in place of one",
       Processor(0, "sse2 ssse3 avx") + Processor(1, "sse2 ssse3 sse4_2"),
       2,
       {true, true, false, true, true, false, false, false},
       4,
       2},
      {"no flags lines",
       "processor\t: 0\nfeatures\t: fp asimd\nprocessor\t: 1\n"
       "features\t: fp asimd\n",
       2,
       {false, false, false, false, false, false, false, false},
       0,
       0},
      {"neither processor nor flags lines",
       "model name\t: something\n",
       0,
       {false, false, false, false, false, false, false, false},
       0,
       0},
      {"last word without a line end",
       "processor : 0\nflags : sse2 avx2",
       1,
       {true, false, false, false, false, true, false, false},
       2,
       0},
      {"512-bit foundation without the byte and word instructions",
       Processor(0, "sse2 avx2 avx512f avx512cd avx512vl"),
       1,
       {true, false, false, false, false, true, true, false},
       5,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.text);
    const ReaderProcCpuInfo& r = *parsed.reader;
    // A processor counts as one core for every "processor" line, which is why the case with no
    // such lines expects 0.
    EXPECT_EQ(r.num_cpu_cores(), c.cores);
    const bool has[8] = {r.has_sse2(),    r.has_ssse3(),   r.has_sse41(),
                         r.has_sse42(),   r.has_avx(),     r.has_avx2(),
                         r.has_avx512f(), r.has_avx512bw()};
    for (int f = 0; f < 8; ++f) {
      EXPECT_EQ(has[f], c.has[f]) << "flag " << f;
      // HasFlag and the named accessors must agree for every value 0 to 7.
      EXPECT_EQ(r.HasFlag(static_cast<MachineInfo::CPUFlag>(f)), c.has[f]);
    }
    EXPECT_EQ(r.cpu_core_flag_set().size(), c.set_size);
    // The ":" between "flags" and the words must never enter the set.
    EXPECT_EQ(r.cpu_core_flag_set().count(":"), 0u);
    EXPECT_EQ(parsed.warnings, c.warnings);
  }
}

TEST(MachineInfoTest, FlagsLineLongerThanAnyFixedBuffer) {
  // 300 filler words push the features past the first 1000 characters, and
  // one word straddles that mark.
  std::string flags;
  for (int i = 0; i < 300; ++i) flags += "feature" + std::to_string(i) + " ";
  // The 300 words come to 3190 characters: 10 of 9, 90 of 10 and 200 of 11.
  ASSERT_GT(flags.size(), 2000u);
  flags += "sse2 ssse3 sse4_1 sse4_2 avx avx2";
  const Parsed parsed = Parse(Processor(0, flags) + Processor(1, flags));
  const ReaderProcCpuInfo& r = *parsed.reader;
  EXPECT_EQ(r.num_cpu_cores(), 2);
  EXPECT_TRUE(r.has_sse2() && r.has_ssse3() && r.has_sse41() && r.has_sse42() &&
              r.has_avx() && r.has_avx2());
  // The set holds the 300 filler words plus the six feature words.
  EXPECT_EQ(r.cpu_core_flag_set().size(), 306u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(r.cpu_core_flag_set().count("feature" + std::to_string(i)), 1u);
  }
  // The two processors list the same words, so neither check warns.
  EXPECT_EQ(parsed.warnings, 0);
}

TEST(MachineInfoTest, ThisMachine) {
  // This assumes no ScopedCPUFlagOverride is alive while the test runs.
  EXPECT_GE(MachineInfo::NumCPUCores(), 1);
  // Every x86-64 processor has SSE2.
  EXPECT_TRUE(MachineInfo::HasCPUFlag(MachineInfo::SSE2));
  EXPECT_EQ(MachineInfo::CPUCoreFlagSet().count("sse2"), 1u);
  // The same address shows that each call returns the singleton's own set rather than a copy.
  EXPECT_EQ(&MachineInfo::CPUCoreFlagSet(),
            &ReaderProcCpuInfo::Singleton().cpu_core_flag_set());
  EXPECT_EQ(MachineInfo::HasCPUFlag(MachineInfo::AVX2),
            MachineInfo::CPUCoreFlagSet().count("avx2") == 1);
}

// What a process that cannot open /proc/cpuinfo is told agrees with the
// file on this machine: every feature of the enum, cx16 (which event
// drivers need) and the number of processors.
TEST(MachineInfoTest, CpuidAgreesWithTheFile) {
  // When the file cannot be opened, the singleton was itself built by FromCpuid, and the
  // comparison then holds trivially.
  const ReaderProcCpuInfo& file = ReaderProcCpuInfo::Singleton();
  const std::unique_ptr<const ReaderProcCpuInfo> cpuid =
      ReaderProcCpuInfo::FromCpuid();
  for (int flag = MachineInfo::SSE2; flag <= MachineInfo::AVX512BW; ++flag) {
    const auto cpu_flag = static_cast<MachineInfo::CPUFlag>(flag);
    EXPECT_EQ(cpuid->HasFlag(cpu_flag), file.HasFlag(cpu_flag)) << flag;
  }
  EXPECT_EQ(cpuid->cpu_core_flag_set().count("cx16"),
            file.cpu_core_flag_set().count("cx16"));
  EXPECT_EQ(cpuid->num_cpu_cores(), file.num_cpu_cores());
}

TEST(MachineInfoTest, UnknownFlagIsAbsent) {
  // With no override in force, these values reach the switch in HasFlag and fall through to false.
  for (int value : {-1, 8, 9, 1000}) {
    EXPECT_FALSE(
        MachineInfo::HasCPUFlag(static_cast<MachineInfo::CPUFlag>(value)))
        << value;
  }
}

TEST(MachineInfoTest, OverrideReplacesDetectedFlags) {
  const ReaderProcCpuInfo& detected = ReaderProcCpuInfo::Singleton();
  {
    MachineInfo::ScopedCPUFlagOverride forced(
        {MachineInfo::SSE2, MachineInfo::AVX});
    EXPECT_TRUE(MachineInfo::HasCPUFlag(MachineInfo::SSE2));
    EXPECT_TRUE(MachineInfo::HasCPUFlag(MachineInfo::AVX));
    EXPECT_FALSE(MachineInfo::HasCPUFlag(MachineInfo::SSSE3));
    EXPECT_FALSE(MachineInfo::HasCPUFlag(MachineInfo::AVX2));
    EXPECT_FALSE(MachineInfo::HasCPUFlag(MachineInfo::AVX512F));
    // Under an override, a value outside the enum fails IsKnownFlag before any shift is made.
    EXPECT_FALSE(MachineInfo::HasCPUFlag(static_cast<MachineInfo::CPUFlag>(8)));
  }
  {
    // The empty list installs mask 0, so every flag reads false, unlike the -1 of "no override".
    MachineInfo::ScopedCPUFlagOverride none({});
    for (int f = 0; f < 8; ++f) {
      EXPECT_FALSE(
          MachineInfo::HasCPUFlag(static_cast<MachineInfo::CPUFlag>(f)));
    }
  }
  // Both overrides have been destroyed by now, so the answers are the detected ones again.
  for (int f = 0; f < 8; ++f) {
    const auto flag = static_cast<MachineInfo::CPUFlag>(f);
    EXPECT_EQ(MachineInfo::HasCPUFlag(flag), detected.HasFlag(flag));
  }
}

}  // namespace
}  // namespace talvenor
