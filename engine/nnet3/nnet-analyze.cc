/*
 * Works out which commands of a compiled computation touch which data, and checks the computation
 * against those facts. Matrices are cut into "variables", rectangles that no sub-matrix splits, so
 * overlap between sub-matrices becomes a comparison of integer lists. Analyzer::Init runs the
 * stages in order: variables, attributes per command, then access lists per variable and per
 * matrix. ComputationAnalysis answers first-use, last-use and invalidation queries from those
 * lists, and ComputationChecker raises KALDI_ERR on the first broken rule. Index 0 of matrices and
 * sub-matrices means "none", so loops over them start at 1.
 */
#include "engine/nnet3/nnet-analyze.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <utility>

#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-nnet.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {

namespace {

// Leaves the list ascending and free of duplicates, which is the form ForUnion and FindIndexOf
// depend on.
void SortAndUniq(std::vector<int32_t>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

// Calls f(value, type) for every value of the union of two sorted lists, the
// type telling which of them hold it.
template <typename F>
void ForUnion(const std::vector<int32_t>& read,
              const std::vector<int32_t>& written, F f) {
  // A merge of two lists that must each be sorted without repeats. With read {1,3} and written
  // {2,3} the calls are (1, read), (2, write), (3, read-write). A repeated value in one list would
  // be reported twice, possibly with different types.
  size_t i = 0, j = 0;
  while (i < read.size() || j < written.size()) {
    // The bounds tests come before the element comparisons, so neither list is indexed past its
    // end once the other still has values left.
    if (j == written.size() || (i < read.size() && read[i] < written[j])) {
      f(read[i++], kReadAccess);
    } else if (i == read.size() || written[j] < read[i]) {
      f(written[j++], kWriteAccess);
    } else {
      f(read[i], kReadWriteAccess);
      ++i;
      ++j;
    }
  }
}

// These two commands write a matrix merely to set it to zero. FirstAccess uses this to look past
// them to the first command that works with the data.
bool IsZeroingAlloc(CommandType t) {
  return t == kAllocMatrixZeroed || t == kAllocMatrixFromOtherZeroed;
}

// The distinct sub-matrices named in one indexes_multi list, -1 skipped.
std::vector<int32_t> DistinctSubmatrices(
    const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::vector<int32_t> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    // The sub-matrix number is kept and the row number dropped, so {(2,0),(-1,-1),(2,4),(3,1)}
    // gives {2,3}.
    if (p.first != -1) out.push_back(p.first);
  }
  SortAndUniq(&out);
  return out;
}

}  // namespace

// ---- ComputationVariables ----

void ComputationVariables::Init(const NnetComputation& computation) {
  // The order matters: the second step looks up positions in the split points and uses the
  // variable offsets of the first, and the third needs num_variables_ and the same offsets.
  ComputeSplitPoints(computation);
  ComputeVariablesForSubmatrix(computation);
  ComputeVariableToMatrix();
}

