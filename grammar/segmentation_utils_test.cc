/*
 * Checks two dictionary-based word segmenters and the free functions that split and join strings.
 * A fixture gives each of its tests a scratch directory, where marisa-trie images are written for
 * CompactWordSegmenter and word lists for DoubleArrayWordSegmenter::LoadDict. Tables of cases pin
 * longest match, dropped characters and appending to the caller's vector, while other tests pin
 * how bad files and bad words are refused. A randomised test then holds three ways of filling the
 * double-array segmenter against the compact one. The two segmenters part ways at an undecodable
 * byte, so that comparison runs on valid text only.
 */
#include "grammar/segmentation_utils.h"

#include <gtest/gtest.h>
#include <marisa.h>

#include <cstdint>
#include <cstring>

#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/file/file.h"
#include "base/openfst.h"

namespace zelvar {
namespace {

typedef std::vector<std::string> Words;
typedef std::unordered_map<std::string, std::unordered_set<std::string>>
    WordMap;

// Gives every word the single value "x". Repeated words fall together as one map key, so a
// duplicate can reach a segmenter through a list file but not through this map.
std::shared_ptr<WordMap> MapOf(const Words& words) {
  auto map = std::make_shared<WordMap>();
  for (const std::string& word : words) (*map)[word].insert("x");
  return map;
}

// Starts from an empty vector, so the result holds this call's words alone; a false return fails
// the test without ending it.
Words SegmentWith(const WordSegmenter& segmenter, const std::string& text) {
  Words words;
  EXPECT_TRUE(segmenter.Segment(text, &words));
  return words;
}

class CompactWordSegmenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/segmentation_utils_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // A trie file written by marisa-trie's own builder.
  std::string TrieFile(const std::vector<std::string>& words) {
    marisa::Keyset keys;
    for (const std::string& word : words) {
      // Passing the size keeps the key independent of a terminating NUL and lets an empty word
      // through as a key of length 0.
      keys.push_back(word.data(), word.size());
    }
    marisa::Trie trie;
    trie.build(keys);
    // The running number keeps files apart when one test writes several.
    const std::string path = dir_ + "/trie" + std::to_string(count_++);
    trie.save(path.c_str());
    return path;
  }

  // Writes the bytes unchanged, so it serves for damaged trie images as well as for word lists.
  std::string WordListFile(const std::string& content) {
    const std::string path = dir_ + "/words" + std::to_string(count_++);
    EXPECT_TRUE(File::WriteStringToFile(content, path, false));
    return path;
  }

