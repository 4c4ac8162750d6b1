/*
 * Tests DeltaStream over a QueueSource that the tests fill, finish, terminate or make fail by
 * hand. Rows that come out of the stream are compared with ComputeDeltas run on the whole input,
 * so the batch result serves as the reference. The remaining tests cover the held-back frame
 * count, the read cursor, which source frames are fetched, waiting across threads, forwarding, and
 * the checks that end the process.
 */
#include "engine/frontend/delta_stream.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine/frontend/delta.h"
#include "engine/frontend/queue_source_for_test.h"
#include "gtest/gtest.h"

namespace zelvar {
namespace {

using test_support::ExpectChunkedReadsEqual;
using test_support::ExpectReaderAheadOfSlowProducerGetsEveryRow;
using test_support::ExpectRowEq;
using test_support::QueueSource;

// The sine and the squared row term keep the derivatives from vanishing, and each column has its
// own phase and scale, so a row or column mix-up changes the values.
kaldi::Matrix<float> Features(int rows, int cols) {
  kaldi::Matrix<float> m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m(r, c) = std::sin(0.37f * r + 1.3f * c) * (c + 1) + 0.01f * r * r;
  return m;
}

TEST(DeltaStreamTest, DimIsSourceDimTimesOrderPlusOne) {
  auto source = std::make_shared<QueueSource>(40);
  EXPECT_EQ(DeltaStream(DeltaOptions{}, source).Dim(), 120);
  EXPECT_EQ(DeltaStream(DeltaOptions{0, 0}, source).Dim(), 40);
  EXPECT_EQ(DeltaStream(DeltaOptions{3, 1}, source).Dim(), 160);
}

// The expected count is pushed - order * window, floored at zero: 10 - 2 * 2 = 6, while 3 - 4
// gives 0. The case with nothing pushed also covers a finished but empty source, where the count
// stays 0.
TEST(DeltaStreamTest, HoldsBackOrderTimesWindowFramesUntilTheLastFrame) {
  const struct {
    int order, window, pushed, ready;
  } kCases[] = {{2, 2, 10, 6}, {2, 2, 3, 0}, {1, 3, 5, 2},
                {0, 0, 5, 5},  {3, 2, 6, 0}, {2, 2, 0, 0}};
  for (const auto& c : kCases) {
    auto source = std::make_shared<QueueSource>(2);
    DeltaStream stream(DeltaOptions{c.order, c.window}, source);
    source->Push(Features(c.pushed, 2));
    EXPECT_EQ(stream.NumFramesReady(), c.ready)
        << "order " << c.order << " window " << c.window << " pushed "
        << c.pushed;
    // Finishing goes through the stream to the source; the newest frame then counts as the last
    // and nothing is held back any more.
    stream.InputFinished();
    EXPECT_EQ(stream.NumFramesReady(), c.pushed);
  }
}

// Rows read as soon as they are ready, with the source fed in chunks, equal
// the batch deltas of the whole input.
TEST(DeltaStreamTest, StreamedRowsEqualBatchDeltasForAnyChunking) {
  // Order 2 with window 4 holds back 8 frames, more than a chunk of 1, 3 or 7 delivers, so some
  // chunks make no new row ready. Order 0 with window 0 holds back none.
  const struct {
    int order, window;
  } kOptions[] = {{2, 2}, {1, 1}, {3, 1}, {0, 0}, {2, 4}};
  // The input has 23 rows, so 23 matches its length exactly and 50 exceeds it.
  const std::vector<std::vector<int>> kChunkings = {
      {1}, {3}, {7}, {4, 1, 9}, {23}, {50}};
  const kaldi::Matrix<float> input = Features(23, 3);
  for (const auto& o : kOptions) {
    const DeltaOptions opts{o.order, o.window};
    kaldi::Matrix<float> expected;
    ComputeDeltas(opts, input, &expected);
    for (const auto& chunking : kChunkings) {
      SCOPED_TRACE(testing::Message() << "order " << o.order << " window "
                                      << o.window << " first chunk "
                                      << chunking[0]);
      auto source = std::make_shared<QueueSource>(3);
      DeltaStream stream(opts, source);
      ExpectChunkedReadsEqual(source.get(), &stream, input, chunking,
                              expected);
    }
  }
}

// Frame 0 would need source frames up to 4, but frame 2 is already known to be the last. The
// stream must then cut the context there without probing for frame 4, which would show up as an
// extra entry in Requests().
TEST(DeltaStreamTest, AtTheEndOnlyTheReadyRowsAreFetched) {
  auto source = std::make_shared<QueueSource>(2);
  DeltaStream stream(DeltaOptions{}, source);
  const kaldi::Matrix<float> input = Features(3, 2);
  source->Push(input);
  source->InputFinished();
  kaldi::Vector<float> row(6);
  ASSERT_TRUE(stream.GetFrame(0, &row));
  EXPECT_EQ(source->Requests(), (std::vector<int>{0, 1, 2}));
  kaldi::Matrix<float> expected;
  ComputeDeltas(DeltaOptions{}, input, &expected);
  ExpectRowEq(row, expected, 0);
}

TEST(DeltaStreamTest, ReadCursorMovesByOneOnlyAndNotOnFailure) {
  auto source = std::make_shared<QueueSource>(2);
  DeltaStream stream(DeltaOptions{1, 1}, source);
  const kaldi::Matrix<float> input = Features(10, 2);
  source->Push(input);
  source->InputFinished();
  kaldi::Matrix<float> expected;
  ComputeDeltas(DeltaOptions{1, 1}, input, &expected);
  kaldi::Vector<float> row(4);
  // The cursor is at 0, and a successful read at or past it moves it by one, not to 6. That is why
  // the next Read returns frame 1.
  ASSERT_TRUE(stream.GetFrame(5, &row));
  ExpectRowEq(row, expected, 5);
  EXPECT_FALSE(stream.GetFrame(10, &row));  // beyond the end of input
  ASSERT_TRUE(stream.Read(&row));
  ExpectRowEq(row, expected, 1);
  ASSERT_TRUE(stream.GetFrame(0, &row));  // behind the cursor: no move
  ASSERT_TRUE(stream.Read(&row));
  ExpectRowEq(row, expected, 2);
}

// The decoding thread reads ahead of the audio: every Read waits for its
// frame and the reader gets all of them, then false at the end.
TEST(DeltaStreamTest, ReaderAheadOfASlowProducerGetsEveryFrame) {
  const kaldi::Matrix<float> input = Features(40, 3);
  kaldi::Matrix<float> expected;
  ComputeDeltas(DeltaOptions{}, input, &expected);
  auto source = std::make_shared<QueueSource>(3);
  DeltaStream stream(DeltaOptions{}, source);
  ExpectReaderAheadOfSlowProducerGetsEveryRow(source.get(), &stream, input, 3,
                                              expected);
}

// Only source frames 0 to 2 exist and the input is not finished, so the reader cannot tell whether
// its right context will still arrive. Terminate has to end that wait from another thread.
TEST(DeltaStreamTest, TerminateWakesAWaitingReaderWithFalse) {
  auto source = std::make_shared<QueueSource>(2);
  auto stream = std::make_shared<DeltaStream>(DeltaOptions{}, source);
  source->Push(Features(3, 2));
  std::thread terminator([&] {
    // The pause makes it likely, though not certain, that the reader is already waiting when
    // Terminate runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream->Terminate();
  });
  kaldi::Vector<float> row(6);
  EXPECT_FALSE(stream->GetFrame(0, &row));  // waits for source frame 4
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // ends the process.
  terminator.join();
  EXPECT_TRUE(source->Terminated());
  EXPECT_FALSE(stream->Read(&row));
  EXPECT_TRUE(stream->IsLastFrame(0));
}

TEST(DeltaStreamTest, ASourceFrameThatCannotBeReadFailsTheRow) {
  auto source = std::make_shared<QueueSource>(2);
  DeltaStream stream(DeltaOptions{}, source);
  // With 14 rows, every frame up to 12 that the two GetFrame calls need is already there, so
  // waiting plays no part and only frame 3 can make a row fail.
  source->Push(Features(14, 2));
  source->FailFrame(3);
  kaldi::Vector<float> row(6);
  EXPECT_FALSE(stream.GetFrame(5, &row));  // needs source frames 1 ... 9
  EXPECT_TRUE(stream.GetFrame(8, &row));   // needs 4 ... 12
  // The cursor moved to 1 with frame 8; frame 1 needs source frames 0 ... 5.
  EXPECT_FALSE(stream.Read(&row));
}

TEST(DeltaStreamTest, ForwardsToTheSource) {
  auto source = std::make_shared<QueueSource>(2);
  DeltaStream stream(DeltaOptions{}, source);
  stream.AcceptWaveform(kaldi::Vector<float>(5));
  const short samples[3] = {1, 2, 3};
  // DeltaStream does not override AcceptWaveformInShorts, so this goes through the
  // FeatureInterface version, which is expected to reach the source as a second waveform call.
  stream.AcceptWaveformInShorts(samples, 3);
  EXPECT_EQ(source->WaveformCalls(), 2);
  EXPECT_FLOAT_EQ(stream.FrameShiftInSeconds(), 0.01f);
  // GetLatency is not overridden either, so the value comes from FeatureInterface and not from the
  // source.
  EXPECT_EQ(stream.GetLatency(0), 0.0f);
  source->Push(Features(2, 2));
  // Frame 1 is the newest here, but it becomes the last only once the input is finished.
  EXPECT_FALSE(stream.IsLastFrame(1));
  stream.InputFinished();
  EXPECT_TRUE(source->Finished());
  EXPECT_TRUE(stream.IsLastFrame(1));
  EXPECT_FALSE(stream.IsLastFrame(0));
  stream.Terminate();
  EXPECT_TRUE(source->Terminated());
}

// EXPECT_EXIT runs its statement in a child process, so the same stream can be used for the next
// case. The right output size is 2 * (2 + 1) = 6, which makes 4 a mismatch.
TEST(DeltaStreamDeathTest, BadFrameIndexOrOutputSizeEndTheProcess) {
  auto source = std::make_shared<QueueSource>(2);
  DeltaStream stream(DeltaOptions{}, source);
  source->Push(Features(10, 2));
  kaldi::Vector<float> row(6), wrong(4);
  EXPECT_EXIT(stream.GetFrame(-1, &row), ::testing::ExitedWithCode(1),
              "Check failed at .*delta_stream");
  EXPECT_EXIT(stream.GetFrame(0, &wrong), ::testing::ExitedWithCode(1),
              "Check failed at .*delta_stream");
  // Order 1 with window 0 fails in the constructor of the Delta member, so the pattern asks only
  // for "delta" in the path.
  EXPECT_EXIT(DeltaStream(DeltaOptions{1, 0}, source),
              ::testing::ExitedWithCode(1), "Check failed at .*delta");
}

}  // namespace
}  // namespace zelvar
