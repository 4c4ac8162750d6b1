/*
 * Checks the engine utilities by running them over small tables of cases and comparing results,
 * log text and process exits with expected values. File parsers read real files that a fixture
 * writes into a temporary directory, and keyword registration runs against a fixture whose
 * dictionary, homophone table, limits and length bound carry over from call to call within a test.
 * Context segmentation and phone conversion use a hand-built symbol table and lexicon, so the
 * expected labels can be worked out by hand. Logging is part of the checked behaviour: tests
 * capture stderr around a call, and those that change the global verbosity flag put it back
 * afterwards.
 */
#include "engine/util/engine_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "engine/post_processor/chinese_converter_helper.h"
#include "grammar/segmentation_utils.h"
#include "util/utf8/rune.h"

namespace zelvar {
namespace {

// Gives each test its own directory, created before the body and deleted with its contents
// afterwards, so files written by one test can't be seen by another.
class EngineUtilFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be a writable array, not a pointer to a literal, because mkdtemp replaces the six
    // X characters in place. The finished name is then copied into dir_.
    char pattern[] = "/tmp/engine_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // Stores the content in a new file and returns its path. The counter gives f0, f1 and so on, so
  // a test that loops over cases never overwrites an earlier file. The check is an EXPECT because
  // gtest's ASSERT macros can't be used in a function that returns a value.
  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/f" + std::to_string(count_++);
    EXPECT_TRUE(File::WriteStringToFile(content, path, false));
    return path;
  }

  std::string dir_;
  int count_ = 0;
};

// --- Keyword limit list -----------------------------------------------------

TEST_F(EngineUtilFileTest, LimitListLinesFillTheirSetOrWarn) {
  // Each row is parsed as a one-line file. The set index follows the kind after the underscore:
  // COMMON goes to 0, EOW to 1 and POLY to 2. A row can insert nothing and still not warn, so the
  // insertion and the warning are expected separately.
  struct Case {
    const char* line;
    int set;  // -1: nothing inserted
    const char* inserted;
    bool warns;
  };
  const Case cases[] = {
      {"的_COMMON", 0, "的", false},
      {"了_EOW", 1, "了", false},
      {"吧_POLY", 2, "吧", false},
      // A third piece after a valid kind is ignored; the character goes in.
      {"呢_EOW_extra", 1, "呢", false},
      // Empty pieces are dropped before counting.
      {"啦__POLY", 2, "啦", false},
      {"nounderscore", -1, "", true},
      {"_COMMON", -1, "", true},
      {"啊_", -1, "", true},
      // Unknown or lower-case kinds are ignored silently.
      {"哦_common", -1, "", false},
      {"哈_OTHER", -1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case starts from three sets with one old entry in set 0, so the checks can tell adding
    // to the lists from replacing them.
    KeywordLimitLists lists(3);
    lists[0].insert("旧");
    const std::string path = Write(std::string(c.line) + "\n");
    testing::internal::CaptureStderr();
    EngineUtil::ParseKeywordLimitList(path, &lists);
    const std::string log = testing::internal::GetCapturedStderr();
    // Comparing the search result with the flag tests both directions: the warning must appear for
    // the malformed rows and must be absent for the others.
    EXPECT_EQ(log.find(std::string("keyword_limit_list Wrong Format: ") +
                       c.line) != std::string::npos,
              c.warns)
        << log;
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].count("旧"), 1u);  // earlier entries are kept
    // The total over all three sets catches a character that landed in an extra set, which the
    // lookup in the expected set alone would miss.
    size_t total = 0;
    for (int s = 0; s < 3; ++s) {
      total += lists[s].size();
      if (s == c.set) {
        EXPECT_EQ(lists[s].count(c.inserted), 1u);
      }
    }
    // One entry is the old one, so the total is 1 when nothing was inserted and 2 when the line
    // added its character.
    EXPECT_EQ(total, c.set < 0 ? 1u : 2u);
  }
}

// Starts from an empty sequence, which the parser has to grow to three sets even though no POLY
// line occurs. The input also has a blank line in the middle and no newline after the last entry;
// 地 must still be read.
TEST_F(EngineUtilFileTest, LimitListReadsEveryLineAndGrowsShortSequence) {
  KeywordLimitLists lists;
  EngineUtil::ParseKeywordLimitList(Write("的_COMMON\n\n了_EOW\n地_COMMON"),
                                    &lists);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0], (std::set<std::string>{"的", "地"}));
  EXPECT_EQ(lists[1], (std::set<std::string>{"了"}));
  EXPECT_TRUE(lists[2].empty());
}

// EXPECT_DEATH runs the call in a child process, so ending the process doesn't end the test run.
// The expected text is a regular expression matched against the child's stderr.
TEST(EngineUtilDeathTest, LimitListMissingFileEndsTheProcess) {
  KeywordLimitLists lists(3);
  EXPECT_DEATH(EngineUtil::ParseKeywordLimitList("/nonexistent/limits.txt",
                                                 &lists),
               "Read file failed, /nonexistent/limits.txt not exists.");
}

// --- Matching -----------------------------------------------------------------

// Eight phones: the first five are the anchor of the fuzzy match.
const char kLongPron[] = "p1 p2 p3 p4 p5 k1 k2 k3";

// The result is the matched part of the text, starting at the five-phone anchor and ending at the
// first token where the edit distance of the rest is within the limit. For the insertion row the
// rest is "k1 kx k2 k3" against "k1 k2 k3": stopping at k1, kx or k2 costs 2 each, and only the
// full stretch costs 1, so all of it is returned.
TEST(KeywordEditDistanceMatchTest, FindsShortestStretchWithinLimit) {
  struct Case {
    const char* name;
    const char* pronunciation;
    const char* text;
    int32_t limit;
    const char* expected;
  };
  // Some limits are chosen to isolate one rule. The row with only spaces after the anchor has 18
  // bytes, so it passes the length check, and deleting k1, k2 and k3 would cost exactly its limit
  // of 3; the empty result therefore comes from the lack of tokens. The seven-phone row fails even
  // though text and pronunciation are identical.
  const Case cases[] = {
      {"exact", kLongPron, "p1 p2 p3 p4 p5 k1 k2 k3", 0,
       "p1 p2 p3 p4 p5 k1 k2 k3"},
      {"text before the anchor is dropped", kLongPron,
       "zz p1 p2 p3 p4 p5 k1 k2 k3", 0, "p1 p2 p3 p4 p5 k1 k2 k3"},
      {"substitution beyond limit", kLongPron, "p1 p2 p3 p4 p5 k1 kx k3", 0,
       ""},
      {"substitution within limit", kLongPron, "p1 p2 p3 p4 p5 k1 kx k3", 1,
       "p1 p2 p3 p4 p5 k1 kx k3"},
      // After "k1 k2" one deletion (k3) already reaches the limit.
      {"shortest stretch wins", kLongPron, "p1 p2 p3 p4 p5 k1 k2 k3 k4", 1,
       "p1 p2 p3 p4 p5 k1 k2"},
      {"insertion", kLongPron, "p1 p2 p3 p4 p5 k1 kx k2 k3", 1,
       "p1 p2 p3 p4 p5 k1 kx k2 k3"},
      {"anchor must be verbatim", kLongPron, "p1 p2 p3 p4 px k1 k2 k3", 2, ""},
      {"seven phones never match", "p1 p2 p3 p4 p5 k1 k2",
       "p1 p2 p3 p4 p5 k1 k2", 2, ""},
      // 23-byte pronunciation: texts under 18 bytes are too short.
      {"text too short", kLongPron, "p1 p2 p3 p4 p5 k1", 2, ""},
      {"no tokens after the anchor", kLongPron, "p1 p2 p3 p4 p5    ", 3, ""},
      {"distance above limit everywhere", kLongPron,
       "p1 p2 p3 p4 p5 x1 x2 x3 x4", 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineUtil::KeywordEditDistanceMatch(c.pronunciation, c.text,
                                                   c.limit),
              c.expected)
        << c.name;
  }
}

