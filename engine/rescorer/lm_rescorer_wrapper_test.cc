/*
 * Exercises LMRescorerWrapper against a ProgrammedRescorer that gives a fixed base score and
 * counts its calls, so a test can tell an answer the wrapper served itself from one it fetched
 * below. The first tests drive GetLmScore through the score cache, its clearing and the histories
 * that bypass it; later ones set and drop the contexts and check ownership at destruction. The
 * look-ahead tests call BuildAutomaton first and then feed words to LookAheadScore, whose position
 * lives in a state variable held by the caller.
 */
#include "engine/rescorer/lm_rescorer_wrapper.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rescorer/lm_rescorer_for_test.h"

namespace zelvar {
// A namespace of its own: the directory's tests are compiled together, and
// other tests name their one-letter labels alike.
namespace wrapper_test {
namespace {

// Separator before, between and after the phrases of a context vector. Phrases are written last
// word first: {S, c, b, a, S} holds the one phrase a b c.
constexpr uint16_t S = 0xfffc;
constexpr uint16_t a = 1, b = 2, c = 3, x = 9;
// Histories list the newest word first, so H4({b, a}) with the word c asks for c after a, b. The
// type also decides caching: scores for the four-word one are cached, those for the eight-word one
// are not.
typedef RescoringHistoryT<4> H4;
typedef RescoringHistoryT<8> H8;

std::unique_ptr<std::vector<uint16_t>> Phrase(std::vector<uint16_t> words) {
  return std::make_unique<std::vector<uint16_t>>(std::move(words));
}

TEST(LMRescorerWrapperTest, RepeatedQueryIsServedFromTheCache) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  wrapper.SetContext(nullptr, Phrase({S, c, b, a, S}));
  int32_t m = 0;
  const float first = wrapper.GetLmScore(H4({b, a}), c, &m);
  // The match runs over c, b, a and the separator, hence length 4, and the score is 0.8 * 3 - 2 =
  // 0.4.
  EXPECT_NEAR(first, 0.4f, 1e-6);
  EXPECT_EQ(m, 4);
  EXPECT_EQ(rescorer.calls, 1);
  EXPECT_NE(rescorer.last_state_cache, nullptr);

