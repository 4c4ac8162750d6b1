/*
 * Works on decoding lattices: state times, forward-backward scores, pruning by beam or depth,
 * phone labels, composition with an on-demand FST, and word confidences. Most of the work is done
 * in sweeps over the states in number order, forward and then backward, which needs arcs that lead
 * to higher numbers; some functions sort for this, others raise an error or return false. Arcs are
 * cut by redirecting them to a new dead state and letting Connect clean up. Frames are counted by
 * nonzero input labels in a Lattice and by string lengths in a CompactLattice.
 */
#include "engine/lattice/lattice-functions.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include "util/kaldi-error.h"
#include "util/kaldi-math.h"
#include "util/stl-utils.h"

ZELVAR_LATTICE_ALGORITHMS()

namespace kaldi {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

template <class Fst>
bool IsTopSorted(const Fst& fst) {
  // The argument true makes OpenFst work out the property if it is not known yet, which can mean a
  // scan of the FST; with false a sorted lattice might pass for unsorted.
  return fst.Properties(fst::kTopSorted, true) != 0;
}

// Graph cost plus acoustic cost, each widened to double first.
double ConvertToCost(const LatticeWeight& w) {
  return static_cast<double>(w.Value1()) + static_cast<double>(w.Value2());
}
double ConvertToCost(const CompactLatticeWeight& w) {
  // The string of a compact weight has no part in its cost.
  return ConvertToCost(w.Weight());
}

// The same sum formed in float, then widened.
double SinglePrecisionCost(const LatticeWeight& w) {
  // Rounds where double would not: 16777216 + 1 stays 16777216 in float. Exchanging the two
  // variants can therefore change results slightly.
  return static_cast<double>(w.Value1() + w.Value2());
}
double SinglePrecisionCost(const CompactLatticeWeight& w) {
  return SinglePrecisionCost(w.Weight());
}

}  // namespace

// Gives each state the number of nonzero input labels on the first path found to it, with state 0
// taken as the start, and returns the largest such time.
int32_t LatticeStateTimes(const Lattice& lat, std::vector<int32_t>* times) {
  if (!IsTopSorted(lat)) {
    KALDI_ERR << "Input lattice must be topologically sorted.";
  }
  const int32_t num_states = lat.NumStates();
  times->assign(num_states, -1);
  if (num_states > 0) (*times)[0] = 0;
  for (int32_t s = 0; s < num_states; ++s) {
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc& arc = aiter.Value();
      // -1 marks a state not reached so far. Only the first arc into a state sets its time; later
      // arcs that would give another count are ignored.
      if ((*times)[arc.nextstate] == -1) {
        (*times)[arc.nextstate] = (*times)[s] + (arc.ilabel != 0 ? 1 : 0);
      }
    }
  }
  // On an empty vector max_element returns end(), which must not be dereferenced.
  if (times->empty()) return 0;
  return *std::max_element(times->begin(), times->end());
}

// Here an arc advances time by the length of its string: three ids on an arc from state 0 put the
// next state at 3, and a final string of one id makes the utterance 4 frames long.
int32_t CompactLatticeStateTimes(const CompactLattice& clat,
                                 std::vector<int32_t>* times) {
  if (!IsTopSorted(clat)) {
    KALDI_ERR << "Input lattice must be topologically sorted.";
  }
  const int32_t num_states = clat.NumStates();
  times->assign(num_states, -1);
  if (num_states > 0) (*times)[0] = 0;
  // Stays -1 until a final state is met.
  int32_t utt_len = -1;
  for (int32_t s = 0; s < num_states; ++s) {
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      if ((*times)[arc.nextstate] == -1) {
        (*times)[arc.nextstate] =
            (*times)[s] + static_cast<int32_t>(arc.weight.String().size());
      }
    }
    const CompactLatticeWeight& final_weight = clat.Final(s);
    if (final_weight != CompactLatticeWeight::Zero()) {
      // The final string can add frames after the last state, so the length cannot be read from
      // the times alone.
      const int32_t this_len =
          (*times)[s] + static_cast<int32_t>(final_weight.String().size());
      if (utt_len == -1) {
        utt_len = this_len;
      } else if (this_len != utt_len) {
        // Paths disagree on the frame count; the longest wins. Lengths 5, 7 and 5 give 7, with a
        // warning at the second and at the third.
        KALDI_WARN << "Utterance does not seem to have a consistent length.";
        utt_len = std::max(utt_len, this_len);
      }
    }
  }
  // No final state means no complete path, which is reported as zero frames rather than as an
  // error.
  if (utt_len == -1) {
    KALDI_WARN << "Utterance does not have a final-state.";
    return 0;
  }
  return utt_len;
}

