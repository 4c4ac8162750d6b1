#include "engine/frontend/frontend.h"


#include "base/log_lite.h"
#include "engine/dnn/am-nnet.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"

namespace zelvar {

VadConfig::VadConfig()
    : segmenter_config(&dnn_voice_detector_config.segmenter_config),
      long_silence_segmenter_config(kStartSilenceThreshold,
                                    kEndSilenceThreshold,
                                    kSteadySpeechThreshold, kSpeechThreshold,
                                    kEnergyThreshold, kSnrThreshold) {}

VadConfig::VadConfig(const VadType& type, const EnergyDetectorConfig& energy,
                     int a, int b)
    : VadConfig() {
  vad_type = type;
  energy_detector_config = energy;
  energy_a = a;
  energy_b = b;
  CHECK(type == kEnergyBasedVad);
}

VadConfig::VadConfig(const std::string& vad_config_file,
                     const std::string& silence_phones)
    : VadConfig() {
  bool binary = false;
  kaldi::Input input(vad_config_file, &binary);
  std::istream& is = input.Stream();
  std::string name;
  kaldi::ExpectToken(is, binary, "<VadType>");
  kaldi::ReadToken(is, binary, &name);
  kaldi::ExpectToken(is, binary, "</VadType>");
  CHECK(!name.empty());
  if (name == "kDNNBasedVad") {
    dnn_voice_detector_config.Read(is, binary);
    vad_type = kDNNBasedVad;
  } else if (name == "kCombineDNNAndDecoderBasedVad") {
    dnn_voice_detector_config.Read(is, binary);
    vad_type = kCombineDNNAndDecoderBasedVad;
    // Peek skips white space in text mode; -1 is the end of the file.
    if (kaldi::Peek(is, binary) != -1) {
      kaldi_endpointer_config.Read(is, binary);
    }
    kaldi_endpointer_config.silence_phones = silence_phones;
  } else if (name == "kDecoderBasedVad") {
    vad_type = kDecoderBasedVad;
    kaldi_endpointer_config.Read(is, binary);
    kaldi_endpointer_config.silence_phones = silence_phones;
  } else {
    LOG("FATAL") << "VAD type " << name << " is not supported!";
  }
  segmenter_config = &dnn_voice_detector_config.segmenter_config;
  VLOG(1) << "VAD type is " << name;
}

VadConfig::VadConfig(const VadConfig& other)
    : vad_type(other.vad_type),
      energy_detector_config(other.energy_detector_config),
      energy_a(other.energy_a),
      energy_b(other.energy_b),
      dnn_voice_detector_config(other.dnn_voice_detector_config),
      kaldi_endpointer_config(other.kaldi_endpointer_config),
      segmenter_config(&dnn_voice_detector_config.segmenter_config),
      long_silence_segmenter_config(other.long_silence_segmenter_config) {}

VadConfig& VadConfig::operator=(const VadConfig& other) {
  vad_type = other.vad_type;
  energy_detector_config = other.energy_detector_config;
  energy_a = other.energy_a;
  energy_b = other.energy_b;
  dnn_voice_detector_config = other.dnn_voice_detector_config;
  kaldi_endpointer_config = other.kaldi_endpointer_config;
  segmenter_config = &dnn_voice_detector_config.segmenter_config;
  long_silence_segmenter_config = other.long_silence_segmenter_config;
  return *this;
}

bool VadConfig::UsesDnn() const {
  return vad_type == kDNNBasedVad || vad_type == kCombineDNNAndDecoderBasedVad;
}

void VadConfig::CheckDnnVoiceDetector() const {
  const DNNVoiceDetectorConfig& dnn = dnn_voice_detector_config;
  const auto* model =
      dynamic_cast<const kaldi::AmNnet*>(dnn.acoustic_model.get());
  if (dnn.am_type != "kNnet" || model == nullptr) {
    KALDI_ERR << "VAD configuration: the voice-activity model of type "
              << dnn.am_type << " is not an nnet1 network";
  }
  const kaldi::Nnet& nnet = model->GetNnet();
  const int outputs = nnet.NumComponents() > 0 ? nnet.OutputDim() : 0;
  if (outputs < 2 || outputs > 4) {
    KALDI_ERR << "VAD configuration: the voice-activity network has "
              << outputs << " outputs; 2 to 4 are supported";
  }
  if (model->LogPriors().Dim() != outputs) {
    KALDI_ERR << "VAD configuration: the voice-activity network has "
              << model->LogPriors().Dim() << " priors for " << outputs
              << " outputs";
  }
  const kaldi::Matrix<float>& stats = dnn.cmvn_stats;
  if (stats.NumRows() > 0) {
    const int input_dim = nnet.InputDim();
    if (stats.NumRows() != 2 || stats.NumCols() != input_dim + 1) {
      KALDI_ERR << "VAD configuration: CMVN statistics of " << stats.NumRows()
                << " x " << stats.NumCols() << " do not fit a network input of "
                << input_dim << " (2 x " << input_dim + 1 << " expected)";
    }
    const float count = stats(0, input_dim);
    if (!(count > 1.0f)) {
      KALDI_ERR << "VAD configuration: CMVN statistics with a frame count of "
                << count << " (above 1 expected)";
    }
  }
  if (dnn.decodable_config.batch_size < 1) {
    KALDI_ERR << "VAD configuration: batch size "
              << dnn.decodable_config.batch_size << " is below 1";
  }
  if (dnn.decodable_config.frame_step < 1) {
    KALDI_ERR << "VAD configuration: frame step "
              << dnn.decodable_config.frame_step << " is below 1";
  }
  std::string error;
  if (!dnn.segmenter_config.Validate(&error)) {
    KALDI_ERR << "VAD configuration: " << error;
  }
}

}  // namespace zelvar
