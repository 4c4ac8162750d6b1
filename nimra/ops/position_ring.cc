/*
 * Allocates the ring of rows and its one-element int32 row index in persistent memory, so that
 * both keep their contents between runs; neither is constant or block-sparse.
 */
#include "nimra/ops/position_ring.h"

#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

void DeclarePositionRing(Context* context, const Edge* ring,
                         const Edge* position, int dtype, int rows, int d) {
  const std::vector<int> dims = {rows, d};
  Tensor* t = context->AllocateTensor(ring, false, dtype, dims,
                                      MemoryType::kPersistent, false);
  // Takes the same dims the ring was allocated with.
  SetEmptyAxes(t, dims);
  context->AllocateTensor(position, false, DataType::kInt32, {1},
                          MemoryType::kPersistent, false);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
