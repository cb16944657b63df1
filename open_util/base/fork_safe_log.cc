#include "open_util/base/fork_safe_log.h"

#include <pthread.h>

#include <atomic>

namespace talvenor {

namespace {

std::atomic<bool> forked_child{false};

void MarkForkedChild() { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the code loads, before any thread of it can fork.
const bool registered = pthread_atfork(nullptr, nullptr, &MarkForkedChild) == 0;

}  // namespace

bool InForkedChild() {
  (void)registered;
  return forked_child.load(std::memory_order_relaxed);
}

}  // namespace talvenor
