/*
 * Compares two tensors element by element and writes an int32 tensor, with one class template
 * serving six comparisons over float and int. The kernels are template arguments, so an instance's
 * operator id is derived from its scalar kernel and no comparison is selected while running.
 * Prepare checks types and shapes and allocates the output; Eval relies on those checks and picks
 * the cheapest kernel for the shapes, leaving the rest to Broadcast. The definitions stay in this
 * source file, so the instances are created explicitly at its end.
 */
#include "nimra/ops/comparison.h"

#include <type_traits>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/broadcast.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The operator id of an instance: the float ids start at kEqualF32 and the
// int ones at kEqualI32, both in the order Equal, NotEqual, Greater,
// GreaterEqual, Less, LessEqual.
template <typename T, CompareVectorScalar<T> kVectorScalar>
constexpr int ComparisonOpType() {
  // The table below must stay in the order of the operator ids, as the position found is added to
  // the base: the int Greater kernel is at index 2 and gives kEqualI32 + 2. Each instance made at
  // the end of the file uses one of the six entries, which is what ends the search.
  constexpr int base =
      std::is_same<T, float>::value ? OpType::kEqualF32 : OpType::kEqualI32;
  constexpr CompareVectorScalar<T> kKernels[] = {
      &VectorEqualScalar<T, void>,   &VectorNotEqualScalar<T, void>,
      &VectorGreaterScalar<T, void>, &VectorGreaterEqualScalar<T, void>,
      &VectorLessScalar<T, void>,    &VectorLessEqualScalar<T, void>};
  int i = 0;
  while (kKernels[i] != kVectorScalar) ++i;
  return base + i;
}

// Overloads on a pointer type let Prepare map T to its data type by passing a null pointer, which
// is not read. Another T would fail to compile.
constexpr int DataTypeOf(float*) { return DataType::kFloat32; }
constexpr int DataTypeOf(int*) { return DataType::kInt32; }

// The chain stops at the first registration that returns false, leaving the later ones undone.
[[maybe_unused]] const bool kComparisonRegistered =
    RegisterOp(OpType::kEqualF32, 2, &LoadOp<EqualF32>) &&
    RegisterOp(OpType::kNotEqualF32, 2, &LoadOp<NotEqualF32>) &&
    RegisterOp(OpType::kGreaterF32, 2, &LoadOp<GreaterF32>) &&
    RegisterOp(OpType::kGreaterEqualF32, 2, &LoadOp<GreaterEqualF32>) &&
    RegisterOp(OpType::kLessF32, 2, &LoadOp<LessF32>) &&
    RegisterOp(OpType::kLessEqualF32, 2, &LoadOp<LessEqualF32>) &&
    RegisterOp(OpType::kEqualI32, 2, &LoadOp<EqualI32>) &&
    RegisterOp(OpType::kNotEqualI32, 2, &LoadOp<NotEqualI32>) &&
    RegisterOp(OpType::kGreaterI32, 2, &LoadOp<GreaterI32>) &&
    RegisterOp(OpType::kGreaterEqualI32, 2, &LoadOp<GreaterEqualI32>) &&
    RegisterOp(OpType::kLessI32, 2, &LoadOp<LessI32>) &&
    RegisterOp(OpType::kLessEqualI32, 2, &LoadOp<LessEqualI32>);

}  // namespace

// Shorthand for the out-of-class member definitions; both macros are undefined after the last one.
#define NIMRA_COMPARISON_TEMPLATE                             \
  template <typename T, CompareVectorScalar<T> kVectorScalar, \
            CompareVectorVector<T> kVectorVector,             \
            CompareMatrixVector<T> kMatrixVector>
#define NIMRA_COMPARISON_CLASS \
  Comparison<T, kVectorScalar, kVectorVector, kMatrixVector>

NIMRA_COMPARISON_TEMPLATE
NIMRA_COMPARISON_CLASS::Comparison(const std::string& name, Edge* x1, Edge* x2)
    : Node(name), x1_(this), x2_(this), y_(this, 0) {
  x1_.Reset(x1);
  x2_.Reset(x2);
  inputs_.push_back(&x1_);
  inputs_.push_back(&x2_);
  outputs_.push_back(&y_);
}

// The archive is left unread, since a comparison has no parameters besides its two inputs.
NIMRA_COMPARISON_TEMPLATE
NIMRA_COMPARISON_CLASS::Comparison(cereal::BinaryInputArchive&,
                                   const std::string& name,
                                   const std::vector<Edge*>& inputs)
    : Comparison(name, inputs[0], inputs[1]) {}

NIMRA_COMPARISON_TEMPLATE
int NIMRA_COMPARISON_CLASS::type() const {
  return ComparisonOpType<T, kVectorScalar>();
}

NIMRA_COMPARISON_TEMPLATE
const char* NIMRA_COMPARISON_CLASS::type_name() const {
  return kOpTypeNames[ComparisonOpType<T, kVectorScalar>()];
}

