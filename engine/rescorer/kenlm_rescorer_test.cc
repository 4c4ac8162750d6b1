/*
 * Checks KenLMRescorer against a small 4-gram text model whose costs can be worked out by hand. A
 * case describes its models as a list of Model; Config turns the list into text-format
 * configuration, Init creates and initialises a rescorer from it, and MainCost or GetLogProb runs
 * the query. The first tests cover which models get enabled, the key, copies, syncing and logs;
 * the later ones cover context handling and what the state cache holds. The fixture is set up anew
 * for each test, but the log level is global, so a test that raises it has to restore it.
 */
#include "engine/rescorer/kenlm_rescorer.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/openfst.h"
#include "lm/arpa_for_test.h"
#include "lm/model.h"
#include "util/mru_cache.h"

extern int32_t FLAGS_v;

namespace zelvar {
namespace {

// A 4-gram model with binary-fraction values, so that every cost below is
// worked out by hand from this text.
const char kFourGramArpa[] =
    "\\data\\\n"
    "ngram 1=6\nngram 2=5\nngram 3=4\nngram 4=2\n\n"
    "\\1-grams:\n"
    "-99\t<s>\t-0.5\n"
    "-1\t</s>\n"
    "-1\ta\t-0.25\n"
    "-2\tb\t-0.5\n"
    "-2\tc\t-0.125\n"
    "-3\td\t-0.75\n\n"
    "\\2-grams:\n"
    "-0.5\t<s> a\t-0.25\n"
    "-0.25\ta b\t-0.5\n"
    "-0.75\tb c\t-1\n"
    "-0.5\tc </s>\n"
    "-1.5\tc d\t-0.25\n\n"
    "\\3-grams:\n"
    "-0.125\t<s> a b\t-0.0625\n"
    "-0.375\ta b c\t-0.5\n"
    "-0.875\tb c d\n"
    "-0.4375\tb c </s>\n\n"
    "\\4-grams:\n"
    "-0.0625\ta b c d\n"
    "-0.3125\ta b c </s>\n\n"
    "\\end\\\n";

// Recognizer word ids; kE is in the word table but not in the model, kX in
// neither.
constexpr uint16_t kA = 1, kB = 2, kC = 3, kD = 4, kE = 5, kX = 9;
constexpr int32_t kEos = 0xfffa;

// Uses the same float factor as the rescorer. The model's values and their sums are exact in
// binary, so the products match to the last bit and the tests can compare with EXPECT_EQ.
float Cost(float log10_prob) { return -2.302585f * log10_prob; }

struct Model {
  std::string name, group;
  float weight;
  int order;
  std::string path;  // empty: the 4-gram file
};

class RecordingDelegate : public RescoringCacheDelegate {
 public:
  void OnCacheClear() override { ++clears; }
  int clears = 0;
};

class KenLMRescorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = lm::WriteTempFile("kenlm_rescorer_4gram.arpa", kFourGramArpa);
    words_.AddSymbol("<eps>", 0);
    words_.AddSymbol("a", kA);
    words_.AddSymbol("b", kB);
    words_.AddSymbol("c", kC);
    words_.AddSymbol("d", kD);
    words_.AddSymbol("e", kE);
  }

  LMRescorerConfig Config(const std::vector<Model>& models) const {
    std::string text = "model_type: 'KenLMRescorer' epoch: 2 ";
    for (const Model& m : models) {
      // std::to_string writes infinity and NaN as inf and nan, which text format reads as floats,
      // so those refusal cases come in through the configuration as well.
      text += "kenlm_config { name: '" + m.name + "' group: '" + m.group +
              "' weight: " + std::to_string(m.weight) +
              " ngram_order: " + std::to_string(m.order) + " model_path: '" +
              (m.path.empty() ? path_ : m.path) + "' } ";
    }
    LMRescorerConfig config;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
    return config;
  }

  std::unique_ptr<KenLMRescorer> Init(const std::vector<Model>& models) const {
    std::unique_ptr<LMRescorer> created = LMRescorer::Create("KenLMRescorer");
    EXPECT_NE(created, nullptr);
    auto* kenlm = dynamic_cast<KenLMRescorer*>(created.get());
    EXPECT_NE(kenlm, nullptr);
    // Ownership has to leave created before the second unique_ptr takes the same object, or it
    // would be deleted twice.
    created.release();
    std::unique_ptr<KenLMRescorer> rescorer(kenlm);
    rescorer->Init(Config(models), &words_);
    return rescorer;
  }

