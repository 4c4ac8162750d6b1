/*
 * Runs a graph with two named inputs and one named output on an interpreter that each object has
 * to itself. Impl pairs that interpreter with a raw graph pointer and a flag for who owns the
 * graph: loading sets the flag, copying shares the pointer without it. A step fills both inputs,
 * runs and reads the output, either through copies or in place. No step calls Reset, so clearing
 * the state between sequences is up to the caller.
 */
#include "nimra/api/rnnt_model.h"

#include <utility>

#include "nimra/api/single_interpreter.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/tensor.h"

namespace zelvar {
namespace nimra {

namespace si = single_interpreter;

class RNNTModel::Impl {
 public:
  Impl(Graph* graph, const std::string& decoder_input_name,
       const std::string& encoder_input_name, const std::string& output_name,
       bool owns_graph)
      : graph_(graph),
        decoder_input_name_(decoder_input_name),
        encoder_input_name_(encoder_input_name),
        output_name_(output_name),
        owns_graph_(owns_graph) {
    interpreter_ = si::StartInterpreter(graph_, owns_graph_);
  }
  ~Impl() { si::Release(&interpreter_, graph_, owns_graph_); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Tensor* tensor(const std::string& edge) {
    return interpreter_->GetTensor(edge);
  }

  std::unique_ptr<Interpreter> interpreter_;
  Graph* graph_;
  std::string decoder_input_name_;
  std::string encoder_input_name_;
  std::string output_name_;
  bool owns_graph_;
};

RNNTModel::RNNTModel(const std::string& path,
                     const std::string& decoder_input_name,
                     const std::string& encoder_input_name,
                     const std::string& output_name)
    : impl_(std::make_unique<Impl>(si::LoadGraph(path), decoder_input_name,
                                   encoder_input_name, output_name, true)) {}

RNNTModel::RNNTModel(std::istream& in, const std::string& decoder_input_name,
                     const std::string& encoder_input_name,
                     const std::string& output_name)
    : impl_(std::make_unique<Impl>(si::LoadGraph(in), decoder_input_name,
                                   encoder_input_name, output_name, true)) {}

// Starts a new interpreter over the same Graph and passes owns_graph as false, even when other is
// itself a copy. The Impl that loaded the graph must therefore outlive every copy: with A loaded,
// B copied from A and C from B, all three use A's graph.
RNNTModel::RNNTModel(const RNNTModel& other)
    : impl_(std::make_unique<Impl>(
          other.impl_->graph_, other.impl_->decoder_input_name_,
          other.impl_->encoder_input_name_, other.impl_->output_name_,
          false)) {}

// Swapping whole Impls keeps owns_graph_ together with its graph. The former Impl of this object
// lives on in other until other is destroyed or assigned again.
RNNTModel& RNNTModel::operator=(RNNTModel&& other) {
  if (this != &other) std::swap(impl_, other.impl_);
  return *this;
}

RNNTModel::~RNNTModel() = default;

// Answered from the graph, whereas GetOutputDims asks the interpreter.
std::vector<int> RNNTModel::GetDecoderInputDims() const {
  return si::PlaceholderDims(*impl_->graph_, impl_->decoder_input_name_);
}

std::vector<int> RNNTModel::GetEncoderInputDims() const {
  return si::PlaceholderDims(*impl_->graph_, impl_->encoder_input_name_);
}

std::vector<int> RNNTModel::GetOutputDims() const {
  return si::TensorDims(impl_->interpreter_.get(), impl_->output_name_);
}

TensorInfo RNNTModel::GetTensorInfo(const std::string& edge) const {
  TensorInfo info;
  si::TensorTypeAndCount(impl_->interpreter_.get(), edge, &info.dtype,
                         &info.num_elements);
  return info;
}

std::vector<float> RNNTModel::Inference(
    const std::vector<float>& decoder_input,
    const std::vector<float>& encoder_input) {
  Interpreter* interpreter = impl_->interpreter_.get();
  si::FillTensor(interpreter, impl_->decoder_input_name_, decoder_input);
  si::FillTensor(interpreter, impl_->encoder_input_name_, encoder_input);
  interpreter->Run();
  return si::ReadTensor(interpreter, impl_->output_name_);
}

// The copies get only a pointer, so buffer lengths rest on the caller: a float tensor of 8
// elements moves 32 bytes.
void RNNTModel::Inference(const float* decoder_input,
                          const float* encoder_input, float* output) {
  impl_->tensor(impl_->decoder_input_name_)->CopyFrom(decoder_input, 0);
  impl_->tensor(impl_->encoder_input_name_)->CopyFrom(encoder_input, 0);
  impl_->interpreter_->Run();
  impl_->tensor(impl_->output_name_)->CopyTo(output, 0);
}

float* RNNTModel::GetInputDataPointerFromDecoder() {
  return si::TensorData(impl_->interpreter_.get(), impl_->decoder_input_name_);
}

float* RNNTModel::GetInputDataPointerFromEncoder() {
  return si::TensorData(impl_->interpreter_.get(), impl_->encoder_input_name_);
}

// Both inputs must be in place before this call, as it copies nothing in.
const float* RNNTModel::Inference() {
  impl_->interpreter_->Run();
  return si::TensorData(impl_->interpreter_.get(), impl_->output_name_);
}

void RNNTModel::SetState(const std::string& name,
                         const std::vector<float>& values) {
  si::FillTensor(impl_->interpreter_.get(), name, values);
}

void RNNTModel::SetState(const std::string& name, const float* values) {
  impl_->tensor(name)->CopyFrom(values, 0);
}

std::vector<float> RNNTModel::GetState(const std::string& name) {
  return si::ReadTensor(impl_->interpreter_.get(), name);
}

void RNNTModel::GetState(const std::string& name, float* values) {
  impl_->tensor(name)->CopyTo(values, 0);
}

void RNNTModel::Reset() { impl_->interpreter_->Reset(); }

// Comes from the graph, not the interpreter, so a model and its copies get the same bytes, valid
// while the graph lives.
const void* RNNTModel::GetConstData(const std::string& name) const {
  return si::ConstData(*impl_->graph_, name);
}

}  // namespace nimra
}  // namespace zelvar
