/*
 * Turns a stream of per-frame speech decisions or posteriors into segment states: idle, speech,
 * steady speech, short pause and silence. A SegmenterConfig is filled from options, a key=value
 * file or a token stream, and is validated before Restart() sizes the sliding windows from it.
 * Each ProcessDecision() call pushes one frame into those windows and then lets UpdateState() move
 * the state machine, which looks at nothing but the windows, the average energy and the frame
 * index. The windows live across calls, so frames must arrive in order, and a new configuration
 * starts everything over.
 */
#include "engine/vad/segmenter.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

// Every window but the endpoint windows needs this share of its length active
// and counts samples from 0.5 as active.
constexpr float kCountRatio = 0.9f;
// Plain decisions are pushed as 1 or 0, which fall on either side of this value, so both
// ProcessDecision() forms can share the same windows.
constexpr float kSampleThresh = 0.5f;

// One parsed endpoint rule. Restart() turns it into a window of its own, with the posterior as
// sample threshold and the count as the window's count.
struct EndpointRule {
  float posterior;
  int32_t count;
};

// Splits "p,n;p,n" into rules. Pieces without exactly two fields are skipped,
// as they always were. A field that is not a number, a negative count (which
// an unsigned reading would wrap) or a value out of range is an error.
bool ParseEndpointRules(const std::string& text, std::vector<EndpointRule>* rules,
                        std::string* error) {
  // On failure, rules keeps the entries accepted before the bad one, so the result is usable only
  // after true. An empty text has no rules and is valid.
  rules->clear();
  std::vector<std::string> pieces;
  SplitStringToVector(text, ";", true, &pieces);
  for (const std::string& piece : pieces) {
    std::vector<std::string> fields;
    SplitStringToVector(piece, ",", true, &fields);
    if (fields.size() != 2) continue;
    std::istringstream count_stream(fields[1]);
    // Read in a wider type than the field, so that 3000000000 or -5 is reported as out of range by
    // the check below instead of being changed by a narrower type.
    long long count = 0;
    count_stream >> count;
    std::istringstream posterior_stream(fields[0]);
    float posterior = 0.0f;
    posterior_stream >> posterior;
    std::ostringstream why;
    if (count_stream.fail()) {
      why << "the count \"" << fields[1] << "\" of rule \"" << piece
          << "\" is not a number";
    } else if (count < 1 || count > SegmenterConfig::kMaxFrames) {
      why << "the count " << count << " of rule \"" << piece
          << "\" must be between 1 and " << SegmenterConfig::kMaxFrames;
    } else if (posterior_stream.fail()) {
      why << "the posterior \"" << fields[0] << "\" of rule \"" << piece
          << "\" is not a number";
    } else if (!(posterior >= 0.0f && posterior <= 1.0f)) {
      // Negating the whole range also rejects a NaN, for which both comparisons are false.
      why << "the posterior " << posterior << " of rule \"" << piece
          << "\" must be between 0 and 1";
    } else {
      // The cast cannot lose anything: count has just been checked against kMaxFrames.
      rules->push_back({posterior, static_cast<int32_t>(count)});
      continue;
    }
    if (error != nullptr) *error = "segmenter-endpoint-rules: " + why.str();
    return false;
  }
  return true;
}

// Range checks of the numeric fields, in declaration order.
struct FieldLimit {
  // Name, location and range of one field. The pointer to member lets Validate() run every check
  // in a single loop, and the name goes into its message.
  const char* name;
  int32_t SegmenterConfig::*field;
  int64_t min;
  int64_t max;
};

// The first entry that fails is the one reported. snr_threshold has no entry and is not checked;
// endpoint_rules is checked by its own parser.
const FieldLimit kFieldLimits[] = {
    {"start_silence_threshold", &SegmenterConfig::start_silence_threshold, 1,
     SegmenterConfig::kMaxFrames},
    {"end_silence_threshold", &SegmenterConfig::end_silence_threshold, 1,
     SegmenterConfig::kMaxFrames},
    // The back-to-steady-speech window counts 0.67 of it: 2 gives 1.
    {"steady_speech_threshold", &SegmenterConfig::steady_speech_threshold, 2,
     SegmenterConfig::kMaxFrames},
    {"speech_threshold", &SegmenterConfig::speech_threshold, 1,
     SegmenterConfig::kMaxFrames},
    {"energy_threshold", &SegmenterConfig::energy_threshold, 0,
     SegmenterConfig::kMaxEnergyThreshold},
    {"short_pause_threshold", &SegmenterConfig::short_pause_threshold, 0,
     SegmenterConfig::kMaxFrames},
};

