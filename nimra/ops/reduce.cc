/*
 * Registers the ReduceSum operator at start-up and sums a float tensor along one axis. Prepare
 * checks the input and allocates the output; Eval then folds the axes before and after the reduced
 * one into two counts and passes them with raw pointers to the kernel. The axis is kept as given,
 * possibly negative, and resolved against the rank in both steps, so Eval relies on Prepare having
 * accepted it.
 */
#include "nimra/ops/reduce.h"

#include <cereal/archives/binary.hpp>
#include <cstdint>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kReduceRegistered =
    RegisterOp(OpType::kReduceSum, 1, &LoadOp<ReduceSum>);

int NormalizedAxis(int axis, int rank) { return axis < 0 ? axis + rank : axis; }

// An empty range gives 1, so reducing the first or last axis needs no special case. For dims {2,
// 3, 4} and axis 1 the kernel gets outer 2, n 3 and inner 4.
int AxesProduct(const std::vector<int>& dims, int from, int to) {
  int product = 1;
  for (int i = from; i < to; ++i) product *= dims[i];
  return product;
}

}  // namespace

void ReduceSumImpl(int outer, int n, int inner, float* x, float* y) {
  const size_t block = static_cast<size_t>(n) * inner;
  if (n == 0) {
    // A sum over no slices is 0; there is no slice 0 to copy.
    for (size_t i = 0; i < static_cast<size_t>(outer) * inner; ++i) y[i] = 0;
    return;
  }
  for (int k = 0; k < outer; ++k) {
    const float* xk = x + k * block;
    float* yk = y + static_cast<size_t>(k) * inner;
    // Slice 0 seeds the total, which is why an n of 0 has to return earlier. Rows {1, 2, 3} and
    // {10, 20, 30} summed over axis 0 start as {1, 2, 3} and end as {11, 22, 33}.
    utils::MemCopy(yk, xk, sizeof(float) * inner);
    for (int l = 1; l < n; ++l) {
      VectorAddVector<float, void>(inner, xk + static_cast<size_t>(l) * inner,
                                   yk, yk, false);
    }
  }
}

template <ReduceKernel kKernel>
Reduce<kKernel>::Reduce(const std::string& name, Edge* x, int axis)
    : Node(name), x_(this), y_(this, 0), axis_(axis) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

template <ReduceKernel kKernel>
Reduce<kKernel>::Reduce(cereal::BinaryInputArchive& archive,
                        const std::string& name,
                        const std::vector<Edge*>& inputs)
    : Reduce(name, inputs[0], 0) {
  // The axis 0 given to the build constructor only holds the place until the stored one is read.
  int32_t axis;
  archive(axis);
  axis_ = axis;
}

template <ReduceKernel kKernel>
int Reduce<kKernel>::type() const {
  return OpType::kReduceSum;
}

template <ReduceKernel kKernel>
const char* Reduce<kKernel>::type_name() const {
  return kOpTypeNames[OpType::kReduceSum];
}

template <ReduceKernel kKernel>
void Reduce<kKernel>::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  // For rank 2, -1 becomes 1 and -2 becomes 0, while -3 becomes -1 and is refused below.
  const int a = NormalizedAxis(axis_, x->ndims());
  NIMRA_CHECK(a < x->ndims());
  // An axis below -rank stays negative.
  NIMRA_CHECK(a >= 0);
  std::vector<int> dims = x->dims();
  dims[a] = 1;
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

template <ReduceKernel kKernel>
void Reduce<kKernel>::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int a = NormalizedAxis(axis_, x->ndims());
  kKernel(AxesProduct(x->dims(), 0, a), x->dim(a),
          AxesProduct(x->dims(), a + 1, x->ndims()), x->data<float>(),
          y->data<float>());
}

template <ReduceKernel kKernel>
int Reduce<kKernel>::Cost(Context* context) {
  return context->GetTensor(x_.edge())->NumElements();
}

template <ReduceKernel kKernel>
void Reduce<kKernel>::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(static_cast<int32_t>(axis_));
}

template <ReduceKernel kKernel>
std::string Reduce<kKernel>::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_);
}

// The member definitions are in this source, so other sources link against this instance. Another
// kernel would need its own line here, and its own id, since type() returns kReduceSum whatever
// the kernel.
template class Reduce<&ReduceSumImpl>;

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
