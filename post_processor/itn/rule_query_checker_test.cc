/*
 * Checks corrections from loading to result, by running a table of JSON rule files against one
 * query each. Correct writes the JSON to a new file, builds a checker from it and returns the
 * corrections together with the log, so a case can check both what came out and why. Later tests
 * cover appending to a filled list, files whose parts have the wrong shape, and a path that cannot
 * be read, which ends the process.
 */
#include "post_processor/itn/rule_query_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"

namespace zelvar {
namespace {

// The counter gives each call its own file, so one case cannot read the rules of another.
std::string RuleFile(const std::string& json) {
  static int count = 0;
  const std::string path =
      testing::TempDir() + "/rules-" + std::to_string(++count) + ".json";
  EXPECT_TRUE(File::WriteStringToFile(json, path, false));
  return path;
}

struct Corrections {
  std::vector<std::string> results;
  std::string log;  // of loading and correcting
};

Corrections Correct(const std::string& json, const std::string& key,
                    const std::string& query) {
  Corrections out;
  // Starts before the checker is built, because the messages about bad rules come from its
  // constructor.
  testing::internal::CaptureStderr();
  {
    const RuleQueryChecker checker(RuleFile(json));
    checker.CorrectQuery(key, query, &out.results);
  }
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

// The delimiter j is needed because )" occurs inside the JSON, right after 打给(张三, and would end a
// plain raw string.
const char kCallAll[] =
    R"j({"all": [{"pattern": "打给(张三)", "replace": "李四"}]})j";

// Offsets count bytes. Each of these characters takes three in UTF-8, so in 张三打给张三 the names start
// at bytes 0 and 12: offset 3 passes over the first, and 99 lies beyond the 18 bytes.
TEST(RuleQueryCheckerTest, CorrectionsByKey) {
  using V = std::vector<std::string>;
  // Bindings are shared by all keys, and the first one loaded stays: alarm loads before all and
  // gives 王五 even to the unknown key music, while call loads after all, so key call gets 李四. In
  // the case with two rules under all, the set for call holds (张三), 打给(张)三 and (打给) in that order,
  // and each starts from 打给张三: 打给李四, 打给王三, call张三.
  const struct {
    const char* name;
    std::string json, key, query;
    V expected;
    std::string log;  // expected in the log, or ""
  } cases[] = {
      {"an all rule for an empty key", kCallAll, "", "打给张三", {"打给李四"},
       "Matched : 打给张三, extracted_str:张三"},
      {"an all rule for an unknown key", kCallAll, "music", "打给张三",
       {"打给李四"}, "result :打给李四"},
      {"an all rule for the key all", kCallAll, "all", "打给张三", {"打给李四"},
       "no pinyin restriction."},
      {"no match", kCallAll, "", "打给王五", {}, ""},
      {"offset 3 replaces from byte 3 on",
       R"j({"all": [{"pattern": "打给(张三)", "replace": "李四", "offset": 3}]})j",
       "", "张三打给张三", {"张三打给李四"}, ""},
      {"offset past the end replaces nothing",
       R"j({"all": [{"pattern": "打给(张三)", "replace": "李四", "offset": 99}]})j",
       "", "张三打给张三", {}, ""},
      {"without offset every occurrence",
       R"j({"all": [{"pattern": "打给(张三)", "replace": "李四"}]})j", "",
       "张三打给张三", {"李四打给李四"}, ""},
      {"a replacement equal to its piece adds nothing",
       R"j({"all": [{"pattern": "打给(张三)", "replace": "张三"}]})j", "",
       "打给张三", {}, "result :打给张三"},
      {"a key's rule serves its key",
       R"j({"call": [{"pattern": "打给(张三)", "replace": "李四"}]})j", "call",
       "打给张三", {"打给李四"}, ""},
      {"a key's rule does not serve all",
       R"j({"call": [{"pattern": "打给(张三)", "replace": "李四"}]})j", "all",
       "打给张三", {}, ""},
      {"without all an empty key corrects nothing",
       R"j({"call": [{"pattern": "打给(张三)", "replace": "李四"}]})j", "",
       "打给张三", {}, ""},
      {"without all an unknown key corrects nothing",
       R"j({"call": [{"pattern": "打给(张三)", "replace": "李四"}]})j", "music",
       "打给张三", {}, ""},
      {"all rules serve other keys too",
       R"j({"call": [{"pattern": "(王五)", "replace": "赵六"}],
           "all": [{"pattern": "打给(张三)", "replace": "李四"}]})j",
       "call", "打给张三", {"打给李四"}, ""},
      {"a key sorting before all binds a shared pattern for every key",
       R"j({"all": [{"pattern": "打给(张三)", "replace": "李四"}],
           "alarm": [{"pattern": "打给(张三)", "replace": "王五"}]})j",
       "music", "打给张三", {"打给王五"}, ""},
      {"a key sorting after all takes the all binding",
       R"j({"call": [{"pattern": "打给(张三)", "replace": "王五"}],
           "all": [{"pattern": "打给(张三)", "replace": "李四"}]})j",
       "call", "打给张三", {"打给李四"}, ""},
      {"a pattern without a group corrects nothing",
       R"j({"all": [{"pattern": "打给张三", "replace": "李四"}]})j", "",
       "打给张三", {}, ""},
      {"an empty first group corrects nothing",
       R"j({"all": [{"pattern": "打给(x*)张三", "replace": "李四"}]})j", "",
       "打给张三", {},
       "extracted_str is empty ,pattern: 打给(x*)张三, query :打给张三"},
      {"a bad pattern is left out and the rest loads",
       R"j({"all": [{"pattern": "打给(张三", "replace": "x"},
                   {"pattern": "打给(张三)", "replace": "李四"}]})j",
       "", "打给张三", {"打给李四"}, "Bad pattern: 打给(张三"},
      {"two rules give two corrections in file order, each from the query",
       R"j({"call": [{"pattern": "(张三)", "replace": "李四"}],
           "all": [{"pattern": "打给(张)三", "replace": "王"},
                   {"pattern": "(打给)", "replace": "call"}]})j",
       "call", "打给张三", {"打给李四", "打给王三", "call张三"}, ""},
      {"the same pattern twice in one set corrects once",
       R"j({"call": [{"pattern": "打给(张三)", "replace": "李四"}],
           "all": [{"pattern": "打给(张三)", "replace": "王五"}]})j",
       "call", "打给张三", {"打给王五"}, "match regular size:1"},
      {"a key with no rules", R"j({"all": []})j", "", "打给张三", {},
       "Reload done, Rule size:0"},
  };
  const int32_t saved_v = FLAGS_v;
  // Level 2 lets the line with the number of matched patterns into the log, which one case looks
  // for.
  FLAGS_v = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new checker per case, so no pattern or binding is carried over.
    const Corrections got = Correct(c.json, c.key, c.query);
    EXPECT_EQ(got.results, c.expected);
    EXPECT_NE(got.log.find(c.log), std::string::npos) << got.log;
  }
  FLAGS_v = saved_v;
}

