// Star determinization: determinizes a weighted transducer and removes its
// input epsilons in one pass, carrying output labels as strings that are
// emitted once common to all paths. DeterminizeStarInLog runs it in the log
// semiring on a tropical graph, so that paths with the same input sequence
// merge with their probabilities added:
//
//   fst::DeterminizeStarInLog(&graph, 1.0 / 1024, nullptr, -1);
//
// Failures (a non-functional input, the state limits, a full string
// repository) throw std::runtime_error after a message on standard error;
// the graph then keeps its previous content, sorted on input labels.
#ifndef ENGINE_FSTEXT_DETERMINIZE_STAR_H_
#define ENGINE_FSTEXT_DETERMINIZE_STAR_H_

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/openfst.h"

namespace fst {

// Maps label sequences to small ids: 32767 is the empty sequence, 32768 + l
// the one label l <= 32767 (never stored), and every other sequence is
// stored and numbered from 0. Ids from 32766 up are never given to stored
// sequences; asking for one more throws std::runtime_error.
template <class Label, class StringId>
class StringRepository {
 public:
  StringRepository();
  ~StringRepository() { Destroy(); }

  StringId IdOfEmpty() const { return no_symbol; }
  StringId IdOfSeq(const std::vector<Label>& seq);
  void SeqOfId(StringId id, std::vector<Label>* seq) const;
  // Frees every stored sequence; numbering starts again from 0.
  void Destroy();

  StringId string_end;
  StringId no_symbol;
  StringId single_symbol_start;
  StringId single_symbol_range;

 private:
  struct VectorKey {
    size_t operator()(const std::vector<Label>* seq) const {
      uint64_t sum = 0;
      for (const Label l : *seq) sum += static_cast<uint64_t>(l);
      return static_cast<size_t>(sum);
    }
  };
  struct VectorEqual {
    bool operator()(const std::vector<Label>* a,
                    const std::vector<Label>* b) const {
      return *a == *b;
    }
  };

  StringId IdOfSeqInternal(const std::vector<Label>& seq);

  std::vector<std::vector<Label>*> vec_;
  std::unordered_map<const std::vector<Label>*, StringId, VectorKey,
                     VectorEqual>
      map_;

  StringRepository(const StringRepository&) = delete;
  StringRepository& operator=(const StringRepository&) = delete;
};

// One star determinization over arcs of `int` labels (instantiated for the
// log arc). Construct on the input, Determinize, then Output once.
template <class Arc>
class DeterminizerStar {
 public:
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using StringId = uint16_t;
  using OutputStateId = int32_t;

  struct Element {
    StateId state;
    StringId string;
    Weight weight;
  };

  struct TempArc {
    Label ilabel;
    StringId ostring;
    OutputStateId nextstate;  // -1: the state's final weight.
    Weight weight;
  };

  // Copies the input (shallowly). max_states <= 0 means no limit.
  DeterminizerStar(const Fst<Arc>& fst, float delta, int max_states);
  ~DeterminizerStar();

  // Throws std::runtime_error on a non-functional input or a passed limit.
  // When `debug_ptr` points at true, each processed state runs Debug.
  void Determinize(const bool* debug_ptr);

  // Writes the result; with `destroy`, frees the working data as it goes.
  void Output(MutableFst<Arc>* ofst, bool destroy = true);

 private:
  using Subset = std::vector<Element>;

  struct SubsetKey {
    size_t operator()(const Subset* subset) const;
  };
  struct SubsetEqual {
    explicit SubsetEqual(float delta) : delta(delta) {}
    bool operator()(const Subset* a, const Subset* b) const;
    float delta;
  };
  struct PairComparator {
    bool operator()(const std::pair<Label, Element>& a,
                    const std::pair<Label, Element>& b) const {
      return a.first < b.first ||
             (a.first == b.first && a.second.state < b.second.state);
    }
  };
  using SubsetHash =
      std::unordered_map<const Subset*, OutputStateId, SubsetKey, SubsetEqual>;

  OutputStateId SubsetToStateId(const Subset& subset);
  void EpsilonClosure(const Subset& input, Subset* closed);
  void ProcessFinal(const Subset& closed, OutputStateId state);
  void ProcessTransitions(const Subset& closed, OutputStateId state);
  void ProcessTransition(OutputStateId state, Label label, Subset* subset);
  StringId Extend(StringId string, Label label);
  [[noreturn]] void NotFunctional();
  [[noreturn]] void Debug();
  void FreeMostMemory();

  std::vector<std::pair<const Subset*, OutputStateId>> Q_;
  std::vector<std::vector<TempArc>> output_arcs_;
  std::unique_ptr<Fst<Arc>> ifst_;
  float delta_;
  int max_states_;
  bool determinized_ = false;
  SubsetEqual equal_;
  SubsetHash hash_;
  StringRepository<Label, StringId> repository_;

  DeterminizerStar(const DeterminizerStar&) = delete;
  DeterminizerStar& operator=(const DeterminizerStar&) = delete;
};

// Determinizes the tropical graph in place in the log semiring (its data
// shared with a log view, no arc copied). See the file comment.
void DeterminizeStarInLog(VectorFst<StdArc>* fst, float delta = kDelta,
                          bool* debug_ptr = nullptr, int max_states = -1);

extern template class StringRepository<int, uint16_t>;
extern template class DeterminizerStar<LogArc>;

}  // namespace fst

#endif  // ENGINE_FSTEXT_DETERMINIZE_STAR_H_
