// Records of the CLG dynamic search: the token that the HMMs of the graph's
// arcs pass on, the search arc that carries an HMM's tokens while the search
// is inside it, the search state built for a graph state the search reaches
// (its outgoing arcs split into emitting and epsilon arcs), and the options
// record handed to the HMM model's expansion step once per arc and frame.
//
// A token points into the rescoring lattice, which keeps its history; a null
// pointer marks an empty position, whose cost is the infinite cost 2^31.
//
//   SearchState* s = ...;                 // from the decoder's cache
//   s->Init(graph, hmm, opts, graph_state);
//   s->Activate(TokenTpl{start, 0.0f}, &active_states);
//   s->ExpandIntoArcs(opts, cutoff, &active_arcs);
#ifndef ENGINE_DECODER_DCD_SEARCH_STATE_H_
#define ENGINE_DECODER_DCD_SEARCH_STATE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"
#include "container/vector.h"
#include "engine/decoder/search_options.h"

namespace kaldi {
class DecodableInterface;
}  // namespace kaldi

namespace zelvar {
namespace dcd {

class HMMTransitionModel;
class Lattice;
class LatticeState;
class SearchState;
struct ArcExpandOptions;

// A search token: a lattice state and a cost, packed so that the float
// follows the pointer directly and token arrays have no gaps.
#pragma pack(push, 4)
struct TokenTpl {
  LatticeState* lattice_state;
  float cost;

  static TokenTpl Empty() { return TokenTpl{nullptr, kInfiniteCost}; }
  void Clear() {
    lattice_state = nullptr;
    cost = kInfiniteCost;
  }
  bool IsEmpty() const { return lattice_state == nullptr; }
};
#pragma pack(pop)
static_assert(sizeof(TokenTpl) == sizeof(void*) + sizeof(float),
              "tokens are packed");

// One outgoing graph arc of a search state. Token 0 is the entry token;
// tokens 1 .. num_states are the HMM's positions. Copied bitwise when an arc
// array grows.
struct SearchArc {
  TokenTpl tokens[4];
  SearchState* src_state;  // owner of the arc, not owned
  uint16_t ilabel;         // HMM identifier
  uint16_t olabel;         // word, 0 for none
  float exit_weight;       // the HMM's exit weight
  int32_t nextstate;       // destination graph state; -1 when cleared
  float weight;            // graph weight (+ insertion penalty if emitting)
  bool active;             // in the decoder's active-arc list
  uint8_t num_states;      // HMM positions; 0 for an epsilon arc, at most 3
  // The HMM is left only from position num_states (an HMM with self-loops
  // on every emitting state, whose positions are its states in order).
  bool exits_at_end;
  // The HMM carries speech (HMMTransitionModel::CarriesSpeech): false for
  // an epsilon arc and for the silence phone's HMMs. The rescoring lattice
  // stamps the tokens of an arc without speech with no frame.
  bool carries_speech;

  bool Active() const { return active; }
  TokenTpl* GetToken(int i) { return &tokens[i]; }
  const TokenTpl* GetToken(int i) const { return &tokens[i]; }

  // The cost at which a token leaves the arc: token 1 for n <= 1 positions,
  // token n plus the exit weight when exits_at_end, else the least of token
  // 1 and tokens 2 .. n plus the exit weight.
  float GetExitCost() const;
  // The token through which the search leaves the arc (token n for n <= 1
  // or exits_at_end, else the cheapest of tokens 1 .. n, the lowest index on
  // ties), its cost plus the exit weight; (null, 2^31) when that position is
  // empty.
  TokenTpl GetExitToken() const;
  // Stores the arc in `opts` and advances its tokens by one frame through
  // the HMM model. Returns (best token cost, look-ahead cost).
  std::pair<float, float> Expand(const HMMTransitionModel& hmm, int frame,
                                 kaldi::DecodableInterface* decodable,
                                 ArcExpandOptions* opts);
  // Token 0 or one of tokens 1 .. num_states holds a lattice state.
  bool HasActiveTokens() const;
  void ClearTokens();
  // Tokens cleared, no positions, nextstate -1, weight 2^31, inactive, no
  // speech.
  void Clear();
  void Deactivate();
  // Marks, for the collection, every lattice state and rescoring token that
  // the arc's tokens reach (without recursion), then the arc's source state.
  void GcMark();
  // "ilabel olabel weight nextstate".
  std::string ToString() const;
};

// The scratch record passed to the HMM model's expansion step. The decoder
// sets the four floats to 2^31 per frame and then keeps prune_cost at best
// cost + beam, lookahead_cost at the best look-ahead cost and
// lookahead_cutoff at that cost + beam.
struct ArcExpandOptions {
  float unused_cost = kInfiniteCost;
  float prune_cost = kInfiniteCost;
  float lookahead_cost = kInfiniteCost;
  float lookahead_cutoff = kInfiniteCost;
  SearchArc* arc = nullptr;               // the arc being expanded
  TokenTpl* scratch_tokens = nullptr;     // four scratch tokens
  const SearchOptions* options = nullptr;
  Lattice* lattice = nullptr;
};

// The search's view of one graph state: its outgoing arcs, the best token
// that reached it in the current frame, and its place in the decoder's
// active-state list. States are cached and reused by the decoder; Init
// rebuilds one for another graph state, keeping the arc storage.
class SearchState {
 public:
  // `index` when the state is in no active list.
  static constexpr uint32_t kNoIndex = 0x3fffffff;