// Position of a value by binary search. The value has to be in the list, otherwise the result is
// the position of the next larger one. The callers meet this because ComputeSplitPoints put both
// edges of each sub-matrix into the lists they search.
int32_t ComputationVariables::FindIndexOf(const std::vector<int32_t>& sorted,
                                          int32_t value) {
  return static_cast<int32_t>(
      std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

// Collects, per matrix, the row and column positions where some sub-matrix begins or ends, then
// numbers the cells of the resulting grid. A 5x4 matrix with one sub-matrix on columns 0-1 and all
// rows gets row points {0,5} and column points {0,2,4}, hence 1 x 2 = 2 variables.
void ComputationVariables::ComputeSplitPoints(
    const NnetComputation& computation) {
  const size_t num_matrices = computation.matrices.size();
  column_split_points_.assign(num_matrices, {});
  row_split_points_.assign(num_matrices, {});
  for (size_t s = 1; s < computation.submatrices.size(); ++s) {
    const NnetComputation::SubMatrixInfo& info = computation.submatrices[s];
    row_split_points_[info.matrix_index].push_back(info.row_offset);
    row_split_points_[info.matrix_index].push_back(info.row_offset +
                                                   info.num_rows);
    column_split_points_[info.matrix_index].push_back(info.col_offset);
    column_split_points_[info.matrix_index].push_back(info.col_offset +
                                                      info.num_cols);
  }
  // The matrix's own edges are added too, so the grid covers the whole matrix even where no
  // sub-matrix reaches. Such uncovered cells still become variables and can later be reported as
  // unused.
  for (size_t m = 1; m < num_matrices; ++m) {
    column_split_points_[m].push_back(0);
    column_split_points_[m].push_back(computation.matrices[m].num_cols);
    row_split_points_[m].push_back(0);
    row_split_points_[m].push_back(computation.matrices[m].num_rows);
    SortAndUniq(&column_split_points_[m]);
    SortAndUniq(&row_split_points_[m]);
  }
  // Running totals: matrix m owns the variables from entry m up to, but not including, entry m +
  // 1. The extra last entry closes the range of the last matrix and is also the total. Entries 0
  // and 1 are both 0, since matrix 0 has no variables.
  matrix_to_variable_index_.assign(num_matrices + 1, 0);
  for (size_t m = 1; m < num_matrices; ++m) {
    const int32_t num_row_ranges =
        static_cast<int32_t>(row_split_points_[m].size()) - 1;
    const int32_t num_col_ranges =
        static_cast<int32_t>(column_split_points_[m].size()) - 1;
    matrix_to_variable_index_[m + 1] =
        matrix_to_variable_index_[m] + num_row_ranges * num_col_ranges;
  }
  num_variables_ = matrix_to_variable_index_.back();
}

// Lists the grid cells that each sub-matrix covers. As its edges are split points, it is an exact
// union of cells and never holds part of one.
void ComputationVariables::ComputeVariablesForSubmatrix(
    const NnetComputation& computation) {
  const size_t num_submatrices = computation.submatrices.size();
  variables_for_submatrix_.assign(num_submatrices, {});
  submatrix_is_whole_matrix_.assign(num_submatrices, false);
  submatrix_to_matrix_.assign(num_submatrices, 0);
  for (size_t s = 1; s < num_submatrices; ++s) {
    const NnetComputation::SubMatrixInfo& info = computation.submatrices[s];
    const int32_t m = info.matrix_index;
    submatrix_to_matrix_[s] = m;
    const std::vector<int32_t>& rows = row_split_points_[m];
    const std::vector<int32_t>& cols = column_split_points_[m];
    // The rows a to b - 1 and columns c to d - 1 count grid ranges, not matrix rows and columns.
    // With row points {0,5} and column points {0,2,4}, a sub-matrix on columns 2-3 gives a=0, b=1,
    // c=1, d=2 and so the single variable at offset 0 * 2 + 1 = 1.
    const int32_t a = FindIndexOf(rows, info.row_offset);
    const int32_t b = FindIndexOf(rows, info.row_offset + info.num_rows);
    const int32_t c = FindIndexOf(cols, info.col_offset);
    const int32_t d = FindIndexOf(cols, info.col_offset + info.num_cols);
    const int32_t num_col_ranges = static_cast<int32_t>(cols.size()) - 1;
    const int32_t num_row_ranges = static_cast<int32_t>(rows.size()) - 1;
    std::vector<int32_t>& vars = variables_for_submatrix_[s];
    // Row-major numbering with both loops ascending leaves the list sorted. DescribeVariable
    // inverts the same formula, so the two must change together.
    for (int32_t r = a; r < b; ++r) {
      for (int32_t k = c; k < d; ++k) {
        vars.push_back(matrix_to_variable_index_[m] + r * num_col_ranges + k);
      }
    }
    // Tells a write that replaces the complete matrix from one that leaves some of it alone;
    // RecordAccessForSubmatrix needs the difference.
    submatrix_is_whole_matrix_[s] =
        a == 0 && b == num_row_ranges && c == 0 && d == num_col_ranges;
  }
}

// The reverse of the offset table, filled range by range, so that a variable's matrix is found
// without a search.
void ComputationVariables::ComputeVariableToMatrix() {
  variable_to_matrix_.assign(num_variables_, 0);
  for (size_t m = 1; m + 1 < matrix_to_variable_index_.size(); ++m) {
    for (int32_t v = matrix_to_variable_index_[m];
         v < matrix_to_variable_index_[m + 1]; ++v) {
      variable_to_matrix_[v] = static_cast<int32_t>(m);
    }
  }
}

// Appends without sorting or removing repeats. A command may add several sub-matrices to one list,
// and ComputeCommandAttributes tidies the lists once at the end.
void ComputationVariables::AppendVariablesForSubmatrix(
    int32_t submatrix, std::vector<int32_t>* variables) const {
  const std::vector<int32_t>& vars = variables_for_submatrix_[submatrix];
  variables->insert(variables->end(), vars.begin(), vars.end());
}

// Takes the matrix's complete variable range, including cells that no sub-matrix covers, as
// zeroing allocations need.
void ComputationVariables::AppendVariablesForMatrix(
    int32_t matrix, std::vector<int32_t>* variables) const {
  for (int32_t v = matrix_to_variable_index_[matrix];
       v < matrix_to_variable_index_[matrix + 1]; ++v) {
    variables->push_back(v);
  }
}

// Enters one sub-matrix use at three levels: variables, sub-matrices and matrices. The lists are
// only appended to here, so one command can record several uses.
void ComputationVariables::RecordAccessForSubmatrix(
    int32_t submatrix, AccessType access_type,
    CommandAttributes* attributes) const {
  // Optional arguments, such as an absent input derivative in backprop, arrive as 0 and leave no
  // trace.
  if (submatrix == 0) return;
  const int32_t m = submatrix_to_matrix_[submatrix];
  switch (access_type) {
    case kReadAccess:
      AppendVariablesForSubmatrix(submatrix, &attributes->variables_read);
      attributes->matrices_read.push_back(m);
      attributes->submatrices_read.push_back(submatrix);
      break;
    case kWriteAccess:
      AppendVariablesForSubmatrix(submatrix, &attributes->variables_written);
      attributes->submatrices_written.push_back(submatrix);
      attributes->matrices_written.push_back(m);
      // A write to part of a matrix keeps the rest of its contents, so at matrix level it also
      // counts as a read and ForUnion later reports read-write. The variable lists stay a pure
      // write, because the covered cells themselves are replaced.
      if (!submatrix_is_whole_matrix_[submatrix]) {
        attributes->matrices_read.push_back(m);
      }
      break;
    case kReadWriteAccess:
      AppendVariablesForSubmatrix(submatrix, &attributes->variables_written);
      AppendVariablesForSubmatrix(submatrix, &attributes->variables_read);
      attributes->submatrices_written.push_back(submatrix);
      attributes->submatrices_read.push_back(submatrix);
      attributes->matrices_written.push_back(m);
      attributes->matrices_read.push_back(m);
      break;
  }
}

// Builds a readable name for error messages. An unsplit matrix is just "m1"; a split one shows
// inclusive ranges, with ":" for a dimension that is not split. For matrix 1 with row points {0,5}
// and column points {0,2,4}, its second variable is "m1(:,2:3)".
std::string ComputationVariables::DescribeVariable(int32_t variable) const {
  const int32_t m = variable_to_matrix_[variable];
  const int32_t k = variable - matrix_to_variable_index_[m];
  const std::vector<int32_t>& rows = row_split_points_[m];
  const std::vector<int32_t>& cols = column_split_points_[m];
  const int32_t num_col_ranges = static_cast<int32_t>(cols.size()) - 1;
  const int32_t num_row_ranges = static_cast<int32_t>(rows.size()) - 1;
  std::ostringstream os;
  os << 'm' << m;
  if (num_row_ranges == 1 && num_col_ranges == 1) return os.str();
  os << '(';
  if (num_row_ranges == 1) {
    os << ':';
  } else {
    // Undoes the row-major numbering: the quotient is the row range and the remainder, below, is
    // the column range.
    const int32_t r = k / num_col_ranges;
    os << rows[r] << ':' << (rows[r + 1] - 1);
  }
  os << ',';
  if (num_col_ranges == 1) {
    os << ':';
  } else {
    const int32_t c = k % num_col_ranges;
    os << cols[c] << ':' << (cols[c + 1] - 1);
  }
  os << ')';
  return os.str();
}

// ---- Command attributes and access lists ----

void ComputeCommandAttributes(const Nnet& nnet,
                              const NnetComputation& computation,
                              const ComputationVariables& vars,
                              std::vector<CommandAttributes>* attributes) {
  // Translates each command into the data it reads and writes. Everything later in the analysis
  // rests on these lists, so a new command type needs a case here as well as in
  // CheckComputationIndexes.
  const size_t num_commands = computation.commands.size();
  attributes->clear();
  attributes->resize(num_commands);
  for (size_t c = 0; c < num_commands; ++c) {
    const NnetComputation::Command& command = computation.commands[c];
    CommandAttributes& attr = (*attributes)[c];
    switch (command.command_type) {
      // Allocation without zeroing and deallocation touch no values, so they record no access.
      // ComputeMatrixAccesses picks them up from the command itself instead.
      case kAllocMatrixUndefined:
      case kDeallocMatrix:
      case kAllocMatrixFromOther:
      case kNoOperation:
      case kNoOperationMarker:
        break;
      case kAllocMatrixZeroed:
      case kAllocMatrixFromOtherZeroed:
        // Zeroing defines each cell of the matrix, so it counts as a write of the whole variable
        // range. This lets a later adding command, recorded as read-write, pass
        // CheckComputationUndefined.
        vars.AppendVariablesForMatrix(command.arg1, &attr.variables_written);
        attr.matrices_written.push_back(command.arg1);
        break;
      case kPropagate: {
        vars.RecordAccessForSubmatrix(command.arg3, kReadAccess, &attr);
        // A component that adds to its output depends on what is already there, so the output is a
        // read as well as a write. Recorded as a plain write, values needed from before would look
        // overwritten.
        const int32_t props = nnet.GetComponent(command.arg1)->Properties();
        vars.RecordAccessForSubmatrix(
            command.arg4,
            (props & kPropagateAdds) ? kReadWriteAccess : kWriteAccess, &attr);
        break;
      }
      case kStoreStats:
        vars.RecordAccessForSubmatrix(command.arg2, kReadAccess, &attr);
        break;
      case kBackprop:
      case kBackpropNoModelUpdate: {
        // Input value, output value and output derivative are read; either value may be 0 when the
        // component does not need it. The input derivative in arg6 is the one written.
        vars.RecordAccessForSubmatrix(command.arg3, kReadAccess, &attr);
        vars.RecordAccessForSubmatrix(command.arg4, kReadAccess, &attr);
        vars.RecordAccessForSubmatrix(command.arg5, kReadAccess, &attr);
        const int32_t props = nnet.GetComponent(command.arg1)->Properties();
        vars.RecordAccessForSubmatrix(
            command.arg6,
            (props & kBackpropAdds) ? kReadWriteAccess : kWriteAccess, &attr);
        // Updating a component changes state that no matrix access shows. The flag marks that the
        // command matters even if nothing reads its output matrix.
        if (command.command_type == kBackprop &&
            (props & kUpdatableComponent)) {
          attr.has_side_effects = true;
        }
        break;
      }
      case kMatrixCopy:
        vars.RecordAccessForSubmatrix(command.arg1, kWriteAccess, &attr);
        vars.RecordAccessForSubmatrix(command.arg2, kReadAccess, &attr);
        break;
      case kMatrixAdd:
      case kAddRows:
      case kAddRowRanges:
        // Adding uses the old destination values, hence read-write.
        vars.RecordAccessForSubmatrix(command.arg1, kReadWriteAccess, &attr);
        vars.RecordAccessForSubmatrix(command.arg2, kReadAccess, &attr);
        break;
      case kCopyRows: {
        const std::vector<int32_t>& idx = computation.indexes[command.arg3];
        // Rows whose index is -1 keep their values.
        const bool keeps_rows =
            std::find(idx.begin(), idx.end(), -1) != idx.end();
        vars.RecordAccessForSubmatrix(
            command.arg1, keeps_rows ? kReadWriteAccess : kWriteAccess, &attr);
        vars.RecordAccessForSubmatrix(command.arg2, kReadAccess, &attr);
        break;
      }
      case kCopyRowsMulti:
      case kAddRowsMulti:
        // Here arg1 is the destination and the listed sub-matrices are sources; the to-rows
        // commands below turn the direction round.
        vars.RecordAccessForSubmatrix(command.arg1,
                                      command.command_type == kCopyRowsMulti
                                          ? kWriteAccess
                                          : kReadWriteAccess,
                                      &attr);
        for (int32_t s :
             DistinctSubmatrices(computation.indexes_multi[command.arg2])) {
          vars.RecordAccessForSubmatrix(s, kReadAccess, &attr);
        }
        break;
      case kCopyToRowsMulti:
      case kAddToRowsMulti:
        vars.RecordAccessForSubmatrix(command.arg1, kReadAccess, &attr);
        for (int32_t s :
             DistinctSubmatrices(computation.indexes_multi[command.arg2])) {
          // The pairs may name just some rows of a target and the other rows keep their values, so
          // even the copying form is recorded as read-write.
          vars.RecordAccessForSubmatrix(s, kReadWriteAccess, &attr);
        }
        break;
      default:
        KALDI_ERR << "Unknown command type.";
    }
    // One command can name the same data more than once, for instance through two arguments in the
    // same matrix. Sorting and removing repeats here gives ForUnion the input it requires and
    // yields a single access per command.
    SortAndUniq(&attr.variables_read);
    SortAndUniq(&attr.variables_written);
    SortAndUniq(&attr.submatrices_read);
    SortAndUniq(&attr.submatrices_written);
    SortAndUniq(&attr.matrices_read);
    SortAndUniq(&attr.matrices_written);
  }
}

// Turns the per-command lists round into a list per variable. Commands are visited in ascending
// order and each adds at most one Access to a variable, so the lists are sorted by command index.
// The code that uses front(), back() or an early break depends on that.
void ComputeVariableAccesses(
    const ComputationVariables& variables,
    const std::vector<CommandAttributes>& command_attributes,
    std::vector<std::vector<Access>>* variable_accesses) {
  variable_accesses->clear();
  variable_accesses->resize(variables.NumVariables());
  for (size_t c = 0; c < command_attributes.size(); ++c) {
    const CommandAttributes& attr = command_attributes[c];
    ForUnion(attr.variables_read, attr.variables_written,
             [&](int32_t v, AccessType type) {
               (*variable_accesses)[v].emplace_back(static_cast<int32_t>(c),
                                                    type);
             });
  }
}

// Builds the same kind of access list per matrix, and adds the allocating and freeing commands and
// whether the matrix comes from or goes to the user of the computation.
void ComputeMatrixAccesses(
    const Nnet& nnet, const NnetComputation& computation,
    const ComputationVariables& variables,
    const std::vector<CommandAttributes>& command_attributes,
    std::vector<MatrixAccesses>* matrix_accesses) {
  (void)variables;
  matrix_accesses->clear();
  matrix_accesses->resize(computation.matrices.size());
  // The value -1 means "no such command yet", so a second allocation of the same matrix is noticed
  // here, before the checker runs. The same holds for deallocation below.
  auto allocate = [&](int32_t m, int32_t c) {
    MatrixAccesses& ma = (*matrix_accesses)[m];
    if (ma.allocate_command != -1) {
      KALDI_ERR << "Matrix " << m << " initialized twice.";
    }
    ma.allocate_command = c;
  };
  auto deallocate = [&](int32_t m, int32_t c) {
    MatrixAccesses& ma = (*matrix_accesses)[m];
    if (ma.deallocate_command != -1) {
      KALDI_ERR << "Matrix " << m << " destroyed twice.";
    }
    ma.deallocate_command = c;
  };
  for (size_t ci = 0; ci < command_attributes.size(); ++ci) {
    const int32_t c = static_cast<int32_t>(ci);
    const CommandAttributes& attr = command_attributes[ci];
    ForUnion(attr.matrices_read, attr.matrices_written,
             [&](int32_t m, AccessType type) {
               (*matrix_accesses)[m].accesses.emplace_back(c, type);
             });
    const NnetComputation::Command& command = computation.commands[ci];
    switch (command.command_type) {
      case kAllocMatrixUndefined:
      case kAllocMatrixZeroed:
        allocate(command.arg1, c);
        break;
      case kDeallocMatrix:
        deallocate(command.arg1, c);
        break;
      // Taking over another matrix's storage starts the life of arg1 and ends that of arg2 in the
      // same command.
      case kAllocMatrixFromOther:
      case kAllocMatrixFromOtherZeroed:
        allocate(command.arg1, c);
        deallocate(command.arg2, c);
        break;
      default:
        break;
    }
  }
  // Values and derivatives flow in opposite directions. For an input node with {1, 6}, m1 is
  // supplied from outside and m6 is handed out; for an output node with {3, 4}, m3 is handed out
  // and m4 is supplied. A derivative index of 0 means there is none.
  for (const auto& entry : computation.input_output_info) {
    const int32_t value_matrix = entry.second.first;
    const int32_t deriv_matrix = entry.second.second;
    const bool is_input = nnet.IsInputNode(entry.first);
    if (is_input) {
      (*matrix_accesses)[value_matrix].is_input = true;
      if (deriv_matrix != 0) (*matrix_accesses)[deriv_matrix].is_output = true;
    } else {
      (*matrix_accesses)[value_matrix].is_output = true;
      if (deriv_matrix != 0) (*matrix_accesses)[deriv_matrix].is_input = true;
    }
  }
}

// Each stage reads the results of the one before, so the order is fixed. The command arguments are
// used as subscripts on the way, which is why the checker tests their ranges first.
void Analyzer::Init(const Nnet& nnet, const NnetComputation& computation) {
  variables.Init(computation);
  ComputeCommandAttributes(nnet, computation, variables, &command_attributes);
  ComputeVariableAccesses(variables, command_attributes, &variable_accesses);
  ComputeMatrixAccesses(nnet, computation, variables, command_attributes,
                        &matrix_accesses);
}

// Inverts the sub-matrix table. Sub-matrices are visited in ascending order, so each matrix's list
// is ascending too.
void ComputeMatrixToSubmatrix(
    const NnetComputation& computation,
    std::vector<std::vector<int32_t>>* mat_to_submat) {
  mat_to_submat->clear();
  mat_to_submat->resize(computation.matrices.size());
  for (size_t s = 1; s < computation.submatrices.size(); ++s) {
    (*mat_to_submat)[computation.submatrices[s].matrix_index].push_back(
        static_cast<int32_t>(s));
  }
}

// ---- ComputationAnalysis ----

int32_t ComputationAnalysis::FirstAccess(int32_t s) const {
  // First command that uses the data of sub-matrix s, zeroing allocations aside. An input matrix
  // gives -1, as its data exists before command 0; a sub-matrix without such a use gives the
  // number of commands. If m5 is zeroed by command 6, written by 7 and read by 9, the answer for a
  // sub-matrix covering it is 7.
  const int32_t num_commands =
      static_cast<int32_t>(computation_.commands.size());
  const int32_t m = computation_.submatrices[s].matrix_index;
  if (analyzer_.matrix_accesses[m].is_input) return -1;
  int32_t ans = num_commands;
  for (int32_t v : analyzer_.variables.VariablesForSubmatrix(s)) {
    for (const Access& access : analyzer_.variable_accesses[v]) {
      if (IsZeroingAlloc(
              computation_.commands[access.command_index].command_type)) {
        continue;
      }
      // The variable's list is in command order, so its first access that is not a zeroing one is
      // its earliest. The minimum is then taken over the variables.
      ans = std::min(ans, access.command_index);
      break;
    }
  }
  return ans;
}

// Like FirstAccess, but for a whole matrix and from its own access list. The allocating command is
// skipped by its index, since a zeroing allocation appears there as a write.
int32_t ComputationAnalysis::FirstMatrixAccess(int32_t m) const {
  const int32_t num_commands =
      static_cast<int32_t>(computation_.commands.size());
  const MatrixAccesses& ma = analyzer_.matrix_accesses[m];
  if (ma.is_input) return -1;
  for (const Access& access : ma.accesses) {
    if (access.command_index != ma.allocate_command) {
      return std::min(access.command_index, num_commands);
    }
  }
  return num_commands;
}

// Last use of a matrix by command index. An output matrix counts as used after the last command,
// so it returns the number of commands; a matrix without accesses returns -1. Deallocation is not
// an access and does not count.
int32_t ComputationAnalysis::LastMatrixAccess(int32_t m) const {
  const MatrixAccesses& ma = analyzer_.matrix_accesses[m];
  if (ma.is_output) return static_cast<int32_t>(computation_.commands.size());
  return ma.accesses.empty() ? -1 : ma.accesses.back().command_index;
}

// The latest access to any variable of s, with the same special results as LastMatrixAccess.
// Accesses through other sub-matrices count as well when they share a variable with s.
int32_t ComputationAnalysis::LastAccess(int32_t s) const {
  const int32_t m = computation_.submatrices[s].matrix_index;
  if (analyzer_.matrix_accesses[m].is_output) {
    return static_cast<int32_t>(computation_.commands.size());
  }
  int32_t ans = -1;
  for (int32_t v : analyzer_.variables.VariablesForSubmatrix(s)) {
    const std::vector<Access>& accesses = analyzer_.variable_accesses[v];
    if (!accesses.empty()) {
      ans = std::max(ans, accesses.back().command_index);
    }
  }
  return ans;
}

// As LastAccess, but reads are passed over. With a write at command 7 and a read at 9 it gives 7,
// where LastAccess gives 9. An output matrix still returns the number of commands, whatever its
// last write was.
int32_t ComputationAnalysis::LastWriteAccess(int32_t s) const {
  const int32_t m = computation_.submatrices[s].matrix_index;
  if (analyzer_.matrix_accesses[m].is_output) {
    return static_cast<int32_t>(computation_.commands.size());
  }
  int32_t ans = -1;
  for (int32_t v : analyzer_.variables.VariablesForSubmatrix(s)) {
    const std::vector<Access>& accesses = analyzer_.variable_accesses[v];
    // Searching from the back finds the variable's last write first, so the loop can stop there.
    for (auto it = accesses.rbegin(); it != accesses.rend(); ++it) {
      if (it->access_type != kReadAccess) {
        ans = std::max(ans, it->command_index);
        break;
      }
    }
  }
  return ans;
}

// First command after c at which the contents of s stop being what they were: a write to any of
// its variables, or the matrix's deallocation. If neither follows, it is the number of commands.
// With writes at 6 and 7 and deallocation at 11, c = 6 gives 7 and c = 7 gives 11.
int32_t ComputationAnalysis::DataInvalidatedCommand(int32_t c,
                                                    int32_t s) const {
  const int32_t m = computation_.submatrices[s].matrix_index;
  const int32_t dealloc = analyzer_.matrix_accesses[m].deallocate_command;
  int32_t ans = dealloc == -1
                    ? static_cast<int32_t>(computation_.commands.size())
                    : dealloc;
  for (int32_t v : analyzer_.variables.VariablesForSubmatrix(s)) {
    for (const Access& access : analyzer_.variable_accesses[v]) {
      // Strictly after c, so a write made by c itself does not count as invalidating its own
      // result. Read-write accesses change the data and count as writes.
      if (access.command_index > c && access.access_type != kReadAccess) {
        ans = std::min(ans, access.command_index);
        break;
      }
    }
  }
  return ans;
}

// ---- Printing ----

void PrintMatrixAccesses(std::ostream& os,
                         const std::vector<MatrixAccesses>& matrix_accesses) {
  // One line per matrix, such as "m5: init-command=6, destroy-command=11, accesses=c6(w) c7(w)
  // c9(r) ". A command of -1 means there is none, as for the allocation of an input.
  for (size_t m = 1; m < matrix_accesses.size(); ++m) {
    const MatrixAccesses& ma = matrix_accesses[m];
    os << "m" << m << ": init-command=" << ma.allocate_command
       << ", destroy-command=" << ma.deallocate_command << ", accesses=";
    for (const Access& access : ma.accesses) {
      os << "c" << access.command_index << "("
         << (access.access_type == kReadAccess
                 ? "r"
                 : (access.access_type == kWriteAccess ? "w" : "rw"))
         << ") ";
    }
    os << "\n";
  }
}

namespace {
// An empty list prints nothing, not even its brackets, which keeps lines for commands without
// accesses short.
void PrintList(std::ostream& os, const char* open, char prefix,
               const std::vector<int32_t>& list, const char* close) {
  if (list.empty()) return;
  os << open;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) os << ',';
    os << prefix << list[i];
  }
  os << close;
}
}  // namespace

