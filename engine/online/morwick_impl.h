// The loaded recognition model: it owns every shared part that sessions use
// and the option groups tuned from the model's option file, and fills the
// MorwickConfig record through which sessions see them. So far: the option
// groups and the option part of loading (registration, the VAD
// configuration, the option file, the adjustments after reading, the
// silence phones and the frontend configuration).
//
//   zelvar::MorwickImpl model;
//   model.LoadOptions(params, acoustic_model->GetFeatureType());
//   const zelvar::MorwickConfig& config = model.config();
//
// Also the model's start-up flags, read when a model loads.
#ifndef ENGINE_ONLINE_MORWICK_IMPL_H_
#define ENGINE_ONLINE_MORWICK_IMPL_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/flags_lite.h"
#include "engine/decoder/search_options.h"
#include "engine/dnn/dnn_decodable.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/frontend_config.h"
#include "engine/frontend/mel_computations.h"
#include "engine/frontend/online_process_pitch.h"
#include "engine/frontend/pitch_options.h"
#include "engine/interface/acoustic_model_interface.h"
#include "engine/nimra/nimra_decodable.h"
#include "engine/online/morwick_config.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/rnnt/e2e_search_options.h"

DECLARE_bool(enable_eos);
DECLARE_bool(cancel_noise_filter);

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

class MorwickParams;
class VadConfig;

class MorwickImpl {
 public:
  // Every option group and the record at their defaults; the three keyword
  // limit sets exist, empty. Nothing is loaded.
  MorwickImpl();
  ~MorwickImpl();
  MorwickImpl(const MorwickImpl&) = delete;
  MorwickImpl& operator=(const MorwickImpl&) = delete;

  // Registers the model's option groups in their fixed order: CLG search,
  // end-to-end search, online decoder (with its lattice options), pitch
  // extraction, pitch processing, window, mel banks, the four filterbank
  // options, frame, frontend, the record's own options, DNN decodable, and
  // "nimra-acoustic-scale". A name registered twice reaches its last
  // registration (the option reader's rule).
  void RegisterOptions(kaldi::OptionsItf* opts);

  // The option part of loading, for an acoustic model of `feature_type`:
  // the option reader with the groups; the VAD configuration from
  // silence_detection_config_file (with the silence phones as they are
  // before the option file) and its segmenter options; the option file
  // nnet_config_file; the adjustments after reading (keyword files in
  // keywords mode); the silence phone list; the frontend configuration.
  // Raises the toolkit error for an unreadable VAD or option file, a line
  // that is not --name=value, segmenter options out of range, or a DNN
  // voice detector the frontend cannot use; ends the process (FATAL) for a
  // silence phone string that does not parse or is empty. Wires the
  // record's pointers to the option groups, the silence phones and the two
  // configurations.
  void LoadOptions(const MorwickParams& params, FeatureType feature_type);

  const MorwickConfig& config() const { return config_; }

 private:
  void AdjustAfterReading(const MorwickParams& params);
  void ParseSilencePhones();
  void BuildFrontendConfig(const MorwickParams& params,
                           FeatureType feature_type);
  void CheckVadConfig(const MorwickParams& params);

  MorwickConfig config_;
  OnlineFasterDecoderOpts online_decoder_opts_;
  FrontendOptions frontend_opts_;
  FrameOptions frame_opts_;
  WindowOptions window_opts_;
  kaldi::MelBanksOptions mel_opts_;
  // Filterbank options without a group of their own.
  bool use_energy_ = false;
  float energy_floor_ = 0.0f;
  bool raw_energy_ = true;
  bool htk_compat_ = false;
  kaldi::PitchExtractionOptions pitch_opts_;
  kaldi::ProcessPitchOptions process_pitch_opts_;
  DNNDecodableConfig dnn_decodable_config_;
  NimraDecodableConfig nimra_decodable_config_;
  std::vector<int32_t> silence_phones_;
  dcd::SearchOptions search_opts_;
  E2eSearchOptions e2e_search_opts_;
  // The graph resource configuration names a hotword graph.
  bool oneshot_enabled_ = false;
  // A traditional-script converter was obtained.
  bool s2t_available_ = false;
  std::set<std::string> query_white_list_;
  std::unique_ptr<VadConfig> vad_config_;
  std::unique_ptr<FrontendConfig> frontend_config_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_MORWICK_IMPL_H_
