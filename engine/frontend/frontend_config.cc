/*
 * Turns a model's frontend options into one FrontendConfig. FrontendOptions::Register binds option
 * names to fields, a parser fills them, and the FrontendConfig constructor copies the switches and
 * reads the named per-feature files through the ReadConfig functions. The MFCC, filterbank, delta
 * and splice records are range-checked on reading when the feature type or switch selects them.
 * The framing in frame_opts follows the selected feature's file, and the frame shift and sample
 * rate queries answer from it.
 */
#include "engine/frontend/frontend_config.h"

#include <stdexcept>

#include "base/log_lite.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace kaldi {
namespace {

// Registers each record's options, in argument order, on one parser and
// reads the file into them.
template <class... Records>
void ReadRecords(const std::string& path, Records*... records) {
  // Held in a local declared before the parser, so the characters behind c_str() stay valid for as
  // long as the parser exists.
  const std::string usage = "Parsing config from from '" + path + "'";
  ParseOptions po(usage.c_str());
  (records->Register(&po), ...);
  // Has to follow the registration: a name the parser does not know is skipped with a warning, so
  // reading first would set nothing.
  po.ReadConfigFile(path);
}

}  // namespace

void ReadConfigFromFile(std::string path, MfccOptions* opts) {
  ReadRecords(path, opts);
}

void ReadConfigFromFile(std::string path, FbankOptions* opts) {
  ReadRecords(path, opts);
}

void ReadConfigFromFile(std::string path, zelvar::DeltaOptions* opts) {
  ReadRecords(path, opts);
}

void ReadConfigFromFile(std::string path, zelvar::SpliceOptions* opts) {
  ReadRecords(path, opts);
}

// Sharing one parser lets a single file mix both groups: --min-f0=60 lands in pitch_opts and
// --pitch-scale=3 in process_opts. Two separate reads would each warn about the other group's
// options.
void ReadConfigsFromFile(std::string path, PitchExtractionOptions* pitch_opts,
                         ProcessPitchOptions* process_opts) {
  ReadRecords(path, pitch_opts, process_opts);
}

}  // namespace kaldi

