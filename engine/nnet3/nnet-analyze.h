// Analysis of a compiled computation and its consistency checker.
//
// ComputationVariables cuts every matrix into "variables": the rectangles
// bounded by every row and column offset at which a sub-matrix of that
// matrix starts or ends, so that each sub-matrix is an exact union of
// variables. The Analyzer turns the command list into per-command read and
// write sets and per-variable and per-matrix access histories;
// ComputationAnalysis answers first-use and last-use questions from it, and
// ComputationChecker verifies a computation with it.
//
//   Analyzer analyzer;
//   analyzer.Init(nnet, computation);
//   ComputationAnalysis analysis(computation, analyzer);
//   int32_t first = analysis.FirstAccess(submatrix);
//
//   CheckComputation(nnet, request, computation, /*check_rewrite=*/true);
//
// Everything is built from scratch for an unchanged computation: whatever
// changes the computation builds a new Analyzer afterwards. The work is
// linear in the commands, sub-matrices and variables (apart from sorting the
// short per-command lists), since every compiled request is checked on a
// decoding thread.
#ifndef ENGINE_NNET3_NNET_ANALYZE_H_
#define ENGINE_NNET3_NNET_ANALYZE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-computation.h"

namespace kaldi {
namespace nnet3 {

class Nnet;

enum AccessType { kReadAccess = 0, kWriteAccess = 1, kReadWriteAccess = 2 };

struct Access {
  int32_t command_index = -1;
  AccessType access_type = kReadAccess;
  Access() = default;
  Access(int32_t command_index, AccessType access_type)
      : command_index(command_index), access_type(access_type) {}
};

// What one command reads and writes. Each list is sorted ascending without
// duplicates once the command is processed.
struct CommandAttributes {
  std::vector<int32_t> variables_read;
  std::vector<int32_t> variables_written;
  std::vector<int32_t> submatrices_read;
  std::vector<int32_t> submatrices_written;
  std::vector<int32_t> matrices_read;
  std::vector<int32_t> matrices_written;
  // Set for a backprop that updates the model.
  bool has_side_effects = false;
};

class ComputationVariables {
 public:
  // Computes the split points, the variables of every sub-matrix and the
  // matrix of every variable.
  void Init(const NnetComputation& computation);

  // Position of the first element of `sorted` not less than `value`.
  static int32_t FindIndexOf(const std::vector<int32_t>& sorted, int32_t value);

  int32_t GetMatrixForVariable(int32_t variable) const {
    return variable_to_matrix_[variable];
  }
  int32_t NumVariables() const { return num_variables_; }

  void AppendVariablesForSubmatrix(int32_t submatrix,
                                   std::vector<int32_t>* variables) const;
  // Every variable of the matrix, in increasing order.
  void AppendVariablesForMatrix(int32_t matrix,
                                std::vector<int32_t>* variables) const;
  const std::vector<int32_t>& VariablesForSubmatrix(int32_t submatrix) const {
    return variables_for_submatrix_[submatrix];
  }

  // Records an access of sub-matrix `submatrix` (nothing for 0). A write to
  // part of a matrix also counts its matrix as read: the rest of it is kept.
  void RecordAccessForSubmatrix(int32_t submatrix, AccessType access_type,
                                CommandAttributes* attributes) const;

  // "m3" for a matrix of one variable, else e.g. "m3(0:9,:)", "m3(:,10:19)"
  // or "m3(0:4,10:19)" (first and last row and column).
  std::string DescribeVariable(int32_t variable) const;

 private:
  void ComputeSplitPoints(const NnetComputation& computation);
  void ComputeVariablesForSubmatrix(const NnetComputation& computation);
  void ComputeVariableToMatrix();

