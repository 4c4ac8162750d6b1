/*
 * Runs PoiTagger against small pattern files and checks the tagged units and the log lines it
 * writes. The fixture gives a test its own temporary directory, and ConfigWith scrambles a text
 * into a numbered file there and returns a configuration for the constructor to load. Queries come
 * from PoiTaggerQuery and go through TagQuery, often by way of TagOnePoi, which also insists on
 * exactly one unit. Log checks run the code inside Logged and search the captured stderr. Offsets
 * are in bytes, and a Chinese character here takes three.
 */
#include "server/query_corrector/poi_tagger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "util/encode/scrambler.h"

namespace zelvar {
namespace {

// Prefix words of the worked example: a province, a city and a district.
const char kPoiTaggerPrefixes[] =
    "# prefix\n"
    "广东省,1\n"
    "深圳市,2\n"
    "南山区,3\n";

// One Mandarin pattern taking everything after "去" as the place name.
const char kPoiTaggerGoPattern[] =
    "# mandarin_patterns\n"
    "去(.+)\n";

class PoiTaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/poi_tagger_test.XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer; afterwards `pattern` holds the name of the created directory.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // Writes the text scrambled, as pattern files are stored; returns a
  // configuration naming it.
  PoiCorrectorConfig ConfigWith(const std::string& text) {
    // The counter gives each call a new file name, so a test can build several taggers, in a loop
    // for instance, without one file replacing another.
    const std::string path =
        dir_ + "/patterns" + std::to_string(++files_) + ".txt";
    EXPECT_TRUE(File::WriteStringToFile(Encrypt(text), path, false));
    PoiCorrectorConfig config;
    config.set_poi_tag_config_path(path);
    return config;
  }

  // Runs the callable at once, on the calling thread, and returns what it wrote to stderr. Lambdas
  // may therefore capture locals by reference and leave results in them. Calls must not be nested:
  // gtest allows only one stderr capture at a time.
  template <typename Run>
  static std::string Logged(Run run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
  }

  std::string dir_;
  int files_ = 0;
};

// The type is fixed to "poi" because TagQuery refuses any other; a test of that refusal changes
// the type afterwards.
Query PoiTaggerQuery(const std::string& text,
                     const std::string& lang = "mandarin") {
  Query query;
  query.set_type("poi");
  query.set_lang(lang);
  query.mutable_poi()->set_query(text);
  return query;
}

// Tags the text; fails the test when tagging fails or gives other than one
// unit.
PoiUnit TagOnePoi(const PoiTagger& tagger, const std::string& text,
                  const std::string& lang = "mandarin") {
  TagResult result;
  EXPECT_TRUE(tagger.TagQuery(PoiTaggerQuery(text, lang), &result)) << text;
  EXPECT_EQ(result.pois_size(), 1) << text;
  // The EXPECT checks above do not stop the function, so a result without units yields a default
  // PoiUnit instead of an out-of-range access.
  return result.pois_size() > 0 ? result.pois(0) : PoiUnit();
}

bool PoiTaggerLogHas(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// Counts occurrences that do not overlap, since the search resumes after the end of each hit.
// `text` must not be empty: an empty string is found at every position and the loop would never
// advance.
int PoiTaggerLogCount(const std::string& log, const std::string& text) {
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos;
       at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// The three prefix words are peeled off in turn, 9 bytes each, until 科技园 is left, which is no
// prefix word. The last case lists suffixes of which each ends the name, so only the choice of the
// longest hit gives 科技园 rather than 园.
TEST_F(PoiTaggerTest, SplitsProvinceCityAndDistrictOffThePlaceName) {
  struct Case {
    const char* suffixes;
    const char* suffix;
  } cases[] = {
      {"", ""},
      {"# suffix\n科技园\n", "科技园"},
      // The longest suffix word wins.
      {"# suffix\n园\n科技园\n技园\n", "科技园"},
  };
  for (const Case& c : cases) {
    PoiTagger tagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                                kPoiTaggerPrefixes + c.suffixes));
    const std::string text = "去广东省深圳市南山区科技园";
    TagResult result;
    // ASSERT is needed here because pois(0) is read below and must exist.
    ASSERT_TRUE(tagger.TagQuery(PoiTaggerQuery(text), &result)) << c.suffixes;
    EXPECT_EQ(result.raw_query(), text);
    ASSERT_EQ(result.pois_size(), 1);
    const PoiUnit& unit = result.pois(0);
    // Protobuf messages have no equality operator, so the copied query is compared through its
    // text form.
    EXPECT_EQ(unit.query().DebugString(), PoiTaggerQuery(text).DebugString());
    EXPECT_EQ(unit.poi(), "广东省深圳市南山区科技园");
    EXPECT_EQ(unit.start(), 3);  // "去" is three bytes
    EXPECT_EQ(unit.end(), 3 + 12 * 3);
    EXPECT_EQ(unit.prefix(), "广东省深圳市南山区");
    EXPECT_EQ(unit.province(), "广东");
    EXPECT_EQ(unit.city(), "深圳");
    EXPECT_EQ(unit.district(), "南山区");
    // The tagger sets the suffix even when it found none, so the field is present and empty in the
    // first case.
    EXPECT_TRUE(unit.has_suffix());
    EXPECT_EQ(unit.suffix(), c.suffix);
    EXPECT_FALSE(unit.has_norm_poi());
  }
}

// The trie holds 科技园 too, yet the prefix loop does not take it. Suffix words are stored
// byte-reversed and so begin with a UTF-8 continuation byte, which cannot start the remaining
// name. That keeps the two kinds of word apart in one trie, and here prefix and suffix meet
// without a gap or an overlap.
TEST_F(PoiTaggerTest, PrefixAndSuffixCoverANameMadeOfAffixWords) {
  PoiTagger tagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                              kPoiTaggerPrefixes + "# suffix\n科技园\n"));
  const PoiUnit unit = TagOnePoi(tagger, "去广东省深圳市南山区科技园");
  EXPECT_EQ(unit.prefix() + unit.suffix(), unit.poi());
}

