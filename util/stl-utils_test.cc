/*
 * Runs the in-place sort over a table of inputs, empty one included, and pins the pair hash to
 * exact sums.
 */
#include "util/stl-utils.h"

#include <gtest/gtest.h>

#include <vector>

namespace kaldi {
namespace {

TEST(SortAndUniq, SortsAndDropsRepeats) {
  struct Case {
    std::vector<int> in, out;
  } cases[] = {
      {{}, {}},
      {{3}, {3}},
      {{5, 3, 4, 3, 5, 5}, {3, 4, 5}},
      {{-1, -1, -1}, {-1}},
  };
  for (Case& c : cases) {
    // This overwrites c.in, so a failure below prints the result, not the original input.
    SortAndUniq(&c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(PairHasher, IsFirstPlus7853TimesSecond) {
  const PairHasher<int> hasher;
  EXPECT_EQ(hasher({3, 2}), size_t{3 + 2 * 7853});
  EXPECT_EQ(hasher({0, 0}), size_t{0});
  // Negative values wrap in size_t arithmetic.
  EXPECT_EQ(hasher({-1, 1}), size_t{7852});
  // 15707 against 7855: only the second member is multiplied, so order matters.
  EXPECT_NE(hasher({1, 2}), hasher({2, 1}));
}

}  // namespace
}  // namespace kaldi
