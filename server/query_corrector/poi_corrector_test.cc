/*
 * Checks that a misheard place name is turned into syllables, looked up in a POI model under those
 * syllables, and replaced by a model name that sounds close enough and shares enough characters.
 * The first tests take the steps apart, syllables from a small dictionary and then edit distance;
 * the rest drive a PoiCorrector with one unit, a tagged text, a whole query, a candidate lookup,
 * reloads and several threads. Test data is written as files into a temporary directory, named by
 * a configuration and read when the corrector is built, after which ReloadModel swaps the POI
 * model alone. Command-line flags are shared by the whole process, so the corrector's fixture
 * saves them and puts them back around each test.
 */
#include "server/query_corrector/poi_corrector.h"

#include <gtest/gtest.h>
#include <marisa.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "grammar/segmentation_utils.h"
#include "pron/dict_pron_generator.h"
#include "server/query_corrector/poi_corrector_for_test.h"
#include "util/string/string_map.h"

DECLARE_string(poi_corrector_config_path);
DECLARE_int32(poi_min_correction_size);
DECLARE_bool(poi_enable_fuzzy_match);

namespace zelvar {
namespace {

typedef std::vector<std::string> G2pTokens;

// Splits at the listed words where one starts (the first listed wins), and
// into single characters elsewhere.
class FixedWordsSegmenterForG2p : public WordSegmenter {
 public:
  // The order of the list is the priority order, so a longer word must stand before a shorter one
  // that begins it. No entry may be empty: it would match with length 0 and Segment would never
  // advance.
  explicit FixedWordsSegmenterForG2p(std::vector<std::string> words)
      : words_(std::move(words)) {}

  // Appends to `words` without clearing it. The pieces put together give the text again, because
  // each step starts where the last one ended.
  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override {
    size_t pos = 0;
    while (pos < text.size()) {
      // The fallback when no listed word starts here: the whole UTF-8 character, so that a
      // multi-byte character is not split into pieces no dictionary could hold.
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
    // Where char is signed, a lead byte such as 0xE5 is negative and would pass the c < 0xC0 test
    // as a one-byte character; the cast prevents that.
    const unsigned char c = static_cast<unsigned char>(lead);
    // Length from the UTF-8 lead byte: 北 starts with 0xE5, which lies between 0xE0 and 0xF0, so it
    // takes 3 bytes. A stray continuation byte (0x80 to 0xBF) counts as 1, which keeps Segment
    // moving forward.
    return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }

  std::vector<std::string> words_;
};

// Compact POI dictionary: 长城 is a word of the segmenters but not of the
// dictionary; 长 has a second token in its first pronunciation; ？ has none.
const char kQueryG2pDictionary[] =
    "北\tbei3\n京\tjing1\n北京\tbei3 jing1|bei3 jin1\n大\tda4\n学\txue2\n"
    "长\tchang2 zz3|zhang3\n城\tcheng2\n叁\tsan12\n吗\tma\n号\thao4\n";

// Gives each test a pronunciation generator over a model freshly built from kQueryG2pDictionary,
// so the expected syllables can be read off that table.
class QueryG2pTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, hence a writable string rather than a literal. The
    // unique name keeps test processes running side by side out of each other's files.
    std::string pattern = testing::TempDir() + "/query_g2p_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    const std::string text = dir_ + "/dict.txt";
    ASSERT_TRUE(File::WriteStringToFile(kQueryG2pDictionary, text, false));
    const std::string model = dir_ + "/dict.model";
    // Build reads the text file and writes the model file, so the text must be on disk first and
    // the generator can only be made afterwards.
    ASSERT_TRUE(StringMap().Build(text, model));
    generator_ = std::make_unique<DictPronGenerator>(model, true);
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  std::string dir_;
  std::unique_ptr<DictPronGenerator> generator_;
};

// Traces the rules for tokens. Latin letters, digits, spaces and signs next to each other stay one
// token, as in "Xi'an & Co 2", while a lone hyphen between two Chinese characters gives none. 长城
// is one segmenter word the dictionary lacks, so it is read by character, and 长 gives "chang"
// without its second token "zz3". 叁 is "san12" and loses one digit, leaving "san1".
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
    // A fresh vector for each case, since QueryG2p appends to what it is given.
    G2pTokens tokens;
    QueryG2p(c.text, &segmenter, generator_.get(), &tokens);
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
}

// Callers may collect several texts in one vector: the "x" already there stays first, and each
// call adds its tokens behind the earlier ones. A caller that wants the tokens of one text has to
// clear the vector itself.
TEST_F(QueryG2pTest, BothFunctionsAppend) {
  const FixedWordsSegmenterForG2p segmenter({});
  G2pTokens tokens = {"x"};
  QueryG2p("A北", &segmenter, generator_.get(), &tokens);
  QueryG2p("A北", &segmenter, generator_.get(), &tokens);
  QueryG2pInternal("京", &segmenter, generator_.get(), &tokens);
  EXPECT_EQ(tokens, (G2pTokens{"x", "A", "bei", "A", "bei", "jing"}));
}

// A null segmenter is allowed. The Chinese run is then looked up whole: 北京 is found as a word,
// while 北京大学 is not in the dictionary and falls back to its four characters. Latin text is still
// split off first, as AB北京 shows.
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

// Runs the same conversion over a segmenter that loads its words from a saved marisa trie, so the
// file must be written before the segmenter is built. The space between the two Chinese runs comes
// out as a token of its own.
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


TEST(EditDistanceTest, CountsWholeElements) {
  // Characters are held as strings because one takes several bytes. 上 and 尚 differ in all three of
  // their UTF-8 bytes, so a distance over bytes would be 3 where the distance over characters is
  // 1.
  typedef std::vector<std::string> Chars;
  const struct {
    Chars a, b;
    // Insertions, deletions and substitutions cost 1 each and there is no cheaper step for a swap,
    // so two exchanged neighbours cost 2. Moving 海 from the end of A B 海 to the front also costs
    // 2, one deletion and one insertion.
    int distance;
  } cases[] = {
      {{}, {}, 0},
      {{}, {"海", "上", "世"}, 3},
      {{"a", "b"}, {}, 2},
      {{"海", "上", "世", "界"}, {"海", "上", "世", "界"}, 0},
      {{"海", "上", "世", "界"}, {"海", "尚", "世", "界"}, 1},   // substitution
      {{"海", "上", "界"}, {"海", "上", "世", "界"}, 1},         // insertion
      {{"海", "上", "世", "界"}, {"海", "世", "界"}, 1},         // deletion
      {{"海", "上", "世", "界"}, {"上", "海", "世", "界"}, 2},   // a swap
      {{"k", "i", "t", "t", "e", "n"}, {"s", "i", "t", "t", "i", "n", "g"}, 3},
      {{"A", "B", "海"}, {"海", "A", "B"}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::EditDistance(c.a, c.b), c.distance)
        << c.a.size() << " against " << c.b.size();
    // The distance is symmetric: an insertion seen from one side is a deletion seen from the
    // other.
    EXPECT_EQ(util::EditDistance(c.b, c.a), c.distance);
  }
  // Any element type compared whole.
  EXPECT_EQ(util::EditDistance(std::vector<int>{1, 2, 3},
                               std::vector<int>{1, 3, 3, 4}),
            2);
}

// Saves the corrector's flags and puts them back.
class PoiCorrectorFlagsSaver {
 public:
  // Copies the values at construction, so it must be built before a test changes a flag. As a
  // fixture member it is built before SetUp and destroyed after TearDown, which restores the flags
  // even when a failed ASSERT leaves the test early.
  PoiCorrectorFlagsSaver()
      : min_size_(FLAGS_poi_min_correction_size),
        fuzzy_(FLAGS_poi_enable_fuzzy_match),
        config_path_(FLAGS_poi_corrector_config_path) {}
  ~PoiCorrectorFlagsSaver() {
    FLAGS_poi_min_correction_size = min_size_;
    FLAGS_poi_enable_fuzzy_match = fuzzy_;
    FLAGS_poi_corrector_config_path = config_path_;
  }

