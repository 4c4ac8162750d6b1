/*
 * Reads a model from a binary stream into named nodes, orders them for execution and extends
 * buffer lifetimes where nodes share memory. Loading resolves each input name against the nodes
 * read so far, so a producer has to come before its readers in the stream. Finalize then fills
 * order_ and marks in-place nodes, and AddRefs uses both; GetNodesBetween needs that order too.
 * Malformed records are thrown as exceptions, while failed lookups by a caller's name go through
 * NIMRA_CHECK.
 */
#include "nimra/core/graph.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "nimra/core/node.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/types.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

#ifndef NIMRA_COMMIT
#define NIMRA_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace zelvar {
namespace nimra {

const char kNimraVersion[] = "0.4.4-20210510";
const char kNimraCommit[] = NIMRA_COMMIT;

namespace {

bool IsInPlaceOp(const Node* node) { return IsInPlaceOpType(node->type()); }

bool IsAliasingOp(const Node* node) { return IsAliasingOpType(node->type()); }

// The list of input names of a node record, read name by name so that a
// false count fails on the short read.
std::vector<std::string> ReadNames(cereal::BinaryInputArchive& archive) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  std::vector<std::string> names;
  for (uint64_t i = 0; i < count; ++i) {
    names.emplace_back();
    record::ReadString(archive, &names.back());
  }
  return names;
}

// The legacy constant record: int32 type, int32 dims, data bytes and float
// scales, handed to the builder the constant unit registers.
Node* ReadLegacyConst(cereal::BinaryInputArchive& archive,
                      const std::string& name) {
  int32_t dtype = 0;
  archive(dtype);
  std::vector<int32_t> dims;
  record::ReadVector(archive, &dims);
  std::vector<char> data;
  record::ReadVector(archive, &data);
  utils::AlignedVector<float> aligned_scales;
  record::ReadVector(archive, &aligned_scales);
  const LegacyConstBuilder* build = FindLegacyConst();
  if (build == nullptr) {
    NIMRA_LOG("FATAL") << "Cannot load " << OpTypeName(OpType::kConst);
  }
  return (*build)(
      name, dtype, std::vector<int>(dims.begin(), dims.end()), data,
      std::vector<float>(aligned_scales.begin(), aligned_scales.end()));
}

// Every node reachable from `start` through `next` (consumers or
// producers), `start` included.
template <typename Next>
std::unordered_set<Node*> Closure(const std::vector<Node*>& start, Next next) {
  std::unordered_set<Node*> seen(start.begin(), start.end());
  std::vector<Node*> todo(start.begin(), start.end());
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    for (Node* m : next(n)) {
      if (seen.insert(m).second) todo.push_back(m);
    }
  }
  return seen;
}

// The output index of an input name, which must be decimal digits of an int.
bool ParseOutputIndex(const std::string& digits, int* index) {
  // Ten digits are enough for 2147483647 and keep value far below the int64 limit; 2147483648 has
  // ten digits too and is refused by the range check below. A sign is no digit, so the result is
  // not negative.
  if (digits.empty() || digits.size() > 10) return false;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return false;
  *index = static_cast<int>(value);
  return true;
}

}  // namespace

Graph::Graph(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  NIMRA_CHECK(in.is_open()) << "Unable to open file: " << path;
  Load(in);
}

Graph::Graph(std::istream& in) { Load(in); }

Graph::~Graph() {
  DeleteNodes();
  for (EdgeRef* ref : extra_refs_) delete ref;
}

void Graph::DeleteNodes() {
  for (auto& entry : nodes_) delete entry.second;
  nodes_.clear();
}

void Graph::Load(std::istream& in) {
  try {
    cereal::BinaryInputArchive archive(in);
    std::string version, commit;
    record::ReadString(archive, &version);
    record::ReadString(archive, &commit);
    if (version != kNimraVersion) {
      NIMRA_LOG("WARNING") << "Trying to use version: " << kNimraVersion
                           << " NIMRA to read version: " << version
                           << " graph.";
    }
    if (commit != kNimraCommit) {
      NIMRA_LOG("WARNING") << "Trying to use commit: " << kNimraCommit
                           << " NIMRA to read commit: " << commit << " graph.";
    }
    int32_t count = 0;
    archive(count);
    for (int32_t i = 0; i < count; ++i) ReadNode(version, archive);
    int32_t magic = 0;
    archive(magic);
    // A file of other content is refused as a read error (the caller knows
    // the file), never by ending the process.
    if (magic != kModelMagic) {
      throw std::runtime_error("Failed to verify magic number of model.");
    }
  } catch (...) {
    // Load runs inside a constructor, and a constructor that throws gets no destructor call, so
    // the nodes read so far have to be deleted here.
    DeleteNodes();
    throw;
  }
}

