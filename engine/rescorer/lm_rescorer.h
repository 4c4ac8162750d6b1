// The n-gram rescorer interface of the CLG decoder: implementations are
// created by registry name, initialised once as the model's prototype and
// copied per session; GetLogProb gives the raw model costs of a word after a
// history, and GetLmScore turns them into the cost the decoder uses: the
// main and extra models interpolated, then scaled and given a bonus when the
// word continues an expected context phrase. Also the cache-clear delegate
// that a rescorer tells when cached scores become stale, and the dummy
// rescorer under which every word costs 0.
//
// Context vectors hold phrases, each preceded by the separator 0xfffc and
// stored last word first, and end with 0xfffc: the phrases (a, b, c) and
// (d, e) are 0xfffc c b a 0xfffc e d 0xfffc. A vector that does not end with
// the separator is read as if it did; no walk reads past its end.
//
//   std::unique_ptr<LMRescorer> rescorer = LMRescorer::Create(config.model_type());
//   if (rescorer == nullptr) { /* no rescoring */ }
//   rescorer->Init(manager);
//   std::unique_ptr<LMRescorer> session_copy = rescorer->Copy();
#ifndef ENGINE_RESCORER_LM_RESCORER_H_
#define ENGINE_RESCORER_LM_RESCORER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/rescorer/lm_rescorer_config.pb.h"
#include "engine/rescorer/rescoring_utils.h"

namespace fst {
class SymbolTable;
}  // namespace fst

namespace zelvar {

class RescorerModelManager;

// Told by a rescorer when the scores cached for it are no longer valid.
class RescoringCacheDelegate {
 public:
  virtual ~RescoringCacheDelegate() = default;
  virtual void OnCacheClear() = 0;
};

class LMRescorer {
 public:
  // (weight, cost) of each extra model.
  typedef std::vector<std::pair<float, float>> ExtraCosts;

  LMRescorer();
  virtual ~LMRescorer();
  LMRescorer& operator=(const LMRescorer&) = delete;

  // A new rescorer of the same class and state.
  virtual std::unique_ptr<LMRescorer> Copy() const = 0;
  // Identifies the enabled model set; part of the score-cache key.
  virtual int32_t GetRescorerKey() const = 0;
  // Base: does nothing.
  virtual void SetRescoringCacheDelegate(RescoringCacheDelegate* delegate);
  virtual void EnableModel(const std::string& name);
  virtual void EnableModelByPath(const std::string& path);
  virtual void SyncDynamicModels(const RescorerModelManager* manager);
  // (name, path) of each enabled model; base: empty.
  virtual std::vector<std::pair<std::string, std::string>> GetEnabledModelState()
      const;
  virtual void InitInternal(const LMRescorerConfig& config,
                            const fst::SymbolTable* word_symbols) = 0;
  virtual void InitInternal(RescorerModelManager* manager) = 0;
  // Writes the main model's cost of `word` after `history` to *base_cost and
  // appends one (weight, cost) pair per enabled extra model to *extra. Costs
  // are negated natural-log probabilities; a negative cost means the model
  // has no score. `state_cache` may be null.
  virtual void GetLogProb(const RescoringHistoryT<4>& history, int32_t word,
                          StateCache* state_cache, float* base_cost,
                          ExtraCosts* extra) const = 0;
  virtual void GetLogProb(const RescoringHistoryT<8>& history, int32_t word,
                          StateCache* state_cache, float* base_cost,
                          ExtraCosts* extra) const = 0;

  // A new rescorer of the class registered under `name` in
  // "lm_rescorer_registry", or null when no class has that name.
  static std::unique_ptr<LMRescorer> Create(const std::string& name);

  void Init(const LMRescorerConfig& config, const fst::SymbolTable* word_symbols);
  void Init(RescorerModelManager* manager);

  // Interpolates in probability space: -ln(e^-base_cost × (1 - Σw) + Σ w e^-c)
  // over the extra pairs (w, c) whose cost c is not negative; base_cost
  // itself when `extra` is empty. Single precision throughout.
  float ComputeBaseScore(float base_cost, const ExtraCosts& extra) const;