 private:
  int32_t min_size_;
  bool fuzzy_;
  std::string config_path_;
};

// Builds a request as the corrector receives it. Both the type and the language matter:
// CorrectQuery and GetQueryCandidates turn down a type such as "music", and the language picks the
// pronunciation dictionary.
Query PoiCorrectorQuery(const std::string& text,
                        const std::string& lang = "mandarin",
                        const std::string& type = "poi") {
  Query query;
  query.set_type(type);
  query.set_lang(lang);
  query.mutable_poi()->set_query(text);
  return query;
}

// A unit whose whole name is the text to correct.
PoiUnit PoiCorrectorUnit(const std::string& text,
                         const std::string& lang = "mandarin") {
  PoiUnit unit;
  *unit.mutable_query() = PoiCorrectorQuery(text, lang);
  unit.set_poi(text);
  unit.set_start(0);
  // Offsets are bytes and the end is one past the last: 海尚世界 has 4 characters of 3 bytes, so it
  // spans 0 to 12. Prefix, suffix and city stay unset, so the whole name is what gets corrected.
  unit.set_end(static_cast<int32_t>(text.size()));
  unit.set_norm_poi(text);
  return unit;
}

// The standard POI model: one fuzzy variant of 海尚世界 names 海山世界.
const char kPoiCorrectorModel[] = "HAI SHAN SHI JIE\t海山世界\n";

// Keeps every file of a test in one temporary directory and gives each a fresh name, so a test can
// hold several configurations and models at once without one overwriting another.
class PoiCorrectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/poi_corrector_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // `data` is a copy, so setting the model lines in it leaves the caller's data as it was and it
  // can be used for further configurations.
  PoiCorrectorConfig Config(const std::string& model_lines,
                            poi_test::PoiTestData data = {}) {
    data.poi_model = model_lines;
    return poi_test::WritePoiTestConfig(dir_, data, Name());
  }
  std::unique_ptr<PoiCorrector> Corrector(
      const std::string& model_lines = kPoiCorrectorModel,
      poi_test::PoiTestData data = {}) {
    // Built without a segmenter, so a run of Chinese characters is looked up whole and then
    // character by character.
    return std::make_unique<PoiCorrector>(Config(model_lines, data), nullptr);
  }
  // A POI model file from "KEY TAB names" lines.
  std::string Model(const std::string& lines) {
    return poi_test::WritePoiTestModel(dir_, Name(), lines);
  }
  // Counts up on each call (f1, f2, ...). A model written for a reload therefore never replaces
  // the file an existing corrector was loaded from.
  std::string Name() { return "f" + std::to_string(++files_); }

  std::string dir_;
  int files_ = 0;
  PoiCorrectorFlagsSaver flags_;
};

