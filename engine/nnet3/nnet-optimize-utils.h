// Tools that rewrite a compiled computation in place: finders of every
// argument that names a sub-matrix, a matrix or an index list; the
// renumberer that removes whatever no command uses any more (and merges
// duplicates) and numbers the rest densely; removal of no-op commands; the
// derivative time limiter; and the variable-merging optimizer that folds a
// copy's destination into its source (or the other way round).
//
//   VariableMergingOptimizer merger(options, nnet, request, &computation);
//   bool changed = merger.MergeVariables();   // renumbers when it merged
//   LimitDerivativeTimes(nnet, -10, 50, &computation);
//
// Every pass assumes a computation that passes the checker: arguments are
// not range-checked here.
#ifndef ENGINE_NNET3_NNET_OPTIMIZE_UTILS_H_
#define ENGINE_NNET3_NNET_OPTIMIZE_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-analyze.h"
#include "engine/nnet3/nnet-computation.h"

namespace kaldi {
namespace nnet3 {

class Nnet;
struct NnetOptimizeOptions;

// ---- Argument finders ----
// Each clears `out` and lists pointers into the command(s) or computation;
// the pointers stay valid while the vectors they point into are neither
// resized nor replaced.

// Sub-matrix arguments of one command in argument order; "Unknown command
// type." for a type outside the known ones.
void IdentifySubmatrixArgs(NnetComputation::Command* command,
                           std::vector<int32_t*>* out);
void IdentifySubmatrixArgs(std::vector<NnetComputation::Command>* commands,
                           std::vector<int32_t*>* out);
// Matrix arguments (allocation and deallocation commands); nothing for an
// unknown type.
void IdentifyMatrixArgs(NnetComputation::Command* command,
                        std::vector<int32_t*>* out);
void IdentifyMatrixArgs(std::vector<NnetComputation::Command>* commands,
                        std::vector<int32_t*>* out);
// The argument naming an `indexes`, `indexes_multi` or `indexes_ranges`
// entry, per command that has one.
void IdentifyIndexesArgs(std::vector<NnetComputation::Command>* commands,
                         std::vector<int32_t*>* out);
void IdentifyIndexesMultiArgs(std::vector<NnetComputation::Command>* commands,
                              std::vector<int32_t*>* out);
void IdentifyIndexesRangesArgs(std::vector<NnetComputation::Command>* commands,
                               std::vector<int32_t*>* out);
// The commands' sub-matrix arguments, then the sub-matrix of every
// indexes_multi pair that is not -1.
void IdentifySubmatrixArgsInComputation(NnetComputation* computation,
                                        std::vector<int32_t*>* out);
// The commands' matrix arguments; with `include_submatrices` the matrix of
// every sub-matrix from 1; then value and derivative matrix of every entry
// of input_output_info.
void IdentifyMatrixArgsInComputation(bool include_submatrices,
                                     NnetComputation* computation,
                                     std::vector<int32_t*>* out);

// Removes unused and duplicate sub-matrices, matrices and index lists and
// renumbers the survivors densely in their old order. Use once.
class ComputationRenumberer {
 public:
  explicit ComputationRenumberer(NnetComputation* computation)
      : computation_(computation) {}
  void Renumber();

  struct SubMatrixHasher {
    size_t operator()(const NnetComputation::SubMatrixInfo& s) const {
      const uint32_t h = static_cast<uint32_t>(s.matrix_index) +
                         19553u * static_cast<uint32_t>(s.row_offset) +
                         29297u * static_cast<uint32_t>(s.num_rows) +
                         42209u * static_cast<uint32_t>(s.col_offset) +
                         56527u * static_cast<uint32_t>(s.num_cols);
      return h;
    }
  };
  // Orders pointers to lists by their contents: shorter first, then
  // lexicographically.
  struct PointerCompare {
    template <typename T>
    bool operator()(const std::vector<T>* a, const std::vector<T>* b) const {
      if (a->size() != b->size()) return a->size() < b->size();
      return *a < *b;
    }
  };

 private:
  void RemoveUnusedIndexesMulti();
  void ComputeSubmatrixIsUsed();
  void ComputeMatrixIsUsed();
  void SetUpMappings();
  void RenumberSubmatrices();
  void RenumberMatrices();
  void RemoveIndexesMultiDuplicates();
  void RenumberIndexes();
  void RenumberIndexesRanges();

  NnetComputation* computation_;
  std::vector<bool> submatrix_is_used_;
  std::vector<bool> submatrix_is_kept_;
  std::vector<bool> matrix_is_used_;
  int32_t num_matrices_new_ = 0;
  int32_t num_submatrices_new_ = 0;
  std::vector<int32_t> old_to_new_matrix_;
  std::vector<int32_t> old_to_new_submatrix_;
};

void RenumberComputation(NnetComputation* computation);

// Deletes the kNoOperation commands; markers stay.
void RemoveNoOps(NnetComputation* computation);

// In input_output_info, replaces `old_matrix` by `new_matrix` on the input
// side (an input node's value, an output node's derivative) or the output
// side (an output node's value, an input node's derivative). True when
// something was replaced.
bool ReplaceInInput(const Nnet& nnet, int32_t old_matrix, int32_t new_matrix,
                    NnetComputation* computation);
bool ReplaceInOutput(const Nnet& nnet, int32_t old_matrix, int32_t new_matrix,
                     NnetComputation* computation);

// ---- Model-update consolidation ----

// Turns the several model-updating backprops of each updatable component
// into backprops without model update plus one final kBackprop that updates
// the model from consolidated copies of their inputs, outputs and output
// derivatives. Use once.
class ModelUpdateConsolidator {
 public:
  ModelUpdateConsolidator(const Nnet& nnet, NnetComputation* computation);
  void ConsolidateModelUpdate();

