#include "engine/online/graph_manager/cascade.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/fstext/epsilon_cycle.h"
#include "engine/fstext/fst_io.h"
#include "util/kaldi-error.h"

namespace zelvar {
namespace dcd {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The cache options every lazy FST of the cascade takes from the library's
// process-wide flags.
fst::CacheOptions FlagCacheOptions() {
  return fst::CacheOptions(FLAGS_fst_default_cache_gc,
                           FLAGS_fst_default_cache_gc_limit);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The FSTs of a path list, in order, and their label ranges. Either every
// FST is read or none is kept: the toolkit error of the first that cannot
// be read leaves after the others were freed.
template <class Arc>
std::vector<const fst::Fst<Arc>*> ReadFstList(
    const std::string& paths, std::vector<GraphLabelRange>* ranges) {
  std::vector<std::unique_ptr<fst::Fst<Arc>>> read;
  std::vector<GraphLabelRange> read_ranges;
  for (const std::string& path : SplitGraphPathList(paths)) {
    read_ranges.emplace_back();
    read.push_back(CascadeTpl<Arc>::ReadFst(path, &read_ranges.back()));
  }
  std::vector<const fst::Fst<Arc>*> fsts;
  for (auto& f : read) fsts.push_back(f.release());
  *ranges = std::move(read_ranges);
  return fsts;
}

// A cost the search can add: finite, or +infinity (no path). NaN and
// -infinity would make every comparison of the search fail or every path
// through the arc free.
bool IsCost(float weight) { return !std::isnan(weight) && weight != -kInf; }

template <class Arc>
std::string ArcText(const Arc& arc, size_t index, int64_t state) {
  std::ostringstream text;
  text << "arc " << index << " of state " << state << " (input label "
       << arc.ilabel << ", output label " << arc.olabel << ", to state "
       << arc.nextstate << ")";
  return text.str();
}

// Raises the toolkit error naming the file when the input-epsilon arcs
// (source, destination) of a graph of `num_states` states form a cycle: the
// decoders follow such arcs without consuming a frame, and on a cycle they
// never settle (negative cost) or fill the lattice with its rounds.
void CheckEpsilonCycles(int num_states,
                        const std::vector<std::pair<int, int>>& epsilons,
                        const std::string& path) {
  const std::vector<int> cycle = FindCycle(num_states, epsilons);
  if (cycle.empty()) return;
  KALDI_ERR << "The graph file " << path
            << " has a cycle of input-epsilon arcs through "
            << CycleText(cycle)
            << "; a search would follow it without reading input, so a "
               "graph's epsilon arcs must form no cycle";
}

// One pass over the arcs and final weights of a graph read from `path`:
// raises the toolkit error naming the file at the first weight that is not
// a cost, or where its input-epsilon arcs form a cycle, and gives the
// largest labels.
template <class Arc>
GraphLabelRange ScanGraph(const fst::Fst<Arc>& graph, const std::string& path) {
  GraphLabelRange range;
  // The input-epsilon arcs, kept for the depth-first pass after this one.
  std::vector<std::pair<int, int>> epsilons;
  int num_states = 0;
  for (fst::StateIterator<fst::Fst<Arc>> siter(graph); !siter.Done();
       siter.Next(), ++num_states) {
    const auto s = siter.Value();
    const float final_weight = graph.Final(s).Value();
    if (!IsCost(final_weight)) {
      KALDI_ERR << "The graph file " << path << " has final weight "
                << final_weight << " at state " << s
                << "; final weights are finite, or +infinity where a state "
                   "is not final";
    }
    size_t index = 0;
    for (fst::ArcIterator<fst::Fst<Arc>> aiter(graph, s); !aiter.Done();
         aiter.Next(), ++index) {
      const Arc& arc = aiter.Value();
      if (!IsCost(arc.weight.Value())) {
        KALDI_ERR << "The graph file " << path << " has a weight that is not "
                  << "a cost: its " << ArcText(arc, index, s) << " weighs "
                  << arc.weight.Value()
                  << "; arc weights are finite or +infinity";
      }
      range.max_ilabel = std::max<int64_t>(range.max_ilabel, arc.ilabel);
      range.max_olabel = std::max<int64_t>(range.max_olabel, arc.olabel);
      if (arc.ilabel == 0) epsilons.emplace_back(s, arc.nextstate);
    }
  }
  CheckEpsilonCycles(num_states, epsilons, path);
  return range;
}

}  // namespace

std::vector<std::string> SplitGraphPathList(const std::string& paths) {
  std::vector<std::string> pieces;
  SplitStringToVector(paths, ",", true, &pieces);
  if (!pieces.empty() && EndsWith(paths, "irelabel")) pieces.pop_back();
  return pieces;
}

template <class Arc>
CascadeTpl<Arc>::CascadeTpl(const CascadeTpl& other)
    : has_hotword_(other.has_hotword_),
      owns_fsts_(false),
      root_label_(1),
      contact_slot_(5),
      fsts_(other.fsts_),
      paths_(other.paths_),
      label_ranges_(other.label_ranges_),
      pair_checked_(other.pair_checked_),
      hotword_fst_(other.hotword_fst_) {}

template <class Arc>
CascadeTpl<Arc>::~CascadeTpl() {
  DestroyFsts(&derived_fsts_);
  if (owns_fsts_) DestroyFsts(&fsts_);
  hotword_fst_.reset();
  contact_fst_.reset();
  psm_fst_.reset();
}

template <class Arc>
std::unique_ptr<CascadeTpl<Arc>> CascadeTpl<Arc>::Read(
    const std::string& paths) {
  FLAGS_fst_default_cache_gc_limit = 2097152;
  std::unique_ptr<CascadeTpl> cascade(new CascadeTpl);
  cascade->fsts_ = ReadFstList<Arc>(paths, &cascade->label_ranges_);
  cascade->paths_ = SplitGraphPathList(paths);
  return cascade;
}

template <class Arc>
std::unique_ptr<typename CascadeTpl<Arc>::FstType> CascadeTpl<Arc>::ReadFst(
    const std::string& path, GraphLabelRange* labels) {
  VLOG(1) << "Reading fst from : " << path;
  if (path.empty()) KALDI_ERR << "Please provide a valid path for graph!";
  std::ifstream strm(path, std::ios::in | std::ios::binary);
  if (!strm) KALDI_ERR << "Fst::Read: Can't open file: " << path;
  fst::FstReadOptions opts(path);
  opts.mode = fst::FstReadOptions::MAP;
  VLOG(1) << "ReadFst FileReadMode: " << static_cast<int>(opts.mode);
  std::unique_ptr<FstType> result = zelvar::ReadFst<Arc>(strm, opts);
  if (result == nullptr) KALDI_ERR << "Failed to read fst from : " << path;
  VLOG(1) << "Fst type = " << result->Type()
          << ", # of states = " << fst::CountStates(*result);
  const GraphLabelRange range = ScanGraph(*result, path);
  if (labels != nullptr) *labels = range;
  return result;
}

template <class Arc>
std::unique_ptr<const typename CascadeTpl<Arc>::FstType>
CascadeTpl<Arc>::Rebuild() {
  typedef typename Arc::Label Label;
  const size_t n = fsts_.size();
  const bool has_slot_fst = hotword_fst_ != nullptr || contact_fst_ != nullptr;
  if (n == 1) return std::unique_ptr<const FstType>(fsts_[0]);
  if (n == 2 && !has_slot_fst) {
    // A Psm grammar compiled at run time is the library's to check.
    if (psm_fst_ == nullptr && paths_.size() == 2 && !pair_checked_) {
      CheckComposable(*fsts_[0], *fsts_[1], paths_[0], paths_[1]);
      pair_checked_ = true;
    }
    const FstType& right = psm_fst_ != nullptr ? *psm_fst_ : *fsts_[1];
    return std::unique_ptr<const FstType>(
        new fst::ComposeFst<Arc>(*fsts_[0], right, FlagCacheOptions()));
  }
  // The replacement needs the first FST and the root grammar: a cascade
  // without them has no graph, whatever slot FSTs it holds.
  if (n < 2) {
    if (has_slot_fst) {
      LOG("ERROR") << "A hotword or contact FST needs a graph of at least two "
                      "FSTs; the cascade has "
                   << n << ", so it has no graph";
    }
    return nullptr;
  }

  const std::vector<ReplacePart> parts =
      ReplaceParts(fsts_, has_hotword_ ? hotword_fst_.get() : nullptr,
                   contact_fst_.get(), paths_, nullptr);

  DestroyFsts(&derived_fsts_);
  typedef fst::VectorHashReplaceStateTable<Arc, int64_t> StateTable;
  fst::ReplaceFstOptions<Arc, StateTable> replace_opts(
      FlagCacheOptions(), static_cast<Label>(root_label_));
  replace_opts.call_label_type = fst::REPLACE_LABEL_NEITHER;
  replace_opts.return_label_type = fst::REPLACE_LABEL_NEITHER;
  replace_opts.call_output_label = 0;
  replace_opts.return_label = 0;
  replace_opts.take_ownership = false;
  replace_opts.state_table = nullptr;
  auto* replaced = new fst::ReplaceFst<Arc, StateTable>(parts, replace_opts);
  derived_fsts_.push_back(replaced);
  auto* sorted = new fst::ArcSortFst<Arc, fst::ILabelCompare<Arc>>(
      *replaced, fst::ILabelCompare<Arc>(), FlagCacheOptions());
  derived_fsts_.push_back(sorted);
  return std::unique_ptr<const FstType>(
      new fst::ComposeFst<Arc>(*fsts_[0], *sorted, FlagCacheOptions()));
}

template <class Arc>
std::vector<typename CascadeTpl<Arc>::ReplacePart>
CascadeTpl<Arc>::ReplaceParts(const std::vector<const FstType*>& fsts,
                              const FstType* hotword, const FstType* contact,
                              const std::vector<std::string>& paths,
                              std::vector<std::string>* names) const {
  typedef typename Arc::Label Label;
  std::vector<ReplacePart> parts;
  const auto add = [&](int64_t label, const FstType* f,
                       const std::string& name) {
    parts.emplace_back(static_cast<Label>(label), f);
    if (names != nullptr) names->push_back(name);
  };
  const auto path = [&paths](size_t i) {
    return i < paths.size() ? paths[i] : "FST " + std::to_string(i);
  };
  add(root_label_, fsts[1], path(1));
  if (hotword != nullptr) {
    add(GetHotwordIdByGrammarFst(*fsts[1]), hotword, "the hotword FST");
  }
  for (size_t i = 2; i < fsts.size(); ++i) {
    if (contact != nullptr && static_cast<int64_t>(i) == contact_slot_) {
      continue;
    }
    add(static_cast<int64_t>(i), fsts[i], path(i));
  }
  if (contact != nullptr) add(contact_slot_, contact, "the contact FST");
  return parts;
}

template <class Arc>
void CascadeTpl<Arc>::CheckReplacement() const {
  CheckReplacementOf(fsts_, paths_,
                     has_hotword_ ? hotword_fst_.get() : nullptr);
}

template <class Arc>
void CascadeTpl<Arc>::CheckReplacementOf(
    const std::vector<const FstType*>& fsts,
    const std::vector<std::string>& paths, const FstType* hotword) const {
  // Rebuild composes a list of two without a hotword: nothing is replaced.
  if (fsts.size() < 2 || (fsts.size() == 2 && hotword == nullptr)) return;
  std::vector<std::string> names;
  const std::vector<ReplacePart> parts =
      ReplaceParts(fsts, hotword, nullptr, paths, &names);
  // The library's dependency analysis: one pass over the arcs of every
  // part, an arc whose output label is a part's label a dependency on it.
  const fst::ReplaceUtil<Arc> dependencies(
      parts, fst::ReplaceUtilOptions(static_cast<int64_t>(root_label_)));
  if (!dependencies.CyclicDependencies()) return;
  // The parts on a cycle: those sharing a strongly connected component with
  // another, or one that puts out its own label (looked for only now that
  // the load fails).
  std::map<int64_t, int> component_size;
  for (const ReplacePart& part : parts) {
    ++component_size[dependencies.SCC(part.first)];
  }
  std::string on_cycle;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto label = parts[i].first;
    bool cyclic = component_size[dependencies.SCC(label)] > 1;
    for (fst::StateIterator<FstType> siter(*parts[i].second);
         !cyclic && !siter.Done(); siter.Next()) {
      for (fst::ArcIterator<FstType> aiter(*parts[i].second, siter.Value());
           !aiter.Done(); aiter.Next()) {
        if (aiter.Value().olabel == label) {
          cyclic = true;
          break;
        }
      }
    }
    if (!cyclic) continue;
    if (!on_cycle.empty()) on_cycle += ", ";
    on_cycle += names[i] + " (label " + std::to_string(label) + ")";
  }
  std::string files;
  for (const std::string& path : paths) {
    files += (files.empty() ? "" : ",") + path;
  }
  KALDI_ERR << "The graph FSTs " << files
            << " cannot be expanded: their replacement labels form a cycle "
               "through "
            << on_cycle
            << ", where an FST puts out its own label or one that leads "
               "back to it, so the replacement would never end";
}

template <class Arc>
void CascadeTpl<Arc>::Update(std::shared_ptr<const FstType> fst,
                             const std::string& type) {
  if (type == "WakeupWord") {
    hotword_fst_ = std::move(fst);
  } else if (type == "Psm") {
    psm_fst_ = std::move(fst);
  } else if (type == "Contact") {
    contact_fst_ = std::move(fst);
  } else {
    LOG("ERROR") << "Unknown update fst type";
  }
}

template <class Arc>
void CascadeTpl<Arc>::Update(
    const std::string& paths,
    const std::function<void(const std::vector<const FstType*>&)>& check) {
  CHECK(owns_fsts_) << "Can not update fsts that are not owned";
  std::vector<std::string> pieces;
  SplitStringToVector(paths, ",", true, &pieces);
  for (const std::string& piece : pieces) LOG("INFO") << piece;
  // The new list is read before the old one goes: a file that cannot be
  // read leaves the cascade as it was.
  std::vector<GraphLabelRange> ranges;
  std::vector<const FstType*> fsts = ReadFstList<Arc>(paths, &ranges);
  try {
    // Without a hotword, two FSTs make the graph by composition (the Psm
    // and contact FSTs are released below).
    const std::vector<std::string> files = SplitGraphPathList(paths);
    if (fsts.size() == 2 && hotword_fst_ == nullptr) {
      CheckComposable(*fsts[0], *fsts[1], files[0], files[1]);
    }
    CheckReplacementOf(fsts, files,
                       has_hotword_ ? hotword_fst_.get() : nullptr);
    if (check) check(fsts);
  } catch (...) {
    for (const FstType* f : fsts) delete f;
    throw;
  }
  DestroyFsts(&derived_fsts_);
  DestroyFsts(&fsts_);
  // A single FST is owned by the graph made of it, not by the list.
  fsts_ = std::move(fsts);
  label_ranges_ = std::move(ranges);
  paths_ = SplitGraphPathList(paths);
  pair_checked_ = fsts_.size() == 2 && hotword_fst_ == nullptr;
  psm_fst_.reset();
  contact_fst_.reset();
}

template <class Arc>
void CascadeTpl<Arc>::CheckComposable(const FstType& left,
                                      const FstType& right,
                                      const std::string& left_path,
                                      const std::string& right_path) {
  if (!fst::CompatSymbols(right.InputSymbols(), left.OutputSymbols())) {
    KALDI_ERR << "The graph FSTs " << left_path << " and " << right_path
              << " cannot be composed: the output symbol table of the first "
              << "does not match the input symbol table of the second";
  }
  if (left.Properties(fst::kOLabelSorted, true) == 0 &&
      right.Properties(fst::kILabelSorted, true) == 0) {
    KALDI_ERR << "The graph FSTs " << left_path << " and " << right_path
              << " cannot be composed: neither is the first sorted on output "
              << "labels nor the second on input labels";
  }
}

template <class Arc>
std::string CascadeTpl<Arc>::FirstArcBeyond(const FstType& graph,
                                            int64_t max_ilabel,
                                            int64_t max_olabel) {
  for (fst::StateIterator<FstType> siter(graph); !siter.Done(); siter.Next()) {
    size_t index = 0;
    for (fst::ArcIterator<FstType> aiter(graph, siter.Value()); !aiter.Done();
         aiter.Next(), ++index) {
      const Arc& arc = aiter.Value();
      if (arc.ilabel > max_ilabel || arc.olabel > max_olabel) {
        return ArcText(arc, index, siter.Value());
      }
    }
  }
  return "";
}

template <class Arc>
uint16_t CascadeTpl<Arc>::GetHotwordIdByGrammarFst(const FstType& grammar) {
  if (fst::CountStates(grammar) < 2 || grammar.NumArcs(1) != 1) {
    KALDI_ERR << "Can't get the proper wakeup_word replace id!";
  }
  fst::ArcIterator<FstType> arcs(grammar, 1);
  return static_cast<uint16_t>(arcs.Value().olabel);
}

template <class Arc>
void CascadeTpl<Arc>::DestroyFsts(std::vector<const FstType*>* fsts) {
  if (fsts->size() < 2) return;
  for (size_t i = fsts->size(); i-- > 0;) {
    const FstType* f = (*fsts)[i];
    if (f == nullptr) {
      LOG("ERROR") << "Trying to destoy a null pointer!";
      continue;
    }
    VLOG(1) << "Destroying Fst of type " << f->Type();
    delete f;
  }
  fsts->clear();
  LOG("INFO") << "Finished destroying Fsts";
}

template class CascadeTpl<fst::StdArc>;

}  // namespace dcd
}  // namespace zelvar
