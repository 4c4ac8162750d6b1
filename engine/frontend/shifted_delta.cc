/*
 * Turns feature rows into longer rows: the row itself, then regression slopes centred on it and on
 * shifted frames. The constructor checks the options and builds the normalized weights once.
 * Compute sums weighted input rows into each block, and the free function runs it over a whole
 * matrix.
 */
#include "engine/frontend/shifted_delta.h"

#include <algorithm>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"

namespace zelvar {

ShiftedDelta::ShiftedDelta(const ShiftedDeltaOptions& opts) : opts_(opts) {
  CHECK(opts.window >= 1 && opts.window <= 999)
      << " shifted-delta window " << opts.window << " outside 1 ... 999";
  CHECK(opts.num_blocks >= 0)
      << " shifted-delta block count " << opts.num_blocks << " is negative";
  const int window = opts.window;
  scales_.Resize(2 * window + 1);
  float normalizer = 0.0f;
  // Window 2 sums 4 + 1 + 0 + 1 + 4 = 10, giving weights -0.2, -0.1, 0, 0.1, 0.2. A window of at
  // least 1 keeps the divisor at 2 or more.
  for (int j = -window; j <= window; ++j) {
    normalizer += static_cast<float>(j * j);
    scales_(j + window) = static_cast<float>(j);
  }
  FastMatrix::ApplyRescale(1.0f / normalizer, scales_.Dim(), scales_.Data());
}

void ShiftedDelta::Compute(const kaldi::MatrixBase<float>& input, int frame,
                           kaldi::SubVector<float>* output) const {
  const int rows = input.NumRows();
  const int cols = input.NumCols();
  // Block 0 is the row itself, taken without clamping: the frame must lie
  // inside the input.
  CHECK(frame >= 0 && frame < rows)
      << " frame " << frame << " outside an input of " << rows << " rows";
  CHECK_NOTNULL(output);
  CHECK(output->Dim() == cols * (opts_.num_blocks + 1))
      << " output dimension " << output->Dim() << ", expected "
      << cols * (opts_.num_blocks + 1);
  // The steps below add into the output, so its old contents must go first.
  output->SetZero();
  FastMatrix::ApplyAddShift(1.0f, input.Row(frame), true, output->Data());
  const int window = opts_.window;
  for (int b = 0; b < opts_.num_blocks; ++b) {
    float* block = output->Data() + (b + 1) * cols;
    for (int j = -window; j <= window; ++j) {
      const float s = scales_(j + window);
      if (s == 0.0f) continue;
      // With 11 rows, frame 9, b = 1 and shift 3, window 2 spans rows 10 to 14, all clamped to 10;
      // the weights then cancel to a zero slope.
      const int t =
          std::clamp(frame + j + b * opts_.block_shift, 0, rows - 1);
      FastMatrix::ApplyAddShift(s, input.Row(t), true, block);
    }
  }
}

void ComputeShiftedDeltas(const ShiftedDeltaOptions& opts,
                          const kaldi::MatrixBase<float>& input,
                          kaldi::Matrix<float>* output) {
  CHECK_NOTNULL(output);
  output->Resize(input.NumRows(), input.NumCols() * (opts.num_blocks + 1));
  const ShiftedDelta delta(opts);
  for (int r = 0; r < input.NumRows(); ++r) {
    kaldi::SubVector<float> row = output->Row(r);
    delta.Compute(input, r, &row);
  }
}

}  // namespace zelvar
