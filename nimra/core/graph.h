// One loaded engine model: the operator nodes read from a model file, and
// once finalised their execution order, the nodes that run in place over
// their first input's buffer, and the extra input references that keep
// aliased buffers alive. Loaded and finalised on one thread, then shared
// read-only by every interpreter over it.
//
// Model file (little-endian, no padding; a string or list is a uint64 count
// and its elements): version string, commit string, int32 node count, the
// node records (op id, name, input names, the operator's parameters), int32
// magic 0xDEADBEAF.
#ifndef NIMRA_CORE_GRAPH_H_
#define NIMRA_CORE_GRAPH_H_

#include <istream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nimra/math/backend/dispatch.h"
#include "nimra/utils/printable.h"

namespace cereal {
class BinaryInputArchive;
}  // namespace cereal

namespace zelvar {
namespace nimra {

class Edge;
class EdgeRef;
class Node;

// The engine's identity, compared with a model file's.
extern const char kNimraVersion[];
// 40 lower-case hexadecimal digits fixed by the build.
extern const char kNimraCommit[];
// The int32 that ends a model.
constexpr int32_t kModelMagic = static_cast<int32_t>(0xDEADBEAF);

class Graph : public utils::Printable {
 public:
  // Loads the model at path; a file that can not be opened ends the
  // process. A short read throws cereal::Exception, and other content the
  // loader cannot use (another magic number, an operator id beyond the
  // last or without a loader, a repeated node name, an input that names no
  // output of a node read before, a node with too few inputs) throws
  // std::runtime_error, after freeing every node built so far.
  explicit Graph(const std::string& path);
  // Loads from the stream's position and leaves it right after the magic.
  explicit Graph(std::istream& in);
  ~Graph() override;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Orders the nodes, marks the in-place ones and, with add_refs, appends
  // the extra references. Does nothing the second time.
  void Finalize(bool add_refs);

  // The node of that name; an unknown name ends the process.
  Node* FindNode(const std::string& name) const;
  // The node of that name, or null.
  Node* GetNode(const std::string& name) const;
  // "name" or "name:index" (index 0 by default); an unknown node, an index
  // outside the node's outputs or an empty name ends the process, an index
  // without digits throws std::invalid_argument.
  Edge* GetEdge(const std::string& name) const;
  // The nodes of the order that are downstream of the named inputs and
  // upstream of the named outputs (an empty list: every node).
  std::vector<Node*> GetNodesBetween(
      const std::vector<std::string>& input_names,
      const std::vector<std::string>& output_names) const;

  // "Graph Info:\n" and each node's text and "\n", in execution order once
  // finalised.
  std::string ToString() const override;

  bool finalized() const { return finalized_; }
  const std::unordered_map<std::string, Node*>& nodes() const { return nodes_; }
  const std::vector<Node*>& order() const { return order_; }
  const std::unordered_set<Node*>& inplace_nodes() const {
    return inplace_nodes_;
  }
  // The references the graph appended to its readers' inputs.
  const std::vector<EdgeRef*>& extra_refs() const { return extra_refs_; }
  // Shared by every interpreter of the graph; it guards its own state.
  Dispatch* backend() { return &backend_; }

 private:
  void Load(std::istream& in);
  void ReadNode(const std::string& version,
                cereal::BinaryInputArchive& archive);
  // The edge that the input name `input` of node `node_name`'s record
  // names; throws std::runtime_error, naming both, unless it is an output of
  // a node read before.
  Edge* InputEdge(const std::string& node_name, const std::string& input) const;
  void DetermineOrder();
  void AddRefs();
  void DeleteNodes();

  bool finalized_ = false;
  std::unordered_map<std::string, Node*> nodes_;
  std::vector<Node*> order_;
  std::vector<EdgeRef*> extra_refs_;
  std::unordered_set<Node*> inplace_nodes_;
  Dispatch backend_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_GRAPH_H_
