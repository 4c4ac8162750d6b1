/*
 * Compares the lookup forms of ConstIntegerSet with a std::set over ranges of values, then covers
 * empty sets, copies and extreme members. The member lists are chosen so that their span and size
 * lead to a particular form.
 */
#include "util/const-integer-set.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

namespace kaldi {
namespace {

// Every value in [lo, hi] answers as a std::set of the same members does.
template <class I>
void ExpectSameAs(const ConstIntegerSet<I>& s, const std::vector<I>& input,
                  long lo, long hi) {
  const std::set<I> reference(input.begin(), input.end());
  // The long counter can pass 65535 and end the loop, where an unsigned short would wrap to 0.
  for (long v = lo; v <= hi; ++v) {
    EXPECT_EQ(s.count(static_cast<I>(v)),
              static_cast<int32_t>(reference.count(static_cast<I>(v))))
        << v;
  }
}

TEST(ConstIntegerSet, ContiguousBitmapAndSearchFormsAnswerAlike) {
  std::vector<int> evens;
  for (int i = 0; i <= 62; i += 2) evens.push_back(i);  // range 63 < 32 * 32
  // {-7, 2, 9, -7, 40} has 4 distinct members over a span of 48, below 4 * 32 = 128; {0, 1000000}
  // spans 1000001, above 2 * 32 = 64.
  const std::vector<std::vector<int>> inputs = {
      {5, 3, 4, 3},        // contiguous
      evens,               // bitmap
      {0, 1000000},        // binary search
      {-7, 2, 9, -7, 40},  // bitmap with negative members
      {},
  };
  for (const auto& input : inputs) {
    ConstIntegerSet<int> s(input);
    ExpectSameAs(s, input, -20, 80);
    // Only {0, 1000000} has two entries, and its upper member lies outside the range compared
    // above.
    EXPECT_EQ(s.count(1000000), input.size() == 2 ? 1 : 0);
  }
}

TEST(ConstIntegerSet, EmptySetHasNothing) {
  ConstIntegerSet<int> s(std::vector<int>{});
  EXPECT_EQ(s.count(0), 0);
  EXPECT_EQ(s.count(1), 0);
  ConstIntegerSet<unsigned short> u(std::vector<unsigned short>{});
  EXPECT_EQ(u.count(0), 0);
  EXPECT_EQ(u.count(1), 0);
}

TEST(ConstIntegerSet, MembersAreSortedWithoutRepeats) {
  ConstIntegerSet<int> s({5, 3, 4, 3});
  EXPECT_EQ(s.members(), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(s.count(4), 1);
  EXPECT_EQ(s.count(6), 0);
}

TEST(ConstIntegerSet, CopyRebuildsTheLookup) {
  std::vector<int> input = {1, 3, 5, 7, 30};
  // The span 30 is below 5 * 32 = 160, so both copies need a correct bitmap.
  ConstIntegerSet<int> original(input);
  ConstIntegerSet<int> copy(original);
  ExpectSameAs(copy, input, -5, 40);
  // Starts empty, so the assignment has to replace the crossed bounds too.
  ConstIntegerSet<int> assigned;
  assigned = original;
  ExpectSameAs(assigned, input, -5, 40);
}

TEST(ConstIntegerSet, UnsignedShortMembers) {
  // The span 65536 exceeds 5 * 16 = 80, which selects the binary search.
  std::vector<unsigned short> input = {65535, 0, 100, 65534, 7};
  ConstIntegerSet<unsigned short> s(input);
  ExpectSameAs(s, input, 0, 65535);
  std::vector<unsigned short> dense = {10, 12, 13, 15};  // bitmap
  ExpectSameAs(ConstIntegerSet<unsigned short>(dense), dense, 0, 30);
}

TEST(ConstIntegerSet, ExtremeMembersDoNotOverflowTheRange) {
  // The span is 2^32, which would become 0 in 32 bits; in 64 bits it selects the binary search.
  std::vector<int> input = {INT_MIN, 0, INT_MAX};
  ConstIntegerSet<int> s(input);
  EXPECT_EQ(s.count(INT_MIN), 1);
  EXPECT_EQ(s.count(INT_MAX), 1);
  EXPECT_EQ(s.count(0), 1);
  EXPECT_EQ(s.count(1), 0);
  EXPECT_EQ(s.count(INT_MIN + 1), 0);
}

}  // namespace
}  // namespace kaldi