  // Only the main model, of the given order.
  std::unique_ptr<KenLMRescorer> Main(int order = 4) const {
    return Init({{"secondpass", "secondpass", 1.0f, order, ""}});
  }

  std::string path_;
  fst::SymbolTable words_;
};

// The three default models, named like their groups.
std::vector<Model> Defaults(float bugfix, float newword) {
  // The rescorer's list is ordered by name, not as written by the test, so these three get the
  // indexes 0, 1 and 2, and the key is 1 + 2 + 4 = 7 with all of them enabled.
  return {{"bugfix", "bugfix", bugfix, 4, ""},
          {"newword", "newword", newword, 4, ""},
          {"secondpass", "secondpass", 1.0f, 4, ""}};
}

float MainCost(const KenLMRescorer& rescorer, const RescoringHistoryT<4>& history,
               int32_t word, StateCache* cache) {
  // A value no query here produces, so a cost that was not written shows up in the comparison.
  float base = 42.0f;
  LMRescorer::ExtraCosts extra;
  rescorer.GetLogProb(history, word, cache, &base, &extra);
  // Holds for a rescorer with the main model alone; another valid enabled model would add a pair.
  EXPECT_TRUE(extra.empty());
  return base;
}

TEST_F(KenLMRescorerTest, CreateGivesTheKenLMRescorer) {
  std::unique_ptr<LMRescorer> created = LMRescorer::Create("KenLMRescorer");
  ASSERT_NE(created, nullptr);
  EXPECT_NE(dynamic_cast<KenLMRescorer*>(created.get()), nullptr);
  EXPECT_EQ(created->GetRescorerKey(), 0);
  EXPECT_TRUE(created->GetEnabledModelState().empty());
}

TEST_F(KenLMRescorerTest, DefaultModelsKeepTheExtraWeightsAtMostOne) {
  struct Case {
    float bugfix, newword;
    // In the last case 0.3 + 0.8 = 1.1 passes 1, so newword's bit 1 stays clear and bits 0 and 2
    // make 5.
    int32_t key;
    bool error;
  } cases[] = {
      {0.3f, 0.5f, 7, false},
      {0.5f, 0.5f, 7, false},  // exactly 1 is accepted
      {0.3f, 0.8f, 5, true},   // "newword" stays disabled
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    std::unique_ptr<KenLMRescorer> rescorer = Init(Defaults(c.bugfix, c.newword));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rescorer->GetRescorerKey(), c.key) << c.newword;
    EXPECT_EQ(log.find("Illegal state: enabled models have sum weights > 1, "
                       "ignore.") != std::string::npos,
              c.error)
        << log;
  }
}

TEST_F(KenLMRescorerTest, ReportListsEnabledModelsByGroupName) {
  std::unique_ptr<KenLMRescorer> rescorer = Init(Defaults(0.3f, 0.5f));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"bugfix", path_}, {"newword", path_}, {"secondpass", path_}};
  EXPECT_EQ(rescorer->GetEnabledModelState(), expected);
}

using KenLMRescorerDeathTest = KenLMRescorerTest;