namespace zelvar {
namespace {

bool IsSupportedFeatureType(const std::string& type) {
  return type == "mfcc" || type == "fbank";
}

void LogInvalidFeatureType(const std::string& type) {
  LOG("ERROR") << "Invalid feature type: " << type << ". "
               << "Supported feature types: mfcc, fbank.";
}

// Runs the Check of a record read from the option file `path`; its error
// is raised again naming the file.
template <class Record>
void CheckRecordOf(const std::string& path, const Record& record) {
  try {
    record.Check();
  } catch (const std::runtime_error& e) {
    // KALDI_ERR throws once the message is complete, so a failed check does not return to the
    // constructor.
    KALDI_ERR << e.what() << " (option file " << path << ")";
  }
}

}  // namespace

// The parser is given the addresses of these fields, so this object must stay in place until
// parsing is done. The values the fields hold at this point serve as the defaults.
void FrontendOptions::Register(kaldi::OptionsItf* opts) {
  opts->Register("feature-type", &feature_type,
                 "Base feature type [mfcc, plp, fbank, precomputed]");
  opts->Register("add-deltas", &add_deltas, "Append delta features.");
  opts->Register("add-pitch", &add_pitch,
                 "Append pitch features to raw MFCC/PLP features.");
  opts->Register("splice-feats", &splice_feats,
                 "Splice features with left and right context.");
  opts->Register("enable-segmenter", &enable_segmenter,
                 "enable segmenter or not.");
  opts->Register("delta-config", &delta_config,
                 "Configuration file for delta feature computation (if not "
                 "supplied, will not apply delta features; supply empty config "
                 "to use defaults.)");
  opts->Register("fbank-config", &fbank_config,
                 "Configuration file for filterbank features (e.g. "
                 "conf/fbank.conf)");
  opts->Register("global-cmvn-stats", &global_cmvn_stats,
                 "(Extended) filename for global CMVN stats, e.g. obtained "
                 "from 'matrix-sum scp:data/train/cmvn.scp -'");
  opts->Register("global-cmvn-mean-vars", &global_cmvn_mean_vars, "");
  opts->Register("norm-vars", &norm_vars, "");
  opts->Register("mfcc-config", &mfcc_config,
                 "Configuration file for MFCC features (e.g. conf/mfcc.conf)");
  opts->Register("online-pitch-config", &online_pitch_config,
                 "Configuration file for pitch features (e.g. "
                 "conf/pitch.conf)");
  opts->Register("plp-config", &plp_config,
                 "Configuration file for PLP features (e.g. conf/plp.conf)");
  opts->Register("splice-config", &splice_config,
                 "Configuration file for frame splicing, if done (e.g. prior "
                 "to LDA)");
}

FrontendConfig::FrontendConfig(const FrontendOptions& options) {
  if (IsSupportedFeatureType(options.feature_type)) {
    // Set before the option files are handled, because the branches below compare against it. For
    // an invalid type such as "plp" it stays empty, so a named MFCC or filterbank file is read but
    // draws a warning, and frame_opts keeps its defaults.
    feature_type = options.feature_type;
  } else {
    LogInvalidFeatureType(options.feature_type);
  }
  enable_segmenter = options.enable_segmenter;

  if (!options.mfcc_config.empty()) {
    // Read before the type is compared, so a missing or malformed file throws even when the
    // feature type leaves it unused.
    kaldi::ReadConfigFromFile(options.mfcc_config, &mfcc_opts);
    if (feature_type != "mfcc") {
      LOG("WARNING") << "--mfcc-config option has no effect "
                     << "since feature type is set to " << feature_type << ".";
    } else {
      CheckRecordOf(options.mfcc_config, mfcc_opts);
      // MFCC keeps its framing inside its nested filterbank options. The copy is made only for the
      // selected type, so an unused file cannot change the framer input.
      frame_opts = mfcc_opts.fbank_opts.window_opts.frame_opts;
    }
  }
  if (!options.fbank_config.empty()) {
    kaldi::ReadConfigFromFile(options.fbank_config, &fbank_opts);
    if (feature_type != "fbank") {
      LOG("WARNING") << "--fbank-config option has no effect "
                     << "since feature type is set to " << feature_type << ".";
    } else {
      CheckRecordOf(options.fbank_config, fbank_opts);
      frame_opts = fbank_opts.window_opts.frame_opts;
    }
  }

  add_pitch = options.add_pitch;
  if (!options.online_pitch_config.empty()) {
    kaldi::ReadConfigsFromFile(options.online_pitch_config, &pitch_opts,
                               &process_pitch_opts);
    if (!add_pitch) {
      LOG("WARNING") << "--pitch-config option has no effect "
                     << "since you did not supply --add-pitch option.";
    }
  }

  global_cmvn_stats = options.global_cmvn_stats;
  global_cmvn_mean_vars = options.global_cmvn_mean_vars;
  norm_vars = options.norm_vars;
  add_deltas = options.add_deltas;
  if (!options.delta_config.empty()) {
    kaldi::ReadConfigFromFile(options.delta_config, &delta_opts);
    if (add_deltas) {
      CheckRecordOf(options.delta_config, delta_opts);
    } else {
      LOG("WARNING") << "--delta-config option has no effect "
                     << "since you did not supply --add-deltas option.";
    }
  }

  splice_feats = options.splice_feats;
  if (!options.splice_config.empty()) {
    kaldi::ReadConfigFromFile(options.splice_config, &splice_opts);
    if (splice_feats) {
      CheckRecordOf(options.splice_config, splice_opts);
    } else {
      LOG("WARNING") << "--splice-config option has no effect "
                     << "since you did not supply --splice-feats option.";
    }
  }

  // The frontend then builds neither stage.
  if (add_deltas && splice_feats) {
    LOG("ERROR") << "You cannot supply both --add-deltas "
                 << "and --splice-feats options";
  }
}

// Stops at the first record that raises, starting with the framing. Options behind a switch that
// is off are not looked at, so a delta order of -1 passes while add_deltas is false.
void FrontendConfig::Check() const {
  frame_opts.Check();
  if (feature_type == "fbank") fbank_opts.Check();
  if (feature_type == "mfcc") mfcc_opts.Check();
  if (add_deltas) delta_opts.Check();
  if (splice_feats) splice_opts.Check();
}

float FrontendConfig::FrameShiftInSeconds() const {
  if (!IsSupportedFeatureType(feature_type)) {
    LogInvalidFeatureType(feature_type);
    return 0.0f;
  }
  // Milliseconds to seconds: a shift of 15 gives 0.015.
  return frame_opts.frame_shift_ms * 0.001f;
}

int FrontendConfig::GetSampFreq() const {
  if (!IsSupportedFeatureType(feature_type)) {
    LogInvalidFeatureType(feature_type);
    return 0;
  }
  // The cast drops the fraction, so 8000.5 Hz is reported as 8000 while frame_opts keeps 8000.5.
  return static_cast<int>(frame_opts.samp_freq);
}

// Does not check ranges; a caller that passes new values runs Check afterwards to have them
// examined.
void FrontendConfig::SetFbankOptions(const kaldi::FbankOptions& opts) {
  fbank_opts = opts;
  frame_opts = opts.window_opts.frame_opts;
}

}  // namespace zelvar