// After 深圳市 is taken the rest is empty, the next lookup returns "", and the loop ends. Only the
// working copy is consumed, so the unit's name stays whole.
TEST_F(PoiTaggerTest, NameThatIsAPrefixWordIsConsumedWhole) {
  PoiTagger tagger(
      ConfigWith(std::string(kPoiTaggerGoPattern) + kPoiTaggerPrefixes));
  const PoiUnit unit = TagOnePoi(tagger, "去深圳市");
  EXPECT_EQ(unit.poi(), "深圳市");
  EXPECT_EQ(unit.prefix(), "深圳市");
  EXPECT_EQ(unit.city(), "深圳");
  EXPECT_EQ(unit.province(), "");
  EXPECT_EQ(unit.district(), "");
  EXPECT_EQ(unit.suffix(), "");
}

// The suffix lookup reverses the full name, not what the prefix loop left over. Prefix and suffix
// can thus share bytes: 市 is counted in both here, and their lengths add up to 12 for a name of 9
// bytes.
TEST_F(PoiTaggerTest, SuffixIsSoughtInTheWholeName) {
  PoiTagger tagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                              "# prefix\n深圳市,2\n# suffix\n市\n"));
  const PoiUnit unit = TagOnePoi(tagger, "去深圳市");
  EXPECT_EQ(unit.prefix(), "深圳市");
  EXPECT_EQ(unit.suffix(), "市");
}

// The division pattern's first group is lazy and stops at the earliest point where a division word
// reaches the end. For 新疆维吾尔自治区 that is after 新疆, before the shorter 自治区 could match and leave
// 新疆维吾尔. With no division word, as in 北京, the group has to grow over the whole word.
TEST_F(PoiTaggerTest, DivisionWordsAreStrippedFromProvinceAndCity) {
  PoiTagger tagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                              "# prefix\n"
                              "内蒙古,1\n"  // the longer word below wins
                              "内蒙古自治区,1\n"
                              "新疆维吾尔自治区,1\n"
                              "香港特别行政区,2\n"
                              "锡林郭勒盟,2\n"
                              "北京,2\n"));
  struct Case {
    const char* text;
    const char* prefix;
    const char* province;
    const char* city;
  } cases[] = {
      {"去内蒙古自治区锡林郭勒盟", "内蒙古自治区锡林郭勒盟", "内蒙古",
       "锡林郭勒"},
      {"去新疆维吾尔自治区", "新疆维吾尔自治区", "新疆", ""},
      {"去香港特别行政区", "香港特别行政区", "", "香港"},
      // A word without a division word is kept whole.
      {"去北京", "北京", "", "北京"},
  };
  for (const Case& c : cases) {
    const PoiUnit unit = TagOnePoi(tagger, c.text);
    EXPECT_EQ(unit.prefix(), c.prefix) << c.text;
    EXPECT_EQ(unit.province(), c.province) << c.text;
    EXPECT_EQ(unit.city(), c.city) << c.text;
  }
}

