/*
 * Turns a lattice into a deterministic one that keeps a single best path per input-label sequence,
 * within a beam, with output labels carried as strings. Each output state stands for a subset of
 * input states with leftover weights and strings; tasks in a priority queue grow the result until
 * none is left or a limit is hit. Input states must be numbered topologically, because the
 * backward costs behind the pruning come from one reverse sweep. The entry points wrap this core
 * with retries at a narrower beam and an optional first pass over phones and words together.
 */
#include "engine/lattice/determinize-lattice-pruned.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/fstext/lattice-utils.h"
#include "engine/hmm/transition-model.h"
#include "engine/lattice/lattice-functions.h"
#include "engine/lattice/minimize-lattice.h"
#include "engine/lattice/push-lattice.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"
#include "util/timer.h"

namespace fst {

namespace {

typedef kaldi::LatticeWeight Weight;

// Graph plus acoustic cost, each widened to double first.
inline double Cost(const Weight& w) {
  return static_cast<double>(w.Value1()) + static_cast<double>(w.Value2());
}

}  // namespace

void DeterminizeLatticePhonePrunedOptions::Register(kaldi::OptionsItf* opts) {
  opts->Register("delta", &delta, "Tolerance used in determinization");
  opts->Register("max-mem", &max_mem,
                 "Maximum approximate memory usage in determinization (real "
                 "usage might be many times this).");
  opts->Register("phone-determinize", &phone_determinize,
                 "If true, do an initial pass of determinization on both "
                 "phones and words (see also --word-determinize)");
  opts->Register("word-determinize", &word_determinize,
                 "If true, do a second pass of determinization on words only "
                 "(see also --phone-determinize)");
  opts->Register("minimize", &minimize,
                 "If true, push and minimize after determinization.");
}

// ---------------------------------------------------------------------------
// LatticeStringRepository

LatticeStringRepository::StringId LatticeStringRepository::Successor(
    StringId parent, int label) {
  // A string is its last label plus a pointer to the entry for everything before it: [4, 9] is an
  // entry with label 9 whose parent is the entry for [4], and null is the empty string. Looking
  // the pair up before allocating keeps one entry per string, which is why the code below may
  // compare strings by pointer.
  Entry probe{parent, label};
  auto it = set_.find(&probe);
  if (it != set_.end()) return *it;
  Entry* e = new Entry{parent, label};
  set_.insert(e);
  return e;
}

LatticeStringRepository::StringId LatticeStringRepository::Concatenate(
    StringId a, StringId b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  // Only b is unpacked and appended label by label, so the cost grows with the length of b, while
  // a is shared as it stands.
  std::vector<int> labels;
  ConvertToVector(b, &labels);
  StringId ans = a;
  for (int label : labels) ans = Successor(ans, label);
  return ans;
}

void LatticeStringRepository::ConvertToVector(StringId s,
                                              std::vector<int>* out) const {
  // The chain runs from the last label to the first, so the vector gets its full size up front and
  // is filled from the end.
  size_t n = Size(s);
  out->resize(n);
  for (; s != nullptr; s = s->parent) (*out)[--n] = s->label;
}

LatticeStringRepository::StringId LatticeStringRepository::ConvertFromVector(
    const std::vector<int>& labels, size_t begin) {
  // Starting at begin yields a suffix: labels [7, 8, 9] with begin 2 give the string [9]. A begin
  // at or past the end gives the empty string.
  StringId ans = nullptr;
  for (size_t i = begin; i < labels.size(); ++i) ans = Successor(ans, labels[i]);
  return ans;
}

size_t LatticeStringRepository::Size(StringId s) {
  size_t n = 0;
  for (; s != nullptr; s = s->parent) ++n;
  return n;
}

void LatticeStringRepository::RebuildHelper(const Entry* e, SetType* new_set) {
  while (e != nullptr) {
    if (!new_set->insert(e).second) return;  // it and its prefixes are there
    e = e->parent;
  }
}

// Keeps the needed strings with all their prefixes and deletes the rest. Surviving entries stay at
// their addresses, so pointers held in subsets and arcs, and hashes computed from them, remain
// valid. A string still in use but absent from `needed` would be left dangling.
void LatticeStringRepository::Rebuild(const std::vector<StringId>& needed) {
  SetType new_set;
  for (StringId s : needed) RebuildHelper(s, &new_set);
  for (const Entry* e : set_) {
    if (new_set.count(e) == 0) delete e;
  }
  set_.swap(new_set);
}

void LatticeStringRepository::Destroy() {
  for (const Entry* e : set_) delete e;
  set_.clear();
}

// ---------------------------------------------------------------------------
// Hashing and comparison of subsets

size_t LatticeDeterminizerPruned::SubsetKey::operator()(
    const std::vector<Element>* subset) const {
  // Weights are left out of the hash on purpose: SubsetEqual accepts them within delta, and
  // subsets that compare equal must also hash alike.
  uint64_t h = 0, factor = 1;
  for (const Element& e : *subset) {
    h = h * factor + (static_cast<uint64_t>(e.state) +
                      reinterpret_cast<uint64_t>(e.string));
    factor *= 23531;
  }
  return static_cast<size_t>(h);
}

bool LatticeDeterminizerPruned::SubsetEqual::operator()(
    const std::vector<Element>* a, const std::vector<Element>* b) const {
  // Elements are compared position by position, so two equal subsets match only if both are in the
  // same order; EpsilonClosure ensures this by sorting on the state.
  if (a->size() != b->size()) return false;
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

// ---------------------------------------------------------------------------
// LatticeDeterminizerPruned

LatticeDeterminizerPruned::LatticeDeterminizerPruned(
    const ExpandedFst<Arc>& ifst, double beam,
    DeterminizeLatticePrunedOptions opts)
    : num_arcs_(0),
      num_elems_(0),
      ifst_(ifst.Copy()),
      beam_(beam),
      cutoff_(0),
      opts_(opts),
      equal_(opts.delta),
      determinized_(false),
      minimal_hash_(3, SubsetKey(), equal_),
      initial_hash_(3, SubsetKey(), equal_) {}

LatticeDeterminizerPruned::~LatticeDeterminizerPruned() {
  // FreeMostMemory walks the output states, so it must come before they are deleted. After an
  // Output call with destroy set, these calls meet null or empty members and do nothing.
  FreeMostMemory();
  FreeOutputStates();
  repository_.Destroy();
}

void LatticeDeterminizerPruned::FreeMostMemory() {
  delete ifst_;
  ifst_ = nullptr;
  // Cleared before the loop below because its keys point at the very subsets that the loop
  // empties. The arcs of the output states and the string repository are kept, since Output still
  // needs them.
  minimal_hash_.clear();
  for (OutputState* state : output_states_) {
    std::vector<Element>().swap(state->minimal_subset);
  }
  // This map owns its keys, the heap copies made in InitialToStateId.
  for (auto& kv : initial_hash_) delete kv.first;
  initial_hash_.clear();
  std::vector<char>().swap(isymbol_or_final_);
  while (!queue_.empty()) {
    delete queue_.top();
    queue_.pop();
  }
  std::vector<std::pair<int, Element>>().swap(all_elems_tmp_);
  closure_map_.clear();
}

void LatticeDeterminizerPruned::FreeOutputStates() {
  for (OutputState* state : output_states_) delete state;
  output_states_.clear();
}

// Sets backward_costs_[s] to the cheapest cost from s to the end of a path. Going from the highest
// state down works only if arcs lead to higher-numbered states, whose costs are then ready. A
// non-final state with arcs of cost 2 and 5 into states of cost 4 and 0 gets min(6, 5) = 5.
void LatticeDeterminizerPruned::ComputeBackwardWeight() {
  const int num_states = static_cast<int>(ifst_->NumStates());
  backward_costs_.resize(num_states);
  for (int s = num_states - 1; s >= 0; --s) {
    double cost = Cost(ifst_->Final(s));
    for (ArcIterator<ExpandedFst<Arc>> aiter(*ifst_, s); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      cost = std::min(cost, Cost(arc.weight) + backward_costs_[arc.nextstate]);
    }
    backward_costs_[s] = cost;
  }
  // Without a start state there is no best path to measure the beam from; cutoff_ keeps its 0 and
  // InitializeDeterminization queues nothing.
  if (ifst_->Start() == kNoStateId) return;
  const double best = backward_costs_[ifst_->Start()];
  if (best == std::numeric_limits<double>::infinity()) {
    KALDI_WARN << "Total weight of input lattice is zero.";
  }
  // The cutoff is an absolute path cost: with a best path of 120 and a beam of 10, whatever cannot
  // finish at 130 or less is pruned.
  cutoff_ = best + beam_;
}

void LatticeDeterminizerPruned::InitializeDeterminization() {
  ComputeBackwardWeight();
  if (ifst_->Properties(kExpanded, false) != 0) {
    const size_t buckets = ifst_->NumStates() / 2 + 3;
    minimal_hash_.rehash(buckets);
    initial_hash_.rehash(buckets);
  }
  const int start = ifst_->Start();
  if (start == kNoStateId) return;
  std::vector<Element> subset{
      Element{start, LatticeStringRepository::EmptyString(), Weight::One()}};
  // The first output state is not normalized, as it has no incoming arc to take up a shared weight
  // and string. They leave on its outgoing arcs or its final weight instead.
  EpsilonClosure(&subset);
  ConvertToMinimal(&subset);
  OutputState* state = new OutputState;
  state->minimal_subset = std::move(subset);
  state->forward_cost = 0;
  num_elems_ += static_cast<int32_t>(state->minimal_subset.size());
  output_states_.push_back(state);
  minimal_hash_[&state->minimal_subset] = 0;
  ProcessFinal(0);
  ProcessTransitions(0);
}

double LatticeDeterminizerPruned::EffectiveBeam() const {
  if (queue_.empty()) return beam_;
  // The task at the top of the queue tells how far the search got: priority 126 against a best
  // path of 120 means an effective beam of 6. An empty queue means that the requested beam was
  // covered in full.
  return queue_.top()->priority_cost - backward_costs_[ifst_->Start()];
}

bool LatticeDeterminizerPruned::Determinize(double* effective_beam) {
  kaldi::Timer timer;
  InitializeDeterminization();
  while (!queue_.empty()) {
    const int32_t n = static_cast<int32_t>(output_states_.size());
    // The limits are tested before a task is taken, so after a stop that task is still queued for
    // EffectiveBeam() to read. A limit of zero or less is switched off. The memory estimate, which
    // may trigger a rebuild, is made only when the number of states is a multiple of 10.
    const bool stop =
        (opts_.max_states > 0 && n > opts_.max_states) ||
        (opts_.max_arcs > 0 && num_arcs_ > opts_.max_arcs) ||
        (n % 10 == 0 && !CheckMemoryUsage()) ||
        (opts_.timeout > 0 && timer.Elapsed() > opts_.timeout);
    if (stop) {
      VLOG(1) << "Lattice determinization terminated but not "
              << " because of lattice-beam.  (#states, #arcs) is ( " << n
              << ", " << num_arcs_ << " ), versus limits ( "
              << opts_.max_states << ", " << opts_.max_arcs
              << " ) (else, may be memory limit or timeout).";
      break;
    }
    Task* task = queue_.top();
    queue_.pop();
    ProcessTransition(task);
    delete task;
  }
  determinized_ = true;
  if (effective_beam != nullptr) *effective_beam = EffectiveBeam();
  // False means that tasks were left over. The states built so far can still be output, but the
  // arcs of those tasks are missing.
  return queue_.empty();
}

void LatticeDeterminizerPruned::ProcessTransition(Task* task) {
  // The arc collects its load in two steps: total and common are factored out of the subset as
  // reached, remaining and remaining_str out of the same subset after its epsilon closure. Costs 3
  // and 1 make an arc cost of 4, and strings [7] and [8] join to [7, 8].
  const double forward_cost = output_states_[task->state]->forward_cost;
  Weight total;
  StringId common;
  NormalizeSubset(&task->subset, &total, &common);
  Weight remaining;
  StringId remaining_str;
  const int next = InitialToStateId(task->subset, forward_cost + Cost(total),
                                    &remaining, &remaining_str);
  const StringId str = repository_.Concatenate(common, remaining_str);
  output_states_[task->state]->arcs.push_back(
      TempArc{task->label, str, next, Times(total, remaining)});
  ++num_arcs_;
}

int LatticeDeterminizerPruned::InitialToStateId(
    const std::vector<Element>& subset, double forward_cost,
    Weight* remaining_weight, StringId* common_prefix) {
  // This map is keyed by subsets as they were before the epsilon closure and stores the state,
  // weight and string each one led to, so a repeated subset skips the closure and the second
  // normalization.
  auto it = initial_hash_.find(&subset);
  int next;
  if (it != initial_hash_.end()) {
    next = it->second.state;
    *remaining_weight = it->second.weight;
    *common_prefix = it->second.string;
  } else {
    std::vector<Element> closed(subset);
    EpsilonClosure(&closed);
    ConvertToMinimal(&closed);
    NormalizeSubset(&closed, remaining_weight, common_prefix);
    next = MinimalToStateId(closed, forward_cost + Cost(*remaining_weight));
    // The key has to be a copy, because the subset belongs to a task that Determinize deletes
    // right after processing.
    initial_hash_[new std::vector<Element>(subset)] =
        Element{next, *common_prefix, *remaining_weight};
    num_elems_ += static_cast<int32_t>(subset.size());
  }
  if (*remaining_weight == Weight::Zero()) KALDI_WARN << "Zero weight!";
  return next;
}

int LatticeDeterminizerPruned::MinimalToStateId(
    const std::vector<Element>& subset, double forward_cost) {
  auto it = minimal_hash_.find(&subset);
  if (it != minimal_hash_.end()) {
    // An existing state keeps the forward cost of its first arrival. A later arrival that is more
    // than 0.1 cheaper only causes a warning; arcs pruned with the stored cost are not looked at
    // again.
    const double stored = output_states_[it->second]->forward_cost;
    if (forward_cost < stored - 0.1) {
      KALDI_WARN << "New cost is less (check the difference is small) "
                 << forward_cost << ", " << stored;
    }
    return it->second;
  }
  const int id = static_cast<int>(output_states_.size());
  OutputState* state = new OutputState;
  state->minimal_subset = subset;
  state->forward_cost = forward_cost;
  // The state must be in the list before ProcessFinal and ProcessTransitions look it up by id. The
  // hash key points into the heap-allocated state, so its minimal_subset must not change while the
  // hash is in use.
  output_states_.push_back(state);
  minimal_hash_[&state->minimal_subset] = id;
  num_elems_ += static_cast<int32_t>(subset.size());
  ProcessFinal(id);
  ProcessTransitions(id);
  return id;
}

void LatticeDeterminizerPruned::ProcessFinal(int output_state) {
  OutputState* state = output_states_[output_state];
  bool have = false;
  // Several input states of the subset may be final, but one winner is kept, chosen by weight and
  // then by string. It is stored as an arc with next state -1, which both Output functions turn
  // into a final weight.
  Weight best_weight = Weight::Zero();
  StringId best_string = nullptr;
  for (const Element& e : state->minimal_subset) {
    const Weight w = Times(e.weight, ifst_->Final(e.state));
    if (w == Weight::Zero()) continue;
    if (!have || Compare(w, e.string, best_weight, best_string) == 1) {
      have = true;
      best_weight = w;
      best_string = e.string;
    }
  }
  if (have && Cost(best_weight) + state->forward_cost <= cutoff_) {
    state->arcs.push_back(TempArc{0, best_string, -1, best_weight});
    ++num_arcs_;
  }
}

void LatticeDeterminizerPruned::ProcessTransitions(int output_state) {
  OutputState* state = output_states_[output_state];
  // Collects the labelled arcs leaving the subset, each with its string extended by the arc's
  // output label. Epsilon arcs are skipped because the closure has already followed them.
  for (const Element& e : state->minimal_subset) {
    for (ArcIterator<ExpandedFst<Arc>> aiter(*ifst_, e.state); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      if (arc.ilabel == 0 || arc.weight == Weight::Zero()) continue;
      const StringId str = arc.olabel == 0
                               ? e.string
                               : repository_.Successor(e.string, arc.olabel);
      all_elems_tmp_.emplace_back(
          arc.ilabel,
          Element{arc.nextstate, str, Times(e.weight, arc.weight)});
    }
  }
  // The grouping below needs equal labels side by side and, within a label, equal next states side
  // by side.
  std::sort(all_elems_tmp_.begin(), all_elems_tmp_.end(), PairComparator());
  const double best = backward_costs_[ifst_->Start()];
  // No completion should cost less than the best path except through rounding, so the slack grows
  // with the cost: a best path of 200 allows 0.01 + 0.02 = 0.03.
  const double tolerance = 0.01 + 1.0e-04 * std::fabs(best);
  size_t i = 0;
  while (i < all_elems_tmp_.size()) {
    const int label = all_elems_tmp_[i].first;
    size_t end = i;
    double min_cost = std::numeric_limits<double>::infinity();
    for (; end < all_elems_tmp_.size() && all_elems_tmp_[end].first == label;
         ++end) {
      const Element& e = all_elems_tmp_[end].second;
      min_cost = std::min(min_cost, Cost(e.weight) + backward_costs_[e.state]);
    }
    // The priority is the cost of the cheapest complete path through this label: forward cost 100,
    // element cost 2 and backward cost 25 give 127, which passes a cutoff of 130.
    const double priority = min_cost + state->forward_cost;
    if (priority <= cutoff_) {
      Task* task = new Task;
      task->state = output_state;
      task->label = label;
      task->priority_cost = priority;
      task->subset.reserve(end - i);
      for (size_t j = i; j < end; ++j) {
        const Element& e = all_elems_tmp_[j].second;
        // Two paths can reach the same state under one label. Only the better of them can be part
        // of a best path, so the subset holds each state once.
        if (!task->subset.empty() && task->subset.back().state == e.state) {
          Element& kept = task->subset.back();
          if (Compare(e.weight, e.string, kept.weight, kept.string) == 1) {
            kept = e;
          }
        } else {
          task->subset.push_back(e);
        }
      }
      // The queue now owns the task: Determinize deletes it after processing, and FreeMostMemory
      // deletes those never processed.
      queue_.push(task);
      if (priority < best - tolerance) {
        KALDI_WARN << "Cost below best cost was encountered:" << priority
                   << " < " << best;
      }
    }
    i = end;
  }
  // The buffer is a member shared by successive calls, which append to it, so it must be left
  // empty.
  all_elems_tmp_.clear();
}

void LatticeDeterminizerPruned::EpsilonClosure(std::vector<Element>* subset) {
  struct StateGreater {
    bool operator()(const Element& a, const Element& b) const {
      return a.state > b.state;
    }
  };
  // The lowest state comes out first. With topological numbering, a state is thus expanded only
  // after all states that reach it by epsilon arcs, when its best weight is settled.
  std::priority_queue<Element, std::vector<Element>, StateGreater> queue;
  closure_map_.clear();
  for (const Element& e : *subset) {
    if (closure_map_.emplace(e.state, e).second) queue.push(e);
  }
  const bool sorted = ifst_->Properties(kILabelSorted, false) != 0;
  bool replaced = false;
  int32_t counter = 0;
  while (!queue.empty()) {
    const Element e = queue.top();
    queue.pop();
    // A better path pushes its state a second time while the older entry stays queued. That entry
    // no longer matches the map and is dropped here.
    if (replaced && closure_map_[e.state] != e) continue;
    // Bounds the number of expansions, which matters for epsilon cycles that keep lowering the
    // cost. Zero or less means no bound.
    if (opts_.max_loop > 0 && counter++ > opts_.max_loop) {
      KALDI_ERR << "Lattice determinization aborted since looped more than "
                << opts_.max_loop << " times during epsilon closure.\n";
      throw std::runtime_error(
          "looped more than max-arcs times in lattice determinization");
    }
    for (ArcIterator<ExpandedFst<Arc>> aiter(*ifst_, e.state); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      // In a state sorted by input label the epsilon arcs, with label 0, come first, so the first
      // labelled arc ends the scan.
      if (sorted && arc.ilabel != 0) break;
      if (arc.ilabel != 0 || arc.weight == Weight::Zero()) continue;
      const Weight next_weight = Times(e.weight, arc.weight);
      const StringId next_string =
          arc.olabel == 0 ? e.string
                          : repository_.Successor(e.string, arc.olabel);
      const Element next{arc.nextstate, next_string, next_weight};
      auto it = closure_map_.find(arc.nextstate);
      if (it == closure_map_.end()) {
        closure_map_.emplace(arc.nextstate, next);
        queue.push(next);
      } else {
        // The qualified name selects the comparison of weights alone; strings are consulted only
        // on a tie. A result of 1 means that the new path is better.
        int c = fst::Compare(next_weight, it->second.weight);
        if (c == 0) {
          c = Compare(next_weight, next_string, it->second.weight,
                      it->second.string);
        }
        if (c == 1) {
          it->second.string = next_string;
          it->second.weight = next_weight;
          queue.push(next);
          replaced = true;
        }
      }
    }
  }
  subset->clear();
  subset->reserve(closure_map_.size());
  for (const auto& kv : closure_map_) subset->push_back(kv.second);
  // Both the hash and the equality test of subsets depend on the order of elements, so the closure
  // is returned by ascending state.
  std::sort(subset->begin(), subset->end(),
            [](const Element& a, const Element& b) { return a.state < b.state; });
}

bool LatticeDeterminizerPruned::IsIsymbolOrFinal(int state) {
  // Answers are cached per state: 0 for not yet examined, 1 for no, 2 for yes. The table grows
  // before the reference below is taken, since resizing could invalidate it.
  if (static_cast<size_t>(state) >= isymbol_or_final_.size()) {
    isymbol_or_final_.resize(state + 1, 0);
  }
  char& mark = isymbol_or_final_[state];
  if (mark == 1) return false;
  if (mark == 2) return true;
  mark = 1;
  if (ifst_->Final(state) != Weight::Zero()) mark = 2;
  for (ArcIterator<ExpandedFst<Arc>> aiter(*ifst_, state); !aiter.Done();
       aiter.Next()) {
    const Arc& arc = aiter.Value();
    if (arc.ilabel != 0 && arc.weight != Weight::Zero()) {
      mark = 2;
      return true;
    }
  }
  return mark == 2;
}

void LatticeDeterminizerPruned::ConvertToMinimal(std::vector<Element>* subset) {
  // A state that is not final and has no labelled arc matters only through its epsilon successors,
  // which the closure has already added, so this step must follow EpsilonClosure. Dropping such
  // states lets subsets that differ in nothing else share one output state. The order by state is
  // preserved.
  size_t out = 0;
  for (size_t i = 0; i < subset->size(); ++i) {
    if (IsIsymbolOrFinal((*subset)[i].state)) (*subset)[out++] = (*subset)[i];
  }
  subset->resize(out);
}

void LatticeDeterminizerPruned::NormalizeSubset(std::vector<Element>* elems,
                                                Weight* tot_weight,
                                                StringId* common_str) {
  // Nothing can be factored out of an empty subset. The Zero weight passed back makes
  // InitialToStateId warn as well.
  if (elems->empty()) {
    KALDI_WARN << "empty subset";
    *common_str = LatticeStringRepository::EmptyString();
    *tot_weight = Weight::Zero();
    return;
  }
  // Splits off what the elements share. Costs 5 and 3 with strings [7, 8, 9] and [7, 8] give a
  // total of 3 and the prefix [7, 8], leaving cost 2 with [9] and cost 0 with the empty string.
  // Compare writes to the same two buffers, so it must not be called while the prefix is still
  // needed.
  std::vector<int>& prefix = tmp_labels_a_;
  std::vector<int>& other = tmp_labels_b_;
  repository_.ConvertToVector((*elems)[0].string, &prefix);
  Weight weight = (*elems)[0].weight;
  for (size_t i = 1; i < elems->size(); ++i) {
    // For these weights Plus selects the cheaper operand instead of adding costs, so the total is
    // the weight of the best element.
    weight = Plus(weight, (*elems)[i].weight);
    if (prefix.empty()) continue;
    repository_.ConvertToVector((*elems)[i].string, &other);
    size_t common = 0;
    while (common < prefix.size() && common < other.size() &&
           prefix[common] == other[common]) {
      ++common;
    }
    prefix.resize(common);
  }
  *tot_weight = weight;
  const size_t prefix_len = prefix.size();
  for (Element& e : *elems) {
    e.weight = Divide(e.weight, weight);
    if (prefix_len != 0) {
      repository_.ConvertToVector(e.string, &other);
      e.string = repository_.ConvertFromVector(other, prefix_len);
    }
  }
  *common_str = repository_.ConvertFromVector(prefix);
}

int LatticeDeterminizerPruned::Compare(const Weight& a_w, StringId a_str,
                                       const Weight& b_w, StringId b_str) {
  const int c = fst::Compare(a_w, b_w);
  if (c != 0) return c;
  // Equal strings share one entry, so the pointer test settles equality without unpacking labels.
  if (a_str == b_str) return 0;
  std::vector<int>& a = tmp_labels_a_;
  std::vector<int>& b = tmp_labels_b_;
  repository_.ConvertToVector(a_str, &a);
  repository_.ConvertToVector(b_str, &b);
  // At equal weight the shorter string wins, so [5] beats [5, 2]. At equal length the larger label
  // at the first difference wins, so [5, 7] beats [5, 3]. Any fixed rule would do, as long as ties
  // are resolved the same way each time.
  if (a.size() != b.size()) return a.size() > b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool LatticeDeterminizerPruned::CheckMemoryUsage() {
  // A rough estimate rather than a measurement: the repository's own figure plus 32 bytes per arc
  // and 24 per counted element.
  const int64_t repo = repository_.MemSize();
  const int64_t arcs = static_cast<int64_t>(num_arcs_) * 32;
  const int64_t elems = static_cast<int64_t>(num_elems_) * 24;
  const int64_t total = repo + arcs + elems;
  if (opts_.max_mem > 0 && total > opts_.max_mem) {
    RebuildRepository();
    const int64_t new_repo = repository_.MemSize();
    VLOG(2) << "Rebuilt repository in determinize-lattice: repository shrank "
            << "from " << repo << " to " << new_repo
            << " bytes (approximately)";
    // The rebuild has to bring the total down to 80 percent of the limit, 40,000,000 for a limit
    // of 50,000,000. Accepting less would let the next few states trigger another full rebuild.
    if (new_repo + arcs + elems >
        static_cast<int64_t>(opts_.max_mem * 0.8)) {
      KALDI_WARN << "Did not reach requested beam in determinize-lattice: "
                 << "size exceeds maximum " << opts_.max_mem
                 << " bytes; (repo,arcs,elems) = (" << repo << "," << arcs
                 << "," << elems << "), after rebuilding, repo size was "
                 << new_repo << ", effective beam was " << EffectiveBeam()
                 << " vs. requested beam " << beam_;
      return false;
    }
  }
  return true;
}

void LatticeDeterminizerPruned::RebuildRepository() {
  // Every place that holds a string between two tasks must be listed here: subsets and arcs of the
  // output states, queued tasks, and keys and values of initial_hash_. A new member that stores
  // strings has to be added too. Call this only between tasks, when no local variable holds a
  // string.
  std::vector<StringId> needed;
  for (const OutputState* state : output_states_) {
    for (const Element& e : state->minimal_subset) needed.push_back(e.string);
    for (const TempArc& arc : state->arcs) needed.push_back(arc.string);
  }
  std::vector<Task*> tasks;
  // A priority queue cannot be iterated, so it is drained into a vector and refilled with the same
  // tasks.
  while (!queue_.empty()) {
    tasks.push_back(queue_.top());
    queue_.pop();
  }
  for (Task* task : tasks) {
    for (const Element& e : task->subset) needed.push_back(e.string);
    queue_.push(task);
  }
  for (const auto& kv : initial_hash_) {
    for (const Element& e : *kv.first) needed.push_back(e.string);
    needed.push_back(kv.second.string);
  }
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  KALDI_LOG << "Rebuilding repository.";
  repository_.Rebuild(needed);
}

void LatticeDeterminizerPruned::Output(
    MutableFst<kaldi::CompactLatticeArc>* ofst, bool destroy) {
  typedef kaldi::CompactLatticeArc CArc;
  typedef kaldi::CompactLatticeWeight CWeight;
  const int n = static_cast<int>(output_states_.size());
  // The input copy, hashes and queue go before the result is built, which keeps the peak memory
  // down. The state count was taken above and the arcs survive this call.
  if (destroy) FreeMostMemory();
  ofst->DeleteStates();
  ofst->SetStart(kNoStateId);
  if (n == 0) return;
  for (int s = 0; s < n; ++s) ofst->AddState();
  ofst->SetStart(0);
  std::vector<int> labels;
  std::vector<unsigned short> ids;
  for (int s = 0; s < n; ++s) {
    std::vector<TempArc>& arcs = output_states_[s]->arcs;
    for (const TempArc& arc : arcs) {
      repository_.ConvertToVector(arc.string, &labels);
      ids.resize(labels.size());
      for (size_t i = 0; i < labels.size(); ++i) {
        // Strings in the compact weight hold 16-bit labels, so 65535 is the largest that fits. A
        // larger one raises an error instead of being silently cut off.
        if (labels[i] < 0 || labels[i] > 65535) {
          KALDI_ERR << "Transition id " << labels[i]
                    << " does not fit a compact-lattice string (16 bits)";
        }
        ids[i] = static_cast<unsigned short>(labels[i]);
      }
      const CWeight weight(arc.weight, ids);
      if (arc.nextstate == -1) {
        ofst->SetFinal(s, weight);
      } else {
        ofst->AddArc(s, CArc(arc.ilabel, arc.ilabel, weight, arc.nextstate));
      }
    }
    // Each state's arcs are released as soon as they are written, so that the two copies of the
    // result overlap as little as possible.
    if (destroy) std::vector<TempArc>().swap(arcs);
  }
  if (destroy) {
    FreeOutputStates();
    repository_.Destroy();
  }
}

void LatticeDeterminizerPruned::Output(MutableFst<Arc>* ofst, bool destroy) {
  const int n = static_cast<int>(output_states_.size());
  ofst->DeleteStates();
  if (n == 0) {
    ofst->SetStart(kNoStateId);
    return;
  }
  if (destroy) FreeMostMemory();
  for (int s = 0; s < n; ++s) ofst->AddState();
  ofst->SetStart(0);
  std::vector<int> labels;
  for (int s = 0; s < n; ++s) {
    std::vector<TempArc>& arcs = output_states_[s]->arcs;
    for (const TempArc& arc : arcs) {
      repository_.ConvertToVector(arc.string, &labels);
      const size_t k = labels.size();
      if (arc.nextstate == -1) {
        int cur = s;
        // A final string of k labels becomes a chain of k arcs and new states with the weight on
        // the first arc. For [5, 6] the path is s, 0:5 with the weight, then 0:6, and the second
        // new state is final.
        for (size_t i = 0; i < k; ++i) {
          const int next = ofst->AddState();
          ofst->AddArc(cur, Arc(0, labels[i], i == 0 ? arc.weight : Weight::One(),
                                next));
          cur = next;
        }
        ofst->SetFinal(cur, k == 0 ? arc.weight : Weight::One());
      } else {
        int cur = s;
        // An arc holds one output label, so k labels need k - 1 extra states. The input label and
        // weight go on the first arc: [5, 6, 7] gives label:5, 0:6 and 0:7, the last one entering
        // the real next state. The extra states are numbered after all others, so the result may
        // need a new topological sort.
        for (size_t i = 0; i + 1 < k; ++i) {
          const int next = ofst->AddState();
          ofst->AddArc(cur, Arc(i == 0 ? arc.ilabel : 0, labels[i],
                                i == 0 ? arc.weight : Weight::One(), next));
          cur = next;
        }
        if (k <= 1) {
          ofst->AddArc(cur, Arc(arc.ilabel, k == 0 ? 0 : labels[0], arc.weight,
                                arc.nextstate));
        } else {
          ofst->AddArc(cur, Arc(0, labels[k - 1], Weight::One(), arc.nextstate));
        }
      }
    }
    if (destroy) std::vector<TempArc>().swap(arcs);
  }
  if (destroy) {
    FreeOutputStates();
    repository_.Destroy();
  }
}

// ---------------------------------------------------------------------------
// Entry points

bool DeterminizeLatticePruned(const ExpandedFst<kaldi::LatticeArc>& ifst,
                              double beam,
                              MutableFst<kaldi::CompactLatticeArc>* ofst,
                              DeterminizeLatticePrunedOptions opts) {
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
  if (ifst.NumStates() == 0) {
    ofst->DeleteStates();
    return true;
  }
  kaldi::Timer timer;
  if (opts.timeout > 0 && timer.Elapsed() > opts.timeout) return false;
  LatticeDeterminizerPruned det(ifst, beam, opts);
  const bool ans = det.Determinize(nullptr);
  // On a timeout the function returns before Output, so no states are written to ofst.
  if (opts.timeout > 0 && timer.Elapsed() > opts.timeout) return false;
  det.Output(ofst, true);
  return ans;
}

bool DeterminizeLatticePruned(const ExpandedFst<kaldi::LatticeArc>& ifst,
                              double beam, MutableFst<kaldi::LatticeArc>* ofst,
                              DeterminizeLatticePrunedOptions opts) {
  ofst->SetInputSymbols(ifst.InputSymbols());
  ofst->SetOutputSymbols(ifst.OutputSymbols());
  if (ifst.NumStates() == 0) {
    ofst->DeleteStates();
    return true;
  }
  const int kMaxAttempts = 10;
  kaldi::Lattice pruned;
  for (int iter = 0; iter < kMaxAttempts; ++iter) {
    LatticeDeterminizerPruned det(iter == 0 ? ifst : pruned, beam, opts);
    double effective_beam = 0;
    const bool ans = det.Determinize(&effective_beam);
    // Accepts the result once the search covered enough of the beam, and on the last attempt
    // whatever was reached. The return value still tells whether the determinization ran to its
    // end.
    if (effective_beam >= beam * opts.retry_cutoff ||
        iter + 1 == kMaxAttempts) {
      det.Output(ofst, true);
      return ans;
    }
    if (effective_beam < 0) effective_beam = 0;
    // Shrinks the beam by the square root of the shortfall, but never by more than half. A beam of
    // 10 with an effective beam of 4 becomes about 6.3; with an effective beam of 1 the formula
    // gives about 3.2, so 5 is used.
    const double new_beam =
        std::max(0.5 * beam, beam * std::sqrt(effective_beam / beam));
    KALDI_WARN << "Effective beam " << effective_beam << " was less than beam "
               << beam << " * cutoff " << opts.retry_cutoff
               << ", pruning raw " << "lattice with new beam " << new_beam
               << " and retrying.";
    // The input is copied once, and later rounds prune that copy further. The new beam also
    // becomes the yardstick for the next attempt.
    if (iter == 0) pruned = kaldi::Lattice(ifst);
    kaldi::PruneLattice(static_cast<float>(new_beam), &pruned);
    beam = new_beam;
  }
  return false;  // not reached
}

// ---------------------------------------------------------------------------
// Phone-pruned determinization

int DeterminizeLatticeInsertPhones(const kaldi::TransitionModel& trans_model,
                                   MutableFst<kaldi::LatticeArc>* fst) {
  typedef kaldi::LatticeArc Arc;
  // Phone labels start above the highest word label so the two can be told apart later: with words
  // up to 100 the first phone label is 101, and phone 5 becomes 106.
  const int first_phone_label = HighestNumberedInputSymbol(*fst) + 1;
  // Counted once, so that the states added inside the loop are not visited.
  const int num_states = static_cast<int>(fst->NumStates());
  for (int s = 0; s < num_states; ++s) {
    if (s == fst->Start()) continue;
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.olabel == 0) continue;
      const int tid = arc.olabel;
      // Only a transition id of HMM state 0 that is not a self-loop sets a phone label, so
      // remaining in that state does not mark the phone again.
      if (trans_model.TransitionIdToHmmState(tid) != 0 ||
          trans_model.IsSelfLoop(tid)) {
        continue;
      }
      const int phone_label =
          first_phone_label + trans_model.TransitionIdToPhone(tid);
      if (arc.ilabel == 0) {
        arc.ilabel = phone_label;
      } else {
        // The arc already carries a word, so the phone gets an arc of its own behind it. The word,
        // transition id and weight stay on the first arc, and the second adds no cost.
        const int n = fst->AddState();
        fst->AddArc(n, Arc(phone_label, 0, kaldi::LatticeWeight::One(),
                           arc.nextstate));
        arc.nextstate = n;
      }
      aiter.SetValue(arc);
    }
  }
  return first_phone_label;
}

void DeterminizeLatticeDeletePhones(int first_phone_label,
                                    MutableFst<kaldi::LatticeArc>* fst) {
  typedef kaldi::LatticeArc Arc;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      // Relies on the threshold returned by DeterminizeLatticeInsertPhones for this same lattice;
      // a lower one would erase words.
      if (arc.ilabel >= first_phone_label) {
        arc.ilabel = 0;
        aiter.SetValue(arc);
      }
    }
  }
}

