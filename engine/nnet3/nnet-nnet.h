// The nnet3 network: named nodes wired together by descriptor expressions,
// and the named components that component nodes refer to by index. Once
// loaded, one network is shared read-only by every decoding session of a
// model; only Destroy and SetComponent change it.
//
//   int32_t out = nnet.GetNodeIndex("output");
//   if (out >= 0 && nnet.IsOutputNode(out)) dim = nnet.OutputDim("output");
//
// Nodes come in four kinds. An input node is fed rows from outside. A
// component node named N is always directly preceded by the descriptor node
// "N_input" that computes its input; any other descriptor node is an output
// node. A dim-range node takes a range of columns of another node's output.
#ifndef ENGINE_NNET3_NNET_NNET_H_
#define ENGINE_NNET3_NNET_NNET_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-descriptor.h"

namespace kaldi {
namespace nnet3 {

class NnetStats;

// A 32-bit type: a file or a test may hold any value, which the readers
// report as an invalid node type.
enum NodeType : int32_t {
  kInput = 0,
  kDescriptor = 1,
  kComponent = 2,
  kDimRange = 3,
};

// The objective of an output node; only recorded and written back here.
enum ObjectiveType : int32_t { kLinear = 0, kQuadratic = 1 };

struct NetworkNode {
  NodeType node_type;
  // The input expression of a descriptor node; empty for other kinds.
  Descriptor descriptor;
  // One value with a meaning per kind: the component of a component node,
  // the source node of a dim-range node, the objective of an output node.
  union {
    int32_t component_index;
    int32_t node_index;
    ObjectiveType objective_type;
  } u;
  // The dimension of an input or dim-range node.
  int32_t dim;
  // The first column a dim-range node takes from its source.
  int32_t dim_offset;

  // A node of the given kind with an empty descriptor and -1 in the shared
  // value, `dim` and `dim_offset`.
  explicit NetworkNode(NodeType nt = kInput)
      : node_type(nt), dim(-1), dim_offset(-1) {
    u.node_index = -1;
  }
  // Deep copy, the descriptor included.
  NetworkNode(const NetworkNode& other) = default;
  NetworkNode& operator=(const NetworkNode& other) = default;

  // The output dimension: `dim` for input and dim-range nodes, the
  // descriptor's for descriptor nodes, the component's output dimension for
  // component nodes. Any other type raises "Invalid node type.".
  int32_t Dim(const class Nnet& nnet) const;
};

class Nnet {
 public:
  Nnet() = default;
  // Deep copies (components through Copy()), then Check(true).
  Nnet(const Nnet& other);
  Nnet& operator=(const Nnet& other);
  ~Nnet() { Destroy(); }

  // Replaces the network by the one in the stream: "<Nnet3>", the block of
  // configuration lines (plain text in both modes, ended by an empty line),
  // "<NumComponents>" and the named component records, "</Nnet3>". The
  // configuration lines are parsed after the components are read, and the
  // network is checked. A failed read raises an error or ends the process
  // and leaves a partly filled network to be discarded.
  void Read(std::istream& is, bool binary);
  // Writes the form Read reads.
  void Write(std::ostream& os, bool binary) const;

  // Merges the configuration lines of the stream into the network: a new
  // node line replaces the existing node of its name, a new component line
  // the existing component; all nodes are then rebuilt and checked. The
  // first fault raises the toolkit error and leaves the network partly
  // rebuilt.
  void ReadConfig(std::istream& config_file);

  // One line per node that is not a component-input node, in node order;
  // with `include_dim`, the dimensions too.
  void GetConfigLines(bool include_dim,
                      std::vector<std::string>* config_lines) const;
  // The configuration line of one node.
  std::string GetAsConfigLine(int32_t node_index, bool include_dim) const;
  // The node names, with "**" for every descriptor node: the names that a
  // descriptor may refer to.
  void GetSomeNodeNames(std::vector<std::string>* node_names) const;

  // Deletes every component and empties all four lists.
  void Destroy();

  // The first node (component) of that name, or -1.
  int32_t GetNodeIndex(const std::string& node_name) const;
  int32_t GetComponentIndex(const std::string& component_name) const;

  bool IsInputNode(int32_t node) const;
  // Output nodes and component-input nodes alike.
  bool IsDescriptorNode(int32_t node) const;
  bool IsComponentNode(int32_t node) const;
  bool IsDimRangeNode(int32_t node) const;
  // A descriptor node that is last or not followed by a component node.
  bool IsOutputNode(int32_t node) const;
  // A descriptor node followed by a component node.
  bool IsComponentInputNode(int32_t node) const;

  // The network keeps ownership.
  Component* GetComponent(int32_t c) { return components_[c].get(); }
  const Component* GetComponent(int32_t c) const {
    return components_[c].get();
  }
  // Deletes the component at c (if any) and takes ownership of `component`.
  void SetComponent(int32_t c, Component* component);

