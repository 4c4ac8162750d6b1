// The DNN voice-activity stream: scores every feature frame with a small
// speech / non-speech network and hands out one decision (1.0 speech, 0.0
// non-speech) per frame, or the raw network outputs through ReadPosteriors
// for the segmenter stream. Its configuration, DNNVoiceDetectorConfig, is a
// block of the VAD configuration file and carries the network, optional CMVN
// statistics, the decodable's options and the segmenter's thresholds.
//
//   zelvar::DNNBasedVADStream vad(vad_config.dnn_voice_detector_config,
//                                 features);
//   kaldi::Vector<float> decision(1);
//   for (int t = 0; vad.GetFrame(t, &decision); ++t) ...
//
// Network outputs: index 0 non-speech, 1 speech, optionally 2 end of query
// and a fourth; more than four do not fit the segmenter stream's slots.
#ifndef ENGINE_FRONTEND_DNN_VAD_STREAM_H_
#define ENGINE_FRONTEND_DNN_VAD_STREAM_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "engine/dnn/dnn_decodable.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_interface.h"
#include "engine/interface/acoustic_model_interface.h"
#include "engine/interface/decodable_interface.h"
#include "engine/vad/segmenter.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

class DNNVoiceDetectorConfig {
 public:
  // "kNnet", a fresh model slot left empty, no CMVN, the decodable's and
  // segmenter's defaults, the default decision rule.
  DNNVoiceDetectorConfig();
  // An nnet1 configuration from files: the segmenter's key=value file, the
  // model file (binary or text) and the CMVN statistics archive. A model
  // file that cannot be opened raises the toolkit error; a missing CMVN file
  // ends the process.
  DNNVoiceDetectorConfig(const DNNDecodableConfig& decodable_config,
                         const kaldi::FbankOptions& fbank_options,
                         const std::string& segmenter_config_file,
                         const std::string& model_file,
                         const std::string& cmvn_file);

  // The "<DNNVoiceDetectorConfig>" block. An "<AmType>" block after the
  // segmenter's is read only when present and never written. "kNnet" reads
  // an nnet1 network, "kNimra" an engine network (two skipped bytes, then
  // the engine model); any other type name raises the toolkit error.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;

  std::string am_type = "kNnet";
  // Shared by every session's stream built from this configuration.
  std::shared_ptr<AcousticModelInterface> acoustic_model;
  // 2 x (network input + 1) statistics; empty for no normalisation.
  kaldi::Matrix<float> cmvn_stats;
  DNNDecodableConfig decodable_config;
  SegmenterConfig segmenter_config;
  // Carried with the configuration; the VAD chain reads the frontend's
  // features and does not consult them.
  kaldi::FbankOptions fbank_options;
  // The threshold rule: speech unless the non-speech posterior is above
  // 1 - speech_threshold. Only code that builds a configuration sets these.
  float speech_threshold = 0.0f;
  bool use_speech_threshold = false;

 private:
  // A new, empty model of am_type's class (the one place models are made).
  void CreateModel();
};

class DNNBasedVADStream : public FeatureInterface {
 public:
  // Normalises the source's means when the configuration holds CMVN
  // statistics, and scores through a decodable at acoustic scale 1 that
  // yields plain network outputs; a compute thread, when configured, is
  // bound to the shared cores.
  DNNBasedVADStream(const DNNVoiceDetectorConfig& config,
                    const std::shared_ptr<FeatureInterface>& source);
  // Terminate(), then the decodable and the input are released.
  ~DNNBasedVADStream() override;

  int Dim() const override { return 1; }
  bool Read(kaldi::VectorBase<float>* frame) override;
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // The decodable's count (0 for the nnet1 decodable, which does not say).
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // One decision: with the threshold rule 0.0 when the non-speech posterior
  // is above its limit, else 1.0; otherwise 1.0 only when speech outscores
  // non-speech (ties are non-speech). False when the frame does not exist.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  // The first call terminates the decodable, then the input.
  void Terminate() override;

  // The network outputs of `frame` copied into the first entries of
  // *posteriors, whose other entries are left alone; an output beyond its
  // size throws std::out_of_range. False when the frame does not exist.
  bool ReadPosteriors(int frame, std::vector<float>* posteriors);
  // The same at the read cursor.
  bool ReadPosteriors(std::vector<float>* posteriors);

 private:
  // Builds input_ and decodable_ (the one place decodables are made).
  void SetupDNNDecoder(const DNNVoiceDetectorConfig& config,
                       const std::shared_ptr<FeatureInterface>& source);
  // The network outputs of `frame` in posteriors_; false when the frame
  // does not exist. The cursor is left to the caller.
  bool ComputePosteriors(int frame);

  // Kept for the decodable, which refers to the model, so that the stream
  // does not depend on the configuration outliving it.
  std::shared_ptr<AcousticModelInterface> model_;
  // The engine decodable's transition model: empty, never consulted.
  std::unique_ptr<kaldi::TransitionModel> empty_transitions_;
  std::shared_ptr<FeatureInterface> input_;
  std::unique_ptr<kaldi::DecodableInterface> decodable_;
  Mutex mutex_;
  int next_frame_ = 0;
  bool terminated_ = false;
  bool use_speech_threshold_ = false;
  float max_silence_posterior_ = 0.5f;
  kaldi::Vector<float> posteriors_;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_DNN_VAD_STREAM_H_