TEST(RuleQueryCheckerTest, ResultsAreAppended) {
  testing::internal::CaptureStderr();
  const RuleQueryChecker checker(RuleFile(kCallAll));
  // Starts filled, to show that a match adds behind the entry and a miss leaves the list alone.
  std::vector<std::string> results = {"earlier"};
  EXPECT_TRUE(checker.CorrectQuery("", "打给张三", &results));
  EXPECT_FALSE(checker.CorrectQuery("", "打给王五", &results));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(results, (std::vector<std::string>{"earlier", "打给李四"}));
}

// Files that do not fit load without an exception: what fits is kept, the
// rest is named in the log.
TEST(RuleQueryCheckerTest, MalformedFilesLoseWhatDoesNotFit) {
  // The loss depends on where the misfit sits: a syntax error or a top-level array drops the whole
  // file, a wrong value under a key drops that key's own rules, and a bad rule drops only itself.
  // In the offset case the rule that is left, (x), does not match the query, hence no correction.
  const struct {
    const char* name;
    std::string json;
    std::vector<std::string> expected;
    std::string log;
  } cases[] = {
      {"a syntax error",
       R"j({"all": [{"pattern": "打给(张三)",, "replace": "李四"}]})j", {},
       "Failed to parse rule file : "},
      {"a top-level array", R"j([{"pattern": "打给(张三)", "replace": "李四"}])j",
       {}, "does not hold a JSON object"},
      {"a key mapped to a number",
       R"j({"all": 5, "call": [{"pattern": "打给(张三)", "replace": "李四"}]})j",
       {"打给李四"}, "The rules of key \"all\" are not an array"},
      {"a pattern that is an object",
       R"j({"call": [{"pattern": {"x": 1}, "replace": "王五"},
                    {"pattern": "打给(张三)", "replace": "李四"}]})j",
       {"打给李四"}, "Rule 0 of key \"call\" has no string \"pattern\""},
      {"a replacement that is a number",
       R"j({"call": [{"pattern": "打给(张三)", "replace": 4}]})j", {},
       "Rule 0 of key \"call\" has no string \"replace\""},
      {"an offset that is text",
       R"j({"call": [{"pattern": "(x)", "replace": "y"},
                    {"pattern": "打给(张三)", "replace": "李四", "offset": "1"}]})j",
       {}, "Rule 1 of key \"call\" has an \"offset\" that is not an integer"},
      {"a rule that is not an object", R"j({"call": ["打给(张三)"]})j", {},
       "Rule 0 of key \"call\" is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asks for key call in all cases; a file that gave no sets simply yields nothing.
    const Corrections got = Correct(c.json, "call", "打给张三");
    EXPECT_EQ(got.results, c.expected);
    EXPECT_NE(got.log.find(c.log), std::string::npos) << got.log;
  }
}

TEST(RuleQueryCheckerDeathTest, UnreadableRuleFileEndsTheProcess) {
  const std::string dir = testing::TempDir() + "/rules-dir";
  // The directory makes the path exist while there is no file content to read.
  File::RecursivelyCreateDir(dir, 0755);
  EXPECT_DEATH(RuleQueryChecker checker(dir), "Failed to read file : " + dir);
}

}  // namespace
}  // namespace zelvar
