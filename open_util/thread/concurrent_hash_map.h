// ConcurrentHashMap: a hash map whose lookups, insertions and erasures run
// concurrently without locks. Two layers:
//
// ConcurrentHashMapGeneric keeps opaque keys and 16-byte value slots through
// caller-supplied functions. Each bucket is a singly linked list sorted by
// key. Links are {tag, next} pairs changed only by 16-byte compare-and-swap;
// bit 0 of the tag marks the node that owns the link as logically deleted,
// the other bits count changes (every swap adds 2), so a link that changed
// and changed back is never taken for unchanged. Erase marks a node, then
// unlinks it; any search that meets a marked node unlinks it as it passes.
// Nodes carry a thread-state word (removed-from-the-map flag, reader count,
// version), are recycled through a lock-free free list, and are freed in
// bulk only under the map's spin lock held exclusively. The bucket count is
// a prime from a fixed table, changed by Resize under the exclusive hold.
//
// ConcurrentHashMap<K, V> stores a shared pointer to a heap copy of each
// value, holds the spin lock shared around every operation and takes it
// exclusively to resize and to reclaim memory. A value returned by Find is
// the caller's own shared pointer and stays valid after the key is erased.
//
// Integer keys are plain data: a search copies a node's key without pinning
// the node and validates the copy afterwards. Other keys (the non-plain
// path) are copied only while the node is pinned.
//
// Any thread may call any typed operation at any time. The generic layer's
// operations are the building blocks of the typed layer: they must run under
// the spin lock as the typed layer holds it.

#ifndef OPEN_UTIL_THREAD_CONCURRENT_HASH_MAP_H_
#define OPEN_UTIL_THREAD_CONCURRENT_HASH_MAP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "open_util/thread/atomic.h"
#include "open_util/thread/spin_lock.h"

// Free-list length at which every map of the system reclaims memory.
DECLARE_int32(concurrent_hash_map_default_GC_threshold);

namespace talvenor {
namespace thread {

class ConcurrentHashMapGeneric {
 public:
  struct NodeType;

  // A link: {tag, next} read and changed as one 128-bit word. Bit 0 of the
  // tag is the mark; every successful swap adds 2 to the tag.
  union alignas(16) MarkPtrType {
    MarkPtrType() : uint128_rep(0) {}
    struct {
      uintptr_t tag;
      NodeType* next;
    };
    unsigned __int128 uint128_rep;
  };

  // The thread-state word of a node, read and changed as a whole.
  union ThreadState {
    struct {
      // The node is not in the map (removed, or on the free list).
      uint64_t zombie : 1;
      // Threads holding the node pinned.
      uint64_t refcount : 31;
      // Bumped every time the node goes to the free list.
      uint64_t version : 32;
    } struct_rep;
    uint64_t uint64_rep;
  };

  struct NodeType {
    // The node's own key copy; kept when the node is recycled and reused
    // as the target of the next copy.
    void* key_ptr = nullptr;
    // Successor in the bucket list; its mark says this node is deleted.
    MarkPtrType link;
    // In-place storage for the typed layer's shared pointer.
    alignas(16) char value_shptr_mem[16];
    ThreadState thread_state = {};
  };

  // Copies the key at src into dst (a new key when dst is null; moved when
  // src_key_rvalue) and returns where the copy is.
  using KeyCopyFunc = std::function<void*(void* src_key_ptr, void* dst_key_ptr,
                                          bool src_key_rvalue)>;
  using KeyDeleteFunc = std::function<void(void* key_ptr)>;
  // Strict "less than" on keys.
  using KeyCompareFunc = std::function<bool(const void*, const void*)>;
  using KeyHashFunc = std::function<size_t(const void*)>;
  // Constructs the value at value_addr in a slot (moving it).
  using ValueCopyFunc =
      std::function<void(void* value_addr, void* value_shptr_mem)>;
  using ValueDeleteFunc = std::function<void(void* value_shptr_mem)>;

  // A cursor over every node, bucket by bucket, each bucket in key order.
  // It pins nothing and is meant for a map nobody changes meanwhile.
  class Iterator {
   public:
    explicit Iterator(ConcurrentHashMapGeneric* hmap) : hmap_(hmap) {}

    // Puts the cursor on the first node.
    void Init();
    bool End() const { return current_.second == nullptr; }
    void Next();
    void* KeyPtr() const { return current_.second->key_ptr; }
    void* ValueShptrMem() const { return current_.second->value_shptr_mem; }

   private:
    // Moves to the first node of the first non-empty bucket from
    // current_.first on.
    void SkipEmptyBuckets();

    ConcurrentHashMapGeneric* const hmap_;
    std::pair<size_t, NodeType*> current_ = {0, nullptr};
  };

