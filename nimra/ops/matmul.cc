#include "nimra/ops/matmul.h"

#include <cstddef>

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

[[maybe_unused]] const bool kMatmulRegistered =
    RegisterOp(OpType::kMatmul, 2, &LoadOp<Matmul>);

// A float view of rows x cols: no edge, not constant, so the product never
// offers it for prepacking. Its data pointer moves from batch to batch.
void ShapeView(DenseTensor* view, int rows, int cols) {
  view->set_dtype(DataType::kFloat32);
  view->Resize({rows, cols});
}

}  // namespace

Matmul::Matmul(const std::string& name, Edge* x1, Edge* x2)
    : Node(name), x1_(this), x2_(this), y_(this, 0) {
  x1_.Reset(x1);
  x2_.Reset(x2);
  inputs_.push_back(&x1_);
  inputs_.push_back(&x2_);
  outputs_.push_back(&y_);
}

Matmul::Matmul(cereal::BinaryInputArchive&, const std::string& name,
               const std::vector<Edge*>& inputs)
    : Matmul(name, inputs[0], inputs[1]) {}

int Matmul::type() const { return OpType::kMatmul; }

const char* Matmul::type_name() const { return kOpTypeNames[OpType::kMatmul]; }

void Matmul::Prepare(Context* context) {
  const Tensor* a = context->GetTensor(x1_.edge());
  const Tensor* b = context->GetTensor(x2_.edge());
  NIMRA_CHECK(a->dtype() == DataType::kFloat32);
  NIMRA_CHECK(b->dtype() == a->dtype());
  const int ndims = a->ndims();
  NIMRA_CHECK(ndims >= 2);
  NIMRA_CHECK(b->ndims() == ndims);
  for (int i = 0; i < ndims - 2; ++i) NIMRA_CHECK(a->dim(i) == b->dim(i));
  NIMRA_CHECK(a->last_dim() == b->last_dim());
  std::vector<int> dims = a->dims();
  dims.back() = b->dim(ndims - 2);
  Tensor* y =
      context->AllocateTensor(&y_, a->is_const() && b->is_const(), a->dtype(),
                              dims, MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void Matmul::Eval(Context* context) const {
  const Tensor* a = context->GetTensor(x1_.edge());
  const Tensor* b = context->GetTensor(x2_.edge());
  Tensor* c = context->GetTensor(&y_);
  const int ndims = a->ndims();
  const int m = a->dim(ndims - 2);
  const int k = a->last_dim();
  const int n = b->dim(ndims - 2);
  // With m = 0 the output holds nothing. The batches are counted from the
  // dims: with k = 0 the operand has no rows, yet the output has m x n
  // zeros per batch.
  if (m == 0) return;
  int batches = 1;
  for (int i = 0; i < ndims - 2; ++i) batches *= a->dim(i);
  DenseTensor va(nullptr, false), vb(nullptr, false), vc(nullptr, false);
  ShapeView(&va, m, k);
  ShapeView(&vb, n, k);
  ShapeView(&vc, m, n);
  float* pa = a->data<float>();
  float* pb = b->data<float>();
  float* pc = c->data<float>();
  for (int i = 0; i < batches; ++i) {
    va.set_data(pa);
    vb.set_data(pb);
    vc.set_data(pc);
    MatMul(&va, &vb, nullptr, &vc, context->backend(), false);
    pa += static_cast<size_t>(m) * k;
    pb += static_cast<size_t>(n) * k;
    pc += static_cast<size_t>(m) * n;
  }
}

int Matmul::Cost(Context* context) {
  const Tensor* a = context->GetTensor(x1_.edge());
  const Tensor* b = context->GetTensor(x2_.edge());
  return a->NumElements() * b->dim(b->ndims() - 2);
}

std::string Matmul::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x1", &x1_) + "\n" +
         utils::FormatField("x2", &x2_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
