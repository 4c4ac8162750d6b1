/*
 * Cuts one graph by node name into four runs of nodes and drives them for each stream. Three runs
 * make up the frame network, so that a convolution's output can be overwritten with zeros before
 * the next run reads it; the fourth is the sample network. The node lists are built once and
 * shared by the streams, while what a stream carries from call to call sits in its own interpreter
 * and frame count. The first frame prepares that interpreter, so it has to come before any sample.
 */
#include "nimra/api/lpcnet_model.h"

#include <utility>

#include "nimra/api/recurrent_node.h"
#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/rnn.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

// Names the loaded graph has to use: the node lists are cut at them and Start finds the stream's
// tensors by them.
const char kConv1Output[] = "encoder/feature_conv1/tanh";
const char kConv2Input[] = "encoder/feature_conv2/seq2col";
const char kConv2Output[] = "encoder/feature_conv2/tanh";
const char kFrameDense[] = "encoder/feature_dense1/dense";
const char kEncoderOutput[] = "encoder/output";
const char kCondition[] = "encoder/condition";
const char kDecoderOutput[] = "decoder/output";
// Reset in this order at a stream's first frame.
const char* const kRecurrentNodes[] = {"decoder/gru_a/simple_gru_cell",
                                       "decoder/gru_b/gru"};

// The state's tensors by node name, in the order of its fields.
const std::pair<const char*, Tensor * LPCNetState::*> kStateTensors[] = {
    {"feat", &LPCNetState::feat},
    {"pitch", &LPCNetState::pitch},
    {kConv1Output, &LPCNetState::conv1_output},
    {kConv2Output, &LPCNetState::conv2_output},
    {kEncoderOutput, &LPCNetState::encoder_output},
    {"sig", &LPCNetState::sig},
    {"pred", &LPCNetState::pred},
    {"exc", &LPCNetState::exc},
    {kDecoderOutput, &LPCNetState::decoder_output},
};

// The approximate switch of every node kind that has one here; sigmoid
// activations keep their exact kernel.
void SetApproximate(Node* node) {
  // The type tag is what justifies each static_cast, so a new case must name the class that
  // belongs to its tag.
  switch (node->type()) {
    case OpType::kGRU:
    case OpType::kSimpleGRUCell:
      static_cast<ops::RNN*>(node)->approximate_ = true;
      break;
    case OpType::kTanh:
      static_cast<ops::Tanh*>(node)->set_approximate(true);
      break;
    default:
      break;
  }
}

}  // namespace

struct LPCNetModel::Impl {
  Impl(const std::string& path, int pool_size, bool approximate)
      : session(path, pool_size),
        conv1_nodes_(Between({}, {kConv1Output})),
        conv2_nodes_(Between({kConv2Input}, {kConv2Output})),
        frame_output_nodes_(
            Between({kFrameDense}, {kEncoderOutput, kCondition})),
        sample_nodes_(
            Between({"sig", "pred", "exc", "gru_a_state"}, {kDecoderOutput})),
        approximate_(approximate) {
    // Changes the shared graph's nodes, so the choice holds for all streams; it is made here,
    // before a stream can exist.
    if (approximate_) {
      for (Node* node : session.graph()->order()) SetApproximate(node);
    }
  }

  std::vector<Node*> Between(const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs) {
    return session.graph()->GetNodesBetween(inputs, outputs);
  }

  // Sets a stream's interpreter up for its first frame: shapes, a fresh
  // arena with all state zeroed, both recurrent layers at zero, the
  // tensors cached.
  static void Start(LPCNetState* state) {
    Interpreter* interpreter = state->interpreter.get();
    interpreter->Prepare();
    // An interpreter goes back to the pool as its last stream left it, so without this and the
    // loop below a new stream would continue from old state.
    interpreter->Reset();
    for (const char* name : kRecurrentNodes) {
      GetRecurrentNode(*interpreter, name)->ResetState(interpreter->context());
    }
    for (const auto& entry : kStateTensors) {
      state->*entry.second =
          interpreter->GetTensor(DefaultEdgeName(entry.first));
    }
    state->prepared = true;
  }

  std::vector<float> RunFrameNetwork(LPCNetState* state,
                                     const std::vector<float>& feat,
                                     int pitch) {
    if (state->frame_count == 0) Start(state);
    // Read after Start, because the tensor pointer is null until then. With a [1, 4] feat tensor,
    // 3 values fail the check, while 6 pass and the last two are ignored.
    const int needed = state->feat->NumElements();
    NIMRA_CHECK(feat.size() >= static_cast<size_t>(needed))
        << "The feature vector holds " << feat.size()
        << " values; the feat tensor reads " << needed << ".";
    // Read in place for this call only; the graph never writes its inputs.
    state->feat->set_data(const_cast<float*>(feat.data()));
    // The address of a parameter, valid only until return, so each call binds it anew before
    // running any node.
    state->pitch->set_data(&pitch);
    Interpreter* interpreter = state->interpreter.get();
    interpreter->Run(conv1_nodes_);
    // The convolution runs even when its output is discarded, since its splice must still take in
    // the frame. Count 0 zeroes both outputs, count 1 only the second, and from count 2 both
    // stand. Each zeroing must precede the run that reads the tensor.
    if (state->frame_count <= 0) state->conv1_output->SetZero();
    interpreter->Run(conv2_nodes_);
    if (state->frame_count <= 1) state->conv2_output->SetZero();
    interpreter->Run(frame_output_nodes_);
    ++state->frame_count;
    return TensorBytesAsFloats(*state->encoder_output);
  }

  std::vector<float> RunSampleNetwork(LPCNetState* state, int sig, int pred,
                                      int exc) {
    // Also keeps the null tensor pointers of an unstarted stream from being used below.
    NIMRA_CHECK(state->prepared)
        << "RunSampleNetwork should only be called after RunFrameNetwork";
    state->sig->set_data(&sig);
    state->pred->set_data(&pred);
    state->exc->set_data(&exc);
    // The recurrent layers are reset only in Start, so their state runs on across samples and
    // frames, and the order of calls affects the result.
    state->interpreter->Run(sample_nodes_);
    return TensorBytesAsFloats(*state->decoder_output);
  }

  // Must stay declared above the node lists: members are initialised in declaration order, and
  // Between reads the session's graph to fill them.
  ModelSession session;
  const std::vector<Node*> conv1_nodes_;
  const std::vector<Node*> conv2_nodes_;
  const std::vector<Node*> frame_output_nodes_;
  const std::vector<Node*> sample_nodes_;
  const bool approximate_;
};

LPCNetModel::LPCNetModel(const std::string& path, int pool_size,
                         bool approximate)
    : impl_(std::make_unique<Impl>(path, pool_size, approximate)) {}

LPCNetModel::~LPCNetModel() = default;

std::shared_ptr<LPCNetState> LPCNetModel::CreateLPCNetState() const {
  auto state = std::make_shared<LPCNetState>();
  state->interpreter = impl_->session.pool()->Pop();
  return state;
}

std::vector<float> LPCNetModel::RunFrameNetwork(
    std::shared_ptr<LPCNetState> state, const std::vector<float>& feat,
    int pitch) {
  return impl_->RunFrameNetwork(state.get(), feat, pitch);
}

std::vector<float> LPCNetModel::RunSampleNetwork(
    std::shared_ptr<LPCNetState> state, int sig, int pred, int exc) {
  return impl_->RunSampleNetwork(state.get(), sig, pred, exc);
}

}  // namespace nimra
}  // namespace zelvar
