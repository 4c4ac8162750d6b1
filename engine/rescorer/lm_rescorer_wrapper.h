// The per-decoder front of a rescorer: holds the session's context vectors
// and two bounded caches (scores by word, history and enabled model set;
// model states by history and model) so that the (word, history) pairs that
// recur on many lattice arcs are scored once. The rescorer clears the caches
// through the delegate when its models change.
//
//   LMRescorerWrapper wrapper(session_rescorer, false, cache_size);
//   wrapper.SetContext(&app_phrases, std::move(query_phrases));
//   float cost = wrapper.GetLmScore(history, word, &match_length);
#ifndef ENGINE_RESCORER_LM_RESCORER_WRAPPER_H_
#define ENGINE_RESCORER_LM_RESCORER_WRAPPER_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/rescorer/levenshtein_automata.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/rescoring_utils.h"
#include "util/mru_cache.h"

namespace zelvar {

class LMRescorerWrapper : private RescoringCacheDelegate {
 public:
  // Cached (cost, match length) by (word, history, rescorer key).
  typedef HashingMRUCache<LMHistoryCKey, std::pair<float, int32_t>,
                          LMHistoryCKeyHash>
      ScoreCache;

  // Caches of `cache_size` entries each, and the wrapper registered as the
  // rescorer's cache delegate, only when `cache_size` is positive. With
  // `owns_rescorer` the wrapper deletes the rescorer.
  LMRescorerWrapper(LMRescorer* rescorer, bool owns_rescorer, int cache_size);
  ~LMRescorerWrapper() override;
  LMRescorerWrapper(const LMRescorerWrapper&) = delete;
  LMRescorerWrapper& operator=(const LMRescorerWrapper&) = delete;

  // The cost of `word` after `history`: 0 for word 0, 2147483648 after a
  // blocked history (0xfffd in slot 0), otherwise the rescorer's score with
  // the wrapper's contexts. Four-word histories are cached (a hit also
  // restores the match length); eight-word ones are not. *match_length is
  // written only for a query-context match. Needs a rescorer.
  template <int N>
  float GetLmScore(const RescoringHistoryT<N>& history, int32_t word,
                   int32_t* match_length);

  // Starts loading the cache slots that GetLmScore<4>(history, word) will
  // read first, so that the misses of several queries overlap. Changes
  // nothing.
  void Prefetch(const RescoringHistoryT<4>& history, int32_t word) const;

  // The contexts of the next utterance: `app_context` is borrowed (it must
  // outlive its use; null for none), `query_context` is owned and replaces
  // the previous one.
  void SetContext(const std::vector<uint16_t>* app_context,
                  std::unique_ptr<std::vector<uint16_t>> query_context);

  // Per utterance: empties the caches, drops both contexts and the phrase
  // automaton; the keyword automaton stays.
  void Reset();

  // Builds the phrase look-ahead automaton from the phrases of `context`
  // (context-vector format), replacing the previous one.
  void BuildAutomaton(const std::vector<uint16_t>& context);
  // One look-ahead step on that automaton (LMRescorer::LookAheadScore).
  // Ends the process when none was built.
  float LookAheadScore(uint16_t* state, int word, int* match_length) const;

  // Builds the keyword automaton from `keywords` (context-vector format),
  // each keyword with one edit before its exact tail; `exact_tails` is read
  // from the back (the last value for the last keyword), 0 when used up. A
  // request of the same keywords with the same exact tails as the one the
  // automaton was built from keeps it; any other rebuilds it. Before the
  // first build the kept request is the empty one, so an empty keyword
  // vector first builds nothing.
  void BuildLevenAuto(const std::vector<uint16_t>& keywords,
                      const std::vector<int32_t>& exact_tails);
  // ExpandStep on the keyword automaton; returns the greatest length in
  // *next (0 when empty). Ends the process when none was built.
  int32_t LookLevenScore(const std::vector<LAState>& states, int label,
                         uint16_t position, float score,
                         std::vector<LAState>* next) const;
  // Whether a keyword automaton was built (LookLevenScore needs one).
  bool HasLevenAuto() const { return leven_automata_ != nullptr; }
  // The keyword that `s` completes; empty for none. Needs the automaton.
  std::vector<uint16_t> GetLevenMatch(LAState s) const;

  // Empties both caches; the rescorer calls it when its models change.
  void OnCacheClear() override;

 private:
  LMRescorer* rescorer_;
  bool owns_rescorer_;
  const std::vector<uint16_t>* app_context_;
  std::unique_ptr<std::vector<uint16_t>> query_context_;
  std::unique_ptr<ScoreCache> score_cache_;
  std::unique_ptr<StateCache> state_cache_;
  std::unique_ptr<AhoCorasickTree> automaton_;
  std::unique_ptr<LevenshteinAutomata> leven_automata_;
  // The keywords, in the order they were inserted, with their exact tails,
  // of the request the keyword automaton was built from.
  std::vector<std::pair<std::vector<uint16_t>, int32_t>> leven_request_;
};

template <>
float LMRescorerWrapper::GetLmScore<4>(const RescoringHistoryT<4>& history,
                                       int32_t word, int32_t* match_length);
template <>
float LMRescorerWrapper::GetLmScore<8>(const RescoringHistoryT<8>& history,
                                       int32_t word, int32_t* match_length);

}  // namespace zelvar

#endif  // ENGINE_RESCORER_LM_RESCORER_WRAPPER_H_