namespace {

// The preconditions of the alphas and betas, with their warnings.
bool CheckSortedFromZero(const CompactLattice& clat, const char* func) {
  if (!IsTopSorted(clat)) {
    // Issued under the caller's name, passed in as func, so the log shows which computation
    // refused the lattice.
    KaldiWarnMessage(func, __FILE__, __LINE__).stream()
        << "Input lattice must be topologically sorted.";
    return false;
  }
  // Also turns away a lattice without states, whose start is kNoStateId, so the callers can index
  // state 0 afterwards.
  if (clat.Start() != 0) {
    KaldiWarnMessage(func, __FILE__, __LINE__).stream()
        << "Input lattice must start from state 0.";
    return false;
  }
  return true;
}

}  // namespace

// alpha[s] is the log of the summed path values from state 0 to s, final weights not included. Two
// arcs of cost 1 from state 0 to state 1 give alpha[1] = log 2 - 1, about -0.31. On false, alpha
// is left as it was.
bool ComputeCompactLatticeAlphas(const CompactLattice& clat,
                                 std::vector<double>* alpha) {
  if (!CheckSortedFromZero(clat, __func__)) return false;
  const int32_t num_states = clat.NumStates();
  // -infinity is log 0: it changes nothing in LogAdd, and a state that cannot be reached keeps it.
  alpha->assign(num_states, -kInfinity);
  (*alpha)[0] = 0.0;
  for (int32_t s = 0; s < num_states; ++s) {
    const double this_alpha = (*alpha)[s];
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      (*alpha)[arc.nextstate] =
          LogAdd((*alpha)[arc.nextstate],
                 this_alpha - SinglePrecisionCost(arc.weight));
    }
  }
  return true;
}

// The same sum from each state to the end. Final weights are included here, so beta[0] is the log
// total of the whole lattice. On false, beta is left as it was.
bool ComputeCompactLatticeBetas(const CompactLattice& clat,
                                std::vector<double>* beta) {
  if (!CheckSortedFromZero(clat, __func__)) return false;
  const int32_t num_states = clat.NumStates();
  beta->assign(num_states, -kInfinity);
  // Downwards, so the beta of an arc's target is complete before it is read.
  for (int32_t s = num_states - 1; s >= 0; --s) {
    // A state that is not final has infinite cost and so starts at -infinity.
    double this_beta = -SinglePrecisionCost(clat.Final(s));
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      this_beta = LogAdd(
          this_beta, (*beta)[arc.nextstate] - SinglePrecisionCost(arc.weight));
    }
    (*beta)[s] = this_beta;
  }
  return true;
}

// Removes the arcs and final weights whose best complete path costs more than the best path plus
// beam; a cost equal to the cutoff is kept. States may be renumbered. Returns false for a cyclic
// or empty lattice and when nothing is left.
template <class LatType>
bool PruneLattice(float beam, LatType* lat) {
  typedef typename LatType::Arc Arc;
  typedef typename Arc::Weight Weight;
  if (!IsTopSorted(*lat) && !fst::TopSort(lat)) {
    KALDI_WARN << "Cycles detected in lattice";
    return false;
  }
  // Read after the sort, which may have renumbered the states.
  const int32_t start = lat->Start();
  const int32_t num_states = lat->NumStates();
  if (num_states == 0) return false;
  // Forward costs, later overwritten state by state by backward costs.
  std::vector<double> cost(num_states, kInfinity);
  cost[start] = 0.0;
  double best_final_cost = kInfinity;
  // Cheapest cost to each state; in sorted order cost[s] is settled before its arcs are followed.
  for (int32_t s = 0; s < num_states; ++s) {
    const double this_forward = cost[s];
    for (fst::ArcIterator<LatType> aiter(*lat, s); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      const double next = this_forward + ConvertToCost(arc.weight);
      if (cost[arc.nextstate] > next) cost[arc.nextstate] = next;
    }
    // A state that is not final adds infinity and so leaves the minimum alone.
    best_final_cost =
        std::min(best_final_cost, this_forward + ConvertToCost(lat->Final(s)));
  }
  // Arcs that leave the beam are sent to this dead state; Connect then
  // removes it with everything that no longer lies on a complete path.
  const int32_t dead_state = lat->AddState();
  // num_states was read before the dead state was added, so the sweep below does not visit that
  // state and cost has no entry for it.
  const double cutoff = best_final_cost + static_cast<double>(beam);
  // Going down, cost[s] is still the forward cost while the targets, which have higher numbers,
  // already hold backward costs. One vector is thus enough, but only in this order.
  for (int32_t s = num_states - 1; s >= 0; --s) {
    const double this_forward = cost[s];
    double this_backward = ConvertToCost(lat->Final(s));
    // The first test passes over states that are not final, whose cost is infinite.
    if (this_backward <= std::numeric_limits<double>::max() &&
        this_forward + this_backward > cutoff) {
      lat->SetFinal(s, Weight::Zero());
    }
    for (fst::MutableArcIterator<LatType> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      // Must be computed before the redirect below, because cost cannot be indexed with the dead
      // state.
      const double arc_backward =
          ConvertToCost(arc.weight) + cost[arc.nextstate];
      this_backward = std::min(this_backward, arc_backward);
      // With forward cost 2, arc cost 1, backward cost 4, a best path of 5 and beam 1, the sum 2 +
      // 1 + 4 = 7 exceeds the cutoff 6 and the arc is cut.
      if (this_forward + arc_backward > cutoff) {
        arc.nextstate = dead_state;
        aiter.SetValue(arc);
      }
    }
    // From here on arcs into s, which start at lower-numbered states, find its backward cost.
    cost[s] = this_backward;
  }
  fst::Connect(lat);
  return lat->NumStates() > 0;
}

