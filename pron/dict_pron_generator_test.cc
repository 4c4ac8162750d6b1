/*
 * Checks the dictionary generator over a shared in-memory dictionary first, then over files
 * written to a temporary directory. Outputs often start with a "stale" entry, so a lookup that
 * fails to clear them shows up. The tests cover pronunciation order and splitting, the overloads
 * reached through the base class, misses and their log line, refused constructions, and concurrent
 * lookups. Tests that change the global FLAGS_v put it back before they end.
 */
#include "pron/dict_pron_generator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "util/string/string_map.h"

namespace zelvar {
namespace {

typedef std::vector<std::string> Phones;
typedef std::vector<Phones> Prons;

// Builds a fresh dictionary per call. The first word lists "n i3" before "n i2" so that the set's
// ordering shows in the results, and the second carries doubled and trailing spaces for the
// splitter.
std::shared_ptr<PronunciationDict> MakeDict() {
  auto dict = std::make_shared<PronunciationDict>();
  (*dict)["你"] = {"n i3", "n i2"};
  (*dict)["好"] = {"h  a3 "};
  (*dict)["吗"] = {"m a5"};
  return dict;
}

TEST(DictPronGeneratorTest, AllPronunciationsInByteOrderSplitAtSpaces) {
  DictPronGenerator generator(MakeDict(), false);
  Prons prons;
  generator.GetPron("你", &prons);
  EXPECT_EQ(prons, (Prons{{"n", "i2"}, {"n", "i3"}}));
  // Doubled, leading and trailing spaces give no empty phones.
  generator.GetPron("好", &prons);
  EXPECT_EQ(prons, (Prons{{"h", "a3"}}));
}

TEST(DictPronGeneratorTest, FirstPronunciationOfAWord) {
  DictPronGenerator generator(MakeDict(), false);
  const PronGenerator& base = generator;
  Phones phones = {"stale"};
  base.GetPron("你", &phones);
  // "n i2" sorts before "n i3", so it counts as the first pronunciation although MakeDict lists it
  // second.
  EXPECT_EQ(phones, (Phones{"n", "i2"}));
  base.GetPron("unknown", &phones);
  EXPECT_TRUE(phones.empty());
}

TEST(DictPronGeneratorTest, OnePronunciationPerKnownWord) {
  DictPronGenerator generator(MakeDict(), false);
  const PronGenerator& base = generator;
  Prons prons = {{"stale"}};
  base.GetPron(std::vector<std::string>{"你", "unknown", "吗"}, &prons);
  // The unknown word leaves no placeholder: three words give two entries, so positions in the
  // output need not match positions in the input.
  EXPECT_EQ(prons, (Prons{{"n", "i2"}, {"m", "a5"}}));
}

TEST(DictPronGeneratorTest, MissClearsOutputAndLogsOnlyWhenVerbose) {
  DictPronGenerator generator(MakeDict(), false);
  // The verbosity is process-wide. The EXPECT checks below do not return early, so the restore
  // after the loop runs even when one fails.
  const int32_t saved_v = FLAGS_v;
  for (int32_t v : {0, 1}) {
    FLAGS_v = v;
    Prons prons = {{"stale"}};
    testing::internal::CaptureStderr();
    generator.GetPronNormal("\xE5\x95\x8A" "x", &prons);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(prons.empty());
    // The hexadecimal covers the word's four bytes: E5 95 8A for the character and 78 for the
    // letter x.
    const std::string line =
        "Failed to find pronunciation for word \xE5\x95\x8A" "x with hex "
        "E5958A78 in dict!";
    // Comparing two booleans demands the line at verbosity 1 and its absence at 0.
    EXPECT_EQ(log.find(line) != std::string::npos, v >= 1) << log;
  }
  FLAGS_v = saved_v;
}

TEST(DictPronGeneratorTest, KeepsTheDictionaryShared) {
  auto dict = MakeDict();
  {
    DictPronGenerator generator(dict, false);
    // The two owners are the local pointer and the generator's member; the constructor's parameter
    // is already gone. Leaving the scope destroys the generator and gives its share back.
    EXPECT_EQ(dict.use_count(), 2);
  }
  EXPECT_EQ(dict.use_count(), 1);
}

TEST(DictPronGeneratorDeathTest, RefusedConstructionsAndNullOutputs) {
  // Each death statement runs in a child process, so the test itself carries on to the next one.
  EXPECT_DEATH(DictPronGenerator(MakeDict(), true),
               "Not support in compact mode\\.");
  EXPECT_DEATH(
      DictPronGenerator(std::make_shared<PronunciationDict>(), false),
      "Check failed at .*dict_pron_generator");
  DictPronGenerator generator(MakeDict(), false);
  const PronGenerator& base = generator;
  // The cast selects the single-pronunciation overload; a bare nullptr would fit the Prons* one
  // equally well.
  EXPECT_DEATH(base.GetPron("你", static_cast<Phones*>(nullptr)),
               "'pron' must not be NULL");
  EXPECT_DEATH(base.GetPron(std::vector<std::string>{"你"},
                            static_cast<Prons*>(nullptr)),
               "'prons' must not be NULL");
}

// --- Generators built from files ----------------------------------------------

class DictFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/dict_pron_test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // directory name afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // The dictionary of MakeDict as a scrambled file.
  std::string DictFile() {
    const std::string path = dir_ + "/dict";
    GrammarUtil::SaveDict(path, *MakeDict(), true);
    return path;
  }

