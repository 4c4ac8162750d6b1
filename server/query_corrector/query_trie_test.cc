/*
 * Runs the query trie against small models and fuzzy maps that the tests write as text. The
 * fixture turns the text into files in a temporary directory; a trie reads the map when it is
 * constructed and the model in Load, so both files have to be there before those calls, save where
 * a test is about a missing one. Lookup results are mostly compared as ordered pairs of name and
 * cost, which checks order and repeats as well. The last tests need no model and follow items from
 * AddItem through Build to their candidates entries.
 */
#include "server/query_corrector/query_trie.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "util/string/string_map.h"

namespace zelvar {
namespace {

typedef std::vector<std::pair<std::string, float>> NamedCosts;

// (name, cost) of every result, in order.
NamedCosts QueryTrieNamesAndCosts(const std::vector<Result>& results) {
  NamedCosts out;
  for (const Result& r : results) {
    out.emplace_back(r.entity().poi().name(), r.cost());
  }
  return out;
}

// A directory with a unique name keeps fixed file names such as fuzzy.txt apart between tests,
// also when several test processes run at once.
class QueryTrieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/query_trie_test.XXXXXX";
    // mkdtemp writes the generated name over the X characters, so it needs a writable buffer, and
    // pattern holds the real path only after this call.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A POI model built from "KEY TAB names" lines; returns its path.
  std::string PoiModel(const std::string& lines, const std::string& name) {
    const std::string text = Path(name + ".txt");
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_TRUE(File::WriteStringToFile(lines, text, false));
    const std::string model = Path(name + ".model");
    EXPECT_TRUE(StringMap().Build(text, model));
    return model;
  }

  // An empty text still makes a file, so the trie starts with an empty map and without the error
  // for a missing one.
  std::string FuzzyMap(const std::string& lines) {
    const std::string path = Path("fuzzy.txt");
    EXPECT_TRUE(File::WriteStringToFile(lines, path, false));
    return path;
  }