// The prefix text is appended to for each word, while the city field is assigned, so 上海 overwrites
// 北京. The loop stops at 外滩, which is not in the trie.
TEST_F(PoiTaggerTest, LaterPrefixOfATypeReplacesTheEarlierOne) {
  PoiTagger tagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                              "# prefix\n北京市,2\n上海市,2\n"));
  const PoiUnit unit = TagOnePoi(tagger, "去北京市上海市外滩");
  EXPECT_EQ(unit.prefix(), "北京市上海市");
  EXPECT_EQ(unit.city(), "上海");
}

// The captured 深圳市 begins at byte 12, but the tagger searches the text for the name again and
// reports the first hit, bytes 0 to 9.
TEST_F(PoiTaggerTest, NameGetsTheOffsetsOfItsFirstOccurrence) {
  PoiTagger tagger(ConfigWith("# mandarin_patterns\n到(\\p{Han}+)\n"));
  // The pattern captures the second 深圳市.
  const PoiUnit unit = TagOnePoi(tagger, "深圳市到深圳市");
  EXPECT_EQ(unit.poi(), "深圳市");
  EXPECT_EQ(unit.start(), 0);
  EXPECT_EQ(unit.end(), 9);
}

// The text satisfies both pattern lists, so the name found shows which list was used. The language
// is compared exactly with "cantonese"; other values, including the empty one and the capitalised
// spelling, get the Mandarin list.
TEST_F(PoiTaggerTest, OnlyCantoneseQueriesUseTheCantonesePatterns) {
  PoiTagger tagger(
      ConfigWith("# mandarin_patterns\n"
                 "M:(\\p{Han}+)\n"
                 "# cantonese_patterns\n"
                 "C:(\\p{Han}+)\n"));
  const std::string text = "M:上海 C:北京";
  struct Case {
    const char* lang;
    const char* poi;
    int start;
  } cases[] = {
      {"cantonese", "北京", 11},  // "M:上海 C:" is 11 bytes
      {"mandarin", "上海", 2},   {"", "上海", 2},
      {"Cantonese", "上海", 2},  {"english", "上海", 2},
  };
  for (const Case& c : cases) {
    const PoiUnit unit = TagOnePoi(tagger, text, c.lang);
    EXPECT_EQ(unit.poi(), c.poi) << c.lang;
    EXPECT_EQ(unit.start(), c.start) << c.lang;
  }
}

// Patterns are tried in file order. The first two match but leave the name empty, so the search
// goes on, and the third is passed over for want of a group. The fourth yields two characters and
// ends the search before the last one could capture 天安门.
TEST_F(PoiTaggerTest, FirstPatternCapturingANonEmptyNameWins) {
  PoiTagger tagger(
      ConfigWith("# mandarin_patterns\n"
                 "去(x*)\n"           // captures nothing
                 "(北京)?去\n"        // group left unset
                 "去天安门\n"         // no group at all
                 "去(\\p{Han}{2})\n"  // first that names
                 "去(\\p{Han}+)\n"));
  const PoiUnit unit = TagOnePoi(tagger, "去天安门");
  EXPECT_EQ(unit.poi(), "天安");
}