// One correction of a single unit: the model lines to load, the text, and what the call must
// return and leave in its output.
struct PoiUnitCase {
  const char* name;
  const char* model;
  const char* text;
  bool corrected;
  const char* out;  // what *out holds afterwards (it starts as "untouched")
  bool fuzzy = true;
};

// The text 海尚世界 gives the key "hai shang shi jie". The fuzzy map turns shang into shan for 0.5,
// which also reaches HAI SHAN SHI JIE. A name under the exact key costs 0 and may differ in 2 of 4
// characters; one under the fuzzy key costs 0.5 and may differ in 1. Cost is compared before
// distance, but the recognised name itself wins over a cheaper one, and the result is then true
// although the text does not change.
TEST_F(PoiCorrectorTest, CorrectsOneNameByPronunciationAndCharacters) {
  const PoiUnitCase cases[] = {
      // 4 or 5 syllables: fuzzy bound 0.5, edit distance 1 for a cost above 0.
      {"fuzzy candidate at edit distance 1", "HAI SHAN SHI JIE\t海山世界",
       "海尚世界", true, "海山世界"},
      {"fuzzy candidate at edit distance 2", "HAI SHAN SHI JIE\t海山市界",
       "海尚世界", false, "untouched"},
      {"exact candidate at edit distance 2 of 4", "HAI SHANG SHI JIE\t湖尚市界",
       "海尚世界", true, "湖尚市界"},
      {"exact candidate at edit distance 3 of 4",
       "HAI SHANG SHI JIE\t湖尚市介", "海尚世界", false, "untouched"},
      // Without fuzzy matching only exact keys are asked, and only the
      // character rule filters.
      {"fuzzy off: the fuzzy key is not asked", "HAI SHAN SHI JIE\t海山世界",
       "海尚世界", false, "untouched", false},
      {"fuzzy off: exact candidate at edit distance 2",
       "HAI SHANG SHI JIE\t湖尚市界", "海尚世界", true, "湖尚市界", false},
      // 3 syllables (a Latin run is one token) over 5 characters: cost
      // bound 0, and a cost-0 candidate kept at any distance below 4.
      {"3 syllables: exact candidate at edit distance 3", "ABC DA SHA\tAYZ大沙",
       "ABC大厦", true, "AYZ大沙"},
      {"3 syllables: exact candidate at edit distance 4", "ABC DA SHA\tXYZ大沙",
       "ABC大厦", false, "untouched"},
      {"3 syllables: a positive-cost alternative is not asked",
       "ABC DA XIA\tABC大夏", "ABC大厦", false, "untouched"},
      // Ordering: cost first, then edit distance; a known name stays.
      {"lower edit distance wins among equal costs",
       "HAI SHANG SHI JIE\t湖尚市界|海尚世介", "海尚世界", true, "海尚世介"},
      {"lower cost wins over lower edit distance",
       "HAI SHANG SHI JIE\t湖尚市界\nHAI SHAN SHI JIE\t海山世界", "海尚世界",
       true, "湖尚市界"},
      {"the recognised name is known", "HAI SHANG SHI JIE\t湖尚市界\n"
       "HAI SHAN SHI JIE\t海尚世界", "海尚世界", true, "海尚世界"},
      // Names of another length: the head of a longer one, the head of the
      // text replaced by a shorter one of at least 4 characters.
      {"longer candidate", "HAI SHANG SHI JIE\t海上世界公园", "海尚世界",
       true, "海上世界"},
      {"shorter candidate", "LIAN HUA SHAN GONG\t莲花山宫", "连花山公园",
       true, "莲花山宫园"},
      {"shorter candidate of 3 characters", "LIAN HUA SHAN\t莲花山",
       "连花山公园", false, "untouched"},
      // A splice never cuts a character: the next candidate, or none.
      {"longer candidate cutting a character",
       "AB HAI SHANG SHI JIE\tABC海上世界|AB海上市介", "AB海上世界", true,
       "AB海上市介"},
      {"longer candidate cutting a character, no other",
       "AB HAI SHANG SHI JIE\tABC海上世界", "AB海上世界", false, "untouched"},
      {"shorter candidate cutting a character",
       "A HAI SHANG SHI JIE\t海上世界|A海上世介", "A海上世界", true,
       "A海上世介"},
      {"nothing under the key", "HU HU HU HU\t湖湖湖湖", "海尚世界", false,
       "untouched"},
  };
  // Names of another length are fitted by bytes. ABC海上世界 has 15 bytes and AB海上世界 14, so cutting
  // the name to 14 would end inside 界 and it is passed over. 莲花山宫 has 12 bytes against the 15 of
  // 连花山公园: it replaces the first 12 and 园 stays, giving 莲花山宫园.
  std::unique_ptr<PoiCorrector> corrector = Corrector();
  for (const PoiUnitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(corrector->ReloadModel(Model(c.model)));
    // Set after the corrector was built and still expected to take effect, so the flag has to be
    // read on each correction and not kept from construction.
    FLAGS_poi_enable_fuzzy_match = c.fuzzy;
    // The marker shows that a correction turned down for lack of a good candidate leaves the
    // caller's string alone.
    std::string out = "untouched";
    EXPECT_EQ(corrector->CorrectPoiInternal(PoiCorrectorUnit(c.text), &out),
              c.corrected);
    EXPECT_EQ(out, c.out);
    // A correction keeps the byte length of the text it replaces.
    if (c.corrected) {
      // CorrectPoiInternal on a tagged text relies on this: equal length keeps the byte offsets of
      // later units valid after an earlier one is replaced.
      EXPECT_EQ(out.size(), std::string(c.text).size());
    }
  }
}

