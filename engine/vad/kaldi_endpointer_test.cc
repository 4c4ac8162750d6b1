/*
 * Drives a KaldiEndpointer with scripted search figures and checks which rule fires, the
 * probability it reports, how run-time settings rebuild the rules, and the token form of its
 * configuration. Set() feeds decoded frames, trailing silence, cost and hypothesis to a
 * ScriptedDecoder, and the endpointer reads them on the next query. Since a query returns just a
 * bool, FiredRule() learns the rule's name from the verbose log on stderr, which makes the wording
 * of that log line part of what is tested. FLAGS_v and FLAGS_tail_numbers_num are process-wide, so
 * tests that change them put the old values back. The configuration tests need no decoder and work
 * on string streams.
 */
#include "engine/vad/kaldi_endpointer.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags_lite.h"
#include "engine/decoder/scripted_decoder_for_test.h"
#include "engine/vad/segmenter.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

// The flag is defined elsewhere; EndWithNumbersCountsTrailingDigits varies it, since
// EndWithNumbers() takes its digit count from there and not from an argument.
DECLARE_int32(tail_numbers_num);

namespace zelvar {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFrameShift = 0.01f;  // seconds per feature frame
constexpr int kSubsampling = 3;       // so one decoded frame is 0.03 s

using test_support::DecoderStep;
using test_support::ScriptedDecoder;

// Makes the decoder answer with these search figures from now on.
void Set(ScriptedDecoder* decoder, int decoded_frames, int trailing_frames,
         float relative_cost, const std::string& hypothesis = "") {
  // Both counts are in decoded frames, not feature frames, so 23 trailing frames mean 23 * 3 *
  // 0.01 = 0.69 s. Thresholds passed to the endpointer's setters are in feature frames of 0.01 s
  // instead.
  DecoderStep step;
  step.frames_decoded = decoded_frames;
  step.trailing_silence = trailing_frames;
  step.final_relative_cost = relative_cost;
  step.hypothesis = hypothesis;
  decoder->Add(step);
  decoder->Decode();
}

// Keeps the verbosity flag from leaking between tests. TearDown runs after a failed assertion too,
// so a test may set FLAGS_v directly and leave it to the fixture.
class KaldiEndpointerTest : public testing::Test {
 protected:
  void SetUp() override { saved_v_ = FLAGS_v; }
  void TearDown() override { FLAGS_v = saved_v_; }

  // The name of the rule that fires (from the verbose log), "" for none.
  enum Query { kEndpoint, kShortPause };
  // Runs one query with verbose logging on and stderr captured, then cuts the rule name out of the
  // log. It also checks that the returned bool and the log agree, and puts FLAGS_v back to the
  // value saved in SetUp.
  std::string FiredRule(KaldiEndpointer* endpointer, Query query) {
    FLAGS_v = 1;
    testing::internal::CaptureStderr();
    const bool fired = query == kEndpoint ? endpointer->EndpointDetected(100)
                                          : endpointer->ShortPauseDetected(100);
    const std::string log = testing::internal::GetCapturedStderr();
    FLAGS_v = saved_v_;
    const std::string marker = "Endpointing rule ";
    const size_t at = log.find(marker);
    if (!fired) {
      // A query that returns false must not log an activation either; the log is printed on a
      // mismatch.
      EXPECT_EQ(at, std::string::npos) << log;
      return "";
    }
    EXPECT_NE(at, std::string::npos) << log;
    // "?" matches no expected name, so the caller's comparison fails too. Returning here also
    // keeps npos from being used in the position arithmetic below.
    if (at == std::string::npos) return "?";
    const size_t start = at + marker.size();
    // The name ends at the next space: "Endpointing rule endpoint_rule2 activated: true," gives
    // "endpoint_rule2". With several matches in the log, the first one is taken.
    return log.substr(start, log.find(' ', start) - start);
  }

