// The state of the streaming operators that keep the latest positions of a
// sequence (TdnnfCache, SSSeq2Col): a ring of rows, one row per position,
// and an int32 ring row index, both persistent tensors of the interpreter's
// context (zeroed by its reset), and the write of a run's positions.
#ifndef NIMRA_OPS_POSITION_RING_H_
#define NIMRA_OPS_POSITION_RING_H_

#include <cstddef>
#include <cstdint>

#include "nimra/utils/basic_utils.h"

namespace zelvar {
namespace nimra {

class Context;
class Edge;

namespace ops {

// Declares the ring [rows, d] of `dtype` and the position [1] of int32.
void DeclarePositionRing(Context* context, const Edge* ring,
                         const Edge* position, int dtype, int rows, int d);

// Writes `count` positions into the ring of `rows` rows of `row_bytes`,
// from row `first` on and wrapping at the end: position i takes the next
// row of `src` when flags[i % flags.size()] is set and leaves its ring row
// as it was otherwise. count <= rows.
template <typename Flags>
void WriteRingPositions(const Flags& flags, int64_t count, int64_t first,
                        int64_t rows, size_t row_bytes, const char* src,
                        char* ring) {
  const size_t period = flags.size();
  int64_t at = first;
  for (int64_t i = 0; i < count; ++i, at = at + 1 == rows ? 0 : at + 1) {
    if (!flags[i % period]) continue;
    utils::MemCopy(ring + at * row_bytes, src, row_bytes);
    src += row_bytes;
  }
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_POSITION_RING_H_
