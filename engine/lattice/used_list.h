// The list of live objects that a lattice sweeps: pointers appended one at a
// time, walked in order, filtered in place and shrunk to fit. Its capacity
// grows like a vector's (doubling) until it reaches 200000 entries; from
// there each growth adds the flag used_list_grow_delta entries. The entries
// live in fixed chunks that never move, so no growth or shrink copies the
// list.
//
// The list also stores objects (New / Delete, from its ObjectBlocks).
//
//   UsedList<RescoringToken> used;
//   RescoringToken* token = used.New();
//   used.push_back(token);
//   used.Filter([&](RescoringToken* t) {
//     if (t->gc_mark_) return true;
//     used.Delete(t);
//     return false;
//   });
//   used.ShrinkToFit();
#ifndef ENGINE_LATTICE_USED_LIST_H_
#define ENGINE_LATTICE_USED_LIST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "base/flags_lite.h"

DECLARE_int32(used_list_grow_delta);

namespace zelvar {
namespace dcd {

// `bytes` (a multiple of 2 MB) of storage aligned to 2 MB, which the system
// is asked to back with huge pages: a fresh search would otherwise fault in
// every 4 KB page of it. Freed with std::free.
inline void* AllocateHugeChunk(size_t bytes) {
  constexpr size_t kHugePage = size_t{1} << 21;
  void* chunk = std::aligned_alloc(kHugePage, bytes);
  if (chunk == nullptr) throw std::bad_alloc();
  madvise(chunk, bytes, MADV_HUGEPAGE);  // a request: refusal is harmless
  return chunk;
}

// Storage for many small objects of one type that are made and freed in
// every collection period: blocks of 2 MB, aligned to their size, that the
// system is asked to back with huge pages (one page fault per block instead
// of one per 4 KB). Freed slots are reused last-freed-first. A block that
// empties is kept as a spare while there are fewer spares than the limit
// (one unless SetSpareBlocks says otherwise), else given back at once.
// Delete takes objects made with plain new as well.
template <class T>
class ObjectBlocks {
 public:
  ObjectBlocks() = default;
  ~ObjectBlocks() {
    for (Block* block : blocks_) std::free(block);
  }
  ObjectBlocks(const ObjectBlocks&) = delete;
  ObjectBlocks& operator=(const ObjectBlocks&) = delete;

  // A default-initialised object in a block.
  T* New() {
    if (available_ == nullptr) AddBlock();
    Block* block = available_;
    Slot* slot = block->free;
    if (slot != nullptr) {
      block->free = slot->next;
    } else {
      slot = block->slots() + block->bumped++;
    }
    ++block->live;
    if (block->free == nullptr && block->bumped == kSlotsPerBlock) {
      Unlink(block);
    }
    return new (slot) T;
  }

  // Destroys an object made by New, or deletes one made with plain new.
  void Delete(T* object) {
    Block* block = reinterpret_cast<Block*>(
        reinterpret_cast<uintptr_t>(object) & ~(kBlockBytes - 1));
    if (!Holds(block)) {
      delete object;
      return;
    }
    object->~T();
    Slot* slot = reinterpret_cast<Slot*>(object);
    const bool was_full =
        block->free == nullptr && block->bumped == kSlotsPerBlock;
    slot->next = block->free;
    block->free = slot;
    if (was_full) Link(block);
    if (--block->live == 0) ReleaseBlock(block);
  }

  // Blocks of storage held, the spares included.
  size_t num_blocks() const { return blocks_.size(); }
  // Empty blocks held for reuse.
  size_t num_spare_blocks() const { return spares_.size(); }
  // Objects per block.
  static constexpr size_t slots_per_block() { return kSlotsPerBlock; }

  // Keeps up to `limit` empty blocks (none for 0) for reuse instead of
  // giving them back; spares beyond the limit are given back now. Reused
  // storage is already mapped, where storage given back and taken again
  // after a heap trim faults its pages in afresh.
  void SetSpareBlocks(size_t limit) {
    spare_limit_ = limit;
    while (spares_.size() > spare_limit_) {
      Block* block = spares_.back();
      spares_.pop_back();
      Forget(block);
    }
  }

