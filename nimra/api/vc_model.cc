/*
 * Splits the graph into two node lists and runs the encoder list on a stream's first step, then
 * the decoder list once per step. The Inference forms all end in Impl::Step, which keeps its
 * position in the VCState and its tensors in the interpreter that state holds. Encoder rows,
 * recurrent state and the previous frame stay in that interpreter between steps, so the steps of
 * one stream must run one after another.
 */
#include "nimra/api/vc_model.h"

#include <functional>

#include "nimra/api/recurrent_node.h"
#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/dropout.h"
#include "nimra/ops/rnn.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

const char kInputPpgs[] = "input_ppgs";
const char kSpeakerDegree[] = "spk_degree";
const char kVcEncoderOutput[] = "encoder_output";
const char kEncoderRnn[] = "cbhg/bgru/bgru";
const char kDecoderInput[] = "decoder_input";
const char kPrevDecoderOutput[] = "prev_decoder_output";
const char kVcDecoderOutput[] = "decoder_output";
const char kDecoderRnn[] = "decoder/lstm_0/lstm";
const char kVcOutput[] = "output";

// The dropout nodes seeded at the start of every stream; a name the graph
// does not have as a dropout is skipped.
const std::vector<std::string>& SeededDropouts() {
  static const std::vector<std::string> names = {"decoder/prenet/dropout_1"};
  return names;
}

}  // namespace

uint64_t VCStreamSeed(const std::vector<float>& ppgs) {
  const uint64_t n = ppgs.size();
  uint64_t seed = n;
  // Integer division sets the sample count: 31 values give stride 1 and 31 samples, 32 give stride
  // 2 and 16, 47 give stride 2 and 24. An empty vector skips the loop and returns 0.
  const uint64_t stride = n > 16 ? n / 16 : 1;
  for (uint64_t k = 0; k < n; k += stride) {
    const float v = ppgs[k];
    // Both zeros compare equal to 0.0f and so contribute the same 0.
    const uint64_t h = v == 0.0f ? 0 : std::hash<float>()(v);
    seed ^= h + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  }
  return seed;
}

struct VCModel::Impl {
  Impl(const std::string& path, int pool_size)
      : session(path, pool_size),
        encoder_nodes_(
            session.graph()->GetNodesBetween({kInputPpgs}, {kVcEncoderOutput})),
        decoder_nodes_(session.graph()->GetNodesBetween(
            {kSpeakerDegree, kPrevDecoderOutput, kDecoderInput}, {kVcOutput})) {}

  // Sizes the interpreter for the utterance, clears everything an earlier
  // stream left in it and runs the encoder over all frames.
  void RunEncoder(Interpreter* interpreter, const std::vector<float>& ppgs,
                  int frames) const {
    Tensor* input = NodeTensor(*interpreter, kInputPpgs);
    Tensor* degree = NodeTensor(*interpreter, kSpeakerDegree);
    // The order matters: the new length has to be set before Prepare, and the inputs are written
    // after Reset so that it cannot clear them. The copy takes the tensor's size, so values past
    // the last whole frame are not fed.
    input->SetDim(1, frames);
    interpreter->Prepare();
    interpreter->Reset();
    const float one = 1.0f;
    degree->CopyFrom(&one, 0);
    input->CopyFrom(ppgs.data(), 0);
    GetRecurrentNode(*interpreter, kEncoderRnn)
        ->ResetState(interpreter->context());
    interpreter->Run(encoder_nodes_);
  }

  // The decoder's start: no previous output, a zero state and the stream's
  // dropout noise.
  static void StartDecoder(Interpreter* interpreter, ops::RNN* rnn,
                           Tensor* prev, const std::vector<float>& ppgs) {
    prev->SetZero();
    rnn->ResetState(interpreter->context());
    // The seed covers the full vector, including trailing values that make no whole frame.
    const uint64_t seed = VCStreamSeed(ppgs);
    for (const std::string& name : SeededDropouts()) {
      const ops::Dropout* dropout = interpreter->GetDropout(name);
      if (dropout != nullptr) dropout->SetSeed(interpreter->context(), seed);
    }
  }

