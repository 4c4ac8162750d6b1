// The nnet3 compiler: turns one computation request for one network into an
// NnetComputation, the matrices and sub-matrices that hold every computed
// row, the row index tables and the command list the executor runs.
#ifndef ENGINE_NNET3_NNET_COMPILE_H_
#define ENGINE_NNET3_NNET_COMPILE_H_

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-cache-layout.h"
#include "engine/nnet3/nnet-common.h"
#include "engine/nnet3/nnet-computation-graph.h"
#include "engine/nnet3/nnet-computation.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace nnet3 {

class Nnet;

struct CompilerOptions {
  // Whether the computation gets its per-matrix debug information (the
  // cindex of every row). On by default: the caching compiler always asks
  // for it, and the derivative time limiter reads it.
  bool write_debug_info = true;
};

// Compiles one request. Build one per request, call CreateComputation once,
// then discard it; the request and the network must outlive it.
class Compiler {
 public:
  Compiler(const ComputationRequest& request, const Nnet& nnet);

  // Resets *computation and fills it. Every failure is the toolkit error;
  // *computation is then incomplete.
  void CreateComputation(const CompilerOptions& opts,
                         const NnetCacheOpt& cache_opt,
                         NnetComputation* computation);

 private:
  struct StepInfo {
    // The network node of every row of the step.
    int32_t node_index = -1;
    // Sub-matrix of the step's values, one row per row of the step.
    int32_t value_submatrix = 0;
    // Sub-matrix of the derivatives at the step's output; 0 when none.
    int32_t deriv_submatrix = 0;
    // Component steps: index into component_precomputed_indexes, 0 = none.
    int32_t precomputed_index = 0;
    std::vector<Index> output_indexes;
    std::vector<int32_t> output_cindex_ids;
    // Descriptor steps: one column range of the value (derivative) per part
    // of the node's descriptor.
    std::vector<int32_t> value_part_submatrices;
    std::vector<int32_t> deriv_part_submatrices;
    // Descriptor steps: per part, per row, the (step, row) locations whose
    // values are summed into that row of that part.
    std::vector<std::vector<std::vector<std::pair<int32_t, int32_t>>>>
        input_locations;
  };

  // The (step, row) of every cindex id; (-1, -1) for none.
  void CreateLocationInfo(const std::vector<std::vector<int32_t>>& by_step);
  void ComputeStepDependencies(const std::vector<int32_t>& this_step,
                               int32_t step_index,
                               std::set<int32_t>* dep_steps) const;
  void ComputeDerivNeeded(const std::vector<std::vector<int32_t>>& steps,
                          std::vector<bool>* deriv_needed) const;
  void CreateStepInfo(const std::vector<bool>& deriv_needed,
                      std::vector<std::vector<int32_t>>* by_step,
                      NnetComputation* computation);
  MatrixStrideType GetStrideType(int32_t node_index) const;
  void ComputeInputLocationsList(
      int32_t step, int32_t part_index,
      std::vector<std::vector<std::pair<int32_t, int32_t>>>* input_locations)
      const;
  void ComputeValueSubmatLocationsList(
      const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
          input_locations_list,
      std::vector<std::vector<std::pair<int32_t, int32_t>>>*
          submat_locations_list) const;
  // The per-component frame-cache sizes, from the steps and their times:
  // walking back from the last component, the times at which the previous
  // chunk produced each component's rows are collected; a component's
  // leading rows whose times the previous chunk produced, up to the first
  // gap, are taken over from it. Nothing when the switch is off.
  void CreateNnetCacheLayout(NnetComputation* computation,
                             const NnetCacheOpt& cache_opt) const;