  // Per matrix: 0, its size and every offset and end of its sub-matrices,
  // sorted without duplicates.
  std::vector<std::vector<int32_t>> column_split_points_;
  std::vector<std::vector<int32_t>> row_split_points_;
  // First variable of each matrix; one more entry than matrices, the last
  // being the number of variables.
  std::vector<int32_t> matrix_to_variable_index_;
  std::vector<int32_t> submatrix_to_matrix_;
  std::vector<bool> submatrix_is_whole_matrix_;
  std::vector<int32_t> variable_to_matrix_;
  int32_t num_variables_ = 0;
  std::vector<std::vector<int32_t>> variables_for_submatrix_;
};

struct MatrixAccesses {
  int32_t allocate_command = -1;
  int32_t deallocate_command = -1;
  // In command order, at most one per command.
  std::vector<Access> accesses;
  bool is_input = false;
  bool is_output = false;
};

// Errors with "Unknown command type." for a command type outside the list.
void ComputeCommandAttributes(const Nnet& nnet,
                              const NnetComputation& computation,
                              const ComputationVariables& variables,
                              std::vector<CommandAttributes>* attributes);

void ComputeVariableAccesses(
    const ComputationVariables& variables,
    const std::vector<CommandAttributes>& command_attributes,
    std::vector<std::vector<Access>>* variable_accesses);

// Errors with "Matrix N initialized twice." or "Matrix N destroyed twice.".
// kAllocMatrixFromOther* allocates arg1 and frees arg2.
void ComputeMatrixAccesses(
    const Nnet& nnet, const NnetComputation& computation,
    const ComputationVariables& variables,
    const std::vector<CommandAttributes>& command_attributes,
    std::vector<MatrixAccesses>* matrix_accesses);

struct Analyzer {
  ComputationVariables variables;
  std::vector<CommandAttributes> command_attributes;
  std::vector<std::vector<Access>> variable_accesses;
  std::vector<MatrixAccesses> matrix_accesses;
  void Init(const Nnet& nnet, const NnetComputation& computation);
};

// For every matrix, its sub-matrices s >= 1 in increasing order.
void ComputeMatrixToSubmatrix(const NnetComputation& computation,
                              std::vector<std::vector<int32_t>>* mat_to_submat);

// Queries on an analyzer built for `computation`; valid while both are
// unchanged. N below is the number of commands.
class ComputationAnalysis {
 public:
  ComputationAnalysis(const NnetComputation& computation,
                      const Analyzer& analyzer)
      : computation_(computation), analyzer_(analyzer) {}

  // First command using s, zeroing allocations not counted; -1 for an
  // input's sub-matrix, N when there is none.
  int32_t FirstAccess(int32_t s) const;
  // First access of m other than its allocation; -1 for an input, N when
  // there is none.
  int32_t FirstMatrixAccess(int32_t m) const;
  // N for an output; -1 when there is none.
  int32_t LastMatrixAccess(int32_t m) const;
  int32_t LastAccess(int32_t s) const;
  // Last command that writes part of s; N for an output, -1 when none.
  int32_t LastWriteAccess(int32_t s) const;
  // The first command after c that overwrites part of s, or the command that
  // frees its matrix (N when none does).
  int32_t DataInvalidatedCommand(int32_t c, int32_t s) const;

 private:
  const NnetComputation& computation_;
  const Analyzer& analyzer_;
};

void PrintMatrixAccesses(std::ostream& os,
                         const std::vector<MatrixAccesses>& matrix_accesses);
void PrintCommandAttributes(std::ostream& os,
                            const std::vector<CommandAttributes>& attributes);

struct CheckComputationOptions {
  // Whether CheckComputationRewrite runs (for unoptimized computations).
  bool check_rewrite = false;
};

// Verifies a computation, raising the toolkit error at the first
// inconsistency. Build, call Check once, discard.
class ComputationChecker {
 public:
  ComputationChecker(const CheckComputationOptions& config, const Nnet& nnet,
                     const NnetComputation& computation)
      : config_(config), nnet_(nnet), computation_(computation) {}
  void Check();

  // Arguments in range and fitting their components and matrices.
  void CheckComputationIndexes() const;
  // Exactly one marker, forward commands before it, backward after.
  void CheckComputationOrder() const;
  // Every matrix allocated before and freed after its uses.
  void CheckComputationMatrixAccesses() const;
  // Every variable written before it is read.
  void CheckComputationUndefined() const;
  void CheckComputationDebugInfo() const;
  // No variable written after it has been read.
  void CheckComputationRewrite() const;

 private:
  const CheckComputationOptions& config_;
  const Nnet& nnet_;
  const NnetComputation& computation_;
  Analyzer a_;
};

// Checks `computation`; the request is not used.
void CheckComputation(const Nnet& nnet, const ComputationRequest& request,
                      const NnetComputation& computation, bool check_rewrite);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_ANALYZE_H_
