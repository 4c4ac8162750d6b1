/*
 * Gives five activations a single node class template whose parameter is the kernel function
 * itself. Prepare checks the input tensor and declares an output of the same dims; Eval then
 * fetches both tensors and hands the kernel the row count, the row length and the approximate
 * flag. Loading a saved node goes through the registrations below, which tie an operator id to a
 * loader.
 */
#include "nimra/ops/activation.h"

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The operator id of each kernel's instance.
template <ActivationKernel kKernel>
constexpr int kActivationOpType =
    kKernel == &LogSoftmaxImpl ? OpType::kLogSoftmax
    : kKernel == &ReluImpl     ? OpType::kRelu
    : kKernel == &SigmoidImpl  ? OpType::kSigmoid
    : kKernel == &SoftmaxImpl  ? OpType::kSoftmax
                               : OpType::kTanh;

// Evaluated during static initialization for its side effect; the value itself is not read. The
// chain stops at the first registration that returns false, and the later ones are then skipped.
[[maybe_unused]] const bool kActivationRegistered =
    RegisterOp(OpType::kLogSoftmax, 1, &LoadOp<LogSoftmax>) &&
    RegisterOp(OpType::kRelu, 1, &LoadOp<Relu>) &&
    RegisterOp(OpType::kSigmoid, 1, &LoadOp<Sigmoid>) &&
    RegisterOp(OpType::kSoftmax, 1, &LoadOp<Softmax>) &&
    RegisterOp(OpType::kTanh, 1, &LoadOp<Tanh>);

}  // namespace

void LogSoftmaxImpl(int rows, int cols, const float* x, float* y, bool) {
  for (int r = 0; r < rows; ++r) {
    // The row index is widened to size_t before the multiplication, so the offset is not computed
    // in int. With cols = 3, row 2 starts at element 6.
    VectorLogSoftmax(cols, x + static_cast<size_t>(r) * cols,
                     y + static_cast<size_t>(r) * cols);
  }
}

void SoftmaxImpl(int rows, int cols, const float* x, float* y, bool) {
  for (int r = 0; r < rows; ++r) {
    VectorSoftmax(cols, x + static_cast<size_t>(r) * cols,
                  y + static_cast<size_t>(r) * cols);
  }
}

void ReluImpl(int rows, int cols, const float* x, float* y, bool) {
  // A leaky ReLU with slope 0: a negative value times 0.0f gives -0. No element depends on
  // another, so a 2 x 3 tensor goes down as one run of 6.
  VectorLeakyRelu(rows * cols, x, y, 0.0f);
}

void SigmoidImpl(int rows, int cols, const float* x, float* y,
                 bool approximate) {
  VectorSigmoid(rows * cols, x, y, approximate);
}

void TanhImpl(int rows, int cols, const float* x, float* y, bool approximate) {
  VectorTanh(rows * cols, x, y, approximate);
}

void DeclareActivationOutput(Context* context, const Tensor& x, Edge* y) {
  Tensor* out = context->AllocateTensor(y, x.is_const(), x.dtype(), x.dims(),
                                        MemoryType::kShared, false);
  SetEmptyAxes(out, x.dims());
}

void GetActivationTensors(Context* context, const EdgeRef& x_ref,
                          const Edge* y_edge, const Tensor** x, Tensor** y) {
  *x = context->GetTensor(x_ref.edge());
  *y = context->GetTensor(y_edge);
  // Repeated on every Eval, before the kernel writes, so that an in-place output follows the
  // input's current buffer.
  if ((*y)->memory_type() == MemoryType::kExternal) {
    (*y)->set_data((*x)->raw_data());
  }
}

template <ActivationKernel kKernel>
Activation<kKernel>::Activation(const std::string& name, Edge* x)
    : Node(name), x_(this), y_(this, 0), approximate_(false) {
  x_.Reset(x);
  // Both lists hold addresses of this object's own members, so they are valid only while the node
  // stays where it was built.
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

// Delegates to the constructor above, so approximate_ is false after loading. The list must hold
// at least one edge, since element 0 is taken directly.
template <ActivationKernel kKernel>
Activation<kKernel>::Activation(cereal::BinaryInputArchive&,
                                const std::string& name,
                                const std::vector<Edge*>& inputs)
    : Activation(name, inputs[0]) {}

template <ActivationKernel kKernel>
int Activation<kKernel>::type() const {
  // A kernel without its own branch in kActivationOpType would report kTanh, so a new one has to
  // be added there.
  return kActivationOpType<kKernel>;
}

template <ActivationKernel kKernel>
const char* Activation<kKernel>::type_name() const {
  return kOpTypeNames[kActivationOpType<kKernel>];
}

template <ActivationKernel kKernel>
void Activation<kKernel>::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() > 0);
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  DeclareActivationOutput(context, *x, &y_);
}

template <ActivationKernel kKernel>
void Activation<kKernel>::Eval(Context* context) const {
  const Tensor* x;
  Tensor* y;
  GetActivationTensors(context, x_, &y_, &x, &y);
  // The shape is taken from the output, which Prepare gave the input's dims: {2, 2, 3} becomes 4
  // rows of 3.
  kKernel(y->NumRows(), y->last_dim(), x->data<float>(), y->data<float>(),
          approximate_);
}

template <ActivationKernel kKernel>
std::string Activation<kKernel>::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_);
}

// The member bodies live in this source file, so other translation units link against these
// instantiations. A new kernel needs a line here too.
template class Activation<&LogSoftmaxImpl>;
template class Activation<&ReluImpl>;
template class Activation<&SigmoidImpl>;
template class Activation<&SoftmaxImpl>;
template class Activation<&TanhImpl>;

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
