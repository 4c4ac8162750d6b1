// The Viterbi trellis of the pitch tracker: the grid of candidate lags, the
// per-frame local cost and one trellis column per frame with backpointers
// into the previous column, a bounded best-predecessor search, tracebacks
// into the tracker's per-frame output and the latency of undecided frames.
//
//   kaldi::PitchFrameInfo* col = new kaldi::PitchFrameInfo(prev_col);
//   col->SetNccfPov(pov_nccf);
//   col->ComputeBacktraces(opts, sq_log_step, pitch_nccf, lags, prev_cost,
//                          &bounds, &this_cost);
#ifndef ENGINE_FRONTEND_PITCH_TRELLIS_H_
#define ENGINE_FRONTEND_PITCH_TRELLIS_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/frontend/pitch_options.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Selects the exhaustive best-predecessor search instead of the bounded one.
// Nothing in the system sets it; both give the same costs.
extern bool pitch_use_naive_search;

// Lags a grid may hold: the trellis keeps 16-bit backpointers.
constexpr int32_t kMaxPitchLags = 32767;

// The lag grid in seconds: from 1 / max-f0 up to 1 / min-f0, each lag
// (1 + delta-pitch) times the previous one (417 lags at the defaults).
// Options that give no finite grid (min-f0 not above 0, max-f0 not above
// min-f0 or infinite, delta-pitch not above 0) or a grid of more than
// kMaxPitchLags lags end the process with a message naming them.
void SelectLags(const PitchExtractionOptions& opts, Vector<float>* lags);

// local_cost[i] = 1 - nccf[i] + soft-min-f0 * lags[i] * nccf[i]: a strong
// correlation is cheap, less so at long lags (low pitch).
void ComputeLocalCost(const VectorBase<float>& nccf_pitch,
                      const VectorBase<float>& lags,
                      const PitchExtractionOptions& opts,
                      VectorBase<float>* local_cost);

// One trellis column (one frame). The tracker owns every column; a column
// points at its predecessor without owning it.
class PitchFrameInfo {
 public:
  // One entry of the tracker's output per frame: (state index, voicing NCCF).
  typedef std::vector<std::pair<int32_t, float>> LagNccfVector;

  // The column of the imaginary frame before the first one: no predecessor.
  explicit PitchFrameInfo(int32_t num_states);
  // A new column after prev, with as many states.
  explicit PitchFrameInfo(PitchFrameInfo* prev);

  // Stores the voicing NCCF of every state.
  void SetNccfPov(const VectorBase<float>& nccf_pov);

  // Finds for every state its best predecessor under the jump penalty
  // (j - i)^2 * sq_log_step * penalty-factor and writes the resulting
  // forward costs (predecessor cost + jump + local cost) into
  // this_forward_cost. index_info holds per-state search bounds that the
  // caller reuses from frame to frame (sized here when empty).
  void ComputeBacktraces(const PitchExtractionOptions& opts,
                         float sq_log_step,
                         const VectorBase<float>& nccf_pitch,
                         const VectorBase<float>& lags,
                         const VectorBase<float>& prev_forward_cost,
                         std::vector<std::pair<int32_t, int32_t>>* index_info,
                         VectorBase<float>* this_forward_cost);

  // Exhaustive search: for every state the first predecessor of strictly
  // lowest cost; writes the cost without the local cost.
  void SlowSearch(int32_t num_states, float inter_frame_factor,
                  const float* prev_forward_cost, float* this_forward_cost);

  // Traces best_state back through the columns, writing the output entry of
  // every column on the way (iter is this column's entry; earlier columns
  // take the entries before it). Stops where the path agrees with the
  // previous traceback, or at a column without predecessor.
  void SetBestState(int32_t best_state, LagNccfVector::iterator iter);

  // How many trailing frames (this one included) are undecided: walks back
  // until all living paths have merged, at most max_latency frames.
  int32_t ComputeLatency(int32_t max_latency);

  // Cuts the link to the predecessor (before the tracker frees it).
  void ResetPrevInfo() { prev_info_ = nullptr; }

  // Not supported: raises the toolkit error "Cleanup not implemented.".
  void Cleanup(PitchFrameInfo* prev_frame);

 private:
  // Packed so that a column of hundreds of states stays small: six bytes per
  // state. The 16-bit backpointer limits a column to kMaxPitchLags states.
#pragma pack(push, 1)
  struct StateInfo {
    int16_t backpointer = 0;  // best predecessor in the previous column
    float pov_nccf = 0.0f;    // voicing NCCF of this state
  };
#pragma pack(pop)

  std::vector<StateInfo> state_info_;
  int32_t state_offset_;    // state index of state_info_[0]; always 0
  int32_t cur_best_state_;  // chosen by the last traceback; -1 when none
  PitchFrameInfo* prev_info_;
};

}  // namespace kaldi

#endif  // ENGINE_FRONTEND_PITCH_TRELLIS_H_