 private:
  // A free slot holds the next free slot of its block.
  union Slot {
    Slot* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  static constexpr size_t kBlockBytes = size_t{1} << 21;
  struct Block {
    Block* prev;  // in the list of blocks with free slots
    Block* next;
    Slot* free;   // deleted slots
    size_t bumped;  // slots handed out from the start at least once
    size_t live;
    Slot* slots() {
      return reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(this) +
                                     kHeaderBytes);
    }
  };
  static constexpr size_t kHeaderBytes =
      (sizeof(Block) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
  static constexpr size_t kSlotsPerBlock =
      (kBlockBytes - kHeaderBytes) / sizeof(Slot);

  // Whether `block` is one of ours (blocks_ is sorted; it holds a few).
  bool Holds(Block* block) const {
    return std::binary_search(blocks_.begin(), blocks_.end(), block);
  }
  void AddBlock() {
    Block* block = nullptr;
    if (!spares_.empty()) {
      block = spares_.back();
      spares_.pop_back();
    } else {
      block = static_cast<Block*>(AllocateHugeChunk(kBlockBytes));
      blocks_.insert(std::upper_bound(blocks_.begin(), blocks_.end(), block),
                     block);
    }
    block->free = nullptr;
    block->bumped = 0;
    block->live = 0;
    block->prev = block->next = nullptr;
    Link(block);
  }
  void Link(Block* block) {
    block->prev = nullptr;
    block->next = available_;
    if (available_ != nullptr) available_->prev = block;
    available_ = block;
  }
  void Unlink(Block* block) {
    if (block->prev != nullptr) {
      block->prev->next = block->next;
    } else {
      available_ = block->next;
    }
    if (block->next != nullptr) block->next->prev = block->prev;
    block->prev = block->next = nullptr;
  }
  // An empty block: kept as a spare while there is room, else freed.
  void ReleaseBlock(Block* block) {
    Unlink(block);
    if (spares_.size() < spare_limit_) {
      spares_.push_back(block);
      return;
    }
    Forget(block);
  }
  void Forget(Block* block) {
    blocks_.erase(std::lower_bound(blocks_.begin(), blocks_.end(), block));
    std::free(block);
  }

  std::vector<Block*> blocks_;  // every block, the spares included; sorted
  Block* available_ = nullptr;  // blocks with free slots
  std::vector<Block*> spares_;  // empty blocks, not in available_
  size_t spare_limit_ = 1;
};

template <class T>
class UsedList {
 public:
  // Capacity from which the list grows by used_list_grow_delta instead of
  // doubling.
  static constexpr size_t kLinearGrowthFrom = 200000;

  class const_iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef T* value_type;
    typedef std::ptrdiff_t difference_type;
    typedef T* const* pointer;
    typedef T* const& reference;

    const_iterator() = default;
    reference operator*() const { return (*list_)[position_]; }
    const_iterator& operator++() {
      ++position_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return position_ == other.position_;
    }
    bool operator!=(const const_iterator& other) const {
      return position_ != other.position_;
    }

   private:
    friend class UsedList;
    const_iterator(const UsedList* list, size_t position)
        : list_(list), position_(position) {}
    const UsedList* list_ = nullptr;
    size_t position_ = 0;
  };

  UsedList() = default;
  ~UsedList() { clear(); }
  UsedList(const UsedList&) = delete;
  UsedList& operator=(const UsedList&) = delete;

  // A default-initialised object in the list's storage (not yet listed).
  T* New() { return objects_.New(); }
  // Destroys an object made by New, or deletes one made with plain new.
  void Delete(T* object) { objects_.Delete(object); }
  size_t num_blocks() const { return objects_.num_blocks(); }
  size_t num_spare_blocks() const { return objects_.num_spare_blocks(); }
  void SetSpareBlocks(size_t limit) { objects_.SetSpareBlocks(limit); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  T* const& operator[](size_t i) const {
    return chunks_[i / kChunkEntries][i % kChunkEntries];
  }
  T*& operator[](size_t i) {
    return chunks_[i / kChunkEntries][i % kChunkEntries];
  }
  T* back() const { return (*this)[size_ - 1]; }

  void push_back(T* item) {
    if (size_ == capacity_) Grow();
    if (size_ == chunks_.size() * kChunkEntries) {
      void* chunk = std::malloc(kChunkBytes);
      if (chunk == nullptr) throw std::bad_alloc();
      chunks_.push_back(static_cast<T**>(chunk));
    }
    (*this)[size_] = item;
    ++size_;
  }
  // Removes the last entry (the list must not be empty).
  void pop_back() { --size_; }

  // Keeps, in their order, the entries for which keep(entry) is true;
  // keep sees every entry once, in order. Returns the entries dropped.
  // The objects keep reads lie scattered: each is asked for a few entries
  // ahead, so that their cache misses overlap.
  template <class Keep>
  size_t Filter(Keep keep) {
    constexpr size_t kAhead = 8;
    size_t write = 0;
    for (size_t read = 0; read < size_; ++read) {
      if (read + kAhead < size_) __builtin_prefetch((*this)[read + kAhead], 1);
      T* item = (*this)[read];
      if (keep(item)) (*this)[write++] = item;
    }
    const size_t dropped = size_ - write;
    size_ = write;
    return dropped;
  }

  // Releases every unused entry: the capacity becomes the size, and the
  // storage chunks that hold no entry are given back.
  void ShrinkToFit() {
    capacity_ = size_;
    const size_t needed = (size_ + kChunkEntries - 1) / kChunkEntries;
    while (chunks_.size() > needed) {
      std::free(chunks_.back());
      chunks_.pop_back();
    }
  }

  // Empties the list and releases its storage.
  void clear() {
    size_ = 0;
    ShrinkToFit();
  }

 private:
  // The entries live in chunks of 2 MB that never move: position i is entry
  // i % kChunkEntries of chunk i / kChunkEntries. A chunk is taken when the
  // first entry in it is written, in plain pages (a short list touches only
  // the pages its entries reach). The capacity is a count kept by the
  // growth rule.
  static constexpr size_t kChunkBytes = size_t{1} << 21;
  static constexpr size_t kChunkEntries = kChunkBytes / sizeof(T*);

  // A full list: twice its size (one for an empty list) below the
  // threshold, used_list_grow_delta entries more from there on.
  void Grow() {
    capacity_ +=
        capacity_ >= kLinearGrowthFrom
            ? static_cast<size_t>(std::max(FLAGS_used_list_grow_delta, 1))
            : std::max<size_t>(capacity_, 1);
  }

  std::vector<T**> chunks_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  ObjectBlocks<T> objects_;
};

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_LATTICE_USED_LIST_H_