#include "engine/online/morwick_impl.h"

#include <stdexcept>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/frontend.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/util/engine_util.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"
#include "util/text-utils.h"

// Accepted for compatibility with existing flag files; nothing reads it.
DEFINE_bool(enable_eos, false, "whether to use eos");
DEFINE_bool(cancel_noise_filter, false, "whether to cancel noise filter");

namespace zelvar {
namespace {

bool IsFbankType(FeatureType type) {
  return type == kFbank || type == kBatchCMNFbank ||
         type == kBatchCMNFbankAndOnlinePitch || type == kFbankAndOnlinePitch;
}

bool IsBatchCmnType(FeatureType type) {
  return type == kBatchCMNFbank || type == kBatchCMNFbankAndOnlinePitch;
}

bool IsPitchType(FeatureType type) {
  return type == kBatchCMNFbankAndOnlinePitch || type == kFbankAndOnlinePitch;
}

}  // namespace

MorwickImpl::MorwickImpl() { search_opts_.keyword_limit_sets.resize(3); }

MorwickImpl::~MorwickImpl() = default;

void MorwickImpl::RegisterOptions(kaldi::OptionsItf* opts) {
  search_opts_.Register(opts);
  e2e_search_opts_.Register(opts);
  online_decoder_opts_.Register(opts);
  pitch_opts_.Register(opts);
  process_pitch_opts_.Register(opts);
  window_opts_.Register(opts);
  mel_opts_.Register(opts);
  opts->Register("use-energy", &use_energy_,
                 "Use energy (not C0) in FBANK computation");
  opts->Register("energy-floor", &energy_floor_,
                 "Floor on energy (absolute, not relative) in FBANK "
                 "computation");
  opts->Register("raw-energy", &raw_energy_,
                 "If true, compute energy (if using energy) before Hamming "
                 "window and preemphasis");
  opts->Register("htk-compat", &htk_compat_,
                 "If true, put energy or C0 last and put factor of sqrt(2) on "
                 "C0. Warning: not sufficient to get HTK compatible features "
                 "(need to change other parameters).");
  frame_opts_.Register(opts);
  frontend_opts_.Register(opts);
  config_.Register(opts);
  dnn_decodable_config_.Register(opts);
  nimra_decodable_config_.Register(opts);
}

void MorwickImpl::LoadOptions(const MorwickParams& params,
                              FeatureType feature_type) {
  kaldi::ParseOptions po("");
  RegisterOptions(&po);

  // The VAD configuration takes the silence phones as they are before the
  // option file is read.
  vad_config_ = std::make_unique<VadConfig>(
      params.silence_detection_config_file(), config_.silence_phone_str);
  vad_config_->segmenter_config->Register(&po);

  po.ReadConfigFile(params.nnet_config_file());
  // Segmenter options are not range-checked as they are read: refuse them
  // here rather than when the first session builds its segmenter.
  std::string error;
  if (!vad_config_->segmenter_config->Validate(&error)) {
    KALDI_ERR << error << " (option file " << params.nnet_config_file()
              << ")";
  }

  AdjustAfterReading(params);
  ParseSilencePhones();
  BuildFrontendConfig(params, feature_type);
  CheckVadConfig(params);

  config_.online_decoder_opts = &online_decoder_opts_;
  config_.search_opts = &search_opts_;
  config_.e2e_search_opts = &e2e_search_opts_;
  config_.dnn_decodable_config = &dnn_decodable_config_;
  config_.nimra_acoustic_scale = &nimra_decodable_config_;
  config_.silence_phones = &silence_phones_;
  config_.vad_config = vad_config_.get();
  config_.frontend_config = frontend_config_.get();
}

void MorwickImpl::AdjustAfterReading(const MorwickParams& params) {
  // The option file's "output-time-stamp" lands in the online decoder's
  // bool, registered after the search options' integer.
  search_opts_.output_time_stamp = online_decoder_opts_.output_time_stamp ? 1 : 0;
  if (search_opts_.cnbest > 1 && !search_opts_.use_rescoring) {
    search_opts_.gen_lattice = true;
  }
  e2e_search_opts_.unit_symbol_table = params.unit_symbol_table();
  VLOG(1) << "silence_detection_interval : "
          << online_decoder_opts_.silence_detection_interval;

  if (search_opts_.keywords_mode) {
    // The acceptance checks index the five tables directly, so they exist
    // even without a configuration file.
    if (File::Exists(params.per_keyword_config())) {
      EngineUtil::ParsePerKeywordConfig(params.per_keyword_config(),
                                        &search_opts_.per_keyword_tables);
    } else {
      search_opts_.per_keyword_tables.assign(5, KeywordThresholds());
    }
    if (File::Exists(params.keyword_limit_list())) {
      EngineUtil::ParseKeywordLimitList(params.keyword_limit_list(),
                                        &search_opts_.keyword_limit_sets);
    }
  }

  pitch_opts_.samp_freq = frame_opts_.samp_freq;
  window_opts_.frame_opts = frame_opts_;

  config_.model_name = params.model_name();
  VLOG(1) << "[" << config_.model_name
          << "] Initialize speech recognition model with silence phone "
          << config_.silence_phone_str;
}

void MorwickImpl::ParseSilencePhones() {
  if (!kaldi::SplitStringToIntegers(config_.silence_phone_str, ":", false,
                                    &silence_phones_)) {
    LOG("FATAL") << "Invalid silence-phones string "
                 << config_.silence_phone_str;
  }
  CHECK(!silence_phones_.empty());
}

void MorwickImpl::BuildFrontendConfig(const MorwickParams& params,
                                      FeatureType feature_type) {
  frontend_opts_.enable_segmenter = config_.enable_segmenter;
  frontend_config_ = std::make_unique<FrontendConfig>(frontend_opts_);
  LOG("INFO") << "feature type" << static_cast<int32_t>(feature_type);
  if (!IsFbankType(feature_type)) {
    LOG("ERROR") << "No matches for old version model, to confirm that new "
                    "version model is used.";
    return;
  }
  frontend_config_->feature_type = "fbank";
  if (frontend_opts_.fbank_config.empty()) {
    kaldi::FbankOptions fbank;
    fbank.window_opts = window_opts_;
    fbank.window_opts.frame_opts = frame_opts_;
    fbank.mel_opts = mel_opts_;
    fbank.use_energy = use_energy_;
    fbank.energy_floor = energy_floor_;
    fbank.raw_energy = raw_energy_;
    fbank.htk_compat = htk_compat_;
    frontend_config_->SetFbankOptions(fbank);
  } else {
    // The file's filterbank options were read whatever the option file's
    // feature type; the framer must cut frames as they analyse them.
    frontend_config_->SetFbankOptions(frontend_config_->fbank_opts);
  }
  if (IsBatchCmnType(feature_type) &&
      frontend_config_->global_cmvn_stats.empty()) {
    frontend_config_->global_cmvn_stats = params.cmvn_train();
  }
  if (IsPitchType(feature_type)) {
    frontend_config_->add_pitch = true;
    if (frontend_opts_.online_pitch_config.empty()) {
      frontend_config_->pitch_opts = pitch_opts_;
      frontend_config_->process_pitch_opts = process_pitch_opts_;
    }
  }
}

void MorwickImpl::CheckVadConfig(const MorwickParams& params) {
  if (!vad_config_->UsesDnn() || !config_.enable_segmenter) return;
  try {
    vad_config_->CheckDnnVoiceDetector();
  } catch (const std::runtime_error& e) {
    KALDI_ERR << e.what() << " (VAD configuration "
              << params.silence_detection_config_file() << ")";
  }
}

}  // namespace zelvar
