// Test helpers for the search's packed tokens: distinct fake lattice states
// to put in them, and a by-value read of a token's state. Tokens are packed
// to four bytes, so their pointer member may be misaligned: gtest's
// comparisons bind references to their arguments, which must not bind to
// the member itself.
#ifndef ENGINE_DECODER_SEARCH_TOKEN_FOR_TEST_H_
#define ENGINE_DECODER_SEARCH_TOKEN_FOR_TEST_H_

#include "engine/decoder/dcd_search_state.h"

namespace zelvar {
namespace dcd {

// Fake lattice state number i, never dereferenced.
inline LatticeState* Ptr(int i) {
  return reinterpret_cast<LatticeState*>(0x1000 * i);
}

inline LatticeState* StateOf(const TokenTpl& token) {
  return token.lattice_state;
}

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_DECODER_SEARCH_TOKEN_FOR_TEST_H_