  const std::vector<std::string>& GetNodeNames() const { return node_names_; }
  const std::vector<std::string>& GetComponentNames() const {
    return component_names_;
  }
  const std::string& GetNodeName(int32_t node) const {
    return node_names_[node];
  }
  const std::string& GetComponentName(int32_t c) const {
    return component_names_[c];
  }

  // `dim` of the named input node; -1 when there is no input node of that
  // name.
  int32_t InputDim(const std::string& input_name) const;
  // The dimension of the named output node; -1 when there is no output node
  // of that name.
  int32_t OutputDim(const std::string& output_name) const;

  // Checks node by node the kinds that descriptors and dim-range nodes read
  // and the dimensions at component and dim-range nodes; the first fault
  // raises the toolkit error. With `warn_for_orphans`, warns about
  // components no node uses and nodes no output needs.
  void Check(bool warn_for_orphans = true) const;

  // lcm of the moduli of all descriptor nodes; 1 when there are none.
  int32_t Modulus() const;

  int32_t NumNodes() const { return static_cast<int32_t>(nodes_.size()); }
  int32_t NumComponents() const {
    return static_cast<int32_t>(components_.size());
  }
  const NetworkNode& GetNode(int32_t node) const { return nodes_[node]; }

  // Whole-network rewrites (offline tools only).
  // Deletes the components no component node uses, renumbering the rest.
  void RemoveOrphanComponents();
  // Removes the listed nodes, none of which a kept node may read; the kept
  // descriptors are rebuilt from their text against the new names.
  void RemoveSomeNodes(const std::vector<int32_t>& nodes_to_remove);
  // Removes the nodes no output needs; input nodes only with
  // `remove_orphan_inputs`.
  void RemoveOrphanNodes(bool remove_orphan_inputs);
  // Removes the first output whose name contains "xent", then every node
  // and component only it used.
  void RemoveXentBranch();
  // Folds the first fixed affine component into the affine component that
  // alone reads it; otherwise leaves the network unchanged.
  void MergeLdaIntoFirstAffine();
  // Replaces each affine or linear layer by a fixed-point one, in node
  // order: 16-bit with input scale 256 where the layer reads an input node;
  // 8-bit with input scale 127 / R where it reads a component, R being the
  // range of the layer's input from `stats` (may be null) or the reading
  // component's stored statistics; layers without a positive range, or
  // reading a dim-range node, are left alone. use_bias_scales picks the
  // row-wise form. The float has no effect. A bias that does not fit 32 bits
  // once scaled raises the toolkit error.
  void Quantize(float unused, bool use_bias_scales,
                const std::unique_ptr<NnetStats>& stats);
  // Turns fixed-point affine components back into float affine ones.
  void DeQuantize();
  // For each affine component fed directly by a batch-norm, sigmoid or
  // normalize component: that non-linearity's type name.
  void GetAffineComponentInputTypes(std::map<int32_t, std::string>* types) const;
  // "batchnorm", "sigmoid", "renorm" or "" for node `node_index`.
  std::string GetNonlinearityType(int32_t node_index) const;
  // A bound on the absolute output values of component `component_index`,
  // or -1 when none is known.
  float GetDynamicRange(int32_t component_index) const;

 private:
  // Builds networks directly for the tests.
  friend class NnetBuilderForTest;

  // The steps of ReadConfig.
  void RemoveRedundantConfigLines(int32_t num_lines_initial,
                                  std::vector<std::string>* first_tokens,
                                  std::vector<ConfigLine>* configs);
  void ProcessComponentConfigLine(int32_t initial_num_components,
                                  ConfigLine* config);
  // The network node that `config` created in pass 0 is given in pass 1 as
  // `node_index` (the component node for a component-node line).
  int32_t ProcessComponentNodeConfigLine(int32_t pass, int32_t node_index,
                                         ConfigLine* config);
  int32_t ProcessInputNodeConfigLine(ConfigLine* config);
  int32_t ProcessOutputNodeConfigLine(int32_t pass, int32_t node_index,
                                      ConfigLine* config);
  int32_t ProcessDimRangeNodeConfigLine(int32_t pass, int32_t node_index,
                                        ConfigLine* config);
  // Parses the "input" value of `config` into *descriptor; `error` starts
  // the message of a parse failure.
  void ParseInputDescriptor(ConfigLine* config, const std::string& error,
                            Descriptor* descriptor) const;
  void CheckNoUnusedValues(const ConfigLine& config) const;
  void CopyFrom(const Nnet& other);

  std::vector<std::string> component_names_;
  // Owned; an entry may be empty.
  std::vector<std::unique_ptr<Component>> components_;
  std::vector<std::string> node_names_;
  std::vector<NetworkNode> nodes_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_NNET_H_
