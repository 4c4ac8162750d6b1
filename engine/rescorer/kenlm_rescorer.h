// The rescorer over several weighted n-gram models: a list of models from
// the model manager, of which at most one per group is enabled. The model of
// the group "secondpass" is the main model; the other enabled models are
// extras whose weights add up to at most 1. GetLogProb asks each enabled
// model for the cost of a word after a four-word history, reading and
// filling the caller's cache of model states so that scoring a hypothesis
// word by word costs one FullScore per word and model.
//
//   std::unique_ptr<LMRescorer> prototype = LMRescorer::Create("KenLMRescorer");
//   prototype->Init(manager);                 // enables the default models
//   std::unique_ptr<LMRescorer> session = prototype->Copy();
//   session->GetLogProb(history, word, &state_cache, &base_cost, &extra);
#ifndef ENGINE_RESCORER_KENLM_RESCORER_H_
#define ENGINE_RESCORER_KENLM_RESCORER_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/rescorer_model_manager.h"
#include "engine/rescorer/rescoring_utils.h"
#include "lm/state.h"

namespace zelvar {

class KenLMRescorer : public LMRescorer {
 public:
  // The cost a model gives for a word or context word it does not know.
  static constexpr float kNoScore = -1.5f;
  // The word id of the end of the sentence.
  static constexpr uint16_t kEndOfSentence = 0xfffa;
  // A context word without an entry in the model's relabel map: a value no
  // vocabulary index takes.
  static constexpr lm::WordIndex kUnmappedWord = RelabelTable::kAbsent;

  KenLMRescorer();
  ~KenLMRescorer() override;
  KenLMRescorer& operator=(const KenLMRescorer&) = delete;

  // A new rescorer with copies of the items (sharing their models and
  // relabel maps), the indexes, the enabled set, the key and the delegate.
  std::unique_ptr<LMRescorer> Copy() const override;
  // Bit (index mod 32) is set for every enabled model index.
  int32_t GetRescorerKey() const override { return rescorer_key_; }
  // Borrowed; null clears it.
  void SetRescoringCacheDelegate(RescoringCacheDelegate* delegate) override {
    cache_delegate_ = delegate;
  }
  // Enable the model of that name or path; nothing changes when none has it.
  void EnableModel(const std::string& name) override;
  void EnableModelByPath(const std::string& path) override;
  // Overwrites the items of the manager's dynamic models that this rescorer
  // holds (by name); indexes, enabled set and key stay. The delegate, when
  // set, is told to clear its caches on every call.
  void SyncDynamicModels(const RescorerModelManager* manager) override;
  // (name, path) of each enabled model, by ascending group name.
  std::vector<std::pair<std::string, std::string>> GetEnabledModelState()
      const override;
  // Initialises through a temporary manager without dynamic updates.
  void InitInternal(const LMRescorerConfig& config,
                    const fst::SymbolTable* word_symbols) override;
  // Takes the manager's scoring functions, homophone table and init list,
  // indexes the models and enables the default ones. Raises the toolkit
  // error when no "secondpass" model is enabled or its weight is not 1.
  void InitInternal(RescorerModelManager* manager) override;
  // The main model's cost goes to *base_cost (untouched when the main model
  // is not valid), one (weight, cost) pair per other valid enabled model to
  // *extra, in ascending group order. *extra must be empty.
  void GetLogProb(const RescoringHistoryT<4>& history, int32_t word,
                  StateCache* state_cache, float* base_cost,
                  ExtraCosts* extra) const override;
  // Not supported: ends the process.
  void GetLogProb(const RescoringHistoryT<8>& history, int32_t word,
                  StateCache* state_cache, float* base_cost,
                  ExtraCosts* extra) const override;

  // Enables the model at a valid index, replacing the enabled model of its
  // group, unless the weights of the enabled extra models would pass 1.
  void EnableModel(int index);
  // Enables "secondpass", "bugfix" and "newword"; raises the toolkit error
  // when no main model is enabled (none named "secondpass", or its group or
  // weight keeps it from being enabled) or its weight is not 1.
  void EnableDefaultModels();
  // Fills the name and path indexes from the model list; the first index of
  // a name or path wins.
  void BuildModelIndexes();

  // The history's context words as `item` maps them, most recent first, as
  // far as its order needs them; kUnmappedWord for a word without an entry.
  // The caller zeroes `context` and `count`.
  void ExtractContext(const RescorerModelItem& item,
                      const RescoringHistoryT<4>& history,
                      lm::WordIndex context[4], int32_t* count) const;
  // The cost of `word` after `history` under the model at `index`, whose
  // class is ModelT; kNoScore when the word or a context word is unknown.
  template <class ModelT>
  float Query(const ModelT& model, int32_t index,
              const RescoringHistoryT<4>& history, int32_t word,
              StateCache* state_cache) const;

 private:
  KenLMRescorer(const KenLMRescorer& other);

  // The cost under item `index`, dispatched on its model class.
  float QueryItem(int32_t index, const RescoringHistoryT<4>& history,
                  int32_t word, StateCache* state_cache) const;
  void UpdateKey();

  std::vector<RescorerModelItem> model_items_;
  std::map<std::string, int32_t> name_index_;
  std::map<std::string, int32_t> path_index_;
  // Group to the index of its enabled model.
  std::map<std::string, int32_t> enabled_models_;
  int32_t rescorer_key_;
  RescoringCacheDelegate* cache_delegate_;
};

}  // namespace zelvar

#endif  // ENGINE_RESCORER_KENLM_RESCORER_H_
