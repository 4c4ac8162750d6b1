#include "pron/pron_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "grammar/grammar_util.h"
#include "pron/dict_pron_generator.h"
#include "pron/g2p_model_for_test.h"
#include "pron/proto/pron_cache.pb.h"
#include "util/encode/scrambler.h"

DECLARE_int32(max_prons_per_word);
DECLARE_bool(enable_pron_cache);

namespace zelvar {
namespace {

using g2p_test::Logged;

typedef PronCache::Phones Phones;
typedef PronCache::Prons Prons;

// The dictionary side of the tests: answers from a table, pronunciations in
// byte order.
const PronunciationDict& TestDict() {
  static const PronunciationDict dict = {
      {"HELLO", {"HH AH L OW"}},
      {"CAT", {"K AE T"}},
      {"DOG", {"D AO G"}},
      {"<TAG>", {"T AE G"}},
      {"'S", {"Z"}},
      {"0", {"l ing2"}},
      {"1", {"y i1", "y ao1"}},
      {"2", {"er4"}},
      {"4", {"s i4"}},
      {"张", {"zh ang1"}},
      {"三", {"s an1"}},
  };
  return dict;
}

std::shared_ptr<PronGenerator> DictGenerator(const PronunciationDict& dict) {
  return std::make_shared<DictPronGenerator>(
      std::make_shared<PronunciationDict>(dict), false);
}

// The grapheme-to-phoneme side: knows one word, in the case it is written.
std::shared_ptr<PronGenerator> G2pGenerator() {
  return DictGenerator({{"Zork", {"Z AO R K"}}});
}

std::unique_ptr<PronCache> MakeCache(const PronunciationDict& dict = TestDict()) {
  return std::make_unique<PronCache>(G2pGenerator(), DictGenerator(dict));
}

// The number of WARNING lines (a line's first byte is its severity's).
int Warnings(const std::string& log) {
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line[0] == 'W';
  return count;
}

bool Contains(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/pron_cache_" + name;
}

// Prons of `n` entries, each one phone "p<i>".
Prons Numbered(int n, const std::string& prefix) {
  Prons prons;
  for (int i = 0; i < n; ++i) prons.push_back({prefix + std::to_string(i)});
  return prons;
}

TEST(PronCacheTest, WordsArePronouncedRunByRun) {
  struct Case {
    const char* word;
    Prons prons;
    const char* first_warning;  // "" for none
    bool cached;                // the word has an entry afterwards
    bool warns_again;           // a second lookup warns again
  };
  const Case cases[] = {
      // Known upper case, asked lower case.
      {"hello", {{"HH", "AH", "L", "OW"}}, "", true, false},
      // The stem's pronunciation with the possessive token's.
      {"cat's", {{"K", "AE", "T", "Z"}}, "", true, false},
      // Two bytes: the token itself, no possessive of an empty stem.
      {"'s", {{"Z"}}, "", true, false},
      {"2024", {{"er4", "l", "ing2", "er4", "s", "i4"}}, "", true, false},
      // Both ones of a string are read alike.
      {"110",
       {{"y", "ao1", "y", "ao1", "l", "ing2"}, {"y", "i1", "y", "i1", "l", "ing2"}},
       "",
       true,
       false},
      // A letter run, then a digit run.
      {"cat204", {{"K", "AE", "T", "er4", "l", "ing2", "s", "i4"}}, "", true, false},
      {"<tag>", {{"T", "AE", "G"}}, "", true, false},
      // The grapheme-to-phoneme model, asked in the word's own case.
      {"Zork", {{"Z", "AO", "R", "K"}}, "", true, false},
      // An unknown character contributes nothing.
      {"张\xE3\x90\x80三", {{"zh", "ang1", "s", "an1"}},
       "\xE3\x90\x80 with hex E39080 is not found in the pron cache", true, false},
      // Nothing pronounces it: not cached, recognised again next time.
      {"\xE3\x90\x80\xE3\x90\x80", {}, "unrecognized word: \xE3\x90\x80\xE3\x90\x80",
       false, true},
      // Nobody pronounces the letters: cached empty, silent afterwards.
      {"qwxz", {}, "unrecognized word: qwxz", true, false},
      {"", {}, "unrecognized word: ", false, true},
  };
  for (const Case& c : cases) {
    auto cache = MakeCache();
    Prons prons = {{"stale"}};
    const std::string first = Logged([&] { cache->GetPron(c.word, &prons); });
    EXPECT_EQ(prons, c.prons) << c.word;
    if (*c.first_warning == '\0') {
      EXPECT_EQ(Warnings(first), 0) << c.word << "\n" << first;
    } else {
      EXPECT_TRUE(Contains(first, c.first_warning)) << c.word << "\n" << first;
    }
    EXPECT_EQ(cache->HasPronCache(c.word), c.cached) << c.word;
    const std::string second = Logged([&] { cache->GetPron(c.word, &prons); });
    EXPECT_EQ(prons, c.prons) << c.word;
    EXPECT_EQ(Warnings(second) > 0, c.warns_again) << c.word << "\n" << second;
  }
}

TEST(PronCacheTest, LowerCaseWordIsCachedUnderItsOwnFormOnly) {
  auto cache = MakeCache();
  Prons prons;
  cache->GetPron("hello", &prons);
  EXPECT_TRUE(cache->HasPronCache("hello"));
  EXPECT_FALSE(cache->HasPronCache("HELLO"));
  EXPECT_TRUE(cache->HasDictPron("HELLO"));
  EXPECT_FALSE(cache->HasDictPron("hello"));
}

TEST(PronCacheTest, PossessiveEndingFollowsTheLastPhoneWithSeveralTokens) {
  PronunciationDict dict = TestDict();
  dict["'S"] = {"S", "Z", "IH Z"};
  dict["BOSS"] = {"B AO S"};
  auto cache = MakeCache(dict);
  const std::string path = TempPath("possessive.txt");
  // Runs of TABs count as one, comma lists drop empty pieces, a later line
  // overrides an earlier one, a line without two fields is an error.
  ASSERT_TRUE(File::WriteStringToFile(
      "T,,K\t\tZ\nS\tIH,,Z\nK\tS\nbad line\n\nT\tS\n", path, false));
  const std::string log = Logged([&] { cache->LoadPossessiveType(path); });
  EXPECT_TRUE(Contains(log, "Not kv pair, kv size : 1")) << log;
  struct Case {
    const char* word;
    Prons prons;
  };
  const Case cases[] = {
      {"cat's", {{"K", "AE", "T", "S"}}},
      {"boss's", {{"B", "AO", "S", "IH", "Z"}}},
      {"dog's", {{"D", "AO", "G"}}},  // G has no ending
  };
  for (const Case& c : cases) {
    Prons prons;
    cache->GetPron(c.word, &prons);
    EXPECT_EQ(prons, c.prons) << c.word;
  }
  EXPECT_TRUE(cache->HasPronCache("'S"));
}

// A word ending in "'s" is its stem followed by the possessive ending, down
// to a stem of one letter; "'s" alone is the token itself.
TEST(PronCacheTest, PossessivesOfStemsOfEveryLength) {
  PronunciationDict dict = TestDict();
  dict["A"] = {"EY"};
  dict["I"] = {"AY"};
  dict["IT"] = {"IH T"};
  struct Case {
    const char* word;
    Prons prons;
  };
  const Case cases[] = {
      {"a's", {{"EY", "Z"}}},
      {"A's", {{"EY", "Z"}}},
      {"I'S", {{"AY", "Z"}}},
      {"it's", {{"IH", "T", "Z"}}},
      {"cat's", {{"K", "AE", "T", "Z"}}},
      {"CAT'S", {{"K", "AE", "T", "Z"}}},
      {"hello's", {{"HH", "AH", "L", "OW", "Z"}}},
      {"'s", {{"Z"}}},
  };
  for (const Case& c : cases) {
    auto cache = MakeCache(dict);
    Prons prons;
    const std::string log = Logged([&] { cache->GetPron(c.word, &prons); });
    EXPECT_EQ(prons, c.prons) << c.word;
    EXPECT_EQ(Warnings(log), 0) << c.word << "\n" << log;
  }
}

TEST(PronCacheTest, ComposeMultiPronCombinesLeftMajorWithinTheCap) {
  struct Case {
    int left, right;
    size_t size;
    bool warns;
  };
  const Case cases[] = {
      {10001, 10, 1000, true},  // the left side over the cap
      {10000, 10, 1000, true},  // the product over the cap
      {100, 50, 5000, false},
      {100, 100, 10000, false},  // exactly at the cap
  };
  for (const Case& c : cases) {
    const Prons left = Numbered(c.left, "l");
    const Prons right = Numbered(c.right, "r");
    Prons out = {{"stale"}};
    const std::string log =
        Logged([&] { PronCache::ComposeMultiPron(left, right, &out); });
    ASSERT_EQ(out.size(), c.size) << c.left << " x " << c.right;
    EXPECT_EQ(Contains(log, "Too many prons! This may exceed memory!"), c.warns)
        << c.left << " x " << c.right;
    const size_t k = c.warns ? 4 : c.right;
    EXPECT_EQ(out.front(), (Phones{"l0", "r0"}));
    EXPECT_EQ(out[1], (Phones{"l0", "r1"}));
    EXPECT_EQ(out[k], (Phones{"l1", "r0"}));
    EXPECT_EQ(out.back(), (Phones{"l" + std::to_string(c.size / k - 1),
                                  "r" + std::to_string(k - 1)}));
  }
}

TEST(PronCacheTest, ComposeMultiPronWithAnEmptySideCopiesTheOther) {
  const Prons some = {{"a", "b"}, {"c"}};
  Prons out = {{"stale"}};
  PronCache::ComposeMultiPron({}, some, &out);
  EXPECT_EQ(out, some);
  PronCache::ComposeMultiPron(some, {}, &out);
  EXPECT_EQ(out, some);
  PronCache::ComposeMultiPron({}, {}, &out);
  EXPECT_TRUE(out.empty());
  PronCache::ComposeMultiPron({{"a"}, {"b"}}, {{"x"}, {"y", "z"}}, &out);
  EXPECT_EQ(out, (Prons{{"a", "x"}, {"a", "y", "z"}, {"b", "x"}, {"b", "y", "z"}}));
}

// Runs of digits multiply the readings of a word: a name such as this one
// would ask for 8,192 x 16,384 lists in one step without the product cap.
TEST(PronCacheTest, LongDigitRunsStayWithinTheCap) {
  PronunciationDict dict = {{"2", {"er4", "liang3"}}, {"A", {"EY"}}};
  auto cache = MakeCache(dict);
  Prons prons;
  const std::string log = Logged(
      [&] { cache->GetPron("2222222222222a22222222222222", &prons); });
  EXPECT_EQ(prons.size(), 1000u);
  EXPECT_TRUE(Contains(log, "Too many prons! This may exceed memory!"));
  // 13 digits, the letter, 14 digits.
  EXPECT_EQ(prons.front().size(), 28u);
  EXPECT_EQ(prons.front()[13], "EY");
}

TEST(PronCacheTest, DigitWithoutPronunciationIsLeftOut) {
  struct Case {
    const char* missing;
    Prons prons;
  };
  const Case cases[] = {
      // Without "1" there is no reading loop: the ones are left out.
      {"1", {{"q", "i1"}}},
      {"7", {{"y", "ao1", "y", "ao1"}, {"y", "i1", "y", "i1"}}},
  };
  for (const Case& c : cases) {
    PronunciationDict dict = {{"1", {"y i1", "y ao1"}}, {"7", {"q i1"}}};
    dict.erase(c.missing);
    auto cache = MakeCache(dict);
    Prons prons;
    const std::string log = Logged([&] { cache->GetPron("171", &prons); });
    EXPECT_EQ(prons, c.prons) << c.missing;
    EXPECT_EQ(Warnings(log), 1) << log;
    EXPECT_TRUE(Contains(log, std::string("digit ") + c.missing)) << log;
    EXPECT_TRUE(Contains(log, "171")) << log;
  }
}

TEST(PronCacheTest, UpdateFromIdsAddsOnePhonePerIdAndKeepsEntries) {
  auto cache = MakeCache();
  cache->UpdatePronCache("iphone", {12, 7});
  Prons prons;
  cache->GetPron("iphone", &prons);
  EXPECT_EQ(prons, (Prons{{"12"}, {"7"}}));
  cache->UpdatePronCache(std::vector<std::string>{"hello"});
  cache->UpdatePronCache("hello", {3});
  cache->UpdatePronCache("iphone", {5});
  cache->GetPron("hello", &prons);
  EXPECT_EQ(prons, (Prons{{"HH", "AH", "L", "OW"}}));
  cache->GetPron("iphone", &prons);
  EXPECT_EQ(prons, (Prons{{"12"}, {"7"}}));
}

TEST(PronCacheTest, ListLookupGivesFirstPronunciationOfKnownWords) {
  auto cache = MakeCache();
  Prons prons = {{"stale"}};
  const std::string log = Logged([&] {
    cache->GetPron(std::vector<std::string>{"1", "\xE3\x90\x80", "qwxz", "张"},
                   &prons);
  });
  // qwxz has an empty entry: it adds nothing and does not warn.
  EXPECT_EQ(prons, (Prons{{"y", "ao1"}, {"zh", "ang1"}}));
  EXPECT_TRUE(Contains(log, "Cannot find pronunciation for word \xE3\x90\x80")) << log;
  EXPECT_FALSE(Contains(log, "Cannot find pronunciation for word qwxz")) << log;
}

TEST(PronCacheTest, WriteThenReadKeepsNonEmptyEntriesInByteOrder) {
  auto cache = MakeCache();
  Prons prons;
  cache->GetPron(std::vector<std::string>{"110", "qwxz", "cat"}, &prons);
  cache->UpdatePronCache("b", {7, 12});
  const std::string path = TempPath("written.cache");
  cache->Write(path);
  std::string scrambled;
  ASSERT_TRUE(File::ReadFileToString(path, &scrambled));
  EXPECT_EQ(Decrypt(scrambled),
            "0\tl ing2\n"
            "1\ty ao1\n"
            "1\ty i1\n"
            "110\ty ao1 y ao1 l ing2\n"
            "110\ty i1 y i1 l ing2\n"
            "b\t12\n"
            "b\t7\n"
            "cat\tK AE T\n");
  auto read = MakeCache();
  read->Read(path);
  EXPECT_FALSE(read->HasPronCache("qwxz"));
  read->GetPron("b", &prons);
  EXPECT_EQ(prons, (Prons{{"12"}, {"7"}}));
  read->GetPron("110", &prons);
  EXPECT_EQ(prons, (Prons{{"y", "ao1", "y", "ao1", "l", "ing2"},
                          {"y", "i1", "y", "i1", "l", "ing2"}}));
}

TEST(PronCacheTest, DisabledCacheIsEmptiedAfterEachLookup) {
  const std::string path = TempPath("disabled.cache");
  {
    auto writer = MakeCache();
    writer->UpdatePronCache("filed", {1});
    writer->Write(path);
  }
  const bool saved = FLAGS_enable_pron_cache;
  FLAGS_enable_pron_cache = false;
  auto cache = MakeCache();
  cache->Read(path);
  Prons prons;
  cache->GetPron("hello", &prons);
  EXPECT_EQ(prons, (Prons{{"HH", "AH", "L", "OW"}}));
  EXPECT_FALSE(cache->HasPronCache("hello"));
  EXPECT_FALSE(cache->HasPronCache("filed"));
  EXPECT_FALSE(cache->HasPronCache("HELLO"));
  cache->UpdatePronCache("kept", {2});
  cache->GetPron(std::vector<std::string>{"cat"}, &prons);
  EXPECT_EQ(prons, (Prons{{"K", "AE", "T"}}));
  EXPECT_FALSE(cache->HasPronCache("kept"));
  FLAGS_enable_pron_cache = saved;
}

class PronCacheFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    params_.set_dict_file(TempPath("dict.txt"));
    params_.set_g2p_fst(TempPath("g2p.fst"));
    params_.set_possessive_type_file(TempPath("possessive.txt"));
    params_.set_pronunciation_rpath(TempPath("files.cache"));
    PronunciationDict dict = TestDict();
    dict["'S"] = {"S", "Z"};
    GrammarUtil::SaveDict(params_.dict_file(), dict, true);
    ASSERT_TRUE(g2p_test::WriteG2pModel(g2p_test::MakeG2pModel(g2p_test::TinyRules()),
                                        params_.g2p_fst()));
    ASSERT_TRUE(File::WriteStringToFile("T,K\t\tS\nT\t\t\tIH,,Z\n",
                                        params_.possessive_type_file(), false));
    GrammarUtil::SaveDict(params_.pronunciation_rpath(), {{"zelvar", {"Z EH L"}}},
                          true);
  }

