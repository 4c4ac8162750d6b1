/*
 * Moves strings and costs toward the start of a compact lattice without changing what a whole path
 * adds up to. String pushing first works out, from the last state back, how many leading ids all
 * continuations of a state share, then rewrites arcs and final weights in a forward pass. Weight
 * pushing computes the best cost from each state to the end and rescales arcs and final weights by
 * it. Both depend on arcs leading to higher-numbered states, hence the sorting step before either
 * begins.
 */
#include "engine/lattice/push-lattice.h"

#include <algorithm>
#include <limits>

#include "util/kaldi-error.h"

namespace fst {

namespace {

typedef kaldi::CompactLatticeArc CArc;
typedef kaldi::CompactLatticeWeight CWeight;
typedef kaldi::LatticeWeight Weight;

// Sorts the lattice unless it is known to be sorted; false after the
// warning when it is cyclic.
bool SortCheck(MutableFst<CArc>* clat, const char* func) {
  if (clat->Properties(kTopSorted, true) != 0) return true;
  if (!TopSort(clat)) {
    // Passing func puts the name of the calling operation in the warning instead of this helper's.
    kaldi::KaldiWarnMessage(func, __FILE__, __LINE__).stream()
        << "Topological sorting of state-level lattice failed (probably your "
           "lexicon has empty words or your LM has epsilon cycles; this  is a "
           "bad idea.)";
    return false;
  }
  return true;
}

}  // namespace

// Callers may ask only for as many ids as all continuations of the state share, which is why
// following first arcs is enough. Each recursion crosses one arc and raises offset by the length
// of its string.
void CompactLatticePusher::GetString(int s, int arc_index,
                                     std::vector<unsigned short>* out,
                                     size_t offset) {
  const size_t len = out->size() - offset;
  // Must come before the seek below: a state without arcs may be asked for zero ids.
  if (len == 0) return;
  if (arc_index == -1) {
    const CWeight f = clat_->Final(s);
    if (f != CWeight::Zero()) {
      std::copy(f.String().begin(), f.String().begin() + len,
                out->begin() + offset);
      return;
    }
    arc_index = 0;
  }
  ArcIterator<MutableFst<CArc>> aiter(*clat_, s);
  aiter.Seek(arc_index);
  const CArc& arc = aiter.Value();
  const auto& str = arc.weight.String();
  if (str.size() >= len) {
    std::copy(str.begin(), str.begin() + len, out->begin() + offset);
  } else {
    std::copy(str.begin(), str.end(), out->begin() + offset);
    const int next = arc.nextstate;
    GetString(next, -1, out, offset + str.size());
  }
}

void CompactLatticePusher::ComputeShifts() {
  const int n = static_cast<int>(clat_->NumStates());
  shift_vec_.assign(n, 0);
  const int start = clat_->Start();
  std::vector<unsigned short> ref, other;
  // The start and anything numbered below it keep shift 0, since no arc before the start could
  // take its ids. In an empty lattice the loop does not run.
  for (int s = n - 1; s > start; --s) {
    const CWeight f = clat_->Final(s);
    const bool is_final = f != CWeight::Zero();
    const size_t num_arcs = clat_->NumArcs(s);
    if (num_arcs == 0) {
      shift_vec_[s] = is_final ? static_cast<int32_t>(f.String().size()) : 0;
      continue;
    }
    int64_t shift = std::numeric_limits<int32_t>::max();
    if (is_final) shift = f.String().size();
    for (ArcIterator<MutableFst<CArc>> aiter(*clat_, s); !aiter.Done();
         aiter.Next()) {
      const CArc& arc = aiter.Value();
      // The shortest continuation limits the shift. An arc offers its own string plus what its
      // target will hand back.
      shift = std::min<int64_t>(
          shift, arc.weight.String().size() + shift_vec_[arc.nextstate]);
    }
    if (num_arcs + (is_final ? 1 : 0) > 1 && shift > 0) {
      ref.assign(shift, 0);
      GetString(s, is_final ? -1 : 0, &ref, 0);
      // The reference is the final string, or arc 0 when the state is not final, so arc 0 needs
      // comparing only in the first case. With {5, 5, 7} and {5, 5, 9} the shift starts at 3 and
      // drops to 2 at the first mismatch.
      for (size_t i = is_final ? 0 : 1; i < num_arcs && shift > 0; ++i) {
        other.assign(shift, 0);
        GetString(s, static_cast<int>(i), &other, 0);
        for (int64_t k = 0; k < shift; ++k) {
          if (ref[k] != other[k]) {
            shift = k;
            ref.resize(k);
            break;
          }
        }
      }
    }
    shift_vec_[s] = static_cast<int32_t>(shift);
  }
}

void CompactLatticePusher::ApplyShifts() {
  const int n = static_cast<int>(clat_->NumStates());
  std::vector<unsigned short> str, ahead;
  // Ascending order matters: GetString reads the strings of later states, which must still hold
  // their old values.
  for (int s = 0; s < n; ++s) {
    const size_t k = shift_vec_[s];
    for (MutableArcIterator<MutableFst<CArc>> aiter(clat_, s); !aiter.Done();
         aiter.Next()) {
      CArc arc = aiter.Value();
      str = arc.weight.String();
      ahead.assign(shift_vec_[arc.nextstate], 0);
      GetString(arc.nextstate, -1, &ahead, 0);
      str.insert(str.end(), ahead.begin(), ahead.end());
      // The ids from ahead are appended before the first k are erased, because k may exceed the
      // arc's own string. An empty string with k = 1 borrows the id it gives up from its target.
      str.erase(str.begin(), str.begin() + k);
      arc.weight.SetString(str);
      aiter.SetValue(arc);
    }
    CWeight f = clat_->Final(s);
    if (f != CWeight::Zero()) {
      str = f.String();
      str.erase(str.begin(), str.begin() + k);
      f.SetString(str);
      clat_->SetFinal(s, f);
    }
  }
}

bool CompactLatticePusher::Push() {
  if (!SortCheck(clat_, "Push")) return false;
  ComputeShifts();
  ApplyShifts();
  return true;
}

bool PushCompactLatticeStrings(MutableFst<CArc>* clat) {
  CompactLatticePusher pusher(clat);
  return pusher.Push();
}

bool PushCompactLatticeWeights(MutableFst<CArc>* clat) {
  if (!SortCheck(clat, "PushCompactLatticeWeights")) return false;
  const int n = static_cast<int>(clat->NumStates());
  // Returns before to_end[0] is written below, which would be out of range for an empty vector.
  if (n == 0) {
    KALDI_WARN << "Pushing weights of empty compact lattice";
    return true;
  }
  std::vector<Weight> to_end(n);
  for (int s = n - 1; s >= 0; --s) {
    Weight w = clat->Final(s).Weight();
    for (ArcIterator<MutableFst<CArc>> aiter(*clat, s); !aiter.Done();
         aiter.Next()) {
      const CArc& arc = aiter.Value();
      // Plus keeps the better of two weights and Times adds costs, so w ends up as the best
      // completion of s.
      w = Plus(w, Times(arc.weight.Weight(), to_end[arc.nextstate]));
    }
    if (w == Weight::Zero()) KALDI_WARN << "Lattice has non-coaccessible states.";
    to_end[s] = w;
  }
  // State 0 is taken as the start. Resetting its entry to One leaves the lattice's best total cost
  // on its outgoing arcs and final weight instead of dividing it away.
  to_end[0] = Weight::One();
  for (int s = 0; s < n; ++s) {
    const Weight t = to_end[s];
    if (t == Weight::Zero()) continue;
    for (MutableArcIterator<MutableFst<CArc>> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      CArc arc = aiter.Value();
      const Weight next = to_end[arc.nextstate];
      if (next == Weight::Zero()) continue;
      // The factors cancel along a path, as each next is the t of the following state. If t is 2
      // and next is 0, an arc of cost 5 becomes 5 + 0 - 2 = 3.
      arc.weight.SetWeight(Times(arc.weight.Weight(), Divide(next, t)));
      aiter.SetValue(arc);
    }
    CWeight f = clat->Final(s);
    if (f != CWeight::Zero()) {
      f.SetWeight(Divide(f.Weight(), t));
      clat->SetFinal(s, f);
    }
  }
  return true;
}

}  // namespace fst