 private:
  void ConsolidateUpdateForComponent(int32_t component,
                                     const std::vector<int32_t>& backprops);
  // Copies each sub-matrix (used by the backprop command at the same
  // position) into consecutive rows of one new matrix; returns the new
  // matrix's whole sub-matrix.
  int32_t ConsolidateSubmatrices(const std::vector<int32_t>& commands,
                                 const std::vector<int32_t>& submatrices);
  void AppendDebugInfoForSubmatrix(
      int32_t submatrix, NnetComputation::MatrixDebugInfo* debug_info) const;
  void AddCommandsToComputation();

  const Nnet& nnet_;
  NnetComputation* computation_;
  // Per existing command, the commands to insert right before it.
  std::vector<std::vector<NnetComputation::Command>> extra_commands_;
  std::vector<NnetComputation::Command> final_commands_;
  std::vector<NnetComputation::Command> final_deallocate_commands_;
};

// ---- Derivative time limits ----

// Restricts backpropagation to rows whose t lies in [min_deriv_time,
// max_deriv_time]: derivative matrices shrink to those rows, derivative
// commands are narrowed or dropped. Row times come from the debug
// information; without it every matrix counts as fully inside and none as a
// derivative matrix, so only the allocation check, the no-op removal and the
// renumbering have an effect.
class DerivativeTimeLimiter {
 public:
  DerivativeTimeLimiter(const Nnet& nnet, int32_t min_deriv_time,
                        int32_t max_deriv_time, NnetComputation* computation);
  void LimitDerivTimes();

 private:
  struct MatrixPruneInfo {
    bool fully_inside_range = false;
    bool partly_inside_range = false;
    int32_t row_begin = 0;  // first row inside (partly inside only)
    int32_t row_end = 0;    // one past the last row inside
  };

  void EnsureMatricesHaveEntireSubmatrices();
  void ComputeMatrixPruneInfo();
  void ComputeSubmatrixMaps();
  void ModifyCommands();
  void ModifyCommand(NnetComputation::Command* command);
  void MapSimpleMatrixCommand(NnetComputation::Command* command);
  void MapIndexesCommand(NnetComputation::Command* command);
  void MapIndexesMultiCommand(NnetComputation::Command* command);
  void MapAddRowRangesCommand(NnetComputation::Command* command);
  void PruneMatrices();
  bool CanLimitMatrix(const Analyzer& analyzer, int32_t matrix) const;
  void LimitMatrices(const std::vector<bool>& will_limit);
  bool IsDerivMatrix(int32_t matrix) const;
  // Rows a mapped sub-matrix lost at its top and its bottom.
  int32_t LeftPrune(int32_t submatrix, int32_t mapped) const;
  int32_t RightPrune(int32_t submatrix, int32_t mapped) const;

  const Nnet& nnet_;
  int32_t min_deriv_time_;
  int32_t max_deriv_time_;
  NnetComputation* computation_;
  std::vector<int32_t> whole_submatrices_;
  std::vector<MatrixPruneInfo> matrix_prune_info_;
  std::vector<int32_t> submatrix_map_;
  std::vector<int32_t> submatrix_map_if_deriv_;
};

void LimitDerivativeTimes(const Nnet& nnet, int32_t min_deriv_time,
                          int32_t max_deriv_time, NnetComputation* computation);

// ---- Variable merging ----

// One pass of merging: where a copy (or an in-place propagation or
// backprop) joins two matrices whose lifetimes allow it, one matrix is
// re-expressed inside the other and the copy and surplus allocations go.
// Build on the current computation, call MergeVariables once, discard.
class VariableMergingOptimizer {
 public:
  VariableMergingOptimizer(const NnetOptimizeOptions& config, const Nnet& nnet,
                           const ComputationRequest& request,
                           NnetComputation* computation);
  // True when something was merged (the computation is then renumbered and
  // its no-ops removed).
  bool MergeVariables();

 private:
  // (left merge possible, right merge possible).
  std::pair<bool, bool> MayBeMerged(int32_t command, int32_t s1,
                                    int32_t s2) const;
  void DoLeftMerge(int32_t command, int32_t s1, int32_t s2);
  void DoRightMerge(int32_t command, int32_t s1, int32_t s2);
  void DoMergeCommon(int32_t command, int32_t keep, int32_t discard);
  void MarkAsDirty(int32_t s);

  const NnetOptimizeOptions& config_;
  const Nnet& nnet_;
  const ComputationRequest& request_;
  NnetComputation* computation_;
  Analyzer analyzer_;
  std::vector<std::vector<int32_t>> matrix_to_submatrix_;
  std::vector<bool> variable_dirty_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_OPTIMIZE_UTILS_H_