bool DeterminizeLatticePhonePruned(const kaldi::TransitionModel& trans_model,
                                   MutableFst<kaldi::LatticeArc>* ifst,
                                   double beam,
                                   MutableFst<kaldi::CompactLatticeArc>* ofst,
                                   DeterminizeLatticePhonePrunedOptions opts) {
  DeterminizeLatticePrunedOptions pruned_opts;
  pruned_opts.delta = opts.delta;
  pruned_opts.max_mem = opts.max_mem;
  if (!opts.phone_determinize && !opts.word_determinize) {
    KALDI_WARN << "Both --phone-determinize and --word-determinize are set to "
               << "false, copying lattice without determinization.";
    ConvertLattice(*ifst, ofst, false);
    return true;
  }
  bool ans = true;
  if (opts.phone_determinize) {
    VLOG(1) << "Doing first pass of determinization on phone + word "
            << "lattices.";
    const int first_phone_label =
        DeterminizeLatticeInsertPhones(trans_model, ifst);
    // The phone step appends states behind the existing ones, which can break the numbering that
    // the backward sweep depends on.
    TopSort(ifst);
    // Input and output are the same lattice here. This works because the determinizer reads its
    // own copy and the result is written only at the end.
    ans = DeterminizeLatticePruned(*ifst, beam, ifst, pruned_opts);
    DeterminizeLatticeDeletePhones(first_phone_label, ifst);
    // Writing out strings also appended states, so the order is restored again before the second
    // pass reads the lattice.
    TopSort(ifst);
    if (!opts.word_determinize) {
      ConvertLattice(*ifst, ofst, false);
      return ans;
    }
  }
  VLOG(1) << "Doing second pass of determinization on word lattices.";
  // The call stands to the left of && so that it runs even if the first pass stopped early; the
  // steps below follow the same pattern.
  ans = DeterminizeLatticePruned(*ifst, beam, ofst, pruned_opts) && ans;
  if (opts.minimize) {
    VLOG(1) << "Pushing and minimizing on word lattices.";
    ans = PushCompactLatticeStrings(ofst) && ans;
    ans = PushCompactLatticeWeights(ofst) && ans;
    ans = MinimizeCompactLattice(ofst, kDelta) && ans;
  }
  return ans;
}

