// The decoder-based endpointer: endpoints and short pauses decided from the
// decoder's own search instead of a voice-activity detector.
//
// Each query reads the decoder's frames decoded since its last forced
// restart, the trailing silence of its best path and its final relative
// cost, and evaluates an ordered list of rules; any rule that holds fires.
//
//   KaldiEndpointer endpointer(decoder, vad_config.kaldi_endpointer_config,
//                              frame_shift_ms / 1000, 3);
//   if (endpointer.EndpointDetected(frame)) ...
#ifndef ENGINE_VAD_KALDI_ENDPOINTER_H_
#define ENGINE_VAD_KALDI_ENDPOINTER_H_

#include <iosfwd>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/vad/endpointer_interface.h"

namespace zelvar {

class DecoderInterface;

// One rule; times in seconds.
struct OnlineEndpointRule {
  bool must_contain_nonsilence;  // more than the trailing silence is needed
  float min_trailing_silence;
  float max_relative_cost;       // +inf for no limit
  float min_utterance_length;

  // A rule with no limits but its trailing silence (none by default).
  OnlineEndpointRule()
      : must_contain_nonsilence(false),
        min_trailing_silence(0.0f),
        max_relative_cost(std::numeric_limits<float>::infinity()),
        min_utterance_length(0.0f) {}
  OnlineEndpointRule(bool must_contain_nonsilence, float min_trailing_silence,
                     float max_relative_cost, float min_utterance_length)
      : must_contain_nonsilence(must_contain_nonsilence),
        min_trailing_silence(min_trailing_silence),
        max_relative_cost(max_relative_cost),
        min_utterance_length(min_utterance_length) {}
};

struct KaldiEndpointerConfig {
  std::string silence_phones;  // set by the VAD configuration reader
  std::vector<OnlineEndpointRule> short_pause_rules;
  std::vector<OnlineEndpointRule> silence_rules;

  KaldiEndpointerConfig();

  // Token form: "<KaldiEndpointerConfig>", rule blocks "<Shortpause_rule>"
  // or "<Silence_rule>" (bool, then min trailing silence, max relative cost
  // and min utterance length), "</KaldiEndpointerConfig>". An infinite cost
  // is written as 10000000; a cost above 100000000 reads as +inf.
  // silence_phones is not part of it.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;
};

class KaldiEndpointer : public EndpointerInterface {
 public:
  // `decoder` is borrowed and must outlive the endpointer. frame_shift is in
  // seconds per feature frame; frame_subsampling is feature frames per
  // decoded frame.
  KaldiEndpointer(const DecoderInterface* decoder,
                  const KaldiEndpointerConfig& config, float frame_shift,
                  int frame_subsampling);
  ~KaldiEndpointer() override;

  bool EndpointDetected(int frame) override;
  float EndpointProbability(int frame) const override;
  bool ShortPauseDetected(int frame) const override;
  void DisableSilenceDetection() override;
  // Takes the end silence and short pause (frames) and rebuilds both rule
  // lists. A configuration that fails SegmenterConfig::Validate is ignored
  // with a warning.
  void SetSegmenterConfig(const SegmenterConfig& config) override;
  // Sets the end silence (and, when none is set, the short pause to half of
  // it) and rebuilds both rule lists. Values below 1 frame or above
  // SegmenterConfig::kMaxFrames are ignored with a warning.
  void SetDynamicSilenceThreshold(int frames) override;
  // The frame unchanged: no frames are dropped before the decoder.
  int GetFrameIndex(int frame) const override;
  // Not available from the decoder's search: ends the process (FATAL).
  int GetEndOfSpeechFrame() const override;
  std::string GetClassName() const override;
  void SetContinuousDecoding() override;
  void ResetEndpointStatus() override;

  // True when the best hypothesis ends in at least `tail_numbers_num`
  // (flag) spoken digits, spaces aside. For callers that want to hold back
  // an endpoint while digits are being dictated.
  bool EndWithNumbers() const;

 private:
  // Replaces both lists with one rule each, from end_silence_ and short_pause_.
  void UpdateRule();
  bool RuleActivated(const std::vector<OnlineEndpointRule>& rules,
                     const std::string& name, int frame, float margin) const;
  bool RuleActivated(const OnlineEndpointRule& rule, const std::string& name,
                     float trailing, float cost, float length, int frame,
                     float margin) const;
  float RuleProbability(const std::vector<OnlineEndpointRule>& rules,
                        const std::string& name, int frame) const;
  float RuleProbability(const OnlineEndpointRule& rule, const std::string& name,
                        float trailing, float cost, float length) const;
  // The decoder's figures in seconds; false when nothing is to be judged
  // (detection disabled, or no frame decoded since the forced start).
  bool ReadSearch(float* trailing, float* cost, float* length) const;

  std::string silence_phones_;  // kept with the endpointer; not consulted
  std::vector<OnlineEndpointRule> short_pause_rules_;
  std::vector<OnlineEndpointRule> endpoint_rules_;
  const DecoderInterface* decoder_;
  float frame_shift_;
  int frame_subsampling_;
  float end_silence_;  // seconds
  float short_pause_;  // seconds
  std::set<std::string> number_characters_;
  bool enabled_;
};

}  // namespace zelvar

#endif  // ENGINE_VAD_KALDI_ENDPOINTER_H_
