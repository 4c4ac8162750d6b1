#include "nimra/core/interpreter.h"

#include <unordered_map>
#include <unordered_set>

#include "nimra/core/context.h"
#include "nimra/core/graph.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/dropout.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/rnn.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

const Edge* FirstInput(const Node* node) {
  return node->inputs().empty() ? nullptr : node->inputs()[0]->edge();
}

// Decides, Slice2 by Slice2 in execution order, whether its output may stay
// a view that moves the box to the start of x's buffer, or gets a buffer of
// its own to copy the box into. The move is safe only when x's buffer is a
// shared buffer of this run, no node after the Slice2 reads that buffer
// through its own inputs (directly or through another view of it) and no
// Output shows it other than through the Slice2. The references the graph
// appended to keep the buffer alive for the Slice2's readers do not count.
class Slice2Placement {
 public:
  Slice2Placement(const Graph& graph, Context* context,
                  const std::unordered_set<const Node*>& in_place,
                  std::unordered_map<const Edge*, int>* declared)
      : graph_(graph),
        context_(context),
        in_place_(in_place),
        declared_(declared),
        graph_refs_(graph.extra_refs().begin(), graph.extra_refs().end()) {}

  void Run() {
    const std::vector<Node*>& order = graph_.order();
    for (size_t k = 0; k < order.size(); ++k) {
      if (order[k]->type() != OpType::kSlice2) continue;
      const Edge* y = order[k]->outputs()[0];
      if (MayMoveInPlace(k)) continue;
      context_->GetTensor(y)->set_memory_type(
          ShownByOutput(y) ? MemoryType::kPersistent : MemoryType::kShared);
      // Its own buffer of this run, for the Slice2 nodes after it.
      (*declared_)[y] = MemoryType::kShared;
    }
  }

 private:
  // A node whose output shows its first input's bytes.
  bool IsView(const Node* node) const {
    return (in_place_.count(node) != 0 || IsAliasingOpType(node->type())) &&
           context_->GetTensor(node->outputs()[0])->memory_type() ==
               MemoryType::kExternal;
  }

  // The edge whose buffer holds e's bytes, or null when the way back passes
  // through `through` (or ends at no edge).
  const Edge* Owner(const Edge* e, const Edge* through) const {
    while (e != nullptr && e != through && IsView(e->node())) {
      e = FirstInput(e->node());
    }
    return e == through ? nullptr : e;
  }

  bool MayMoveInPlace(size_t k) const {
    const std::vector<Node*>& order = graph_.order();
    const Edge* y = order[k]->outputs()[0];
    const Edge* buffer = Owner(FirstInput(order[k]), nullptr);
    if (buffer == nullptr || (*declared_)[buffer] != MemoryType::kShared) {
      return false;
    }
    auto reads_buffer = [&](const Node* node) {
      for (const EdgeRef* ref : node->inputs()) {
        if (graph_refs_.count(ref) == 0 && ref->edge() != nullptr &&
            Owner(ref->edge(), y) == buffer) {
          return true;
        }
      }
      return false;
    };
    for (size_t j = k + 1; j < order.size(); ++j) {
      if (reads_buffer(order[j])) return false;
    }
    for (const Node* node : order) {
      if (node->type() == OpType::kOutput && reads_buffer(node)) return false;
    }
    return true;
  }

  // An Output reads y, by its own input or through a view of y.
  bool ShownByOutput(const Edge* y) const {
    for (const EdgeRef* ref : y->refs()) {
      if (ref->owner()->type() == OpType::kOutput) return true;
    }
    return false;
  }

  const Graph& graph_;
  Context* context_;
  const std::unordered_set<const Node*>& in_place_;
  std::unordered_map<const Edge*, int>* declared_;
  const std::unordered_set<const EdgeRef*> graph_refs_;
};

}  // namespace

Interpreter::Interpreter(Graph* graph)
    : graph_(graph), context_(graph != nullptr ? graph->backend() : nullptr) {
  NIMRA_CHECK(graph_ != nullptr)
      << "Cannot construct Interpreter with nullptr Graph.";
  NIMRA_CHECK(graph_->finalized()) << "This is an unfinalized graph";
  for (const auto& entry : graph_->nodes()) {
    if (entry.second->type() == OpType::kPlaceholder) {
      static_cast<ops::Placeholder*>(entry.second)->CreateTensor(&context_);
    }
  }
}

Node* Interpreter::GetNode(const std::string& name) const {
  return graph_->FindNode(name);
}

ops::RNN* Interpreter::GetRNN(const std::string& name) const {
  return dynamic_cast<ops::RNN*>(graph_->FindNode(name));
}

ops::Dropout* Interpreter::GetDropout(const std::string& name) const {
  // Recognised by its id: a dynamic_cast would need the operator's type
  // information, which lives in the operator library, not in the core.
  Node* node = graph_->GetNode(name);
  if (node == nullptr || node->type() != OpType::kDropout) return nullptr;
  return static_cast<ops::Dropout*>(node);
}

Tensor* Interpreter::GetTensor(const std::string& edge_name) const {
  return context_.GetTensor(graph_->GetEdge(edge_name));
}

void Interpreter::Prepare() {
  ready_ = false;
  // The kind each producer gave its tensors, before an Output promotes a
  // shared buffer it shows.
  std::unordered_map<const Edge*, int> declared;
  for (Node* node : graph_->order()) {
    node->Prepare(&context_);
    for (const Edge* e : node->outputs()) {
      declared[e] = context_.GetTensor(e)->memory_type();
    }
  }
  // An in-place node overwrites the buffer that owns its input's bytes,
  // found back through the nodes that run as views of it.
  std::unordered_set<const Node*> in_place;
  for (Node* node : graph_->order()) {
    if (graph_->inplace_nodes().count(node) == 0) continue;
    const Edge* owner = FirstInput(node);
    while (owner != nullptr && (in_place.count(owner->node()) != 0 ||
                                IsAliasingOpType(owner->node()->type()))) {
      owner = FirstInput(owner->node());
    }
    if (owner == nullptr || declared[owner] != MemoryType::kShared) continue;
    context_.GetTensor(node->outputs()[0])
        ->set_memory_type(MemoryType::kExternal);
    in_place.insert(node);
  }
  Slice2Placement(*graph_, &context_, in_place, &declared).Run();
}

void Interpreter::Reset() {
  context_.AllocateMemory(graph_->order());
  ready_ = true;
}

void Interpreter::Run() { Run(graph_->order()); }

void Interpreter::Run(const std::vector<Node*>& plan) {
  NIMRA_CHECK(ready_) << "Run of an interpreter that was not prepared and "
                         "reset since its construction or its last Prepare.";
  for (const Node* node : plan) node->Eval(&context_);
}

}  // namespace nimra
}  // namespace zelvar
