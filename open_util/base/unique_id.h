// Identifiers that tell apart the things one process makes from those of
// every other call and every other process: the verifiers of exclusive
// creates, the incarnation of an RPC client, a backup job's session id.
//
// A generator seeded from the time of day repeats itself for two callers
// in the same microsecond (two threads, or two processes with equal
// seeds), and a peer that keys on such a number then takes one caller's
// request for the other's. NewUniqueId never returns the same value twice
// in a process, and joins a key drawn from the system's random source once
// per process (again in a forked child), so that two processes share a
// value only with the odds of two random 64-bit numbers meeting.
//
// Thread-safe; lock-free.

#ifndef OPEN_UTIL_BASE_UNIQUE_ID_H_
#define OPEN_UTIL_BASE_UNIQUE_ID_H_

#include <cstdint>

namespace talvenor {

// A 64-bit value no earlier call in this process returned.
uint64_t NewUniqueId();

// NewUniqueId() cut to a positive int64_t (1 to 2^63 - 1), for fields that
// take a signed number and read 0 or less as "none". Also never repeats
// within a process.
int64_t NewPositiveUniqueId();

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_UNIQUE_ID_H_
