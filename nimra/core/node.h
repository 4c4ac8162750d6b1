// Nodes (operators), the edges they produce and the references through which
// they read other nodes' edges.
//
// An operator derives from Node and holds one EdgeRef member per input (an
// optional input stays in the list unbound), one Edge member per output or
// internal tensor (held by value, or created on the heap and deleted by the
// operator where their number follows from its parameters), and its
// parameters. Its constructors:
//   - build: (name, one Edge* per input, parameters): each EdgeRef member is
//     made with the operator as owner, Reset to its input and appended to
//     inputs_; each Edge member is made with (this, index) and appended to
//     outputs_ or internal_edges_ (internal indices follow the outputs');
//   - load: (cereal::BinaryInputArchive&, const std::string& name,
//     const std::vector<Edge*>& inputs): the build constructor with default
//     parameters, then the parameters read (nimra/core/record.h) in exactly
//     the order Save writes them.
// Save writes Node::Save's common record, then the parameters. ToString is
// Node::ToString followed, per input and parameter, by "\n", the label, ": "
// and the value formatted in a stream of its own with boolalpha (floats in
// the default six-digit form, int lists by utils::ToString, inputs by
// utils::FormatField). Eval is const: per-run data lives in tensors.
#ifndef NIMRA_CORE_NODE_H_
#define NIMRA_CORE_NODE_H_

#include <string>
#include <unordered_set>
#include <vector>

#include "nimra/utils/printable.h"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace zelvar {
namespace nimra {

class Context;
class EdgeRef;
class Node;

// One output (or internal tensor) of a node, named "<node name>:<index>".
class Edge : public utils::Printable {
 public:
  // The node's name must already be set.
  Edge(Node* node, int index);
  // Leaves every reference still pointing here pointing at nothing.
  ~Edge() override;
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  std::string ToString() const override { return name_; }

  Node* node() const { return node_; }
  int index() const { return index_; }
  // Changes the index only; the name keeps the index given at construction.
  void set_index(int index) { index_ = index; }
  const std::string& name() const { return name_; }
  const std::unordered_set<EdgeRef*>& refs() const { return refs_; }
  int order() const { return order_; }

  // Called by EdgeRef only: a reference added twice, or removed without
  // being registered, ends the process through the engine check.
  void AddRef(EdgeRef* ref);
  void RemoveRef(EdgeRef* ref);
  // order = producing node's order * 100 + index; the node must be ordered.
  void UpdateOrder();

 private:
  Node* node_;
  int index_;
  std::string name_;
  std::unordered_set<EdgeRef*> refs_;
  int order_ = -1;
};

// One input of a node: a reference to another node's edge (or to none).
class EdgeRef : public utils::Printable {
 public:
  explicit EdgeRef(Node* owner) : owner_(owner) {}
  // Leaves the referenced edge's set.
  ~EdgeRef() override;
  EdgeRef(const EdgeRef&) = delete;
  EdgeRef& operator=(const EdgeRef&) = delete;

  // Points the reference at edge (null unbinds), leaving the old edge's set
  // and entering the new one's.
  void Reset(Edge* edge);

  // "<producer name>:<index>(ref)"; "" while unbound.
  std::string ToString() const override;

  Node* owner() const { return owner_; }
  Edge* edge() const { return edge_; }

 private:
  friend class Edge;  // its destructor unbinds the references left

  Node* owner_;
  Edge* edge_ = nullptr;
};

class Node : public utils::Printable {
 public:
  explicit Node(const std::string& name) : name_(name) {}
  // Frees the lists, not what they point at (the operator's members).
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // "<name>\nOp: <type_name>\nOrder Index: <order>".
  std::string ToString() const override;
  // The operator id and its name in the operator table.
  virtual int type() const = 0;
  virtual const char* type_name() const = 0;
  // Checks the input tensors and declares every output and internal tensor.
  virtual void Prepare(Context* context) = 0;
  virtual void Eval(Context* context) const = 0;
  // An estimate of the multiply-adds for the current shapes; 0 by default.
  virtual int Cost(Context* context);
  // The common record: int32 operator id, the name, and the names of the
  // edges that bound inputs reference (a uint64 count, then each name);
  // unbound inputs are left out.
  virtual void Save(cereal::BinaryOutputArchive& archive) const;

  // Sets the order, then the order keys of the output edges (internal edges
  // keep -1).
  void SetOrder(int order);

  const std::string& name() const { return name_; }
  int order() const { return order_; }
  const std::vector<EdgeRef*>& inputs() const { return inputs_; }
  // The graph appends references of its own after the operator's.
  std::vector<EdgeRef*>* mutable_inputs() { return &inputs_; }
  const std::vector<Edge*>& outputs() const { return outputs_; }
  const std::vector<Edge*>& internal_edges() const { return internal_edges_; }

 protected:
  std::string name_;
  std::vector<EdgeRef*> inputs_;
  std::vector<Edge*> outputs_;
  std::vector<Edge*> internal_edges_;
  int order_ = -1;
};

// The distinct nodes producing the edges that node's inputs reference.
std::unordered_set<Node*> GetProducers(const Node* node);
// The distinct nodes reading any output of node (internal edges excluded).
std::unordered_set<Node*> GetConsumers(const Node* node);
// The edges that the node producing edge reads.
std::unordered_set<const Edge*> GetInputEdges(const Edge* edge);
// Every output and internal edge of the nodes that read edge.
std::unordered_set<const Edge*> GetReaderEdges(const Edge* edge);

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_NODE_H_