// Variables come first, then matrices. A propagation from m1 to m2, both unsplit and holding
// variables 0 and 1, prints "c1: r(v0) w(v1) r(m1) w(m2)" when the component does not add to its
// output.
void PrintCommandAttributes(std::ostream& os,
                            const std::vector<CommandAttributes>& attributes) {
  for (size_t c = 0; c < attributes.size(); ++c) {
    const CommandAttributes& attr = attributes[c];
    os << "c" << c << ": ";
    PrintList(os, "r(", 'v', attr.variables_read, ") ");
    PrintList(os, "w(", 'v', attr.variables_written, ") ");
    PrintList(os, "r(", 'm', attr.matrices_read, ") ");
    PrintList(os, "w(", 'm', attr.matrices_written, ")");
    os << "\n";
  }
}

// ---- ComputationChecker ----

void ComputationChecker::Check() {
  // Argument ranges are checked before a_.Init, because the analysis uses those arguments as
  // subscripts without testing them. The remaining checks read the tables in a_ and so have to
  // follow it.
  CheckComputationIndexes();
  a_.Init(nnet_, computation_);
  CheckComputationOrder();
  CheckComputationMatrixAccesses();
  CheckComputationUndefined();
  CheckComputationDebugInfo();
  if (config_.check_rewrite) CheckComputationRewrite();
}

