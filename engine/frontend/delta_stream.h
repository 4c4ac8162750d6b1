// The delta stage of the feature chain: each source row extended by its
// time derivatives (see delta.h), computed on demand from the source's rows.
//
//   auto deltas = std::make_shared<zelvar::DeltaStream>(opts, source);
//   kaldi::Vector<float> row(deltas->Dim());
//   while (deltas->Read(&row)) Use(row);
//
// A frame needs order * window frames of right context, so until the source
// reports its last frame the stream holds back that many frames. GetFrame of
// a frame whose context has not arrived waits in the source for it; at the
// end of input the missing context repeats the last frame.
#ifndef ENGINE_FRONTEND_DELTA_STREAM_H_
#define ENGINE_FRONTEND_DELTA_STREAM_H_

#include <cstdint>
#include <memory>

#include "engine/frontend/delta.h"
#include "engine/frontend/feature_interface.h"

namespace zelvar {

class DeltaStream : public FeatureInterface {
 public:
  // Out-of-range options end the process.
  DeltaStream(const DeltaOptions& opts,
              std::shared_ptr<FeatureInterface> source);
  ~DeltaStream() override;

  // Source Dim() * (order + 1).
  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* frame) override;
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // The source's ready count less the held-back order * window frames, or
  // the whole count once the source's newest frame is its last.
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // Waits (in the source) until the frame's right context is there or the
  // input has ended; false when the frame lies beyond the end of input, the
  // stream was terminated or a source row could not be read.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  void Terminate() override;

 private:
  std::shared_ptr<FeatureInterface> source_;
  Delta delta_;
  int32_t next_frame_ = 0;  // read cursor of Read
  kaldi::Matrix<float> rows_;  // scratch: the source rows of one window
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_DELTA_STREAM_H_