  // The endpointer borrows its decoder. As a fixture member the decoder outlives the endpointers,
  // which are locals of the test bodies.
  ScriptedDecoder decoder_;
  int saved_v_ = 0;
};

// One row of a rule table. trailing is part of decoded, so it may not be the larger of the two;
// MoreSilenceThanFramesIsACheckFailure covers that case.
struct RuleCase {
  int decoded;   // decoded frames since the forced start
  int trailing;  // of them trailing silence
  float cost;    // final relative cost
  const char* fired;  // rule name, "" when none fires
};

// Default rules: which one fires at which trailing silence, cost and length.
TEST(OnlineEndpointRuleTest, DefaultRuleHasNoLimitsButItsTrailingSilence) {
  // Sizing the vector runs the default constructor for both elements, the way a rule gets made
  // when no values are given.
  std::vector<OnlineEndpointRule> rules(2);
  for (const OnlineEndpointRule& rule : rules) {
    EXPECT_FALSE(rule.must_contain_nonsilence);
    EXPECT_EQ(rule.min_trailing_silence, 0.0f);
    EXPECT_EQ(rule.max_relative_cost, std::numeric_limits<float>::infinity());
    EXPECT_EQ(rule.min_utterance_length, 0.0f);
  }
  // The struct has constructors, so these braces call the one with four arguments. The rule lists
  // in the tests below are written in the same way.
  const OnlineEndpointRule braced{true, 0.5f, 2.0f, 1.0f};
  EXPECT_TRUE(braced.must_contain_nonsilence);
  EXPECT_EQ(braced.max_relative_cost, 2.0f);
}

TEST_F(KaldiEndpointerTest, DefaultRulesFireByTrailingSilenceCostAndLength) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  // An endpoint query asks for 0.5 s beyond the trailing silence when a rule needs speech: 67
  // frames are 2.01 s, well above 0.69 + 0.5 = 1.19 s. Where several rules hold, the first in the
  // list is reported: 200/167 at cost 100 also meets endpoint_rule4, yet endpoint_rule1 is
  // expected.
  const RuleCase endpoint_cases[] = {
      {67, 23, 0.5f, "endpoint_rule2"},   // 2.01 s, 0.69 s of silence
      {37, 23, 0.5f, ""},                 // 1.11 s < 0.69 + 0.5
      {67, 23, 0.9f, ""},                 // cost above 0.8, silence below 0.8 s
      {67, 27, 0.9f, "endpoint_rule3"},   // 0.81 s, cost within 1.0
      {67, 34, 5.0f, "endpoint_rule4"},   // 1.02 s, any cost
      {67, 33, 5.0f, ""},                 // 0.99 s
      {200, 167, 100.0f, "endpoint_rule1"},  // 5.01 s of silence, any cost
      {167, 167, 100.0f, "endpoint_rule1"},  // even without speech
      {40, 34, 0.1f, ""},                 // 1.2 s: too little before the silence
      {0, 0, 0.0f, ""},                   // nothing decoded yet
  };
  // One endpointer serves all rows, so the table also shows that an earlier answer does not
  // influence a later one.
  for (const RuleCase& c : endpoint_cases) {
    Set(&decoder_, c.decoded, c.trailing, c.cost);
    EXPECT_EQ(FiredRule(&endpointer, kEndpoint), c.fired)
        << c.decoded << "/" << c.trailing << "/" << c.cost;
  }
  // The row with 84 trailing frames also meets shortpause_rule4, as 2.52 s is longer than the 1.02
  // s that fires it one row above. The list order makes shortpause_rule1 the reported one.
  const RuleCase short_pause_cases[] = {
      {20, 9, 1.0f, "shortpause_rule2"},   // 0.27 s of 0.6 s, cost within 2
      {20, 9, 3.0f, ""},                   // cost above 2, silence below 0.5 s
      {20, 17, 3.0f, "shortpause_rule3"},  // 0.51 s, cost within 8
      {17, 17, 1.0f, "shortpause_rule2"},  // no margin: silence alone suffices
      {40, 34, 9.0f, "shortpause_rule4"},  // 1.02 s, any cost
      {100, 84, 9.0f, "shortpause_rule1"}, // 2.52 s without speech rule
      {5, 3, 1.0f, ""},                    // 0.09 s
  };
  for (const RuleCase& c : short_pause_cases) {
    Set(&decoder_, c.decoded, c.trailing, c.cost);
    EXPECT_EQ(FiredRule(&endpointer, kShortPause), c.fired)
        << c.decoded << "/" << c.trailing << "/" << c.cost;
  }
}

