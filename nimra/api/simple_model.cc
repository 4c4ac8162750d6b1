#include "nimra/api/simple_model.h"

#include <vector>

#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/placeholder.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

struct SimpleModel::Impl {
  template <typename Source>
  Impl(Source& source, const std::string& input, const std::string& output,
       int pool_size)
      : session(source, pool_size),
        input_name(input),
        output_name(output),
        input_edge(DefaultEdgeName(input)),
        output_edge(DefaultEdgeName(output)) {
    // Every handle is held until all are taken, so each take yields another
    // interpreter; they go back unchanged, in the order taken.
    std::vector<std::shared_ptr<Interpreter>> all;
    for (int i = 0; i < session.pool_size(); ++i) {
      all.push_back(session.pool()->Pop());
      all.back()->Prepare();
      all.back()->Reset();
    }
    for (std::shared_ptr<Interpreter>& interpreter : all) interpreter.reset();
  }

  // Pops an interpreter, re-plans it when its input dims differ from the
  // call's, lets `copy_in` fill the input tensor, runs and returns what
  // `copy_out` makes of the output tensor.
  template <typename CopyIn, typename CopyOut>
  auto Run(const std::vector<int>& dims, CopyIn copy_in, CopyOut copy_out) {
    std::shared_ptr<Interpreter> interpreter = session.pool()->Pop();
    Tensor* in = interpreter->GetTensor(input_edge);
    if (in->dims() != dims) {
      in->Resize(dims);
      interpreter->Prepare();
      interpreter->Reset();
    }
    copy_in(in);
    interpreter->Run();
    return copy_out(*interpreter->GetTensor(output_edge));
  }

  ModelSession session;
  const std::string input_name;  // node names
  const std::string output_name;
  const std::string input_edge;  // their first outputs
  const std::string output_edge;
};

SimpleModel::SimpleModel(const std::string& path, const std::string& input_name,
                         const std::string& output_name, int pool_size)
    : impl_(std::make_unique<Impl>(path, input_name, output_name, pool_size)) {}

SimpleModel::SimpleModel(std::istream& in, const std::string& input_name,
                         const std::string& output_name, int pool_size)
    : impl_(std::make_unique<Impl>(in, input_name, output_name, pool_size)) {}

SimpleModel::~SimpleModel() = default;

std::vector<int> SimpleModel::GetInputDims() const {
  const Node* node = impl_->session.graph()->FindNode(impl_->input_name);
  NIMRA_CHECK(node->type() == OpType::kPlaceholder)
      << "Input " << impl_->input_name << " is a " << node->type_name()
      << " node, not a placeholder.";
  return static_cast<const ops::Placeholder*>(node)->dims();
}

std::vector<int> SimpleModel::GetOutputDims() const {
  std::shared_ptr<Interpreter> interpreter = impl_->session.pool()->Pop();
  return interpreter->GetTensor(impl_->output_edge)->dims();
}

std::vector<float> SimpleModel::Inference(const std::vector<int>& dims,
                                          const std::vector<float>& input) {
  const std::string& name = impl_->input_name;
  return impl_->Run(
      dims, [&input, &name](Tensor* in) { CopyFloatsIn(name, input, in); },
      [](const Tensor& out) { return TensorBytesAsFloats(out); });
}

const float* SimpleModel::Inference(const std::vector<int>& dims,
                                    const float* input) {
  // The interpreter is back in the pool once the call returns, and another
  // thread's call may overwrite its output at any time: the caller gets a
  // copy that only its own thread replaces.
  thread_local std::vector<float> output;
  output = impl_->Run(
      dims, [input](Tensor* in) { in->CopyFrom(input, 0); },
      [](const Tensor& out) { return TensorBytesAsFloats(out); });
  return output.data();
}

void SimpleModel::Inference(const std::vector<int>& dims, float* input,
                            float* output) {
  impl_->Run(
      dims, [input](Tensor* in) { in->CopyFrom(input, 0); },
      [output](const Tensor& out) {
        out.CopyTo(output, 0);
        return 0;
      });
}

}  // namespace nimra
}  // namespace zelvar