// Returns the failure text, or an empty string for a valid configuration. This works because each
// failing path of Validate() writes a message when given a string.
std::string ValidationFailure(const SegmenterConfig& config) {
  std::string error;
  return config.Validate(&error) ? std::string() : error;
}

// Expects a count of at least 1. The field limits and the rounding in Restart() ensure that.
std::unique_ptr<ThresholdedWindow> NewWindow(int64_t count) {
  return std::make_unique<ThresholdedWindow>(static_cast<size_t>(count),
                                             kCountRatio, kSampleThresh);
}

}  // namespace

// ---------------------------------------------------------------------------
// StringToNumber

template <typename T>
T StringToNumber(const std::string& text) {
  // Ends the process with status 1 when the text does not start with a number, so callers need no
  // error path.
  std::istringstream stream(text);
  // Initialized to zero because extraction from an empty text fails without touching the variable,
  // and the failure message prints it.
  T value{};
  stream >> value;
  if (stream.fail()) {
    std::cout << "Failed to convert " << text << " to " << value << std::endl;
    std::exit(1);
  }
  return value;
}

// The template body is in this source file, so just the types instantiated here can be linked from
// elsewhere. Another type needs its own line.
template int StringToNumber<int>(const std::string& text);
template float StringToNumber<float>(const std::string& text);

// ---------------------------------------------------------------------------
// SegmenterConfig

SegmenterConfig::SegmenterConfig(int start, int end, int steady, int speech,
                                 int energy, float snr)
    : start_silence_threshold(start),
      end_silence_threshold(end),
      steady_speech_threshold(steady),
      speech_threshold(speech),
      energy_threshold(energy),
      snr_threshold(snr) {}

// Has the same effects as ReadConfig(), including the end of the process on a bad file.
SegmenterConfig::SegmenterConfig(const std::string& path) { ReadConfig(path); }

// The option parser keeps pointers to these fields, so the object must stay in place until parsing
// is done. Values are not checked here but when a Segmenter takes the configuration. The short
// pause has no option.
void SegmenterConfig::Register(kaldi::OptionsItf* opts) {
  opts->Register("segmenter-start-silence-threshold", &start_silence_threshold,
                 "Number of non-voice frames before start silence is detected.");
  opts->Register("segmenter-end-silence-threshold", &end_silence_threshold,
                 "Number of non-voice frames before end silence is detected.");
  opts->Register("segmenter-endpoint-rules", &endpoint_rules,
                 "Endpoint rules (includeing EoQ posterior and threshold) "
                 "separated by semi-colon, e.g. '0.7,50;0.8,40'.");
  opts->Register("segmenter-steady-speech-threshold", &steady_speech_threshold,
                 "Number of voice frames before steady speech is detected.");
  opts->Register("segmenter-speech-threshold", &speech_threshold,
                 "Number of voice frames before speech is detected.");
  opts->Register("segmenter-energy-threshold", &energy_threshold,
                 "Energy threshold of speech. Of the same scale as samples.");
  opts->Register("segmenter-snr-threshold", &snr_threshold, "Not used now.");
}

// Stops at the first failure. error may be null when just the verdict is wanted, and it is left
// untouched on success.
bool SegmenterConfig::Validate(std::string* error) const {
  for (const FieldLimit& limit : kFieldLimits) {
    const int64_t value = this->*limit.field;
    if (value < limit.min || value > limit.max) {
      if (error != nullptr) {
        std::ostringstream why;
        why << limit.name << " is " << value << "; it must be between "
            << limit.min << " and " << limit.max;
        *error = why.str();
      }
      return false;
    }
  }
  // The parsed rules are thrown away; this call is made for its verdict and message. Restart()
  // parses the text again.
  std::vector<EndpointRule> rules;
  return ParseEndpointRules(endpoint_rules, &rules, error);
}

