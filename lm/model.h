// N-gram language models in the back-off form of ARPA text files: loading
// (LoadVirtual, or a model class built from a file) and scoring one word at
// a time on a State that carries the history.
//
//   lm::ngram::ModelType type = lm::ngram::PROBING;
//   std::unique_ptr<lm::base::Model> model(
//       lm::ngram::LoadVirtual(path.c_str(), lm::ngram::Config(), type));
//   auto* probing = static_cast<const lm::ngram::ProbingModel*>(model.get());
//   lm::ngram::State in = probing->BeginSentenceState(), out;
//   float log10p = probing->FullScore(in, word, out).prob;
//
// The six model classes of the ModelType enumeration share one
// implementation; they exist as distinct types so that callers can dispatch
// on the type a load reports. Only the ARPA text format is read, always into
// the hashed (PROBING) form. A file that cannot be loaded throws
// lm::LoadException.
#ifndef LM_MODEL_H_
#define LM_MODEL_H_

#include <memory>
#include <vector>

#include "lm/config.h"
#include "lm/ngram_table.h"
#include "lm/state.h"
#include "lm/vocabulary.h"

namespace lm {
namespace base {

// What every model offers without knowing its class.
class Model {
 public:
  virtual ~Model() = default;
  const Vocabulary& BaseVocabulary() const { return *vocabulary_; }

 protected:
  explicit Model(std::unique_ptr<Vocabulary> vocabulary)
      : vocabulary_(std::move(vocabulary)) {}

  std::unique_ptr<Vocabulary> vocabulary_;
};

}  // namespace base

namespace ngram {

// The storage classes of a model, by their numbers in model files.
enum ModelType {
  PROBING = 0,
  REST_PROBING = 1,
  TRIE = 2,
  QUANT_TRIE = 3,
  ARRAY_TRIE = 4,
  QUANT_ARRAY_TRIE = 5,
};

namespace detail {

// The parsed n-grams of a model of order 1 to kMaxOrder.
struct ModelData {
  int order = 0;
  // By word index; <unk> at 0.
  std::vector<ProbBackoff> unigrams;
  // tables[n - 2] holds the n-grams of n words.
  std::vector<NgramTable> tables;
  // Every n-gram's suffix (the n-gram without its oldest word) is an
  // n-gram too, so a search for the longest match may stop at the first
  // length that is missing.
  bool suffix_closed = true;
};

// The one implementation of the model classes.
class BackoffModel : public base::Model {
 public:
  // The context <s> (empty for a unigram model).
  State BeginSentenceState() const { return begin_sentence_; }
  // The empty context.
  State NullContextState() const { return null_context_; }

  // Scores `word` after the context of `in` with standard back-off: the
  // log10 probability of the longest context whose n-gram with the word
  // exists, plus the back-off weights of the longer contexts of `in` that
  // were skipped, added to it from the shortest skipped context to the
  // longest. `out` receives the longest suffix ending in `word` that exists
  // as an n-gram (at most order - 1 words) with its back-off weights. `in`
  // and `out` must be distinct. An index outside the vocabulary scores as
  // <unk>.
  FullScoreReturn FullScore(const State& in, WordIndex word, State& out) const;

  int Order() const { return data_.order; }

 protected:
  BackoffModel(const char* path, const Config& config,
               std::unique_ptr<base::Vocabulary> vocabulary);

 private:
  ModelData data_;
  State begin_sentence_;
  State null_context_;
};

template <class VocabularyT>
class GenericModel : public BackoffModel {
 public:
  explicit GenericModel(const char* path, const Config& config = Config())
      : BackoffModel(path, config, std::make_unique<VocabularyT>()) {}

  const VocabularyT& GetVocabulary() const {
    return static_cast<const VocabularyT&>(*vocabulary_);
  }
};

}  // namespace detail

class ProbingModel : public detail::GenericModel<ProbingVocabulary> {
 public:
  using GenericModel::GenericModel;
};
class RestProbingModel : public detail::GenericModel<ProbingVocabulary> {
 public:
  using GenericModel::GenericModel;
};
class TrieModel : public detail::GenericModel<SortedVocabulary> {
 public:
  using GenericModel::GenericModel;
};
class QuantTrieModel : public detail::GenericModel<SortedVocabulary> {
 public:
  using GenericModel::GenericModel;
};
class ArrayTrieModel : public detail::GenericModel<SortedVocabulary> {
 public:
  using GenericModel::GenericModel;
};
class QuantArrayTrieModel : public detail::GenericModel<SortedVocabulary> {
 public:
  using GenericModel::GenericModel;
};

// Loads the model file at `file_name`; the caller owns the result. Sets
// `model_type` to the class that was built: always PROBING, since only the
// ARPA text format is read.
base::Model* LoadVirtual(const char* file_name, const Config& config,
                         ModelType& model_type);

}  // namespace ngram
}  // namespace lm

#endif  // LM_MODEL_H_
