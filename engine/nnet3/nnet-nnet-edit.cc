// Whole-network rewrites of Nnet: removal of unused components and nodes,
// removal of a cross-entropy output branch, folding a fixed affine layer
// into the affine layer after it, turning affine layers into fixed-point
// ones and back into float ones, and the queries about non-linearities.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "engine/nnet3/nnet-graph.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-parse.h"
#include "base/log_lite.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "engine/nnet3/nnet-stats.h"
#include "engine/nnet3/nnet-utils.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {

namespace {

// The cast also accepts classes derived from AffineComponent, and a null component gives false.
bool IsAffine(const Component* c) {
  return dynamic_cast<const AffineComponent*>(c) != nullptr;
}

}  // namespace

// Splits the components into kept and orphaned ones, then renumbers the kept ones without gaps in
// their old order. Names move in step with components, because both vectors share one index.
void Nnet::RemoveOrphanComponents() {
  std::vector<int32_t> orphans;
  FindOrphanComponents(*this, &orphans);
  KALDI_LOG << "Removing " << orphans.size() << " orphan components.";
  if (orphans.empty()) return;

  const int32_t old_num = NumComponents();
  std::vector<bool> is_orphan(old_num, false);
  for (int32_t c : orphans) is_orphan[c] = true;
  // Maps each old index to its new one, with -1 for an orphan. With orphans at 0 and 2 of four
  // components the map is -1, 0, -1, 1.
  std::vector<int32_t> old_to_new(old_num, -1);
  std::vector<std::unique_ptr<Component>> new_components;
  std::vector<std::string> new_names;
  for (int32_t c = 0; c < old_num; ++c) {
    if (is_orphan[c]) continue;
    old_to_new[c] = static_cast<int32_t>(new_components.size());
    new_components.push_back(std::move(components_[c]));
    new_names.push_back(component_names_[c]);
  }
  // Only component nodes are touched, since the other node types do not hold a component index in
  // u. An orphan has no node that uses it, so -1 is not stored here.
  for (NetworkNode& node : nodes_) {
    if (node.node_type == kComponent) {
      node.u.component_index = old_to_new[node.u.component_index];
    }
  }
  // The orphans still held in components_ are deleted here.
  components_ = std::move(new_components);
  component_names_ = std::move(new_names);
  Check(true);
}

// Builds the shortened node list beside the old one and swaps it in at the end, so a refusal
// raised while building leaves the network as it was. Repeated indexes do no harm, because they
// only set the same flag again.
void Nnet::RemoveSomeNodes(const std::vector<int32_t>& nodes_to_remove) {
  if (nodes_to_remove.empty()) return;
  const int32_t old_num = NumNodes();
  std::vector<bool> removed(old_num, false);
  for (int32_t n : nodes_to_remove) {
    if (n < 0 || n >= old_num) {
      KALDI_ERR << "Invalid node index " << n << " to remove.";
    }
    removed[n] = true;
  }
  // A dim-range node cannot be rebuilt without its source.
  for (int32_t n = 0; n < old_num; ++n) {
    if (!removed[n] && nodes_[n].node_type == kDimRange &&
        removed[nodes_[n].u.node_index]) {
      KALDI_ERR << "Cannot remove node "
                << node_names_[nodes_[n].u.node_index]
                << ": it is the source of the kept dim-range node "
                << node_names_[n];
    }
  }

  std::vector<int32_t> old_to_new(old_num, -1);
  std::vector<NetworkNode> new_nodes;
  std::vector<std::string> new_names;
  for (int32_t n = 0; n < old_num; ++n) {
    if (removed[n]) continue;
    old_to_new[n] = static_cast<int32_t>(new_nodes.size());
    new_nodes.push_back(nodes_[n]);
    new_names.push_back(node_names_[n]);
  }
  // Descriptors refer to nodes by index, so each is written as text with the old names and parsed
  // again against the new list. A descriptor that reads a removed node names something the new
  // list lacks, and the removal is refused.
  for (NetworkNode& node : new_nodes) {
    if (node.node_type == kDescriptor) {
      std::ostringstream text;
      node.descriptor.WriteConfig(text, node_names_);
      std::vector<std::string> tokens;
      bool ok = DescriptorTokenize(text.str(), &tokens);
      if (ok) {
        // The closing token marks where parsing must stop. next_token points into the vector, so
        // nothing may be added to tokens after this.
        tokens.push_back("end of input");
        const std::string* next_token = &tokens[0];
        // A parse that throws is reported in the same way as one that returns false.
        try {
          ok = node.descriptor.Parse(new_names, &next_token);
        } catch (const std::runtime_error&) {
          ok = false;
        }
      }
      if (!ok) KALDI_ERR << "Code error removing orphan nodes.";
    } else if (node.node_type == kDimRange) {
      // The check above made sure that the source is kept, so the mapped index is not -1.
      node.u.node_index = old_to_new[node.u.node_index];
    }
  }
  KALDI_LOG << "Removed " << (old_num - static_cast<int32_t>(new_nodes.size()))
            << " orphan nodes.";
  nodes_ = std::move(new_nodes);
  node_names_ = std::move(new_names);
  Check(false);
}

