#include "open_util/base/acmrandom.h"

#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace talvenor {

int32_t ACMRandom::Next() {
  // Schrage-free form of s * 16807 mod (2^31 - 1) with 32-bit operations
  // only: split s into halves, fold the overflow back in twice.
  uint32_t s = static_cast<uint32_t>(seed_);
  if (s == 0) {
    s = 0x7FFF79B8;  // 2147449272, the state that follows 0.
  } else {
    uint32_t lo = 16807 * (s & 0xFFFF);
    const uint32_t hi = 16807 * (s >> 16);
    lo += (hi & 0x7FFF) << 16;
    if (lo > 0x7FFFFFFF) lo = (lo & 0x7FFFFFFF) + 1;
    lo += hi >> 15;
    if (lo > 0x7FFFFFFF) lo = (lo & 0x7FFFFFFF) + 1;
    s = lo;
  }
  seed_ = static_cast<int32_t>(s);
  return seed_;
}

int32_t ACMRandom::Uniform(int32_t n) {
  // n + 1 would overflow for the largest n; Next() already covers its range.
  if (n == 2147483647) return Next();
  return Next() % (n + 1);
}

int64_t ACMRandom::Next64() {
  const int64_t a = Next();
  const int64_t b = Next();
  return (a - 1) * 2147483646LL + b;
}

namespace {

// The 96-bit mix of Jenkins' lookup2 hash.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b;
  a -= c;
  a ^= (c >> 13);
  b -= c;
  b -= a;
  b ^= (a << 8);
  c -= a;
  c -= b;
  c ^= (b >> 13);
  a -= b;
  a -= c;
  a ^= (c >> 12);
  b -= c;
  b -= a;
  b ^= (a << 16);
  c -= a;
  c -= b;
  c ^= (b >> 5);
  a -= b;
  a -= c;
  a ^= (c >> 3);
  b -= c;
  b -= a;
  b ^= (a << 10);
  c -= a;
  c -= b;
  c ^= (b >> 15);
}

inline uint32_t LittleEndian32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) |
         (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

int32_t ACMRandom::HostnamePidTimeSeed() {
  // Room for the longest name plus the 12 zero bytes the last block may read.
  constexpr size_t kNameMax = 4096;
  char name[kNameMax + 12 + 1];
  memset(name, 0, sizeof(name));
  if (gethostname(name, kNameMax) != 0) {
    strcpy(name, "default-hostname");
  }
  name[kNameMax] = '\0';
  const size_t n = strlen(name);
  memset(name + n, 0, 12);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint32_t a = static_cast<uint32_t>(getpid());
  uint32_t b =
      static_cast<uint32_t>(tv.tv_sec) + static_cast<uint32_t>(tv.tv_usec);
  uint32_t c = 0;
  for (size_t i = 0; i < n; i += 12) {
    a += LittleEndian32(name + i);
    b += LittleEndian32(name + i + 4);
    c += LittleEndian32(name + i + 8);
    Mix(a, b, c);
  }
  c += static_cast<uint32_t>(n);
  Mix(a, b, c);
  return static_cast<int32_t>(c);
}

}  // namespace talvenor
