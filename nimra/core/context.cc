/*
 * Owns the tensors of a graph's edges and gives them memory from a single arena. Tensors are first
 * created with their type, dims and memory type; AllocateMemory then walks the nodes in run order
 * and has a Planner assign offsets. Persistent tensors each keep their own bytes, while shared
 * ones reuse the bytes of tensors whose readers have all run. Only when every offset is known is
 * the arena allocated and each planned tensor pointed into it. A plan is therefore good only for
 * the order and sizes it was made with.
 */
#include "nimra/core/context.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace {

// The all-ones pointer marks erased slots of the tensor map (nothing is ever
// erased, but the map needs a key for it distinct from the empty key).
const Edge* const kDeletedEdge =
    reinterpret_cast<const Edge*>(~static_cast<uintptr_t>(0));

// Totals are added up in 64 bits and held to this limit, so the later casts to int and int32_t
// lose nothing.
constexpr int64_t kMaxArena = std::numeric_limits<int32_t>::max();

// A node's produced edges: its outputs, then its internal edges.
template <typename Fn>
void ForEachProduced(const Node* node, Fn fn) {
  for (const Edge* e : node->outputs()) fn(e);
  for (const Edge* e : node->internal_edges()) fn(e);
}

// The distinct edges a node's bound inputs reference, in input order.
std::vector<const Edge*> DistinctInputs(const Node* node) {
  std::vector<const Edge*> edges;
  for (const EdgeRef* ref : node->inputs()) {
    const Edge* e = ref->edge();
    // An input with no edge is skipped. An edge bound to two inputs of a node is listed once, to
    // agree with DistinctReaders, which counts that node once; otherwise the reader count would
    // drop too fast.
    if (e != nullptr && std::find(edges.begin(), edges.end(), e) == edges.end())
      edges.push_back(e);
  }
  return edges;
}

// The number of distinct nodes that reference the edge (the graph's extra
// references included).
int DistinctReaders(const Edge* edge) {
  std::vector<const Node*> readers;
  for (const EdgeRef* ref : edge->refs()) {
    if (std::find(readers.begin(), readers.end(), ref->owner()) ==
        readers.end())
      readers.push_back(ref->owner());
  }
  return static_cast<int>(readers.size());
}

std::string DimsText(const std::vector<int>& dims) {
  return "(" + utils::ToString(dims) + ")";
}

// A tensor whose type or shape was never set has a negative element size,
// dim, count or byte size; padding could hide a byte size of -1, and two
// negative dims multiply to a positive count, so each is tested itself.
void CheckPlannable(const Tensor* t) {
  const std::vector<int>& dims = t->dims();
  const bool negative_dim =
      std::any_of(dims.begin(), dims.end(), [](int d) { return d < 0; });
  NIMRA_CHECK(t->element_size() >= 0 && !negative_dim &&
              t->NumElements() >= 0 && t->NumBytes() >= 0)
      << "Can not plan tensor " << t->edge()->name() << " with dims "
      << DimsText(dims) << " and element size " << t->element_size()
      << ": its data type or shape is not set.";
}

// One planned tensor: its region, offset and bytes, and for a shared tensor
// the readers still to run.
struct Slot {
  Tensor* tensor = nullptr;
  // Counted from the start of the tensor's own region, not of the arena; -1 until placed.
  int64_t offset = -1;
  int64_t size = 0;
  int readers = 0;
};

// Used in three steps: the constructor counts readers, Plan sets offsets and totals, and Bind
// hands out addresses once an arena of those totals exists.
class Planner {
 public:
  explicit Planner(
      const google::dense_hash_map<const Edge*, Tensor*>& tensors) {
    for (const auto& entry : tensors) {
      if (entry.second->memory_type() == MemoryType::kShared) {
        // A reader that is not in the planned order never lowers this count, so its tensor keeps
        // its bytes to the end of the plan.
        slots_[entry.first].readers = DistinctReaders(entry.first);
      }
    }
  }

  void Plan(const std::vector<Node*>& order, const Context& context) {
    for (const Node* node : order) {
      // Everything the node produces is placed before anything is released, so its outputs and
      // internal edges overlap neither each other nor its inputs.
      ForEachProduced(node, [&](const Edge* e) { Place(e, context); });
      ForEachProduced(node, [&](const Edge* e) {
        auto it = slots_.find(e);
        // An edge without readers is no node's input, so the loop below would never free it; its
        // bytes are needed only while this node runs.
        if (it != slots_.end() && IsShared(it->second) &&
            it->second.readers == 0) {
          Release(it->second);
        }
      });
      for (const Edge* input : DistinctInputs(node)) {
        auto it = slots_.find(input);
        if (it == slots_.end() || !IsShared(it->second)) continue;
        if (--it->second.readers == 0) Release(it->second);
      }
    }
  }