// Overwrites the fields named in the file and keeps the others. The last line for a key wins, and
// a key that matches none of the names below is ignored.
void SegmenterConfig::ReadConfig(const std::string& path) {
  std::string content;
  File::ReadFileToStringOrDie(path, &content);
  std::vector<std::string> lines;
  SplitStringToVector(content, "\n", true, &lines);
  // The earlier files had no short-pause field: its frames were part of the
  // end silence, so the value is added to it after the last line.
  int64_t short_pause = 0;
  for (const std::string& line : lines) {
    // A comment is recognized only when '#' is the first character of the line.
    if (line[0] == '#') continue;
    std::vector<std::string> kv;
    SplitStringToVector(line, "=", true, &kv);
    if (kv.size() != 2) {
      LOG("FATAL") << "Config file format error: " << line << " (in " << path
                   << ")";
    }
    const std::string& key = kv[0];
    const std::string& value = kv[1];
    // Each setting with two names here accepts either spelling, so files with the older keys still
    // load.
    if (key == "num_start_silence_frames" || key == "start_silence_threshold") {
      start_silence_threshold = StringToNumber<int>(value);
    } else if (key == "silence_threshold" || key == "end_silence_threshold") {
      end_silence_threshold = StringToNumber<int>(value);
    } else if (key == "short_pause_threshold") {
      // Kept aside and not stored in the field of the same name. Adding it after the loop makes
      // the order of the lines irrelevant: 60 and 30 give an end silence of 90 either way.
      short_pause = StringToNumber<int>(value);
    } else if (key == "speech_threshold") {
      speech_threshold = StringToNumber<int>(value);
    } else if (key == "short_speech_threshold" || key == "steady_speech_threshold") {
      steady_speech_threshold = StringToNumber<int>(value);
    } else if (key == "energy_threshold") {
      energy_threshold = StringToNumber<int>(value);
    } else if (key == "snr_threshold") {
      snr_threshold = StringToNumber<float>(value);
    }
  }
  // The sum is formed in 64 bits, so two large values cannot overflow before the check.
  const int64_t end_silence = end_silence_threshold + short_pause;
  // A negative pause must be caught here, since the sum could hide it: 60 plus -10 is 50, which
  // Validate() would accept. A sum below 1 is left to Validate().
  if (short_pause < 0 || end_silence > kMaxFrames) {
    LOG("FATAL") << "Segmenter config file " << path
                 << ": end_silence_threshold " << end_silence_threshold
                 << " plus short_pause_threshold " << short_pause
                 << " must stay between 1 and " << kMaxFrames
                 << " (short_pause_threshold at least 0)";
  }
  end_silence_threshold = static_cast<int32_t>(end_silence);
  // Checks the complete object, so fields that the file did not mention are covered as well.
  const std::string error = ValidationFailure(*this);
  if (!error.empty()) {
    LOG("FATAL") << "Segmenter config file " << path << ": " << error;
  }
  PrintSegmenterConfigs();
}

void SegmenterConfig::WriteConfig(const std::string& path) const {
  // The end silence already includes any pause added by ReadConfig(). No pause key is written, so
  // reading the file back does not add it a second time.
  std::ostringstream out;
  out << "start_silence_threshold=" << start_silence_threshold << "\n"
      << "end_silence_threshold=" << end_silence_threshold << "\n"
      << "steady_speech_threshold=" << steady_speech_threshold << "\n"
      << "speech_threshold=" << speech_threshold << "\n"
      << "energy_threshold=" << energy_threshold << "\n"
      << "snr_threshold=" << snr_threshold << "\n";
  File::WriteStringToFileOrDie(out.str(), path, false);
}

// The values carry no names, so their order is the format. Read() has to take them in the same
// sequence.
void SegmenterConfig::Write(std::ostream& os, bool binary) const {
  kaldi::WriteToken(os, binary, "<NewSegmenterConfig>");
  kaldi::WriteBasicType(os, binary, start_silence_threshold);
  kaldi::WriteBasicType(os, binary, end_silence_threshold);
  kaldi::WriteBasicType(os, binary, steady_speech_threshold);
  kaldi::WriteBasicType(os, binary, speech_threshold);
  kaldi::WriteBasicType(os, binary, energy_threshold);
  kaldi::WriteBasicType(os, binary, snr_threshold);
  kaldi::WriteToken(os, binary, "</NewSegmenterConfig>");
}