// Requires that no variable changes once a command has purely read it, a rule for computations
// that are not yet optimised. Several read-write accesses in a row are allowed, so sums can build
// up: write, read-write, read passes, while write, read, read-write fails.
void ComputationChecker::CheckComputationRewrite() const {
  const int32_t num_variables = a_.variables.NumVariables();
  for (int32_t v = 0; v < num_variables; ++v) {
    const std::vector<Access>& accesses = a_.variable_accesses[v];
    if (accesses.empty()) {
      const int32_t m = a_.variables.GetMatrixForVariable(v);
      // An input may go unused, because the caller supplies it whether or not a command needs it.
      if (a_.matrix_accesses[m].is_input) continue;
      KALDI_ERR << "Variable " << v << " = " << a_.variables.DescribeVariable(v)
                << "is never used.";
    }
    bool read = false;
    for (const Access& access : accesses) {
      if (read && access.access_type != kReadAccess) {
        KALDI_ERR << "Variable " << v << " = "
                  << a_.variables.DescribeVariable(v)
                  << "is modified after being read "
                  << "(this is not expected before optimization)";
      }
      if (access.access_type == kReadAccess) read = true;
    }
  }
}

// Requires that each variable outside the input matrices starts with a pure write, so no command
// works on undefined contents. If m2 is allocated undefined and a component that adds propagates
// into it, the first access is read-write and the check fails; a zeroing allocation records a
// write beforehand and it passes.
void ComputationChecker::CheckComputationUndefined() const {
  const int32_t num_variables = a_.variables.NumVariables();
  for (int32_t v = 0; v < num_variables; ++v) {
    const int32_t m = a_.variables.GetMatrixForVariable(v);
    if (a_.matrix_accesses[m].is_input) continue;
    const std::vector<Access>& accesses = a_.variable_accesses[v];
    if (accesses.empty()) {
      KALDI_ERR << "Variable " << v
                << " == " << a_.variables.DescribeVariable(v)
                << "is never used.";
    }
    // The list is in command order, so element 0 is the earliest access. Read-write is refused
    // along with read, as it uses the old value too.
    if (accesses[0].access_type != kWriteAccess) {
      KALDI_ERR << "Variable " << v
                << " == " << a_.variables.DescribeVariable(v)
                << "is read before it is written to";
    }
  }
}