NIMRA_COMPARISON_TEMPLATE
void NIMRA_COMPARISON_CLASS::Prepare(Context* context) {
  const Tensor* x1 = context->GetTensor(x1_.edge());
  const Tensor* x2 = context->GetTensor(x2_.edge());
  NIMRA_CHECK(x1->dtype() == x2->dtype());
  NIMRA_CHECK(x1->dtype() == DataTypeOf(static_cast<T*>(nullptr)));
  std::vector<int> dims = x1->dims();
  // The rule is one-sided: x2 may be a single row against an x1 of higher rank, but an x1 of shape
  // [3] with an x2 of shape [2, 3] is refused.
  NIMRA_CHECK(x1->ndims() == x2->ndims() || x2->ndims() == 1);
  // Two one-axis inputs also come this way, so x1 may be stretched there; in the other branch the
  // output keeps x1's dims.
  if (x1->ndims() == x2->ndims()) {
    int bad = -1;
    dims = BroadcastDims(x1->dims(), x2->dims(), &bad);
    NIMRA_CHECK(bad < 0) << BroadcastAxisText(x1->dims(), x2->dims(), bad,
                                              ToString());
  } else {
    // x1 needs a last axis to meet the row.
    NIMRA_CHECK(x1->ndims() > 0);
    NIMRA_CHECK(x1->last_dim() == x2->dim(0) || x2->dim(0) == 1);
  }
  // The output counts as constant when both inputs are, and holds int32 for float inputs too.
  Tensor* y = context->AllocateTensor(&y_, x1->is_const() && x2->is_const(),
                                      DataType::kInt32, dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

NIMRA_COMPARISON_TEMPLATE
void NIMRA_COMPARISON_CLASS::Eval(Context* context) const {
  const Tensor* x1 = context->GetTensor(x1_.edge());
  const Tensor* x2 = context->GetTensor(x2_.edge());
  Tensor* y = context->GetTensor(&y_);
  const bool x2_is_row = x2->ndims() == 1;
  // Tested first because a single value fits any shape of x1, with no regard to rows.
  if (x2_is_row && x2->dim(0) == 1) {
    kVectorScalar(x1->NumElements(), x1->data<T>(), *x2->data_at<T>(0),
                  y->data<int32_t>());
  } else if (x2_is_row && x1->ndims() > 0 && x1->last_dim() == x2->dim(0)) {
    // An x1 of shape [2, 3] meets an x2 of shape [3] here, row by row; an x1 of shape [3] is the
    // case of one row.
    kMatrixVector(x1->NumRows(), x1->last_dim(), x1->data<T>(), x2->data<T>(),
                  y->data<int32_t>());
  } else if (x1->dims() == x2->dims()) {
    kVectorVector(x1->NumElements(), x1->data<T>(), x2->data<T>(),
                  y->data<int32_t>());
  } else {
    // Left over are equal ranks with differing dims, such as [2, 3] with [2, 1], or [1] with [3].
    Broadcast(*x1, *x2, y);
  }
}

NIMRA_COMPARISON_TEMPLATE
void NIMRA_COMPARISON_CLASS::Broadcast(const Tensor& x1, const Tensor& x2,
                                       Tensor* y) const {
  const int n1 = x1.last_dim();
  const int n2 = x2.last_dim();
  // Handles one run along the last axis, while WalkBroadcast deals with the axes before it. The
  // scalar kernel takes its single value on the right, so it cannot serve n1 == 1: swapping the
  // sides would turn Greater into Less.
  const auto row = [n1, n2](const T* p1, const T* p2, int32_t* q) {
    if (n2 == 1) {
      kVectorScalar(n1, p1, *p2, q);
    } else if (n1 == 1) {
      // x1's one value stays on the left of every comparison.
      for (int j = 0; j < n2; ++j) kVectorVector(1, p1, p2 + j, q + j);
    } else {
      // The lengths are equal here, because Prepare refuses last axes that differ unless one of
      // them is 1.
      kVectorVector(n1, p1, p2, q);
    }
  };
  WalkBroadcast(0, BroadcastShape{x1.dims(), x1.Strides(1)}, x1.data<T>(),
                BroadcastShape{x2.dims(), x2.Strides(1)}, x2.data<T>(),
                y->Strides(1), y->data<int32_t>(), row);
}

NIMRA_COMPARISON_TEMPLATE
std::string NIMRA_COMPARISON_CLASS::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x1", &x1_) + "\n" +
         utils::FormatField("x2", &x2_);
}

#undef NIMRA_COMPARISON_CLASS
#undef NIMRA_COMPARISON_TEMPLATE

// Pasting one Name into all three kernels keeps them in step. That matters because the operator id
// comes from the scalar kernel alone, so a mixed set would run under the wrong id.
#define NIMRA_INSTANTIATE_COMPARISON(T, Name)                  \
  template class Comparison<T, &Vector##Name##Scalar<T, void>, \
                            &Vector##Name##Vector<T, void>,    \
                            &Matrix##Name##Vector<T, void>>;
#define NIMRA_INSTANTIATE_COMPARISONS(T)        \
  NIMRA_INSTANTIATE_COMPARISON(T, Equal)        \
  NIMRA_INSTANTIATE_COMPARISON(T, NotEqual)     \
  NIMRA_INSTANTIATE_COMPARISON(T, Greater)      \
  NIMRA_INSTANTIATE_COMPARISON(T, GreaterEqual) \
  NIMRA_INSTANTIATE_COMPARISON(T, Less)         \
  NIMRA_INSTANTIATE_COMPARISON(T, LessEqual)
NIMRA_INSTANTIATE_COMPARISONS(float)
NIMRA_INSTANTIATE_COMPARISONS(int)
#undef NIMRA_INSTANTIATE_COMPARISONS
#undef NIMRA_INSTANTIATE_COMPARISON

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
