// Frame energy for the voice-activity segmenter: one value per frame, the
// root mean square of the frame's raw samples (16-bit scale, before any
// window or dither). GenerateTeeStreamingFbankAndEnergy builds a filterbank
// and an energy stream over one framer input.
//
//   auto energy = std::make_shared<zelvar::EnergyStream>(raw_frames_tee);
//   kaldi::Vector<float> value(1);
//   energy->GetFrame(t, &value);
#ifndef ENGINE_FRONTEND_ENERGY_STREAM_H_
#define ENGINE_FRONTEND_ENERGY_STREAM_H_

#include <cstdint>
#include <memory>

#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
struct FbankOptions;
}  // namespace kaldi

namespace zelvar {

class EnergyStream : public FeatureInterface {
 public:
  // `source` hands out frames of raw samples (a framer input or its tee).
  explicit EnergyStream(const std::shared_ptr<FeatureInterface>& source);
  ~EnergyStream() override;

  // 1.
  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* frame) override;
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // Writes the frame's RMS into out[0]; false when the source has no such
  // frame.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  void Terminate() override;

 private:
  std::shared_ptr<FeatureInterface> source_;
  int32_t next_frame_ = 0;
  kaldi::Vector<float> samples_;  // the source frame being measured
};

// Builds a framer input from the frame options in `opts`, a tee dispatcher
// over it, a filterbank stream on tee 0 (`*fbank_stream`) and an energy
// stream on tee 1 (`*energy_stream`). Audio must be pushed into the
// filterbank stream; audio pushed into the energy stream is dropped. Null
// output pointers end the process.
void GenerateTeeStreamingFbankAndEnergy(
    const kaldi::FbankOptions& opts,
    std::shared_ptr<FeatureInterface>* fbank_stream,
    std::shared_ptr<FeatureInterface>* energy_stream);

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_ENERGY_STREAM_H_