  int64_t persistent_total() const { return persistent_total_; }
  int64_t shared_total() const { return shared_total_; }

  // Points every planned tensor at its place in `arena`.
  void Bind(char* arena) const {
    // The same 64 bytes of gap are counted in the limit check and in arena_size_. With 256
    // persistent bytes the shared region starts at byte 320.
    char* shared = arena + persistent_total_ + 64;
    for (const Tensor* t : planned_) {
      const Slot& slot = slots_.at(t->edge());
      char* base = IsShared(slot) ? shared : arena;
      slot.tensor->SetBuffer(base + slot.offset);
    }
  }

 private:
  static bool IsShared(const Slot& slot) {
    return slot.tensor != nullptr &&
           slot.tensor->memory_type() == MemoryType::kShared;
  }

  void Place(const Edge* e, const Context& context) {
    Tensor* t = context.GetTensor(e);
    const int kind = t->memory_type();
    // Tensors of other memory types, such as external ones, get no slot and keep the buffer they
    // have.
    if (kind != MemoryType::kPersistent && kind != MemoryType::kShared) return;
    CheckPlannable(t);
    // For a shared tensor this finds the entry made by the constructor, whose reader count must be
    // kept.
    Slot& slot = slots_[e];
    slot.tensor = t;
    slot.size = t->BufferSize();
    if (kind == MemoryType::kPersistent) {
      // Persistent bytes are never released, so these tensors simply follow one another.
      slot.offset = persistent_total_;
      persistent_total_ += slot.size;
    } else {
      slot.offset = PlaceShared(slot.size);
    }
    // Checked after each tensor, so the message names the one that crosses the limit.
    NIMRA_CHECK(persistent_total_ + 64 + shared_total_ <= kMaxArena)
        << "Can not plan tensor " << e->name() << " with dims "
        << DimsText(t->dims()) << ": the arena of " << persistent_total_
        << " persistent and " << shared_total_
        << " shared bytes does not fit 32 bits.";
    planned_.push_back(t);
  }

  // First fit in the free list; else the trailing free interval that ends
  // at the shared total; else appended.
  int64_t PlaceShared(int64_t size) {
    // With a total of 256 and [0, 64) and [192, 256) free, a size of 64 gets offset 0. A size of
    // 128 fits neither, but the last interval touches the end, so it gets offset 192 and the total
    // grows to 320 instead of 384.
    utils::IntervalList::Node* last = nullptr;
    for (auto* n = free_.head()->next; n != nullptr; n = n->next) {
      if (n->value.second - n->value.first >= size) {
        const int64_t offset = n->value.first;
        // Takes the front of the interval and leaves the rest free. The size is no larger than the
        // interval, so the cast is exact.
        n->value.first += static_cast<int32_t>(size);
        if (n->value.first == n->value.second) free_.Remove(n);
        return offset;
      }
      last = n;
    }
    if (last != nullptr && last->value.second == shared_total_) {
      const int64_t offset = last->value.first;
      shared_total_ = offset + size;
      free_.Remove(last);
      return offset;
    }
    const int64_t offset = shared_total_;
    shared_total_ += size;
    return offset;
  }

  void Release(const Slot& slot) {
    if (slot.offset < 0 || slot.size == 0) return;  // unplaced or no bytes
    // Intervals are half-open: offset 64 with size 64 gives back [64, 128).
    internal::ReleaseInterval(&free_,
                              {static_cast<int32_t>(slot.offset),
                               static_cast<int32_t>(slot.offset + slot.size)});
  }

  std::unordered_map<const Edge*, Slot> slots_;
  // Bind walks this list and not slots_, which may also hold shared tensors that no node of the
  // order produced and whose tensor pointer is null.
  std::vector<const Tensor*> planned_;
  utils::IntervalList free_;
  int64_t persistent_total_ = 0;
  int64_t shared_total_ = 0;
};

}  // namespace

