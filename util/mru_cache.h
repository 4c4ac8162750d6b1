// Bounded caches that evict the least recently used entry: the entries are
// kept in recency order (front = newest) and indexed by key, so that Put,
// Get, Peek and Erase each take constant time. MRUCacheBase keeps a list
// and a map of the caller's choice; HashingMRUCache is a flat hash table.
//
//   HashingMRUCache<Key, Value, KeyHash> cache(1000);
//   auto it = cache.Get(key);            // a hit becomes the newest entry
//   if (it == cache.end()) it = cache.Put(key, Compute(key));
//   Use(it->second);
#ifndef UTIL_MRU_CACHE_H_
#define UTIL_MRU_CACHE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvar {

template <class KeyType, class PayloadType, class HashType,
          template <class, class, class> class MapType>
class MRUCacheBase {
 public:
  typedef std::pair<KeyType, PayloadType> value_type;

 private:
  typedef std::list<value_type> PayloadList;
  typedef typename MapType<KeyType, typename PayloadList::iterator,
                           HashType>::Type KeyIndex;

 public:
  typedef typename PayloadList::iterator iterator;
  typedef typename PayloadList::const_iterator const_iterator;

  // A cache of at most `max_size` entries; 0 means no limit.
  explicit MRUCacheBase(size_t max_size) : max_size_(max_size) {}
  virtual ~MRUCacheBase() = default;
  MRUCacheBase(const MRUCacheBase&) = delete;
  MRUCacheBase& operator=(const MRUCacheBase&) = delete;

  // Inserts the pair as the newest entry, replacing an entry with the same
  // key, and evicts the oldest entries beyond the capacity. A full cache
  // reuses the storage of the entry it evicts, so that it allocates nothing.
  iterator Put(const KeyType& key, PayloadType payload) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      // Erasing and inserting again comes to this; nothing is evicted.
      ordering_.splice(ordering_.begin(), ordering_, found->second);
      found->second->second = std::move(payload);
      return ordering_.begin();
    }
    if (max_size_ != 0 && !ordering_.empty() &&
        ordering_.size() >= max_size_) {
      while (ordering_.size() > max_size_) {
        index_.erase(ordering_.back().first);
        ordering_.pop_back();
      }
      // The oldest entry leaves; its list and index nodes carry the new one.
      auto node = index_.extract(ordering_.back().first);
      ordering_.splice(ordering_.begin(), ordering_,
                       std::prev(ordering_.end()));
      ordering_.front().first = key;
      ordering_.front().second = std::move(payload);
      node.key() = key;
      node.mapped() = ordering_.begin();
      index_.insert(std::move(node));
      return ordering_.begin();
    }
    ordering_.emplace_front(key, std::move(payload));
    index_.emplace(key, ordering_.begin());
    return ordering_.begin();
  }
  // The entry of `key`, which becomes the newest; end() when absent.
  iterator Get(const KeyType& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return end();
    ordering_.splice(ordering_.begin(), ordering_, found->second);
    return found->second;
  }

  // The entry of `key` without changing the order; end() when absent.
  iterator Peek(const KeyType& key) {
    auto found = index_.find(key);
    return found == index_.end() ? end() : found->second;
  }
  const_iterator Peek(const KeyType& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? end() : const_iterator(found->second);
  }

  // Removes the entry of `key`; false when there was none.
  bool Erase(const KeyType& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    ordering_.erase(found->second);
    index_.erase(found);
    return true;
  }

  void Clear() {
    index_.clear();
    ordering_.clear();
  }

  size_t size() const { return ordering_.size(); }
  size_t max_size() const { return max_size_; }
  bool empty() const { return ordering_.empty(); }

  // Entries from the newest to the oldest.
  iterator begin() { return ordering_.begin(); }
  iterator end() { return ordering_.end(); }
  const_iterator begin() const { return ordering_.begin(); }
  const_iterator end() const { return ordering_.end(); }

 private:
  PayloadList ordering_;
  KeyIndex index_;
  size_t max_size_;
};

// The recency cache over a hash map, laid out flat: the entries sit in one
// array, linked in recency order by index, and an open-addressed table of
// entry indexes (linear probing, at most half full) finds them by key. A
// query touches one or two cache lines of the table and the entry itself;
// nothing is allocated once the cache is full, since the entry evicted
// carries the new one. Same operations and order as MRUCacheBase; an
// iterator stays valid until its entry is evicted or erased.
template <class KeyType, class PayloadType, class HashType>
class HashingMRUCache {
 public:
  typedef std::pair<KeyType, PayloadType> value_type;

