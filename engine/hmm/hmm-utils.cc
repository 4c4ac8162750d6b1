/*
 * Turns a phone window into an acceptor over transition ids, and a whole table of windows into one
 * looped transducer. GetHmmAsFst asks the context-dependency object for the window's pdfs, walks
 * the phone's topology to lay down arcs, then removes epsilons, optionally reverses, and scales
 * the weights. GetHTransducer calls it for each table entry that is a window, sharing one cache
 * between calls, and builds a two-state acceptor for each disambiguation entry. The position of an
 * entry in the table links it to its output label in the looped result. Failures are raised
 * through KALDI_ERR.
 */
#include "engine/hmm/hmm-utils.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

#include "engine/fstext/graph_helpers.h"
#include "engine/fstext/remove_eps_local.h"
#include "util/kaldi-error.h"

namespace kaldi {

fst::VectorFst<fst::StdArc>* GetHmmAsFst(
    std::vector<int32_t> phone_window,
    const ContextDependencyInterface& ctx_dep,
    const TransitionModel& trans_model, const HTransducerConfig& config,
    HmmFstCache* cache) {
  using fst::StdArc;
  using Weight = StdArc::Weight;
  // phone_window is a by-value copy, so reversing it leaves the caller's table intact. Everything
  // below, including the central phone and the pdfs, is read from the reversed order: {2, 1, 3} is
  // looked up as {3, 1, 2}.
  if (config.reverse_hmms) {
    std::reverse(phone_window.begin(), phone_window.end());
  }
  // Must come before the indexing by CentralPosition(), which relies on the window having the full
  // width.
  if (static_cast<int32_t>(phone_window.size()) != ctx_dep.ContextWidth()) {
    KALDI_ERR << "Context size mismatch, ilabel-info [from context FST is "
              << phone_window.size() << ", context-dependency object "
              << "expects " << ctx_dep.ContextWidth();
  }
  const int32_t phone = phone_window[ctx_dep.CentralPosition()];
  if (phone == 0) {
    if (config.reverse_hmms) {
      KALDI_ERR << "phone == 0.  Possibly you are trying to get a reversed "
                   "FST with a non-central \"central position\" P (i.e. "
                   "asymmetric context), but forgot to initialize the "
                   "ContextFst object with P as N-1-P (or it could be a "
                   "simpler problem)";
    } else {
      KALDI_ERR << "phone == 0.  Some mismatch happened, or there is a code "
                   "error.";
    }
  }
  const HmmTopology& topo = trans_model.GetTopo();
  const HmmTopology::TopologyEntry& entry = topo.TopologyForPhone(phone);
  const int32_t num_pdf_classes = topo.NumPdfClasses(phone);
  // One pdf per pdf-class, so a topology state's class numbers index this vector directly.
  std::vector<int32_t> pdfs(num_pdf_classes);
  for (int32_t c = 0; c < num_pdf_classes; ++c) {
    if (!ctx_dep.Compute(phone_window, c, &pdfs[c])) {
      std::ostringstream ctx;
      for (int32_t p : phone_window) ctx << p << ' ';
      KALDI_ERR << "GetHmmAsFst: context-dependency object could not produce "
                << "an answer: pdf-class = " << c
                << " ctx-window = " << ctx.str()
                << ".  This probably points to either a coding error in some "
                   "graph-building process, a mismatch of topology with "
                   "context-dependency object, the wrong FST being passed on "
                   "a command-line, or something of  that general nature.";
    }
  }
  // The key holds neither the config nor the model, so one cache must serve a single combination
  // of them; otherwise a hit could return an FST built with another scale or direction.
  std::pair<int32_t, std::vector<int32_t>> key(phone, pdfs);
  if (cache != nullptr) {
    const auto found = cache->find(key);
    if (found != cache->end()) return found->second;
  }

  auto fst = std::make_unique<fst::VectorFst<StdArc>>();
  const int32_t num_states = static_cast<int32_t>(entry.size());
  for (int32_t j = 0; j < num_states; ++j) fst->AddState();
  fst->SetStart(0);
  fst->SetFinal(num_states - 1, Weight::One());
  for (int32_t j = 0; j < num_states; ++j) {
    const HmmTopology::HmmState& state = entry[j];
    const int32_t forward_class = state.forward_pdf_class;
    // Class -1 marks a non-emitting state. It has no pdf to look up, and its arcs become epsilons
    // that carry the topology's own probabilities.
    int32_t forward_pdf = -1, self_loop_pdf = -1;
    if (forward_class != -1) {
      forward_pdf = pdfs[forward_class];
      self_loop_pdf = pdfs[state.self_loop_pdf_class];
    }
    for (size_t k = 0; k < state.transitions.size(); ++k) {
      const int32_t dest = state.transitions[k].first;
      if (dest == j) continue;  // self-loops are added later, elsewhere
      int32_t label;
      float log_prob;
      if (forward_class == -1) {
        label = 0;
        log_prob = std::log(state.transitions[k].second);
      } else {
        const int32_t trans_state = trans_model.TupleToTransitionState(
            phone, j, forward_pdf, self_loop_pdf);
        // k counts the skipped self-loop too, since the transition id depends on the position in
        // the topology's full list.
        label = trans_model.PairToTransitionId(trans_state,
                                               static_cast<int32_t>(k));
        // Self-loops are absent here, so the remaining probabilities are renormalised: 0.75 for
        // the loop and 0.25 for leaving gives log(0.25 / 0.25) = 0.
        log_prob = trans_model.GetTransitionLogProbIgnoringSelfLoops(label);
      }
      fst->AddArc(j, StdArc(label, label, Weight(-log_prob), dest));
    }
  }

  if (!config.reverse_hmms) {
    fst::RemoveEpsLocalClass<StdArc> remove(fst.get());
  } else {
    auto reversed = std::make_unique<fst::VectorFst<StdArc>>();
    // The last argument requests a new super-initial state, linked by epsilon to the old final
    // state. Epsilon removal therefore runs after the reversal.
    fst::Reverse(*fst, reversed.get(), true);
    fst.reset();
    fst::RemoveEpsLocalClass<StdArc> remove(reversed.get());
    if (config.push_reversed) {
      fst::PushInLog<fst::REWEIGHT_TO_INITIAL>(reversed.get(), fst::kPushWeights,
                                               config.push_tolerance);
    }
    fst = std::move(reversed);
  }
  // Scaling comes after the push, which sums unscaled probabilities in the log semiring.
  fst::ApplyProbabilityScale(config.transition_prob_scale, fst.get());
  if (cache != nullptr) (*cache)[key] = fst.get();
  return fst.release();
}

fst::VectorFst<fst::StdArc>* GetHTransducer(
    const std::vector<std::vector<int32_t>>& ilabel_info,
    const ContextDependencyInterface& ctx_dep,
    const TransitionModel& trans_model, const HTransducerConfig& config,
    std::vector<int32_t>* disambig_syms_left) {
  using fst::StdArc;
  using Fst = fst::VectorFst<StdArc>;
  disambig_syms_left->clear();
  int32_t next_disambig = trans_model.NumTransitionIds() + 1;
  HmmFstCache cache;
  // Every FST made, once: the cache's and the disambiguation acceptors,
  // freed however this function ends.
  std::vector<std::unique_ptr<Fst>> owned;
  // Frees the cached FSTs on return and also when GetHmmAsFst throws halfway through the table. It
  // is declared after the cache, so it is destroyed while the map still exists.
  struct CacheOwner {
    HmmFstCache* cache;
    ~CacheOwner() {
      for (auto& entry : *cache) delete entry.second;
    }
  } cache_owner{&cache};
  // Entry 0 stays null because label 0 is epsilon and has no HMM.
  std::vector<const fst::ExpandedFst<StdArc>*> fsts(ilabel_info.size(),
                                                    nullptr);
  for (size_t j = 1; j < ilabel_info.size(); ++j) {
    const std::vector<int32_t>& info = ilabel_info[j];
    // A lone zero or negative number is a disambiguation entry; a lone positive number would be a
    // window of width one.
    if (info.size() == 1 && info[0] <= 0) {
      const int32_t d = next_disambig++;
      disambig_syms_left->push_back(d);
      auto acceptor = std::make_unique<Fst>();
      acceptor->AddState();
      acceptor->AddState();
      acceptor->SetStart(0);
      acceptor->SetFinal(1, StdArc::Weight::One());
      acceptor->AddArc(0, StdArc(d, d, StdArc::Weight::One(), 1));
      fsts[j] = acceptor.get();
      owned.push_back(std::move(acceptor));
    } else {
      fsts[j] = GetHmmAsFst(info, ctx_dep, trans_model, config, &cache);
    }
  }
  // The input FSTs are freed as this function returns, so the result must not depend on them.
  return fst::MakeLoopFst(fsts).release();
}

}  // namespace kaldi
