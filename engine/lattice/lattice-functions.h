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
#include "engine/lattice/lattice_algorithms.h"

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

// One arc alive at one frame: its best-path score relative to the
// lattice's best path (0 on the best path, negative elsewhere), its source
// state and its position among that state's arcs. Ordered by score.
struct LatticeArcRecord {
  float logprob;
  int32_t state;
  size_t arc;
  bool operator<(const LatticeArcRecord& other) const {
    return logprob < other.logprob;
  }
};

// Keeps at most max_arcs_per_frame arcs alive at each frame, removing those
// of lowest score (an arc covering several frames goes at the first frame
// that removes it), then trims and sorts the lattice. Sorts an unsorted
// lattice first; raises an error for a cyclic one. A lattice without start
// state only warns.
void CompactLatticeLimitDepth(int32_t max_arcs_per_frame, CompactLattice* clat);

// The average number of arcs alive per frame (1.0 for a lattice without
// start state); *num_frames gets the frame count when given. The lattice
// must be topologically sorted.
float CompactLatticeDepth(const CompactLattice& clat,
                          int32_t* num_frames = nullptr);

// The number of arcs alive at each frame; empty for a lattice without
// frames. The lattice must be topologically sorted.
void CompactLatticeDepthPerFrame(const CompactLattice& clat,
                                 std::vector<int32_t>* depth_per_frame);

// The largest number of word-bearing arcs (output label for a Lattice, input
// label for a CompactLattice) on a path from the start to a final state.
// An unsorted lattice is sorted in a copy; the caller's lattice never
// changes. Raises an error for a cyclic lattice.
int32_t LongestSentenceLength(const Lattice& lat);
int32_t LongestSentenceLength(const CompactLattice& clat);

}  // namespace kaldi

namespace fst {

// An FST whose states and arcs are produced on request, with at most one
// arc per state and input label; a language model asked for one word at a
// time, for example.
template <class Arc>
class DeterministicOnDemandFst {
 public:
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  typedef typename Arc::Label Label;

  virtual StateId Start() = 0;
  // +infinity (Zero) for a state that is not final.
  virtual Weight Final(StateId s) = 0;
  // Fills *oarc with the arc of state s with input label ilabel; false when
  // there is none.
  virtual bool LookupArc(StateId s, Label ilabel, Arc* oarc) = 0;
  virtual ~DeterministicOnDemandFst() = default;
};

}  // namespace fst

namespace kaldi {

// Composes the lattice with the on-demand FST on the lattice's output
// labels (words; 0 passes without asking), adding the FST's costs to the
// graph costs. Output states are pairs of states reached; only the pairs
// that the lattice's words reach are asked for. The output is trimmed; a
// state whose on-demand partner is not final is not final.
void ComposeCompactLatticeDeterministic(
    const CompactLattice& clat,
    fst::DeterministicOnDemandFst<fst::StdArc>* det_fst,
    CompactLattice* composed_clat);

}  // namespace kaldi

namespace fst {

// Gives the lattice a single final state with final weight One and no arcs:
// every final state loses its final weight to an epsilon arc into a new
// state. A lattice that has such a state already is left alone. Returns the
// final state. Instantiated for kaldi::CompactLatticeArc.
template <class Arc>
typename Arc::StateId CreateSuperFinal(MutableFst<Arc>* fst);

}  // namespace fst

namespace kaldi {

// The confidence FST of a lattice: its topology after CreateSuperFinal (which
// changes `clat`), each arc weighted by its posterior probability, a plain
// number in [0, 1], when arc scores are scale * (graph + acoustic cost).
// Only the last state is final; its final weight is the total log score.
// State 0 is taken as the start and the last state as the end: the lattice
// must be connected with every arc leading to a higher-numbered state.
void ComputeConfidenceFst(double scale, CompactLattice* clat,
                          fst::VectorFst<fst::StdArc>* conf_fst);

// Walks `words` from the start state of a confidence FST, taking at each
// state the first arc with the word as input label, and collects the arcs'
// posteriors; then appends the posteriors of the label-0 arcs that leave the
// last state, up to the first that reaches a final state. False when a word
// has no arc (the values so far are kept).
bool GetLinearConfidenceByInput(const fst::VectorFst<fst::StdArc>& conf_fst,
                                const std::vector<int32_t>& words,
                                std::vector<float>* confidences);

}  // namespace kaldi

#endif  // ENGINE_LATTICE_LATTICE_FUNCTIONS_H_
