// The forward computation of a feed-forward (nnet1) network: the input rows
// are padded with the network's context (edge rows repeated) when asked, the
// speaker vector is appended to every row, and the components run one after
// another, each intermediate matrix freed as soon as the next component has
// consumed it.
//
//   kaldi::Matrix<float> out(rows, nnet.OutputDim());
//   kaldi::NnetComputation(nnet, feats, kaldi::Vector<float>(), 1, true,
//                          &out);
//
// The computation writes nothing into the network, so several may run over
// one network at once.
#ifndef ENGINE_DNN_NNET_COMPUTE_H_
#define ENGINE_DNN_NNET_COMPUTE_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/dnn/nnet-nnet.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class NnetComputer {
 public:
  // Prepares the padded input: with `pad`, LeftContext() copies of the first
  // row before the rows and RightContext() copies of the last after them;
  // the speaker vector (may be empty) is appended to every row. The splice
  // components keep every `frame_subsampling_factor`-th output row. `nnet`
  // must outlive the computer; `update_target` is stored only.
  NnetComputer(const Nnet& nnet, const MatrixBase<float>& input_feats,
               const VectorBase<float>& spk_info,
               int32_t frame_subsampling_factor, bool pad,
               Nnet* update_target);

  // Runs the components in order; afterwards only the last matrix holds
  // data.
  void Propagate();

  // The derivative of the log-likelihood objective at the last layer, for
  // one list of (label, weight) targets per output row: deriv(i, label)
  // gains weight / p with p = output(i, label) floored at 1e-20 (with a
  // warning). Returns the sum of weight * ln p.
  float ComputeLastLayerDeriv(
      const std::vector<std::vector<std::pair<int32_t, float>>>& targets,
      Matrix<float>* deriv) const;

 private:
  friend void NnetComputation(const Nnet&, const MatrixBase<float>&,
                              const VectorBase<float>&, int32_t, bool,
                              MatrixBase<float>*);

  const Nnet& nnet_;
  int32_t frame_subsampling_factor_;
  Vector<float> speaker_vector_;
  // Entry 0 is the padded input, entry i + 1 the output of component i.
  std::vector<Matrix<float>> layer_outputs_;
  Nnet* update_target_;
};

// Runs a computer over the arguments and copies its result into `output`,
// which must already have the result's shape (a failed CHECK naming both
// shapes otherwise).
void NnetComputation(const Nnet& nnet, const MatrixBase<float>& input_feats,
                     const VectorBase<float>& spk_info,
                     int32_t frame_subsampling_factor, bool pad,
                     MatrixBase<float>* output);

}  // namespace kaldi

#endif  // ENGINE_DNN_NNET_COMPUTE_H_
