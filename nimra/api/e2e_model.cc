/*
 * Implements E2EModel as a thin layer over the single_interpreter helpers, with one interpreter
 * per object and a graph that copies share. Loading constructors create an Impl that owns its
 * graph, while the copy constructor creates one that only borrows it. Names are stored as given
 * and looked up when a method uses them, so a wrong one surfaces at that call. State lives in the
 * interpreter and carries from one Inference to the next until Reset.
 */
#include "nimra/api/e2e_model.h"

#include <utility>

#include "nimra/api/single_interpreter.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/tensor.h"

namespace zelvar {
namespace nimra {

namespace si = single_interpreter;

// Pairs an interpreter with the graph it runs on and remembers whether this object must release
// that graph. Copying is deleted because two owners would release the same graph twice.
class E2EModel::Impl {
 public:
  Impl(Graph* graph, const std::string& input_name,
       const std::string& output_name, bool owns_graph)
      : graph_(graph),
        input_name_(input_name),
        output_name_(output_name),
        owns_graph_(owns_graph) {
    // Assigned in the body because interpreter_ is declared before graph_ and owns_graph_, and an
    // initializer for it would run before those two are set.
    interpreter_ = si::StartInterpreter(graph_, owns_graph_);
  }
  ~Impl() { si::Release(&interpreter_, graph_, owns_graph_); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::unique_ptr<Interpreter> interpreter_;
  Graph* graph_;
  std::string input_name_;
  std::string output_name_;
  bool owns_graph_;
};

E2EModel::E2EModel(const std::string& path, const std::string& input_name,
                   const std::string& output_name)
    : impl_(std::make_unique<Impl>(si::LoadGraph(path), input_name,
                                   output_name, true)) {}

E2EModel::E2EModel(const char* path, const char* input_name,
                   const char* output_name)
    : E2EModel(si::NonNullString(path, "model path"),
               si::NonNullString(input_name, "input name"),
               si::NonNullString(output_name, "output name")) {}

E2EModel::E2EModel(std::istream& in, const std::string& input_name,
                   const std::string& output_name)
    : impl_(std::make_unique<Impl>(si::LoadGraph(in), input_name, output_name,
                                   true)) {}

// Takes the graph pointer and not the source object, so a copy of a copy depends on the model that
// loaded the graph, not on the copy in between. As no move constructor is declared, constructing
// from a temporary or a std::move also ends up here or in a plain elision, never in a transfer of
// ownership.
E2EModel::E2EModel(const E2EModel& other)
    : impl_(std::make_unique<Impl>(other.impl_->graph_,
                                   other.impl_->input_name_,
                                   other.impl_->output_name_, false)) {}

E2EModel& E2EModel::operator=(E2EModel&& other) {
  // Ownership travels with the Impl: after a = std::move(b), b owns the graph a had loaded, and
  // copies made from a now need b to stay alive.
  if (this != &other) std::swap(impl_, other.impl_);
  return *this;
}

E2EModel::~E2EModel() = default;

std::vector<int> E2EModel::GetInputDims() const {
  // Asks the graph and not the interpreter, which makes this the declared shape, whereas
  // GetOutputDims below reads the live tensor.
  return si::PlaceholderDims(*impl_->graph_, impl_->input_name_);
}

std::vector<int> E2EModel::GetOutputDims() const {
  return si::TensorDims(impl_->interpreter_.get(), impl_->output_name_);
}

TensorInfo E2EModel::GetTensorInfo(const std::string& edge) const {
  TensorInfo info;
  si::TensorTypeAndCount(impl_->interpreter_.get(), edge, &info.dtype,
                         &info.num_elements);
  return info;
}

std::vector<float> E2EModel::Inference(const std::vector<float>& input) {
  // Goes through the helper because the vector knows its size, so too few values are refused. The
  // pointer form below has no size to check.
  si::FillTensor(impl_->interpreter_.get(), impl_->input_name_, input);
  impl_->interpreter_->Run();
  return si::ReadTensor(impl_->interpreter_.get(), impl_->output_name_);
}

void E2EModel::Inference(const float* input, float* output) {
  Interpreter* interpreter = impl_->interpreter_.get();
  interpreter->GetTensor(impl_->input_name_)->CopyFrom(input, 0);
  interpreter->Run();
  interpreter->GetTensor(impl_->output_name_)->CopyTo(output, 0);
}

float* E2EModel::GetInputDataPointer() {
  return si::TensorData(impl_->interpreter_.get(), impl_->input_name_);
}

const float* E2EModel::Inference() {
  impl_->interpreter_->Run();
  // Returns the tensor's own storage, so the next run overwrites what the caller sees.
  return si::TensorData(impl_->interpreter_.get(), impl_->output_name_);
}

void E2EModel::Reset() { impl_->interpreter_->Reset(); }

const void* E2EModel::GetConstData(const std::string& name) const {
  // The pointer leads into the shared graph, so copies return the same address and it stays valid
  // only as long as the graph's owner.
  return si::ConstData(*impl_->graph_, name);
}

ConstInfo E2EModel::GetConstInfo(const std::string& name) const {
  ConstInfo info;
  si::ConstTypeAndCount(*impl_->graph_, impl_->interpreter_.get(), name,
                        &info.dtype, &info.num_elements);
  return info;
}

}  // namespace nimra
}  // namespace zelvar