// The longer a name, the further its candidates may be: 4 to 5 syllables
// allow a fuzzy cost of 0.5 and 1 differing character, 6 syllables 0.5 and
// 2, 7 syllables 1.0 and 2, 8 and more 1.0 and 3. Each count is tried at
// both bounds, one character past the edit-distance bound and one fuzzy
// step past the cost bound.
TEST_F(PoiCorrectorTest, FuzzyBoundsGrowWithTheSyllableCount) {
  poi_test::PoiTestData data;
  // 兰 is not in the standard dictionary. Without a reading the names that start with it would lose
  // a syllable and miss their keys.
  data.mandarin_dictionary += "兰\tlan2\n";
  // n/l heard apart from the name (cost 0.5), and a dearer hu/hua (0.75).
  data.fuzzy_map += "lan,nan:0.5\nhu,hua:0.75\n";
  // How the costs add up: 兰山连花尚公园 reaches 南山莲花山公园 by lan to nan (0.5) and shang to shan (0.5), so
  // 1.0, and differs in 兰, 连 and 尚, so 3. That is one character too many for 7 syllables; the same
  // name with 区 has 8 and passes. 莲湖尚 for 莲花山 costs 0.75 and 0.5, so 1.25, beyond every bound
  // here.
  const PoiUnitCase cases[] = {
      {"5 syllables, cost 0.5, distance 1", "LIAN HUA SHAN GONG YUAN\t莲花山公园",
       "莲花尚公园", true, "莲花山公园"},
      {"5 syllables, cost 0.5, distance 2", "LIAN HUA SHAN GONG YUAN\t莲花山公园",
       "连花尚公园", false, "untouched"},
      {"5 syllables, cost 0.75, distance 1",
       "LIAN HUA SHAN GONG YUAN\t莲花山公园", "莲湖山公园", false, "untouched"},
      {"6 syllables, cost 0.5, distance 2",
       "HAI SHANG SHI JIE GONG YUAN\t海尚世界公园", "海山市界公园", true,
       "海尚世界公园"},
      {"6 syllables, cost 0.5, distance 3",
       "HAI SHANG SHI JIE GONG YUAN\t海尚世界公园", "海山市介公园", false,
       "untouched"},
      {"6 syllables, cost 0.75, distance 1",
       "SHEN ZHEN LIAN HUA GONG YUAN\t深圳莲花公园", "深圳莲湖公园", false,
       "untouched"},
      {"7 syllables, cost 1.0, distance 2",
       "NAN SHAN LIAN HUA SHAN GONG YUAN\t南山莲花山公园", "兰山莲花尚公园",
       true, "南山莲花山公园"},
      {"7 syllables, cost 1.0, distance 3",
       "NAN SHAN LIAN HUA SHAN GONG YUAN\t南山莲花山公园", "兰山连花尚公园",
       false, "untouched"},
      {"7 syllables, cost 1.25, distance 2",
       "NAN SHAN LIAN HUA SHAN GONG YUAN\t南山莲花山公园", "南山莲湖尚公园",
       false, "untouched"},
      {"8 syllables, cost 1.0, distance 3",
       "NAN SHAN QU LIAN HUA SHAN GONG YUAN\t南山区莲花山公园",
       "兰山区连花尚公园", true, "南山区莲花山公园"},
      {"8 syllables, cost 1.0, distance 4",
       "NAN SHAN QU LIAN HUA SHAN GONG YUAN\t南山区莲花山公园",
       "兰山区连花尚宫园", false, "untouched"},
      {"8 syllables, cost 1.25, distance 2",
       "NAN SHAN QU LIAN HUA SHAN GONG YUAN\t南山区莲花山公园",
       "南山区莲湖尚公园", false, "untouched"},
      {"9 syllables, cost 1.0, distance 3",
       "SHEN ZHEN NAN SHAN LIAN HUA SHAN GONG YUAN\t深圳南山莲花山公园",
       "深圳兰山连花尚公园", true, "深圳南山莲花山公园"},
      {"9 syllables, cost 1.0, distance 4",
       "SHEN ZHEN NAN SHAN LIAN HUA SHAN GONG YUAN\t深圳南山莲花山公园",
       "深圳兰山连花尚宫园", false, "untouched"},
      {"9 syllables, cost 1.25, distance 2",
       "SHEN ZHEN NAN SHAN LIAN HUA SHAN GONG YUAN\t深圳南山莲花山公园",
       "深圳南山莲湖尚公园", false, "untouched"},
  };
  std::unique_ptr<PoiCorrector> corrector = Corrector(kPoiCorrectorModel, data);
  for (const PoiUnitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the POI model alone, so the added 兰 and the added fuzzy pairs must already be in
    // the data the corrector is built from.
    ASSERT_TRUE(corrector->ReloadModel(Model(c.model)));
    std::string out = "untouched";
    EXPECT_EQ(corrector->CorrectPoiInternal(PoiCorrectorUnit(c.text), &out),
              c.corrected);
    EXPECT_EQ(out, c.out);
  }
}