// The result pairs the matched phones with the keyword, and two empty strings mean no match. The
// table is keyed by pronunciation, but the limits are keyed by keyword, so the rows use "LONG" and
// not the phone string to permit a fuzzy match.
TEST(MatchKeywordTest, Cases) {
  typedef std::pair<std::string, std::string> Match;
  struct Case {
    const char* name;
    PhoneToKeywordMap table;
    KeywordMatchLimits limits;
    const char* text;
    Match expected;
  };
  // A fuzzy hit reports the stretch found in the text, not the table's key. In the row found
  // fuzzily the text holds all eight phones, yet the result ends at k2, because leaving out k3
  // costs 1 and the limit of 1 is already met there.
  const Case cases[] = {
      {"empty table", {}, {}, "a1 b2", {"", ""}},
      {"exact near the end", {{"a1 b2", "AB"}}, {}, "x a1 b2 c3 d4",
       {"a1 b2", "AB"}},
      // 16 bytes: the window is the last 15 and starts after "a".
      {"exact just outside the window", {{"a1 b2", "AB"}}, {},
       "a1 b2 c3 d4 e5 f", {"", ""}},
      {"exact at the window's first byte", {{"a1 b2", "AB"}}, {},
       "a1 b2 c3 d4 e5f", {"a1 b2", "AB"}},
      {"trailing white space is trimmed first", {{"a1", "A"}}, {},
       "a1            \t\n", {"a1", "A"}},
      {"largest key first", {{"a1 b2", "AB"}, {"c3 d4", "CD"}}, {},
       "a1 b2 c3 d4", {"c3 d4", "CD"}},
      {"far exact occurrence needs a limit", {{kLongPron, "LONG"}}, {},
       "p1 p2 p3 p4 p5 k1 k2 k3 q1 q2 q3 q4 q5", {"", ""}},
      {"far exact occurrence found fuzzily", {{kLongPron, "LONG"}},
       {{"LONG", 1}}, "p1 p2 p3 p4 p5 k1 k2 k3 q1 q2 q3 q4 q5",
       {"p1 p2 p3 p4 p5 k1 k2", "LONG"}},
      // "p1 ..." sorts after "a1" and is visited first: its fuzzy hit wins
      // over the later exact one.
      {"earlier fuzzy beats later exact",
       {{kLongPron, "LONG"}, {"a1", "A"}},
       {{"LONG", 1}},
       "p1 p2 p3 p4 p5 k1 kx k3 a1",
       {"p1 p2 p3 p4 p5 k1 kx k3", "LONG"}},
      {"without limit the later exact wins",
       {{kLongPron, "LONG"}, {"a1", "A"}},
       {},
       "p1 p2 p3 p4 p5 k1 kx k3 a1",
       {"a1", "A"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineUtil::MatchKeyword(c.table, c.text, c.limits), c.expected)
        << c.name;
  }
}

// --- Per-keyword configuration ------------------------------------------------

float Packed(int32_t low, int32_t high) {
  // The low bound fills the lower 16 bits and the high bound the bits above them, and the integer
  // is then stored as a float. Packed(10, 300) is 10 + 300 x 65536 = 19660810. A float holds every
  // integer exactly only up to 16777216; above that up to twice as much, only even ones, so test
  // values must be chosen to survive the conversion.
  return static_cast<float>(low | (high << 16));
}

// One file runs through the sections in turn, and every section also contains a line with a field
// count it doesn't take, or a line that must lose against an earlier one. The exact table
// comparisons below then show both what was stored and what was skipped.
TEST_F(EngineUtilFileTest, PerKeywordConfigFillsTablesBySection) {
  // Lines before the first header are dropped. The header with "and more" doesn't match and leaves
  // the section unchanged, so "stay" still lands in the first table. The second 0.5 for 你好小明
  // doesn't replace 0.9. The value " 5xyz" is read as 5: leading space is skipped and trailing
  // text is ignored.
  const std::string path = Write(
      "before:1.5\n"
      "early:1:2\n"
      "# keywords_diff_threshold\n"
      "你好小明:0.9\n"
      "你好小明:0.5\n"
      "three:1:2\n"
      "# keywords_diff_threshold and more\n"
      "stay:0.7\n"
      "# keywords_diff_cn\n"
      "4:0.8\n"
      "# keywords_duration_threshold\n"
      "bound:1:2\n"
      "你好小明:100\n"
      "# keywords_duration_cn\n"
      "4:50\n"
      "# keywords_abs_threshold\n"
      "four:1:2:3\n"
      "你好小明: 5xyz\n"
      "# keyword_abs_cn\n"
      "k6:1.5:2.5:0.7\n"
      "4:3\n"
      "five:1:2:3:4\n"
      "# keyword_duration_bound\n"
      "b:10:300\n"
      "b2:7\n");
  // Starts empty, so the five tables counted next all come from the parser.
  PerKeywordTables tables;
  EngineUtil::ParsePerKeywordConfig(path, &tables);
  ASSERT_EQ(tables.size(), 5u);
  EXPECT_EQ(tables[0],
            (KeywordThresholds{{"你好小明", 0.9f}, {"4", 0.8f}, {"stay", 0.7f}}));
  // Plain durations and packed bounds share this table, so a value's meaning depends on the
  // section it came from. The line "b2:7" leaves no entry because the bound section needs both a
  // low and a high number.
  EXPECT_EQ(tables[1], (KeywordThresholds{{"你好小明", 100.0f},
                                          {"4", 50.0f},
                                          {"b", Packed(10, 300)}}));
  // The literal checks the packing independently of the helper above. It is larger than 16777216
  // but even, so the float holds it exactly.
  EXPECT_EQ(tables[1].at("b"), 19660810.0f);
  // The four-field line for k6 is spread over three tables: 1.5 goes here, 2.5 into the next table
  // and 0.7 into the last. The two-field line "4:3" fills only this one.
  EXPECT_EQ(tables[2],
            (KeywordThresholds{{"你好小明", 5.0f}, {"k6", 1.5f}, {"4", 3.0f}}));
  EXPECT_EQ(tables[3], (KeywordThresholds{{"k6", 2.5f}}));
  EXPECT_EQ(tables[4], (KeywordThresholds{{"k6", 0.7f}}));
}

// The parser adds five tables whatever the sequence already holds, but writes to indexes 0 to 4.
// Starting with five therefore gives ten, with the new entry in the caller's first table and the
// appended ones empty. The earlier 0.25 stays, as values are inserted only for missing keys.
TEST_F(EngineUtilFileTest, PerKeywordConfigAppendsFiveAndWritesTheFirstFive) {
  PerKeywordTables tables(5);
  tables[0]["kept"] = 0.25f;
  EngineUtil::ParsePerKeywordConfig(
      Write("# keywords_diff_threshold\nkept:0.5\nnew:0.6\n"), &tables);
  ASSERT_EQ(tables.size(), 10u);
  EXPECT_EQ(tables[0], (KeywordThresholds{{"kept", 0.25f}, {"new", 0.6f}}));
  for (size_t i = 1; i < tables.size(); ++i) EXPECT_TRUE(tables[i].empty());
}

// A number that can't be read, or a bound outside the 32-bit signed range, must raise
// std::runtime_error. The rows also pin which fields are looked at: a three-field line is parsed
// even in a section that doesn't store it, while a four-field line is not.
TEST_F(EngineUtilFileTest, PerKeywordConfigMalformedNumbers) {
  struct Case {
    const char* text;
    const char* field;  // null: no error
  };
  // The bound rows sit right at the edges: 4294967296 is 2 to the power of 32, and -2147483649 is
  // one below the smallest 32-bit integer. The last row uses the smallest and largest values
  // themselves, and these must be accepted.
  const Case cases[] = {
      {"k:abc", "abc"},  // two-field numbers are parsed in section 0 too
      {"# keywords_duration_threshold\nk:1:x", "x"},
      {"# keyword_duration_bound\nk:1:4294967296", "4294967296"},
      {"# keyword_duration_bound\nk:-2147483649:1", "-2147483649"},
      {"# keyword_abs_cn\nk:1:2:z", "z"},
      // Four-field lines outside their section are not parsed.
      {"# keywords_abs_threshold\nk:1:2:z", nullptr},
      {"# keyword_duration_bound\nk:-2147483648:2147483647", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = Write(c.text);
    PerKeywordTables tables;
    if (c.field == nullptr) {
      EXPECT_NO_THROW(EngineUtil::ParsePerKeywordConfig(path, &tables));
      continue;
    }
    try {
      EngineUtil::ParsePerKeywordConfig(path, &tables);
      // Reached only when the parser returned normally. It records the failure without throwing,
      // so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // The message has to let a user find the bad entry, so it must name the file, the field in
      // double quotes and the line.
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("\"") + c.field + "\""),
                std::string::npos)
          << what;
      // Lines are counted from 1. In this table a row with a newline has its header first and the
      // bad field second, so the presence of a newline is enough to know the expected line.
      const std::string line = std::strchr(c.text, '\n') ? "line 2" : "line 1";
      EXPECT_NE(what.find(line), std::string::npos) << what;
    }
  }
}

