#include "engine/frontend/energy_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/frontend/counting_source_for_test.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/tee_stream.h"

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
      {"full-scale samples",
       {-32768.0f, 32767.0f},
       static_cast<float>(
           std::sqrt((32768.0 * 32768.0 + 32767.0 * 32767.0) / 2))},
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

// Energy over the second tee of a framer input, with audio pushed through
// the first: each value is the RMS of the frame's raw samples.
TEST(EnergyStreamTest, MeasuresRawFramerFramesThroughATee) {
  FrameOptions opts;  // 400-sample frames every 160 samples
  auto framer = std::make_shared<FramerInput>(opts);
  auto dispatcher = std::make_shared<TeeStreamDispatcher>(framer);
  auto tee0 = dispatcher->GetNewTeeStream(dispatcher);
  EnergyStream energy(dispatcher->GetNewTeeStream(dispatcher));
  std::vector<float> audio(1600);
  for (int i = 0; i < 1600; ++i)
    audio[i] = static_cast<float>((i * 37) % 201 - 100);
  kaldi::Vector<float> chunk(1600);
  for (int i = 0; i < 1600; ++i) chunk(i) = audio[i];
  energy.AcceptWaveform(chunk);  // dropped at tee 1
  EXPECT_EQ(framer->NumFramesReady(), 0);
  tee0->AcceptWaveform(chunk);
  tee0->InputFinished();
  kaldi::Vector<float> value(1);
  int frames = 0;
  while (energy.Read(&value)) {
    double sum = 0.0;
    for (int i = 0; i < 400; ++i)
      sum += audio[frames * 160 + i] * audio[frames * 160 + i];
    EXPECT_NEAR(value(0), std::sqrt(sum / 400), 1e-4) << "frame " << frames;
    ++frames;
  }
  EXPECT_EQ(frames, 8);
}

}  // namespace
}  // namespace zelvar
