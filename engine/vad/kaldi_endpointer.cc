/*
 * Decides from the decoder's own progress, not from audio, whether an utterance has ended or
 * paused. Each query reads the decoded length, the trailing silence and the relative cost of
 * ending now, converts the frame counts to seconds and tests them against a list of rules, any one
 * of which is enough. The rules come from a configuration that can be read and written as tokens,
 * and are replaced when silence thresholds are set or continuous decoding starts. The decoder is
 * used through the pointer given at construction, so it must stay alive as long as queries are
 * made.
 */
#include "engine/vad/kaldi_endpointer.h"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/decoder/decoder_interface.h"
#include "engine/vad/segmenter.h"
#include "util/io-funcs.h"

DECLARE_int32(tail_numbers_num);

namespace zelvar {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The token form writes an infinite cost as this and reads any cost above
// kInfiniteCostFloor as infinite.
constexpr double kWrittenInfiniteCost = 10000000.0;
constexpr float kInfiniteCostFloor = 100000000.0f;

// An endpoint needs this much non-silence before the trailing silence when
// the rule demands non-silence; a short pause needs none.
constexpr float kEndpointMargin = 0.5f;
constexpr float kShortPauseMargin = 0.0f;

// Spoken digits as single characters, several with a second written form. Arabic digits are not
// listed, so a text ending in "12" does not count as ending in numbers.
const char* const kNumberCharacters[] = {
    "一", "幺", "二", "貳", "三", "叁", "四", "肆", "五", "伍",
    "六", "陆", "七", "柒", "八", "捌", "九", "玖", "零"};

// The four values are written in the order in which KaldiEndpointerConfig::Read takes them back. A
// change to one must be made in the other, because the values carry no names of their own.
void WriteRule(std::ostream& os, bool binary, const char* open, const char* close,
               const OnlineEndpointRule& rule) {
  kaldi::WriteToken(os, binary, open);
  kaldi::WriteBasicType(os, binary, rule.must_contain_nonsilence);
  kaldi::WriteBasicType(os, binary, rule.min_trailing_silence);
  const double cost = rule.max_relative_cost == kInfinity
                          ? kWrittenInfiniteCost
                          : static_cast<double>(rule.max_relative_cost);
  kaldi::WriteBasicType(os, binary, cost);
  kaldi::WriteBasicType(os, binary, rule.min_utterance_length);
  kaldi::WriteToken(os, binary, close);
}

}  // namespace

// ---------------------------------------------------------------------------
// KaldiEndpointerConfig

KaldiEndpointerConfig::KaldiEndpointerConfig()
    : short_pause_rules{{false, 2.5f, kInfinity, 0.0f},
                        {true, 0.25f, 2.0f, 0.0f},
                        {true, 0.5f, 8.0f, 0.0f},
                        {true, 1.0f, kInfinity, 0.0f}},
      silence_rules{{false, 5.0f, kInfinity, 0.0f},
                    {true, 0.6f, 0.8f, 0.0f},
                    {true, 0.8f, 1.0f, 0.0f},
                    {true, 1.0f, kInfinity, 0.0f}} {}

// Replaces both rule lists, so the constructor's default rules do not survive a read: a
// configuration with no blocks leaves both lists empty, and then no rule can fire.
void KaldiEndpointerConfig::Read(std::istream& is, bool binary) {
  short_pause_rules.clear();
  silence_rules.clear();
  kaldi::ExpectToken(is, binary, "<KaldiEndpointerConfig>");
  std::string token;
  kaldi::ReadToken(is, binary, &token);
  while (token != "</KaldiEndpointerConfig>") {
    bool must_contain_nonsilence = false;
    float min_trailing_silence = 0.0f;
    float max_relative_cost = 0.0f;
    float min_utterance_length = 0.0f;
    // The values are read before the kind of block is looked at, so each block must hold these
    // four in this order, even one that is dropped.
    kaldi::ReadBasicType(is, binary, &must_contain_nonsilence);
    kaldi::ReadBasicType(is, binary, &min_trailing_silence);
    kaldi::ReadBasicType(is, binary, &max_relative_cost);
    kaldi::ReadBasicType(is, binary, &min_utterance_length);
    if (max_relative_cost > kInfiniteCostFloor) max_relative_cost = kInfinity;
    const OnlineEndpointRule rule(must_contain_nonsilence, min_trailing_silence,
                                  max_relative_cost, min_utterance_length);
    if (token == "<Shortpause_rule>") {
      short_pause_rules.push_back(rule);
      kaldi::ExpectToken(is, binary, "</Shortpause_rule>");
    } else if (token == "<Silence_rule>") {
      silence_rules.push_back(rule);
      kaldi::ExpectToken(is, binary, "</Silence_rule>");
    }
    // A block of any other kind is read and dropped, without a closing token.
    kaldi::ReadToken(is, binary, &token);
  }
}