  std::string dir_;
};

TEST_F(QueryTrieTest, ResultFormSplitsTheValueIntoPoiResults) {
  QueryTrie trie(FuzzyMap(""));
  // The value ends in two separators, and the empty pieces behind them must not become results
  // with empty names.
  ASSERT_TRUE(trie.Load(PoiModel("BEI JING\tA|B||\n", "m")));
  std::vector<Result> results;
  ASSERT_TRUE(trie.Match("bei jing", &results));
  ASSERT_EQ(QueryTrieNamesAndCosts(results),
            (NamedCosts{{"A", 0.0f}, {"B", 0.0f}}));
  for (const Result& r : results) {
    EXPECT_EQ(r.entity().type(), "poi");
    EXPECT_TRUE(r.entity().has_type());
    // An unset cost would normally read as 0 too, so the presence check is what shows that Match
    // set it.
    EXPECT_TRUE(r.has_cost());
    EXPECT_FALSE(r.entity().has_lang());
    EXPECT_FALSE(r.has_edit_distance());
    EXPECT_FALSE(r.has_distance());
    EXPECT_FALSE(r.has_match_length());
  }
}

TEST_F(QueryTrieTest, ExactKeyWinsOverPrefixKeys) {
  QueryTrie trie(FuzzyMap(""));
  // BEI is a byte prefix of the query as well, so a "b" in the names would mean that the prefix
  // keys were searched despite the exact hit.
  ASSERT_TRUE(trie.Load(PoiModel("BEI\tb\nBEI JING\tbj\n", "m")));
  std::vector<std::string> names;
  ASSERT_TRUE(trie.Match("BEI JING", &names));
  EXPECT_EQ(names, (std::vector<std::string>{"bj"}));
}

TEST_F(QueryTrieTest, PrefixFallbackTakesEveryKeyThatIsABytePrefix) {
  QueryTrie trie(FuzzyMap(""));
  // For BEI JING XI, the key BE counts although it ends inside a syllable. BEI JING DONG differs
  // at the D, and JING occurs in the query but not at its start.
  ASSERT_TRUE(trie.Load(PoiModel(
      "BEI\tb\nBEI JING\tbj\nBE\tbe\nBEI JING DONG\tbjd\nJING\tj\n", "m")));
  std::vector<std::string> names;
  ASSERT_TRUE(trie.Match("BEI JING XI", &names));
  // Sorted because this test does not fix the order in which prefix keys are found.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "be", "bj"}));
  std::vector<Result> results;
  ASSERT_TRUE(trie.Match("bei jing xi", &results));
  EXPECT_EQ(results.size(), 3u);
}

TEST_F(QueryTrieTest, NamesFormReplacesAndTakesTheTextAsGiven) {
  QueryTrie trie(FuzzyMap(""));
  ASSERT_TRUE(trie.Load(PoiModel("BEI JING\tA|B\n", "m")));
  std::vector<std::string> names = {"stale"};
  // The key is upper case and this form does not change the case of its argument, so nothing is
  // found. The stale name must go on a miss too.
  EXPECT_FALSE(trie.Match("bei jing", &names));
  EXPECT_TRUE(names.empty());
  names = {"stale"};
  EXPECT_TRUE(trie.Match("BEI JING", &names));
  EXPECT_EQ(names, (std::vector<std::string>{"A|B"}));
}

TEST_F(QueryTrieTest, ResultFormsAppendAndCountWhatWasThere) {
  QueryTrie trie(FuzzyMap("ZHI,ZI:0.5\n"));
  ASSERT_TRUE(trie.Load(PoiModel("BEI JING\tA\n", "m")));
  std::vector<Result> results;
  EXPECT_FALSE(trie.Match("shang hai", &results));
  EXPECT_FALSE(trie.FuzzyMatch("zhi", 1.0f, &results));
  EXPECT_TRUE(results.empty());
  ASSERT_TRUE(trie.Match("bei jing", &results));
  // Nothing is found here, yet the result is true because A from the call before is still in the
  // vector. A caller that wants to know about one lookup alone must pass an empty vector.
  EXPECT_TRUE(trie.Match("shang hai", &results));
  EXPECT_TRUE(trie.FuzzyMatch("zhi", 1.0f, &results));
  ASSERT_TRUE(trie.FuzzyMatch("bei jing", 1.0f, &results));
  EXPECT_EQ(QueryTrieNamesAndCosts(results),
            (NamedCosts{{"A", 0.0f}, {"A", 0.0f}}));
}

// Every model key is one variant of ZHI SHI, named after it, so the results
// of a fuzzy lookup show which variants were generated, with their costs.
const char kVariantModel[] =
    "ZHI SHI\tzhishi\nZI SHI\tzishi\nJI SHI\tjishi\nCHI SHI\tchishi\n";

TEST_F(QueryTrieTest, FuzzyMapFileDecidesTheVariants) {
  struct Case {
    const char* map;
    float threshold;
    NamedCosts expected;
  };
  const NamedCosts exact_only = {{"zhishi", 0.0f}};
  // SHI has no line in any of these maps, so only the first syllable varies. In the first case ZI
  // costs 0.5 and stays within 1.0, while JI at 1.2 does not; the second case raises the threshold
  // to 2.0 and gets both.
  const std::vector<Case> cases = {
      // Trimmed and upper-cased before it is read.
      {"  zhi,zi:0.5,ji:1.2 \r\n", 1.0f, {{"zhishi", 0}, {"zishi", 0.5f}}},
      {"ZHI,ZI:0.5,JI:1.2\n", 2.0f,
       {{"zhishi", 0}, {"zishi", 0.5f}, {"jishi", 1.2f}}},
      // An alternative over the threshold does not stop the later ones.
      {"ZHI,JI:1.2,ZI:0.5\n", 1.0f, {{"zhishi", 0}, {"zishi", 0.5f}}},
      // The threshold itself is allowed.
      {"ZHI,ZI:1\n", 1.0f, {{"zhishi", 0}, {"zishi", 1.0f}}},
      // The first line of a syllable counts.
      {"ZHI,ZI:0.5\nZHI,JI:0.1\n", 1.0f, {{"zhishi", 0}, {"zishi", 0.5f}}},
      // Malformed alternatives are skipped, the rest of the line is used.
      {"ZHI,ZI,JI:0.5\n", 1.0f, {{"zhishi", 0}, {"jishi", 0.5f}}},
      {"ZHI,ZI:,JI:0.5:1,,CHI:0.25\n", 1.0f,
       {{"zhishi", 0}, {"chishi", 0.25f}}},
      // A syllable whose alternatives were all skipped is entered empty,
      // so a later line for it does not count either.
      {"ZHI,ZI\nZHI,JI:0.5\n", 1.0f, exact_only},
      // An unreadable cost is 0; a line of one field is ignored.
      {"ZHI,ZI:cheap\n", 0.0f, {{"zhishi", 0}, {"zishi", 0}}},
      {"ZHI\nZHI,JI:0.5\n", 1.0f, {{"zhishi", 0}, {"jishi", 0.5f}}},
  };
  for (const Case& c : cases) {
    // The map is read in the constructor, so each case needs a trie of its own, made after its map
    // file is written.
    QueryTrie trie(FuzzyMap(c.map));
    ASSERT_TRUE(trie.Load(PoiModel(kVariantModel, "m")));
    std::vector<Result> results;
    // True in every case, since the unchanged query is itself a variant of cost 0 and has a key in
    // the model.
    EXPECT_TRUE(trie.FuzzyMatch("zhi shi", c.threshold, &results));
    EXPECT_EQ(QueryTrieNamesAndCosts(results), c.expected) << c.map;
  }
}

TEST_F(QueryTrieTest, MalformedAlternativeIsAnError) {
  // Capturing has to begin before the trie is constructed, because the constructor reads the map
  // and logs the error.
  testing::internal::CaptureStderr();
  QueryTrie trie(FuzzyMap("ZHI,ZI,JI:0.5\n"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Candidate should have 2 elements, pinyin and cost."),
            std::string::npos)
      << log;
}

TEST_F(QueryTrieTest, VariantsAreDepthFirstWithOneReplacementPerSyllable) {
  QueryTrie trie(FuzzyMap(""));
  // B is an alternative of A and has one of its own, which A never reaches.
  const FuzzyPinyinMap map = {{"A", {{"X", 2.0f}, {"B", 0.5f}}},
                              {"B", {{"C", 0.25f}}}};
  std::vector<std::string> path;
  NamedCosts variants;
  // X costs 2 and is over the threshold of 1. A kept gives B at 0 and C at 0.25; A replaced by B
  // gives 0.5, and C in the second place adds 0.25 for 0.75. No variant starts with C, because a
  // replacement is not looked up again.
  trie.GenFuzzyPron({"A", "B"}, 0, 0.0f, 1.0f, map, &path, &variants);
  // The path is working space for the recursion, which must take off every syllable it put on.
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(variants, (NamedCosts{{"A B", 0.0f},
                                  {"A C", 0.25f},
                                  {"B B", 0.5f},
                                  {"B C", 0.75f}}));
  // From a later index, behind a given path and cost.
  path = {"P"};
  variants.clear();
  // Only the second syllable is left to vary. Replacing B by C would make 0.8 + 0.25 = 1.05, over
  // the threshold, so B stays and the given cost is passed on unchanged.
  trie.GenFuzzyPron({"A", "B"}, 1, 0.8f, 1.0f, map, &path, &variants);
  EXPECT_EQ(variants, (NamedCosts{{"P B", 0.8f}}));
}

TEST_F(QueryTrieTest, FuzzyResultsKeepVariantOrderCostsAndRepeats) {
  QueryTrie trie(FuzzyMap("ZHI,ZI:0.5\n"));
  ASSERT_TRUE(trie.Load(PoiModel("ZHI SHI\tP|Q\nZI SHI\tP\n", "m")));
  std::vector<Result> results;
  // Mixed case, the doubled space and the trailing space must all vanish, or the query would not
  // equal the key ZHI SHI. P then comes once from each variant, with that variant's cost.
  ASSERT_TRUE(trie.FuzzyMatch("Zhi  shi ", 1.0f, &results));
  EXPECT_EQ(QueryTrieNamesAndCosts(results),
            (NamedCosts{{"P", 0.0f}, {"Q", 0.0f}, {"P", 0.5f}}));
}

TEST_F(QueryTrieTest, FuzzyVariantsFallBackToPrefixKeys) {
  QueryTrie trie(FuzzyMap("ZHI,ZI:0.5\n"));
  ASSERT_TRUE(trie.Load(PoiModel("ZI\tz\n", "m")));
  std::vector<Result> results;
  // ZI is no prefix of ZHI SHI, so the unchanged query finds nothing. The variant ZI SHI falls
  // back to the key ZI and keeps its cost of 0.5; the fallback adds none.
  ASSERT_TRUE(trie.FuzzyMatch("zhi shi", 1.0f, &results));
  EXPECT_EQ(QueryTrieNamesAndCosts(results), (NamedCosts{{"z", 0.5f}}));
}

TEST_F(QueryTrieTest, WithoutFuzzyMapFuzzyLookupIsExactLookup) {
  const std::string missing = Path("no_such_map.txt");
  testing::internal::CaptureStderr();
  QueryTrie trie(missing);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Fuzzy pinyin map path is not exists, path : " + missing),
            std::string::npos)
      << log;
  ASSERT_TRUE(trie.Load(PoiModel(kVariantModel, "m")));
  std::vector<Result> fuzzy, exact;
  // The high threshold shows that the missing alternatives, and not the cost limit, keep the
  // variants away.
  ASSERT_TRUE(trie.FuzzyMatch("zhi shi", 5.0f, &fuzzy));
  ASSERT_TRUE(trie.Match("zhi shi", &exact));
  EXPECT_EQ(QueryTrieNamesAndCosts(fuzzy), QueryTrieNamesAndCosts(exact));
}

TEST_F(QueryTrieTest, LookupsBeforeLoadFindNothing) {
  QueryTrie trie(FuzzyMap("ZHI,ZI:0.5\n"));
  std::vector<std::string> names = {"stale"};
  EXPECT_FALSE(trie.Match("ZHI SHI", &names));
  EXPECT_TRUE(names.empty());
  std::vector<Result> results;
  EXPECT_FALSE(trie.Match("zhi shi", &results));
  EXPECT_FALSE(trie.FuzzyMatch("zhi shi", 1.0f, &results));
  EXPECT_TRUE(results.empty());
  // One result that is already there makes the lookup return true even without a model, and the
  // size must stay 1.
  results.resize(1);
  EXPECT_TRUE(trie.FuzzyMatch("zhi shi", 1.0f, &results));
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(QueryTrieTest, MissingModelPathEndsTheProcess) {
  QueryTrie trie(FuzzyMap(""));
  const std::string missing = Path("no_such_model");
  // The statement runs in a child process, so the test itself survives. The expected text is a
  // regular expression matched against the child's stderr.
  EXPECT_DEATH(trie.Load(missing),
               "Model file not exists, file path : " + missing);
}

TEST_F(QueryTrieTest, DamagedModelKeepsThePreviousOne) {
  QueryTrie trie(FuzzyMap(""));
  const std::string good = PoiModel("BEI JING\tA\n", "good");
  ASSERT_TRUE(trie.Load(good));
  std::string bytes;
  ASSERT_TRUE(File::ReadFileToString(good, &bytes));
  const std::string truncated = Path("truncated.model");
  ASSERT_TRUE(File::WriteStringToFile(bytes.substr(0, bytes.size() / 2),
                                      truncated, false));
  const std::string garbage = Path("garbage.model");
  // As long as the good model but one repeated byte, so this file cannot be told from a loadable
  // one by its size.
  ASSERT_TRUE(File::WriteStringToFile(std::string(bytes.size(), '\x5a'),
                                      garbage, false));
  for (const std::string& bad : {truncated, garbage}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(trie.Load(bad));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Fail to load POI model, file path : " + bad),
              std::string::npos)
        << log;
    std::vector<std::string> names;
    ASSERT_TRUE(trie.Match("BEI JING", &names)) << bad;
    EXPECT_EQ(names, (std::vector<std::string>{"A"}));
  }
  // A load that succeeds replaces the model instead of adding to it, so BEI JING is gone
  // afterwards.
  ASSERT_TRUE(trie.Load(PoiModel("SHANG HAI\tS\n", "second")));
  std::vector<std::string> names;
  EXPECT_FALSE(trie.Match("BEI JING", &names));
  ASSERT_TRUE(trie.Match("SHANG HAI", &names));
  EXPECT_EQ(names, (std::vector<std::string>{"S"}));
}

TEST_F(QueryTrieTest, VerboseLinesNameTheLookups) {
  QueryTrie trie(FuzzyMap("ZHI,ZI:0.5\n"));
  ASSERT_TRUE(trie.Load(PoiModel("ZHI SHI\tP|Q\nZI\tz\n", "m")));
  const int32_t saved_v = FLAGS_v;
  FLAGS_v = 1;
  std::vector<Result> results;
  testing::internal::CaptureStderr();
  trie.FuzzyMatch("zhi shi", 1.0f, &results);
  const std::string log = testing::internal::GetCapturedStderr();
  // The flag is global to the process, so it is put back before the checks, whatever their
  // outcome.
  FLAGS_v = saved_v;
  for (const char* line :
       {"Fuzzy pron size : 2", "Find fuzzy pron : ZHI SHI",
        "Match candidates for key : ZHI SHI, value : P|Q",
        "Find fuzzy pron : ZI SHI",
        "Match common prefix candidates for key : ZI SHI, value size : 1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(QueryTrieTest, ThreadsShareOneLoadedTrie) {
  std::string lines;
  const std::vector<std::string> syllables = {"ZHI", "ZI", "SHI", "SI",
                                              "CHI", "CI"};
  for (const std::string& a : syllables) {
    for (const std::string& b : syllables) {
      lines += a + " " + b + "\t" + a + b + "|x\n";
    }
  }
  QueryTrie trie(FuzzyMap("ZHI,ZI:0.5,JI:0.5\nSHI,SI:0.5\nCHI,CI:0.25\n"));
  ASSERT_TRUE(trie.Load(PoiModel(lines, "m")));
  const std::vector<std::string> queries = {"zhi shi", "chi shi", "shi chi",
                                            "zhi chi"};
  // Computed on one thread first, as the reference for the others. For "zhi shi" the variants ZHI
  // SHI, ZHI SI, ZI SHI and ZI SI have keys with two names each, which makes 8 results; the JI
  // variants match no key.
  std::vector<NamedCosts> expected;
  for (const std::string& q : queries) {
    std::vector<Result> results;
    ASSERT_TRUE(trie.FuzzyMatch(q, 1.0f, &results));
    expected.push_back(QueryTrieNamesAndCosts(results));
  }
  std::vector<std::vector<NamedCosts>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value because the loop goes on changing it. The rest may be
    // captured by reference, since the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const std::string& q : queries) {
          std::vector<Result> results;
          trie.FuzzyMatch(q, 1.0f, &results);
          // Each thread writes only its own element of a vector that was sized beforehand, so no
          // lock is needed. The later rounds just keep the lookups overlapping.
          if (round == 0) got[t].push_back(QueryTrieNamesAndCosts(results));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& per_thread : got) EXPECT_EQ(per_thread, expected);
}

Entity PoiNamed(const std::string& name) {
  Entity entity;
  entity.mutable_poi()->set_name(name);
  return entity;
}

// The POI names of one candidates entry, in order.
std::vector<std::string> EntryNames(const Candidates& entry) {
  std::vector<std::string> names;
  for (const Entity& e : entry.entity()) names.push_back(e.poi().name());
  return names;
}

TEST_F(QueryTrieTest, ItemsGroupByPronunciation) {
  QueryTrie trie(FuzzyMap(""));
  trie.AddItem("zhong guan cun", PoiNamed("A"));
  trie.AddItem("bei jing", PoiNamed("B"));
  // Differs from the first item in case and spacing only, so it yields the same ids 0, 1, 2 and
  // joins entry 0. The next item has ids 1, 0: order counts, and it gets an entry of its own.
  trie.AddItem("ZHONG  GUAN CUN ", PoiNamed("C"));
  trie.AddItem("guan zhong", PoiNamed("D"));
  ASSERT_EQ(trie.candidates().size(), 3u);
  EXPECT_EQ(EntryNames(trie.candidates()[0]),
            (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(EntryNames(trie.candidates()[1]), (std::vector<std::string>{"B"}));
  EXPECT_EQ(EntryNames(trie.candidates()[2]), (std::vector<std::string>{"D"}));
  EXPECT_EQ(trie.symbols(), (SyllableIdMap{{"ZHONG", 0},
                                           {"GUAN", 1},
                                           {"CUN", 2},
                                           {"BEI", 3},
                                           {"JING", 4}}));
  EXPECT_EQ(trie.darts(), nullptr);
}

TEST_F(QueryTrieTest, BuiltTrieLeadsToTheEntryOfEachPronunciation) {
  QueryTrie trie(FuzzyMap("GUAN,GUANG:0.5\n"));
  const std::vector<std::pair<std::string, std::string>> items = {
      {"zhong guan cun", "A"}, {"bei jing", "B"}, {"zhong guan cun", "C"},
      {"guan zhong", "D"},     {"bei", "E"},      {"zhong guang cun", "F"}};
  for (const auto& [pron, name] : items) trie.AddItem(pron, PoiNamed(name));
  ASSERT_TRUE(trie.Build());
  ASSERT_NE(trie.darts(), nullptr);
  // Six items make five entries, as A and C share one. Sorted by ids, the sequences are 0 1 2,
  // then 0 5 2, 1 0, 3 and 3 4, so the index should read 0, 4, 2, 3, 1.
  ASSERT_EQ(trie.darts_index().size(), trie.candidates().size());
  const struct {
    const char* pron;
    std::vector<std::string> names;
  } cases[] = {{"ZHONG GUAN CUN", {"A", "C"}},
               {"BEI JING", {"B"}},
               {"GUAN ZHONG", {"D"}},
               {"BEI", {"E"}},
               {"ZHONG GUANG CUN", {"F"}}};
  for (const auto& c : cases) {
    std::vector<ResultUnit> hits;
    // A threshold of 0 leaves no room for the replacement at 0.5, so only the pronunciation itself
    // can hit. BEI must not bring in BEI JING, nor the other way round.
    ASSERT_TRUE(trie.darts()->FuzzyMatch(c.pron, 0.0f, &hits)) << c.pron;
    ASSERT_EQ(hits.size(), 1u) << c.pron;
    ASSERT_LT(static_cast<size_t>(hits[0].key_index),
              trie.darts_index().size());
    const uint32_t entry = trie.darts_index()[hits[0].key_index];
    ASSERT_LT(entry, trie.candidates().size());
    EXPECT_EQ(EntryNames(trie.candidates()[entry]), c.names) << c.pron;
  }
  // Through the fuzzy map the trie shares: GUAN may be read as GUANG.
  std::vector<ResultUnit> hits;
  // The query itself leads to A and C; reading GUAN as GUANG costs 0.5, within the threshold, and
  // leads to F.
  ASSERT_TRUE(trie.darts()->FuzzyMatch("ZHONG GUAN CUN", 1.0f, &hits));
  std::vector<std::string> names;
  for (const ResultUnit& hit : hits) {
    for (const std::string& name :
         EntryNames(trie.candidates()[trie.darts_index()[hit.key_index]])) {
      names.push_back(name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "F"}));
}

}  // namespace
}  // namespace zelvar
