/*
 * Checks how word histories store and read their slots, that the two cache hashes agree on equal
 * keys and scatter unequal ones, and which phrases the Aho-Corasick tree refuses. The tree cases
 * bring a heap-allocated tree to a limit, see that a phrase beyond it adds no nodes, then insert
 * one that just fits.
 */
#include "engine/rescorer/rescoring_utils.h"

#include <cstdint>
#include <limits>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// The slots are the whole object: an added field or virtual function would enlarge it and stop the
// build here.
static_assert(sizeof(RescoringHistoryT<4>) == 4 * sizeof(uint16_t),
              "exactly four slots");
static_assert(sizeof(RescoringHistoryT<8>) == 8 * sizeof(uint16_t),
              "exactly eight slots");

TEST(RescoringHistoryTest, EmptySlotsReadAsTheSeparator) {
  RescoringHistoryT<4> empty;
  EXPECT_EQ(empty[0], 0xfffc);
  EXPECT_EQ(empty[3], 0xfffc);
  EXPECT_EQ(empty.Slot(0), 0);

  // A 0 inside the list is stored like an unfilled slot, so slot 1 reads as the separator while
  // the 7 behind it keeps its place.
  RescoringHistoryT<8> h({5, 0, 7});
  EXPECT_EQ(h[0], 5);
  EXPECT_EQ(h[1], 0xfffc);
  EXPECT_EQ(h[2], 7);
  EXPECT_EQ(h[7], 0xfffc);
  EXPECT_EQ(h.Slot(1), 0);
}

TEST(RescoringHistoryDeathTest, IndexPastTheLastSlotEndsTheProcess) {
  RescoringHistoryT<4> h4({1, 2, 3, 4});
  EXPECT_DEATH(h4[4], "Out of range!");
  RescoringHistoryT<8> h8;
  EXPECT_DEATH(h8[8], "Out of range!");
  EXPECT_DEATH(h4.SetSlot(4, 1), "Out of range!");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_DEATH((RescoringHistoryT<4>({1, 2, 3, 4, 5})), "Out of range!");
}

TEST(RescoringHistoryTest, ShiftedPutsTheWordFirstAndKeepsEmptySlots) {
  RescoringHistoryT<4> h({20, 10});
  RescoringHistoryT<4> next = h.Shifted(30);
  EXPECT_EQ(next, (RescoringHistoryT<4>({30, 20, 10})));
  EXPECT_EQ(next.Slot(3), 0);
  // The oldest word drops out.
  EXPECT_EQ((RescoringHistoryT<4>({1, 2, 3, 4}).Shifted(9)),
            (RescoringHistoryT<4>({9, 1, 2, 3})));
}

TEST(RescoringHistoryTest, ComparesStoredSlots) {
  EXPECT_EQ((RescoringHistoryT<4>({1, 2})), (RescoringHistoryT<4>({1, 2, 0, 0})));
  EXPECT_NE((RescoringHistoryT<4>({1, 2})), (RescoringHistoryT<4>({2, 1})));
  EXPECT_NE((RescoringHistoryT<4>({1, 2})), (RescoringHistoryT<4>({1, 2, 0, 3})));
  // Both read as 0xfffc, but an empty slot is not a separator word.
  EXPECT_NE(RescoringHistoryT<4>(), (RescoringHistoryT<4>({0xfffc})));
}

TEST(CacheKeyHashTest, EqualKeysHashEqually) {
  const LMHistoryCKey a{12, RescoringHistoryT<4>({5, 1, 2}), -7};
  const LMHistoryCKey b{12, RescoringHistoryT<4>({5, 1, 2, 0}), -7};
  ASSERT_TRUE(a == b);
  EXPECT_EQ(LMHistoryCKeyHash()(a), LMHistoryCKeyHash()(b));
  const RescoringHistoryCKey c{RescoringHistoryT<4>({5, 1}), 3};
  const RescoringHistoryCKey d{RescoringHistoryT<4>({5, 1, 0, 0}), 3};
  ASSERT_TRUE(c == d);
  EXPECT_EQ(RescoringHistoryCKeyHash()(c), RescoringHistoryCKeyHash()(d));
}