void KaldiEndpointerConfig::Write(std::ostream& os, bool binary) const {
  kaldi::WriteToken(os, binary, "<KaldiEndpointerConfig>");
  for (const OnlineEndpointRule& rule : short_pause_rules) {
    WriteRule(os, binary, "<Shortpause_rule>", "</Shortpause_rule>", rule);
  }
  for (const OnlineEndpointRule& rule : silence_rules) {
    WriteRule(os, binary, "<Silence_rule>", "</Silence_rule>", rule);
  }
  kaldi::WriteToken(os, binary, "</KaldiEndpointerConfig>");
}

// ---------------------------------------------------------------------------
// KaldiEndpointer

KaldiEndpointer::KaldiEndpointer(const DecoderInterface* decoder,
                                 const KaldiEndpointerConfig& config,
                                 float frame_shift, int frame_subsampling)
    : silence_phones_(config.silence_phones),
      short_pause_rules_(config.short_pause_rules),
      endpoint_rules_(config.silence_rules),
      decoder_(CHECK_NOTNULL(decoder)),
      frame_shift_(frame_shift),
      frame_subsampling_(frame_subsampling),
      end_silence_(0.0f),
      short_pause_(0.0f),
      number_characters_(std::begin(kNumberCharacters), std::end(kNumberCharacters)),
      enabled_(true) {}

KaldiEndpointer::~KaldiEndpointer() = default;

// Answers for the decoder's current state; the frame affects only logging. The same holds for the
// other two queries, so asking about an earlier frame does not look back in time.
bool KaldiEndpointer::EndpointDetected(int frame) {
  return RuleActivated(endpoint_rules_, "endpoint_rule", frame, kEndpointMargin);
}

float KaldiEndpointer::EndpointProbability(int frame) const {
  return RuleProbability(endpoint_rules_, "endpoint_rule", frame);
}

bool KaldiEndpointer::ShortPauseDetected(int frame) const {
  return RuleActivated(short_pause_rules_, "shortpause_rule", frame,
                       kShortPauseMargin);
}

// Makes ReadSearch fail from now on, which turns the endpoint and short pause answers to false and
// the probability to 0. Setting new thresholds or resetting the status does not switch detection
// back on.
void KaldiEndpointer::DisableSilenceDetection() { enabled_ = false; }

void KaldiEndpointer::SetSegmenterConfig(const SegmenterConfig& config) {
  std::string error;
  // A configuration that fails validation changes nothing: the earlier thresholds and rules stay
  // in force.
  if (!config.Validate(&error)) {
    LOG("WARNING") << "KaldiEndpointer ignores a segmenter configuration: "
                   << error;
    return;
  }
  // Thresholds count audio frames, so they are scaled by the frame shift alone, without the
  // subsampling factor that ReadSearch applies to decoded frames. With a shift of 0.01 s, 80
  // frames become 0.8 s.
  end_silence_ = static_cast<float>(config.end_silence_threshold) * frame_shift_;
  short_pause_ = static_cast<float>(config.short_pause_threshold) * frame_shift_;
  UpdateRule();
}