// The template body lives in this file, so other files can link only against the types
// instantiated here.
template bool PruneLattice<Lattice>(float beam, Lattice* lat);
template bool PruneLattice<CompactLattice>(float beam, CompactLattice* lat);

// Fills arc_post with one list of (transition id, posterior) per frame and returns the log total
// of the lattice. If acoustic_like_sum is given, it receives the posterior-weighted sum of negated
// acoustic costs. An unsorted lattice raises an error.
float LatticeForwardBackward(const Lattice& lat, Posterior* arc_post,
                             double* acoustic_like_sum) {
  if (acoustic_like_sum != nullptr) *acoustic_like_sum = 0.0;
  if (!IsTopSorted(lat)) {
    KALDI_ERR << "Input lattice must be topologically sorted.";
  }
  std::vector<int32_t> state_times;
  const int32_t max_time = LatticeStateTimes(lat, &state_times);
  const int32_t num_states = lat.NumStates();
  arc_post->clear();
  arc_post->resize(max_time);
  // A lattice without states has no path: probability zero.
  if (num_states == 0) return -std::numeric_limits<float>::infinity();
  // alpha[s] is replaced by beta[s] once s has been handled backwards.
  std::vector<double> alpha_beta(num_states, -kInfinity);
  alpha_beta[0] = 0.0;
  double tot_forward = -kInfinity;
  for (int32_t s = 0; s < num_states; ++s) {
    const double this_alpha = alpha_beta[s];
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc& arc = aiter.Value();
      alpha_beta[arc.nextstate] = LogAdd(
          alpha_beta[arc.nextstate], this_alpha - ConvertToCost(arc.weight));
    }
    const LatticeWeight& final_weight = lat.Final(s);
    // Each final state closes paths, so its forward score joins the total that the posteriors are
    // divided by.
    if (final_weight != LatticeWeight::Zero()) {
      tot_forward =
          LogAdd(tot_forward, this_alpha - SinglePrecisionCost(final_weight));
    }
  }
  // Targets have higher numbers and already hold beta, while alpha_beta[s] is still alpha;
  // this_alpha saves it before it is replaced.
  for (int32_t s = num_states - 1; s >= 0; --s) {
    const LatticeWeight& final_weight = lat.Final(s);
    const double this_alpha = alpha_beta[s];
    double this_beta = -SinglePrecisionCost(final_weight);
    // A state that no path reaches, or one whose paths disagree on the
    // frame count, has no frame of the posterior vector to add to.
    const int32_t t = state_times[s];
    const bool frame_ok = t >= 0 && t < max_time;
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc& arc = aiter.Value();
      const double arc_beta =
          alpha_beta[arc.nextstate] - ConvertToCost(arc.weight);
      this_beta = LogAdd(this_beta, arc_beta);
      // The exponential is skipped for input epsilons unless the acoustic sum needs them: they
      // fill no frame but may carry acoustic cost.
      if (arc.ilabel != 0 || acoustic_like_sum != nullptr) {
        // Share of the lattice total that passes through this arc. Two parallel arcs of equal
        // cost, with no other path, get 0.5 each.
        const double posterior = std::exp(this_alpha + arc_beta - tot_forward);
        if (arc.ilabel != 0 && frame_ok) {
          (*arc_post)[t].emplace_back(arc.ilabel,
                                      static_cast<float>(posterior));
        }
        // Costs are negated log-likelihoods, hence the subtraction: posterior 0.5 and acoustic
        // cost 4 contribute -2.
        if (acoustic_like_sum != nullptr) {
          *acoustic_like_sum -= posterior * arc.weight.Value2();
        }
      }
    }
    // Final weights can carry acoustic cost too; it is weighted by the posterior of ending in this
    // state.
    if (acoustic_like_sum != nullptr && final_weight != LatticeWeight::Zero()) {
      const double final_posterior =
          std::exp(this_alpha - ConvertToCost(final_weight) - tot_forward);
      *acoustic_like_sum -= final_posterior * final_weight.Value2();
    }
    alpha_beta[s] = this_beta;
  }
  const double tot_backward = alpha_beta[0];
  const float forward_f = static_cast<float>(tot_forward);
  const float backward_f = static_cast<float>(tot_backward);
  const float diff = forward_f - backward_f;
  // The first test lets two equal infinite totals through, whose difference would be NaN. Because
  // the condition is negated, a NaN or infinite difference otherwise leads to the warning.
  if (!(forward_f == backward_f ||
        (std::isfinite(diff) &&
         std::fabs(diff) <=
             1e-8 * (std::fabs(forward_f) + std::fabs(backward_f))))) {
    KALDI_WARN << "Total forward probability over lattice = " << tot_forward
               << ", while total backward probability = " << tot_backward;
  }
  // Merge the entries of one transition id per frame; drop zero sums.
  for (auto& frame : *arc_post) {
    // Puts the entries of one transition id side by side, which the merge below relies on.
    std::sort(
        frame.begin(), frame.end(),
        [](const std::pair<int32_t, float>& a,
           const std::pair<int32_t, float>& b) { return a.first < b.first; });
    std::vector<std::pair<int32_t, float>> merged;
    // i jumps from run to run: (4, 0.5), (2, 0.25), (4, 0.25) is sorted and merged into (2, 0.25),
    // (4, 0.75).
    for (size_t i = 0; i < frame.size();) {
      float sum = 0.0f;
      size_t j = i;
      for (; j < frame.size() && frame[j].first == frame[i].first; ++j) {
        sum += frame[j].second;
      }
      if (sum != 0.0f) merged.emplace_back(frame[i].first, sum);
      i = j;
    }
    frame.swap(merged);
  }
  return static_cast<float>(tot_backward);
}

