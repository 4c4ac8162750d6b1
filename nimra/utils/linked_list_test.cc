/*
 * Exercises the interval list through the handles that Insert returns. The tests compare both the
 * values in order and the node addresses, since equal intervals can only be told apart by address.
 */
#include "nimra/utils/linked_list.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zelvar {
namespace nimra {
namespace utils {
namespace {

using Interval = std::pair<int32_t, int32_t>;

std::vector<Interval> Intervals(const IntervalList& list) {
  std::vector<Interval> values;
  // Starts after the sentinel, whose default value is not an element.
  for (auto* n = list.head()->next; n != nullptr; n = n->next) {
    values.push_back(n->value);
  }
  return values;
}

TEST(LinkedListTest, KeepsAscendingOrderAndPutsEqualValuesAfter) {
  IntervalList list;
  EXPECT_TRUE(list.empty());
  list.Insert({5, 6});
  auto* first_equal = list.Insert({1, 2});
  list.Insert({3, 4});
  auto* second_equal = list.Insert({1, 2});
  EXPECT_EQ(Intervals(list),
            (std::vector<Interval>{{1, 2}, {1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(list.head()->next, first_equal);
  EXPECT_EQ(first_equal->next, second_equal);
}

TEST(LinkedListTest, RemoveRefusesNullForeignAndHeadNodes) {
  IntervalList list, other;
  auto* mine = list.Insert({1, 2});
  auto* foreign = other.Insert({1, 2});
  EXPECT_FALSE(list.Remove(nullptr));
  // The foreign node holds the same value as mine, so this passes only if Remove matches addresses
  // rather than values.
  EXPECT_FALSE(list.Remove(foreign));
  EXPECT_FALSE(list.Remove(list.head()));
  EXPECT_EQ(Intervals(other), (std::vector<Interval>{{1, 2}}));
  EXPECT_TRUE(list.Remove(mine));
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace utils
}  // namespace nimra
}  // namespace zelvar
