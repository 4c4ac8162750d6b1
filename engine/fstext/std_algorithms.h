// The graph library's algorithms on the standard arc that several units of
// the system call (determinization, minimization, epsilon removal,
// composition, trimming). Their code is generated once, in
// std_algorithms.cc: a unit that includes this header calls that copy
// instead of compiling its own, which is what made such units the slowest
// steps of the build.
#ifndef ENGINE_FSTEXT_STD_ALGORITHMS_H_
#define ENGINE_FSTEXT_STD_ALGORITHMS_H_

#include "base/openfst.h"

#define ZELVAR_STD_ALGORITHMS(EXTERN)                                      \
  namespace fst {                                                          \
  EXTERN template void Determinize<StdArc>(                                \
      const Fst<StdArc>&, MutableFst<StdArc>*,                             \
      const DeterminizeOptions<StdArc>&);                                  \
  EXTERN template void Minimize<StdArc>(MutableFst<StdArc>*,               \
                                        MutableFst<StdArc>*, float, bool); \
  EXTERN template void RmEpsilon<StdArc>(MutableFst<StdArc>*, bool,        \
                                         TropicalWeight, int, float);      \
  EXTERN template void Compose<StdArc>(const Fst<StdArc>&,                 \
                                       const Fst<StdArc>&,                 \
                                       MutableFst<StdArc>*,                \
                                       const ComposeOptions&);             \
  EXTERN template void Connect<StdArc>(MutableFst<StdArc>*);               \
  }  // namespace fst

ZELVAR_STD_ALGORITHMS(extern)

#endif  // ENGINE_FSTEXT_STD_ALGORITHMS_H_
