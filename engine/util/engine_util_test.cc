#include "engine/util/engine_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file/file.h"

namespace zelvar {
namespace {

class EngineUtilFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/engine_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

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
    KeywordLimitLists lists(3);
    lists[0].insert("旧");
    const std::string path = Write(std::string(c.line) + "\n");
    testing::internal::CaptureStderr();
    EngineUtil::ParseKeywordLimitList(path, &lists);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(std::string("keyword_limit_list Wrong Format: ") +
                       c.line) != std::string::npos,
              c.warns)
        << log;
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].count("旧"), 1u);  // earlier entries are kept
    size_t total = 0;
    for (int s = 0; s < 3; ++s) {
      total += lists[s].size();
      if (s == c.set) {
        EXPECT_EQ(lists[s].count(c.inserted), 1u);
      }
    }
    EXPECT_EQ(total, c.set < 0 ? 1u : 2u);
  }
}

TEST_F(EngineUtilFileTest, LimitListReadsEveryLineAndGrowsShortSequence) {
  KeywordLimitLists lists;
  EngineUtil::ParseKeywordLimitList(Write("的_COMMON\n\n了_EOW\n地_COMMON"),
                                    &lists);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0], (std::set<std::string>{"的", "地"}));
  EXPECT_EQ(lists[1], (std::set<std::string>{"了"}));
  EXPECT_TRUE(lists[2].empty());
}

TEST(EngineUtilDeathTest, LimitListMissingFileEndsTheProcess) {
  KeywordLimitLists lists(3);
  EXPECT_DEATH(EngineUtil::ParseKeywordLimitList("/nonexistent/limits.txt",
                                                 &lists),
               "Read file failed, /nonexistent/limits.txt not exists.");
}

// --- Matching -----------------------------------------------------------------

// Eight phones: the first five are the anchor of the fuzzy match.
const char kLongPron[] = "p1 p2 p3 p4 p5 k1 k2 k3";

TEST(KeywordEditDistanceMatchTest, FindsShortestStretchWithinLimit) {
  struct Case {
    const char* name;
    const char* pronunciation;
    const char* text;
    int32_t limit;
    const char* expected;
  };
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

TEST(MatchKeywordTest, Cases) {
  typedef std::pair<std::string, std::string> Match;
  struct Case {
    const char* name;
    PhoneToKeywordMap table;
    KeywordMatchLimits limits;
    const char* text;
    Match expected;
  };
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
  return static_cast<float>(low | (high << 16));
}

TEST_F(EngineUtilFileTest, PerKeywordConfigFillsTablesBySection) {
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
  PerKeywordTables tables;
  EngineUtil::ParsePerKeywordConfig(path, &tables);
  ASSERT_EQ(tables.size(), 5u);
  EXPECT_EQ(tables[0],
            (KeywordThresholds{{"你好小明", 0.9f}, {"4", 0.8f}, {"stay", 0.7f}}));
  EXPECT_EQ(tables[1], (KeywordThresholds{{"你好小明", 100.0f},
                                          {"4", 50.0f},
                                          {"b", Packed(10, 300)}}));
  EXPECT_EQ(tables[1].at("b"), 19660810.0f);
  EXPECT_EQ(tables[2],
            (KeywordThresholds{{"你好小明", 5.0f}, {"k6", 1.5f}, {"4", 3.0f}}));
  EXPECT_EQ(tables[3], (KeywordThresholds{{"k6", 2.5f}}));
  EXPECT_EQ(tables[4], (KeywordThresholds{{"k6", 0.7f}}));
}

TEST_F(EngineUtilFileTest, PerKeywordConfigAppendsFiveAndWritesTheFirstFive) {
  PerKeywordTables tables(5);
  tables[0]["kept"] = 0.25f;
  EngineUtil::ParsePerKeywordConfig(
      Write("# keywords_diff_threshold\nkept:0.5\nnew:0.6\n"), &tables);
  ASSERT_EQ(tables.size(), 10u);
  EXPECT_EQ(tables[0], (KeywordThresholds{{"kept", 0.25f}, {"new", 0.6f}}));
  for (size_t i = 1; i < tables.size(); ++i) EXPECT_TRUE(tables[i].empty());
}

TEST_F(EngineUtilFileTest, PerKeywordConfigMalformedNumbers) {
  struct Case {
    const char* text;
    const char* field;  // null: no error
  };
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
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(std::string("\"") + c.field + "\""),
                std::string::npos)
          << what;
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
  const KeywordThresholds durations = {
      {"你好小明", 100.0f}, {"hello", 100.0f}, {"4", 50.0f}};
  struct Case {
    const char* keyword;
    int32_t duration;
    bool expected;
  };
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
    EXPECT_EQ(EngineUtil::CheckDuration(c.keyword, c.duration, durations,
                                        0.14f, 0.4f, 0.14f, 0.45f),
              c.expected)
        << c.keyword << " " << c.duration;
  }
}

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

TEST(CheckRescoreTest, ScoreMustReachThreshold) {
  const KeywordThresholds thresholds = {{"kw", 0.7f}};
  EXPECT_TRUE(EngineUtil::CheckRescore("kw", 0.7f, thresholds));
  EXPECT_TRUE(EngineUtil::CheckRescore("kw", 0.8f, thresholds));
  EXPECT_FALSE(EngineUtil::CheckRescore("kw", 0.69f, thresholds));
  EXPECT_TRUE(EngineUtil::CheckRescore("none", -100.0f, thresholds));
}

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

}  // namespace
}  // namespace zelvar