TEST_F(KaldiEndpointerTest, ActivationIsLoggedOnlyWhenVerbose) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  Set(&decoder_, 67, 23, 0.5f);
  // FLAGS_v is set by hand here because FiredRule() would force it to 1. The whole of stderr must
  // stay empty, not just the rule line.
  FLAGS_v = 0;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(endpointer.EndpointDetected(10));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(endpointer.EndpointDetected(10));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Detect end silence with trailing silence : "), std::string::npos);
  EXPECT_NE(log.find("Endpointing rule endpoint_rule2 activated: true,"),
            std::string::npos)
      << log;

  // The previous capture has to be collected before a new one starts, since gtest allows one
  // stderr capture at a time.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(endpointer.EndpointDetected(-1));  // no frame: no silence line
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Detect end silence"), std::string::npos) << log;
}

TEST_F(KaldiEndpointerTest, NothingIsDetectedBeforeDecodingOrWhenDisabled) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  Set(&decoder_, 0, 0, 0.0f);
  EXPECT_FALSE(endpointer.EndpointDetected(0));
  EXPECT_FALSE(endpointer.ShortPauseDetected(0));
  EXPECT_EQ(endpointer.EndpointProbability(0), 0.0f);

  // 180 trailing frames are 5.4 s, enough for endpoint_rule1. The decoder's figures stay the same
  // after detection is disabled, so the changed answers come from that call alone.
  Set(&decoder_, 200, 180, 0.0f);
  EXPECT_TRUE(endpointer.EndpointDetected(600));
  endpointer.DisableSilenceDetection();
  EXPECT_FALSE(endpointer.EndpointDetected(600));
  EXPECT_FALSE(endpointer.ShortPauseDetected(600));
  EXPECT_EQ(endpointer.EndpointProbability(600), 0.0f);
}

// A rule's probability is its trailing silence divided by the minimum it asks for, or 0 when its
// cost or length condition is not met. The endpointer reports the largest value over its rules.
TEST_F(KaldiEndpointerTest, EndpointProbabilityIsTheBestRuleAndNotCapped) {
  KaldiEndpointerConfig single;
  single.silence_rules = {{true, 1.0f, kInf, 0.0f}};
  KaldiEndpointer one_rule(&decoder_, single, kFrameShift, kSubsampling);
  // 50 * 0.03 = 1.5 s against a minimum of 1.0 s gives 1.5, which a cap at 1 would hide.
  Set(&decoder_, 100, 50, 0.0f);  // 3 s with 1.5 s of silence
  EXPECT_NEAR(one_rule.EndpointProbability(0), 1.5f, 1e-5);

  KaldiEndpointer defaults(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                           kSubsampling);
  // All four rules compete here: 0.69 s gives 1.15 for rule 2 (0.6 s), about 0.86 for rule 3 (0.8
  // s) and about 0.14 for rule 1 (5 s). Raising the cost to 0.9 removes rule 2 and leaves rule 3
  // the largest.
  Set(&decoder_, 67, 23, 0.5f);  // rule 2: 0.69 / 0.6
  EXPECT_NEAR(defaults.EndpointProbability(0), 0.69f / 0.6f, 1e-5);
  Set(&decoder_, 67, 23, 0.9f);  // rule 2 out on cost; rule 3: 0.69 / 0.8
  EXPECT_NEAR(defaults.EndpointProbability(0), 0.69f / 0.8f, 1e-5);
  Set(&decoder_, 30, 23, 0.5f);  // 0.9 s is not more than 0.69 + 0.5: rule 1 only
  EXPECT_NEAR(defaults.EndpointProbability(0), 0.69f / 5.0f, 1e-5);

  KaldiEndpointerConfig no_silence_needed;
  no_silence_needed.silence_rules = {{false, 0.0f, kInf, 0.0f}};
  KaldiEndpointer zero_trailing(&decoder_, no_silence_needed, kFrameShift,
                                kSubsampling);
  // The decoder still holds the figures of the last Set(). A rule that asks for no trailing
  // silence offers no ratio to form, so meeting it counts as exactly 1.
  EXPECT_EQ(zero_trailing.EndpointProbability(0), 1.0f);
}