// With remove_orphan_inputs false, unused input nodes stay, so an input that nothing reads keeps
// its place and index. If nothing is left to remove, no message is logged.
void Nnet::RemoveOrphanNodes(bool remove_orphan_inputs) {
  std::vector<int32_t> orphans;
  FindOrphanNodes(*this, &orphans);
  if (!remove_orphan_inputs) {
    std::vector<int32_t> kept;
    for (int32_t n : orphans) {
      if (!IsInputNode(n)) kept.push_back(n);
    }
    orphans.swap(kept);
  }
  RemoveSomeNodes(orphans);
}

// Takes out the first output whose name contains "xent", which leaves the nodes that only it used
// without a reader. Nodes must go before components, because a component counts as unused only
// once no node refers to it.
void Nnet::RemoveXentBranch() {
  for (int32_t n = 0; n < NumNodes(); ++n) {
    if (IsOutputNode(n) && node_names_[n].find("xent") != std::string::npos) {
      // Through RemoveSomeNodes, so that descriptors of later nodes keep
      // naming the nodes they read after the indexes move down.
      RemoveSomeNodes({n});
      break;
    }
  }
  RemoveOrphanNodes(true);
  RemoveOrphanComponents();
}

// Uses A(Lx + l) + b = (AL)x + (Al + b) to let one affine layer do the work of two. Only the first
// fixed affine node in node order is considered, and the network stays unchanged unless its single
// reader is the input of an affine layer.
void Nnet::MergeLdaIntoFirstAffine() {
  std::vector<std::vector<int32_t>> users;
  NnetToDirectedGraph(*this, &users);
  int32_t lda_node = -1;
  for (int32_t n = 0; n < NumNodes(); ++n) {
    if (IsComponentNode(n) &&
        dynamic_cast<const FixedAffineComponent*>(
            GetComponent(nodes_[n].u.component_index)) != nullptr) {
      lda_node = n;
      break;
    }
  }
  if (lda_node < 0) return;
  // A second reader would still need the output of the fixed layer, so folding would not make that
  // layer removable.
  if (users[lda_node].size() != 1) return;
  const int32_t user = users[lda_node][0];
  if (!IsComponentInputNode(user)) return;
  // The input descriptor of a component sits in the node just before the component node. That is
  // why user + 1 is the affine node here and lda_node - 1 is the input of the fixed layer below.
  const int32_t affine_index = nodes_[user + 1].u.component_index;
  AffineComponent* affine =
      dynamic_cast<AffineComponent*>(GetComponent(affine_index));
  if (affine == nullptr) return;
  const FixedAffineComponent* lda = static_cast<const FixedAffineComponent*>(
      GetComponent(nodes_[lda_node].u.component_index));

  const Matrix<float>& a_mat = affine->LinearParams();
  const Matrix<float>& l_mat = lda->LinearParams();
  // For a fixed layer 8 -> 6 and an affine layer 6 -> 3, this is 3x6 times 6x8, giving 3x8.
  Matrix<float> weights(a_mat.NumRows(), l_mat.NumCols());
  weights.AddMatMat(1.0f, a_mat, kNoTrans, l_mat, kNoTrans, 0.0f);
  // A copy of the old bias, to which A times the fixed layer's bias is added. a_mat refers to the
  // affine layer's own matrix, so both products must be finished before SetParams overwrites it.
  Vector<float> bias(affine->BiasParams());
  bias.AddMatVec(1.0f, a_mat, kNoTrans, lda->BiasParams(), 1.0f);
  affine->SetParams(bias, weights);

  // The affine layer now reads what the fixed layer read. With its only reader gone, the fixed
  // layer becomes an orphan for the two calls below.
  nodes_[user].descriptor = nodes_[lda_node - 1].descriptor;
  RemoveOrphanNodes(true);
  RemoveOrphanComponents();
}

