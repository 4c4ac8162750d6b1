// The lattice-faster decoder with back-pointer tokens and operations that
// read the current best path through the back-pointers, touching only the
// newest frame's tokens and one link list per step, with no lattice built;
// and a raw lattice pruned by an explicit beam, built forward from the start
// token. Instantiated in the .cc file for fst::Fst, fst::VectorFst and
// fst::ConstFst over fst::StdArc.
#ifndef ENGINE_DECODER_LATTICE_FASTER_ONLINE_DECODER_H_
#define ENGINE_DECODER_LATTICE_FASTER_ONLINE_DECODER_H_

#include <cstdint>
#include <vector>

#include "engine/decoder/lattice-faster-decoder.h"

namespace kaldi {

template <typename FST>
class LatticeFasterOnlineDecoderTpl
    : public LatticeFasterDecoderTpl<FST, decoder::BackpointerToken> {
 public:
  using Base = LatticeFasterDecoderTpl<FST, decoder::BackpointerToken>;
  using Token = decoder::BackpointerToken;
  using ForwardLinkT = decoder::ForwardLink<Token>;

  // A position on the best path: tok belongs to frame entry frame + 1 (−1
  // for the start entry); done when tok is null. Valid until the next
  // AdvanceDecoding, FinalizeDecoding or InitDecoding.
  struct BestPathIterator {
    void* tok;
    int32_t frame;
    BestPathIterator(void* tok, int32_t frame) : tok(tok), frame(frame) {}
    bool Done() const { return tok == nullptr; }
  };

  LatticeFasterOnlineDecoderTpl(const FST& fst,
                                const LatticeFasterDecoderConfig& config)
      : Base(fst, config) {}
  LatticeFasterOnlineDecoderTpl(const LatticeFasterDecoderConfig& config,
                                FST* fst)
      : Base(config, fst) {}

  // The best token of the newest frame (with final costs when asked);
  // *final_cost_out receives its final cost.
  BestPathIterator BestPathEnd(bool use_final_probs,
                               float* final_cost_out = nullptr) const;
  // One step back: fills the arc into iter's token (nextstate left to the
  // caller) and returns the position of its back-pointer.
  BestPathIterator TraceBackBestPath(BestPathIterator iter,
                                     LatticeArc* arc) const;
  // The best path built backwards through the back-pointers: state 0 is
  // final, the start state is the last one added.
  bool GetBestPath(Lattice* olat, bool use_final_probs = true) const;
  // The output labels other than 0 along that path, in order, without
  // building it: what GetBestPath's path carries. False (and *words empty)
  // where GetBestPath is false.
  bool GetBestPathWords(bool use_final_probs,
                        std::vector<int32_t>* words) const;
  // The raw lattice of the links whose destination margin is below `beam`,
  // states in breadth-first order from the start token, no context arcs.
  bool GetRawLatticePruned(Lattice* ofst, bool use_final_probs,
                           float beam) const;
  // Compares GetBestPath with the shortest path of the raw lattice.
  bool TestGetBestPath(bool use_final_probs = true) const;
};

using LatticeFasterOnlineDecoder = LatticeFasterOnlineDecoderTpl<fst::StdFst>;

}  // namespace kaldi

#endif  // ENGINE_DECODER_LATTICE_FASTER_ONLINE_DECODER_H_
