// Pruned determinization of lattices. The input is a raw state-level
// lattice whose word ids are the input labels and transition ids the output
// labels (the caller inverts the decoder's lattice first); the result is
// deterministic on words and keeps, per word sequence, its best path only,
// and only word sequences whose cost lies within `beam` of the best path.
// Work proceeds from the best path outwards (a queue ordered by total
// cost), so limits on states, arcs, memory and time leave a usable, more
// tightly pruned result.
//
//   fst::Invert(&raw);                       // words on the input side
//   kaldi::CompactLattice clat;
//   bool complete = fst::DeterminizeLatticePruned(raw, 8.0, &clat);
//
// The input must be topologically sorted (every arc leads to a
// higher-numbered state). Labels are the in-memory `int`; ids written into
// compact-lattice strings must fit 16 bits.
#ifndef ENGINE_LATTICE_DETERMINIZE_LATTICE_PRUNED_H_
#define ENGINE_LATTICE_DETERMINIZE_LATTICE_PRUNED_H_

#include <cstdint>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/fstext/lattice-weight.h"
#include "engine/lattice/lattice_algorithms.h"

namespace kaldi {
class OptionsItf;
class TransitionModel;
}  // namespace kaldi

namespace fst {

struct DeterminizeLatticePrunedOptions {
  // Tolerance when two weighted subsets are compared for equality.
  float delta = kDelta;
  // Approximate memory limit in bytes; <= 0 means none.
  int32_t max_mem = -1;
  // Limit on the elements taken from the work queue of one epsilon closure;
  // <= 0 means none.
  int32_t max_loop = -1;
  // Limit on output states; <= 0 means none.
  int32_t max_states = -1;
  // Limit on output arcs (final weights count as arcs); <= 0 means none.
  int32_t max_arcs = -1;
  // The lattice-output entry point prunes and retries while the effective
  // beam is below beam * retry_cutoff.
  float retry_cutoff = 0.5;
  // Wall-clock limit in seconds (monotonic clock); <= 0 means none.
  float timeout = -1.0;
};

// Options of the phone-pruned determinization (an option group of the
// lattice decoder). The pruned determinization underneath takes `delta` and
// `max_mem` from here and leaves its other options at their defaults.
struct DeterminizeLatticePhonePrunedOptions {
  float delta = kDelta;
  int32_t max_mem = 50000000;
  // A first pass on phones and words together, keeping pronunciations
  // apart.
  bool phone_determinize = true;
  // A second pass on words only.
  bool word_determinize = true;
  // Push and minimise the result.
  bool minimize = false;

  void Register(kaldi::OptionsItf* opts);
};

// Output-label strings as shared, reverse-linked entries: a string is the
// pointer to the entry of its last label (null for the empty string), and
// entries are unique per (parent, label), so equal strings are equal
// pointers and appending a label is one hash look-up.
class LatticeStringRepository {
 public:
  struct Entry {
    const Entry* parent;  // the string without its last label; null if none
    int label;
  };
  typedef const Entry* StringId;

  LatticeStringRepository() = default;
  LatticeStringRepository(const LatticeStringRepository&) = delete;
  LatticeStringRepository& operator=(const LatticeStringRepository&) = delete;
  ~LatticeStringRepository() { Destroy(); }

  static StringId EmptyString() { return nullptr; }
  // The string `parent` followed by `label`.
  StringId Successor(StringId parent, int label);
  // `a` followed by `b`.
  StringId Concatenate(StringId a, StringId b);
  // The labels from first to last (empty for the empty string).
  void ConvertToVector(StringId s, std::vector<int>* out) const;
  StringId ConvertFromVector(const std::vector<int>& labels, size_t begin = 0);
  static size_t Size(StringId s);

  // Keeps the entries of the `needed` strings and their prefixes and frees
  // every other entry; needed strings keep their pointers.
  void Rebuild(const std::vector<StringId>& needed);
  // Approximate size in bytes.
  int64_t MemSize() const { return static_cast<int64_t>(set_.size()) * 32; }
  // Frees every entry.
  void Destroy();

 private:
  struct EntryKey {
    size_t operator()(const Entry* e) const {
      return reinterpret_cast<size_t>(e->parent) + static_cast<size_t>(e->label);
    }
  };
  struct EntryEqual {
    bool operator()(const Entry* a, const Entry* b) const {
      return a->parent == b->parent && a->label == b->label;
    }
  };
  typedef std::unordered_set<const Entry*, EntryKey, EntryEqual> SetType;

