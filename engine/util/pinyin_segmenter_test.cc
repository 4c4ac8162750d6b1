/*
 * Checks both Segment forms against small syllable lists written to temporary files. The list is
 * class-wide state, so one installed by a test outlives it, and tests that segment first install
 * their own. Flags are changed through scoped objects so that a setting does not leak in the same
 * way. Expected results come from tables, from a separate recursive search, and from a test that
 * makes the first GetInstance calls in parallel.
 */
#include "engine/util/pinyin_segmenter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file/file.h"
#include "base/flags_lite.h"

DECLARE_int32(max_pinyin_length);
DECLARE_int32(max_path_number);

namespace zelvar {
namespace {

typedef std::vector<std::string> Tokens;
typedef std::vector<Tokens> Segmentations;

// Sets a flag for one scope.
class FlagScope {
 public:
  // saved_ is read from the flag before the body overwrites it. The object needs a name: an
  // unnamed one would restore the flag at the end of its own statement.
  FlagScope(int32_t* flag, int32_t value) : flag_(flag), saved_(*flag) {
    *flag = value;
  }
  ~FlagScope() { *flag_ = saved_; }

 private:
  int32_t* flag_;
  int32_t saved_;
};

class PinyinSegmenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/pinyin-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // A list file of the syllables, one a line.
  std::string ListFile(const Tokens& syllables) {
    std::string text;
    for (const std::string& s : syllables) text += s + "\n";
    const std::string path = dir_ + "/list" + std::to_string(count_++);
    EXPECT_TRUE(File::WriteStringToFile(text, path, false));
    return path;
  }
  // Makes `syllables` the class-wide list.
  void UseList(const Tokens& syllables) {
    // The temporary dies at the end of the statement, but its constructor has filled the static
    // list, which stays until another one replaces it.
    PinyinSegmenter{ListFile(syllables)};
  }

  static Segmentations All(const std::string& input) {
    Segmentations segmentations;
    PinyinSegmenter::Segment(input, &segmentations);
    return segmentations;
  }
  static Tokens One(const std::string& input) {
    Tokens tokens;
    PinyinSegmenter::Segment(input, &tokens);
    return tokens;
  }

