#include "nimra/core/interpreter.h"

#include <unordered_map>
#include <unordered_set>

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