TEST_F(KenLMRescorerTest, InitRefusesAListWithoutAMainModelOfWeightOne) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::vector<Model> models;
    // The text tells which check stopped the list. Weights 0.5 and NaN are not greater than 1, so
    // EnableModel accepts them and the final weight test refuses them. Weights 2 and infinity are
    // turned down by EnableModel, and a model in group main is enabled under that key, so in these
    // cases no secondpass entry exists.
    const char* message;
  } cases[] = {
      {"weight 0.5", {{"secondpass", "secondpass", 0.5f, 4, ""}},
       "The rescorer's main model \"secondpass\" has the weight 0.5; it must "
       "have the weight 1"},
      {"group of another name", {{"secondpass", "main", 1.0f, 4, ""}},
       "The rescorer's main model \"secondpass\" has the group \"main\" and "
       "the weight 1; it must have the group \"secondpass\" and the weight 1"},
      {"weight 2", {{"secondpass", "secondpass", 2.0f, 4, ""}},
       "has the group \"secondpass\" and the weight 2; it must have"},
      // Past a sum of 1 the main model is not even enabled.
      {"weight infinity", {{"secondpass", "secondpass", inf, 4, ""}},
       "has the group \"secondpass\" and the weight inf; it must have"},
      {"weight NaN", {{"secondpass", "secondpass", nan, 4, ""}},
       "\"secondpass\" has the weight nan"},
      {"no model of that name",
       {{"main", "secondpass", 1.0f, 4, ""}, {"bugfix", "bugfix", 0.3f, 4, ""}},
       "The rescorer has no model named \"secondpass\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Init(c.models);
      ADD_FAILURE() << "initialised";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(KenLMRescorerTest, EnablingAnotherModelOfAGroupMovesItsBit) {
  // Same content under a second path: the path index keeps one model per path, so bugfix2 can be
  // reached by path only if it has a file of its own.
  const std::string other = lm::WriteTempFile("kenlm_rescorer_other.arpa",
                                              kFourGramArpa);
  std::vector<Model> models = Defaults(0.3f, 0.5f);
  models.push_back({"bugfix2", "bugfix", 0.2f, 4, other});
  // Indexes by name: bugfix 0, bugfix2 1, newword 2, secondpass 3.
  std::unique_ptr<KenLMRescorer> rescorer = Init(models);
  EXPECT_EQ(rescorer->GetRescorerKey(), 0b1101);

  // The weights stay within 1 because bugfix leaves as bugfix2 enters: 0.2 + 0.5 = 0.7. Bit 0
  // gives way to bit 1, and the other two bits stay.
  rescorer->EnableModelByPath(other);
  EXPECT_EQ(rescorer->GetRescorerKey(), 0b1110);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"bugfix2", other}, {"newword", path_}, {"secondpass", path_}};
  EXPECT_EQ(rescorer->GetEnabledModelState(), expected);

  rescorer->EnableModel(std::string("bugfix"));
  EXPECT_EQ(rescorer->GetRescorerKey(), 0b1101);
  EXPECT_EQ(rescorer->GetEnabledModelState()[0].first, "bugfix");
}

TEST_F(KenLMRescorerTest, UnknownNamesAndPathsChangeNothing) {
  std::unique_ptr<KenLMRescorer> rescorer = Init(Defaults(0.3f, 0.5f));
  const auto before = rescorer->GetEnabledModelState();
  rescorer->EnableModel(std::string("nosuchmodel"));
  rescorer->EnableModelByPath("/no/such/model.arpa");
  rescorer->EnableModelByPath("bugfix");  // a name is not a path
  EXPECT_EQ(rescorer->GetRescorerKey(), 7);
  EXPECT_EQ(rescorer->GetEnabledModelState(), before);
}

TEST_F(KenLMRescorerTest, ModelThirtyTwoSharesTheBitOfModelZero) {
  std::vector<Model> models;
  for (int i = 0; i < 32; ++i) {
    char name[8];
    // Two digits keep the names in numeric order when sorted, so m00 to m31 take the indexes 0 to
    // 31 and secondpass follows them.
    snprintf(name, sizeof(name), "m%02d", i);
    // Without a model file: indexed and enabled, never queried.
    models.push_back({name, name, 0.0f, 4, "/no/such/" + std::string(name)});
  }
  models.push_back({"secondpass", "secondpass", 1.0f, 4, ""});  // index 32
  std::unique_ptr<KenLMRescorer> rescorer = Init(models);
  // Only secondpass is enabled, and its bit is 32 % 32 = 0.
  EXPECT_EQ(rescorer->GetRescorerKey(), 1);
  // m00 has bit 0 as well, so the key cannot show the change and the size of the enabled set has
  // to.
  rescorer->EnableModel(std::string("m00"));
  EXPECT_EQ(rescorer->GetRescorerKey(), 1);
  EXPECT_EQ(rescorer->GetEnabledModelState().size(), 2u);
  rescorer->EnableModel(std::string("m31"));
  // With bit 31 set the signed key is negative, hence the comparison as unsigned.
  EXPECT_EQ(static_cast<uint32_t>(rescorer->GetRescorerKey()), 0x80000001u);
}

