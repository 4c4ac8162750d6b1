// Delta features: each feature row extended by its first, second, ... order
// time derivatives, each a regression over a window of neighbouring rows.
//
//   zelvar::DeltaOptions opts;             // order 2, window 2
//   kaldi::Matrix<float> out;
//   zelvar::ComputeDeltas(opts, feats, &out);   // 3 * cols columns
//
// Rows beyond the edges of the input repeat its first or last row.
#ifndef ENGINE_FRONTEND_DELTA_H_
#define ENGINE_FRONTEND_DELTA_H_

#include <cstdint>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

// Valid values: 0 <= order <= 999, 0 <= window <= 999, window >= 1 whenever
// order >= 1.
struct DeltaOptions {
  int32_t order = 2;
  // Half width of the first-order regression window; order i spans
  // 1 + 2 * i * window rows.
  int32_t window = 2;

  // Registers "delta-order" and "delta-window".
  void Register(kaldi::OptionsItf* opts);

  // Raises the toolkit error, naming the value, for options that Delta
  // refuses: an order or window outside 0 to 999, or a window of 0 with an
  // order above 0.
  void Check() const;
};

// Builds the regression weights once and computes the extended row of one
// frame of a matrix. Immutable after construction.
class Delta {
 public:
  // Out-of-range options end the process.
  explicit Delta(const DeltaOptions& opts);

  const DeltaOptions& Options() const { return opts_; }

  // Weights of order i (0 <= i <= order): dimension 1 + 2 * i * window,
  // element (dim - 1) / 2 weighing the frame itself. Order 0 is [1].
  const kaldi::Vector<float>& Weights(int order) const {
    return scales_[order];
  }

  // Writes into `output` (dimension cols * (order + 1)) the row `frame` of
  // `input` followed by its derivatives of order 1 ... order.
  void Compute(const kaldi::MatrixBase<float>& input, int frame,
               kaldi::VectorBase<float>* output) const;

 private:
  DeltaOptions opts_;
  std::vector<kaldi::Vector<float>> scales_;
};

// `output` becomes rows x (cols * (order + 1)), row r the extended row r.
void ComputeDeltas(const DeltaOptions& opts,
                   const kaldi::MatrixBase<float>& input,
                   kaldi::Matrix<float>* output);

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_DELTA_H_