// Collects, per frame, the phones on the arcs that leave a state at that time, without those in
// sil_phones. That list must be sorted, since it is searched with binary_search.
void LatticeActivePhones(const Lattice& lat, const TransitionModel& trans,
                         const std::vector<int32_t>& sil_phones,
                         std::vector<std::set<int32_t>>* active_phones) {
  std::vector<int32_t> state_times;
  const int32_t max_time = LatticeStateTimes(lat, &state_times);
  active_phones->clear();
  active_phones->resize(max_time);
  for (int32_t s = 0; s < lat.NumStates(); ++s) {
    const int32_t t = state_times[s];
    // See LatticeForwardBackward: such a state has no frame.
    if (t < 0 || t >= max_time) continue;
    for (fst::ArcIterator<Lattice> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const LatticeArc& arc = aiter.Value();
      // Label 0 is an epsilon and not a transition id, so there is no phone to look up.
      if (arc.ilabel == 0) continue;
      const int32_t phone = trans.TransitionIdToPhone(arc.ilabel);
      if (!std::binary_search(sil_phones.begin(), sil_phones.end(), phone)) {
        (*active_phones)[t].insert(phone);
      }
    }
  }
}

// Overwrites the output label of each arc with a phone or 0. The word labels are lost, so a caller
// that still needs them must keep a copy.
void ConvertLatticeToPhones(const TransitionModel& trans, Lattice* lat) {
  for (int32_t s = 0; s < lat->NumStates(); ++s) {
    for (fst::MutableArcIterator<Lattice> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      LatticeArc arc = aiter.Value();
      arc.olabel = 0;
      // Only a transition out of HMM state 0 that is not a self-loop is labelled. A phone that
      // stays in that state for many frames thus gets one label and not one per frame.
      if (arc.ilabel != 0 && trans.TransitionIdToHmmState(arc.ilabel) == 0 &&
          !trans.IsSelfLoop(arc.ilabel)) {
        arc.olabel = trans.TransitionIdToPhone(arc.ilabel);
      }
      // The iterator gives read-only access to the arc, so the changed copy has to be written
      // back.
      aiter.SetValue(arc);
    }
  }
}

// Sorting renumbers states, so state ids or per-state vectors obtained before the call may no
// longer fit. A cycle raises an error.
void TopSortCompactLatticeIfNeeded(CompactLattice* clat) {
  if (!IsTopSorted(*clat) && !fst::TopSort(clat)) {
    KALDI_ERR << "Topological sorting failed";
  }
}

// The same for a Lattice, with the same effect on state numbers.
void TopSortLatticeIfNeeded(Lattice* lat) {
  if (!IsTopSorted(*lat) && !fst::TopSort(lat)) {
    KALDI_ERR << "Topological sorting failed";
  }
}