TEST(CacheKeyHashTest, EveryFieldChangesTheHash) {
  const LMHistoryCKey base{12, RescoringHistoryT<4>({5, 1, 2, 3}), 7};
  const LMHistoryCKey changed[] = {
      {13, RescoringHistoryT<4>({5, 1, 2, 3}), 7},  // word
      {12, RescoringHistoryT<4>({5, 1, 2, 3}), 8},  // rescorer key
      {12, RescoringHistoryT<4>({5, 1, 2, 3}), -7},
      {12, RescoringHistoryT<4>({6, 1, 2, 3}), 7},  // each slot
      {12, RescoringHistoryT<4>({5, 9, 2, 3}), 7},
      {12, RescoringHistoryT<4>({5, 1, 9, 3}), 7},
      {12, RescoringHistoryT<4>({5, 1, 2, 9}), 7},
      {12, RescoringHistoryT<4>({5, 3, 2, 1}), 7},  // the same words reordered
  };
  // Each entry changes either the history or the other fields, not both. The mixing steps are
  // invertible, so with a 64-bit size_t such a pair cannot collide by chance.
  for (const LMHistoryCKey& key : changed) {
    EXPECT_NE(LMHistoryCKeyHash()(key), LMHistoryCKeyHash()(base));
  }
  const RescoringHistoryCKey state{RescoringHistoryT<4>({5, 1, 2, 3}), 0};
  EXPECT_NE(RescoringHistoryCKeyHash()({RescoringHistoryT<4>({5, 1, 2, 4}), 0}),
            RescoringHistoryCKeyHash()(state));
  EXPECT_NE(RescoringHistoryCKeyHash()({RescoringHistoryT<4>({5, 1, 2, 3}), 1}),
            RescoringHistoryCKeyHash()(state));
}

// The caches hold many histories that end in the same word: they must not
// share a bucket. 4096 such histories over 4099 buckets fill about 2600 of
// them when the hash behaves like a random function.
TEST(CacheKeyHashTest, HistoriesThatShareTheirLastWordSpreadOverBuckets) {
  std::set<size_t> score_buckets;
  std::set<size_t> state_buckets;
  for (uint16_t i = 0; i < 4096; ++i) {
    // Splits i into three base-16 digits, each raised by 1 so that no slot is empty: i = 18 gives
    // (7, 3, 2, 1), i = 4095 gives (7, 16, 16, 16). Each i makes a different history.
    const RescoringHistoryT<4> h(
        {7, static_cast<uint16_t>(1 + i % 16), static_cast<uint16_t>(1 + i / 16 % 16),
         static_cast<uint16_t>(1 + i / 256)});
    score_buckets.insert(LMHistoryCKeyHash()({42, h, 1}) % 4099);
    state_buckets.insert(RescoringHistoryCKeyHash()({h, 0}) % 4099);
  }
  // The bound leaves some room below 2600; a hash of the last word alone would fill a single
  // bucket.
  EXPECT_GT(score_buckets.size(), 2300u);
  EXPECT_GT(state_buckets.size(), 2300u);
}

TEST(AhoCorasickTreeTest, PhraseThatWouldOverflowAddsNoNode) {
  auto tree = std::make_unique<AhoCorasickTree>();
  // Ten phrases of 199 new nodes each: 1990 nodes.
  for (uint16_t first = 1; first <= 10; ++first) {
    // Only the first word differs, but the sevens then hang below separate nodes, so no phrase
    // reuses another's.
    std::vector<uint16_t> phrase(199, 7);
    phrase[0] = first;
    ASSERT_TRUE(tree->Insert(phrase.begin(), phrase.end()));
  }
  ASSERT_EQ(tree->node_count, 1990);
  // Shares its first node; 10 new ones would make 2000.
  std::vector<uint16_t> too_long = {1, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tree->Insert(too_long.begin(), too_long.end()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("its 10 new nodes would take the tree past 1999 nodes"),
            std::string::npos) << log;
  EXPECT_EQ(tree->node_count, 1990);
  EXPECT_EQ(tree->transitions[tree->transitions[0][1]][8], 0);
  // Nine new nodes fit exactly; their depths follow the phrase.
  too_long.pop_back();
  // Reversed, the phrase is nine 8s and then 1. Its first 8 already exists as the start of the
  // eighth phrase, so ten words need nine nodes: 1990 + 9 = 1999.
  EXPECT_TRUE(tree->Insert(too_long.rbegin(), too_long.rend()));
  EXPECT_EQ(tree->node_count, 1999);
  const uint16_t first = tree->transitions[0][8];
  EXPECT_EQ(tree->depth[first], 1);
  // Two phrases pass through this node, but neither ends there.
  EXPECT_EQ(tree->end[first], 0);

  // An empty phrase marks the root.
  std::vector<uint16_t> empty;
  EXPECT_TRUE(tree->Insert(empty.begin(), empty.end()));
  EXPECT_EQ(tree->end[0], 1);
}

TEST(AhoCorasickTreeTest, PhraseLongerThanADepthHoldsIsLeftOut) {
  auto tree = std::make_unique<AhoCorasickTree>();
  std::vector<uint16_t> phrase(256, 3);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tree->Insert(phrase.begin(), phrase.end()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(tree->node_count, 0);
  phrase.pop_back();
  // Each 3 becomes a child of the one before it, so the repeated label shares nothing and 255
  // words make 255 nodes.
  EXPECT_TRUE(tree->Insert(phrase.begin(), phrase.end()));
  EXPECT_EQ(tree->node_count, 255);
}

}  // namespace
}  // namespace zelvar
