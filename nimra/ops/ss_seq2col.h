// Streaming splice of a subsampled sequence. A run's input [N, K_in, D]
// holds N groups of `n_subsampling` (T) sequence positions, the positions
// flagged in `input_indices` carrying the group's rows in order. The run
// appends its N·T positions to a ring kept in the interpreter's context;
// then, for every group and every position flagged in `output_indices`, it
// writes the window of `n_elements` rows `dilation` positions apart that
// ends at that position, oldest first, leaving out the position's own row
// unless `output_current_frame`. Positions before the stream's start read
// as zero rows; an unflagged position reads what its ring row last held.
// Output [N, K_out, E·D], E = n_elements (or n_elements − 1). Moves bytes
// only.
#ifndef NIMRA_OPS_SS_SEQ2COL_H_
#define NIMRA_OPS_SS_SEQ2COL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class SSSeq2Col : public Node {
 public:
  // dilation and n_elements at least 1, output_indices not empty and as
  // long as input_indices.
  SSSeq2Col(const std::string& name, Edge* x, int dilation, int n_elements,
            const std::vector<bool>& input_indices,
            const std::vector<bool>& output_indices, bool output_current_frame);
  // Reads int32 dilation and n_elements, the two flag vectors (a uint64
  // count, one byte per flag, any non-zero byte set) and the bool, refusing
  // what the build constructor refuses.
  SSSeq2Col(cereal::BinaryInputArchive& archive, const std::string& name,
            const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kSSSeq2Col; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kSSSeq2Col];
  }
  // x [N, K_in, D] with N >= 1, K_in the number of input flags, and an
  // output flag set. Declares the output (x's type and constant flag), then
  // the ring of N·T + (n_elements − 1)·dilation rows and the int32
  // position, both persistent.
  void Prepare(Context* context) override;
  // Writes the run's rows into the ring, copies the windows out and
  // advances the position by N·T rows.
  void Eval(Context* context) const override;
  // Common record, then the fields as the load constructor reads them
  // (flags written 1 or 0).
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x", "dilation", "n_elements", "n_subsampling",
  // "input_indices", "output_indices" (flags 1 or 0 joined by ",") and
  // "output_current_frame" (no final line break).
  std::string ToString() const override;

 private:
  // Ends the process unless the parameters fit the operator.
  void CheckParameters() const;
  // Rows of one window.
  int WindowRows() const {
    return n_elements_ - (output_current_frame_ ? 0 : 1);
  }

  EdgeRef x_;
  Edge y_;
  Edge ring_;
  Edge position_;
  int32_t dilation_;
  int32_t n_elements_;
  int32_t n_subsampling_;
  std::vector<bool> input_indices_;
  std::vector<bool> output_indices_;
  bool output_current_frame_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SS_SEQ2COL_H_