 private:
  static constexpr uint32_t kNone = 0xffffffffu;
  struct Node {
    value_type entry;
    uint32_t newer;
    uint32_t older;  // in the free list: the next free node
    uint32_t tag;    // the key's mixed hash
  };
  struct Bucket {
    uint32_t tag;
    uint32_t node;  // kNone: empty
  };

  template <class Cache, class Value>
  class Iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef std::remove_const_t<Value> value_type;
    typedef std::ptrdiff_t difference_type;
    typedef Value* pointer;
    typedef Value& reference;

    Iterator() = default;
    // iterator to const_iterator.
    template <class OtherCache, class OtherValue>
    Iterator(const Iterator<OtherCache, OtherValue>& other)  // NOLINT
        : cache_(other.cache_), node_(other.node_) {}
    reference operator*() const { return cache_->nodes_[node_].entry; }
    pointer operator->() const { return &cache_->nodes_[node_].entry; }
    Iterator& operator++() {
      node_ = cache_->nodes_[node_].older;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    friend class HashingMRUCache;
    template <class, class>
    friend class Iterator;
    Iterator(Cache* cache, uint32_t node) : cache_(cache), node_(node) {}
    Cache* cache_ = nullptr;
    uint32_t node_ = kNone;
  };

 public:
  typedef Iterator<HashingMRUCache, value_type> iterator;
  typedef Iterator<const HashingMRUCache, const value_type> const_iterator;

  // A cache of at most `max_size` entries; 0 means no limit.
  explicit HashingMRUCache(size_t max_size) : max_size_(max_size) {}
  HashingMRUCache(const HashingMRUCache&) = delete;
  HashingMRUCache& operator=(const HashingMRUCache&) = delete;

