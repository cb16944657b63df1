#include "open_util/thread/concurrent_queue.h"

DEFINE_int32(concurrent_queue_default_GC_threshold, 100,
             "Default garbage collection threshold used for reclaiming the "
             "elements in free list in the concurrent queue.");

// 0 to 2^20 elements kept on the free list.
static bool ValidateQueueGCThreshold(const char* /*flagname*/, int32_t value) {
  return value >= 0 && value <= (1 << 20);
}
DEFINE_validator(concurrent_queue_default_GC_threshold,
                 &ValidateQueueGCThreshold);

namespace talvenor {
namespace thread {
namespace {

using ElementType = ConcurrentQueueGeneric::ElementType;
using LinkType = ConcurrentQueueGeneric::LinkType;
using ThreadState = ConcurrentQueueGeneric::ThreadState;

// An atomic read of a link that writes nothing: a compare-and-swap read
// would pull the line into the reader's cache for writing, and a consumer
// polling an empty queue would then steal the head and tail from the
// producers at every look. The count half never takes a value it had
// before (every swap stores count + 1; the pointer-only stores of a free or
// fresh element leave it as it is), so a count read unchanged around the
// pointer half means the link held exactly {element, count} when element
// was read. A half-read link could pair a pointer with the count of another
// change.
LinkType LoadLink(LinkType* link) {
  LinkType value;
  do {
    value.count = Atomic::Load(&link->count);
    value.element = Atomic::Load(&link->element);
  } while (Atomic::Load(&link->count) != value.count);
  return value;
}

bool SameLink(const LinkType& a, const LinkType& b) {
  return a.uint128_rep == b.uint128_rep;
}

// Swaps *link from `expected` to {element, count}.
bool SwapLink(LinkType* link, const LinkType& expected, ElementType* element,
              uint64_t count) {
  LinkType desired;
  desired.element = element;
  desired.count = count;
  return Atomic::BoolCompareAndSwap128(&link->uint128_rep, expected.uint128_rep,
                                       desired.uint128_rep);
}

ThreadState LoadThreadState(ConcurrentQueueGeneric::ValueContainer* vc) {
  ThreadState state;
  state.uint64_rep = Atomic::Load(&vc->thread_state.uint64_rep);
  return state;
}

}  // namespace

ConcurrentQueueGeneric::ConcurrentQueueGeneric(
    int32_t gc_threshold, ValueDeleteFunc value_delete_func,
    ValueCopyFunc value_copy_func)
    : gc_threshold_(gc_threshold),
      value_delete_func_(std::move(value_delete_func)),
      value_copy_func_(std::move(value_copy_func)) {
  CHECK(Atomic::HasCompareAndSwap128())
      << "the processor has no 16-byte compare-and-swap (cx16)";
  freelist_.uint128_rep = 0;
  ElementType* dummy = new ElementType;
  dummy->next.uint128_rep = 0;
  dummy->value_container = nullptr;
  head_.element = dummy;
  head_.count = 0;
  tail_ = head_;
}

ConcurrentQueueGeneric::~ConcurrentQueueGeneric() { delete head_.element; }

ConcurrentQueueGeneric::ElementType* ConcurrentQueueGeneric::AllocateElement() {
  for (;;) {
    const LinkType top = LoadLink(&freelist_);
    if (top.element == nullptr) {
      ElementType* element = new ElementType;
      element->next.uint128_rep = 0;
      ValueContainer* vc = new ValueContainer;
      vc->thread_state.uint64_rep = 0;
      vc->element = element;
      element->value_container = vc;
      return element;
    }
    // top.element may be taken and relinked by another thread meanwhile; the
    // count in freelist_ makes the swap below fail then. Its memory stays
    // valid: elements are freed only under the exclusive hold.
    ElementType* successor = Atomic::Load(&top.element->next.element);
    if (!SwapLink(&freelist_, top, successor, top.count + 1)) continue;

    ElementType* element = top.element;
    CHECK_GE(Atomic::Increment(&freelist_size_, -1), 0);
    const ThreadState state = LoadThreadState(element->value_container);
    CHECK(state.struct_rep.refcount == 0U);
    CHECK(!state.struct_rep.should_delete);
    return element;
  }
}

void ConcurrentQueueGeneric::AddToFreeList(ElementType* element) {
  const ThreadState state = LoadThreadState(element->value_container);
  CHECK(state.struct_rep.refcount == 0U);
  CHECK(!state.struct_rep.should_delete);
  Atomic::Increment(&freelist_size_, 1);
  for (;;) {
    const LinkType top = LoadLink(&freelist_);
    // Only the pointer half: the count half of `next` keeps counting the
    // element's queue links, which stale pushers compare against.
    Atomic::ReleaseStore(&element->next.element, top.element);
    if (SwapLink(&freelist_, top, element, top.count + 1)) return;
  }
}

void ConcurrentQueueGeneric::ReadTail(LinkType* tail, LinkType* next) {
  for (;;) {
    *tail = LoadLink(&tail_);
    *next = LoadLink(&tail->element->next);
    if (!SameLink(*tail, LoadLink(&tail_))) continue;
    if (next->element == nullptr) return;
    // The tail lags behind a finished append: move it on and retry.
    SwapLink(&tail_, *tail, next->element, tail->count + 1);
  }
}

void ConcurrentQueueGeneric::PushBack(void* value_addr) {
  PushBack(value_addr, nullptr);
}

void ConcurrentQueueGeneric::PushBack(void* value_addr, SlotBuilder build) {
  // Counted before the value is visible, so a waiter on the size word never
  // misses a value it could pop.
  Atomic::Increment(&size_, 1);
  ElementType* element = AllocateElement();
  void* const slot = element->value_container->value_shptr_mem;
  if (build != nullptr) {
    build(value_addr, slot);
  } else {
    value_copy_func_(value_addr, slot);
  }
  Atomic::ReleaseStore(&element->next.element,
                       static_cast<ElementType*>(nullptr));
  for (;;) {
    LinkType tail, next;
    ReadTail(&tail, &next);
    if (SwapLink(&tail.element->next, next, element, next.count + 1)) {
      // Failure means another thread has moved the tail on already.
      SwapLink(&tail_, tail, element, tail.count + 1);
      return;
    }
  }
}

ConcurrentQueueGeneric::ValueContainer* ConcurrentQueueGeneric::PopFront() {
  for (;;) {
    const LinkType head = LoadLink(&head_);
    const LinkType tail = LoadLink(&tail_);
    const LinkType next = LoadLink(&head.element->next);
    if (!SameLink(head, LoadLink(&head_))) continue;
    if (head.element == tail.element) {
      if (next.element == nullptr) return nullptr;
      SwapLink(&tail_, tail, next.element, tail.count + 1);
      continue;
    }
    ValueContainer* vc = Atomic::Load(&next.element->value_container);
    if (!SwapLink(&head_, head, next.element, head.count + 1)) continue;
    // The popped element is the new dummy; the old dummy leaves the queue
    // carrying the popped value's container and is recycled with it.
    Atomic::ReleaseStore(&head.element->value_container, vc);
    Atomic::ReleaseStore(&vc->element, head.element);
    CHECK_GE(Atomic::Increment(&size_, -1), 0);
    return vc;
  }
}

std::pair<ConcurrentQueueGeneric::ValueContainer*, uint32_t>
ConcurrentQueueGeneric::Front() {
  for (;;) {
    const LinkType head = LoadLink(&head_);
    const LinkType next = LoadLink(&head.element->next);
    if (!SameLink(head, LoadLink(&head_))) continue;
    if (next.element == nullptr) return {nullptr, 0};
    ValueContainer* vc = Atomic::Load(&next.element->value_container);
    const uint32_t version = CurrentVersion(vc);
    Atomic::MemoryBarrier();
    // An unchanged head means vc was still queued when its version was
    // read.
    if (SameLink(head, LoadLink(&head_))) return {vc, version};
  }
}

std::pair<ConcurrentQueueGeneric::ValueContainer*, uint32_t>
ConcurrentQueueGeneric::Back() {
  for (;;) {
    LinkType tail, next;
    ReadTail(&tail, &next);
    if (LoadLink(&head_).element == tail.element) return {nullptr, 0};
    ElementType* element = tail.element;
    CHECK(element);
    ValueContainer* vc = Atomic::Load(&element->value_container);
    const uint32_t version = CurrentVersion(vc);
    Atomic::MemoryBarrier();
    // The tail element may have been popped (it became the dummy) or
    // passed meanwhile.
    const LinkType head_now = LoadLink(&head_);
    const LinkType tail_now = LoadLink(&tail_);
    if (head_now.element == tail_now.element || !SameLink(tail, tail_now)) {
      continue;
    }
    return {vc, version};
  }
}

uint32_t ConcurrentQueueGeneric::CurrentVersion(const ValueContainer* vc) {
  ThreadState state;
  state.uint64_rep = Atomic::Load(&vc->thread_state.uint64_rep);
  return state.struct_rep.version;
}

bool ConcurrentQueueGeneric::MarkAsUsed(ValueContainer* vc, uint32_t ver,
                                        bool is_removed) {
  ThreadState thread_state = LoadThreadState(vc);
  for (;;) {
    ThreadState desired = thread_state;
    if (!is_removed) {
      if (thread_state.struct_rep.should_delete ||
          thread_state.struct_rep.version != ver) {
        return false;
      }
      ++desired.struct_rep.refcount;
    } else {
      CHECK(!thread_state.struct_rep.should_delete);
      CHECK(thread_state.struct_rep.version == ver);
      ++desired.struct_rep.refcount;
      desired.struct_rep.should_delete = 1;
      ++desired.struct_rep.version;
    }
    const uint64_t found =
        Atomic::CompareAndSwap(&vc->thread_state.uint64_rep,
                               thread_state.uint64_rep, desired.uint64_rep);
    if (found == thread_state.uint64_rep) return true;
    thread_state.uint64_rep = found;
  }
}

void ConcurrentQueueGeneric::MarkAsUnused(ValueContainer* vc) {
  ThreadState thread_state = LoadThreadState(vc);
  ThreadState desired;
  for (;;) {
    CHECK(thread_state.struct_rep.refcount > 0U);
    desired = thread_state;
    --desired.struct_rep.refcount;
    const uint64_t found =
        Atomic::CompareAndSwap(&vc->thread_state.uint64_rep,
                               thread_state.uint64_rep, desired.uint64_rep);
    if (found == thread_state.uint64_rep) break;
    thread_state.uint64_rep = found;
  }
  if (desired.struct_rep.refcount != 0 || !desired.struct_rep.should_delete) {
    return;
  }
  // The last reader of a dequeued value owns the container now: readers
  // that come later fail on should_delete or on the version.
  value_delete_func_(vc->value_shptr_mem);
  desired.struct_rep.should_delete = 0;
  Atomic::ReleaseStore(&vc->thread_state.uint64_rep, desired.uint64_rep);
  AddToFreeList(Atomic::Load(&vc->element));
}

void ConcurrentQueueGeneric::Clear() {
  ElementType* dummy = head_.element;
  while (ElementType* element = dummy->next.element) {
    dummy->next.element = element->next.element;
    value_delete_func_(element->value_container->value_shptr_mem);
    AddToFreeList(element);
    Atomic::Increment(&size_, -1);
  }
  CHECK_GE(size_, 0);
  tail_.element = dummy;
  if (freelist_size_ > gc_threshold_) FreeListGC();
}

void ConcurrentQueueGeneric::FreeListGC() {
  while (ElementType* element = freelist_.element) {
    freelist_.element = element->next.element;
    delete element->value_container;
    delete element;
    --freelist_size_;
  }
  CHECK_EQ(freelist_size_, 0);
}

bool ConcurrentQueueGeneric::NeedGC() const {
  return Atomic::Load(&freelist_size_) > gc_threshold_;
}

void ConcurrentQueueGeneric::Iterator::Init() {
  current_element_ = queue_->head_.element->next.element;
}

void ConcurrentQueueGeneric::Iterator::Next() {
  CHECK(!End());
  current_element_ = current_element_->next.element;
}

}  // namespace thread
}  // namespace talvenor