namespace {
// Warn-once flag of never-accessed input matrices: the thread that changes
// it from false to true writes the warning.
std::atomic<bool> g_unused_input_warned(false);
}  // namespace

// Checks the life of each matrix: allocated, then used, then freed. Inputs must not be allocated
// and outputs must not be freed by the computation, since they come from or go to the outside.
void ComputationChecker::CheckComputationMatrixAccesses() const {
  const int32_t num_matrices =
      static_cast<int32_t>(computation_.matrices.size());
  for (int32_t m = 1; m < num_matrices; ++m) {
    const MatrixAccesses& ma = a_.matrix_accesses[m];
    if (ma.is_input) {
      if (ma.allocate_command != -1) {
        KALDI_ERR << "Input matrix is initialized.";
      }
    } else {
      if (ma.allocate_command == -1) {
        KALDI_ERR << "Matrix m" << m << "is not initialized.";
      }
      if (ma.accesses.empty()) {
        KALDI_ERR << "Matrix m" << m << " is never accessed.";
      }
      // An equal index is accepted because a zeroing allocation is itself recorded as a write at
      // its own command.
      if (ma.accesses.front().command_index < ma.allocate_command) {
        KALDI_ERR << "Matrix m" << m << " is accessed before it is initialized";
      }
    }
    if (ma.is_output) {
      if (ma.deallocate_command != -1) {
        KALDI_ERR << "Output matrix is destroyed.";
      }
    } else {
      // Each matrix that is not an output needs a freeing command, inputs included.
      if (ma.deallocate_command == -1) {
        KALDI_ERR << "Matrix m" << m << " is not destroyed.";
      }
      if (ma.accesses.empty()) {
        if (ma.is_input) {
          // Set afresh each time, because a failed exchange overwrites it with the flag's current
          // value.
          bool expected = false;
          if (g_unused_input_warned.compare_exchange_strong(expected, true)) {
            KALDI_WARN << "Matrix m" << m << " is never accessed. Allowing "
                       << "because it is an input (un-needed input or "
                       << "derivative?)  Will warn only once.";
          }
        } else {
          KALDI_ERR << "Matrix m" << m << " is never accessed.";
        }
      } else if (ma.accesses.back().command_index >= ma.deallocate_command) {
        KALDI_ERR << "Matrix m" << m << " is accessed after it is destroyed";
      }
    }
  }
}

