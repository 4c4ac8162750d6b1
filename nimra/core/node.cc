/*
 * Keeps both ends of each graph link in step: an EdgeRef points at the edge it reads, and that
 * edge lists the reference in refs_. Reset and the two destructors update the pair together, with
 * AddRef and RemoveRef checking membership. The queries rely on this, walking upstream through a
 * node's inputs and downstream through its edges' refs. SetOrder passes a node's order on to its
 * output edges.
 */
#include "nimra/core/node.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <sstream>

#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

Edge::Edge(Node* node, int index)
    : node_(node),
      index_(index),
      name_(node->name() + ":" + std::to_string(index)) {}

Edge::~Edge() {
  // Iterates over a copy because RemoveRef erases from refs_ during the loop.
  const std::unordered_set<EdgeRef*> refs = refs_;
  for (EdgeRef* ref : refs) {
    if (ref->edge_ != nullptr) ref->edge_->RemoveRef(ref);
    ref->edge_ = nullptr;
  }
}

void Edge::AddRef(EdgeRef* ref) {
  NIMRA_CHECK(refs_.count(ref) == 0);
  refs_.insert(ref);
}

void Edge::RemoveRef(EdgeRef* ref) {
  NIMRA_CHECK(refs_.count(ref) == 1);
  refs_.erase(ref);
}

void Edge::UpdateOrder() {
  NIMRA_CHECK(node_->order() != -1);
  // Order 3 with index 1 gives 301; keys of different nodes stay apart only while indices are
  // below 100.
  order_ = node_->order() * 100 + index_;
}

EdgeRef::~EdgeRef() {
  if (edge_ != nullptr) edge_->RemoveRef(this);
}

void EdgeRef::Reset(Edge* edge) {
  // Leaves the old set first, so a Reset to the edge already held simply re-enters it instead of
  // failing AddRef's duplicate check.
  if (edge_ != nullptr) edge_->RemoveRef(this);
  if (edge != nullptr) edge->AddRef(this);
  edge_ = edge;
}

std::string EdgeRef::ToString() const {
  if (edge_ == nullptr) return "";
  return edge_->node()->name() + ":" + std::to_string(edge_->index()) + "(ref)";
}

Node::~Node() = default;

std::string Node::ToString() const {
  std::ostringstream op, order;
  op << std::boolalpha << type_name();
  order << std::boolalpha << order_;
  return name_ + "\nOp: " + op.str() + "\nOrder Index: " + order.str();
}

int Node::Cost(Context*) { return 0; }

void Node::Save(cereal::BinaryOutputArchive& archive) const {
  std::vector<std::string> input_names;
  for (const EdgeRef* ref : inputs_) {
    // The name keeps the construction index, so a later set_index does not alter the record.
    if (ref->edge() != nullptr) input_names.push_back(ref->edge()->name());
  }
  archive(static_cast<int32_t>(type()), name_, input_names);
}

void Node::SetOrder(int order) {
  // Must be stored before the loop, since UpdateOrder reads it back through the node.
  order_ = order;
  for (Edge* edge : outputs_) edge->UpdateOrder();
}

std::unordered_set<Node*> GetProducers(const Node* node) {
  std::unordered_set<Node*> producers;
  for (const EdgeRef* ref : node->inputs()) {
    if (ref->edge() != nullptr) producers.insert(ref->edge()->node());
  }
  return producers;
}

std::unordered_set<Node*> GetConsumers(const Node* node) {
  std::unordered_set<Node*> consumers;
  for (const Edge* edge : node->outputs()) {
    for (const EdgeRef* ref : edge->refs()) consumers.insert(ref->owner());
  }
  return consumers;
}

std::unordered_set<const Edge*> GetInputEdges(const Edge* edge) {
  std::unordered_set<const Edge*> edges;
  for (const EdgeRef* ref : edge->node()->inputs()) {
    if (ref->edge() != nullptr) edges.insert(ref->edge());
  }
  return edges;
}

std::unordered_set<const Edge*> GetReaderEdges(const Edge* edge) {
  std::unordered_set<const Edge*> edges;
  for (const EdgeRef* ref : edge->refs()) {
    for (const Edge* out : ref->owner()->outputs()) edges.insert(out);
    for (const Edge* internal : ref->owner()->internal_edges()) {
      edges.insert(internal);
    }
  }
  return edges;
}

}  // namespace nimra
}  // namespace zelvar
