// The graph library's trimming and topological sort on the two lattice
// arcs, which the lattice functions, the decoders and the session decoders
// all call. Their code is generated once, in lattice-functions.cc: a unit
// that includes this header calls that copy instead of compiling its own.
#ifndef ENGINE_LATTICE_LATTICE_ALGORITHMS_H_
#define ENGINE_LATTICE_LATTICE_ALGORITHMS_H_

#include "engine/fstext/lattice-weight.h"

#define ZELVAR_LATTICE_ALGORITHMS(EXTERN)                                 \
  namespace fst {                                                         \
  EXTERN template void Connect<kaldi::LatticeArc>(                        \
      MutableFst<kaldi::LatticeArc>*);                                    \
  EXTERN template void Connect<kaldi::CompactLatticeArc>(                 \
      MutableFst<kaldi::CompactLatticeArc>*);                             \
  EXTERN template bool TopSort<kaldi::LatticeArc>(                        \
      MutableFst<kaldi::LatticeArc>*);                                    \
  EXTERN template bool TopSort<kaldi::CompactLatticeArc>(                 \
      MutableFst<kaldi::CompactLatticeArc>*);                             \
  }  // namespace fst

ZELVAR_LATTICE_ALGORITHMS(extern)

#endif  // ENGINE_LATTICE_LATTICE_ALGORITHMS_H_
