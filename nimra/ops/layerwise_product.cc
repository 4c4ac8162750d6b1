/*
 * Computes one dot product for each pair of matching rows of x and w and adds an optional bias per
 * row. The operator registers itself at start-up, so that a stored record can be turned back into
 * a node. Prepare must run before Eval: it stops the process on operands of the wrong shape or
 * kind and declares the output, and Eval then reads raw float rows without checking again.
 */
#include "nimra/ops/layerwise_product.h"

#include <cstddef>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The bias input is checked once the record's flag is read.
[[maybe_unused]] const bool kRegistered =
    RegisterOp(OpType::kLayerwiseProduct, 2, &LoadOp<LayerwiseProduct>);

// A float tensor held densely (the kernel reads plain float rows).
bool IsDenseFloat(const Tensor& t) {
  return t.dtype() == DataType::kFloat32 &&
         dynamic_cast<const DenseTensor*>(&t) != nullptr;
}

}  // namespace

LayerwiseProduct::LayerwiseProduct(const std::string& name, Edge* x, Edge* w,
                                   Edge* b)
    : WeightedLayer(name, x, w, b) {}

LayerwiseProduct::LayerwiseProduct(cereal::BinaryInputArchive& archive,
                                   const std::string& name,
                                   const std::vector<Edge*>& inputs)
    : LayerwiseProduct(name, inputs[0], inputs[1], nullptr) {
  // The delegated constructor starts without a bias, because the flag that says whether there is
  // one must first be read from the archive.
  NIMRA_CHECK(LoadBias(archive, inputs))
      << "LayerwiseProduct " << name_
      << ": the record uses a bias but lists no third input.";
}

int LayerwiseProduct::type() const { return OpType::kLayerwiseProduct; }

void LayerwiseProduct::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* w = context->GetTensor(w_.edge());
  NIMRA_CHECK(x->ndims() >= 2);
  NIMRA_CHECK(w->ndims() == 2);
  NIMRA_CHECK(x->NumRows() == w->NumRows());
  NIMRA_CHECK(x->last_dim() == w->last_dim());
  NIMRA_CHECK(BiasFits(context, w->dim(0)));
  NIMRA_CHECK(IsDenseFloat(*x));
  NIMRA_CHECK(IsDenseFloat(*w));
  DeclareOutput(context, {1, w->dim(0)});
}

void LayerwiseProduct::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* w = context->GetTensor(w_.edge());
  float* y = context->GetTensor(&y_)->data<float>();
  const int n = w->NumRows();
  const int k = w->last_dim();
  const float* xs = x->const_data<float>();
  const float* ws = w->const_data<float>();
  for (int r = 0; r < n; ++r) {
    // Widened before the multiplication, so that r * k cannot overflow an int; with k = 3, row 2
    // starts at float 6.
    const size_t row = static_cast<size_t>(r) * k;
    VectorDotVector(k, xs + row, ws + row, y + r, false);
  }
  if (const float* b = BiasData(context)) {
    for (int r = 0; r < n; ++r) y[r] += b[r];
  }
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
