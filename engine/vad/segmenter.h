// The per-frame voice-activity state machine and its configuration.
//
// Once per feature frame the owner hands the Segmenter a hard speech
// decision or a posterior vector together with the frame's energy; the
// segmenter smooths them through ThresholdedWindows and moves between the
// states Idle, Silence, Speech, SteadySpeech and ShortPause. The filter
// stream and the endpointers read its state and windows to decide when
// speech started and when the utterance is over. All thresholds count frames.
#ifndef ENGINE_VAD_SEGMENTER_H_
#define ENGINE_VAD_SEGMENTER_H_

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "engine/vad/thresholded_window.h"

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

// The segmenter's thresholds. Three external forms: command-line style
// options (Register), a key=value file (ReadConfig/WriteConfig) and a token
// form inside the VAD configuration file (Read/Write).
struct SegmenterConfig {
  int32_t start_silence_threshold = 500;
  int32_t end_silence_threshold = 60;
  int32_t steady_speech_threshold = 35;
  int32_t speech_threshold = 3;
  int32_t energy_threshold = 200;
  float snr_threshold = 0.0f;  // carried, never used by a decision
  // "p,n;p,n...": end-of-query posterior threshold and frame count.
  std::string endpoint_rules;
  // Frames; set by the session, read by the decoder-based endpointer. No
  // external form carries it.
  int32_t short_pause_threshold = 30;

  // Largest frame count accepted for any threshold (one hour at 10 ms).
  static constexpr int32_t kMaxFrames = 360000;
  // Largest energy threshold accepted (samples are on the 16-bit scale).
  static constexpr int32_t kMaxEnergyThreshold = 100000000;

  SegmenterConfig() = default;
  SegmenterConfig(int start, int end, int steady, int speech, int energy,
                  float snr);
  // The defaults, then ReadConfig(path).
  explicit SegmenterConfig(const std::string& path);

  void Register(kaldi::OptionsItf* opts);

  // The key=value file. A missing file, a malformed line, a value that is
  // not a number or a value out of range ends the process with a message.
  void ReadConfig(const std::string& path);
  void WriteConfig(const std::string& path) const;

  // The token form "<NewSegmenterConfig>" ... (also reads the earlier
  // "<SegmenterConfig>" layout). Another block or out-of-range values raise
  // the toolkit error.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;

  // True when every threshold gives windows of at least one position and
  // stays within the maxima: start, end silence and speech >= 1, steady
  // speech >= 2, short pause >= 0, energy >= 0, every endpoint rule a
  // posterior in [0, 1] and a count >= 1. Otherwise false with a message
  // naming the field in *error (may be null).
  bool Validate(std::string* error) const;

  // At verbosity >= 1, one INFO line with the six thresholds.
  void PrintSegmenterConfigs() const;
};

// Reads one number with stream extraction (leading blanks skipped, trailing
// characters ignored). Text that holds no number prints "Failed to convert
// <text> to <value>" to standard output and exits with status 1.
template <typename T>
T StringToNumber(const std::string& text);

enum SegmenterState {
  kSilence = 0,
  kShortPause = 1,
  kSpeech = 2,
  kSteadySpeech = 3,
  kIdle = 4,
};

class Segmenter {
 public:
  // Ends the process with a message naming the field when the
  // configuration does not pass SegmenterConfig::Validate.
  explicit Segmenter(const SegmenterConfig& config);
  virtual ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Full restart with a new configuration (windows rebuilt, state Idle,
  // frame count 0). An invalid configuration is ignored with a warning.
  void SetSegmenterConfig(const SegmenterConfig& config);

  // One frame: decision 1 is speech (if the energy average is high enough),
  // anything else non-speech. Returns the new state.
  int ProcessDecision(int decision, float energy);
  // One frame of posteriors: [1] speech, [2] end of query, [0] only logged.
  // A vector of fewer than three values is ignored with a warning.
  int ProcessDecision(const std::vector<float>& posteriors, float energy);

  // 0 in Idle; otherwise the silence window's actives over its count
  // threshold (above 1 when more positions than needed are silent).
  float EndSilenceProbability() const;
  // Shortens the end silence to `frames` when it is below the configured
  // end silence; other values change nothing (non-positive ones warn).
  void SetDynamicSilenceThreshold(int frames);
  // Takes effect from the next frame; a negative or huge value is ignored
  // with a warning.
  void SetEnergyThreshold(int energy);

  std::string StateStr() const;
  std::string SegmenterInfo() const;

  // Read directly by the filter stream and the endpointers.
  std::unique_ptr<ThresholdedWindow> start_silence_window_;
  std::unique_ptr<ThresholdedWindow> silence_window_;
  std::vector<std::unique_ptr<ThresholdedWindow>> endpoint_windows_;
  std::unique_ptr<ThresholdedWindow> pause_window_;
  std::unique_ptr<ThresholdedWindow> steady_speech_window_;
  std::unique_ptr<ThresholdedWindow> back_to_steady_speech_window_;
  std::unique_ptr<ThresholdedWindow> speech_window_;
  std::unique_ptr<MovingWindowAverager> energy_averager_;
  SegmenterConfig config_;
  int32_t state_;
  int32_t frame_index_;
  bool start_silence_enabled_;
  // Written on the decoding thread, read from the host's thread: relaxed.
  std::atomic<float> max_speech_confidence_;

 private:
  void Restart(const SegmenterConfig& config);
  void UpdateState();
  bool EndpointMet() const;
  bool EnergyHigh() const;
};

}  // namespace zelvar

#endif  // ENGINE_VAD_SEGMENTER_H_