// Checks the split into a forward and a backward half: propagation and statistics come before the
// single marker, backprop after it. For example, with the marker at command 5, propagations at 1
// and 3 and statistics at 4 pass, as do backprops at 7 and 9.
void ComputationChecker::CheckComputationOrder() const {
  const int32_t num_commands =
      static_cast<int32_t>(computation_.commands.size());
  int32_t marker = -1, num_markers = 0;
  for (int32_t c = 0; c < num_commands; ++c) {
    if (computation_.commands[c].command_type == kNoOperationMarker) {
      // The post-increment makes the test true just for the first marker, while further ones are
      // still counted for the test below.
      if (num_markers++ == 0) marker = c;
    }
  }
  if (num_markers != 1) {
    KALDI_ERR << "Expected exactly one kNoOperationMarker marker.";
  }
  for (int32_t c = 0; c < num_commands; ++c) {
    const CommandType t = computation_.commands[c].command_type;
    if (t == kNoOperationMarker && c != marker) {
      KALDI_ERR << "Found kNoOpMarker in unexpected place";
    }
    if ((t == kBackprop || t == kBackpropNoModelUpdate) && c < marker) {
      KALDI_ERR << "Backprop occurs before kNoOpMarker";
    }
    if (t == kPropagate && c > marker) {
      KALDI_ERR << "Propagate occurs after kNoOpMarker";
    }
    if (t == kStoreStats && c > marker) {
      KALDI_ERR << "StoreStats occurs after kNoOpMarker";
    }
  }
}

// Debug information is optional, so an empty table passes. When present it has an entry for each
// matrix, the unused entry 0 included, with one Cindex per row.
void ComputationChecker::CheckComputationDebugInfo() const {
  if (computation_.matrix_debug_info.empty()) return;
  if (computation_.matrix_debug_info.size() != computation_.matrices.size()) {
    KALDI_ERR << "Debug info has wrong size";
  }
  for (size_t m = 1; m < computation_.matrices.size(); ++m) {
    if (computation_.matrix_debug_info[m].cindexes.size() !=
        static_cast<size_t>(computation_.matrices[m].num_rows)) {
      KALDI_ERR << "Debug info for matrix m" << m << " has wrong num-rows.";
    }
  }
}