// The opening token selects one of two layouts. Fields are filled as they are read and errors
// throw, so after a failure the object may hold a mix of old and new values.
void SegmenterConfig::Read(std::istream& is, bool binary) {
  std::string token;
  kaldi::ReadToken(is, binary, &token);
  if (token == "<NewSegmenterConfig>") {
    kaldi::ReadBasicType(is, binary, &start_silence_threshold);
    kaldi::ReadBasicType(is, binary, &end_silence_threshold);
    kaldi::ReadBasicType(is, binary, &steady_speech_threshold);
    kaldi::ReadBasicType(is, binary, &speech_threshold);
    kaldi::ReadBasicType(is, binary, &energy_threshold);
    kaldi::ReadBasicType(is, binary, &snr_threshold);
    kaldi::ExpectToken(is, binary, "</NewSegmenterConfig>");
  } else if (token == "<SegmenterConfig>") {
    // The earlier layout: two unused counts and a short-pause count that
    // belongs to the end silence.
    int32_t unused = 0;
    // The two parts go into locals first, so that the member is set only after their sum has
    // passed the check.
    int32_t end_silence = 0;
    int32_t extra_silence = 0;
    kaldi::ReadBasicType(is, binary, &snr_threshold);
    // The value is read only to move the stream on to the next field; the same variable takes both
    // unused counts.
    kaldi::ReadBasicType(is, binary, &unused);
    kaldi::ReadBasicType(is, binary, &end_silence);
    kaldi::ReadBasicType(is, binary, &unused);
    kaldi::ReadBasicType(is, binary, &extra_silence);
    kaldi::ReadBasicType(is, binary, &speech_threshold);
    kaldi::ReadBasicType(is, binary, &steady_speech_threshold);
    kaldi::ReadBasicType(is, binary, &energy_threshold);
    kaldi::ReadBasicType(is, binary, &start_silence_threshold);
    kaldi::ExpectToken(is, binary, "</SegmenterConfig>");
    const int64_t sum = static_cast<int64_t>(end_silence) + extra_silence;
    // A negative second part is rejected even when the sum would be in range. As an example of a
    // good pair, 60 and 30 are stored as 90.
    if (extra_silence < 0 || sum < 1 || sum > kMaxFrames) {
      KALDI_ERR << "Read segmenter config error: end silence " << end_silence
                   << " plus " << extra_silence << " must stay between 1 and "
                   << kMaxFrames;
    }
    end_silence_threshold = static_cast<int32_t>(sum);
  } else {
    KALDI_ERR << "Read segmenter config error: "
              << "expects <SegmenterConfig> or <NewSegmenterConfig>, "
              << "but gets " << token << ".";
  }
  // Both layouts end here, so the range rules hold whichever one was read.
  const std::string error = ValidationFailure(*this);
  if (!error.empty()) {
    KALDI_ERR << "Read segmenter config error: " << error;
  }
}

void SegmenterConfig::PrintSegmenterConfigs() const {
  VLOG(1) << "Thresholds in config: "
          << "start_silence=" << start_silence_threshold
          << ", end_silence=" << end_silence_threshold
          << ", steady_speech=" << steady_speech_threshold
          << ", speech=" << speech_threshold
          << ", energy=" << energy_threshold << ", snr=" << snr_threshold << ".";
}

// ---------------------------------------------------------------------------
// Segmenter

Segmenter::Segmenter(const SegmenterConfig& config)
    : state_(kIdle),
      frame_index_(0),
      start_silence_enabled_(true),
      max_speech_confidence_(0.0f) {
  // Restart() builds windows without checking anything, so the configuration must pass first.
  // There is no earlier configuration to fall back on, which is why a bad one is fatal here and
  // just a warning in SetSegmenterConfig().
  const std::string error = ValidationFailure(config);
  if (!error.empty()) {
    LOG("FATAL") << "Invalid segmenter configuration: " << error;
  }
  Restart(config);
}

Segmenter::~Segmenter() = default;

// An accepted configuration discards the state, the frame count and the window contents. A
// rejected one leaves the running segmenter untouched.
void Segmenter::SetSegmenterConfig(const SegmenterConfig& config) {
  const std::string error = ValidationFailure(config);
  if (!error.empty()) {
    LOG("WARNING") << "Ignoring segmenter configuration: " << error;
    return;
  }
  Restart(config);
}

