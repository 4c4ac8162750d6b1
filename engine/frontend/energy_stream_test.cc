#include "engine/frontend/energy_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/frontend/counting_source_for_test.h"

namespace zelvar {
namespace {

TEST(EnergyStreamTest, ValueIsTheRootMeanSquareOfTheRawFrame) {
  const struct {
    const char* what;
    std::vector<float> samples;
    float rms;
  } cases[] = {
      {"400 samples of 1000", std::vector<float>(400, 1000.0f), 1000.0f},
      {"400 zeros", std::vector<float>(400, 0.0f), 0.0f},
      {"signs do not matter", {-3.0f, 3.0f, -3.0f, 3.0f}, 3.0f},
      {"3 and 4", {3.0f, 4.0f}, static_cast<float>(std::sqrt(12.5))},
      {"full-scale samples", {-32768.0f, 32767.0f},
       static_cast<float>(std::sqrt((32768.0 * 32768.0 + 32767.0 * 32767.0) / 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.samples.size());
    EnergyStream energy(std::make_shared<CountingSource>(
        n, std::vector<std::vector<float>>{c.samples}));
    ASSERT_EQ(energy.Dim(), 1);
    kaldi::Vector<float> out(1);
    ASSERT_TRUE(energy.GetFrame(0, &out));
    EXPECT_FLOAT_EQ(out(0), c.rms);
  }
}

TEST(EnergyStreamTest, ReadFollowsTheCursorAndAFailureLeavesIt) {
  // Frame t holds the value t in every sample, so its RMS is t.
  EnergyStream energy(
      std::make_shared<CountingSource>(8, CountingSource::Ramp(10, 8)));
  kaldi::Vector<float> out(1);
  ASSERT_TRUE(energy.GetFrame(5, &out));
  EXPECT_EQ(out(0), 5.0f);
  ASSERT_TRUE(energy.Read(&out));
  EXPECT_EQ(out(0), 1.0f);
  out(0) = -1.0f;
  EXPECT_FALSE(energy.GetFrame(10, &out));
  EXPECT_EQ(out(0), -1.0f);
  ASSERT_TRUE(energy.Read(&out));
  EXPECT_EQ(out(0), 2.0f);
}

TEST(EnergyStreamTest, ForwardsAudioEndAndQuestionsToTheSource) {
  auto source = std::make_shared<CountingSource>(4, CountingSource::Ramp(3, 4));
  EnergyStream energy(source);
  energy.AcceptWaveform(kaldi::Vector<float>(100));
  energy.InputFinished();
  energy.Terminate();
  EXPECT_EQ(source->num_waveforms, 1);
  EXPECT_EQ(source->num_samples, 100);
  EXPECT_EQ(source->num_input_finished, 1);
  EXPECT_EQ(source->num_terminates, 1);
  EXPECT_EQ(energy.NumFramesReady(), 3);
  EXPECT_TRUE(energy.IsLastFrame(2));
  EXPECT_FLOAT_EQ(energy.FrameShiftInSeconds(), 0.01f);
  EXPECT_EQ(energy.GetLatency(2), 0.0f);
}

}  // namespace
}  // namespace zelvar
