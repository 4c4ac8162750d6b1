/*
 * Drives the segmenter streams with queued rows and inspects three things: the decisions written,
 * the segmenter's own state and frame count, and the calls that reach the sources. The frame count
 * shows how many frames were fed, which separates a failed read from a decision of 0. Further
 * tests cover the read cursor, the DNN source, and termination from several threads. Wrong output
 * arguments are tried in child processes, since they end the process.
 */
#include "engine/frontend/segmenter_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "engine/frontend/queue_source_for_test.h"
#include "engine/frontend/vad_model_for_test.h"

namespace zelvar {
namespace {

using test_support::IdentityVadModel;
using test_support::QueueSource;

// All n rows are queued at construction and hold the same value, so a change in the decisions
// comes from the segmenter's state and not from the input.
std::shared_ptr<QueueSource> Rows(int n, float value, int dim = 1) {
  return std::make_shared<QueueSource>(
      dim, std::vector<std::vector<float>>(n, std::vector<float>(dim, value)));
}

// The decisions of every frame read in order.
std::vector<float> ReadAll(FeatureInterface* stream) {
  // One element, because GetFrame accepts only an output of dimension 1. The loop ends at the
  // first failed Read, so the stream must run out of frames instead of waiting for more.
  kaldi::Vector<float> out(1);
  std::vector<float> decisions;
  while (stream->Read(&out)) decisions.push_back(out(0));
  return decisions;
}

// Stated separately from the stream's own rule, so that its output can be compared with the state
// the segmenter reports.
bool IsSpeechState(int state) {
  return state == kShortPause || state == kSpeech || state == kSteadySpeech;
}

TEST(SegmenterStreamTest, DecisionFollowsTheSegmentersSpeechStates) {
  // Ten frames of one value: speech sets in after the speech threshold (3)
  // only for values above 0.
  const struct {
    float value;
    bool speech_at_end;
  } cases[] = {{1.0f, true}, {1e-30f, true}, {0.0f, false}, {-1.0f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The rows have two values to show that a wider source works. The value 1e-30 is tiny but
    // above 0, so it has to lead to speech like 1.0 does.
    SegmenterStream<FeatureInterface> stream(SegmenterConfig(), Rows(10, c.value, 2));
    kaldi::Vector<float> out(1);
    for (int t = 0; t < 10; ++t) {
      ASSERT_TRUE(stream.Read(&out));
      // The state is read right after the frame was fed, so each decision is checked against the
      // state it came from, including the frames before speech sets in.
      EXPECT_EQ(out(0), IsSpeechState(stream.GetSegmenter()->state_) ? 1.0f
                                                                       : 0.0f);
    }
    EXPECT_EQ(out(0), c.speech_at_end ? 1.0f : 0.0f);
    EXPECT_EQ(stream.GetSegmenter()->frame_index_, 10);
  }
}

TEST(SegmenterStreamTest, EnergyStreamGatesSpeech) {
  // Speech decisions with frame energies of 0 never pass the energy test
  // (threshold 200); the fixed 10000 without an energy stream does.
  SegmenterStreamWithEnergy<FeatureInterface> quiet(
      SegmenterConfig(), Rows(10, 1.0f), Rows(10, 0.0f));
  EXPECT_EQ(ReadAll(&quiet), std::vector<float>(10, 0.0f));
  SegmenterStreamWithEnergy<FeatureInterface> loud(
      SegmenterConfig(), Rows(10, 1.0f), Rows(10, 5000.0f));
  SegmenterStream<FeatureInterface> fixed(SegmenterConfig(), Rows(10, 1.0f));
  const std::vector<float> loud_decisions = ReadAll(&loud);
  EXPECT_EQ(loud_decisions.back(), 1.0f);
  // Energies of 5000 and the fixed 10000 both clear the threshold, so the two streams must agree
  // on every frame, not just the last.
  EXPECT_EQ(loud_decisions, ReadAll(&fixed));
}

TEST(SegmenterStreamTest, FailedReadsFeedNothing) {
  auto source = Rows(10, 1.0f);
  source->FailFrame(7);
  auto energy = Rows(10, 5000.0f);
  SegmenterStreamWithEnergy<FeatureInterface> stream(SegmenterConfig(), source,
                                                     energy);
  kaldi::Vector<float> out(1);
  // No decision is ever -1, so finding it unchanged proves that the failed read wrote nothing.
  out(0) = -1.0f;
  EXPECT_FALSE(stream.GetFrame(7, &out));
  EXPECT_EQ(out(0), -1.0f);
  // The source is read first and its failure ends the call, so the energy stream must not have
  // been asked for frame 7.
  EXPECT_EQ(energy->RequestCount(7), 0);
  EXPECT_EQ(stream.GetSegmenter()->frame_index_, 0);
  EXPECT_TRUE(stream.GetFrame(6, &out));
  EXPECT_EQ(stream.GetSegmenter()->frame_index_, 1);
  // An energy stream that lacks the frame also feeds nothing.
  EXPECT_FALSE(stream.GetFrame(12, &out));
  EXPECT_EQ(stream.GetSegmenter()->frame_index_, 1);
}

TEST(SegmenterStreamTest, CursorMovesByOneAndEveryReadFeedsTheSegmenter) {
  auto source = Rows(10, 1.0f);
  SegmenterStream<FeatureInterface> stream(SegmenterConfig(), source);
  kaldi::Vector<float> out(1);
  // Frame 5 lies ahead of the cursor both times, so each call moves it by one, from 0 to 2. The
  // repeat also feeds the segmenter a second time.
  ASSERT_TRUE(stream.GetFrame(5, &out));
  ASSERT_TRUE(stream.GetFrame(5, &out));
  EXPECT_EQ(stream.GetSegmenter()->frame_index_, 2);
  // Dropping the two requests for frame 5 leaves only the one made by Read, which shows the
  // cursor.
  source->ClearRequests();
  ASSERT_TRUE(stream.Read(&out));
  EXPECT_EQ(source->Requests(), std::vector<int>{2});
}

TEST(SegmenterStreamTest, DnnSourcePassesFourPosteriorSlots) {
  // Three network outputs (non-speech, speech, end of query) fill three of
  // the four slots; speech posteriors of 0.9 make speech.
  for (const bool with_energy : {false, true}) {
    SCOPED_TRACE(with_energy ? "with energy" : "without energy");
    DNNVoiceDetectorConfig config;
    config.acoustic_model = IdentityVadModel(3);
    auto features = std::make_shared<QueueSource>(
        3, std::vector<std::vector<float>>(10, {0.1f, 0.9f, 0.0f}));
    // Built anew in each round, because the stream terminates its source when it is destroyed.
    auto vad = std::make_shared<DNNBasedVADStream>(config, features);
    // A pointer to the base type serves both rounds; Read reaches the energy variant through the
    // virtual GetFrame.
    std::unique_ptr<SegmenterStream<DNNBasedVADStream>> stream;
    if (with_energy) {
      stream = std::make_unique<SegmenterStreamWithEnergy<DNNBasedVADStream>>(
          SegmenterConfig(), vad, Rows(10, 5000.0f));
    } else {
      stream = std::make_unique<SegmenterStream<DNNBasedVADStream>>(
          SegmenterConfig(), vad);
    }
    const std::vector<float> decisions = ReadAll(stream.get());
    ASSERT_EQ(decisions.size(), 10u);
    EXPECT_EQ(decisions.back(), 1.0f);
    EXPECT_EQ(stream->GetSegmenter()->frame_index_, 10);
  }
}

TEST(SegmenterStreamTest, ForwardingReadinessAndTermination) {
  // The sources are created outside the inner scope so that their call counts can still be read
  // after the stream has been destroyed.
  auto source = std::make_shared<QueueSource>(1);
  auto energy = std::make_shared<QueueSource>(1);
  {
    SegmenterStreamWithEnergy<FeatureInterface> stream(SegmenterConfig(),
                                                       source, energy);
    source->Push(test_support::Numbered(5, 1));
    energy->Push(test_support::Numbered(3, 1));
    // The source holds 5 frames and the energy stream 3, and the smaller count is reported.
    EXPECT_EQ(stream.NumFramesReady(), 3);
    EXPECT_EQ(stream.Dim(), 1);
    stream.AcceptWaveform(kaldi::Vector<float>(80));
    EXPECT_EQ(source->SamplesAccepted(), 80);
    EXPECT_EQ(energy->SamplesAccepted(), 80);
    // Frame 2 is the newest energy frame, but it is not the last one until the input is finished.
    EXPECT_FALSE(stream.IsLastFrame(2));
    stream.InputFinished();
    EXPECT_EQ(energy->InputFinishedCalls(), 1);
    EXPECT_TRUE(stream.IsLastFrame(2));   // the energy stream's last frame
    EXPECT_TRUE(stream.IsLastFrame(4));   // the source's
    // Frame 3 is past the energy stream's end yet is the last index of neither stream, so the
    // answer is not simply true from the first end onwards.
    EXPECT_FALSE(stream.IsLastFrame(3));
    // The stream is terminated from another thread, then from this one, then by its destructor;
    // the counts after the scope must still be 1.
    std::thread other([&] { stream.Terminate(); });
    other.join();
    stream.Terminate();
    EXPECT_TRUE(stream.IsLastFrame(0));
  }
  EXPECT_EQ(source->TerminateCalls(), 1);
  EXPECT_EQ(energy->TerminateCalls(), 1);
}

TEST(SegmenterStreamTest, TerminateFromAnotherThreadReleasesABlockedReader) {
  auto source = std::make_shared<QueueSource>(1);
  SegmenterStream<FeatureInterface> stream(SegmenterConfig(), source);
  // Nothing orders the two threads: Terminate may run before the reader asks for frame 0 or while
  // it waits on the empty queue. Either way GetFrame has to return false, or the join below would
  // not finish.
  std::thread reader([&] {
    kaldi::Vector<float> out(1);
    EXPECT_FALSE(stream.GetFrame(0, &out));
  });
  stream.Terminate();
  reader.join();
  // The stream is still alive here, so this one call comes from the explicit Terminate and not
  // from the destructor.
  EXPECT_EQ(source->TerminateCalls(), 1);
}

TEST(SegmenterStreamDeathTest, UsageErrorsEndTheProcess) {
  SegmenterStream<FeatureInterface> plain(SegmenterConfig(), Rows(2, 1.0f));
  SegmenterStreamWithEnergy<FeatureInterface> with_energy(
      SegmenterConfig(), Rows(2, 1.0f), Rows(2, 1.0f));
  kaldi::Vector<float> two(2);
  // Each statement runs in a child process, so the streams in this process stay unused and can
  // serve several checks.
  EXPECT_EXIT(plain.GetFrame(0, nullptr), testing::ExitedWithCode(1),
              "'feat' must not be NULL");
  EXPECT_EXIT(with_energy.GetFrame(0, nullptr), testing::ExitedWithCode(1),
              "'feature' must not be NULL");
  // An output of dimension 2 passes the null check and is stopped by the dimension check, whose
  // message names the source file.
  EXPECT_EXIT(plain.GetFrame(0, &two), testing::ExitedWithCode(1),
              "Check failed at .*engine/frontend/segmenter_stream");
}

}  // namespace
}  // namespace zelvar