TEST_F(KaldiEndpointerTest, DynamicSilenceThresholdReplacesBothRules) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  // The argument is in feature frames: 80 * 0.01 = 0.8 s. No short pause has been set before, so
  // it becomes half of that, 0.4 s.
  endpointer.SetDynamicSilenceThreshold(80);
  // Endpoint rule (true, 0.8, 5.0, 1.0); short-pause rule (true, 0.4, inf, 0.5).
  const RuleCase endpoint_cases[] = {
      {67, 27, 4.9f, "endpoint_rule1"},
      {67, 26, 4.9f, ""},   // 0.78 s of silence
      {67, 27, 5.1f, ""},   // cost above 5
      {30, 27, 0.0f, ""},   // 0.9 s long
      {40, 27, 0.0f, ""},   // 1.2 s: less than 0.81 + 0.5
      {45, 27, 0.0f, "endpoint_rule1"},
  };
  // Each rebuilt list holds a single rule, so whatever fires is reported as rule1. The rows sit on
  // both sides of each limit, for example 0.81 s against 0.78 s of silence for the 0.8 s minimum.
  for (const RuleCase& c : endpoint_cases) {
    Set(&decoder_, c.decoded, c.trailing, c.cost);
    EXPECT_EQ(FiredRule(&endpointer, kEndpoint), c.fired)
        << c.decoded << "/" << c.trailing << "/" << c.cost;
  }
  const RuleCase short_pause_cases[] = {
      {20, 14, 1e6f, "shortpause_rule1"},  // 0.42 s in 0.6 s
      {20, 13, 0.0f, ""},                  // 0.39 s
      {16, 14, 0.0f, ""},                  // 0.48 s long
  };
  for (const RuleCase& c : short_pause_cases) {
    Set(&decoder_, c.decoded, c.trailing, c.cost);
    EXPECT_EQ(FiredRule(&endpointer, kShortPause), c.fired)
        << c.decoded << "/" << c.trailing << "/" << c.cost;
  }
}

TEST_F(KaldiEndpointerTest, SegmenterConfigSetsEndSilenceAndShortPause) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  SegmenterConfig config;  // end silence 60 frames, short pause 30 frames
  // 60 frames become 0.6 s and 30 frames 0.3 s at 0.01 s per feature frame.
  endpointer.SetSegmenterConfig(config);
  // Endpoint rule (true, 0.6, 5.0, 1.0), short-pause rule (true, 0.3, inf, 0.5).
  Set(&decoder_, 67, 21, 4.0f);  // 0.63 s of silence
  EXPECT_EQ(FiredRule(&endpointer, kEndpoint), "endpoint_rule1");
  Set(&decoder_, 67, 19, 4.0f);  // 0.57 s
  EXPECT_EQ(FiredRule(&endpointer, kEndpoint), "");
  Set(&decoder_, 67, 21, 5.5f);
  EXPECT_EQ(FiredRule(&endpointer, kEndpoint), "");
  Set(&decoder_, 20, 11, 4.0f);  // 0.33 s of silence
  EXPECT_EQ(FiredRule(&endpointer, kShortPause), "shortpause_rule1");
  Set(&decoder_, 20, 9, 4.0f);   // 0.27 s
  EXPECT_EQ(FiredRule(&endpointer, kShortPause), "");

  // A short pause already set survives a dynamic end silence.
  endpointer.SetDynamicSilenceThreshold(80);
  // 0.33 s of silence would miss a pause of 0.4 s, half of the new end silence, so firing proves
  // that the 0.3 s from the configuration is still in force.
  Set(&decoder_, 20, 11, 4.0f);
  EXPECT_EQ(FiredRule(&endpointer, kShortPause), "shortpause_rule1");
  // These figures, 0.63 s at cost 4, fired under the 0.6 s end silence above. They no longer do,
  // which shows that the 0.8 s took effect.
  Set(&decoder_, 67, 21, 4.0f);
  EXPECT_EQ(FiredRule(&endpointer, kEndpoint), "");
}