namespace {

// Viterbi forward and backward scores from state 0; returns the best-path
// score, the mean of the two totals, warning when they disagree.
double ComputeLatticeAlphasAndBetas(const CompactLattice& clat,
                                    std::vector<double>* alpha,
                                    std::vector<double>* beta) {
  // Expects a sorted lattice with at least one state and does not check for it;
  // CompactLatticeLimitDepth makes sure of both before the call.
  const int32_t num_states = clat.NumStates();
  alpha->assign(num_states, -kInfinity);
  beta->assign(num_states, -kInfinity);
  (*alpha)[0] = 0.0;
  double tot_forward = -kInfinity;
  for (int32_t s = 0; s < num_states; ++s) {
    const double this_alpha = (*alpha)[s];
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      (*alpha)[arc.nextstate] = std::max(
          (*alpha)[arc.nextstate], this_alpha - ConvertToCost(arc.weight));
    }
    const CompactLatticeWeight& final_weight = clat.Final(s);
    if (final_weight != CompactLatticeWeight::Zero()) {
      tot_forward =
          std::max(tot_forward, this_alpha - ConvertToCost(final_weight));
    }
  }
  for (int32_t s = num_states - 1; s >= 0; --s) {
    double this_beta = -ConvertToCost(clat.Final(s));
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      this_beta = std::max(this_beta,
                           (*beta)[arc.nextstate] - ConvertToCost(arc.weight));
    }
    (*beta)[s] = this_beta;
  }
  const double tot_backward = (*beta)[clat.Start()];
  const float forward_f = static_cast<float>(tot_forward);
  const float backward_f = static_cast<float>(tot_backward);
  const float diff = forward_f - backward_f;
  if (!(forward_f == backward_f ||
        (std::isfinite(diff) &&
         std::fabs(diff) <=
             1e-8 * (std::fabs(forward_f) + std::fabs(backward_f))))) {
    KALDI_WARN << "Total forward probability over lattice = " << tot_forward
               << ", while total backward probability = " << tot_backward;
  }
  return 0.5 * (tot_backward + tot_forward);
}

}  // namespace

// Limits how many arcs may cross a frame. Each arc is listed under the frames it spans with the
// score of the best path through it, and frames over the limit lose their lowest-ranked arcs. The
// strings of final weights are not counted.
void CompactLatticeLimitDepth(int32_t max_arcs_per_frame,
                              CompactLattice* clat) {
  if (clat->Start() == fst::kNoStateId) {
    KALDI_WARN << "Limiting depth of empty lattice.";
    return;
  }
  if (!IsTopSorted(*clat) && !fst::TopSort(clat)) {
    KALDI_ERR << "Topological sorting of lattice failed.";
  }
  std::vector<int32_t> times;
  const int32_t num_frames = CompactLatticeStateTimes(*clat, &times);
  std::vector<double> alpha, beta;
  const double best_prob = ComputeLatticeAlphasAndBetas(*clat, &alpha, &beta);

  // Indexed by frame. An arc that spans several frames has a record in each of them, so one
  // crowded frame is enough to remove it.
  std::vector<std::vector<LatticeArcRecord>> arc_records(num_frames);
  const int32_t num_states = clat->NumStates();
  for (int32_t s = 0; s < num_states; ++s) {
    size_t position = 0;
    for (fst::ArcIterator<CompactLattice> aiter(*clat, s); !aiter.Done();
         aiter.Next(), ++position) {
      const CompactLatticeArc& arc = aiter.Value();
      LatticeArcRecord record;
      // Score of the best path through this arc relative to the best path overall: about 0 for
      // arcs on that path and lower for the others.
      record.logprob =
          static_cast<float>(alpha[s] + beta[arc.nextstate] -
                             ConvertToCost(arc.weight) - best_prob);
      record.state = s;
      // Position among the arcs of s, used by Seek below. It stays valid because arcs are
      // redirected and not deleted until Connect runs.
      record.arc = position;
      const int32_t start = times[s];
      const int32_t end =
          start + static_cast<int32_t>(arc.weight.String().size());
      // An arc that starts at 2 with three ids covers frames 2, 3 and 4. One with an empty string
      // covers none, so it is not a candidate for removal.
      for (int32_t t = std::max(start, 0); t < end && t < num_frames; ++t) {
        arc_records[t].push_back(record);
      }
    }
  }
  const int32_t dead_state = clat->AddState();
  // A negative maximum becomes a huge limit: nothing is removed.
  const uint64_t limit =
      static_cast<uint64_t>(static_cast<int64_t>(max_arcs_per_frame));
  for (auto& records : arc_records) {
    if (records.size() <= limit) continue;
    // Five records with a limit of 3 leave two to remove.
    const size_t num_to_remove = records.size() - limit;
    // A full sort is not needed: this only brings the num_to_remove lowest records to the front,
    // in no particular order.
    std::nth_element(records.begin(), records.begin() + num_to_remove,
                     records.end());
    for (size_t i = 0; i < num_to_remove; ++i) {
      fst::MutableArcIterator<CompactLattice> aiter(clat, records[i].state);
      aiter.Seek(records[i].arc);
      CompactLatticeArc arc = aiter.Value();
      // The arc may already have been cut on behalf of an earlier frame.
      if (arc.nextstate != dead_state) {
        arc.nextstate = dead_state;
        aiter.SetValue(arc);
      }
    }
  }
  // Also drops arcs that were not cut themselves but lost their last complete path, so a frame can
  // end up with fewer arcs than the limit.
  fst::Connect(clat);
  TopSortCompactLatticeIfNeeded(clat);
}