// Checks each command's arguments on their own, without the access tables: ranges, matching
// dimensions, and the component properties that allow or require an argument. Range tests come
// before the subscripts that use the same index and rely on KALDI_ERR throwing, so their order
// must be kept.
void ComputationChecker::CheckComputationIndexes() const {
  const NnetComputation& comp = computation_;
  const int32_t num_matrices = static_cast<int32_t>(comp.matrices.size());
  const int32_t num_submatrices = static_cast<int32_t>(comp.submatrices.size());
  const int32_t num_components = nnet_.NumComponents();
  const int32_t num_precomputed =
      static_cast<int32_t>(comp.component_precomputed_indexes.size());
  const auto& sub = comp.submatrices;
  auto matrix_ok = [&](int32_t m) { return m >= 1 && m < num_matrices; };
  auto sub_ok = [&](int32_t s) { return s >= 1 && s < num_submatrices; };
  // For arguments that may be left out, where 0 stands for "not supplied".
  auto sub_or_none_ok = [&](int32_t s) {
    return s >= 0 && s < num_submatrices;
  };
  // Index 0 means no precomputed indexes, and a simple component has to use it.
  auto check_precomputed = [&](int32_t index, int32_t props) {
    if (index < 0 || index >= num_precomputed) {
      KALDI_ERR << "Precomputed-indexes index out of range";
    }
    if (index != 0 && (props & kSimpleComponent)) {
      KALDI_ERR << "Precomputed-indexes index nonzero for simple component";
    }
  };

  for (const NnetComputation::Command& c : comp.commands) {
    switch (c.command_type) {
      case kAllocMatrixUndefined:
      case kAllocMatrixZeroed:
      case kDeallocMatrix:
        if (!matrix_ok(c.arg1)) KALDI_ERR << "matrix index out of range.";
        break;
      case kAllocMatrixFromOther:
      case kAllocMatrixFromOtherZeroed:
        if (!matrix_ok(c.arg1) || !matrix_ok(c.arg2)) {
          KALDI_ERR << "matrix index out of range.";
        }
        // The new matrix takes over the other's storage, so both must have the same shape.
        if (comp.matrices[c.arg1].num_rows != comp.matrices[c.arg2].num_rows ||
            comp.matrices[c.arg1].num_cols != comp.matrices[c.arg2].num_cols) {
          KALDI_ERR << "Dimension mismatch in kAllocMatrixFromOther* command";
        }
        break;
      case kPropagate: {
        if (c.arg1 < 0 || c.arg1 >= num_components) {
          KALDI_ERR << "Component index out of range";
        }
        const Component* component = nnet_.GetComponent(c.arg1);
        const int32_t props = component->Properties();
        check_precomputed(c.arg2, props);
        if (!sub_or_none_ok(c.arg3) ||
            (c.arg3 == 0 && !(props & kSimpleComponent)) || !sub_ok(c.arg4)) {
          KALDI_ERR << "Sub-matrix indexes out of range.";
        }
        if (sub[c.arg3].num_cols != component->InputDim() ||
            sub[c.arg4].num_cols != component->OutputDim()) {
          KALDI_ERR << "Input-dim mismatch.";
        }
        // A simple component maps each input row to the output row of the same number, so the row
        // counts must agree.
        if ((props & kSimpleComponent) &&
            sub[c.arg3].num_rows != sub[c.arg4].num_rows) {
          KALDI_ERR << "Num-rows mismatch for simple component.";
        }
        // The same sub-matrix as input and output means the result overwrites its own source,
        // which the component has to support.
        if (c.arg3 == c.arg4 && !(props & kPropagateInPlace)) {
          KALDI_ERR << "In-place propagation not supported for this component";
        }
        break;
      }
      case kStoreStats: {
        if (c.arg1 < 0 || c.arg1 >= num_components) {
          KALDI_ERR << "Component index out of range";
        }
        const Component* component = nnet_.GetComponent(c.arg1);
        if (!(component->Properties() & kStoresStats)) {
          KALDI_ERR << "StoreStats called on component that does not do it.";
        }
        if (!sub_ok(c.arg2)) {
          KALDI_ERR << "Invalid sub-matrix index in StoreStats";
        }
        // Statistics are taken from the component's output, so the width is compared with
        // OutputDim.
        if (sub[c.arg2].num_cols != component->OutputDim()) {
          KALDI_ERR << "Dimension mismatch in StoreStats";
        }
        break;
      }
      case kBackprop:
      case kBackpropNoModelUpdate: {
        if (c.arg1 < 0 || c.arg1 >= num_components) {
          KALDI_ERR << "Component index in backprop invalid or out of range";
        }
        const Component* component = nnet_.GetComponent(c.arg1);
        const int32_t props = component->Properties();
        check_precomputed(c.arg2, props);
        // The output derivative in arg5 is the starting point of backprop and is required. The
        // input value, output value and input derivative may each be 0 at this point; the property
        // tests below decide when a value has to be there.
        if (!sub_or_none_ok(c.arg3) || !sub_or_none_ok(c.arg4) ||
            !sub_or_none_ok(c.arg6) || !sub_ok(c.arg5)) {
          KALDI_ERR << "Submatrix index out of range for backprop.";
        }
        if ((props & kBackpropNeedsInput) && c.arg3 == 0) {
          KALDI_ERR << "Backprop input needed but not supplied.";
        }
        if ((props & kBackpropNeedsOutput) && c.arg4 == 0) {
          KALDI_ERR << "Backprop output needed but not supplied.";
        }
        // Without an input derivative to write, a component that has no parameters to update would
        // produce nothing.
        if (c.arg6 == 0 && !(props & kUpdatableComponent)) {
          KALDI_ERR << "Backprop is done but has no effect.";
        }
        if (c.arg5 == c.arg6 && !(props & kBackpropInPlace)) {
          KALDI_ERR << "In-place backprop used where not supported.";
        }
        if (c.arg3 != 0 && sub[c.arg3].num_cols != component->InputDim()) {
          KALDI_ERR << "Input-dim mismatch in backprop.";
        }
        if (c.arg4 != 0 && sub[c.arg4].num_cols != component->OutputDim()) {
          KALDI_ERR << "Output-dim mismatch in backprop.";
        }
        if (sub[c.arg5].num_cols != component->OutputDim()) {
          KALDI_ERR << "Output-dim mismatch in backprop.";
        }
        if (c.arg6 != 0 && sub[c.arg6].num_cols != component->InputDim()) {
          KALDI_ERR << "Input-dim mismatch in backprop.";
        }
        // Values and derivatives of the same side belong to the same rows, so their row counts
        // must match: arg3 with arg6 for the input, arg4 with arg5 for the output.
        if (c.arg3 != 0 && c.arg6 != 0 &&
            sub[c.arg3].num_rows != sub[c.arg6].num_rows) {
          KALDI_ERR << "Num-rows mismatch in backprop input";
        }
        if (c.arg4 != 0 && sub[c.arg4].num_rows != sub[c.arg5].num_rows) {
          KALDI_ERR << "Num-rows mismatch in backprop output";
        }
        // A general component may have different row counts on its two sides; a simple one may
        // not.
        if ((props & kSimpleComponent) && c.arg6 != 0 &&
            sub[c.arg6].num_rows != sub[c.arg5].num_rows) {
          KALDI_ERR << "Num-rows mismatch in backprop input vs output.";
        }
        break;
      }
      case kMatrixCopy:
      case kMatrixAdd:
        // The range tests stand first in the condition, so the size comparisons are evaluated just
        // for valid indexes.
        if (!sub_ok(c.arg1) || !sub_ok(c.arg2) ||
            sub[c.arg1].num_rows != sub[c.arg2].num_rows ||
            sub[c.arg1].num_cols != sub[c.arg2].num_cols) {
          KALDI_ERR << "Submatrix indexes out of range in matrix copy/add";
        }
        if (c.arg1 == c.arg2) KALDI_ERR << "Adding/copying to self";
        break;
      case kCopyRows:
      case kAddRows: {
        if (!sub_ok(c.arg1) || !sub_ok(c.arg2) || c.arg3 < 0 ||
            c.arg3 >= static_cast<int32_t>(comp.indexes.size())) {
          KALDI_ERR << "Index out of range in add-rows/copy-rows command.";
        }
        const std::vector<int32_t>& idx = comp.indexes[c.arg3];
        // The list holds one source row for each destination row, so its length is tied to arg1
        // and its values to arg2.
        if (static_cast<int32_t>(idx.size()) != sub[c.arg1].num_rows) {
          KALDI_ERR << "Indexes size mismatch in add-rows/copy-rows";
        }
        if (sub[c.arg1].num_cols != sub[c.arg2].num_cols) {
          KALDI_ERR << "Dimension mismatch in add-rows/copy-rows";
        }
        // Entries below -1 would address rows before the matrix.
        for (int32_t i : idx) {
          // The value -1 is allowed and means that the destination row has no source row.
          if (i < -1 || i >= sub[c.arg2].num_rows) {
            KALDI_ERR << "Row-index out of range in add-rows/copy-rows";
          }
        }
        if (c.arg1 == c.arg2) {
          KALDI_ERR << "Copying to self in add-rows/copy-rows command.";
        }
        break;
      }
      case kAddRowRanges: {
        if (!sub_ok(c.arg1) || !sub_ok(c.arg2) || c.arg3 < 0 ||
            c.arg3 >= static_cast<int32_t>(comp.indexes_ranges.size())) {
          KALDI_ERR << "Index out of range in add-row-ranges command";
        }
        const auto& ranges = comp.indexes_ranges[c.arg3];
        if (static_cast<int32_t>(ranges.size()) != sub[c.arg1].num_rows) {
          KALDI_ERR << "Num-rows mismatch in add-row-ranges command";
        }
        if (sub[c.arg1].num_cols != sub[c.arg2].num_cols) {
          KALDI_ERR << "Dimension mismatch in add-row-ranges command";
        }
        for (const auto& r : ranges) {
          // A row that gets nothing is written as the pair (-1,-1) and in no other way. Real
          // ranges exclude their end: for a source of 5 rows, (2,5) is valid and covers rows 2 to
          // 4, while (2,2) and (3,6) are refused.
          const bool empty = r.first == -1 && r.second == -1;
          if (!empty && !(r.first >= 0 && r.first < r.second &&
                          r.second <= sub[c.arg2].num_rows)) {
            KALDI_ERR << "Row range " << r.first << "," << r.second
                      << " is invalid in add-row-ranges command.";
          }
        }
        break;
      }
      case kCopyRowsMulti:
      case kCopyToRowsMulti:
      case kAddRowsMulti:
      case kAddToRowsMulti: {
        if (!sub_ok(c.arg1) || c.arg2 < 0 ||
            c.arg2 >= static_cast<int32_t>(comp.indexes_multi.size())) {
          KALDI_ERR << "Index out of range in *-multi command";
        }
        const auto& pairs = comp.indexes_multi[c.arg2];
        // Pair number i belongs to row i of arg1, in whichever direction the command moves the
        // data.
        if (static_cast<int32_t>(pairs.size()) != sub[c.arg1].num_rows) {
          KALDI_ERR << "Indexes dimension mismatch in *-multi command";
        }
        for (const auto& p : pairs) {
          // A pair names a sub-matrix and a row in it. For "no row" both parts have to be -1; a
          // half-filled pair such as (-1,3) is refused below.
          if (p.first != -1) {
            if (!sub_ok(p.first)) {
              KALDI_ERR << "Submatrix index out of range in indexes_multi";
            }
            if (p.second < 0 || p.second >= sub[p.first].num_rows) {
              KALDI_ERR << "Row index out of range in indexes_multi";
            }
            if (p.first == c.arg1) {
              KALDI_ERR << "Copying from self in *-multi command.";
            }
            if (sub[p.first].num_cols != sub[c.arg1].num_cols) {
              KALDI_ERR << "Mismatching dimension in *-multi command";
            }
          } else if (p.second != -1) {
            KALDI_ERR << "Expected -1 row index if submatrix index is -1";
          }
        }
        // In these commands the pairs are destinations, and two rows of arg1 must not go to the
        // same one. The from-rows commands may repeat a pair, since reading a row twice does no
        // harm.
        if (c.command_type == kCopyToRowsMulti ||
            c.command_type == kAddToRowsMulti) {
          std::vector<std::pair<int32_t, int32_t>> sorted;
          sorted.reserve(pairs.size());
          for (const auto& p : pairs) {
            // The "no row" pairs are left out, because they may occur many times without being a
            // clash.
            if (p.first != -1) sorted.push_back(p);
          }
          std::sort(sorted.begin(), sorted.end());
          // After sorting, equal pairs are neighbours: (2,0),(3,1),(2,0) becomes (2,0),(2,0),(3,1)
          // and the first two are reported.
          auto dup = std::adjacent_find(sorted.begin(), sorted.end());
          if (dup != sorted.end()) {
            KALDI_ERR << "Duplicate element " << dup->first << ","
                      << dup->second << " found in "
                      << "indexes for {add,copy}-to-rows-multi command.";
          }
        }
        break;
      }
      case kNoOperation:
      case kNoOperationMarker:
        break;
      default:
        KALDI_ERR << "Unknown command type.";
    }
  }
}

// Entry point that runs the complete set of checks on one computation. Pass check_rewrite as true
// only for a computation that has not been optimised, since the rewrite rule is not expected to
// hold afterwards.
void CheckComputation(const Nnet& nnet, const ComputationRequest& request,
                      const NnetComputation& computation, bool check_rewrite) {
  (void)request;
  CheckComputationOptions options;
  options.check_rewrite = check_rewrite;
  ComputationChecker checker(options, nnet, computation);
  checker.Check();
}

}  // namespace nnet3
}  // namespace kaldi