namespace {

// The integer bias of round(bias * scale), halves away from zero; a value
// outside 32 bits is refused rather than clamped into another bias.
int32_t ScaledBias(float bias, float scale, const std::string& component) {
  const float scaled = bias * scale;
  // The limits are compared in double because the largest 32-bit integer has no exact float value.
  const double rounded = std::round(static_cast<double>(scaled));
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(rounded >= std::numeric_limits<int32_t>::min() &&
        rounded <= std::numeric_limits<int32_t>::max())) {
    KALDI_ERR << "Cannot quantize component " << component << ": bias "
              << bias << " scales to " << scaled
              << ", which does not fit in 32 bits";
  }
  return static_cast<int32_t>(rounded);
}

}  // namespace

// Chooses the fixed-point form by what feeds each layer: 16-bit after an input node, 8-bit after a
// component whose output range is known. Other layers stay float.
void Nnet::Quantize(float unused, bool use_bias_scales,
                    const std::unique_ptr<NnetStats>& stats) {
  (void)unused;
  std::vector<std::vector<int32_t>> users, uses;
  NnetToDirectedGraph(*this, &users);
  ComputeGraphTranspose(users, &uses);
  // Fills q (its input scale and form set) from the float layer. A lambda
  // shares this member's access to the fixed-point members.
  auto fill = [](const AffineComponent* affine, const LinearComponent* linear,
                 const std::string& name, auto* q) {
    // A linear layer has no bias, so its fixed-point form gets a zero bias of the output size.
    if (linear != nullptr) {
      q->QuantizeWeights(linear->Params());
      q->bias_params_.Resize(linear->OutputDim());
      return;
    }
    // Weights come first, because the bias scales used below depend on the scale chosen for the
    // weights.
    q->QuantizeWeights(affine->LinearParams());
    const Vector<float>& bias = affine->BiasParams();
    q->bias_params_.Resize(bias.Dim());
    // SetParamTypes always gives a 32-bit bias, so the whole-matrix scale
    // is the input scale times the weights scale.
    const float whole_scale = q->input_scale_ * q->weights_scale_;
    for (int32_t r = 0; r < bias.Dim(); ++r) {
      const float scale =
          q->use_bias_scales_ ? q->bias_scales_(r) : whole_scale;
      q->bias_params_(r) = ScaledBias(bias(r), scale, name);
    }
  };
  for (int32_t k = 0; k < NumNodes(); ++k) {
    if (!IsComponentNode(k)) continue;
    const int32_t c = nodes_[k].u.component_index;
    const auto* affine = dynamic_cast<const AffineComponent*>(GetComponent(c));
    const auto* linear = dynamic_cast<const LinearComponent*>(GetComponent(c));
    // Node k - 1 holds the layer's input descriptor, and without a source there is nothing to
    // derive a scale from.
    if ((affine == nullptr && linear == nullptr) || uses[k - 1].empty()) {
      continue;
    }
    // Only the first node listed decides the form, even when the descriptor reads several.
    const int32_t source = uses[k - 1][0];
    const std::string& name = component_names_[c];
    if (nodes_[source].node_type == kInput) {
      auto* q = new FixedPointAffineComponent<int16_t, int16_t, int32_t>();
      q->SetParamTypes();
      q->input_scale_ = 256.0f;
      q->use_bias_scales_ = use_bias_scales;
      // Owns the new layer while fill runs, since a bias that does not fit throws. The float layer
      // then stays in place.
      std::unique_ptr<Component> owned(q);
      fill(affine, linear, name, q);
      SetComponent(c, owned.release());
      LOG("INFO") << "Quantized " << node_names_[k] << " to int16.";
      continue;
    }
    if (nodes_[source].node_type != kComponent) continue;
    const int32_t source_component = nodes_[source].u.component_index;
    float range;
    // Statistics are looked up by the name of the layer being quantized, not by that of its
    // source.
    if (stats != nullptr && stats->HasComponent(name)) {
      const ComponentStats entry = stats->GetStatsByName(name);
      const Component* sc = GetComponent(source_component);
      const bool clipped =
          dynamic_cast<const BatchNormComponent*>(sc) != nullptr ||
          dynamic_cast<const RectifiedLinearComponent*>(sc) != nullptr;
      if (clipped && !entry.batch_maxima.empty()) {
        // Ignore the largest 3% of the batch maxima.
        std::vector<float> maxima = entry.batch_maxima;
        std::sort(maxima.begin(), maxima.end(), std::greater<float>());
        // For 100 maxima the position is 3, the fourth largest; for 40 it is floor(1.2) = 1; below
        // 34 it is 0, the largest. It stays below the size of any non-empty list.
        const size_t position = static_cast<size_t>(
            std::floor(static_cast<float>(maxima.size()) * 3.0f / 100.0f));
        range = maxima[position];
      } else {
        range = std::max(std::fabs(entry.max), std::fabs(entry.min));
      }
    } else {
      range = GetDynamicRange(source_component);
    }
    // Skips an unknown range of -1, a zero range that would divide by zero below, and NaN.
    if (!(range > 0.0f)) continue;
    auto* q = new FixedPointAffineComponent<int8_t, int8_t, int32_t>();
    q->SetParamTypes();
    // Maps the range to 127, the largest int8 value: a range of 4 gives 31.75.
    q->input_scale_ = 127.0f / range;
    q->use_bias_scales_ = use_bias_scales;
    std::unique_ptr<Component> owned(q);
    fill(affine, linear, name, q);
    SetComponent(c, owned.release());
    // q is still valid after release(), because the network now holds the layer.
    LOG("INFO") << "Quantized " << node_names_[k] << " (depending on "
                << node_names_[source] << ") to int8 (input scale = "
                << static_cast<double>(q->input_scale_) << ").";
  }
}