TEST_F(PoiTaggerTest, TextNoPatternMatchesGivesNoUnit) {
  PoiTagger tagger(ConfigWith(kPoiTaggerGoPattern));
  TagResult result;
  EXPECT_FALSE(tagger.TagQuery(PoiTaggerQuery("到北京"), &result));
  EXPECT_EQ(result.pois_size(), 0);
  // The raw query is set only after tagging succeeds, so a failed call leaves the result
  // untouched.
  EXPECT_FALSE(result.has_raw_query());
}

TEST_F(PoiTaggerTest, QueryOfAnotherTypeIsRefused) {
  PoiTagger tagger(ConfigWith(kPoiTaggerGoPattern));
  Query query = PoiTaggerQuery("去北京");
  query.set_type("music");
  TagResult result;
  // Starts as true so that the false checked below can only come from TagQuery. The text itself
  // would match the pattern, which leaves the type as the sole reason for refusal.
  bool ok = true;
  const std::string log = Logged([&] { ok = tagger.TagQuery(query, &result); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(PoiTaggerLogHas(log, "Query type error, type : music")) << log;
  EXPECT_EQ(result.pois_size(), 0);
  EXPECT_FALSE(result.has_raw_query());
}

// Without affix words the trie pointer stays null and the splitting step is skipped. Tagging still
// succeeds, and the affix fields are set to empty strings, which is why has_prefix holds.
TEST_F(PoiTaggerTest, PatternsWithoutAffixSectionsTagWholeNames) {
  std::unique_ptr<PoiTagger> tagger;
  const std::string log = Logged(
      [&] { tagger.reset(new PoiTagger(ConfigWith(kPoiTaggerGoPattern))); });
  for (const char* message : {"No prefix config.", "No suffix config.",
                              "Build prefix and suffix trie failed."}) {
    EXPECT_TRUE(PoiTaggerLogHas(log, message)) << message << "\n" << log;
  }
  const PoiUnit unit = TagOnePoi(*tagger, "去广东省深圳市南山区");
  EXPECT_EQ(unit.poi(), "广东省深圳市南山区");
  EXPECT_TRUE(unit.has_prefix());
  EXPECT_EQ(unit.prefix(), "");
  EXPECT_EQ(unit.suffix(), "");
  EXPECT_EQ(unit.province(), "");
  EXPECT_EQ(unit.city(), "");
  EXPECT_EQ(unit.district(), "");
}

// An empty path skips loading, and the second path names a file that was never written. Either way
// there are no patterns to try, so TagQuery returns false.
TEST_F(PoiTaggerTest, TaggerWithoutPatternFileTagsNothing) {
  for (const std::string& path : {std::string(), dir_ + "/missing.txt"}) {
    PoiCorrectorConfig config;
    config.set_poi_tag_config_path(path);
    PoiTagger tagger(config);
    TagResult result;
    EXPECT_FALSE(tagger.TagQuery(PoiTaggerQuery("去北京"), &result)) << path;
    EXPECT_EQ(result.pois_size(), 0);
  }
}

// Empty fields are dropped before the count, so the line with surplus commas around 南山区 and 3
// still has two fields and loads. The two 深圳市 lines have one and three fields, and those are the
// two errors counted below.
TEST_F(PoiTaggerTest, PrefixLinesAreTrimmedAndMalformedOnesSkipped) {
  std::unique_ptr<PoiTagger> tagger;
  const std::string log = Logged([&] {
    tagger.reset(new PoiTagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                                          "# prefix\n"
                                          "  广东省 ,\t1  \n"
                                          "深圳市\n"
                                          "深圳市,2,3\n"
                                          ",,南山区,,3,,\n"
                                          "福田区,9\n"
                                          "宝安区,1\n"
                                          "宝安区,3\n")));
  });
  // One ERROR per malformed line, naming it.
  EXPECT_EQ(PoiTaggerLogCount(log, "Prefix item must contain two elements."), 2)
      << log;
  EXPECT_TRUE(PoiTaggerLogHas(log, "Line : 深圳市,2,3")) << log;

  // 深圳市 never loaded, so it stays in the name after the prefix.
  PoiUnit unit = TagOnePoi(*tagger, "去广东省南山区深圳市");
  EXPECT_EQ(unit.prefix(), "广东省南山区");
  EXPECT_EQ(unit.province(), "广东");
  EXPECT_EQ(unit.district(), "南山区");
  EXPECT_EQ(unit.city(), "");

  // An unknown type code is still a prefix but fills no field; the last
  // code of a repeated word wins.
  unit = TagOnePoi(*tagger, "去福田区宝安区西乡");
  EXPECT_EQ(unit.prefix(), "福田区宝安区");
  EXPECT_EQ(unit.province(), "");
  EXPECT_EQ(unit.city(), "");
  EXPECT_EQ(unit.district(), "宝安区");
}

