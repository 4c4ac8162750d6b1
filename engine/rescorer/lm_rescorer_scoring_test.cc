/*
 * Checks the scoring rules of a rescorer against values worked out by hand. The score tests feed
 * programmed model costs and context phrases to GetLmScore, then compare the score, the reported
 * match length and the number of model calls. The match tests exercise the phrase matching beneath
 * those scores on a dummy rescorer, and a further test reads the verbose log of ComputeBaseScore.
 * The homophone tests write small compressed tables to temporary files, load them, and check
 * lookups, sharing with copies, repeated loads and failures.
 */
#include <unistd.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file/file.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/lm_rescorer_for_test.h"
#include "util/encode/zlib_util.h"

// The global verbosity level; the verbose-log test raises it and must put it back, because other
// tests in the process see the same variable.
extern int32_t FLAGS_v;

namespace zelvar {
namespace {

constexpr uint16_t S = 0xfffc;  // phrase separator
constexpr uint16_t a = 1, b = 2, c = 3, d = 4, e = 5, x = 9;

typedef RescoringHistoryT<4> H4;
typedef RescoringHistoryT<8> H8;

// Every value below is worked out by hand from the scoring rules; the model
// costs come from the programmed rescorer.
TEST(GetLmScoreTest, InterpolationAndContextBonuses) {
  // Phrases are stored last word first and histories are written latest word first, so H4({b, a})
  // scoring c lines up label by label with c, b, a.
  const std::vector<uint16_t> abc = {S, c, b, a, S};  // the phrase (a, b, c)
  const std::vector<uint16_t> none;
  const double e2 = std::exp(-2.0), e1 = std::exp(-1.0);
  struct Case {
    const char* name;
    float base;
    LMRescorer::ExtraCosts extra;
    const char* functions;
    H4 history;
    int32_t word;
    std::vector<uint16_t> query, app;
    double expected;
    double tolerance;       // 0: exact
    int32_t match_length;   // -7: left as the caller set it
    int calls;
  };
  // Some rows traced: the pair (0.3, 1) mixes probabilities, 0.7 * e^-2 + 0.3 * e^-1 = 0.2051, a
  // cost of 1.584. A skipped pair also leaves its weight out, so the base keeps 0.7 beside it. An
  // app match of m words earns 1.5 * (m - 1) by default: m = 3 gives 0.9 - 3 = -2.1, which is
  // raised to the floor 1e-5. The length-linear query row is 16 + 2 * (-1 - 4) = 6.
  const Case cases[] = {
      {"no extra models: the base cost unchanged", 2.0f, {}, "", H4(), c, none,
       none, 2.0, 0, -7, 1},
      {"one extra pair (0.3, 1)", 2.0f, {{0.3f, 1.0f}}, "", H4(), c, none, none,
       -std::log(0.7 * e2 + 0.3 * e1), 1e-6, -7, 1},
      {"an extra cost of -1.5 is skipped", 2.0f, {{0.3f, -1.5f}}, "", H4(), c,
       none, none, 2.0, 1e-6, -7, 1},
      {"a skipped pair before a used one", 2.0f, {{0.5f, -1.5f}, {0.3f, 1.0f}},
       "", H4(), c, none, none, -std::log(0.7 * e2 + 0.3 * e1), 1e-6, -7, 1},
      {"query match of one word: 0.8 * 3 - 1", 3.0f, {}, "", H4({x}), c, abc,
       none, 1.4, 1e-6, 1, 1},
      {"query match of four: 0.8 * 3 - 2", 3.0f, {}, "", H4({b, a}), c, abc,
       none, 0.4, 1e-6, 4, 1},
      {"query full match: whole phrase", 3.0f, {}, "query_context { full_match: true }",
       H4({b, a}), c, abc, none, 0.4, 1e-6, 4, 1},
      {"query full match: none complete gives 1", 3.0f, {},
       "query_context { full_match: true }", H4({b, x}), c, abc, none, 1.4,
       1e-6, 1, 1},
      {"query wins over app", 3.0f, {}, "", H4({x}), c, abc, abc, 1.4, 1e-6, 1, 1},
      {"no query match: app match of two, 0.9 * 4 - 1.5", 4.0f, {}, "", H4({b}),
       c, {S, e, d, S}, abc, 2.1, 1e-6, -7, 1},
      {"app match of three floored: 0.9 * 1 - 3", 1.0f, {}, "", H4({b, a, x}), c,
       none, abc, 1e-5, 0, -7, 1},
      {"app length power 2: 0.9 * 10 - 1.5 * 2^2", 10.0f, {},
       "app_context { length_pow: 2 }", H4({b, a, x}), c, none, abc, 3.0, 1e-6,
       -7, 1},
      {"app two-value form: 0.9 * 10 + (-2) for m > 1", 10.0f, {},
       "app_context { length_linear: false p2: -2 }", H4({b}), c, none, abc,
       7.0, 1e-6, -7, 1},
      {"query length-linear form: 0.8 * 20 + 2 * (-1 + -2 * (4 - 2))", 20.0f,
       {}, "query_context { length_linear: true beta: 2 min_length: 2 }",
       H4({b, a}), c, abc, none, 6.0, 0, 4, 1},
      {"no match anywhere: the base cost", 2.5f, {}, "", H4({x}), x, abc, abc,
       2.5, 0, -7, 1},
      {"word 0: 0 without asking the models", 2.0f, {}, "", H4({b, a}), 0, abc,
       abc, 0.0, 0, -7, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ProgrammedRescorer rescorer(t.base, t.extra, t.functions);
    // A value no match length can take, so a row that expects -7 shows that nothing was written:
    // app matches, plain base costs and word 0 leave the caller's variable alone.
    int32_t match_length = -7;
    const float score = rescorer.GetLmScore<4>(t.history, t.word, t.query, t.app,
                                               &match_length, nullptr);
    if (t.expected == 1e-5) {
      EXPECT_EQ(score, 1e-5f);
    } else if (t.tolerance == 0) {
      EXPECT_EQ(score, static_cast<float>(t.expected));
    } else {
      // The tolerance is relative for expected values above 1 and absolute below that, so small
      // costs are not held to a tighter bound than float arithmetic can meet.
      EXPECT_NEAR(score, t.expected, t.tolerance * std::max(1.0, std::fabs(t.expected)));
    }
    EXPECT_EQ(match_length, t.match_length);
    EXPECT_EQ(rescorer.calls, t.calls);
  }
}

TEST(GetLmScoreTest, ClassWordsUseTheClassParameters) {
  const std::vector<uint16_t> abc = {S, c, b, a, S};
  ProgrammedRescorer rescorer(3.0f, {}, "class_context { alpha: 0.5 }");
  int32_t m = 0;
  EXPECT_NEAR(rescorer.GetLmScore<4>(H4({x}), c, abc, {}, &m, nullptr), 1.4f, 1e-6);
  rescorer.AddClassWord(c);
  EXPECT_NEAR(rescorer.GetLmScore<4>(H4({x}), c, abc, {}, &m, nullptr), 0.5f, 1e-6);
  EXPECT_EQ(m, 1);
  // The class set is for query matches only.
  EXPECT_NEAR(rescorer.GetLmScore<4>(H4({x}), c, {}, abc, nullptr, nullptr),
              0.9f * 3.0f, 1e-6);
  // Eight-word histories score the same way.
  EXPECT_NEAR(rescorer.GetLmScore<8>(H8({x}), c, abc, {}, &m, nullptr), 0.5f, 1e-6);
}

// MatchInContextModel counts the scored word and the history words that agree with a phrase, plus
// one when the history runs out exactly where the phrase begins. FullMatchInContextModel gives the
// phrase length plus one for a completed phrase, 1 when the word ends a phrase whose earlier words
// do not fit, and 0 when it ends none.
TEST(ContextMatchTest, LongestAndWholePhraseMatches) {
  DummyLMRescorer r;
  const std::vector<uint16_t> abc = {S, c, b, a, S};
  struct Case {
    const char* name;
    std::vector<uint16_t> context;
    H4 history;
    uint16_t word;
    int32_t match;
    int32_t full_match;
  };
  // For example, c after b, a matches three words and the phrase start, giving 4. After b alone
  // the phrase still lacks a, so the match is 2 and the full match 1. The word a begins the phrase
  // but does not end it, hence 2 and 0. A five-word phrase against four history slots stops at 5,
  // because no slot is left to compare.
  const Case cases[] = {
      {"phrase (a, b, c) after b, a", abc, H4({b, a}), c, 4, 4},
      {"history x not in the phrase", abc, H4({x}), c, 1, 1},
      {"first word at the start of the utterance", abc, H4(), a, 2, 0},
      {"part of the phrase after b", abc, H4({b}), c, 2, 1},
      {"word in no phrase", abc, H4({b, a}), x, 0, 0},
      {"two phrases end with c; (x, c) completes",
       {S, c, b, a, S, c, x, S}, H4({x}), c, 3, 3},
      {"four history words match: N + 1", {S, d, c, b, a, S}, H4({c, b, a}), d, 5, 5},
      {"phrase longer than the history", {S, e, d, c, b, a, S},
       H4({d, c, b, a}), e, 5, 5},
      {"vector without the final separator", {S, c, b, a}, H4({b, a}), c, 4, 4},
      {"first word, no final separator", {S, c, b, a}, H4(), a, 2, 0},
      {"single-word phrase at the end, no final separator", {S, c}, H4({x}),
       c, 1, 2},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(r.MatchInContextModel(t.history, t.context, t.word), t.match);
    EXPECT_EQ(r.FullMatchInContextModel(t.history, t.context, t.word), t.full_match);
  }
  EXPECT_EQ(r.MatchInContextModel(H8({b, a}), abc, c), 4);
  EXPECT_EQ(r.FullMatchInContextModel(H8({b, a}), abc, c), 4);
  EXPECT_EQ(r.MatchInContextModel(H8(), std::vector<uint16_t>{}, c), 0);
  EXPECT_EQ(r.FullMatchInContextModel(H8(), std::vector<uint16_t>{}, c), 0);
}

// The first pair is skipped for its negative cost, so it must not be logged. The second has cost
// 0, thus probability 1, and adds 0.25 * 1 = 0.25, leaving 1 - 0.25 = 0.75 as the weight of the
// base cost.
TEST(ComputeBaseScoreTest, VerboseLinesAtLevelTwo) {
  DummyLMRescorer r;
  const int32_t saved = FLAGS_v;
  FLAGS_v = 2;
  testing::internal::CaptureStderr();
  r.ComputeBaseScore(2.0f, {{0.5f, -1.5f}, {0.25f, 0.0f}});
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  EXPECT_EQ(log.find("index: 0,"), std::string::npos) << log;
  EXPECT_NE(log.find("index: 1, extra_weight: 0.25, accumulated prob: 0.25"),
            std::string::npos) << log;
  EXPECT_NE(log.find("base_weight: 0.75, final prob: "), std::string::npos) << log;
  EXPECT_NE(log.find(", final score: "), std::string::npos) << log;

  // At the restored level the same kind of call prints nothing.
  testing::internal::CaptureStderr();
  r.ComputeBaseScore(2.0f, {{0.25f, 0.0f}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

class HomophoneTest : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's files.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = ::testing::TempDir() + "homophone_" +
                       std::to_string(getpid()) + "_" + name;
    EXPECT_TRUE(File::WriteStringToFile(bytes, path, false));
    return path;
  }
  static std::string Packed(const std::string& text) {
    std::string packed;
    EXPECT_TRUE(ZlibStringCompress(text, &packed, -1));
    return packed;
  }
};

TEST_F(HomophoneTest, LinesMapToTheirFirstIdAndCopiesShareTheTable) {
  // The text covers the parser's edge cases: a blank line, a double space, an id beyond 16 bits
  // and a token that is not a number.
  const std::string path = WriteFile(
      "table", Packed("7 9 12\n\n3  4\n5 3\n65556 21\nabc 22\n"));
  DummyLMRescorer r;
  EXPECT_EQ(r.Homophone(9), 9);  // no table yet
  r.LoadHomophone(path);
  std::unique_ptr<LMRescorer> copy = r.Copy();
  struct Case {
    uint16_t word, representative;
  };
  // Lookup takes a single step: 4 gives 3 although 3 itself maps to 5. The id 65556 wraps to 65556
  // - 65536 = 20, so 21 maps to 20, and the unreadable "abc" counts as 0, so 22 maps to 0.
  const Case cases[] = {{7, 7},  {9, 7},  {12, 7}, {8, 8},  {4, 3},
                        {3, 5},  {5, 5},  {21, 20}, {20, 20}, {22, 0}};
  for (const Case& t : cases) {
    EXPECT_EQ(r.Homophone(t.word), t.representative) << t.word;
    EXPECT_EQ(copy->Homophone(t.word), t.representative) << t.word;
  }
  // History words and the scored word match through their representatives.
  EXPECT_EQ(r.FullMatchInContextModel(H4({12}), {S, 30, 7, S}, 30), 3);
  // Word 9 matches the phrase word 7 through the table; the empty history adds one for the phrase
  // start, giving 2.
  EXPECT_EQ(r.MatchInContextModel(H4(), {S, 7, S}, 9), 2);

  testing::internal::CaptureStderr();
  // This table would map 9 to 1, so the answer 7 below proves that the first table was kept.
  r.LoadHomophone(WriteFile("other", Packed("1 9\n")));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("homophone dict has been loaded already."), std::string::npos);
  EXPECT_EQ(r.Homophone(9), 7);
}

// A missing file is not an error, unlike a damaged one: words then stand for themselves.
TEST_F(HomophoneTest, MissingFileGivesAnEmptyTableSilently) {
  DummyLMRescorer r;
  testing::internal::CaptureStderr();
  r.LoadHomophone(::testing::TempDir() + "no_such_homophone_file");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.Homophone(9), 9);
  // The empty table is installed: a second load only warns.
  testing::internal::CaptureStderr();
  r.LoadHomophone(WriteFile("late", Packed("7 9\n")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("loaded already"),
            std::string::npos);
  EXPECT_EQ(r.Homophone(9), 9);
}

TEST_F(HomophoneTest, DamagedFilesFailNamingTheFile) {
  // A zlib stream ends with a four-byte checksum, so cutting five bytes also removes the last byte
  // of the compressed data.
  const std::string packed = Packed("7 9 12\n3 4\n");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"truncated", packed.substr(0, packed.size() - 5),
       " is not one complete zlib stream"},
      {"not compressed", "7 9 12\n", " is not one complete zlib stream"},
      {"empty", "", " is not one complete zlib stream"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string path = WriteFile(t.name, t.bytes);
    DummyLMRescorer r;
    try {
      r.LoadHomophone(path);
      // Reached when the load returns normally; without it a load that accepts damaged bytes would
      // pass the test.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "homophone table " + path + t.message);
    }
  }
  DummyLMRescorer r;
  // The path exists but is a directory, so it must fail rather than count as a missing file.
  EXPECT_THROW(r.LoadHomophone(::testing::TempDir()), std::runtime_error);
}

}  // namespace
}  // namespace zelvar
