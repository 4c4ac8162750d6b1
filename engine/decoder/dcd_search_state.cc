/*
 * Moves tokens, each a lattice state with a cost where lower is better, through the states and
 * arcs of a decoding graph. Init splits the arcs of one FST state into emitting and epsilon lists.
 * ExpandIntoArcs puts the state's token into entry position 0 of its emitting arcs, Expand hands
 * an arc to the HMM model, and SetToken takes the arc's exit token into the destination state. A
 * state's index is its slot in the caller's active list, so the two must stay in step. GcMark
 * marks what an arc's tokens still reach.
 */
#include "engine/decoder/dcd_search_state.h"

#include <algorithm>
#include <sstream>

#include "base/log_lite.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/lattice/lattice.h"

namespace zelvar {
namespace dcd {

float SearchArc::GetExitCost() const {
  if (num_states <= 1) return tokens[1].cost;
  if (exits_at_end) return tokens[num_states].cost + exit_weight;
  float best = tokens[1].cost;
  for (int k = 2; k <= num_states; ++k) {
    best = std::min(best, tokens[k].cost + exit_weight);
  }
  return best;
}

TokenTpl SearchArc::GetExitToken() const {
  // With num_states 0, as on epsilon arcs, this picks tokens[0], the entry token.
  int k = num_states;
  if (num_states > 1 && !exits_at_end) {
    k = 1;
    for (int i = 2; i <= num_states; ++i) {
      // Raw costs suffice here because the same exit_weight is added whichever position wins. A
      // tie keeps the lower position.
      if (tokens[i].cost < tokens[k].cost) k = i;
    }
  }
  if (tokens[k].lattice_state == nullptr) return TokenTpl::Empty();
  return TokenTpl{tokens[k].lattice_state, tokens[k].cost + exit_weight};
}

std::pair<float, float> SearchArc::Expand(const HMMTransitionModel& hmm,
                                          int frame,
                                          kaldi::DecodableInterface* decodable,
                                          ArcExpandOptions* opts) {
  // Writes to the caller's options, so one object can serve successive arcs.
  opts->arc = this;
  return hmm.Expand(ilabel, frame, decodable, opts);
}

bool SearchArc::HasActiveTokens() const {
  if (tokens[0].lattice_state != nullptr) return true;
  for (int k = 1; k <= num_states; ++k) {
    if (tokens[k].lattice_state != nullptr) return true;
  }
  return false;
}

void SearchArc::ClearTokens() {
  for (TokenTpl& t : tokens) t.Clear();
}

// Labels, exit_weight and src_state keep their values.
void SearchArc::Clear() {
  ClearTokens();
  num_states = 0;
  exits_at_end = false;
  carries_speech = false;
  nextstate = -1;
  weight = kInfiniteCost;
  active = false;
}

// Does not touch the caller's active list. A list that still holds the arc would get it twice once
// ExpandIntoArcs activates it again.
void SearchArc::Deactivate() {
  active = false;
  ClearTokens();
}

void SearchArc::GcMark() {
  // The walk's depth grows with the utterance: an explicit stack.
  static thread_local std::vector<LatticeState*> stack;
  stack.clear();
  auto push = [](LatticeState* state) {
    if (state != nullptr && !state->gc_mark_) {
      // Marking before pushing puts a state on the stack at most once, however many paths share
      // it. Marks left from an earlier collection would cut the walk short.
      state->gc_mark_ = true;
      stack.push_back(state);
    }
  };
  for (int k = 0; k <= num_states; ++k) push(tokens[k].lattice_state);
  while (!stack.empty()) {
    LatticeState* state = stack.back();
    stack.pop_back();
    push(state->best_prev_);
    push(state->pending_source());
    for (const LatticeArc& arc : state->arcs_) push(arc.prev);
    for (RescoringToken* token : state->tokens_) {
      // A token marked by this loop has had its prev_ chain followed already, so chains with a
      // common tail are walked once.
      for (RescoringToken* t = token; t != nullptr && !t->gc_mark_;
           t = t->prev_) {
        t->gc_mark_ = true;
      }
    }
    state->MarkPendingTokens();
    // Linked entries keep the states they link to.
    for (const PendingToken* p = state->pending_begin(); p != state->pending_end();
         ++p) {
      push(p->link);
    }
  }
  // The arc is stored inside its source state, so that state is marked along with it.
  if (src_state != nullptr) src_state->gc_mark = 1;
}

std::string SearchArc::ToString() const {
  std::ostringstream out;
  out << ilabel << " " << olabel << " " << weight << " " << nextstate;
  return out.str();
}

namespace {

// Labels are narrowed to 16 bits and the position count to 8, so labels must not exceed 65535.
SearchArc MakeArc(SearchState* src, int ilabel, int olabel, float exit_weight,
                  int nextstate, float weight, int num_states,
                  bool carries_speech) {
  SearchArc arc;
  arc.ClearTokens();
  arc.src_state = src;
  arc.ilabel = static_cast<uint16_t>(ilabel);
  arc.olabel = static_cast<uint16_t>(olabel);
  arc.exit_weight = exit_weight;
  arc.nextstate = nextstate;
  arc.weight = weight;
  arc.active = false;
  arc.num_states = static_cast<uint8_t>(num_states);
  arc.exits_at_end = false;
  arc.carries_speech = carries_speech;
  return arc;
}

}  // namespace

bool SearchState::Init(const fst::Fst<fst::StdArc>& fst,
                       const HMMTransitionModel& hmm,
                       const SearchOptions& opts, int s) {
  index = kNoIndex;
  token.Clear();
  state_id = s;
  emitting_arcs.clear();
  epsilon_arcs.clear();
  const size_t num_eps = fst.NumInputEpsilons(s);
  const size_t num_arcs = fst.NumArcs(s);
  final_weight = fst.Final(s).Value();
  if (epsilon_arcs.capacity < num_eps) epsilon_arcs.growToN(num_eps);
  // The min keeps the unsigned subtraction from wrapping. With 5 arcs, 2 of them input epsilons,
  // and a CTC model, this gives 5 - 2 + 1 = 4.
  const size_t emitting =
      num_arcs - std::min(num_eps, num_arcs) + (opts.ctc_model ? 1 : 0);
  if (emitting_arcs.capacity < emitting) emitting_arcs.growToN(emitting);
  if (opts.ctc_model) {
    // The CTC model gets an extra one-position loop back to s on label 1, free of weight and
    // insertion penalty.
    emitting_arcs.push_back(MakeArc(this, 1, 0, 0.0f, s, 0.0f, 1, false));
  }
  for (fst::ArcIterator<fst::Fst<fst::StdArc>> aiter(fst, s); !aiter.Done();
       aiter.Next()) {
    const fst::StdArc& a = aiter.Value();
    // On failure the arcs added so far stay in the lists, so the state is only partly filled.
    if (!hmm.IsValidILabel(a.ilabel)) return false;
    const float exit_weight = hmm.GetExitWeight(a.ilabel);
    if (hmm.IsNonEmitting(a.ilabel)) {
      // Each pass round such a loop would lower the cost again, without end.
      if (a.nextstate == s && a.weight.Value() < 0.0f) {
        LOG("FATAL") << "Negative epsilon cycle detected!";
      }
      epsilon_arcs.push_back(MakeArc(this, a.ilabel, a.olabel, exit_weight,
                                     a.nextstate, a.weight.Value(), 0, false));
    } else {
      SearchArc arc = MakeArc(
          this, a.ilabel, a.olabel, exit_weight, a.nextstate,
          a.weight.Value() + opts.insertion_penalty, hmm.NumStates(a.ilabel),
          hmm.CarriesSpeech(a.ilabel));
      arc.exits_at_end = hmm.ExitsFromLastPositionOnly(a.ilabel);
      emitting_arcs.push_back(arc);
    }
  }
  return true;
}

// With token cost 5, arc weights 1 and 4 and cutoff 8, the first arc is entered at 6, the second
// is pruned at 9, and 6 is returned if no entry token was cheaper. The list receives pointers into
// emitting_arcs, so those arcs must not move while it is in use.
float SearchState::ExpandIntoArcs(const SearchOptions&, float cutoff,
                                  std::vector<SearchArc*>* active_arcs) {
  float best = kInfiniteCost;
  for (SearchArc& arc : emitting_arcs) {
    const float d = arc.weight + token.cost;
    if (cutoff > d) {
      if (!arc.active) {
        // Tokens left from an earlier activation must go before the cost comparison below.
        arc.ClearTokens();
        arc.active = true;
        active_arcs->push_back(&arc);
      }
      if (d < arc.tokens[0].cost) {
        arc.tokens[0] = TokenTpl{token.lattice_state, d};
      }
      best = std::min(best, arc.tokens[0].cost);
    }
  }
  return best;
}

float SearchState::SetToken(const TokenTpl& t, int,
                            std::vector<SearchState*>* active_states) {
  if (!HasToken()) {
    token = t;
    index = static_cast<uint32_t>(active_states->size());
    active_states->push_back(this);
  } else if (t.cost < token.cost) {
    token = t;
  }
  return token.cost;
}

std::pair<float, float> SearchState::SetToken(
    const SearchArc& arc, const SearchOptions& opts, int frame, float cutoff,
    std::vector<SearchState*>* active_states, Lattice* lattice) {
  const TokenTpl exit = arc.GetExitToken();
  // A cost equal to the cutoff is pruned, and the negated test also rejects NaN.
  if (!(cutoff > exit.cost)) return {kInfiniteCost, kInfiniteCost};
  if (token.lattice_state == nullptr) {
    token.lattice_state = lattice->AddState(frame, arc.nextstate);
  }
  const std::pair<float, float> r = token.lattice_state->DeferArc(
      exit.lattice_state, lattice->rescorer_, exit.cost, arc, cutoff, opts,
      opts.word_map, &lattice->used_rescoring_token_list_,
      &lattice->token_free_list_, &lattice->pending_blocks_);
  token.cost = r.second;
  // The index decides whether to list the state, since token.lattice_state has just been filled
  // above.
  if (index == kNoIndex) {
    index = static_cast<uint32_t>(active_states->size());
    active_states->push_back(this);
  }
  return r;
}

void SearchState::Activate(const TokenTpl& t,
                           std::vector<SearchState*>* active_states) {
  if (!HasToken()) {
    token = t;
    index = static_cast<uint32_t>(active_states->size());
    active_states->push_back(this);
    return;
  }
  // Deactivate finds the slot through index, so a stale index would make it null another state's
  // entry.
  if (index >= active_states->size() || (*active_states)[index] != this) {
    LOG("FATAL") << "Active state not in the correct position";
  }
  if (t.cost < token.cost) token = t;
}

// Nulls the slot instead of erasing it, which keeps the other states' indices valid; readers of
// the list must skip null entries.
void SearchState::Deactivate(std::vector<SearchState*>* active_states) {
  token.Clear();
  if (index != kNoIndex && index < active_states->size()) {
    (*active_states)[index] = nullptr;
  }
  index = kNoIndex;
}

void SearchState::AddToEpsQueue(std::deque<SearchState*>* queue) {
  if (!in_eps_queue) queue->push_back(this);
}

bool SearchState::HasActiveArcs() const {
  for (const SearchArc& arc : emitting_arcs) {
    if (arc.HasActiveTokens()) return true;
  }
  return false;
}

// Unlike Deactivate, this leaves the active list alone, so a listed state would remain there
// without its index.
void SearchState::Clear() {
  emitting_arcs.clear();
  epsilon_arcs.clear();
  final_weight = kInfiniteCost;
  token.Clear();
  state_id = -1;
  index = kNoIndex;
  gc_mark = 0;
  in_eps_queue = 0;
}

// Shifting left by 2 moves bit 29 into the sign, and shifting back copies it down: 0x3FFFFFFF
// becomes -4, then -1, while 5 becomes 20, then 5.
void SearchState::DumpInfo() const {
  // The index read as a signed 30-bit number (kNoIndex is -1).
  const int32_t signed_index =
      static_cast<int32_t>(static_cast<uint32_t>(index) << 2) >> 2;
  LOG("INFO") << "SearchState : " << state_id << "\n\t# emitting arcs "
              << emitting_arcs.size << "\n\t# epsilon arcs "
              << epsilon_arcs.size << "\n\tIndex " << signed_index;
}

}  // namespace dcd
}  // namespace zelvar
