#include "engine/fstext/std_algorithms.h"

// The one copy of each algorithm that the header declares.
ZELVAR_STD_ALGORITHMS()

namespace fst {

void DeterminizeStd(const StdFst& ifst, StdMutableFst* ofst) {
  // Only the last state is cached: the result is copied out at once.
  if (ifst.Properties(kAcceptor, true)) {
    DeterminizeFstOptions<StdArc> options;
    options.gc_limit = 0;
    *ofst = DeterminizeFst<StdArc>(ifst, nullptr, nullptr, options);
    return;
  }
  // A functional transducer: determinized as an acceptor over (output
  // string, weight) pairs whose common prefix each state puts out, then
  // factored back into one output label per arc. This is the library's own
  // construction for DETERMINIZE_FUNCTIONAL.
  constexpr GallicType kGallic = GALLIC_RESTRICT;
  using Gallic = GallicArc<StdArc, kGallic>;
  using Divisor = GallicCommonDivisor<StdArc::Label, TropicalWeight, kGallic,
                                      DefaultCommonDivisor<TropicalWeight>>;
  using Factor = GallicFactor<StdArc::Label, TropicalWeight, kGallic>;
  const ArcMapFst<StdArc, Gallic, ToGallicMapper<StdArc, kGallic>> gallic(
      ifst, ToGallicMapper<StdArc, kGallic>());
  DeterminizeFstOptions<Gallic, Divisor> options;
  options.gc_limit = 0;
  const DeterminizeFst<Gallic> determinized(gallic, nullptr, nullptr, options);
  const FactorWeightFst<Gallic, Factor> factored(
      determinized, FactorWeightOptions<Gallic>(kDelta, kFactorFinalWeights));
  *ofst = ArcMapFst<Gallic, StdArc, FromGallicMapper<StdArc, kGallic>>(
      factored, FromGallicMapper<StdArc, kGallic>());
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
}

void MinimizeStd(StdMutableFst* fst, float delta) {
  const uint64 props = fst->Properties(
      kAcceptor | kIDeterministic | kWeighted | kUnweighted, true);
  if (!(props & kAcceptor) || !(props & kIDeterministic)) {
    LOG("ERROR") << "MinimizeStd: the FST is "
                 << (props & kAcceptor ? "not deterministic" : "a transducer")
                 << "; only deterministic acceptors are minimized";
    fst->SetProperties(kError, kError);
    return;
  }
  if (props & kWeighted) {
    // Weights pushed to the start and quantised, then each (label, weight)
    // minimized as one symbol.
    Push(fst, REWEIGHT_TO_INITIAL, delta);
    ArcMap(fst, QuantizeMapper<StdArc>(delta));
    EncodeMapper<StdArc> encoder(kEncodeLabels | kEncodeWeights);
    Encode(fst, &encoder);
    internal::AcceptorMinimize(fst);
    Decode(fst, encoder);
  } else {
    internal::AcceptorMinimize(fst);
  }
}

void ComposeStd(const StdFst& a, const StdFst& b, StdMutableFst* out) {
  CacheOptions options;
  options.gc_limit = 0;
  *out = ComposeFst<StdArc>(a, b, options);
  Connect(out);
}

}  // namespace fst
