// A pool of objects of one type for a search that makes and drops many small
// records per frame (tokens, forward links): objects come from blocks the
// pool owns, and a dropped object's slot is reused by the next one made.
// Blocks are only given back when the pool goes, so a search that keeps its
// pool from frame to frame and utterance to utterance stops allocating once
// its blocks hold the largest number of live objects it has needed.
//
//   ObjectPool<Token> pool;
//   Token* t = pool.New(cost, ...);  // constructed in a free slot
//   pool.Delete(t);                  // destroyed, slot free again
#ifndef ENGINE_DECODER_OBJECT_POOL_H_
#define ENGINE_DECODER_OBJECT_POOL_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kaldi {
namespace decoder {

template <typename T>
class ObjectPool {
 public:
  // Each block holds `block_size` objects (at least 1).
  explicit ObjectPool(size_t block_size = 1024)
      : block_size_(block_size > 0 ? block_size : 1) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  // Objects still live are not destroyed: the owner deletes them first, or
  // T is trivially destructible.
  ~ObjectPool() = default;

  // Constructs a T from `args` in a free slot.
  template <typename... Args>
  T* New(Args&&... args) {
    if (free_ == nullptr) Grow();
    Slot* slot = free_;
    free_ = slot->next;
    ++live_;
    return ::new (static_cast<void*>(slot->storage))
        T(std::forward<Args>(args)...);
  }

  // Destroys an object made by this pool and frees its slot.
  void Delete(T* object) {
    object->~T();
    Slot* slot = reinterpret_cast<Slot*>(object);
    slot->next = free_;
    free_ = slot;
    --live_;
  }

  // Objects made and not yet deleted.
  size_t live() const { return live_; }
  // Objects the blocks hold, live or free.
  size_t capacity() const { return blocks_.size() * block_size_; }

 private:
  union Slot {
    Slot* next;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  // A new block; its slots join the free list in address order.
  void Grow() {
    blocks_.emplace_back(new Slot[block_size_]);
    Slot* block = blocks_.back().get();
    for (size_t i = block_size_; i-- > 0;) {
      block[i].next = free_;
      free_ = &block[i];
    }
  }

  size_t block_size_;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  Slot* free_ = nullptr;
  size_t live_ = 0;
};

}  // namespace decoder
}  // namespace kaldi

#endif  // ENGINE_DECODER_OBJECT_POOL_H_