TEST(EngineUtilDeathTest, PerKeywordConfigMissingFileEndsTheProcess) {
  PerKeywordTables tables;
  EXPECT_DEATH(EngineUtil::ParsePerKeywordConfig("/nonexistent/kw.conf",
                                                 &tables),
               "Read file failed, /nonexistent/kw.conf not exists.");
}

// --- Checks -------------------------------------------------------------------

// "你好小明" and "大家好呀" have four characters; "abcd" is ASCII.
TEST(CheckDurationTest, KeywordThenCountEntry) {
  // 你好小明 has an entry of its own and also four characters, so it could match either entry; its own
  // must win. With the count entry "4", a duration of 40 would be above 0.45 x 50 = 22.5 and be
  // refused.
  const KeywordThresholds durations = {
      {"你好小明", 100.0f}, {"hello", 100.0f}, {"4", 50.0f}};
  struct Case {
    const char* keyword;
    int32_t duration;
    bool expected;
  };
  // The first three rows show that zero and negative durations are refused before the tables
  // matter, since "zzz" has no entry and is accepted at 1. The count entry's upper limit is 22.5,
  // so 22 passes and 23 fails.
  const Case cases[] = {
      {"zzz", 0, false},  {"zzz", -3, false},   {"你好小明", 0, false},
      // Keyword entry: 0.14 x 100 ... 0.4 x 100.
      {"你好小明", 13, false}, {"你好小明", 14, true}, {"你好小明", 40, true},
      {"你好小明", 41, false}, {"hello", 50, false},   {"hello", 20, true},
      // Count entry "4": 0.14 x 50 ... 0.45 x 50.
      {"大家好呀", 6, false},  {"大家好呀", 7, true},  {"大家好呀", 22, true},
      {"大家好呀", 23, false},
      // ASCII keywords never use a count entry; no entry accepts.
      {"abcd", 1000, true},  {"zzz", 1, true},    {"好", 100000, true},
  };
  for (const Case& c : cases) {
    // The first two factors belong to the keyword's own entry and the last two to the count entry.
    // The lower factors are equal, so only the upper ones show a mix-up: with 0.4 the count limit
    // would be 20 and 22 would fail, and with 0.45 the keyword limit would be 45 and 41 would
    // pass.
    EXPECT_EQ(EngineUtil::CheckDuration(c.keyword, c.duration, durations,
                                        0.14f, 0.4f, 0.14f, 0.45f),
              c.expected)
        << c.keyword << " " << c.duration;
  }
}

// The bounds are unpacked from a single float and both ends are accepted. Lookup falls back from
// the keyword to its character count, but only for non-ASCII keywords: "abc" uses its own entry,
// while "abcd" ignores "4" and accepts 5000. A duration below 1 is refused even without an entry.
TEST(CheckDurationWithBoundTest, PackedBoundsAreInclusive) {
  const KeywordThresholds durations = {{"你好小明", Packed(10, 50)},
                                       {"abc", Packed(10, 50)},
                                       {"4", Packed(10, 50)}};
  struct Case {
    const char* keyword;
    int32_t duration;
    bool expected;
  };
  const Case cases[] = {
      {"zzz", 0, false},      {"zzz", 1, true},       {"好", 1, true},
      {"你好小明", -1, false},  {"你好小明", 9, false},  {"你好小明", 10, true},
      {"你好小明", 50, true},   {"你好小明", 51, false}, {"abc", 9, false},
      {"abc", 30, true},      {"大家好呀", 9, false},  {"大家好呀", 10, true},
      {"大家好呀", 50, true},   {"大家好呀", 51, false}, {"abcd", 1, true},
      {"abcd", 5000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineUtil::CheckDurationWithBound(c.keyword, c.duration,
                                                 durations),
              c.expected)
        << c.keyword << " " << c.duration;
  }
}

// The two scores are compared in opposite directions: the ratio must reach its threshold, while
// the absolute score must not exceed its own. Equality passes both, as 0.9 with 5.0 shows. 大家好呀
// passes with 0.85, below the default of 0.95, because its four characters select the 0.8 of entry
// "4".
TEST(CheckDiffAndAbsScoreTest, RatioThenAbsoluteThreshold) {
  const KeywordThresholds ratios = {{"你好小明", 0.9f}, {"4", 0.8f}};
  const KeywordThresholds abs = {{"你好小明", 5.0f}, {"4", 3.0f}};
  struct Case {
    const char* keyword;
    float ratio;
    float abs_score;
    bool expected;
  };
  const Case cases[] = {
      {"你好小明", 0.89f, 0.0f, false}, {"你好小明", 0.9f, 5.0f, true},
      {"你好小明", 0.9f, 5.1f, false},  {"大家好呀", 0.85f, 3.0f, true},
      {"大家好呀", 0.79f, 0.0f, false}, {"大家好呀", 0.85f, 3.5f, false},
      // ASCII: default ratio, no absolute threshold.
      {"abcd", 0.94f, 0.0f, false},     {"abcd", 0.95f, 1e6f, true},
      // Non-ASCII without entries: default ratio only.
      {"好", 0.96f, 1e6f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineUtil::CheckDiffAndAbsScore(c.keyword, c.ratio, c.abs_score,
                                               0.95f, ratios, abs),
              c.expected)
        << c.keyword << " " << c.ratio << " " << c.abs_score;
  }
}

