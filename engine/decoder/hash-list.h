// The per-frame map of the lattice-faster decoder: a hash table from graph
// states to tokens whose elements also form one singly linked list, so the
// decoder can detach the whole content at every frame, walk it and hand the
// elements back for reuse.
//
// The elements of one bucket are contiguous in the list and buckets appear
// in the order in which they were first occupied. Elements come from blocks
// of 1024 that live until the list is destroyed; released elements go on a
// free list and are reused before a new block is allocated. Emptying the
// table costs one step per occupied bucket.
#ifndef ENGINE_DECODER_HASH_LIST_H_
#define ENGINE_DECODER_HASH_LIST_H_

#include <cstddef>
#include <vector>

#include "base/log_lite.h"

namespace kaldi {

template <class Key, class Value>
class HashList {
 public:
  struct Elem {
    Key key;
    Value value;
    Elem* next;
  };

  HashList() = default;
  HashList(const HashList&) = delete;
  HashList& operator=(const HashList&) = delete;

  ~HashList() {
    for (Elem* block : blocks_) delete[] block;
  }

  // Sets the number of buckets used for hashing. The bucket vector grows to
  // n entries when shorter and never shrinks. Call only while the table is
  // empty.
  void SetSize(size_t n) {
    CHECK(head_ == nullptr && last_occupied_ == kNone)
        << " HashList::SetSize on a non-empty table";
    bucket_count_ = n;
    if (buckets_.size() < n) buckets_.resize(n);
  }

  size_t BucketCount() const { return bucket_count_; }

  // The element of `key`: the existing one (value unchanged) or a new one
  // holding key and value.
  Elem* Insert(Key key, Value value) {
    CHECK(bucket_count_ > 0) << " HashList::Insert before SetSize";
    const size_t index = static_cast<size_t>(key) % bucket_count_;
    Bucket& bucket = buckets_[index];
    if (bucket.last_element != nullptr) {
      Elem* e = FirstElementOf(bucket);
      Elem* const end = bucket.last_element->next;
      for (; e != end; e = e->next) {
        if (e->key == key) return e;
      }
    }
    Elem* elem = NewElem();
    elem->key = key;
    elem->value = value;
    if (bucket.last_element == nullptr) {
      if (last_occupied_ == kNone) {
        head_ = elem;
      } else {
        buckets_[last_occupied_].last_element->next = elem;
      }
      elem->next = nullptr;
      bucket.last_element = elem;
      bucket.prev_occupied = last_occupied_;
      last_occupied_ = index;
    } else {
      elem->next = bucket.last_element->next;
      bucket.last_element->next = elem;
      bucket.last_element = elem;
    }
    return elem;
  }

  // Empties the table and returns the former list, still linked through
  // next. The caller owns the elements until it releases them.
  Elem* DetachList() {
    size_t index = last_occupied_;
    while (index != kNone) {
      Bucket& bucket = buckets_[index];
      bucket.last_element = nullptr;
      index = bucket.prev_occupied;
    }
    last_occupied_ = kNone;
    Elem* list = head_;
    head_ = nullptr;
    return list;
  }

  // The first element of the list (the list stays in the table).
  Elem* ListHead() const { return head_; }

  // Puts one element on the free list.
  void Release(Elem* elem) {
    elem->next = free_head_;
    free_head_ = elem;
  }

  // Number of element blocks allocated so far.
  size_t NumBlocks() const { return blocks_.size(); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kBlockSize = 1024;

  struct Bucket {
    size_t prev_occupied = kNone;
    Elem* last_element = nullptr;
  };

  Elem* FirstElementOf(const Bucket& bucket) const {
    return bucket.prev_occupied == kNone
               ? head_
               : buckets_[bucket.prev_occupied].last_element->next;
  }

  Elem* NewElem() {
    if (free_head_ == nullptr) {
      Elem* block = new Elem[kBlockSize];
      for (size_t i = 0; i + 1 < kBlockSize; ++i) block[i].next = &block[i + 1];
      block[kBlockSize - 1].next = nullptr;
      free_head_ = block;
      blocks_.push_back(block);
    }
    Elem* elem = free_head_;
    free_head_ = elem->next;
    return elem;
  }

  Elem* head_ = nullptr;
  size_t last_occupied_ = kNone;
  size_t bucket_count_ = 0;
  std::vector<Bucket> buckets_;
  Elem* free_head_ = nullptr;
  std::vector<Elem*> blocks_;
};

}  // namespace kaldi

#endif  // ENGINE_DECODER_HASH_LIST_H_
