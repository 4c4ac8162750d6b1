// Shifted deltas: each feature row followed by blocks of first-order deltas
// taken at positions shifted forward by a fixed number of frames.
//
//   zelvar::ShiftedDeltaOptions opts{1, 7, 3};   // window, blocks, shift
//   kaldi::Matrix<float> out;
//   zelvar::ComputeShiftedDeltas(opts, feats, &out);   // 8 * cols columns
#ifndef ENGINE_FRONTEND_SHIFTED_DELTA_H_
#define ENGINE_FRONTEND_SHIFTED_DELTA_H_

#include <cstdint>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

// A plain record without defaults of its own; every field must be set.
struct ShiftedDeltaOptions {
  int32_t window;       // half width of the regression window, 1 ... 999
  int32_t num_blocks;   // delta blocks appended after the row itself
  int32_t block_shift;  // frames between the centres of successive blocks
};

// Builds the first-order regression weights once and computes the extended
// row of one frame. Immutable after construction.
class ShiftedDelta {
 public:
  // A window outside 1 ... 999 ends the process.
  explicit ShiftedDelta(const ShiftedDeltaOptions& opts);

  const ShiftedDeltaOptions& Options() const { return opts_; }

  // Writes into `output` (dimension cols * (num_blocks + 1)) row `frame` of
  // `input`, then for each block b the delta centred on frame + b *
  // block_shift (rows beyond the edges repeat the first or last row).
  void Compute(const kaldi::MatrixBase<float>& input, int frame,
               kaldi::SubVector<float>* output) const;

 private:
  ShiftedDeltaOptions opts_;
  kaldi::Vector<float> scales_;  // j / sum(j^2), j = -window ... window
};

// `output` becomes rows x (cols * (num_blocks + 1)), row r the extended
// row r.
void ComputeShiftedDeltas(const ShiftedDeltaOptions& opts,
                          const kaldi::MatrixBase<float>& input,
                          kaldi::Matrix<float>* output);

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_SHIFTED_DELTA_H_