TEST(CheckAbsScoreTest, ThreeLevels) {
  const KeywordThresholds first = {{"kw", 1.0f}, {"only_first", 1.0f}};
  const KeywordThresholds second = {{"kw", 2.0f}};
  struct Case {
    const char* keyword;
    float score;
    int32_t expected;
  };
  const Case cases[] = {
      {"kw", 0.9f, 1},         {"kw", 1.0f, 1},         {"kw", 1.5f, 2},
      {"kw", 2.0f, 0},         {"kw", 3.0f, 0},
      // Missing from the second table: the default alone decides.
      {"only_first", 0.5f, 1}, {"only_first", 0.6f, 0}, {"only_first", 1.5f, 0},
      {"none", 0.5f, 1},       {"none", 0.7f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineUtil::CheckAbsScore(c.keyword, c.score, first, second,
                                        0.5f),
              c.expected)
        << c.keyword << " " << c.score;
  }
}

// Here a higher score is better and equality is enough. A keyword without a threshold passes
// whatever its score, even -100.
TEST(CheckRescoreTest, ScoreMustReachThreshold) {
  const KeywordThresholds thresholds = {{"kw", 0.7f}};
  EXPECT_TRUE(EngineUtil::CheckRescore("kw", 0.7f, thresholds));
  EXPECT_TRUE(EngineUtil::CheckRescore("kw", 0.8f, thresholds));
  EXPECT_FALSE(EngineUtil::CheckRescore("kw", 0.69f, thresholds));
  EXPECT_TRUE(EngineUtil::CheckRescore("none", -100.0f, thresholds));
}

// Spaces are shrunk, not trimmed, so " a " keeps one on each side. Unbalanced marks are handled
// one by one: a lone ">" is dropped and the text around it joined, while a "<" that is never
// closed removes everything after it.
TEST(TrimAllTagsTest, DropsMarkupAndShrinksSpaceRuns) {
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"a <context>b</context>  c", "a b c"},
      {"a <x>b</x>  c", "a b c"},
      {"a  b", "a b"},
      {"", ""},
      {" a ", " a "},
      // A run of spaces across a removed tag is one space.
      {"a <x> b", "a b"},
      {"a>b", "ab"},
      {"a<b c", "a"},
      {"<hotword>你好</hotword> 世界", "你好 世界"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    TrimAllTags(&text);
    EXPECT_EQ(text, c.trimmed) << c.text;
  }
}

// --- Keyword registration --------------------------------------------------

// Cuts a text into its UTF-8 characters, one word each (what it can decode).
class CharacterSegmenter : public WordSegmenter {
 public:
  // Appends to the caller's list and leaves what is already in it. It reports success for any
  // text, so input that can't be fully decoded is seen by the caller only through the words that
  // come back.
  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override {
    std::vector<std::string> characters;
    util::SplitUtf8String(text, &characters);
    words->insert(words->end(), characters.begin(), characters.end());
    return true;
  }
};

