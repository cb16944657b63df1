// Atomic operations on plain integer words, the ground the thread runtime is
// built on. Every read-modify-write here is sequentially consistent (a full
// barrier): the waiter-count and track-then-check handshakes of the locks
// rely on a store being visible before a later load, which acquire/release
// ordering alone does not give. The words stay plain integers (not
// std::atomic) so their addresses can be handed to the futex system call.

#ifndef OPEN_UTIL_THREAD_ATOMIC_H_
#define OPEN_UTIL_THREAD_ATOMIC_H_

#include <cstdint>

namespace talvenor {
namespace thread {

class Atomic {
 public:
  Atomic() = delete;

  // A full memory fence. ThreadSanitizer does not model fences and warns
  // about them; no handshake here relies on a fence alone (each pairs
  // sequentially consistent atomics, which it does model), the fence only
  // orders a store before the futex system call's read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wtsan"
  static void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#pragma GCC diagnostic pop

  // Stores new_value at addr if it holds old_value. Returns the value found
  // there: old_value on success.
  static int32_t CompareAndSwap(int32_t* addr, int32_t old_value,
                                int32_t new_value) {
    __atomic_compare_exchange_n(addr, &old_value, new_value, /*weak=*/false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old_value;
  }

  static int64_t CompareAndSwap(int64_t* addr, int64_t old_value,
                                int64_t new_value) {
    __atomic_compare_exchange_n(addr, &old_value, new_value, /*weak=*/false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old_value;
  }
  static uint64_t CompareAndSwap(uint64_t* addr, uint64_t old_value,
                                 uint64_t new_value) {
    __atomic_compare_exchange_n(addr, &old_value, new_value, /*weak=*/false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old_value;
  }

  // Adds delta to the word at addr and returns the new value.
  static int32_t Increment(int32_t* addr, int32_t delta) {
    return __atomic_add_fetch(addr, delta, __ATOMIC_SEQ_CST);
  }
  static int64_t Increment(int64_t* addr, int64_t delta) {
    return __atomic_add_fetch(addr, delta, __ATOMIC_SEQ_CST);
  }

  // 16-byte compare-and-swap (one inline `lock cmpxchg16b`, which needs
  // -mcx16): stores new_value at addr if it holds old_value and returns the
  // value found there. addr must be 16-byte aligned. These are the only
  // 16-byte atomics of the tree: std::atomic and the __atomic builtins on 16
  // bytes go through libatomic, which is neither inline nor lock-free.
  static unsigned __int128 CompareAndSwap128(unsigned __int128* addr,
                                             unsigned __int128 old_value,
                                             unsigned __int128 new_value) {
    return __sync_val_compare_and_swap(addr, old_value, new_value);
  }
  static bool BoolCompareAndSwap128(unsigned __int128* addr,
                                    unsigned __int128 old_value,
                                    unsigned __int128 new_value) {
    return __sync_bool_compare_and_swap(addr, old_value, new_value);
  }
  // An atomic 16-byte read: a compare-and-swap of 0 by 0, so it needs
  // writable memory (the instruction always writes).
  static unsigned __int128 Load128(unsigned __int128* addr) {
    return CompareAndSwap128(addr, 0, 0);
  }

  // Whether the processors have the 16-byte compare-and-swap ("cx16" in
  // /proc/cpuinfo). Looked up once per process; the users of the 16-byte
  // operations check it when they are built.
  static bool HasCompareAndSwap128();

  // Sequentially consistent load and store of a word that other threads
  // change concurrently (T is an integer type, bool or a pointer; at most 8
  // bytes, so one half of a 16-byte link can be read or written alone).
  template <typename T>
  static T Load(const T* addr) {
    return __atomic_load_n(addr, __ATOMIC_SEQ_CST);
  }
  template <typename T>
  static void Store(T* addr, T value) {
    __atomic_store_n(addr, value, __ATOMIC_SEQ_CST);
  }
  // A release store (a plain move on x86-64): for a word whose readers
  // learn of the new value through a later read-modify-write of the writer,
  // never by racing a load of their own against it.
  template <typename T>
  static void ReleaseStore(T* addr, T value) {
    __atomic_store_n(addr, value, __ATOMIC_RELEASE);
  }

  // One PAUSE instruction: the processor's hint inside a spin-wait loop.
  static void Pause() { __builtin_ia32_pause(); }
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_ATOMIC_H_