// A name below the size limit is not looked up but copied to the output with a false result,
// unlike a failed lookup, which leaves the output as it was. At the limit of 3 the key HAI SHANG
// JIE matches exactly, and a cost of 0 fits the bound of 0.
TEST_F(PoiCorrectorTest, ShortNamesAreLeftAsTheyAre) {
  std::unique_ptr<PoiCorrector> corrector =
      Corrector("HAI SHANG JIE\t海上界\n");
  std::string out = "untouched";
  EXPECT_FALSE(corrector->CorrectPoiInternal(PoiCorrectorUnit("海尚界"), &out));
  EXPECT_EQ(out, "海尚界");
  // The flag sets the limit: 3 characters (3 syllables, cost bound 0).
  FLAGS_poi_min_correction_size = 3;
  EXPECT_TRUE(corrector->CorrectPoiInternal(PoiCorrectorUnit("海尚界"), &out));
  EXPECT_EQ(out, "海上界");
}

TEST_F(PoiCorrectorTest, LogsTheKeyAndAtVerbosityOneTheCandidates) {
  std::unique_ptr<PoiCorrector> corrector = Corrector(
      "HAI SHANG SHI JIE\t湖尚市界\nHAI SHAN SHI JIE\t海山世界\n");
  // The verbosity flag is not among those the fixture saves, so it is put back by hand, before the
  // checks below.
  const int32_t saved_v = FLAGS_v;
  FLAGS_v = 1;
  std::string out;
  testing::internal::CaptureStderr();
  corrector->CorrectPoiInternal(PoiCorrectorUnit("海尚世界"), &out);
  corrector->CorrectPoiInternal(PoiCorrectorUnit("湖湖湖湖"), &out);
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved_v;
  // The lines show the numbers the choice rests on: 湖尚市界 sits under the exact key at cost 0 with 2
  // differing characters, 海山世界 under the fuzzy key at 0.5 with 1. Both are listed as candidates,
  // whichever is chosen.
  for (const char* line : {
           "Pron string : hai shang shi jie",
           "Query : 海尚世界, City : , max cost : 0.5, max edit distance : 1",
           " Candidate Poi : 湖尚市界, Cost : 0, Edit distance : 2, Distance : 0",
           " Candidate Poi : 海山世界, Cost : 0.5, Edit distance : 1, Distance : 0",
           "Pron string : hu hu hu hu",
           "No candidates found.",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// The language of the query decides, not the one configured, which is Mandarin here. One model
// serves both languages because its keys are syllables: 海尚世界 leads to HOI SOENG SAI GAAI in
// Cantonese and to HAI SHANG SHI JIE in Mandarin, each with its own name.
TEST_F(PoiCorrectorTest, LanguagePicksTheDictionary) {
  poi_test::PoiTestData data;
  data.cantonese_dictionary = "海\thoi2\n尚\tsoeng6\n世\tsai3\n界\tgaai3\n";
  std::unique_ptr<PoiCorrector> corrector = Corrector(
      "HAI SHANG SHI JIE\t海上世界\nHOI SOENG SAI GAAI\t海上世介\n", data);
  std::vector<std::string> syllables;
  corrector->G2p("海尚世界", "cantonese", &syllables);
  corrector->G2p("海尚", "mandarin", &syllables);
  // A language that is neither of the two is read with the Mandarin dictionary. The three calls
  // append to one vector, giving 4, 2 and 1 syllables.
  corrector->G2p("海", "english", &syllables);
  EXPECT_EQ(syllables, (std::vector<std::string>{"hoi", "soeng", "sai", "gaai",
                                                 "hai", "shang", "hai"}));
  std::string out;
  ASSERT_TRUE(corrector->CorrectPoiInternal(
      PoiCorrectorUnit("海尚世界", "cantonese"), &out));
  EXPECT_EQ(out, "海上世介");
  ASSERT_TRUE(corrector->CorrectPoiInternal(PoiCorrectorUnit("海尚世界"), &out));
  EXPECT_EQ(out, "海上世界");
}

// Cantonese does not fall back to Mandarin: without its dictionary there are no syllables, so
// nothing is corrected and no candidates are found. The missing dictionary is logged only when it
// belongs to the configured language, and the corrector is built all the same.
TEST_F(PoiCorrectorTest, LanguageWithoutDictionaryCorrectsNothing) {
  testing::internal::CaptureStderr();
  std::unique_ptr<PoiCorrector> corrector = Corrector();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("No pronunciation dictionary"), std::string::npos) << log;
  std::vector<std::string> syllables;
  corrector->G2p("海尚世界", "cantonese", &syllables);
  EXPECT_TRUE(syllables.empty());
  std::string out = "untouched";
  EXPECT_FALSE(corrector->CorrectPoiInternal(
      PoiCorrectorUnit("海尚世界", "cantonese"), &out));
  EXPECT_EQ(out, "untouched");
  CorrectedResult result;
  EXPECT_FALSE(corrector->CorrectQuery(
      PoiCorrectorQuery("去海尚世界", "cantonese"), &result));
  // "failed" and not "tag_failed": the Cantonese pattern 去(.+) did find a name, and only its
  // correction came to nothing.
  EXPECT_EQ(result.status(), "failed");
  std::vector<Result> candidates;
  // 海山世界 is a name in the model, so it is the missing pronunciation that leaves the lookup empty.
  EXPECT_FALSE(corrector->GetQueryCandidates(
      PoiCorrectorQuery("海山世界", "cantonese"), &candidates));

  poi_test::PoiTestData cantonese;
  cantonese.language = "cantonese";
  testing::internal::CaptureStderr();
  corrector = Corrector(kPoiCorrectorModel, cantonese);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("No pronunciation dictionary for the poi corrector's "
                     "language cantonese (g2p_cantonese_path is empty)"),
            std::string::npos)
      << log;
  EXPECT_EQ(corrector->language(), "cantonese");
}

// The model knows only 海山世界, so 深圳市海尚世界 finds no key as a whole; leaving out the prefix 深圳市 gives
// 海尚世界, which does, and the prefix stays in the answer. "failed" means a name was tagged but not
// corrected, "tag_failed" that no name was tagged; in both cases the corrected query is the text
// as it came.
TEST_F(PoiCorrectorTest, CorrectsTheTaggedNameSpanBySpan) {
  const struct {
    const char* text;
    bool corrected;
    const char* corrected_query;
    const char* status;
    const char* city;
  } cases[] = {
      {"导航到海尚世界", true, "导航到海山世界", "success", ""},
      // Correctable only without the prefix, without the suffix, without both.
      {"导航到深圳市海尚世界", true, "导航到深圳市海山世界", "success", "深圳"},
      {"去海尚世界大厦", true, "去海山世界大厦", "success", ""},
      {"去深圳市海尚世界大厦", true, "去深圳市海山世界大厦", "success",
       "深圳"},
      {"导航到湖湖湖湖", false, "导航到湖湖湖湖", "failed", ""},
      // Nothing between prefix and suffix: skipped, its city kept.
      {"导航到深圳市", false, "导航到深圳市", "failed", "深圳"},
      {"打开空调", false, "打开空调", "tag_failed", ""},
  };
  std::unique_ptr<PoiCorrector> corrector = Corrector();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CorrectedResult result;
    EXPECT_EQ(corrector->CorrectQuery(PoiCorrectorQuery(c.text), &result),
              c.corrected);
    EXPECT_EQ(result.corrected_query(), c.corrected_query);
    EXPECT_EQ(result.status(), c.status);
    EXPECT_EQ(result.city(), c.city);
  }
  // The text would be corrected as a POI query; the type alone turns it away, with the same status
  // as a text no pattern fits.
  CorrectedResult result;
  EXPECT_FALSE(corrector->CorrectQuery(
      PoiCorrectorQuery("去海尚世界", "mandarin", "music"), &result));
  EXPECT_EQ(result.corrected_query(), "去海尚世界");
  EXPECT_EQ(result.status(), "tag_failed");
}