TEST_F(KaldiEndpointerTest, InvalidRunTimeSettingsAreIgnored) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  SegmenterConfig bad;
  bad.end_silence_threshold = 0;
  endpointer.SetSegmenterConfig(bad);
  // Starts again from valid values so that the next configuration has one bad field only and each
  // check is tested by itself.
  bad = SegmenterConfig();
  bad.short_pause_threshold = -10;
  endpointer.SetSegmenterConfig(bad);
  for (int frames : {0, -5, SegmenterConfig::kMaxFrames + 1}) {
    endpointer.SetDynamicSilenceThreshold(frames);
  }
  // Still the default rules.
  Set(&decoder_, 67, 23, 0.5f);
  // The names are the evidence: a rebuilt list has one rule, named rule1, so rule2 and rule3 can
  // come only from the default lists.
  EXPECT_EQ(FiredRule(&endpointer, kEndpoint), "endpoint_rule2");
  Set(&decoder_, 20, 17, 3.0f);
  EXPECT_EQ(FiredRule(&endpointer, kShortPause), "shortpause_rule3");
}

TEST_F(KaldiEndpointerTest, ContinuousDecodingInstallsThreeSegmentRules) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  SegmenterConfig config;
  config.end_silence_threshold = 100;  // 1 s: segments end at 0.6 s
  endpointer.SetSegmenterConfig(config);
  testing::internal::CaptureStderr();
  // Replaces the endpoint list that SetSegmenterConfig() has just built, hence the order of the
  // two calls. The call announces itself on stderr, which is checked as well.
  endpointer.SetContinuousDecoding();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("SetContinuousDecoding"),
            std::string::npos);
  // At 0.03 s per decoded frame, 1001 frames are 30.03 s, 999 are 29.97 s and 2001 are 60.03 s, so
  // the rows lie just beside the length limits. The last row fires with no trailing silence at
  // all.
  const RuleCase cases[] = {
      {67, 21, 1e6f, "endpoint_rule1"},    // 0.63 s of silence, any cost
      {67, 19, 0.0f, ""},                  // 0.57 s
      {1001, 4, 0.0f, "endpoint_rule2"},   // past 30 s, a 0.12 s pause
      {1001, 3, 0.0f, ""},                 // 0.09 s pause
      {999, 4, 0.0f, ""},                  // 29.97 s
      {2001, 0, 0.0f, "endpoint_rule3"},   // past 60 s
  };
  for (const RuleCase& c : cases) {
    Set(&decoder_, c.decoded, c.trailing, c.cost);
    EXPECT_EQ(FiredRule(&endpointer, kEndpoint), c.fired)
        << c.decoded << "/" << c.trailing << "/" << c.cost;
  }
  Set(&decoder_, 2001, 0, 0.0f);
  EXPECT_EQ(endpointer.EndpointProbability(0), 1.0f);  // rule 3 has no silence
  // The pause comes from the default 30 frames of the SegmenterConfig. 0.33 s still fires it, so
  // continuous decoding leaves the short-pause list alone.
  Set(&decoder_, 20, 11, 0.0f);  // short pause 0.3 s still in force
  EXPECT_EQ(FiredRule(&endpointer, kShortPause), "shortpause_rule1");
}

TEST_F(KaldiEndpointerTest, FrameMappingAndClassName) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  // The values include -1 to show that the mapping does no range check.
  for (int frame : {0, 7, 299, -1}) EXPECT_EQ(endpointer.GetFrameIndex(frame), frame);
  EXPECT_EQ(endpointer.GetClassName(), "KaldiEndpointer");
  endpointer.ResetEndpointStatus();  // nothing to forget
  // Detection works as before after the reset, with the rules still in place.
  Set(&decoder_, 67, 23, 0.5f);
  EXPECT_TRUE(endpointer.EndpointDetected(0));
}

