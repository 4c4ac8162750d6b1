/*
 * Scores words for a decoder by passing its contexts to a rescorer and remembering the results for
 * four-word histories. It also runs two automata built from context vectors: one for phrase
 * look-ahead, one for keywords with an edit allowed. An utterance begins with Reset, followed by
 * SetContext and, where look-ahead is wanted, BuildAutomaton, because Reset discards what those
 * two install. The keyword automaton outlives Reset and is rebuilt when its request changes.
 */
#include "engine/rescorer/lm_rescorer_wrapper.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include "base/log_lite.h"

namespace zelvar {
namespace {

// The cost of every word after a blocked history: 2^31, the decoder's
// infinite cost.
constexpr float kBlockedCost = 2147483648.0f;

// The rescorer takes contexts by reference, so an absent one is replaced by an empty vector; it is
// static so that the returned reference stays valid after the call.
const std::vector<uint16_t>& OrEmpty(const std::vector<uint16_t>* context) {
  static const std::vector<uint16_t> empty;
  return context != nullptr ? *context : empty;
}

}  // namespace

LMRescorerWrapper::LMRescorerWrapper(LMRescorer* rescorer, bool owns_rescorer,
                                     int cache_size)
    : rescorer_(rescorer),
      owns_rescorer_(owns_rescorer),
      app_context_(nullptr) {
  // Both caches exist or neither does, and a null score cache is what the other methods test for
  // to see that caching is off.
  if (cache_size > 0) {
    score_cache_ = std::make_unique<ScoreCache>(cache_size);
    state_cache_ = std::make_unique<StateCache>(cache_size);
    if (rescorer_ != nullptr) rescorer_->SetRescoringCacheDelegate(this);
  }
}

LMRescorerWrapper::~LMRescorerWrapper() {
  if (rescorer_ != nullptr) {
    // The rescorer may outlive this wrapper when it is borrowed, so it must drop its pointer here
    // or a later model change would call into a destroyed object.
    rescorer_->SetRescoringCacheDelegate(nullptr);
    if (owns_rescorer_) delete rescorer_;
  }
  state_cache_.reset();
  score_cache_.reset();
  leven_automata_.reset();
  automaton_.reset();
  query_context_.reset();
}

template <>
float LMRescorerWrapper::GetLmScore<4>(const RescoringHistoryT<4>& history,
                                       int32_t word, int32_t* match_length) {
  // Word 0 is tested first, so it costs 0 even after a blocked history.
  if (word == 0) return 0.0f;
  if (history.Slot(0) == kBlockedHistory) return kBlockedCost;
  if (score_cache_ == nullptr) {
    return rescorer_->GetLmScore<4>(history, word, OrEmpty(query_context_.get()),
                                    OrEmpty(app_context_), match_length,
                                    state_cache_.get());
  }
  // The rescorer key is part of the cache key, so a score computed under one set of models is not
  // returned under another.
  const LMHistoryCKey key(static_cast<uint16_t>(word), history,
                          rescorer_->GetRescorerKey());
  auto hit = score_cache_->Peek(key);
  if (hit != score_cache_->end()) {
    if (match_length != nullptr) *match_length = hit->second.second;
    return hit->second.first;
  }
  const float cost = rescorer_->GetLmScore<4>(
      history, word, OrEmpty(query_context_.get()), OrEmpty(app_context_),
      match_length, state_cache_.get());
  score_cache_->Put(key, {cost, match_length != nullptr ? *match_length : 0});
  return cost;
}

void LMRescorerWrapper::Prefetch(const RescoringHistoryT<4>& history,
                                 int32_t word) const {
  // These early exits and the key must stay the same as in GetLmScore<4>, or the slots loaded here
  // would not be the ones read there.
  if (word == 0 || history.Slot(0) == kBlockedHistory || score_cache_ == nullptr) {
    return;
  }
  const LMHistoryCKey key(static_cast<uint16_t>(word), history,
                          rescorer_->GetRescorerKey());
  score_cache_->Prefetch(key);
}

// Each call that passes the two checks goes to the rescorer, with a null state cache, so both
// caches hold results of four-word histories alone.
template <>
float LMRescorerWrapper::GetLmScore<8>(const RescoringHistoryT<8>& history,
                                       int32_t word, int32_t* match_length) {
  if (word == 0) return 0.0f;
  if (history.Slot(0) == kBlockedHistory) return kBlockedCost;
  return rescorer_->GetLmScore<8>(history, word, OrEmpty(query_context_.get()),
                                  OrEmpty(app_context_), match_length, nullptr);
}

// The contexts are not part of the cache key and nothing is cleared here, so scores cached under
// other contexts must be emptied first by calling Reset.
void LMRescorerWrapper::SetContext(
    const std::vector<uint16_t>* app_context,
    std::unique_ptr<std::vector<uint16_t>> query_context) {
  app_context_ = app_context;
  query_context_ = std::move(query_context);
}

void LMRescorerWrapper::Reset() {
  OnCacheClear();
  query_context_.reset();
  automaton_.reset();
  app_context_ = nullptr;
}

void LMRescorerWrapper::BuildAutomaton(const std::vector<uint16_t>& context) {
  automaton_ = std::make_unique<AhoCorasickTree>();
  // Phrases are stored last word first between separators; walked from the
  // back, each enters in spoken order, the last phrase first. A vector that
  // does not end with a separator is read as if it did; labels before the
  // first separator are no phrase.
  size_t end = context.size();
  // With {S, c, b, a, S}, S being the separator, the last label sets end to 4; at i = 0 the labels
  // 3 down to 1 are inserted as a, b, c. Neighbouring separators leave end equal to i + 1 and
  // insert nothing.
  for (size_t i = context.size(); i-- > 0;) {
    if (context[i] != kContextSeparator) continue;
    if (end > i + 1) {
      automaton_->Insert(std::make_reverse_iterator(context.begin() + end),
                         std::make_reverse_iterator(context.begin() + i + 1));
    }
    end = i;
  }
  // Failure links, breadth first; the root's children keep the root.
  AhoCorasickTree& tree = *automaton_;
  std::deque<uint16_t> queue;
  // State 0 is the root, and a transition to 0 means that there is no child.
  for (int label = 0; label < AhoCorasickTree::kLabels; ++label) {
    if (tree.transitions[0][label] != 0) queue.push_back(tree.transitions[0][label]);
  }
  // Breadth first order matters: the link of a node is derived from its parent's link and from
  // shallower nodes, which must be final by then.
  while (!queue.empty()) {
    const uint16_t f = queue.front();
    queue.pop_front();
    for (int label = 0; label < AhoCorasickTree::kLabels; ++label) {
      const uint16_t g = tree.transitions[f][label];
      if (g == 0) continue;
      // A node that completes a phrase falls back to the root, so matching starts afresh after it
      // instead of going on with a suffix of that phrase.
      if (tree.end[g]) {
        tree.failure[g] = 0;
      } else {
        // Follows the parent's links to the longest suffix that can be extended by this label.
        // With phrases (a, b, c) and (b, d), node a-b links to node b; for a-b-c, neither b nor
        // the root has a child c, so the link is the root.
        uint16_t h = tree.failure[f];
        while (tree.transitions[h][label] == 0 && h != 0) h = tree.failure[h];
        tree.failure[g] = tree.transitions[h][label];
      }
      queue.push_back(g);
    }
  }
}

float LMRescorerWrapper::LookAheadScore(uint16_t* state, int word,
                                        int* match_length) const {
  // Reset drops this automaton, so it has to be built again before look-ahead in the next
  // utterance.
  if (automaton_ == nullptr) LOG("FATAL") << "Please build automaton first!";
  return rescorer_->LookAheadScore(*automaton_, state, word, match_length);
}

void LMRescorerWrapper::BuildLevenAuto(const std::vector<uint16_t>& keywords,
                                       const std::vector<int32_t>& exact_tails) {
  // The request as the automaton would be built from it: keywords parsed
  // from the back, each in spoken order, with its exact tail. Two requests
  // give the same automaton exactly when these lists are equal.
  std::vector<std::pair<std::vector<uint16_t>, int32_t>> request;
  if (keywords.size() >= 2) {
    // Keywords and tails are both used from the back. For {S, b, a, S, c, S} with tails {2, 1},
    // the request is (c) with 1, then (a, b) with 2.
    size_t tails = exact_tails.size();
    size_t i = keywords.size();
    while (i > 0) {
      while (i > 0 && keywords[i - 1] == kContextSeparator) --i;
      if (i == 0) break;
      std::vector<uint16_t> keyword;
      while (i > 0 && keywords[i - 1] != kContextSeparator) keyword.push_back(keywords[--i]);
      request.emplace_back(std::move(keyword), tails > 0 ? exact_tails[--tails] : 0);
    }
  }
  if (request == leven_request_) {
    LOG("INFO") << "Levenshtein automata: Cache";
    return;
  }
  leven_automata_ = std::make_unique<LevenshteinAutomata>();
  for (const auto& entry : request) leven_automata_->Insert(entry.first, 1, entry.second);
  leven_automata_->Build();
  // Moved last, since the loop above still reads the request; the next call compares against it.
  leven_request_ = std::move(request);
  LOG("INFO") << "Levenshtein automata: Build";
}

int32_t LMRescorerWrapper::LookLevenScore(const std::vector<LAState>& states,
                                          int label, uint16_t position, float score,
                                          std::vector<LAState>* next) const {
  if (leven_automata_ == nullptr) {
    LOG("FATAL") << "Please build levenshtein automata first!";
  }
  leven_automata_->ExpandStep(states, static_cast<uint16_t>(label), position, score,
                              next);
  int32_t longest = 0;
  for (const LAState& s : *next) longest = std::max<int32_t>(longest, s.length);
  return longest;
}

std::vector<uint16_t> LMRescorerWrapper::GetLevenMatch(LAState s) const {
  // Unlike the phrase automaton this one survives Reset, so one build can serve many utterances.
  if (leven_automata_ == nullptr) {
    LOG("FATAL") << "Please build levenshtein automata first!";
  }
  return leven_automata_->KeywordMatch(s);
}

void LMRescorerWrapper::OnCacheClear() {
  // The null checks are needed because Reset comes here even when caching is off.
  if (score_cache_ != nullptr) score_cache_->Clear();
  if (state_cache_ != nullptr) state_cache_->Clear();
}

}  // namespace zelvar
