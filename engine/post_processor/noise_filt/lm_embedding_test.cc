/*
 * Drives LMEmbedding with small networks built in code, most of which return one chosen feature,
 * so a test picks the score by picking that feature. The cases cover when a result is scored,
 * which scores count as noise, what is fed to the network and how unfit sizes are passed over. A
 * guard in each test sets the frame width to 2 and restores the flags afterwards.
 */
#include "engine/post_processor/noise_filt/lm_embedding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/post_processor/noise_filt/noise_filt_for_test.h"

namespace zelvar {
namespace noise_filt_test {
namespace {

// One frame of embedding values.
const std::vector<float> kOneFrame = {0.5f, 0.5f};

using LoadedLMEmbedding = LoadedProcessor<LMEmbedding>;

TEST(LMEmbeddingTest, TextsUpToTheBypassCountAreNotScored) {
  const NoiseFlagsGuard flags;
  // With the single row "1" the features arrive unchanged, so the score equals feature 0.
  LoadedLMEmbedding lm(LMEmbeddingCopyModel(0), "1\n");
  // Length counts characters, not bytes: three Chinese characters take nine bytes and stay
  // unscored, while four ASCII letters are scored. A score of -1 is what an unscored result still
  // holds.
  const struct {
    std::string text;
    float score;
  } cases[] = {
      {"放首歌", -1.0f}, {"放首歌吧", 0.05f}, {"ab", -1.0f}, {"abcd", 0.05f}};
  for (const auto& c : cases) {
    DecoderResult result =
        NoiseResult({c.text}, FeaturesScoring(0.05f), kOneFrame);
    lm->Process(&result);
    EXPECT_EQ(result.noise_score, c.score) << c.text;
  }
  // Without embedding frames nothing is scored.
  DecoderResult result = NoiseResult({"放首歌吧"}, FeaturesScoring(0.05f));
  EXPECT_TRUE(lm->Process(&result));
  EXPECT_EQ(result.noise_score, -1.0f);
  EXPECT_EQ(result.results[0].text, "放首歌吧");
}

TEST(LMEmbeddingTest, OnlyScoresFromZeroBelowTheThresholdAreNoise) {
  const NoiseFlagsGuard flags;
  LoadedLMEmbedding lm(LMEmbeddingCopyModel(0), "1\n");
  // Zero is still noise, while a negative score is neither noise nor logged. As a double, 0.1f is
  // slightly more than 0.1, so it is not below a threshold of 0.1.
  const struct {
    float score;
    bool noise;
    bool logged;
  } cases[] = {
      {0.1f, false, true},   {0.099f, true, true}, {0.0f, true, true},
      {-0.5f, false, false}, {0.8f, false, true},
  };
  for (const auto& c : cases) {
    DecoderResult result =
        NoiseResult({"打开空调,放首歌"}, FeaturesScoring(c.score), kOneFrame);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lm->Process(&result), !c.noise) << c.score;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.noise_score, c.score);
    EXPECT_EQ(result.results[0].text, c.noise ? "打开空调," : "打开空调,放首歌")
        << c.score;
    EXPECT_EQ(log.find("score:") != std::string::npos, c.logged) << log;
  }
}

TEST(LMEmbeddingTest, FeedsTheFeaturesNormalisedAndWholeFrames) {
  const NoiseFlagsGuard flags;
  {
    // Two rows: (x - 1) * 0.5.
    LoadedLMEmbedding lm(LMEmbeddingCopyModel(1),
                         "1 1 1 1 1 1\n0.5 0.5 0.5 0.5 0.5 0.5\n");
    // Feature 1 is 3, so the network gets (3 - 1) * 0.5 = 1 and copies it out as the score; the
    // other features become (1 - 1) * 0.5 = 0. The log shows these normalised values.
    DecoderResult result =
        NoiseResult({"打开空调"}, {1, 3, 1, 1, 1, 1}, kOneFrame);
    testing::internal::CaptureStderr();
    lm->Process(&result);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.noise_score, 1.0f);
    EXPECT_NE(log.find("0 1 0 0 0 0 score:1"), std::string::npos) << log;
  }
  LoadedLMEmbedding lm(LMEmbeddingFrameSumModel(), "1\n");
  // In the second row five values make two frames: 0.25 + 0.125 + 0.0625 + 0.03125 = 0.46875,
  // without the stray 0.5. A sixth value completes the third frame and adds 1.5. These fractions
  // are exact in binary, so the sums can be compared for equality.
  const struct {
    std::vector<float> embeddings;
    float sum;  // of the whole frames only
  } cases[] = {
      {{0.25f, 0.125f}, 0.375f},
      {{0.25f, 0.125f, 0.0625f, 0.03125f, 0.5f}, 0.46875f},
      {{0.25f, 0.125f, 0.0625f, 0.03125f, 0.5f, 1.0f}, 1.96875f},
  };
  for (const auto& c : cases) {
    DecoderResult result =
        NoiseResult({"打开空调"}, FeaturesScoring(0.5f), c.embeddings);
    lm->Process(&result);
    EXPECT_EQ(result.noise_score, c.sum) << c.embeddings.size() << " values";
  }
}

