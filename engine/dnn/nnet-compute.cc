/*
 * Runs one forward pass of a network over a feature matrix and can then score the result against
 * weighted labels. The constructor builds the padded input in entry 0 of the shared list of layer
 * matrices, Propagate carries it from entry to entry, and whatever ends up in the last entry is
 * the result. Propagate therefore has to run before that entry is read, whether by the derivative
 * method or by the free function, which wraps the sequence for callers that need only the output.
 */
#include "engine/dnn/nnet-compute.h"

#include <cmath>
#include <cstring>

#include "base/log_lite.h"
#include "util/kaldi-error.h"

namespace kaldi {

NnetComputer::NnetComputer(const Nnet& nnet,
                           const MatrixBase<float>& input_feats,
                           const VectorBase<float>& spk_info,
                           int32_t frame_subsampling_factor, bool pad,
                           Nnet* update_target)
    : nnet_(nnet),
      frame_subsampling_factor_(frame_subsampling_factor),
      speaker_vector_(spk_info),
      layer_outputs_(nnet.NumComponents() + 1),
      update_target_(update_target) {
  // The network's contexts are sums over its components, so two rows of left context add two rows
  // here. Without padding the splices use up real rows instead, and the output is shorter than the
  // input.
  const int32_t left = pad ? nnet.LeftContext() : 0;
  const int32_t right = pad ? nnet.RightContext() : 0;
  const int32_t rows = input_feats.NumRows();
  const int32_t feat_dim = input_feats.NumCols();
  const int32_t spk_dim = speaker_vector_.Dim();
  Matrix<float>& padded = layer_outputs_[0];
  // Zeroing matters when there are no input rows: the padding rows still exist, and the edge
  // copies below are skipped.
  padded.Resize(left + rows + right, feat_dim + spk_dim, kSetZero);
  const size_t row_bytes = sizeof(float) * feat_dim;
  for (int32_t r = 0; r < rows; ++r) {
    std::memcpy(padded.RowData(left + r), input_feats.RowData(r), row_bytes);
  }
  // Edge padding repeats the first and last rows; without rows there is
  // nothing to repeat.
  if (rows > 0) {
    for (int32_t r = 0; r < left; ++r) {
      std::memcpy(padded.RowData(r), input_feats.RowData(0), row_bytes);
    }
    for (int32_t r = 0; r < right; ++r) {
      std::memcpy(padded.RowData(left + rows + r),
                  input_feats.RowData(rows - 1), row_bytes);
    }
  }
  if (spk_dim > 0) {
    const size_t spk_bytes = sizeof(float) * spk_dim;
    // Runs after the edge padding and over all padded rows, so the copied edge rows carry the
    // speaker vector too. It starts at column feat_dim, which the feature copies never touch.
    for (int32_t r = 0; r < padded.NumRows(); ++r) {
      std::memcpy(padded.RowData(r) + feat_dim, speaker_vector_.Data(),
                  spk_bytes);
    }
  }
}

void NnetComputer::Propagate() {
  for (int32_t i = 0; i < nnet_.NumComponents(); ++i) {
    const Component& c = nnet_.GetComponent(i);
    // The factor goes with the call: the network may be shared by other
    // computations, so nothing is written into it.
    if (const auto* splice = dynamic_cast<const SpliceComponent*>(&c)) {
      // Only splices receive the factor. Other components have no argument for it and simply
      // process the rows that a splice before them kept.
      splice->PropagateSubsampled(layer_outputs_[i], 1,
                                  frame_subsampling_factor_,
                                  &layer_outputs_[i + 1]);
    } else {
      c.Propagate(layer_outputs_[i], 1, &layer_outputs_[i + 1]);
    }
    // Component i was the only reader of this matrix, so its memory can go now. This also uses up
    // entry 0, so a network with components can be propagated once per computer. The last entry is
    // never reached by i and survives.
    layer_outputs_[i].Resize(0, 0);
  }
}

float NnetComputer::ComputeLastLayerDeriv(
    const std::vector<std::vector<std::pair<int32_t, float>>>& targets,
    Matrix<float>* deriv) const {
  const Matrix<float>& probs = layer_outputs_.back();
  // Starts from zero because the loop adds to the entries: a label listed twice in a row sums its
  // contributions, and labels without a target stay 0.
  deriv->Resize(probs.NumRows(), probs.NumCols(), kSetZero);
  const float floor = 1.0e-20f;
  double objective = 0.0;
  double total_weight = 0.0;
  for (size_t i = 0; i < targets.size(); ++i) {
    for (const auto& target : targets[i]) {
      const int32_t label = target.first;
      const float weight = target.second;
      float p = probs(i, label);
      // Keeps both the logarithm and the division finite. A zero probability counts as ln 1e-20,
      // about -46.05, and a weight of 2 then gives a derivative of 2e20, still within float range.
      if (p < floor) {
        KALDI_WARN << "Probability is " << p << ", flooring to " << floor;
        p = floor;
      }
      // With p = 0.5 and weight 1 this adds ln 0.5, about -0.693, and the derivative entry gains
      // 2.
      objective += weight * std::log(p);
      total_weight += weight;
      (*deriv)(i, label) += weight / p;
    }
  }
  // The log shows the average per unit of weight, while the caller gets the undivided sum.
  KALDI_VLOG(4) << "Objective function is " << (objective / total_weight)
                << " per frame over " << total_weight << " samples.";
  return static_cast<float>(objective);
}

void NnetComputation(const Nnet& nnet, const MatrixBase<float>& input_feats,
                     const VectorBase<float>& spk_info,
                     int32_t frame_subsampling_factor, bool pad,
                     MatrixBase<float>* output) {
  NnetComputer computer(nnet, input_feats, spk_info, frame_subsampling_factor,
                        pad, nullptr);
  computer.Propagate();
  const Matrix<float>& result = computer.layer_outputs_.back();
  // Checked before the copy because the row count depends on padding, context and factor together.
  // For example, 10 rows with a context of 2 on both sides give 6 rows without padding.
  CHECK(output->NumRows() == result.NumRows() &&
        output->NumCols() == result.NumCols())
      << ": the output is " << output->NumRows() << " x "
      << output->NumCols() << " but the network computed "
      << result.NumRows() << " x " << result.NumCols();
  output->CopyFromMat(result);
}

}  // namespace kaldi
