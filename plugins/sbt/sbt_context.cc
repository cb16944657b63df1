#include "plugins/sbt/sbt_context.h"

#include <pthread.h>
#include <string.h>

#include <cstdint>
#include <new>
#include <type_traits>

namespace talvenor {
namespace plugins {
namespace sbt {

// The host reads the first byte of its buffer as is_init2_called; a
// standard-layout record keeps its first member at offset 0, and offsetof
// is defined for it (the unbuilt bytes and the built marker are read at
// their offsets). Both compilers must agree: members whose library types
// are not standard layout under one of them (std::unique_ptr under clang)
// are held by shared pointers.
static_assert(std::is_standard_layout<SbtCtx>::value,
              "SbtCtx must stay standard-layout");
static_assert(offsetof(SbtCtx, is_init2_called) == 0,
              "is_init2_called must be the buffer's first byte");
// The unbuilt-buffer bytes sit in what would otherwise be padding before
// db_id, so the record keeps its size and the later members their offsets.
static_assert(offsetof(SbtCtx, unbuilt_error) < offsetof(SbtCtx, db_id),
              "unbuilt bytes must stay in the head of the record");

std::atomic<bool> SbtCtx::is_initialized{false};
thread::SpinLock SbtCtx::sl;
std::atomic<size_t> SbtCtx::index{0};

namespace {

// The forking thread holds `sl` across fork() and lets it go in both
// processes (a spin lock has no owner), so that a child's sbtinit never
// finds it taken by a thread it does not have.
void LockForFork() { SbtCtx::sl.ExclusiveAcquire(); }

void UnlockAfterFork() { SbtCtx::sl.Release(); }

// Registered while the library is loaded, after `sl` is made (above, in
// this file). sbtinit's first call sets a flag under the session lock while
// it holds `sl`, so a fork must take `sl` first: the session lock's fork
// handlers, which LiveSessionCount() makes, are registered before these
// (prepare handlers run in the reverse order of registration).
[[maybe_unused]] const bool fork_handlers_registered =
    (LiveSessionCount(),
     pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork) == 0);

}  // namespace

SbtCtx::SbtCtx() noexcept = default;

// The members' own destructors release the references; the accessors,
// connector and handle types may be incomplete here because each shared
// pointer carries the deleter of the object it was made for.
SbtCtx::~SbtCtx() = default;

SbtCtx* SbtCtx::ConstructInPlace(void* buffer) {
  if (buffer == nullptr ||
      reinterpret_cast<uintptr_t>(buffer) % alignof(SbtCtx) != 0) {
    return nullptr;
  }
  return new (buffer) SbtCtx();
}

void SbtCtx::DestroyInPlace(SbtCtx* ctx) {
  void* const buffer = ctx;
  ctx->~SbtCtx();
  // The buffer's storage outlives the context; writing it as bytes is
  // allowed once the object is gone.
  *static_cast<unsigned char*>(buffer) = 0;
  memset(static_cast<unsigned char*>(buffer) + offsetof(SbtCtx, built_magic),
         0, sizeof(uint64_t));
  *UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_state)) = kUnbuiltEnded;
  *UnbuiltByte(buffer, offsetof(SbtCtx, unbuilt_error)) = 0;
}

bool SbtCtx::IsInit2Called(const void* buffer) {
  return *static_cast<const unsigned char*>(buffer) != 0;
}

bool SbtCtx::IsBuilt(const void* buffer) {
  if (!IsInit2Called(buffer)) return false;
  uint64_t magic;
  memcpy(&magic,
         static_cast<const unsigned char*>(buffer) + offsetof(SbtCtx, built_magic),
         sizeof(magic));
  return magic == kBuiltMagic;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
