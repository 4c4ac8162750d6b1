/*
 * Loads small ARPA texts from temporary files and checks word indexes, scores and the states that
 * scoring hands on. The tests of the small trigram model share one loaded instance and only query
 * it, while the others build their own. Contexts are written most recent word first, each with its
 * back-off weight, just as FullScore expects them. The expected scores are sums of binary
 * fractions, so floats can be compared exactly.
 */
#include "lm/model.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "lm/arpa_for_test.h"

namespace lm {
namespace ngram {
namespace {

// Builds a state by hand, most recent word first. `backoff` needs an entry for each word, and
// there is room for kMaxOrder - 1 = 4 words. The braces on `s` zero the slots that stay unused.
State MakeState(std::vector<WordIndex> words, std::vector<float> backoff) {
  State s{};
  for (size_t i = 0; i < words.size(); ++i) {
    s.words[i] = words[i];
    s.backoff[i] = backoff[i];
  }
  s.length = static_cast<unsigned char>(words.size());
  return s;
}

// Holds one model for the whole suite, so the file is written and parsed once. Tests must leave it
// unchanged, since they all see the same object.
class SmallModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = new std::string(WriteTempFile("small.arpa", SmallTrigramArpa()));
    model_ = new ProbingModel(path_->c_str());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete path_;
  }
  // Usable only after SetUpTestSuite has built the model. A misspelt word does not fail here: it
  // yields 0, the index of <unk>.
  static WordIndex W(const char* word) {
    return model_->GetVocabulary().Index(word);
  }

