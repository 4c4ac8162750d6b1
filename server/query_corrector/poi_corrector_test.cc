#include "server/query_corrector/poi_corrector.h"

#include <gtest/gtest.h>
#include <marisa.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "grammar/segmentation_utils.h"
#include "pron/dict_pron_generator.h"
#include "util/string/string_map.h"

namespace zelvar {
namespace {

TEST(PoiCorrectorTest, ConstructionSaysItIsNotBuiltYet) {
  PoiCorrectorConfig config;
  config.set_language("mandarin");
  try {
    PoiCorrector corrector(config, nullptr);
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "PoiCorrector is not built yet (language \"mandarin\")"),
              std::string::npos)
        << e.what();
  }
}

typedef std::vector<std::string> G2pTokens;

// Splits at the listed words where one starts (the first listed wins), and
// into single characters elsewhere.
class FixedWordsSegmenterForG2p : public WordSegmenter {
 public:
  explicit FixedWordsSegmenterForG2p(std::vector<std::string> words)
      : words_(std::move(words)) {}

  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t length = CharacterLength(text[pos]);
      for (const std::string& word : words_) {
        if (text.compare(pos, word.size(), word) == 0) {
          length = word.size();
          break;
        }
      }
      words->push_back(text.substr(pos, length));
      pos += length;
    }
    return true;
  }

 private:
  static size_t CharacterLength(char lead) {
    const unsigned char c = static_cast<unsigned char>(lead);
    return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }

  std::vector<std::string> words_;
};

// Compact POI dictionary: 长城 is a word of the segmenters but not of the
// dictionary; 长 has a second token in its first pronunciation; ？ has none.
const char kQueryG2pDictionary[] =
    "北\tbei3\n京\tjing1\n北京\tbei3 jing1|bei3 jin1\n大\tda4\n学\txue2\n"
    "长\tchang2 zz3|zhang3\n城\tcheng2\n叁\tsan12\n吗\tma\n号\thao4\n";

class QueryG2pTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/query_g2p_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    const std::string text = dir_ + "/dict.txt";
    ASSERT_TRUE(File::WriteStringToFile(kQueryG2pDictionary, text, false));
    const std::string model = dir_ + "/dict.model";
    ASSERT_TRUE(StringMap().Build(text, model));
    generator_ = std::make_unique<DictPronGenerator>(model, true);
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  std::string dir_;
  std::unique_ptr<DictPronGenerator> generator_;
};

TEST_F(QueryG2pTest, TokensOfTexts) {
  const FixedWordsSegmenterForG2p segmenter({"北京", "长城"});
  const struct {
    const char* text;
    G2pTokens tokens;
  } cases[] = {
      {"", {}},
      // A dictionary word gives every token of its first pronunciation.
      {"北京大学", {"bei", "jing", "da", "xue"}},
      {"ABC 北京", {"ABC ", "bei", "jing"}},
      {"A北", {"A", "bei"}},
      {"北京ABC", {"bei", "jing", "ABC"}},
      {"Xi'an & Co 2号", {"Xi'an & Co 2", "hao"}},
      {"北-京", {"bei", "jing"}},
      // An unknown word: the first token of each character's first
      // pronunciation.
      {"长城", {"chang", "cheng"}},
      // One trailing digit at most; a token without one stays.
      {"叁吗", {"san1", "ma"}},
      // A character without pronunciation adds nothing.
      {"北？京", {"bei", "jing"}},
  };
  for (const auto& c : cases) {
    G2pTokens tokens;
    QueryG2p(c.text, &segmenter, generator_.get(), &tokens);
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

TEST_F(QueryG2pTest, BothFunctionsAppend) {
  const FixedWordsSegmenterForG2p segmenter({});
  G2pTokens tokens = {"x"};
  QueryG2p("A北", &segmenter, generator_.get(), &tokens);
  QueryG2p("A北", &segmenter, generator_.get(), &tokens);
  QueryG2pInternal("京", &segmenter, generator_.get(), &tokens);
  EXPECT_EQ(tokens, (G2pTokens{"x", "A", "bei", "A", "bei", "jing"}));
}

TEST_F(QueryG2pTest, WithoutSegmenterTheRunIsOneWord) {
  const struct {
    const char* text;
    G2pTokens tokens;
  } cases[] = {
      {"北京", {"bei", "jing"}},
      {"长城", {"chang", "cheng"}},
      {"北京大学", {"bei", "jing", "da", "xue"}},
      {"AB北京", {"AB", "bei", "jing"}},
  };
  for (const auto& c : cases) {
    G2pTokens tokens;
    QueryG2p(c.text, nullptr, generator_.get(), &tokens);
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

TEST_F(QueryG2pTest, WithTheModelsCompactSegmenter) {
  marisa::Keyset keyset;
  for (const char* word : {"北京", "长城", "大", "学"}) keyset.push_back(word);
  marisa::Trie trie;
  trie.build(keyset);
  const std::string path = dir_ + "/words.trie";
  trie.save(path.c_str());
  const CompactWordSegmenter segmenter(path);
  G2pTokens tokens;
  QueryG2p("长城 北京大学", &segmenter, generator_.get(), &tokens);
  EXPECT_EQ(tokens, (G2pTokens{"chang", "cheng", " ", "bei", "jing", "da",
                               "xue"}));
}

}  // namespace
}  // namespace zelvar
