// Test helper: runs a piece of a test in a child made by fork() and tells
// how the child ended. The wait for a child is bounded: a child still
// running at the deadline is killed and reported as such, so that a child
// that hangs fails the test instead of hanging the suite. The bound is
// generous; it never orders anything.

#ifndef OPEN_UTIL_BASE_FORKED_CHILD_FOR_TEST_H_
#define OPEN_UTIL_BASE_FORKED_CHILD_FOR_TEST_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor {

// How a forked child ends once its body has returned its exit code.
enum class ChildExit {
  // exit(): what a return from main does; the exit handlers and static
  // destructors of the process run in the child.
  kExit,
  // _exit(): nothing of the process runs after the body.
  kImmediate,
};

// Forks; the child runs `body` and ends with the code it returns, as `how`
// says. Returns the child's id (-1 when fork failed).
inline pid_t ForkChild(const std::function<int()>& body, ChildExit how) {
  const pid_t child = fork();
  if (child != 0) return child;
  const int code = body();
  if (how == ChildExit::kExit) exit(code);
  _exit(code);
}

// Waits for `child` until `deadline`: "exited <code>", "killed by signal
// <n>", or "still running at the deadline" (the child has then been killed
// and reaped).
inline std::string WaitForChild(pid_t child,
                                std::chrono::steady_clock::time_point deadline) {
  if (child < 0) return "not forked";
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return "not a child";
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "still running at the deadline";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "exited " + std::to_string(WEXITSTATUS(status));
}

// Why the sanitizer of this build cannot run a test of a kind, for
// GTEST_SKIP; null when it can.
//
// A test whose child starts a thread after a fork from a multi-threaded
// process: ThreadSanitizer ends such a child.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kChildCannotStartThreads =
    "ThreadSanitizer ends a child of a multi-threaded process when it "
    "starts threads";
#else
constexpr const char* kChildCannotStartThreads = nullptr;
#endif
// A test that forks while other threads of the test process allocate
// memory: the allocators of AddressSanitizer and ThreadSanitizer take no
// lock across fork(), so such a child may wait for ever at its first
// allocation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kForkWhileThreadsAllocate =
    "the sanitizer's allocator is not held across fork(): a child forked "
    "while other threads allocate may wait for ever in it";
#else
constexpr const char* kForkWhileThreadsAllocate = nullptr;
#endif

// A generous bound for a child whose work takes well under a second.
constexpr std::chrono::seconds kChildBound(120);

// WaitForChild for each of `children`, all within one kChildBound from
// now; the ends in the order of `children`.
inline std::vector<std::string> WaitForChildren(
    const std::vector<pid_t>& children) {
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  std::vector<std::string> ends;
  for (const pid_t child : children) {
    ends.push_back(WaitForChild(child, deadline));
  }
  return ends;
}

// ForkChild, then WaitForChild with kChildBound.
inline std::string RunInChild(const std::function<int()>& body, ChildExit how) {
  const pid_t child = ForkChild(body, how);
  return WaitForChild(child, std::chrono::steady_clock::now() + kChildBound);
}

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_FORKED_CHILD_FOR_TEST_H_
