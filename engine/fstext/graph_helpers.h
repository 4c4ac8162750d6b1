// Helpers with which the graph builders prepare and finish FSTs: encoded
// minimisation, the input-label list, the subsequential loop, removal of
// chosen input labels, probability scaling, weight pushing in the log
// semiring and the loop FST that joins several FSTs behind entry labels.
// Labels are the in-memory `int` labels.
#ifndef ENGINE_FSTEXT_GRAPH_HELPERS_H_
#define ENGINE_FSTEXT_GRAPH_HELPERS_H_

#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/std_algorithms.h"
#include "util/const-integer-set.h"

namespace fst {

// Minimises in place, each (input label, output label, weight quantised to
// delta) taken as one symbol.
template <class Arc>
void MinimizeEncoded(VectorFst<Arc>* fst, float delta = kDelta) {
  ArcMap(fst, QuantizeMapper<Arc>(delta));
  EncodeMapper<Arc> encoder(kEncodeLabels | kEncodeWeights, ENCODE);
  Encode(fst, &encoder);
  internal::AcceptorMinimize(fst);
  Decode(fst, encoder);
}

// The distinct input labels of all arcs, ascending; 0 only when include_eps.
template <class Arc, class I>
void GetInputSymbols(const Fst<Arc>& fst, bool include_eps,
                     std::vector<I>* symbols) {
  std::set<I> all;
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
    for (ArcIterator<Fst<Arc>> aiter(fst, siter.Value()); !aiter.Done();
         aiter.Next()) {
      all.insert(aiter.Value().ilabel);
    }
  }
  if (!include_eps && !all.empty() && *all.begin() == 0) all.erase(0);
  symbols->assign(all.begin(), all.end());
}

// Adds a final state with a self-loop on subseq_symbol:0 and, from every
// final state, an arc on subseq_symbol:0 carrying its final weight into it
// (the final weights stay).
template <class Arc>
void AddSubsequentialLoop(typename Arc::Label subseq_symbol,
                          MutableFst<Arc>* fst) {
  using Weight = typename Arc::Weight;
  std::vector<typename Arc::StateId> finals;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    if (fst->Final(siter.Value()) != Weight::Zero()) {
      finals.push_back(siter.Value());
    }
  }
  const auto superfinal = fst->AddState();
  fst->SetFinal(superfinal, Weight::One());
  fst->AddArc(superfinal, Arc(subseq_symbol, 0, Weight::One(), superfinal));
  for (const auto s : finals) {
    fst->AddArc(s, Arc(subseq_symbol, 0, fst->Final(s), superfinal));
  }
}

// Sets the input label of an arc to 0 when it is in the set. The input
// symbol table is cleared and the input-side properties forgotten.
template <class Arc, class I>
class RemoveSomeInputSymbolsMapper {
 public:
  explicit RemoveSomeInputSymbolsMapper(const std::vector<I>& to_remove)
      : to_remove_(to_remove) {}

  Arc operator()(const Arc& arc) const {
    Arc result = arc;
    if (to_remove_.count(static_cast<I>(arc.ilabel))) result.ilabel = 0;
    return result;
  }
  MapFinalAction FinalAction() const { return MAP_NO_SUPERFINAL; }
  MapSymbolsAction InputSymbolsAction() const { return MAP_CLEAR_SYMBOLS; }
  MapSymbolsAction OutputSymbolsAction() const { return MAP_COPY_SYMBOLS; }
  uint64 Properties(uint64 props) const {
    return props & ~(kAcceptor | kNotAcceptor | kIDeterministic |
                     kNonIDeterministic | kNoEpsilons | kNoIEpsilons |
                     kILabelSorted | kNotILabelSorted);
  }

 private:
  kaldi::ConstIntegerSet<I> to_remove_;
};

template <class Arc, class I>
void RemoveSomeInputSymbols(const std::vector<I>& to_remove,
                            MutableFst<Arc>* fst) {
  ArcMap(fst, RemoveSomeInputSymbolsMapper<Arc, I>(to_remove));
}

