#include "engine/online/ostrel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/online/recognizer_params.pb.h"
#include "util/wave_reader.h"

namespace zelvar {
namespace {

// The demo model the default build generates.
std::string DemoDir() {
  const char* build = std::getenv("ZELVAR_BUILD");
  return std::string(build != nullptr ? build : ".") + "/testdata/demo";
}

kaldi::Matrix<float> WaveSamples(const std::string& path) {
  std::ifstream is(path, std::ios::in | std::ios::binary);
  kaldi::WaveData wave;
  EXPECT_TRUE(wave.Read(is)) << path;
  return wave.Data();
}

TEST(OstrelTest, ParametersHaveTheModelPathReplaced) {
  MorwickParams params;
  ReadOstrelParams(DemoDir() + "/morwick.ascii_proto", "/models/demo", &params);
  EXPECT_EQ(params.acoustic_model(), "/models/demo/acoustic.mdl");
  EXPECT_EQ(params.graph_resource_config().graph(), "/models/demo/graph.fst");
  EXPECT_FALSE(params.has_model_path());
}

TEST(OstrelTest, MissingConfigurationFailsTheCheck) {
  for (const std::string& path : {std::string(), DemoDir() + "/missing"}) {
    MorwickParams params;
    EXPECT_EXIT(ReadOstrelParams(path, DemoDir(), &params),
                testing::ExitedWithCode(1), "morwick_config not exist")
        << path;
  }
}

TEST(OstrelTest, UnparsableConfigurationIsFatal) {
  MorwickParams params;
  // The option file is not a parameter text.
  EXPECT_EXIT(ReadOstrelParams(DemoDir() + "/options.conf", DemoDir(), &params),
              testing::ExitedWithCode(1), "Read Proto File Failed!");
}

TEST(OstrelTest, ReadsChannelZeroAtTheModelRate) {
  const kaldi::Matrix<float> mono = WaveSamples(DemoDir() + "/sample.wav");
  const kaldi::Matrix<float> stereo =
      WaveSamples(DemoDir() + "/sample_stereo.wav");
  ASSERT_EQ(stereo.NumRows(), 2);
  ASSERT_FALSE(stereo.Row(0).ApproxEqual(stereo.Row(1), 0.0f));
  const struct {
    std::string file;
    const kaldi::Matrix<float>* source;
  } cases[] = {{"sample.wav", &mono}, {"sample_stereo.wav", &stereo}};
  for (const auto& c : cases) {
    kaldi::Vector<float> samples;
    ASSERT_TRUE(ReadOstrelWave(DemoDir() + "/" + c.file, 16000, &samples))
        << c.file;
    EXPECT_TRUE(samples.ApproxEqual(c.source->Row(0), 0.0f)) << c.file;
    EXPECT_TRUE(samples.ApproxEqual(mono.Row(0), 0.0f)) << c.file;
  }
  // A model without a frontend rate takes any rate.
  kaldi::Vector<float> samples;
  EXPECT_TRUE(ReadOstrelWave(DemoDir() + "/sample_8k.wav", 0, &samples));
  EXPECT_EQ(samples.Dim(), WaveSamples(DemoDir() + "/sample_8k.wav").NumCols());
}

TEST(OstrelTest, UnusableWavesAreErrorsNamingTheFile) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "Cannot open wave file \"\""},
      {DemoDir() + "/missing.wav", "Cannot open wave file \"" + DemoDir() +
                                       "/missing.wav\""},
      {DemoDir() + "/words.txt", "Cannot read wave file \"" + DemoDir() +
                                     "/words.txt\" as RIFF/WAVE PCM audio"},
      {DemoDir() + "/sample_8k.wav",
       "Wave file \"" + DemoDir() +
           "/sample_8k.wav\" has sample rate 8000 Hz, the model takes 16000 Hz"},
  };
  for (const auto& c : cases) {
    kaldi::Vector<float> samples;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadOstrelWave(c.path, 16000, &samples)) << c.path;
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find(c.message);
    ASSERT_NE(at, std::string::npos) << log;
    // Logged at ERROR: the line's severity letter.
    const size_t line = log.rfind('\n', at);
    EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], 'E') << log;
  }
}

}  // namespace
}  // namespace zelvar