  std::string dir_;
  int count_ = 0;
};

TEST_F(PinyinSegmenterTest, SegmentationsInSearchOrder) {
  struct Case {
    Tokens list;
    std::string input;
    int32_t max_path_number;
    Segmentations all;
    Tokens one;
  };
  const Tokens xian = {"xi", "an", "xian"};
  // With a and aa, the six letters split in 13 ways, so the caps 5 and 2 cut the result short. In
  // xi2an no syllable starts at the 2: the first form finds nothing, the second returns the input
  // whole.
  const Case cases[] = {
      {xian, "xian", 5, {{"xian"}, {"xi", "an"}}, {"xian"}},
      {xian, "XiAn", 5, {{"XiAn"}, {"Xi", "An"}}, {"XiAn"}},
      {xian, "xi2an", 5, {}, {"xi2an"}},
      {xian, "", 5, {}, {""}},
      {{"xi", "an", "xian", "'"}, "xi'an", 5,
       {{"xi", "'", "an"}}, {"xi", "an"}},
      // Longer first, then the greater bytes; at most max_path_number.
      {{"a", "aa"},
       "aaaaaa",
       5,
       {{"aa", "aa", "aa"},
        {"aa", "aa", "a", "a"},
        {"aa", "a", "aa", "a"},
        {"aa", "a", "a", "aa"},
        {"aa", "a", "a", "a", "a"}},
       {"aa", "aa", "aa"}},
      {{"a", "aa"}, "aaaaaa", 2,
       {{"aa", "aa", "aa"}, {"aa", "aa", "a", "a"}}, {"aa", "aa", "aa"}},
      {{"ba", "bb", "b", "a"}, "bab", 5, {{"ba", "b"}, {"b", "a", "b"}},
       {"ba", "b"}},
      // Empty lines of the list are no syllables.
      {{"", "ni", "", "hao"}, "nihao", 5, {{"ni", "hao"}}, {"ni", "hao"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " max " + std::to_string(c.max_path_number));
    UseList(c.list);
    const FlagScope paths(&FLAGS_max_path_number, c.max_path_number);
    EXPECT_EQ(All(c.input), c.all);
    EXPECT_EQ(One(c.input), c.one);
  }
}

TEST_F(PinyinSegmenterTest, LongInputComesBackWhole) {
  UseList({"a"});
  const std::string longest(50, 'a');
  EXPECT_EQ(One(longest), Tokens(50, "a"));
  // The parentheses above make 50 tokens of one letter; the braces here make one token of 51
  // letters, one byte over the default limit.
  EXPECT_EQ(One(longest + "a"), Tokens{longest + "a"});
  const FlagScope length(&FLAGS_max_pinyin_length, 3);
  EXPECT_EQ(One("aaa"), (Tokens{"a", "a", "a"}));
  EXPECT_EQ(One("aaaa"), Tokens{"aaaa"});
}

TEST_F(PinyinSegmenterTest, BothFormsAppend) {
  UseList({"ni", "hao"});
  Tokens tokens = {"kept"};
  PinyinSegmenter::Segment("nihao", &tokens);
  EXPECT_EQ(tokens, (Tokens{"kept", "ni", "hao"}));
  Segmentations segmentations = {{"kept"}};
  PinyinSegmenter::Segment("nihao", &segmentations);
  EXPECT_EQ(segmentations, (Segmentations{{"kept"}, {"ni", "hao"}}));
}

// Input nothing covers, of overlapping syllables: every coverable prefix
// can be cut in exponentially many ways.
TEST_F(PinyinSegmenterTest, UncoverableInputIsSearchedOnce) {
  // Four letters a already split in 7 ways, and each further letter multiplies the count by about
  // 1.84, so a search that retried every cut of the prefix would not finish in practical time.
  UseList({"a", "aa", "aaa"});
  // 49 letters and the b make 50 bytes, just within the default length limit, so the
  // one-segmentation form has to search instead of returning early.
  const std::string input = std::string(49, 'a') + "b";
  EXPECT_EQ(One(input), Tokens{input});
  EXPECT_EQ(All(input), Segmentations{});
  const FlagScope paths(&FLAGS_max_path_number, 1000);
  EXPECT_EQ(All(std::string(400, 'a') + "b"), Segmentations{});
}

// All segmentations by plain recursion, capped as the search is.
void Enumerate(const Tokens& order, const std::string& input, size_t at,
               Tokens* path, Segmentations* out, size_t cap) {
  if (at == input.size()) {
    // Empty input gets here with an empty path, which counts as no segmentation.
    if (!path->empty()) out->push_back(*path);
    return;
  }
  for (const std::string& syllable : order) {
    if (out->size() >= cap) return;
    // at never exceeds the input size, so the subtraction cannot wrap, and the skip keeps input[at
    // + i] in range.
    if (syllable.size() > input.size() - at) continue;
    bool equal = true;
    for (size_t i = 0; i < syllable.size(); ++i) {
      // tolower is undefined for most negative values, hence unsigned char. Only the input is
      // lowered, so the syllables must be lower case.
      const unsigned char c = input[at + i];
      equal = equal && std::tolower(c) == syllable[i];
    }
    if (!equal) continue;
    path->push_back(input.substr(at, syllable.size()));
    Enumerate(order, input, at + syllable.size(), path, out, cap);
    path->pop_back();
  }
}

TEST_F(PinyinSegmenterTest, MatchesARecursiveEnumeration) {
  const Tokens list = {"a", "an", "ang", "n", "g", "ga", "na", "nan", "ng",
                       "b", "ba", "ban", "bang", "'", "an"};
  UseList(list);
  // Distinct syllables, longer first, then the greater bytes.
  std::map<size_t, std::set<std::string, std::greater<std::string>>,
           std::greater<size_t>>
      by_length;
  // The list holds "an" twice; the set keeps one, otherwise the reference would report the same
  // segmentation twice.
  for (const std::string& s : list) by_length[s.size()].insert(s);
  Tokens order;
  for (const auto& group : by_length) {
    order.insert(order.end(), group.second.begin(), group.second.end());
  }
  // Every other input without the x, which no syllable holds.
  const std::string alphabet = "anbgANBG'x";
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    std::string input(rng() % 13, ' ');
    const size_t letters = alphabet.size() - i % 2;
    for (char& c : input) c = alphabet[rng() % letters];
    for (const int32_t cap : {5, 50}) {
      const FlagScope paths(&FLAGS_max_path_number, cap);
      Tokens path;
      Segmentations expected;
      Enumerate(order, input, 0, &path, &expected, cap);
      ASSERT_EQ(All(input), expected) << input << " cap " << cap;
    }
  }
}

TEST_F(PinyinSegmenterTest, MissingListLeavesTheListAlone) {
  UseList({"ni", "hao"});
  const std::string missing = dir_ + "/missing";
  testing::internal::CaptureStderr();
  // The braces matter: with parentheses this would declare a variable called missing instead of
  // constructing from the path.
  PinyinSegmenter{missing};
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("File NOT exist:" + missing), std::string::npos) << log;
  EXPECT_EQ(One("nihao"), (Tokens{"ni", "hao"}));
}