void Graph::ReadNode(const std::string& version,
                     cereal::BinaryInputArchive& archive) {
  int32_t op = 0;
  archive(op);
  std::string name;
  record::ReadString(archive, &name);
  const std::vector<std::string> input_names = ReadNames(archive);
  const bool legacy = utils::StartsWith(version, "0.1", true);
  // Legacy ids above kSoftmax are one lower than the current ones: a stored kSoftmax + 1 becomes
  // kSoftmax + 2. The shift has to come before the range check and the lookup by id.
  if (legacy && op > OpType::kSoftmax) ++op;
  const int last_op = static_cast<int>(kOpTypeNames.size()) - 1;
  if (op < 0 || op > last_op) {
    throw std::runtime_error("Node " + name + " has operator id " +
                             std::to_string(op) + "; the ids run from 0 to " +
                             std::to_string(last_op) + ".");
  }
  // Checked before the node is built, since storing a second one under the name would drop the
  // map's pointer to the first.
  if (nodes_.count(name) != 0) {
    throw std::runtime_error("Node " + name + " appears twice in the model.");
  }
  std::vector<Edge*> inputs;
  for (const std::string& input : input_names) {
    inputs.push_back(InputEdge(name, input));
  }

  Node* node = nullptr;
  if (legacy && op == OpType::kConst) {
    node = ReadLegacyConst(archive, name);
  } else {
    const std::string type_name = OpTypeName(op);
    const OpEntry* entry = FindOp(op);
    if (entry == nullptr) throw std::runtime_error("Cannot load " + type_name);
    // num_inputs is a minimum; a longer list passes. The check comes before load, which receives
    // the list.
    if (static_cast<int>(inputs.size()) < entry->num_inputs) {
      throw std::runtime_error(
          "Node " + name + " of type " + type_name + " lists " +
          std::to_string(inputs.size()) + " inputs; it needs " +
          std::to_string(entry->num_inputs) + ".");
    }
    node = entry->load(archive, name, inputs);
  }
  nodes_[name] = node;
}

// An input reads "name" or "name:index": fc:1 is output 1 of node fc, and fc alone is output 0.
// Each mismatch found here throws, so Load can delete its nodes and pass the error on.
Edge* Graph::InputEdge(const std::string& node_name,
                       const std::string& input) const {
  std::vector<std::string> pieces;
  utils::Split(input, ':', &pieces);
  const Node* producer = pieces.empty() ? nullptr : GetNode(pieces[0]);
  if (producer == nullptr) {
    throw std::runtime_error("Node " + node_name + " reads \"" + input +
                             "\", which names no node read before it.");
  }
  int index = 0;
  if (pieces.size() > 1 && !ParseOutputIndex(pieces[1], &index)) {
    throw std::runtime_error("Node " + node_name + " reads \"" + input +
                             "\": the output index \"" + pieces[1] +
                             "\" is not a number from 0 to 2147483647.");
  }
  const int outputs = static_cast<int>(producer->outputs().size());
  if (index >= outputs) {
    throw std::runtime_error("Node " + node_name + " reads \"" + input +
                             "\", but node " + pieces[0] + " has " +
                             std::to_string(outputs) + " outputs.");
  }
  return producer->outputs()[index];
}

// Only the first call has an effect: after Finalize(false), a later Finalize(true) adds no
// references. The order must exist first because AddRefs walks it and needs the in-place marks.
void Graph::Finalize(bool add_refs) {
  if (finalized_) return;
  DetermineOrder();
  finalized_ = true;
  if (add_refs) AddRefs();
}

// Topological sort with a stack: a node becomes ready when its last producer has been ordered, and
// the top of the stack runs next. pending counts the producers still missing, so GetProducers and
// GetConsumers have to agree on how often a pair is listed.
void Graph::DetermineOrder() {
  order_.clear();
  order_.reserve(nodes_.size());
  std::unordered_map<Node*, int> pending;
  std::vector<Node*> ready;  // a stack: the back is the top
  for (auto& entry : nodes_) {
    const int producers = static_cast<int>(GetProducers(entry.second).size());
    pending[entry.second] = producers;
    if (producers == 0) ready.push_back(entry.second);
  }
  std::vector<Node*> later;  // first in, first out
  while (!ready.empty()) {
    Node* n = ready.back();
    ready.pop_back();
    order_.push_back(n);
    n->SetOrder(static_cast<int>(order_.size()));

    int inplace_pushed = 0;
    bool waiting = false;
    // A marked node overwrites n's buffer: not while an Output shows it or
    // an aliasing op's output views it, since their readers would see the
    // overwritten values.
    bool shown_elsewhere = false;
    for (Node* c : GetConsumers(n)) {
      if (c->type() == OpType::kOutput || IsAliasingOp(c)) {
        shown_elsewhere = true;
      }
      // A consumer still waiting for another producer runs later and reads n's buffer then, so no
      // in-place node may overwrite it now.
      if (--pending[c] > 0) {
        waiting = true;
      } else if (IsInPlaceOp(c)) {
        ready.push_back(c);
        ++inplace_pushed;
      } else {
        later.push_back(c);
      }
    }
    // Of two ready in-place consumers, the first to run would destroy the other's input, so only a
    // single one is marked. It is still ready.back() here because the ordinary consumers are
    // pushed afterwards.
    if (inplace_pushed == 1 && !waiting && !shown_elsewhere) {
      inplace_nodes_.insert(ready.back());
    }
    // Ordinary consumers go on top of the in-place one and so read n's buffer before it is
    // overwritten. With consumers r (in-place), p and q, the stack becomes r, q, p: p runs first,
    // then q, then r.
    for (auto it = later.rbegin(); it != later.rend(); ++it) {
      ready.push_back(*it);
    }
    later.clear();
  }
}