  // Inserts the pair as the newest entry, replacing an entry with the same
  // key; a full cache evicts its oldest entry, whose storage takes the new.
  iterator Put(const KeyType& key, PayloadType payload) {
    const uint32_t tag = Tag(key);
    const uint32_t found = FindBucket(key, tag);
    if (found != kNone) {
      const uint32_t n = buckets_[found].node;
      Unlink(n);
      LinkFront(n);
      nodes_[n].entry.second = std::move(payload);
      return iterator(this, n);
    }
    uint32_t n;
    if (max_size_ != 0 && size_ >= max_size_) {
      n = oldest_;
      EraseBucket(BucketOfNode(n));
      Unlink(n);
      --size_;
      nodes_[n].entry.first = key;
      nodes_[n].entry.second = std::move(payload);
    } else if (free_ != kNone) {
      n = free_;
      free_ = nodes_[n].older;
      nodes_[n].entry.first = key;
      nodes_[n].entry.second = std::move(payload);
    } else {
      n = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{value_type(key, std::move(payload)), kNone, kNone, 0});
    }
    nodes_[n].tag = tag;
    ReserveFor(size_ + 1);
    InsertBucket(tag, n);
    LinkFront(n);
    ++size_;
    return iterator(this, n);
  }

  // The entry of `key`, which becomes the newest; end() when absent.
  iterator Get(const KeyType& key) {
    const uint32_t found = FindBucket(key, Tag(key));
    if (found == kNone) return end();
    const uint32_t n = buckets_[found].node;
    Unlink(n);
    LinkFront(n);
    return iterator(this, n);
  }

  // The entry of `key` without changing the order; end() when absent.
  iterator Peek(const KeyType& key) {
    const uint32_t found = FindBucket(key, Tag(key));
    return iterator(this, found == kNone ? kNone : buckets_[found].node);
  }
  const_iterator Peek(const KeyType& key) const {
    const uint32_t found = FindBucket(key, Tag(key));
    return const_iterator(this, found == kNone ? kNone : buckets_[found].node);
  }

  // Starts loading the table slot where a look-up of `key` begins, so that
  // the cache misses of several look-ups can overlap. Changes nothing.
  void Prefetch(const KeyType& key) const {
    if (!buckets_.empty()) __builtin_prefetch(&buckets_[Home(Tag(key))]);
  }

  // Removes the entry of `key`; false when there was none. Its storage is
  // reused by a later Put.
  bool Erase(const KeyType& key) {
    const uint32_t found = FindBucket(key, Tag(key));
    if (found == kNone) return false;
    const uint32_t n = buckets_[found].node;
    EraseBucket(found);
    Unlink(n);
    nodes_[n].older = free_;
    free_ = n;
    --size_;
    return true;
  }

  void Clear() {
    nodes_.clear();
    std::fill(buckets_.begin(), buckets_.end(), Bucket{0, kNone});
    newest_ = oldest_ = free_ = kNone;
    size_ = 0;
  }

  size_t size() const { return size_; }
  size_t max_size() const { return max_size_; }
  bool empty() const { return size_ == 0; }

  // Entries from the newest to the oldest.
  iterator begin() { return iterator(this, newest_); }
  iterator end() { return iterator(this, kNone); }
  const_iterator begin() const { return const_iterator(this, newest_); }
  const_iterator end() const { return const_iterator(this, kNone); }

 private:
  uint32_t Tag(const KeyType& key) const {
    const uint64_t mixed =
        static_cast<uint64_t>(hash_(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(mixed >> 32);
  }
  uint32_t Home(uint32_t tag) const { return tag & mask_; }

  // The bucket holding `key`; kNone when absent.
  uint32_t FindBucket(const KeyType& key, uint32_t tag) const {
    if (buckets_.empty()) return kNone;
    for (uint32_t i = Home(tag);; i = (i + 1) & mask_) {
      const Bucket& b = buckets_[i];
      if (b.node == kNone) return kNone;
      if (b.tag == tag && nodes_[b.node].entry.first == key) return i;
    }
  }
  // The bucket of a stored node.
  uint32_t BucketOfNode(uint32_t n) const {
    uint32_t i = Home(nodes_[n].tag);
    while (buckets_[i].node != n) i = (i + 1) & mask_;
    return i;
  }
  void InsertBucket(uint32_t tag, uint32_t n) {
    uint32_t i = Home(tag);
    while (buckets_[i].node != kNone) i = (i + 1) & mask_;
    buckets_[i] = Bucket{tag, n};
  }
  // Empties bucket i and moves later entries of its probe run back, so
  // that every entry stays reachable from its home without tombstones.
  void EraseBucket(uint32_t i) {
    for (uint32_t j = (i + 1) & mask_; buckets_[j].node != kNone;
         j = (j + 1) & mask_) {
      // The entry at j may fill the hole when the hole lies between its
      // home and j (cyclically).
      if (((j - Home(buckets_[j].tag)) & mask_) >= ((j - i) & mask_)) {
        buckets_[i] = buckets_[j];
        i = j;
      }
    }
    buckets_[i].node = kNone;
  }
  // Keeps the table at most half full for `count` entries.
  void ReserveFor(size_t count) {
    if (2 * count <= buckets_.size()) return;
    const size_t grown = std::max<size_t>(16, 2 * buckets_.size());
    buckets_.assign(grown, Bucket{0, kNone});
    mask_ = static_cast<uint32_t>(grown - 1);
    for (uint32_t n = newest_; n != kNone; n = nodes_[n].older) {
      InsertBucket(nodes_[n].tag, n);
    }
  }

  void Unlink(uint32_t n) {
    Node& node = nodes_[n];
    if (node.newer != kNone) {
      nodes_[node.newer].older = node.older;
    } else {
      newest_ = node.older;
    }
    if (node.older != kNone) {
      nodes_[node.older].newer = node.newer;
    } else {
      oldest_ = node.newer;
    }
    node.newer = node.older = kNone;
  }
  void LinkFront(uint32_t n) {
    nodes_[n].newer = kNone;
    nodes_[n].older = newest_;
    if (newest_ != kNone) nodes_[newest_].newer = n;
    newest_ = n;
    if (oldest_ == kNone) oldest_ = n;
  }

  HashType hash_;
  std::vector<Node> nodes_;
  std::vector<Bucket> buckets_;
  uint32_t mask_ = 0;
  uint32_t newest_ = kNone;
  uint32_t oldest_ = kNone;
  uint32_t free_ = kNone;  // erased nodes, linked through `older`
  size_t size_ = 0;
  size_t max_size_;
};

}  // namespace zelvar

#endif  // UTIL_MRU_CACHE_H_
