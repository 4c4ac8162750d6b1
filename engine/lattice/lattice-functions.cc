#include "engine/lattice/lattice-functions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/kaldi-error.h"
#include "util/kaldi-math.h"

namespace kaldi {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

template <class Fst>
bool IsTopSorted(const Fst& fst) {
  return fst.Properties(fst::kTopSorted, true) != 0;
}

// Graph cost plus acoustic cost, each widened to double first.
double ConvertToCost(const LatticeWeight& w) {
  return static_cast<double>(w.Value1()) + static_cast<double>(w.Value2());
}
double ConvertToCost(const CompactLatticeWeight& w) {
  return ConvertToCost(w.Weight());
}

// The same sum formed in float, then widened.
double SinglePrecisionCost(const LatticeWeight& w) {
  return static_cast<double>(w.Value1() + w.Value2());
}
double SinglePrecisionCost(const CompactLatticeWeight& w) {
  return SinglePrecisionCost(w.Weight());
}

}  // namespace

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
      if ((*times)[arc.nextstate] == -1) {
        (*times)[arc.nextstate] = (*times)[s] + (arc.ilabel != 0 ? 1 : 0);
      }
    }
  }
  if (times->empty()) return 0;
  return *std::max_element(times->begin(), times->end());
}

int32_t CompactLatticeStateTimes(const CompactLattice& clat,
                                 std::vector<int32_t>* times) {
  if (!IsTopSorted(clat)) {
    KALDI_ERR << "Input lattice must be topologically sorted.";
  }
  const int32_t num_states = clat.NumStates();
  times->assign(num_states, -1);
  if (num_states > 0) (*times)[0] = 0;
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
      const int32_t this_len =
          (*times)[s] + static_cast<int32_t>(final_weight.String().size());
      if (utt_len == -1) {
        utt_len = this_len;
      } else if (this_len != utt_len) {
        KALDI_WARN << "Utterance does not seem to have a consistent length.";
        utt_len = std::max(utt_len, this_len);
      }
    }
  }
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
    KaldiWarnMessage(func, __FILE__, __LINE__).stream()
        << "Input lattice must be topologically sorted.";
    return false;
  }
  if (clat.Start() != 0) {
    KaldiWarnMessage(func, __FILE__, __LINE__).stream()
        << "Input lattice must start from state 0.";
    return false;
  }
  return true;
}

}  // namespace

