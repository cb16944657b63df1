// ConcurrentQueue: a multi-producer, multi-consumer FIFO whose push and pop
// never block one another. Two layers:
//
// ConcurrentQueueGeneric keeps opaque 16-byte value slots in a linked list
// that always starts with a dummy element. Its links are {element, count}
// pairs changed only by 16-byte compare-and-swap, each successful swap
// advancing the count, so a link that was changed and changed back is never
// mistaken for an unchanged one (ABA). Dequeued elements are not freed but
// recycled through a lock-free free list; memory goes back to the allocator
// only in bulk (FreeListGC) and only under the queue's spin lock held
// exclusively.
//
// ConcurrentQueue<T> stores in each slot a shared pointer to a heap copy of
// the value (or, pushed with PushBackShared, the caller's own shared
// pointer) and holds the spin lock shared around every operation; the
// exclusive hold is taken only to clear the queue and to reclaim memory, so
// no thread is inside an operation while memory goes away. A reader receives
// its own shared pointer to a value, which stays valid after the element is
// popped and recycled.
//
// A value slot lives in a ValueContainer together with a thread-state word:
// the number of readers copying the value out (pinned), whether the value
// has been dequeued and is to be destroyed by its last reader, and a version
// bumped at every dequeue, so a reader holding an older version cannot pin a
// recycled container.
//
// Any thread may call any typed operation at any time, except PopFrontIf,
// whose callers serialise the pops of the queue. The generic layer's
// operations are the building blocks of the typed layer: they must run under
// the spin lock as the typed layer holds it.

#ifndef OPEN_UTIL_THREAD_CONCURRENT_QUEUE_H_
#define OPEN_UTIL_THREAD_CONCURRENT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "open_util/thread/atomic.h"
#include "open_util/thread/spin_lock.h"

// Free-list length above which every queue of the system reclaims memory.
DECLARE_int32(concurrent_queue_default_GC_threshold);

namespace talvenor {
namespace thread {

class ConcurrentQueueGeneric {
 public:
  struct ElementType;

  // A link: {element, count} read and changed as one 128-bit word. Every
  // successful swap stores count + 1.
  union alignas(16) LinkType {
    struct {
      ElementType* element;
      uint64_t count;
    };
    unsigned __int128 uint128_rep;
  };

  // The thread-state word of a container, read and changed as a whole.
  union ThreadState {
    struct {
      // The value has been dequeued; its last reader destroys it.
      uint64_t should_delete : 1;
      // Threads copying the value out right now.
      uint64_t refcount : 31;
      // Bumped at every dequeue of the container.
      uint64_t version : 32;
    } struct_rep;
    uint64_t uint64_rep;
  };

  struct ValueContainer {
    // In-place storage for the typed layer's shared pointer.
    alignas(16) char value_shptr_mem[16];
    ThreadState thread_state;
    // The element that currently carries this container.
    ElementType* element;
  };

  struct ElementType {
    LinkType next;
    ValueContainer* value_container;
  };

  // Destroys the value held in a slot.
  using ValueDeleteFunc = std::function<void(void* slot)>;
  // Constructs a value in a slot from the caller's value at value_addr.
  using ValueCopyFunc = std::function<void(void* value_addr, void* slot)>;

  // A cursor over the queued elements, front to back. It pins nothing and
  // is meant for a queue that nobody changes meanwhile.
  class Iterator {
   public:
    explicit Iterator(ConcurrentQueueGeneric* queue) : queue_(queue) {}

    // Puts the cursor on the first queued element.
    void Init();
    bool End() const { return current_element_ == nullptr; }
    // Moves to the next element; fatal at the end.
    void Next();
    // The slot of the element under the cursor.
    void* ValueShptrMem() const {
      return current_element_->value_container->value_shptr_mem;
    }

   private:
    ConcurrentQueueGeneric* const queue_;
    ElementType* current_element_ = nullptr;
  };

  // Fatal if the processor lacks the 16-byte compare-and-swap.
  ConcurrentQueueGeneric(int32_t gc_threshold,
                         ValueDeleteFunc value_delete_func,
                         ValueCopyFunc value_copy_func);
  // Frees the dummy element only: the owner empties the queue and reclaims
  // the free list first.
  ~ConcurrentQueueGeneric();

  ConcurrentQueueGeneric(const ConcurrentQueueGeneric&) = delete;
  ConcurrentQueueGeneric& operator=(const ConcurrentQueueGeneric&) = delete;

  // Appends a value built by the value copier from *value_addr.
  void PushBack(void* value_addr);

  // Constructs a value in a slot from *value_addr.
  using SlotBuilder = void (*)(void* value_addr, void* slot);
  // Appends a value that build (instead of the value copier) constructs
  // from *value_addr.
  void PushBack(void* value_addr, SlotBuilder build);

