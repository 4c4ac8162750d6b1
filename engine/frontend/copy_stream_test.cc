/*
 * Checks the order of rows, the blocking of readers and writers, and what finishing or terminating
 * does to queued and late rows. Blocking is shown by running the call in a second thread, seeing
 * it still pending after a short sleep, and then releasing it from the main thread. Wrong row
 * sizes end the process and are covered by death tests.
 */
#include "engine/frontend/copy_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zelvar {
namespace {

kaldi::Vector<float> Row(int dim, float value) {
  kaldi::Vector<float> row(dim);
  row.Set(value);
  return row;
}

// How long a blocked call is given to show that it really blocks.
constexpr auto kStillBlocked = std::chrono::milliseconds(50);

TEST(CopyStreamTest, RowsComeOutInArrivalOrderWhateverTheIndex) {
  CopyStream stream(2);
  for (float v : {1.0f, 2.0f, 3.0f}) stream.AcceptWaveform(Row(2, v));
  EXPECT_EQ(stream.NumFramesReady(), 3);
  kaldi::Vector<float> out(2);
  // Index 7 was never pushed; the oldest row is returned all the same.
  ASSERT_TRUE(stream.GetFrame(7, &out));
  EXPECT_EQ(out(0), 1.0f);
  ASSERT_TRUE(stream.Read(&out));
  EXPECT_EQ(out(1), 2.0f);
  ASSERT_TRUE(stream.GetFrame(0, &out));
  EXPECT_EQ(out(0), 3.0f);
}

// A read on an empty open stream waits until another thread pushes a row,
// finishes the input or terminates the stream.
TEST(CopyStreamTest, ReadOnAnEmptyStreamBlocksUntilReleased) {
  const struct {
    const char* what;
    std::function<void(CopyStream*)> release;
    bool read_result;
  } cases[] = {
      {"a row arrives", [](CopyStream* s) { s->AcceptWaveform(Row(1, 5.0f)); },
       true},
      {"input finished", [](CopyStream* s) { s->InputFinished(); }, false},
      {"terminated", [](CopyStream* s) { s->Terminate(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CopyStream stream(1);
    std::atomic<bool> returned{false};
    // Starts as the opposite of the expected result, so the check below passes only if the reader
    // stored its answer.
    bool result = !c.read_result;
    kaldi::Vector<float> out(1);
    std::thread reader([&] {
      result = stream.Read(&out);
      returned = true;
    });
    // A reader thread that starts late also leaves the flag false, so a slow machine cannot make
    // this check fail.
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(returned.load());
    c.release(&stream);
    // The join must come before result and out are examined: they are plain variables written by
    // the reader thread.
    reader.join();
    EXPECT_EQ(result, c.read_result);
    if (c.read_result) {
      EXPECT_EQ(out(0), 5.0f);
    }
  }
}

TEST(CopyStreamTest, PushIntoAFullQueueBlocksUntilARowIsRead) {
  CopyStream stream(1);
  // Fills the queue exactly to its limit with no reader, so the next push has to wait.
  for (int i = 0; i < CopyStream::kBufferSize; ++i) {
    stream.AcceptWaveform(Row(1, static_cast<float>(i)));
  }
  std::atomic<bool> pushed{false};
  std::thread writer([&] {
    stream.AcceptWaveform(Row(1, -1.0f));
    pushed = true;
  });
  std::this_thread::sleep_for(kStillBlocked);
  EXPECT_FALSE(pushed.load());
  // The waiting row is not counted yet, because the counter moves only after the push returns.
  EXPECT_EQ(stream.NumFramesReady(), CopyStream::kBufferSize);
  kaldi::Vector<float> out(1);
  ASSERT_TRUE(stream.Read(&out));
  EXPECT_EQ(out(0), 0.0f);
  // Reading one row made room, so the writer can end. Only after the join is the count certain to
  // be 81920 + 1.
  writer.join();
  EXPECT_EQ(stream.NumFramesReady(), CopyStream::kBufferSize + 1);
}

TEST(CopyStreamTest, FullQueueWriterIsReleasedByTerminate) {
  CopyStream stream(1);
  for (int i = 0; i < CopyStream::kBufferSize; ++i) {
    stream.AcceptWaveform(Row(1, 0.0f));
  }
  std::thread writer([&] { stream.AcceptWaveform(Row(1, 1.0f)); });
  std::this_thread::sleep_for(kStillBlocked);
  // The blocked push fails, and the writer gets past the CHECK in AcceptWaveform because
  // terminated_ was set beforehand.
  stream.Terminate();
  writer.join();
  kaldi::Vector<float> out(1);
  // False although the queue was full: termination does not drain it.
  EXPECT_FALSE(stream.Read(&out));
}

TEST(CopyStreamTest, ConcurrentWriterAndReaderKeepEveryRowInOrder) {
  CopyStream stream(4);
  constexpr int kRows = 20000;  // below kBufferSize: the writer never waits
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      stream.AcceptWaveform(Row(4, static_cast<float>(i)));
    }
    // Finishing from the writer's thread, after its last row, is what ends the read loop below.
    stream.InputFinished();
  });
  kaldi::Vector<float> out(4);
  int count = 0;
  while (stream.Read(&out)) {
    if (out(3) != static_cast<float>(count)) {
      // Records the failure and leaves the loop so that the join is still reached; returning with
      // a joinable std::thread would call std::terminate.
      ADD_FAILURE() << "row " << count << " holds " << out(3);
      break;
    }
    ++count;
  }
  writer.join();
  EXPECT_EQ(count, kRows);
  EXPECT_TRUE(stream.IsLastFrame(0));
}

TEST(CopyStreamTest, FinishedStreamDrainsThenEnds) {
  CopyStream stream(1);
  stream.AcceptWaveform(Row(1, 1.0f));
  stream.AcceptWaveform(Row(1, 2.0f));
  stream.InputFinished();
  stream.AcceptWaveform(Row(1, 3.0f));  // dropped
  kaldi::Vector<float> out(1);
  // The input is finished, but two rows are still queued.
  EXPECT_FALSE(stream.IsLastFrame(0));
  ASSERT_TRUE(stream.Read(&out));
  EXPECT_EQ(out(0), 1.0f);
  ASSERT_TRUE(stream.Read(&out));
  EXPECT_EQ(out(0), 2.0f);
  EXPECT_TRUE(stream.IsLastFrame(123));
  EXPECT_FALSE(stream.Read(&out));
  // The failed read left the earlier row in the buffer.
  EXPECT_EQ(out(0), 2.0f);
}

TEST(CopyStreamTest, TerminatedStreamAbandonsQueuedRows) {
  CopyStream stream(1);
  EXPECT_FALSE(stream.IsLastFrame(0));
  stream.AcceptWaveform(Row(1, 1.0f));
  stream.Terminate();
  stream.AcceptWaveform(Row(1, 2.0f));  // dropped
  kaldi::Vector<float> out(1);
  // True with a row still queued, unlike after InputFinished.
  EXPECT_TRUE(stream.IsLastFrame(0));
  EXPECT_FALSE(stream.Read(&out));
  EXPECT_FALSE(stream.GetFrame(0, &out));
}

TEST(CopyStreamTest, FrameShiftIsNotKnown) {
  CopyStream stream(1);
  testing::internal::CaptureStderr();
  const float shift = stream.FrameShiftInSeconds();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shift, 0.0f);
  EXPECT_NE(log.find("No implementation."), std::string::npos) << log;
}

TEST(CopyStreamDeathTest, RowOfTheWrongDimensionIsFatal) {
  CopyStream stream(3);
  EXPECT_EXIT(stream.AcceptWaveform(Row(2, 1.0f)), testing::ExitedWithCode(1),
              "copy_stream");
}

TEST(CopyStreamDeathTest, OutputOfTheWrongDimensionIsFatal) {
  CopyStream stream(3);
  // Read checks the size before it waits. With a row queued, the child would not block even if
  // that check were absent.
  stream.AcceptWaveform(Row(3, 1.0f));
  kaldi::Vector<float> out(2);
  EXPECT_EXIT(stream.Read(&out), testing::ExitedWithCode(1), "copy_stream");
}

}  // namespace
}  // namespace zelvar
