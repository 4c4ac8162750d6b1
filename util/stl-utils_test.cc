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
    SortAndUniq(&c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace kaldi
