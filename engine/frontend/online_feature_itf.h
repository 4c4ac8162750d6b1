// The online-feature interface of the pitch components: a source of frames
// that grows as audio arrives (OnlineFeatureInterface), and one that takes
// the audio itself (OnlineBaseFeature). The pitch tracker and the pitch
// post-processor implement it; the pitch input stream drives them through
// it on the decoding thread.
#ifndef ENGINE_FRONTEND_ONLINE_FEATURE_ITF_H_
#define ENGINE_FRONTEND_ONLINE_FEATURE_ITF_H_

#include <cstdint>

#include "matrix/kaldi-vector.h"

namespace zelvar {

class OnlineFeatureInterface {
 public:
  virtual ~OnlineFeatureInterface() {}

  // Values per frame.
  virtual int32_t Dim() const = 0;
  // Frames computable from the audio received so far.
  virtual int32_t NumFramesReady() const = 0;
  // True when frame is the last one the stream will produce.
  virtual bool IsLastFrame(int32_t frame) const = 0;
  // Writes frame (below NumFramesReady()) into feat (Dim() entries); false
  // when the stream cannot give it.
  virtual bool GetFrame(int32_t frame, kaldi::VectorBase<float>* feat) = 0;
  // Time between the starts of consecutive frames.
  virtual float FrameShiftInSeconds() const = 0;
};

class OnlineBaseFeature : public OnlineFeatureInterface {
 public:
  // Audio on the 16-bit scale at the source's sample rate, any count.
  virtual void AcceptWaveform(const kaldi::VectorBase<float>& waveform) = 0;
  // No more audio: the last frames become ready.
  virtual void InputFinished() = 0;
  // Aborts the stream: later GetFrame calls return false.
  virtual void Terminate() = 0;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_ONLINE_FEATURE_ITF_H_
