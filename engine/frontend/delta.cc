/*
 * Builds regression weights for each derivative order and applies them to matrix rows. The
 * constructor checks the options and derives each order's weights from those of the order below.
 * Compute then forms one output row as weighted sums of neighbouring input rows, one block of
 * columns per order. ComputeDeltas builds a single Delta and runs Compute over every row, so the
 * weights are worked out once per matrix.
 */
#include "engine/frontend/delta.h"

#include <algorithm>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace zelvar {

void DeltaOptions::Register(kaldi::OptionsItf* opts) {
  opts->Register("delta-order", &order, "Order of delta computation");
  opts->Register("delta-window", &window,
                 "Parameter controlling window for delta computation (actual "
                 "window size for each delta order is 1 + "
                 "2*delta-window-size)");
}

// Applies the same limits as the CHECKs in Delta's constructor, but through KALDI_ERR, so calling
// this first turns bad options into an error that can be caught.
void DeltaOptions::Check() const {
  if (order < 0 || order > 999) {
    KALDI_ERR << "delta order " << order << " is outside 0 to 999";
  }
  if (window < 0 || window > 999) {
    KALDI_ERR << "delta window " << window << " is outside 0 to 999";
  }
  // Order 0 uses no regression window, so order 0 with window 0 passes.
  if (order > 0 && window == 0) {
    KALDI_ERR << "delta window 0 with delta order " << order;
  }
}

Delta::Delta(const DeltaOptions& opts) : opts_(opts) {
  CHECK(opts.order >= 0) << " delta order " << opts.order << " is negative";
  CHECK(opts.order <= 999) << " delta order " << opts.order
                           << " is above 999";
  CHECK(opts.window >= 0) << " delta window " << opts.window
                          << " is negative";
  CHECK(opts.window <= 999) << " delta window " << opts.window
                            << " is above 999";
  // The range checks must come first: order -1 would size scales_ to zero and leave no scales_[0]
  // to fill.
  scales_.resize(opts.order + 1);
  scales_[0].Resize(1);
  scales_[0](0) = 1.0f;
  // Each order's weights are the previous order's weights convolved with the
  // first-order regression window j / sum(j^2), j = -window ... window.
  for (int i = 1; i <= opts.order; ++i) {
    // With window 0 the loop below would see only j = 0, leaving normalizer at 0 for the division.
    CHECK(opts.window != 0) << " delta window 0 with delta order "
                            << opts.order;
    // Both references stay valid because scales_ already has its full size and does not grow in
    // this loop.
    const kaldi::Vector<float>& prev = scales_[i - 1];
    kaldi::Vector<float>& cur = scales_[i];
    const int window = opts.window;
    const int prev_offset = (prev.Dim() - 1) / 2;
    const int cur_offset = prev_offset + window;
    cur.Resize(prev.Dim() + 2 * window);  // zeroed
    float normalizer = 0.0f;
    // For window 2 the normalizer is 4 + 1 + 0 + 1 + 4 = 10. At order 2, prev_offset is 2 and
    // cur_offset is 4, so j + k from -4 to 4 maps to indices 0 to 8.
    for (int j = -window; j <= window; ++j) {
      normalizer += static_cast<float>(j * j);
      for (int k = -prev_offset; k <= prev_offset; ++k) {
        cur(j + k + cur_offset) +=
            static_cast<float>(j) * prev(k + prev_offset);
      }
    }
    FastMatrix::ApplyRescale(1.0f / normalizer, cur.Dim(), cur.Data());
  }
}

void Delta::Compute(const kaldi::MatrixBase<float>& input, int frame,
                    kaldi::VectorBase<float>* output) const {
  const int rows = input.NumRows();
  const int cols = input.NumCols();
  CHECK(frame >= 0 && frame < rows)
      << " frame " << frame << " outside an input of " << rows << " rows";
  CHECK_NOTNULL(output);
  CHECK(output->Dim() == cols * (opts_.order + 1))
      << " output dimension " << output->Dim() << ", expected "
      << cols * (opts_.order + 1);
  // Each block below is built by accumulation, so it has to start from zero.
  output->SetZero();
  for (int i = 0; i <= opts_.order; ++i) {
    const kaldi::Vector<float>& scales = scales_[i];
    const int max_offset = (scales.Dim() - 1) / 2;
    float* block = output->Data() + i * cols;
    for (int j = -max_offset; j <= max_offset; ++j) {
      const float s = scales(j + max_offset);
      if (s == 0.0f) continue;  // the centre of every odd order
      // With 5 rows and frame 4, j = 2 gives 6, which is clamped to row 4.
      const int t = std::clamp(frame + j, 0, rows - 1);
      FastMatrix::ApplyAddShift(s, input.Row(t), true, block);
    }
  }
}

// `output` must not be the matrix behind `input`, because it is resized before any input row is
// read.
void ComputeDeltas(const DeltaOptions& opts,
                   const kaldi::MatrixBase<float>& input,
                   kaldi::Matrix<float>* output) {
  CHECK_NOTNULL(output);
  output->Resize(input.NumRows(), input.NumCols() * (opts.order + 1));
  const Delta delta(opts);
  for (int r = 0; r < input.NumRows(); ++r) {
    kaldi::SubVector<float> row = output->Row(r);
    delta.Compute(input, r, &row);
  }
}

}  // namespace zelvar
