/*
 * Finds the cheapest path through a grid of candidate lags, one trellis column per frame.
 * SelectLags fixes the grid, whose size is the number of states in a column. For a new column,
 * ComputeBacktraces combines the previous forward costs, a jump penalty and the local cost into
 * new forward costs and stores a backpointer per state. SetBestState and ComputeLatency then
 * follow those backpointers through the predecessor links, so they need the columns to be filled
 * first and the linked predecessors to be still alive.
 */
#include "engine/frontend/pitch_trellis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"

namespace kaldi {

// Read on each ComputeBacktraces call without any locking, so change it only while no other thread
// is building columns.
bool pitch_use_naive_search = false;

void SelectLags(const PitchExtractionOptions& opts, Vector<float>* lags) {
  // Without these the loop below would not end (a step of 1 or less, a
  // first lag of 0), or the grid would be empty; written so that NaN fails.
  if (!(opts.min_f0 > 0.0f && opts.max_f0 > opts.min_f0 &&
        std::isfinite(opts.max_f0))) {
    KALDI_ERR << "pitch: \"min-f0\" " << opts.min_f0 << " and \"max-f0\" "
              << opts.max_f0 << " must satisfy 0 < min-f0 < max-f0 (finite)";
  }
  if (!(opts.delta_pitch > 0.0f)) {
    KALDI_ERR << "pitch: \"delta-pitch\" " << opts.delta_pitch
              << " must be positive";
  }
  // The highest pitch has the shortest lag, so state 0 stands for max-f0 and pitch falls as the
  // state index rises. At the defaults the limits are 1/400 = 0.0025 s and 1/50 = 0.02 s.
  const float min_lag = 1.0 / opts.max_f0;
  const float max_lag = 1.0 / opts.min_f0;
  std::vector<float> tmp_lags;
  // Geometric steps make one index step the same pitch ratio everywhere, which lets the trellis
  // penalise jumps by index difference alone. The last lag usually falls short of max_lag:
  // 0.019908 against 0.02 at the defaults. If delta-pitch is so small that rounding to float
  // leaves lag unchanged, the size check is what ends the loop.
  for (float lag = min_lag; lag <= max_lag; lag *= 1.0 + opts.delta_pitch) {
    // A longer grid would overflow the trellis's 16-bit backpointers.
    if (!(tmp_lags.size() < static_cast<size_t>(kMaxPitchLags))) {
      KALDI_ERR << "pitch: \"delta-pitch\" " << opts.delta_pitch
                << " between \"min-f0\" " << opts.min_f0 << " and \"max-f0\" "
                << opts.max_f0 << " gives more than " << kMaxPitchLags
                << " lags";
    }
    tmp_lags.push_back(lag);
  }
  // The output is resized only once the whole grid is accepted, so a refused set of options leaves
  // it untouched.
  lags->Resize(static_cast<int32_t>(tmp_lags.size()));
  for (size_t i = 0; i < tmp_lags.size(); ++i) {
    (*lags)(static_cast<int32_t>(i)) = tmp_lags[i];
  }
}

void ComputeLocalCost(const VectorBase<float>& nccf_pitch,
                      const VectorBase<float>& lags,
                      const PitchExtractionOptions& opts,
                      VectorBase<float>* local_cost) {
  // The constant 1 has to be set first because the next two steps add to it. For nccf 0.9, lag
  // 0.005 and soft-min-f0 10 the result is 1 - 0.9 + 10 * 0.005 * 0.9 = 0.145; at lag 0.02 it is
  // 0.28.
  local_cost->Set(1.0f);
  zelvar::FastMatrix::ApplyAddShift(-1.0f, nccf_pitch, true,
                                    local_cost->Data());
  zelvar::FastMatrix::AddVecVec(opts.soft_min_f0, lags, nccf_pitch, 1.0f,
                                local_cost);
}

PitchFrameInfo::PitchFrameInfo(int32_t num_states)
    : state_info_(num_states),
      state_offset_(0),
      cur_best_state_(-1),
      prev_info_(nullptr) {}

// Only borrows prev, which must not be null and must outlive this link unless ResetPrevInfo cuts
// it. Backpointers start at 0 and are not copied from prev.
PitchFrameInfo::PitchFrameInfo(PitchFrameInfo* prev)
    : state_info_(prev->state_info_.size()),
      state_offset_(0),
      cur_best_state_(-1),
      prev_info_(prev) {}

// nccf_pov must not have more entries than the column has states. The search does not use these
// values; SetBestState copies them to the output, so they must be stored before the traceback.
void PitchFrameInfo::SetNccfPov(const VectorBase<float>& nccf_pov) {
  const int32_t num_states = nccf_pov.Dim();
  for (int32_t i = 0; i < num_states; ++i) {
    state_info_[i].pov_nccf = nccf_pov(i);
  }
}

namespace {

// Cost of reaching state i from state j of the previous column.
inline float TransitionCost(int32_t i, int32_t j, float inter_frame_factor,
                            const float* prev_forward_cost) {
  // State indices stay below kMaxPitchLags, so the squared jump is at most 32766 * 32766 =
  // 1,073,610,756 and fits in 32 bits.
  const int32_t jump = j - i;
  return static_cast<float>(jump * jump) * inter_frame_factor +
         prev_forward_cost[j];
}

}  // namespace

void PitchFrameInfo::ComputeBacktraces(
    const PitchExtractionOptions& opts, float sq_log_step,
    const VectorBase<float>& nccf_pitch, const VectorBase<float>& lags,
    const VectorBase<float>& prev_forward_cost_vec,
    std::vector<std::pair<int32_t, int32_t>>* index_info,
    VectorBase<float>* this_forward_cost_vec) {
  const int32_t num_states = nccf_pitch.Dim();
  // Left uninitialised because ComputeLocalCost overwrites every element.
  Vector<float> local_cost(num_states, kUndefined);
  ComputeLocalCost(nccf_pitch, lags, opts, &local_cost);

  const float inter_frame_factor = sq_log_step * opts.penalty_factor;
  // The two cost vectors must not share storage: new costs are written while previous ones are
  // still being read for later states.
  const float* prev_forward_cost = prev_forward_cost_vec.Data();
  float* this_forward_cost = this_forward_cost_vec->Data();

  // Only an empty vector is sized, so a reused one must come from columns with the same number of
  // states. Its old contents do not matter, as the greedy pass rewrites both ends of every range.
  if (index_info->empty()) index_info->resize(num_states);
  std::vector<std::pair<int32_t, int32_t>>& bounds = *index_info;

  if (pitch_use_naive_search) {
    SlowSearch(num_states, inter_frame_factor, prev_forward_cost,
               this_forward_cost);
  } else {
    // The best predecessor is non-decreasing in the state index (the jump
    // penalty is convex), so every state's search can start where the
    // previous state's ended. The greedy pass below stops at the first step
    // that does not improve, which may be a local minimum; the refinement
    // passes then search, alternately from above and from below, only the
    // range that the neighbouring states leave open, until nothing changes.
    int32_t last_backpointer = 0;
    // With previous costs {1, 2, 0} and a factor of 0.1, state 0 stays at j = 0 (cost 1) because j
    // = 1 costs 2.1, and never sees j = 2 at 0.4. The first backward pass finds it.
    for (int32_t i = 0; i < num_states; ++i) {
      const int32_t start_j = last_backpointer;
      float best_cost = TransitionCost(i, start_j, inter_frame_factor,
                                       prev_forward_cost);
      int32_t best_j = start_j;
      for (int32_t j = start_j + 1; j < num_states; ++j) {
        const float this_cost =
            TransitionCost(i, j, inter_frame_factor, prev_forward_cost);
        if (this_cost < best_cost) {
          best_cost = this_cost;
          best_j = j;
        } else {
          break;
        }
      }
      state_info_[i].backpointer = static_cast<int16_t>(best_j);
      this_forward_cost[i] = best_cost;
      // A valid lower bound: the previous state rules out everything below start_j, and the costs
      // fell strictly from there to best_j. Nothing is known yet about the upper end.
      bounds[i].first = best_j;
      bounds[i].second = num_states - 1;
      last_backpointer = best_j;
    }

    for (int32_t iter = 0; iter < num_states; ++iter) {
      bool changed = false;
      if (iter % 2 == 0) {
        // Backwards: a state's predecessor is at most its successor's.
        last_backpointer = num_states - 1;
        for (int32_t i = num_states - 1; i >= 0; --i) {
          const int32_t lower_bound = bounds[i].first;
          const int32_t upper_bound =
              std::min(last_backpointer, bounds[i].second);
          // One candidate is left, so there is nothing to search, but it still has to bound the
          // next state visited.
          if (upper_bound == lower_bound) {
            last_backpointer = lower_bound;
            continue;
          }
          float best_cost = this_forward_cost[i];
          int32_t best_j = state_info_[i].backpointer;
          const int32_t initial_best_j = best_j;
          if (best_j == upper_bound) {
            last_backpointer = best_j;
            continue;
          }
          // In the first backward pass lower_bound is the greedy choice and lower_bound + 1 the
          // step that pass rejected, so neither needs costing again.
          for (int32_t j = upper_bound; j > lower_bound + 1; --j) {
            const float this_cost =
                TransitionCost(i, j, inter_frame_factor, prev_forward_cost);
            if (this_cost < best_cost) {
              best_cost = this_cost;
              best_j = j;
            } else if (best_j > j) {
              break;  // past the best: costs only rise from here
            }
          }
          bounds[i].second = best_j;
          if (best_j != initial_best_j) {
            // Cost and backpointer must change together, since later passes take this cost as the
            // one to beat for that backpointer.
            this_forward_cost[i] = best_cost;
            state_info_[i].backpointer = static_cast<int16_t>(best_j);
            changed = true;
          }
          last_backpointer = best_j;
        }
      } else {
        // Forwards: a state's predecessor is at least its predecessor's.
        last_backpointer = 0;
        for (int32_t i = 0; i < num_states; ++i) {
          const int32_t lower_bound =
              std::max(last_backpointer, bounds[i].first);
          const int32_t upper_bound = bounds[i].second;
          if (upper_bound == lower_bound) {
            last_backpointer = lower_bound;
            continue;
          }
          float best_cost = this_forward_cost[i];
          int32_t best_j = state_info_[i].backpointer;
          const int32_t initial_best_j = best_j;
          if (best_j == lower_bound) {
            last_backpointer = best_j;
            continue;
          }
          for (int32_t j = lower_bound; j < upper_bound - 1; ++j) {
            const float this_cost =
                TransitionCost(i, j, inter_frame_factor, prev_forward_cost);
            if (this_cost < best_cost) {
              best_cost = this_cost;
              best_j = j;
            } else if (best_j < j) {
              break;
            }
          }
          bounds[i].first = best_j;
          if (best_j != initial_best_j) {
            this_forward_cost[i] = best_cost;
            state_info_[i].backpointer = static_cast<int16_t>(best_j);
            changed = true;
          }
          last_backpointer = best_j;
        }
      }
      // A pass that moves no backpointer ends the refinement; otherwise it stops after num_states
      // passes.
      if (!changed) break;
    }
  }

  // A fresh column: the next traceback must not stop here early.
  cur_best_state_ = -1;
  // The local cost depends on the state but not on its predecessor, so it cannot change which
  // predecessor wins and is added once, after the search.
  zelvar::FastMatrix::ApplyAddShift(1.0f, local_cost, true, this_forward_cost);
}

// Tries every pair of states, 417 * 417 = 173,889 costs per frame at the default grid. Each state
// needs at least one finite candidate cost, or its backpointer becomes -1.
void PitchFrameInfo::SlowSearch(int32_t num_states, float inter_frame_factor,
                                const float* prev_forward_cost,
                                float* this_forward_cost) {
  for (int32_t i = 0; i < num_states; ++i) {
    float best_cost = std::numeric_limits<float>::infinity();
    int32_t best_j = -1;
    for (int32_t j = 0; j < num_states; ++j) {
      const float this_cost =
          TransitionCost(i, j, inter_frame_factor, prev_forward_cost);
      if (this_cost < best_cost) {
        best_cost = this_cost;
        best_j = j;
      }
    }
    this_forward_cost[i] = best_cost;
    state_info_[i].backpointer = static_cast<int16_t>(best_j);
  }
}

void PitchFrameInfo::SetBestState(int32_t best_state,
                                  LagNccfVector::iterator iter) {
  PitchFrameInfo* this_info = this;
  while (this_info != nullptr) {
    // The older columns already hold the rest of this path, so their output entries must still be
    // in place from the earlier traceback. ComputeBacktraces resets the mark to -1, which makes a
    // rescored column be traced again.
    if (best_state == this_info->cur_best_state_) return;  // path unchanged
    PitchFrameInfo* prev_info = this_info->prev_info_;
    this_info->cur_best_state_ = best_state;
    if (prev_info == nullptr) return;  // no output entry for this column
    const StateInfo& state =
        this_info->state_info_[best_state - this_info->state_offset_];
    iter->first = best_state;
    iter->second = state.pov_nccf;
    best_state = state.backpointer;
    // Step back only when the predecessor will write an entry, so that the
    // iterator never moves before the start of the output vector.
    if (prev_info->prev_info_ != nullptr) --iter;
    this_info = prev_info;
  }
}

// Follows only the paths from the lowest and the highest state. Backpointers do not decrease with
// the state index, so all other paths lie between these two and have merged once they meet.
int32_t PitchFrameInfo::ComputeLatency(int32_t max_latency) {
  if (max_latency <= 0) return 0;
  int32_t latency = 0;
  const int32_t num_states = static_cast<int32_t>(state_info_.size());
  int32_t min_living_state = 0;
  int32_t max_living_state = num_states - 1;
  PitchFrameInfo* this_info = this;
  while (this_info != nullptr && latency < max_latency) {
    const int32_t offset = this_info->state_offset_;
    min_living_state =
        this_info->state_info_[min_living_state - offset].backpointer;
    max_living_state =
        this_info->state_info_[max_living_state - offset].backpointer;
    if (min_living_state == max_living_state) return latency;
    this_info = this_info->prev_info_;
    // Reaching the imaginary first column adds the last count, and its backpointers, all 0, then
    // merge the paths: three frames with identity backpointers give 3. After a cut link the oldest
    // kept column is not counted.
    if (this_info != nullptr) ++latency;
  }
  return latency;
}

void PitchFrameInfo::Cleanup(PitchFrameInfo* prev_frame) {
  KALDI_ERR << "Cleanup not implemented.";
}

}  // namespace kaldi