TEST(LMEmbeddingTest, NamedInputsComeFromTheFlags) {
  const NoiseFlagsGuard flags;
  nimra::PooledTestGraph g;
  nimra::Edge* x = AddInput(&g, "utterance", {1, 6});
  AddInput(&g, "frames", {1, 1, kFrameWidth});
  AddDenseOutput(&g, x, OneHot(6, 0), "ff_layer3/sigmoid");
  // The names are looked up when a result is scored, so they must be set before Process and match
  // the placeholders of the graph above.
  FLAGS_ff_name = "utterance";
  FLAGS_lstm_name = "frames";
  LoadedLMEmbedding lm(g.Bytes(), "1\n");
  DecoderResult result =
      NoiseResult({"打开空调"}, FeaturesScoring(0.75f), kOneFrame);
  lm->Process(&result);
  EXPECT_EQ(result.noise_score, 0.75f);
}

TEST(LMEmbeddingTest, SizesThatDoNotFitPassUnscoredWithAWarning) {
  const NoiseFlagsGuard flags;
  // Each row breaks one size. Where the features are whole, their score of 0.05 would be judged
  // noise, so an uncut text shows that the network's verdict was not used.
  const struct {
    const char* rows;
    int feature_dim;
    std::vector<float> features, embeddings;
    std::string warning;
  } cases[] = {
      {"1\n", kFrameWidth, std::vector<float>(5, 0.5f), kOneFrame,
       "5 utterance features, the network takes 6"},
      {"1\n", 0, FeaturesScoring(0.05f), kOneFrame,
       "embedding frame width --feature_dim=0"},
      {"1\n", -3, FeaturesScoring(0.05f), kOneFrame,
       "embedding frame width --feature_dim=-3"},
      {"1\n",
       kFrameWidth,
       FeaturesScoring(0.05f),
       {0.5f},
       "1 embedding values, less than one frame of 2"},
      {"0 0 0 0 0\n1 1 1 1 1 1\n", kFrameWidth, FeaturesScoring(0.05f),
       kOneFrame, "normalisation row 0 holds 5 values for 6 features"},
  };
  for (const auto& c : cases) {
    LoadedLMEmbedding lm(LMEmbeddingCopyModel(0), c.rows);
    FLAGS_feature_dim = c.feature_dim;
    DecoderResult result =
        NoiseResult({"打开空调,放首歌"}, c.features, c.embeddings);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(lm->Process(&result)) << c.warning;
    const std::string log = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // first character of the log.
    EXPECT_EQ(log.rfind("W", 0), 0u) << log;  // a WARNING line
    EXPECT_NE(log.find("LMEmbedding: " + c.warning), std::string::npos) << log;
    EXPECT_EQ(result.noise_score, -1.0f);
    EXPECT_EQ(result.results[0].text, "打开空调,放首歌");
    FLAGS_feature_dim = kFrameWidth;
  }
}

}  // namespace
}  // namespace noise_filt_test
}  // namespace zelvar
