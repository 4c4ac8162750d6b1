// HMM FSTs of context-dependent phones and the H transducer.
//
// GetHmmAsFst builds the acceptor over transition ids of one phone window
// (the phone's topology without self-loops); GetHTransducer builds, from a
// context FST's input-label table, one loop transducer that reads
// transition ids and writes the context FST's input labels, with an
// acceptor for each disambiguation entry.
//
//   std::vector<int32_t> disambig_tid;
//   std::unique_ptr<fst::VectorFst<fst::StdArc>> h(GetHTransducer(
//       cfst.ILabelSequences(), ctx_dep, trans_model, config, &disambig_tid));
#ifndef ENGINE_HMM_HMM_UTILS_H_
#define ENGINE_HMM_HMM_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/openfst.h"
#include "engine/hmm/transition-model.h"
#include "engine/tree/context-dep.h"

namespace kaldi {

struct HTransducerConfig {
  // Scale applied to all arc weights of each finished HMM FST.
  float transition_prob_scale = 1.0f;
  // Reverse the phone window and build reversed HMM FSTs.
  bool reverse_hmms = false;
  // After reversal, push weights towards the initial state (log semiring).
  bool push_reversed = true;
  // Convergence delta of that push.
  float push_tolerance = 0.001f;
};

// Hash of (phone, pdf list): h = h * 7853 + pdf, then 103049 * phone + h,
// in 32-bit arithmetic.
struct HmmCacheHash {
  size_t operator()(
      const std::pair<int32_t, std::vector<int32_t>>& key) const {
    uint32_t h = 0;
    for (int32_t pdf : key.second) {
      h = h * 7853u + static_cast<uint32_t>(pdf);
    }
    return static_cast<size_t>(static_cast<int32_t>(
        103049u * static_cast<uint32_t>(key.first) + h));
  }
};

// (phone, pdfs) -> the HMM FST of that phone with those pdfs; owns them.
typedef std::unordered_map<std::pair<int32_t, std::vector<int32_t>>,
                           fst::VectorFst<fst::StdArc>*, HmmCacheHash>
    HmmFstCache;

// The HMM FST of one phone window. With a cache the cache owns the result
// (and an FST for the same phone and pdfs is returned again); without one
// the caller owns it.
fst::VectorFst<fst::StdArc>* GetHmmAsFst(
    std::vector<int32_t> phone_window,
    const ContextDependencyInterface& ctx_dep,
    const TransitionModel& trans_model, const HTransducerConfig& config,
    HmmFstCache* cache = nullptr);

// The H transducer of a context FST's input-label table; the caller owns
// it. disambig_syms_left receives the input-side disambiguation symbols
// allocated (from NumTransitionIds() + 1), in ilabel order.
fst::VectorFst<fst::StdArc>* GetHTransducer(
    const std::vector<std::vector<int32_t>>& ilabel_info,
    const ContextDependencyInterface& ctx_dep,
    const TransitionModel& trans_model, const HTransducerConfig& config,
    std::vector<int32_t>* disambig_syms_left);

}  // namespace kaldi

#endif  // ENGINE_HMM_HMM_UTILS_H_
