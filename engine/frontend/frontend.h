// The recognizer frontend: the feature chain of one utterance, from the
// framer input that takes the audio to the stage the acoustic model reads,
// with the optional pitch branch, the DNN voice-activity branch that also
// serves as the utterance's endpointer, global CMVN and deltas or splicing.
// Also here: the VAD configuration that a model reads once from its VAD
// configuration file and hands to every session's frontend and decoder.
//
//   zelvar::VadConfig vad(vad_config_path, "1:2:3:4:5");
//   if (vad.UsesDnn() && frontend_config.enable_segmenter)
//     vad.CheckDnnVoiceDetector();   // throws on an unusable network
//   zelvar::RecognizerFrontend frontend(frontend_config, vad);  // per utterance
//   frontend.output_->AcceptWaveformInBytes(pcm, n);          // host's thread
//   frontend.output_->GetFrame(t, &row);                      // decoding thread
#ifndef ENGINE_FRONTEND_FRONTEND_H_
#define ENGINE_FRONTEND_FRONTEND_H_

#include <cstdint>
#include <memory>
#include <string>

#include "engine/frontend/dnn_vad_stream.h"
#include "engine/frontend/feature_interface.h"
#include "engine/frontend/frontend_config.h"
#include "engine/vad/kaldi_endpointer.h"
#include "engine/vad/endpointer_interface.h"
#include "engine/vad/segmenter.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {

class FilterStream;
class FramerInput;
class PitchInput;
class TeeStreamDispatcher;

// Stored as a 32-bit integer; files name only 2, 4 and 5.
enum VadType : int32_t {
  kDNNBasedVad = 2,                   // the frontend's DNN chain decides
  kEnergyBasedVad = 3,                // for the energy-detector constructor
  kDecoderBasedVad = 4,               // rules on the decoder's search
  kCombineDNNAndDecoderBasedVad = 5,  // both; the DNN chain ends utterances
  kUnspecifiedVad = 6,                // a default-constructed configuration
};

// Stored by the configuration; nothing reads it.
struct EnergyDetectorConfig {
  float sample_rate = 16000.0f;   // Hz
  float frame_shift_ms = 10.0f;
  float frame_length_ms = 25.0f;
  bool enabled = true;
  int32_t window_frames = 30;
  float ratio = 0.9f;
  float threshold = 20.0f;
};

class VadConfig {
 public:
  // Thresholds of long_silence_segmenter_config.
  static constexpr int32_t kStartSilenceThreshold = 500;
  static constexpr int32_t kEndSilenceThreshold = 500;
  static constexpr int32_t kSteadySpeechThreshold = 40;
  static constexpr int32_t kSpeechThreshold = 3;
  static constexpr int32_t kEnergyThreshold = 200;
  static constexpr float kSnrThreshold = 3.0f;

  // Type kUnspecifiedVad, every block at its defaults.
  VadConfig();
  // The energy-detector form; `type` must be kEnergyBasedVad (a failed
  // CHECK otherwise).
  VadConfig(const VadType& type, const EnergyDetectorConfig& energy, int a,
            int b);
  // Reads the VAD configuration file (text or binary): the type block, the
  // DNN voice-detector block for kDNNBasedVad and
  // kCombineDNNAndDecoderBasedVad, the decoder-based endpointer block
  // (required for kDecoderBasedVad, optional at the end of a combined file).
  // `silence_phones` becomes the endpointer's silence phone list for types 4
  // and 5. A file that cannot be opened, an empty, unknown or misspelt
  // type, an unknown network type and malformed blocks raise the toolkit
  // error naming the file.
  VadConfig(const std::string& vad_config_file,
            const std::string& silence_phones);

  // Copies point segmenter_config into the copy.
  VadConfig(const VadConfig& other);
  VadConfig& operator=(const VadConfig& other);

  // True for the types whose frontend runs the DNN chain (2 and 5).
  bool UsesDnn() const;

  // Raises the toolkit error, naming the value, when the DNN voice-detector
  // block cannot serve a frontend: no network of the block's type, fewer
  // than 2 or more than 4 outputs, CMVN statistics that are not
  // 2 x (network input + 1) with a count above 1, or segmenter thresholds
  // that do not validate; for an nnet1 network also one without one prior
  // per output, a batch size or frame step below 1, or a frame step above 1
  // over a network without a splice component (nothing in it can
  // subsample). An engine network ("kNimra") has no priors.
  // The model loader calls it when the frontend will build the DNN chain.
  void CheckDnnVoiceDetector() const;

  VadType vad_type = kUnspecifiedVad;
  EnergyDetectorConfig energy_detector_config;
  int32_t energy_a = 0;
  int32_t energy_b = 0;
  DNNVoiceDetectorConfig dnn_voice_detector_config;
  KaldiEndpointerConfig kaldi_endpointer_config;
  // Always &dnn_voice_detector_config.segmenter_config.
  SegmenterConfig* segmenter_config;
  SegmenterConfig long_silence_segmenter_config;

 private:
  // The file reader behind the constructor of that name.
  void Read(const std::string& vad_config_file,
            const std::string& silence_phones);
};

class RecognizerFrontend : public FeatureInterface {
 public:
  // Builds the whole chain (Init). Both configurations must outlive the
  // frontend. An invalid feature type, and CMVN files that are missing,
  // unreadable or do not fit the features, raise the toolkit error naming
  // the type or the file.
  RecognizerFrontend(const FrontendConfig& config, const VadConfig& vad_config);
  // Stages are released in the reverse order of the members; the frontend
  // does not terminate them (the session terminates it first).
  ~RecognizerFrontend() override;

  // True for kDNNBasedVad and kCombineDNNAndDecoderBasedVad.
  static bool UseDNNVad(const VadType& type);

  // Chunks of audio dropped so far: by the framer or the pitch input with
  // pitch on (either drop terminates both branches), by the framer input
  // otherwise. Any thread may call it.
  int64_t NumDroppedChunks() const;

  // Feature stream: the output stage's answers, except as noted.
  int Dim() const override { return dim_; }
  bool Read(kaldi::VectorBase<float>* frame) override;
  // To the framer input and, with pitch on, to the pitch input (the
  // session pushes into output_, which reaches both once).
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  // The configuration's frame shift.
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  void Terminate() override;

  const FrontendConfig* config_;
  const VadConfig* vad_config_;
  kaldi::Matrix<float> cmvn_stats_;
  kaldi::Matrix<float> cmvn_mean_vars_;
  std::shared_ptr<FramerInput> framer_;
  std::shared_ptr<TeeStreamDispatcher> raw_tee_;
  std::shared_ptr<TeeStreamDispatcher> feature_tee_;
  std::shared_ptr<FeatureInterface> cmvn_;
  std::shared_ptr<PitchInput> pitch_;
  std::shared_ptr<FeatureInterface> features_;
  std::shared_ptr<FeatureInterface> vad_output_;
  std::shared_ptr<FeatureInterface> output_;
  std::shared_ptr<FeatureInterface> context_;
  std::shared_ptr<FilterStream> filter_stream_;
  std::shared_ptr<EndpointerInterface> endpointer_;
  int dim_ = 0;

 private:
  // Builds the chain from the framer input to output_.
  void Init();
  // Sets vad_output_, filter_stream_ and endpointer_ over `features`.
  void SetupDnnVad(const std::shared_ptr<FeatureInterface>& features);
  // The CMVN stage over vad_output_, or nothing when no file is named.
  void SetupCmvn();
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_FRONTEND_H_