// Average number of arcs per frame: the summed string lengths divided by the number of frames.
// Strings of 25 ids in total over 10 frames give 2.5. An unsorted lattice raises an error.
float CompactLatticeDepth(const CompactLattice& clat, int32_t* num_frames) {
  if (!IsTopSorted(clat)) {
    KALDI_ERR << "Lattice input to CompactLatticeDepth was not topologically "
                 "sorted.";
  }
  if (clat.Start() == fst::kNoStateId) {
    // A lattice without a start state has no frames to divide by; it reports 0 frames and depth 1.
    if (num_frames != nullptr) *num_frames = 0;
    return 1.0f;
  }
  std::vector<int32_t> times;
  const int32_t frames = CompactLatticeStateTimes(clat, &times);
  if (num_frames != nullptr) *num_frames = frames;
  size_t num_arc_frames = 0;
  for (int32_t s = 0; s < clat.NumStates(); ++s) {
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      num_arc_frames += aiter.Value().weight.String().size();
    }
    // Ids in a final weight cover frames as well; a state that is not final has an empty string
    // and adds 0.
    num_arc_frames += clat.Final(s).String().size();
  }
  return static_cast<float>(num_arc_frames) / static_cast<float>(frames);
}

// Like CompactLatticeDepth, but counted for each frame: how many arc and final strings cover it.
// The output is empty for a lattice without a start state or without frames.
void CompactLatticeDepthPerFrame(const CompactLattice& clat,
                                 std::vector<int32_t>* depth_per_frame) {
  if (!IsTopSorted(clat)) {
    KALDI_ERR << "Lattice input to CompactLatticeDepthPerFrame was not "
                 "topologically sorted.";
  }
  depth_per_frame->clear();
  if (clat.Start() == fst::kNoStateId) return;
  std::vector<int32_t> times;
  const int32_t num_frames = CompactLatticeStateTimes(clat, &times);
  if (num_frames <= 0) return;
  depth_per_frame->assign(num_frames, 0);
  // Adds one to frames start .. start + length - 1, clipped to the utterance: with 4 frames, start
  // 2 and length 3 count only frames 2 and 3.
  const auto count = [&](int32_t start, size_t length) {
    const int32_t end = start + static_cast<int32_t>(length);
    for (int32_t t = std::max(start, 0); t < end && t < num_frames; ++t) {
      ++(*depth_per_frame)[t];
    }
  };
  for (int32_t s = 0; s < clat.NumStates(); ++s) {
    for (fst::ArcIterator<CompactLattice> aiter(clat, s); !aiter.Done();
         aiter.Next()) {
      count(times[s], aiter.Value().weight.String().size());
    }
    count(times[s], clat.Final(s).String().size());
  }
}

namespace {

// In a Lattice the words are output labels; the input side holds transition ids.
bool IsWordArc(const LatticeArc& arc) { return arc.olabel != 0; }
// In the compact form the transition ids sit in the weight string, and the arc label is the word.
bool IsWordArc(const CompactLatticeArc& arc) { return arc.ilabel != 0; }

// Finds the largest number of words on a complete path by carrying the best count so far from
// state to state.
template <class LatType>
int32_t LongestSentenceLengthTpl(const LatType& lat) {
  typedef typename LatType::Arc Arc;
  typedef typename Arc::Weight Weight;
  if (!IsTopSorted(lat)) {
    // The input is const, so a copy is sorted. The recursive call then finds a sorted lattice and
    // goes no deeper.
    LatType sorted = lat;
    if (!fst::TopSort(&sorted)) {
      // Gives the name by hand, so the error names the public function rather than this helper.
      KaldiErrorMessage("LongestSentenceLength", __FILE__, __LINE__).stream()
          << "Was not able to topologically sort lattice (cycles found?)";
    }
    return LongestSentenceLengthTpl(sorted);
  }
  const int32_t num_states = lat.NumStates();
  std::vector<int32_t> max_words(num_states, 0);
  int32_t best = 0;
  for (int32_t s = 0; s < num_states; ++s) {
    const int32_t this_words = max_words[s];
    for (fst::ArcIterator<LatType> aiter(lat, s); !aiter.Done(); aiter.Next()) {
      const Arc& arc = aiter.Value();
      const int32_t words = this_words + (IsWordArc(arc) ? 1 : 0);
      // If arcs arrive with 3 and 5 words, the state keeps 5. Sorted order ensures that the arcs
      // into a state were seen before its count is passed on.
      max_words[arc.nextstate] = std::max(max_words[arc.nextstate], words);
    }
    // Only counts at final states matter; a long branch that ends elsewhere is ignored.
    if (lat.Final(s) != Weight::Zero()) best = std::max(best, this_words);
  }
  return best;
}

}  // namespace

int32_t LongestSentenceLength(const Lattice& lat) {
  return LongestSentenceLengthTpl(lat);
}

int32_t LongestSentenceLength(const CompactLattice& clat) {
  return LongestSentenceLengthTpl(clat);
}

