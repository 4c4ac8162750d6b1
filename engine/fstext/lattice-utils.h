// Conversions between lattices (one transition id per arc, words on the
// output side) and compact lattices (one word per arc, the transition ids of
// the frames it covers in the weight's string).
//
//   kaldi::CompactLattice clat;
//   fst::ConvertLattice(lat, &clat);          // invert = true
//   fst::ConvertLattice(clat, &lat);
#ifndef ENGINE_FSTEXT_LATTICE_UTILS_H_
#define ENGINE_FSTEXT_LATTICE_UTILS_H_

#include "engine/fstext/lattice-weight.h"

namespace fst {

// Lattice to compact lattice. With `invert` the input labels become the
// strings and the output labels the arc labels; without, the other way
// round. Chains of states with one arc in, one arc out, no output label and
// no final weight are folded into single arcs. An acyclic result is
// numbered topologically. Throws std::runtime_error for a label that does
// not fit a 16-bit string.
void ConvertLattice(const ExpandedFst<kaldi::LatticeArc>& ifst,
                    MutableFst<kaldi::CompactLatticeArc>* ofst,
                    bool invert = true);

// Compact lattice to lattice: each string is spelled out on a chain of
// arcs, the word on the first. States keep their numbers; chain states are
// appended. With `invert`, transition ids end on the input side.
void ConvertLattice(const ExpandedFst<kaldi::CompactLatticeArc>& ifst,
                    MutableFst<kaldi::LatticeArc>* ofst, bool invert = true);

// A copy that keeps state numbers.
void ConvertLattice(const ExpandedFst<kaldi::LatticeArc>& ifst,
                    MutableFst<kaldi::LatticeArc>* ofst);

}  // namespace fst

#endif  // ENGINE_FSTEXT_LATTICE_UTILS_H_