// 去北京 fails because its pattern precedes the first header and is dropped. 飞北京 succeeds because
// "#prefix", lacking the space, counts as a comment and leaves the Mandarin section open for the
// next line.
TEST_F(PoiTaggerTest, OnlyTheFourExactHeadersSwitchSections) {
  PoiTagger tagger(
      ConfigWith("去(.+)\n"  // before any header: ignored
                 "# mandarin_patterns\n"
                 "到(.+)\n"
                 "# a comment between patterns\n"
                 "在(.+)\n"
                 "#prefix\n"  // not a header
                 "飞(.+)\n"
                 "# prefix\n"
                 "广东省,1\n"
                 "# another comment\n"
                 "深圳市,2\n"));
  TagResult result;
  EXPECT_FALSE(tagger.TagQuery(PoiTaggerQuery("去北京"), &result));
  EXPECT_EQ(TagOnePoi(tagger, "在北京").poi(), "北京");
  EXPECT_EQ(TagOnePoi(tagger, "飞北京").poi(), "北京");
  const PoiUnit unit = TagOnePoi(tagger, "到广东省深圳市");
  EXPECT_EQ(unit.prefix(), "广东省深圳市");
  EXPECT_EQ(unit.city(), "深圳");
}

// The blank prefix line needs its leading comma. The line is trimmed before it is split, so
// whitespace alone in front of ",3" would vanish and leave one field, giving the error for a wrong
// field count instead of this warning.
TEST_F(PoiTaggerTest, BlankAffixWordsAreSkippedWithAWarning) {
  const std::string text = "去广东省深圳市南山区科技园";
  PoiTagger plain(ConfigWith(std::string(kPoiTaggerGoPattern) +
                             kPoiTaggerPrefixes + "# suffix\n科技园\n"));
  std::unique_ptr<PoiTagger> with_blanks;
  const std::string log = Logged([&] {
    with_blanks.reset(new PoiTagger(
        ConfigWith(std::string(kPoiTaggerGoPattern) + kPoiTaggerPrefixes +
                   " , \t,3\n# suffix\n   \n科技园\n")));
  });
  EXPECT_TRUE(
      PoiTaggerLogHas(log, "Prefix word is blank, line skipped : \" , \t,3\""))
      << log;
  EXPECT_TRUE(
      PoiTaggerLogHas(log, "Suffix word is blank, line skipped : \"   \""))
      << log;
  // Equal text forms show that the skipped lines changed nothing in the unit, whichever field they
  // might have touched.
  EXPECT_EQ(TagOnePoi(*with_blanks, text).DebugString(),
            TagOnePoi(plain, text).DebugString());
}

// Both sections have lines here, but none yields a key, so building stops before the trie is
// stored. The pattern still names 深圳市, and only its prefix comes back empty.
TEST_F(PoiTaggerTest, BlankWordsAloneLeaveNoTrie) {
  std::unique_ptr<PoiTagger> tagger;
  const std::string log = Logged([&] {
    tagger.reset(new PoiTagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                                          "# prefix\n, ,1\n# suffix\n  \n")));
  });
  EXPECT_TRUE(PoiTaggerLogHas(log, "Build prefix and suffix trie failed."))
      << log;
  EXPECT_EQ(TagOnePoi(*tagger, "去深圳市").prefix(), "");
}

