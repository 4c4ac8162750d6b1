// Streaming splice: every run takes one frame [1, D] and outputs the window
// [1, n_elements × D] of the frames t − (n_elements − 1)·dilation, …,
// t − dilation, t, oldest first. The past frames live in a persistent ring
// of the interpreter's context, zeroed by its reset.
#ifndef NIMRA_OPS_SEQ2COL_H_
#define NIMRA_OPS_SEQ2COL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Seq2Col : public Node {
 public:
  // dilation and n_elements must be at least 1.
  Seq2Col(const std::string& name, Edge* x, int dilation, int n_elements);
  // Reads int32 dilation and n_elements, refusing values below 1 as the
  // build constructor does.
  Seq2Col(cereal::BinaryInputArchive& archive, const std::string& name,
          const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kSeq2Col; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kSeq2Col];
  }
  // x must be [1, D]. Declares the output [1, n_elements × D] (x's type and
  // constant flag), then the ring of R = (n_elements − 1)·dilation + 1
  // frames and the int32 byte position, both persistent.
  void Prepare(Context* context) override;
  // Writes x into the ring at the position, advances it by one frame, then
  // copies the window's frames from the oldest on.
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x", "dilation" and "n_elements" (no final line break).
  std::string ToString() const override;

  int dilation() const { return dilation_; }
  int n_elements() const { return n_elements_; }

 private:
  EdgeRef x_;
  Edge y_;
  Edge ring_;
  Edge position_;
  int32_t dilation_;
  int32_t n_elements_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SEQ2COL_H_
