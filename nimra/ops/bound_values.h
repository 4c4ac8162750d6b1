// Whether an operator may read an input's values while it prepares. Only a
// tensor bound to data of its own (kExternal with a data pointer: a
// constant's bytes, or memory the caller binds) holds them then; a tensor
// the arena places has no data before the first plan and the previous
// plan's bytes after it.
#ifndef NIMRA_OPS_BOUND_VALUES_H_
#define NIMRA_OPS_BOUND_VALUES_H_

#include "nimra/core/tensor.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

inline bool HasBoundValues(const Tensor& t) {
  return t.memory_type() == MemoryType::kExternal && t.raw_data() != nullptr;
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_BOUND_VALUES_H_
