/*
 * Joins tensors row by row with plain byte copies. The record constructor only picks the two edges
 * and hands them to the main constructor, which hooks them into the node. Prepare checks types and
 * shapes and allocates the output; Eval does no checks of its own and relies on those, so Prepare
 * must run first and for the same shapes.
 */
#include "nimra/ops/concat.h"

#include <cstddef>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The initialiser does the registering during static initialisation; the flag itself is not read,
// hence maybe_unused.
[[maybe_unused]] const bool kConcatRegistered =
    RegisterOp(OpType::kConcat, 2, &LoadOp<Concat>);

}  // namespace

Concat::Concat(const std::string& name, Edge* x1, Edge* x2)
    : Node(name), x1_(this), x2_(this), y_(this, 0) {
  x1_.Reset(x1);
  x2_.Reset(x2);
  inputs_.push_back(&x1_);
  inputs_.push_back(&x2_);
  outputs_.push_back(&y_);
}

Concat::Concat(cereal::BinaryInputArchive&, const std::string& name,
               const std::vector<Edge*>& inputs)
    : Concat(name, inputs[0], inputs[1]) {}

int Concat::type() const { return OpType::kConcat; }
const char* Concat::type_name() const { return kOpTypeNames[OpType::kConcat]; }

void Concat::Prepare(Context* context) {
  const Tensor* a = context->GetTensor(x1_.edge());
  const Tensor* b = context->GetTensor(x2_.edge());
  NIMRA_CHECK(a->dtype() == b->dtype());
  NIMRA_CHECK(a->ndims() == b->ndims());
  // Values without axes have no last axis to join along.
  NIMRA_CHECK(a->ndims() > 0);
  // Stops before the last axis, the only one allowed to differ.
  for (int i = 0; i + 1 < a->ndims(); ++i) {
    NIMRA_CHECK(a->dim(i) == b->dim(i));
  }
  std::vector<int> dims = a->dims();
  dims.back() = a->last_dim() + b->last_dim();
  // The output can change as soon as one input can, so it is constant only if both are.
  Tensor* y =
      context->AllocateTensor(&y_, a->is_const() && b->is_const(), a->dtype(),
                              dims, MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void Concat::Eval(Context* context) const {
  const Tensor* a = context->GetTensor(x1_.edge());
  const Tensor* b = context->GetTensor(x2_.edge());
  Tensor* y = context->GetTensor(&y_);
  // Row sizes in bytes: float rows of 3 and 5 values give 12 and 20, so out moves on by 32 per
  // row.
  const size_t ra = static_cast<size_t>(a->last_dim()) * a->element_size();
  const size_t rb = static_cast<size_t>(b->last_dim()) * b->element_size();
  const char* pa = a->data<char>();
  const char* pb = b->data<char>();
  char* out = y->data<char>();
  // The output's rows: also right when one input's last axis is empty.
  const int rows = y->NumRows();
  for (int r = 0; r < rows; ++r) {
    utils::MemCopy(out, pa + r * ra, ra);
    utils::MemCopy(out + ra, pb + r * rb, rb);
    out += ra + rb;
  }
}

std::string Concat::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x1", &x1_) + "\n" +
         utils::FormatField("x2", &x2_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