  void RebuildHelper(const Entry* e, SetType* new_set);

  SetType set_;
};

// One pruned determinization: construct, Determinize once, Output once.
class LatticeDeterminizerPruned {
 public:
  typedef kaldi::LatticeWeight Weight;
  typedef kaldi::LatticeArc Arc;
  typedef LatticeStringRepository::StringId StringId;

  LatticeDeterminizerPruned(const ExpandedFst<Arc>& ifst, double beam,
                            DeterminizeLatticePrunedOptions opts);
  ~LatticeDeterminizerPruned();
  LatticeDeterminizerPruned(const LatticeDeterminizerPruned&) = delete;
  LatticeDeterminizerPruned& operator=(const LatticeDeterminizerPruned&) =
      delete;

  // True when the queue of work was emptied within every limit. Writes the
  // beam actually reached to *effective_beam when given.
  bool Determinize(double* effective_beam);

  // Writes the result; with `destroy`, frees the working memory on the way.
  void Output(MutableFst<kaldi::CompactLatticeArc>* ofst, bool destroy = true);
  // Writes the result with each string spelled out on a chain of arcs.
  void Output(MutableFst<Arc>* ofst, bool destroy = true);

  // Frees everything but the output states' arcs.
  void FreeMostMemory();
  void FreeOutputStates();

 private:
  struct Element {
    int state;
    StringId string;
    Weight weight;
    bool operator!=(const Element& other) const {
      return state != other.state || string != other.string ||
             weight != other.weight;
    }
  };
  struct TempArc {
    int ilabel;
    StringId string;
    int nextstate;  // -1: the record is the state's final weight
    Weight weight;
  };
  struct OutputState {
    std::vector<Element> minimal_subset;
    std::vector<TempArc> arcs;
    double forward_cost;
  };
  struct Task {
    int state;
    int label;
    std::vector<Element> subset;
    double priority_cost;
  };
  struct SubsetKey {
    size_t operator()(const std::vector<Element>* subset) const;
  };
  struct SubsetEqual {
    explicit SubsetEqual(float delta) : delta(delta) {}
    bool operator()(const std::vector<Element>* a,
                    const std::vector<Element>* b) const;
    float delta;
  };
  struct PairComparator {
    bool operator()(const std::pair<int, Element>& a,
                    const std::pair<int, Element>& b) const {
      if (a.first != b.first) return a.first < b.first;
      return a.second.state < b.second.state;
    }
  };
  struct TaskCompare {
    bool operator()(const Task* a, const Task* b) const {
      return a->priority_cost > b->priority_cost;
    }
  };
  typedef std::unordered_map<const std::vector<Element>*, int, SubsetKey,
                             SubsetEqual>
      MinimalSubsetHash;
  typedef std::unordered_map<const std::vector<Element>*, Element, SubsetKey,
                             SubsetEqual>
      InitialSubsetHash;

  void ComputeBackwardWeight();
  void InitializeDeterminization();
  void ProcessTransition(Task* task);
  int InitialToStateId(const std::vector<Element>& subset, double forward_cost,
                       Weight* remaining_weight, StringId* common_prefix);
  int MinimalToStateId(const std::vector<Element>& subset,
                       double forward_cost);
  void ProcessFinal(int output_state);
  void ProcessTransitions(int output_state);
  void EpsilonClosure(std::vector<Element>* subset);
  void ConvertToMinimal(std::vector<Element>* subset);
  bool IsIsymbolOrFinal(int state);
  void NormalizeSubset(std::vector<Element>* elems, Weight* tot_weight,
                       StringId* common_str);
  int Compare(const Weight& a_w, StringId a_str, const Weight& b_w,
              StringId b_str);
  bool CheckMemoryUsage();
  void RebuildRepository();
  double EffectiveBeam() const;

