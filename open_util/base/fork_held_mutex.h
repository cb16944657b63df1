// A process-wide mutex that fork() holds: the forking thread takes it
// before the fork and lets it go after it, in the parent and in the child,
// so that a child never finds it held by a thread it does not have.
//
// Made by the function that hands it out, once, and leaked (it may still
// be used while static destructors run):
//
//   std::mutex& MyMutex() {
//     static std::mutex* const mu = NewForkHeldMutex<&MyMutex>();
//     return *mu;
//   }
//
// Make it while the code loads, before any thread can fork: a fork in the
// middle of its first use would leave the child waiting for the
// initialisation for ever. fork() takes such locks in the reverse order of
// their making, so make the locks taken while this one is held first.

#ifndef OPEN_UTIL_BASE_FORK_HELD_MUTEX_H_
#define OPEN_UTIL_BASE_FORK_HELD_MUTEX_H_

#include <pthread.h>

#include <mutex>

namespace talvenor {

template <std::mutex& (*kMutex)()>
std::mutex* NewForkHeldMutex() {
  auto* made = new std::mutex;
  // A plain mutex has no owner to check: the forking thread, the only one
  // in the child, lets it go there too.
  pthread_atfork([] { kMutex().lock(); }, [] { kMutex().unlock(); },
                 [] { kMutex().unlock(); });
  return made;
}

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_FORK_HELD_MUTEX_H_
