/*
 * Checks one class-wide store through its setters, getters and lookups: context words loaded from
 * a JSON document, trigger keywords, word ids by domain and further lists. Nothing here resets the
 * store between tests, so each test first sets the content it then checks, and what it leaves
 * behind is still there for the next. Small helpers parse a document, load it while stderr is
 * captured, and read the words of one key. The last test runs one writer against four readers.
 */
#include "server/config_center_container.h"

#include <json/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvar {
namespace {

typedef std::set<std::string> Words;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value,
                            &errors))
      << errors;
  return value;
}

// Sets the context words from a JSON text and returns what was logged.
std::string SetContextWords(const std::string& text) {
  const Json::Value document = Parse(text);
  testing::internal::CaptureStderr();
  ConfigCenterContainer::GetInstance()->SetContextWords(document);
  return testing::internal::GetCapturedStderr();
}

// Starts from an empty set, because GetContextWords adds to the set it is given: the result holds
// the store's words and no others.
Words ContextWords(const std::string& app_key) {
  Words words;
  ConfigCenterContainer::GetInstance()->GetContextWords(app_key, &words);
  return words;
}

const char kDocument[] = R"({
  "common": {"context": {"words": ["alpha", "beta", "alpha"]}},
  "app1": {"context": {"words": ["gamma", "alpha"]}},
  "app2": {"context": {"tags": ["x"]}},
  "app3": {"name": "no context"}
})";

// A key's answer is the union of the "common" words and its own: "app1" gives {alpha, beta} plus
// {gamma, alpha}, three distinct words. A key without words, an unknown key and the empty one
// still get the common words; "APP1" shows that case matters.
TEST(ConfigCenterContainerTest, ContextWordsOfCommonAndTheKey) {
  SetContextWords(kDocument);
  const struct {
    const char* app_key;
    Words words;
  } cases[] = {
      {"", {"alpha", "beta"}},
      {"app1", {"alpha", "beta", "gamma"}},
      {"app2", {"alpha", "beta"}},  // "context" without "words"
      {"app3", {"alpha", "beta"}},  // no "context"
      {"unknown", {"alpha", "beta"}},
      {"APP1", {"alpha", "beta"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContextWords(c.app_key), c.words) << c.app_key;
  }
}

TEST(ConfigCenterContainerTest, ContextWordsAreAddedWithoutClearing) {
  SetContextWords(kDocument);
  // "alpha" is in both sets and "zeta" only in the caller's: two words plus the three found for
  // app1 make four, and "zeta" would be lost if the lookup assigned its result.
  Words words = {"zeta", "alpha"};
  ConfigCenterContainer::GetInstance()->GetContextWords("app1", &words);
  EXPECT_EQ(words, (Words{"alpha", "beta", "gamma", "zeta"}));
}

// kDocument lists "common" first, so log lines in document order would fail. The counts are of
// distinct words: "common" lists three and reports 2.
TEST(ConfigCenterContainerTest, LoadingLogsEachKeyInByteOrder) {
  const std::string log = SetContextWords(kDocument);
  size_t previous = 0;
  for (const char* line : {"Loaded 2 context words for appkey: app1\n",
                           "Loaded 0 context words for appkey: app2\n",
                           "Loaded 0 context words for appkey: app3\n",
                           "Loaded 2 context words for appkey: common\n"}) {
    const size_t at = log.find(line);
    // Must be fatal: npos is the largest size_t, so a missing line would pass the order check
    // below.
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    EXPECT_GE(at, previous) << line << "\n" << log;
    previous = at;
  }
}

TEST(ConfigCenterContainerTest, ASecondDocumentReplacesTheFirst) {
  SetContextWords(kDocument);
  SetContextWords(R"({"app9": {"context": {"words": ["omega"]}}})");
  EXPECT_EQ(ContextWords("app9"), Words{"omega"});
  // No "common" entry any more, and app1 is gone.
  EXPECT_EQ(ContextWords("app1"), Words());
  EXPECT_EQ(ContextWords(""), Words());
}

TEST(ConfigCenterContainerTest, DocumentsOfAnotherShapeSetNoWords) {
  const struct {
    const char* document;
    const char* warning;  // empty: none expected
  } cases[] = {
      {R"(["common", "app1"])", "Context words document is not an object"},
      {"null", "Context words document is not an object"},
      {R"("text")", "Context words document is not an object"},
      {R"({"common": "alpha"})", ""},
      {R"({"common": {"context": ["alpha"]}})", ""},
      {R"({"common": {"context": {"words": "alpha"}}})", ""},
      {R"({"common": {"context": {"words": {"w": "alpha"}}}})", ""},
  };
  for (const auto& c : cases) {
    // Loads words first, so that the empty answers below prove that the next document removed
    // them, even when it drew a warning.
    SetContextWords(kDocument);
    const std::string log = SetContextWords(c.document);
    EXPECT_EQ(ContextWords("app1"), Words()) << c.document;
    EXPECT_EQ(ContextWords(""), Words()) << c.document;
    if (*c.warning != '\0') {
      EXPECT_EQ(log[0], 'W') << log;
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("Loaded 0 context words for appkey: common"),
                std::string::npos)
          << c.document << "\n" << log;
    }
  }
}