TEST_F(KaldiEndpointerTest, EndWithNumbersCountsTrailingDigits) {
  KaldiEndpointer endpointer(&decoder_, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  const int saved = FLAGS_tail_numbers_num;
  const struct {
    int tail;
    const char* hypothesis;
    bool expected;
  } cases[] = {
      {3, "打 电话 一 二 三", true},
      {3, "一二三", true},
      {3, "号码是幺三八零零", true},
      {3, "打电话 二 三", false},
      {3, "一二三四五", true},
      {3, "一二三a", false},
      {3, "abc一 二 三", true},
      {3, "", false},
      {3, "   ", false},
      {2, "我二三", true},
      {4, "我二三", false},
  };
  for (const auto& c : cases) {
    FLAGS_tail_numbers_num = c.tail;
    // Zero decoded frames would silence every rule, yet digits are still found: EndWithNumbers()
    // looks at the hypothesis, not at the search figures. The spaces in "一 二 三" do not interrupt
    // the run, while the final letter in "一二三a" ends it.
    Set(&decoder_, 0, 0, 0.0f, c.hypothesis);
    EXPECT_EQ(endpointer.EndWithNumbers(), c.expected)
        << c.tail << " \"" << c.hypothesis << "\"";
  }
  // The loop uses EXPECT and not ASSERT, so a failed case does not return early and the flag is
  // restored.
  FLAGS_tail_numbers_num = saved;
}

// gtest runs suites whose names end in DeathTest before the others. The statement runs in a child
// process, so its exit with status 1 does not end the test program.
TEST(KaldiEndpointerDeathTest, EndOfSpeechFrameIsNotAvailable) {
  ScriptedDecoder decoder;
  KaldiEndpointer endpointer(&decoder, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  EXPECT_EXIT(endpointer.GetEndOfSpeechFrame(), testing::ExitedWithCode(1),
              "Decoder based vad doesn't support GetEndOfSpeechFrame");
}

TEST(KaldiEndpointerDeathTest, MoreSilenceThanFramesIsACheckFailure) {
  ScriptedDecoder decoder;
  KaldiEndpointer endpointer(&decoder, KaldiEndpointerConfig(), kFrameShift,
                             kSubsampling);
  // 11 trailing frames out of 10 decoded cannot come from a real search; the endpointer stops at a
  // check instead of judging it.
  Set(&decoder, 10, 11, 0.0f);
  EXPECT_EXIT(endpointer.EndpointDetected(0), testing::ExitedWithCode(1),
              "Check failed at .*kaldi_endpointer");
}

// ---------------------------------------------------------------------------
// Token form

void ExpectSameRules(const std::vector<OnlineEndpointRule>& a,
                     const std::vector<OnlineEndpointRule>& b) {
  // ASSERT leaves this helper when the sizes differ, which keeps the loop from indexing past the
  // end of b.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].must_contain_nonsilence, b[i].must_contain_nonsilence) << i;
    EXPECT_EQ(a[i].min_trailing_silence, b[i].min_trailing_silence) << i;
    EXPECT_EQ(a[i].max_relative_cost, b[i].max_relative_cost) << i;
    EXPECT_EQ(a[i].min_utterance_length, b[i].min_utterance_length) << i;
  }
}

TEST(KaldiEndpointerConfigTest, RoundTripsWithInfiniteCostWrittenAsTenMillion) {
  KaldiEndpointerConfig expected;
  for (auto* rules : {&expected.short_pause_rules, &expected.silence_rules}) {
    // Infinity is written as 10000000, which lies below the 100000000 limit for reading +inf. It
    // therefore comes back as a finite number, and the expected rules are changed to match.
    for (OnlineEndpointRule& rule : *rules) {
      if (std::isinf(rule.max_relative_cost)) rule.max_relative_cost = 10000000.0f;
    }
  }
  for (bool binary : {false, true}) {
    std::ostringstream os;
    KaldiEndpointerConfig().Write(os, binary);
    // The object starts with the default rules. Read() has to empty both lists first, or the sizes
    // would be doubled here.
    KaldiEndpointerConfig read;
    read.silence_phones = "1:2:3";
    std::istringstream is(os.str());
    read.Read(is, binary);
    ExpectSameRules(read.short_pause_rules, expected.short_pause_rules);
    ExpectSameRules(read.silence_rules, expected.silence_rules);
    EXPECT_EQ(read.silence_phones, "1:2:3");  // not part of the form
    // A second round keeps 10000000 as it is.
    std::ostringstream again;
    read.Write(again, binary);
    EXPECT_EQ(again.str(), os.str());
  }
}

TEST(KaldiEndpointerConfigTest, WritesShortPauseRulesFirst) {
  KaldiEndpointerConfig config;
  config.short_pause_rules = {{true, 0.25f, 2.0f, 0.0f}};
  config.silence_rules = {{false, 5.0f, kInf, 0.0f}};
  std::ostringstream os;
  config.Write(os, false);
  const std::string text = os.str();
  // rfind with position 0 can match only at the very start, so this is a prefix test. Bools appear
  // as T and F in the text form.
  EXPECT_EQ(text.rfind("<KaldiEndpointerConfig> <Shortpause_rule> T ", 0), 0u) << text;
  EXPECT_NE(text.find("</Shortpause_rule> <Silence_rule> F "), std::string::npos) << text;
  EXPECT_NE(text.find("</Silence_rule> </KaldiEndpointerConfig> "), std::string::npos)
      << text;
}

TEST(KaldiEndpointerConfigTest, ReadsHugeCostsAsInfiniteAndDropsUnknownBlocks) {
  // The text mixes the cases on purpose: a cost above the limit, an unknown block without a
  // closing token, a cost of exactly 100000000, which stays finite, and a second silence rule
  // after the short-pause rule. Rules keep their order within each list.
  const std::string text =
      "<KaldiEndpointerConfig> "
      "<Silence_rule> T 0.6 200000000 0 </Silence_rule> "
      "<Other_rule> F 1 2 3 "
      "<Shortpause_rule> F 0.3 100000000 0.5 </Shortpause_rule> "
      "<Silence_rule> F 1.5 10000000 2 </Silence_rule> "
      "</KaldiEndpointerConfig> ";
  KaldiEndpointerConfig config;  // the defaults are emptied first
  std::istringstream is(text);
  config.Read(is, false);
  ExpectSameRules(config.silence_rules,
                  {{true, 0.6f, kInf, 0.0f}, {false, 1.5f, 10000000.0f, 2.0f}});
  ExpectSameRules(config.short_pause_rules, {{false, 0.3f, 100000000.0f, 0.5f}});

  // A default object has rules, so empty lists afterwards show that Read() replaces and does not
  // append.
  KaldiEndpointerConfig empty;
  std::istringstream none("<KaldiEndpointerConfig> </KaldiEndpointerConfig> ");
  empty.Read(none, false);
  EXPECT_TRUE(empty.silence_rules.empty());
  EXPECT_TRUE(empty.short_pause_rules.empty());
}

// Each input is a whole configuration broken in one place.
TEST(KaldiEndpointerConfigTest, MalformedBlocksRaiseTheToolkitError) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"<KaldiEndpointerConfig> <Silence_rule> T 0.6 0.8 0 </Shortpause_rule> "
       "</KaldiEndpointerConfig> ",
       "Expected token \"</Silence_rule>\", got instead \"</Shortpause_rule>\"."},
      {"<KaldiEndpointerConfig> <Shortpause_rule> F 0.3 1 0 </Silence_rule> "
       "</KaldiEndpointerConfig> ",
       "Expected token \"</Shortpause_rule>\", got instead \"</Silence_rule>\"."},
      {"<KaldiEndpointerConfig> <Silence_rule> T 0.6 abc 0 </Silence_rule> "
       "</KaldiEndpointerConfig> ",
       "ReadBasicType: failed to read"},
      {"<SegmenterConfig> </KaldiEndpointerConfig> ",
       "Expected token \"<KaldiEndpointerConfig>\", got instead "
       "\"<SegmenterConfig>\"."},
  };
  // The cases cover a wrong closing token for each kind of block, a field that is not a number,
  // and a wrong opening token. The message is searched for as a part of the error, so text around
  // it does not matter.
  for (const auto& c : cases) {
    KaldiEndpointerConfig config;
    std::istringstream is(c.text);
    const std::string error =
        kaldi::matrix_test::ErrorOf([&] { config.Read(is, false); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << error;
  }
}

}  // namespace
}  // namespace zelvar