  void AddCommands(const std::vector<bool>& deriv_needed,
                   NnetComputation* computation);
  void SetInputOutputInfo(NnetComputation* computation) const;
  void AllocateMatrices(NnetComputation* computation) const;
  void SetUpPrecomputedIndexes(NnetComputation* computation);
  void DoForwardComputation(int32_t step, NnetComputation* computation) const;
  void DoForwardComputationDescriptor(int32_t step,
                                      NnetComputation* computation) const;
  void DoForwardComputationSumDescriptor(int32_t step, int32_t part_index,
                                         NnetComputation* computation) const;
  void DoForwardComputationFromSubmatLocationsList(
      int32_t value_submatrix_index,
      const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
          submat_locations_list,
      NnetComputation* computation) const;
  void DoForwardComputationFromSubmatLocations(
      int32_t value_submatrix_index, bool is_first_term_in_sum,
      const std::vector<std::pair<int32_t, int32_t>>& submat_locations,
      NnetComputation* computation) const;
  void DoForwardComputationFromIndexes(int32_t value_submatrix_index,
                                       int32_t input_submatrix_index,
                                       bool is_first_term_in_sum,
                                       const std::vector<int32_t>& indexes,
                                       NnetComputation* computation) const;
  void AddPropagateStep(int32_t step, NnetComputation* computation) const;
  // Backward commands of one step whose derivative is needed: derivatives
  // of descriptor parts added into their sources' derivatives, a kBackprop
  // per component step. Errors: "Invalid node type", and "This case not
  // implemented yet." for a row map no add command can express.
  void DoBackwardComputation(int32_t step, NnetComputation* computation) const;
  void DoBackwardComputationDescriptor(int32_t step,
                                       NnetComputation* computation) const;
  void DoBackwardComputationSumDescriptor(int32_t step, int32_t part_index,
                                          NnetComputation* computation) const;
  // Each (step, row) location as (that step's derivative sub-matrix, row);
  // locations of steps without a derivative are left out.
  void ComputeDerivSubmatLocationsList(
      const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
          input_locations_list,
      std::vector<std::vector<std::pair<int32_t, int32_t>>>*
          submat_locations_list) const;
  void DoBackwardComputationFromSubmatLocationsList(
      int32_t deriv_submatrix_index,
      const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
          submat_locations_list,
      NnetComputation* computation) const;
  void DoBackwardComputationFromSubmatLocations(
      int32_t deriv_submatrix_index,
      const std::vector<std::pair<int32_t, int32_t>>& submat_locations,
      NnetComputation* computation) const;
  // Adds row k of `deriv_submatrix_index` into row rows[k] of
  // `input_deriv_submatrix_index`.
  void DoBackwardComputationFromIndexes(int32_t deriv_submatrix_index,
                                        int32_t input_deriv_submatrix_index,
                                        const std::vector<int32_t>& rows,
                                        NnetComputation* computation) const;
  void AddBackpropStep(int32_t step, NnetComputation* computation) const;
  void DeallocateMatrices(NnetComputation* computation) const;
  void OutputDebugInfo(NnetComputation* computation) const;

  const ComputationRequest& request_;
  const Nnet& nnet_;
  ComputationGraph graph_;
  std::vector<StepInfo> steps_;
  std::vector<std::pair<int32_t, int32_t>> cindex_locations_;
};

// Appends (node, index) for each of `indexes`, in order.
void AppendCindexes(int32_t node, const std::vector<Index>& indexes,
                    std::vector<Cindex>* out);

}  // namespace nnet3

// The rows each component keeps from one chunk for the next, read against
// the layout of the computation in use. One per decodable, used by its
// thread only.
//
//   cache.SetLayout(&computation.cache_layout);   // before every chunk
//   computer.nnet_cache_ = &cache;
class NnetCache {
 public:
  NnetCache() = default;

  // Frees every entry and forgets the layout.
  void Reset();
  // Another layout than the one held resets the cache first; the same one
  // changes nothing. Not owned.
  void SetLayout(const NnetCacheLayout* layout);
  // Whether component c has an entry; an empty one counts.
  bool HasCache(int32_t c) const { return component_caches_.count(c) != 0; }
  // Throws std::out_of_range when c has no entry.
  const Matrix<float>& GetComponentCache(int32_t c) const {
    return component_caches_.at(c);
  }
  // An empty entry when the layout gives c fewer than one cache frame;
  // otherwise a copy of `rows` (the entry's matrix reused when its size is
  // unchanged).
  void SetComponentCache(int32_t c, const MatrixBase<float>& rows);
  // The layout's values for c; std::out_of_range when c is not listed. A
  // layout must be set.
  int32_t GetComponentCacheFrames(int32_t c) const {
    return layout_->cache_frames.at(c);
  }
  int32_t GetComponentCacheOffset(int32_t c) const {
    return layout_->cache_offset.at(c);
  }
  int32_t GetComponentNewFrames(int32_t c) const {
    return layout_->new_frames.at(c);
  }

 private:
  std::map<int32_t, Matrix<float>> component_caches_;
  const NnetCacheLayout* layout_ = nullptr;
};

}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPILE_H_
