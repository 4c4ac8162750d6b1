#include "engine/rescorer/lm_rescorer_wrapper.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rescorer/lm_rescorer_for_test.h"

namespace zelvar {
namespace {

constexpr uint16_t S = 0xfffc;
constexpr uint16_t a = 1, b = 2, c = 3, x = 9;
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
  EXPECT_NEAR(first, 0.4f, 1e-6);
  EXPECT_EQ(m, 4);
  EXPECT_EQ(rescorer.calls, 1);
  EXPECT_NE(rescorer.last_state_cache, nullptr);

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

TEST(LMRescorerWrapperTest, ScoresOfAnotherModelSetAreNotServed) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  rescorer.key = 1;
  wrapper.GetLmScore(H4({a}), c, nullptr);
  rescorer.key = 6;
  wrapper.GetLmScore(H4({a}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 2);
  rescorer.key = 1;
  wrapper.GetLmScore(H4({a}), c, nullptr);
  EXPECT_EQ(rescorer.calls, 2);
}

TEST(LMRescorerWrapperTest, WordZeroAndBlockedHistoriesNeverReachTheRescorer) {
  ProgrammedRescorer rescorer(3.0f, {});
  LMRescorerWrapper wrapper(&rescorer, false, 10);
  wrapper.SetContext(nullptr, Phrase({S, c, S}));
  int32_t m = -7;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(wrapper.GetLmScore(H4({b, a}), 0, &m), 0.0f);
    EXPECT_EQ(wrapper.GetLmScore(H4({0xfffd, a}), c, &m), 2147483648.0f);
    EXPECT_EQ(wrapper.GetLmScore(H4({0xfffd}), 17, &m), 2147483648.0f);
    EXPECT_EQ(wrapper.GetLmScore(H8({0xfffd}), c, &m), 2147483648.0f);
    EXPECT_EQ(wrapper.GetLmScore(H8(), 0, &m), 0.0f);
  }
  EXPECT_EQ(m, -7);
  EXPECT_EQ(rescorer.calls, 0);
  // Nothing was cached for them: the first real query asks the rescorer.
  wrapper.GetLmScore(H4({0xfffd, a}).Shifted(c), c, nullptr);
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
  EXPECT_NEAR(wrapper.GetLmScore(H4({x}), a, &m), 1.4f, 1e-6);
  EXPECT_EQ(m, 1);

  wrapper.Reset();
  m = -7;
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
  borrowed.destroyed = nullptr;
}

}  // namespace
}  // namespace zelvar
