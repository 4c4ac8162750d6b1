/*
 * Runs a beam search over a lazily expanded graph and reads its results back. BeginDecode seeds
 * the start state; AdvanceDecoding then turns active_states_ into active_arcs_, may collect
 * garbage, and turns the surviving arcs back into active_states_ before crossing epsilon arcs.
 * best_cost_ carries the epsilon pass's best token into the next frame's cutoff, while
 * band_cutoff_ tightens within one frame. Search states belong to search_hash_ or state_pool_; the
 * active lists borrow them and must be dropped whenever the hash is cleared. The result methods
 * walk active_states_, so they are called between two AdvanceDecoding calls. SetDecodable must
 * come before the first AdvanceDecoding.
 */
#include "engine/decoder/clg_decoder.h"

#include <malloc.h>

#include <algorithm>
#include <limits>

#include "base/log_lite.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/interface/decodable_interface.h"
#include "engine/lattice/lattice.h"
#include "engine/rescorer/lm_rescorer_wrapper.h"

namespace zelvar {
namespace dcd {
namespace {

// Threshold above which the acoustic look-ahead prunes.
constexpr float kLookAheadThreshold = 0.0009765625f;

// Lowest cost among an arc's tokens 0 .. num_states.
float LowestTokenCost(const SearchArc& arc) {
  float c = arc.tokens[0].cost;
  for (int k = 1; k <= arc.num_states; ++k) c = std::min(c, arc.tokens[k].cost);
  return c;
}

}  // namespace

// The model and the options are kept by reference, so both must outlive the decoder. A null
// `lattice` makes the decoder create and own one; a given lattice is cleared in the destructor but
// not deleted.
ClgDecoder::ClgDecoder(const HMMTransitionModel& hmm, const SearchOptions& opts,
                       std::shared_ptr<const Graph> fst, LMRescorer* rescorer,
                       Lattice* lattice)
    : hmm_model_(hmm),
      options_(opts),
      fst_(std::move(fst)),
      lattice_(lattice),
      owns_lattice_(lattice == nullptr),
      beam_(opts.cbeam) {
  active_arcs_.reserve(10000);
  active_states_.reserve(10000);
  if (lattice_ == nullptr) lattice_ = new Lattice(rescorer, opts);
  if (opts.allow_non_final) final_mode_ = 2;
}

// ClearSearchHash may move the cached states into the pool (use_search_pool), so the pool is
// emptied last; the other order would leak them.
ClgDecoder::~ClgDecoder() {
  lattice_->Clear();
  if (owns_lattice_) delete lattice_;
  ClearSearchHash();
  ClearSearchPool();
}

void ClgDecoder::SetContext(const std::vector<uint16_t>* app,
                            std::vector<uint16_t>* query) {
  lattice_->rescorer_->SetContext(app,
                                  std::unique_ptr<std::vector<uint16_t>>(query));
}

// The kNoStateId test also protects the cache: that value is -1, the key which search_hash_
// reserves for empty slots. The closing epsilon pass sets best_cost_, without which the first
// frame would have no finite cutoff.
bool ClgDecoder::BeginDecode() {
  const int s = fst_->Start();
  if (s == fst::kNoStateId) return false;
  LatticeState* start = lattice_->CreateStartState(s);
  FindSearchState(s)->Activate(TokenTpl{start, 0.0f}, &active_states_);
  ExpandEpsilonArcs(std::numeric_limits<int32_t>::max());
  return !active_states_.empty();
}

bool ClgDecoder::AdvanceDecoding(int max_frames) {
  for (int i = 0;; ++i) {
    // The question concerns the last frame already decoded, so before the first frame it is asked
    // about frame -1. With max_frames 10 and no end in sight, the loop decodes ten frames and
    // leaves in its eleventh iteration.
    if (decodable_->IsLastFrame(num_frames_decoded_ - 1) || i >= max_frames) {
      break;
    }
    // frame_ starts at -1 and num_frames_decoded_ at 0. Both advance once per iteration, so from
    // here until the end of the step they are equal.
    ++frame_;
    ExpandActiveStates();
    const int period = options_.gc_period;
    // With a gc_period of 10 the collection runs in frames 9, 19, 29 and so on; a period of 0 or
    // less leaves just the limit on live lattice objects. The place matters: ExpandActiveStates
    // has emptied active_states_, so the active arcs are the only roots that Gc has to mark.
    if ((period > 0 && (frame_ + 1) % period == 0) ||
        static_cast<int64_t>(options_.max_total_tokens_for_gc) <
            static_cast<int64_t>(lattice_->NumLiveObjects())) {
      VLOG(1) << "Performing GC at frame " << frame_;
      Gc();
      // Hands the freed heap pages back to the system, which free alone need not do.
      malloc_trim(0);
    }
    ExpandActiveArcs();
    ExpandEpsilonArcs(std::numeric_limits<int32_t>::max());
    if (FLAGS_v > 2) PrintFrameUsage();
    ++num_frames_decoded_;
  }
  return true;
}

void ClgDecoder::MakeActiveTokens() {
  if (!options_.use_rescoring) return;
  for (SearchState* state : active_states_) {
    if (state == nullptr || state->token.lattice_state == nullptr) continue;
    state->token.lattice_state->MakePendingTokens(
        &lattice_->used_rescoring_token_list_, &lattice_->token_free_list_,
        &lattice_->pending_blocks_);
  }
}

// Moves each state's token into its emitting arcs and leaves active_states_ empty for the states
// that the arc pass will enter. The cutoff starts from the last epsilon pass and can only fall:
// with a best of 10 and a beam of 8 it starts at 18, and an expansion that returns 7 lowers it to
// 15 for the states still to come.
void ClgDecoder::ExpandActiveStates() {
  float cutoff = best_cost_ + beam_;
  for (size_t i = 0; i < active_states_.size(); ++i) {
    SearchState* state = active_states_[i];
    if (state == nullptr) continue;
    // Epsilon arcs were already crossed at the end of the previous frame, so a state without
    // emitting arcs has nothing more to pass on.
    if (state->emitting_arcs.size == 0 || state->token.cost > cutoff) {
      state->Deactivate(&active_states_);
      continue;
    }
    const float b = state->ExpandIntoArcs(options_, cutoff, &active_arcs_);
    cutoff = std::min(b + beam_, cutoff);
    state->Deactivate(&active_states_);
  }
  active_states_.clear();
}

// Advances the arcs by one frame in three passes that share band_cutoff_: expansion sets it to
// best + beam, the band may lower it, and compaction applies it while entering the following
// states.
void ClgDecoder::ExpandActiveArcs() {
  band_cutoff_ = kInfiniteCost;
  arc_costs_.resize(active_arcs_.size());
  const auto result =
      ExpandActiveArcs_ArcExpansion(0, static_cast<int>(active_arcs_.size()));
  const int best_slot = std::get<2>(result);
  // The best arc goes first so that compaction enters its next state first, and the cutoff can
  // tighten before the other arcs are tested.
  if (best_slot != -1) SwapArcs(0, best_slot);
  ExpandActiveArcs_BandPruning();
  ExpandActiveArcs_ListCompaction();
  arc_costs_.clear();
}

// Expands the arcs in [begin, end) and prunes against the best cost so far. With a beam of 10 and
// costs 20, 28, 15, the 28 passes under the cutoff of 30 before the 15 lowers it to 25;
// ListCompaction tests again and drops it. The best slot is -1 when no arc survives.
std::tuple<float, float, int> ClgDecoder::ExpandActiveArcs_ArcExpansion(
    int begin, int end) {
  ArcExpandOptions& opts = expand_options_;
  opts.unused_cost = kInfiniteCost;
  opts.prune_cost = kInfiniteCost;
  opts.lookahead_cost = kInfiniteCost;
  opts.lookahead_cutoff = kInfiniteCost;
  for (TokenTpl& t : scratch_tokens_) t.Clear();
  opts.scratch_tokens = scratch_tokens_;
  opts.options = &options_;
  opts.lattice = lattice_;
  float best = kInfiniteCost;
  float worst = -kInfiniteCost;
  int best_slot = -1;
  float lookahead_best = kInfiniteCost;
  float lookahead_cutoff = kInfiniteCost;
  const bool lookahead = options_.acoustic_lookahead > kLookAheadThreshold;
  for (int i = begin; i < end; ++i) {
    SearchArc* arc = active_arcs_[i];
    if (arc == nullptr) continue;
    const std::pair<float, float> r =
        arc->Expand(hmm_model_, num_frames_decoded_, decodable_, &opts);
    const float c = r.first;
    const float a = r.second;
    // Written as a negation so that a NaN cost is dropped too. As band_cutoff_ starts at
    // kInfiniteCost, an arc without a finite cost fails here even when it comes first.
    if (!(c < band_cutoff_)) {
      arc->Deactivate();
      active_arcs_[i] = nullptr;
      continue;
    }
    if (lookahead) {
      if (a > lookahead_cutoff) {
        arc->Deactivate();
        active_arcs_[i] = nullptr;
        continue;
      }
      // Look-ahead values have a best and a cutoff of their own, apart from the token costs. Both
      // go into `opts`, so the next Expand call sees the tightened limits.
      if (a < lookahead_best) {
        lookahead_best = a;
        lookahead_cutoff = a + beam_;
        opts.lookahead_cost = a;
        opts.lookahead_cutoff = a + beam_;
      }
    }
    if (c < best) {
      best = c;
      best_slot = i;
      band_cutoff_ = c + beam_;
      opts.prune_cost = c + beam_;
    }
    arc_costs_[i] = c;
    worst = std::max(worst, c);
  }
  return std::make_tuple(best, worst, best_slot);
}

void ClgDecoder::SwapArcs(int i, int j) {
  if (i == j) return;
  std::swap(active_arcs_[i], active_arcs_[j]);
  // arc_costs_ is filled only during ExpandActiveArcs; outside it the vector is empty and just the
  // arcs are swapped.
  if (static_cast<size_t>(std::max(i, j)) < arc_costs_.size()) {
    std::swap(arc_costs_[i], arc_costs_[j]);
  }
}

void ClgDecoder::ExpandActiveArcs_BandPruning() {
  // The size still counts the null slots of pruned arcs, so this is a cheap first test and
  // ComputeBand counts the live arcs. A negative max_arcs becomes a huge unsigned value and
  // switches the band off.
  if (active_arcs_.size() > static_cast<uint32_t>(options_.max_arcs)) {
    band_cutoff_ = std::min(band_cutoff_, ComputeBand());
  }
}

// Finds the cost at index max_arcs in ascending order, without a full sort. For max_arcs 2 and
// costs 5, 9, 7, 12 it returns 9. Compaction keeps costs equal to the cutoff, so 5, 7 and 9 stay:
// the band is a cost limit and not an exact count.
float ClgDecoder::ComputeBand() {
  std::vector<float> costs;
  costs.reserve(active_arcs_.size());
  for (const SearchArc* arc : active_arcs_) {
    if (arc != nullptr && arc->active) costs.push_back(LowestTokenCost(*arc));
  }
  const size_t rank = static_cast<uint32_t>(options_.max_arcs);
  if (costs.size() <= rank) return kInfiniteCost;
  std::nth_element(costs.begin(), costs.begin() + rank, costs.end());
  return costs[rank];
}

// Filters active_arcs_ in place; `kept` never passes `i`, so no unread slot is overwritten.
// Entering a next state adds to active_states_ and leaves the arc list alone.
void ClgDecoder::ExpandActiveArcs_ListCompaction() {
  size_t kept = 0;
  for (size_t i = 0; i < active_arcs_.size(); ++i) {
    SearchArc* arc = active_arcs_[i];
    if (arc == nullptr) continue;
    const float c = LowestTokenCost(*arc);
    if (!(c <= band_cutoff_)) {
      arc->Deactivate();
      continue;
    }
    active_arcs_[kept++] = arc;
    const float e = arc->GetExitCost();
    if (e < kInfiniteCost && e < band_cutoff_) {
      const float r = ExpandToFollowingState(band_cutoff_, arc).second;
      // The cost reached in the next state bounds the arcs that follow. If it is 12 with a beam of
      // 10, a cutoff of 25 falls to 22; arcs already kept are not tested again.
      if (r + beam_ < band_cutoff_) band_cutoff_ = r + beam_;
    }
  }
  active_arcs_.resize(kept);
}

// Creates the next state on first use and offers it the arc's exit token through SetToken, which
// also receives the lattice. The float returned is the first of SetToken's two results, which
// callers take as the cost reached.
std::pair<SearchState*, float> ClgDecoder::ExpandToFollowingState(
    float cutoff, SearchArc* arc) {
  SearchState* s = FindNextState(arc);
  const std::pair<float, float> r =
      s->SetToken(*arc, options_, frame_, cutoff, &active_states_, lattice_);
  return {s, r.first};
}

// Relaxes epsilon arcs breadth first until no token improves. Only the first loop walks
// active_states_, because SetToken is handed that list during the second; newly reached states
// come in through the queue instead.
void ClgDecoder::ExpandEpsilonArcs(int) {
  float best = kInfiniteCost;
  std::deque<SearchState*> queue;
  for (SearchState* state : active_states_) {
    if (state == nullptr) continue;
    best = std::min(best, state->token.cost);
    if (state->epsilon_arcs.size > 0) {
      state->in_eps_queue = 1;
      queue.push_back(state);
    }
  }
  int64_t count = 0;
  while (!queue.empty()) {
    SearchState* state = queue.front();
    queue.pop_front();
    // Cleared before the expansion, so that a later improvement can queue the same state again.
    state->in_eps_queue = 0;
    // `best` may have fallen since the state was queued, hence the beam test at this point.
    if (!(state->token.cost < best + beam_)) continue;
    const float cutoff = options_.prune_eps ? best + beam_ : kInfiniteCost;
    best = std::min(best, ExpandEpsilonArcs(options_, cutoff, &queue, state));
    ++count;
    // Bounds the work per frame when epsilon cycles keep improving tokens. The flags of the states
    // left over are cleared because states stay cached: a stale flag would keep them out of the
    // queue in later frames.
    if (count > options_.max_cycles) {
      for (SearchState* rest : queue) rest->in_eps_queue = 0;
      queue.clear();
      break;
    }
  }
  best_cost_ = best;
}

// Passes the state's token through each epsilon arc into the next state, using the arc's own token
// 0 for the moment of crossing. Returns the lowest cost reached, or kInfiniteCost when nothing
// passed the cutoff.
float ClgDecoder::ExpandEpsilonArcs(const SearchOptions&, float cutoff,
                                    std::deque<SearchState*>* queue,
                                    SearchState* state) {
  float best = kInfiniteCost;
  for (size_t i = 0; i < state->epsilon_arcs.size; ++i) {
    SearchArc& arc = state->epsilon_arcs[i];
    const float d = arc.weight + state->token.cost;
    if (cutoff > d && d < arc.tokens[0].cost) {
      arc.tokens[0] = TokenTpl{state->token.lattice_state, d};
    }
    const TokenTpl exit = arc.GetExitToken();
    if (cutoff > exit.cost) {
      SearchState* next = FindNextState(&arc);
      // Read before the arrival, since SetToken may replace the token. A state without a token
      // counts as infinite, so a first arrival with a finite cost is an improvement.
      const float before = next->HasToken() ? next->token.cost : kInfiniteCost;
      const std::pair<SearchState*, float> r =
          ExpandToFollowingState(cutoff, &arc);
      // Queued again only when its token improved: an arrival that changes
      // nothing (a zero-weight epsilon cycle) must not expand it again.
      if (next->epsilon_arcs.size > 0 && !next->in_eps_queue &&
          next->token.cost < before) {
        next->in_eps_queue = 1;
        queue->push_back(next);
      }
      best = std::min(best, r.second);
    }
    // The arc lives on in the cached state. A token left here would win the comparison with token
    // 0 in a later frame, when costs have grown, and bring back an old path.
    arc.ClearTokens();
    CHECK(!arc.HasActiveTokens());
  }
  return best;
}

void ClgDecoder::PrintFrameUsage() {
  LOG("INFO") << "frame: " << frame_;
  LOG("INFO") << "";
}

// The hash is cleared while the allocation counters still hold, because ClearSearchHash compares
// them; they are reset afterwards. Between the two clearing calls the active lists point to
// released states, which ClearSearch drops without reading them.
bool ClgDecoder::ForceToGraphStart() {
  force_start_frame_ = num_frames_decoded_;
  lattice_->Clear();
  ClearSearchHash();
  ClearSearch();
  ClearSearchStats();
  num_allocs_ = 0;
  num_frees_ = 0;
  return BeginDecode();
}

void ClgDecoder::CleanUp() {
  lattice_->Clear();
  ClearSearchHash();
  ClearSearch();
  ClearSearchStats();
  num_allocs_ = 0;
  num_frees_ = 0;
  frame_ = -1;
  num_frames_decoded_ = 0;
  force_start_frame_ = 0;
  beam_ = options_.cbeam;
}

void ClgDecoder::Clear() {
  lattice_->Clear();
  best_cost_ = kInfiniteCost;
}

bool ClgDecoder::ReachedFinal() const {
  for (const SearchState* state : active_states_) {
    if (state != nullptr && state->token.cost + state->final_weight < kInfiniteCost) {
      return true;
    }
  }
  return false;
}

// The two minima may come from different states. With token costs 10 (not final) and 12 (final
// weight 3) the result is 15 - 10 = 5.
float ClgDecoder::FinalRelativeCost() const {
  float best = kInfiniteCost;
  float best_final = kInfiniteCost;
  bool any = false;
  for (const SearchState* state : active_states_) {
    if (state == nullptr) continue;
    any = true;
    best = std::min(best, state->token.cost);
    best_final = std::min(best_final, state->token.cost + state->final_weight);
  }
  if (!any || best >= kInfiniteCost || best_final >= kInfiniteCost) {
    return kInfiniteCost;
  }
  return best_final - best;
}

// The table stores pointers, so arcs and active lists stay valid when an insertion makes it grow.
// `s` must not be -1 or -2, the keys reserved for empty and erased slots.
SearchState* ClgDecoder::FindSearchState(int s) {
  auto found = search_hash_.find(s);
  if (found != search_hash_.end()) return found->second;
  SearchState* state = AllocSearchState();
  state->Init(*fst_, hmm_model_, options_, s);
  search_hash_.insert(std::make_pair(s, state));
  return state;
}

// dense_hash_map needs its empty key before the first insertion and its deleted key before the
// first erase, so tables are made here rather than default-constructed.
ClgDecoder::SearchHash ClgDecoder::NewSearchHash() {
  SearchHash hash;
  hash.set_empty_key(-1);
  hash.set_deleted_key(-2);
  return hash;
}

SearchState* ClgDecoder::AllocSearchState() {
  ++num_allocs_;
  if (!state_pool_.empty()) {
    SearchState* state = state_pool_.back();
    state_pool_.pop_back();
    // A mark left from an earlier life would keep the state cached forever.
    state->gc_mark = 0;
    return state;
  }
  return new SearchState;
}

// A pooled state counts as freed, and taking it out again counts as allocated. Thus num_allocs_ -
// num_frees_ equals the number of cached states, with or without the pool.
void ClgDecoder::FreeSearchState(SearchState* state) {
  CHECK(state != nullptr);
  if (options_.use_search_pool) {
    state_pool_.push_back(state);
  } else {
    delete state;
  }
  ++num_frees_;
}

void ClgDecoder::ClearSearchHash() {
  for (auto& entry : search_hash_) FreeSearchState(entry.second);
  search_hash_.clear();
  if (num_allocs_ != num_frees_) {
    LOG("FATAL") << "Search state allocation mismatch detected : "
                 << " # Allocs : " << num_allocs_ << " # Frees : " << num_frees_;
  }
}

// Swapping with empty containers gives their memory back, whereas clear() on the vectors would
// keep the capacity. The room reserved by the constructor is gone afterwards.
void ClgDecoder::ClearSearch() {
  std::vector<SearchState*>().swap(active_states_);
  std::vector<SearchArc*>().swap(active_arcs_);
  for (auto& entry : search_hash_) FreeSearchState(entry.second);
  SearchHash empty = NewSearchHash();
  search_hash_.swap(empty);
}

void ClgDecoder::ClearSearchPool() {
  for (SearchState* state : state_pool_) delete state;
  state_pool_.clear();
}

// The order is fixed: lattice marks are cleared, the active arcs mark what they need, then the
// lattice and the search states are swept. States in active_states_ are not marked, so that list
// must be empty, as it is between ExpandActiveStates and ExpandActiveArcs. Returns the lattice
// sweep's result, not the count of search states removed.
int32_t ClgDecoder::Gc() {
  lattice_->GcClearMarks();
  for (SearchArc* arc : active_arcs_) {
    if (arc != nullptr) arc->GcMark();
  }
  active_arcs_.shrink_to_fit();
  const int32_t n = lattice_->GcSweep();
  SearchGc();
  if (options_.gc_check) GcCheck();
  return n;
}

// Releases the cached states that are unmarked and have no epsilon arcs. Released ones are built
// anew by FindSearchState when next reached; states with epsilon arcs stay until the hash is
// cleared.
int32_t ClgDecoder::SearchGc() {
  int32_t removed = 0;
  // Erasing marks the slot only: the iterator stays valid.
  for (auto it = search_hash_.begin(); it != search_hash_.end(); ++it) {
    SearchState* state = it->second;
    if (state->epsilon_arcs.size > 0 || state->gc_mark) {
      state->gc_mark = 0;  // marked afresh by the next collection
    } else {
      FreeSearchState(state);
      search_hash_.erase(it);
      ++removed;
    }
  }
  return removed;
}

bool ClgDecoder::GcCheck() {
  lattice_->Check();
  lattice_->SortLists();
  for (const SearchArc* arc : active_arcs_) {
    if (arc == nullptr || arc->num_states == 0) continue;
    for (int k = 0; k < arc->num_states; ++k) {
      LatticeState* state = arc->tokens[k].lattice_state;
      if (state != nullptr && !lattice_->IsActive(state)) {
        LOG("FATAL") << "Lattice state is not in the active list";
      }
    }
  }
  return true;
}

}  // namespace dcd
}  // namespace zelvar