  std::vector<OutputState*> output_states_;
  int32_t num_arcs_;
  int32_t num_elems_;
  const ExpandedFst<Arc>* ifst_;
  std::vector<double> backward_costs_;
  double beam_;
  double cutoff_;
  DeterminizeLatticePrunedOptions opts_;
  SubsetEqual equal_;
  bool determinized_;
  MinimalSubsetHash minimal_hash_;
  InitialSubsetHash initial_hash_;
  std::priority_queue<Task*, std::vector<Task*>, TaskCompare> queue_;
  std::vector<std::pair<int, Element>> all_elems_tmp_;
  std::vector<char> isymbol_or_final_;
  LatticeStringRepository repository_;
  // Scratch reused across calls.
  std::vector<int> tmp_labels_a_, tmp_labels_b_;
  std::unordered_map<int, Element> closure_map_;
};

// Determinizes `ifst` into a compact lattice (one arc per word, the
// transition ids in the weight's string). True when the whole beam was
// covered within every limit; after a timeout false with `ofst`'s states
// left as they were.
bool DeterminizeLatticePruned(
    const ExpandedFst<kaldi::LatticeArc>& ifst, double beam,
    MutableFst<kaldi::CompactLatticeArc>* ofst,
    DeterminizeLatticePrunedOptions opts = DeterminizeLatticePrunedOptions());

// The same into a lattice with strings spelled out. When a limit cuts the
// work short of beam * retry_cutoff, prunes a private copy of the input to
// a smaller beam and retries, at most ten attempts. `ofst` may be `&ifst`.
bool DeterminizeLatticePruned(
    const ExpandedFst<kaldi::LatticeArc>& ifst, double beam,
    MutableFst<kaldi::LatticeArc>* ofst,
    DeterminizeLatticePrunedOptions opts = DeterminizeLatticePrunedOptions());

// Determinizes the raw lattice of a decoder (transition ids on the input
// side, words on the output side) keeping pronunciations apart: inverts it,
// sorts it topologically and on input labels, runs
// DeterminizeLatticePhonePruned and trims the result. `ifst` is changed.
// Raises an error for a lattice that cannot be sorted topologically.
bool DeterminizeLatticePhonePrunedWrapper(
    const kaldi::TransitionModel& trans_model,
    MutableFst<kaldi::LatticeArc>* ifst, double beam,
    MutableFst<kaldi::CompactLatticeArc>* ofst,
    DeterminizeLatticePhonePrunedOptions opts =
        DeterminizeLatticePhonePrunedOptions());

// On a lattice with words on the input side: a pass on words and phones
// together (phone labels inserted after the word ids, then deleted), then a
// pass on words only, then, with `minimize`, pushing and minimisation. True
// when every pass finished within its limits. `ifst` is changed.
bool DeterminizeLatticePhonePruned(
    const kaldi::TransitionModel& trans_model,
    MutableFst<kaldi::LatticeArc>* ifst, double beam,
    MutableFst<kaldi::CompactLatticeArc>* ofst,
    DeterminizeLatticePhonePrunedOptions opts =
        DeterminizeLatticePhonePrunedOptions());
// The same on a copy of `ifst`.
bool DeterminizeLatticePhonePruned(
    const kaldi::TransitionModel& trans_model,
    const ExpandedFst<kaldi::LatticeArc>& ifst, double beam,
    MutableFst<kaldi::CompactLatticeArc>* ofst,
    DeterminizeLatticePhonePrunedOptions opts =
        DeterminizeLatticePhonePrunedOptions());

// Writes each phone start as the input label P + phone, P = highest input
// label + 1 (returned): on the arc itself when it has no word, else on a
// new arc after it. Arcs leaving the start state get no phone.
int DeterminizeLatticeInsertPhones(const kaldi::TransitionModel& trans_model,
                                   MutableFst<kaldi::LatticeArc>* fst);
// Sets every input label >= first_phone_label to 0.
void DeterminizeLatticeDeletePhones(int first_phone_label,
                                    MutableFst<kaldi::LatticeArc>* fst);

// Property bits per state, see kStateFinal etc.
enum StatePropertiesBits : uint8_t {
  kStateFinal = 0x01,
  kStateInitial = 0x02,
  kStateArcsIn = 0x04,
  kStateMultipleArcsIn = 0x08,
  kStateArcsOut = 0x10,
  kStateMultipleArcsOut = 0x20,
  kStateOlabelsOut = 0x40,
  kStateIlabelsOut = 0x80,
};

// One property byte per state 0..max_state; empty for an FST without start
// state.
void GetStateProperties(const Fst<kaldi::LatticeArc>& fst, int32_t max_state,
                        std::vector<uint8_t>* props);

// The largest input label on any arc; 0 when there is none.
int HighestNumberedInputSymbol(const Fst<kaldi::LatticeArc>& fst);

}  // namespace fst

#endif  // ENGINE_LATTICE_DETERMINIZE_LATTICE_PRUNED_H_
