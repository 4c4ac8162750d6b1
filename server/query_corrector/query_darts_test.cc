/*
 * Exercises QueryDarts from three sides: the exact units a build produces, the hits a fuzzy search
 * returns, and what saving, loading and failing do. The fixture gives each test its own directory
 * and an empty fuzzy map, and its SavedUnits and WriteImage decode and encode images byte by byte,
 * independent of the trie's own struct. Hits are turned into pairs so that they can be sorted and
 * compared, above all with BruteForceDartsHits, a second and much simpler search. Maps and keys
 * are declared before the tries that point to them.
 */
#include "server/query_corrector/query_darts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file/file.h"

namespace zelvar {
namespace {

typedef std::vector<std::vector<int32_t>> DartsKeys;
typedef std::vector<std::pair<int64_t, float>> DartsHits;

// Symbols S0 ... S(n-1) with the ids 0 ... n-1.
SyllableIdMap DartsSymbols(int n) {
  SyllableIdMap symbols;
  for (int i = 0; i < n; ++i) symbols["S" + std::to_string(i)] = i;
  return symbols;
}

DartsHits DartsHitList(const std::vector<ResultUnit>& results) {
  DartsHits hits;
  for (const ResultUnit& r : results) hits.emplace_back(r.key_index, r.cost);
  return hits;
}

// Search order depends on the queue, so lists are put in order of index, then cost, before they
// are compared with an expected set.
DartsHits SortedDartsHits(DartsHits hits) {
  std::sort(hits.begin(), hits.end());
  return hits;
}

struct ImageUnit {
  int32_t base;
  uint32_t check;
  bool operator==(const ImageUnit& o) const {
    return base == o.base && check == o.check;
  }
};

class QueryDartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it gets a writable string, and dir_ is set once that
    // has succeeded.
    std::string pattern = testing::TempDir() + "/query_darts_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The units of a saved image, read back as the file format defines them.
  std::vector<ImageUnit> SavedUnits(const QueryDarts& darts) {
    const std::string path = Path("units.bin");
    EXPECT_EQ(darts.Save(path.c_str()), 0);
    std::string bytes;
    EXPECT_TRUE(File::ReadFileToString(path, &bytes));
    EXPECT_EQ(bytes.size() % 8, 0u);
    std::vector<ImageUnit> units(bytes.size() / 8);
    for (size_t i = 0; i < units.size(); ++i) {
      // Unsigned bytes avoid sign extension, and the top byte is cast before its shift so that
      // values from 0x80 up don't overflow an int. FF FF FF FF becomes 4294967295 and, cast back,
      // the base -1.
      const unsigned char* p =
          reinterpret_cast<const unsigned char*>(bytes.data()) + 8 * i;
      const uint32_t base = p[0] | p[1] << 8 | p[2] << 16 |
                            static_cast<uint32_t>(p[3]) << 24;
      units[i].base = static_cast<int32_t>(base);
      units[i].check = p[4] | p[5] << 8 | p[6] << 16 |
                       static_cast<uint32_t>(p[7]) << 24;
    }
    return units;
  }

  // Writes units in the image format.
  std::string WriteImage(const std::vector<ImageUnit>& units,
                         const std::string& name) {
    std::string bytes;
    for (const ImageUnit& u : units) {
      const uint32_t base = static_cast<uint32_t>(u.base);
      for (int b = 0; b < 4; ++b) bytes.push_back(char(base >> (8 * b)));
      for (int b = 0; b < 4; ++b) bytes.push_back(char(u.check >> (8 * b)));
    }
    const std::string path = Path(name);
    EXPECT_TRUE(File::WriteStringToFile(bytes, path, false));
    return path;
  }

  template <typename Run>
  static std::string DartsLog(Run run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
  }

