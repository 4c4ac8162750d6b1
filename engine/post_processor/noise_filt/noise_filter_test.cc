/*
 * Checks which results NoiseFilter scores, how it normalises their features and when it cuts the
 * text. The model from NoiseFilterCopyModel(k) is expected to return normalised feature k as the
 * score, so the expected scores can be worked out by hand from the rows. A noise_score of -1 after
 * Process means that the filter did not write one. The tests change global flags, so each one
 * first creates a NoiseFlagsGuard.
 */
#include "engine/post_processor/noise_filt/noise_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/post_processor/noise_filt/noise_filt_for_test.h"

namespace zelvar {
namespace noise_filt_test {
namespace {

// Per feature r0 = 1, r1 = 3, r2 = 1, so x becomes (x - 1) / 2.
constexpr char kThreeRows[] = "1 1 1 1 1 1\n3 3 3 3 3 3\n1 1 1 1 1 1\n";
// Per feature r0 = 0 and r1 = 1, so x stays as it is while still taking the two-row path.
constexpr char kTwoRows[] = "0 0 0 0 0 0\n1 1 1 1 1 1\n";

using LoadedNoiseFilter = LoadedProcessor<NoiseFilter>;

TEST(NoiseFilterTest, ShortTextsPassOnlyWithThreeRows) {
  const NoiseFlagsGuard flags;
  // The features map to 0.5 through three rows and stay 2 through the others.
  const std::vector<float> features(6, 2.0f);
  // The first two texts have three and four characters, on either side of the length limit. The
  // single-character texts are scored because the limit applies with three rows only.
  const struct {
    const char* rows;
    std::string text;
    float score;
  } cases[] = {
      {kThreeRows, "打开空", -1.0f},
      {kThreeRows, "打开空调", 0.5f},
      {kTwoRows, "开", 2.0f},
      {"1 1 1 1 1 1\n", "开", 2.0f},
  };
  for (const auto& c : cases) {
    LoadedNoiseFilter filter(NoiseFilterCopyModel(0), c.rows);
    DecoderResult result = NoiseResult({c.text}, features);
    EXPECT_TRUE(filter->Process(&result)) << c.text;
    EXPECT_EQ(result.noise_score, c.score) << c.text;
  }
  // Four characters are not more than four, so the text scored 0.5 above now passes unscored.
  FLAGS_nf_bypass_num = 4;
  LoadedNoiseFilter filter(NoiseFilterCopyModel(0), kThreeRows);
  DecoderResult result = NoiseResult({"打开空调"}, features);
  filter->Process(&result);
  EXPECT_EQ(result.noise_score, -1.0f);
}

TEST(NoiseFilterTest, ThreeRowsNormaliseByMeanAndRange) {
  const NoiseFlagsGuard flags;
  // (2 - 1) / (3 - 1) and (3 - 1) / (3 - 1).
  const std::vector<float> features = {2, 3, 1, 1, 1, 1};
  const float want[] = {0.5f, 1.0f};
  // One model per feature shows that each feature is normalised on its own, not just the first.
  for (int k = 0; k < 2; ++k) {
    LoadedNoiseFilter filter(NoiseFilterCopyModel(k), kThreeRows);
    DecoderResult result = NoiseResult({"打开空调"}, features);
    EXPECT_TRUE(filter->Process(&result));
    EXPECT_EQ(result.noise_score, want[k]) << "feature " << k;
    // Normalisation works on a copy; the result keeps its raw features.
    EXPECT_EQ(result.noise_features, features);
  }
}

TEST(NoiseFilterTest, ScoresBelowTheThresholdAreNoise) {
  const NoiseFlagsGuard flags;
  // A single row leaves the features unnormalised, so the score asked of FeaturesScoring reaches
  // the comparison directly.
  LoadedNoiseFilter filter(NoiseFilterCopyModel(0), "1\n");
  // 0.1f lies just above 0.1; the comparison is in double precision, so a
  // threshold between the two floats around it still cuts.
  const double just_above = std::nextafter(static_cast<double>(0.1f), 1.0);
  // Equality keeps the text, as with 0.0 against 0.0, and a negative score is not noise in itself:
  // -0.5 is kept at a threshold of -1.
  const struct {
    float score;
    double threshold;
    bool noise;
  } cases[] = {
      {0.1f, 0.1, false},       {0.099f, 0.1, true}, {0.1f, 0.1f, false},
      {0.1f, just_above, true}, {-0.5f, 0.1, true},  {0.0f, 0.0, false},
      {-0.5f, -1.0, false},
  };
  for (const auto& c : cases) {
    // Set after the filter was built, which works because Process reads the flag on each call.
    FLAGS_noise_threshold = c.threshold;
    DecoderResult result =
        NoiseResult({"打开空调,放首歌"}, FeaturesScoring(c.score));
    EXPECT_EQ(filter->Process(&result), !c.noise) << c.score;
    EXPECT_EQ(result.noise_score, c.score);
    EXPECT_EQ(result.results[0].text, c.noise ? "打开空调," : "打开空调,放首歌")
        << c.score;
  }
}

TEST(NoiseFilterTest, SizesThatDoNotFitPassUnscoredWithAWarning) {
  const NoiseFlagsGuard flags;
  // The first case has the right number of features but a second row that is one value short. In
  // the others the lone row is not used, so only the network's input size can object.
  const struct {
    const char* rows;
    std::vector<float> features;
    std::string warning;
  } cases[] = {
      {"0 0 0 0 0 0\n1 1 1 1 1\n", std::vector<float>(6, 0.5f),
       "normalisation row 1 holds 5 values for 6 features"},
      {"1\n", std::vector<float>(5, 0.5f),
       "5 utterance features, the network's input \"input\" takes 6"},
      {"1\n", std::vector<float>(7, 0.5f),
       "7 utterance features, the network's input \"input\" takes 6"},
  };
  for (const auto& c : cases) {
    LoadedNoiseFilter filter(NoiseFilterCopyModel(0), c.rows);
    DecoderResult result = NoiseResult({"打开空调,放首歌"}, c.features);
    // Capturing starts once the filter is built, so nothing logged while building it can come
    // before the warning.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(filter->Process(&result)) << c.warning;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("W", 0), 0u) << log;  // a WARNING line
    EXPECT_NE(log.find("NoiseFilter: " + c.warning), std::string::npos) << log;
    // Still -1, not the -2 of a network that gave no value: the model was not run.
    EXPECT_EQ(result.noise_score, -1.0f);
    EXPECT_EQ(result.results[0].text, "打开空调,放首歌");
  }
}

TEST(NoiseFilterTest, SecondInitReplacesTheModelAndTheRows) {
  const NoiseFlagsGuard flags;
  LoadedNoiseFilter filter(NoiseFilterCopyModel(0), kThreeRows);
  const NoiseFiltFiles other(NoiseFilterCopyModel(1), "1\n");
  filter->Init(other.Config({"NoiseFilter"}));
  // Each leftover would show: the old model would score feature 0 and give 2, and the old three
  // rows would let this one-character text pass with -1.
  DecoderResult result = NoiseResult({"开"}, {2, 3, 1, 1, 1, 1});
  filter->Process(&result);
  // Feature 1 as it is: one row, not three.
  EXPECT_EQ(result.noise_score, 3.0f);
}

TEST(NoiseFilterTest, ThreadsSharingOneFilterGetTheSingleThreadVerdicts) {
  const NoiseFlagsGuard flags;
  LoadedNoiseFilter filter(NoiseFilterCopyModel(0), kTwoRows);
  std::vector<std::vector<float>> inputs;
  for (float score : {0.05f, 0.5f, -1.0f, 0.099f, 0.1f, 2.0f}) {
    inputs.push_back(FeaturesScoring(score));
  }
  // Each call's verdict, score and remaining text length.
  auto run = [&filter](const std::vector<float>& features) {
    DecoderResult result = NoiseResult({"打开空调,放首歌"}, features);
    const bool kept = filter->Process(&result);
    // The three values are packed as floats so that one vector comparison covers them; the size is
    // in bytes and shrinks when the text is cut.
    return std::vector<float>{
        kept ? 1.0f : 0.0f, result.noise_score,
        static_cast<float>(result.results[0].text.size())};
  };
  testing::internal::CaptureStderr();
  const std::vector<int> mismatches = nimra::ThreadedMismatches(inputs, run);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
  // Guards against a run in which every call agrees on the same wrong verdict: 0.05 must be cut
  // and 0.5 kept.
  EXPECT_EQ(run(inputs[0])[0], 0.0f);
  EXPECT_EQ(run(inputs[1])[0], 1.0f);
}

}  // namespace
}  // namespace noise_filt_test
}  // namespace zelvar
