// The filter stream passes only speech to the decodable: it reads the
// features and a segmenter stream's decisions in step, frame by frame, and
// hands out the speech frames, each speech stretch preceded by up to 30 of
// the frames just before it. It is also the "VadEndpointer": it remembers
// where the segmenter first fell back to silence, answers endpoint queries
// from the segmenter and maps the frames the decoder read (output frames)
// back to audio frames.
//
//   auto filter = std::make_shared<zelvar::FilterStream>(features, segmenter);
//   for (int t = 0; filter->GetFrame(t, &row); ++t) ...   // decoding thread
//   int audio_frame = filter->GetFrameIndex(t);
//
// With silence detection on, the stream stops at the first frame the
// segmenter spends in silence; it also stops after 6000 output frames.
// Reading ahead (asking for a frame beyond the next one) first hands out the
// frames before it in order; once the stream has stopped, IsLastFrame is
// true from the last frame made available on.
#ifndef ENGINE_FRONTEND_FILTER_STREAM_H_
#define ENGINE_FRONTEND_FILTER_STREAM_H_

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "base/random_access_circular_buffer.h"
#include "engine/frontend/feature_interface.h"
#include "engine/frontend/segmenter_stream.h"
#include "engine/vad/endpointer_interface.h"
#include "engine/vad/segmenter.h"

namespace zelvar {

class FilterStream : public EndpointerInterface, public FeatureInterface {
 public:
  // Frames handed out before a speech onset, at most.
  static constexpr size_t kLookback = 30;
  // Output frames after which the stream ends (one minute at 10 ms).
  static constexpr size_t kMaxOutputFrames = 6000;

  // The cache holds filter_stream_cache_size (flag) + 30 frames.
  FilterStream(const std::shared_ptr<FeatureInterface>& input,
               const std::shared_ptr<SegmenterStreamBase>& segmenter_stream);
  // Terminate(), then the streams are released.
  ~FilterStream() override;

  // Feature stream (decoding thread unless noted).
  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* frame) override;
  // Host's thread: to the features, then to the segmenter stream.
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // Output frames handed out in order so far.
  int NumFramesReady() const override;
  // True once terminated, and from the last frame made available on once
  // the stream has stopped; otherwise the features' answer.
  bool IsLastFrame(int frame) override;
  // Output frame `frame`; false when the stream ends first or the frame has
  // left the cache.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  float GetLatency(long frame) const override;
  void InputFinished() override;
  // The first call terminates the features, then the segmenter stream.
  void Terminate() override;

  // Endpointer; frames are audio frames.
  // Past the middle of the silence window after the first silence (and
  // only with silence detection on, unless decoding continuously).
  bool EndpointDetected(int frame) override;
  // The segmenter's EndSilenceProbability().
  float EndpointProbability(int frame) const override;
  // Always false; short pauses are only recorded.
  bool ShortPauseDetected(int frame) const override;
  void DisableSilenceDetection() override;
  void SetSegmenterConfig(const SegmenterConfig& config) override;
  void SetDynamicSilenceThreshold(int frames) override;
  // The audio frame of output frame `frame`; -1 before the first onset.
  int GetFrameIndex(int frame) const override;
  // The last output frame made available.
  int GetEndOfSpeechFrame() const override;
  std::string GetClassName() const override;
  void SetContinuousDecoding() override;
  void ResetEndpointStatus() override;

  // Host's thread: the segmenter has seen speech.
  bool SpeechDetected() const;
  // The segmenter stream's segmenter (its speech confidence is read with
  // the speech-detected event).
  Segmenter* GetSegmenter() const { return segmenter(); }
  // Steady speech with a steady-speech confidence of at least the flag
  // steady_speech_confidence_threshold.
  bool SteadySpeechDetected() const;
  void SetEnergyThreshold(int threshold);
  // The audio frame lies in a recorded short pause.
  bool ShortPauseDetectedForTest(int frame) const;
  // The audio frames read so far (decoding thread).
  int GetCurrentFrameIndex() const {
    return static_cast<int>(next_audio_frame_);
  }

  // Reads audio frames into the cache until one is speech; false when the
  // stream stops or a source fails first.
  bool MoveToNextSpeechFrame();

 private:
  Segmenter* segmenter() const { return segmenter_stream_->GetSegmenter(); }
  // Marks the stream stopped after output frame `last_available`.
  void Stop(int last_available);

  std::shared_ptr<FeatureInterface> input_;
  std::shared_ptr<SegmenterStreamBase> segmenter_stream_;
  // Output frame where a stretch begins -> its audio frame.
  std::map<int, int> segment_starts_;
  // Audio frame where a short pause began -> last audio frame seen in it.
  std::map<int, int> short_pauses_;
  int end_of_speech_frame_ = -1;
  RandomAccessCircularBuffer<kaldi::Vector<float>> cache_;
  size_t lookback_ = kLookback;
  int pending_frames_ = 0;
  size_t frames_ready_ = 0;
  size_t num_output_frames_ = 0;
  size_t next_audio_frame_ = 0;
  int last_state_ = kIdle;
  bool silence_detection_ = true;
  bool continuous_ = false;
  // Written by Terminate from either thread.
  std::atomic<bool> terminated_{false};
  // Set when MoveToNextSpeechFrame stopped at silence or the frame limit:
  // the last output frame made available then.
  bool stopped_ = false;
  int last_available_ = -1;
  // Per-call buffers, sized once.
  kaldi::Vector<float> decision_;
  kaldi::Vector<float> row_;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_FILTER_STREAM_H_
