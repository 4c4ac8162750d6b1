// Global cepstral mean and variance normalisation with fixed statistics that
// arrive with the model: every frame of the source has the global mean
// subtracted and, with variance normalisation, is scaled by the inverse
// standard deviation. Frame t's output depends only on source frame t.
//
//   kaldi::Matrix<float> stats;   // 2 x (D + 1): sums and count, squares
//   zelvar::LoadCmnFromArkFile(path, &stats);
//   auto cmvn = std::make_shared<zelvar::BatchCmvnStream>(stats, features,
//                                                         /*norm_vars=*/true);
#ifndef ENGINE_FRONTEND_BATCH_CMVN_STREAM_H_
#define ENGINE_FRONTEND_BATCH_CMVN_STREAM_H_

#include <cstdint>
#include <memory>

#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

class BatchCmvnStream : public FeatureInterface {
 public:
  // The smallest variance used; a smaller one gets the factor 1e10.
  static constexpr float kVarianceFloor = 1e-20f;

  // From a statistics matrix: row 0 holds the per-dimension sums and the
  // frame count in its last column, row 1 the sums of squares. A matrix
  // without 2 rows, a dimension other than the source's or a count not above
  // 1 ends the process.
  BatchCmvnStream(const kaldi::Matrix<float>& stats,
                  std::shared_ptr<FeatureInterface> source, bool norm_vars);
  // From ready means and standard deviations (an empty `stddev` subtracts
  // the mean only). Both must have the source's dimension and no deviation
  // may be 0 or non-finite; otherwise the toolkit error is raised.
  BatchCmvnStream(const kaldi::VectorBase<float>& mean,
                  const kaldi::VectorBase<float>& stddev,
                  std::shared_ptr<FeatureInterface> source);
  ~BatchCmvnStream() override;

  // Normalises one frame of the source's dimension in place.
  void ApplyCmvn(kaldi::VectorBase<float>* feat) const;

  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* frame) override;
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // Source frame `frame`, normalised; false (cursor unchanged) when the
  // source has no such frame.
  bool GetFrame(int frame, kaldi::VectorBase<float>* feat) override;
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  void Terminate() override;

 private:
  bool norm_vars_;
  std::shared_ptr<FeatureInterface> source_;
  kaldi::Vector<float> mean_;
  kaldi::Vector<float> scale_;  // inverse standard deviations
  int32_t next_frame_ = 0;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_BATCH_CMVN_STREAM_H_
