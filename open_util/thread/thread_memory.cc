#include "open_util/thread/thread_memory.h"

#include <execinfo.h>
#include <link.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "open_util/base/fork_held_mutex.h"

// The C library's entry point that gives the calling thread's instance of a
// module's thread-local block, allocating it on first use (the x86-64 ABI's
// general-dynamic access).
extern "C" void* __tls_get_addr(void* index);

namespace talvenor {
namespace thread {
namespace {

// The x86-64 ABI's argument of __tls_get_addr: a module and an offset in
// its block.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

// Room asked for beyond the modules' blocks themselves: the allocator's own
// state of a thread's first allocation and each block's bookkeeping.
constexpr size_t kTlsSlackBytes = 256 << 10;

// Adds each module's thread-local block size to *data.
int AddTlsSize(dl_phdr_info* info, size_t /*size*/, void* data) {
  if (info->dlpi_tls_modid == 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_TLS) {
      *static_cast<size_t*>(data) += info->dlpi_phdr[i].p_memsz;
    }
  }
  return 0;
}

// Sets up the calling thread's block of the module.
int SetUpTls(dl_phdr_info* info, size_t /*size*/, void* /*data*/) {
  if (info->dlpi_tls_modid == 0) return 0;
  TlsIndex index = {static_cast<unsigned long>(info->dlpi_tls_modid), 0};
  __tls_get_addr(&index);
  return 0;
}

// Held while a thread walks the modules. dl_iterate_phdr holds the C
// library's lock of the module list for the walk (and __tls_get_addr may
// allocate inside it), and fork() does not reset that lock in the child: a
// child forked during a walk on another thread would wait for ever at its
// own first walk (its first session's first thread). The mutex is held
// across fork(), so a fork waits until no walk is under way.
std::mutex& WalkMutex() {
  static std::mutex* const mu = NewForkHeldMutex<&WalkMutex>();
  return *mu;
}

// Made while the program or library is loaded, before any thread can fork.
[[maybe_unused]] const bool walk_mutex_made_at_load = (WalkMutex(), true);

}  // namespace

void PrepareUnwinder() {
  // backtrace() loads the unwinder the C library's frames use, and the
  // library keeps it for the life of the process.
  static const bool loaded = [] {
    void* frame = nullptr;
    backtrace(&frame, 1);
    return true;
  }();
  (void)loaded;
}

int PrepareThreadLocalStorage() {
  size_t bytes = kTlsSlackBytes;
  {
    std::lock_guard<std::mutex> lock(WalkMutex());
    dl_iterate_phdr(&AddTlsSize, &bytes);
  }
  // Given back at once: the blocks are allocated from the room it shows,
  // in this thread's arena.
  void* room = malloc(bytes);
  if (room == nullptr) return ENOMEM;
  free(room);
  std::lock_guard<std::mutex> lock(WalkMutex());
  dl_iterate_phdr(&SetUpTls, nullptr);
  return 0;
}

}  // namespace thread
}  // namespace talvenor
