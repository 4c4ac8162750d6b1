// The frontend's options and the configuration every session's frontend is
// built from. A model registers FrontendOptions on its option parser, reads
// its option file, then builds one FrontendConfig, which reads the
// per-feature option files, checks the combination and fixes the framing.
//
//   zelvar::FrontendOptions options;
//   options.Register(&po);
//   po.ReadConfigFile(model_options_path);
//   const zelvar::FrontendConfig config(options);  // may throw (file errors)
//
// Also here: reading one option file into one or two option records.
#ifndef ENGINE_FRONTEND_FRONTEND_CONFIG_H_
#define ENGINE_FRONTEND_FRONTEND_CONFIG_H_

#include <string>

#include "engine/frontend/delta.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_mfcc.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/online_process_pitch.h"
#include "engine/frontend/pitch_options.h"
#include "engine/frontend/splice_stream.h"

namespace kaldi {
class OptionsItf;

// Read the option file at `path` into the record: the record's own options
// are registered, every option the file names is set, the others keep their
// values. A line naming an unknown option is skipped with a warning; a file
// that cannot be opened, or a line not of the form --name=value, raises the
// toolkit error.
void ReadConfigFromFile(std::string path, MfccOptions* opts);
void ReadConfigFromFile(std::string path, FbankOptions* opts);
void ReadConfigFromFile(std::string path, zelvar::DeltaOptions* opts);
void ReadConfigFromFile(std::string path, zelvar::SpliceOptions* opts);
// One file into both pitch groups (extraction options registered first).
void ReadConfigsFromFile(std::string path, PitchExtractionOptions* pitch_opts,
                         ProcessPitchOptions* process_opts);
}  // namespace kaldi

namespace zelvar {

// The frontend's entries in a model's option file.
struct FrontendOptions {
  std::string feature_type = "mfcc";  // "mfcc" or "fbank"
  bool add_deltas = false;
  bool add_pitch = false;
  bool splice_feats = false;
  bool enable_segmenter = false;
  bool norm_vars = false;
  std::string delta_config;
  std::string fbank_config;
  std::string global_cmvn_stats;
  std::string global_cmvn_mean_vars;
  std::string mfcc_config;
  std::string online_pitch_config;
  std::string plp_config;  // accepted, never read
  std::string splice_config;

  // Registers the fourteen options, from "feature-type" to "splice-config".
  void Register(kaldi::OptionsItf* opts);
};

// What a session's frontend is built from: one per model, read-only after
// construction and shared by every session.
struct FrontendConfig {
  // Takes the options' values and reads the named option files. An invalid
  // feature type and deltas together with splicing are logged at ERROR, an
  // option file that its switch or feature type leaves unused at WARNING;
  // construction still completes. A file that cannot be read throws, and so
  // does a file that the frontend will use whose values are out of range
  // (the Check of its record, the error naming the file).
  explicit FrontendConfig(const FrontendOptions& options);

  // Raises the toolkit error, naming the option and its value, when a value
  // the frontend will use is out of range: the framing, the options of the
  // selected feature type, and those of the pitch, delta and splice stages
  // that are switched on. The model calls it once it has set the options
  // of its own option file.
  void Check() const;

  // frame_opts.frame_shift_ms / 1000 for "mfcc" and "fbank"; otherwise an
  // ERROR log and 0.
  float FrameShiftInSeconds() const;
  // frame_opts.samp_freq truncated, for "mfcc" and "fbank"; otherwise an
  // ERROR log and 0.
  int GetSampFreq() const;

  // Replaces the filterbank options and with them the framing of the framer
  // input, so that framer and filterbank cannot frame differently.
  void SetFbankOptions(const kaldi::FbankOptions& opts);

  std::string feature_type;  // "mfcc", "fbank", or empty when invalid
  kaldi::MfccOptions mfcc_opts;
  kaldi::FbankOptions fbank_opts;
  // The framer input's framing: that of the selected feature's option file,
  // or the default framing when no such file is named.
  FrameOptions frame_opts;
  bool add_pitch = false;
  kaldi::PitchExtractionOptions pitch_opts;
  kaldi::ProcessPitchOptions process_pitch_opts;
  std::string global_cmvn_stats;
  std::string global_cmvn_mean_vars;
  bool norm_vars = false;
  bool add_deltas = false;
  DeltaOptions delta_opts;
  bool splice_feats = false;
  SpliceOptions splice_opts;
  bool enable_segmenter = false;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_FRONTEND_CONFIG_H_