// A tag result of `text` with one unit per (start, length, city).
TagResult PoiCorrectorTags(
    const std::string& text,
    const std::vector<std::tuple<int, int, std::string>>& spans) {
  TagResult tag;
  tag.set_raw_query(text);
  for (const auto& [start, length, city] : spans) {
    PoiUnit* unit = tag.add_pois();
    *unit = PoiCorrectorUnit(text.substr(start, length));
    *unit->mutable_query() = PoiCorrectorQuery(text);
    // Replaces the offsets set by PoiCorrectorUnit, which count from the start of the name, with
    // byte offsets into the whole text. `start` and `length` must fall on character boundaries.
    unit->set_start(start);
    unit->set_end(start + length);
    unit->clear_norm_poi();
    unit->set_city(city);
  }
  return tag;
}

// Both units are replaced in one text, each at the offsets it was tagged with. This holds because
// a correction has the byte length of what it replaces: bytes 3 to 15 change from 海尚世界 to 海山世界 and
// the second name still starts at 18.
TEST_F(PoiCorrectorTest, LaterUnitsKeepTheirOffsets) {
  std::unique_ptr<PoiCorrector> corrector = Corrector(
      "HAI SHAN SHI JIE\t海山世界\nLIAN HUA SHAN GONG YUAN\t莲花山公园\n");
  // 去 海尚世界 和 连花山公园: bytes 3 to 15 and 18 to 33.
  const std::string text = "去海尚世界和连花山公园";
  CorrectedResult result;
  ASSERT_TRUE(corrector->CorrectPoiInternal(
      PoiCorrectorTags(text, {{3, 12, "A"}, {18, 15, "B"}}), &result));
  EXPECT_EQ(result.corrected_query(), "去海山世界和莲花山公园");
  EXPECT_EQ(result.status(), "success");
  EXPECT_EQ(result.city(), "B");

  // The last unit visited names the city, even one skipped or not
  // corrected.
  TagResult tag = PoiCorrectorTags(text, {{3, 12, "A"}, {18, 15, "B"}});
  PoiUnit* skipped = tag.mutable_pois(1);
  // Prefix and suffix take 9 and 6 bytes, all 15 of the name, so nothing is left between them to
  // correct. The unit is skipped and the first one is still corrected.
  skipped->set_prefix("连花山");
  skipped->set_suffix("公园");
  ASSERT_TRUE(corrector->CorrectPoiInternal(tag, &result));
  EXPECT_EQ(result.corrected_query(), "去海山世界和连花山公园");
  EXPECT_EQ(result.city(), "B");

  tag.clear_pois();
  // `result` still holds the success of the call before, so this also shows that the text and
  // status are written anew when there are no units at all.
  EXPECT_FALSE(corrector->CorrectPoiInternal(tag, &result));
  EXPECT_EQ(result.corrected_query(), text);
  EXPECT_EQ(result.status(), "failed");
}

