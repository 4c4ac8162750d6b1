/*
 * Turns a decoder's token graph into results: the best path as a linear lattice or word list, or a
 * pruned lattice of the surviving alternatives. Best-path extraction picks the cheapest token on
 * the last frame, then follows backpointers one token at a time, so it costs about the length of
 * the path and builds no full lattice. Lattice extraction instead walks forward links breadth
 * first from the start token. Both undo the per-frame offsets held in frame_offsets_, and both
 * take final costs from the stored map once decoding is finalized, or compute them on request
 * before that.
 */
#include "engine/decoder/lattice-faster-online-decoder.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "util/kaldi-error.h"

namespace kaldi {

namespace {
constexpr float kInfiniteCost = std::numeric_limits<float>::infinity();
}  // namespace

template <typename FST>
typename LatticeFasterOnlineDecoderTpl<FST>::BestPathIterator
LatticeFasterOnlineDecoderTpl<FST>::BestPathEnd(bool use_final_probs,
                                                float* final_cost_out) const {
  if (this->finalized_ && !use_final_probs) {
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call "
              << "BestPathEnd() with use_final_probs == false";
  }
  // With a single entry in frames_ nothing has been decoded, so a null token is returned and
  // final_cost_out is left unwritten.
  if (this->frames_.size() == 1) return BestPathIterator(nullptr, 0);
  std::unordered_map<Token*, float> local_final_costs;
  if (!this->finalized_ && use_final_probs) {
    this->ComputeFinalCosts(&local_final_costs, nullptr, nullptr);
  }
  // Bound by reference to avoid copying; the local map must therefore live as long as this
  // reference.
  const std::unordered_map<Token*, float>& final_costs =
      this->finalized_ ? this->final_cost_map_ : local_final_costs;

  float best_cost = kInfiniteCost, best_final = 0.0f;
  Token* best = nullptr;
  for (Token* t = this->frames_.back().tokens; t != nullptr; t = t->next) {
    float cost = t->total_cost, final_cost = 0.0f;
    // An empty map means no token is final, so the search falls back to plain total costs.
    // Otherwise non-final tokens are skipped: with costs 10 (non-final) and 11 plus final cost 2,
    // the second wins at 13.
    if (use_final_probs && !final_costs.empty()) {
      const auto it = final_costs.find(t);
      if (it == final_costs.end()) continue;
      final_cost = it->second;
      cost += final_cost;
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = t;
      best_final = final_cost;
    }
  }
  if (best == nullptr) KALDI_WARN << "No final token found.";
  if (final_cost_out != nullptr) *final_cost_out = best_final;
  // The index is that of the last decoded frame, because frame_offsets_ is indexed from zero:
  // after 5 frames it is 4.
  return BestPathIterator(best, this->NumFramesDecoded() - 1);
}

template <typename FST>
typename LatticeFasterOnlineDecoderTpl<FST>::BestPathIterator
LatticeFasterOnlineDecoderTpl<FST>::TraceBackBestPath(BestPathIterator iter,
                                                      LatticeArc* arc) const {
  Token* token = static_cast<Token*>(iter.tok);
  const int32_t frame = iter.frame;
  Token* previous = token->backpointer;
  // The first token has no predecessor. It yields an epsilon arc of weight One and a null token,
  // which ends the caller's loop.
  if (previous == nullptr) {
    arc->ilabel = 0;
    arc->olabel = 0;
    arc->weight = LatticeWeight::One();
    return BestPathIterator(nullptr, frame);
  }
  float best_cost = kInfiniteCost;
  int32_t step = 0;
  for (ForwardLinkT* l = previous->links; l != nullptr; l = l->next) {
    // Several links can join the same two tokens with different labels or costs, so the cheapest
    // one is taken.
    if (l->next_token != token) continue;
    const float cost = l->graph_cost + l->acoustic_cost;
    if (cost < best_cost) {
      best_cost = cost;
      arc->ilabel = l->ilabel;
      arc->olabel = l->olabel;
      float acoustic = l->acoustic_cost;
      if (l->ilabel != 0) {
        // The stored acoustic cost includes the frame's offset, so it is removed here. Only links
        // with a nonzero ilabel consume a frame: from frame 4 such a link uses offset 4 and moves
        // to frame 3, while an epsilon link stays on 4.
        acoustic -= this->frame_offsets_[frame];
        step = -1;
      } else {
        step = 0;
      }
      arc->weight = LatticeWeight(l->graph_cost, acoustic);
    }
  }
  if (best_cost == kInfiniteCost) {
    KALDI_ERR << "Error tracing best-path back (likely "
              << "bug in token-pruning algorithm)";
  }
  return BestPathIterator(previous, frame + step);
}

template <typename FST>
bool LatticeFasterOnlineDecoderTpl<FST>::GetBestPath(
    Lattice* olat, bool use_final_probs) const {
  olat->DeleteStates();
  float final_cost = 0.0f;
  BestPathIterator iter = BestPathEnd(use_final_probs, &final_cost);
  if (iter.Done()) return false;
  int state = olat->AddState();
  // The lattice is built backwards: the final state comes first, each traced arc leads into the
  // state made before it, and the last state added becomes the start.
  olat->SetFinal(state, LatticeWeight(final_cost, 0.0f));
  while (!iter.Done()) {
    LatticeArc arc;
    iter = TraceBackBestPath(iter, &arc);
    arc.nextstate = state;
    const int previous = olat->AddState();
    olat->AddArc(previous, arc);
    state = previous;
  }
  olat->SetStart(state);
  return true;
}

template <typename FST>
bool LatticeFasterOnlineDecoderTpl<FST>::GetBestPathWords(
    bool use_final_probs, std::vector<int32_t>* words) const {
  words->clear();
  BestPathIterator iter = BestPathEnd(use_final_probs, nullptr);
  if (iter.Done()) return false;
  while (!iter.Done()) {
    LatticeArc arc;
    iter = TraceBackBestPath(iter, &arc);
    if (arc.olabel != 0) words->push_back(arc.olabel);
  }
  // Traceback yields words last to first.
  std::reverse(words->begin(), words->end());
  return true;
}

template <typename FST>
bool LatticeFasterOnlineDecoderTpl<FST>::GetRawLatticePruned(
    Lattice* ofst, bool use_final_probs, float beam) const {
  if (this->finalized_ && !use_final_probs) {
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call "
              << "GetRawLattice() with use_final_probs == false";
  }
  std::unordered_map<Token*, float> local_final_costs;
  if (!this->finalized_ && use_final_probs) {
    this->ComputeFinalCosts(&local_final_costs, nullptr, nullptr);
  }
  const std::unordered_map<Token*, float>& final_costs =
      this->finalized_ ? this->final_cost_map_ : local_final_costs;

  ofst->DeleteStates();
  const int32_t num_frames = static_cast<int32_t>(this->frames_.size()) - 1;
  for (int32_t f = 0; f <= num_frames; ++f) {
    // Frame 0 is checked too, which keeps the start-token walk below from dereferencing null.
    if (this->frames_[f].tokens == nullptr) {
      KALDI_WARN << "No tokens active on frame " << f
                 << ": not producing lattice.\n";
      return false;
    }
  }
  std::unordered_map<Token*, int> token_states;
  std::deque<std::pair<Token*, int32_t>> queue;
  // The start token is taken from the tail of frame 0's list, so this depends on that list's
  // order.
  Token* start = this->frames_[0].tokens;
  while (start->next != nullptr) start = start->next;
  token_states[start] = ofst->AddState();
  ofst->SetStart(token_states[start]);
  queue.emplace_back(start, 0);
  while (!queue.empty()) {
    Token* t = queue.front().first;
    const int32_t f = queue.front().second;
    queue.pop_front();
    const int state = token_states[t];
    for (ForwardLinkT* l = t->links; l != nullptr; l = l->next) {
      Token* d = l->next_token;
      // Tokens whose margin equals the beam are dropped as well: with beam 8, a margin of 7.9
      // stays and 8 goes. The start token is not tested.
      if (!(d->margin < beam)) continue;
      const int32_t next_frame = l->ilabel != 0 ? f + 1 : f;
      auto it = token_states.find(d);
      // A token gets its state and its queue entry together on first discovery, so it is expanded
      // once however many links reach it.
      if (it == token_states.end()) {
        it = token_states.emplace(d, ofst->AddState()).first;
        queue.emplace_back(d, next_frame);
      }
      const float offset = l->ilabel != 0 ? this->frame_offsets_[f] : 0.0f;
      ofst->AddArc(state,
                   LatticeArc(l->ilabel, l->olabel,
                              LatticeWeight(l->graph_cost,
                                            l->acoustic_cost - offset),
                              it->second));
    }
    if (f == num_frames) {
      // If some token is final, last-frame tokens missing from the map stay non-final. If none is,
      // or final costs are not wanted, each last-frame token reached is final with weight One.
      if (use_final_probs && !final_costs.empty()) {
        const auto fit = final_costs.find(t);
        if (fit != final_costs.end()) {
          ofst->SetFinal(state, LatticeWeight(fit->second, 0.0f));
        }
      } else {
        ofst->SetFinal(state, LatticeWeight::One());
      }
    }
  }
  return ofst->NumStates() > 0;
}

template <typename FST>
bool LatticeFasterOnlineDecoderTpl<FST>::TestGetBestPath(
    bool use_final_probs) const {
  Lattice from_lattice, from_backpointers;
  Base::GetBestPath(&from_lattice, use_final_probs);
  GetBestPath(&from_backpointers, use_final_probs);
  srand(static_cast<unsigned>(rand()));
  const uint64_t seed = static_cast<uint64_t>(rand());
  // Compares the base class's result with the backpointer traceback by random path sampling, using
  // one path.
  if (!fst::RandEquivalent(from_lattice, from_backpointers, 1, fst::kDelta,
                           seed, std::numeric_limits<int32_t>::max())) {
    KALDI_WARN << "Best-path test failed";
    return false;
  }
  return true;
}

// The template bodies live in this source file, so using the decoder with another FST type needs
// its own instantiation here, or linking fails.
template class LatticeFasterOnlineDecoderTpl<fst::Fst<fst::StdArc>>;
template class LatticeFasterOnlineDecoderTpl<fst::VectorFst<fst::StdArc>>;
template class LatticeFasterOnlineDecoderTpl<fst::ConstFst<fst::StdArc>>;

}  // namespace kaldi