  SearchState()
      : state_id(-1), final_weight(kInfiniteCost), index(kNoIndex),
        gc_mark(0), in_eps_queue(0) {
    token.Clear();
  }
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;

  // Builds the state for graph state `state_id`: epsilon arcs (input label
  // of a non-emitting HMM) and emitting arcs, the emitting ones weighted
  // with the insertion penalty, each marked with whether its HMM carries
  // speech; with "ctc-model" a self-loop on label 1 (the blank, no speech)
  // first. False when the HMM model rejects an input label. A negative
  // epsilon self-loop is FATAL.
  bool Init(const fst::Fst<fst::StdArc>& fst, const HMMTransitionModel& hmm,
            const SearchOptions& opts, int state_id);

  // Moves the state's token into its emitting arcs whose entry cost (arc
  // weight + token cost) lies strictly below `cutoff`, activating them.
  // Returns the best entry cost, 2^31 when none.
  float ExpandIntoArcs(const SearchOptions& opts, float cutoff,
                       std::vector<SearchArc*>* active_arcs);

  // Takes `token` when the state has none (appending the state to
  // `active_states`) or when it is cheaper. Returns the state's token cost.
  float SetToken(const TokenTpl& token, int frame,
                 std::vector<SearchState*>* active_states);

  // A token leaving `arc` enters the state in `frame`: nothing happens
  // unless its exit cost lies strictly below `cutoff` ((2^31, 2^31) is
  // returned); the state's lattice state is made on the first arrival, the
  // step is recorded in the lattice (LatticeState::DeferArc: the kept
  // rescoring tokens are made when first read), the state's token cost
  // becomes the lattice state's best cost and the state joins
  // `active_states` once. Returns DeferArc's (arrival cost, best cost).
  std::pair<float, float> SetToken(const SearchArc& arc,
                                   const SearchOptions& opts, int frame,
                                   float cutoff,
                                   std::vector<SearchState*>* active_states,
                                   Lattice* lattice);

  // Enters the state from outside the frame loop; FATAL when the state
  // holds a token but is not at its position in `active_states`.
  void Activate(const TokenTpl& token,
                std::vector<SearchState*>* active_states);
  // Drops the token and nulls the state's entry in `active_states`.
  void Deactivate(std::vector<SearchState*>* active_states);
  // Appends the state unless its in_eps_queue bit is set (the bit is the
  // caller's to set).
  void AddToEpsQueue(std::deque<SearchState*>* queue);
  // Some emitting arc holds a token.
  bool HasActiveArcs() const;
  // Empties both arc arrays (keeping their storage) and resets the rest.
  void Clear();
  // One INFO record with the state id, arc counts and index.
  void DumpInfo() const;

  bool HasToken() const { return token.lattice_state != nullptr; }

  C::Vector<SearchArc, size_t> emitting_arcs;
  C::Vector<SearchArc, size_t> epsilon_arcs;
  TokenTpl token;       // best token of the current frame
  int32_t state_id;     // graph state; -1 when cleared
  float final_weight;   // 2^31 or infinity for a non-final state
  uint32_t index : 30;  // position in the active-state list, or kNoIndex
  uint32_t gc_mark : 1;
  uint32_t in_eps_queue : 1;
};

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_DECODER_DCD_SEARCH_STATE_H_
