#include "engine/frontend/energy_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/frontend/queue_source_for_test.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/tee_stream.h"

namespace zelvar {
namespace {

using test_support::QueueSource;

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
    EnergyStream energy(std::make_shared<QueueSource>(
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
      std::make_shared<QueueSource>(8, QueueSource::Ramp(10, 8)));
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
  auto source = std::make_shared<QueueSource>(4, QueueSource::Ramp(3, 4));
  EnergyStream energy(source);
  energy.AcceptWaveform(kaldi::Vector<float>(100));
  energy.InputFinished();
  energy.Terminate();
  EXPECT_EQ(source->WaveformCalls(), 1);
  EXPECT_EQ(source->SamplesAccepted(), 100);
  EXPECT_EQ(source->InputFinishedCalls(), 1);
  EXPECT_EQ(source->TerminateCalls(), 1);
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

// The pair built in one call sees the same frames: the filterbank rows equal
// those of a filterbank over its own framer, and the energies are the RMS
// of the raw frames.
TEST(EnergyStreamTest, GeneratedFbankAndEnergySeeTheSameFrames) {
  kaldi::FbankOptions opts;
  opts.window_opts.dither = 0.0f;
  std::shared_ptr<FeatureInterface> fbank, energy;
  GenerateTeeStreamingFbankAndEnergy(opts, &fbank, &energy);
  ASSERT_NE(fbank, nullptr);
  ASSERT_NE(energy, nullptr);
  auto reference = std::make_shared<kaldi::Fbank>(
      opts, std::make_shared<FramerInput>(opts.window_opts.frame_opts));

  kaldi::Vector<float> audio(3200);
  for (int i = 0; i < audio.Dim(); ++i) {
    audio(i) = static_cast<float>(((i * 7919) % 4001) - 2000);
  }
  energy->AcceptWaveform(audio);  // dropped at tee 1
  fbank->AcceptWaveform(audio);
  fbank->InputFinished();
  reference->AcceptWaveform(audio);
  reference->InputFinished();

  kaldi::Vector<float> row(fbank->Dim()), expected(reference->Dim()), value(1);
  int frames = 0;
  // Energy first for each frame, so the energy reader leads the dispatcher.
  while (energy->Read(&value)) {
    double sum = 0.0;
    for (int i = 0; i < 400; ++i) {
      const double x = audio(frames * 160 + i);
      sum += x * x;
    }
    // The float sum of squares keeps about 7 digits.
    const double rms = std::sqrt(sum / 400);
    EXPECT_NEAR(value(0), rms, 1e-5 * rms) << "frame " << frames;
    ASSERT_TRUE(fbank->Read(&row));
    ASSERT_TRUE(reference->Read(&expected));
    for (int d = 0; d < row.Dim(); ++d) EXPECT_EQ(row(d), expected(d));
    ++frames;
  }
  EXPECT_EQ(frames, 18);  // 1 + (3200 - 400) / 160
  EXPECT_FALSE(fbank->Read(&row));
}

TEST(EnergyStreamDeathTest, GenerateNeedsBothOutputs) {
  kaldi::FbankOptions opts;
  std::shared_ptr<FeatureInterface> stream;
  EXPECT_EXIT(GenerateTeeStreamingFbankAndEnergy(opts, nullptr, &stream),
              testing::ExitedWithCode(1), "'fbank_stream' must not be NULL");
  EXPECT_EXIT(GenerateTeeStreamingFbankAndEnergy(opts, &stream, nullptr),
              testing::ExitedWithCode(1), "'energy_stream' must not be NULL");
}

}  // namespace
}  // namespace zelvar