// Runs `call` and returns what it logged.
template <typename Call>
std::string Logged(Call call) {
  // Runs the call between starting and reading the capture. gtest allows one stderr capture at a
  // time, so the call itself must not start another.
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

// Counts every starting position, moving on by one byte after each hit, so overlapping matches
// would count separately.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t pos = text.find(part); pos != std::string::npos;
       pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

// Characters 中 and 多 keep middle positions strict, 尾 keeps the end
// strict, 多 is polyphonic; 安 starts with a vowel phone.
class KeywordRegistrationTest : public ::testing::Test {
 protected:
  // The lists follow the parser's order: COMMON, EOW, POLY. 多 is in both the first and the last,
  // which lets a test make a position strict and polyphonic at once. 安, 鹅 and 欧 have a first phone
  // that starts with a vowel. The last four entries build the greeting and the ending that
  // CheckKeyword looks for.
  KeywordRegistrationTest()
      : lists_{{"中", "多"}, {"尾"}, {"多"}},
        dict_(std::make_shared<PronunciationDict>()) {
    (*dict_)["开"] = {"k ai1"};
    (*dict_)["始"] = {"sh i3"};
    (*dict_)["中"] = {"zh ong1"};
    (*dict_)["尾"] = {"w ei3"};
    (*dict_)["坏"] = {"h uai4"};
    (*dict_)["多"] = {"d uo1"};
    (*dict_)["安"] = {"an1", "zz an1"};
    (*dict_)["鹅"] = {"e2"};
    (*dict_)["欧"] = {"ou1"};
    (*dict_)["你"] = {"n i3_eow"};
    (*dict_)["好"] = {"h a3 W_eow"};
    (*dict_)["阿"] = {"a1 W"};
    (*dict_)["瓦"] = {"a3 W"};
  }

  // Works on the fixture's own tables, so a second call in the same test sees what the first one
  // registered. Several tests depend on this.
  void Set(const std::vector<std::string>& keywords) {
    EngineUtil::SetKeywords(keywords, lists_, &segmenter_, dict_, &homophones_,
                            &limits_, &bound_);
  }
  // Has side effects: the keyword is registered in the same tables as with Set, unless it is
  // already there.
  bool Check(const std::string& keyword) {
    return EngineUtil::CheckKeyword(keyword, lists_, &segmenter_, dict_,
                                    &homophones_, &limits_, &bound_);
  }
  // The keyword's match limit, 0 without an entry.
  int32_t Limit(const std::string& keyword) const {
    // Uses find instead of the index operator, which would add a zero entry and spoil the checks
    // that limit 0 is not stored.
    auto it = limits_.find(keyword);
    return it == limits_.end() ? 0 : it->second;
  }
  // Collects every value under the keyword, since the table may hold several for one key. Values
  // that a test put there directly are returned along with registered phone strings.
  std::vector<std::string> Phones(const std::string& keyword) const {
    std::vector<std::string> values;
    auto range = homophones_.equal_range(keyword);
    for (auto it = range.first; it != range.second; ++it) {
      values.push_back(it->second);
    }
    return values;
  }

  KeywordLimitLists lists_;
  CharacterSegmenter segmenter_;
  std::shared_ptr<PronunciationDict> dict_;
  HomophoneTable homophones_;
  KeywordMatchLimits limits_;
  // Starts at a value that no registration call produces, so a test can see that the bound was
  // really written.
  int32_t bound_ = -1;
};

TEST_F(KeywordRegistrationTest, PhoneStringIsTheFirstPronunciationOfEachWord) {
  Set({"开安"});
  // 安's pronunciations in byte order: "an1" before "zz an1".
  EXPECT_EQ(Phones("开安"), std::vector<std::string>{"k ai1 an1"});
}

// The expected limits fit a sum with a cap of 2: one for a loose middle or last character, one for
// a polyphonic character and one for a word that starts with a vowel phone. 安始中坏尾 gets 1 for 坏 and
// 1 for 安, making 2; 安始多坏尾 has all three and stays at 2.
TEST_F(KeywordRegistrationTest, MatchLimitsFromCharactersAndLists) {
  struct Case {
    const char* keyword;
    int32_t limit;
  };
  // A middle character is loose when it is missing from the COMMON list, and the last one when it
  // is missing from the EOW list. This is why 开始多 gets 2: 多 is polyphonic and, although it is a
  // COMMON character, it isn't an EOW one.
  const Case cases[] = {
      // Two characters: 0, or 1 when a word starts with a vowel phone.
      {"开始", 0}, {"安始", 1}, {"开欧", 1}, {"鹅始", 1},
      // Five characters.
      {"开始中中尾", 0}, {"安始中中尾", 1},  // all strict
      {"开始中坏尾", 1}, {"安始中坏尾", 2},  // a middle character loose
      {"开始中中坏", 1}, {"安始中中坏", 2},  // the last character loose
      {"开始多中尾", 1}, {"安始多中尾", 2},  // polyphonic, otherwise strict
      {"开始多坏尾", 2}, {"安始多坏尾", 2},  // loose and polyphonic
      {"开始中多坏", 2},
      // The first two characters never count.
      {"坏多中中尾", 0},
      // Three characters: only the last one is looked at.
      {"开始尾", 0}, {"开始坏", 1}, {"开始多", 2},
  };
  for (const Case& c : cases) {
    // All rows share one set of tables, so each keyword may occur only once. A repeated one would
    // count as registered already and write no limit line.
    const std::string log = Logged([&] { Set({c.keyword}); });
    EXPECT_EQ(Limit(c.keyword), c.limit) << c.keyword;
    EXPECT_NE(log.find(std::string("Keyword:") + c.keyword +
                       " match limit:" + std::to_string(c.limit)),
              std::string::npos)
        << log;
  }
  // Limit 0 is never stored.
  EXPECT_EQ(limits_.count("开始"), 0u);
  EXPECT_EQ(limits_.count("开始中中尾"), 0u);
}

// A keyword that is already in the table is skipped completely: no second phone string, no second
// log line and no change to its limit.
TEST_F(KeywordRegistrationTest, RepeatedKeywords) {
  const std::string first = Logged([&] { Set({"开始中坏尾"}); });
  const std::string second = Logged([&] { Set({"开始中坏尾"}); });
  EXPECT_EQ(Phones("开始中坏尾").size(), 1u);
  EXPECT_EQ(Occurrences(first + second, "match limit:"), 1u);
  EXPECT_EQ(Limit("开始中坏尾"), 1);

  // Twice in one call: both are new against the table the call found.
  Set({"安始", "安始"});
  EXPECT_EQ(Phones("安始"),
            (std::vector<std::string>{"an1 sh i3", "an1 sh i3"}));
  // The limit is stored once per keyword and not added up, so it stays 1 although two phone
  // strings were registered.
  EXPECT_EQ(Limit("安始"), 1);
}

// 安始 would get limit 1 for its vowel start. The preset 2 must win, while the phone string is still
// added, so the two tables are filled independently.
TEST_F(KeywordRegistrationTest, ExistingLimitIsNeverOverwritten) {
  limits_["安始"] = 2;
  Set({"安始"});
  EXPECT_EQ(Limit("安始"), 2);
  EXPECT_EQ(Phones("安始").size(), 1u);
}

// Any existing value under the keyword counts as registered, even one that isn't a phone string.
// The keyword then gets neither phones nor a limit, and no limit line is logged.
TEST_F(KeywordRegistrationTest, HomophoneFileWordIsNotRegistered) {
  homophones_.emplace("开始中坏尾", "开端");
  const std::string log = Logged([&] { Set({"开始中坏尾"}); });
  EXPECT_EQ(Phones("开始中坏尾"), std::vector<std::string>{"开端"});
  EXPECT_TRUE(limits_.empty());
  EXPECT_EQ(log.find("match limit:"), std::string::npos);
}

// A word missing from the dictionary is logged and left out of the phone string, and the rest is
// kept. When no word is known, the keyword is still registered, with an empty string, so an entry
// in the table doesn't prove that it has phones.
TEST_F(KeywordRegistrationTest, WordWithoutPronunciation) {
  const std::string log = Logged([&] { Set({"开始未", "无名"}); });
  EXPECT_NE(log.find("Cannot find pronunciation of Keyword : 未"),
            std::string::npos);
  EXPECT_EQ(Phones("开始未"), std::vector<std::string>{"k ai1 sh i3"});
  EXPECT_EQ(Phones("无名"), std::vector<std::string>{""});
}

// The byte FF can't occur in valid UTF-8. Only a warning follows: the two characters before it are
// segmented and registered under the original bytes, including the bad one.
TEST_F(KeywordRegistrationTest, InvalidUtf8IsWarnedAndStillRegistered) {
  const std::string keyword = "开始\xFF";
  const std::string log = Logged([&] { Set({keyword}); });
  EXPECT_NE(log.find("Failed to split: " + keyword), std::string::npos);
  EXPECT_EQ(Phones(keyword), std::vector<std::string>{"k ai1 sh i3"});
  // Two characters were split: limit 0.
  EXPECT_NE(log.find("match limit:0"), std::string::npos);
}

TEST_F(KeywordRegistrationTest, LengthBound) {
  Set({});
  // The bound is the length of the longest phone string plus a margin of 10; with an empty table
  // only the margin is left. The check afterwards depends on registration order, because a string
  // raises the bound only when it is longer than the bound itself, not than the longest string so
  // far.
  EXPECT_EQ(bound_, 10);
  (*dict_)["甲"] = {std::string(30, 'p')};
  (*dict_)["乙"] = {std::string(35, 'q')};
  (*dict_)["丙"] = {std::string(25, 'r')};
  // Raised only by a phone string longer than the bound: 30 -> 40; 35 and 25
  // stay below it.
  Set({"甲", "乙", "丙"});
  EXPECT_EQ(bound_, 40);
  // The next call starts from the longest value: 35 + 10.
  Set({"甲"});
  EXPECT_EQ(bound_, 45);
}

// Without a segmenter or dictionary entries the keyword can't be turned into phones, so nothing is
// registered. The bound is still recomputed from what the table holds: 7 bytes for the existing
// value plus 10 gives 17.
TEST_F(KeywordRegistrationTest, NoSegmenterOrNoWordsOnlyRefreshTheBound) {
  homophones_.emplace("旧", "1234567");
  const std::shared_ptr<PronunciationDict> no_dict;
  const auto empty_dict = std::make_shared<PronunciationDict>();
  struct Case {
    const char* name;
    const WordSegmenter* segmenter;
    const std::shared_ptr<PronunciationDict>* dict;
  };
  const Case cases[] = {
      {"null segmenter", nullptr, &dict_},
      {"null dictionary", &segmenter_, &no_dict},
      {"empty dictionary", &segmenter_, &empty_dict},
  };
  for (const Case& c : cases) {
    // A deliberately wrong value, reset for each case, shows that the call replaces the bound
    // rather than only raising it.
    bound_ = 999;
    EngineUtil::SetKeywords({"安始"}, lists_, c.segmenter, *c.dict,
                            &homophones_, &limits_, &bound_);
    EXPECT_EQ(bound_, 17) << c.name;
    EXPECT_EQ(homophones_.size(), 1u) << c.name;
    EXPECT_TRUE(limits_.empty()) << c.name;
    // Even a keyword with the greeting is accepted here, because without registration there is no
    // phone string whose ending could refuse it.
    EXPECT_TRUE(EngineUtil::CheckKeyword("你好旧", lists_, c.segmenter,
                                         *c.dict, &homophones_, &limits_,
                                         &bound_))
        << c.name;
  }
}

// A keyword is refused when it contains 你好 and its phone string ends in the nine bytes "a? W a?
// W", where each question mark stands for any one byte. Both conditions are needed, as the rows
// without the greeting show.
TEST_F(KeywordRegistrationTest, CheckKeywordRefusesGreetingEndingInAWAW) {
  // Registered through the dictionary: "n i3_eow h a3 W_eow a1 W a3 W".
  EXPECT_FALSE(Check("你好阿瓦"));
  // Refusal doesn't undo the registration: the phone string stays in the table.
  EXPECT_EQ(Phones("你好阿瓦").size(), 1u);
  // Without the greeting, anything passes, even without a pronunciation.
  EXPECT_TRUE(Check("阿瓦阿瓦"));
  EXPECT_TRUE(Check("无名"));
  EXPECT_EQ(Phones("无名"), std::vector<std::string>{""});

  // Decided on the entry the table already holds (registration skipped).
  struct Case {
    const char* keyword;
    const char* phones;
    bool accepted;
  };
  // Only the last nine bytes are compared, with no regard for where a phone begins, so "xa1 W a1
  // W" is refused. A trailing space moves those nine bytes by one and the keyword is accepted.
  const Case cases[] = {
      {"你好一", "x a9 W a0 W", false},  // tone digits match any byte
      {"你好二", "xa1 W a1 W", false},   // exactly nine bytes
      {"你好三", "x a1 W a1 X", true},
      {"你好四", "x b1 W a1 W", true},
      {"你好五", "x a1 W a1 W ", true},
      {"你好六", "a1 W a1", true},       // shorter than nine bytes
  };
  for (const Case& c : cases) {
    // Adding the phones first makes Check skip registration, so the decision rests on exactly this
    // string and not on the dictionary.
    homophones_.emplace(c.keyword, c.phones);
    EXPECT_EQ(Check(c.keyword), c.accepted) << c.keyword;
  }
  const std::string log = Logged([&] { Check("你好六"); });
  EXPECT_NE(log.find("Special case, a very short keyword : 你好六"),
            std::string::npos);
}

// Both keyword and text must contain the fixed greeting phones; only what follows them is
// compared, by weighted edit distance. The result runs from the greeting to the first token at
// which the distance is within the bound, so it can be shorter than the keyword.
TEST(KeywordEOWEditDistanceMatchTest, Cases) {
  const std::string prefix = "n i3_eow h a3 W_eow";
  const std::string keyword = prefix + " x1 y2 z3 w4";
  struct Case {
    const char* name;
    std::string keyword;
    std::string text;
    std::string expected;
  };
  // In the exact row the text stops counting at z3, since leaving out w4 costs 1.0 and the bound
  // is 1.5. With q2 for y2 the same stop costs 1.0 + 1.0 = 2.0, so w4 is needed too. With y9 it
  // costs 0.5 + 1.0 = 1.5, which just meets the bound.
  const Case cases[] = {
      {"exact", keyword, "s " + prefix + " x1 y2 z3 w4",
       prefix + " x1 y2 z3"},
      // Four rest tokens: bound 1.5. A substitution costs 1.0 ...
      {"one substitution", keyword, "s " + prefix + " x1 q2 z3 w4 tail",
       prefix + " x1 q2 z3 w4"},
      // ... or 0.5 when the first bytes agree, so fewer tokens suffice.
      {"same first byte", keyword, "s " + prefix + " x1 y9 z3 w4 tail",
       prefix + " x1 y9 z3"},
      {"too far", keyword, prefix + " a b c d e f", ""},
      {"keyword without the prefix", "n i3 h a3 W x1 y2 z3 w4",
       prefix + " x1 y2 z3 w4", ""},
      {"rest of four bytes", prefix + " x1y", prefix + " x1y", ""},
      // Two rest tokens, bound 1.0: one deletion is allowed.
      {"rest of five bytes", prefix + " x1 y", prefix + " x1 y",
       prefix + " x1"},
      {"text without the prefix", keyword, "n i3_eow x1 y2 z3 w4", ""},
      // 32-byte keyword: texts under 22 bytes are too short.
      {"text too short", keyword, prefix + " x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineUtil::KeywordEOWEditDistanceMatch(c.keyword, c.text),
              c.expected)
        << c.name;
  }
}

// --- Context segmentation -----------------------------------------------------

const uint16_t S = EngineUtil::kContextSeparator;
const uint16_t U = EngineUtil::kUnknownContextLabel;

// Words and phones of the tests' symbol table.
std::unique_ptr<fst::SymbolTable> MakeSymbols() {
  // The case variants are chosen for the lookup tests: HELLO exists only in upper case, "world"
  // only in lower case, and Mix in three forms. Some words and phones used below, such as 无 and
  // ei1, are left out on purpose to act as unknown ones.
  auto symbols = std::make_unique<fst::SymbolTable>("words");
  const std::pair<const char*, int64_t> entries[] = {
      {"<eps>", 0}, {"甲", 1},   {"乙", 2},  {"丙", 3},  {"丁", 4},
      {"HELLO", 5}, {"world", 6}, {"Mix", 7}, {"MIX", 8}, {"mix", 9},
      {"a1", 10},   {"W", 11},   {"n", 12},  {"i3", 13}, {"a3", 14},
      {"h", 15},
  };
  for (const auto& entry : entries) symbols->AddSymbol(entry.first, entry.second);
  return symbols;
}

class SegmentContextTest : public ::testing::Test {
 protected:
  SegmentContextTest() : symbols_(MakeSymbols()) {}

  // Leaves the keyword map and the kinds null, which the keyword tests below fill instead. Only
  // the labels are returned.
  std::vector<uint16_t> Dictation(const std::vector<std::string>& contexts,
                                  const HomophoneTable* homophones = nullptr) {
    // The leftover 42 must not show up in any result, which proves that the list is cleared before
    // it is filled.
    std::vector<uint16_t> labels = {42};
    EngineUtil::SegmentContext(symbols_.get(), contexts, &segmenter_, nullptr,
                               nullptr, nullptr, homophones, &labels, nullptr,
                               nullptr);
    return labels;
  }

  std::unique_ptr<fst::SymbolTable> symbols_;
  CharacterSegmenter segmenter_;
};

TEST_F(SegmentContextTest, DictationForm) {
  const HomophoneTable homophones = {{"未", "丁"}, {"奇", "怪"}};
  struct Case {
    const char* name;
    std::vector<std::string> contexts;
    std::vector<uint16_t> expected;
  };
  // The list opens with a separator, and each phrase adds its labels in reverse followed by
  // another one. A phrase with no known word adds neither, so 无名 between 甲 and 乙 leaves no double
  // separator. In 甲未奇无, read backwards, 无 is dropped, 奇 becomes U because 怪 is unknown, 未 becomes
  // 丁 with id 4, and 甲 is 1.
  const Case cases[] = {
      {"phrases last word first", {"甲乙", "丙"}, {S, 2, 1, S, 3, S}},
      {"unknown words only", {"甲", "无名", "乙"}, {S, 1, S, 2, S}},
      {"nothing known", {"无名"}, {S}},
      {"empty phrase", {""}, {S}},
      // The Chinese run's labels come before the Latin run's.
      {"Latin then Chinese", {"hello 甲乙"}, {S, 2, 1, 5, S}},
      {"Chinese then Latin", {"甲HELLO"}, {S, 5, 1, S}},
      // Unknown words with a homophone: its id, or 65535 when unknown too;
      // words without one are dropped.
      {"homophone replacement", {"甲未奇无"}, {S, U, 4, 1, S}},
      {"Latin tokens", {"World Foo hello"}, {S, 5, 6, S}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dictation(c.contexts, &homophones), c.expected) << c.name;
  }
}

// An empty phrase list returns before anything is cleared, so old labels, map entries and kinds
// survive. A list with only an empty phrase is different: it clears the labels and leaves one
// separator.
TEST_F(SegmentContextTest, EmptyContextListLeavesEverythingAsItWas) {
  std::vector<uint16_t> labels = {1, 2};
  PhoneToKeywordMap map = {{"x", "y"}};
  std::vector<int32_t> kinds = {7};
  EngineUtil::SegmentContext(symbols_.get(), {}, &segmenter_, nullptr, nullptr,
                             nullptr, nullptr, &labels, &map, &kinds);
  EXPECT_EQ(labels, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(kinds, std::vector<int32_t>{7});
  // A null label list is fine while there is nothing to do.
  EngineUtil::SegmentContext(symbols_.get(), {}, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(SegmentContextTest, DictationWithoutSegmenterGivesOnlyTheSeparator) {
  std::vector<uint16_t> labels;
  const ChineseConverterHelper* converter =
      ChineseConverterHelper::GetInstance("");
  // Without a segmenter even HELLO, which the symbol table knows, gives no label in this form.
  EngineUtil::SegmentContext(symbols_.get(), {"甲乙", "HELLO"}, nullptr,
                             nullptr, converter, nullptr, nullptr, &labels,
                             nullptr, nullptr);
  EXPECT_EQ(labels, std::vector<uint16_t>{S});
  // The converter's output is what gets segmented.
  EngineUtil::SegmentContext(symbols_.get(), {"甲乙"}, &segmenter_, nullptr,
                             converter, nullptr, nullptr, &labels, nullptr,
                             nullptr);
  EXPECT_EQ(labels, (std::vector<uint16_t>{S, 2, 1, S}));
}

// The line naming the unknown word appears at both levels, while the one naming its replacement
// needs verbosity 1.
TEST_F(SegmentContextTest, OovLines) {
  const HomophoneTable homophones = {{"未", "丁"}};
  // The flag is global to the test program, so it is saved here and restored after the loop to
  // keep later tests unaffected.
  const int32_t saved_v = FLAGS_v;
  for (int32_t v : {0, 1}) {
    FLAGS_v = v;
    const std::string log = Logged([&] { Dictation({"未"}, &homophones); });
    EXPECT_NE(log.find("Find OOV word in context : 未"), std::string::npos);
    EXPECT_EQ(log.find("Replace OOV word with : 丁") != std::string::npos,
              v >= 1);
  }
  FLAGS_v = saved_v;
}

// With a map and kinds given, phrases are turned into phone sequences through the homophone table
// and need no segmenter. All three outputs start with stale content that must be gone afterwards.
TEST_F(SegmentContextTest, KeywordForm) {
  HomophoneTable homophones = {
      {"你好小瓦", "n i3 a3 W"}, {"HEY", "#hei"}, {"HEY", "h ei1"}};
  std::vector<uint16_t> labels = {42};
  PhoneToKeywordMap map = {{"stale", "stale"}};
  std::vector<int32_t> kinds = {7};
  const int32_t saved_v = FLAGS_v;
  FLAGS_v = 2;
  const std::string log = Logged([&] {
    EngineUtil::SegmentContext(symbols_.get(), {"你好小瓦", "hey", "W", "无"},
                               nullptr, nullptr, nullptr, nullptr, &homophones,
                               &labels, &map, &kinds);
  });
  FLAGS_v = saved_v;
  // Phones last to first, each sequence closed by the separator; "ei1" is
  // not a symbol. A phrase the symbol table knows is its own label.
  EXPECT_EQ(labels,
            (std::vector<uint16_t>{S, 11, 14, 13, 12, S, U, 15, S, 11, S}));
  // Latin keywords are stored upper-case; the "#" alias only enters the map.
  const PhoneToKeywordMap expected_map = {{"n i3 a3 W", "你好小瓦"},
                                          {"hei", "HEY"},
                                          {"h ei1", "HEY"},
                                          {"W", "W"}};
  EXPECT_EQ(map, expected_map);
  // There is one kind per phrase, not per label sequence: 无 adds no labels or map entry but still
  // has a 0. The 2 of 你好小瓦 is the number that its log line reports.
  EXPECT_EQ(kinds, (std::vector<int32_t>{2, 0, 0, 0}));
  EXPECT_NE(log.find("Set customized keyword : 你好小瓦 with LA limit 2"),
            std::string::npos);
  EXPECT_NE(log.find("Replace OOV word with : h ei1"), std::string::npos);
}

// Every pronunciation gets its own label sequence and its own map entry pointing to the same
// upper-case keyword, but the phrase still has a single kind.
TEST_F(SegmentContextTest, KeywordWithTwoPronunciations) {
  const HomophoneTable homophones = {{"AWA", "a1 W a1"}, {"AWA", "a3 W"}};
  std::vector<uint16_t> labels;
  PhoneToKeywordMap map;
  std::vector<int32_t> kinds;
  EngineUtil::SegmentContext(symbols_.get(), {"awa"}, nullptr, nullptr,
                             nullptr, nullptr, &homophones, &labels, &map,
                             &kinds);
  // Two separator-terminated sequences, in the table's order.
  const std::vector<uint16_t> first = {10, 11, 10, S};
  const std::vector<uint16_t> second = {11, 14, S};
  // The order of values under one key is up to the table, so both arrangements are built and
  // either is accepted. The opening separator occurs once, and each sequence brings its own
  // closing one.
  std::vector<uint16_t> either = {S};
  either.insert(either.end(), first.begin(), first.end());
  either.insert(either.end(), second.begin(), second.end());
  std::vector<uint16_t> other = {S};
  other.insert(other.end(), second.begin(), second.end());
  other.insert(other.end(), first.begin(), first.end());
  EXPECT_TRUE(labels == either || labels == other);
  EXPECT_EQ(map, (PhoneToKeywordMap{{"a1 W a1", "AWA"}, {"a3 W", "AWA"}}));
  EXPECT_EQ(kinds, std::vector<int32_t>{0});
}

// Calls the inner step directly. It adds no separators, and it adds to the map instead of clearing
// it, unlike the whole-list call.
TEST_F(SegmentContextTest, WordFormFillsTheKeywordMapWithKeptWords) {
  const HomophoneTable homophones = {{"未", "丁"}};
  std::vector<uint16_t> labels;
  PhoneToKeywordMap map = {{"甲丁", "first"}};
  EngineUtil::Segment(symbols_.get(), &segmenter_, nullptr, &homophones,
                      "甲未无乙", &labels, &map);
  EXPECT_EQ(labels, (std::vector<uint16_t>{2, 4, 1}));
  // The map key joins the kept words in reading order, although the labels are reversed. 未 appears
  // as its replacement 丁 and 无 is missing, while the value is the untouched original text.
  EXPECT_EQ(map, (PhoneToKeywordMap{{"甲丁", "first"}, {"甲丁乙", "甲未无乙"}}));
  // An existing key is not overwritten.
  EngineUtil::Segment(symbols_.get(), &segmenter_, nullptr, &homophones,
                      "甲未", &labels, &map);
  EXPECT_EQ(map.at("甲丁"), "first");
}

// Labels are required as soon as there is a phrase to process. The phrase list therefore must not
// be empty here, as a null list is accepted in that case.
TEST(SegmentContextDeathTest, NullLabelsEndTheProcess) {
  const auto symbols = MakeSymbols();
  EXPECT_DEATH(EngineUtil::SegmentContext(symbols.get(), {"甲"}, nullptr,
                                          nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr),
               "'labels' must not be NULL");
}

// Each token between spaces is looked up as written, then in upper case, then in lower case, and
// the first form found is returned. "mIx" shows the order: both MIX and mix exist and the
// upper-case one wins. A token found in no form is kept unchanged.
TEST(SegmentPinyinTest, TokenThenUpperThenLowerThenUnchanged) {
  const auto symbols = MakeSymbols();
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"HELLO", {"HELLO"}},
      {"hello", {"HELLO"}},
      {"World", {"world"}},
      {"Mix", {"Mix"}},  // the token itself first
      {"mIx", {"MIX"}},  // then the upper case
      {"Foo", {"Foo"}},  // unknown, no pinyin segmenter
      {"  hello   World ", {"HELLO", "world"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    EngineUtil::SegmentPinyin(c.text, symbols.get(), nullptr, &words);
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST(IsEnglishCharTest, LettersDigitsAndFourMarks) {
  for (char c : std::string("AZaz09 $'_")) {
    EXPECT_TRUE(EngineUtil::IsEnglishChar(c)) << c;
  }
  // The marks @, [, ` and { are the direct neighbours of the two letter ranges, so an off-by-one
  // range check would show here. The last two bytes are above 127 and negative where char is
  // signed, and they must be refused as well.
  for (char c : std::string("-.@[`{\t\x7f\xe4\x80")) {
    EXPECT_FALSE(EngineUtil::IsEnglishChar(c)) << static_cast<int>(c);
  }
}

// --- Tags ---------------------------------------------------------------------

TEST(ContextTagTest, TextFunctions) {
  typedef void (*Edit)(std::string*);
  struct Case {
    const char* name;
    Edit edit;
    std::string text;
    std::string expected;
  };
  // Only spans that touch are joined; a space between them keeps them apart. A number span loses
  // its tags when it holds a single numeral, and spaces inside it are kept. 张三 contains a numeral
  // but has two characters, so its tags stay while its neighbours 一 and 万 lose theirs.
  const Case cases[] = {
      {"join spans", RemoveSequentialContextTag,
       "<context>a</context><context>b</context> <context>c</context>",
       "<context>ab</context> <context>c</context>"},
      {"number keeps two characters", RemoveContextTagForNumber,
       "<context>十一</context>", "<context>十一</context>"},
      {"number unwraps with spaces", RemoveContextTagForNumber,
       "x<context> 八 </context>y", "x 八 y"},
      {"number spans in turn", RemoveContextTagForNumber,
       "<context>一</context><context>张三</context><context>万</context>",
       "一<context>张三</context>万"},
      {"number unclosed span", RemoveContextTagForNumber, "<context>八",
       "<context>八"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    c.edit(&text);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// Tags don't count, and a run of spaces counts as one, so 你 and 好 with two spaces between them
// give 3. Text that isn't valid UTF-8 gives 0 and not the number of characters before the bad
// byte.
TEST(ContextTagTest, RuneCountWithoutTags) {
  EXPECT_EQ(GetRuneNumWithoutTag("<context></context>"), 0);
  EXPECT_EQ(GetRuneNumWithoutTag(""), 0);
  EXPECT_EQ(GetRuneNumWithoutTag("a<context>你好</context>"), 3);
  EXPECT_EQ(GetRuneNumWithoutTag("你  好"), 3);
  EXPECT_EQ(GetRuneNumWithoutTag("你\xFF"), 0);
}

// --- Phoneme-to-grapheme conversion -------------------------------------------

// Words 100 and 101 both spell phones 1 2 (101 costs more), 102 spells 3,
// phone 4 alone outputs nothing; the start state is final. The arcs are in
// no particular label order.
fst::StdVectorFst MakeLexicon() {
  fst::StdVectorFst lexicon;
  const int start = lexicon.AddState();
  const int after_100 = lexicon.AddState();
  const int after_101 = lexicon.AddState();
  lexicon.SetStart(start);
  // Making the start state the only final one means that a path is complete only after whole
  // words; a phone string that ends inside a word is not accepted.
  lexicon.SetFinal(start, fst::TropicalWeight::One());
  lexicon.AddArc(start, fst::StdArc(3, 102, 0.0f, start));
  lexicon.AddArc(start, fst::StdArc(1, 101, 1.0f, after_101));
  lexicon.AddArc(start, fst::StdArc(1, 100, 0.5f, after_100));
  lexicon.AddArc(start, fst::StdArc(4, 0, 0.0f, start));
  // The word's label is on its first arc, so the arc for its second phone outputs nothing and
  // leads back to the start for the next word.
  lexicon.AddArc(after_100, fst::StdArc(2, 0, 0.0f, start));
  lexicon.AddArc(after_101, fst::StdArc(2, 0, 0.0f, start));
  return lexicon;
}

TEST(PhonemeSeqToGraphmesTest, BestPathOutputs) {
  const fst::StdVectorFst lexicon = MakeLexicon();
  struct Case {
    const char* name;
    std::vector<uint16_t> phonemes;
    std::vector<int32_t> expected;
  };
  // For phones 1 2 3, word 100 costs 0.5 and word 101 costs 1.0, so the cheaper path gives 100
  // followed by 102. The whole input must be covered: after 1 2 the phone 5 has no arc, and the
  // 100 already found is not returned.
  const Case cases[] = {
      {"best of two words", {1, 2, 3}, {100, 102}},
      {"output epsilons dropped", {4, 1, 2, 4}, {100}},
      {"only epsilon outputs", {4, 4}, {}},
      {"empty input", {}, {}},
      {"no path", {2}, {}},
      {"no path after a prefix", {1, 2, 5}, {}},
  };
  for (const Case& c : cases) {
    // The stale -1 must disappear in every case, including those with an empty result, so the
    // output is cleared even when no path exists.
    std::vector<int32_t> graphemes = {-1};
    EngineUtil::PhonemeSeqToGraphmes(c.phonemes, lexicon, &graphemes);
    EXPECT_EQ(graphemes, c.expected) << c.name;
    // A null output is accepted. The call only has to return without crashing.
    EngineUtil::PhonemeSeqToGraphmes(c.phonemes, lexicon, nullptr);
  }
}

// Phones come in as 16-bit values, and 65535 is the largest of them, but word labels are wider. If
// the result were cut to 16 bits on the way, 70000 would come back as 70000 - 65536 = 4464.
TEST(PhonemeSeqToGraphmesTest, LabelsAboveSixteenBitsOfTheLexiconSurvive) {
  fst::StdVectorFst lexicon;
  lexicon.AddState();
  lexicon.SetStart(0);
  lexicon.SetFinal(0, fst::TropicalWeight::One());
  lexicon.AddArc(0, fst::StdArc(65535, 70000, 0.0f, 0));
  std::vector<int32_t> graphemes;
  EngineUtil::PhonemeSeqToGraphmes({65535}, lexicon, &graphemes);
  EXPECT_EQ(graphemes, std::vector<int32_t>{70000});
}

}  // namespace
}  // namespace zelvar
