/*
 * Drives SpliceStream from a queue source whose rows the tests push by hand, so they decide when
 * context is available, when input ends and which frame fails. Streamed rows are compared with
 * SpliceFrames, the batch splice of the same input. Other tests pin down the ready count, the read
 * cursor, waiting and waking across threads, and forwarding to the source. The death tests cover
 * contexts, frame indices and row sizes that the stream refuses by ending the process.
 */
#include "engine/frontend/splice_stream.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/frontend/feature_functions.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/util/options_recorder_for_test.h"
#include "gtest/gtest.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

using test_support::ExpectChunkedReadsEqual;
using test_support::ExpectReaderAheadOfSlowProducerGetsEveryRow;
using test_support::ExpectRowEq;
using test_support::Numbered;
using test_support::QueueSource;

TEST(SpliceOptionsTest, DefaultsAndRegisteredNames) {
  SpliceOptions opts;
  test_support::OptionsRecorder recorder;
  opts.Register(&recorder);
  // Each entry pairs an option name with the address of its field, because Register passes
  // pointers into opts.
  const test_support::ExpectedOption expected[] = {
      {"left-context", "int", "10", &opts.left_context},
      {"right-context", "int", "10", &opts.right_context},
  };
  test_support::ExpectRecorded(recorder.options(), expected);
  test_support::ExpectParsingSetsEveryOption<SpliceOptions>();
}

TEST(SpliceStreamTest, DimIsSourceDimTimesTheSpan) {
  auto source = std::make_shared<QueueSource>(40);
  // The default span is 10 + 1 + 10 = 21 rows, and 40 * 21 = 840.
  EXPECT_EQ(SpliceStream(SpliceOptions{}, source).Dim(), 840);
  EXPECT_EQ(SpliceStream(SpliceOptions{0, 0}, source).Dim(), 40);
  EXPECT_EQ(SpliceStream(SpliceOptions{2, 0}, source).Dim(), 120);
}

TEST(SpliceStreamTest, HoldsBackTheRightContextUntilTheLastFrame) {
  // 25 pushed rows less 10 held back leave 15, while 4 less 10 is raised to 0. The last case has
  // no rows at all, so the count must stay 0 even after the input has finished.
  const struct {
    int left, right, pushed, ready;
  } kCases[] = {{10, 10, 25, 15}, {10, 10, 4, 0}, {5, 0, 7, 7},
                {0, 3, 3, 0},     {2, 2, 0, 0}};
  for (const auto& c : kCases) {
    auto source = std::make_shared<QueueSource>(2);
    SpliceStream stream(SpliceOptions{c.left, c.right}, source);
    source->Push(Numbered(c.pushed, 2));
    EXPECT_EQ(stream.NumFramesReady(), c.ready)
        << "left " << c.left << " right " << c.right << " pushed "
        << c.pushed;
    // Finishing makes the newest source frame the last one, which releases the rows held back for
    // right context.
    stream.InputFinished();
    EXPECT_EQ(stream.NumFramesReady(), c.pushed);
  }
}

TEST(SpliceStreamTest, FirstFrameRepeatsSourceFrameZeroOnTheLeft) {
  auto source = std::make_shared<QueueSource>(2);
  SpliceStream stream(SpliceOptions{}, source);
  const kaldi::Matrix<float> input = Numbered(30, 2);
  source->Push(input);
  kaldi::Vector<float> row(stream.Dim());
  // Frame 0 needs source frames up to 10, and 30 are already queued, so the call does not wait.
  ASSERT_TRUE(stream.GetFrame(0, &row));
  for (int k = 0; k <= 20; ++k) {
    // Block k belongs to source frame k - 10, so blocks 0 to 10 all hold frame 0 and block 20
    // holds frame 10. Each block takes two values of the row.
    const int expected = k <= 10 ? 0 : k - 10;
    EXPECT_EQ(row(2 * k), input(expected, 0)) << "block " << k;
    EXPECT_EQ(row(2 * k + 1), input(expected, 1)) << "block " << k;
  }
}

