/*
 * Turns the raw costs a language model gives for a word into the cost the decoder uses. GetLmScore
 * drives it: the virtual GetLogProb supplies a main cost and extra (weight, cost) pairs,
 * ComputeBaseScore blends them as probabilities, a context matcher measures how far the word and
 * its history follow an expected phrase, and ContextScore scales the blend and adds a bonus for
 * that length. App context is reached only when query context gives no match. LookAheadScore
 * applies the same bonus formula while walking a phrase tree. Both matchers map word and history
 * through the homophone table, which copies share.
 */
#include "engine/rescorer/lm_rescorer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/registry.h"
#include "base/string_util.h"
#include "util/encode/zlib_util.h"

namespace zelvar {

LMRescorer::LMRescorer() : config_version_(0) {}

// Copying homophone_ copies the pointer, so a copy taken before LoadHomophone keeps its own null
// pointer and does not see a table loaded later. The list is written by hand: a new member must be
// added here, or copies start with its default value.
LMRescorer::LMRescorer(const LMRescorer& other)
    : homophone_(other.homophone_),
      function_config_(other.function_config_),
      class_words_(other.class_words_),
      config_version_(other.config_version_) {}

LMRescorer::~LMRescorer() = default;

void LMRescorer::SetRescoringCacheDelegate(RescoringCacheDelegate* delegate) {}
void LMRescorer::EnableModel(const std::string& name) {}
void LMRescorer::EnableModelByPath(const std::string& path) {}
void LMRescorer::SyncDynamicModels(const RescorerModelManager* manager) {}

std::vector<std::pair<std::string, std::string>>
LMRescorer::GetEnabledModelState() const {
  return {};
}

std::unique_ptr<LMRescorer> LMRescorer::Create(const std::string& name) {
  // The cast is unchecked, so classes registered under this tag must derive from LMRescorer.
  return std::unique_ptr<LMRescorer>(static_cast<LMRescorer*>(
      zudu::ClassRegistryInstance<lm_rescorer_registryRegistryTag>().DoGetObject(
          name)));
}

void LMRescorer::Init(const LMRescorerConfig& config,
                      const fst::SymbolTable* word_symbols) {
  InitInternal(config, word_symbols);
}

void LMRescorer::Init(RescorerModelManager* manager) { InitInternal(manager); }

float LMRescorer::ComputeBaseScore(float base_cost,
                                   const ExtraCosts& extra) const {
  if (extra.empty()) return base_cost;
  float base_weight = 1.0f;
  float accumulated = 0.0f;
  for (size_t i = 0; i < extra.size(); ++i) {
    const float weight = extra[i].first;
    const float cost = extra[i].second;
    if (cost < 0) continue;  // the model has no score for the word
    // A skipped model leaves its weight with the main model. With main probability 0.2 and one
    // extra of weight 0.5 and probability 0.4, prob is 0.2 × 0.5 + 0.4 × 0.5 = 0.3 and the result
    // about 1.204; were the extra cost negative, base_weight would stay 1 and the result be about
    // 1.609.
    base_weight = base_weight - weight;
    accumulated = accumulated + weight * std::exp(-cost);
    VLOG(2) << "index: " << i << ", extra_weight: " << weight
            << ", accumulated prob: " << accumulated;
  }
  const float prob = std::exp(-base_cost) * base_weight + accumulated;
  const float result = -std::log(prob);
  VLOG(2) << "base_weight: " << base_weight << ", final prob: " << prob
          << ", final score: " << result;
  return result;
}

uint16_t LMRescorer::Homophone(uint16_t word) const {
  if (homophone_ == nullptr) return word;
  auto found = homophone_->find(word);
  return found == homophone_->end() ? word : found->second;
}

void LMRescorer::LoadHomophone(const std::string& path) {
  if (homophone_ != nullptr) {
    LOG("WARNING") << "homophone dict has been loaded already.";
    return;
  }
  // Set before the file check, so a missing file still counts as loaded and later calls stop at
  // the warning above.
  homophone_ = std::make_shared<std::map<uint16_t, uint16_t>>();
  if (!File::Exists(path)) return;

  std::string packed;
  if (!File::ReadFileToString(path, &packed)) {
    throw std::runtime_error("cannot read the homophone table " + path);
  }
  std::string text;
  if (!ZlibStringUnCompress(packed, &text)) {
    throw std::runtime_error("homophone table " + path +
                             " is not one complete zlib stream");
  }
  std::vector<std::string> lines, ids;
  SplitStringToVector(text, "\n", true, &lines);
  for (const std::string& line : lines) {
    SplitStringToVector(line, " ", true, &ids);
    // Guards the read of ids[0]. A line "7 12 30" maps 7, 12 and 30 to 7.
    if (ids.empty()) continue;
    const uint16_t representative = static_cast<uint16_t>(::StringToInt(ids[0]));
    for (const std::string& id : ids) {
      (*homophone_)[static_cast<uint16_t>(::StringToInt(id))] = representative;
    }
  }
}

namespace {

// Context vectors end with a separator; one that does not is read as if it
// did. The length of the vector so read:
inline size_t TerminatedSize(const std::vector<uint16_t>& context) {
  // An empty vector keeps size 0. An unterminated one of 4 entries counts as 5, and ContextAt
  // reads index 4 as the separator.
  if (context.empty() || context.back() == kContextSeparator) return context.size();
  return context.size() + 1;
}

// The entry at `k` < TerminatedSize(context).
inline uint16_t ContextAt(const std::vector<uint16_t>& context, size_t k) {
  return k < context.size() ? context[k] : kContextSeparator;
}

}  // namespace

// Tracks the surviving positions together: current starts with the places that hold the word, and
// each history slot moves a position one entry on, to the word spoken before it, or drops it. For
// the phrase (a, b, c), stored c b a, word c and history b, x: c is found, b follows, x differs
// from a, so the result is 2. Context entries are compared as stored, so a phrase word that has a
// homophone representative must be stored as that representative to match.
template <int N>
int32_t LMRescorer::MatchInContextModel(const RescoringHistoryT<N>& history,
                                        const std::vector<uint16_t>& context,
                                        uint16_t word) const {
  const uint16_t w = Homophone(word);
  std::vector<size_t> current, next;
  for (size_t i = 0; i < context.size(); ++i) {
    if (context[i] == w) current.push_back(i);
  }
  if (current.empty()) return 0;
  const size_t size = TerminatedSize(context);
  for (int j = 0; j < N; ++j) {
    const uint16_t h = Homophone(history[j]);
    next.clear();
    for (size_t i : current) {
      if (i + 1 < size && ContextAt(context, i + 1) == h) {
        next.push_back(i + 1);
      }
    }
    if (next.empty()) return j + 1;
    current.swap(next);
  }
  return N + 1;
}

// Tries each phrase whose last word, the entry right after a separator, is the word, and walks
// back through it beside the history. Reaching the separator at step i means that a phrase of i +
// 1 words is complete. For the phrase (a, b, c), word c and history b, a, the separator comes at i
// = 2, best is 3 and the result 4. A phrase at the very front is found only if its leading
// separator is present.
template <int N>
int32_t LMRescorer::FullMatchInContextModel(const RescoringHistoryT<N>& history,
                                            const std::vector<uint16_t>& context,
                                            uint16_t word) const {
  const uint16_t w = Homophone(word);
  bool any_start = false;
  int32_t best = 0;
  for (size_t k = 1; k < context.size(); ++k) {
    if (context[k] != w || context[k - 1] != kContextSeparator) continue;
    any_start = true;
    // The walk ends at a separator at the latest at TerminatedSize - 1.
    for (int i = 0;; ++i) {
      const uint16_t c = ContextAt(context, k + 1 + i);
      if (c == kContextSeparator) {
        best = std::max(best, i + 1);
        break;
      }
      if (Homophone(history[i]) != c) break;
      // The history is used up here, and history[N] must not be read. The plain assignment cannot
      // lower best, since a separator is met at i = N - 1 at the latest and so gives at most N.
      if (i + 1 == N) {
        best = N;
        break;
      }
    }
  }
  return any_start ? best + 1 : 0;
}

namespace {

// The cost after a context match of length m under parameters `p` (the app,
// query or class parameter set, which share their fields).
template <class Params>
float ContextScore(const Params& p, float base, int32_t m) {
  float score;
  if (p.length_linear()) {
    // With alpha 0.9, beta 1, p1 0, p2 -1.5, min_length 1 and length_pow 1, a base of 5 and a
    // match of 3 give 4.5 - 1.5 × 2 = 1.5. Matches up to min_length have an excess of 0.
    const double excess = std::max(0, m - p.min_length());
    const double bonus =
        static_cast<double>(p.beta()) *
        (static_cast<double>(p.p1()) +
         static_cast<double>(p.p2()) * std::pow(excess, static_cast<double>(p.length_pow())));
    score = p.alpha() * base + static_cast<float>(bonus);
  } else {
    // Only two levels here: p1 for a match of 1, p2 for longer ones. With alpha 0.8, beta 1, p1 -1
    // and p2 -2, a base of 5 gives 3 for m = 1 and 2 for m = 2 or more.
    score = p.alpha() * base + p.beta() * (m == 1 ? p.p1() : p.p2());
  }
  // A large negative bonus would otherwise push the cost to zero or below. A NaN score also fails
  // the comparison and becomes the floor.
  const float kFloor = 1e-5f;
  return score > kFloor ? score : kFloor;
}

}  // namespace

float LMRescorer::LookAheadScore(const AhoCorasickTree& tree, uint16_t* state,
                                 int word, int* match_length) const {
  if (word == 0) return 0.0f;
  uint16_t next = 0;
  if (word > 0 && word < AhoCorasickTree::kLabels) {
    uint16_t s = *state;
    next = tree.transitions[s][word];
    // Entry 0 means no child, so the walk retries from ever shorter suffixes until one continues
    // with the word or the root is reached. With phrases 1 2 3 and 2 4, word 4 after 1 2 fails
    // there, falls back to the node for 2 and reaches depth 2. The failure links must lead to node
    // 0 for the loop to end.
    while (next == 0 && s != 0) {
      s = tree.failure[s];
      next = tree.transitions[s][word];
    }
  }
  *state = next;
  *match_length = tree.depth[next];
  // A base of 0 cancels alpha, leaving just the bonus for this depth.
  return ContextScore(function_config_.app_context(), 0.0f, *match_length);
}

template <int N>
float LMRescorer::GetLmScore(const RescoringHistoryT<N>& history, int32_t word,
                             const std::vector<uint16_t>& query_context,
                             const std::vector<uint16_t>& app_context,
                             int32_t* match_length,
                             StateCache* state_cache) const {
  if (word == 0) return 0.0f;
  float base_cost = 0.0f;
  // Must start empty, because GetLogProb appends to it.
  ExtraCosts extra;
  GetLogProb(history, word, state_cache, &base_cost, &extra);
  const float base = ComputeBaseScore(base_cost, extra);
  const uint16_t w = static_cast<uint16_t>(word);

  if (!query_context.empty()) {
    const QueryContextScoringFunctionConfig& query = function_config_.query_context();
    // The query setting picks the matcher for class words too; being a class word changes only the
    // parameters used for scoring below.
    const int32_t m = query.full_match()
                          ? FullMatchInContextModel(history, query_context, w)
                          : MatchInContextModel(history, query_context, w);
    if (m >= 1) {
      // Written only on a query match. After an app match or no match the caller's value is left
      // as it was.
      if (match_length != nullptr) *match_length = m;
      return ContextScore(class_words_.count(w) != 0
                              ? function_config_.class_context()
                              : query,
                          base, m);
    }
  }
  if (!app_context.empty()) {
    const AppContextScoringFunctionConfig& app = function_config_.app_context();
    const int32_t m = app.full_match()
                          ? FullMatchInContextModel(history, app_context, w)
                          : MatchInContextModel(history, app_context, w);
    if (m >= 1) return ContextScore(app, base, m);
  }
  return base;
}

// The template bodies live in this source file, so other files can link only to the lengths
// instantiated here. Another history length needs its own lines here and a GetLogProb overload to
// go with it.
template int32_t LMRescorer::MatchInContextModel<4>(
    const RescoringHistoryT<4>&, const std::vector<uint16_t>&, uint16_t) const;
template int32_t LMRescorer::MatchInContextModel<8>(
    const RescoringHistoryT<8>&, const std::vector<uint16_t>&, uint16_t) const;
template int32_t LMRescorer::FullMatchInContextModel<4>(
    const RescoringHistoryT<4>&, const std::vector<uint16_t>&, uint16_t) const;
template int32_t LMRescorer::FullMatchInContextModel<8>(
    const RescoringHistoryT<8>&, const std::vector<uint16_t>&, uint16_t) const;
template float LMRescorer::GetLmScore<4>(const RescoringHistoryT<4>&, int32_t,
                                         const std::vector<uint16_t>&,
                                         const std::vector<uint16_t>&, int32_t*,
                                         StateCache*) const;
template float LMRescorer::GetLmScore<8>(const RescoringHistoryT<8>&, int32_t,
                                         const std::vector<uint16_t>&,
                                         const std::vector<uint16_t>&, int32_t*,
                                         StateCache*) const;

DummyLMRescorer::~DummyLMRescorer() = default;

std::unique_ptr<LMRescorer> DummyLMRescorer::Copy() const {
  // The copy constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<LMRescorer>(new DummyLMRescorer(*this));
}

// Leaving extra untouched makes ComputeBaseScore return the 0 as it is. A context match can still
// change the final cost, down to the 1e-5 floor.
void DummyLMRescorer::GetLogProb(const RescoringHistoryT<4>& history,
                                 int32_t word, StateCache* state_cache,
                                 float* base_cost, ExtraCosts* extra) const {
  *base_cost = 0;
}

void DummyLMRescorer::GetLogProb(const RescoringHistoryT<8>& history,
                                 int32_t word, StateCache* state_cache,
                                 float* base_cost, ExtraCosts* extra) const {
  *base_cost = 0;
}

}  // namespace zelvar