bool DeterminizeLatticePhonePruned(const kaldi::TransitionModel& trans_model,
                                   const ExpandedFst<kaldi::LatticeArc>& ifst,
                                   double beam,
                                   MutableFst<kaldi::CompactLatticeArc>* ofst,
                                   DeterminizeLatticePhonePrunedOptions opts) {
  // The other overload relabels and overwrites its input, so a const lattice is worked on as a
  // copy.
  kaldi::Lattice copy(ifst);
  return DeterminizeLatticePhonePruned(trans_model, &copy, beam, ofst, opts);
}

bool DeterminizeLatticePhonePrunedWrapper(
    const kaldi::TransitionModel& trans_model,
    MutableFst<kaldi::LatticeArc>* ifst, double beam,
    MutableFst<kaldi::CompactLatticeArc>* ofst,
    DeterminizeLatticePhonePrunedOptions opts) {
  // Swaps the labels so that words are on the input side, where determinization acts, and
  // transition ids on the output side, where the phone step reads them. The caller's lattice stays
  // changed.
  Invert(ifst);
  // The order is actually computed if it is not known yet. TopSort fails only on a cycle, and then
  // an error is raised, as no valid numbering exists.
  if (ifst->Properties(kTopSorted, true) == 0 && !TopSort(ifst)) {
    KALDI_ERR << "Topological sorting of state-level lattice failed (probably"
              << " your lexicon has empty words or your LM has epsilon cycles"
              << ").";
  }
  ILabelCompare<kaldi::LatticeArc> ilabel_comp;
  // Puts epsilon arcs first in each state, which allows EpsilonClosure to stop at the first
  // labelled arc.
  ArcSort(ifst, ilabel_comp);
  const bool ans =
      DeterminizeLatticePhonePruned(trans_model, ifst, beam, ofst, opts);
  // Removes states that lie on no complete path, such as those whose outgoing arcs were pruned or
  // never expanded.
  Connect(ofst);
  return ans;
}