// Breadth-first composition: an output state stands for a pair of lattice state and det_fst state,
// and the costs of det_fst are added to the graph cost. composed_clat must not be the same object
// as clat, because it is emptied before clat is read.
void ComposeCompactLatticeDeterministic(
    const CompactLattice& clat,
    fst::DeterministicOnDemandFst<fst::StdArc>* det_fst,
    CompactLattice* composed_clat) {
  typedef std::pair<int32_t, int32_t> StatePair;
  composed_clat->DeleteStates();
  if (clat.Start() == fst::kNoStateId) return;
  // Output state of each pair met so far. A pair is entered here when it is queued, so it is
  // expanded once and the at() lookup below finds it.
  std::unordered_map<StatePair, int32_t, PairHasher<int32_t>> state_map;
  std::deque<StatePair> queue;
  const int32_t start = composed_clat->AddState();
  const StatePair start_pair(clat.Start(), det_fst->Start());
  composed_clat->SetStart(start);
  state_map[start_pair] = start;
  queue.push_back(start_pair);
  while (!queue.empty()) {
    const StatePair pair = queue.front();
    queue.pop_front();
    const int32_t s1 = pair.first;
    const int32_t s2 = pair.second;
    const int32_t state = state_map.at(pair);
    // The on-demand FST not final (+infinity graph cost) leaves the state
    // not final: such a weight is not a member of the semiring.
    const CompactLatticeWeight& lat_final = clat.Final(s1);
    // Infinite if either side is not final. The acoustic cost and the string come from the lattice
    // alone.
    const float graph_final =
        lat_final.Weight().Value1() + det_fst->Final(s2).Value();
    const CompactLatticeWeight final_weight(
        LatticeWeight(graph_final, lat_final.Weight().Value2()),
        lat_final.String());
    if (graph_final != std::numeric_limits<float>::infinity() &&
        final_weight != CompactLatticeWeight::Zero()) {
      composed_clat->SetFinal(state, final_weight);
    }
    for (fst::ArcIterator<CompactLattice> aiter(clat, s1); !aiter.Done();
         aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      int32_t next_s2 = s2;
      float lm_cost = 0.0f;
      // An arc without a word leaves det_fst in its present state and adds no cost.
      if (arc.olabel != 0) {
        fst::StdArc det_arc;
        // det_fst has no arc for this word, so the paths that would take it from this pair are
        // dropped.
        if (!det_fst->LookupArc(s2, arc.olabel, &det_arc)) continue;
        next_s2 = det_arc.nextstate;
        lm_cost = det_arc.weight.Value();
      }
      const StatePair next_pair(arc.nextstate, next_s2);
      const auto found = state_map.find(next_pair);
      int32_t next_state;
      if (found == state_map.end()) {
        next_state = composed_clat->AddState();
        state_map[next_pair] = next_state;
        queue.push_back(next_pair);
      } else {
        next_state = found->second;
      }
      if (arc.olabel == 0) {
        composed_clat->AddArc(state,
                              CompactLatticeArc(0, 0, arc.weight, next_state));
      } else {
        // Only the graph cost changes: 2 with an added cost of 1.5 becomes 3.5, while acoustic
        // cost and string are carried over.
        const CompactLatticeWeight weight(
            LatticeWeight(arc.weight.Weight().Value1() + lm_cost,
                          arc.weight.Weight().Value2()),
            arc.weight.String());
        composed_clat->AddArc(state, CompactLatticeArc(arc.ilabel, arc.olabel,
                                                       weight, next_state));
      }
    }
  }
  // Failed lookups can leave states with no way to a final state; they are removed here, possibly
  // leaving an empty result.
  fst::Connect(composed_clat);
}

}  // namespace kaldi

namespace fst {

// Leaves the FST with one final state of weight One and returns its number. A sole final state
// that already has weight One and no arcs is reused, and then nothing changes.
template <class Arc>
typename Arc::StateId CreateSuperFinal(MutableFst<Arc>* fst) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  std::vector<StateId> finals;
  for (StateIterator<MutableFst<Arc>> siter(*fst); !siter.Done();
       siter.Next()) {
    if (fst->Final(siter.Value()) != Weight::Zero()) {
      finals.push_back(siter.Value());
    }
  }
  if (finals.size() == 1 && fst->Final(finals[0]) == Weight::One() &&
      fst->NumArcs(finals[0]) == 0) {
    return finals[0];
  }
  // The new state gets the highest number, so the arcs added below keep a sorted FST sorted. It is
  // added even when no state was final.
  const StateId super_final = fst->AddState();
  fst->SetFinal(super_final, Weight::One());
  for (StateId s : finals) {
    // Taken before the final weight is cleared; it moves to an epsilon arc, so the weight of each
    // complete path stays the same.
    const Weight w = fst->Final(s);
    fst->SetFinal(s, Weight::Zero());
    fst->AddArc(s, Arc(0, 0, w, super_final));
  }
  return super_final;
}

