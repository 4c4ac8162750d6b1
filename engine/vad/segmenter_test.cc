/*
 * Drives a Segmenter and its SegmenterConfig through GoogleTest cases covering frame-by-frame
 * state changes, window sizes, thresholds changed at run time, range checks, and the reading and
 * writing of configurations. Input is mostly described as runs of equal frames that RunFrames
 * feeds one by one, and the checks look at the returned states or at the public windows. A
 * segmenter keeps its state between RunFrames calls, so later calls within a test continue from
 * the frames already fed. One table of bad configurations serves Validate, the constructor and the
 * run-time setter, which each respond differently. Paths that end the process run as death tests
 * in a child process.
 */
#include "engine/vad/segmenter.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

// A run of frames that all carry the same input.
struct Run {
  std::vector<float> posteriors;  // empty: a hard decision
  int decision;
  float energy;
  int frames;
};

// The posterior vector stays empty, which is how RunFrames knows to call the overload that takes
// an integer decision.
Run Hard(int decision, float energy, int frames) { return {{}, decision, energy, frames}; }
// Places speech at index 1 and end of query at index 2, as ProcessDecision expects. Index 0 is
// only logged, so 0 will do, and RunFrames does not look at the decision field when posteriors are
// present.
Run Post(float speech, float eoq, float energy, int frames) {
  return {{0.0f, speech, eoq}, 0, energy, frames};
}

struct Checkpoint {
  int frame;
  SegmenterState state;
};

// One row of the transition table. Checkpoints sit on both sides of a change, so a transition that
// comes one frame early fails as well as one that comes late.
struct TransitionCase {
  const char* name;
  SegmenterConfig config;
  std::vector<Run> runs;
  std::vector<Checkpoint> expected;  // state returned for that frame
};

// Keeps the other thresholds at their defaults. A small value such as 10 makes the start phase end
// early, so tests can reach the behaviour after it within a few dozen frames.
SegmenterConfig WithStartSilence(int frames, const std::string& rules = "") {
  SegmenterConfig config;
  config.start_silence_threshold = frames;
  config.endpoint_rules = rules;
  return config;
}

// Element i of the result is the state returned after the i-th frame of this call, counted from 0
// across all runs. The segmenter is not reset here, so the index equals the segmenter's own frame
// number only when the segmenter is new.
std::vector<int> RunFrames(Segmenter* segmenter, const std::vector<Run>& runs) {
  std::vector<int> states;
  for (const Run& run : runs) {
    for (int i = 0; i < run.frames; ++i) {
      states.push_back(run.posteriors.empty()
                           ? segmenter->ProcessDecision(run.decision, run.energy)
                           : segmenter->ProcessDecision(run.posteriors, run.energy));
    }
  }
  return states;
}