  // A compact dictionary built from "word TAB prons" lines.
  std::string CompactFile(const std::string& lines) {
    // Both file names are fixed, so a second call within one test would reuse the same paths.
    const std::string text = dir_ + "/compact.txt";
    EXPECT_TRUE(File::WriteStringToFile(lines, text, false));
    const std::string path = dir_ + "/compact.model";
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(StringMap().Build(text, path));
    return path;
  }

  std::string dir_;
};

TEST_F(DictFileTest, NormalModeFromAFileAnswersLikeTheSharedDictionary) {
  const DictPronGenerator from_file(DictFile(), false);
  const DictPronGenerator shared(MakeDict(), false);
  for (const char* word : {"你", "好", "吗", "unknown"}) {
    Prons a = {{"stale"}}, b = {{"stale"}};
    from_file.GetPron(word, &a);
    shared.GetPron(word, &b);
    EXPECT_EQ(a, b) << word;
  }
  Phones phones;
  static_cast<const PronGenerator&>(from_file).GetPron("你", &phones);
  EXPECT_EQ(phones, (Phones{"n", "i2"}));
}

TEST_F(DictFileTest, CompactModeSplitsTheStoredValue) {
  // In the first line the trailing bar adds no third entry. In the second, " a  b ||c" is cut at
  // the bars into " a  b " and "c", then at spaces into {a, b} and {c}.
  const DictPronGenerator generator(
      CompactFile("w\tp q|r s|\nd\t a  b ||c\n你\tn i2|n i3\n"), true);
  struct Case {
    const char* word;
    Prons prons;
  };
  const Case cases[] = {
      {"w", {{"p", "q"}, {"r", "s"}}},
      {"d", {{"a", "b"}, {"c"}}},  // doubled spaces and bars: nothing empty
      {"你", {{"n", "i2"}, {"n", "i3"}}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    Prons prons = {{"stale"}};
    generator.GetPron(c.word, &prons);
    EXPECT_EQ(prons, c.prons) << c.word;
    // Calling the compact lookup directly must give the same answer as the dispatch through
    // GetPron.
    Prons direct = {{"stale"}};
    generator.GetPronCompact(c.word, &direct);
    EXPECT_EQ(direct, c.prons) << c.word;
  }
  const PronGenerator& base = generator;
  Prons firsts;
  base.GetPron(std::vector<std::string>{"w", "unknown", "d"}, &firsts);
  EXPECT_EQ(firsts, (Prons{{"p", "q"}, {"a", "b"}}));
}

TEST_F(DictFileTest, MissesLogTheHexLineInBothModes) {
  const DictPronGenerator normal(DictFile(), false);
  const DictPronGenerator compact(CompactFile("w\tp\n"), true);
  const int32_t saved_v = FLAGS_v;
  for (const DictPronGenerator* generator : {&normal, &compact}) {
    for (int32_t v : {0, 1}) {
      FLAGS_v = v;
      Prons prons = {{"stale"}};
      // Capture starts after both generators are built, so the log holds just what the lookup
      // writes.
      testing::internal::CaptureStderr();
      generator->GetPron("\xE5\x95\x8A" "x", &prons);
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(prons.empty());
      EXPECT_EQ(log.find("Failed to find pronunciation for word \xE5\x95\x8A"
                         "x with hex E5958A78 in dict!") != std::string::npos,
                v >= 1)
          << log;
    }
  }
  FLAGS_v = saved_v;
}

TEST_F(DictFileTest, MissingCompactModelFindsNothing) {
  // Captures whatever opening the absent model logs and drops it unchecked; the test is about the
  // lookup that follows.
  testing::internal::CaptureStderr();
  const DictPronGenerator generator(dir_ + "/missing.model", true);
  testing::internal::GetCapturedStderr();
  Prons prons = {{"stale"}};
  generator.GetPron("w", &prons);
  EXPECT_TRUE(prons.empty());
}

TEST_F(DictFileTest, ThreadsShareOneGenerator) {
  const DictPronGenerator normal(DictFile(), false);
  const DictPronGenerator compact(CompactFile("w\tp q|r s\n你\tn i2\n"), true);
  const std::vector<std::string> words = {"你", "好", "w", "unknown"};
  // Puts the normal answer for words[i] at 2 * i and the compact one at 2 * i + 1. For "w", i is
  // 2: slot 4 is empty, as MakeDict lacks the word, and slot 5 holds {p, q} and {r, s}.
  auto answers = [&] {
    std::vector<Prons> all(2 * words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      normal.GetPron(words[i], &all[2 * i]);
      compact.GetPron(words[i], &all[2 * i + 1]);
    }
    return all;
  };
  // Computed on one thread before the others start, as the reference for their results.
  const std::vector<Prons> expected = answers();
  // Sized up front so that each thread writes its own element and no reference moves while threads
  // run.
  std::vector<std::vector<Prons>> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    threads.emplace_back([&] {
      // The captured s names the vector's element, which outlives the loop iteration that started
      // the thread. Every round overwrites it, so the last one is compared.
      for (int round = 0; round < 50; ++round) s = answers();
    });
  }
  // All threads must finish before seen is read.
  for (std::thread& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, expected);
}

// Unlike a missing compact model, which yields a generator that finds nothing, a missing
// dictionary file leaves the dictionary empty and trips the constructor's check.
TEST_F(DictFileTest, MissingDictionaryEndsTheProcessInNormalMode) {
  EXPECT_DEATH(DictPronGenerator(dir_ + "/missing", false),
               "Check failed at .*pron/dict_pron_generator.*No pronunciation "
               "loaded from");
}

}  // namespace
}  // namespace zelvar
