/*
 * Implements element-wise add, subtract and multiply as one template whose kernel arguments decide
 * the operation. Prepare enforces the shape rules and allocates the output, and Eval relies on
 * those rules to choose a kernel from ranks and sizes alone. Shapes that no single kernel call
 * covers go to Broadcast, which applies a kernel to one innermost row at a time. The operands are
 * never swapped, because subtraction depends on their order. The instantiations at the end provide
 * the code for the three operators.
 */
#include "nimra/ops/arithmetic.h"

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

// The operator id of each kernel's instance. A function, not a constant:
// the undefined-behaviour sanitizer's build does not accept a comparison of
// function-template addresses as a constant expression.
template <ScalarVectorKernel kScalarVector>
int ArithmeticOpType() {
  // The scalar-vector kernel alone identifies the operator. Multiplication is the fallback, so an
  // instance with any other kernel would also report kCwiseMul until it gets a branch here.
  return kScalarVector == &ScalarAddVector<float, void>   ? OpType::kAdd
         : kScalarVector == &ScalarSubVector<float, void> ? OpType::kSub
                                                          : OpType::kCwiseMul;
}

// The chain short-circuits: if one registration yields false, those after it are not attempted.
[[maybe_unused]] const bool kArithmeticRegistered =
    RegisterOp(OpType::kAdd, 2, &LoadOp<Add>) &&
    RegisterOp(OpType::kSub, 2, &LoadOp<Sub>) &&
    RegisterOp(OpType::kCwiseMul, 2, &LoadOp<CwiseMul>);

}  // namespace

// Each member defined outside the class must repeat the full template parameter list and the
// class's argument list; these two macros keep the copies identical.
#define NIMRA_ARITHMETIC_TEMPLATE                                         \
  template <                                                              \
      ScalarVectorKernel kScalarVector, VectorScalarKernel kVectorScalar, \
      VectorVectorKernel kVectorVector, VectorMatrixKernel kVectorMatrix, \
      MatrixVectorKernel kMatrixVector>
#define NIMRA_ARITHMETIC_CLASS                                           \
  Arithmetic<kScalarVector, kVectorScalar, kVectorVector, kVectorMatrix, \
             kMatrixVector>

NIMRA_ARITHMETIC_TEMPLATE
NIMRA_ARITHMETIC_CLASS::Arithmetic(const std::string& name, Edge* x1, Edge* x2)
    : Node(name), x1_(this), x2_(this), y_(this, 0) {
  x1_.Reset(x1);
  x2_.Reset(x2);
  inputs_.push_back(&x1_);
  inputs_.push_back(&x2_);
  outputs_.push_back(&y_);
}

NIMRA_ARITHMETIC_TEMPLATE
NIMRA_ARITHMETIC_CLASS::Arithmetic(cereal::BinaryInputArchive&,
                                   const std::string& name,
                                   const std::vector<Edge*>& inputs)
    : Arithmetic(name, inputs[0], inputs[1]) {}

NIMRA_ARITHMETIC_TEMPLATE
int NIMRA_ARITHMETIC_CLASS::type() const {
  return ArithmeticOpType<kScalarVector>();
}

NIMRA_ARITHMETIC_TEMPLATE
const char* NIMRA_ARITHMETIC_CLASS::type_name() const {
  return kOpTypeNames[ArithmeticOpType<kScalarVector>()];
}

