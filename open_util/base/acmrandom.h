// ACMRandom: the Park-Miller minimal standard pseudo-random generator
// (multiplier 16807, modulus 2^31 - 1). Its whole state is one 32-bit seed,
// so equal seeds give equal sequences. Not thread-safe: each user keeps its
// own generator or serialises access.

#ifndef OPEN_UTIL_BASE_ACMRANDOM_H_
#define OPEN_UTIL_BASE_ACMRANDOM_H_

#include <cstdint>

namespace talvenor {

class ACMRandom {
 public:
  // Any seed is valid; a negative one behaves as its unsigned residue.
  explicit ACMRandom(int32_t seed) : seed_(seed) {}

  // Advances the state and returns it: a value in [1, 2^31 - 1].
  int32_t Next();

  // A value in [0, n], both ends included. Requires n >= 0.
  int32_t Uniform(int32_t n);

  // A value in [min, max], both ends included. Requires min <= max.
  int32_t Uniform(int32_t min, int32_t max) { return min + Uniform(max - min); }

  // True about once in n calls (always for n == 1).
  bool OneIn(int32_t n) { return Uniform(1, n) == 1; }

  // A 64-bit value from two successive Next() values.
  int64_t Next64();

  // A value in (0, 1].
  float RndFloat() { return static_cast<float>(Next() / 2147483647.0); }

  // A seed mixed from the host name, the process id and the time of day.
  static int32_t HostnamePidTimeSeed();

  // 0: a generator seeded with it always yields the same sequence.
  static int32_t DeterministicSeed() { return 0; }

 private:
  int32_t seed_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_ACMRANDOM_H_
