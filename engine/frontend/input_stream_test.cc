/*
 * Exercises two blocking audio streams: FramerInput, which cuts samples into overlapping windows,
 * and PitchInput, which turns samples into pitch rows. In both, a producer pushes pieces with
 * AcceptWaveform and closes with InputFinished, while a consumer asks for frames by index with
 * GetFrame or in order with Read; Terminate releases whichever side is waiting. Framer tests push
 * samples whose value follows from their index, so a window can be checked from its frame number
 * alone. Full-queue tests push one-sample chunks until 1000 are queued and then watch the next
 * push or the end of input wait. Log messages that a test provokes are captured from stderr, and
 * some are matched by text.
 */
#include "engine/frontend/input_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/flags_lite.h"
#include "engine/frontend/voice_for_test.h"

DECLARE_int32(framer_stream_cache_size);

namespace zelvar {
namespace {

// Window and shift in samples under the default options: the shift of 0.01 s is 160 samples at 16
// kHz. For n >= 400 samples the expected frame count is 1 + (n - 400) / 160 in integer division,
// and below 400 it is 0.
constexpr int kW = 400;
constexpr int kS = 160;
// The push wait of the tests that let a full queue's wait run out.
constexpr int kTestPushWaitMs = 40;

// Distinct sample values: sample i is i modulo 30000, minus 15000.
float SampleAt(int64_t i) { return static_cast<float>(i % 30000 - 15000); }

kaldi::Vector<float> Samples(int64_t first, int n) {
  kaldi::Vector<float> v(n);
  for (int i = 0; i < n; ++i) v(i) = SampleAt(first + i);
  return v;
}

// Pushes pieces of the given sizes; returns the total.
int64_t Push(FramerInput* framer, const std::vector<int>& sizes,
             int64_t first = 0) {
  // `first` is the index of the first sample to push. A later call must pass the number of samples
  // already sent, or the values no longer match their positions in the stream. The result is the
  // index after the last sample, which is the total only when `first` is 0.
  for (int n : sizes) {
    framer->AcceptWaveform(Samples(first, n));
    first += n;
  }
  return first;
}

// Expects `frame` to hold samples t * S ... t * S + W - 1.
void ExpectFrameIs(const kaldi::VectorBase<float>& frame, int t) {
  // A failed ASSERT returns from this helper only, so a reading loop in the caller goes on to the
  // next frame. The size is checked first because the loop indexes up to kW.
  ASSERT_EQ(frame.Dim(), kW);
  for (int i = 0; i < kW; ++i) {
    ASSERT_EQ(frame(i), SampleAt(static_cast<int64_t>(t) * kS + i))
        << "frame " << t << " sample " << i;
  }
}

// Restores the cache size flag after a test changes it.
class CacheSizeFlag {
 public:
  // The flag is global to the process, so a value left behind would change the cache of later
  // tests. The tests declare this guard before the framer, so the framer is destroyed first and
  // sees one value for its whole life.
  explicit CacheSizeFlag(int size) : saved_(FLAGS_framer_stream_cache_size) {
    FLAGS_framer_stream_cache_size = size;
  }
  ~CacheSizeFlag() { FLAGS_framer_stream_cache_size = saved_; }

