// The per-interpreter store of tensors and the arena they live in. Operators
// declare their output tensors here while they prepare (AllocateTensor, or
// BindTensor for data they own), and AllocateMemory plans one 64-byte aligned
// arena over the execution order: persistent tensors get bytes of their own
// (zeroed at every plan), shared tensors reuse the bytes of shared tensors
// whose last reader has run.
#ifndef NIMRA_CORE_CONTEXT_H_
#define NIMRA_CORE_CONTEXT_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sparsehash/dense_hash_map>
#include <utility>
#include <vector>

#include "nimra/utils/linked_list.h"

namespace zelvar {
namespace nimra {

class Dispatch;
class Edge;
class Node;
class Tensor;

class Context {
 public:
  // The backend is not owned; it lives in the graph.
  explicit Context(Dispatch* backend);
  // Deletes every tensor and frees the arena; touches nothing else.
  virtual ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Dispatch* backend() const { return backend_; }

  // The edge's tensor; an edge without one ends the process.
  Tensor* GetTensor(const Edge* edge) const;
  // The edge's tensor when it has one (the flags are then ignored), else a
  // new SparseTensor (sparse) or DenseTensor over (edge, is_const).
  Tensor* CreateTensor(const Edge* edge, bool is_const, bool sparse);
  // CreateTensor, then the type, the shape (by Tensor::Resize's rules) and
  // the memory kind. No memory is assigned.
  Tensor* AllocateTensor(const Edge* edge, bool is_const, int dtype,
                         const std::vector<int>& dims, int memory_type,
                         bool sparse);
  // As AllocateTensor with kExternal, pointing the tensor at `data`, which
  // stays the caller's.
  Tensor* BindTensor(const Edge* edge, bool is_const, int dtype,
                     const std::vector<int>& dims, void* data, bool sparse);

  // Plans the arena over `order` (every produced edge of every node must
  // have a tensor), allocates it, zeroes its persistent region and points
  // every kPersistent and kShared tensor of the plan at its place. A planned
  // tensor whose type or shape is not set (a negative size or dim), or an
  // arena beyond the 32-bit size fields, ends the process.
  virtual void AllocateMemory(const std::vector<Node*>& order);

  // Sizes of the last plan, in bytes.
  int arena_size() const { return arena_size_; }
  int persistent_size() const { return persistent_size_; }
  int shared_size() const { return shared_size_; }
  // Start of the arena (null before the first plan) and of its shared region.
  char* arena() const { return arena_.get(); }
  char* shared_region() const { return arena_.get() + persistent_size_ + 64; }

 private:
  struct FreeDeleter {
    void operator()(char* p) const { free(p); }
  };

  google::dense_hash_map<const Edge*, Tensor*> tensors_;
  int arena_size_ = 0;
  int persistent_size_ = 0;
  int shared_size_ = 0;
  std::unique_ptr<char, FreeDeleter> arena_;
  Dispatch* backend_;
};

// Sets to 0 every axis of `tensor` whose entry in `dims` is 0. Resize keeps
// an existing axis' size for a 0, so an operator whose output may become
// empty after a non-empty Prepare calls this after AllocateTensor.
void SetEmptyAxes(Tensor* tensor, const std::vector<int>& dims);

namespace internal {

// Returns [begin, end) to the planner's free list at its sorted place,
// merged with the interval before it when that one ends at begin and with
// each following interval that begins where the result ends.
void ReleaseInterval(utils::IntervalList* free_list,
                     std::pair<int32_t, int32_t> interval);

}  // namespace internal
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_CONTEXT_H_