  // Fatal if the processor lacks the 16-byte compare-and-swap.
  ConcurrentHashMapGeneric(
      bool pod_key_type, int gc_threshold, bool can_reduce_bucket_count,
      KeyCopyFunc key_copy_func, KeyDeleteFunc key_delete_func,
      KeyCompareFunc key_compare_func, KeyHashFunc key_hash_func,
      ValueCopyFunc value_copy_func, ValueDeleteFunc value_delete_func);
  // The owner clears the map and reclaims the free list first.
  ~ConcurrentHashMapGeneric() = default;

  ConcurrentHashMapGeneric(const ConcurrentHashMapGeneric&) = delete;
  ConcurrentHashMapGeneric& operator=(const ConcurrentHashMapGeneric&) = delete;

  // Adds the key (moved) with the value (moved); false, consuming nothing
  // visible, when the key is present.
  bool Insert(void* key_ptr, void* value_ptr);
  // The node holding the key and its version, or {null, 0}. Plain keys come
  // back unpinned (pin with MarkAsUsed and the version); other keys come
  // back pinned.
  std::pair<NodeType*, uint32_t> Find(const void* key_ptr);
  bool Erase(const void* key_ptr);
  // Removes every key (spin lock held exclusively).
  void Clear();
  // Whether the bucket count is out of line with the size.
  bool ShouldResize() const;
  // Moves every node into a bucket vector sized for the current size (spin
  // lock held exclusively).
  void Resize();
  // Frees every node of the free list (spin lock held exclusively).
  void FreeListGC();

  // A flag kept for users; no operation of the map reads it.
  void SetReadOnly(bool read_only);
  bool ReadOnly() const;

  int64_t size() const { return Atomic::Load(&size_); }
  int32_t freelist_size() const { return Atomic::Load(&freelist_size_); }
  size_t bucket_count() const { return bucket_vec_.size(); }
  int gc_threshold() const { return gc_threshold_; }

  // Pins node if it is still in the map at version ver.
  bool MarkAsUsed(NodeType* node, uint32_t version);
  // Unpins node; the last unpin of a removed node recycles it.
  void MarkAsUnused(NodeType* node);

  // The bucket counts a map may have, in order.
  static const size_t kBucketPrime[32];

 protected:
  SpinLock* mutable_sl() { return &sl_; }

 private:
  // One search's position: prev points at the link that names the current
  // node (prev_link.next), whose own link was curr_link at version
  // cur_version.
  struct LocalState {
    MarkPtrType* prev = nullptr;
    MarkPtrType prev_link;
    MarkPtrType curr_link;
    uint32_t cur_version = 0;
  };

  MarkPtrType* BucketFor(const void* key_ptr);
  // Whether the link at local_state.prev still equals prev_link.
  static bool PrevUnchanged(const LocalState& local_state);
  // Drops a pin that BucketFind took (non-plain keys only).
  void Unpin(NodeType* node) {
    if (!pod_key_type_) MarkAsUnused(node);
  }
  // Whether the key is in the bucket. Either way *local_state ends on the
  // first node whose key is not less than the key (null at the end). A
  // match of a non-plain key comes back pinned.
  bool BucketFind(MarkPtrType* bucket, const void* key_ptr,
                  LocalState* local_state);
  // Links node into the bucket at its key's place; false if the key is
  // there already.
  bool BucketInsert(MarkPtrType* bucket, NodeType* node,
                    LocalState* local_state);
  bool BucketDelete(MarkPtrType* bucket, const void* key_ptr,
                    LocalState* local_state);
  // Flags an unlinked node as removed; recycles it unless pinned.
  void MarkForRemoval(NodeType* node);
  // A node from the free list, or a new one.
  NodeType* GetNode();
  // Destroys the node's value and pushes it on the free list.
  void AddToFreeList(NodeType* node);

  const bool can_reduce_bucket_count_;
  const KeyCopyFunc key_copy_func_;
  const KeyDeleteFunc key_delete_func_;
  const KeyCompareFunc key_compare_func_;
  const KeyHashFunc key_hash_func_;
  const ValueCopyFunc value_copy_func_;
  const ValueDeleteFunc value_delete_func_;
  intptr_t size_ = 0;
  MarkPtrType freelist_;
  const bool pod_key_type_;
  const int gc_threshold_;
  int32_t freelist_size_ = 0;
  bool read_only_ = false;
  std::vector<MarkPtrType> bucket_vec_;
  SpinLock sl_;
};

// K is an integer type (the keys the system uses) or any copyable type
// with std::less and std::hash.
template <typename K, typename V>
class ConcurrentHashMap : public ConcurrentHashMapGeneric {
 public:
  using Ptr = std::shared_ptr<ConcurrentHashMap>;

  class Iterator : public ConcurrentHashMapGeneric::Iterator {
   public:
    using ConcurrentHashMapGeneric::Iterator::Iterator;
    const K& Key() const { return *static_cast<const K*>(KeyPtr()); }
    const std::shared_ptr<V>& Value() const {
      return *std::launder(
          reinterpret_cast<std::shared_ptr<V>*>(ValueShptrMem()));
    }
  };

