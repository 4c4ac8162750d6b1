#include "grammar/segmentation_utils.h"

#include <gtest/gtest.h>
#include <marisa.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/file/file.h"

namespace zelvar {
namespace {

class CompactWordSegmenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/segmentation_utils_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // A trie file written by marisa-trie's own builder.
  std::string TrieFile(const std::vector<std::string>& words) {
    marisa::Keyset keys;
    for (const std::string& word : words) {
      keys.push_back(word.data(), word.size());
    }
    marisa::Trie trie;
    trie.build(keys);
    const std::string path = dir_ + "/trie" + std::to_string(count_++);
    trie.save(path.c_str());
    return path;
  }

  std::string dir_;
  int count_ = 0;
};

TEST_F(CompactWordSegmenterTest, LongestWordFirstAndUnknownCharactersDropped) {
  const CompactWordSegmenter segmenter(TrieFile({"A", "AB", "ABC", "张三"}));
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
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
  EXPECT_THROW(CompactWordSegmenter segmenter(garbled), std::exception);
}

}  // namespace
}  // namespace zelvar
