/*
 * Builds an equivalent transducer by subset construction, where an output state stands for a set
 * of input states, each with a residual output string and weight. Determinize takes subsets from
 * Q_, closes them over input epsilons, and records a final weight plus one arc per input label in
 * output_arcs_; a destination subset not seen before gets the next state number and joins Q_.
 * Strings travel as ids into repository_, so the ids in output_arcs_ mean something only while
 * that repository is filled. Output runs after Determinize and expands each record into real arcs.
 * DeterminizeStarInLog wraps these steps for tropical graphs.
 */
#include "engine/fstext/determinize_star.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>

namespace fst {

namespace {

// Goes to standard error, while kNotFunctionalError is the text of the exception; the tests
// compare both word for word.
const char kNotFunctionalMessage[] =
    "DeterminizerStar: FST was not functional -> not determinizable\n";
const char kNotFunctionalError[] = "Non-functional FST: cannot determinize.\n";

}  // namespace

// ---------------------------------------------------------------------------
// StringRepository

template <class Label, class StringId>
StringRepository<Label, StringId>::StringRepository() {
  // The id space splits into stored sequences 0 to 32765, the empty sequence 32767, and single
  // labels from 32768. The largest single label, 32767, maps to 65535, the last value a uint16_t
  // holds, so raising the range would wrap ids around.
  string_end = 32766;
  no_symbol = 32767;
  single_symbol_start = 32768;
  single_symbol_range = 32767;
}

template <class Label, class StringId>
StringId StringRepository<Label, StringId>::IdOfSeq(
    const std::vector<Label>& seq) {
  if (seq.empty()) return no_symbol;
  // A single label is encoded in its id and takes no storage: {5} becomes 32773. A label of 32768
  // or more fails the range test and is stored like a longer sequence.
  if (seq.size() == 1 && seq[0] >= 0 && seq[0] <= single_symbol_range) {
    return static_cast<StringId>(single_symbol_start + seq[0]);
  }
  return IdOfSeqInternal(seq);
}

template <class Label, class StringId>
StringId StringRepository<Label, StringId>::IdOfSeqInternal(
    const std::vector<Label>& seq) {
  // The map is keyed by pointer but hashes and compares the contents, so the address of the
  // caller's vector serves for a lookup. The lookup comes before the limit check, so known
  // sequences still resolve when the repository is full.
  const auto it = map_.find(&seq);
  if (it != map_.end()) return it->second;
  if (vec_.size() >= static_cast<size_t>(string_end)) {
    std::cerr << "StringRepository: more than " << string_end
              << " distinct output strings\n";
    throw std::runtime_error(
        "output-string repository full in determinization");
  }
  const StringId id = static_cast<StringId>(vec_.size());
  // The key must be this heap copy, since the caller's vector may die after the call. vec_ owns it
  // and map_ only borrows the pointer.
  auto* copy = new std::vector<Label>(seq);
  vec_.push_back(copy);
  map_[copy] = id;
  return id;
}

// Reverses IdOfSeq, replacing whatever *seq held. An id below single_symbol_start indexes vec_
// without a bounds check, so it must have come from IdOfSeq since the last Destroy.
template <class Label, class StringId>
void StringRepository<Label, StringId>::SeqOfId(
    StringId id, std::vector<Label>* seq) const {
  seq->clear();
  if (id == no_symbol) return;
  if (id < single_symbol_start) {
    *seq = *vec_[id];
  } else {
    seq->push_back(static_cast<Label>(id - single_symbol_start));
  }
}

template <class Label, class StringId>
void StringRepository<Label, StringId>::Destroy() {
  for (std::vector<Label>* seq : vec_) delete seq;
  vec_.clear();
  map_.clear();
}

// ---------------------------------------------------------------------------
// DeterminizerStar

template <class Arc>
size_t DeterminizerStar<Arc>::SubsetKey::operator()(
    const Subset* subset) const {
  // Weights stay out of the hash because SubsetEqual accepts weights that differ by up to delta,
  // and keys that compare equal must hash alike. The hash depends on element order.
  uint64_t h = 0;
  uint64_t f = 1;
  for (const Element& e : *subset) {
    // Formed in signed 32-bit arithmetic (wrapping), then widened.
    const int32_t term = static_cast<int32_t>(
        static_cast<uint32_t>(e.state) +
        103333u * static_cast<uint32_t>(e.string));
    h = h * f + static_cast<uint64_t>(static_cast<int64_t>(term));
    f *= 23531;
  }
  return static_cast<size_t>(h);
}

template <class Arc>
bool DeterminizerStar<Arc>::SubsetEqual::operator()(const Subset* a,
                                                    const Subset* b) const {
  if (a->size() != b->size()) return false;
  // Compares position by position, which works because ProcessTransition builds subsets in
  // ascending state order with one element per state.
  for (size_t i = 0; i < a->size(); ++i) {
    const Element& x = (*a)[i];
    const Element& y = (*b)[i];
    if (x.state != y.state || x.string != y.string ||
        !ApproxEqual(x.weight, y.weight, delta)) {
      return false;
    }
  }
  return true;
}

// The initializers of equal_ and hash_ rely on the member order in the class: ifst_ and equal_ are
// declared before hash_, which reads both. An expanded input of 10 states asks for 10 / 2 + 3 = 8
// buckets; other inputs ask for 20, as their states are not counted up front.
template <class Arc>
DeterminizerStar<Arc>::DeterminizerStar(const Fst<Arc>& fst, float delta,
                                        int max_states)
    : ifst_(fst.Copy()),
      delta_(delta),
      max_states_(max_states),
      equal_(delta),
      hash_(ifst_->Properties(kExpanded, false)
                ? static_cast<size_t>(
                      static_cast<const ExpandedFst<Arc>*>(ifst_.get())
                              ->NumStates() /
                          2 +
                      3)
                : 20,
            SubsetKey(), equal_) {}

template <class Arc>
DeterminizerStar<Arc>::~DeterminizerStar() {
  FreeMostMemory();
  repository_.Destroy();
}

// Drops what only the construction needs. hash_ owns the subsets and Q_ holds the same pointers,
// so they are deleted once, through hash_. output_arcs_ and repository_ stay, because Output still
// reads them.
template <class Arc>
void DeterminizerStar<Arc>::FreeMostMemory() {
  ifst_.reset();
  for (const auto& entry : hash_) delete entry.first;
  hash_.clear();
  Q_.clear();
}

// Finds the state of an equal subset, or creates one numbered by the current size of output_arcs_,
// so ids are dense and the first is 0. Growing output_arcs_ can move its rows: don't hold a
// reference to a row across this call.
template <class Arc>
typename DeterminizerStar<Arc>::OutputStateId
DeterminizerStar<Arc>::SubsetToStateId(const Subset& subset) {
  const auto it = hash_.find(&subset);
  if (it != hash_.end()) return it->second;
  const OutputStateId id = static_cast<OutputStateId>(output_arcs_.size());
  const Subset* copy = new Subset(subset);
  hash_[copy] = id;
  output_arcs_.emplace_back();
  Q_.emplace_back(copy, id);
  return id;
}

// Ids are immutable, so appending decodes the string, adds the label and encodes it again: the
// empty string plus 5 gives 32773, and adding 6 to that gives the id of the stored sequence {5,
// 6}.
template <class Arc>
typename DeterminizerStar<Arc>::StringId DeterminizerStar<Arc>::Extend(
    StringId string, Label label) {
  std::vector<Label> seq;
  repository_.SeqOfId(string, &seq);
  seq.push_back(label);
  return repository_.IdOfSeq(seq);
}

template <class Arc>
void DeterminizerStar<Arc>::NotFunctional() {
  std::cerr << kNotFunctionalMessage;
  throw std::runtime_error(kNotFunctionalError);
}

// The closure sums the weights of all epsilon paths. An element on the stack
// carries weight still to be passed on from its state: the first reach of a
// state carries the whole weight, a later reach that grows the state's sum by
// more than delta carries just the added weight, so the increase reaches the
// state's epsilon successors too. No element is skipped.
template <class Arc>
void DeterminizerStar<Arc>::EpsilonClosure(const Subset& input,
                                           Subset* closed) {
  std::map<StateId, Element> reached;
  for (const Element& e : input) reached[e.state] = e;
  std::vector<Element> stack(input.begin(), input.end());
  // With arcs sorted on input label the epsilons come first, so the loop below can stop at the
  // first labelled arc; otherwise it scans them all.
  const bool sorted = ifst_->Properties(kILabelSorted, false) != 0;
  int64_t counter = 0;
  std::vector<Label> seq;
  while (!stack.empty()) {
    const Element e = stack.back();
    stack.pop_back();
    // Counts expanded elements within this one closure, not output states. The test precedes the
    // increment's effect, so a limit of 3 lets four elements through and throws on the fifth.
    if (max_states_ > 0 && counter++ > max_states_) {
      std::cerr << "Determinization aborted since looped more than "
                << max_states_ << " times during epsilon closure.\n";
      throw std::runtime_error(
          "looped more than max-states times in determinization");
    }
    for (ArcIterator<Fst<Arc>> aiter(*ifst_, e.state); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      if (sorted && arc.ilabel != 0) break;
      if (arc.ilabel != 0 || arc.weight == Weight::Zero()) continue;
      const Element next{
          arc.nextstate,
          arc.olabel == 0 ? e.string : Extend(e.string, arc.olabel),
          Times(e.weight, arc.weight)};
      const auto found = reached.find(next.state);
      if (found == reached.end()) {
        reached[next.state] = next;
        stack.push_back(next);
        continue;
      }
      Element& stored = found->second;
      // Two epsilon paths to one state must give the same output. This also catches an epsilon
      // cycle that emits a label, which returns with a longer string than it left with.
      if (stored.string != next.string) {
        std::vector<Label> first;
        std::vector<Label> second;
        repository_.SeqOfId(stored.string, &first);
        repository_.SeqOfId(next.string, &second);
        std::cerr << kNotFunctionalMessage << "First string: ";
        for (const Label l : first) std::cerr << l << ' ';
        std::cerr << "\nSecond string: ";
        for (const Label l : second) std::cerr << l << ' ';
        std::cerr << "\n";
        throw std::runtime_error(kNotFunctionalError);
      }
      const Weight sum = Plus(stored.weight, next.weight);
      // This test ends epsilon cycles. With delta 1/1024, an element of weight 0 on a self-loop of
      // 1.5 comes back as 1.5, 3, 4.5, 6 and 7.5; the last moves the sum by only about 0.0004, so
      // it is added to the sum but not pushed again.
      if (!ApproxEqual(sum, stored.weight, delta_)) stack.push_back(next);
      stored.weight = sum;
    }
  }
  closed->clear();
  closed->reserve(reached.size());
  // The map iterates in state order, so the closure comes out sorted with one element per state.
  for (const auto& entry : reached) closed->push_back(entry.second);
}

// Adds up the final weights of all final states in the closure, whose residual strings must agree.
// The result is at most one record, marked by next state -1; a closure without final states leaves
// none.
template <class Arc>
void DeterminizerStar<Arc>::ProcessFinal(const Subset& closed,
                                         OutputStateId state) {
  bool have_final = false;
  StringId string = repository_.IdOfEmpty();
  Weight weight = Weight::Zero();
  for (const Element& e : closed) {
    const Weight final_weight = ifst_->Final(e.state);
    if (final_weight == Weight::Zero()) continue;
    if (!have_final) {
      have_final = true;
      string = e.string;
      weight = Times(e.weight, final_weight);
    } else {
      if (string != e.string) NotFunctional();
      weight = Plus(weight, Times(e.weight, final_weight));
    }
  }
  if (have_final) output_arcs_[state].push_back({0, string, -1, weight});
}

template <class Arc>
void DeterminizerStar<Arc>::ProcessTransitions(const Subset& closed,
                                               OutputStateId state) {
  std::vector<std::pair<Label, Element>> all;
  for (const Element& e : closed) {
    for (ArcIterator<Fst<Arc>> aiter(*ifst_, e.state); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      if (arc.ilabel == 0 || arc.weight == Weight::Zero()) continue;
      all.emplace_back(
          arc.ilabel,
          Element{arc.nextstate,
                  arc.olabel == 0 ? e.string : Extend(e.string, arc.olabel),
                  Times(e.weight, arc.weight)});
    }
  }
  // Ordering by label and then by destination state makes each label one contiguous run and puts
  // elements of the same state side by side, which the merge in ProcessTransition depends on.
  std::stable_sort(all.begin(), all.end(), PairComparator());
  Subset run;
  for (size_t i = 0; i < all.size();) {
    const Label label = all[i].first;
    run.clear();
    for (; i < all.size() && all[i].first == label; ++i) {
      run.push_back(all[i].second);
    }
    ProcessTransition(state, label, &run);
  }
}

// Turns one label's run into a single arc record. Expects a non-empty run sorted by state, as
// merged[0] is read unconditionally and only neighbours are merged.
template <class Arc>
void DeterminizerStar<Arc>::ProcessTransition(OutputStateId state,
                                              Label label, Subset* subset) {
  // Elements of one state merge: their strings must agree.
  Subset merged;
  for (const Element& e : *subset) {
    if (!merged.empty() && merged.back().state == e.state) {
      if (merged.back().string != e.string) NotFunctional();
      merged.back().weight = Plus(merged.back().weight, e.weight);
    } else {
      merged.push_back(e);
    }
  }
  // The longest common prefix of the strings is emitted on this arc.
  std::vector<Label> prefix;
  repository_.SeqOfId(merged[0].string, &prefix);
  std::vector<Label> seq;
  for (size_t i = 1; i < merged.size() && !prefix.empty(); ++i) {
    repository_.SeqOfId(merged[i].string, &seq);
    size_t common = 0;
    while (common < prefix.size() && common < seq.size() &&
           prefix[common] == seq[common]) {
      ++common;
    }
    prefix.resize(common);
  }
  const StringId common = repository_.IdOfSeq(prefix);
  // Dividing by the total moves the common weight onto the arc, so subsets differing only by a
  // common factor share a state. Log weights 1 and 2 give a total of about 0.687 and residuals of
  // about 0.313 and 1.313.
  Weight total = Weight::Zero();
  for (const Element& e : merged) total = Plus(total, e.weight);
  for (Element& e : merged) {
    e.weight = Divide(e.weight, total);
    if (!prefix.empty()) {
      repository_.SeqOfId(e.string, &seq);
      // Removes what the arc already emits: strings {5, 6} and {5, 7} put {5} on the arc and leave
      // {6} and {7} for later arcs or final weights.
      seq.erase(seq.begin(), seq.begin() + prefix.size());
      e.string = repository_.IdOfSeq(seq);
    }
  }
  // Must follow the normalization, since the residual strings and weights are what identify the
  // destination state.
  const OutputStateId next = SubsetToStateId(merged);
  output_arcs_[state].push_back({label, common, next, total});
}

template <class Arc>
void DeterminizerStar<Arc>::Determinize(const bool* debug_ptr) {
  // Without a start state output_arcs_ stays empty, and Output then writes a transducer with no
  // states.
  if (ifst_->Start() == kNoStateId) {
    determinized_ = true;
    return;
  }
  // This first subset receives id 0, which Output sets as the start state.
  SubsetToStateId(Subset{{ifst_->Start(), repository_.IdOfEmpty(),
                          Weight::One()}});
  Subset closed;
  while (!Q_.empty()) {
    // The pair is copied out before the pop because processing pushes new entries onto Q_. The
    // subset itself remains alive in hash_. Taking from the back makes the traversal depth-first.
    const auto [subset, state] = Q_.back();
    Q_.pop_back();
    EpsilonClosure(*subset, &closed);
    ProcessFinal(closed, state);
    ProcessTransitions(closed, state);
    if (debug_ptr != nullptr && *debug_ptr) Debug();
    // Checked after a whole state is processed, so the count can pass the limit by several states
    // before the throw. For a chain with limit 2, processing state 1 creates the third state and
    // throws.
    if (max_states_ > 0 &&
        output_arcs_.size() > static_cast<size_t>(max_states_)) {
      std::cerr << "Determinization aborted since passed " << max_states_
                << " states.\n";
      throw std::runtime_error("max-states reached in determinization");
    }
  }
  determinized_ = true;
}

template <class Arc>
void DeterminizerStar<Arc>::Output(MutableFst<Arc>* ofst, bool destroy) {
  if (destroy) FreeMostMemory();
  ofst->DeleteStates();
  ofst->SetStart(kNoStateId);
  const OutputStateId nstates = static_cast<OutputStateId>(output_arcs_.size());
  if (nstates == 0) return;
  // Creating all numbered states first makes their ids equal those in the records; the chain
  // states added below get ids from nstates up.
  for (OutputStateId s = 0; s < nstates; ++s) ofst->AddState();
  ofst->SetStart(0);
  std::vector<Label> seq;
  for (OutputStateId s = 0; s < nstates; ++s) {
    for (const TempArc& record : output_arcs_[s]) {
      repository_.SeqOfId(record.ostring, &seq);
      const size_t k = seq.size();
      StateId cur = s;
      if (record.nextstate == -1) {
        // A final weight: its string on a chain of input-epsilon arcs.
        for (size_t i = 0; i < k; ++i) {
          const StateId n = ofst->AddState();
          ofst->AddArc(cur, Arc(0, seq[i], i == 0 ? record.weight
                                                  : Weight::One(), n));
          cur = n;
        }
        ofst->SetFinal(cur, k == 0 ? record.weight : Weight::One());
        continue;
      }
      // Emits all but the last label, adding k - 1 states. Label 1 with string {5, 6, 7} becomes
      // 1:5, 0:6, 0:7, with the weight on the first arc only. Writing the bound as i + 1 < k
      // avoids the unsigned wrap of k - 1 when k is 0.
      for (size_t i = 0; i + 1 < k; ++i) {
        const StateId n = ofst->AddState();
        ofst->AddArc(cur, Arc(i == 0 ? record.ilabel : 0, seq[i],
                              i == 0 ? record.weight : Weight::One(), n));
        cur = n;
      }
      // The last arc reaches the real destination. When k is 0 or 1 it is also the first, so it
      // carries the input label and the weight, with output label 0 for an empty string.
      ofst->AddArc(cur, Arc(k <= 1 ? record.ilabel : 0, k == 0 ? 0 : seq[k - 1],
                            k <= 1 ? record.weight : Weight::One(),
                            record.nextstate));
    }
    // Swapping with an empty vector releases the capacity, which clear() would keep, so records
    // shrink while the result grows.
    if (destroy) std::vector<TempArc>().swap(output_arcs_[s]);
  }
  if (destroy) std::vector<std::vector<TempArc>>().swap(output_arcs_);
}

// Prints one path from the start state and ends the process with status 1, so Determinize doesn't
// resume. It needs only output_arcs_ and repository_, hence the subsets are freed first.
template <class Arc>
void DeterminizerStar<Arc>::Debug() {
  std::cerr << "Debug function called (probably SIGUSR1 caught).\n";
  for (const auto& entry : hash_) delete entry.first;
  hash_.clear();
  Q_.clear();
  const OutputStateId m = static_cast<OutputStateId>(output_arcs_.size());
  if (m <= 2) {
    std::cerr << "Nothing to trace back\n";
    std::exit(1);
  }
  // Each state's predecessor: the last lower-numbered state with a record
  // leading to it, and that record.
  std::vector<OutputStateId> predecessor(m, -1);
  // Points into the rows of output_arcs_, which stay put because nothing is appended from here on.
  std::vector<const TempArc*> via(m, nullptr);
  for (OutputStateId s = 0; s < m; ++s) {
    for (const TempArc& record : output_arcs_[s]) {
      if (record.nextstate > s) {
        predecessor[record.nextstate] = s;
        via[record.nextstate] = &record;
      }
    }
  }
  std::vector<const TempArc*> steps;
  // The walk begins at the second-newest state, number 3 when there are 5. Each step goes to a
  // lower-numbered state, so it must end.
  OutputStateId cur = m - 2;
  while (cur != 0 && cur != -1) {
    if (predecessor[cur] == -1) break;
    steps.push_back(via[cur]);
    cur = predecessor[cur];
  }
  if (cur != 0) {
    std::cerr << "Traceback did not reach start state "
              << "(possibly debug-code error)";
  }
  std::cerr << "Traceback below (or on standard error) in format ilabel "
            << "(olabel olabel) ilabel (olabel) ...\n";
  std::vector<Label> seq;
  // The steps were gathered from the target back to the start, so they are printed in reverse.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    repository_.SeqOfId((*it)->ostring, &seq);
    std::cerr << (*it)->ilabel << ' ' << "( ";
    for (const Label l : seq) std::cerr << l << ' ';
    std::cerr << ") ";
  }
  std::cerr << "\n";
  std::exit(1);
}

