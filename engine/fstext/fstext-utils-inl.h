// Template definitions of fstext-utils.h. Included by the unit that
// instantiates them, so that users of the header do not compile the
// library's shortest-path search.
#ifndef ENGINE_FSTEXT_FSTEXT_UTILS_INL_H_
#define ENGINE_FSTEXT_FSTEXT_UTILS_INL_H_

#include <unordered_set>
#include <vector>

#include "engine/fstext/fstext-utils.h"

namespace fst {

// Works from one FST that holds all the paths: each arc leaving its start state begins one path,
// and the results keep the order of those arcs. Every path is copied state by state into an FST of
// its own. With n = 0 the search is skipped, nbest has no start state and the result is empty.
template <class Arc>
void NbestAsFsts(const Fst<Arc>& fst, size_t n,
                 std::vector<VectorFst<Arc>>* fsts_out) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  VectorFst<Arc> nbest;
  if (n > 0) {
    ShortestPath(fst, &nbest, static_cast<int32>(n), /*unique=*/false,
                 /*first_path=*/false, Weight::Zero(), kNoStateId,
                 /*delta=*/1.0f / 1024.0f);
  }
  // Cleared before the early return, so that paths of an earlier call never survive.
  fsts_out->clear();
  const StateId start = nbest.Start();
  if (start == kNoStateId) return;
  if (nbest.NumArcs(start) == 0) {
    // The only path is the empty one.
    CHECK(nbest.Final(start) != Weight::Zero());
    fsts_out->push_back(nbest);
    return;
  }
  for (ArcIterator<VectorFst<Arc>> aiter(nbest, start); !aiter.Done();
       aiter.Next()) {
    VectorFst<Arc> path;
    StateId out = path.AddState();
    path.SetStart(out);
    Arc arc = aiter.Value();
    for (;;) {
      // Kept before the arc is renumbered: nextstate counts states of nbest here, states of `path`
      // from the next line on.
      const StateId next_in = arc.nextstate;
      arc.nextstate = path.AddState();
      path.AddArc(out, arc);
      out = arc.nextstate;
      // Inside a path each state has exactly one arc, so any other count marks its end, whose
      // final weight closes the copy.
      if (nbest.NumArcs(next_in) != 1) {
        path.SetFinal(out, nbest.Final(next_in));
        break;
      }
      arc = ArcIterator<VectorFst<Arc>>(nbest, next_in).Value();
    }
    fsts_out->push_back(std::move(path));
  }
}

// Walks from the start state, collecting into local vectors that reach the caller only by the
// swaps at the end; this is how a failure leaves the outputs untouched.
template <class Arc, class I>
bool GetLinearSymbolSequence(const Fst<Arc>& fst, std::vector<I>* isymbols_out,
                             std::vector<I>* osymbols_out,
                             typename Arc::Weight* tot_weight_out) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  StateId s = fst.Start();
  if (s == kNoStateId) {
    if (isymbols_out != nullptr) isymbols_out->clear();
    if (osymbols_out != nullptr) osymbols_out->clear();
    if (tot_weight_out != nullptr) *tot_weight_out = Weight::Zero();
    return true;
  }
  std::vector<I> ilabels, olabels;
  Weight total = Weight::One();
  std::unordered_set<StateId> visited;
  for (;;) {
    // A chain of single arcs that comes back to a state never ends.
    if (!visited.insert(s).second) return false;
    const Weight final = fst.Final(s);
    if (final != Weight::Zero()) {
      if (fst.NumArcs(s) != 0) return false;
      total = Times(final, total);
      break;
    }
    if (fst.NumArcs(s) != 1) return false;
    const Arc& arc = ArcIterator<Fst<Arc>>(fst, s).Value();
    total = Times(arc.weight, total);
    // Label 0 is epsilon: it adds nothing to the sequence, though the arc's weight is already in
    // the total. The two sides are filtered separately, so their lengths can differ.
    if (arc.ilabel != 0) ilabels.push_back(static_cast<I>(arc.ilabel));
    if (arc.olabel != 0) olabels.push_back(static_cast<I>(arc.olabel));
    s = arc.nextstate;
  }
  if (isymbols_out != nullptr) isymbols_out->swap(ilabels);
  if (osymbols_out != nullptr) osymbols_out->swap(olabels);
  if (tot_weight_out != nullptr) *tot_weight_out = total;
  return true;
}

}  // namespace fst

#endif  // ENGINE_FSTEXT_FSTEXT_UTILS_INL_H_