  std::string dir_;
  // The tries keep a pointer to this map, so it lives in the fixture, which outlasts the locals of
  // a test body.
  const FuzzyPinyinMap no_fuzzy_{};
};

TEST_F(QueryDartsTest, SingleKeyLayout) {
  const SyllableIdMap symbols = DartsSymbols(6);
  const DartsKeys keys = {{5}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  // Symbol 5 has the code 6, so on the root's base 1 it takes unit 7. The next free unit is 8,
  // which becomes both its base and the key end, hence 9 units with 2 of them counted as nonzero.
  // The 4 slots given at first force the array to grow.
  ASSERT_EQ(darts.Build(keys.size(), &keys, 4), 0);
  EXPECT_EQ(darts.Size(), 9u);
  EXPECT_EQ(darts.NonzeroSize(), 2u);
  std::vector<ImageUnit> expected(9, ImageUnit{0, 0});
  expected[0] = {1, 0};
  expected[7] = {8, 1};
  expected[8] = {-1, 8};
  EXPECT_EQ(SavedUnits(darts), expected);
  for (float threshold : {0.0f, 1.0f, 100.0f}) {
    std::vector<ResultUnit> results = {{7, 7.0f}};
    EXPECT_TRUE(darts.FuzzyMatch(std::vector<int32_t>{5}, threshold, &results));
    EXPECT_EQ(DartsHitList(results), (DartsHits{{0, 0.0f}}));
  }
}

TEST_F(QueryDartsTest, KeyEndComesBeforeTheLongerKeysChild) {
  const SyllableIdMap symbols = DartsSymbols(3);
  const DartsKeys keys = {{1}, {1, 2}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  // One slot is the smallest start allowed. The build gives b = 4 and b2 = 5: the group with the
  // codes 0 and 3 takes units 4 and 7, because unit 3 is occupied, and the end of [1, 2] takes
  // unit 5.
  ASSERT_EQ(darts.Build(keys.size(), &keys, 1), 0);
  const std::vector<ImageUnit> units = SavedUnits(darts);
  // The root's child for code 2 (symbol 1) at base 1 + 2.
  ASSERT_GT(units.size(), 3u);
  EXPECT_EQ(units[3].check, 1u);
  const int32_t b = units[3].base;
  ASSERT_GT(b, 0);
  ASSERT_LT(static_cast<size_t>(b) + 3, units.size());
  // Code 0: the end of [1]; code 3 (symbol 2): the way on to [1, 2].
  EXPECT_EQ(units[b], (ImageUnit{-1, static_cast<uint32_t>(b)}));
  EXPECT_EQ(units[b + 3].check, static_cast<uint32_t>(b));
  const int32_t b2 = units[b + 3].base;
  ASSERT_LT(static_cast<size_t>(b2), units.size());
  EXPECT_EQ(units[b2], (ImageUnit{-2, static_cast<uint32_t>(b2)}));
  std::vector<ResultUnit> results;
  EXPECT_TRUE(darts.FuzzyMatch(std::vector<int32_t>{1}, 0, &results));
  EXPECT_EQ(DartsHitList(results), (DartsHits{{0, 0.0f}}));
  EXPECT_TRUE(darts.FuzzyMatch(std::vector<int32_t>{1, 2}, 0, &results));
  EXPECT_EQ(DartsHitList(results), (DartsHits{{1, 0.0f}}));
}

TEST_F(QueryDartsTest, KeysOutOfOrderFailTheBuild) {
  const SyllableIdMap symbols = DartsSymbols(4);
  // The warning shows codes, one above the symbols: 2 then 1 reads as 3 then 2. The first case
  // fails among the root's children, the others one level down, inside Insert, and in the last one
  // a key follows its own extension, giving the code 0.
  const struct {
    DartsKeys keys;
    const char* warning;
  } cases[] = {
      {{{2}, {1}}, "Input key is out of order. prev = 3, cur = 2"},
      {{{1, 3}, {1, 2}}, "Input key is out of order. prev = 4, cur = 3"},
      {{{1, 2}, {1}}, "Input key is out of order. prev = 3, cur = 0"},
  };
  for (const auto& c : cases) {
    QueryDarts darts(&symbols, &no_fuzzy_);
    int result = 0;
    const std::string log =
        DartsLog([&] { result = darts.Build(c.keys.size(), &c.keys, 16); });
    EXPECT_EQ(result, -3) << c.warning;
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
  }
}

TEST_F(QueryDartsTest, NegativeKeyElementIsRefused) {
  const SyllableIdMap symbols = DartsSymbols(4);
  // The bad element sits in the second key, yet the valid first key isn't placed either, because
  // the check covers all keys before the build starts.
  const DartsKeys keys = {{1}, {2, -1}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  int result = 0;
  const std::string log =
      DartsLog([&] { result = darts.Build(keys.size(), &keys, 16); });
  EXPECT_EQ(result, -2);
  EXPECT_NE(log.find("Key 1 has the negative element -1"), std::string::npos)
      << log;
  EXPECT_EQ(darts.Size(), 0u);
  std::vector<ResultUnit> results;
  EXPECT_FALSE(darts.FuzzyMatch(std::vector<int32_t>{1}, 0, &results));
}

TEST_F(QueryDartsTest, NoKeysBuildNothing) {
  const SyllableIdMap symbols = DartsSymbols(2);
  const DartsKeys keys;
  QueryDarts darts(&symbols, &no_fuzzy_);
  EXPECT_EQ(darts.Build(0, &keys, 16), 0);
  EXPECT_EQ(darts.Size(), 0u);
  EXPECT_EQ(darts.Save(Path("none.bin").c_str()), -1);
  EXPECT_FALSE(File::Exists(Path("none.bin")));
}

TEST_F(QueryDartsTest, ThresholdDecidesWhichAlternativesCount) {
  // S0 S1, S0 S2, S3 S1, S3 S2 and a longer key; S0 -> S3 and S1 -> S2.
  const SyllableIdMap symbols = DartsSymbols(4);
  const DartsKeys keys = {{0, 1}, {0, 2}, {0, 2, 1}, {3, 1}, {3, 2}};
  const struct {
    // A hit costs one c.cost per replaced position. Keys 1 and 3 need one substitution and key 4
    // needs two, so at 0.5 each the bounds 0.4, 0.5 and 1.0 admit none, the single ones, and both
    // kinds. Key 2 has three symbols and stays out even at cost 0.
    float cost, threshold;
    DartsHits hits;
  } cases[] = {
      {0.0f, 0.0f, {{0, 0}, {1, 0}, {3, 0}, {4, 0}}},
      {0.5f, 0.4f, {{0, 0}}},
      {0.5f, 0.5f, {{0, 0}, {1, 0.5f}, {3, 0.5f}}},
      {0.5f, 1.0f, {{0, 0}, {1, 0.5f}, {3, 0.5f}, {4, 1.0f}}},
  };
  for (const auto& c : cases) {
    const FuzzyPinyinMap fuzzy = {{"S0", {{"S3", c.cost}}},
                                  {"S1", {{"S2", c.cost}}}};
    QueryDarts darts(&symbols, &fuzzy);
    ASSERT_EQ(darts.Build(keys.size(), &keys, 8), 0);
    std::vector<ResultUnit> results;
    EXPECT_TRUE(darts.FuzzyMatch("S0 S1", c.threshold, &results));
    EXPECT_EQ(SortedDartsHits(DartsHitList(results)), c.hits)
        << c.cost << " " << c.threshold;
  }
}

TEST_F(QueryDartsTest, NoAlternativeOfAnAlternative) {
  const SyllableIdMap symbols = DartsSymbols(3);
  // S2 would cost 0.25 + 0.25 = 0.5, well under the threshold of 1, so it is absent because
  // substitutes aren't expanded again, not because of its price.
  const FuzzyPinyinMap fuzzy = {{"S0", {{"S1", 0.25f}}},
                                {"S1", {{"S2", 0.25f}}}};
  const DartsKeys keys = {{0}, {1}, {2}};
  QueryDarts darts(&symbols, &fuzzy);
  ASSERT_EQ(darts.Build(keys.size(), &keys, 8), 0);
  std::vector<ResultUnit> results;
  EXPECT_TRUE(darts.FuzzyMatch(std::vector<int32_t>{0}, 1.0f, &results));
  EXPECT_EQ(DartsHitList(results), (DartsHits{{0, 0.0f}, {1, 0.25f}}));
}

TEST_F(QueryDartsTest, QueryOfAnotherLengthHasNoHit) {
  const SyllableIdMap symbols = DartsSymbols(4);
  const DartsKeys keys = {{0, 1}, {1, 2}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  ASSERT_EQ(darts.Build(keys.size(), &keys, 8), 0);
  // The generous threshold rules out cost as the reason. [0] and [1] stop at inner nodes without a
  // key end, while the longer queries run past the end of a key.
  for (const std::vector<int32_t>& query :
       std::vector<std::vector<int32_t>>{{0}, {1}, {0, 1, 2}, {1, 2, 3}}) {
    std::vector<ResultUnit> results;
    EXPECT_FALSE(darts.FuzzyMatch(query, 10.0f, &results));
    EXPECT_TRUE(results.empty());
  }
}

TEST_F(QueryDartsTest, QueriesThatCannotBeSearchedFindNothing) {
  const SyllableIdMap symbols = DartsSymbols(3);
  const DartsKeys keys = {{0}, {2}};
  QueryDarts unbuilt(&symbols, &no_fuzzy_);
  QueryDarts darts(&symbols, &no_fuzzy_);
  ASSERT_EQ(darts.Build(keys.size(), &keys, 8), 0);
  // Covers a trie of size 0, an empty query, and ids below, just past and far past the 3 symbols.
  // In the last case the first id is valid, but all ids are checked before the search begins.
  const std::vector<std::pair<const QueryDarts*, std::vector<int32_t>>> cases =
      {{&unbuilt, {0}}, {&darts, {}}, {&darts, {-1}}, {&darts, {3}},
       {&darts, {0, 7}}};
  for (const auto& [trie, ids] : cases) {
    std::vector<ResultUnit> results = {{0, 0.0f}};
    EXPECT_FALSE(trie->FuzzyMatch(ids, 1.0f, &results));
    EXPECT_TRUE(results.empty());
  }
}

TEST_F(QueryDartsTest, PronunciationFormNeedsEverySyllable) {
  const SyllableIdMap symbols = DartsSymbols(3);
  const FuzzyPinyinMap fuzzy = {{"S0", {{"S2", 0.5f}, {"NOT_A_SYMBOL", 0}}}};
  const DartsKeys keys = {{0, 1}, {2, 1}};
  QueryDarts darts(&symbols, &fuzzy);
  ASSERT_EQ(darts.Build(keys.size(), &keys, 8), 0);
  std::vector<ResultUnit> results = {{9, 9.0f}};
  // XX has no id, so the call returns before the list is cleared and the old entry survives.
  EXPECT_FALSE(darts.FuzzyMatch("S0 XX", 1.0f, &results));
  EXPECT_EQ(DartsHitList(results), (DartsHits{{9, 9.0f}}));
  EXPECT_TRUE(darts.FuzzyMatch(" S0  S1", 1.0f, &results));
  EXPECT_EQ(DartsHitList(results), (DartsHits{{0, 0.0f}, {1, 0.5f}}));
  // GetCandidates skips the alternative without an id.
  std::vector<std::pair<int32_t, float>> candidates;
  // GetCandidates reads just the symbol id 0 and the cost: 0.25 + 0.5 = 0.75 passes, while the
  // 0.75 below makes 1.25 and is refused.
  EXPECT_TRUE(darts.GetCandidates({0, 0, 0.25f, 1, true}, 1.0f, &candidates));
  EXPECT_EQ(candidates, (std::vector<std::pair<int32_t, float>>{{2, 0.75f}}));
  EXPECT_FALSE(darts.GetCandidates({0, 0, 0.75f, 1, true}, 1.0f, &candidates));
  EXPECT_TRUE(candidates.empty());
}

// Every way of spelling a key of the query's length with, at each position,
// the query's symbol or one of its alternatives that has an id; costs summed
// from left to right.
DartsHits BruteForceDartsHits(const DartsKeys& keys,
                              const std::vector<int32_t>& query,
                              const SyllableIdMap& symbols,
                              const FuzzyPinyinMap& fuzzy, float threshold) {
  std::vector<std::string> names(symbols.size());
  for (const auto& [name, id] : symbols) names[id] = name;
  DartsHits hits;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].size() != query.size()) continue;
    // (cost so far) of every partial spelling that matches the key.
    std::vector<float> partial = {0.0f};
    for (size_t i = 0; i < query.size() && !partial.empty(); ++i) {
      // The query's symbol is free. If a fuzzy list names that symbol too, the options hold it
      // twice and a key gets two hits, as it does in FuzzyMatch.
      std::vector<std::pair<int32_t, float>> options = {{query[i], 0.0f}};
      const auto it = fuzzy.find(names[query[i]]);
      if (it != fuzzy.end()) {
        for (const auto& [alt, cost] : it->second) {
          const auto s = symbols.find(alt);
          if (s != symbols.end()) options.emplace_back(s->second, cost);
        }
      }
      std::vector<float> next;
      for (float so_far : partial) {
        for (const auto& [id, cost] : options) {
          if (id == keys[k][i]) next.push_back(so_far + cost);
        }
      }
      partial = next;
    }
    for (float cost : partial) {
      // The threshold is applied at the end here but at each substitution in FuzzyMatch; the two
      // agree because the test's costs are never negative.
      if (cost <= threshold) hits.emplace_back(static_cast<int64_t>(k), cost);
    }
  }
  return SortedDartsHits(hits);
}

TEST_F(QueryDartsTest, FuzzySearchEqualsBruteForceOnRandomTries) {
  // The fixed seed lets a failing round and query, both printed on failure, come up again in a
  // later run.
  std::mt19937 rng(5);
  // Multiples of 0.25 add up exactly in a float at this size, so costs can be compared for
  // equality.
  const float kCosts[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
  for (int round = 0; round < 30; ++round) {
    const int num_symbols = 2 + static_cast<int>(rng() % 6);
    const SyllableIdMap symbols = DartsSymbols(num_symbols);
    FuzzyPinyinMap fuzzy;
    for (int s = 0; s < num_symbols; ++s) {
      auto& alternatives = fuzzy["S" + std::to_string(s)];
      for (int a = static_cast<int>(rng() % 4); a > 0; --a) {
        // Now and then a name without an id, or the symbol itself.
        alternatives.emplace_back("S" + std::to_string(rng() % (num_symbols + 1)),
                                  kCosts[rng() % 5]);
      }
    }
    // A set yields sorted, distinct keys, which Build requires, with a prefix ahead of its
    // extensions.
    std::set<std::vector<int32_t>> key_set;
    const size_t wanted = 1 + rng() % 200;
    // The cap on tries is needed because the wanted count may not exist: 2 symbols make just 2 + 4
    // + 8 + 16 = 30 keys of up to 4 elements.
    for (size_t tries = 0; key_set.size() < wanted && tries < 2000; ++tries) {
      std::vector<int32_t> key(1 + rng() % 4);
      for (int32_t& e : key) e = static_cast<int32_t>(rng() % num_symbols);
      key_set.insert(key);
    }
    const DartsKeys keys(key_set.begin(), key_set.end());
    QueryDarts darts(&symbols, &fuzzy);
    ASSERT_EQ(darts.Build(keys.size(), &keys, 1 + rng() % 64), 0);
    for (int q = 0; q < 40; ++q) {
      // Even queries are taken from the keys and so have at least their exact hit; odd ones are
      // random and may have none.
      std::vector<int32_t> query =
          q % 2 == 0 ? keys[rng() % keys.size()]
                     : std::vector<int32_t>(1 + rng() % 4);
      if (q % 2 == 1) {
        for (int32_t& e : query) e = static_cast<int32_t>(rng() % num_symbols);
      }
      const float threshold = kCosts[rng() % 5] * 2;
      std::vector<ResultUnit> results;
      const bool found = darts.FuzzyMatch(query, threshold, &results);
      const DartsHits expected =
          BruteForceDartsHits(keys, query, symbols, fuzzy, threshold);
      EXPECT_EQ(SortedDartsHits(DartsHitList(results)), expected)
          << "round " << round << " query " << q;
      EXPECT_EQ(found, !expected.empty());
    }
  }
}

TEST_F(QueryDartsTest, SavedImageLoadsBack) {
  const SyllableIdMap symbols = DartsSymbols(5);
  const FuzzyPinyinMap fuzzy = {{"S1", {{"S2", 0.5f}}}};
  const DartsKeys keys = {{0, 1}, {0, 2, 4}, {1, 1}, {2, 1}, {4}};
  QueryDarts built(&symbols, &fuzzy);
  ASSERT_EQ(built.Build(keys.size(), &keys, 4), 0);
  const std::string path = Path("image.bin");
  ASSERT_EQ(built.Save(path.c_str(), "wb", 0), 0);
  QueryDarts loaded(&symbols, &fuzzy);
  ASSERT_EQ(loaded.Load(path.c_str(), "rb", 0, 0), 0);
  EXPECT_EQ(loaded.Size(), built.Size());
  EXPECT_EQ(loaded.NonzeroSize(), built.NonzeroSize());
  // Each key finds itself, and [1, 1] also reaches [2, 1] at 0.5. Comparing unsorted lists checks
  // the hit order as well.
  for (const std::vector<int32_t>& query : keys) {
    std::vector<ResultUnit> a, b;
    EXPECT_EQ(built.FuzzyMatch(query, 1.0f, &a),
              loaded.FuzzyMatch(query, 1.0f, &b));
    EXPECT_EQ(DartsHitList(a), DartsHitList(b));
    EXPECT_FALSE(b.empty());
  }
}

TEST_F(QueryDartsTest, LoadTakesWholeUnitsFromTheFile) {
  const SyllableIdMap symbols = DartsSymbols(2);
  // 20 bytes: two units and half of a third.
  std::string path = WriteImage({{1, 0}, {0, 0}, {0, 0}}, "twenty.bin");
  std::string bytes;
  ASSERT_TRUE(File::ReadFileToString(path, &bytes));
  ASSERT_TRUE(File::WriteStringToFile(bytes.substr(0, 20), path, false));
  QueryDarts darts(&symbols, &no_fuzzy_);
  ASSERT_EQ(darts.Load(path.c_str()), 0);
  EXPECT_EQ(darts.Size(), 2u);
  // An explicit size at an offset: the second and third unit of a file.
  path = WriteImage({{7, 7}, {1, 0}, {0, 0}}, "offset.bin");
  // The unit {7, 7} ahead of the offset would fail the root check, so success shows that reading
  // began at byte 8. The second load also replaces the units of the first.
  ASSERT_EQ(darts.Load(path.c_str(), "rb", 8, 16), 0);
  EXPECT_EQ(darts.Size(), 2u);
}

TEST_F(QueryDartsTest, LoadRefusesWhatTheFileDoesNotHold) {
  const SyllableIdMap symbols = DartsSymbols(6);
  const DartsKeys keys = {{5}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  ASSERT_EQ(darts.Build(keys.size(), &keys, 4), 0);
  const std::string image = Path("image.bin");
  ASSERT_EQ(darts.Save(image.c_str()), 0);
  // The image is 9 units, 72 bytes. From offset 8 the default asks for 9 units where 8 remain,
  // offset 100 leaves nothing, and 4 bytes make no unit. The request of 2^40 bytes is refused by
  // comparison with the file's length, before memory is requested.
  const struct {
    std::string path;
    size_t offset, size;
    std::string error;
  } cases[] = {
      // Without a size the whole file's units are asked for from the offset.
      {image, 8, 0, "Error read data."},
      {image, 0, size_t{1} << 40, "Error read data."},
      {image, 100, 8, "Error read data."},
      {WriteImage({{0, 0}, {1, 0}}, "no_root.bin"), 0, 0,
       "does not begin with the root unit"},
      {WriteImage({{1, 5}}, "checked_root.bin"), 0, 0,
       "does not begin with the root unit"},
      {image, 0, 4, "Query darts image holds no unit : " + image},
      {Path("missing.bin"), 0, 0, "Error open file : " + Path("missing.bin")},
  };
  for (const auto& c : cases) {
    int result = 0;
    const std::string log = DartsLog(
        [&] { result = darts.Load(c.path.c_str(), "rb", c.offset, c.size); });
    EXPECT_EQ(result, -1) << c.error;
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    // The trie keeps what it held.
    EXPECT_EQ(darts.Size(), 9u);
    std::vector<ResultUnit> results;
    EXPECT_TRUE(darts.FuzzyMatch(std::vector<int32_t>{5}, 0, &results));
  }
}

TEST_F(QueryDartsTest, SaveToAnUnopenablePathFails) {
  const SyllableIdMap symbols = DartsSymbols(6);
  const DartsKeys keys = {{5}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  // The trie has to be built, or Save would return -1 without trying the path or logging.
  ASSERT_EQ(darts.Build(keys.size(), &keys, 4), 0);
  const std::string path = Path("no_dir/image.bin");
  int result = 0;
  const std::string log = DartsLog([&] { result = darts.Save(path.c_str()); });
  EXPECT_EQ(result, -1);
  EXPECT_NE(log.find("Error open file : " + path), std::string::npos) << log;
}

TEST_F(QueryDartsTest, DamagedImagesSearchInsideTheArray) {
  const SyllableIdMap symbols = DartsSymbols(4);
  const FuzzyPinyinMap fuzzy = {{"S0", {{"S1", 0}, {"S2", 0}, {"S3", 0}}},
                                {"S1", {{"S0", 0}, {"S3", 0}}}};
  // Key-end bases and inner bases that point past the end or below zero.
  const std::vector<ImageUnit> pointing_out = {
      {1, 0}, {0, 0}, {100, 1}, {-5, 1}, {2000000000, 1}, {-1, 1}};
  std::mt19937 rng(11);
  std::vector<std::vector<ImageUnit>> images = {pointing_out};
  for (int i = 0; i < 20; ++i) {
    std::vector<ImageUnit> units(1 + rng() % 40);
    // Load accepts an image by its root alone, so the root is kept right and the rest is random.
    units[0] = {1, 0};
    for (size_t u = 1; u < units.size(); ++u) {
      // Bases run from -10 to 39 and checks from 0 to 44 over at most 40 units, so links may be
      // valid, loop back or lead out of range.
      units[u] = {static_cast<int32_t>(rng() % 50) - 10,
                  static_cast<uint32_t>(rng() % 45)};
    }
    images.push_back(units);
  }
  for (size_t i = 0; i < images.size(); ++i) {
    QueryDarts darts(&symbols, &fuzzy);
    const std::string path = WriteImage(images[i], "damaged.bin");
    ASSERT_EQ(darts.Load(path.c_str()), 0);
    for (int q = 0; q < 30; ++q) {
      std::vector<int32_t> query(1 + rng() % 4);
      for (int32_t& e : query) e = static_cast<int32_t>(rng() % 4);
      std::vector<ResultUnit> results;
      darts.FuzzyMatch(query, 0.0f, &results);
      for (const ResultUnit& r : results) EXPECT_GE(r.key_index, 0);
    }
  }
  QueryDarts darts(&symbols, &fuzzy);
  ASSERT_EQ(darts.Load(WriteImage(pointing_out, "out.bin").c_str()), 0);
  std::vector<ResultUnit> results;
  // Symbol 0 and its three substitutes reach units 2 to 5, whose bases 100, -5, 2000000000 and -1
  // all lie outside the 6 units, so no key end is found.
  EXPECT_FALSE(darts.FuzzyMatch(std::vector<int32_t>{0}, 0, &results));
  EXPECT_FALSE(darts.FuzzyMatch(std::vector<int32_t>{1, 0}, 0, &results));
}

TEST_F(QueryDartsTest, GrowingAFreshBuildPastItsArrayEndsTheProcess) {
  const SyllableIdMap symbols = DartsSymbols(6);
  const DartsKeys keys = {{5}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  ASSERT_EQ(darts.Build(keys.size(), &keys, 16), 0);
  // The first build left 16 slots allocated, and Resize insists on more than that. The death test
  // runs the call in a child process, so the trie here stays as it was.
  EXPECT_DEATH(darts.Build(keys.size(), &keys, 16), "Resize to a less size");
}

TEST_F(QueryDartsTest, KeyCountBeyondTheKeysEndsTheProcess) {
  const SyllableIdMap symbols = DartsSymbols(6);
  const DartsKeys keys = {{5}};
  QueryDarts darts(&symbols, &no_fuzzy_);
  // The check comes before the keys are read, so the second key, which doesn't exist, is never
  // accessed.
  EXPECT_DEATH(darts.Build(2, &keys, 16),
               "Key count 2 is more than the 1 keys given");
}

}  // namespace
}  // namespace zelvar