void GetStateProperties(const Fst<kaldi::LatticeArc>& fst, int32_t max_state,
                        std::vector<uint8_t>* props) {
  props->clear();
  if (fst.Start() == kNoStateId) return;
  // The states must be exactly 0 to max_state: each of them is read below, and the state an arc
  // leads to indexes the same table.
  props->resize(max_state + 1, 0);
  (*props)[fst.Start()] |= kStateInitial;
  for (int32_t s = 0; s <= max_state; ++s) {
    uint8_t& p = (*props)[s];
    for (ArcIterator<Fst<kaldi::LatticeArc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const kaldi::LatticeArc& arc = aiter.Value();
      if (arc.ilabel != 0) p |= kStateIlabelsOut;
      if (arc.olabel != 0) p |= kStateOlabelsOut;
      // The bit for several arcs is set when an earlier arc has already left its mark, so this
      // test must come before that mark is set. Incoming arcs are handled the same way.
      if (p & kStateArcsOut) p |= kStateMultipleArcsOut;
      p |= kStateArcsOut;
      uint8_t& q = (*props)[arc.nextstate];
      if (q & kStateArcsIn) q |= kStateMultipleArcsIn;
      q |= kStateArcsIn;
    }
    if (fst.Final(s) != kaldi::LatticeWeight::Zero()) p |= kStateFinal;
  }
}

int HighestNumberedInputSymbol(const Fst<kaldi::LatticeArc>& fst) {
  // Starting from 0, the epsilon label, also gives the answer for a lattice without arcs or
  // labels.
  int ans = 0;
  for (StateIterator<Fst<kaldi::LatticeArc>> siter(fst); !siter.Done();
       siter.Next()) {
    for (ArcIterator<Fst<kaldi::LatticeArc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      ans = std::max(ans, aiter.Value().ilabel);
    }
  }
  return ans;
}

}  // namespace fst
