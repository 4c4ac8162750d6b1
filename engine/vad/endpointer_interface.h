// How a decoder and the session ask whether the speaker has finished.
//
// An endpointer answers three questions for an audio frame: has the
// utterance ended (EndpointDetected), how close is it to ending
// (EndpointProbability), is the speaker pausing briefly
// (ShortPauseDetected); and maps decoded frame indices (frames the
// decodable read, times its subsampling factor) to audio frame indices
// (GetFrameIndex). Every other operation that takes a frame takes an audio
// frame index. Implementations are held through std::shared_ptr.
#ifndef ENGINE_VAD_ENDPOINTER_INTERFACE_H_
#define ENGINE_VAD_ENDPOINTER_INTERFACE_H_

#include <string>

namespace zelvar {

struct SegmenterConfig;

class EndpointerInterface {
 public:
  virtual ~EndpointerInterface() = default;

  // The utterance has ended at or before this audio frame.
  virtual bool EndpointDetected(int frame) = 0;
  // >= 0: how far the trailing silence has progressed towards an endpoint;
  // 0 when none is in sight; not capped at 1.
  virtual float EndpointProbability(int frame) const = 0;
  // The speaker is in a short pause at this audio frame.
  virtual bool ShortPauseDetected(int frame) const = 0;
  // From now on silence never ends the utterance.
  virtual void DisableSilenceDetection() = 0;
  // Takes the silence thresholds (frames) of a segmenter configuration.
  virtual void SetSegmenterConfig(const SegmenterConfig& config) = 0;
  // Replaces the end-silence threshold, in frames.
  virtual void SetDynamicSilenceThreshold(int frames) = 0;
  // The audio frame index of a decoded frame index.
  virtual int GetFrameIndex(int frame) const = 0;
  // The last frame of speech in the numbering of the decodable's stream.
  virtual int GetEndOfSpeechFrame() const = 0;
  // "VadEndpointer", "KaldiEndpointer" or "CombinedEndpointer".
  virtual std::string GetClassName() const = 0;
  // Endpoints now separate segments of one long stream.
  virtual void SetContinuousDecoding() = 0;
  // Forgets a detected endpoint so that detection starts afresh.
  virtual void ResetEndpointStatus() = 0;
};

}  // namespace zelvar

#endif  // ENGINE_VAD_ENDPOINTER_INTERFACE_H_