  // Unlinks the first value and returns its container (null when empty).
  // The value is still in the container: the caller must mark it with
  // MarkAsUsed(vc, current version, true) and then MarkAsUnused(vc).
  ValueContainer* PopFront();

  // The container and version of the first (last) value, or {null, 0} when
  // the queue is empty. The value may be popped at any moment; MarkAsUsed
  // with the version tells whether it still can be read.
  std::pair<ValueContainer*, uint32_t> Front();
  std::pair<ValueContainer*, uint32_t> Back();

  // Pins vc. A reader (is_removed false) gets false when the value was
  // dequeued or the container recycled since it read `ver`. The thread that
  // popped vc (is_removed true) always succeeds and marks the value for
  // destruction by the last reader.
  bool MarkAsUsed(ValueContainer* vc, uint32_t ver, bool is_removed);
  // Unpins vc. The last reader of a dequeued value destroys it and recycles
  // its element.
  void MarkAsUnused(ValueContainer* vc);

  // The version of vc now.
  static uint32_t CurrentVersion(const ValueContainer* vc);

  // Destroys every queued value (spin lock held exclusively).
  void Clear();
  // Frees every element of the free list (spin lock held exclusively).
  void FreeListGC();
  // Whether the free list has grown past the threshold.
  bool NeedGC() const;

  // Values queued; incremented before a pushed value becomes visible and
  // decremented after a pop unlinks one, so it may run one ahead.
  int64_t size() const { return Atomic::Load(&size_); }
  // The address of the size word. Its low 32 bits serve as a futex word
  // for threads waiting for the queue to become non-empty.
  int64_t* SizePtr() { return &size_; }
  int32_t freelist_size() const { return Atomic::Load(&freelist_size_); }

 protected:
  SpinLock* mutable_sl() { return &sl_; }

 private:
  // An element from the free list, or a new one with a new container. A
  // recycled element keeps its container, with its version.
  ElementType* AllocateElement();
  void AddToFreeList(ElementType* element);
  // Reads tail_ and its element's next link, the two seen together, once
  // tail_ names the last element (moving a lagging tail on).
  void ReadTail(LinkType* tail, LinkType* next);

  static constexpr size_t kCacheLineBytes = 64;

  // Laid out by who writes: every push and every pop changes the free list,
  // the size and the lock word, so they share one cache line, which a
  // thread then brings over once per operation instead of once per word;
  // head_ (changed by pops) and tail_ (changed by pushes) each have a line
  // of their own, away from the read-only members.
  alignas(kCacheLineBytes) LinkType freelist_;
  int32_t freelist_size_ = 0;
  const int32_t gc_threshold_;
  int64_t size_ = 0;
  SpinLock sl_;
  // The dummy element; the first value is in its successor.
  alignas(kCacheLineBytes) LinkType head_;
  // The last element, or its predecessor while an append is half done.
  alignas(kCacheLineBytes) LinkType tail_;
  alignas(kCacheLineBytes) const ValueDeleteFunc value_delete_func_;
  const ValueCopyFunc value_copy_func_;
};

template <typename T>
class ConcurrentQueue : public ConcurrentQueueGeneric {
 public:
  using Ptr = std::shared_ptr<ConcurrentQueue>;

  class Iterator : public ConcurrentQueueGeneric::Iterator {
   public:
    using ConcurrentQueueGeneric::Iterator::Iterator;
    const std::shared_ptr<T>& Value() const {
      return *std::launder(reinterpret_cast<std::shared_ptr<T>*>(
          ConcurrentQueueGeneric::Iterator::ValueShptrMem()));
    }
  };

  explicit ConcurrentQueue(int32_t gc_threshold)
      : ConcurrentQueueGeneric(gc_threshold, ValueTypeDeleter,
                               ValueTypeCopier) {}

  ~ConcurrentQueue() {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/true);
    ConcurrentQueueGeneric::Clear();
    FreeListGC();
  }

  // Appends value (moved into its heap copy).
  void PushBack(T value) {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    ConcurrentQueueGeneric::PushBack(&value);
  }

  // Appends the value value_shptr owns, without a copy: readers get that
  // very value. value_shptr must not be null.
  void PushBackShared(std::shared_ptr<T> value_shptr) {
    CHECK(value_shptr);
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    ConcurrentQueueGeneric::PushBack(&value_shptr, SharedPtrMover);
  }

  // Removes and returns the first value; null when the queue is empty.
  std::shared_ptr<T> PopFront() {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    ValueContainer* vc = ConcurrentQueueGeneric::PopFront();
    if (vc == nullptr) return nullptr;
    return FinishPop(vc, CurrentVersion(vc), &locker);
  }

