#include "open_util/thread/concurrent_hash_map.h"

#include <algorithm>

DEFINE_int32(concurrent_hash_map_default_GC_threshold, 200,
             "Default garbage collection threshold used for reclaiming the "
             "nodes in the free list in the concurrent hash map.");

// 0 to 2^20 nodes kept on the free list.
static bool ValidateMapGCThreshold(const char* /*flagname*/, int32_t value) {
  return value >= 0 && value <= (1 << 20);
}
DEFINE_validator(concurrent_hash_map_default_GC_threshold,
                 &ValidateMapGCThreshold);

namespace talvenor {
namespace thread {
namespace {

using MarkPtrType = ConcurrentHashMapGeneric::MarkPtrType;
using NodeType = ConcurrentHashMapGeneric::NodeType;
using ThreadState = ConcurrentHashMapGeneric::ThreadState;

constexpr uintptr_t kMark = 1;
constexpr size_t kInitialBucketCount = 5;
constexpr size_t kMaxBucketCount = 4294967291ULL;

// An atomic read of a link that writes nothing: lookups on many threads
// must not pull the same bucket heads and links into their caches for
// writing, as a compare-and-swap read would. The tag half never takes a
// value it had before (swaps add 2; only a node that is out of every list
// has its mark cleared, which lands on an even value it never had), so a
// tag read unchanged around the pointer half means the link held exactly
// {tag, next} when next was read. A half-read link could pair a pointer
// with the tag of another change.
MarkPtrType LoadLink(MarkPtrType* link) {
  MarkPtrType value;
  do {
    value.tag = Atomic::Load(&link->tag);
    value.next = Atomic::Load(&link->next);
  } while (Atomic::Load(&link->tag) != value.tag);
  return value;
}

MarkPtrType MakeLink(uintptr_t tag, NodeType* next) {
  MarkPtrType link;
  link.tag = tag;
  link.next = next;
  return link;
}

bool SwapLink(MarkPtrType* link, const MarkPtrType& expected,
              const MarkPtrType& desired) {
  return Atomic::BoolCompareAndSwap128(&link->uint128_rep, expected.uint128_rep,
                                       desired.uint128_rep);
}

// Overwrites a link that only the caller changes, as one atomic write:
// stale searches may be reading it.
void StoreLink(MarkPtrType* link, const MarkPtrType& value) {
  MarkPtrType old_value = LoadLink(link);
  while (!SwapLink(link, old_value, value)) old_value = LoadLink(link);
}

ThreadState LoadThreadState(NodeType* node) {
  ThreadState state;
  state.uint64_rep = Atomic::Load(&node->thread_state.uint64_rep);
  return state;
}

// Swaps the node's thread state from `expected`; on failure `expected` is
// updated to the state found.
bool SwapThreadState(NodeType* node, ThreadState* expected,
                     const ThreadState& desired) {
  const uint64_t found = Atomic::CompareAndSwap(
      &node->thread_state.uint64_rep, expected->uint64_rep, desired.uint64_rep);
  if (found == expected->uint64_rep) return true;
  expected->uint64_rep = found;
  return false;
}

}  // namespace

// Primes roughly doubling; from 53 on close to 1.5 times a power of two. The
// last is the largest prime below 2^32.
// clang-format off
const size_t ConcurrentHashMapGeneric::kBucketPrime[32] = {
    5,          11,         19,         37,         53,         97,
    193,        389,        769,        1543,       3079,       6151,
    12289,      24593,      49157,      98317,      196613,     393241,
    786433,     1572869,    3145739,    6291469,    12582917,   25165843,
    50331653,   100663319,  201326611,  402653189,  805306457,  1610612741,
    3221225473, 4294967291};
// clang-format on

ConcurrentHashMapGeneric::ConcurrentHashMapGeneric(
    bool pod_key_type, int gc_threshold, bool can_reduce_bucket_count,
    KeyCopyFunc key_copy_func, KeyDeleteFunc key_delete_func,
    KeyCompareFunc key_compare_func, KeyHashFunc key_hash_func,
    ValueCopyFunc value_copy_func, ValueDeleteFunc value_delete_func)
    : can_reduce_bucket_count_(can_reduce_bucket_count),
      key_copy_func_(std::move(key_copy_func)),
      key_delete_func_(std::move(key_delete_func)),
      key_compare_func_(std::move(key_compare_func)),
      key_hash_func_(std::move(key_hash_func)),
      value_copy_func_(std::move(value_copy_func)),
      value_delete_func_(std::move(value_delete_func)),
      pod_key_type_(pod_key_type),
      gc_threshold_(gc_threshold),
      bucket_vec_(kInitialBucketCount) {
  CHECK(Atomic::HasCompareAndSwap128())
      << "the processor has no 16-byte compare-and-swap (cx16)";
}

ConcurrentHashMapGeneric::MarkPtrType* ConcurrentHashMapGeneric::BucketFor(
    const void* key_ptr) {
  const uint64_t hash = key_hash_func_(key_ptr);
  return &bucket_vec_[hash % bucket_vec_.size()];
}

bool ConcurrentHashMapGeneric::PrevUnchanged(const LocalState& local_state) {
  return LoadLink(local_state.prev).uint128_rep ==
         local_state.prev_link.uint128_rep;
}

bool ConcurrentHashMapGeneric::BucketFind(MarkPtrType* bucket,
                                          const void* key_ptr,
                                          LocalState* local_state) {
  // The current node's key is copied here before it is compared: a node
  // may be recycled and its key rewritten at any time, and the copy counts
  // only once the link to the node is found unchanged after it.
  struct KeyCopy {
    ~KeyCopy() {
      if (key != nullptr) key_delete_func(key);
    }
    const KeyDeleteFunc& key_delete_func;
    void* key;
  } key_copy{key_delete_func_, nullptr};

restart:
  local_state->prev = bucket;
  local_state->prev_link = LoadLink(bucket);
  for (;;) {
    NodeType* cur = local_state->prev_link.next;
    if (cur == nullptr) return false;
    local_state->curr_link = LoadLink(&cur->link);
    local_state->cur_version = LoadThreadState(cur).struct_rep.version;
    if (!pod_key_type_) {
      // The pin keeps cur from being recycled, but cur may have been
      // recycled already (and be getting its new key) when the version was
      // read: copy the key only once cur is known to be still in place.
      if (!MarkAsUsed(cur, local_state->cur_version)) goto restart;
      if (!PrevUnchanged(*local_state)) {
        MarkAsUnused(cur);
        goto restart;
      }
    }
    key_copy.key =
        key_copy_func_(cur->key_ptr, key_copy.key, /*src_key_rvalue=*/false);

    // Unchanged (unmarked, still naming cur, same count) means cur was in
    // the list, with that key, when the key was copied.
    if (!PrevUnchanged(*local_state)) {
      Unpin(cur);
      goto restart;
    }

    if (local_state->curr_link.tag & kMark) {
      // cur is deleted: unlink it on its eraser's behalf.
      const MarkPtrType unlinked =
          MakeLink(local_state->prev_link.tag + 2, local_state->curr_link.next);
      if (!SwapLink(local_state->prev, local_state->prev_link, unlinked)) {
        Unpin(cur);
        goto restart;
      }
      MarkForRemoval(cur);
      Unpin(cur);
      local_state->prev_link = unlinked;
      continue;
    }

    if (key_compare_func_(key_copy.key, key_ptr)) {
      Unpin(cur);
      local_state->prev = &cur->link;
      local_state->prev_link = local_state->curr_link;
      continue;
    }
    // A match of a non-plain key stays pinned for the caller.
    const bool found = !key_compare_func_(key_ptr, key_copy.key);
    if (!found) Unpin(cur);
    return found;
  }
}

bool ConcurrentHashMapGeneric::BucketInsert(MarkPtrType* bucket, NodeType* node,
                                            LocalState* local_state) {
  for (;;) {
    if (BucketFind(bucket, node->key_ptr, local_state)) {
      if (!pod_key_type_) MarkAsUnused(local_state->prev_link.next);
      return false;
    }
    NodeType* cur = local_state->prev_link.next;
    const uintptr_t own_tag = LoadLink(&node->link).tag;
    StoreLink(&node->link, MakeLink(own_tag & ~kMark, cur));
    const uintptr_t prev_tag = local_state->prev_link.tag & ~kMark;
    if (SwapLink(local_state->prev, MakeLink(prev_tag, cur),
                 MakeLink(prev_tag + 2, node))) {
      return true;
    }
  }
}

bool ConcurrentHashMapGeneric::BucketDelete(MarkPtrType* bucket,
                                            const void* key_ptr,
                                            LocalState* local_state) {
  NodeType* cur;
  MarkPtrType curr_link;
  for (;;) {
    if (!BucketFind(bucket, key_ptr, local_state)) return false;
    cur = local_state->prev_link.next;
    if (!pod_key_type_) MarkAsUnused(cur);
    // Mark cur deleted; fails if its link changed since the search (a
    // successor came or went, or another eraser marked it first).
    curr_link = local_state->curr_link;
    const uintptr_t tag = curr_link.tag & ~kMark;
    if (SwapLink(&cur->link, MakeLink(tag, curr_link.next),
                 MakeLink((tag + 2) | kMark, curr_link.next))) {
      break;
    }
  }
  const uintptr_t prev_tag = local_state->prev_link.tag & ~kMark;
  if (SwapLink(local_state->prev, MakeLink(prev_tag, cur),
               MakeLink(prev_tag + 2, curr_link.next))) {
    MarkForRemoval(cur);
  } else if (BucketFind(bucket, key_ptr, local_state) && !pod_key_type_) {
    // The search unlinked the marked node as it passed; a key found now was
    // inserted anew meanwhile.
    MarkAsUnused(local_state->prev_link.next);
  }
  return true;
}

bool ConcurrentHashMapGeneric::Insert(void* key_ptr, void* value_ptr) {
  NodeType* node = GetNode();
  if (node->key_ptr == nullptr) {
    node->key_ptr = key_copy_func_(key_ptr, nullptr, /*src_key_rvalue=*/true);
  } else {
    key_copy_func_(key_ptr, node->key_ptr, /*src_key_rvalue=*/true);
  }
  value_copy_func_(value_ptr, node->value_shptr_mem);
  Atomic::Increment(&size_, 1);
  LocalState local_state;
  if (BucketInsert(BucketFor(node->key_ptr), node, &local_state)) return true;
  Atomic::Increment(&size_, -1);
  // Never linked: recycled at once.
  MarkForRemoval(node);
  return false;
}

std::pair<ConcurrentHashMapGeneric::NodeType*, uint32_t>
ConcurrentHashMapGeneric::Find(const void* key_ptr) {
  LocalState local_state;
  if (!BucketFind(BucketFor(key_ptr), key_ptr, &local_state)) {
    return {nullptr, 0};
  }
  return {local_state.prev_link.next, local_state.cur_version};
}

bool ConcurrentHashMapGeneric::Erase(const void* key_ptr) {
  LocalState local_state;
  if (!BucketDelete(BucketFor(key_ptr), key_ptr, &local_state)) return false;
  CHECK(Atomic::Load(&size_) > 0);
  Atomic::Increment(&size_, -1);
  return true;
}

bool ConcurrentHashMapGeneric::MarkAsUsed(NodeType* node, uint32_t version) {
  ThreadState old_thread_state = LoadThreadState(node);
  for (;;) {
    if (old_thread_state.struct_rep.zombie ||
        old_thread_state.struct_rep.version != version) {
      return false;
    }
    ThreadState desired = old_thread_state;
    ++desired.struct_rep.refcount;
    if (SwapThreadState(node, &old_thread_state, desired)) return true;
  }
}

void ConcurrentHashMapGeneric::MarkAsUnused(NodeType* node) {
  ThreadState old_thread_state = LoadThreadState(node);
  ThreadState desired;
  do {
    CHECK(old_thread_state.struct_rep.refcount >= 1U);
    desired = old_thread_state;
    --desired.struct_rep.refcount;
  } while (!SwapThreadState(node, &old_thread_state, desired));
  if (desired.struct_rep.zombie && desired.struct_rep.refcount == 0) {
    AddToFreeList(node);
  }
}

void ConcurrentHashMapGeneric::MarkForRemoval(NodeType* node) {
  ThreadState old_thread_state = LoadThreadState(node);
  ThreadState desired;
  do {
    CHECK(!old_thread_state.struct_rep.zombie);
    desired = old_thread_state;
    desired.struct_rep.zombie = 1;
  } while (!SwapThreadState(node, &old_thread_state, desired));
  if (desired.struct_rep.refcount == 0) AddToFreeList(node);
}

void ConcurrentHashMapGeneric::AddToFreeList(NodeType* node) {
  value_delete_func_(node->value_shptr_mem);
  // A reader holding the old version can no longer pin the node, even once
  // it is reused.
  ThreadState old_thread_state = LoadThreadState(node);
  ThreadState desired;
  do {
    desired = old_thread_state;
    ++desired.struct_rep.version;
  } while (!SwapThreadState(node, &old_thread_state, desired));
  Atomic::Increment(&freelist_size_, 1);
  for (;;) {
    const MarkPtrType head = LoadLink(&freelist_);
    // Only the pointer half: the node's own tag keeps counting, and stale
    // erasers compare against it.
    Atomic::ReleaseStore(&node->link.next, head.next);
    if (SwapLink(&freelist_, head, MakeLink((head.tag + 2) & ~kMark, node))) {
      return;
    }
  }
}

ConcurrentHashMapGeneric::NodeType* ConcurrentHashMapGeneric::GetNode() {
  for (;;) {
    const MarkPtrType head = LoadLink(&freelist_);
    NodeType* node = head.next;
    if (node == nullptr) return new NodeType;
    // node may be taken and relinked by another thread meanwhile; the tag
    // of freelist_ makes the swap fail then. Its memory stays valid: nodes
    // are freed only under the exclusive hold.
    NodeType* successor = Atomic::Load(&node->link.next);
    if (!SwapLink(&freelist_, head, MakeLink(head.tag + 2, successor))) {
      continue;
    }
    CHECK_GE(Atomic::Increment(&freelist_size_, -1), 0);
    ThreadState thread_state = LoadThreadState(node);
    CHECK(thread_state.struct_rep.refcount == 0U);
    thread_state.struct_rep.zombie = 0;
    Atomic::ReleaseStore(&node->thread_state.uint64_rep,
                         thread_state.uint64_rep);
    return node;
  }
}

bool ConcurrentHashMapGeneric::ShouldResize() const {
  const size_t n = bucket_vec_.size();
  const int64_t size = Atomic::Load(&size_);
  if (can_reduce_bucket_count_ && 2 * size <= static_cast<int64_t>(n) &&
      n > kInitialBucketCount) {
    return true;
  }
  return size >= 2 * static_cast<int64_t>(n) && n < kMaxBucketCount;
}

void ConcurrentHashMapGeneric::Resize() {
  const size_t size = static_cast<size_t>(size_);
  const size_t* const primes_end = kBucketPrime + 32;
  const size_t* entry = std::lower_bound(kBucketPrime, primes_end, size);
  size_t new_count;
  if (entry == primes_end) {
    new_count = kMaxBucketCount;
  } else if (entry == kBucketPrime) {
    new_count = kInitialBucketCount;
  } else {
    // The nearer of the entry and the one before it; the larger on a tie.
    new_count = (*entry - size <= size - entry[-1]) ? *entry : entry[-1];
  }
  if (new_count == bucket_vec_.size()) {
    CHECK(!ShouldResize());
    return;
  }

  std::vector<MarkPtrType> old_vec(new_count);
  bucket_vec_.swap(old_vec);
  for (MarkPtrType& old_bucket : old_vec) {
    NodeType* node = old_bucket.next;
    while (node != nullptr) {
      NodeType* next = node->link.next;
      LocalState local_state;
      CHECK(BucketInsert(BucketFor(node->key_ptr), node, &local_state));
      node = next;
    }
  }
}

void ConcurrentHashMapGeneric::Clear() {
  for (MarkPtrType& bucket : bucket_vec_) {
    while (NodeType* node = bucket.next) {
      bucket.next = node->link.next;
      bucket.tag += 2;
      CHECK(size_ > 0);
      --size_;
      CHECK(LoadThreadState(node).struct_rep.refcount == 0U);
      MarkForRemoval(node);
    }
  }
  if (ShouldResize()) Resize();
  if (freelist_size_ >= gc_threshold_) FreeListGC();
}

void ConcurrentHashMapGeneric::FreeListGC() {
  while (NodeType* node = freelist_.next) {
    freelist_.next = node->link.next;
    if (node->key_ptr != nullptr) key_delete_func_(node->key_ptr);
    delete node;
    --freelist_size_;
  }
  CHECK(freelist_size_ == 0);
}

void ConcurrentHashMapGeneric::SetReadOnly(bool read_only) {
  (void)__atomic_exchange_n(&read_only_, read_only, __ATOMIC_SEQ_CST);
}

bool ConcurrentHashMapGeneric::ReadOnly() const {
  return Atomic::Load(&read_only_);
}

void ConcurrentHashMapGeneric::Iterator::SkipEmptyBuckets() {
  const std::vector<MarkPtrType>& buckets = hmap_->bucket_vec_;
  while (current_.first < buckets.size() &&
         buckets[current_.first].next == nullptr) {
    ++current_.first;
  }
  current_.second =
      current_.first < buckets.size() ? buckets[current_.first].next : nullptr;
}

void ConcurrentHashMapGeneric::Iterator::Init() { SkipEmptyBuckets(); }

void ConcurrentHashMapGeneric::Iterator::Next() {
  CHECK(!End());
  current_.second = current_.second->link.next;
  if (current_.second == nullptr) {
    ++current_.first;
    SkipEmptyBuckets();
  }
}

}  // namespace thread
}  // namespace talvenor