// A marked or aliasing node x works in the buffer of its first input, so that buffer is in use
// until x's readers are done; a reference to the input edge makes each of them count as its
// reader. In a chain a, r, v, f with r marked and v aliasing, f gets references to a's edge and to
// r's edge.
void Graph::AddRefs() {
  // Front to back, so that the walk from x meets only the original consumers: the references added
  // so far are to edges produced before x.
  for (Node* x : order_) {
    if (inplace_nodes_.count(x) == 0 && !IsAliasingOp(x)) continue;
    if (x->inputs().empty() || x->inputs()[0]->edge() == nullptr) continue;
    Edge* shared = x->inputs()[0]->edge();
    std::vector<Node*> walk = {x};
    while (!walk.empty()) {
      Node* w = walk.back();
      walk.pop_back();
      for (Node* c : GetConsumers(w)) {
        if (inplace_nodes_.count(c) != 0 || IsAliasingOp(c)) {
          walk.push_back(c);
          continue;
        }
        EdgeRef* ref = new EdgeRef(c);
        ref->Reset(shared);
        // Appended at the end so the operator's own inputs keep their positions; from here on the
        // list can be longer than what the operator declares.
        c->mutable_inputs()->push_back(ref);
        extra_refs_.push_back(ref);
      }
    }
  }
}

Node* Graph::FindNode(const std::string& name) const {
  auto it = nodes_.find(name);
  NIMRA_CHECK(it != nodes_.end())
      << "Can not find " << name << " node in Graph.";
  return it->second;
}

Node* Graph::GetNode(const std::string& name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : it->second;
}

Edge* Graph::GetEdge(const std::string& name) const {
  std::vector<std::string> pieces;
  utils::Split(name, ':', &pieces);
  NIMRA_CHECK(!pieces.empty()) << "Can not find " << name << " edge in Graph.";
  const Node* node = FindNode(pieces[0]);
  const int index = pieces.size() > 1 ? std::stoi(pieces[1]) : 0;
  NIMRA_CHECK(index >= 0 && index < static_cast<int>(node->outputs().size()))
      << "Can not find " << name << " edge in Graph.";
  return node->outputs()[index];
}

// Keeps the nodes both downstream of the inputs and upstream of the outputs, ends included, in
// execution order. If b and d both feed c, inputs {b} and outputs {c} give b and c; d is left out
// although c reads it. An empty list sets no limit on its side.
std::vector<Node*> Graph::GetNodesBetween(
    const std::vector<std::string>& input_names,
    const std::vector<std::string>& output_names) const {
  NIMRA_CHECK(finalized_) << "This is an unfinalized graph";
  auto named = [this](const std::vector<std::string>& names) {
    std::vector<Node*> nodes;
    for (const std::string& name : names) nodes.push_back(FindNode(name));
    return nodes;
  };
  const bool all_down = input_names.empty();
  const bool all_up = output_names.empty();
  const std::unordered_set<Node*> down =
      all_down ? std::unordered_set<Node*>()
               : Closure(named(input_names),
                         [](Node* n) { return GetConsumers(n); });
  const std::unordered_set<Node*> up =
      all_up ? std::unordered_set<Node*>()
             : Closure(named(output_names),
                       [](Node* n) { return GetProducers(n); });
  std::vector<Node*> plan;
  for (Node* n : order_) {
    if ((all_down || down.count(n)) && (all_up || up.count(n))) {
      plan.push_back(n);
    }
  }
  return plan;
}

std::string Graph::ToString() const {
  std::string text = "Graph Info:\n";
  if (finalized_) {
    for (const Node* n : order_) text += n->ToString() + "\n";
  } else {
    for (const auto& entry : nodes_) text += entry.second->ToString() + "\n";
  }
  return text;
}

}  // namespace nimra
}  // namespace zelvar
