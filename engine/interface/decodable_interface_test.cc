/*
 * Pins down two things: what a decodable gets from the interface when it overrides nothing
 * optional, and how the scripted decodable used by other tests behaves. The first part calls the
 * defaults through a minimal subclass. The second drives the scripted one with a decoder's loop,
 * ends it from another thread and breaks its calling rules on purpose, checking the recorded
 * frames and the failure messages.
 */
#include "engine/interface/decodable_interface.h"

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "engine/interface/scripted_decodable_for_test.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace {

using zelvar::test_support::ScriptedDecodable;

// Overrides only what the interface leaves pure.
class MinimalDecodable : public DecodableInterface {
 public:
  float LogLikelihood(int frame, int index) override { return 0.0f; }
  using DecodableInterface::LogLikelihood;
  bool IsLastFrame(int frame) override { return true; }
  int NumIndices() const override { return 0; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }
};

TEST(DecodableInterfaceTest, DefaultsLeaveTheirArgumentsAlone) {
  MinimalDecodable decodable;
  // Calls go through the base type, as a decoder's would, so virtual dispatch has to land on the
  // interface's own defaults.
  DecodableInterface& base = decodable;

  Vector<float> out(3);
  out(0) = 1.5f;
  out(1) = -2.0f;
  out(2) = 7.0f;
  base.LogLikelihood(0, &out);
  ASSERT_EQ(out.Dim(), 3);
  EXPECT_EQ(out(0), 1.5f);
  EXPECT_EQ(out(1), -2.0f);
  EXPECT_EQ(out(2), 7.0f);

  EXPECT_EQ(base.NumFramesReady(), 0);
  base.UpdateBatchSize(64);

  // A filled set shows that the default neither clears nor extends what it is given.
  int shared = 0;
  std::set<void*> cache = {&shared};
  base.SetMatrixCacheData(&cache);
  EXPECT_EQ(cache, std::set<void*>{&shared});
}

TEST(DecodableInterfaceTest, GetPosteriorRaisesTheToolkitError) {
  MinimalDecodable decodable;
  Vector<float> out(2);
  out(0) = 3.0f;
  try {
    decodable.GetPosterior(0, &out);
    FAIL() << "GetPosterior returned";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("ERROR ("), 0u) << text;
    EXPECT_NE(text.find("GetPosterior():"), std::string::npos) << text;
    // The message must end the text exactly, so a trailing newline or stack trace would fail here.
    // The size check comes first because the subtraction below would wrap around on a shorter
    // text.
    const std::string expected = ") GetPosterior function is not implemented.";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
  }
  EXPECT_EQ(out(0), 3.0f);
}

// Every score tells its own position: frame 2, column 1 holds 21. A wrong row or column therefore
// shows up in the value.
Matrix<float> Scores(int num_frames, int num_indices) {
  Matrix<float> scores(num_frames, num_indices);
  for (int t = 0; t < num_frames; ++t)
    for (int i = 0; i < num_indices; ++i) scores(t, i) = 10.0f * t + i;
  return scores;
}

// A decoder's loop: while IsLastFrame(t - 1) is false, score frame t.
std::vector<float> DecodeAll(DecodableInterface* decodable) {
  std::vector<float> best;
  for (int t = 0; !decodable->IsLastFrame(t - 1); ++t) {
    // Index 1 seeds the maximum and the loop runs up to NumIndices() inclusive, so this helper
    // fits decodables indexed by transition id, not those that count from 0.
    float max = decodable->LogLikelihood(t, 1);
    for (int i = 2; i <= decodable->NumIndices(); ++i)
      max = std::max(max, decodable->LogLikelihood(t, i));
    best.push_back(max);
  }
  return best;
}

TEST(ScriptedDecodableTest, DecoderLoopScoresEveryFrameOnce) {
  struct Case {
    int num_frames;
    std::vector<float> best;  // the highest score per frame, by hand
  };
  const Case cases[] = {
      {0, {}},
      {1, {2.0f}},
      {3, {2.0f, 12.0f, 22.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_frames);
    // Transition ids 1..3 over columns 0..2.
    ScriptedDecodable decodable(Scores(c.num_frames, 3), 1);
    EXPECT_EQ(DecodeAll(&decodable), c.best);
    std::vector<int> frames;
    for (int t = 0; t < c.num_frames; ++t) frames.push_back(t);
    // Three indices are read per frame, yet each frame is listed once, since only the first score
    // of a frame is recorded.
    EXPECT_EQ(decodable.FramesScored(), frames);
    EXPECT_EQ(decodable.NumFramesReady(), 0);
  }
}

TEST(ScriptedDecodableTest, EmptyInputIsOverBeforeTheFirstFrame) {
  ScriptedDecodable decodable(Matrix<float>(), 0);
  EXPECT_TRUE(decodable.IsLastFrame(-1));
  EXPECT_TRUE(decodable.FramesScored().empty());
}

TEST(ScriptedDecodableTest, TerminateFromAnotherThreadEndsTheUtterance) {
  ScriptedDecodable decodable(Scores(5, 2), 0);
  ASSERT_FALSE(decodable.IsLastFrame(-1));
  EXPECT_EQ(decodable.LogLikelihood(0, 1), 1.0f);
  // Releases frame 1, which is what keeps it readable after Terminate() below.
  ASSERT_FALSE(decodable.IsLastFrame(0));

  std::thread([&decodable] { decodable.Terminate(); }).join();

  // With five rows this would answer false, as 1 + 1 is below 5; only the termination makes it
  // true.
  EXPECT_TRUE(decodable.IsLastFrame(1));
  // Frame 1 was released before Terminate and stays readable.
  EXPECT_EQ(decodable.LogLikelihood(1, 0), 10.0f);
  EXPECT_EQ(decodable.FramesScored(), (std::vector<int>{0, 1}));
}

TEST(ScriptedDecodableTest, ContractBreachesFailTheTest) {
  struct Case {
    const char* name;
    void (*run)(ScriptedDecodable*);
    const char* message;
  };
  const Case cases[] = {
      {"frame not released", [](ScriptedDecodable* d) { d->LogLikelihood(0, 0); },
       "frame 0 scored before IsLastFrame(-1) answered false"},
      {"frame skipped",
       [](ScriptedDecodable* d) {
         d->IsLastFrame(-1);
         d->LogLikelihood(0, 0);
         d->IsLastFrame(0);
         // Frame 2 has to be released first, otherwise the readiness check would fire instead of
         // the one for skipped frames.
         d->IsLastFrame(1);
         d->LogLikelihood(2, 0);
       },
       "frame 2 scored after frame 0"},
      {"frame revisited",
       [](ScriptedDecodable* d) {
         d->IsLastFrame(-1);
         d->LogLikelihood(0, 0);
         d->IsLastFrame(0);
         d->LogLikelihood(1, 0);
         d->LogLikelihood(0, 0);
       },
       "frame 0 scored after frame 1"},
      {"index out of range",
       [](ScriptedDecodable* d) {
         d->IsLastFrame(-1);
         d->LogLikelihood(0, 2);
       },
       "index 2 outside [0, 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDecodable decodable(Scores(4, 2), 0);
    // The macro expects exactly one failure, so each case makes its single breach in its last
    // call.
    EXPECT_NONFATAL_FAILURE(c.run(&decodable), c.message);
  }
}

}  // namespace
}  // namespace kaldi