  // The representative of `word`, or `word` when it has none.
  uint16_t Homophone(uint16_t word) const;
  // Loads the homophone table once: a zlib stream of lines of decimal word
  // ids, the first id of a line the representative of all of them (the last
  // line naming an id wins; ids keep their low 16 bits). A missing file
  // gives an empty table; a second call only warns. Throws
  // std::runtime_error naming the file when it exists but cannot be read or
  // is not one complete zlib stream.
  void LoadHomophone(const std::string& path);

  // Length of the longest match of `word` and then the history (slot 0
  // first; an empty slot matches a separator) anywhere in a context
  // phrase, the word included: 0 when no phrase holds the word, N + 1 when
  // all N history words match.
  template <int N>
  int32_t MatchInContextModel(const RescoringHistoryT<N>& history,
                              const std::vector<uint16_t>& context,
                              uint16_t word) const;
  // Whole phrases that end with `word`: L + 1 for the longest phrase of L
  // words (L <= N) that the history completes, N + 1 when the history's N
  // words all match a longer phrase, 1 when phrases end with the word but
  // none is matched, 0 when none ends with it.
  template <int N>
  int32_t FullMatchInContextModel(const RescoringHistoryT<N>& history,
                                  const std::vector<uint16_t>& context,
                                  uint16_t word) const;

  // The cost of `word` after `history`: 0 for word 0; otherwise the
  // interpolated model cost, scaled and given a bonus by the query-context
  // parameters (the class parameters for a class word) when the word
  // matches in `query_context` (the match length then goes to
  // *match_length when it is not null), else by the app-context
  // parameters when it matches in `app_context`; never below 1e-5 when a
  // context matched. `state_cache` is only passed on to GetLogProb.
  template <int N>
  float GetLmScore(const RescoringHistoryT<N>& history, int32_t word,
                   const std::vector<uint16_t>& query_context,
                   const std::vector<uint16_t>& app_context,
                   int32_t* match_length, StateCache* state_cache) const;

  // One step of the phrase look-ahead: moves *state (a node of `tree`) on by
  // `word`, following failure links, and writes the depth of the new node
  // (the length of the phrase prefix matched) to *match_length. Returns the
  // app-context bonus of that length, never below 1e-5; 0 for word 0, which
  // changes nothing. A word of 150 or more has no child anywhere: the state
  // returns to the root with length 0.
  float LookAheadScore(const AhoCorasickTree& tree, uint16_t* state, int word,
                       int* match_length) const;

  // Scores `word` with the class-context parameters from now on.
  void AddClassWord(uint16_t word) { class_words_.insert(word); }

  // Configuration version of the dynamic models this rescorer holds; 0 in a
  // new rescorer. Kept by the prototype holder.
  int32_t config_version() const { return config_version_; }
  void set_config_version(int32_t version) { config_version_ = version; }

 protected:
  // Shares the homophone table and copies the rest: what Copy builds on.
  LMRescorer(const LMRescorer& other);

  // Word to representative word; absent until loaded; shared by copies.
  std::shared_ptr<std::map<uint16_t, uint16_t>> homophone_;
  ContextScoringFunctionConfig function_config_;
  // Words scored with the class-context parameters.
  std::set<uint16_t> class_words_;
  int32_t config_version_;
};

// A rescorer without models: every word costs 0 and no extra model answers.
class DummyLMRescorer : public LMRescorer {
 public:
  DummyLMRescorer() = default;
  ~DummyLMRescorer() override;

  std::unique_ptr<LMRescorer> Copy() const override;
  int32_t GetRescorerKey() const override { return 0; }
  void EnableModel(const std::string& name) override {}
  void EnableModelByPath(const std::string& path) override {}
  void InitInternal(const LMRescorerConfig& config,
                    const fst::SymbolTable* word_symbols) override {}
  void InitInternal(RescorerModelManager* manager) override {}
  void GetLogProb(const RescoringHistoryT<4>& history, int32_t word,
                  StateCache* state_cache, float* base_cost,
                  ExtraCosts* extra) const override;
  void GetLogProb(const RescoringHistoryT<8>& history, int32_t word,
                  StateCache* state_cache, float* base_cost,
                  ExtraCosts* extra) const override;

 private:
  DummyLMRescorer(const DummyLMRescorer& other) = default;
};

}  // namespace zelvar

#endif  // ENGINE_RESCORER_LM_RESCORER_H_
