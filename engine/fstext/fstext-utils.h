// Linear paths out of lattices: the n best paths of a lattice as separate
// linear FSTs, and the labels and total weight of one linear FST. The
// decoders use them to turn the lattice of an utterance into hypotheses.
//
//   std::vector<fst::VectorFst<kaldi::LatticeArc>> paths;
//   fst::NbestAsFsts(lat, 3, &paths);
//   std::vector<int32_t> tids, words;
//   fst::GetLinearSymbolSequence(paths[0], &tids, &words, &weight);
#ifndef ENGINE_FSTEXT_FSTEXT_UTILS_H_
#define ENGINE_FSTEXT_FSTEXT_UTILS_H_

#include <cstddef>
#include <vector>

#include "engine/fstext/lattice-weight.h"

namespace fst {

// The n best paths (ties not merged, weights compared within 1/1024), one
// linear FST each, best first. Empty for n = 0 or a lattice without a
// path. Instantiated for kaldi::LatticeArc.
template <class Arc>
void NbestAsFsts(const Fst<Arc>& fst, size_t n,
                 std::vector<VectorFst<Arc>>* fsts_out);

// Reads a linear FST: its non-zero input and output labels in path order
// and the product of its weights. True with empty sequences and Zero for an
// FST without states. False, outputs untouched, when the FST is not linear
// (a final state with arcs, a non-final state without exactly one arc, a
// chain that comes back to a state). Any output may be null. Instantiated
// for kaldi::LatticeArc with I = int32_t and I = uint16_t, and for StdArc
// with I = uint16_t.
template <class Arc, class I>
bool GetLinearSymbolSequence(const Fst<Arc>& fst, std::vector<I>* isymbols_out,
                             std::vector<I>* osymbols_out,
                             typename Arc::Weight* tot_weight_out);

}  // namespace fst

#endif  // ENGINE_FSTEXT_FSTEXT_UTILS_H_
