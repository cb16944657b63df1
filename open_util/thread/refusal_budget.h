// RefusalBudget: how many more attempts at a resource a test lets through
// before it refuses the rest, as a limit of the system would (threads,
// watches of descriptors). A unit that takes such a resource is made with
// its budgets (RefusalBudgets, in the options it is made with) and asks
// the one for the resource before each attempt; without a budget, or
// without a limit set on it, every attempt goes through. The test that
// made the budgets holds them too and sets limits while the units run
// (ScopedRefusalLimit, refusal_limit_for_test.h); limits of one budget do
// not nest.
//
// RefusalBudget is thread-safe; RefusalBudgets is a plain value whose
// copies share their budgets.

#ifndef OPEN_UTIL_THREAD_REFUSAL_BUDGET_H_
#define OPEN_UTIL_THREAD_REFUSAL_BUDGET_H_

#include <atomic>
#include <memory>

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

// The budgets a unit asks before it starts a thread or adds a descriptor
// to an epoll set; a null budget refuses nothing. Made by tests; units
// hand them on to the units they make, so that every thread start and
// watch of one owner goes through the same budgets.
struct RefusalBudgets {
  // Thread starts (ThreadPool): a refused start fails with EAGAIN.
  std::shared_ptr<RefusalBudget> thread_starts;
  // Additions of registered descriptors to epoll sets (EventDriver): a
  // refused addition fails with ENOSPC.
  std::shared_ptr<RefusalBudget> descriptor_watches;

  // Both budgets made, without a limit.
  static RefusalBudgets Made() {
    return RefusalBudgets{std::make_shared<RefusalBudget>(),
                          std::make_shared<RefusalBudget>()};
  }
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_REFUSAL_BUDGET_H_
