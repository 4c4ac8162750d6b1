/*
 * Checks the double-array trie through its public calls, together with the iterator that feeds a
 * search. Build turns vectors of keys into the raw pointers and lengths the trie takes, and Search
 * returns a query's matches as (value, length) pairs to compare with the expected ones. Where the
 * exact array matters, tests read the slots directly, or copy them into a buffer and attach a
 * second trie to it. A seeded random test compares searches with lookups in an ordered map.
 */
#include "grammar/trie/darts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/log_lite.h"

namespace Darts {
namespace {

typedef DoubleArrayImpl<int, int, int, unsigned int, Length<int>> Trie;
typedef Trie::match_t Match;
typedef std::vector<int> Key;

// Builds over keys given in the order the caller chose, with lengths.
void Build(const std::vector<Key>& keys, Trie* trie,
           const std::vector<int>* values = nullptr) {
  // The explicit lengths let a key contain element 0, which Length would take for its end. The
  // pointers lead into the caller's vectors, which must stay alive while build runs.
  std::vector<const int*> pointers;
  std::vector<size_t> lengths;
  for (const Key& key : keys) {
    pointers.push_back(key.data());
    lengths.push_back(key.size());
  }
  trie->build(keys.size(), pointers.data(), lengths.data(),
              values != nullptr ? values->data() : nullptr);
}

// Every match of a search over `query` from `start`, capacity to spare.
std::vector<std::pair<int, size_t>> Search(const Trie& trie, const Key& query,
                                           size_t start = 0) {
  // Each prefix length matches at most once, so this capacity holds every result and the loop
  // below may run up to count. The extra entries also keep data() non-null for an empty query, as
  // a null buffer is fatal.
  std::vector<Match> matches(query.size() + 2);
  VectorMatchKeyIterator<int> keys(query, start);
  const size_t count =
      trie.commonPrefixSearch(keys, matches.data(), matches.size());
  std::vector<std::pair<int, size_t>> found;
  for (size_t i = 0; i < count; ++i) {
    found.emplace_back(matches[i].value, matches[i].length);
  }
  return found;
}

typedef std::vector<std::pair<int, size_t>> Found;

TEST(DoubleArrayTest, SingleOneElementKeyLayout) {
  for (const int k : {0, 1, 97, 0x4E2D}) {
    Trie trie;
    Build({{k}}, &trie);
    // An element's code is element + 1, leaving code 0 for the key end. With k = 97, c is 98: the
    // root's base 1 leads to slot 1 + 98 = 99, whose base 100 leads by code 0 to the leaf in slot
    // 100, so the size is 101.
    const size_t c = static_cast<size_t>(k) + 1;
    ASSERT_EQ(trie.size(), c + 3) << k;
    EXPECT_EQ(trie.array()[0].base, 1);
    EXPECT_EQ(trie.array()[c + 1].check, 1u);
    EXPECT_EQ(trie.array()[c + 1].base, static_cast<int>(c + 2));
    EXPECT_EQ(trie.array()[c + 2].check, c + 2);
    EXPECT_EQ(trie.array()[c + 2].base, -1);
    EXPECT_EQ(trie.error(), 0);
    EXPECT_EQ(Search(trie, {k}), (Found{{0, 1}})) << k;
    EXPECT_EQ(Search(trie, {k, k}), (Found{{0, 1}})) << k;
    EXPECT_EQ(Search(trie, {}), Found{}) << k;
  }
}

// The slots are copied into a buffer of exactly size() slots, so a read past
// size_ is out of bounds for AddressSanitizer.
TEST(DoubleArrayTest, QueryLeadingPastTheEndFindsNothing) {
  Trie built;
  Build({{5}}, &built);
  const std::vector<Trie::slot_t> slots(built.array(),
                                        built.array() + built.size());
  Trie trie;
  trie.attach(slots.data(), slots.size());
  EXPECT_EQ(Search(trie, {5}), (Found{{0, 1}}));
  // Key 5 gives 9 slots. Element 6 has code 7 and lands on slot 1 + 7 = 8, the leaf, whose check
  // is 8 and not 1. Element 7 lands on slot 9, the first past the end. For 0x7FFFFFFE the sum of
  // base and code no longer fits a signed 32-bit int.
  for (const int k : {6, 7, 1000, 0x7FFFFFFE}) {
    EXPECT_EQ(Search(trie, {k}), Found{}) << k;
    EXPECT_EQ(Search(trie, {5, k}), (Found{{0, 1}})) << k;
  }
}

TEST(DoubleArrayTest, PrefixesComeShortestFirst) {
  const int A = 'A', B = 'B', C = 'C';
  Trie trie;
  Build({{A}, {A, B}}, &trie);
  EXPECT_EQ(Search(trie, {A, B, C}), (Found{{0, 1}, {1, 2}}));
  EXPECT_EQ(Search(trie, {B}), Found{});
  // Matched lengths count from the start position, not from the front of the query.
  EXPECT_EQ(Search(trie, {C, A, B}, 1), (Found{{0, 1}, {1, 2}}));
}

TEST(DoubleArrayTest, EqualKeysShareTheFirstOnesLeaf) {
  Trie trie;
  Build({{1}, {2, 3}, {2, 3}, {2, 3}, {4}}, &trie);
  // Duplicates still use up indices: the three equal keys answer with index 1, and {4} keeps index
  // 4.
  EXPECT_EQ(Search(trie, {2, 3}), (Found{{1, 2}}));
  EXPECT_EQ(Search(trie, {4}), (Found{{4, 1}}));
}

TEST(DoubleArrayTest, GivenValuesAreStored) {
  Trie trie;
  // Value 0 is legal and has to come back as a match; a leaf stores it as -1.
  const std::vector<int> values = {7, 0, 123456};
  Build({{1}, {1, 2}, {3}}, &trie, &values);
  EXPECT_EQ(trie.error(), 0);
  EXPECT_EQ(Search(trie, {1, 2, 3}), (Found{{7, 1}, {0, 2}}));
  EXPECT_EQ(Search(trie, {3}), (Found{{123456, 1}}));
}

TEST(DoubleArrayTest, NegativeValueIsAnError) {
  Trie trie;
  const std::vector<int> values = {1, -5};
  Build({{1}, {2}}, &trie, &values);
  EXPECT_EQ(trie.error(), -2);
}

// "X" is placed as a leaf where the disorder below it is found; "Y", placed
// after it, too. "A" was placed before and is kept.
TEST(DoubleArrayTest, KeysOutOfOrderStopThePlacing) {
  const int A = 'A', B = 'B', C = 'C', X = 'X', Y = 'Y';
  const std::vector<Key> keys = {{A}, {X, A}, {X, C}, {X, B}, {Y, A}};
  Trie trie;
  testing::internal::CaptureStderr();
  Build(keys, &trie);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(trie.error(), -3);
  // The message shows codes, not elements: C is 67 + 1 = 68, B is 67 and the parent X is 89. The
  // parent's other fields are its depth, 1, and its key range [1, 4).
  const std::string warning =
      "Input key is out of order. prev = 68, cur = 67, parent = {89, 1, 1, 4}";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // Searches on behind the first warning, because the disorder must be reported once only.
  EXPECT_EQ(log.find("out of order", log.find(warning) + warning.size()),
            std::string::npos);
  EXPECT_EQ(Search(trie, {A}), (Found{{0, 1}}));
  for (const Key& key :
       std::vector<Key>{{X, A}, {X, C}, {X, B}, {Y, A}, {X}, {Y}}) {
    EXPECT_EQ(Search(trie, key), Found{});
  }
  // Both are leaves of the first key that passes through them.
  const int x_slot = trie.array()[0].base + X + 1;
  const int y_slot = trie.array()[0].base + Y + 1;
  // A leaf holds -index - 1. The first key through X is key 1, giving -2; the first through Y is
  // key 4, giving -5.
  EXPECT_EQ(trie.array()[x_slot].base, -2);
  EXPECT_EQ(trie.array()[y_slot].base, -5);
}

TEST(DoubleArrayTest, SearchCountsMatchesPastTheCapacity) {
  Trie trie;
  Build({{1}, {1, 2}}, &trie);
  const Key query = {1, 2};
  // With capacity 1 the second entry must keep its marker values, while the returned count still
  // includes both matches.
  Match matches[2] = {{-7, 99}, {-7, 99}};
  VectorMatchKeyIterator<int> keys(query, 0);
  EXPECT_EQ(trie.commonPrefixSearch(keys, matches, 1), 2u);
  EXPECT_EQ(matches[0].value, 0);
  EXPECT_EQ(matches[0].length, 1u);
  EXPECT_EQ(matches[1].value, -7);
}

TEST(DoubleArrayTest, EmptyTrieFindsNothing) {
  Trie trie;
  trie.build(0, nullptr);
  EXPECT_EQ(trie.size(), 0u);
  EXPECT_EQ(Search(trie, {1, 2}), Found{});
}

// Keys from a few small codes and a few CJK code points, so that prefixes
// are shared often; each found key is checked against a brute-force prefix
// test over an ordered map.
TEST(DoubleArrayTest, RandomKeySetsMatchBruteForce) {
  std::mt19937 rng(1234);
  std::vector<int> alphabet = {0, 1, 2, 3, 9};
  for (int i = 0; i < 6; ++i) alphabet.push_back(0x4E00 + 37 * i);
  auto random_key = [&](size_t max_length) {
    Key key(std::uniform_int_distribution<size_t>(1, max_length)(rng));
    for (int& e : key) e = alphabet[rng() % alphabet.size()];
    return key;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<Key> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back(random_key(6));
    // Vector comparison puts a proper prefix before its extensions, and adding 1 to these elements
    // keeps their order, so this is the order build requires.
    std::sort(keys.begin(), keys.end());
    std::map<Key, int> first_index;
    // emplace keeps an entry that already exists, so a repeated key maps to its lowest index, the
    // value of the shared leaf.
    for (size_t i = 0; i < keys.size(); ++i) first_index.emplace(keys[i], i);

    Trie trie;
    Build(keys, &trie);
    ASSERT_EQ(trie.error(), 0);
    const std::vector<Trie::slot_t> slots(trie.array(),
                                          trie.array() + trie.size());
    auto attached = std::make_unique<Trie>();
    attached->attach(slots.data(), slots.size());

    for (int q = 0; q < 2000; ++q) {
      Key query = random_key(9);
      if (q % 10 == 0) query.push_back(0x10FFFF);  // beyond every block
      // start may equal the query's size, which gives an exhausted iterator and no expected match.
      const size_t start = rng() % (query.size() + 1);
      Found expected;
      for (size_t length = 1; start + length <= query.size(); ++length) {
        const auto it = first_index.find(
            Key(query.begin() + start, query.begin() + start + length));
        if (it != first_index.end()) expected.emplace_back(it->second, length);
      }
      ASSERT_EQ(Search(trie, query, start), expected) << round << " " << q;
      ASSERT_EQ(Search(*attached, query, start), expected) << round << " " << q;
    }
    // The borrowed slots outlive the view and are freed once, by their owner.
    attached.reset();
    EXPECT_EQ(slots.size(), trie.size());
  }
}

TEST(DoubleArrayTest, BuildReplacesAnAttachedView) {
  Trie source;
  Build({{4}}, &source);
  const std::vector<Trie::slot_t> slots(source.array(),
                                        source.array() + source.size());
  Trie trie;
  trie.attach(slots.data(), slots.size());
  // Building over a view drops it: key 4 is no longer found, while the borrowed slots stay with
  // their owner.
  Build({{8}}, &trie);
  EXPECT_EQ(Search(trie, {8}), (Found{{0, 1}}));
  EXPECT_EQ(Search(trie, {4}), Found{});
  EXPECT_EQ(slots[0].base, 1);
}

TEST(DoubleArrayDeathTest, MisuseIsFatal) {
  const Key elements = {1, 2};
  // A start of 2, the size, is legal and only makes Next fatal, as the second case shows; 3 is
  // already refused by the constructor.
  EXPECT_DEATH(VectorMatchKeyIterator<int>(elements, 3),
               "Invalid vector match key iterator");
  EXPECT_DEATH(
      {
        VectorMatchKeyIterator<int> keys(elements, 2);
        keys.Next();
      },
      "Invalid call to Next\\(\\) when HasNext\\(\\) return false");
  Trie trie;
  Build({{1}}, &trie);
  EXPECT_DEATH(
      {
        VectorMatchKeyIterator<int> keys(elements, 0);
        trie.commonPrefixSearch(keys, nullptr, 1);
      },
      "Input result vector pointer is NULL");
}

TEST(VectorMatchKeyIteratorTest, WalksFromTheStartToTheEnd) {
  const Key elements = {5, 6, 7};
  VectorMatchKeyIterator<int> keys(elements, 1);
  ASSERT_TRUE(keys.HasNext());
  EXPECT_EQ(keys.Next(), 6);
  ASSERT_TRUE(keys.HasNext());
  EXPECT_EQ(keys.Next(), 7);
  EXPECT_FALSE(keys.HasNext());
  EXPECT_FALSE(VectorMatchKeyIterator<int>(elements, 3).HasNext());
}

}  // namespace
}  // namespace Darts
