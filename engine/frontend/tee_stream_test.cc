/*
 * Runs tees and their dispatcher over a scripted source whose frame t holds the value t in each
 * component, so the value read back tells which frame was served. The source records the requests
 * it gets, and the pull tests compare that record with 0, 1, 2 and so on. Other tests check the
 * log text on stderr, the moves of the read cursor, what the first tee forwards, and the two cases
 * that end the process.
 */
#include "engine/frontend/tee_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/flags_lite.h"
#include "engine/frontend/queue_source_for_test.h"

DECLARE_int32(tee_stream_cache_size);

namespace zelvar {
namespace {

using test_support::QueueSource;

constexpr int kDim = 3;

// The source is declared ahead of the dispatcher because members are initialised in declaration
// order and the dispatcher's initialiser uses it. The chain keeps its own pointer to the source so
// that a test can ask for its counters afterwards.
struct Chain {
  explicit Chain(int num_frames)
      : source(std::make_shared<QueueSource>(
            kDim, QueueSource::Ramp(num_frames, kDim))),
        dispatcher(std::make_shared<TeeStreamDispatcher>(source)) {}
  std::shared_ptr<FeatureInterface> NewTee() {
    return dispatcher->GetNewTeeStream(dispatcher);
  }
  std::shared_ptr<QueueSource> source;
  std::shared_ptr<TeeStreamDispatcher> dispatcher;
};

// Reads frame t through `tee` and checks that it is the source's frame t.
void ExpectFrame(FeatureInterface* tee, int t) {
  kaldi::Vector<float> out(kDim);
  ASSERT_TRUE(tee->GetFrame(t, &out)) << "frame " << t;
  for (int i = 0; i < kDim; ++i) EXPECT_EQ(out(i), static_cast<float>(t));
}

// Every source frame up to `last` was asked for exactly once, in order.
void ExpectEachFramePulledOnce(QueueSource& source, int last) {
  const std::vector<int> requests = source.Requests();
  // This check is fatal so that the loop below cannot index past the recorded requests; last = 49
  // needs exactly 50 of them.
  ASSERT_EQ(requests.size(), static_cast<size_t>(last + 1));
  for (int t = 0; t <= last; ++t) EXPECT_EQ(requests[t], t);
}

template <typename F>
std::string StderrOf(F body) {
  // GoogleTest allows one stderr capture at a time, so the body must not start another.
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

TEST(TeeStreamTest, LockStepReadersPullEachSourceFrameOnce) {
  Chain chain(50);
  auto a = chain.NewTee();
  auto b = chain.NewTee();
  kaldi::Vector<float> out(kDim);
  for (int t = 0; t < 50; ++t) {
    ASSERT_TRUE(a->Read(&out));
    EXPECT_EQ(out(0), t);
    ASSERT_TRUE(b->Read(&out));
    EXPECT_EQ(out(0), t);
  }
  ExpectEachFramePulledOnce(*chain.source, 49);
}

TEST(TeeStreamTest, InterleavedReadersInAnyOrderPullEachFrameOnce) {
  // A fixed seed repeats the same walk on each run with a given C library.
  srand(7);
  Chain chain(400);
  std::vector<std::shared_ptr<FeatureInterface>> tees = {
      chain.NewTee(), chain.NewTee(), chain.NewTee()};
  std::vector<int> next(3, 0);
  int newest = -1;
  // Random readers, each moving forward by random steps and re-reading
  // recent frames, never falling out of the cache.
  while (next[0] < 400 || next[1] < 400 || next[2] < 400) {
    const int r = rand() % 3;
    if (next[r] >= 400) continue;
    const int step = rand() % 4;
    // The clamp makes each reader end on frame 399, which sets its next to 400 and lets the loop
    // finish.
    const int t = std::min(399, next[r] + step);
    // With a cache of 200 and newest = 299 the oldest frame held is 100, so a reader about to ask
    // for 99 is set to 100 and draws a new step on a later turn.
    if (t < newest - FLAGS_tee_stream_cache_size + 1) {
      next[r] = newest - FLAGS_tee_stream_cache_size + 1;
      continue;
    }
    ExpectFrame(tees[r].get(), t);
    next[r] = t + 1;
    newest = std::max(newest, t);
    const int back = t - rand() % 20;
    // A step back of up to 19 frames can land before frame 0 or outside the cache; the second test
    // is the same bound as above, so with newest = 299 it admits 100 and later.
    if (back >= 0 && back > newest - FLAGS_tee_stream_cache_size) {
      ExpectFrame(tees[r].get(), back);
    }
  }
  ExpectEachFramePulledOnce(*chain.source, 399);
}

TEST(TeeStreamTest, RequestAheadPullsEveryFrameUpToIt) {
  Chain chain(20);
  auto tee = chain.NewTee();
  ExpectFrame(tee.get(), 10);
  ExpectEachFramePulledOnce(*chain.source, 10);
}

TEST(TeeStreamTest, ReaderFallenOutOfTheCacheGetsFalseAndItsCursorMoves) {
  // The text expected below depends on this size: after 250 frames are pulled, 250 - 200 = 50 is
  // the oldest one held.
  ASSERT_EQ(FLAGS_tee_stream_cache_size, 200);
  Chain chain(300);
  auto a = chain.NewTee();
  auto b = chain.NewTee();
  kaldi::Vector<float> out(kDim);
  for (int t = 0; t < 250; ++t) ASSERT_TRUE(a->Read(&out));
  // No source frame holds -1, so finding it afterwards shows that the failed read wrote nothing.
  out.Set(-1.0f);
  bool ok = true;
  std::string log = StderrOf([&] { ok = b->Read(&out); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("this frame has been deleted ,get frame: 0, current "
                     "frames in cache is from 50 to 249"),
            std::string::npos)
      << log;
  EXPECT_EQ(out(0), -1.0f);  // untouched
  // The first failure moved the cursor from 0 to 1, so this read asks for frame 1 and fails as
  // well.
  log = StderrOf([&] { ok = b->Read(&out); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("get frame: 1,"), std::string::npos) << log;
  // The oldest frame still held is read without pulling the source again.
  ExpectFrame(b.get(), 50);
  ExpectEachFramePulledOnce(*chain.source, 249);
}

// The end of the stream is a normal end: no warning, a line at verbosity 2.
TEST(TeeStreamTest, EveryRequestPastTheEndFailsAndIsLoggedOnlyWhenVerbose) {
  Chain chain(5);
  auto tee = chain.NewTee();
  kaldi::Vector<float> out(kDim);
  for (int t = 0; t < 5; ++t) ASSERT_TRUE(tee->Read(&out));
  // The verbosity flag is global. The checks inside the loop are EXPECTs, which do not return, so
  // the line that restores it is reached even when one fails.
  const int32_t saved_v = FLAGS_v;
  for (int v : {0, 2}) {
    FLAGS_v = v;
    bool ok = true;
    const std::string log = StderrOf([&] { ok = tee->Read(&out); });
    EXPECT_FALSE(ok);
    if (v == 0) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(log.rfind("I", 0), 0u) << log;  // an INFO line
      EXPECT_NE(log.find("] no feature left.\n"), std::string::npos) << log;
    }
  }
  FLAGS_v = saved_v;
  // Each failed request asks the source again for the frame after the
  // newest one held.
  EXPECT_EQ(chain.source->RequestCount(5), 2);
  // The second failed read wants frame 6, but the dispatcher pulls in order and stops when 5 fails
  // again, so the source is not asked for 6.
  EXPECT_EQ(chain.source->RequestCount(6), 0);
}

TEST(TeeStreamTest, OnlyTheFirstTeeForwardsAudioAndEndOfInput) {
  Chain chain(1);
  auto tee0 = chain.NewTee();
  auto tee1 = chain.NewTee();
  auto tee2 = chain.NewTee();
  const kaldi::Vector<float> wave(160);
  // The later tees go first, while the counters are still zero, so a call they let through would
  // show up below.
  for (auto* tee : {tee1.get(), tee2.get()}) {
    tee->AcceptWaveform(wave);
    const short shorts[4] = {1, 2, 3, 4};
    // The tee does not override this method, so the call checks that the inherited route for short
    // samples is dropped too.
    tee->AcceptWaveformInShorts(shorts, 4);
    tee->InputFinished();
    tee->Terminate();
  }
  EXPECT_EQ(chain.source->WaveformCalls(), 0);
  EXPECT_EQ(chain.source->InputFinishedCalls(), 0);
  EXPECT_EQ(chain.source->TerminateCalls(), 0);
  tee0->AcceptWaveform(wave);
  tee0->InputFinished();
  tee0->Terminate();
  EXPECT_EQ(chain.source->WaveformCalls(), 1);
  EXPECT_EQ(chain.source->SamplesAccepted(), 160);
  EXPECT_EQ(chain.source->InputFinishedCalls(), 1);
  EXPECT_EQ(chain.source->TerminateCalls(), 1);
}

TEST(TeeStreamTest, ReadinessQuestionsAreTheSources) {
  Chain chain(4);
  auto tee = chain.NewTee();
  EXPECT_EQ(tee->Dim(), kDim);
  EXPECT_EQ(chain.dispatcher->Dim(), kDim);
  EXPECT_EQ(tee->NumFramesReady(), 4);
  EXPECT_FALSE(tee->IsLastFrame(2));
  EXPECT_TRUE(tee->IsLastFrame(3));
  EXPECT_FLOAT_EQ(tee->FrameShiftInSeconds(), 0.01f);
  EXPECT_FLOAT_EQ(tee->GetLatency(3), 3.5f);
}

TEST(TeeStreamTest, GetFramePastTheCursorMovesItByOne) {
  Chain chain(10);
  auto tee = chain.NewTee();
  ExpectFrame(tee.get(), 5);
  kaldi::Vector<float> out(kDim);
  // The cursor was at 0 and GetFrame(5) moved it to 1, not to 6, so this read returns frame 1.
  ASSERT_TRUE(tee->Read(&out));
  EXPECT_EQ(out(0), 1.0f);
}

TEST(TeeStreamDeathTest, ReadOnTheDispatcherIsFatal) {
  Chain chain(3);
  kaldi::Vector<float> out(kDim);
  EXPECT_EXIT(chain.dispatcher->Read(&out), testing::ExitedWithCode(1),
              "Not supported in TeeStreamDispatcher");
}

TEST(TeeStreamDeathTest, CacheSizeZeroIsFatal) {
  auto source =
      std::make_shared<QueueSource>(kDim, QueueSource::Ramp(1, kDim));
  // The statement runs in a child process, so the zero put in the flag does not reach the other
  // tests.
  EXPECT_EXIT(
      {
        FLAGS_tee_stream_cache_size = 0;
        TeeStreamDispatcher dispatcher(source);
      },
      testing::ExitedWithCode(1), "circular buffer size 0");
}

}  // namespace
}  // namespace zelvar
