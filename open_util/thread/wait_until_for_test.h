// Test helper: spins (yielding) until a condition another thread brings
// about holds. Tests bound the whole run with ctest's timeout instead of a
// deadline here, so that a slow machine never fails a correct test.

#ifndef OPEN_UTIL_THREAD_WAIT_UNTIL_FOR_TEST_H_
#define OPEN_UTIL_THREAD_WAIT_UNTIL_FOR_TEST_H_

#include <thread>

namespace talvenor {
namespace thread {

template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_WAIT_UNTIL_FOR_TEST_H_
