// The MFCC stream: owns a filterbank stream over the same source and turns
// each log mel filterbank row into cepstral coefficients by the leading rows
// of an orthonormal DCT over the mel bins, then an optional sine lifter.
//
//   kaldi::MfccOptions opts;                       // 13 cepstra, lifter 22
//   kaldi::Mfcc mfcc(opts, framer);
//   kaldi::Vector<float> row(mfcc.Dim());
//   while (mfcc.Read(&row)) Use(row);
#ifndef ENGINE_FRONTEND_FEATURE_MFCC_H_
#define ENGINE_FRONTEND_FEATURE_MFCC_H_

#include <memory>

#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class OptionsItf;

struct MfccOptions {
  FbankOptions fbank_opts;
  int32_t num_ceps = 13;  // including C0; at most the number of mel bins
  float cepstral_lifter = 22.0f;  // 0 turns the lifter off

  // Registers the filterbank options, then "num-ceps" and
  // "cepstral-lifter".
  void Register(OptionsItf* opts);

  // Raises the toolkit error, naming the option and its value, when the
  // filterbank options fail their Check, "num-ceps" lies outside 1 to the
  // number of mel bins, or the lifter is not finite.
  void Check() const;
};

class Mfcc : public zelvar::FeatureInterface {
 public:
  // A "num-ceps" below 1 or above the number of mel bins is a failed CHECK
  // (mel options themselves are checked at the first row, as in the
  // filterbank stream).
  Mfcc(const MfccOptions& opts,
       const std::shared_ptr<zelvar::FeatureInterface>& source);
  ~Mfcc() override;

  // "num-ceps".
  int Dim() const override;
  bool Read(VectorBase<float>* frame) override;
  void AcceptWaveform(const Vector<float>& wave) override;
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // Cepstra of the filterbank row `frame`; false, with `feat` and the read
  // cursor unchanged, when the filterbank stream cannot give it.
  bool GetFrame(int frame, VectorBase<float>* feat) override;
  float FrameShiftInSeconds() const override;
  // GetLatency is the interface's: 0.
  void InputFinished() override;
  void Terminate() override;

  // Batch form over a stretch of samples: one row of cepstra per whole
  // frame; `output` is left empty when no frame fits. `wave_remainder` as
  // for the filterbank stream.
  void Compute(const VectorBase<float>& wave, float vtln_warp,
               Matrix<float>* output, Vector<float>* wave_remainder);

 private:
  // Cepstra of one filterbank row.
  void ComputeCepstra(const VectorBase<float>& fbank_row,
                      VectorBase<float>* cepstra) const;

  MfccOptions opts_;
  std::unique_ptr<Fbank> fbank_;
  Vector<float> lifter_coeffs_;  // empty without a lifter
  Matrix<float> dct_matrix_;     // num_ceps x number of mel bins
  int next_frame_ = 0;
  Vector<float> fbank_row_;  // scratch reused for every row
};

}  // namespace kaldi

#endif  // ENGINE_FRONTEND_FEATURE_MFCC_H_