// The order matters: config_ is set before the windows that are sized from it, silence_window_
// before pause_window_, and speech_window_ before energy_averager_. Callers must have validated
// the configuration.
void Segmenter::Restart(const SegmenterConfig& config) {
  frame_index_ = 0;
  state_ = kIdle;
  start_silence_enabled_ = true;
  max_speech_confidence_.store(0.0f, std::memory_order_relaxed);
  config_ = config;
  config_.PrintSegmenterConfigs();

  start_silence_window_ = NewWindow(config_.start_silence_threshold);
  silence_window_ = NewWindow(config_.end_silence_threshold);
  endpoint_windows_.clear();
  std::vector<EndpointRule> rules;
  ParseEndpointRules(config_.endpoint_rules, &rules, nullptr);  // validated
  for (const EndpointRule& rule : rules) {
    // Unlike the other windows, these take the rule's posterior as sample threshold in place of
    // kSampleThresh; the count ratio is the same.
    endpoint_windows_.push_back(std::make_unique<ThresholdedWindow>(
        static_cast<size_t>(rule.count), kCountRatio, rule.posterior));
  }
  // Half of the silence count, rounded up: 60 gives 30, 61 gives 31, and 1 gives 1, so the count
  // does not reach zero. A pause is thus noticed about halfway to the end silence.
  pause_window_ = NewWindow((static_cast<int64_t>(silence_window_->CountThresh()) + 1) / 2);
  steady_speech_window_ = NewWindow(config_.steady_speech_threshold);
  // About two thirds of the steady-speech count, cut to a whole number: 30 gives 20. Returning
  // from a pause therefore takes less speech than becoming steady the first time.
  back_to_steady_speech_window_ = NewWindow(
      static_cast<int64_t>(static_cast<double>(config_.steady_speech_threshold) * 0.67));
  speech_window_ = NewWindow(config_.speech_threshold);
  // Takes its length from the speech window, so both look back over the same number of frames when
  // UpdateState() tests them together.
  energy_averager_ = std::make_unique<MovingWindowAverager>(
      static_cast<int>(speech_window_->Size()), 0.0f);
  // SegmenterInfo() reads the averager and every window, so it may be called only once all of them
  // exist.
  VLOG(1) << "Segmenter initialized. " << SegmenterInfo() << ".";
}

// Takes a hard decision per frame and returns the state after it. The energy is added first, so
// the average used for this frame includes it. The endpoint windows get no sample here because
// there is no posterior to push.
int Segmenter::ProcessDecision(int decision, float energy) {
  energy_averager_->Add(energy);
  // Voiced needs a decision of exactly 1 and enough average energy; any other value counts as
  // silence.
  const bool voiced = decision == 1 && EnergyHigh();
  start_silence_window_->Push(!voiced);
  silence_window_->Push(!voiced);
  pause_window_->Push(!voiced);
  steady_speech_window_->Push(voiced);
  back_to_steady_speech_window_->Push(voiced);
  speech_window_->Push(voiced);
  // Runs after all pushes and before the index moves on, so the state machine sees complete
  // windows and the index of the current frame, starting at 0.
  UpdateState();
  VLOG(3) << "frame: " << frame_index_ << "; decision: " << decision
          << "; energy: " << energy << "; " << SegmenterInfo() << ".";
  ++frame_index_;
  return state_;
}

int Segmenter::ProcessDecision(const std::vector<float>& posteriors,
                               float energy) {
  // A short vector is dropped whole: no window, energy or frame index changes, and the previous
  // state is returned.
  if (posteriors.size() < 3) {
    LOG("WARNING") << "Segmenter: a frame needs 3 posteriors, got "
                   << posteriors.size() << "; frame " << frame_index_
                   << " ignored";
    return state_;
  }
  const float speech_posterior = posteriors[1];
  // The energy a frame needs falls as the posterior rises: with a threshold of 1000, a posterior
  // of 0.75 needs 250 and one of 0.25 needs 750. A frame below that counts as full silence. This
  // uses the frame's own energy, not the average.
  const float speech =
      energy >= (1.0f - speech_posterior) * static_cast<float>(config_.energy_threshold)
          ? speech_posterior
          : 0.0f;
  // The two values add up to 1. At exactly 0.5 the frame is active in the speech windows and in
  // the silence windows alike.
  const float silence = 1.0f - speech;
  start_silence_window_->Push(silence);
  silence_window_->Push(silence);
  for (auto& window : endpoint_windows_) window->Push(posteriors[2]);
  pause_window_->Push(silence);
  steady_speech_window_->Push(speech);
  back_to_steady_speech_window_->Push(speech);
  speech_window_->Push(speech);
  // Can follow the pushes, because this form does not use the average for them, but has to precede
  // UpdateState(), which calls EnergyHigh().
  energy_averager_->Add(energy);
  UpdateState();
  VLOG(3) << "frame: " << frame_index_ << "; post: " << posteriors[0] << ","
          << posteriors[1] << "," << posteriors[2] << "; energy: " << energy
          << "; " << SegmenterInfo() << ".";
  ++frame_index_;
  return state_;
}

