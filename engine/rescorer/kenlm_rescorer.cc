/*
 * Scores a word against the enabled n-gram models and turns their base-10 log probabilities into
 * natural-log costs. Initialisation copies the model items, indexes them by name and path and
 * enables the default set; from then on a model is known by its position in model_items_, which
 * the indexes, the enabled map, the key and the cache keys all build on. GetLogProb walks the
 * enabled map, QueryItem picks the model class, and Query takes the context state from the cache
 * or replays the history to build it. Queries leave the rescorer itself unchanged and write to the
 * caller's cache and results.
 */
#include "engine/rescorer/kenlm_rescorer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iomanip>

#include "base/log_lite.h"
#include "util/kaldi-error.h"
#include "lm/model.h"
#include "util/mru_cache.h"

namespace zelvar {
namespace {

const char kMainGroup[] = "secondpass";

// Natural-log cost of a base-10 log probability.
constexpr float kLog10ToCost = -2.302585f;

// True when a history slot's stored word ends the history.
inline bool EndsHistory(uint16_t slot) {
  return slot == 0 || slot == kContextSeparator;
}

}  // namespace

KenLMRescorer::KenLMRescorer() : rescorer_key_(0), cache_delegate_(nullptr) {}

// The members are listed by hand, so a new field has to be added here too, or Copy would hand out
// a rescorer with that field at its default.
KenLMRescorer::KenLMRescorer(const KenLMRescorer& other)
    : LMRescorer(other),
      model_items_(other.model_items_),
      name_index_(other.name_index_),
      path_index_(other.path_index_),
      enabled_models_(other.enabled_models_),
      rescorer_key_(other.rescorer_key_),
      cache_delegate_(other.cache_delegate_) {}

KenLMRescorer::~KenLMRescorer() = default;

std::unique_ptr<LMRescorer> KenLMRescorer::Copy() const {
  return std::unique_ptr<LMRescorer>(new KenLMRescorer(*this));
}

void KenLMRescorer::InitInternal(const LMRescorerConfig& config,
                                 const fst::SymbolTable* word_symbols) {
  RescorerModelManager manager("", false);
  manager.Init(config, word_symbols);
  InitInternal(&manager);
}

void KenLMRescorer::InitInternal(RescorerModelManager* manager) {
  function_config_.CopyFrom(manager->function_config());
  LoadHomophone(manager->homophone_path());
  // The indexes store positions in this list and EnableDefaultModels looks names up in them, so
  // these three steps have to stay in this order.
  model_items_ = manager->GetInitModelItems();
  BuildModelIndexes();
  EnableDefaultModels();
}

void KenLMRescorer::BuildModelIndexes() {
  for (size_t i = 0; i < model_items_.size(); ++i) {
    const RescorerModelItem& item = model_items_[i];
    VLOG(1) << "BuildModelIndexes" << "model index: " << i
            << ", name: " << item.name << ", path: " << item.model_path;
    name_index_.emplace(item.name, static_cast<int32_t>(i));
    // emplace keeps an entry that is already there. When models 0, 1 and 2 load one file, its path
    // leads to 0, and EnableModelByPath reaches just that one.
    path_index_.emplace(item.model_path, static_cast<int32_t>(i));
  }
}

void KenLMRescorer::EnableDefaultModels() {
  // The main model goes first because EnableModel counts the candidate's own weight whatever its
  // group: after a bugfix model of 0.3, a main model of 1 would come to 1.3 and be refused.
  EnableModel(std::string(kMainGroup));
  EnableModel(std::string("bugfix"));
  EnableModel(std::string("newword"));
  // Scores are the main model's cost plus the weighted costs of the others:
  // without a main model of weight 1 there is nothing sound to rescore
  // with. The configuration comes from the model's parameters, so it is
  // refused as the toolkit error, not with the process.
  auto main = enabled_models_.find(kMainGroup);
  if (main == enabled_models_.end()) {
    const auto named = name_index_.find(kMainGroup);
    if (named == name_index_.end()) {
      KALDI_ERR << "The rescorer has no model named \"" << kMainGroup
                << "\": its main model must have that name and group";
    }
    const RescorerModelItem& item = model_items_[named->second];
    KALDI_ERR << "The rescorer's main model \"" << kMainGroup
              << "\" has the group \"" << item.group << "\" and the weight "
              << item.weight << "; it must have the group \"" << kMainGroup
              << "\" and the weight 1";
  }
  const float weight = model_items_[main->second].weight;
  // Written as a negated less-than so that NaN is refused too: an ordering comparison with NaN is
  // false, which also lets it past the sum check in EnableModel.
  if (!(std::fabs(1.0f - weight) < FLT_EPSILON)) {
    KALDI_ERR << "The rescorer's main model \"" << kMainGroup
              << "\" has the weight " << std::setprecision(9) << weight
              << "; it must have the weight 1";
  }
}

void KenLMRescorer::EnableModel(const std::string& name) {
  VLOG(1) << "Enable model: " << name;
  auto found = name_index_.find(name);
  if (found != name_index_.end()) EnableModel(found->second);
}

void KenLMRescorer::EnableModelByPath(const std::string& path) {
  VLOG(1) << "Enable model: " << path;
  auto found = path_index_.find(path);
  if (found != path_index_.end()) EnableModel(found->second);
}

void KenLMRescorer::EnableModel(int index) {
  const RescorerModelItem& item = model_items_[index];
  float sum = item.weight;
  for (const auto& enabled : enabled_models_) {
    if (enabled.first != kMainGroup) sum += model_items_[enabled.second].weight;
  }
  auto group = enabled_models_.find(item.group);
  // The model being replaced no longer counts. With bugfix 0.3 and newword 0.5 enabled, a second
  // bugfix model of 0.2 gives 0.2 + 0.3 + 0.5 - 0.3 = 0.7 and is accepted.
  const float others =
      group == enabled_models_.end() ? sum : sum - model_items_[group->second].weight;
  // A sum of exactly 1 passes. A refusal returns before anything is written, so the group's
  // earlier model stays enabled and the key still matches.
  if (others > 1.0f) {
    LOG("ERROR") << "Illegal state: enabled models have sum weights > 1, ignore.";
    return;
  }
  enabled_models_[item.group] = index;
  UpdateKey();
}

// Rebuilt from the enabled set, so that the key keeps exactly the bits of
// the enabled indexes also when two of them share a bit (index mod 32).
void KenLMRescorer::UpdateKey() {
  uint32_t key = 0;
  for (const auto& enabled : enabled_models_) {
    // Indexes 0, 2 and 3 give 0b1101; index 32 lands on bit 0 again. The shift is unsigned so that
    // bit 31 can be set without signed overflow.
    key |= 1u << (static_cast<uint32_t>(enabled.second) % 32);
  }
  rescorer_key_ = static_cast<int32_t>(key);
}

void KenLMRescorer::SyncDynamicModels(const RescorerModelManager* manager) {
  if (manager != nullptr) {
    const std::map<std::string, std::shared_ptr<RescorerModelItem>> dynamic =
        manager->GetDynamicModelItems();
    for (const auto& entry : dynamic) {
      auto found = name_index_.find(entry.first);
      if (found == name_index_.end() || entry.second == nullptr) continue;
      // Field by field: the shared model and relabel map are shared.
      model_items_[found->second] = *entry.second;
    }
  }
  // A replaced item keeps its index, so a state cached under that index would be found again
  // although it came from the previous model. The call is made for a null manager and for an empty
  // map as well.
  if (cache_delegate_ != nullptr) cache_delegate_->OnCacheClear();
}

std::vector<std::pair<std::string, std::string>>
KenLMRescorer::GetEnabledModelState() const {
  std::vector<std::pair<std::string, std::string>> state;
  for (const auto& enabled : enabled_models_) {
    const RescorerModelItem& item = model_items_[enabled.second];
    state.emplace_back(item.name, item.model_path);
  }
  return state;
}

void KenLMRescorer::GetLogProb(const RescoringHistoryT<4>& history, int32_t word,
                               StateCache* state_cache, float* base_cost,
                               ExtraCosts* extra) const {
  CHECK(extra->empty()) << "Invalid result param.";
  for (const auto& enabled : enabled_models_) {
    const int32_t index = enabled.second;
    const RescorerModelItem& item = model_items_[index];
    if (!item.valid) continue;
    const float cost = QueryItem(index, history, word, state_cache);
    VLOG(3) << "GetLogProb|word: " << word << ", score: " << cost
            << ", model: " << index;
    // The map key is the group, not the model name. Costs go out unweighted; an extra model's
    // weight travels beside its cost.
    if (enabled.first == kMainGroup) {
      *base_cost = cost;
    } else {
      extra->emplace_back(item.weight, cost);
    }
  }
}

void KenLMRescorer::GetLogProb(const RescoringHistoryT<8>& history, int32_t word,
                               StateCache* state_cache, float* base_cost,
                               ExtraCosts* extra) const {
  LOG("FATAL") << "only 4-gram kenlm is supported!";
}

float KenLMRescorer::QueryItem(int32_t index, const RescoringHistoryT<4>& history,
                               int32_t word, StateCache* state_cache) const {
  using namespace lm::ngram;  // NOLINT: the six model classes
  const RescorerModelItem& item = model_items_[index];
  const lm::base::Model& model = *item.model;
  // static_cast checks nothing at run time, so model_type has to name the class the model was
  // built as. There is no default label, and an unlisted value ends at the fatal log below.
  switch (item.model_type) {
    case PROBING:
      return Query(static_cast<const ProbingModel&>(model), index, history, word,
                   state_cache);
    case REST_PROBING:
      return Query(static_cast<const RestProbingModel&>(model), index, history,
                   word, state_cache);
    case TRIE:
      return Query(static_cast<const TrieModel&>(model), index, history, word,
                   state_cache);
    case QUANT_TRIE:
      return Query(static_cast<const QuantTrieModel&>(model), index, history,
                   word, state_cache);
    case ARRAY_TRIE:
      return Query(static_cast<const ArrayTrieModel&>(model), index, history,
                   word, state_cache);
    case QUANT_ARRAY_TRIE:
      return Query(static_cast<const QuantArrayTrieModel&>(model), index,
                   history, word, state_cache);
  }
  LOG("FATAL") << "Unrecognized kenlm model type "
               << static_cast<int>(item.model_type) << " of model " << item.name;
  return kNoScore;
}

void KenLMRescorer::ExtractContext(const RescorerModelItem& item,
                                   const RescoringHistoryT<4>& history,
                                   lm::WordIndex context[4],
                                   int32_t* count) const {
  // Slot k is context when the order needs k + 1 context words.
  for (int k = 0; k < 4; ++k) {
    // Order 4 stops at k = 3 with three words, order 2 at k = 1 with one. Slot 0 is read even for
    // order 1; the start index of the loop in Query then skips it.
    if (k > 0 && item.ngram_order <= k + 1) return;
    const uint16_t word = history.Slot(k);
    if (EndsHistory(word)) return;
    context[k] = item.relabel_table->Find(word);
    *count = k + 1;
  }
}

template <class ModelT>
float KenLMRescorer::Query(const ModelT& model, int32_t index,
                           const RescoringHistoryT<4>& history, int32_t word,
                           StateCache* state_cache) const {
  const RescorerModelItem& item = model_items_[index];
  const uint16_t w = static_cast<uint16_t>(word);
  lm::WordIndex word_index;
  if (w == kEndOfSentence) {
    word_index = model.BaseVocabulary().EndSentence();
  } else {
    word_index = item.relabel_table->Find(w);
    // Index 0 is KenLM's unknown word. Returning here, before the cache is touched, leaves no
    // state behind for a word the model cannot score.
    if (word_index == RelabelTable::kAbsent || word_index == 0) return kNoScore;
  }

  lm::ngram::State next;
  float cost;
  const RescoringHistoryCKey key(history, index);
  const RescoringHistoryCKey next_key(history.Shifted(w), index);
  // The state after the word goes in last: its slot loads meanwhile.
  if (state_cache != nullptr) state_cache->Prefetch(next_key);
  auto hit = state_cache != nullptr ? state_cache->Get(key) : StateCache::iterator();
  if (state_cache != nullptr && hit != state_cache->end()) {
    const lm::ngram::State context_state = hit->second;
    // A log10 probability of -0.5 becomes a cost of about 1.1513; the lower the cost, the likelier
    // the word.
    cost = kLog10ToCost * model.FullScore(context_state, word_index, next).prob;
  } else {
    lm::WordIndex context[4] = {0, 0, 0, 0};
    int32_t n = 0;
    ExtractContext(item, history, context, &n);
    // Fewer context words than the order can use means that the history reaches back to the
    // sentence start: for order 4, two words start from the begin-of-sentence state and three from
    // the null context.
    lm::ngram::State state = n < item.ngram_order - 1 ? model.BeginSentenceState()
                                                      : model.NullContextState();
    lm::ngram::State fed;
    // Runs from the oldest word to the most recent, since each state builds on the one before. For
    // order 4 and n = 3 it reads context[2], [1], [0]; for order 1 and n = 1 it starts at 1 and
    // feeds nothing.
    for (int k = std::max(0, n - item.ngram_order + 1); k < n; ++k) {
      const lm::WordIndex context_word = context[n - 1 - k];
      if (context_word == kUnmappedWord || context_word == 0) return kNoScore;
      // Called for the state alone. KenLM requires the state going in and the one coming out to be
      // different objects, hence the copy back.
      model.FullScore(state, context_word, fed);
      state = fed;
    }
    if (state_cache != nullptr) state_cache->Put(key, state);
    cost = kLog10ToCost * model.FullScore(state, word_index, next).prob;
    if (state_cache == nullptr) return cost;
  }
  // The state after the word serves the next query along this hypothesis;
  // Put replaces an entry with the same key.
  state_cache->Put(next_key, next);
  return cost;
}

// The template body is in this source file, so other files can link to Query only for the classes
// instantiated here. A new model class needs an entry here and a case in QueryItem.
template float KenLMRescorer::Query(const lm::ngram::ProbingModel&, int32_t,
                                    const RescoringHistoryT<4>&, int32_t,
                                    StateCache*) const;
template float KenLMRescorer::Query(const lm::ngram::RestProbingModel&, int32_t,
                                    const RescoringHistoryT<4>&, int32_t,
                                    StateCache*) const;
template float KenLMRescorer::Query(const lm::ngram::TrieModel&, int32_t,
                                    const RescoringHistoryT<4>&, int32_t,
                                    StateCache*) const;
template float KenLMRescorer::Query(const lm::ngram::QuantTrieModel&, int32_t,
                                    const RescoringHistoryT<4>&, int32_t,
                                    StateCache*) const;
template float KenLMRescorer::Query(const lm::ngram::ArrayTrieModel&, int32_t,
                                    const RescoringHistoryT<4>&, int32_t,
                                    StateCache*) const;
template float KenLMRescorer::Query(const lm::ngram::QuantArrayTrieModel&,
                                    int32_t, const RescoringHistoryT<4>&, int32_t,
                                    StateCache*) const;

}  // namespace zelvar