  PronCacheParams params_;
};

TEST_F(PronCacheFilesTest, LoadsEveryFile) {
  PronCache cache(params_);
  struct Case {
    const char* word;
    Prons prons;
  };
  const Case cases[] = {
      {"ab", {{"AE"}}},                   // only the G2P model knows it
      {"zelvar", {{"Z", "EH", "L"}}},     // only the cache file holds it
      {"cat's", {{"K", "AE", "T", "IH", "Z"}}},  // the later line holds
      {"hello", {{"HH", "AH", "L", "OW"}}},
  };
  for (const Case& c : cases) {
    Prons prons;
    cache.GetPron(c.word, &prons);
    EXPECT_EQ(prons, c.prons) << c.word;
  }
}

TEST_F(PronCacheFilesTest, MissingOptionalFilesLoadNothing) {
  params_.set_g2p_fst(TempPath("no_g2p.fst"));
  params_.set_possessive_type_file(TempPath("no_possessive.txt"));
  params_.set_pronunciation_rpath(TempPath("no.cache"));
  std::unique_ptr<PronCache> cache;
  const std::string log = Logged([&] { cache = std::make_unique<PronCache>(params_); });
  EXPECT_TRUE(Contains(log, "no.cache")) << log;
  EXPECT_FALSE(Contains(log, "no_possessive")) << log;
  Prons prons;
  cache->GetPron("ab", &prons);
  EXPECT_TRUE(prons.empty());
  cache->GetPron("zelvar", &prons);
  EXPECT_TRUE(prons.empty());
  // No table: the possessive token's readings leave the stem as it is.
  cache->GetPron("cat's", &prons);
  EXPECT_EQ(prons, (Prons{{"K", "AE", "T"}}));
}

TEST_F(PronCacheFilesTest, MissingDictionaryEndsTheProcess) {
  params_.set_dict_file(TempPath("no_dict.txt"));
  EXPECT_DEATH(PronCache cache(params_),
               "no_dict.txt not exists! A dict must exist to find prons");
}

TEST(PronCacheDeathTest, NullOutputsEndTheProcess) {
  auto cache = MakeCache();
  EXPECT_DEATH(cache->GetPron("cat", static_cast<Prons*>(nullptr)),
               "'prons' must not be NULL");
  EXPECT_DEATH(cache->GetPron(std::vector<std::string>{"cat"}, nullptr),
               "'prons' must not be NULL");
  EXPECT_DEATH(PronCache::ComposeMultiPron({}, {}, nullptr),
               "'new_prons' must not be NULL");
}

TEST(PronCacheDeathTest, ReadIntoAFilledCacheEndsTheProcess) {
  auto cache = MakeCache();
  cache->UpdatePronCache("x", {1});
  EXPECT_DEATH(cache->Read(TempPath("any.cache")), "cache is not empty");
}

}  // namespace
}  // namespace zelvar