// One satisfied rule is enough. Without rules the result is false and the end silence alone
// decides.
bool Segmenter::EndpointMet() const {
  for (const auto& window : endpoint_windows_) {
    if (window->Activated()) return true;
  }
  return false;
}

bool Segmenter::EnergyHigh() const {
  return energy_averager_->Avg() >= static_cast<float>(config_.energy_threshold);
}

// Makes the transitions for one frame. start_silence_enabled_ marks that silence at the beginning
// is still being looked for; once cleared it stays off until Restart(). Later tests in a case can
// override the state chosen by earlier ones, so their order is part of the logic.
void Segmenter::UpdateState() {
  // The start phase includes the frame whose index equals the window size: with a size of 50 it
  // covers frames 0 to 50. Both sides are widened so that signed and unsigned types are not
  // compared.
  const auto start_phase_frame = [this] {
    return static_cast<int64_t>(frame_index_) <=
           static_cast<int64_t>(start_silence_window_->Size());
  };
  const auto log_start_silence = [this] {
    LOG("INFO") << "Start silence is detected at frame " << frame_index_
                << " with confidence " << start_silence_window_->Confidence();
  };
  const auto log_end_silence = [this] {
    LOG("INFO") << "End silence is detected at frame " << frame_index_
                << " with confidence " << silence_window_->Confidence();
  };
  switch (state_) {
    case kIdle:
      if (start_silence_enabled_ && start_phase_frame()) {
        if (start_silence_window_->Activated()) {
          start_silence_enabled_ = false;
          state_ = kSilence;
          log_start_silence();
        }
      } else {
        // Past the start phase, silence in kIdle is judged by the end-silence window or an
        // endpoint rule instead.
        start_silence_enabled_ = false;
        if (silence_window_->Activated() || EndpointMet()) {
          state_ = kSilence;
          log_end_silence();
        }
      }
      // Tested after the silence checks, so speech wins when both hold on the same frame.
      if (speech_window_->Activated() && EnergyHigh()) {
        // Silence from before the speech would otherwise count as a pause inside it.
        pause_window_->Reset();
        state_ = kSpeech;
        // Replaces the maximum rather than raising it, because a new stretch of speech begins
        // here.
        max_speech_confidence_.store(speech_window_->Confidence(),
                                     std::memory_order_relaxed);
      }
      break;
    case kSilence:
      // Silence is left only through new speech that also has the energy.
      if (speech_window_->Activated() && EnergyHigh()) state_ = kSpeech;
      break;
    case kSpeech:
      // Speech that began during the start phase. Once the flag is off, steady speech is the one
      // way out of kSpeech.
      if (start_silence_enabled_) {
        if (!start_phase_frame()) {
          start_silence_enabled_ = false;
          if (pause_window_->Activated()) state_ = kShortPause;
        } else {
          if (start_silence_window_->Activated()) {
            start_silence_enabled_ = false;
            state_ = kSilence;
            log_start_silence();
          }
          // During the start phase a pause leads back to kIdle and not to kShortPause, since the
          // speech has not become steady yet. It comes after the start-silence test and overrides
          // its state.
          if (pause_window_->Activated()) state_ = kIdle;
        }
      }
      // Takes precedence over the transitions above. Clearing both windows makes later pauses and
      // end silences count from this point on.
      if (steady_speech_window_->Activated()) {
        start_silence_enabled_ = false;
        silence_window_->Reset();
        pause_window_->Reset();
        state_ = kSteadySpeech;
        VLOG(3) << "Steady speech is detected at frame " << frame_index_
                << " with confidence " << steady_speech_window_->Confidence();
      } else if (state_ == kSpeech) {
        const float confidence = speech_window_->Confidence();
        // Keeps the highest speech confidence seen while the state stays kSpeech. Relaxed order
        // makes the access atomic but orders no other data.
        if (confidence > max_speech_confidence_.load(std::memory_order_relaxed)) {
          max_speech_confidence_.store(confidence, std::memory_order_relaxed);
        }
      }
      break;
    case kSteadySpeech:
      // Steady speech cannot go straight to kSilence; the end silence is looked for only from
      // kShortPause.
      if (pause_window_->Activated()) state_ = kShortPause;
      break;
    case kShortPause:
      // The silence window is not cleared when the pause begins, so the frames of the pause
      // already count toward the end silence. The end is tested before a return to speech and wins
      // if both hold.
      if (silence_window_->Activated() || EndpointMet()) {
        state_ = kSilence;
        log_end_silence();
      } else if (back_to_steady_speech_window_->Activated()) {
        // The speaker went on, so the silence gathered during the pause must not count toward the
        // next one.
        silence_window_->Reset();
        pause_window_->Reset();
        state_ = kSteadySpeech;
      }
      break;
    default:
      LOG("FATAL") << "Illegal state: " << StateStr();
  }
}

