/*
 * Drives TextNormalizer from rule files written for each test. The cases cover the blank handling
 * around a rewrite, the order and independence of several composers, the merging of equal forms,
 * and the behaviour with absent or unreadable rule graphs. A last test shares one normaliser
 * between threads. Expected forms are spelled out by hand; the threads are instead compared with
 * results computed beforehand on one thread.
 */
#include "grammar/text_normalizer_impl.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/fstext/fst_for_test.h"
#include "util/string_composer_for_test.h"

namespace zelvar {
namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;

std::string RuleFile(const Rules& rules) {
  const std::string path = fst_test::TempPath("tn.fst");
  EXPECT_TRUE(rules_test::WriteRules(rules, path));
  return path;
}

// `results` is taken by value: left out, it starts empty; given, it stands for forms the caller
// already holds.
std::vector<std::string> Forms(const TextNormalizer& normalizer,
                               const std::string& text,
                               std::vector<std::string> results = {}) {
  normalizer.Process(text, &results);
  return results;
}

// Each form by hand: the text's blanks removed, blanks put around Latin
// words and at both ends (« 打给 ab »), the rewrite, one space off each end,
// the blanks removed again.
TEST(TextNormalizerTest, OneComposerNormalisesWithBlanksAroundTheRewrite) {
  const struct {
    const char* name;
    Rules rules;
    std::string text, form;
  } cases[] = {
      {"Latin word", {{"ab", "AB"}}, "打给ab", "打给AB"},
      {"blanks in the text", {{"ab", "AB"}}, " 打 给 ab ", "打给AB"},
      {"no rule matches", {{"xy", "Z"}}, "打给ab", "打给ab"},
      {"a rewrite that takes the leading space keeps its first byte",
       {{" 打", "X"}}, "打给ab", "X给ab"},
      {"a rewrite that takes the trailing space keeps its last byte",
       {{"b ", "BY"}}, "打给ab", "打给aBY"},
      {"spaces written by the rewrite", {{"ab", " A B "}}, "打给ab", "打给A B"},
      {"number and unit", {{"十", "10"}, {"公斤", "kg"}}, "十公斤", "10kg"},
      {"empty text", {{"ab", "AB"}}, "", ""},
  };
  // For the rule " 打" to X, the padded text " 打给 ab " becomes "X给 ab ". It no longer starts with a
  // space, so X stays; the last space goes, and removing blanks gives "X给ab".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextNormalizer normalizer(RuleFile(c.rules));
    EXPECT_EQ(Forms(normalizer, c.text), std::vector<std::string>{c.form});
  }
}

TEST(TextNormalizerTest, ComposersInListOrderEachFromTheText) {
  const std::string first = RuleFile({{"ab", "AB"}});
  // The rule from AB to XX is a trap: it would fire, giving "打给XX", if this composer were fed the
  // first one's output instead of the original text.
  const std::string second = RuleFile({{"ab", "CD"}, {"AB", "XX"}});
  const std::string missing = fst_test::TempPath("missing.fst");
  testing::internal::CaptureStderr();
  // The extra commas leave empty pieces at the start, middle and end. Neither they nor the missing
  // file may add a form or stop the files after them from loading.
  const TextNormalizer normalizer("," + first + ",," + missing + "," +
                                  second + ",");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("tn fst paths : ," + first), std::string::npos) << log;
  EXPECT_NE(log.find("tn fst path error: " + missing), std::string::npos);
  EXPECT_EQ(Forms(normalizer, "打给ab"),
            (std::vector<std::string>{"打给AB", "打给CD"}));
  // Swapping the files swaps the forms, so the order comes from the list.
  const TextNormalizer reversed(second + "," + first);
  EXPECT_EQ(Forms(reversed, "打给ab"),
            (std::vector<std::string>{"打给CD", "打给AB"}));
}

TEST(TextNormalizerTest, EqualFormsAreAddedOnce) {
  const std::string a = RuleFile({{"ab", "AB"}});
  // The additional rule for x makes the two composers agree on "打给ab" and differ on "打给x", which
  // covers both outcomes with one normaliser.
  const std::string b = RuleFile({{"ab", "AB"}, {"x", "y"}});
  const TextNormalizer normalizer(a + "," + b);
  EXPECT_EQ(Forms(normalizer, "打给ab"), std::vector<std::string>{"打给AB"});
  EXPECT_EQ(Forms(normalizer, "打给ab", {"打给AB", "other"}),
            (std::vector<std::string>{"打给AB", "other"}));
  EXPECT_EQ(Forms(normalizer, "打给x", {"first"}),
            (std::vector<std::string>{"first", "打给x", "打给y"}));
}

TEST(TextNormalizerTest, WithoutComposersTheTextIsTheOnlyForm) {
  for (const std::string& list :
       std::vector<std::string>{"", ",,", fst_test::TempPath("none.fst")}) {
    SCOPED_TRACE(list);
    testing::internal::CaptureStderr();
    const TextNormalizer normalizer(list);
    // Ends the first capture and drops the constructor's log, so the warning looked for below can
    // only come from Process.
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // The blanks survive because the text is returned without going through Normalize.
    EXPECT_EQ(Forms(normalizer, " 打 给 "), std::vector<std::string>{" 打 给 "});
    EXPECT_EQ(Forms(normalizer, "x", {"x"}), std::vector<std::string>{"x"});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "fst path maybe error"),
              std::string::npos);
  }
}

TEST(TextNormalizerTest, UnreadableRuleGraphRaisesTheToolkitError) {
  const std::string good = RuleFile({{"ab", "AB"}});
  const std::string broken = fst_test::TempPath("broken.fst");
  fst_test::WriteFileBytes(broken, "no graph here");
  testing::internal::CaptureStderr();
  try {
    // The readable graph comes first, so the error arises after one composer has already been
    // built.
    TextNormalizer normalizer(good + "," + broken);
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Could not read the rule graph " +
                                         broken),
              std::string::npos)
        << e.what();
  }
  // Reached whether or not the constructor threw, so stderr is always restored.
  testing::internal::GetCapturedStderr();
}

TEST(TextNormalizerTest, ThreadsShareOneNormaliser) {
  const TextNormalizer normalizer(
      RuleFile({{"十", "10"}, {"点", ":"}, {"ab", "AB"}}) + "," +
      RuleFile({{"十", "ten"}}));
  const std::vector<std::string> texts = {"十点十", "打给ab", "ab 十 cd", ""};
  std::vector<std::vector<std::string>> expected;
  for (const std::string& text : texts) expected.push_back(Forms(normalizer, text));
  // Pins one baseline by hand; otherwise the threads could agree with a result that was wrong from
  // the start.
  EXPECT_EQ(expected[0], (std::vector<std::string>{"10:10", "ten点ten"}));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread writes
    // only its own element of mismatches, so the counters need no lock.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          if (Forms(normalizer, texts[i]) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace zelvar