template kaldi::CompactLatticeArc::StateId CreateSuperFinal(
    MutableFst<kaldi::CompactLatticeArc>* fst);

}  // namespace fst

namespace kaldi {

namespace {

// Arc scores add the two costs in single precision, then scale in double.
double ConfidenceArcScore(double scale, const CompactLatticeArc& arc) {
  // The cost is not negated here, so the sign of scale matters: a cost of 2 scores -2 with scale
  // -1, but 2 with scale 1.
  const float cost = arc.weight.Weight().Value1() + arc.weight.Weight().Value2();
  return scale * static_cast<double>(cost);
}

}  // namespace

// Builds an FST with the states and arcs of clat whose arc weights are posterior probabilities
// instead of costs. clat itself may gain a super-final state. The sweeps need a sorted lattice
// that starts at state 0 and whose final state is numbered n - 1.
void ComputeConfidenceFst(double scale, CompactLattice* clat,
                          fst::VectorFst<fst::StdArc>* conf_fst) {
  typedef fst::ArcIterator<CompactLattice> Iter;
  fst::CreateSuperFinal(clat);
  conf_fst->DeleteStates();
  const int32_t n = static_cast<int32_t>(clat->NumStates());
  const double kNegInf = -std::numeric_limits<double>::infinity();
  std::vector<double> alpha(n, kNegInf), beta(n, kNegInf);
  alpha[0] = 0;
  // CreateSuperFinal has left a final weight of One, whose log value is 0, so the sweeps need no
  // terms for final weights.
  beta[n - 1] = 0;
  for (int32_t j = 0; j < n; ++j) {
    for (Iter aiter(*clat, j); !aiter.Done(); aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      alpha[arc.nextstate] = LogAdd(
          alpha[arc.nextstate], alpha[j] + ConfidenceArcScore(scale, arc));
    }
  }
  for (int32_t s = n - 1; s >= 0; --s) {
    for (Iter aiter(*clat, s); !aiter.Done(); aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      beta[s] = LogAdd(beta[s],
                       ConfidenceArcScore(scale, arc) + beta[arc.nextstate]);
    }
  }
  // Complete paths end in state n - 1, so its alpha is the log total of the lattice.
  const double total = alpha[n - 1];
  for (int32_t s = 0; s < n; ++s) conf_fst->AddState();
  conf_fst->SetStart(0);
  // The final weight holds the scaled log total and not a probability, unlike the arc weights.
  conf_fst->SetFinal(n - 1, static_cast<float>(total));
  for (int32_t j = 0; j < n; ++j) {
    for (Iter aiter(*clat, j); !aiter.Done(); aiter.Next()) {
      const CompactLatticeArc& arc = aiter.Value();
      // Log sum of the paths through this arc minus the log total; the exponential turns it into a
      // share, which is 1 for an arc that lies on each complete path, up to rounding.
      const double p = std::exp(alpha[j] + beta[arc.nextstate] +
                                ConfidenceArcScore(scale, arc) - total);
      // States and arcs are added in the order of clat, so numbers and positions agree between the
      // two.
      conf_fst->AddArc(j, fst::StdArc(arc.ilabel, arc.olabel,
                                      static_cast<float>(p), arc.nextstate));
    }
  }
}

// Follows words from the start state and collects the weight of each matched arc, then those of
// epsilon arcs after the last word. If a word has no arc the result is false, and confidences
// keeps the values found up to there.
bool GetLinearConfidenceByInput(const fst::VectorFst<fst::StdArc>& conf_fst,
                                const std::vector<int32_t>& words,
                                std::vector<float>* confidences) {
  typedef fst::ArcIterator<fst::VectorFst<fst::StdArc>> Iter;
  confidences->clear();
  int32_t s = conf_fst.Start();
  for (int32_t word : words) {
    bool matched = false;
    for (Iter aiter(conf_fst, s); !aiter.Done(); aiter.Next()) {
      const fst::StdArc& arc = aiter.Value();
      if (arc.ilabel == word) {
        confidences->push_back(arc.weight.Value());
        s = arc.nextstate;
        matched = true;
        // The first arc with the label is taken for good: if a later word fails, a second arc with
        // the same label is not tried.
        break;
      }
    }
    if (!matched) return false;
  }
  // Looks at the epsilon arcs out of the last state, such as the one CreateSuperFinal adds, and
  // stops at the first that leads to a final state. confidences can thus hold more entries than
  // words.
  for (Iter aiter(conf_fst, s); !aiter.Done(); aiter.Next()) {
    const fst::StdArc& arc = aiter.Value();
    if (arc.ilabel != 0) continue;
    confidences->push_back(arc.weight.Value());
    if (conf_fst.Final(arc.nextstate) != fst::TropicalWeight::Zero()) {
      return true;
    }
  }
  // No epsilon arc led to a final state; the words themselves all matched, so this still counts as
  // success.
  return true;
}

}  // namespace kaldi
