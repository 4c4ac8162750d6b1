#include "nimra/api/solid_model.h"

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
namespace {

// Calls change only tensor contents, so a returned interpreter stays as it
// is: its recurrent state carries on into its next call.
void KeepState(Interpreter*) {}

}  // namespace

struct SolidModel::Impl {
  template <typename Source>
  Impl(Source& source, const std::string& input, const std::string& output,
       int pool_size)
      : session(source, pool_size),
        input_name(DefaultEdgeName(input)),
        output_name(DefaultEdgeName(output)),
        input_node(input) {
    // Every handle is held until all are taken, so each take yields another
    // interpreter; they go back in the order taken.
    std::vector<std::shared_ptr<Interpreter>> all;
    for (int i = 0; i < session.pool_size(); ++i) {
      all.push_back(session.pool()->Pop(KeepState));
      all.back()->Prepare();
      all.back()->Reset();
    }
    for (std::shared_ptr<Interpreter>& interpreter : all) interpreter.reset();
  }

  // Pops an interpreter, lets `copy_in` fill the input tensor, runs and
  // returns what `copy_out` makes of the output tensor.
  template <typename CopyIn, typename CopyOut>
  auto Run(CopyIn copy_in, CopyOut copy_out) {
    std::shared_ptr<Interpreter> interpreter = session.pool()->Pop(KeepState);
    copy_in(interpreter->GetTensor(input_name));
    interpreter->Run();
    return copy_out(*interpreter->GetTensor(output_name));
  }

  ModelSession session;
  const std::string input_name;   // edge names
  const std::string output_name;
  const std::string input_node;
};

SolidModel::SolidModel(const std::string& path, const std::string& input_name,
                       const std::string& output_name, int pool_size)
    : impl_(std::make_unique<Impl>(path, input_name, output_name, pool_size)) {
}

SolidModel::SolidModel(std::istream& in, const std::string& input_name,
                       const std::string& output_name, int pool_size)
    : impl_(std::make_unique<Impl>(in, input_name, output_name, pool_size)) {}

SolidModel::~SolidModel() = default;

void SolidModel::Inference(const float* input, float* output) {
  impl_->Run([input](Tensor* in) { in->CopyFrom(input, 0); },
             [output](const Tensor& out) {
               out.CopyTo(output, 0);
               return 0;
             });
}

std::vector<float> SolidModel::Inference(const std::vector<float>& input) {
  const std::string& name = impl_->input_node;
  return impl_->Run(
      [&input, &name](Tensor* in) { CopyFloatsIn(name, input, in); },
      [](const Tensor& out) { return TensorBytesAsFloats(out); });
}

std::vector<int> SolidModel::GetInputDims() const {
  const Node* node = impl_->session.graph()->FindNode(impl_->input_node);
  NIMRA_CHECK(node->type() == OpType::kPlaceholder)
      << "Input " << impl_->input_node << " is no placeholder.";
  return static_cast<const ops::Placeholder*>(node)->dims();
}

std::vector<int> SolidModel::GetOutputDims() const {
  std::shared_ptr<Interpreter> interpreter =
      impl_->session.pool()->Pop(KeepState);
  return interpreter->GetTensor(impl_->output_name)->dims();
}

}  // namespace nimra
}  // namespace zelvar
