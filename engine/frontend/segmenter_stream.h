// Segmenter streams: feature streams that drive the VAD segmenter one frame
// at a time and hand out, per frame, 1.0 while the segmenter is in a speech
// state (short pause, speech, steady speech) and 0.0 otherwise. The filter
// stream reads these decisions in order and the segmenter's state through
// GetSegmenter().
//
//   auto stream = std::make_shared<
//       zelvar::SegmenterStreamWithEnergy<zelvar::DNNBasedVADStream>>(
//       segmenter_config, dnn_vad, energy);
//
// Over a plain feature stream the first value of a frame decides (> 0 is
// speech); over a DNN VAD stream its posteriors (four slots, the network
// filling the first) go to the segmenter. Without an energy stream every
// frame gets the energy 10000, which passes the segmenter's energy test.
// Every successful GetFrame feeds the segmenter exactly once.
#ifndef ENGINE_FRONTEND_SEGMENTER_STREAM_H_
#define ENGINE_FRONTEND_SEGMENTER_STREAM_H_

#include <atomic>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "engine/frontend/dnn_vad_stream.h"
#include "engine/frontend/feature_interface.h"
#include "engine/vad/segmenter.h"

namespace zelvar {

class SegmenterStreamBase : public FeatureInterface {
 public:
  explicit SegmenterStreamBase(const SegmenterConfig& config);
  ~SegmenterStreamBase() override;

  // The segmenter this stream drives; owned by the stream.
  virtual Segmenter* GetSegmenter() const;

 private:
  std::unique_ptr<Segmenter> segmenter_;
};

// Source is FeatureInterface or DNNBasedVADStream.
template <class Source>
class SegmenterStream : public SegmenterStreamBase {
 public:
  SegmenterStream(const SegmenterConfig& config,
                  const std::shared_ptr<Source>& source);
  // Terminate(), then the source is released before the segmenter.
  ~SegmenterStream() override;

  int Dim() const override { return 1; }
  bool Read(kaldi::VectorBase<float>* frame) override;
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  int NumFramesReady() const override;
  // True for every frame once terminated.
  bool IsLastFrame(int frame) override;
  // Feeds the frame's decision input to the segmenter and writes the
  // decision. False, with nothing fed, when a source has no such frame.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  // The first call terminates the source(s); callable from any thread.
  void Terminate() override;

 protected:
  // GetFrame with an optional energy stream, read only after the source.
  bool GetFrameWithEnergy(int frame, kaldi::VectorBase<float>* out,
                          FeatureInterface* energy, const char* null_message);
  // The first Terminate call only: true once per stream.
  bool MarkTerminated();

  std::shared_ptr<Source> source_;
  Mutex mutex_;
  std::atomic<bool> terminated_{false};
  int next_frame_ = 0;

 private:
  // The decision input of `frame` from the source; false when it fails.
  bool ReadSource(int frame);

  // Per-frame buffers, sized once.
  kaldi::Vector<float> source_row_;
  std::vector<float> posteriors_;
  kaldi::Vector<float> energy_row_;
};

template <class Source>
class SegmenterStreamWithEnergy : public SegmenterStream<Source> {
 public:
  SegmenterStreamWithEnergy(const SegmenterConfig& config,
                            const std::shared_ptr<Source>& source,
                            const std::shared_ptr<FeatureInterface>& energy);
  ~SegmenterStreamWithEnergy() override;

  // To the source, then to the energy stream.
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // The smaller of the two streams' counts.
  int NumFramesReady() const override;
  // Once terminated true; else the source's or the energy stream's answer.
  bool IsLastFrame(int frame) override;
  // The energy is the first value of the energy stream's frame.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  void InputFinished() override;
  void Terminate() override;

 private:
  std::shared_ptr<FeatureInterface> energy_;
};

extern template class SegmenterStream<FeatureInterface>;
extern template class SegmenterStream<DNNBasedVADStream>;
extern template class SegmenterStreamWithEnergy<FeatureInterface>;
extern template class SegmenterStreamWithEnergy<DNNBasedVADStream>;

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_SEGMENTER_STREAM_H_
