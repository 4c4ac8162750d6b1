/*
 * Cuts one graph into three node lists when the model is built, then runs them in order for each
 * call on an interpreter taken from the session's pool. Stages are joined by copying bytes into
 * the tensor of "attention_input", which is what allows the middle list to be run repeatedly. The
 * node lists stay constant after construction and are shared by all calls, while tensors are
 * looked up through the interpreter of the current call.
 */
#include "nimra/api/albert_model.h"

#include <cstdint>
#include <cstring>

#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/const.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

// These strings are looked up in the graph, so they must match its node names exactly.
constexpr char kInputIds[] = "input_ids";
constexpr char kSegmentIds[] = "segment_ids";
constexpr char kSliceSize[] = "slice_size";
constexpr char kAttentionInput[] = "attention_input";
constexpr char kEmbeddingOutput[] = "embedding_output/dense";
constexpr char kAttentionOutput[] = "attention_output";
constexpr char kOutput[] = "output";
constexpr char kNumLayers[] = "num_hidden_layers";

// The first int32 of the constant "num_hidden_layers".
int32_t NumLayers(const Interpreter& interpreter) {
  const Node* node = interpreter.GetNode(kNumLayers);
  // The type is checked first because the static_cast below does no check of its own.
  NIMRA_CHECK(node->type() == OpType::kConst)
      << "Node " << kNumLayers << " is a " << node->type_name()
      << " node, not a constant.";
  const auto& data = static_cast<const ops::Const*>(node)->data();
  NIMRA_CHECK(data.size() >= sizeof(int32_t))
      << "Constant " << kNumLayers << " holds no int32 value.";
  int32_t layers;
  std::memcpy(&layers, data.data(), sizeof(layers));
  return layers;
}

// Copies src over the bytes of "attention_input"; a src with fewer bytes
// ends the process instead of reading past it.
void CopyIntoAttentionInput(const Tensor& src, const char* src_name,
                            Tensor* attention_input) {
  NIMRA_CHECK(src.NumBytes() >= attention_input->NumBytes())
      << kAttentionInput << " takes " << attention_input->NumBytes()
      << " bytes, " << src_name << " holds " << src.NumBytes() << ".";
  attention_input->CopyFrom(src, 0);
}

}  // namespace

class AlbertModel::Impl {
 public:
  // The middle list starts from "attention_input" rather than from the embedding output, so a pass
  // depends on whatever was last copied there.
  Impl(const std::string& path, int pool_size)
      : session_(path, pool_size),
        embedding_nodes_(session_.graph()->GetNodesBetween(
            {kInputIds, kSegmentIds, kSliceSize}, {kEmbeddingOutput})),
        attention_nodes_(session_.graph()->GetNodesBetween(
            {kInputIds, kAttentionInput}, {kAttentionOutput})),
        output_nodes_(
            session_.graph()->GetNodesBetween({kAttentionOutput}, {kOutput})) {}

  std::vector<float> Inference(const std::vector<int>& ids,
                               const std::vector<int>& segment_ids) {
    NIMRA_CHECK(segment_ids.size() >= ids.size())
        << "Only " << segment_ids.size() << " segment ids for " << ids.size()
        << " ids.";
    // Held until the call returns, since `in` refers to the object it owns.
    std::shared_ptr<Interpreter> interpreter = session_.pool()->Pop();
    Interpreter& in = *interpreter;
    const int n = static_cast<int>(ids.size());
    Tensor* input_ids = NodeTensor(in, kInputIds);
    Tensor* segments = NodeTensor(in, kSegmentIds);
    Tensor* attention_input = NodeTensor(in, kAttentionInput);
    // Lengths are set before Prepare, which plans for them, and the ids are written only after
    // Reset, so that the zeroed state comes before the data.
    SetInputDim(kInputIds, 1, n, input_ids);
    SetInputDim(kSegmentIds, 1, n, segments);
    SetInputDim(kSliceSize, 0, n, NodeTensor(in, kSliceSize));
    SetInputDim(kAttentionInput, 1, n, attention_input);
    in.Prepare();
    in.Reset();
    CopyIntsIn(kInputIds, ids, input_ids);
    CopyIntsIn(kSegmentIds, segment_ids, segments);
    const Tensor* embedding = NodeTensor(in, kEmbeddingOutput);
    const int32_t layers = NumLayers(in);
    const Tensor* attention_output = NodeTensor(in, kAttentionOutput);

    in.Run(embedding_nodes_);
    CopyIntoAttentionInput(*embedding, kEmbeddingOutput, attention_input);
    in.Run(attention_nodes_);
    // Counting starts at 1 because one pass has already run: 12 layers give that pass plus 11
    // here, and a count of 1 skips the loop.
    for (int32_t pass = 1; pass < layers; ++pass) {
      CopyIntoAttentionInput(*attention_output, kAttentionOutput,
                             attention_input);
      in.Run(attention_nodes_);
    }
    // No copy is needed here, as this list starts from "attention_output", which holds the result
    // of the last pass.
    in.Run(output_nodes_);
    return TensorBytesAsFloats(*NodeTensor(in, kOutput));
  }

 private:
  // Must stay the first member: members are initialized in declaration order, and the lists below
  // are built from its graph.
  ModelSession session_;
  // Graph nodes in execution order: the embedding stage, one encoder
  // layer, the output stage.
  const std::vector<Node*> embedding_nodes_;
  const std::vector<Node*> attention_nodes_;
  const std::vector<Node*> output_nodes_;
};

AlbertModel::AlbertModel(const std::string& path, int pool_size)
    : impl_(std::make_unique<Impl>(path, pool_size)) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
AlbertModel::~AlbertModel() = default;

std::vector<float> AlbertModel::Inference(const std::vector<int>& ids,
                                          const std::vector<int>& segment_ids) {
  return impl_->Inference(ids, segment_ids);
}

}  // namespace nimra
}  // namespace zelvar