  bool Step(VCState* state, const std::vector<float>& ppgs,
            std::vector<float>* out) const {
    const int frames = static_cast<int>(ppgs.size() / kPpgDim);
    NIMRA_CHECK(state->frames < 0 || frames == state->frames)
        << "The PPG vector holds " << frames << " frames; the stream began "
        << "with " << state->frames << ".";
    // Stored even when the call decodes nothing, so a stream that began with fewer than 384 values
    // is held to 0 frames from then on.
    state->frames = frames;
    if (state->finished || frames == 0) {
      state->finished = true;
      return false;
    }
    // Kept for the whole call, whatever the caller does with the state.
    const std::shared_ptr<Interpreter> interpreter = state->interpreter;
    const int step = state->step;
    if (step == 0) RunEncoder(interpreter.get(), ppgs, frames);
    Tensor* encoder_output = NodeTensor(*interpreter, kVcEncoderOutput);
    Tensor* decoder_input = NodeTensor(*interpreter, kDecoderInput);
    Tensor* prev = NodeTensor(*interpreter, kPrevDecoderOutput);
    Tensor* decoder_output = NodeTensor(*interpreter, kVcDecoderOutput);
    Tensor* output = NodeTensor(*interpreter, kVcOutput);
    ops::RNN* rnn = GetRecurrentNode(*interpreter, kDecoderRnn);
    // Has to come after RunEncoder, whose Reset clears the interpreter, and before the first
    // decoder run.
    if (step == 0) StartDecoder(interpreter.get(), rnn, prev, ppgs);
    // The offset is in bytes and picks row number step of the encoder output. With rows of 6
    // floats, step 2 starts at byte 48.
    decoder_input->CopyFrom(*encoder_output, step * decoder_input->NumBytes());
    interpreter->Run(decoder_nodes_);
    const float* values = output->data<float>();
    out->insert(out->end(), values, values + output->NumElements());
    // The last frame leaves before the carry, so step stays at the last index: with 3 frames it
    // ends at 2.
    if (frames <= step + 1) {
      state->finished = true;
      return false;
    }
    // Both copies prepare the next decoder run and must follow this one. What is fed back is
    // "decoder_output", not the "output" values handed to the caller.
    rnn->CarryState(interpreter->context());
    prev->CopyFrom(*decoder_output, 0);
    state->step = step + 1;
    return true;
  }

  // Declared first because the node lists below are initialized from its graph.
  ModelSession session;
  const std::vector<Node*> encoder_nodes_;
  const std::vector<Node*> decoder_nodes_;
};

VCModel::VCModel(const std::string& path, int pool_size)
    : impl_(std::make_unique<Impl>(path, pool_size)) {}

VCModel::~VCModel() = default;

std::shared_ptr<VCState> VCModel::CreateVCState() const {
  auto state = std::make_shared<VCState>();
  state->interpreter = impl_->session.pool()->Pop();
  return state;
}

bool VCModel::Inference(std::shared_ptr<VCState> state,
                        const std::vector<float>& ppgs,
                        std::vector<float>* out) {
  return impl_->Step(state.get(), ppgs, out);
}

// Takes an interpreter of its own from the pool, so a thread that already holds the pool's last
// one in a VCState would wait here without end.
void VCModel::Inference(const std::vector<float>& ppgs,
                        std::vector<float>* out) {
  std::shared_ptr<VCState> state = CreateVCState();
  while (impl_->Step(state.get(), ppgs, out)) {
  }
}

std::vector<float> VCModel::Inference(const std::vector<float>& ppgs) {
  std::vector<float> out;
  Inference(ppgs, &out);
  return out;
}

}  // namespace nimra
}  // namespace zelvar