TEST_F(KenLMRescorerTest, CopyChangesIndependentlyOfItsPrototype) {
  std::vector<Model> models = Defaults(0.3f, 0.5f);
  models.push_back({"bugfix2", "bugfix", 0.2f, 4,
                    lm::WriteTempFile("kenlm_rescorer_copy.arpa", kFourGramArpa)});
  std::unique_ptr<KenLMRescorer> prototype = Init(models);
  prototype->set_config_version(3);
  std::unique_ptr<LMRescorer> copy = prototype->Copy();
  ASSERT_NE(dynamic_cast<KenLMRescorer*>(copy.get()), nullptr);
  EXPECT_EQ(copy->GetRescorerKey(), prototype->GetRescorerKey());
  EXPECT_EQ(copy->GetEnabledModelState(), prototype->GetEnabledModelState());
  EXPECT_EQ(copy->config_version(), 3);

  const auto before = prototype->GetEnabledModelState();
  copy->EnableModel(std::string("bugfix2"));
  EXPECT_EQ(copy->GetRescorerKey(), 0b1110);
  EXPECT_EQ(prototype->GetRescorerKey(), 0b1101);
  EXPECT_EQ(prototype->GetEnabledModelState(), before);

  // The copy scores with the same models.
  float base = 0.0f;
  LMRescorer::ExtraCosts extra;
  copy->GetLogProb(RescoringHistoryT<4>({kC, kB, kA}), kD, nullptr, &base, &extra);
  EXPECT_EQ(base, Cost(-0.0625f));
  EXPECT_EQ(extra.size(), 2u);
}

TEST_F(KenLMRescorerTest, SyncToldTheDelegateOnEveryCall) {
  std::unique_ptr<KenLMRescorer> rescorer = Init(Defaults(0.3f, 0.5f));
  // Built without dynamic updates, so its dynamic map is empty and SyncDynamicModels has nothing
  // to copy; what remains to observe is the call to the delegate.
  RescorerModelManager manager("", false);
  manager.Init(Config(Defaults(0.3f, 0.5f)), &words_);
  ASSERT_TRUE(manager.GetDynamicModelItems().empty());

  // Without a delegate nothing at all happens.
  rescorer->SyncDynamicModels(&manager);
  EXPECT_EQ(rescorer->GetRescorerKey(), 7);

  RecordingDelegate delegate;
  rescorer->SetRescoringCacheDelegate(&delegate);
  rescorer->SyncDynamicModels(&manager);
  rescorer->SyncDynamicModels(&manager);
  EXPECT_EQ(delegate.clears, 2);
  // Copies keep the delegate; clearing it stops the calls.
  rescorer->Copy()->SyncDynamicModels(&manager);
  EXPECT_EQ(delegate.clears, 3);
  rescorer->SetRescoringCacheDelegate(nullptr);
  rescorer->SyncDynamicModels(&manager);
  EXPECT_EQ(delegate.clears, 3);
  EXPECT_EQ(rescorer->GetRescorerKey(), 7);
}