// Silence and speech runs around each threshold of the default
// configuration (start silence 500, end silence 60 with a pause window of
// 30, steady speech 35 with 23 to come back to it, speech 3, energy 200).
TEST(SegmenterTest, StateTransitionsFollowTheWindows) {
  // The n-th frame is checked at index n - 1: after 40 voiced frames, the 30th silent frame is
  // index 69 and the 60th is 99. Energy is averaged over three positions from the very first
  // frame. One frame of 600 averages 200 and just passes, so speech comes at frame 2. One frame of
  // 300 averages 100 and fails, so frames 1 to 3 are the three that count and speech comes at
  // frame 3.
  const TransitionCase cases[] = {
      {"start silence after 500 silent frames", SegmenterConfig(),
       {Hard(0, 0, 510)},
       {{0, kIdle}, {498, kIdle}, {499, kSilence}, {509, kSilence}}},
      {"speech after 3 voiced frames, steady speech after 35", SegmenterConfig(),
       {Hard(1, 600, 40)},
       {{1, kIdle}, {2, kSpeech}, {33, kSpeech}, {34, kSteadySpeech}}},
      {"energy average gates the first frame", SegmenterConfig(),
       {Hard(1, 300, 5)},
       {{2, kIdle}, {3, kSpeech}}},
      {"low energy is never speech", SegmenterConfig(),
       {Hard(1, 100, 400)},
       {{399, kIdle}}},
      {"short pause after 30 silent frames, end silence after 60",
       SegmenterConfig(),
       {Hard(1, 600, 40), Hard(0, 0, 70)},
       {{39, kSteadySpeech}, {68, kSteadySpeech}, {69, kShortPause},
        {98, kShortPause}, {99, kSilence}, {109, kSilence}}},
      {"23 voiced frames lead from a short pause back to steady speech",
       SegmenterConfig(),
       {Hard(1, 600, 40), Hard(0, 0, 35), Hard(1, 600, 30)},
       {{69, kShortPause}, {74, kShortPause}, {96, kShortPause},
        {97, kSteadySpeech}}},
      {"silence is left for speech after 3 voiced frames", SegmenterConfig(),
       {Hard(0, 0, 500), Hard(1, 600, 3)},
       {{499, kSilence}, {501, kSilence}, {502, kSpeech}}},
      {"a pause in the start phase goes back to idle", SegmenterConfig(),
       {Hard(1, 600, 3), Hard(0, 0, 510)},
       {{2, kSpeech}, {31, kSpeech}, {32, kIdle}, {501, kIdle},
        {502, kSilence}}},
      {"speech that ends the start phase in a pause is a short pause",
       // start silence window: 22 positions; pause window: 5 of 5
       SegmenterConfig(20, 10, 35, 3, 200, 0.0f),
       {Hard(1, 600, 19), Hard(0, 0, 5)},
       {{2, kSpeech}, {22, kSpeech}, {23, kShortPause}}},
      {"after the start phase idle ends on the silence window",
       WithStartSilence(10),
       {Post(0.6f, 0.0f, 100, 20), Post(0.0f, 0.0f, 0, 62)},
       {{19, kIdle}, {78, kIdle}, {79, kSilence}}},
      {"endpoint rule 0.7,50 ends idle after the start phase",
       WithStartSilence(10, "0.7,50;0.8,40"),
       {Post(0.6f, 0.75f, 100, 60)},
       {{48, kIdle}, {49, kSilence}}},
      {"endpoint rule 0.8,40 fires first on higher posteriors",
       WithStartSilence(10, "0.7,50;0.8,40"),
       {Post(0.6f, 0.85f, 100, 60)},
       {{38, kIdle}, {39, kSilence}}},
      {"endpoint rules are not consulted in the start phase",
       SegmenterConfig(WithStartSilence(500, "0.7,50")),
       {Post(0.6f, 0.75f, 100, 560)},
       {{555, kIdle}, {556, kSilence}}},
  };
  // In the rows with posteriors, 0.6 at energy 100 counts as neither speech nor silence, which
  // holds the state in Idle until something else ends it. With a start silence of 10 the start
  // phase is soon over, and rule 0.7,50 fires on the 50th frame, index 49. With a start silence of
  // 500 the same rule has enough frames at index 49 too, but it takes effect only at 556, once the
  // 555 positions of the start window have gone by.
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new segmenter for each row makes frame numbers start at 0 and keeps window contents from
    // leaking between rows.
    Segmenter segmenter(c.config);
    const std::vector<int> states = RunFrames(&segmenter, c.runs);
    for (const Checkpoint& point : c.expected) {
      // The fatal form leaves the test before the next line could index past the end, which would
      // happen if a checkpoint lay beyond the frames fed.
      ASSERT_LT(point.frame, static_cast<int>(states.size()));
      EXPECT_EQ(states[point.frame], point.state) << "frame " << point.frame;
    }
  }
}

TEST(SegmenterTest, StateChangesAreLoggedWithFrameAndConfidence) {
  Segmenter segmenter{SegmenterConfig()};
  testing::internal::CaptureStderr();
  RunFrames(&segmenter, {Hard(0, 0, 500)});
  const std::string start = testing::internal::GetCapturedStderr();
  EXPECT_NE(start.find("Start silence is detected at frame 499 with confidence 1"),
            std::string::npos)
      << start;

  // The first 99 frames run before the capture starts, so the captured text holds just what the
  // 60th silent frame, index 99, logs.
  Segmenter speaking{SegmenterConfig()};
  RunFrames(&speaking, {Hard(1, 600, 40), Hard(0, 0, 59)});
  testing::internal::CaptureStderr();
  RunFrames(&speaking, {Hard(0, 0, 1)});
  const std::string end = testing::internal::GetCapturedStderr();
  EXPECT_NE(end.find("End silence is detected at frame 99 with confidence 1"),
            std::string::npos)
      << end;
}