// Matching is by syllables and exact, so every cost is 0. 海上世界 has a key of its own and gets just
// the names under it. 海上世界公园 has none, so the keys that begin it are used, shorter key first: HAI
// SHANG, then HAI SHANG SHI JIE. In 湖海上 the known key is not at the start and does not count.
TEST_F(PoiCorrectorTest, CandidatesOfTheLongestMatchingHead) {
  std::unique_ptr<PoiCorrector> corrector = Corrector(
      "HAI SHANG\t海上\nHAI SHANG SHI JIE\t海上世界|海尚世界\n");
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      // The full key first: its own names, not the head's.
      {"海上世界", {"海上世界", "海尚世界"}},
      // A longer text: the names of every key that is a prefix of it.
      {"海上世界公园", {"海上", "海上世界", "海尚世界"}},
      {"海上世", {"海上"}},
      {"湖海上", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with one stale entry, which must be gone afterwards even when nothing is found:
    // unlike QueryG2p, this call clears its output.
    std::vector<Result> results(1);
    EXPECT_EQ(corrector->GetQueryCandidates(PoiCorrectorQuery(c.text),
                                            &results),
              !c.names.empty());
    std::vector<std::string> names;
    for (const Result& result : results) {
      names.push_back(result.entity().poi().name());
      EXPECT_EQ(result.entity().type(), "poi");
      EXPECT_EQ(result.cost(), 0.0f);
    }
    EXPECT_EQ(names, c.names);
  }
  std::vector<Result> results(1);
  EXPECT_FALSE(corrector->GetQueryCandidates(
      PoiCorrectorQuery("海上世界", "mandarin", "music"), &results));
  EXPECT_TRUE(results.empty());
}

// With no rules to apply, a unit that has a city and a correctable name is still not hit, and the
// output stays as it was.
TEST_F(PoiCorrectorTest, NoCorrectionRules) {
  std::unique_ptr<PoiCorrector> corrector = Corrector();
  corrector->LoadRuleBasedCorrector();
  PoiUnit unit = PoiCorrectorUnit("海尚世界");
  unit.set_city("深圳");
  std::string out = "untouched";
  EXPECT_FALSE(corrector->HitRuleBasedCorrector(unit, &out));
  EXPECT_EQ(out, "untouched");
}

TEST_F(PoiCorrectorTest, ReloadKeepsTheOldModelUnlessTheNewOneLoads) {
  std::unique_ptr<PoiCorrector> corrector = Corrector();
  // The returned flag can be ignored here, since an uncorrected query comes back as its own text
  // and would fail the comparison with the expected answer.
  auto corrected = [&] {
    CorrectedResult result;
    corrector->CorrectQuery(PoiCorrectorQuery("去海尚世界"), &result);
    return result.corrected_query();
  };
  ASSERT_EQ(corrected(), "去海山世界");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(corrector->ReloadModel(dir_ + "/missing.model"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Invalid model path : " + dir_ + "/missing.model"),
            std::string::npos)
      << log;
  EXPECT_EQ(corrected(), "去海山世界");

  // Half of a valid model file: the path exists but the contents cannot be loaded. ReloadModel
  // must report this by returning false, without throwing, and go on serving the old model.
  std::string bytes;
  ASSERT_TRUE(File::ReadFileToString(Model("HAI SHAN SHI JIE\t海尚世介\n"),
                                     &bytes));
  const std::string truncated = poi_test::WritePoiTestFile(
      dir_, "truncated.model", bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(corrector->ReloadModel(truncated));
  EXPECT_EQ(corrected(), "去海山世界");

  EXPECT_TRUE(corrector->ReloadModel(Model("HAI SHAN SHI JIE\t海尚世介\n")));
  EXPECT_EQ(corrected(), "去海尚世介");
}

// The configuration may come as an object, as a file path, or as a file named by the flag. All
// three must give a corrector that behaves the same.
TEST_F(PoiCorrectorTest, ConstructorsReadTheConfiguration) {
  const PoiCorrectorConfig config = Config(kPoiCorrectorModel);
  const std::string path = dir_ + "/config.txt";
  ASSERT_TRUE(WriteProtoToTextFile(path, config));
  // Must be set before the list below is built, as the constructor without a configuration or path
  // reads it.
  FLAGS_poi_corrector_config_path = path;
  const std::unique_ptr<PoiCorrector> correctors[] = {
      std::make_unique<PoiCorrector>(config, nullptr),
      std::make_unique<PoiCorrector>(path, nullptr),
      std::make_unique<PoiCorrector>(nullptr),
  };
  for (const auto& corrector : correctors) {
    CorrectedResult result;
    EXPECT_TRUE(corrector->CorrectQuery(PoiCorrectorQuery("去海尚世界"),
                                        &result));
    EXPECT_EQ(result.corrected_query(), "去海山世界");
    EXPECT_EQ(corrector->language(), "mandarin");
  }
}

TEST_F(PoiCorrectorTest, CorrectsThroughTheGivenSegmenter) {
  // 海尚 is one dictionary word read "hai shan": the segmenter's words decide.
  poi_test::PoiTestData data;
  data.mandarin_dictionary += "海尚\thai3 shan1\n";
  const PoiCorrectorConfig config = Config(kPoiCorrectorModel, data);
  // Passed to the corrector as a plain pointer and declared before it, so the segmenter is
  // destroyed after the corrector that uses it.
  FixedWordsSegmenterForG2p words({"海尚"});
  PoiCorrector with_words(config, &words);
  std::vector<std::string> syllables;
  with_words.G2p("海尚世界", "mandarin", &syllables);
  // Adds nothing, since no Cantonese dictionary is configured; the expected syllables are still
  // the four from the Mandarin call.
  with_words.G2p("海尚世界", "cantonese", &syllables);
  EXPECT_EQ(syllables, (std::vector<std::string>{"hai", "shan", "shi", "jie"}));
  PoiCorrector without(config, nullptr);
  syllables.clear();
  // Without a segmenter the whole run 海尚世界 is looked up. It is not a dictionary word, so each
  // character is read alone and 尚 is "shang", although 海尚 has an entry.
  without.G2p("海尚世界", "mandarin", &syllables);
  EXPECT_EQ(syllables,
            (std::vector<std::string>{"hai", "shang", "shi", "jie"}));
}

// EXPECT_DEATH runs its statement in a child process and matches the message on standard error as
// a regular expression, hence the escaped brackets. The configurations are written outside it, so
// their files exist before the child starts.
TEST_F(PoiCorrectorTest, BadConfigurationsEndTheProcess) {
  poi_test::PoiTestData data;
  data.language = "";
  const PoiCorrectorConfig empty = Config(kPoiCorrectorModel, data);
  data.language = "english";
  const PoiCorrectorConfig english = Config(kPoiCorrectorModel, data);
  EXPECT_DEATH(PoiCorrector corrector(empty, nullptr),
               "Please provide a language for poi corrector, should be "
               "\\[mandarin, cantonese\\]\\.");
  EXPECT_DEATH(PoiCorrector corrector(english, nullptr),
               "Invalid language for poi corrector : english, should be "
               "\\[mandarin, cantonese\\]\\.");
  const std::string missing = dir_ + "/missing-config.txt";
  EXPECT_DEATH(PoiCorrector corrector(missing, nullptr),
               "poi corrector config not exist, file path : " + missing);
  // A file that does not parse is reported and read as far as it parsed:
  // here without a POI model.
  const std::string broken =
      poi_test::WritePoiTestFile(dir_, "broken-config.txt", "poi_path: ");
  EXPECT_DEATH(PoiCorrector corrector(broken, nullptr),
               "Unable to parse content of proto file " + broken +
                   ".*Model file not exists, file path : \n");
  PoiCorrectorConfig no_model = Config(kPoiCorrectorModel);
  no_model.set_poi_path(dir_ + "/missing.model");
  EXPECT_DEATH(PoiCorrector corrector(no_model, nullptr),
               "Model file not exists, file path : " + dir_ + "/missing.model");
}

// A model file that exists but cannot be read as one raises an exception the caller can catch,
// whereas a missing file ends the process.
TEST_F(PoiCorrectorTest, DamagedModelRaisesTheToolkitError) {
  PoiCorrectorConfig config = Config(kPoiCorrectorModel);
  const std::string damaged =
      poi_test::WritePoiTestFile(dir_, "damaged.model", "not a model");
  config.set_poi_path(damaged);
  try {
    PoiCorrector corrector(config, nullptr);
    // Reached only if the constructor did not throw; without it the test would pass with nothing
    // checked.
    ADD_FAILURE() << "built over " << damaged;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Could not load the POI model " +
                                         damaged),
              std::string::npos)
        << e.what();
  }
}

