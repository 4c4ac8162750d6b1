#include "nimra/api/vr_model.h"

#include <cstdint>

#include "nimra/api/single_interpreter.h"
#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

const char kVrPrenetOutput[] = "prenet_output";
const char kVrPostnetInput[] = "postnet_input";
// The prenet outputs of the first frames only warm its state up.
constexpr int64_t kVrDroppedFrames = 14;
constexpr int kVrPostnetFrameAxis = 2;

}  // namespace

struct VRModel::Impl {
  template <typename Source>
  Impl(Source& source, const std::string& input, const std::string& output,
       int pool_size)
      : session(source, pool_size),
        input_name(input),
        output_name(output),
        prenet_nodes(
            session.graph()->GetNodesBetween({input}, {kVrPrenetOutput})),
        postnet_nodes(
            session.graph()->GetNodesBetween({kVrPostnetInput}, {output})) {}

  const std::vector<int>& InputDims() {
    return single_interpreter::PlaceholderDims(*session.graph(), input_name);
  }

  // D, the values of one frame; an input placeholder that holds more (or
  // nothing) ends the process.
  int64_t FrameSize() {
    const std::vector<int>& dims = InputDims();
    int64_t values = 1;
    for (int d : dims) values *= d;
    NIMRA_CHECK(!dims.empty() && dims.back() >= 1 && values == dims.back())
        << "Input " << input_name << " holds " << values
        << " values, not one frame of " << (dims.empty() ? 0 : dims.back())
        << ".";
    return dims.back();
  }

  // Runs the utterance on an interpreter of the pool and hands its output
  // tensor to `take`, which is not called when no frame is left for the
  // postnet (then no interpreter is taken).
  template <typename Take>
  void Run(const std::vector<float>& input, Take take) {
    const int64_t frame_size = FrameSize();
    const int64_t frames = static_cast<int64_t>(input.size()) / frame_size;
    if (frames <= kVrDroppedFrames) return;
    std::shared_ptr<Interpreter> interpreter = session.pool()->Pop();
    Tensor* in = interpreter->GetTensor(input_name);
    Tensor* postnet_in = interpreter->GetTensor(kVrPostnetInput);
    NIMRA_CHECK(postnet_in->ndims() > kVrPostnetFrameAxis)
        << "Input " << kVrPostnetInput << " has " << postnet_in->ndims()
        << " dims, no frame axis " << kVrPostnetFrameAxis << ".";
    postnet_in->SetDim(kVrPostnetFrameAxis,
                       static_cast<int>(frames - kVrDroppedFrames));
    interpreter->Prepare();
    interpreter->Reset();
    const Tensor* prenet_out = interpreter->GetTensor(kVrPrenetOutput);
    std::vector<float> collected;
    for (int64_t i = 0; i < frames; ++i) {
      in->CopyFrom(input.data() + i * frame_size, 0);
      interpreter->Run(prenet_nodes);
      if (i < kVrDroppedFrames) continue;
      const size_t count = prenet_out->NumBytes() / sizeof(float);
      if (i == kVrDroppedFrames) {
        collected.reserve(count * (frames - kVrDroppedFrames));
      }
      // Read after each run: an operator may point its output elsewhere.
      const float* values = prenet_out->data<float>();
      collected.insert(collected.end(), values, values + count);
    }
    CopyFloatsIn(kVrPostnetInput, collected, postnet_in);
    interpreter->Run(postnet_nodes);
    take(*interpreter->GetTensor(output_name));
  }

  ModelSession session;
  const std::string input_name;
  const std::string output_name;
  const std::vector<Node*> prenet_nodes;   // owned by the graph
  const std::vector<Node*> postnet_nodes;  // owned by the graph
};

VRModel::VRModel(const std::string& path, const std::string& input_name,
                 const std::string& output_name, int pool_size)
    : impl_(std::make_unique<Impl>(path, input_name, output_name, pool_size)) {}

VRModel::VRModel(std::istream& in, const std::string& input_name,
                 const std::string& output_name, int pool_size)
    : impl_(std::make_unique<Impl>(in, input_name, output_name, pool_size)) {}

VRModel::~VRModel() = default;

std::vector<int> VRModel::GetInputDims() const { return impl_->InputDims(); }

std::vector<int> VRModel::GetOutputDims() const {
  std::shared_ptr<Interpreter> interpreter = impl_->session.pool()->Pop();
  // Preparing again on the shapes the interpreter holds gives the dims of
  // its last call, and the declared ones on an interpreter that never ran;
  // every call prepares anew, so nothing else depends on it.
  interpreter->Prepare();
  return interpreter->GetTensor(impl_->output_name)->dims();
}

std::vector<float> VRModel::Inference(const std::vector<float>& input) {
  std::vector<float> output;
  impl_->Run(input, [&output](const Tensor& tensor) {
    output = TensorBytesAsFloats(tensor);
  });
  return output;
}

void VRModel::Inference(std::vector<float>* input, float* output) {
  impl_->Run(*input,
             [output](const Tensor& tensor) { tensor.CopyTo(output, 0); });
}

}  // namespace nimra
}  // namespace zelvar