 private:
  int saved_;
};

TEST(FramerInputTest, DimensionAndShiftFollowTheOptions) {
  FramerInput framer(FrameOptions{});
  EXPECT_EQ(framer.Dim(), kW);
  EXPECT_FLOAT_EQ(framer.FrameShiftInSeconds(), 0.01f);
  FrameOptions eight_k;
  // The window keeps its length in time, not in samples: 400 samples at 16 kHz are 25 ms, and 25
  // ms at 8 kHz are 200 samples.
  eight_k.samp_freq = 8000;
  FramerInput small(eight_k);
  EXPECT_EQ(small.Dim(), 200);
}

TEST(FramerInputTest, NumFramesReadyCountsReceivedSamples) {
  struct Case {
    std::vector<int> pieces;
    int frames;
  };
  // The cases sit on both sides of each step: 399 samples give no frame and 400 give one, 559
  // still give one and 560 give two. For 3200 samples the count is 1 + 2800 / 160 = 18, the same
  // as for one piece of that size. Empty pieces add nothing.
  const Case cases[] = {
      {{}, 0},          {{399}, 0},          {{400}, 1},
      {{559}, 1},       {{560}, 2},          {{1600}, 8},
      {{200, 200}, 1},  {{1600, 1600}, 18},  {{0, 0}, 0},
  };
  for (const Case& c : cases) {
    FramerInput framer(FrameOptions{});
    Push(&framer, c.pieces);
    EXPECT_EQ(framer.NumFramesReady(), c.frames);
  }
}

TEST(FramerInputTest, FramesAreOverlappingSampleWindowsAcrossChunks) {
  FramerInput framer(FrameOptions{});
  // Pieces smaller than a shift, larger than a frame, and in between, so
  // that chunks are split across frames and a tail stays pending.
  const int64_t total = Push(&framer, {37, 1600, 5, 999, 1, 5000, 160, 3200, 77});
  framer.InputFinished();
  // The pieces add up to 11079 samples, so 1 + 10679 / 160 = 67 frames are expected. The last one,
  // frame 66, covers samples 10560 to 10959, and the 119 samples after it make no frame.
  const int expected_frames = NumFrames(total, FrameOptions{}, false);
  EXPECT_EQ(framer.NumFramesReady(), expected_frames);
  kaldi::Vector<float> frame(kW);
  int t = 0;
  while (framer.Read(&frame)) ExpectFrameIs(frame, t++);
  EXPECT_EQ(t, expected_frames);
  EXPECT_TRUE(framer.IsLastFrame(t - 1));
  EXPECT_FALSE(framer.IsLastFrame(t - 2));
  EXPECT_FALSE(framer.GetFrame(t, &frame));
}

TEST(FramerInputTest, ShortInputGivesOneFrameThenEnds) {
  FramerInput framer(FrameOptions{});
  Push(&framer, {250, 250});
  framer.InputFinished();
  kaldi::Vector<float> frame(kW);
  EXPECT_FALSE(framer.IsLastFrame(0));  // not known before the input ran dry
  ASSERT_TRUE(framer.GetFrame(0, &frame));
  ExpectFrameIs(frame, 0);
  // 500 samples hold one window, and the 100 that are left cannot fill the next. This failing read
  // is what makes the framer find the end of the input, so IsLastFrame(0) turns from false to true
  // across it.
  EXPECT_FALSE(framer.GetFrame(1, &frame));
  EXPECT_TRUE(framer.IsLastFrame(0));
  EXPECT_FALSE(framer.IsLastFrame(1));
}

TEST(FramerInputTest, InputShorterThanAFrameGivesNoFrame) {
  FramerInput framer(FrameOptions{});
  Push(&framer, {399});
  framer.InputFinished();
  kaldi::Vector<float> frame(kW);
  EXPECT_FALSE(framer.Read(&frame));
  // With no frame at all, index 0 is not the last frame either, although the input has ended.
  EXPECT_FALSE(framer.IsLastFrame(0));
}

TEST(FramerInputTest, CachedFramesCanBeReadAgainAndTheCursorOnlyMovesForward) {
  FramerInput framer(FrameOptions{});
  Push(&framer, {3000});
  framer.InputFinished();
  kaldi::Vector<float> frame(kW);
  // Asking for frame 5 first makes frames 0 to 5 and puts the cursor after 5. The later reads of 2
  // and 0 come from the cache and must not pull the cursor back, so the two Read calls give 6 and
  // 7.
  ASSERT_TRUE(framer.GetFrame(5, &frame));
  ExpectFrameIs(frame, 5);
  ASSERT_TRUE(framer.GetFrame(2, &frame));
  ExpectFrameIs(frame, 2);
  ASSERT_TRUE(framer.Read(&frame));  // the cursor stands after frame 5
  ExpectFrameIs(frame, 6);
  ASSERT_TRUE(framer.GetFrame(0, &frame));
  ExpectFrameIs(frame, 0);
  ASSERT_TRUE(framer.Read(&frame));
  ExpectFrameIs(frame, 7);
}

TEST(FramerInputTest, FramesThatLeftTheCacheAreGone) {
  CacheSizeFlag flag(100);
  FramerInput framer(FrameOptions{});
  // 150 * 160 + 400 samples end exactly with frame 150. Once that frame has been made, a cache of
  // 100 holds frames 51 to 150, since 150 - 100 + 1 = 51.
  Push(&framer, {150 * kS + kW});
  kaldi::Vector<float> frame(kW);
  ASSERT_TRUE(framer.GetFrame(150, &frame));
  ExpectFrameIs(frame, 150);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(framer.GetFrame(40, &frame));
  framer.GetLatency(40);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("This frame has been deleted ,get frame: 40, current "
                     "frames in cache is from 51 to 150"),
            std::string::npos)
      << log;
  // This text differs from the one above only in the case of its first letter, and the log must
  // hold both spellings.
  EXPECT_NE(log.find("this frame has been deleted ,get frame: 40, current "
                     "frames in cache is from 51 to 150"),
            std::string::npos)
      << log;
  // Frame 51 is the oldest one held, so this checks the exact edge of the cache.
  ASSERT_TRUE(framer.GetFrame(51, &frame));
  ExpectFrameIs(frame, 51);
}

TEST(FramerInputTest, CacheSizeComesFromTheFlag) {
  CacheSizeFlag flag(3);
  FramerInput framer(FrameOptions{});
  Push(&framer, {10 * kS + kW});
  kaldi::Vector<float> frame(kW);
  // The samples suffice for frames 0 to 10, but frames are made only as far as asked. After frame
  // 9 the cache of three holds 7, 8 and 9; had frame 10 been made as well, the read of 7 below
  // would fail.
  ASSERT_TRUE(framer.GetFrame(9, &frame));
  EXPECT_TRUE(framer.GetFrame(7, &frame));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(framer.GetFrame(6, &frame));
  testing::internal::GetCapturedStderr();
}

TEST(FramerInputTest, LatencyIsMeasuredFromTheNewestChunkAFrameNeeds) {
  FramerInput framer(FrameOptions{});
  Push(&framer, {kW});  // frame 0 needs only this chunk
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Frame 1 covers samples 160 to 559, so it needs the 160 samples that arrive here, 30 ms after
  // the first 400.
  Push(&framer, {kS}, kW);  // frame 1 needs this one too
  kaldi::Vector<float> frame(kW);
  ASSERT_TRUE(framer.GetFrame(1, &frame));
  // Each call reads the clock: the older frame is asked second, so that time
  // passing between the calls can only widen the difference.
  const float newer = framer.GetLatency(1);
  const float older = framer.GetLatency(0);
  EXPECT_GE(newer, 0.0f);
  // Latency is in milliseconds. The chunks arrive at least 30 ms apart, and the bound of 29 leaves
  // 1 ms for rounding.
  EXPECT_GE(older - newer, 29.0f);
  // A frame that left the cache is at least as old as the oldest one held.
  testing::internal::CaptureStderr();
  // Only frames 0 and 1 fit in the 560 samples received. A frame that has not been made has no
  // latency to report, so the answer is 0 with a log line.
  EXPECT_EQ(framer.GetLatency(5), 0.0f);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Frame 5 not process yet."), std::string::npos) << log;
}

TEST(FramerInputTest, LatencyOfADeletedFrameIsAtLeastThatOfTheOldestHeld) {
  CacheSizeFlag flag(2);
  FramerInput framer(FrameOptions{});
  Push(&framer, {kW});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // 880 samples give frames 0 to 3. With a cache of two, reading frame 3 leaves 2 and 3 held, so
  // frame 0 below is a deleted one.
  Push(&framer, {3 * kS}, kW);
  kaldi::Vector<float> frame(kW);
  ASSERT_TRUE(framer.GetFrame(3, &frame));
  // Each call reads the clock: the deleted frame is asked second, so that
  // time passing between the calls cannot make it look younger.
  const float held = framer.GetLatency(2);
  testing::internal::CaptureStderr();
  const float gone = framer.GetLatency(0);
  testing::internal::GetCapturedStderr();
  EXPECT_GE(gone, 0.0f);
  // The 1 ms added here absorbs rounding between the two clock readings.
  EXPECT_GE(gone + 1.0f, held);
}

TEST(FramerInputTest, ChunksAfterInputFinishedAreDroppedAndNotCounted) {
  FramerInput framer(FrameOptions{});
  Push(&framer, {kW});
  framer.InputFinished();
  Push(&framer, {1600}, kW);
  EXPECT_EQ(framer.NumFramesReady(), 1);
  // The drop counter stands for chunks lost to a full queue. A chunk refused because the input has
  // ended leaves it at 0.
  EXPECT_EQ(framer.NumDroppedChunks(), 0);
  kaldi::Vector<float> frame(kW);
  EXPECT_TRUE(framer.GetFrame(0, &frame));
  EXPECT_FALSE(framer.GetFrame(1, &frame));
}

TEST(FramerInputTest, TerminateEndsEverything) {
  FramerInput framer(FrameOptions{});
  Push(&framer, {3000});
  kaldi::Vector<float> frame(kW);
  ASSERT_TRUE(framer.GetFrame(0, &frame));
  framer.Terminate();
  EXPECT_FALSE(framer.GetFrame(0, &frame));  // even a cached frame
  EXPECT_FALSE(framer.Read(&frame));
  EXPECT_TRUE(framer.IsLastFrame(0));
  // After Terminate every index asked here counts as the last frame, even one that never existed,
  // so a loop that stops on IsLastFrame ends wherever it stands.
  EXPECT_TRUE(framer.IsLastFrame(12345));
  Push(&framer, {1600}, 3000);
  // The count stays at what 3000 samples gave, 1 + 2600 / 160 = 17, because the push after
  // Terminate is refused.
  EXPECT_EQ(framer.NumFramesReady(), NumFrames(3000, FrameOptions{}, false));
  EXPECT_EQ(framer.NumDroppedChunks(), 0);
}

TEST(FramerInputTest, HostAndDecoderThreadsAgreeOnEveryFrame) {
  FramerInput framer(FrameOptions{});
  constexpr int64_t kTotal = 16000 * 12;
  std::thread host([&framer] {
    // 16-bit PCM bytes in pieces of random length, as a socket delivers.
    std::mt19937 rng(5);
    std::vector<char> bytes;
    for (int64_t i = 0; i < kTotal; ++i) {
      const uint16_t v = static_cast<uint16_t>(static_cast<int16_t>(SampleAt(i)));
      // The low byte goes first, so the byte stream is little-endian 16-bit PCM.
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>(v >> 8));
    }
    size_t pos = 0;
    int pieces = 0;
    while (pos < bytes.size()) {
      // Even lengths only: an odd byte would be dropped by the conversion.
      size_t n = 2 * (1 + rng() % 2500);
      // The total number of bytes is even and so is each piece, so what remains is even too and
      // this cut never splits a sample.
      n = std::min(n, bytes.size() - pos);
      framer.AcceptWaveformInBytes(bytes.data() + pos, static_cast<int>(n));
      pos += n;
      if (++pieces % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    framer.InputFinished();
  });
  kaldi::Vector<float> frame(kW);
  int t = 0;
  // Mismatches are gathered in a flag instead of asserted in the loop. A failed ASSERT would leave
  // the test body while `host` is still joinable, and destroying a joinable std::thread ends the
  // process.
  bool all_equal = true;
  while (framer.Read(&frame)) {
    for (int i = 0; i < kW; ++i) {
      if (frame(i) != SampleAt(static_cast<int64_t>(t) * kS + i)) all_equal = false;
    }
    EXPECT_LE(t, framer.NumFramesReady() - 1);  // never behind what is read
    ++t;
  }
  host.join();
  EXPECT_TRUE(all_equal);
  // 192000 samples give 1 + 191600 / 160 = 1198 frames.
  EXPECT_EQ(t, NumFrames(kTotal, FrameOptions{}, false));
  EXPECT_TRUE(framer.IsLastFrame(t - 1));
  EXPECT_EQ(framer.NumDroppedChunks(), 0);
}

TEST(FramerInputTest, TerminateWakesABlockedConsumer) {
  FramerInput framer(FrameOptions{});
  Push(&framer, {300});  // not enough for a frame: the consumer waits
  std::atomic<int> result{-1};
  std::thread decoder([&] {
    kaldi::Vector<float> frame(kW);
    result = framer.GetFrame(0, &frame) ? 1 : 0;
  });
  // The sleep gives the decoder time to enter its wait. If it is slower than that, GetFrame still
  // returns false after Terminate, so the outcome does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  framer.Terminate();
  decoder.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(framer.IsLastFrame(0));
}

TEST(FramerInputTest, InputFinishedWakesABlockedConsumer) {
  FramerInput framer(FrameOptions{});
  // 500 samples give one frame. The second Read then has 340 samples of its window and waits until
  // InputFinished makes it return false.
  Push(&framer, {kW + 100});
  std::atomic<int> frames{0};
  std::thread decoder([&] {
    kaldi::Vector<float> frame(kW);
    while (framer.Read(&frame)) ++frames;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  framer.InputFinished();
  decoder.join();
  EXPECT_EQ(frames.load(), 1);
}

// Fills the queue with 1000 one-sample chunks; nothing consumes them.
void FillQueue(FramerInput* framer) {
  // Chunk i holds sample i, so the queue carries samples 0 to 999 and a following push has to
  // start at index 1000.
  for (int i = 0; i < FramerInput::kChunkQueueSize; ++i) Push(framer, {1}, i);
}

TEST(FramerInputTest, AFullQueueDropsAChunkAfterTheWaitAndCountsIt) {
  FramerInput framer(FrameOptions{}, kTestPushWaitMs);
  testing::internal::CaptureStderr();
  FillQueue(&framer);
  ASSERT_EQ(framer.NumFramesReady(), 4);  // 1000 samples
  const auto start = std::chrono::steady_clock::now();
  // The queue is full and nobody reads, so this push waits for the whole of kTestPushWaitMs and
  // then gives its chunk up. Had its samples been counted, 2600 samples would give 14 frames
  // instead of 4.
  Push(&framer, {1600}, 1000);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, std::chrono::milliseconds(kTestPushWaitMs));
  EXPECT_EQ(framer.NumDroppedChunks(), 1);
  // The dropped samples name no frame.
  EXPECT_EQ(framer.NumFramesReady(), 4);
  EXPECT_NE(log.find("Framer Input::AcceptWaveform wait timeout with 3s, "
                     "Buffer size : 1000"),
            std::string::npos)
      << log;
  // Filling the queue one chunk at a time passes each of these sizes, and each must leave its own
  // warning. The check for 500 after the loop fixes where the warnings begin.
  for (int size : {600, 700, 800, 900, 1000}) {
    EXPECT_NE(log.find("FramerInput buffer size exceeds " + std::to_string(size) +
                       ", total 1000"),
              std::string::npos)
        << size;
  }
  EXPECT_EQ(log.find("buffer size exceeds 500,"), std::string::npos);
  // What was queued still becomes frames.
  framer.InputFinished();
  kaldi::Vector<float> frame(kW);
  int t = 0;
  while (framer.Read(&frame)) ExpectFrameIs(frame, t++);
  EXPECT_EQ(t, 4);
}

TEST(FramerInputTest, TerminateWakesABlockedProducerWithoutCountingADrop) {
  FramerInput framer(FrameOptions{});
  testing::internal::CaptureStderr();
  FillQueue(&framer);
  // The default wait is used here, not the short one of the test above, so that Terminate and not
  // the deadline is what ends the push.
  std::thread host([&framer] { Push(&framer, {1600}, 1000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  framer.Terminate();
  host.join();
  testing::internal::GetCapturedStderr();
  // A drop counted here would mean the producer slept through Terminate
  // until its wait ran out.
  EXPECT_EQ(framer.NumDroppedChunks(), 0);
  EXPECT_EQ(framer.NumFramesReady(), 4);
}

TEST(FramerInputTest, ConsumingMakesRoomForABlockedProducer) {
  FramerInput framer(FrameOptions{});
  testing::internal::CaptureStderr();
  FillQueue(&framer);
  std::thread host([&framer] { Push(&framer, {1600}, 1000); });
  kaldi::Vector<float> frame(kW);
  // Frame 0 needs samples 0 to 399, one per chunk, so making it frees 400 places in the queue. The
  // blocked push needs only one of them.
  ASSERT_TRUE(framer.GetFrame(0, &frame));  // takes 400 chunks
  host.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(framer.NumDroppedChunks(), 0);
  EXPECT_EQ(framer.NumFramesReady(), NumFrames(2600, FrameOptions{}, false));
  framer.InputFinished();
  // Frame 0 has been read already and the cursor stands after it, so Read goes on with frame 1.
  // The 2600 samples give 14 frames, which is also the value of t at the end.
  int t = 1;
  while (framer.Read(&frame)) ExpectFrameIs(frame, t++);
  EXPECT_EQ(t, NumFrames(2600, FrameOptions{}, false));
}

TEST(FramerInputTest, DestructionReleasesQueuedAndPendingChunks) {
  auto framer = std::make_unique<FramerInput>(FrameOptions{});
  // Frame 0 takes only 400 of the 5000 samples, so at destruction one chunk is partly used and the
  // two of 100 are still queued. Both places have to release what they hold.
  Push(framer.get(), {5000, 100, 100});
  kaldi::Vector<float> frame(kW);
  ASSERT_TRUE(framer->GetFrame(0, &frame));  // leaves the 5000 pending
  framer.reset();
}

TEST(FramerInputDeathTest, OutputOfTheWrongDimensionIsFatal) {
  FramerInput framer(FrameOptions{});
  kaldi::Vector<float> frame(kW - 1);
  // No samples were pushed, so the size check has to come before the wait for input; otherwise
  // this call would block. EXPECT_EXIT runs the statement in a child process, so the test itself
  // survives the exit.
  EXPECT_EXIT(framer.GetFrame(0, &frame), testing::ExitedWithCode(1),
              "output of dimension 399");
}

TEST(FramerInputDeathTest, ShiftOfZeroOrBeyondTheFrameIsFatal) {
  FrameOptions zero_shift;
  // 0.01 ms at 16 kHz is 0.16 of a sample, which becomes a shift of 0 samples.
  zero_shift.frame_shift_ms = 0.01f;
  EXPECT_EXIT(FramerInput framer(zero_shift), testing::ExitedWithCode(1),
              "shift must be positive");
  FrameOptions long_shift;
  // 30 ms is 480 samples, more than the window of 400, so samples between two windows would belong
  // to no frame.
  long_shift.frame_shift_ms = 30.0f;
  EXPECT_EXIT(FramerInput framer(long_shift), testing::ExitedWithCode(1),
              "shift must be positive");
}

}  // namespace
}  // namespace zelvar

// ---------------------------------------------------------------------------
// PitchInput

namespace zelvar {

// Gives the tests a view of how the audio is split between the ring and the queue. It stands
// outside the unnamed namespace, where a friend declaration in zelvar can name it. The tests call
// it only while no other thread uses the stream.
class PitchInputPeer {
 public:
  static size_t QueuedChunks(const PitchInput& pitch) {
    return pitch.chunk_queue_.Size();
  }
  static size_t RingSamples(const PitchInput& pitch) {
    return pitch.sample_ring_.size();
  }
};

namespace {

using test_support::Voice;

void PushWave(PitchInput* pitch, const kaldi::Vector<float>& wave, int begin,
              int end) {
  // `end` is exclusive. Range gives a view into `wave`, and the Vector built from it is a copy.
  pitch->AcceptWaveform(kaldi::Vector<float>(wave.Range(begin, end - begin)));
}

// Starts GetFrame(frame) on a thread of its own; `result` becomes 1 or 0
// when it returns.
class PendingRead {
 public:
  PendingRead(PitchInput* pitch, int frame)
      : thread_([this, pitch, frame] {
          kaldi::Vector<float> row(pitch->Dim());
          result_ = pitch->GetFrame(frame, &row) ? 1 : 0;
        }) {}
  // Joins a read whose result was never asked for. The wait lasts until GetFrame returns, so a
  // test must release the read with audio, InputFinished or Terminate before this object goes out
  // of scope, and must declare the PitchInput first so that it lives longer.
  ~PendingRead() {
    if (thread_.joinable()) thread_.join();
  }
  // Still blocked after a while.
  bool Blocked() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return result_ == -1;
  }
  // Waits for GetFrame to return. Call it once only: joining the same thread again throws.
  int Result() {
    thread_.join();
    return result_;
  }

 private:
  // Must stay declared before thread_. Members are initialised in order of declaration, and the
  // thread writes this one as soon as it runs; in the other order the starting value could
  // overwrite the result. The value -1 means that the read has not returned.
  std::atomic<int> result_{-1};
  std::thread thread_;
};

TEST(PitchInputTest, DimensionShiftAndLatency) {
  PitchInput pitch(kaldi::PitchExtractionOptions{},
                   kaldi::ProcessPitchOptions{});
  EXPECT_EQ(pitch.Dim(), 3);
  EXPECT_FLOAT_EQ(pitch.FrameShiftInSeconds(), 0.01f);
  EXPECT_EQ(pitch.GetLatency(0), 0.0f);
  kaldi::ProcessPitchOptions raw;
  raw.add_raw_log_pitch = true;
  EXPECT_EQ(PitchInput(kaldi::PitchExtractionOptions{}, raw).Dim(), 4);
}

TEST(PitchInputTest, NumFramesReadyCountsTheSamplesReceived) {
  struct Case {
    std::vector<int> pieces;
    int frames;
    size_t queued;
    size_t in_ring;
  };
  // In each case in_ring is the total minus 1600 for each queued chunk. A full ring moves to the
  // queue only when another sample arrives: 16000 samples fill it ten times, but only nine chunks
  // are queued and the tenth stays in the ring. The frame count covers both places, so 16000
  // samples give 98.
  const Case cases[] = {
      {{399}, 0, 0, 399},
      {{400}, 1, 0, 400},
      {{1599}, 8, 0, 1599},
      {{1600}, 8, 0, 1600},       // a full ring waits for the next call
      {{1600, 1}, 8, 1, 1},
      {{16000}, 98, 9, 1600},
      {{1000, 1000, 1000}, 17, 1, 1400},
  };
  for (const Case& c : cases) {
    PitchInput pitch(kaldi::PitchExtractionOptions{},
                     kaldi::ProcessPitchOptions{});
    int total = 0;
    for (int n : c.pieces) {
      pitch.AcceptWaveform(kaldi::Vector<float>(n));
      total += n;
    }
    EXPECT_EQ(pitch.NumFramesReady(), c.frames) << total << " samples";
    EXPECT_EQ(PitchInputPeer::QueuedChunks(pitch), c.queued) << total;
    EXPECT_EQ(PitchInputPeer::RingSamples(pitch), c.in_ring) << total;
  }
}

TEST(PitchInputTest, InputFinishedQueuesTheLastPartialChunk) {
  PitchInput pitch(kaldi::PitchExtractionOptions{},
                   kaldi::ProcessPitchOptions{});
  const kaldi::Vector<float> wave = Voice(1599, 150.0);
  PushWave(&pitch, wave, 0, 1599);
  PendingRead read(&pitch, 0);
  EXPECT_TRUE(read.Blocked());  // nothing queued yet
  testing::internal::CaptureStderr();
  pitch.InputFinished();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Input finish with remaining pitch buffer size : "),
            std::string::npos)
      << log;
  // 1599 samples make 8 frames, far fewer than the 75 of right context that a frame otherwise
  // waits for. The end of the input is what lets frame 0 out.
  EXPECT_EQ(read.Result(), 1);
  EXPECT_EQ(PitchInputPeer::QueuedChunks(pitch), 0u);
  // Audio after the end is dropped and not counted.
  const int frames = pitch.NumFramesReady();
  pitch.AcceptWaveform(kaldi::Vector<float>(3200));
  EXPECT_EQ(pitch.NumFramesReady(), frames);
}

TEST(PitchInputTest, NoAudioAtAllGivesNoFrame) {
  PitchInput pitch(kaldi::PitchExtractionOptions{},
                   kaldi::ProcessPitchOptions{});
  PendingRead read(&pitch, 0);
  EXPECT_TRUE(read.Blocked());
  testing::internal::CaptureStderr();
  pitch.InputFinished();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read.Result(), 0);
  // With no frames, the last index is the count minus one, which is -1.
  EXPECT_TRUE(pitch.IsLastFrame(-1));
}

// A frame is given once its 75 frames of right context have been computed
// from whole queued chunks; the chunk still in the ring does not count.
TEST(PitchInputTest, AFrameWaitsForItsRightContextInWholeChunks) {
  const kaldi::Vector<float> wave = Voice(32000, 140.0);
  kaldi::PitchExtractionOptions pitch_opts;
  // The tracker's frames after the nine chunks queued from 16000 samples.
  kaldi::OnlinePitchFeature tracker(pitch_opts);
  for (int i = 0; i < 9; ++i) tracker.AcceptWaveform(wave.Range(i * 1600, 1600));
  // Nine chunks are the 14400 samples that have reached the queue. The last frame with 75 tracker
  // frames after it is therefore ready - 1, and frame `ready` is the first that has to wait.
  const int ready = tracker.NumFramesReady() - 75;
  ASSERT_GT(ready, 0);

  PitchInput pitch(pitch_opts, kaldi::ProcessPitchOptions{});
  PushWave(&pitch, wave, 0, 16000);
  kaldi::Vector<float> row(3);
  EXPECT_TRUE(pitch.GetFrame(ready - 1, &row));
  PendingRead read(&pitch, ready);
  EXPECT_TRUE(read.Blocked());
  // One more sample pushes the full ring into the queue. The tracker then sees 16000 samples
  // instead of 14400, ten shifts more, which is enough for the waiting frame.
  PushWave(&pitch, wave, 16000, 16001);  // moves the tenth chunk
  EXPECT_EQ(read.Result(), 1);
  testing::internal::CaptureStderr();
  pitch.InputFinished();
  testing::internal::GetCapturedStderr();
}

// The host's thread pushes audio in pieces of any size while the decoding
// thread reads; the rows equal those of the whole-signal computation with
// the same 1600-sample chunks.
TEST(PitchInputTest, HostAndDecoderThreadsGiveTheWholeSignalFeatures) {
  kaldi::Vector<float> wave(48000);
  const kaldi::Vector<float> low = Voice(24000, 130.0);
  const kaldi::Vector<float> high = Voice(24000, 190.0);
  wave.Range(0, 24000).CopyFromVec(low);
  wave.Range(24000, 24000).CopyFromVec(high);
  kaldi::PitchExtractionOptions pitch_opts;
  kaldi::ProcessPitchOptions process_opts;
  PitchInput pitch(pitch_opts, process_opts);

  testing::internal::CaptureStderr();
  std::thread host([&] {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> piece(1, 5000);
    for (int pos = 0; pos < wave.Dim();) {
      const int n = std::min(piece(gen), wave.Dim() - pos);
      PushWave(&pitch, wave, pos, pos + n);
      pos += n;
    }
    pitch.InputFinished();
  });
  kaldi::Vector<float> row(3);
  int frames = 0;
  while (pitch.Read(&row)) ++frames;
  host.join();
  testing::internal::GetCapturedStderr();

  // Ten frames of 160 samples match the chunks that PitchInput queues. The rows are compared below
  // for exact equality, so both computations have to cut the signal at the same places.
  pitch_opts.frames_per_chunk = 10;  // 1600 samples
  kaldi::Matrix<float> expected;
  kaldi::ComputeAndProcessKaldiPitch(pitch_opts, process_opts, wave, &expected);
  // Has to hold before the loop, which uses the frame index as a row of `expected`. For 48000
  // samples the count is 1 + 47600 / 160 = 298.
  ASSERT_EQ(frames, expected.NumRows());
  EXPECT_EQ(frames, 298);
  EXPECT_EQ(pitch.NumFramesReady(), 298);
  for (int t = 0; t < frames; ++t) {
    ASSERT_TRUE(pitch.GetFrame(t, &row));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(row(c), expected(t, c)) << t;
  }
}

TEST(PitchInputTest, LastFrameAndFramesPastTheEnd) {
  PitchInput pitch(kaldi::PitchExtractionOptions{},
                   kaldi::ProcessPitchOptions{});
  const kaldi::Vector<float> wave = Voice(16000, 160.0);
  PushWave(&pitch, wave, 0, 16000);
  testing::internal::CaptureStderr();
  pitch.InputFinished();
  testing::internal::GetCapturedStderr();
  kaldi::Vector<float> row(3);
  // 16000 samples give 1 + 15600 / 160 = 98 frames, so the last index is 97, and IsLastFrame is
  // false for the index before it and for the one after.
  const int T = 98;
  EXPECT_TRUE(pitch.GetFrame(T - 1, &row));
  EXPECT_TRUE(pitch.IsLastFrame(T - 1));
  EXPECT_FALSE(pitch.IsLastFrame(T - 2));
  EXPECT_FALSE(pitch.IsLastFrame(T));
  // One, two and many frames past the end: false, without spinning.
  for (int frame : {T, T + 1, T + 2, T + 1000}) {
    EXPECT_FALSE(pitch.GetFrame(frame, &row)) << frame;
  }
  EXPECT_FALSE(pitch.GetFrame(-1, &row));
}

TEST(PitchInputTest, ReadAdvancesOnlyPastTheFramesRead) {
  PitchInput pitch(kaldi::PitchExtractionOptions{},
                   kaldi::ProcessPitchOptions{});
  const kaldi::Vector<float> wave = Voice(16000, 160.0);
  PushWave(&pitch, wave, 0, 16000);
  testing::internal::CaptureStderr();
  pitch.InputFinished();
  testing::internal::GetCapturedStderr();
  kaldi::Vector<float> row(3), read(3);
  ASSERT_TRUE(pitch.GetFrame(5, &row));
  ASSERT_TRUE(pitch.GetFrame(2, &row));  // a re-read leaves the cursor
  // The highest frame read so far is 5, so Read must give frame 6, which is then fetched by index
  // to compare.
  ASSERT_TRUE(pitch.Read(&read));
  ASSERT_TRUE(pitch.GetFrame(6, &row));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(read(c), row(c));
}

TEST(PitchInputTest, TerminateReleasesAWaitingReader) {
  PitchInput pitch(kaldi::PitchExtractionOptions{},
                   kaldi::ProcessPitchOptions{});
  // 3300 samples queue two chunks and leave 100 in the ring. They make only 19 frames, so a read
  // of frame 50 has to wait.
  PushWave(&pitch, Voice(3300, 150.0), 0, 3300);
  PendingRead read(&pitch, 50);
  EXPECT_TRUE(read.Blocked());
  pitch.Terminate();
  EXPECT_EQ(read.Result(), 0);
  EXPECT_TRUE(pitch.IsLastFrame(0));
  kaldi::Vector<float> row(3);
  EXPECT_FALSE(pitch.GetFrame(0, &row));
  EXPECT_EQ(pitch.NumDroppedChunks(), 0);
}

// One-sample chunks fill the queue of 1000 quickly.
kaldi::PitchExtractionOptions TinyChunks() {
  kaldi::PitchExtractionOptions opts;
  opts.pitch_chunk_size = 1;
  return opts;
}

TEST(PitchInputTest, AFullQueueDropsAChunkCountsItAndEndsTheStream) {
  PitchInput pitch(TinyChunks(), kaldi::ProcessPitchOptions{}, kTestPushWaitMs);
  // With chunks of one sample, the first 1000 samples go to the queue and the last stays in the
  // ring. The next sample has to move that one into a full queue, which is where the wait happens.
  pitch.AcceptWaveform(kaldi::Vector<float>(PitchInput::kBufferSize + 1));
  ASSERT_EQ(PitchInputPeer::QueuedChunks(pitch), 1000u);
  ASSERT_EQ(pitch.NumFramesReady(), 4);  // 1001 samples
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  pitch.AcceptWaveform(kaldi::Vector<float>(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, std::chrono::milliseconds(kTestPushWaitMs));
  EXPECT_NE(log.find("Pitch Input::AcceptWaveform wait timeout with 3s, "
                     "Buffer size : 1000"),
            std::string::npos)
      << log;
  EXPECT_EQ(pitch.NumDroppedChunks(), 1);
  // The dropped sample is not counted, and the stream has ended so that no
  // later row is computed from shifted audio.
  EXPECT_EQ(pitch.NumFramesReady(), 4);
  EXPECT_TRUE(pitch.IsLastFrame(0));
  kaldi::Vector<float> row(3);
  // Frame 0 is refused although its samples were queued before the drop: unlike FramerInput, which
  // still delivers what it had queued, this stream gives no more rows.
  EXPECT_FALSE(pitch.GetFrame(0, &row));
  // Later audio is refused without a wait for room: no second drop, and
  // nothing counted.
  pitch.AcceptWaveform(kaldi::Vector<float>(5));
  EXPECT_EQ(pitch.NumDroppedChunks(), 1);
  EXPECT_EQ(pitch.NumFramesReady(), 4);
}

TEST(PitchInputTest, TerminateReleasesAWaitingProducerWithoutADrop) {
  PitchInput pitch(TinyChunks(), kaldi::ProcessPitchOptions{});
  pitch.AcceptWaveform(kaldi::Vector<float>(PitchInput::kBufferSize + 1));
  std::atomic<bool> returned{false};
  std::thread host([&] {
    // Blocks while moving the sample in the ring into the full queue. With nobody reading and the
    // default wait in force, Terminate is what lets it return.
    pitch.AcceptWaveform(kaldi::Vector<float>(1));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  pitch.Terminate();
  host.join();
  EXPECT_EQ(pitch.NumDroppedChunks(), 0);
}

TEST(PitchInputTest, InputFinishedWaitsForRoomWithoutADeadline) {
  PitchInput pitch(TinyChunks(), kaldi::ProcessPitchOptions{});
  pitch.AcceptWaveform(kaldi::Vector<float>(PitchInput::kBufferSize + 1));
  std::atomic<bool> returned{false};
  testing::internal::CaptureStderr();
  std::thread host([&] {
    // The last sample is still in the ring and needs a place in the full queue before the end can
    // be announced.
    pitch.InputFinished();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  // Reading frame 0 takes chunks and makes room for the last one.
  kaldi::Vector<float> row(3);
  // The two threads need each other here. 1001 samples make 4 frames, too few for the right
  // context of frame 0, so this read drains the queue, InputFinished then finds room for the last
  // chunk, and only the end of the input lets the frame out.
  EXPECT_TRUE(pitch.GetFrame(0, &row));
  host.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pitch.NumDroppedChunks(), 0);
  EXPECT_EQ(pitch.NumFramesReady(), 4);
}

TEST(PitchInputDeathTest, ChunkSizeBelowOneIsFatal) {
  kaldi::PitchExtractionOptions opts;
  opts.pitch_chunk_size = 0;
  // The constructor itself has to refuse the size, since no audio is pushed.
  EXPECT_EXIT(PitchInput(opts, kaldi::ProcessPitchOptions{}),
              testing::ExitedWithCode(1), "pitch-chunk-size");
}

}  // namespace
}  // namespace zelvar
