/*
 * Holds a network as parallel vectors, nodes with their names and components with theirs, and
 * builds, verifies, copies and serializes it. Nodes refer to one another and to components by
 * index, so a position in these vectors is what identifies an entry. Configuration text is the
 * central form: ReadConfig() turns the current nodes back into lines, adds the new lines, drops
 * the replaced ones and rebuilds the nodes in two passes. Read() and Write() carry the nodes as
 * that same text, followed by the components. A component node takes its input from the descriptor
 * node directly before it, and many methods rely on that adjacency. Reading and copying both end
 * in Check(), which raises an error on an inconsistent graph.
 */
#include "engine/nnet3/nnet-nnet.h"

#include <map>
#include <sstream>

#include "engine/nnet3/nnet-utils.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"
#include "util/kaldi-math.h"

namespace kaldi {
namespace nnet3 {
namespace {

// The first position of `name` in `names`, or -1.
int32_t FindName(const std::vector<std::string>& names,
                 const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace

// Input and dim-range nodes store their own dimension. The other two kinds derive it through
// `nnet`, so a component node must already have its component_index filled in and that slot must
// hold a component.
int32_t NetworkNode::Dim(const Nnet& nnet) const {
  switch (node_type) {
    case kInput:
    case kDimRange:
      return dim;
    case kDescriptor:
      return descriptor.Dim(nnet);
    case kComponent:
      return nnet.GetComponent(u.component_index)->OutputDim();
    default:
      KALDI_ERR << "Invalid node type.";
  }
  // KALDI_ERR throws, so this line only gives the compiler a return value for the path after the
  // switch.
  return -1;
}

// Clears the four vectors together, because names and entries are matched by position. The
// components are owned by their slots, so clearing components_ deletes them.
void Nnet::Destroy() {
  components_.clear();
  component_names_.clear();
  nodes_.clear();
  node_names_.clear();
}

int32_t Nnet::GetNodeIndex(const std::string& node_name) const {
  return FindName(node_names_, node_name);
}

int32_t Nnet::GetComponentIndex(const std::string& component_name) const {
  return FindName(component_names_, component_name);
}

// Like the other type tests below, this indexes nodes_ without a range check. A result of
// GetNodeIndex() has to be compared with -1 first, as InputDim() does.
bool Nnet::IsInputNode(int32_t node) const {
  return nodes_[node].node_type == kInput;
}

bool Nnet::IsDescriptorNode(int32_t node) const {
  return nodes_[node].node_type == kDescriptor;
}

bool Nnet::IsComponentNode(int32_t node) const {
  return nodes_[node].node_type == kComponent;
}

bool Nnet::IsDimRangeNode(int32_t node) const {
  return nodes_[node].node_type == kDimRange;
}

// Outputs have no node type of their own: an output is a descriptor that does not feed a component
// node. With nodes {input, descriptor, component, descriptor}, node 1 is followed by a component
// and is no output, while node 3 is the last and is one. The end test comes first so that
// nodes_[node + 1] is not read past the vector.
bool Nnet::IsOutputNode(int32_t node) const {
  const int32_t size = NumNodes();
  return nodes_[node].node_type == kDescriptor &&
         (node + 1 == size || nodes_[node + 1].node_type != kComponent);
}

// The other half of the descriptor nodes: a descriptor is either an output node or the input of
// the component node that follows it, never both.
bool Nnet::IsComponentInputNode(int32_t node) const {
  const int32_t size = NumNodes();
  return node + 1 < size && nodes_[node].node_type == kDescriptor &&
         nodes_[node + 1].node_type == kComponent;
}

// Takes ownership of `component` and deletes the one previously in the slot. The name and the
// nodes pointing at index `c` stay as they are, so the new component has to fit their dimensions;
// Check() is not run here.
void Nnet::SetComponent(int32_t c, Component* component) {
  components_[c].reset(component);
}

// Gives -1 both for an unknown name and for a node of another type, so a caller cannot tell the
// two apart.
int32_t Nnet::InputDim(const std::string& input_name) const {
  const int32_t n = GetNodeIndex(input_name);
  if (n == -1 || !IsInputNode(n)) return -1;
  return nodes_[n].dim;
}

// Same -1 convention as InputDim(), but the dimension is worked out from the descriptor, since
// `dim` is filled in only for input and dim-range nodes.
int32_t Nnet::OutputDim(const std::string& output_name) const {
  const int32_t n = GetNodeIndex(output_name);
  if (n == -1 || !IsOutputNode(n)) return -1;
  return nodes_[n].Dim(*this);
}

// Raises an error at the first inconsistent node. Orphans are only logged, and only on request.
// Nodes must be completely filled in before the call, as dimensions are followed through their
// references.
void Nnet::Check(bool warn_for_orphans) const {
  std::vector<int32_t> node_dependencies;
  for (int32_t n = 0; n < NumNodes(); ++n) {
    const NetworkNode& node = nodes_[n];
    const std::string& node_name = node_names_[n];
    switch (node.node_type) {
      case kInput:
        break;
      case kDescriptor: {
        node.descriptor.GetNodeDependencies(&node_dependencies);
        // A descriptor may mention the same source several times; after this each source is tested
        // once.
        SortAndUniq(&node_dependencies);
        for (int32_t src : node_dependencies) {
          // Descriptors may not read from other descriptors, so neither an output node nor the
          // input half of a component node can serve as a source.
          const NodeType src_type = nodes_[src].node_type;
          if (src_type != kInput && src_type != kComponent &&
              src_type != kDimRange) {
            KALDI_ERR << "Invalid source node type in Descriptor: source node "
                      << node_names_[src];
          }
        }
        break;
      }
      case kComponent: {
        // ProcessComponentNodeConfigLine() adds the descriptor right before the component node, so
        // n - 1 exists and is this node's input.
        const int32_t input_dim = nodes_[n - 1].Dim(*this);
        const int32_t component_input_dim =
            GetComponent(node.u.component_index)->InputDim();
        if (input_dim != component_input_dim) {
          KALDI_ERR << "Dimension mismatch for network-node " << node_name
                    << ": input-dim " << input_dim
                    << " versus component-input-dim " << component_input_dim;
        }
        break;
      }
      case kDimRange: {
        const int32_t src = node.u.node_index;
        const NodeType src_type = nodes_[src].node_type;
        // Narrower than the rule for descriptors: a dim-range node cannot be taken from another
        // dim-range node.
        if (src_type != kInput && src_type != kComponent) {
          KALDI_ERR << "Invalid source node type in DimRange node: source node "
                    << node_names_[src];
        }
        // The range [dim_offset, dim_offset + dim) must lie inside the source. With input-dim 40,
        // dim 20 and dim-offset 20 the sum is 40 and passes; dim-offset 21 gives 41 and fails.
        const int32_t input_dim = nodes_[src].Dim(*this);
        // 64-bit sum: dim and dim_offset come from configuration text.
        if (node.dim <= 0 || node.dim_offset < 0 ||
            static_cast<int64_t>(node.dim) + node.dim_offset > input_dim) {
          KALDI_ERR << "Invalid node dimensions for DimRange node: "
                    << node_name << ": input-dim=" << input_dim
                    << ", dim=" << node.dim
                    << ", dim-offset=" << node.dim_offset;
        }
        break;
      }
      default:
        KALDI_ERR << "Invalid node type for node " << node_name;
    }
  }

  if (warn_for_orphans) {
    std::vector<int32_t> orphans;
    FindOrphanComponents(*this, &orphans);
    for (int32_t c : orphans) {
      KALDI_WARN << "Component " << component_names_[c]
                 << " is never used by any node.";
    }
    FindOrphanNodes(*this, &orphans);
    for (int32_t n : orphans) {
      // The input half of a component node has a generated name and no configuration line of its
      // own, so a warning would name something that was never written in the configuration.
      if (!IsComponentInputNode(n)) {
        KALDI_WARN << "Node " << node_names_[n]
                   << " is never used to compute any output.";
      }
    }
  }
}

// Least common multiple of the descriptors' moduli, or 1 if there are no descriptors. For moduli
// 2, 3 and 4, `ans` goes 1, 2, 6 and then 4 * (6 / 2) = 12. Dividing before multiplying keeps the
// intermediate value no larger than the result.
int32_t Nnet::Modulus() const {
  int32_t ans = 1;
  for (const NetworkNode& node : nodes_) {
    if (node.node_type != kDescriptor) continue;
    const int32_t m = node.descriptor.Modulus();
    ans = m * (ans / Gcd(ans, m));
  }
  return ans;
}

// ---- copying ----

Nnet::Nnet(const Nnet& other) {
  CopyFrom(other);
  // Orphan warnings are on, so copying a network that has orphans logs them again.
  Check(true);
}

Nnet& Nnet::operator=(const Nnet& other) {
  // Without this test, self-assignment would let Destroy() empty the source before it is copied.
  if (this == &other) return *this;
  Destroy();
  CopyFrom(other);
  Check(true);
  return *this;
}

// The order of nodes and components is kept, so the indices stored inside the copied nodes remain
// valid here. Components are owned, so each is duplicated through Copy() instead of sharing the
// pointer; an empty slot stays empty and keeps its position.
void Nnet::CopyFrom(const Nnet& other) {
  component_names_ = other.component_names_;
  node_names_ = other.node_names_;
  nodes_ = other.nodes_;
  components_.clear();
  components_.reserve(other.components_.size());
  for (const auto& c : other.components_) {
    components_.emplace_back(c == nullptr ? nullptr : c->Copy());
  }
}

// ---- configuration lines ----

std::string Nnet::GetAsConfigLine(int32_t node_index, bool include_dim) const {
  // Counterpart of the Process...ConfigLine() methods, so the keys written here must match the
  // ones they read. With `include_dim`, output and component nodes get extra keys that those
  // methods do not consume, and CheckNoUnusedValues() would reject such a line. Text meant to be
  // read back therefore needs `include_dim` false.
  std::ostringstream ans;
  const NetworkNode& node = nodes_[node_index];
  const std::string& name = node_names_[node_index];
  switch (node.node_type) {
    case kInput:
      ans << "input-node name=" << name << " dim=" << node.dim;
      break;
    // The input half of a component node would also be printed as an output-node here;
    // GetConfigLines() keeps such nodes out.
    case kDescriptor:
      ans << "output-node name=" << name << " input=";
      node.descriptor.WriteConfig(ans, node_names_);
      if (include_dim) ans << " dim=" << node.Dim(*this);
      ans << " objective="
          << (node.u.objective_type == kLinear ? "linear" : "quadratic");
      break;
    case kComponent:
      ans << "component-node name=" << name
          << " component=" << component_names_[node.u.component_index]
          << " input=";
      // The descriptor sits in the preceding node and is folded into this line, so the two nodes
      // make one configuration line.
      nodes_[node_index - 1].descriptor.WriteConfig(ans, node_names_);
      if (include_dim) {
        ans << " input-dim=" << nodes_[node_index - 1].Dim(*this)
            << " output-dim=" << node.Dim(*this);
      }
      break;
    case kDimRange:
      ans << "dim-range-node name=" << name
          << " input-node=" << node_names_[node.u.node_index]
          << " dim-offset=" << node.dim_offset << " dim=" << node.dim;
      break;
    default:
      KALDI_ERR << "Unknown node type.";
  }
  return ans.str();
}

// Nodes and lines do not correspond one to one. Four nodes {input, descriptor, component, output
// descriptor} give three lines, because node 1 is written as part of the component-node line.
void Nnet::GetConfigLines(bool include_dim,
                          std::vector<std::string>* config_lines) const {
  config_lines->clear();
  for (int32_t n = 0; n < NumNodes(); ++n) {
    if (!IsComponentInputNode(n)) {
      config_lines->push_back(GetAsConfigLine(n, include_dim));
    }
  }
}

// Descriptor nodes are masked rather than left out, so that a position in the result is still a
// node index. The mask keeps descriptors from being referred to by name, in line with the source
// rule in Check().
void Nnet::GetSomeNodeNames(std::vector<std::string>* node_names) const {
  node_names->resize(nodes_.size());
  for (size_t n = 0; n < nodes_.size(); ++n) {
    (*node_names)[n] =
        nodes_[n].node_type == kDescriptor ? "**" : node_names_[n];
  }
}

// Merges new configuration into the present network. The nodes have to be turned into text before
// they are cleared, since that text is what they are rebuilt from. Components are not cleared:
// they stay in their slots and can be referred to or replaced by the new lines.
void Nnet::ReadConfig(std::istream& config_file) {
  std::vector<std::string> lines;
  GetConfigLines(false, &lines);
  // Lines below this index describe the network as it was; lines from it onward are new. Only the
  // former may be overridden by a later line of the same name.
  const int32_t num_lines_initial = static_cast<int32_t>(lines.size());
  nodes_.clear();
  node_names_.clear();
  ReadConfigFile(config_file, &lines);

  std::vector<std::string> first_tokens(lines.size());
  std::vector<ConfigLine> configs(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Splits a line into its first token and the rest: "  input-node name=x dim=4" gives
    // "input-node" and "name=x dim=4". If the line has a single token, or is blank, the searches
    // yield npos and the rest is empty.
    const size_t token_begin = line.find_first_not_of(" \t");
    const size_t token_end = line.find_first_of(" \t", token_begin);
    if (token_begin != std::string::npos) {
      first_tokens[i] = line.substr(token_begin, token_end == std::string::npos
                                                     ? std::string::npos
                                                     : token_end - token_begin);
    }
    const size_t rest_begin = token_end == std::string::npos
                                  ? std::string::npos
                                  : line.find_first_not_of(" \t", token_end);
    const std::string rest =
        rest_begin == std::string::npos ? "" : line.substr(rest_begin);
    if (!configs[i].ParseLine(rest)) {
      KALDI_ERR << "Could not parse config-file line '" << line << "'";
    }
  }

  RemoveRedundantConfigLines(num_lines_initial, &first_tokens, &configs);

  const int32_t initial_num_components = NumComponents();
  // The node each line created in pass 0 (the component node for a
  // component-node line), so that pass 1 fills that very node.
  std::vector<int32_t> line_nodes(configs.size(), -1);
  // Pass 0 creates the components and gives each node its name, type and index; pass 1 resolves
  // the references. A line can therefore refer to a node defined further down, which a recurrent
  // connection requires. Component and input-node lines refer to no node and are finished in pass
  // 0.
  for (int32_t pass = 0; pass <= 1; ++pass) {
    for (size_t i = 0; i < configs.size(); ++i) {
      const std::string& first_token = first_tokens[i];
      ConfigLine* config = &configs[i];
      if (first_token == "component") {
        if (pass == 0) ProcessComponentConfigLine(initial_num_components, config);
      } else if (first_token == "component-node") {
        line_nodes[i] =
            ProcessComponentNodeConfigLine(pass, line_nodes[i], config);
      } else if (first_token == "input-node") {
        if (pass == 0) line_nodes[i] = ProcessInputNodeConfigLine(config);
      } else if (first_token == "output-node") {
        line_nodes[i] = ProcessOutputNodeConfigLine(pass, line_nodes[i], config);
      } else if (first_token == "dim-range-node") {
        line_nodes[i] =
            ProcessDimRangeNodeConfigLine(pass, line_nodes[i], config);
      } else {
        KALDI_ERR << "Invalid config-file line ('" << first_token
                  << "' not expected): " << config->WholeLine();
      }
    }
  }
  // Has to wait until both passes are done, because only then do component indices and descriptors
  // exist for the dimension tests.
  Check(true);
}

void Nnet::RemoveRedundantConfigLines(int32_t num_lines_initial,
                                      std::vector<std::string>* first_tokens,
                                      std::vector<ConfigLine>* configs) {
  const int32_t num_lines = static_cast<int32_t>(configs->size());
  std::map<std::string, int32_t> node_name_to_most_recent_line;
  std::map<std::string, int32_t> component_names;
  std::vector<bool> to_remove(num_lines, false);
  for (int32_t i = 0; i < num_lines; ++i) {
    ConfigLine& config = (*configs)[i];
    std::string name;
    if (!config.GetValue("name", &name)) {
      KALDI_ERR << "Config line has no field 'name=xxx': "
                << config.WholeLine();
    }
    if (!IsValidName(name)) {
      KALDI_ERR << "Name '" << name << "' is not allowable, in line: "
                << config.WholeLine();
    }
    // Component names have a map of their own, so a component and a node may share a name. The old
    // lines describe nodes only, so a repeat found here means two new lines; replacing an existing
    // component is handled in ProcessComponentConfigLine().
    if ((*first_tokens)[i] == "component") {
      if (!component_names.emplace(name, i).second) {
        KALDI_ERR << "Component name " << name
                  << " appears twice in the same config file.";
      }
      continue;
    }
    auto it = node_name_to_most_recent_line.find(name);
    if (it != node_name_to_most_recent_line.end()) {
      const int32_t j = it->second;
      if (j >= num_lines_initial) {
        KALDI_ERR << "Node name " << name
                  << " appears twice in the same config file.";
      }
      to_remove[j] = true;
      it->second = i;
    } else {
      node_name_to_most_recent_line[name] = i;
    }
  }
  std::vector<std::string> kept_tokens;
  std::vector<ConfigLine> kept_configs;
  for (int32_t i = 0; i < num_lines; ++i) {
    // Tokens and parsed lines are filtered together, because ReadConfig() pairs them by index.
    if (to_remove[i]) continue;
    kept_tokens.push_back(std::move((*first_tokens)[i]));
    kept_configs.push_back(std::move((*configs)[i]));
  }
  *first_tokens = std::move(kept_tokens);
  *configs = std::move(kept_configs);
}

// Reading a value marks it as used, so this belongs after the last GetValue() for the line. It
// turns a misspelled or unsupported key into an error instead of ignoring it.
void Nnet::CheckNoUnusedValues(const ConfigLine& config) const {
  if (config.HasUnusedValues()) {
    KALDI_ERR << "Unused values '" << config.UnusedValues()
              << " in config line: " << config.WholeLine();
  }
}

void Nnet::ProcessComponentConfigLine(int32_t initial_num_components,
                                      ConfigLine* config) {
  std::string name, type;
  if (!config->GetValue("name", &name)) {
    KALDI_ERR << "Expected field name=<component-name> in config line: "
              << config->WholeLine();
  }
  if (!IsToken(name)) {
    KALDI_ERR << "Component name '" << name << "' is not allowed, in line: "
              << config->WholeLine();
  }
  if (!config->GetValue("type", &type)) {
    KALDI_ERR << "Expected field type=<component-type> in config line: "
              << config->WholeLine();
  }
  // Held by a unique_ptr so that an error thrown further down also frees the new component.
  std::unique_ptr<Component> component(Component::NewComponentOfType(type));
  if (component == nullptr) {
    KALDI_ERR << "Unknown component-type '" << type
              << "' in config file.  Check your code version and config.";
  }
  // The component takes its own keys from the same line, which is why the test for unused values
  // comes after this.
  component->InitFromConfig(config);
  // Decides between adding and replacing. With initial_num_components 2, index 1 is an existing
  // component and is replaced in place, keeping its index; index 2 was added by this same
  // configuration and is an error; -1 appends a new entry to both vectors.
  const int32_t index = GetComponentIndex(name);
  if (index == -1) {
    components_.push_back(std::move(component));
    component_names_.push_back(name);
  } else if (index >= initial_num_components) {
    KALDI_ERR << "You are adding two components with the same name: '" << name
              << "'";
  } else {
    components_[index] = std::move(component);
  }
  CheckNoUnusedValues(*config);
}

// Usable only once pass 0 has added the nodes, since names in the descriptor are looked up in the
// complete node list. `error` is the message prefix for a failed parse.
void Nnet::ParseInputDescriptor(ConfigLine* config, const std::string& error,
                                Descriptor* descriptor) const {
  std::string input;
  if (!config->GetValue("input", &input)) {
    KALDI_ERR << "Expected input=<input-descriptor>, in config line: "
              << config->WholeLine();
  }
  std::vector<std::string> tokens;
  if (!DescriptorTokenize(input, &tokens)) {
    KALDI_ERR << "Error tokenizing descriptor in config line "
              << config->WholeLine();
  }
  // The parser walks the tokens through a bare pointer with no count, so this end marker shows it
  // where to stop.
  tokens.push_back("end of input");
  std::vector<std::string> node_names;
  GetSomeNodeNames(&node_names);
  // Points into `tokens`, so the vector must not grow after this; the marker is added beforehand.
  const std::string* next_token = tokens.data();
  if (!descriptor->Parse(node_names, &next_token)) {
    KALDI_ERR << error << config->WholeLine();
  }
}

// One line makes two nodes. If there are 3 nodes beforehand, pass 0 adds the descriptor as 3 and
// the component node as 4 and returns 4; pass 1 gets 4 back and fills the descriptor at 4 - 1. In
// pass 0 `node_index` is not used.
int32_t Nnet::ProcessComponentNodeConfigLine(int32_t pass, int32_t node_index,
                                             ConfigLine* config) {
  std::string name;
  if (!config->GetValue("name", &name)) {
    KALDI_ERR << "Expected field name=<component-name> in config line: "
              << config->WholeLine();
  }
  if (pass == 0) {
    node_names_.push_back(name + "_input");
    nodes_.push_back(NetworkNode(kDescriptor));
    node_names_.push_back(name);
    nodes_.push_back(NetworkNode(kComponent));
    return NumNodes() - 1;
  }
  std::string component_name;
  if (!config->GetValue("component", &component_name)) {
    KALDI_ERR << "Expected component=<component-name>, in config line: "
              << config->WholeLine();
  }
  const int32_t component_index = GetComponentIndex(component_name);
  if (component_index == -1) {
    KALDI_ERR << "No component named '" << component_name
              << "', in config line: " << config->WholeLine();
  }
  // The component is looked up by name in pass 1, so its own line may come after this one in the
  // configuration.
  nodes_[node_index].u.component_index = component_index;
  // The pointer into nodes_ stays valid because nodes are added only in pass 0.
  ParseInputDescriptor(config, "Error parsing Descriptor in config line: ",
                       &nodes_[node_index - 1].descriptor);
  CheckNoUnusedValues(*config);
  return node_index;
}

// Done in a single pass, as an input refers to nothing else. The positive-dimension test matters
// here because Check() has no test for input nodes.
int32_t Nnet::ProcessInputNodeConfigLine(ConfigLine* config) {
  std::string name;
  if (!config->GetValue("name", &name)) {
    KALDI_ERR << "Expected field name=<input-name> in config line: "
              << config->WholeLine();
  }
  int32_t dim;
  if (!config->GetValue("dim", &dim)) {
    KALDI_ERR << "Expected field dim=<input-dim> in config line: "
              << config->WholeLine();
  }
  CheckNoUnusedValues(*config);
  if (dim <= 0) {
    KALDI_ERR << "Invalid dimension in config line: " << config->WholeLine();
  }
  node_names_.push_back(name);
  nodes_.push_back(NetworkNode(kInput));
  nodes_.back().dim = dim;
  return NumNodes() - 1;
}

// Pass 0 reserves the node under its name; pass 1 parses the descriptor and the objective. The
// keys are tested for leftovers only in pass 1, when all of them have been read.
int32_t Nnet::ProcessOutputNodeConfigLine(int32_t pass, int32_t node_index,
                                          ConfigLine* config) {
  std::string name;
  if (!config->GetValue("name", &name)) {
    KALDI_ERR << "Expected field name=<input-name> in config line: "
              << config->WholeLine();
  }
  if (pass == 0) {
    node_names_.push_back(name);
    nodes_.push_back(NetworkNode(kDescriptor));
    return NumNodes() - 1;
  }
  NetworkNode& node = nodes_[node_index];
  ParseInputDescriptor(config,
                       "Error parsing descriptor (input=...) in config line ",
                       &node.descriptor);
  std::string objective;
  // The key is optional and defaults to linear. GetAsConfigLine() writes it regardless, so the
  // choice survives being written and read again.
  if (!config->GetValue("objective", &objective)) objective = "linear";
  if (objective == "linear") {
    node.u.objective_type = kLinear;
  } else if (objective == "quadratic") {
    node.u.objective_type = kQuadratic;
  } else {
    KALDI_ERR << "Invalid objective type: " << objective;
  }
  CheckNoUnusedValues(*config);
  return node_index;
}

// Pass 1 looks up the source by name, which works for sources defined later too, since pass 0 has
// set the type of each node.
int32_t Nnet::ProcessDimRangeNodeConfigLine(int32_t pass, int32_t node_index,
                                            ConfigLine* config) {
  std::string name;
  if (!config->GetValue("name", &name)) {
    KALDI_ERR << "Expected field name=<input-name> in config line: "
              << config->WholeLine();
  }
  if (pass == 0) {
    node_names_.push_back(name);
    nodes_.push_back(NetworkNode(kDimRange));
    return NumNodes() - 1;
  }
  std::string input_node_name;
  if (!config->GetValue("input-node", &input_node_name)) {
    KALDI_ERR << "Expected input-node=<input-node-name>, in config line: "
              << config->WholeLine();
  }
  int32_t dim, dim_offset;
  if (!config->GetValue("dim", &dim)) {
    KALDI_ERR << "Expected dim=<feature-dim>, in config line: "
              << config->WholeLine();
  }
  if (!config->GetValue("dim-offset", &dim_offset)) {
    KALDI_ERR << "Expected dim-offset=<dimension-offset>, in config line: "
              << config->WholeLine();
  }
  const int32_t input_node = GetNodeIndex(input_node_name);
  if (input_node == -1 ||
      !(IsInputNode(input_node) || IsComponentNode(input_node))) {
    KALDI_ERR << "invalid input-node " << input_node_name << ": "
              << config->WholeLine();
  }
  CheckNoUnusedValues(*config);
  NetworkNode& node = nodes_[node_index];
  // `dim` and `dim_offset` are stored without a range test. The source may be a component node
  // whose line comes later and has no component index yet, so the comparison is left to Check().
  node.u.node_index = input_node;
  node.dim = dim;
  node.dim_offset = dim_offset;
  return node_index;
}

// ---- file form ----

void Nnet::Read(std::istream& is, bool binary) {
  // ReadConfig() merges with whatever nodes exist and components are appended below, so anything
  // left from an earlier network would end up in the one being read.
  Destroy();
  ExpectToken(is, binary, "<Nnet3>");
  std::string line;
  std::getline(is, line);
  // Only the line end may follow the opening token. A lone "\r" is what getline leaves of a
  // Windows line end, and it is accepted here and as the blank line below.
  if (!line.empty() && line != "\r") {
    KALDI_ERR << "Expected newline in config file, got " << line;
  }
  std::ostringstream config_text;
  while (std::getline(is, line)) {
    // The blank line ends the configuration part, so the text is collected without knowing its
    // length in advance.
    if (line.empty() || line == "\r") break;
    config_text << line << "\n";
  }
  ExpectToken(is, binary, "<NumComponents>");
  int32_t num_components;
  ReadBasicType(is, binary, &num_components);
  if (num_components < 0) {
    KALDI_ERR << "Invalid number of components in network file: "
              << num_components;
  }
  // Appended one by one, so that a false large count fails at the end of
  // the stream instead of allocating.
  for (int32_t c = 0; c < num_components; ++c) {
    ExpectToken(is, binary, "<ComponentName>");
    std::string name;
    ReadToken(is, binary, &name);
    component_names_.push_back(name);
    // The owning slot exists before ReadNew() is called, so the returned pointer is owned at once,
    // with no vector growth in between that could throw.
    components_.emplace_back(nullptr);
    components_.back().reset(Component::ReadNew(is, binary));
  }
  ExpectToken(is, binary, "</Nnet3>");
  std::istringstream config_file(config_text.str());
  // The text comes first in the stream but is parsed last: component-node lines look up components
  // by name, and Check() asks them for their dimensions.
  ReadConfig(config_file);
}

// The configuration part is plain text even in binary mode; `binary` affects only the tokens, the
// count and the components. Each component slot must be filled, as it is dereferenced without a
// test.
void Nnet::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<Nnet3>");
  os << std::endl;
  std::vector<std::string> config_lines;
  // Dimensions are left out because ReadConfig() would reject the extra keys; they are derived
  // again from the components on reading.
  GetConfigLines(false, &config_lines);
  for (const std::string& line : config_lines) os << line << std::endl;
  // This blank line is the terminator Read() looks for; without it the component data would be
  // taken for configuration text.
  os << std::endl;
  WriteToken(os, binary, "<NumComponents>");
  WriteBasicType(os, binary, NumComponents());
  if (!binary) os << std::endl;
  for (int32_t c = 0; c < NumComponents(); ++c) {
    WriteToken(os, binary, "<ComponentName>");
    WriteToken(os, binary, component_names_[c]);
    components_[c]->Write(os, binary);
    if (!binary) os << std::endl;
  }
  WriteToken(os, binary, "</Nnet3>");
}

}  // namespace nnet3
}  // namespace kaldi
