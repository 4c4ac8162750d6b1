// Functions that measure and thin lattices: the frame of each state,
// forward and backward scores, beam pruning, per-frame arc posteriors, the
// phones active at each frame, phone labels, and topological sorting when a
// lattice is not sorted yet. Scores are log-probabilities (higher is
// better); costs are negated ones. Errors are toolkit errors (thrown),
// warnings only print.
//
//   std::vector<int32_t> times;
//   int32_t num_frames = kaldi::LatticeStateTimes(lat, &times);
//   kaldi::PruneLattice(8.0, &lat);
#ifndef ENGINE_LATTICE_LATTICE_FUNCTIONS_H_
#define ENGINE_LATTICE_LATTICE_FUNCTIONS_H_

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "engine/fstext/lattice-weight.h"
#include "engine/hmm/transition-model.h"

namespace kaldi {

// Per frame, (transition id, posterior) pairs.
typedef std::vector<std::vector<std::pair<int32_t, float>>> Posterior;

// The number of frames on the way from state 0 to each state (-1 for a state
// that no arc reaches); the largest of them. The lattice must be
// topologically sorted.
int32_t LatticeStateTimes(const Lattice& lat, std::vector<int32_t>* times);

// The same with each arc covering the frames of its string; returns the
// utterance length (final strings included), warning when final states
// disagree (the larger wins) or when there is no final state (0).
int32_t CompactLatticeStateTimes(const CompactLattice& clat,
                                 std::vector<int32_t>* times);

// Forward (from state 0) and backward (to the final weights) log scores per
// state. False, after a warning and with the output untouched, for a
// lattice that is not topologically sorted or does not start at state 0.
bool ComputeCompactLatticeAlphas(const CompactLattice& clat,
                                 std::vector<double>* alpha);
bool ComputeCompactLatticeBetas(const CompactLattice& clat,
                                std::vector<double>* beta);

// Removes the states and arcs whose best path is more than `beam` worse
// than the best path, sorting the lattice first when needed. False for a
// cyclic lattice (unchanged, after a warning), an empty one, or an empty
// result. Instantiated for Lattice and CompactLattice (whose strings are
// ignored).
template <class LatType>
bool PruneLattice(float beam, LatType* lat);

// Per-frame posteriors of the transition ids (merged per frame); the total
// backward log score. With acoustic_like_sum, also the expected acoustic
// log-likelihood. The lattice must be topologically sorted.
float LatticeForwardBackward(const Lattice& lat, Posterior* arc_post,
                             double* acoustic_like_sum = nullptr);

// Per frame, the phones of the arcs leaving at that frame, silence phones
// (sorted ascending) left out.
void LatticeActivePhones(const Lattice& lat, const TransitionModel& trans,
                         const std::vector<int32_t>& sil_phones,
                         std::vector<std::set<int32_t>>* active_phones);

// Replaces output labels by phones: each phone occurrence carries its phone
// once, on its transition out of HMM state 0 that is not a self-loop; every
// other arc gets 0.
void ConvertLatticeToPhones(const TransitionModel& trans, Lattice* lat);

// Sorts the lattice topologically unless it is already; raises an error for
// a cyclic lattice.
void TopSortCompactLatticeIfNeeded(CompactLattice* clat);
void TopSortLatticeIfNeeded(Lattice* lat);

}  // namespace kaldi

#endif  // ENGINE_LATTICE_LATTICE_FUNCTIONS_H_