bool ComputeCompactLatticeAlphas(const CompactLattice& clat,
                                 std::vector<double>* alpha) {
  if (!CheckSortedFromZero(clat, __func__)) return false;
  const int32_t num_states = clat.NumStates();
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

bool ComputeCompactLatticeBetas(const CompactLattice& clat,
                                std::vector<double>* beta) {
  if (!CheckSortedFromZero(clat, __func__)) return false;
  const int32_t num_states = clat.NumStates();
  beta->assign(num_states, -kInfinity);
  for (int32_t s = num_states - 1; s >= 0; --s) {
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

template <class LatType>
bool PruneLattice(float beam, LatType* lat) {
  typedef typename LatType::Arc Arc;
  typedef typename Arc::Weight Weight;
  if (!IsTopSorted(*lat) && !fst::TopSort(lat)) {
    KALDI_WARN << "Cycles detected in lattice";
    return false;
  }
  const int32_t start = lat->Start();
  const int32_t num_states = lat->NumStates();
  if (num_states == 0) return false;
  // Forward costs, later overwritten state by state by backward costs.
  std::vector<double> cost(num_states, kInfinity);
  cost[start] = 0.0;
  double best_final_cost = kInfinity;
  for (int32_t s = 0; s < num_states; ++s) {
    const double this_forward = cost[s];
    for (fst::ArcIterator<LatType> aiter(*lat, s); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      const double next = this_forward + ConvertToCost(arc.weight);
      if (cost[arc.nextstate] > next) cost[arc.nextstate] = next;
    }
    best_final_cost =
        std::min(best_final_cost, this_forward + ConvertToCost(lat->Final(s)));
  }
  // Arcs that leave the beam are sent to this dead state; Connect then
  // removes it with everything that no longer lies on a complete path.
  const int32_t dead_state = lat->AddState();
  const double cutoff = best_final_cost + static_cast<double>(beam);
  for (int32_t s = num_states - 1; s >= 0; --s) {
    const double this_forward = cost[s];
    double this_backward = ConvertToCost(lat->Final(s));
    if (this_backward <= std::numeric_limits<double>::max() &&
        this_forward + this_backward > cutoff) {
      lat->SetFinal(s, Weight::Zero());
    }
    for (fst::MutableArcIterator<LatType> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      const double arc_backward =
          ConvertToCost(arc.weight) + cost[arc.nextstate];
      this_backward = std::min(this_backward, arc_backward);
      if (this_forward + arc_backward > cutoff) {
        arc.nextstate = dead_state;
        aiter.SetValue(arc);
      }
    }
    cost[s] = this_backward;
  }
  fst::Connect(lat);
  return lat->NumStates() > 0;
}

template bool PruneLattice<Lattice>(float beam, Lattice* lat);
template bool PruneLattice<CompactLattice>(float beam, CompactLattice* lat);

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
    if (final_weight != LatticeWeight::Zero()) {
      tot_forward =
          LogAdd(tot_forward, this_alpha - SinglePrecisionCost(final_weight));
    }
  }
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
      if (arc.ilabel != 0 || acoustic_like_sum != nullptr) {
        const double posterior = std::exp(this_alpha + arc_beta - tot_forward);
        if (arc.ilabel != 0 && frame_ok) {
          (*arc_post)[t].emplace_back(arc.ilabel,
                                      static_cast<float>(posterior));
        }
        if (acoustic_like_sum != nullptr) {
          *acoustic_like_sum -= posterior * arc.weight.Value2();
        }
      }
    }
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
  if (!(forward_f == backward_f ||
        (std::isfinite(diff) &&
         std::fabs(diff) <=
             1e-8 * (std::fabs(forward_f) + std::fabs(backward_f))))) {
    KALDI_WARN << "Total forward probability over lattice = " << tot_forward
               << ", while total backward probability = " << tot_backward;
  }
  // Merge the entries of one transition id per frame; drop zero sums.
  for (auto& frame : *arc_post) {
    std::sort(
        frame.begin(), frame.end(),
        [](const std::pair<int32_t, float>& a,
           const std::pair<int32_t, float>& b) { return a.first < b.first; });
    std::vector<std::pair<int32_t, float>> merged;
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
      if (arc.ilabel == 0) continue;
      const int32_t phone = trans.TransitionIdToPhone(arc.ilabel);
      if (!std::binary_search(sil_phones.begin(), sil_phones.end(), phone)) {
        (*active_phones)[t].insert(phone);
      }
    }
  }
}

void ConvertLatticeToPhones(const TransitionModel& trans, Lattice* lat) {
  for (int32_t s = 0; s < lat->NumStates(); ++s) {
    for (fst::MutableArcIterator<Lattice> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      LatticeArc arc = aiter.Value();
      arc.olabel = 0;
      if (arc.ilabel != 0 && trans.TransitionIdToHmmState(arc.ilabel) == 0 &&
          !trans.IsSelfLoop(arc.ilabel)) {
        arc.olabel = trans.TransitionIdToPhone(arc.ilabel);
      }
      aiter.SetValue(arc);
    }
  }
}

void TopSortCompactLatticeIfNeeded(CompactLattice* clat) {
  if (!IsTopSorted(*clat) && !fst::TopSort(clat)) {
    KALDI_ERR << "Topological sorting failed";
  }
}

void TopSortLatticeIfNeeded(Lattice* lat) {
  if (!IsTopSorted(*lat) && !fst::TopSort(lat)) {
    KALDI_ERR << "Topological sorting failed";
  }
}

}  // namespace kaldi