TEST_F(KenLMRescorerTest, VerboseLinesNameEveryModelAndEnableRequest) {
  const int32_t saved = FLAGS_v;
  // Set before Init, because the index and enable lines are written while it runs, and put back
  // afterwards so that later tests log as before.
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  std::unique_ptr<KenLMRescorer> rescorer = Init(Defaults(0.3f, 0.5f));
  rescorer->EnableModelByPath("/x.arpa");
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  // The two pieces of the index line are streamed without a space, hence BuildModelIndexesmodel.
  // The enable line comes before the lookup, so /x.arpa is logged although no model has that path.
  for (const std::string& line :
       {"BuildModelIndexesmodel index: 0, name: bugfix, path: " + path_,
        "BuildModelIndexesmodel index: 2, name: secondpass, path: " + path_,
        std::string("Enable model: secondpass"), std::string("Enable model: newword"),
        std::string("Enable model: /x.arpa")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// ---- Queries ----

TEST_F(KenLMRescorerTest, QueryFeedsTheHistoryOldestFirst) {
  struct Case {
    const char* what;
    int order;
    // Slot 0 is the most recent word, so {kC, kB, kA} stands for the text a b c.
    RescoringHistoryT<4> history;
    int32_t word;
    // The text a b c before d shows the order at work: order 4 reads P(d | a b c) = -0.0625, order
    // 3 P(d | b c) = -0.875 and order 2 P(d | c) = -1.5. In the back-off case a b b is not in the
    // model, and the terms add up to -3.0625.
    float log10_prob;
  } cases[] = {
      // From the begin-of-sentence state.
      {"empty history", 4, RescoringHistoryT<4>({kContextSeparator}), kA, -0.5f},
      {"stored zeros", 4, RescoringHistoryT<4>(), kA, -0.5f},
      // a is the only context word: one word is shorter than the context.
      {"ended by 0", 4, RescoringHistoryT<4>({kA, 0, kC, kB}), kB, -0.125f},
      {"ended by separator", 4, RescoringHistoryT<4>({kA, kContextSeparator, kC}),
       kB, -0.125f},
      // From the null-context state: a, b, c; slot 3 is ignored.
      {"full 4-gram history", 4, RescoringHistoryT<4>({kC, kB, kA, kD}), kD,
       -0.0625f},
      {"trigram order", 3, RescoringHistoryT<4>({kC, kB, kA}), kD, -0.875f},
      {"bigram order", 2, RescoringHistoryT<4>({kC, kB, kA}), kD, -1.5f},
      {"end of sentence", 4, RescoringHistoryT<4>({kC, kB, kA}), kEos, -0.3125f},
      // b after <s> a b: backoff(<s> a b) + backoff(a b) + backoff(b) + P(b).
      {"back-off", 4, RescoringHistoryT<4>({kB, kA}), kB,
       -0.0625f - 0.5f - 0.5f - 2.0f},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KenLMRescorer> rescorer = Main(c.order);
    EXPECT_EQ(MainCost(*rescorer, c.history, c.word, nullptr), Cost(c.log10_prob))
        << c.what;
    // A cache made with 0 is not one without room: both the context state and the look-ahead state
    // stay in it, as the size check shows.
    StateCache cache(0);
    EXPECT_EQ(MainCost(*rescorer, c.history, c.word, &cache), Cost(c.log10_prob))
        << c.what;
    EXPECT_EQ(cache.size(), 2u) << c.what;
  }
}

TEST_F(KenLMRescorerTest, UnknownWordsHaveNoScoreAndCacheNothing) {
  struct Case {
    const char* what;
    RescoringHistoryT<4> history;
    int32_t word;
  } cases[] = {
      {"word not in the model", RescoringHistoryT<4>({kA}), kE},
      {"word not in the table", RescoringHistoryT<4>({kA}), kX},
      {"context word not in the model", RescoringHistoryT<4>({kE}), kA},
      {"context word not in the table", RescoringHistoryT<4>({kX}), kA},
      {"older context word not in the table", RescoringHistoryT<4>({kB, kX}), kC},
  };
  std::unique_ptr<KenLMRescorer> rescorer = Main();
  for (const Case& c : cases) {
    StateCache cache(10);
    // -1.5 is the rescorer's kNoScore itself, not a log probability, so it does not go through
    // Cost.
    EXPECT_EQ(MainCost(*rescorer, c.history, c.word, &cache), -1.5f) << c.what;
    EXPECT_EQ(MainCost(*rescorer, c.history, c.word, nullptr), -1.5f) << c.what;
    // Query returns before its first Put in each of these cases, so no state of a half-read
    // history can be found later.
    EXPECT_TRUE(cache.empty()) << c.what;
  }
  // The unknown word beyond the context the order reads is no context.
  std::unique_ptr<KenLMRescorer> bigram = Main(2);
  EXPECT_EQ(MainCost(*bigram, RescoringHistoryT<4>({kC, kX}), kD, nullptr),
            Cost(-1.5f));
}

TEST_F(KenLMRescorerTest, CacheHoldsTheContextAndTheLookAheadState) {
  std::unique_ptr<KenLMRescorer> rescorer = Main();
  lm::ngram::ProbingModel model(path_.c_str());
  const lm::WordIndex a = model.GetVocabulary().Index("a");
  const lm::WordIndex b = model.GetVocabulary().Index("b");
  const lm::WordIndex c = model.GetVocabulary().Index("c");
  lm::ngram::State s1, s2, s3;
  // Replays a b c from the begin-of-sentence state; s2 is the state the query has to cache for its
  // context and s3 the one after the word.
  model.FullScore(model.BeginSentenceState(), a, s1);
  model.FullScore(s1, b, s2);
  model.FullScore(s2, c, s3);

  StateCache cache(10);
  // The 0 ends the history after b and a, which leaves two words for an order of 4 and so a start
  // from the begin-of-sentence state; the 7 is not read as context.
  const RescoringHistoryT<4> history({kB, kA, 0, 7});
  // a b c after <s>: P(c | a b) + backoff(<s> a b).
  EXPECT_EQ(MainCost(*rescorer, history, kC, &cache), Cost(-0.375f - 0.0625f));
  ASSERT_EQ(cache.size(), 2u);
  auto context = cache.Peek({history, 0});
  ASSERT_NE(context, cache.end());
  EXPECT_EQ(context->second, s2);
  // The look-ahead key keeps slots 1 and 2 as stored; slot 3 drops out.
  auto ahead = cache.Peek({RescoringHistoryT<4>({kC, kB, kA, 0}), 0});
  ASSERT_NE(ahead, cache.end());
  EXPECT_EQ(ahead->second, s3);
  EXPECT_EQ(cache.begin(), ahead);  // the newest entry

  // The empty history keys its look-ahead by the word, 0xfffc and slots 1, 2.
  StateCache empty_cache(10);
  MainCost(*rescorer, RescoringHistoryT<4>({kContextSeparator, 0, 8, 9}), kA,
           &empty_cache);
  EXPECT_NE(empty_cache.Peek({RescoringHistoryT<4>({kA, kContextSeparator, 0, 8}), 0}),
            empty_cache.end());
}

TEST_F(KenLMRescorerTest, RepeatedQueryIsServedFromTheCache) {
  std::unique_ptr<KenLMRescorer> rescorer = Main();
  StateCache cache(10);
  const RescoringHistoryT<4> history({kB, kA});
  const float first = MainCost(*rescorer, history, kC, &cache);
  EXPECT_EQ(MainCost(*rescorer, history, kC, &cache), first);
  // The second query finds the context state and stores the look-ahead state under the key it
  // already has, so no entry is added.
  EXPECT_EQ(cache.size(), 2u);

  // The cached context state is what the query reads: replaced by the
  // null-context state, c scores as a unigram.
  lm::ngram::ProbingModel model(path_.c_str());
  cache.Put({history, 0}, model.NullContextState());
  // Replaying the history would give -0.4375 again; -2 is P(c) with no context and so no back-off,
  // which proves that the state came from the cache.
  EXPECT_EQ(MainCost(*rescorer, history, kC, &cache), Cost(-2.0f));
}

TEST_F(KenLMRescorerTest, CacheOfOneHoldsOnlyTheLookAheadWhichTheNextWordHits) {
  std::unique_ptr<KenLMRescorer> rescorer = Main();
  lm::ngram::ProbingModel model(path_.c_str());
  StateCache cache(1);
  // A miss stores the context state first and the look-ahead state second, so with room for one
  // the second remains.
  EXPECT_EQ(MainCost(*rescorer, RescoringHistoryT<4>({kB, kA}), kC, &cache),
            Cost(-0.375f - 0.0625f));
  ASSERT_EQ(cache.size(), 1u);
  const RescoringHistoryT<4> next({kC, kB, kA});
  ASSERT_NE(cache.Peek({next, 0}), cache.end());
  EXPECT_EQ(MainCost(*rescorer, next, kD, nullptr), Cost(-0.0625f));

  // Served from that entry: replaced by the begin-of-sentence state, d
  // scores after <s>: backoff(<s>) + P(d).
  cache.Put({next, 0}, model.BeginSentenceState());
  EXPECT_EQ(MainCost(*rescorer, next, kD, &cache), Cost(-0.5f - 3.0f));
  EXPECT_EQ(cache.size(), 1u);
  // A hit stores the look-ahead state as well, and here it takes the place of the entry just read.
  EXPECT_NE(cache.Peek({RescoringHistoryT<4>({kD, kC, kB, kA}), 0}), cache.end());
}

TEST_F(KenLMRescorerTest, ModelsScoreInGroupOrderAndKeepSeparateCacheEntries) {
  // Index by name: bugfix 0 (bigram), newword 1 (trigram), secondpass 2.
  std::unique_ptr<KenLMRescorer> rescorer =
      Init({{"secondpass", "secondpass", 1.0f, 4, ""},
            {"newword", "newword", 0.5f, 3, ""},
            {"bugfix", "bugfix", 0.25f, 2, ""}});
  StateCache cache(100);
  const RescoringHistoryT<4> history({kC, kB, kA});
  float base = 42.0f;
  LMRescorer::ExtraCosts extra;
  rescorer->GetLogProb(history, kD, &cache, &base, &extra);
  EXPECT_EQ(base, Cost(-0.0625f));
  // The bigram scores P(d | c) and the trigram P(d | b c). The pairs come in ascending group order
  // with unweighted costs, whatever order the list above has.
  LMRescorer::ExtraCosts expected = {{0.25f, Cost(-1.5f)}, {0.5f, Cost(-0.875f)}};
  EXPECT_EQ(extra, expected);
  // Three models with two states each. The index in the key keeps them apart; without it newword
  // would pick up the bigram's state for the same history.
  EXPECT_EQ(cache.size(), 6u);
  for (int32_t index = 0; index < 3; ++index) {
    EXPECT_NE(cache.Peek({history, index}), cache.end()) << index;
    EXPECT_NE(cache.Peek({history.Shifted(kD), index}), cache.end()) << index;
  }
  // Each model reads its own entries: a second query gives the same costs.
  LMRescorer::ExtraCosts again;
  rescorer->GetLogProb(history, kD, &cache, &base, &again);
  EXPECT_EQ(base, Cost(-0.0625f));
  EXPECT_EQ(again, expected);
}

TEST_F(KenLMRescorerTest, InvalidMainModelLeavesTheCallersCost) {
  std::unique_ptr<KenLMRescorer> rescorer =
      Init({{"secondpass", "secondpass", 1.0f, 4, "/no/such/main.arpa"},
            {"bugfix", "bugfix", 0.25f, 4, ""}});
  // Enabling does not look at an item's validity, so the main model has its bit although its file
  // cannot be loaded: bugfix is bit 0 and secondpass bit 1.
  EXPECT_EQ(rescorer->GetRescorerKey(), 3);
  float base = 42.0f;
  LMRescorer::ExtraCosts extra;
  StateCache cache(10);
  rescorer->GetLogProb(RescoringHistoryT<4>({kC, kB, kA}), kD, &cache, &base, &extra);
  EXPECT_EQ(base, 42.0f);
  LMRescorer::ExtraCosts expected = {{0.25f, Cost(-0.0625f)}};
  EXPECT_EQ(extra, expected);
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(KenLMRescorerDeathTest, QueriesEndOnAFilledResultOrAnEightWordHistory) {
  std::unique_ptr<KenLMRescorer> rescorer = Main();
  float base = 0.0f;
  LMRescorer::ExtraCosts extra = {{0.5f, 1.0f}};
  // EXPECT_DEATH runs the statement in a child process, so the rescorer is still there for the
  // second check.
  EXPECT_DEATH(rescorer->GetLogProb(RescoringHistoryT<4>({kA}), kB, nullptr,
                                    &base, &extra),
               "Check failed at .*kenlm_rescorer.cc:[0-9]+Invalid result param\\.");
  LMRescorer::ExtraCosts empty;
  EXPECT_DEATH(rescorer->GetLogProb(RescoringHistoryT<8>({kA}), kB, nullptr,
                                    &base, &empty),
               "only 4-gram kenlm is supported!");
}

TEST_F(KenLMRescorerTest, VerboseThreeRecordsEachModelAsked) {
  std::unique_ptr<KenLMRescorer> rescorer = Init(Defaults(0.25f, 0.5f));
  const int32_t saved = FLAGS_v;
  // Raised after Init so that the captured text holds the query's lines and not those of indexing
  // and enabling.
  FLAGS_v = 3;
  testing::internal::CaptureStderr();
  float base = 0.0f;
  LMRescorer::ExtraCosts extra;
  rescorer->GetLogProb(RescoringHistoryT<4>({kB, kA}), kC, nullptr, &base, &extra);
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  // c after a b from the sentence start is -0.375 - 0.0625 = -0.4375, and times -2.302585 that
  // prints as 1.00738. The word is logged by its recognizer id, 3.
  EXPECT_NE(log.find("GetLogProb|word: 3, score: 1.00738, model: 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("model: 2"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelvar
