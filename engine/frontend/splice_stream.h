// The splice stage of the feature chain: each source row widened by the
// `left_context` rows before it and the `right_context` rows after it, so
// that a frame-wise acoustic model sees context.
//
//   auto spliced = std::make_shared<zelvar::SpliceStream>(opts, source);
//   kaldi::Vector<float> row(spliced->Dim());
//   while (spliced->Read(&row)) Use(row);
//
// Frame t is made of source rows t - left_context ... t + right_context;
// rows before frame 0 repeat frame 0, and at the end of input rows past the
// last frame repeat the last frame. Until the source reports its last frame
// the stream holds back `right_context` frames.
#ifndef ENGINE_FRONTEND_SPLICE_STREAM_H_
#define ENGINE_FRONTEND_SPLICE_STREAM_H_

#include <cstdint>
#include <memory>

#include "engine/frontend/feature_interface.h"

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

// Frame counts; neither may be negative.
struct SpliceOptions {
  int32_t left_context = 10;
  int32_t right_context = 10;

  // Registers "left-context" and "right-context".
  void Register(kaldi::OptionsItf* opts);

  // The widest context a side may have.
  static constexpr int32_t kMaxContext = 1000;

  // Raises the toolkit error, naming the value, for a context below 0 or
  // above kMaxContext frames.
  void Check() const;
};

class SpliceStream : public FeatureInterface {
 public:
  // Negative contexts, or contexts whose spliced row would not fit an int,
  // end the process here.
  SpliceStream(const SpliceOptions& opts,
               const std::shared_ptr<FeatureInterface>& source);
  ~SpliceStream() override;

  // Source Dim() * (left_context + right_context + 1).
  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* frame) override;
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // The source's ready count less the held-back right_context frames, or the
  // whole count once the source's newest frame is its last.
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // Waits (in the source) until the frame's right context is there or the
  // input has ended; false when the frame lies beyond the end of input, the
  // stream was terminated or a source row could not be read. Negative
  // contexts or frame indices and a wrongly sized output end the process.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  void Terminate() override;

 private:
  SpliceOptions opts_;
  std::shared_ptr<FeatureInterface> source_;
  int32_t next_frame_ = 0;  // read cursor of Read
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_SPLICE_STREAM_H_
