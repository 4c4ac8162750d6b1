/*
 * Compiles the two path functions for a fixed set of arc and label types by explicit
 * instantiation. Callers that include only the declarations link against these copies, so a
 * further combination needs its own line here, or its callers fail to link.
 */
#include "engine/fstext/fstext-utils-inl.h"

#include <cstdint>

namespace fst {

template void NbestAsFsts<kaldi::LatticeArc>(
    const Fst<kaldi::LatticeArc>& fst, size_t n,
    std::vector<VectorFst<kaldi::LatticeArc>>* fsts_out);

template bool GetLinearSymbolSequence<kaldi::LatticeArc, int32_t>(
    const Fst<kaldi::LatticeArc>& fst, std::vector<int32_t>* isymbols_out,
    std::vector<int32_t>* osymbols_out, kaldi::LatticeWeight* tot_weight_out);
template bool GetLinearSymbolSequence<kaldi::LatticeArc, uint16_t>(
    const Fst<kaldi::LatticeArc>& fst, std::vector<uint16_t>* isymbols_out,
    std::vector<uint16_t>* osymbols_out, kaldi::LatticeWeight* tot_weight_out);
template bool GetLinearSymbolSequence<StdArc, uint16_t>(
    const Fst<StdArc>& fst, std::vector<uint16_t>* isymbols_out,
    std::vector<uint16_t>* osymbols_out, TropicalWeight* tot_weight_out);

}  // namespace fst
