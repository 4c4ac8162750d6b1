// Copies a box out of a tensor: along each axis a, size[a] elements starting
// at begin[a], where begin and size are the dims of the second and third
// inputs (their data is never read, so the output shape is known at
// Prepare). Moves bytes only, for every data type. No parameter record.
// MoveBox is the walk that Slice and Slice2 share.
#ifndef NIMRA_OPS_SLICE_H_
#define NIMRA_OPS_SLICE_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {

class Tensor;

namespace ops {

class Slice : public Node {
 public:
  Slice(const std::string& name, Edge* x, Edge* begin, Edge* size);
  // Reads nothing; inputs after the third are ignored.
  Slice(cereal::BinaryInputArchive& archive, const std::string& name,
        const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kSlice; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kSlice];
  }
  // begin and size of x's rank, and the box inside x; the output has size's
  // dims, x's type, and is constant when x is.
  void Prepare(Context* context) override;
  // One last-axis row of the box at a time, front to back.
  void Eval(Context* context) const override;
  // Node text, "x: <input>", "begin: <input>", "size: <input>".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  EdgeRef begin_;
  EdgeRef size_;
  Edge y_;
};

// Writes the box of x that starts at begin[a] and spans size[a] elements on
// each axis a densely to dst, front to back, in runs: where every axis after
// a is taken whole (whole[a + 1]; whole[rank] must be true) the size[a]
// slices of axis a move as one run, else one by one. Runs move with memmove
// in order, so dst may lie in x's own buffer at or before the box's start.
// A tensor without dims moves its one element.
void MoveBox(const Tensor& x, const std::vector<int>& begin,
             const std::vector<int>& size, const std::vector<bool>& whole,
             void* dst);

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SLICE_H_
