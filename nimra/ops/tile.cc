/*
 * Lays repeated copies of a tensor into a larger one, taking the repeat counts from the shape of
 * the second input. Prepare fixes the output shape and allocates it, so it has to run before Eval.
 * Eval then recurses from axis 0 inward: the innermost call copies rows from x, and each outer
 * level finishes one block before duplicating it inside the output.
 */
#include "nimra/ops/tile.h"

#include <cstddef>
#include <functional>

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

[[maybe_unused]] const bool kTileRegistered =
    RegisterOp(OpType::kTile, 2, &LoadOp<Tile>);

}  // namespace

Tile::Tile(const std::string& name, Edge* x, Edge* multiplier)
    : Node(name), x_(this), multiplier_(this), y_(this, 0) {
  x_.Reset(x);
  multiplier_.Reset(multiplier);
  inputs_.push_back(&x_);
  inputs_.push_back(&multiplier_);
  outputs_.push_back(&y_);
}

// Needs at least two inputs, x first; the record itself adds nothing.
Tile::Tile(cereal::BinaryInputArchive&, const std::string& name,
           const std::vector<Edge*>& inputs)
    : Tile(name, inputs[0], inputs[1]) {}

int Tile::type() const { return OpType::kTile; }
const char* Tile::type_name() const { return kOpTypeNames[OpType::kTile]; }

void Tile::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* m = context->GetTensor(multiplier_.edge());
  NIMRA_CHECK(x->ndims() == m->ndims())
      << "input edge x.ndims() = " << x->ndims()
      << " and input edge multiplier.ndims() = " << m->ndims()
      << ". They should be equal. Error found in node: " << name_;
  std::vector<int> dims(x->ndims());
  // x of {2, 3} with m of {2, 2} gives {4, 6}; a 0 in either shape makes that axis empty.
  for (int a = 0; a < x->ndims(); ++a) dims[a] = x->dim(a) * m->dim(a);
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void Tile::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* m = context->GetTensor(multiplier_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int n = x->ndims();
  const size_t e = x->element_size();
  if (n == 0) {
    // No axes: the one element as it is.
    utils::MemCopy(y->raw_data(), x->raw_data(), e);
    return;
  }
  // With an empty output even the first repetition of a block would be
  // written outside it.
  if (y->NumElements() == 0) return;
  const std::vector<int> sx = x->Strides(static_cast<int>(e));
  const std::vector<int> sy = y->Strides(static_cast<int>(e));
  // A std::function because the lambda calls itself by name.
  const std::function<void(const char*, char*, int)> tile =
      [&](const char* s, char* d, int a) {
        const int r = m->dim(a);
        if (a == n - 1) {
          const size_t row = static_cast<size_t>(x->dim(a)) * e;
          for (int k = 0; k < r; ++k) utils::MemCopy(d + k * row, s, row);
          return;
        }
        // The loop below moves d, so the start of the block is kept for the copies after it.
        char* const d0 = d;
        for (int i = 0; i < x->dim(a); ++i, s += sx[a], d += sy[a]) {
          tile(s, d, a + 1);
        }
        // Bytes of one repetition along axis a, already tiled on the inner axes. For int32 x {2,
        // 3} and m {2, 2}, sy[0] is 24 and the block 48, so the second repetition starts at byte
        // 48. The loop starts at 1 because repetition 0 is the source.
        const size_t block = static_cast<size_t>(x->dim(a)) * sy[a];
        for (int k = 1; k < r; ++k) utils::MemCopy(d0 + k * block, d0, block);
      };
  tile(x->data<char>(), y->data<char>(), 0);
}

std::string Tile::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) + "\n" +
         utils::FormatField("multiplier", &multiplier_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