// Rows read as soon as they are ready, with the source fed in chunks, equal
// the batch splice of the whole input.
TEST(SpliceStreamTest, StreamedRowsEqualBatchSplicingForAnyChunking) {
  // With 10 frames on each side the span of 21 exceeds the 19 input rows, so every output row is
  // clamped on at least one side. The other pairs cover no context, one-sided context and unequal
  // sides.
  const struct {
    int left, right;
  } kContexts[] = {{10, 10}, {0, 0}, {3, 0}, {0, 4}, {2, 5}};
  // A chunk of 19 is the whole input at once, and 64 is more than there is.
  const std::vector<std::vector<int>> kChunkings = {
      {1}, {2}, {5}, {3, 1, 8}, {19}, {64}};
  const kaldi::Matrix<float> input = Numbered(19, 3);
  for (const auto& ctx : kContexts) {
    const SpliceOptions opts{ctx.left, ctx.right};
    kaldi::Matrix<float> expected;
    SpliceFrames(input, ctx.left, ctx.right, &expected);
    for (const auto& chunking : kChunkings) {
      SCOPED_TRACE(testing::Message() << "left " << ctx.left << " right "
                                      << ctx.right << " first chunk "
                                      << chunking[0]);
      auto source = std::make_shared<QueueSource>(3);
      SpliceStream stream(opts, source);
      ExpectChunkedReadsEqual(source.get(), &stream, input, chunking,
                              expected);
    }
  }
}

TEST(SpliceStreamTest, ReadCursorMovesByOneOnlyAndNotOnFailure) {
  auto source = std::make_shared<QueueSource>(2);
  SpliceStream stream(SpliceOptions{1, 1}, source);
  const kaldi::Matrix<float> input = Numbered(8, 2);
  source->Push(input);
  source->InputFinished();
  kaldi::Matrix<float> expected;
  SpliceFrames(input, 1, 1, &expected);
  kaldi::Vector<float> row(6);
  // Frame 8 needs source frame 9, but the source already calls frame 7 its last, so the call
  // returns false without waiting and the cursor stays at 0.
  EXPECT_FALSE(stream.GetFrame(8, &row));  // beyond the end of input
  // A successful GetFrame at or past the cursor moves it by one, not to the frame after the one
  // read: here from 0 to 1, so the next Read returns frame 1 and leaves 2.
  ASSERT_TRUE(stream.GetFrame(5, &row));
  ExpectRowEq(row, expected, 5);
  ASSERT_TRUE(stream.Read(&row));
  ExpectRowEq(row, expected, 1);
  // The cursor goes from 2 to 3 here, which is why the Read that follows returns frame 3 and not
  // frame 8.
  ASSERT_TRUE(stream.GetFrame(7, &row));  // the last frame repeats itself
  ExpectRowEq(row, expected, 7);
  ASSERT_TRUE(stream.Read(&row));
  ExpectRowEq(row, expected, 3);
}

// The decoding thread reads ahead of the audio: every Read waits for its
// frame and the reader gets all of them, then false at the end.
TEST(SpliceStreamTest, ReaderAheadOfASlowProducerGetsEveryFrame) {
  const kaldi::Matrix<float> input = Numbered(40, 3);
  // Frame t waits in the source for frame t + 4. Frames 36 to 39 have no such source frame, so
  // they can be answered only once the input has ended, with frame 39 repeated on the right.
  const SpliceOptions opts{3, 4};
  kaldi::Matrix<float> expected;
  SpliceFrames(input, opts.left_context, opts.right_context, &expected);
  auto source = std::make_shared<QueueSource>(3);
  SpliceStream stream(opts, source);
  ExpectReaderAheadOfSlowProducerGetsEveryRow(source.get(), &stream, input, 2,
                                              expected);
}

TEST(SpliceStreamTest, TerminateWakesAWaitingReaderWithFalse) {
  auto source = std::make_shared<QueueSource>(2);
  auto stream = std::make_shared<SpliceStream>(SpliceOptions{2, 2}, source);
  source->Push(Numbered(2, 2));
  // The pause gives the main thread time to block inside GetFrame before the stream is terminated.
  // The thread must be joined before the test ends, since destroying a joinable std::thread ends
  // the program.
  std::thread terminator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream->Terminate();
  });
  kaldi::Vector<float> row(10);
  EXPECT_FALSE(stream->GetFrame(0, &row));  // waits for source frame 2
  terminator.join();
  EXPECT_TRUE(source->Terminated());
  EXPECT_FALSE(stream->Read(&row));
  EXPECT_TRUE(stream->IsLastFrame(0));
}

TEST(SpliceStreamTest, ASourceFrameThatCannotBeReadFailsTheRow) {
  auto source = std::make_shared<QueueSource>(2);
  SpliceStream stream(SpliceOptions{1, 1}, source);
  source->Push(Numbered(6, 2));
  // Six rows are queued, so neither GetFrame below lacks right context; the first one fails while
  // its blocks are being filled.
  source->FailFrame(2);
  kaldi::Vector<float> row(6);
  EXPECT_FALSE(stream.GetFrame(3, &row));  // needs source frames 2 ... 4
  EXPECT_TRUE(stream.GetFrame(4, &row));   // needs 3 ... 5
  // The cursor moved to 1 with frame 4; frame 1 needs source frames 0 ... 2.
  EXPECT_FALSE(stream.Read(&row));
}