// With the default energy threshold of 200, a first posterior frame passes at energy 25 and fails
// at 15, so posteriors face a much lower bar than hard decisions do. A frame that fails is not
// dropped: despite its speech posterior of 0.9 it counts as an active position in the silence
// window.
TEST(SegmenterTest, PosteriorsAreGatedByEnergy) {
  const struct {
    float energy;
    int speech_actives;
    int silence_actives;
  } cases[] = {{25, 1, 0}, {15, 0, 1}};
  for (const auto& c : cases) {
    Segmenter segmenter{SegmenterConfig()};
    segmenter.ProcessDecision(std::vector<float>{0.1f, 0.9f, 0.0f}, c.energy);
    EXPECT_EQ(segmenter.speech_window_->NumActives(), c.speech_actives) << c.energy;
    EXPECT_EQ(segmenter.silence_window_->NumActives(), c.silence_actives) << c.energy;
  }
  // Three frames of 0.9 give the speech window a confidence of 0.9.
  Segmenter segmenter{SegmenterConfig()};
  for (int i = 0; i < 3; ++i) {
    segmenter.ProcessDecision(std::vector<float>{0.1f, 0.9f, 0.0f}, 25);
  }
  EXPECT_NEAR(segmenter.speech_window_->Confidence(), 0.9f, 1e-6);
}

// The speech window has three positions, so each run of three frames replaces its whole content
// and the confidence equals that run's posterior. The maximum goes from 0.8 to 0.95 and stays
// there when the window falls to 0.6.
TEST(SegmenterTest, MaxSpeechConfidenceIsSetOnSpeechAndOnlyRises) {
  Segmenter segmenter{SegmenterConfig()};
  EXPECT_EQ(segmenter.max_speech_confidence_.load(), 0.0f);
  RunFrames(&segmenter, {Post(0.8f, 0.0f, 1000, 3)});
  ASSERT_EQ(segmenter.state_, kSpeech);
  EXPECT_NEAR(segmenter.max_speech_confidence_.load(), 0.8f, 1e-6);
  RunFrames(&segmenter, {Post(0.95f, 0.0f, 1000, 3)});
  EXPECT_NEAR(segmenter.max_speech_confidence_.load(), 0.95f, 1e-6);
  RunFrames(&segmenter, {Post(0.6f, 0.0f, 1000, 3)});
  EXPECT_NEAR(segmenter.max_speech_confidence_.load(), 0.95f, 1e-6);
}

// An ignored vector leaves no trace: the current state is returned, the frame counter does not
// advance and no window receives a sample.
TEST(SegmenterTest, ShortPosteriorVectorIsIgnored) {
  Segmenter segmenter{SegmenterConfig()};
  EXPECT_EQ(segmenter.ProcessDecision(std::vector<float>{0.1f, 0.9f}, 500), kIdle);
  EXPECT_EQ(segmenter.frame_index_, 0);
  EXPECT_EQ(segmenter.speech_window_->NumActives(), 0);
}