// Four threads correct the same text while this one swaps two models 100 times. Each answer must
// come wholly from one model or the other. The model the corrector starts with gives the first
// answer too, so corrections made before the first reload also count as right.
TEST_F(PoiCorrectorTest, ReloadsWhileOthersCorrect) {
  const std::string models[] = {Model("HAI SHAN SHI JIE\t海山世界\n"),
                                Model("HAI SHAN SHI JIE\t海尚世介\n")};
  const std::string answers[] = {"去海山世界", "去海尚世介"};
  std::unique_ptr<PoiCorrector> corrector = Corrector();
  std::atomic<bool> reloading(true);
  std::atomic<int> wrong(0);
  std::atomic<int> seen[2] = {{0}, {0}};
  std::vector<std::thread> threads;
  // Every correction logs INFO lines; warnings (and the race detector's
  // reports) still reach standard error.
  const int saved_level = LogMessage::min_log_level;
  LogMessage::min_log_level = 1;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Runs until the reloads are over and at least 20 times in all, so a thread that starts late
      // still does some corrections.
      for (int i = 0; i < 20 || reloading; ++i) {
        CorrectedResult result;
        corrector->CorrectQuery(PoiCorrectorQuery("去海尚世界"), &result);
        if (result.corrected_query() == answers[0]) {
          ++seen[0];
        } else if (result.corrected_query() == answers[1]) {
          ++seen[1];
        } else {
          // Includes the uncorrected text, which would mean a query had met a moment without a
          // model. Failures are counted here and checked once the threads have ended.
          ++wrong;
        }
      }
    });
  }
  int loaded = 0;
  // ReloadModel returns a bool, so the sum is the number of reloads that worked. The index
  // alternates the two models, so each reload after the first changes the answer.
  for (int i = 0; i < 100; ++i) loaded += corrector->ReloadModel(models[i % 2]);
  // Must come before the joins: the workers loop while this is true and would never end. They also
  // use the locals by reference, so they have to be joined before the test returns.
  reloading = false;
  for (std::thread& thread : threads) thread.join();
  LogMessage::min_log_level = saved_level;
  EXPECT_EQ(loaded, 100);
  EXPECT_EQ(wrong, 0);
  // Only the sum is checked, as the scheduler does not guarantee that the threads see both models.
  EXPECT_GT(seen[0] + seen[1], 0);
}
}  // namespace
}  // namespace zelvar