void KaldiEndpointer::SetDynamicSilenceThreshold(int frames) {
  if (frames < 1 || frames > SegmenterConfig::kMaxFrames) {
    LOG("WARNING") << "KaldiEndpointer ignores dynamic silence threshold "
                   << frames << ": it must be between 1 and "
                   << SegmenterConfig::kMaxFrames << " frames";
    return;
  }
  end_silence_ = static_cast<float>(frames) * frame_shift_;
  // Half the end silence serves as the short pause only while none is set. With a shift of 0.01 s,
  // 100 frames give an end silence of 1 s and a short pause of 0.5 s; a short pause that is
  // already positive is kept.
  if (!(short_pause_ > 0.0f)) short_pause_ = end_silence_ * 0.5f;
  UpdateRule();
}

// Inside a combination this answer has no effect, since the maximum there already starts from the
// same frame.
int KaldiEndpointer::GetFrameIndex(int frame) const { return frame; }

int KaldiEndpointer::GetEndOfSpeechFrame() const {
  LOG("FATAL") << "Decoder based vad doesn't support GetEndOfSpeechFrame()";
  return -1;
}

// CombinedEndpointer picks the members it asks for endpoints by this name, so within a combination
// this class contributes probabilities and short pauses but does not end the utterance.
std::string KaldiEndpointer::GetClassName() const { return "KaldiEndpointer"; }

void KaldiEndpointer::SetContinuousDecoding() {
  LOG("INFO") << "SetContinuousDecoding";
  // Uses the thresholds as they stand at this moment, so they have to be set before this call.
  // Setting them afterwards runs UpdateRule, which puts the single-utterance rules back in place
  // of these.
  short_pause_rules_ = {{true, short_pause_, kInfinity, 0.5f}};
  // A segment ends at 60 % of the end silence, after 30 s at any pause of
  // 0.1 s, and after 60 s unconditionally.
  endpoint_rules_ = {{true, end_silence_ * 0.6f, kInfinity, 0.0f},
                     {false, 0.1f, kInfinity, 30.0f},
                     {false, 0.0f, kInfinity, 60.0f}};
}

// There is nothing to forget: no detected endpoint is stored, and each query reads the decoder
// afresh.
void KaldiEndpointer::ResetEndpointStatus() {}

// Leaves one rule in each list in place of all earlier ones. With an end silence of 0.8 s, an
// endpoint needs 0.8 s of trailing silence, a relative cost of at most 5 and a length of at least
// 1 s. The non-silence margin then asks for 0.5 s more than the trailing silence, so the shortest
// utterance that can end is 1.3 s.
void KaldiEndpointer::UpdateRule() {
  short_pause_rules_ = {{true, short_pause_, kInfinity, 0.5f}};
  endpoint_rules_ = {{true, end_silence_, 5.0f, 1.0f}};
}

bool KaldiEndpointer::EndWithNumbers() const {
  std::string text = decoder_->GetBestHypothesis();
  if (text.empty()) return false;
  // Spaces between words would otherwise break a run of digits, since a space is not in the number
  // set.
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  std::vector<std::string> characters;
  // A malformed tail cannot be told to be digits.
  if (!SplitUTF8String(text, &characters)) return false;
  const int wanted = FLAGS_tail_numbers_num;
  int count = 0;
  // Walks back from the last character and gives up at the first that is not a number. With 3
  // wanted, a text ending in "二三四" succeeds after three steps, while "点三四" fails at "点". A text
  // that runs out of characters first also fails.
  for (auto it = characters.rbegin(); it != characters.rend(); ++it) {
    if (number_characters_.count(*it) == 0) return false;
    if (++count == wanted) return true;
  }
  return false;
}

// Fills the three outputs in seconds, cost and seconds, and returns false when there is nothing to
// judge. Callers must then answer "no" or 0 without using the outputs.
bool KaldiEndpointer::ReadSearch(float* trailing, float* cost, float* length) const {
  if (!enabled_) return false;
  // With no decoded frames, length and trailing silence would both be 0, which a rule without
  // minimums could take for an endpoint.
  if (decoder_->NumFramesDecodedFromForceStart() == 0) return false;
  *cost = decoder_->FinalRelativeCost();
  const int decoded = decoder_->NumFramesDecodedFromForceStart();
  const int silence = decoder_->TrailingSilenceLength();
  // Trailing silence is part of the decoded frames. The comparisons below rely on this, as a
  // larger value would mean a negative amount of speech. Both counts are then scaled alike: 100
  // decoded frames with a shift of 0.01 s and a subsampling factor of 4 are 4 s.
  CHECK(decoded >= silence) << ": the decoder reports " << silence
                            << " frames of trailing silence in " << decoded
                            << " decoded frames";
  *length = static_cast<float>(decoded) * frame_shift_ *
            static_cast<float>(frame_subsampling_);
  *trailing = static_cast<float>(silence) * frame_shift_ *
              static_cast<float>(frame_subsampling_);
  return true;
}

