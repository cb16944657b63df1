// What a thread needs from the C library before the memory it may have
// runs out, made ready while it can still be had.
//
// A library that lives in a host's process may find the process at a limit
// on its address space (RLIMIT_AS, "ulimit -v"). Two things the C library
// allocates on demand then end the process instead of failing a call:
//  - the thread-local data of a module the host loaded with dlopen (this
//    library and the libraries it brings): glibc allocates a thread's
//    block of each such module at the thread's first access to it, and
//    ends the process ("cannot allocate memory for thread-local data:
//    ABORT") when it gets no memory;
//  - the unwinder of its own C frames (pthread_once's, for one): an
//    exception, std::bad_alloc above all, that unwinds through such a
//    frame makes glibc load libgcc_s, and glibc ends the process ("libgcc_s.so.1
//    must be installed for unwinding to work") when that load gets no
//    memory.
// PrepareUnwinder loads the unwinder once per process, and
// PrepareThreadLocalStorage sets up the calling thread's thread-local data
// of every module loaded, after making sure the memory for it can be had.
//
// Thread-safe.

#ifndef OPEN_UTIL_THREAD_THREAD_MEMORY_H_
#define OPEN_UTIL_THREAD_THREAD_MEMORY_H_

namespace talvenor {
namespace thread {

// Makes the C library load its unwinder now, once per process; later
// calls do nothing. Call it before starting threads that may unwind an
// exception through the C library's frames.
void PrepareUnwinder();

// To be the first thing a new thread does, before any access to
// thread-local data (its own or of the libraries it calls): checks that
// the memory for the thread-local data of every loaded module can be had
// now (it allocates that much and more, and frees it again), then sets up
// the thread's block of each module. Returns 0, or ENOMEM when that memory
// cannot be had; nothing is set up then, and the thread must end without
// touching thread-local data. A fork() waits while a thread is inside, so
// that a child never finds the C library's module list locked by a thread
// it does not have.
int PrepareThreadLocalStorage();

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_THREAD_MEMORY_H_
