// The list of live objects that a lattice sweeps: pointers appended one at a
// time, walked in order, filtered in place and shrunk to fit. Its capacity
// grows like a vector's (doubling) until it reaches 200000 entries; from
// there each growth adds a segment of the flag used_list_grow_delta entries.
// Earlier segments are never moved, so a long list grows in constant time
// per entry where a contiguous array would copy itself at every step.
//
// The list also stores objects (New / Delete): in blocks of its own, so
// that the many small objects made and freed in every collection period do
// not fragment the general heap. A block goes back to the system as soon
// as its last object is deleted, except for the empty blocks kept for reuse
// (one unless SetSpareBlocks says more).
// Delete takes objects made with plain new as well.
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/flags_lite.h"

DECLARE_int32(used_list_grow_delta);

namespace zelvar {
namespace dcd {

template <class T>
class UsedList {
 public:
  // Capacity from which the list grows by segments instead of doubling.
  static constexpr size_t kLinearGrowthFrom = 200000;

  class const_iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef T* value_type;
    typedef std::ptrdiff_t difference_type;
    typedef T* const* pointer;
    typedef T* const& reference;

    const_iterator() = default;
    reference operator*() const {
      return list_->segments_[segment_].data[offset_];
    }
    const_iterator& operator++() {
      ++position_;
      if (++offset_ == list_->segments_[segment_].capacity) {
        ++segment_;
        offset_ = 0;
      }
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
    size_t segment_ = 0;
    size_t offset_ = 0;
  };

  UsedList() = default;
  ~UsedList() {
    for (Block* block : blocks_) std::free(block);
  }
  UsedList(const UsedList&) = delete;
  UsedList& operator=(const UsedList&) = delete;

  // A default-initialised object in the list's storage (not yet listed).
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

  // Blocks of storage held, the spares included.
  size_t num_blocks() const { return blocks_.size(); }
  // Empty blocks held for reuse.
  size_t num_spare_blocks() const { return spares_.size(); }

  // Keeps up to `limit` empty blocks (at least one) for reuse instead of
  // giving them back; spares beyond the limit are given back now. Reused
  // storage is already mapped, where storage given back and taken again
  // after a heap trim faults its pages in afresh.
  void SetSpareBlocks(size_t limit) {
    spare_limit_ = std::max<size_t>(limit, 1);
    while (spares_.size() > spare_limit_) {
      Block* block = spares_.back();
      spares_.pop_back();
      blocks_.erase(block);
      std::free(block);
    }
  }

  // Destroys an object made by New, or deletes one made with plain new.
  void Delete(T* object) {
    Block* block = reinterpret_cast<Block*>(
        reinterpret_cast<uintptr_t>(object) & ~(kBlockBytes - 1));
    if (blocks_.count(block) == 0) {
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

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  T* back() const {
    const Segment& last = segments_.back();
    return last.data[size_ - 1 - (capacity_ - last.capacity)];
  }

  void push_back(T* item) {
    if (size_ == capacity_) Grow();
    Segment& last = segments_.back();
    last.data[size_ - (capacity_ - last.capacity)] = item;
    ++size_;
  }

  // Keeps, in their order, the entries for which keep(entry) is true;
  // keep sees every entry once, in order. Returns the entries dropped.
  template <class Keep>
  size_t Filter(Keep keep) {
    size_t write = 0;
    size_t write_segment = 0, write_offset = 0;
    size_t read = 0;
    for (Segment& segment : segments_) {
      for (size_t i = 0; i < segment.capacity && read < size_; ++i, ++read) {
        T* item = segment.data[i];
        if (!keep(item)) continue;
        segments_[write_segment].data[write_offset] = item;
        ++write;
        if (++write_offset == segments_[write_segment].capacity) {
          ++write_segment;
          write_offset = 0;
        }
      }
    }
    const size_t dropped = size_ - write;
    size_ = write;
    return dropped;
  }

  // Releases every unused entry: the capacity becomes the size.
  void ShrinkToFit() {
    // Trailing segments without entries go; the last one in use is
    // reallocated to its entries.
    while (!segments_.empty() && size_ < capacity_ &&
           capacity_ - segments_.back().capacity >= size_) {
      capacity_ -= segments_.back().capacity;
      segments_.pop_back();
    }
    if (segments_.empty() || size_ == capacity_) return;
    Segment& last = segments_.back();
    const size_t used = size_ - (capacity_ - last.capacity);
    std::unique_ptr<T*[]> data(new T*[used]);
    std::copy(last.data.get(), last.data.get() + used, data.get());
    last.data = std::move(data);
    capacity_ -= last.capacity - used;
    last.capacity = used;
  }

  // Empties the list and releases its storage.
  void clear() {
    segments_.clear();
    size_ = 0;
    capacity_ = 0;
  }

 private:
  // A free slot holds the next free slot of its block.
  union Slot {
    Slot* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  static constexpr size_t kBlockBytes = size_t{1} << 16;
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

  void AddBlock() {
    Block* block = nullptr;
    if (!spares_.empty()) {
      block = spares_.back();
      spares_.pop_back();
    } else {
      block = static_cast<Block*>(std::aligned_alloc(kBlockBytes, kBlockBytes));
      if (block == nullptr) throw std::bad_alloc();
      blocks_.insert(block);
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
    blocks_.erase(block);
    std::free(block);
  }

  struct Segment {
    std::unique_ptr<T*[]> data;
    size_t capacity;
  };

  void Grow() {
    if (capacity_ >= kLinearGrowthFrom) {
      const size_t delta =
          static_cast<size_t>(std::max(FLAGS_used_list_grow_delta, 1));
      segments_.push_back(Segment{std::unique_ptr<T*[]>(new T*[delta]), delta});
      capacity_ += delta;
      return;
    }
    // Below the threshold there is one segment at most: it doubles.
    const size_t wanted = size_ == 0 ? 1 : 2 * size_;
    std::unique_ptr<T*[]> data(new T*[wanted]);
    if (!segments_.empty()) {
      std::copy(segments_[0].data.get(), segments_[0].data.get() + size_,
                data.get());
      segments_[0] = Segment{std::move(data), wanted};
    } else {
      segments_.push_back(Segment{std::move(data), wanted});
    }
    capacity_ = wanted;
  }

  std::vector<Segment> segments_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unordered_set<Block*> blocks_;  // every block, the spares included
  Block* available_ = nullptr;         // blocks with free slots
  std::vector<Block*> spares_;         // empty blocks, not in available_
  size_t spare_limit_ = 1;
};

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_LATTICE_USED_LIST_H_
