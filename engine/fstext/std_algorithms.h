// The graph library's algorithms on the standard arc that several units of
// the system call (determinization, minimization, epsilon removal,
// composition, trimming, shortest paths and distances; and weight pushing
// toward the start in the log semiring, which PushInLog does for the
// standard arc), the pieces of encoded minimization (quantising, encoding,
// decoding, reversal), the property tests, and the standard vector FST
// itself. Their code is generated once, in std_algorithms.cc: a unit that
// includes this header calls that copy instead of compiling its own, which
// is what made such units the slowest steps of the build.
//
// DeterminizeStd, MinimizeStd and ComposeStd do what the library's
// Determinize, Minimize and Compose do with their default options, on the
// inputs the system gives them, and generate only that: the library's
// entry points also generate every other determinization type, transducer
// minimization and every composition filter, several times the code.
#ifndef ENGINE_FSTEXT_STD_ALGORITHMS_H_
#define ENGINE_FSTEXT_STD_ALGORITHMS_H_

#include "base/openfst.h"

#define ZELVAR_STD_ALGORITHMS(EXTERN)                                      \
  namespace fst {                                                          \
  EXTERN template void RmEpsilon<StdArc>(MutableFst<StdArc>*, bool,        \
                                         TropicalWeight, int, float);      \
  EXTERN template void Connect<StdArc>(MutableFst<StdArc>*);               \
  EXTERN template void ShortestPath<StdArc>(                               \
      const Fst<StdArc>&, MutableFst<StdArc>*, int32, bool, bool,          \
      TropicalWeight, int, float);                                         \
  EXTERN template void ShortestDistance<StdArc>(                           \
      const Fst<StdArc>&, std::vector<TropicalWeight>*, bool, float);      \
  EXTERN template TropicalWeight ShortestDistance<StdArc>(const Fst<StdArc>&, \
                                                          float);          \
  EXTERN template void Push<LogArc, REWEIGHT_TO_INITIAL>(                  \
      const Fst<LogArc>&, MutableFst<LogArc>*, uint8, float);              \
  EXTERN template void ArcMap<StdArc, QuantizeMapper<StdArc>>(             \
      MutableFst<StdArc>*, QuantizeMapper<StdArc>);                        \
  EXTERN template void ArcMap<StdArc, EncodeMapper<StdArc>>(               \
      MutableFst<StdArc>*, EncodeMapper<StdArc>*);                         \
  EXTERN template void ArcMap<StdArc, EncodeMapper<StdArc>>(               \
      MutableFst<StdArc>*, EncodeMapper<StdArc>);                          \
  EXTERN template void RmFinalEpsilon<StdArc>(MutableFst<StdArc>*);        \
  EXTERN template void Reverse<StdArc, ReverseArc<StdArc>>(                \
      const Fst<StdArc>&, MutableFst<ReverseArc<StdArc>>*, bool);          \
  EXTERN template class VectorFst<StdArc>;                                 \
  namespace internal {                                                     \
  EXTERN template uint64 ComputeProperties<StdArc>(const Fst<StdArc>&,     \
                                                   uint64, uint64*);       \
  EXTERN template uint64 TestProperties<StdArc>(const Fst<StdArc>&, uint64, \
                                                uint64*);                  \
  EXTERN template void AcceptorMinimize<StdArc>(MutableFst<StdArc>*);      \
  EXTERN template class VectorFstBaseImpl<VectorState<StdArc>>;            \
  EXTERN template class VectorFstImpl<VectorState<StdArc>>;                \
  }  /* namespace internal */                                              \
  }  // namespace fst

ZELVAR_STD_ALGORITHMS(extern)

namespace fst {

// Determinize(ifst, ofst): an acceptor is determinized as an acceptor, a
// transducer as a functional one (one output string per input string). A
// transducer that is not functional meets the library's own error, as in
// Determinize: fatal unless the flag fst_error_fatal is off, then kError
// on ofst.
void DeterminizeStd(const StdFst& ifst, StdMutableFst* ofst);

// Minimize(fst, nullptr, delta) for an acceptor. The system minimizes
// transducers encoded as acceptors (EncodeMapper); a transducer, or an
// acceptor that is not deterministic, is refused with an error line and
// kError set, as the library refuses what it cannot minimize.
void MinimizeStd(StdMutableFst* fst, float delta = kShortestDelta);

// Compose(a, b, out): the automatic filter (with the matchers of lookahead
// graphs when either side is one), then Connect.
void ComposeStd(const StdFst& a, const StdFst& b, StdMutableFst* out);

}  // namespace fst

#endif  // ENGINE_FSTEXT_STD_ALGORITHMS_H_
