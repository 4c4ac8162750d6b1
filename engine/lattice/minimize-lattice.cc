/*
 * Merges lattice states that have the same future, so that paths can share their tails. Minimize
 * puts the states in topological order, hashes them from last to first, uses the hashes to pick
 * candidates for a full comparison, then redirects arcs to the surviving states and lets Connect
 * drop the others. The steps share two vectors indexed by state number, so nothing may renumber
 * the states between them.
 */
#include "engine/lattice/minimize-lattice.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "util/kaldi-error.h"

namespace fst {

namespace {

typedef kaldi::CompactLatticeArc CArc;
typedef kaldi::CompactLatticeWeight CWeight;
typedef kaldi::LatticeWeight Weight;

// Order-sensitive hash that wraps modulo 2^64: {1, 2} gives 1 * 7853 + 2 = 7855. The result is
// never 0, because it multiplies the next state's hash and a 0 would wipe that out.
uint64_t StringHash(const std::vector<unsigned short>& str) {
  uint64_t h = 0;
  for (unsigned short id : str) h = h * 7853 + id;
  return h == 0 ? 53281 : h;
}

// Both costs equal, or totals within delta (single precision); strings
// identical.
bool ApproxEqualCompact(const CWeight& a, const CWeight& b, float delta) {
  if (a.String() != b.String()) return false;
  const Weight& x = a.Weight();
  const Weight& y = b.Weight();
  // Needed for two Zero weights: their costs are infinite, so the difference below would be NaN
  // and two non-final states would compare as different.
  if (x.Value1() == y.Value1() && x.Value2() == y.Value2()) return true;
  const float diff = (x.Value1() + x.Value2()) - (y.Value1() + y.Value2());
  return std::fabs(diff) <= delta;
}

}  // namespace

void CompactLatticeMinimizer::ComputeStateHashValues() {
  const int n = static_cast<int>(clat_->NumStates());
  state_hashes_.assign(n, 0);
  for (int s = n - 1; s >= 0; --s) {
    const CWeight f = clat_->Final(s);
    // Costs stay out of the hash, since states whose costs differ within the tolerance must still
    // land in one group.
    uint64_t h = f == CWeight::Zero() ? 33317 : 607 * StringHash(f.String());
    for (ArcIterator<MutableFst<CArc>> aiter(*clat_, s); !aiter.Done();
         aiter.Next()) {
      const CArc& arc = aiter.Value();
      const uint64_t label_factor =
          arc.ilabel == 0 ? 1447ULL * 51907ULL
                          : 1447ULL * static_cast<uint64_t>(arc.ilabel);
      uint64_t next_hash;
      if (arc.nextstate > s) {
        next_hash = state_hashes_[arc.nextstate];
      } else {
        KALDI_WARN << "Minimizing lattice with self-loops (lattices should not "
                      "have self-loops)";
        next_hash = 1;
      }
      // A sum does not depend on arc order, which matches the sorted comparison in Equivalent.
      h += label_factor * (1 + StringHash(arc.weight.String()) * next_hash);
    }
    state_hashes_[s] = static_cast<size_t>(h);
  }
}

// Needs settled state_map_ entries for the successors of s and t, because arcs count as equal when
// their targets have been merged.
bool CompactLatticeMinimizer::Equivalent(int s, int t) const {
  if (!ApproxEqualCompact(clat_->Final(s), clat_->Final(t), delta_)) {
    return false;
  }
  if (clat_->NumArcs(s) != clat_->NumArcs(t)) return false;
  auto list = [&](int state) {
    std::vector<CArc> arcs;
    for (ArcIterator<MutableFst<CArc>> aiter(*clat_, state); !aiter.Done();
         aiter.Next()) {
      CArc arc = aiter.Value();
      arc.nextstate =
          arc.nextstate == state ? -1 : state_map_[arc.nextstate];
      arcs.push_back(arc);
    }
    // Sorting must follow the mapping above, as the mapped target is part of the key.
    std::sort(arcs.begin(), arcs.end(), EquivalenceSorter());
    return arcs;
  };
  const std::vector<CArc> a = list(s), b = list(t);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].nextstate != b[i].nextstate || a[i].ilabel != b[i].ilabel ||
        !ApproxEqualCompact(a[i].weight, b[i].weight, kDelta)) {
      return false;
    }
  }
  return true;
}

void CompactLatticeMinimizer::ComputeStateMap() {
  const int n = static_cast<int>(clat_->NumStates());
  std::unordered_map<size_t, std::vector<int>> groups;
  for (int s = 0; s < n; ++s) groups[state_hashes_[s]].push_back(s);
  state_map_.resize(n);
  for (int s = 0; s < n; ++s) state_map_[s] = s;
  size_t largest = 0;
  for (const auto& kv : groups) largest = std::max(largest, kv.second.size());
  if (largest > 1000) {
    KALDI_WARN << "Largest equivalence group (using hash) is " << largest
               << ", minimization might be slow.";
  }
  // Going down settles all successors of s first. Only a t that still maps to itself is accepted,
  // so one lookup in state_map_ always reaches a surviving state.
  for (int s = n - 1; s >= 0; --s) {
    for (int t : groups[state_hashes_[s]]) {
      if (t > s && state_map_[t] == t && Equivalent(s, t)) {
        state_map_[s] = t;
        break;
      }
    }
  }
}

void CompactLatticeMinimizer::ModifyModel() {
  const int n = static_cast<int>(clat_->NumStates());
  int removed = 0;
  for (int s = 0; s < n; ++s) removed += state_map_[s] != s;
  KALDI_VLOG(3) << "Removing " << removed << " of " << n << " states.";
  // Also covers the empty lattice, which has no start state to look up below.
  if (removed == 0) return;
  clat_->SetStart(state_map_[clat_->Start()]);
  for (int s = 0; s < n; ++s) {
    if (state_map_[s] != s) continue;
    for (MutableArcIterator<MutableFst<CArc>> aiter(clat_, s); !aiter.Done();
         aiter.Next()) {
      CArc arc = aiter.Value();
      if (state_map_[arc.nextstate] != arc.nextstate) {
        arc.nextstate = state_map_[arc.nextstate];
        aiter.SetValue(arc);
      }
    }
  }
  // Merged states have lost their incoming arcs by now. Connect deletes them and renumbers the
  // rest, so state_map_ no longer fits the lattice afterwards.
  Connect(clat_);
}

bool CompactLatticeMinimizer::Minimize() {
  if (clat_->Properties(kTopSorted, true) == 0 && !TopSort(clat_)) {
    kaldi::KaldiWarnMessage("Minimize", __FILE__, __LINE__).stream()
        << "Topological sorting of state-level lattice failed (probably your "
           "lexicon has empty words or your LM has epsilon cycles; this  is a "
           "bad idea.)";
    return false;
  }
  ComputeStateHashValues();
  ComputeStateMap();
  ModifyModel();
  return true;
}

bool MinimizeCompactLattice(MutableFst<CArc>* clat, float delta) {
  CompactLatticeMinimizer minimizer(clat, delta);
  return minimizer.Minimize();
}

}  // namespace fst