namespace zelvar {
namespace dcd {
namespace {

// In final_mode_ 1 the rescoring results leave out states whose token plus final cost exceeds
// this; it lies far below kInfiniteCost.
constexpr float kSkipFinalCost = 1000000.0f;
constexpr int32_t kEndOfSentence = 0xfffa;

}  // namespace

// Mode 1 accepts only a finite cost with the final weight and gives null otherwise; mode 3 ignores
// final weights. Other modes, and allow_non_final whatever the mode, prefer the cost with the
// final weight and fall back to the bare token cost. On a tie the earlier state in the list wins.
SearchState* ClgDecoder::FindBestState(int) const {
  auto lowest = [this](bool with_final) -> SearchState* {
    SearchState* best = nullptr;
    float best_cost = kInfiniteCost;
    for (SearchState* s : active_states_) {
      if (s == nullptr) continue;
      const float c = with_final ? s->token.cost + s->final_weight : s->token.cost;
      if (c < best_cost) {
        best_cost = c;
        best = s;
      }
    }
    return best;
  };
  if (options_.allow_non_final || (final_mode_ != 1 && final_mode_ != 3)) {
    SearchState* best = lowest(true);
    return best != nullptr ? best : lowest(false);
  }
  if (final_mode_ == 1) return lowest(true);
  return lowest(false);
}

SearchState* ClgDecoder::FindBestAMState() const {
  SearchState* best = nullptr;
  float best_sum = 0.0f;
  for (SearchState* s : active_states_) {
    if (s == nullptr || s->token.lattice_state == nullptr ||
        s->token.lattice_state->best_prev_ == nullptr) {
      continue;
    }
    float sum = 0.0f;
    for (const LatticeState* l = s->token.lattice_state;
         l != nullptr && l->best_prev_ != nullptr; l = l->best_prev_) {
      sum += l->best_am_cost_;
    }
    // Tested by pointer and not against an infinite start value, so the first candidate is taken
    // whatever its sum.
    if (best == nullptr || sum < best_sum) {
      best = s;
      best_sum = sum;
    }
  }
  return best;
}

// When n is below the number of live states, the threshold is the sum at index n and the test is
// strict. For n = 2, sums 3, 5, 8, 9 give the threshold 8 and keep 3 and 5, but 3, 5, 5, 8 keep
// just the 3. States without a finite sum are appended only by the early return.
void ClgDecoder::FindNBestState(int n, std::vector<SearchState*>* out) const {
  size_t live = 0;
  for (SearchState* s : active_states_) live += s != nullptr ? 1 : 0;
  if (n >= 0 && static_cast<size_t>(n) >= live) {
    for (SearchState* s : active_states_) {
      if (s != nullptr) out->push_back(s);
    }
    return;
  }
  std::vector<float> sums;
  for (SearchState* s : active_states_) {
    if (s == nullptr) continue;
    const float c = s->token.cost + s->final_weight;
    if (c < kInfiniteCost) sums.push_back(c);
  }
  float threshold = kInfiniteCost;
  const size_t rank = static_cast<size_t>(std::max(n, 0));
  if (sums.size() > rank) {
    std::nth_element(sums.begin(), sums.begin() + rank, sums.end());
    threshold = sums[rank];
  }
  for (SearchState* s : active_states_) {
    if (s != nullptr && s->token.cost + s->final_weight < threshold) {
      out->push_back(s);
    }
  }
}

// Follows best_prev_ from the end, so the final state is created first and each arc leads from a
// new state to the one before it. The chain's root has no predecessor and adds no arc; the last
// state created becomes the start.
bool ClgDecoder::GetBestPath(fst::VectorFst<fst::StatsArc>* out,
                             bool use_am_best) {
  SearchState* b = use_am_best ? FindBestAMState() : FindBestState(1);
  if (b == nullptr || b->token.cost >= kInfiniteCost) return false;
  const LatticeState* l = b->token.lattice_state;
  if (l == nullptr || l->best_prev_ == nullptr) return false;
  const int f = out->AddState();
  out->SetFinal(f, fst::StatsWeight(0.0f, b->token.cost + b->final_weight, 0));
  int p = f;
  for (; l != nullptr && l->best_prev_ != nullptr; l = l->best_prev_) {
    const int q = out->AddState();
    out->AddArc(q, fst::StatsArc(l->best_ilabel_, l->best_olabel_,
                                 fst::StatsWeight(l->best_am_cost_,
                                                  l->best_graph_cost_,
                                                  l->frame_),
                                 p));
    p = q;
  }
  out->SetStart(p);
  return true;
}

RescoringToken* ClgDecoder::ListedToken(LatticeState* state,
                                        size_t slot) const {
  return state->EntryToken(slot, &lattice_->used_rescoring_token_list_,
                           &lattice_->token_free_list_);
}

template <class FstType>
bool ClgDecoder::GetBestRescoringPath(FstType* out) const {
  float best = kInfiniteCost;
  LatticeState* chosen = nullptr;
  size_t chosen_slot = 0;
  for (const SearchState* s : active_states_) {
    if (s == nullptr || s->token.lattice_state == nullptr) continue;
    if (final_mode_ == 1 && s->token.cost + s->final_weight > kSkipFinalCost) {
      continue;
    }
    LatticeState* state = s->token.lattice_state;
    // Candidates are remembered as state and slot, since a pending entry has no token yet. Just
    // the winner is made, once all lists have been read.
    state->ReadListed(&lattice_->pending_blocks_,
                      [&](size_t slot, float am_cost, float lm_cost,
                          const RescoringHistoryT<4>& history) {
      float c = options_.rescoring_acoustic_scale * am_cost + lm_cost;
      // Saves the language model call for entries that have already lost. In mode 1 `best`
      // includes the end score, so this relies on that score not being negative.
      if (c >= best) return;
      if (final_mode_ == 1) {
        c += lattice_->rescorer_->GetLmScore<4>(history, kEndOfSentence,
                                                nullptr);
      }
      if (c < best) {
        best = c;
        chosen = state;
        chosen_slot = slot;
      }
    });
  }
  if (best == kInfiniteCost || chosen == nullptr) return false;
  lattice_->GetRescoringPath(*ListedToken(chosen, chosen_slot), options_, out);
  return true;
}

// The template is defined in this source file, so each output type used elsewhere needs an
// instantiation here to link.
template bool ClgDecoder::GetBestRescoringPath(
    fst::VectorFst<fst::StatsArc>* out) const;
template bool ClgDecoder::GetBestRescoringPath(
    fst::VectorFst<kaldi::LatticeArc>* out) const;

bool ClgDecoder::GetRescoringLattice(
    fst::VectorFst<kaldi::LatticeArc>* out) const {
  float best = kInfiniteCost;
  std::vector<std::pair<LatticeState*, size_t>> entries;
  std::vector<float> end_costs;
  const float beam = options_.clattice_beam;
  for (const SearchState* s : active_states_) {
    if (s == nullptr || s->token.lattice_state == nullptr) continue;
    if (final_mode_ == 1 && s->token.cost + s->final_weight > kSkipFinalCost) {
      continue;
    }
    LatticeState* state = s->token.lattice_state;
    state->ReadListed(&lattice_->pending_blocks_,
                      [&](size_t slot, float am_cost, float lm_cost,
                          const RescoringHistoryT<4>& history) {
      float c = options_.rescoring_acoustic_scale * am_cost + lm_cost;
      if (!(c < best + beam)) return;
      // The end score is added whatever final_mode_ is, unlike in GetBestRescoringPath. It is also
      // kept in end_costs, which runs parallel to `entries` and later to `tokens`.
      const float e = lattice_->rescorer_->GetLmScore<4>(
          history, kEndOfSentence, nullptr);
      c += e;
      best = std::min(best, c);
      if (c < best + beam) {
        entries.emplace_back(state, slot);
        end_costs.push_back(e);
      }
    });
  }
  if (best == kInfiniteCost) return false;
  std::vector<const RescoringToken*> tokens;
  tokens.reserve(entries.size());
  // Tokens are made after the reading pass, because ListedToken changes the lattice's lists, which
  // ReadListed has then finished with.
  for (const auto& [state, slot] : entries) {
    tokens.push_back(ListedToken(state, slot));
  }
  lattice_->GetRescoringLattice(tokens, end_costs, out);
  return true;
}

bool ClgDecoder::GetRawLattice(fst::VectorFst<kaldi::LatticeArc>* out) {
  std::vector<SearchState*> states;
  FindNBestState(100, &states);
  if (states.empty()) return false;
  std::vector<LatticeState*> lattice_states;
  std::vector<float> finals;
  for (SearchState* s : states) {
    finals.push_back((s->token.cost + s->final_weight) - s->token.cost);
    lattice_states.push_back(s->token.lattice_state);
  }
  const bool built = lattice_->GetKaldiLattice(lattice_states, finals, out);
  LOG("INFO") << "Generated lattice with " << static_cast<int>(built)
              << " arcs " << out->NumStates() << " states ";
  return built;
}

void ClgDecoder::DumpInfo() {
  if (!dump_info_) return;
  LOG("WARNING") << "Decoder Info:\n\tCurrent time " << frame_
                 << "\n\t# Active states " << active_states_.size()
                 << "\n\t# Active arcs " << active_arcs_.size()
                 << "\n\t# Cached search states " << search_hash_.size();
  lattice_->DumpInfo();
}

void ClgDecoder::PrintSearchStatistics() const {
  LOG("INFO") << "";
  LOG("INFO") << "";
  LOG("INFO") << "";
}

}  // namespace dcd
}  // namespace zelvar