TEST_F(PinyinSegmenterTest, CompareLengthLongerThenGreater) {
  EXPECT_TRUE(PinyinSegmenter::CompareLength("ang", "zh"));
  EXPECT_TRUE(PinyinSegmenter::CompareLength("zh", "an"));
  EXPECT_FALSE(PinyinSegmenter::CompareLength("an", "zh"));
  EXPECT_FALSE(PinyinSegmenter::CompareLength("an", "an"));
  // Both are two bytes long; 0xc3 beats the letter a only when bytes compare as unsigned.
  EXPECT_TRUE(PinyinSegmenter::CompareLength("\xc3\xa9", "a'"));
}

// The only test that calls GetInstance: the first call comes from eight
// threads at once, which then segment side by side.
TEST_F(PinyinSegmenterTest, OneInstanceForConcurrentFirstCalls) {
  const std::string path = ListFile({"xi", "an", "xian", "ni", "hao"});
  const Tokens inputs = {"xian", "nihao", "XiAnNiHao", "xi2an", "haoxian"};
  const std::vector<Tokens> expected = {
      {"xian"}, {"ni", "hao"}, {"XiAn", "Ni", "Hao"}, {"xi2an"},
      {"hao", "xian"}};
  PinyinSegmenter* instances[8] = {};
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed and
  // the outer vector does not reallocate under another thread.
  std::vector<std::vector<Tokens>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it; the rest may be captured by reference since the
    // threads are joined before the locals go.
    threads.emplace_back([&, t] {
      instances[t] = PinyinSegmenter::GetInstance(path);
      for (int round = 0; round < 50; ++round) {
        for (const std::string& input : inputs) {
          Tokens tokens;
          PinyinSegmenter::Segment(input, &tokens);
          if (round == 0) results[t].push_back(tokens);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(instances[0], nullptr);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(instances[t], instances[0]);
    EXPECT_EQ(results[t], expected) << t;
  }
  // Later calls keep the first instance and its list.
  EXPECT_EQ(PinyinSegmenter::GetInstance(ListFile({"x", "i", "a", "n"})),
            instances[0]);
  // Had the second list been loaded, this would give x, i, a, n.
  EXPECT_EQ(One("xian"), Tokens{"xian"});
}

}  // namespace
}  // namespace zelvar