  std::string dir_;
  // Shared by both file writers. googletest builds a new fixture per test, so it starts from 0
  // each time, in a fresh directory.
  int count_ = 0;
};

// The same fixture under a second name, which lets the tests of the other segmenter form their own
// suite.
typedef CompactWordSegmenterTest DoubleArrayWordSegmenterTest;

TEST_F(CompactWordSegmenterTest, LongestWordFirstAndUnknownCharactersDropped) {
  const CompactWordSegmenter segmenter(TrieFile({"A", "AB", "ABC", "张三"}));
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // In "ABCD" the keys A, AB and ABC all match at the start; ABC wins and D, which starts no word,
  // is dropped. The literal after \xff is split because A, B and C are hex digits and would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {"ABCD", {"ABC"}},
      {"ABAB", {"AB", "AB"}},
      // 中 (three bytes) starts no word and is skipped whole.
      {"A中AB", {"A", "AB"}},
      // A byte that decodes to nothing is skipped alone.
      {"A\xff" "ABC", {"A", "ABC"}},
      {"打给张三", {"张三"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    EXPECT_TRUE(segmenter.Segment(c.text, &words));
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST_F(CompactWordSegmenterTest, AppendsToTheCallersWords) {
  const CompactWordSegmenter segmenter(TrieFile({"AB"}));
  std::vector<std::string> words = {"kept"};
  // The unknown x adds nothing, and "kept" shows that the vector is not cleared first.
  segmenter.Segment("xAB", &words);
  EXPECT_EQ(words, (std::vector<std::string>{"kept", "AB"}));
}

// An empty key matches everywhere without consuming anything; it must not
// stop the walk.
TEST_F(CompactWordSegmenterTest, EmptyKeyIsNoWord) {
  const CompactWordSegmenter segmenter(TrieFile({"", "A"}));
  std::vector<std::string> words;
  segmenter.Segment("xA", &words);
  EXPECT_EQ(words, (std::vector<std::string>{"A"}));
}

TEST_F(CompactWordSegmenterTest, UnloadableFileThrows) {
  EXPECT_THROW(CompactWordSegmenter segmenter(dir_ + "/missing"), std::exception);
  const std::string garbled = dir_ + "/garbled";
  ASSERT_TRUE(File::WriteStringToFile("not a trie", garbled, false));
  // The object needs its name: CompactWordSegmenter(garbled); would declare a variable called
  // garbled instead of constructing from the path.
  EXPECT_THROW(CompactWordSegmenter segmenter(garbled), std::exception);
}

TEST_F(CompactWordSegmenterTest, FilesThatCannotHoldTheirLengthsAreRefused) {
  std::string good;
  ASSERT_TRUE(File::ReadFileToString(TrieFile({"A", "AB", "张三"}), &good));
  // Bytes 0 to 15 are the header and bytes 16 to 23 the first length, which is overwritten below.
  // Nothing follows it, hence the "0 remain" in the expected message.
  std::string huge = good.substr(0, 24);  // the header and the first length
  // 2^40 is the 1099511627776 of the first case. A loader that allocated before comparing with the
  // file size would ask for all of it.
  const uint64_t terabyte = uint64_t{1} << 40;
  memcpy(&huge[16], &terabyte, 8);
  // The image cut in half is matched on "remain" alone, since the exact byte counts depend on
  // where the cut falls.
  const struct Case {
    const char* name;
    std::string content;
    const char* problem;
  } cases[] = {
      {"a terabyte declared", huge, "declares 1099511627776 bytes where 0 remain"},
      {"cut short", good.substr(0, good.size() - 1),
       "the configuration is cut short"},
      {"cut in the middle", good.substr(0, good.size() / 2), "remain"},
      {"bytes behind", good + std::string(8, 'x'), "8 bytes follow the trie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WordListFile(c.content);
    // The message is examined as well as the type, which EXPECT_THROW would not allow. A
    // constructor that returns normally must reach ADD_FAILURE, or the case would pass unnoticed.
    try {
      CompactWordSegmenter segmenter(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path + ": the word segmenter marisa-trie image"),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(c.problem), std::string::npos) << what;
    }
  }
}

TEST_F(DoubleArrayWordSegmenterTest,
       LongestWordFirstAndUnknownCharactersDropped) {
  struct Case {
    Words dict;
    const char* text;
    Words words;
  };
  // In "A 7 x78" the listed blank and 7 come out as words, while x and 8 are dropped. An
  // undecodable byte ends the walk here, so "AB\xff" followed by "AB" gives one AB; the compact
  // segmenter steps over such a byte and goes on.
  const Case cases[] = {
      {{"A", "AB", "ABC"}, "", {}},
      {{"A", "AB", "ABC"}, "ABCD", {"ABC"}},
      {{"A", "AB", "ABC"}, "ABAB", {"AB", "AB"}},
      // Blanks, digits and Latin letters are words only where listed.
      {{"A", " ", "7"}, "A 7 x78", {"A", " ", "7", " ", "7"}},
      {{"A", "B"}, "A 7xB", {"A", "B"}},
      {{"张三", "打", "电话"}, "打电话给张三吧", {"打", "电话", "张三"}},
      // Nothing after an undecodable byte, nor after U+FFFD itself.
      {{"A", "AB"}, "AB\xff" "AB", {"AB"}},
      {{"A", "AB"}, "A\xEF\xBF\xBD" "AB", {"A"}},
      {{"AB", "A", "AB"}, "ABA", {"AB", "A"}},
      {{}, "ABC", {}},
  };
  for (const Case& c : cases) {
    const DoubleArrayWordSegmenter segmenter(MapOf(c.dict));
    EXPECT_EQ(SegmentWith(segmenter, c.text), c.words) << c.text;
  }
}

TEST_F(DoubleArrayWordSegmenterTest, WordHeldTwiceInAListFile) {
  DoubleArrayWordSegmenter segmenter(MapOf({}));
  // The list is unsorted and names AB twice; neither may upset the build or change the words
  // found.
  ASSERT_TRUE(segmenter.LoadDict(WordListFile("B\nAB\nA\nAB\n")));
  EXPECT_EQ(SegmentWith(segmenter, "ABBA"), (Words{"AB", "B", "A"}));
}

TEST_F(DoubleArrayWordSegmenterTest, WordWithoutCharactersThrows) {
  // None of these has a character before the point where decoding stops: the first is empty, the
  // second starts with an undecodable byte and the third is U+FFFD itself. The valid "A" beside
  // each shows that one bad word is enough to refuse the whole map.
  for (const char* word : {"", "\xff" "A", "\xEF\xBF\xBD"}) {
    EXPECT_THROW(DoubleArrayWordSegmenter segmenter(MapOf({"A", word})),
                 std::out_of_range)
        << word;
  }
}

// A list that fails to build leaves the words that were there, in place.
TEST_F(DoubleArrayWordSegmenterTest, FailedLoadKeepsTheBuiltWords) {
  DoubleArrayWordSegmenter segmenter(MapOf({"A", "BC"}));
  // The good word AB stands before the bad line. Had it been kept, "ABC" would give AB below
  // instead of A and BC.
  EXPECT_THROW(segmenter.LoadDict(WordListFile("AB\n\xff" "x\n")),
               std::out_of_range);
  EXPECT_EQ(SegmentWith(segmenter, "ABC"), (Words{"A", "BC"}));
  ASSERT_TRUE(segmenter.LoadDict(WordListFile("AB\n")));
  // With AB now loaded, it beats A at the start; the remaining C is no word by itself, so BC no
  // longer appears.
  EXPECT_EQ(SegmentWith(segmenter, "ABC"), (Words{"AB"}));
}

// A segmenter built from a map keeps its words when a list is loaded.
TEST_F(DoubleArrayWordSegmenterTest, LoadDictAddsToTheBuiltWords) {
  DoubleArrayWordSegmenter segmenter(MapOf({"A", "CD"}));
  ASSERT_TRUE(segmenter.LoadDict(WordListFile("B\nAB\n")));
  // AB comes from the list, A and CD from the map, and B from the list again, so both sources are
  // in use within one text.
  EXPECT_EQ(SegmentWith(segmenter, "ABACDB"), (Words{"AB", "A", "CD", "B"}));
  // A second list adds to the first as well: ABA now wins at the start, and B from the earlier
  // list is still found at the end.
  ASSERT_TRUE(segmenter.LoadDict(WordListFile("ABA\n")));
  EXPECT_EQ(SegmentWith(segmenter, "ABACDB"), (Words{"ABA", "CD", "B"}));
}

TEST_F(DoubleArrayWordSegmenterTest, AppendsToTheCallersWords) {
  const DoubleArrayWordSegmenter segmenter(MapOf({"AB"}));
  Words words = {"kept"};
  segmenter.Segment("xAB", &words);
  EXPECT_EQ(words, (Words{"kept", "AB"}));
}

TEST_F(DoubleArrayWordSegmenterTest, MissingListFileIsFatal) {
  DoubleArrayWordSegmenter segmenter(MapOf({"A"}));
  const std::string path = dir_ + "/missing";
  // LoadDict ends the process here rather than returning false. EXPECT_DEATH runs it in a child
  // process and matches the text as a regular expression against its stderr.
  EXPECT_DEATH(segmenter.LoadDict(path),
               "Read file failed, " + path + " not exists.");
}

// Characters of one to four bytes; the last two start no word.
const char* const kCharacters[] = {"a", "b", "7", " ", "\xC3\xA9", "\xCE\xB1",
                                   "中", "国", "人", "\xF0\x9F\x98\x80", "z",
                                   "\xE2\x82\xAC"};
// Words are drawn from the first ten entries of kCharacters and texts from all of them, so texts
// also contain characters that have to be dropped. New word characters must go before "z".
constexpr int kWordCharacters = 10;

// Counts characters, not bytes, and picks from the first `alphabet` entries. The count runs from 0
// to max_characters inclusive, so the result may be empty.
std::string RandomText(std::mt19937* rng, int max_characters, int alphabet) {
  std::string text;
  const int count = std::uniform_int_distribution<int>(0, max_characters)(*rng);
  for (int i = 0; i < count; ++i) text += kCharacters[(*rng)() % alphabet];
  return text;
}

// The same words from a symbol table, a word map and a list file segment as
// the compact segmenter over a marisa-trie of them does.
TEST_F(DoubleArrayWordSegmenterTest, SegmentsLikeTheCompactSegmenter) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(99);
  // "<eps>" is a word in every source, but no text contains "<", so it cannot influence the
  // comparison.
  std::unordered_set<std::string> unique = {"<eps>"};
  while (unique.size() < 150) {
    const std::string word = RandomText(&rng, 4, kWordCharacters);
    if (!word.empty()) unique.insert(word);
  }
  const Words words(unique.begin(), unique.end());

  fst::SymbolTable symbols;
  // The first symbol added gets label 0, the one OpenFst reserves for epsilon. The loop below
  // therefore skips "<eps>" instead of adding it again.
  symbols.AddSymbol("<eps>");
  std::string list = "# a comment line\n\n\t\t\n";
  for (const std::string& word : words) {
    if (word != "<eps>") symbols.AddSymbol(word);
    // Only the first tab-separated field is the word. Words may contain or consist of blanks, so a
    // reader that split or trimmed at blanks would lose them and fail the comparison.
    list += word + "\tpron " + word + "\t\textra\n";
    if (rng() % 8 == 0) list += "\n# " + word + "\n";
  }
  const DoubleArrayWordSegmenter from_table(symbols);
  const DoubleArrayWordSegmenter from_map(MapOf(words));
  DoubleArrayWordSegmenter from_list(MapOf({}));
  ASSERT_TRUE(from_list.LoadDict(WordListFile(list)));
  const CompactWordSegmenter compact(TrieFile(words));

  for (int i = 0; i < 300; ++i) {
    const std::string text = RandomText(&rng, 30, std::size(kCharacters));
    // The compact segmenter's answer is the reference for the other three.
    const Words expected = SegmentWith(compact, text);
    EXPECT_EQ(SegmentWith(from_table, text), expected) << text;
    EXPECT_EQ(SegmentWith(from_map, text), expected) << text;
    EXPECT_EQ(SegmentWith(from_list, text), expected) << text;
  }
}

TEST(LongestMatchBasedWordSegmentationTest, TokensAtWhiteSpaceLongestFirst) {
  const std::unordered_set<std::string> dict = {"AB", "C", "ABCD", "中国"};
  struct Case {
    const char* text;
    Words words;
  };
  // "AB \tCD\n" gives AB and C although ABCD is listed: the white space cuts the text into AB and
  // CD, and the D left over is dropped.
  const Case cases[] = {
      {"AB C", {"AB", "C"}},
      {"ABCD", {"ABCD"}},
      {"ABC", {"AB", "C"}},
      // A word never spans two tokens.
      {"AB \tCD\n", {"AB", "C"}},
      {"中国C", {"中国", "C"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Words words;
    LongestMatchBasedWordSegmentation(c.text, dict, &words);
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST(LongestMatchBasedWordSegmentationTest, UnknownCharacterWarnsOnce) {
  Words words = {"kept"};
  testing::internal::CaptureStderr();
  LongestMatchBasedWordSegmentation("AB中C", {"AB", "C"}, &words);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(words, (Words{"kept", "AB", "C"}));
  const std::string warning = "中 is oov.";
  const size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching on from behind the first warning shows that the three-byte character is reported
  // once, not once per byte.
  EXPECT_EQ(log.find(" is oov.", at + warning.size()), std::string::npos)
      << log;
}

TEST(CharacterBasedWordSegmentationTest, OneStringPerCharacterUpToBadBytes) {
  Words words = {"kept"};
  // The blank counts as a character. The byte \xff ends the split, so b is not returned; its
  // literal stands apart because b is a hex digit.
  CharacterBasedWordSegmentation(
      "a中\xC3\xA9\xF0\x9F\x98\x80 7\xff" "b", &words);
  EXPECT_EQ(words, (Words{"kept", "a", "中", "\xC3\xA9", "\xF0\x9F\x98\x80",
                          " ", "7"}));
}

TEST(MakeStringTest, JoinsTheRange) {
  const Words words = {"a", "b", "c"};
  struct Case {
    const char* sep;
    size_t begin, end;
    const char* joined;
  };
  // The range is half open, so 1, 2 joins a single string and no separator appears.
  const Case cases[] = {
      {"-", 0, 3, "a-b-c"}, {"-", 1, 2, "b"}, {"", 0, 2, "ab"},
      {" + ", 1, 3, "b + c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeString(words, c.sep, c.begin, c.end), c.joined);
  }
}

TEST(MakeStringDeathTest, EmptyOrOutsideRangeIsFatal) {
  const Words words = {"a", "b"};
  // Both ways to break the range: 1, 1 is empty, and 1, 3 ends beyond the two words.
  EXPECT_DEATH(MakeString(words, "-", 1, 1), "MakeString needs begin < end");
  EXPECT_DEATH(MakeString(words, "-", 1, 3), "MakeString needs begin < end");
}

}  // namespace
}  // namespace zelvar