  // Overwritten so that the 4 below can only come from the cache, which has to keep the match
  // length beside the score.
  m = 0;
  EXPECT_EQ(wrapper.GetLmScore(H4({b, a}), c, &m), first);
  EXPECT_EQ(m, 4);
  EXPECT_EQ(rescorer.calls, 1);
  // Another history is another key.
  wrapper.GetLmScore(H4({b, x}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 2);
}

TEST(LMRescorerWrapperTest, ClearingTheCachesReachesTheRescorerAgain) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  ASSERT_EQ(rescorer.delegates.size(), 1u);
  wrapper.GetLmScore(H4({a}), c, nullptr);
  wrapper.GetLmScore(H4({a}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 1);
  // As the rescorer does when its models change.
  rescorer.delegates[0]->OnCacheClear();
  wrapper.GetLmScore(H4({a}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 2);
  wrapper.Reset();
  wrapper.GetLmScore(H4({a}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 3);
}

// With one cache entry every new key displaces the last: a key is served
// only while it is the one held, whatever else shares its slot.
TEST(LMRescorerWrapperTest, AnEvictedKeyIsAskedAgain) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 1);
  wrapper.GetLmScore(H4({a, b}), c, nullptr);
  wrapper.GetLmScore(H4({a, b}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 1);
  wrapper.GetLmScore(H4({a, x}), c, nullptr);  // same last word
  EXPECT_EQ(rescorer.calls, 2);
  // The query for {a, x} has taken the single entry, so the first key counts as new again.
  wrapper.GetLmScore(H4({a, b}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 3);
  wrapper.GetLmScore(H4({a, b}), x, nullptr);  // another word
  EXPECT_EQ(rescorer.calls, 4);
}

TEST(LMRescorerWrapperTest, ScoresOfAnotherModelSetAreNotServed) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  rescorer.key = 1;
  wrapper.GetLmScore(H4({a}), c, nullptr);
  rescorer.key = 6;
  wrapper.GetLmScore(H4({a}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 2);
  // Scores of both keys are held side by side: going back to key 1 finds its old score, and the
  // count stays at 2.
  rescorer.key = 1;
  wrapper.GetLmScore(H4({a}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 2);
}

TEST(LMRescorerWrapperTest, WordZeroAndBlockedHistoriesNeverReachTheRescorer) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  wrapper.SetContext(nullptr, Phrase({S, c, S}));
  // A value no match length takes; it must survive, since these early answers leave the match
  // length alone.
  int32_t m = -7;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(wrapper.GetLmScore(H4({b, a}), 0, &m), 0.0f);
    // 0xfffd as the newest word blocks the history, for words inside and outside the context alike
    // and for both history lengths.
    EXPECT_EQ(wrapper.GetLmScore(H4({0xfffd, a}), c, &m), 2147483648.0f);
    EXPECT_EQ(wrapper.GetLmScore(H4({0xfffd}), 17, &m), 2147483648.0f);
    EXPECT_EQ(wrapper.GetLmScore(H8({0xfffd}), c, &m), 2147483648.0f);
    EXPECT_EQ(wrapper.GetLmScore(H8(), 0, &m), 0.0f);
  }
  EXPECT_EQ(m, -7);
  EXPECT_EQ(rescorer.calls, 0);
  // Nothing was cached for them: the first real query asks the rescorer.
  wrapper.GetLmScore(H4({0xfffd, a}).Shifted(c), c, nullptr);
  // The shift makes c the newest word, and 0xfffd further back no longer blocks.
  EXPECT_EQ(rescorer.calls, 1);
}

TEST(LMRescorerWrapperTest, WithoutCachesEveryCallAsksAndNoDelegateIsRegistered) {
  for (int size : {0, -3}) {
    ProgrammedRescorer rescorer(3.0f, {});
    {
      LMRescorerWrapper wrapper(&rescorer, false, size);
      wrapper.GetLmScore(H4({a}), c, nullptr);
      wrapper.GetLmScore(H4({a}), c, nullptr);
      EXPECT_EQ(rescorer.calls, 2);
      EXPECT_EQ(rescorer.last_state_cache, nullptr);
      wrapper.OnCacheClear();  // nothing to clear
    }
    // Only the destructor's release of the delegate.
    EXPECT_EQ(rescorer.delegates, std::vector<RescoringCacheDelegate*>{nullptr});
  }
}

TEST(LMRescorerWrapperTest, EightWordHistoriesAreNeverCached) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  wrapper.SetContext(nullptr, Phrase({S, c, b, a, S}));
  int32_t m = 0;
  EXPECT_NEAR(wrapper.GetLmScore(H8({b, a}), c, &m), 0.4f, 1e-6);
  EXPECT_EQ(m, 4);
  wrapper.GetLmScore(H8({b, a}), c, &m);
  EXPECT_EQ(rescorer.calls, 2);
  EXPECT_EQ(rescorer.last_state_cache, nullptr);
}

TEST(LMRescorerWrapperTest, ContextsAreSetAndDroppedPerUtterance) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  const std::vector<uint16_t> app = {S, c, b, S};
  wrapper.SetContext(&app, Phrase({S, c, x, S}));
  int32_t m = -7;
  // The query context matches c, x and the separator: 0.8 * 3 - 2.
  EXPECT_NEAR(wrapper.GetLmScore(H4({x}), c, &m), 0.4f, 1e-6);
  EXPECT_EQ(m, 3);
  // b is only in the app context: 0.9 * 3 + 0; the match length stays.
  m = -7;
  EXPECT_NEAR(wrapper.GetLmScore(H4({x}), b, &m), 2.7f, 1e-6);
  EXPECT_EQ(m, -7);
  // A new query vector replaces the old one.
  wrapper.SetContext(&app, Phrase({S, a, S}));
  m = -7;
  // a matches, but the x before it is not the phrase's start, so the length is 1 and the score 0.8
  // * 3 - 1 = 1.4.
  EXPECT_NEAR(wrapper.GetLmScore(H4({x}), a, &m), 1.4f, 1e-6);
  EXPECT_EQ(m, 1);