// Multiplies every arc weight and every final weight but Zero by scale.
template <class Arc>
void ApplyProbabilityScale(float scale, MutableFst<Arc>* fst) {
  using Weight = typename Arc::Weight;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    const auto s = siter.Value();
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = Weight(arc.weight.Value() * scale);
      aiter.SetValue(arc);
    }
    if (fst->Final(s) != Weight::Zero()) {
      fst->SetFinal(s, Weight(fst->Final(s).Value() * scale));
    }
  }
}

// Pushes in the log semiring, in place: the graph is copied into the log
// semiring and the pushed result back (the weights keep their values),
// holding at most two copies at a time.
template <ReweightType rtype>
void PushInLog(VectorFst<StdArc>* fst, uint32 ptype, float delta = kDelta) {
  auto input = std::make_unique<VectorFst<LogArc>>();
  ArcMap(*fst, input.get(), WeightConvertMapper<StdArc, LogArc>());
  *fst = VectorFst<StdArc>();
  auto output = std::make_unique<VectorFst<LogArc>>();
  Push<LogArc, rtype>(*input, output.get(), ptype, delta);
  input.reset();
  ArcMap(*output, fst, WeightConvertMapper<LogArc, StdArc>());
}

// One loop state (start, final with One) from which output label i enters
// the copy of fsts[i]; leaving a copy's final state returns to the loop
// state by epsilon. Null entries and FSTs without a start are skipped; an
// FST given several times is built once and entered with each label. The
// start state is shared with the loop state when the FST is acyclic and
// its start has one arc and no final weight: that arc then leaves the loop
// state directly, carrying the label.
template <class Arc>
std::unique_ptr<VectorFst<Arc>> MakeLoopFst(
    const std::vector<const ExpandedFst<Arc>*>& fsts) {
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  auto result = std::make_unique<VectorFst<Arc>>();
  const StateId loop = result->AddState();
  result->SetStart(loop);
  result->SetFinal(loop, Weight::One());
  std::unordered_map<const ExpandedFst<Arc>*, Arc> entry_arcs;
  for (size_t i = 0; i < fsts.size(); ++i) {
    const ExpandedFst<Arc>* fst = fsts[i];
    if (fst == nullptr) continue;
    const auto known = entry_arcs.find(fst);
    if (known != entry_arcs.end()) {
      Arc arc = known->second;
      arc.olabel = static_cast<typename Arc::Label>(i);
      result->AddArc(loop, arc);
      continue;
    }
    const StateId start = fst->Start();
    if (start == kNoStateId) continue;
    const bool share_start = fst->Properties(kInitialAcyclic, true) &&
                             fst->NumArcs(start) == 1 &&
                             fst->Final(start) == Weight::Zero();
    std::vector<StateId> image(fst->NumStates());
    for (StateId s = 0; s < fst->NumStates(); ++s) {
      image[s] = share_start && s == start ? loop : result->AddState();
    }
    if (!share_start) {
      const Arc entry(0, static_cast<typename Arc::Label>(i), Weight::One(),
                      image[start]);
      result->AddArc(loop, entry);
      entry_arcs[fst] = entry;
    }
    for (StateId s = 0; s < fst->NumStates(); ++s) {
      const bool shared = share_start && s == start;
      for (ArcIterator<ExpandedFst<Arc>> aiter(*fst, s); !aiter.Done();
           aiter.Next()) {
        const Arc& a = aiter.Value();
        const Arc copy(a.ilabel,
                       shared ? static_cast<typename Arc::Label>(i) : 0,
                       a.weight, image[a.nextstate]);
        result->AddArc(image[s], copy);
        if (shared) entry_arcs[fst] = copy;
      }
      if (fst->Final(s) != Weight::Zero()) {
        result->AddArc(image[s], Arc(0, 0, fst->Final(s), loop));
      }
    }
  }
  return result;
}

}  // namespace fst

#endif  // ENGINE_FSTEXT_GRAPH_HELPERS_H_
