#include "engine/nnet3/nnet-nnet.h"

#include "engine/nnet3/nnet-utils.h"
#include "util/kaldi-error.h"
#include "util/stl-utils.h"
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
  return -1;
}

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

bool Nnet::IsOutputNode(int32_t node) const {
  const int32_t size = NumNodes();
  return nodes_[node].node_type == kDescriptor &&
         (node + 1 == size || nodes_[node + 1].node_type != kComponent);
}

bool Nnet::IsComponentInputNode(int32_t node) const {
  const int32_t size = NumNodes();
  return node + 1 < size && nodes_[node].node_type == kDescriptor &&
         nodes_[node + 1].node_type == kComponent;
}

void Nnet::SetComponent(int32_t c, Component* component) {
  components_[c].reset(component);
}

int32_t Nnet::InputDim(const std::string& input_name) const {
  const int32_t n = GetNodeIndex(input_name);
  if (n == -1 || !IsInputNode(n)) return -1;
  return nodes_[n].dim;
}

int32_t Nnet::OutputDim(const std::string& output_name) const {
  const int32_t n = GetNodeIndex(output_name);
  if (n == -1 || !IsOutputNode(n)) return -1;
  return nodes_[n].Dim(*this);
}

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
        SortAndUniq(&node_dependencies);
        for (int32_t src : node_dependencies) {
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
        if (src_type != kInput && src_type != kComponent) {
          KALDI_ERR << "Invalid source node type in DimRange node: source node "
                    << node_names_[src];
        }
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
      if (!IsComponentInputNode(n)) {
        KALDI_WARN << "Node " << node_names_[n]
                   << " is never used to compute any output.";
      }
    }
  }
}

int32_t Nnet::Modulus() const {
  int32_t ans = 1;
  for (const NetworkNode& node : nodes_) {
    if (node.node_type != kDescriptor) continue;
    const int32_t m = node.descriptor.Modulus();
    ans = m * (ans / Gcd(ans, m));
  }
  return ans;
}

}  // namespace nnet3
}  // namespace kaldi