// Converts components one by one in index order, so if one refuses, those before it are already
// float.
void Nnet::DeQuantize() {
  for (int32_t c = 0; c < NumComponents(); ++c) {
    const Component* comp = GetComponent(c);
    Matrix<float> weights;
    Vector<float> bias;
    if (const auto* c8 = dynamic_cast<
            const FixedPointAffineComponent<int8_t, int8_t, int32_t>*>(comp)) {
      c8->DeQuantizeToMatrices(&weights, &bias);
    } else if (const auto* c16 = dynamic_cast<const FixedPointAffineComponent<
                   int16_t, int16_t, int32_t>*>(comp)) {
      c16->DeQuantizeToMatrices(&weights, &bias);
    } else {
      continue;
    }
    // The result is affine even where Quantize started from a linear layer; its bias is then zero.
    AffineComponent* affine = new AffineComponent();
    affine->SetParams(bias, weights);
    SetComponent(c, affine);
    KALDI_LOG << "De-quantized component " << component_names_[c] << ".";
  }
}

// An empty string means no reported type, which includes rectifiers and nodes that are not
// component nodes.
std::string Nnet::GetNonlinearityType(int32_t node_index) const {
  if (!IsComponentNode(node_index)) return "";
  const Component* c = GetComponent(nodes_[node_index].u.component_index);
  if (dynamic_cast<const BatchNormComponent*>(c) != nullptr) {
    return "batchnorm";
  }
  if (dynamic_cast<const SigmoidComponent*>(c) != nullptr) return "sigmoid";
  if (dynamic_cast<const NormalizeComponent*>(c) != nullptr) return "renorm";
  return "";
}

// The result is keyed by component index, not node index, and old entries are dropped. If several
// such nodes feed one component, the last in node order wins.
void Nnet::GetAffineComponentInputTypes(
    std::map<int32_t, std::string>* types) const {
  types->clear();
  std::vector<std::vector<int32_t>> users;
  NnetToDirectedGraph(*this, &users);
  for (int32_t n = 0; n < NumNodes(); ++n) {
    const std::string type = GetNonlinearityType(n);
    if (type.empty()) continue;
    for (int32_t u : users[n]) {
      if (!IsComponentInputNode(u)) continue;
      const int32_t c = nodes_[u + 1].u.component_index;
      if (IsAffine(GetComponent(c))) (*types)[c] = type;
    }
  }
}

// Gives the largest absolute output to expect from a component, or -1 when that is unknown.
float Nnet::GetDynamicRange(int32_t component_index) const {
  const Component* c = GetComponent(component_index);
  if (c == nullptr) return -1;
  if (dynamic_cast<const NormalizeComponent*>(c) != nullptr) {
    // A vector of dimension D with root mean square 1 has length sqrt(D), so no element can exceed
    // that: 3 for D = 9.
    return std::sqrt(static_cast<float>(c->OutputDim()));
  }
  if (dynamic_cast<const SigmoidComponent*>(c) != nullptr) return 1;
  const auto* nl = dynamic_cast<const NonlinearComponent*>(c);
  if (nl == nullptr) return -1;
  const Vector<double>& sum = nl->ValueSum();
  const int32_t dim = nl->OutputDim();
  // Without stored statistics there is no range to give.
  if (sum.Dim() < dim || dim <= 0 || nl->Count() == 0) return -1;
  std::vector<float> values(dim);
  for (int32_t i = 0; i < dim; ++i) values[i] = static_cast<float>(sum(i));
  const float max_abs = zelvar::FastMatrix::MaxAbs(values.data(), dim);
  // Dividing the largest absolute sum by the count gives the largest absolute average. Sums 2, -8,
  // 4 over a count of 4 give 2. All-zero sums give 0, which Quantize skips.
  return static_cast<float>(static_cast<double>(max_abs) / nl->Count());
}

}  // namespace nnet3
}  // namespace kaldi