  ConcurrentHashMap(int gc_threshold, bool can_reduce_bucket_count)
      : ConcurrentHashMapGeneric(kPodKey, gc_threshold, can_reduce_bucket_count,
                                 KeyTypeCopier, KeyTypeDeleter, KeyTypeComparer,
                                 KeyTypeHasher, ValueTypeCopier,
                                 ValueTypeDeleter) {}

  ~ConcurrentHashMap() {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/true);
    ConcurrentHashMapGeneric::Clear();
    FreeListGC();
  }

  // Adds key with value; false (the old value kept) when the key is present.
  bool Insert(K key, V value) {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    const bool inserted = ConcurrentHashMapGeneric::Insert(&key, &value);
    if (ShouldResize()) {
      // Other threads may have resized between the shared and the exclusive
      // hold: decide again from what is there.
      locker.TryUpgrade();
      if (ShouldResize()) Resize();
    }
    return inserted;
  }

  // The value of key, or null.
  std::shared_ptr<V> Find(const K& key) {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    const std::pair<NodeType*, uint32_t> found =
        ConcurrentHashMapGeneric::Find(&key);
    NodeType* node = found.first;
    if (node == nullptr) return nullptr;
    // A plain-key node comes back unpinned: pin it now, which fails if it
    // was erased (and maybe reused) since the search saw it.
    if (kPodKey && !MarkAsUsed(node, found.second)) return nullptr;
    const std::shared_ptr<V>* ptr = std::launder(
        reinterpret_cast<const std::shared_ptr<V>*>(node->value_shptr_mem));
    CHECK(ptr->use_count() >= 1);
    std::shared_ptr<V> value = *ptr;
    MarkAsUnused(node);
    return value;
  }

  bool HasKey(const K& key) { return Find(key) != nullptr; }

  // Removes key; false when it was absent.
  bool Erase(const K& key) {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    const bool erased = ConcurrentHashMapGeneric::Erase(&key);
    if (ShouldResize() || freelist_size() >= gc_threshold()) {
      locker.TryUpgrade();
      if (ShouldResize()) Resize();
      if (freelist_size() >= gc_threshold()) FreeListGC();
    }
    return erased;
  }

  // Removes every key.
  void Clear() {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/true);
    ConcurrentHashMapGeneric::Clear();
  }

  size_t BucketCount() {
    ScopedSpinLocker locker(mutable_sl(), /*is_exclusive=*/false);
    return bucket_count();
  }

  // For a map that nobody changes while the iterator is in use.
  Iterator MakeIterator() { return Iterator(this); }

 private:
  static constexpr bool kPodKey = std::is_integral<K>::value;

  // Integer keys are read and written with relaxed atomics: a plain-key
  // search copies a node's key while the node may be recycled and given a
  // new key, and then throws the copy away when its validation fails.
  static void* KeyTypeCopier(void* src_key_ptr, void* dst_key_ptr,
                             bool src_key_rvalue) {
    K* src = static_cast<K*>(src_key_ptr);
    K* dst = static_cast<K*>(dst_key_ptr);
    if constexpr (kPodKey) {
      const K key = __atomic_load_n(src, __ATOMIC_RELAXED);
      if (dst == nullptr) return new K(key);
      __atomic_store_n(dst, key, __ATOMIC_RELAXED);
    } else {
      if (dst == nullptr) {
        return src_key_rvalue ? new K(std::move(*src)) : new K(*src);
      }
      if (src_key_rvalue) {
        *dst = std::move(*src);
      } else {
        *dst = *src;
      }
    }
    return dst;
  }
  static void KeyTypeDeleter(void* key_ptr) { delete static_cast<K*>(key_ptr); }
  static bool KeyTypeComparer(const void* key_ptr1, const void* key_ptr2) {
    return *static_cast<const K*>(key_ptr1) < *static_cast<const K*>(key_ptr2);
  }
  static size_t KeyTypeHasher(const void* key_ptr) {
    const K& key = *static_cast<const K*>(key_ptr);
    if constexpr (kPodKey) {
      return static_cast<size_t>(key);
    } else {
      return std::hash<K>()(key);
    }
  }
  static void ValueTypeCopier(void* value_addr, void* value_shptr_mem) {
    new (value_shptr_mem) std::shared_ptr<V>(
        std::make_shared<V>(std::move(*static_cast<V*>(value_addr))));
  }
  static void ValueTypeDeleter(void* value_shptr_mem) {
    std::launder(reinterpret_cast<std::shared_ptr<V>*>(value_shptr_mem))
        ->~shared_ptr();
  }

  static_assert(sizeof(std::shared_ptr<V>) <= 16 &&
                    alignof(std::shared_ptr<V>) <= 16,
                "a shared pointer must fit a value slot");
};

}  // namespace thread
}  // namespace talvenor

#endif  // OPEN_UTIL_THREAD_CONCURRENT_HASH_MAP_H_