// Active silence frames divided by the count that is needed: 30 of 60 gives 0.5. The ratio is not
// capped here. In kIdle the answer is 0 whatever the window holds.
float Segmenter::EndSilenceProbability() const {
  if (state_ == kIdle) return 0.0f;
  return static_cast<float>(silence_window_->NumActives()) /
         static_cast<float>(silence_window_->CountThresh());
}

void Segmenter::SetDynamicSilenceThreshold(int frames) {
  if (frames < 1) {
    LOG("WARNING") << "Ignoring dynamic silence threshold " << frames
                   << ": it must be at least 1 frame";
    return;
  }
  // Compared with the configured value, not the current one. With 60 configured, 40 and then 50
  // both take effect, while 60 or more is ignored and leaves 50 in force. config_ is not changed,
  // so the next Restart() starts from its own configuration.
  if (frames >= config_.end_silence_threshold) return;
  silence_window_->SetCountThresh(static_cast<size_t>(frames));
  // Keeps the pause at half of the silence count, rounded up as in Restart(): 40 gives 20.
  pause_window_->SetCountThresh((silence_window_->CountThresh() + 1) / 2);
  VLOG(1) << "Silence window size changed to " << silence_window_->Size()
          << "; pause window size changed to " << pause_window_->Size();
}

// Takes effect from the next frame without a restart, since both ProcessDecision() forms read the
// threshold from config_. A value out of range leaves the old one in place.
void Segmenter::SetEnergyThreshold(int energy) {
  if (energy < 0 || energy > SegmenterConfig::kMaxEnergyThreshold) {
    LOG("WARNING") << "Ignoring energy threshold " << energy
                   << ": it must be between 0 and "
                   << SegmenterConfig::kMaxEnergyThreshold;
    return;
  }
  config_.energy_threshold = energy;
}

std::string Segmenter::StateStr() const {
  switch (state_) {
    case kSilence: return "Silence";
    case kShortPause: return "ShortPause";
    case kSpeech: return "Speech";
    case kSteadySpeech: return "SteadySpeech";
    case kIdle: return "Idle";
    // The fatal message in UpdateState() prints an illegal state through this function, so it has
    // to return some text for any value.
    default: return "Unknown";
  }
}

std::string Segmenter::SegmenterInfo() const {
  std::ostringstream info;
  info << "state: " << StateStr() << " (" << state_ << "); "
       << "windows: energy (avg=" << energy_averager_->Avg() << ")"
       << ", speech (" << speech_window_->CountInfo() << ", "
       << speech_window_->Confidence() << "/"
       << max_speech_confidence_.load(std::memory_order_relaxed) << ")"
       << ", back_to_steady_speech (" << back_to_steady_speech_window_->CountInfo()
       << ")"
       << ", steady_speech (" << steady_speech_window_->CountInfo() << ", "
       << steady_speech_window_->Confidence() << ")"
       << ", start_silence (" << start_silence_window_->CountInfo() << ", "
       << (start_silence_enabled_ ? "enabled" : "disabled") << ")"
       << ", pause (" << pause_window_->CountInfo() << ")"
       << ", silence (" << silence_window_->CountInfo() << ")";
  // One entry per endpoint rule, led by its posterior threshold, which tells the windows apart in
  // the log.
  for (const auto& window : endpoint_windows_) {
    info << ", endpoint (" << window->SampleThresh() << ", "
         << window->CountInfo() << ")";
  }
  return info.str();
}

}  // namespace zelvar