  static std::string* path_;
  static ProbingModel* model_;
};
std::string* SmallModelTest::path_ = nullptr;
ProbingModel* SmallModelTest::model_ = nullptr;

TEST_F(SmallModelTest, VocabularyIndexesFollowTheUnigrams) {
  const base::Vocabulary& vocab = model_->BaseVocabulary();
  EXPECT_EQ(vocab.Index("<unk>"), 0u);
  EXPECT_EQ(vocab.Index("<s>"), 1u);
  EXPECT_EQ(vocab.Index("</s>"), 2u);
  EXPECT_EQ(vocab.Index("a"), 3u);
  EXPECT_EQ(vocab.Index("d"), 6u);
  EXPECT_EQ(vocab.Index("zebra"), 0u);
  EXPECT_EQ(vocab.Index(""), 0u);
  EXPECT_EQ(vocab.EndSentence(), 2u);
  // Both accessors must return the same object, one through the base class and one cast to the
  // concrete vocabulary type.
  EXPECT_EQ(&model_->GetVocabulary(), &vocab);
}

TEST_F(SmallModelTest, StartAndNullStates) {
  State begin = model_->BeginSentenceState();
  // The start state carries the back-off weight of <s>, -0.5, which is charged when no bigram
  // continues the sentence start.
  EXPECT_EQ(begin, MakeState({W("<s>")}, {-0.5f}));
  State null_context = model_->NullContextState();
  EXPECT_EQ(null_context.length, 0);
}

// Every value below is worked out by hand from SmallTrigramArpa().
TEST_F(SmallModelTest, ScoresWithStandardBackOff) {
  const WordIndex s = W("<s>"), a = W("a"), b = W("b"), c = W("c"),
                  d = W("d"), end = model_->BaseVocabulary().EndSentence();
  struct Case {
    const char* name;
    State in;
    WordIndex word;
    float prob;
    State out;
  };
  // Take c after <s> a. The bigram a c gives -1.5 and the trigram is missing, so backoff[1] of the
  // input, -0.25, is added: -1.75. The output keeps c and a, because the bigram matched. After a
  // full trigram match the output still holds two words, the most that an order 3 model keeps.
  const Case cases[] = {
      {"sentence start: bigram <s> a", model_->BeginSentenceState(), a, -0.5f,
       MakeState({a, s}, {-0.25f, -0.25f})},
      {"full-order match: trigram <s> a b", MakeState({a, s}, {-0.25f, -0.25f}),
       b, -0.125f, MakeState({b, a}, {-0.5f, -0.5f})},
      {"back-off over one level: bigram a c + bo(<s> a)",
       MakeState({a, s}, {-0.25f, -0.25f}), c, -1.5f - 0.25f,
       MakeState({c, a}, {-0.125f, -0.25f})},
      {"back-off over two levels: unigram d + bo(b) + bo(a b)",
       MakeState({b, a}, {-0.5f, -0.5f}), d, -3.0f - 0.5f - 0.5f,
       MakeState({d}, {-0.75f})},
      {"end of sentence: bigram c </s> + bo(b c)",
       MakeState({c, b}, {-0.125f, -1.0f}), end, -0.5f - 1.0f,
       MakeState({end, c}, {0.0f, 0.0f})},
      {"unknown word: -100 + bo(a) + bo(<s> a)",
       MakeState({a, s}, {-0.25f, -0.25f}), 0, -100.0f - 0.25f - 0.25f,
       MakeState({0}, {0.0f})},
      {"index outside the vocabulary scores as <unk>",
       MakeState({a, s}, {-0.25f, -0.25f}), 1000, -100.5f,
       MakeState({0}, {0.0f})},
      {"context d exists only as a unigram: unigram c + bo(d)",
       MakeState({d}, {-0.75f}), c, -2.0f - 0.75f, MakeState({c}, {-0.125f})},
      {"empty context: unigram", model_->NullContextState(), b, -2.0f,
       MakeState({b}, {-0.5f})},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Left unset on purpose: FullScore overwrites the whole state before filling it.
    State out;
    FullScoreReturn ret = model_->FullScore(t.in, t.word, out);
    EXPECT_EQ(ret.prob, t.prob);
    EXPECT_EQ(out, t.out);
    EXPECT_EQ(out.length, t.out.length);
  }
}

TEST_F(SmallModelTest, WalkingASentenceChainsStates) {
  // <s> a b c </s>: -0.5 (bigram), -0.125 (trigram), -0.375 (trigram),
  // -0.5 + bo(b c) = -1.5.
  State state = model_->BeginSentenceState(), next;
  float total = 0;
  for (const char* word : {"a", "b", "c", "</s>"}) {
    total += model_->FullScore(state, W(word), next).prob;
    // Copied rather than passed as both arguments, since FullScore clears its output while it
    // still needs the input.
    state = next;
  }
  EXPECT_EQ(total, -0.5f - 0.125f - 0.375f - 1.5f);
}

// <unk> is the second unigram in the file yet must get index 0, with <s> and </s> numbered around
// it in file order. Its own probability and back-off must be kept too.
TEST(ModelTest, UnkFromTheFileKeepsIndexZeroAndItsValues) {
  std::string path = WriteTempFile(
      "unk.arpa",
      "\\data\\\nngram 1=4\nngram 2=1\n\n\\1-grams:\n-1 <s> -0.5\n"
      "-2 <unk> -0.25\n-1 </s>\n-1 w\n\n\\2-grams:\n-0.5 <unk> w\n\n\\end\\\n");
  ProbingModel model(path.c_str());
  const base::Vocabulary& vocab = model.BaseVocabulary();
  EXPECT_EQ(vocab.Index("<unk>"), 0u);
  EXPECT_EQ(vocab.Index("<s>"), 1u);
  EXPECT_EQ(vocab.Index("</s>"), 2u);
  EXPECT_EQ(vocab.Index("w"), 3u);
  State out, out2;
  EXPECT_EQ(model.FullScore(model.NullContextState(), 0, out).prob, -2.0f);
  EXPECT_EQ(out, MakeState({0}, {-0.25f}));
  // The context holds word 0 with length 1, so it counts as a real word and the bigram <unk> w is
  // found at -0.5.
  EXPECT_EQ(model.FullScore(out, 3, out2).prob, -0.5f);
}

// Pruning can leave an n-gram whose shorter suffix is gone; the longest
// match must still be found.
TEST(ModelTest, LongerNgramIsFoundWhenItsSuffixIsMissing) {
  std::string path = WriteTempFile(
      "holes.arpa",
      "\\data\\\nngram 1=5\nngram 2=2\nngram 3=1\n\n\\1-grams:\n"
      "-1 <s> -0.5\n-1 </s>\n-1 x -0.25\n-1 y -0.5\n-2 z -0.75\n\n"
      "\\2-grams:\n-0.5 x y -0.125\n-0.25 <s> x -0.5\n\n"
      "\\3-grams:\n-0.375 x y z\n\n\\end\\\n");
  ProbingModel model(path.c_str());
  const auto& v = model.GetVocabulary();
  const WordIndex x = v.Index("x"), y = v.Index("y"), z = v.Index("z");
  // For z after x y, the search misses the bigram y z, must go on, and finds the trigram at
  // -0.375. No back-off is added, because the match covers the whole context.
  State out;
  // Trigram x y z although bigram y z does not exist.
  EXPECT_EQ(model.FullScore(MakeState({y, x}, {-0.5f, -0.125f}), z, out).prob,
            -0.375f);
  // y z is not an n-gram, so the longest suffix in the state is z alone.
  EXPECT_EQ(out, MakeState({z}, {-0.75f}));
  // A context without a longer n-gram still backs off over both levels.
  EXPECT_EQ(model.FullScore(MakeState({y, x}, {-0.5f, -0.125f}), x, out).prob,
            -1.0f - 0.5f - 0.125f);
}

// The six classes load the same file and answer alike; the two probing
// classes use the hashed vocabulary, the four trie classes the sorted one.
template <typename ModelT>
class ModelClassTest : public ::testing::Test {};
using ModelClasses =
    ::testing::Types<ProbingModel, RestProbingModel, TrieModel, QuantTrieModel,
                     ArrayTrieModel, QuantArrayTrieModel>;
TYPED_TEST_SUITE(ModelClassTest, ModelClasses);

TYPED_TEST(ModelClassTest, LoadsAndScoresLikeEveryOtherClass) {
  constexpr bool kProbing = std::is_same<TypeParam, ProbingModel>::value ||
                            std::is_same<TypeParam, RestProbingModel>::value;
  using Vocab = std::decay_t<decltype(std::declval<TypeParam>().GetVocabulary())>;
  // Checked at compile time for each class in the list, so a class moved to the other vocabulary
  // stops the build.
  static_assert(std::is_same<Vocab, std::conditional_t<kProbing, ProbingVocabulary,
                                                       SortedVocabulary>>::value,
                "vocabulary kind of the class");
  std::string path = WriteTempFile("class.arpa", SmallTrigramArpa());
  TypeParam model(path.c_str(), Config());
  State out;
  EXPECT_EQ(model.FullScore(model.BeginSentenceState(),
                            model.GetVocabulary().Index("a"), out)
                .prob,
            -0.5f);
  EXPECT_EQ(model.GetVocabulary().EndSentence(), 2u);
}

TEST(ModelTest, LoadVirtualBuildsTheHashedClass) {
  std::string path = WriteTempFile("virtual.arpa", SmallTrigramArpa());
  // Starts as a different value, so the check for PROBING shows that LoadVirtual set it.
  ModelType type = QUANT_TRIE;
  std::unique_ptr<base::Model> model(LoadVirtual(path.c_str(), Config(), type));
  EXPECT_EQ(type, PROBING);
  ASSERT_NE(dynamic_cast<ProbingModel*>(model.get()), nullptr);
  EXPECT_EQ(model->BaseVocabulary().Index("b"), 4u);
  EXPECT_EQ(model->BaseVocabulary().EndSentence(), 2u);
}

TEST(StateTest, EqualityLooksAtTheUsedSlotsOnly) {
  State a = MakeState({3, 1}, {-0.25f, -0.5f});
  State b = a;
  // The length is 2, so slot 3 must not affect equality, whereas slot 1, changed next, must.
  b.words[3] = 99;  // past the length
  EXPECT_EQ(a, b);
  b.backoff[1] = -0.75f;
  EXPECT_NE(a, b);
  // Agrees with `a` in slot 0 and differs only in length; `d` below has the same length but
  // another word in slot 1.
  State c = MakeState({3}, {-0.25f});
  EXPECT_NE(a, c);
  State d = MakeState({3, 2}, {-0.25f, -0.5f});
  EXPECT_NE(a, d);
}

}  // namespace
}  // namespace ngram
}  // namespace lm