NIMRA_ARITHMETIC_TEMPLATE
void NIMRA_ARITHMETIC_CLASS::Prepare(Context* context) {
  const Tensor* x1 = context->GetTensor(x1_.edge());
  const Tensor* x2 = context->GetTensor(x2_.edge());
  NIMRA_CHECK(x1->dtype() == x2->dtype());
  NIMRA_CHECK(x1->dtype() == DataType::kFloat32);
  // A value without axes is outside the broadcasting rule.
  NIMRA_CHECK(x1->ndims() > 0 && x2->ndims() > 0);
  // Needs the check above: a value without axes paired with a one-axis tensor would pass this test
  // and then be treated as the matrix below.
  NIMRA_CHECK(x1->ndims() == x2->ndims() || x1->ndims() == 1 ||
              x2->ndims() == 1);
  std::vector<int> dims;
  if (x1->ndims() == x2->ndims()) {
    // Stays negative when the shapes are compatible; otherwise it names the offending axis for the
    // message.
    int bad = -1;
    dims = BroadcastDims(x1->dims(), x2->dims(), &bad);
    NIMRA_CHECK(bad < 0) << BroadcastAxisText(x1->dims(), x2->dims(), bad,
                                              ToString());
  } else {
    // The single-axis input is a single value or a row of the other's last
    // dimension; a longer vector against a last axis of 1 would meet only
    // its first value.
    const bool x1_is_vector = x1->ndims() == 1;
    const Tensor* vector = x1_is_vector ? x1 : x2;
    const Tensor* matrix = x1_is_vector ? x2 : x1;
    // {3} fits {4, 3}, and {1} fits any last dimension, but {3} against {4, 1} is refused. The
    // result takes the matrix's dims, so the vector can never widen it.
    NIMRA_CHECK(vector->dim(0) == matrix->last_dim() || vector->dim(0) == 1);
    dims = matrix->dims();
  }
  // The result is constant only if both inputs are.
  Tensor* y =
      context->AllocateTensor(&y_, x1->is_const() && x2->is_const(),
                              x1->dtype(), dims, MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

NIMRA_ARITHMETIC_TEMPLATE
void NIMRA_ARITHMETIC_CLASS::Eval(Context* context) const {
  const Tensor* x1 = context->GetTensor(x1_.edge());
  const Tensor* x2 = context->GetTensor(x2_.edge());
  Tensor* y = context->GetTensor(&y_);
  const float* a = x1->data<float>();
  const float* b = x2->data<float>();
  float* out = y->data<float>();
  // The single-value cases must come first. A {1} against {2, 3} would otherwise reach the
  // vector-matrix kernel, which is told to expect 3 columns and would read past the one value.
  if (x1->ndims() == 1 && x1->dim(0) == 1) {
    kScalarVector(x2->NumElements(), *x1->data_at<float>(0), b, out, false);
  } else if (x2->ndims() == 1 && x2->dim(0) == 1) {
    kVectorScalar(x1->NumElements(), a, *x2->data_at<float>(0), out, false);
  } else if (x1->ndims() == 1) {
    // Two vectors of equal length, such as {3} and {3}, also take this branch, because rank is
    // tested before equality of shapes.
    kVectorMatrix(x2->NumRows(), x2->last_dim(), a, b, out, false);
  } else if (x2->ndims() == 1) {
    kMatrixVector(x1->NumRows(), x1->last_dim(), a, b, out, false);
  } else if (x1->dims() == x2->dims()) {
    kVectorVector(x1->NumElements(), a, b, out, false);
  } else {
    // Equal ranks with different dims end here, including {4, 3} against {1, 1}, since the
    // single-value shortcuts need rank 1.
    Broadcast(*x1, *x2, y);
  }
}

NIMRA_ARITHMETIC_TEMPLATE
void NIMRA_ARITHMETIC_CLASS::Broadcast(const Tensor& x1, const Tensor& x2,
                                       Tensor* y) const {
  const int n1 = x1.last_dim();
  const int n2 = x2.last_dim();
  // Handles one innermost row. Prepare has made the last dimensions equal unless one of them is 1,
  // so n1 is the right count for the final case. For {1, 2} and {2, 1}, n2 is 1 and each row
  // combines two values with one scalar.
  const auto row = [n1, n2](const float* p1, const float* p2, float* q) {
    if (n1 == 1) {
      kScalarVector(n2, *p1, p2, q, false);
    } else if (n2 == 1) {
      kVectorScalar(n1, p1, *p2, q, false);
    } else {
      kVectorVector(n1, p1, p2, q, false);
    }
  };
  WalkBroadcast(0, BroadcastShape{x1.dims(), x1.Strides(1)}, x1.data<float>(),
                BroadcastShape{x2.dims(), x2.Strides(1)}, x2.data<float>(),
                y->Strides(1), y->data<float>(), row);
}

NIMRA_ARITHMETIC_TEMPLATE
int NIMRA_ARITHMETIC_CLASS::Cost(Context* context) {
  // Reads the output tensor's shape, so Prepare must have run; {2, 3} with {3} costs 6.
  return context->GetTensor(&y_)->NumElements();
}

NIMRA_ARITHMETIC_TEMPLATE
std::string NIMRA_ARITHMETIC_CLASS::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x1", &x1_) + "\n" +
         utils::FormatField("x2", &x2_);
}

#undef NIMRA_ARITHMETIC_CLASS
#undef NIMRA_ARITHMETIC_TEMPLATE

// The member definitions are visible only in this source file, so each alias in the header needs a
// matching instantiation here with the same five kernels. A further operator also needs a
// registration and its own branch in ArithmeticOpType.
template class Arithmetic<
    &ScalarAddVector<float, void>, &VectorAddScalar<float, void>,
    &VectorAddVector<float, void>, &VectorAddMatrix<float, void>,
    &MatrixAddVector<float, void>>;
template class Arithmetic<
    &ScalarSubVector<float, void>, &VectorSubScalar<float, void>,
    &VectorSubVector<float, void>, &VectorSubMatrix<float, void>,
    &MatrixSubVector<float, void>>;
template class Arithmetic<
    &ScalarCwiseMulVector<float, void>, &VectorCwiseMulScalar<float, void>,
    &VectorCwiseMulVector<float, void>, &VectorCwiseMulMatrix<float, void>,
    &MatrixCwiseMulVector<float, void>>;

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
