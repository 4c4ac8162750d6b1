/*
 * Turns the input labels of a context-composed graph into small HMM graphs and saves them in a
 * binary file. MakeArcTypes walks the labels in order, resolves a phone window to its central
 * phone and pdfs, and calls GetHmmAsFstWithLoops for each graph it cannot reuse. The position of a
 * graph in the output list is its identity, so the list must reach WriteArcTypesAsFsts in the
 * order it was built. Malformed input ends in a fatal check or a toolkit error, while a failed
 * write is reported by the return value.
 */
#include "engine/util/hmm_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "base/log_lite.h"
#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/transition-model.h"
#include "engine/tree/context-dep.h"
#include "util/kaldi-error.h"

namespace zelvar {
namespace {

using fst::StdArc;
using fst::StdVectorFst;

// Two states, one arc 0 -> 1 with `label` and cost 0, state 1 final: the
// epsilon graph (label 0) and the graph of a disambiguation symbol.
StdVectorFst* SingleArcGraph(int label) {
  auto* graph = new StdVectorFst();
  graph->AddState();
  graph->AddState();
  graph->SetStart(0);
  graph->SetFinal(1, StdArc::Weight::One());
  graph->AddArc(0, StdArc(label, label, StdArc::Weight::One(), 1));
  return graph;
}

// The central phone of a window. A window of another length than the
// context width has no central phone to read: the toolkit error, as the H
// transducer raises it for the same mismatch.
int CentralPhone(const std::vector<int>& window,
                 const kaldi::ContextDependencyInterface& ctx_dep) {
  if (static_cast<int>(window.size()) != ctx_dep.ContextWidth()) {
    KALDI_ERR << "Context size mismatch, ilabel-info from context FST is "
              << window.size() << ", context-dependency object expects "
              << ctx_dep.ContextWidth();
  }
  // With a context width of 3 and central position 1, the window {1, 2, 3} yields phone 2. A 0 may
  // stand at the edges, as in {0, 1, 2}, but not in the centre.
  const int phone = window[ctx_dep.CentralPosition()];
  CHECK(phone != 0) << " central phone of an input label is 0";
  return phone;
}

// The length test matters as much as the sign: {5} is a phone window of width 1, while {0} and
// {-1} are symbols.
bool IsDisambiguationSymbol(const std::vector<int>& info) {
  return info.size() == 1 && info[0] <= 0;
}

// The pdfs of the window for pdf classes 0 .. n-1; 0 where the tree gives no
// answer (after an ERROR).
std::vector<int> PdfsOfWindow(const std::vector<int>& window, int phone,
                              const kaldi::ContextDependencyInterface& ctx_dep,
                              const kaldi::TransitionModel& trans_model) {
  // The list has one entry per pdf class of the phone, so it can serve as the sharing key in
  // MakeArcTypes. A class without an answer is logged and the loop goes on, so the log names the
  // window before GetHmmAsFstWithLoops stops on the same failure.
  const int num_classes = trans_model.GetTopo().NumPdfClasses(phone);
  std::vector<int> pdfs(num_classes, 0);
  for (int pdf_class = 0; pdf_class < num_classes; ++pdf_class) {
    int32_t pdf = 0;
    if (ctx_dep.Compute(window, pdf_class, &pdf)) {
      pdfs[pdf_class] = pdf;
      continue;
    }
    std::ostringstream phones;
    for (int p : window) phones << p << ' ';
    LOG("ERROR") << "GetHmmAsFst: context-dependency object could not"
                 << " produce an answer: pdf-class = " << pdf_class
                 << " ctx-window = " << phones.str()
                 << ".  This probably points to either a coding "
                 << "error in some graph-building process, "
                 << "a mismatch of topology with context-dependency object, the "
                 << "wrong FST being passed on a command-line,"
                 << " or something of that general nature.";
  }
  return pdfs;
}

// The counts include more than phones: the graph count covers the epsilon and disambiguation
// graphs, and the last line counts distinct arc types. Types 0, 0, 2, 3 give 4 logical phones and
// 3 unique ids.
void LogArcTypeCounts(size_t num_ilabels, const std::vector<int>& arc_types,
                      size_t num_graphs, size_t num_disambig) {
  VLOG(2) << "Number of input labels " << num_ilabels;
  VLOG(2) << "Number of logical phones " << arc_types.size();
  VLOG(2) << "Number of physical phones " << num_graphs;
  VLOG(2) << "Number of disamb symbols " << num_disambig;
  VLOG(2) << "Unique phone ids "
          << std::set<int>(arc_types.begin(), arc_types.end()).size();
}

// The path only becomes the source name used in messages. The header is switched on because the
// graphs follow one another in one stream and each must describe itself.
fst::FstWriteOptions WriteOptions(const std::string& path) {
  return fst::FstWriteOptions(path, true, true, true, FLAGS_fst_align);
}

}  // namespace

// Graph states take the numbers of the topology states, so a transition's destination can be used
// directly as the next state of its arc. Labels are appended to collected_labels in arc order,
// state by state.
StdVectorFst* HMMUtil::GetHmmAsFstWithLoops(
    std::vector<int> phone_window,
    const kaldi::ContextDependencyInterface& ctx_dep,
    const kaldi::TransitionModel& trans_model, const MakeArcTypeOpts& opts,
    std::vector<int>* collected_labels) {
  const int phone = CentralPhone(phone_window, ctx_dep);
  const kaldi::HmmTopology::TopologyEntry& entry =
      trans_model.GetTopo().TopologyForPhone(phone);
  const int num_states = static_cast<int>(entry.size());
  // The start is state 0 and the final state is the last one; with fewer than two states they
  // could not be distinct.
  CHECK(num_states >= 2) << " phone " << phone << " has a topology of "
                         << num_states << " states";
  const bool collect =
      std::find(opts.collect_phones.begin(), opts.collect_phones.end(),
                phone) != opts.collect_phones.end();
  auto graph = std::make_unique<StdVectorFst>();
  for (int i = 0; i < num_states; ++i) graph->AddState();
  graph->SetStart(0);
  graph->SetFinal(num_states - 1, StdArc::Weight::One());
  for (int i = 0; i < num_states; ++i) {
    const kaldi::HmmTopology::HmmState& state = entry[i];
    const bool emitting = state.forward_pdf_class != -1;
    int32_t forward_pdf = -1;
    int32_t self_loop_pdf = -1;
    // Both pdfs are needed to look up the transition state below, even though only the forward one
    // can become a label. A window the tree cannot answer is fatal here.
    if (emitting) {
      const bool computed =
          ctx_dep.Compute(phone_window, state.forward_pdf_class,
                          &forward_pdf) &&
          ctx_dep.Compute(phone_window, state.self_loop_pdf_class,
                          &self_loop_pdf);
      CHECK(computed) << " Context-dependency computation failed.";
    }
    for (size_t j = 0; j < state.transitions.size(); ++j) {
      const int destination = state.transitions[j].first;
      const float probability = state.transitions[j].second;
      int label = 0;
      float log_prob;
      if (!emitting) {
        // Arcs of a non-emitting state keep label 0, so a self-loop here would be a cycle that
        // consumes no input.
        CHECK(destination != i)
            << " self-loop on the non-emitting state " << i << " of phone "
            << phone;
        // The topology's own probability is used, without transition_scale, because a non-emitting
        // state has no transition id to look up.
        log_prob = std::log(probability);
      } else {
        const int trans_state = trans_model.TupleToTransitionState(
            phone, i, forward_pdf, self_loop_pdf);
        // The index j must be the position in the topology's transition list, since the id is
        // derived from it. With two transitions per state, transition state 4 has ids 7 (j = 0)
        // and 8 (j = 1).
        const int trans_id =
            trans_model.PairToTransitionId(trans_state, static_cast<int>(j));
        log_prob =
            trans_model.GetTransitionLogProb(trans_id) * opts.transition_scale;
        // The + 1 keeps pdf 0 apart from the epsilon label 0. Without transition ids, the
        // self-loop carries the forward pdf too, so both arcs of a state with pdf 3 are labelled
        // 4.
        label = opts.use_transition_ids ? trans_id : forward_pdf + 1;
        if (collect) collected_labels->push_back(label);
      }
      // A probability of 0.25 at scale 1 becomes a cost of about 1.386.
      graph->AddArc(i, StdArc(label, label, -log_prob, destination));
    }
  }
  return graph.release();
}

void HMMUtil::MakeArcTypes(const std::vector<std::vector<int>>& ilabel_info,
                           const kaldi::ContextDependencyInterface& ctx_dep,
                           const kaldi::TransitionModel& trans_model,
                           const MakeArcTypeOpts& opts,
                           std::vector<int>* disambig_labels,
                           std::vector<StdVectorFst*>* hmm_fsts,
                           std::vector<int>* arc_types,
                           std::vector<int>* collected_labels) {
  CHECK(!ilabel_info.empty() && ilabel_info[0].empty())
      << " input-label information must begin with the empty entry 0";
  disambig_labels->clear();
  hmm_fsts->clear();
  // The epsilon graph must come first, because arc type 0 refers to it.
  hmm_fsts->push_back(SingleArcGraph(0));
  arc_types->push_back(0);
  // Starting above the last transition id keeps these labels distinct from transition ids: with 14
  // ids the first symbol gets 15.
  int next_disambig = trans_model.NumTransitionIds() + 1;
  // (central phone, pdf list) -> graph index, filled only when sharing.
  std::map<std::pair<int, std::vector<int>>, int> shared;
  for (size_t j = 1; j < ilabel_info.size(); ++j) {
    const std::vector<int>& info = ilabel_info[j];
    CHECK(!info.empty()) << " input label " << j << " has no information";
    if (IsDisambiguationSymbol(info)) {
      disambig_labels->push_back(next_disambig);
      hmm_fsts->push_back(SingleArcGraph(next_disambig));
      // The symbol's graph takes a place in hmm_fsts, but its arc type is 0, the epsilon graph.
      // For {}, {-1}, {0, 1, 3} the types are 0, 0, 2: index 1 is used up by the symbol.
      arc_types->push_back(0);
      VLOG(2) << "disambiguation symbol " << next_disambig;
      ++next_disambig;
      continue;
    }
    const int phone = CentralPhone(info, ctx_dep);
    std::pair<int, std::vector<int>> key(
        phone, PdfsOfWindow(info, phone, ctx_dep, trans_model));
    // Without share_hmms the map stays empty, so this lookup misses and each window gets its own
    // graph.
    const auto found = shared.find(key);
    if (found != shared.end()) {
      arc_types->push_back(found->second);
      continue;
    }
    StdVectorFst* graph = GetHmmAsFstWithLoops(info, ctx_dep, trans_model,
                                               opts, collected_labels);
    // Taken before the push_back below, so it is the position the new graph will have.
    const int index = static_cast<int>(hmm_fsts->size());
    if (opts.share_hmms) shared.emplace(std::move(key), index);
    arc_types->push_back(index);
    hmm_fsts->push_back(graph);
  }
  LogArcTypeCounts(ilabel_info.size(), *arc_types, hmm_fsts->size(),
                   disambig_labels->size());
}

bool HMMUtil::WriteArcTypesAsFsts(const std::string& path,
                                  const std::vector<StdVectorFst*>& hmm_fsts,
                                  const std::vector<int>& labels,
                                  bool short_write) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  // The count leaves out the label-list graph, so a reader has to read count + 1 graphs.
  const int32_t count = static_cast<int32_t>(hmm_fsts.size());
  out.write(reinterpret_cast<const char*>(&count), sizeof(count));
  // Both forms write the same bytes: the system's vector writer, which keeps
  // labels at 16 bits in the file.
  // A graph the writer refuses (a label above 16 bits) leaves the file
  // incomplete: that is a failed write, not a success.
  const fst::FstWriteOptions options = WriteOptions(path);
  bool written = static_cast<bool>(out);
  for (const StdVectorFst* graph : hmm_fsts) {
    // After the first failure the && skips the remaining writes.
    written = written && WriteVectorFst<StdArc>(*graph, out, options);
  }
  written = written && WriteVectorAsFst(path, labels, &out, short_write);
  // Closing flushes buffered bytes, so the stream state is tested afterwards to catch a failure in
  // that last step.
  out.close();
  return written && !out.fail();
}

bool HMMUtil::WriteVectorAsFst(const std::string& path,
                               std::vector<int> values, std::ofstream* out,
                               bool /*short_write*/) {
  StdVectorFst list;
  // State 0 is only the source of the arcs and is not made the start. The values {7, 7} give 0 ->
  // 1 and 0 -> 2, both with output 7, so order and duplicates survive in the state numbers.
  list.AddState();
  for (int value : values) {
    const int state = list.AddState();
    list.AddArc(0, StdArc(0, value, StdArc::Weight::One(), state));
  }
  return WriteVectorFst<StdArc>(list, *out, WriteOptions(path));
}

}  // namespace zelvar