// The template bodies live in this source file, and the header declares these instantiations
// extern. Another arc or label type needs its own line here, or its users fail to link.
template class StringRepository<int, uint16_t>;
template class DeterminizerStar<LogArc>;

// ---------------------------------------------------------------------------

void DeterminizeStarInLog(VectorFst<StdArc>* fst, float delta,
                          bool* debug_ptr, int max_states) {
  // Sorting lets the epsilon closure stop early at the first labelled arc. It changes *fst itself,
  // before anything can throw in the determinization.
  ArcSort(fst, ILabelCompare<StdArc>());
  // The graph is copied into the log semiring and the result back: the
  // weights keep their values. (Viewing the tropical graph as a log graph
  // without a copy would read one class as another.) A determinization that
// throws leaves *fst as it was.
  auto input = std::make_unique<VectorFst<LogArc>>();
  ArcMap(*fst, input.get(), WeightConvertMapper<StdArc, LogArc>());
  auto output = std::make_unique<VectorFst<LogArc>>();
  // Output writes states and arcs but no symbol tables, so they are carried over here.
  output->SetInputSymbols(fst->InputSymbols());
  output->SetOutputSymbols(fst->OutputSymbols());
  {
    // The block ends the determinizer, along with its strings and its hold on the input, before
    // the result is converted.
    DeterminizerStar<LogArc> determinizer(*input, delta, max_states);
    determinizer.Determinize(debug_ptr);
    determinizer.Output(output.get(), true);
  }
  // Frees the log copy of the input before *fst is filled, so the two needn't be in memory
  // together with the result.
  input.reset();
  ArcMap(*output, fst, WeightConvertMapper<LogArc, StdArc>());
}

}  // namespace fst
