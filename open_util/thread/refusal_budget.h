// RefusalBudget: how many more attempts at a resource a test lets through
// before it refuses the rest, as a limit of the system would (threads,
// watches of descriptors). The units that take such a resource ask their
// budget before each attempt; without a limit set, every attempt goes
// through. Tests set limits with the test-only scoped guards
// (thread_start_limit_for_test.h, descriptor_watch_limit_for_test.h);
// limits of one budget do not nest.
//
// Thread-safe.

#ifndef OPEN_UTIL_THREAD_REFUSAL_BUDGET_H_
#define OPEN_UTIL_THREAD_REFUSAL_BUDGET_H_

#include <atomic>

namespace talvenor {
namespace thread {

class RefusalBudget {
 public:
  constexpr RefusalBudget() = default;

  RefusalBudget(const RefusalBudget&) = delete;
  RefusalBudget& operator=(const RefusalBudget&) = delete;

  // Lets `allowed` (0 or more) attempts through from now on and refuses the
  // rest; the count of refusals starts anew. Fatal while a limit is set.
  void Limit(int allowed);
  // Lets every attempt through again.
  void Lift();

  // Counts one attempt; true when the limit refuses it.
  bool Refuses();
  // Attempts refused since the limit was set.
  int refused() const { return refused_.load(); }

 private:
  // Attempts still let through; -1 without a limit.
  std::atomic<int> allowed_{-1};
  std::atomic<int> refused_{0};
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_REFUSAL_BUDGET_H_
