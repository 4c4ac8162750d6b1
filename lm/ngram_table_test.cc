#include "lm/ngram_table.h"

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace lm {
namespace ngram {
namespace detail {
namespace {

// Many random n-grams over a small vocabulary, so that probe runs are long
// and n-grams that share a fingerprint byte sit in one run: every look-up,
// of a stored n-gram or of an absent one, must agree with an ordered map.
TEST(NgramTableTest, LookUpsAgreeWithAMapUnderCrowdedProbeRuns) {
  for (int order : {2, 3, 5}) {
    SCOPED_TRACE(order);
    const uint64_t count = 3000;
    NgramTable table(order, count);
    std::map<std::vector<WordIndex>, ProbBackoff> stored;
    std::mt19937 rng(order);
    std::uniform_int_distribution<WordIndex> word(0, 60);
    auto random_ngram = [&]() {
      std::vector<WordIndex> words(order);
      for (WordIndex& w : words) w = word(rng);
      return words;
    };
    while (stored.size() < count) {
      const std::vector<WordIndex> words = random_ngram();
      const ProbBackoff value{-static_cast<float>(stored.size()), 0.5f};
      const bool fresh = stored.emplace(words, value).second;
      ASSERT_EQ(table.Insert(words.data(), value), fresh);
    }
    for (const auto& [words, value] : stored) {
      ProbBackoff found{1.0f, 1.0f};
      ASSERT_TRUE(table.Find(words[0], words.data() + 1, &found));
      EXPECT_EQ(found.prob, value.prob);
      EXPECT_EQ(found.backoff, value.backoff);
    }
    int absent = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::vector<WordIndex> words = random_ngram();
      ProbBackoff found{1.0f, 1.0f};
      const bool hit = table.Find(words[0], words.data() + 1, &found);
      auto it = stored.find(words);
      ASSERT_EQ(hit, it != stored.end());
      if (hit) {
        EXPECT_EQ(found.prob, it->second.prob);
      } else {
        EXPECT_EQ(found.prob, 1.0f);  // untouched
        ++absent;
      }
    }
    EXPECT_GT(absent, 0);
  }
}

// Index 0 (<unk>) and the largest index are words like any other: no value
// of a word index marks a slot empty.
TEST(NgramTableTest, ExtremeWordIndexesAreStoredAndFound) {
  NgramTable table(2, 4);
  const WordIndex zero[2] = {0, 0};
  const WordIndex top[2] = {0xffffffffu, 0xffffffffu};
  const WordIndex mixed[2] = {0, 0xffffffffu};
  ProbBackoff found;
  EXPECT_FALSE(table.Find(0, zero + 1, &found));
  EXPECT_TRUE(table.Insert(zero, {-1.0f, -0.5f}));
  EXPECT_TRUE(table.Insert(top, {-2.0f, -0.25f}));
  EXPECT_FALSE(table.Find(mixed[0], mixed + 1, &found));
  EXPECT_TRUE(table.Insert(mixed, {-3.0f, 0.0f}));
  EXPECT_FALSE(table.Insert(top, {-9.0f, -9.0f}));
  ASSERT_TRUE(table.Find(0, zero + 1, &found));
  EXPECT_EQ(found.prob, -1.0f);
  ASSERT_TRUE(table.Find(top[0], top + 1, &found));
  EXPECT_EQ(found.prob, -2.0f);
  EXPECT_EQ(found.backoff, -0.25f);
  ASSERT_TRUE(table.Find(mixed[0], mixed + 1, &found));
  EXPECT_EQ(found.prob, -3.0f);
}

}  // namespace
}  // namespace detail
}  // namespace ngram
}  // namespace lm