Context::Context(Dispatch* backend) : backend_(backend) {
  tensors_.set_resizing_parameters(0.2f, 0.5f);
  // dense_hash_map needs its empty key before the first insert. Null is thereby reserved and can
  // not be an edge in the map.
  tensors_.set_empty_key(nullptr);
  tensors_.set_deleted_key(kDeletedEdge);
}

Context::~Context() {
  // The map owns its tensors, so pointers handed out by this class end with the context.
  for (auto& entry : tensors_) delete entry.second;
}

Tensor* Context::GetTensor(const Edge* edge) const {
  auto it = tensors_.find(edge);
  NIMRA_CHECK(it != tensors_.end())
      << "Can not find " << edge->ToString() << " tensor in context.";
  return it->second;
}

Tensor* Context::CreateTensor(const Edge* edge, bool is_const, bool sparse) {
  auto it = tensors_.find(edge);
  // An edge keeps its first tensor: is_const and sparse are ignored on a later call.
  if (it != tensors_.end()) return it->second;
  Tensor* tensor = sparse
                       ? static_cast<Tensor*>(new SparseTensor(edge, is_const))
                       : new DenseTensor(edge, is_const);
  tensors_[edge] = tensor;
  return tensor;
}

Tensor* Context::AllocateTensor(const Edge* edge, bool is_const, int dtype,
                                const std::vector<int>& dims, int memory_type,
                                bool sparse) {
  // Only records type, dims and memory type. Persistent and shared tensors get their bytes in
  // AllocateMemory, so this must come first.
  Tensor* tensor = CreateTensor(edge, is_const, sparse);
  tensor->set_dtype(dtype);
  tensor->Resize(dims);
  tensor->set_memory_type(memory_type);
  return tensor;
}

Tensor* Context::BindTensor(const Edge* edge, bool is_const, int dtype,
                            const std::vector<int>& dims, void* data,
                            bool sparse) {
  // As an external tensor it is passed over by the planner, which leaves the data pointer set here
  // alone.
  Tensor* tensor = AllocateTensor(edge, is_const, dtype, dims,
                                  MemoryType::kExternal, sparse);
  tensor->set_data(data);
  return tensor;
}

void Context::AllocateMemory(const std::vector<Node*>& order) {
  arena_size_ = persistent_size_ = shared_size_ = 0;
  // The old arena goes before the new one is made, so the two are never held together. Pointers
  // into it are invalid until Bind, and persistent contents are lost.
  arena_.reset();

  Planner planner(tensors_);
  planner.Plan(order, *this);

  persistent_size_ = static_cast<int>(planner.persistent_total());
  shared_size_ = static_cast<int>(planner.shared_total());
  arena_size_ = persistent_size_ + 64 + shared_size_;
  arena_.reset(static_cast<char*>(utils::AlignedMalloc(arena_size_)));
  // Only the persistent region starts at zero; shared bytes are undefined until a node writes
  // them, and later hold what earlier tensors left there.
  memset(arena_.get(), 0, persistent_size_);
  planner.Bind(arena_.get());
}

void SetEmptyAxes(Tensor* tensor, const std::vector<int>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    // Copies zero dims only: {2, 0, 3} sets axis 1 to 0 and leaves axes 0 and 2 as they were.
    if (dims[i] == 0) tensor->SetDim(static_cast<int>(i), 0);
  }
}

namespace internal {

void ReleaseInterval(utils::IntervalList* free_list,
                     std::pair<int32_t, int32_t> interval) {
  // Only list neighbours are merged, which relies on Insert keeping the intervals in order of
  // offset. Merging matters because PlaceShared needs one interval that is large enough: two
  // touching pieces of 64 would not take 128.
  utils::IntervalList::Node* node = free_list->Insert(interval);
  utils::IntervalList::Node* prev = free_list->head();
  while (prev->next != node) prev = prev->next;
  // The head holds no interval and must not be merged into. With [0, 64) and [128, 192) free,
  // releasing [64, 128) first extends the left one to 128, then the loop below joins the right
  // one, leaving [0, 192).
  if (prev != free_list->head() && prev->value.second == node->value.first) {
    prev->value.second = node->value.second;
    free_list->Remove(node);
    node = prev;
  }
  while (node->next != nullptr &&
         node->next->value.first == node->value.second) {
    node->value.second = node->next->value.second;
    free_list->Remove(node->next);
  }
}

}  // namespace internal
}  // namespace nimra
}  // namespace zelvar
