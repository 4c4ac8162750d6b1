// Bounded caches that evict the least recently used entry: a list keeps the
// entries in recency order (front = newest) and a map indexes them by key,
// so that Put, Get, Peek and Erase each take constant time.
//
//   HashingMRUCache<Key, Value, KeyHash> cache(1000);
//   auto it = cache.Get(key);            // a hit becomes the newest entry
//   if (it == cache.end()) it = cache.Put(key, Compute(key));
//   Use(it->second);
#ifndef UTIL_MRU_CACHE_H_
#define UTIL_MRU_CACHE_H_

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace zelvar {

// The map template of HashingMRUCache: a hash map using the cache's hash
// functor.
template <class KeyType, class ValueType, class HashType>
struct MRUCacheHashMap {
  typedef std::unordered_map<KeyType, ValueType, HashType> Type;
};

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

// The recency cache over a hash map.
template <class KeyType, class PayloadType, class HashType>
class HashingMRUCache
    : public MRUCacheBase<KeyType, PayloadType, HashType, MRUCacheHashMap> {
 public:
  explicit HashingMRUCache(size_t max_size)
      : MRUCacheBase<KeyType, PayloadType, HashType, MRUCacheHashMap>(max_size) {}
};

}  // namespace zelvar

#endif  // UTIL_MRU_CACHE_H_
