// HMM arc types of a static CLG graph: one small HMM graph per distinct
// context-dependent phone, the index of which (the arc type) replaces each
// CLG input label, and the arc-type file that the CLG decoder's HMM model
// reads (an int32 count, the HMM graphs, then a label-list graph).
//
//   zelvar::HMMUtil::MakeArcTypes(ilabel_info, ctx_dep, trans_model, opts,
//                                 &disambig, &hmm_fsts, &arc_types, &labels);
//   zelvar::HMMUtil::WriteArcTypesAsFsts(path, hmm_fsts, labels, false);
#ifndef ENGINE_UTIL_HMM_UTIL_H_
#define ENGINE_UTIL_HMM_UTIL_H_

// Declarations only (no macros): the graph types named below.
#include <fst/fst-decl.h>

#include <fstream>
#include <string>
#include <vector>

namespace kaldi {
class ContextDependencyInterface;
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

struct MakeArcTypeOpts {
  // Factor on every transition log-probability of an emitting state.
  float transition_scale = 1.0f;
  // Labels with equal central phone and pdf list share one HMM graph.
  bool share_hmms = false;
  // Arcs carry transition ids; otherwise the state's forward pdf + 1.
  bool use_transition_ids = false;
  // Phones whose HMM arc labels are reported in the collected labels.
  std::vector<int> collect_phones;
};

class HMMUtil {
 public:
  HMMUtil() = delete;

  // For every input label of the context-composed graph (ilabel_info[0]
  // must be empty; {d} with d <= 0 is a disambiguation symbol, anything else
  // a phone window) appends its arc type to *arc_types. *hmm_fsts is cleared
  // and refilled with new graphs owned by the caller: the epsilon graph
  // first, then one per new HMM and per disambiguation symbol.
  // *disambig_labels (cleared) gets the labels of the disambiguation
  // symbols, from the number of transition ids + 1 on; *collected_labels
  // the arc labels of the HMMs of opts.collect_phones. A window whose length
  // is not the context width raises the toolkit error.
  static void MakeArcTypes(const std::vector<std::vector<int>>& ilabel_info,
                           const kaldi::ContextDependencyInterface& ctx_dep,
                           const kaldi::TransitionModel& trans_model,
                           const MakeArcTypeOpts& opts,
                           std::vector<int>* disambig_labels,
                           std::vector<fst::StdVectorFst*>* hmm_fsts,
                           std::vector<int>* arc_types,
                           std::vector<int>* collected_labels);

  // The HMM graph of one phone window, owned by the caller: one state per
  // topology state (the last final), one arc per transition, self-loops
  // included, with cost minus the log-probability.
  static fst::StdVectorFst* GetHmmAsFstWithLoops(
      std::vector<int> phone_window,
      const kaldi::ContextDependencyInterface& ctx_dep,
      const kaldi::TransitionModel& trans_model, const MakeArcTypeOpts& opts,
      std::vector<int>* collected_labels);

  // Writes the arc-type file (replacing it): the count, the graphs and the
  // label-list graph, all with 16-bit labels. False when the file cannot be
  // opened or written, or when the writer refuses a graph (a label above
  // 65535, logged by the writer); the file is then incomplete.
  static bool WriteArcTypesAsFsts(const std::string& path,
                                  const std::vector<fst::StdVectorFst*>& hmm_fsts,
                                  const std::vector<int>& labels,
                                  bool short_write);

  // Writes the label-list graph to `out`: state 0 and one state per label,
  // an arc 0 -> k with input 0 and output the k-th label; no start state and
  // no final state. `path` names the source in messages; `short_write` is
  // not used. False when the writer refuses the graph or the stream fails.
  static bool WriteVectorAsFst(const std::string& path,
                               std::vector<int> values, std::ofstream* out,
                               bool short_write);
};

}  // namespace zelvar

#endif  // ENGINE_UTIL_HMM_UTIL_H_