// A rule that does not split into exactly two fields is skipped without an error, so "0.7" and
// "0.6,10,3" yield no window while "0.9,9" beside them still does. Two-field rules with unusable
// values are different: they fail validation, as the BadConfigs table shows.
TEST(SegmenterTest, EndpointRulesBuildOneWindowPerWellFormedRule) {
  const struct {
    const char* rules;
    std::vector<size_t> sizes;
  } cases[] = {
      {"0.7,50;0.8,40", {55, 44}},
      {";;0.7", {}},
      {"0.7;0.6,10,3;0.9,9", {10}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Segmenter segmenter(WithStartSilence(500, c.rules));
    std::vector<size_t> sizes;
    for (const auto& window : segmenter.endpoint_windows_) sizes.push_back(window->Size());
    EXPECT_EQ(sizes, c.sizes) << c.rules;
  }
  Segmenter segmenter(WithStartSilence(500, "0.7,50;0.8,40"));
  EXPECT_FLOAT_EQ(segmenter.endpoint_windows_[0]->SampleThresh(), 0.7f);
  EXPECT_FLOAT_EQ(segmenter.endpoint_windows_[1]->SampleThresh(), 0.8f);
}

// Each size is the count threshold divided by 0.9, rounded down: 500 gives 555, 60 gives 66, 35
// gives 38 and 3 stays 3. A window can therefore reach its count with about a tenth of its
// positions inactive, except for short ones such as speech, which need every position.
TEST(SegmenterTest, DefaultWindowLengths) {
  Segmenter segmenter{SegmenterConfig()};
  EXPECT_EQ(segmenter.start_silence_window_->Size(), 555u);
  EXPECT_EQ(segmenter.silence_window_->Size(), 66u);
  // The pause count is half the end silence, here 30 of 60, and does not come from
  // short_pause_threshold, which merely has the same default. The transition case with an end
  // silence of 10 shows the difference, with a pause window of 5.
  EXPECT_EQ(segmenter.pause_window_->Size(), 33u);
  EXPECT_EQ(segmenter.steady_speech_window_->Size(), 38u);
  EXPECT_EQ(segmenter.back_to_steady_speech_window_->Size(), 25u);
  EXPECT_EQ(segmenter.speech_window_->Size(), 3u);
  EXPECT_EQ(segmenter.energy_averager_->Size(), 3u);
  EXPECT_EQ(segmenter.SegmenterInfo(),
            "state: Idle (4); windows: energy (avg=0), speech (0/3, 0/0), "
            "back_to_steady_speech (0/25), steady_speech (0/38, 0), "
            "start_silence (0/555, enabled), pause (0/33), silence (0/66)");
  Segmenter with_rule(WithStartSilence(500, "0.7,50"));
  EXPECT_NE(with_rule.SegmenterInfo().find(", endpoint (0.7, 0/55)"), std::string::npos);
}

// Both the silence window and the pause window are resized, since the pause count is half the
// silence count: 30 gives 15, and 15 / 0.9 gives 16 positions. For a silence count of 1 the half
// would be 0, so the pause count is held at 1.
TEST(SegmenterTest, DynamicSilenceThresholdOnlyShortens) {
  const struct {
    int frames;
    size_t silence_count, silence_size, pause_count, pause_size;
  } cases[] = {
      {30, 30, 33, 15, 16},
      {80, 60, 66, 30, 33},  // at or above the configured end silence
      {60, 60, 66, 30, 33},
      {1, 1, 1, 1, 1},
      {0, 60, 66, 30, 33},   // invalid: ignored
      {-5, 60, 66, 30, 33},  // invalid: ignored
  };
  for (const auto& c : cases) {
    Segmenter segmenter{SegmenterConfig()};
    segmenter.SetDynamicSilenceThreshold(c.frames);
    EXPECT_EQ(segmenter.silence_window_->CountThresh(), c.silence_count) << c.frames;
    EXPECT_EQ(segmenter.silence_window_->Size(), c.silence_size) << c.frames;
    EXPECT_EQ(segmenter.pause_window_->CountThresh(), c.pause_count) << c.frames;
    EXPECT_EQ(segmenter.pause_window_->Size(), c.pause_size) << c.frames;
  }
}

// Voiced frames take indexes 0 to 39, so the 15th silent frame is 54 and the 30th is 69. With the
// default thresholds these changes would come at 69 and 99.
TEST(SegmenterTest, DynamicSilenceThresholdEndsSpeechSooner) {
  Segmenter segmenter{SegmenterConfig()};
  segmenter.SetDynamicSilenceThreshold(30);
  const std::vector<int> states =
      RunFrames(&segmenter, {Hard(1, 600, 40), Hard(0, 0, 40)});
  // Pause window 15 of 16: short pause after 15 silent frames; silence
  // window 30 of 33: silence after 30.
  EXPECT_EQ(states[53], kSteadySpeech);
  EXPECT_EQ(states[54], kShortPause);
  EXPECT_EQ(states[68], kShortPause);
  EXPECT_EQ(states[69], kSilence);
}

// After 400 silent frames the silence window is already full, yet the result is 0 because the
// state is still Idle. At frame 500 the start silence fires, and 66 active positions over a count
// of 60 give 1.1.
TEST(SegmenterTest, EndSilenceProbability) {
  Segmenter segmenter{SegmenterConfig()};
  RunFrames(&segmenter, {Hard(0, 0, 400)});
  EXPECT_EQ(segmenter.state_, kIdle);
  EXPECT_EQ(segmenter.EndSilenceProbability(), 0.0f);  // whatever the windows hold
  RunFrames(&segmenter, {Hard(0, 0, 100)});
  ASSERT_EQ(segmenter.state_, kSilence);
  EXPECT_FLOAT_EQ(segmenter.EndSilenceProbability(), 66.0f / 60.0f);
}

// Changing the energy threshold does not restart the segmenter. The average is already 600 when
// the threshold drops to 500, so each of the next three frames counts and speech starts on the
// third.
TEST(SegmenterTest, EnergyThresholdTakesEffectNextFrame) {
  Segmenter segmenter{SegmenterConfig()};
  segmenter.SetEnergyThreshold(700);
  EXPECT_EQ(segmenter.config_.energy_threshold, 700);
  RunFrames(&segmenter, {Hard(1, 600, 10)});
  EXPECT_EQ(segmenter.state_, kIdle);
  segmenter.SetEnergyThreshold(-1);  // ignored
  EXPECT_EQ(segmenter.config_.energy_threshold, 700);
  segmenter.SetEnergyThreshold(500);
  RunFrames(&segmenter, {Hard(1, 600, 3)});
  EXPECT_EQ(segmenter.state_, kSpeech);
}

TEST(SegmenterTest, RestartOnNewConfiguration) {
  Segmenter segmenter{SegmenterConfig()};
  RunFrames(&segmenter, {Hard(1, 600, 40)});
  ASSERT_EQ(segmenter.state_, kSteadySpeech);
  SegmenterConfig config;
  config.speech_threshold = 5;
  segmenter.SetSegmenterConfig(config);
  EXPECT_EQ(segmenter.state_, kIdle);
  EXPECT_EQ(segmenter.frame_index_, 0);
  EXPECT_EQ(segmenter.max_speech_confidence_.load(), 0.0f);
  EXPECT_EQ(segmenter.speech_window_->Size(), 5u);
  EXPECT_EQ(segmenter.speech_window_->NumActives(), 0);
}

// The numbers are written out instead of using the enumerators, which pins their values and lets
// the table include values outside the enumeration.
TEST(SegmenterTest, StateTexts) {
  Segmenter segmenter{SegmenterConfig()};
  const struct {
    int state;
    const char* text;
  } cases[] = {{0, "Silence"}, {1, "ShortPause"}, {2, "Speech"},
               {3, "SteadySpeech"}, {4, "Idle"}, {7, "Unknown"}, {-1, "Unknown"}};
  for (const auto& c : cases) {
    segmenter.state_ = c.state;
    EXPECT_EQ(segmenter.StateStr(), c.text);
  }
}

// EXPECT_EXIT runs the call in a child process, so the exit with status 1 does not end the test
// run.
TEST(SegmenterDeathTest, IllegalStateIsFatal) {
  Segmenter segmenter{SegmenterConfig()};
  segmenter.state_ = 7;
  EXPECT_EXIT(segmenter.ProcessDecision(1, 600), testing::ExitedWithCode(1),
              "Illegal state: Unknown");
}

// ---------------------------------------------------------------------------
// Validation: zero, negative and huge sizes never reach a window.

struct BadConfig {
  const char* field;  // named in the message
  SegmenterConfig config;
};

// Values sit just outside the allowed range or far beyond it. 2000000000 still fits in 32 bits, so
// only the range check can stop it, whereas 99999999999 in a rule does not fit at all. A good
// first rule does not rescue a bad second one. Rule errors are looked up by option name,
// segmenter-endpoint-rules, not by member name.
std::vector<BadConfig> BadConfigs() {
  // Taking a pointer to member lets one helper break exactly one field, integer or string, while
  // the rest keep valid defaults, so the error can only come from that field.
  auto with = [](auto SegmenterConfig::*field, auto value) {
    SegmenterConfig config;
    config.*field = value;
    return config;
  };
  return {
      {"start_silence_threshold", with(&SegmenterConfig::start_silence_threshold, 0)},
      {"start_silence_threshold", with(&SegmenterConfig::start_silence_threshold, -5)},
      {"start_silence_threshold",
       with(&SegmenterConfig::start_silence_threshold, 2000000000)},
      {"end_silence_threshold", with(&SegmenterConfig::end_silence_threshold, 0)},
      {"end_silence_threshold", with(&SegmenterConfig::end_silence_threshold, -60)},
      {"steady_speech_threshold", with(&SegmenterConfig::steady_speech_threshold, 1)},
      {"steady_speech_threshold", with(&SegmenterConfig::steady_speech_threshold, 0)},
      {"speech_threshold", with(&SegmenterConfig::speech_threshold, 0)},
      {"speech_threshold", with(&SegmenterConfig::speech_threshold, 400000)},
      {"energy_threshold", with(&SegmenterConfig::energy_threshold, -1)},
      {"short_pause_threshold", with(&SegmenterConfig::short_pause_threshold, -1)},
      {"segmenter-endpoint-rules",
       with(&SegmenterConfig::endpoint_rules, std::string("0.7,-5"))},
      {"segmenter-endpoint-rules",
       with(&SegmenterConfig::endpoint_rules, std::string("0.7,0"))},
      {"segmenter-endpoint-rules",
       with(&SegmenterConfig::endpoint_rules, std::string("0.7,50;0.8,99999999999"))},
      {"segmenter-endpoint-rules",
       with(&SegmenterConfig::endpoint_rules, std::string("0.7,abc"))},
      {"segmenter-endpoint-rules",
       with(&SegmenterConfig::endpoint_rules, std::string("1.5,50"))},
      {"segmenter-endpoint-rules",
       with(&SegmenterConfig::endpoint_rules, std::string("x,50"))},
  };
}

TEST(SegmenterConfigTest, ValidateNamesTheBrokenField) {
  std::string error;
  EXPECT_TRUE(SegmenterConfig().Validate(&error)) << error;
  // Every value here is the lowest accepted, and the rules use both ends of the posterior range, 0
  // and 1. Steady speech needs 2 because the shorter window for coming back to steady speech is
  // derived from it and must also have a position.
  SegmenterConfig smallest(1, 1, 2, 1, 0, 0.0f);
  smallest.short_pause_threshold = 0;
  smallest.endpoint_rules = "0,1;1,1";
  EXPECT_TRUE(smallest.Validate(&error)) << error;
  for (const BadConfig& bad : BadConfigs()) {
    error.clear();
    EXPECT_FALSE(bad.config.Validate(&error)) << bad.field;
    EXPECT_NE(error.find(bad.field), std::string::npos) << error;
  }
}

// Refusal must happen before anything is rebuilt: the state, the frame count and the old
// thresholds all survive, so an utterance in progress goes on undisturbed. The constructor has no
// earlier configuration to keep and ends the process instead.
TEST(SegmenterTest, InvalidConfigurationAtRunTimeIsIgnored) {
  Segmenter segmenter{SegmenterConfig()};
  RunFrames(&segmenter, {Hard(1, 600, 5)});
  for (const BadConfig& bad : BadConfigs()) {
    segmenter.SetSegmenterConfig(bad.config);
    EXPECT_EQ(segmenter.state_, kSpeech) << bad.field;
    EXPECT_EQ(segmenter.frame_index_, 5) << bad.field;
    EXPECT_EQ(segmenter.config_.end_silence_threshold, 60);
    EXPECT_EQ(segmenter.config_.steady_speech_threshold, 35);
  }
}

TEST(SegmenterDeathTest, InvalidConfigurationIsRefusedAtConstruction) {
  for (const BadConfig& bad : BadConfigs()) {
    EXPECT_EXIT(Segmenter segmenter(bad.config), testing::ExitedWithCode(1),
                bad.field);
  }
}

// ---------------------------------------------------------------------------
// The three configuration forms.

class TempFile {
 public:
  // mkstemp writes the unique name into its argument, so the template has to be a writable array.
  // The descriptor is closed at once because the content goes through a stream opened by path.
  // Without content the object simply provides a path for WriteConfig to overwrite.
  explicit TempFile(const std::string& content = "") {
    char name[] = "/tmp/segmenter_test_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    std::ofstream(path_) << content;
  }
  // The file disappears with the object, so the object has to outlive each reader of its path.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Leaves out endpoint_rules and short_pause_threshold, which not every form carries. Exact
// comparison of the float works because the values used, such as 2.5, survive the trip through
// text unchanged.
void ExpectSameSixFields(const SegmenterConfig& a, const SegmenterConfig& b) {
  EXPECT_EQ(a.start_silence_threshold, b.start_silence_threshold);
  EXPECT_EQ(a.end_silence_threshold, b.end_silence_threshold);
  EXPECT_EQ(a.steady_speech_threshold, b.steady_speech_threshold);
  EXPECT_EQ(a.speech_threshold, b.speech_threshold);
  EXPECT_EQ(a.energy_threshold, b.energy_threshold);
  EXPECT_EQ(a.snr_threshold, b.snr_threshold);
}

TEST(SegmenterConfigTest, TheThreeFormsAgreeOnTheSixSharedFields) {
  // Each of the six values differs from its default, so a form that failed to read a field would
  // be noticed.
  const SegmenterConfig expected(400, 50, 30, 4, 150, 2.5f);

  TempFile option_file(
      "--segmenter-start-silence-threshold=400\n"
      "--segmenter-end-silence-threshold=50\n"
      "--segmenter-steady-speech-threshold=30\n"
      "--segmenter-speech-threshold=4\n"
      "--segmenter-energy-threshold=150\n"
      "--segmenter-snr-threshold=2.5\n");
  SegmenterConfig from_options;
  kaldi::ParseOptions po("");
  // Register hands the option parser the addresses of the fields, so reading the option file fills
  // from_options directly and the record must stay alive as long as the parser is in use.
  from_options.Register(&po);
  po.ReadConfigFile(option_file.path());
  ExpectSameSixFields(from_options, expected);

  TempFile key_value(
      "# comment\n"
      "start_silence_threshold=400\n"
      "end_silence_threshold=50\n"
      "steady_speech_threshold=30\n"
      "speech_threshold=4\n"
      "energy_threshold=150\n"
      "snr_threshold=2.5\n");
  ExpectSameSixFields(SegmenterConfig(key_value.path()), expected);

  for (bool binary : {false, true}) {
    std::ostringstream os;
    expected.Write(os, binary);
    SegmenterConfig from_tokens;
    std::istringstream is(os.str());
    from_tokens.Read(is, binary);
    ExpectSameSixFields(from_tokens, expected);
  }
}

TEST(SegmenterConfigTest, EndpointRulesComeOnlyFromTheOptionForm) {
  TempFile option_file("--segmenter-endpoint-rules=0.7,50;0.8,40\n");
  SegmenterConfig from_options;
  kaldi::ParseOptions po("");
  from_options.Register(&po);
  po.ReadConfigFile(option_file.path());
  EXPECT_EQ(from_options.endpoint_rules, "0.7,50;0.8,40");

  // The key=value and token writers leave the rules out; their readers keep
  // whatever rules the record held.
  TempFile written;
  from_options.WriteConfig(written.path());
  std::ifstream in(written.path());
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  // No short_pause_threshold line is written. The reader adds that key to the end silence, so
  // writing it next to the final end silence would make the value grow with each round trip.
  EXPECT_EQ(text,
            "start_silence_threshold=500\nend_silence_threshold=60\n"
            "steady_speech_threshold=35\nspeech_threshold=3\n"
            "energy_threshold=200\nsnr_threshold=0\n");
  EXPECT_EQ(SegmenterConfig(written.path()).endpoint_rules, "");

  std::ostringstream os;
  from_options.Write(os, false);
  EXPECT_EQ(os.str().find("0.7"), std::string::npos);
  SegmenterConfig from_tokens;
  std::istringstream is(os.str());
  from_tokens.Read(is, false);
  EXPECT_EQ(from_tokens.endpoint_rules, "");
}

// The short pause is added after the whole file has been read, so order does not matter: 40 + 20
// is 60 both ways, while adding at once would lose the 20 in the first row. A repeated key
// replaces its earlier value, giving 60 + 20 = 80 and not 90. The older names silence_threshold,
// short_speech_threshold and num_start_silence_frames set the end silence, steady speech and start
// silence. Unknown keys are skipped, and a key with a trailing blank is one of them.
TEST(SegmenterConfigTest, KeyValueFileAddsShortPauseToEndSilence) {
  const struct {
    const char* content;
    int end_silence;
    int steady_speech;
    int start_silence;
  } cases[] = {
      {"short_pause_threshold=20\nend_silence_threshold=40\n", 60, 35, 500},
      {"end_silence_threshold=40\nshort_pause_threshold=20\n", 60, 35, 500},
      {"short_pause_threshold=10\nshort_pause_threshold=20\n", 80, 35, 500},
      {"silence_threshold=45\nshort_speech_threshold=20\n", 45, 20, 500},
      {"num_start_silence_frames=300\nunknown_key=7\n", 60, 35, 300},
      {"end_silence_threshold =40\n", 60, 35, 500},  // keys are not trimmed
  };
  for (const auto& c : cases) {
    TempFile file(c.content);
    const SegmenterConfig config(file.path());
    EXPECT_EQ(config.end_silence_threshold, c.end_silence) << c.content;
    EXPECT_EQ(config.steady_speech_threshold, c.steady_speech) << c.content;
    EXPECT_EQ(config.start_silence_threshold, c.start_silence) << c.content;
    EXPECT_EQ(config.short_pause_threshold, 30) << c.content;  // not carried
  }
}

TEST(SegmenterConfigTest, KeyValueFileRoundTrips) {
  const SegmenterConfig expected(400, 50, 30, 4, 150, 2.5f);
  TempFile file;
  expected.WriteConfig(file.path());
  ExpectSameSixFields(SegmenterConfig(file.path()), expected);
}

TEST(SegmenterConfigTest, ReadsTheEarlierTokenLayout) {
  std::ostringstream os;
  kaldi::WriteToken(os, false, "<SegmenterConfig>");
  kaldi::WriteBasicType(os, false, 0.5f);
  // In this layout the float comes first and the end silence is the sum of the second and fourth
  // integers, 50 + 10 = 60. The values 7 and 8 reach none of the fields checked below.
  for (int32_t v : {7, 50, 8, 10, 3, 35, 200, 500}) kaldi::WriteBasicType(os, false, v);
  kaldi::WriteToken(os, false, "</SegmenterConfig>");
  // The expected results equal the defaults, so the record starts from other values; otherwise a
  // reader that stored nothing would pass.
  SegmenterConfig config(1, 1, 2, 1, 0, 0.0f);
  std::istringstream is(os.str());
  config.Read(is, false);
  EXPECT_EQ(config.snr_threshold, 0.5f);
  EXPECT_EQ(config.end_silence_threshold, 60);
  EXPECT_EQ(config.speech_threshold, 3);
  EXPECT_EQ(config.steady_speech_threshold, 35);
  EXPECT_EQ(config.energy_threshold, 200);
  EXPECT_EQ(config.start_silence_threshold, 500);
}

// The integers go in the order start silence, end silence, steady speech, speech, energy, and the
// float comes last, unlike in the earlier layout.
std::string TokenForm(const std::vector<int32_t>& ints, float snr) {
  std::ostringstream os;
  kaldi::WriteToken(os, false, "<NewSegmenterConfig>");
  for (int32_t v : ints) kaldi::WriteBasicType(os, false, v);
  kaldi::WriteBasicType(os, false, snr);
  kaldi::WriteToken(os, false, "</NewSegmenterConfig>");
  return os.str();
}

// Reading tokens reports bad input through the toolkit error, which a caller can catch, where the
// key=value reader ends the process. The range check also covers the sum in the earlier layout: 50
// + -70 gives an end silence of -20.
TEST(SegmenterConfigTest, BadTokenFormsRaiseTheToolkitError) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"<OtherConfig> 1 2 ",
       "Read segmenter config error: expects <SegmenterConfig> or "
       "<NewSegmenterConfig>, but gets <OtherConfig>."},
      {TokenForm({500, 60, 1, 3, 200}, 0), "steady_speech_threshold"},
      {TokenForm({0, 60, 35, 3, 200}, 0), "start_silence_threshold"},
      {TokenForm({500, -4, 35, 3, 200}, 0), "end_silence_threshold"},
      {TokenForm({500, 60, 35, 2000000000, 200}, 0), "speech_threshold"},
      {"<SegmenterConfig> 0 0 50 0 -70 3 35 200 500 </SegmenterConfig> ",
       "end silence"},
  };
  for (const auto& c : cases) {
    SegmenterConfig config;
    std::istringstream is(c.text);
    const std::string error =
        kaldi::matrix_test::ErrorOf([&] { config.Read(is, false); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << error;
  }
}

// In the last row each number is below the maximum of 360000, but the end silence would become
// 300000 + 300000 = 600000, so limits have to hold after the addition too.
TEST(SegmenterConfigDeathTest, BadKeyValueFilesAreRefused) {
  const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {"speech_threshold=3=4\n", "Config file format error: speech_threshold=3=4"},
      {"speech_threshold\n", "Config file format error: speech_threshold"},
      {"speech_threshold=0\n", "speech_threshold is 0"},
      {"steady_speech_threshold=1\n", "steady_speech_threshold is 1"},
      {"end_silence_threshold=-100\n", "end_silence_threshold"},
      {"short_pause_threshold=-100\n", "short_pause_threshold"},
      {"start_silence_threshold=99999999\n", "start_silence_threshold"},
      {"end_silence_threshold=300000\nshort_pause_threshold=300000\n",
       "short_pause_threshold"},
  };
  for (const auto& c : cases) {
    TempFile file(c.content);
    EXPECT_EXIT(SegmenterConfig config(file.path()), testing::ExitedWithCode(1),
                c.message)
        << c.content;
  }
  EXPECT_EXIT(SegmenterConfig config("/nonexistent/segmenter.conf"),
              testing::ExitedWithCode(1),
              "Could not read: /nonexistent/segmenter.conf");
}

// The death test matcher reads only standard error, so standard output is redirected there first.
// This happens in the child process and leaves the parent's output alone. The 0 in the message is
// the value a failed stream extraction leaves behind.
TEST(SegmenterConfigDeathTest, NonNumbersExitWithStatusOne) {
  TempFile file("speech_threshold=abc\n");
  // The message goes to standard output; send it where the matcher looks.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        SegmenterConfig config(file.path());
      },
      testing::ExitedWithCode(1), "Failed to convert abc to 0");
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        StringToNumber<float>("x1");
      },
      testing::ExitedWithCode(1), "Failed to convert x1 to 0");
}

// Ignoring what follows the number lets values from files with carriage returns at line ends be
// read, as in the last check.
TEST(StringToNumberTest, ReadsLeadingNumberAndIgnoresTheRest) {
  EXPECT_EQ(StringToNumber<int>(" 42"), 42);
  EXPECT_EQ(StringToNumber<int>("42abc"), 42);
  EXPECT_EQ(StringToNumber<int>("-7"), -7);
  EXPECT_FLOAT_EQ(StringToNumber<float>("2.5\r"), 2.5f);
}

}  // namespace
}  // namespace zelvar
