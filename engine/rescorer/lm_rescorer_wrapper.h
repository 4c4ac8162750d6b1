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

  // The contexts of the next utterance: `app_context` is borrowed (it must
  // outlive its use; null for none), `query_context` is owned and replaces
  // the previous one.
  void SetContext(const std::vector<uint16_t>* app_context,
                  std::unique_ptr<std::vector<uint16_t>> query_context);

  // Per utterance: empties the caches and drops both contexts.
  void Reset();

  // Empties both caches; the rescorer calls it when its models change.
  void OnCacheClear() override;

 private:
  LMRescorer* rescorer_;
  bool owns_rescorer_;
  const std::vector<uint16_t>* app_context_;
  std::unique_ptr<std::vector<uint16_t>> query_context_;
  std::unique_ptr<ScoreCache> score_cache_;
  std::unique_ptr<StateCache> state_cache_;
};

template <>
float LMRescorerWrapper::GetLmScore<4>(const RescoringHistoryT<4>& history,
                                       int32_t word, int32_t* match_length);
template <>
float LMRescorerWrapper::GetLmScore<8>(const RescoringHistoryT<8>& history,
                                       int32_t word, int32_t* match_length);

}  // namespace zelvar

#endif  // ENGINE_RESCORER_LM_RESCORER_WRAPPER_H_