  // Looks at the first value and, if take(value) is true, removes and
  // returns it, all under one hold of the lock. Returns null when the queue
  // is empty (*empty set) or take refused (*empty clear; the value stays
  // first). For a caller that serialises the pops of this queue: a pop by
  // another thread between the look and the removal is a fatal error.
  template <typename Take>
  std::shared_ptr<T> PopFrontIf(const Take& take, bool* empty) {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    *empty = false;
    std::pair<ValueContainer*, uint32_t> peek;
    for (;;) {
      peek = ConcurrentQueueGeneric::Front();
      if (peek.first == nullptr) {
        *empty = true;
        return nullptr;
      }
      // Failure: popped meanwhile; look again.
      if (MarkAsUsed(peek.first, peek.second, /*is_removed=*/false)) break;
    }
    const bool taken =
        take(**std::launder(reinterpret_cast<const std::shared_ptr<T>*>(
            peek.first->value_shptr_mem)));
    MarkAsUnused(peek.first);
    if (!taken) return nullptr;
    ValueContainer* vc = ConcurrentQueueGeneric::PopFront();
    CHECK(vc == peek.first) << "another thread popped the value looked at";
    return FinishPop(vc, peek.second, &locker);
  }

  // The first (last) value without removing it; null when empty.
  std::shared_ptr<T> Front() { return ValueAccessor(/*is_front=*/true); }
  std::shared_ptr<T> Back() { return ValueAccessor(/*is_front=*/false); }

  // Destroys every queued value.
  void Clear() {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/true);
    ConcurrentQueueGeneric::Clear();
  }

  // For a queue that nobody changes while the iterator is in use.
  Iterator MakeIterator() { return Iterator(this); }

 private:
  // Takes the value out of vc, just popped at version ver (which recycles
  // vc), and reclaims memory when the free list has grown past the
  // threshold. locker holds the lock shared.
  std::shared_ptr<T> FinishPop(ValueContainer* vc, uint32_t ver,
                               ScopedSpinLocker* locker) {
    std::shared_ptr<T> value_shptr =
        MaybeFetchValue(vc, ver, /*is_removed=*/true);
    CHECK(value_shptr);
    if (NeedGC()) {
      // Exclusive means no other operation is in progress, so no thread can
      // still be looking at a free element.
      locker->TryUpgrade();
      FreeListGC();
    }
    return value_shptr;
  }

  std::shared_ptr<T> ValueAccessor(bool is_front) {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    for (;;) {
      const std::pair<ValueContainer*, uint32_t> peek =
          is_front ? ConcurrentQueueGeneric::Front()
                   : ConcurrentQueueGeneric::Back();
      if (peek.first == nullptr) return nullptr;
      std::shared_ptr<T> value =
          MaybeFetchValue(peek.first, peek.second, /*is_removed=*/false);
      // Null: popped meanwhile; look again.
      if (value) return value;
    }
  }

  // Copies the value out of vc while it is pinned; null if it cannot be
  // pinned at version ver any more.
  std::shared_ptr<T> MaybeFetchValue(ValueContainer* vc, uint32_t ver,
                                     bool is_removed) {
    if (!MarkAsUsed(vc, ver, is_removed)) return nullptr;
    const std::shared_ptr<T>* ptr = std::launder(
        reinterpret_cast<const std::shared_ptr<T>*>(vc->value_shptr_mem));
    CHECK(ptr->use_count() >= 1);
    std::shared_ptr<T> value = *ptr;
    MarkAsUnused(vc);
    return value;
  }

  static void ValueTypeDeleter(void* slot) {
    std::launder(reinterpret_cast<std::shared_ptr<T>*>(slot))->~shared_ptr();
  }
  static void SharedPtrMover(void* value_addr, void* slot) {
    new (slot) std::shared_ptr<T>(
        std::move(*static_cast<std::shared_ptr<T>*>(value_addr)));
  }
  static void ValueTypeCopier(void* value_addr, void* slot) {
    if constexpr (std::is_move_constructible<T>::value) {
      new (slot) std::shared_ptr<T>(
          std::make_shared<T>(std::move(*static_cast<T*>(value_addr))));
    } else {
      // PushBack(T) cannot be called for such a T: its values only come
      // through PushBackShared.
      LOG(FATAL) << "a value that cannot be moved was pushed by copy";
    }
  }

  static_assert(sizeof(std::shared_ptr<T>) <= 16 &&
                    alignof(std::shared_ptr<T>) <= 16,
                "a shared pointer must fit a value slot");
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_CONCURRENT_QUEUE_H_