  wrapper.Reset();
  m = -7;
  // Both contexts are gone: c and b fall back to the base score 3, and the match length is not
  // written.
  EXPECT_EQ(wrapper.GetLmScore(H4({x}), c, &m), 3.0f);
  EXPECT_EQ(wrapper.GetLmScore(H4({x}), b, &m), 3.0f);
  EXPECT_EQ(m, -7);
}

TEST(LMRescorerWrapperTest, DestructionReleasesTheDelegateAndAnOwnedRescorer) {
  bool destroyed = false;
  auto* owned = new ProgrammedRescorer(3.0f, {});
  owned->destroyed = &destroyed;
  {
    LMRescorerWrapper wrapper(owned, true, 10);
    EXPECT_EQ(owned->delegates.size(), 1u);
  }
  EXPECT_TRUE(destroyed);

  ProgrammedRescorer borrowed(3.0f, {});
  bool borrowed_destroyed = false;
  borrowed.destroyed = &borrowed_destroyed;
  {
    LMRescorerWrapper wrapper(&borrowed, false, 10);
  }
  EXPECT_FALSE(borrowed_destroyed);
  ASSERT_EQ(borrowed.delegates.size(), 2u);
  EXPECT_NE(borrowed.delegates[0], nullptr);
  EXPECT_EQ(borrowed.delegates[1], nullptr);
  // The flag is declared after the rescorer and so dies before it; without this line the
  // rescorer's destructor would write through a dangling pointer.
  borrowed.destroyed = nullptr;
}


// ---- Phrase look-ahead ----

struct Step {
  // The word fed at this step; the state it meets is the one the step before left behind.
  int word;
  int depth;
  float score;
};

void ExpectSteps(const LMRescorerWrapper& wrapper, const std::vector<Step>& steps) {
  uint16_t state = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // No step expects -1, so a call that fails to write the depth is caught.
    int m = -1;
    EXPECT_EQ(wrapper.LookAheadScore(&state, steps[i].word, &m), steps[i].score) << i;
    EXPECT_EQ(m, steps[i].depth) << i;
  }
}

TEST(LMRescorerWrapperTest, LookAheadFollowsFailureLinks) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  // Phrases (1, 2, 3) and (2, 4).
  wrapper.BuildAutomaton({S, 3, 2, 1, S, 4, 2, S});
  const float kFloor = 1e-5f;
  // After 1 2 the word 4 has no child, so the failure link leads from (1, 2) to (2), whose child 4
  // gives depth 2.
  ExpectSteps(wrapper, {{1, 1, kFloor}, {2, 2, kFloor}, {4, 2, kFloor},
                        {3, 0, kFloor},   // no child at the root
                        {2, 1, kFloor}, {3, 0, kFloor},
                        {200, 0, kFloor},  // beyond the labels: back to the root
                        {1, 1, kFloor}, {2, 2, kFloor}, {3, 3, kFloor}});

  // Word 0 changes nothing.
  uint16_t state = 2;
  int m = 7;
  EXPECT_EQ(wrapper.LookAheadScore(&state, 0, &m), 0.0f);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(m, 7);
}

TEST(LMRescorerWrapperTest, LookAheadBonusUsesTheAppParameters) {
  ProgrammedRescorer rescorer(
      0.0f, {},
      "app_context { length_linear: true p1: 0 p2: 1 beta: 1 min_length: 1 "
      "length_pow: 1 }");
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  wrapper.BuildAutomaton({S, 3, 2, 1, S});
  // With min_length 1 the bonus is depth - 1: the 0 is raised to the floor 1e-5, then come 1 and
  // 2.
  ExpectSteps(wrapper, {{1, 1, 1e-5f}, {2, 2, 1.0f}, {3, 3, 2.0f}});

  ProgrammedRescorer stepwise(0.0f, {},
                              "app_context { length_linear: false p1: 0.5 p2: 3 beta: 2 }");
  LMRescorerWrapper other(&stepwise, false, 0);
  other.BuildAutomaton({S, 3, 2, 1, S});
  // Depth 1 scores p1 * beta = 1 and depth 2 scores p2 * beta = 6; the fall to the root with word
  // 9 also gives 6.
  ExpectSteps(other, {{1, 1, 1.0f}, {2, 2, 6.0f}, {9, 0, 6.0f}});
}

TEST(LMRescorerWrapperTest, EmptyContextGivesOnlyTheRoot) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  wrapper.BuildAutomaton({});
  ExpectSteps(wrapper, {{1, 0, 1e-5f}, {2, 0, 1e-5f}});
  // Labels before the first separator are no phrase.
  wrapper.BuildAutomaton({1, 2, S, 5, S});
  ExpectSteps(wrapper, {{2, 0, 1e-5f}, {1, 0, 1e-5f}, {5, 1, 1e-5f}});
}

TEST(LMRescorerWrapperTest, PhraseTheTreeCannotHoldIsLeftOutWhole) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  testing::internal::CaptureStderr();
  // (1, 150, 3) cannot be held; (1, 2) and (2, 4) can.
  wrapper.BuildAutomaton({S, 2, 1, S, 3, 150, 1, S, 4, 2, S});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Aho-Corasick phrase (1 150 3) left out: label 150 is not "
                     "below 150"),
            std::string::npos)
      << log;
  // The end node of (1, 2) links to the root.
  ExpectSteps(wrapper, {{1, 1, 1e-5f}, {2, 2, 1e-5f}, {2, 1, 1e-5f}, {4, 2, 1e-5f}});
}

TEST(LMRescorerWrapperDeathTest, LookAheadNeedsAnAutomaton) {
  ProgrammedRescorer rescorer(0.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 0);
  uint16_t state = 0;
  int m = 0;
  // The death test runs the call in a child process, so the wrapper here is still usable for the
  // build below.
  EXPECT_DEATH(wrapper.LookAheadScore(&state, 1, &m), "Please build automaton first!");
  wrapper.BuildAutomaton({S, 1, S});
  wrapper.Reset();  // drops it
  EXPECT_DEATH(wrapper.LookAheadScore(&state, 1, &m), "Please build automaton first!");
}

}  // namespace
}  // namespace wrapper_test
}  // namespace zelvar
