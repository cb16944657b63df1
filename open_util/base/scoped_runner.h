// ScopedRunner: a scope guard that runs one closure at most once, either on
// Run() or on destruction, whichever comes first. Run on destruction, a
// closure that the system refuses memory (std::bad_alloc) ends there, and
// the destructor returns: nothing may leave a destructor, and a refused
// allocation must not end the process. Any other exception does.

#ifndef OPEN_UTIL_BASE_SCOPED_RUNNER_H_
#define OPEN_UTIL_BASE_SCOPED_RUNNER_H_

#include <functional>
#include <new>
#include <utility>

namespace talvenor {

class ScopedRunner {
 public:
  explicit ScopedRunner(std::function<void()> cb = nullptr)
      : cb_(std::move(cb)) {}
  ~ScopedRunner() {
    try {
      Run();
    } catch (const std::bad_alloc&) {
    }
  }

  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

  // Runs the closure, if any, and forgets it; a second Run does nothing.
  void Run() {
    if (!cb_) return;
    // Empty the member first so the closure may destroy or reset us safely.
    std::function<void()> cb = std::move(cb_);
    cb_ = nullptr;
    cb();
  }

  // Replaces the closure; the old one is dropped without running.
  void Reset(std::function<void()> cb = nullptr) { cb_ = std::move(cb); }

  bool IsEmpty() const { return !cb_; }

 private:
  std::function<void()> cb_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_SCOPED_RUNNER_H_
