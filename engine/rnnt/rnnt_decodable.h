// The decodable of RNN-T sessions. The RNN-T decoder reads feature frames
// and runs its acoustic model itself and never asks a decodable for scores;
// the session still creates, terminates and replaces a decodable for every
// acoustic model type, and this one answers those calls doing nothing.
#ifndef ENGINE_RNNT_RNNT_DECODABLE_H_
#define ENGINE_RNNT_RNNT_DECODABLE_H_

#include "engine/interface/decodable_interface.h"

namespace zelvar {

class RnntDecodable : public kaldi::DecodableInterface {
 public:
  RnntDecodable() = default;
  ~RnntDecodable() override;

  // 0.0.
  float LogLikelihood(int frame, int index) override;
  // False.
  bool IsLastFrame(int frame) override;
  // 0.
  int NumIndices() const override;
  // Nothing.
  void Terminate() override;
  // 1.
  int GetFrameSubsamplingFactor() const override;
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_RNNT_DECODABLE_H_
