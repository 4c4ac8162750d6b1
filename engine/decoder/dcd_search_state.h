// Records of the CLG dynamic search: the token that the HMMs of the graph's
// arcs pass on, the search arc that carries an HMM's tokens while the search
// is inside it, and the options record handed to the HMM model's expansion
// step once per arc and frame.
//
// A token points into the rescoring lattice, which keeps its history; a null
// pointer marks an empty position, whose cost is the infinite cost 2^31.
#ifndef ENGINE_DECODER_DCD_SEARCH_STATE_H_
#define ENGINE_DECODER_DCD_SEARCH_STATE_H_

#include <cstdint>

#include "engine/decoder/search_options.h"

namespace zelvar {
namespace dcd {

class Lattice;
class LatticeState;
class SearchState;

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

  TokenTpl* GetToken(int i) { return &tokens[i]; }
  const TokenTpl* GetToken(int i) const { return &tokens[i]; }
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

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_DECODER_DCD_SEARCH_STATE_H_