TEST_F(PoiTaggerTest, LogsTheTaggingAndAtVerboseLevelOneItsSteps) {
  const std::string config = std::string(kPoiTaggerGoPattern) +
                             "# cantonese_patterns\n去(.+)\n到(.+)\n" +
                             kPoiTaggerPrefixes + "# suffix\n科技园\n";
  // FLAGS_v is global to the process, so the old value is kept and put back before the quiet run
  // and before other tests. Nothing between the two assignments returns early, since TagOnePoi
  // uses only EXPECT checks.
  const int32_t saved_v = FLAGS_v;
  FLAGS_v = 1;
  std::unique_ptr<PoiTagger> tagger;
  const std::string load_log =
      Logged([&] { tagger.reset(new PoiTagger(ConfigWith(config))); });
  const std::string tag_log =
      Logged([&] { TagOnePoi(*tagger, "去广东省深圳市南山区科技园"); });
  FLAGS_v = saved_v;

  for (const char* message :
       {"Load Mandarin patterns 1", "Load Cantonese patterns 2",
        "Build prefix and suffix trie success."}) {
    EXPECT_TRUE(PoiTaggerLogHas(load_log, message)) << message << "\n"
                                                    << load_log;
  }
  for (const char* message :
       {"Language : mandarin", "Prefix : 广东省", "Province : 广东",
        "Prefix : 深圳市", "City : 深圳", "Prefix : 南山区",
        "POI tagger : 深圳, poi : 广东省深圳市南山区科技园, prefix : "
        "广东省深圳市南山区, suffix : 科技园. Tagger takes : ",
        " ms"}) {
    EXPECT_TRUE(PoiTaggerLogHas(tag_log, message)) << message << "\n"
                                                   << tag_log;
  }

  const std::string quiet_log =
      Logged([&] { TagOnePoi(*tagger, "去广东省深圳市南山区科技园"); });
  // The search is case-sensitive: the INFO line that remains contains "prefix : " in lower case,
  // so only the verbose step lines could match. This relies on the restored level being below 1.
  EXPECT_FALSE(PoiTaggerLogHas(quiet_log, "Prefix : ")) << quiet_log;
  EXPECT_TRUE(PoiTaggerLogHas(quiet_log, "POI tagger : 深圳")) << quiet_log;
}

TEST_F(PoiTaggerTest, PatternThatDoesNotCompileEndsTheProcess) {
  // The file is written before the death test, whose statement runs in a child process and only
  // has to load it. The unclosed bracket in the last pattern line makes RE2 reject it.
  const PoiCorrectorConfig config =
      ConfigWith("# mandarin_patterns\n去(.+)\n到[a\n");
  EXPECT_DEATH(PoiTagger tagger(config), "Invalid Regular Expression : 到\\[a");
}

TEST_F(PoiTaggerTest, ThreadsSharingOneTaggerGetTheSingleThreadUnits) {
  PoiTagger tagger(ConfigWith(std::string(kPoiTaggerGoPattern) +
                              "# cantonese_patterns\n到(.+)\n" +
                              kPoiTaggerPrefixes + "# suffix\n科技园\n"));
  const std::vector<Query> queries = {
      PoiTaggerQuery("去广东省深圳市南山区科技园"),
      PoiTaggerQuery("去深圳市"),
      PoiTaggerQuery("到南山区科技园", "cantonese"),
      PoiTaggerQuery("去南山区"),
  };
  // The reference results are made on one thread before the others start.
  std::vector<std::string> expected;
  for (const Query& query : queries) {
    TagResult result;
    ASSERT_TRUE(tagger.TagQuery(query, &result));
    expected.push_back(result.DebugString());
  }

  const int kThreads = 8;
  const int kRounds = 25;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element. That is why no lock is needed.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  testing::internal::CaptureStderr();  // keep the INFO lines out of the log
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Adding the thread number shifts the starting point, so neighbouring threads are on
        // different queries in the same round. The checks below use the same formula to find the
        // expected text, for example query 1 for thread 3 in round 2.
        const Query& query = queries[(t + round) % queries.size()];
        TagResult result;
        tagger.TagQuery(query, &result);
        seen[t].push_back(result.DebugString());
      }
    });
  }
  // All threads must have finished before the capture ends and `seen` is read.
  for (std::thread& thread : threads) thread.join();
  testing::internal::GetCapturedStderr();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(seen[t][round], expected[(t + round) % queries.size()])
          << "thread " << t << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace zelvar
