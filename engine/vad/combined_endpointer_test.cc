/*
 * Checks how a combination folds its members' answers, using scripted fakes that also record what
 * they were asked and told. A table of member lists covers the queries at frame 50, and separate
 * tests cover early stopping, forwarding of settings and the fatal call. The tests keep their own
 * shared pointers to the fakes, so they can read the records after the combination has used them.
 */
#include "engine/vad/combined_endpointer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/vad/fake_endpointer_for_test.h"
#include "engine/vad/segmenter.h"

namespace zelvar {
namespace {

using Fakes = std::vector<std::shared_ptr<FakeEndpointer>>;

// The iterator pair selects the vector's range constructor, which converts each pointer to the
// interface type. The result shares the fakes with the caller rather than copying them.
std::vector<std::shared_ptr<EndpointerInterface>> Members(const Fakes& fakes) {
  return {fakes.begin(), fakes.end()};
}

// The shared fake with fixed answers: an endpoint and a short pause at
// every frame or at none, one frame index for every frame.
std::shared_ptr<FakeEndpointer> Fake(const char* name, bool endpoint,
                                     float probability, bool short_pause,
                                     int frame_index) {
  // The fake answers true when the frame is at or above its limit, so kAlways, a large negative
  // number, holds at frame 50 and kNever does not.
  auto fake = std::make_shared<FakeEndpointer>(
      endpoint ? FakeEndpointer::kAlways : FakeEndpointer::kNever,
      short_pause ? FakeEndpointer::kAlways : FakeEndpointer::kNever);
  fake->name = name;
  fake->probability = probability;
  // With this set, the fake ignores the frame it is given and returns frame_index, which lets a
  // case use an answer such as -1.
  fake->fixed_frame_index = true;
  fake->frame_index = frame_index;
  return fake;
}

TEST(CombinedEndpointerTest, Answers) {
  const struct {
    const char* what;
    Fakes members;
    bool endpoint;
    float probability;
    bool short_pause;
    int frame_index;  // of frame 50
  } cases[] = {
      {"empty list", {}, false, 0.0f, false, 50},
      {"endpoint seen only by the decoder rules is not reported",
       {Fake("KaldiEndpointer", true, 0.3f, false, 50),
        Fake("VadEndpointer", false, 1.4f, false, 57)},
       false, 1.4f, false, 57},
      {"endpoint seen by the filter stream is reported",
       {Fake("KaldiEndpointer", false, 0.0f, false, 50),
        Fake("VadEndpointer", true, 0.2f, false, -1)},
       true, 0.2f, false, 50},
      {"short pause seen only by the decoder rules is reported",
       {Fake("KaldiEndpointer", false, 0.0f, true, 50),
        Fake("VadEndpointer", false, 0.0f, false, 60)},
       false, 0.0f, true, 60},
      {"decoder rules alone never end the utterance",
       {Fake("KaldiEndpointer", true, 0.7f, true, 50)}, false, 0.7f, true, 50},
      {"a nested combination is not asked for endpoints",
       {Fake("CombinedEndpointer", true, 0.0f, false, 40)}, false, 0.0f,
       false, 50},
      {"negative probabilities leave 0",
       {Fake("VadEndpointer", false, -2.0f, false, 10)}, false, 0.0f, false,
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CombinedEndpointer combined(Members(c.members));
    EXPECT_EQ(combined.EndpointDetected(50), c.endpoint);
    // Exact comparison of floats works here because the maximum is one of the inputs or 0,
    // unchanged. Answers of 0.3 and 1.4 give 1.4, which also shows that nothing is capped at 1.
    EXPECT_EQ(combined.EndpointProbability(50), c.probability);
    EXPECT_EQ(combined.ShortPauseDetected(50), c.short_pause);
    EXPECT_EQ(combined.GetFrameIndex(50), c.frame_index);
    EXPECT_EQ(combined.GetClassName(), "CombinedEndpointer");
    // The fakes record the frames passed to EndpointDetected alone, so an empty record proves that
    // the name filter skipped the member, not merely that its answer was ignored.
    for (const auto& m : c.members) {
      if (m->GetClassName() != "VadEndpointer") {
        EXPECT_TRUE(m->asked.empty());
      }
    }
  }
}

TEST(CombinedEndpointerTest, StopsAtTheFirstVadEndpoint) {
  const Fakes fakes = {Fake("VadEndpointer", true, 0.0f, false, 0),
                       Fake("VadEndpointer", true, 0.0f, false, 0)};
  CombinedEndpointer combined(Members(fakes));
  EXPECT_TRUE(combined.EndpointDetected(3));
  // Both fakes would report an endpoint, so only the records show that the search ended at the
  // first one.
  EXPECT_EQ(fakes[0]->asked, std::vector<int>({3}));
  EXPECT_TRUE(fakes[1]->asked.empty());
}

TEST(CombinedEndpointerTest, SettersReachEveryMemberAndEmptyPointersAreLeftOut) {
  const Fakes fakes = {Fake("KaldiEndpointer", false, 0.0f, false, 0),
                       Fake("VadEndpointer", false, 0.0f, false, 0)};
  std::vector<std::shared_ptr<EndpointerInterface>> members = Members(fakes);
  // The empty pointer sits between the two fakes, so the second receives its calls only if
  // construction skips the gap and carries on.
  members.insert(members.begin() + 1, nullptr);
  CombinedEndpointer combined(members);
  SegmenterConfig config;
  config.end_silence_threshold = 77;
  combined.DisableSilenceDetection();
  combined.SetSegmenterConfig(config);
  combined.SetDynamicSilenceThreshold(33);
  combined.SetContinuousDecoding();
  combined.ResetEndpointStatus();
  for (const auto& f : fakes) {
    // The records keep call order and values, so this checks that each setter arrives once, in
    // sequence, with 77 and 33 unchanged.
    EXPECT_EQ(f->calls,
              std::vector<std::string>({"disable", "segmenter:77", "threshold:33",
                                        "continuous", "reset"}));
  }
}

TEST(CombinedEndpointerDeathTest, EndOfSpeechFrameEndsTheProcess) {
  CombinedEndpointer combined({});
  // The statement runs in a child process, which must exit with code 1 and print the message to
  // stderr. The parentheses are escaped because the text is a regular expression.
  EXPECT_EXIT(combined.GetEndOfSpeechFrame(), testing::ExitedWithCode(1),
              "Combined Endpointer doesn't support GetEndOfSpeechFrame\\(\\)");
}

}  // namespace
}  // namespace zelvar