TEST(SpliceStreamTest, ForwardsToTheSource) {
  auto source = std::make_shared<QueueSource>(2);
  SpliceStream stream(SpliceOptions{}, source);
  stream.AcceptWaveform(kaldi::Vector<float>(5));
  const char bytes[4] = {1, 0, 2, 0};
  // SpliceStream overrides neither this call nor GetLatency, so both go through FeatureInterface.
  // The count of 2 shows that the bytes reach the source as well.
  stream.AcceptWaveformInBytes(bytes, 4);
  EXPECT_EQ(source->WaveformCalls(), 2);
  EXPECT_FLOAT_EQ(stream.FrameShiftInSeconds(), 0.01f);
  EXPECT_EQ(stream.GetLatency(3), 0.0f);
  source->Push(Numbered(2, 2));
  // Splicing keeps the number of frames, so a frame index means the same here as in the source.
  // Frame 1 is the newest, but it becomes the last only once the input has finished.
  EXPECT_FALSE(stream.IsLastFrame(1));
  stream.InputFinished();
  EXPECT_TRUE(source->Finished());
  EXPECT_TRUE(stream.IsLastFrame(1));
  stream.Terminate();
  EXPECT_TRUE(source->Terminated());
}

TEST(SpliceStreamDeathTest, BadContextFrameIndexOrOutputSizeEndTheProcess) {
  auto source = std::make_shared<QueueSource>(2);
  source->Push(Numbered(10, 2));
  kaldi::Vector<float> row(6), wrong(4);
  SpliceStream good(SpliceOptions{1, 1}, source);
  // EXPECT_EXIT runs its statement in a child process, so the stream and source stay usable for
  // the checks that follow.
  EXPECT_EXIT(good.GetFrame(-1, &row), ::testing::ExitedWithCode(1),
              "Check failed at .*splice_stream");
  EXPECT_EXIT(good.GetFrame(0, &wrong), ::testing::ExitedWithCode(1),
              "Check failed at .*splice_stream");
  // A stream with a negative context cannot be built (see the next test), so
  // building it is part of the statement that must end the process.
  EXPECT_EXIT(
      {
        SpliceStream negative_left(SpliceOptions{-1, 3}, source);
        negative_left.GetFrame(0, &row);
      },
      ::testing::ExitedWithCode(1), "Check failed at .*splice_stream");
  EXPECT_EXIT(
      {
        SpliceStream negative_right(SpliceOptions{3, -1}, source);
        negative_right.GetFrame(0, &row);
      },
      ::testing::ExitedWithCode(1), "Check failed at .*splice_stream");
}

// Dim() sizes the caller's row before any frame is read, so contexts that
// would make it negative or wrap it are refused when the stream is built.
TEST(SpliceStreamDeathTest, ContextsGivingNoValidDimEndTheProcessAtConstruction) {
  struct Case {
    SpliceOptions opts;
    const char* message;
  };
  // With a source of dimension 2, the last case has a span of 2147483647, which still fits an int
  // by itself; doubling it does not. The constructor multiplies in 64 bits, so it sees the true
  // product and not a wrapped one.
  const Case cases[] = {
      {{-1, 3}, "negative left context -1"},
      {{3, -1}, "negative right context -1"},
      {{-5, 0}, "negative left context -5"},
      {{INT32_MAX, 0}, "more than an int holds"},
      {{0, INT32_MAX}, "more than an int holds"},
      {{INT32_MAX / 2, INT32_MAX / 2}, "more than an int holds"},
  };
  auto source = std::make_shared<QueueSource>(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "left " << c.opts.left_context
                                      << ", right " << c.opts.right_context);
    EXPECT_EXIT(SpliceStream(c.opts, source), ::testing::ExitedWithCode(1),
                std::string("Check failed at .*splice_stream.*") + c.message);
  }
  // The largest contexts whose row still fits are accepted.
  SpliceStream widest(SpliceOptions{INT32_MAX / 2 - 1, INT32_MAX / 2 - 1},
                      std::make_shared<QueueSource>(1));
  // Each side is 1073741822, so the span is 2 * 1073741822 + 1 = 2147483645, and the source
  // dimension of 1 leaves it unchanged.
  EXPECT_EQ(widest.Dim(), INT32_MAX - 2);
}

}  // namespace
}  // namespace zelvar