// Eight entries go in. The object and the array are skipped with a warning each; the numbers, the
// boolean and null become "7", "2.5", "true" and "". Together with "alpha" and "beta" that leaves
// the 6 words that the log reports.
TEST(ConfigCenterContainerTest, WordsThatAreNotStringsConvertOrAreSkipped) {
  const std::string log = SetContextWords(R"({"app1": {"context": {"words":
      ["alpha", 7, 2.5, true, null, {"w": "x"}, ["y"], "beta"]}}})");
  EXPECT_EQ(ContextWords("app1"),
            (Words{"", "2.5", "7", "alpha", "beta", "true"}));
  size_t warnings = 0;
  for (size_t at = log.find("not a string for appkey: app1\n");
       at != std::string::npos;
       at = log.find("not a string for appkey: app1\n", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_NE(log.find("Loaded 6 context words for appkey: app1"),
            std::string::npos)
      << log;
}

TEST(ConfigCenterContainerTest, FalseTriggerKeywordsAreAnExactSet) {
  ConfigCenterContainer* container = ConfigCenterContainer::GetInstance();
  container->SetFalseTrigKeywords({"hey zelda", "stop", "hey zelda"});
  EXPECT_EQ(container->GetFalseTrigKeywords(), (Words{"hey zelda", "stop"}));
  EXPECT_TRUE(container->InKeywordsSet("stop"));
  // Other case, a prefix, a trailing blank, one word of a phrase and the empty string: none may
  // match.
  for (const char* word : {"Stop", "sto", "stop ", "hey", ""}) {
    EXPECT_FALSE(container->InKeywordsSet(word)) << word;
  }
  container->SetFalseTrigKeywords({"go"});
  EXPECT_FALSE(container->InKeywordsSet("stop"));
  EXPECT_EQ(container->GetFalseTrigKeywords(), Words{"go"});
}

TEST(ConfigCenterContainerTest, KeywordsByDomainAreReplacedAndCopied) {
  ConfigCenterContainer* container = ConfigCenterContainer::GetInstance();
  // 65535 is the largest uint16_t. The ids come back in the order given, not sorted.
  container->SetKeywords({{"music", {3, 1, 65535}}, {"map", {7}}});
  EXPECT_EQ(container->GetKeywordsByDomain("music"),
            (std::vector<uint16_t>{3, 1, 65535}));
  EXPECT_TRUE(container->GetKeywordsByDomain("weather").empty());
  EXPECT_TRUE(container->GetKeywordsByDomain("").empty());
  std::vector<uint16_t> copy = container->GetKeywordsByDomain("map");
  copy.push_back(8);
  EXPECT_EQ(container->GetKeywordsByDomain("map"), std::vector<uint16_t>{7});
  container->SetKeywords({{"weather", {2}}});
  EXPECT_TRUE(container->GetKeywordsByDomain("music").empty());
  EXPECT_EQ(container->GetKeywordsByDomain("weather"),
            std::vector<uint16_t>{2});
}

TEST(ConfigCenterContainerTest, OtherListsAreReplacedAndReturnedAsCopies) {
  ConfigCenterContainer* container = ConfigCenterContainer::GetInstance();
  const ConfigCenterContainer::FalseTrigConfig config = {
      {{"threshold", 0.5f}, {"window", 3.0f}}, {{"threshold", 0.25f}}};
  container->SetFalseTrigConfig(config);
  ConfigCenterContainer::FalseTrigConfig copy = container->GetFalseTrigConfig();
  EXPECT_EQ(copy, config);
  copy[0]["threshold"] = 9.0f;
  EXPECT_EQ(container->GetFalseTrigConfig(), config);

  container->SetContextFilterData({"b", "a", "b"});
  Words filters = container->GetContextFilterData();
  EXPECT_EQ(filters, (Words{"a", "b"}));
  filters.insert("c");
  EXPECT_EQ(container->GetContextFilterData(), (Words{"a", "b"}));

  container->SetNoiseModelBypassWords({"嗯", "啊"});
  EXPECT_TRUE(container->InBypassSet("嗯"));
  // Both characters are stored words, yet their concatenation is not: the lookup takes the text as
  // a whole.
  EXPECT_FALSE(container->InBypassSet("嗯啊"));
  container->SetNoiseModelBypassWords({});
  EXPECT_FALSE(container->InBypassSet("嗯"));
}

TEST(ConfigCenterContainerTest, EveryObjectSharesTheClassWideStore) {
  ConfigCenterContainer* instance = ConfigCenterContainer::GetInstance();
  EXPECT_EQ(instance, ConfigCenterContainer::GetInstance());
  ConfigCenterContainer other;
  // Written through a separate object and read through the instance, which works only if the data
  // belongs to the class.
  other.SetFalseTrigKeywords({"shared"});
  EXPECT_TRUE(instance->InKeywordsSet("shared"));
}

// One writer swaps every member between two contents while readers check
// that each lookup sees one of the two whole.
TEST(ConfigCenterContainerTest, ReadersSeeOldOrNewContentWhileAWriterRuns) {
  ConfigCenterContainer* container = ConfigCenterContainer::GetInstance();
  const Json::Value documents[2] = {
      Parse(R"({"common": {"context": {"words": ["a1", "a2"]}}})"),
      Parse(R"({"common": {"context": {"words": ["b1", "b2", "b3"]}}})")};
  // The two contents share no word and differ in size, so a half-updated mix such as {a1, b2}
  // equals neither.
  const Words words[2] = {{"a1", "a2"}, {"b1", "b2", "b3"}};
  const std::vector<std::string> lists[2] = {{"a1", "a2"},
                                             {"b1", "b2", "b3"}};
  const Words sets[2] = {{"a1", "a2"}, {"b1", "b2", "b3"}};
  const ConfigCenterContainer::KeywordsMap keywords[2] = {
      {{"d", {1, 2}}}, {{"d", {3, 4, 5}}}};
  const ConfigCenterContainer::FalseTrigConfig configs[2] = {
      {{{"t", 1.0f}}}, {{{"t", 2.0f}}, {{"u", 3.0f}}}};
  // The setters run one after another, so a reader may see new words beside old keywords; each
  // member is therefore compared on its own. googletest allows one stderr capture at a time, so
  // only one thread may run this.
  auto set_all = [&](int v) {
    testing::internal::CaptureStderr();
    container->SetContextWords(documents[v]);
    testing::internal::GetCapturedStderr();
    container->SetKeywords(keywords[v]);
    container->SetFalseTrigConfig(configs[v]);
    container->SetFalseTrigKeywords(lists[v]);
    container->SetContextFilterData(lists[v]);
    container->SetNoiseModelBypassWords(lists[v]);
  };
  // Readers accept just these two contents, so the store must hold one of them before they start,
  // not what an earlier test left.
  set_all(0);

  std::atomic<bool> done(false);
  std::atomic<int> mismatches(0);
  auto read = [&]() {
    int rounds = 0;
    // The second condition gives each reader at least one round, even if the writer is done before
    // it starts.
    while (!done.load() || rounds == 0) {
      ++rounds;
      // A fresh set each round: the lookup adds without clearing, and the words of both contents
      // together would match neither.
      Words context;
      container->GetContextWords("", &context);
      const std::vector<uint16_t> ids = container->GetKeywordsByDomain("d");
      const auto config = container->GetFalseTrigConfig();
      const Words keywords_now = container->GetFalseTrigKeywords();
      const Words filters = container->GetContextFilterData();
      // Either answer is right; the calls take the lock like the others.
      container->InKeywordsSet("a1");
      container->InBypassSet("b2");
      const bool consistent =
          (context == words[0] || context == words[1]) &&
          (ids == keywords[0].at("d") || ids == keywords[1].at("d")) &&
          (config == configs[0] || config == configs[1]) &&
          (keywords_now == sets[0] || keywords_now == sets[1]) &&
          (filters == sets[0] || filters == sets[1]);
      if (!consistent) ++mismatches;
      // The lock prefers readers: give the writer its turns.
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(read);
  std::thread writer([&]() {
    for (int i = 0; i < 1000; ++i) set_all(i % 2);
    done = true;
  });
  writer.join();
  // All threads must be joined before the locals they capture by reference go away; destroying a
  // joinable std::thread would also terminate the program.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zelvar