bool KaldiEndpointer::RuleActivated(const std::vector<OnlineEndpointRule>& rules,
                                    const std::string& name, int frame,
                                    float margin) const {
  float trailing = 0.0f, cost = 0.0f, length = 0.0f;
  if (!ReadSearch(&trailing, &cost, &length)) return false;
  // The first rule that fires decides, so order affects only which name is logged. Names count
  // from 1, as in "endpoint_rule1".
  for (size_t i = 0; i < rules.size(); ++i) {
    if (RuleActivated(rules[i], name + std::to_string(i + 1), trailing, cost,
                      length, frame, margin)) {
      return true;
    }
  }
  return false;
}

bool KaldiEndpointer::RuleActivated(const OnlineEndpointRule& rule,
                                    const std::string& name, float trailing,
                                    float cost, float length, int frame,
                                    float margin) const {
  // Whatever is not trailing silence counts as non-silence, including silence at the start. With 3
  // s decoded, 0.6 s trailing and a margin of 0.5, 3 is at least 1.1, so the test holds. With a
  // margin of 0 it holds for any state ReadSearch accepts, so the non-silence demand does not hold
  // back a short pause.
  const bool contains_nonsilence = length >= trailing + margin;
  // All conditions must be met together. Limits are inclusive: a value equal to its minimum or
  // maximum still lets the rule fire.
  if ((!contains_nonsilence && rule.must_contain_nonsilence) ||
      trailing < rule.min_trailing_silence || cost > rule.max_relative_cost ||
      length < rule.min_utterance_length) {
    return false;
  }
  if (FLAGS_v >= 1) {
    if (frame >= 0) {
      LOG("INFO") << "Detect end silence with trailing silence : "
                  << trailing * 1000 << "ms.";
    }
    LOG("INFO") << "Endpointing rule " << name << " activated: "
                << (contains_nonsilence ? "true" : "false") << "," << trailing
                << "," << cost << "," << length;
  }
  return true;
}

float KaldiEndpointer::RuleProbability(const std::vector<OnlineEndpointRule>& rules,
                                       const std::string& name, int frame) const {
  float trailing = 0.0f, cost = 0.0f, length = 0.0f;
  if (!ReadSearch(&trailing, &cost, &length)) return 0.0f;
  float probability = 0.0f;
  for (size_t i = 0; i < rules.size(); ++i) {
    // The rule nearest to firing sets the answer. Rules that are ruled out give 0, and an empty
    // list gives 0 as well.
    probability = std::max(
        probability, RuleProbability(rules[i], name + std::to_string(i + 1),
                                     trailing, cost, length));
  }
  return probability;
}

float KaldiEndpointer::RuleProbability(const OnlineEndpointRule& rule,
                                       const std::string& name, float trailing,
                                       float cost, float length) const {
  const bool contains_nonsilence =
      static_cast<double>(length) > static_cast<double>(trailing) + 0.5;
  // Checks the same kinds of condition as RuleActivated except the trailing silence, which is
  // measured below instead of deciding yes or no.
  if (!(contains_nonsilence || !rule.must_contain_nonsilence) ||
      cost > rule.max_relative_cost || length < rule.min_utterance_length) {
    return 0.0f;
  }
  // The share of the required silence already heard: 0.3 s against 0.6 s gives 0.5, and 0.9 s
  // gives 1.5, uncapped. A rule that requires no silence counts as fully met, which also avoids
  // dividing by zero.
  const float probability = rule.min_trailing_silence > 0.0f
                                ? trailing / rule.min_trailing_silence
                                : 1.0f;
  VLOG(1) << "Endpointing rule " << name << " probability: " << probability
          << "," << trailing << "," << cost << "," << length;
  return probability;
}

}  // namespace zelvar
