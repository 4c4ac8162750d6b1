// What both network post-processors do in a chain: cut a noise text and stop
// it, pass results they must not score, load or refuse their files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/registry.h"
#include "engine/post_processor/noise_filt/noise_filt_for_test.h"

namespace zelvar {

// The processor after the network in the test chains: marks the first text,
// so a test sees whether the chain went on.
class NoiseFiltTestTail : public PostProcessor {
 public:
  // The result needs at least one hypothesis, because front() of an empty vector is undefined.
  bool Process(DecoderResult* result) override {
    result->results.front().text += "|tail";
    return true;
  }
  using PostProcessor::Process;
};
// Registration lets the factory build the class from its name, which is how the test chains ask
// for it.
ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, NoiseFiltTestTail);

namespace noise_filt_test {
namespace {

const char* const kNetworkProcessors[] = {"NoiseFilter", "LMEmbedding"};

// One row: the features reach the network as they are.
constexpr char kIdentityRow[] = "1 1 1 1 1 1\n";

// The two networks differ in the names of their inputs and outputs, so a processor can only run on
// its own model. Any name but "NoiseFilter" gets the LMEmbedding one.
std::string CopyModelOf(const std::string& name) {
  return name == "NoiseFilter" ? NoiseFilterCopyModel(0)
                               : LMEmbeddingCopyModel(0);
}

// A result whose score through the copying models is `score`.
DecoderResult ScoredResult(const std::vector<std::string>& texts, float score) {
  // The two embedding values form one frame of kFrameWidth, without which LMEmbedding would leave
  // the result unscored. NoiseFilter scores results without them as well.
  return NoiseResult(texts, FeaturesScoring(score), {0.5f, 0.5f});
}

TEST(NoiseFiltChainTest, NoiseLosesItsLastSegmentAndStopsTheChain) {
  const NoiseFlagsGuard flags;
  FLAGS_eb_bypass_num = 2;  // so that LMEmbedding scores three characters
  // The cut keeps the last comma itself; a text without a comma is lost entirely.
  const struct {
    std::string text, cut;
  } cases[] = {{"打开空调,放首歌", "打开空调,"}, {"放首歌", ""}};
  for (const std::string name : kNetworkProcessors) {
    const NoiseFiltFiles files(CopyModelOf(name), kIdentityRow);
    const auto chain = files.Chain({name, "NoiseFiltTestTail"});
    ASSERT_NE(chain, nullptr) << name;
    for (const auto& c : cases) {
      // The second hypothesis has a comma of its own, so a cut that reached beyond the first one
      // would show.
      DecoderResult result = ScoredResult({c.text, "第二,条"}, 0.05f);
      EXPECT_FALSE(chain->Process(&result)) << name;
      // The direct Process call has already cut the text, so RunChain needs a fresh result.
      result = ScoredResult({c.text, "第二,条"}, 0.05f);
      chain->RunChain(&result);
      // The missing "|tail" proves that the next processor did not run.
      EXPECT_EQ(result.results[0].text, c.cut) << name << " " << c.text;
      EXPECT_EQ(result.results[1].text, "第二,条") << name;
      EXPECT_EQ(result.noise_score, 0.05f) << name;
    }
    // A score of 0.5 is the counterpart: the text stays whole and the tail marks it.
    DecoderResult kept = ScoredResult({"打开空调,放首歌"}, 0.5f);
    chain->RunChain(&kept);
    EXPECT_EQ(kept.results[0].text, "打开空调,放首歌|tail") << name;
    EXPECT_EQ(kept.noise_score, 0.5f) << name;
  }
}

TEST(NoiseFiltChainTest, ContextResultsAreNeverScored) {
  const NoiseFlagsGuard flags;
  for (const std::string name : kNetworkProcessors) {
    const NoiseFiltFiles files(CopyModelOf(name), kIdentityRow);
    const auto chain = files.Chain({name, "NoiseFiltTestTail"});
    // Three separate reasons to skip scoring: a context size of 1, a contact mark in the raw text,
    // and no utterance features. The first two carry features that score 0.05, which would cut the
    // text if they were used.
    DecoderResult with_context = ScoredResult({"打开空调,放首歌"}, 0.05f);
    with_context.context_size = 1;
    DecoderResult contact = ScoredResult({"打电话给张三"}, 0.05f);
    // Only the raw text gets the mark, so the processors have to look there and not at the
    // displayed text.
    contact.results[0].raw_text = "打电话给<context><contact>张三";
    DecoderResult no_features = ScoredResult({"打开空调,放首歌"}, 0.05f);
    no_features.noise_features.clear();
    for (DecoderResult* result : {&with_context, &contact, &no_features}) {
      // Copied beforehand because the chain changes the text in place.
      const std::string text = result->results[0].text;
      chain->RunChain(result);
      EXPECT_EQ(result->results[0].text, text + "|tail") << name;
      EXPECT_EQ(result->noise_score, -1.0f) << name;
    }
  }
}

TEST(NoiseFiltChainTest, NetworkWithoutValuesKeepsTheResultScoredMinusTwo) {
  const NoiseFlagsGuard flags;
  for (const std::string name : kNetworkProcessors) {
    // This model's outputs have no elements, so the score stays at the preset -2. That is distinct
    // from the -1 of a result that was never scored, and being negative it does not count as
    // noise, so the chain goes on.
    const NoiseFiltFiles files(EmptyOutputModel(), kIdentityRow);
    const auto chain = files.Chain({name, "NoiseFiltTestTail"});
    DecoderResult result = ScoredResult({"打开空调,放首歌"}, 0.05f);
    chain->RunChain(&result);
    EXPECT_EQ(result.results[0].text, "打开空调,放首歌|tail") << name;
    EXPECT_EQ(result.noise_score, -2.0f) << name;
  }
}

// Both processors of one chain read the same files; the second must see the
// features as decoding left them, not normalised twice.
TEST(NoiseFiltChainTest, TwoNoiseFiltersScoreTheSameNormalisedFeatures) {
  const NoiseFlagsGuard flags;
  const NoiseFiltFiles files(NoiseFilterCopyModel(0),
                             "1 1 1 1 1 1\n3 3 3 3 3 3\n1 1 1 1 1 1\n");
  const auto chain = files.Chain({"NoiseFilter", "NoiseFilter"});
  const std::vector<float> features = {2, 3, 4, 5, 6, 7};
  DecoderResult result = NoiseResult({"打开空调,放首歌"}, features);
  testing::internal::CaptureStderr();
  chain->RunChain(&result);
  const std::string log = testing::internal::GetCapturedStderr();
  // (2 - 1) / (3 - 1) = 0.5 both times; twice normalised it would be -0.25,
  // noise.
  const std::string line = "2 3 4 5 6 7 score:0.5\tresult:打开空调,放首歌";
  // The second search starts one past the first match, so it succeeds only if the line was logged
  // twice, once by each processor.
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(result.noise_score, 0.5f);
  EXPECT_EQ(result.results[0].text, "打开空调,放首歌");
  // Normalising must leave the stored features alone, since the next processor in the chain reads
  // them again.
  EXPECT_EQ(result.noise_features, features);
}

TEST(NoiseFiltChainTest, NoiseIsCutAndNotNormalisedKeptTextIsNormalised) {
  const NoiseFlagsGuard flags;
  // Two rows that leave the values as they are: (x - 0) * 1.
  const NoiseFiltFiles files(NoiseFilterCopyModel(0),
                             "0 0 0 0 0 0\n1 1 1 1 1 1\n");
  // Capturing starts before the chain is built, because the line with the model path is written
  // while the files are loaded.
  testing::internal::CaptureStderr();
  const auto chain = files.Chain({"NoiseFilter", "InverseTextNormalizer"});
  DecoderResult noise = ScoredResult({"<<30:10>>,<<4/3>>"}, 0.05f);
  chain->RunChain(&noise);
  DecoderResult kept = ScoredResult({"<<30:10>>,<<4/3>>"}, 0.5f);
  chain->RunChain(&kept);
  const std::string log = testing::internal::GetCapturedStderr();
  // The marks are still there because the chain stopped before the normaliser. In the kept text
  // below they are resolved with their parts swapped: <<30:10>> becomes 10:30 and <<4/3>> becomes
  // 3/4.
  EXPECT_EQ(noise.results[0].text, "<<30:10>>,");
  EXPECT_EQ(kept.results[0].text, "10:30,3/4");
  EXPECT_NE(log.find("noise_model: "), std::string::npos) << log;
  // The log holds the whole text although the score is noise, so the line has to be composed
  // before the cut.
  EXPECT_NE(log.find("0.05 1 1 1 1 1 score:0.05\tresult:<<30:10>>,<<4/3>>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("0.5 1 1 1 1 1 score:0.5\tresult:<<30:10>>,<<4/3>>"),
            std::string::npos)
      << log;
}

TEST(NoiseFiltChainTest, InitLogsBothPathsAndNeedsBothFiles) {
  const NoiseFlagsGuard flags;
  for (const std::string name : kNetworkProcessors) {
    const NoiseFiltFiles files(CopyModelOf(name), kIdentityRow);
    PostProcessorConfig config = files.Config({name});
    const std::string model = config.noise_filter_param().noise_model();
    const std::string params = config.noise_filter_param().model_params();
    const std::string missing = testing::TempDir() + "no_such_file";

    testing::internal::CaptureStderr();
    EXPECT_NE(PostProcessorFactory::Create(config), nullptr) << name;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "noise_model: " + model + ", config: " + params),
              std::string::npos)
        << name;

    config.mutable_noise_filter_param()->set_noise_model(missing);
    // The death test runs the creation in a child process, so the loop survives it and can go on
    // to the second file. The pattern requires both paths to be logged before the error, with
    // other output allowed in between.
    EXPECT_DEATH(PostProcessorFactory::Create(config),
                 "noise_model: " + missing + ", config: " + params +
                     "(.|\n)*the noise model " + missing + " does not exist")
        << name;
    // The valid model path is put back first, so that the parameter file alone is missing and the
    // error must name it.
    config.mutable_noise_filter_param()->set_noise_model(model);
    config.mutable_noise_filter_param()->set_model_params(missing);
    EXPECT_DEATH(PostProcessorFactory::Create(config),
                 "noise_model: " + model + ", config: " + missing +
                     "(.|\n)*the noise model parameters " + missing +
                     " do not exist")
        << name;
  }
}

}  // namespace
}  // namespace noise_filt_test
}  // namespace zelvar
