// What a compiled nnet3 computation is asked for, and what it is: a
// ComputationRequest names the rows supplied for each input node and the rows
// wanted from each output node (the caching compiler keys its cache on the
// request, so equality here is part of that cache's contract); an
// NnetComputation is the compiled program, a flat list of commands over
// numbered matrices, sub-matrices and row-index tables, with a printed form
// for diagnostics.
//
//   ComputationRequest request;
//   request.inputs.emplace_back("input", -left_context, num_rows - left_context);
//   request.outputs.emplace_back("output", 0, num_frames);
//   NnetComputation computation;   // filled by the compiler
//   computation.Print(std::cerr, nnet);
#ifndef ENGINE_NNET3_NNET_COMPUTATION_H_
#define ENGINE_NNET3_NNET_COMPUTATION_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cudamatrix/cu-array.h"
#include "engine/nnet3/nnet-cache-layout.h"
#include "engine/nnet3/nnet-common.h"
#include "matrix/matrix-common.h"

namespace kaldi {
namespace nnet3 {

// Extra information passed to the components' index functions. Empty; it
// takes no part in equality, hashing or printing of a request.
struct MiscComputationInfo {};

// One input or output node of a request and its rows.
struct IoSpecification {
  std::string name;
  // Rows supplied (input) or wanted (output), in the order of the rows of
  // the matrix that carries them.
  std::vector<Index> indexes;
  // Input: its derivative is wanted. Output: its derivative is supplied.
  bool has_deriv = false;

  IoSpecification() = default;
  // Rows (0, t, 0) for t = t_start ... t_end - 1.
  IoSpecification(const std::string& name, int32_t t_start, int32_t t_end);

  void Swap(IoSpecification* other);
  bool operator==(const IoSpecification& other) const;

  // "name=..., has-deriv=..., indexes=[...]" and a newline.
  void Print(std::ostream& os) const;
  void Write(std::ostream& os, bool binary) const;
  void Read(std::istream& is, bool binary);
};

struct ComputationRequest {
  std::vector<IoSpecification> inputs;
  std::vector<IoSpecification> outputs;
  bool need_model_derivative = false;
  // Components that keep statistics get a statistics command after their
  // forward command.
  bool store_component_stats = false;
  MiscComputationInfo misc_info;

  // The position of the input (output) of that name, the last one when
  // names repeat; -1 when there is none.
  int32_t IndexForInput(const std::string& node_name) const;
  int32_t IndexForOutput(const std::string& node_name) const;

  // True when any derivative is wanted; wanting input or model derivatives
  // while no output supplies one raises the toolkit error.
  bool NeedDerivatives() const;

  // Compares inputs, outputs and both flags; misc_info is not compared.
  bool operator==(const ComputationRequest& other) const;

  void Print(std::ostream& os) const;
};

class ComponentPrecomputedIndexes;
class Nnet;

// The commands of a computation. The values are those stored in binary
// records. Arguments a type does not use hold -1.
enum CommandType : int32_t {
  kAllocMatrixUndefined = 0,   // arg1: matrix
  kAllocMatrixZeroed = 1,      // arg1: matrix
  kDeallocMatrix = 2,          // arg1: matrix
  kAllocMatrixFromOther = 3,   // arg1 takes over the storage of matrix arg2
  kAllocMatrixFromOtherZeroed = 4,  // as 3, then arg1 is zeroed
  // arg1 component, arg2 precomputed-indexes entry (0 none), arg3 input and
  // arg4 output sub-matrix.
  kPropagate = 5,
  kStoreStats = 6,  // arg1 component, arg2 sub-matrix of its output
  // arg1 component, arg2 precomputed indexes, arg3 input value, arg4 output
  // value, arg5 output derivative, arg6 input derivative (0 none).
  kBackprop = 7,
  kBackpropNoModelUpdate = 8,
  kMatrixCopy = 9,   // sub-matrix arg1 = sub-matrix arg2
  kMatrixAdd = 10,   // sub-matrix arg1 += sub-matrix arg2
  // Row r of arg1 = row indexes[arg3][r] of arg2 (-1: zero / unchanged).
  kCopyRows = 11,
  kAddRows = 12,
  // Row r of arg1 and the row that indexes_multi[arg2][r] names.
  kCopyRowsMulti = 13,
  kCopyToRowsMulti = 14,
  kAddRowsMulti = 15,
  kAddToRowsMulti = 16,
  // Row r of arg1 += the rows of arg2 in indexes_ranges[arg3][r].
  kAddRowRanges = 17,
  kNoOperation = 18,
  kNoOperationMarker = 19,  // where the backward commands begin
};

// A compiled computation. Matrices, sub-matrices and precomputed-indexes
// entries are numbered from 1: entry 0 of each is a placeholder meaning
// none. The computation owns its precomputed indexes.
struct NnetComputation {
  struct MatrixInfo {
    int32_t num_rows = 0;
    int32_t num_cols = 0;
    MatrixStrideType stride_type = kDefaultStride;

    MatrixInfo() = default;
    MatrixInfo(int32_t num_rows, int32_t num_cols,
               MatrixStrideType stride_type)
        : num_rows(num_rows), num_cols(num_cols), stride_type(stride_type) {}
    // The stride type is neither written nor read.
    void Write(std::ostream& os, bool binary) const;
    void Read(std::istream& is, bool binary);
  };

  // The cindex of every row of one matrix.
  struct MatrixDebugInfo {
    bool is_deriv = false;
    std::vector<Cindex> cindexes;

    void Swap(MatrixDebugInfo* other);
    void Write(std::ostream& os, bool binary) const;
    void Read(std::istream& is, bool binary);
  };

  // A rectangle of one matrix.
  struct SubMatrixInfo {
    int32_t matrix_index = 0;
    int32_t row_offset = 0;
    int32_t num_rows = 0;
    int32_t col_offset = 0;
    int32_t num_cols = 0;

    SubMatrixInfo() = default;
    SubMatrixInfo(int32_t matrix_index, int32_t row_offset, int32_t num_rows,
                  int32_t col_offset, int32_t num_cols)
        : matrix_index(matrix_index),
          row_offset(row_offset),
          num_rows(num_rows),
          col_offset(col_offset),
          num_cols(num_cols) {}
    // All five fields equal.
    bool operator==(const SubMatrixInfo& other) const;
    void Write(std::ostream& os, bool binary) const;
    void Read(std::istream& is, bool binary);
  };

  struct Command {
    CommandType command_type = kNoOperationMarker;
    int32_t arg1 = -1;
    int32_t arg2 = -1;
    int32_t arg3 = -1;
    int32_t arg4 = -1;
    int32_t arg5 = -1;
    int32_t arg6 = -1;

    Command() = default;
    explicit Command(CommandType command_type, int32_t arg1 = -1,
                     int32_t arg2 = -1, int32_t arg3 = -1, int32_t arg4 = -1,
                     int32_t arg5 = -1, int32_t arg6 = -1)
        : command_type(command_type),
          arg1(arg1),
          arg2(arg2),
          arg3(arg3),
          arg4(arg4),
          arg5(arg5),
          arg6(arg6) {}
    // The type is its name and a newline in text mode, its number in
    // binary; a type outside 0 ... 19 (or an unknown name on reading) raises
    // the toolkit error "Un-handled command type.".
    void Write(std::ostream& os, bool binary) const;
    void Read(std::istream& is, bool binary);
  };

  // Sizes of all matrices; entry 0 is the placeholder (0 x 0).
  std::vector<MatrixInfo> matrices;
  // Empty, or one entry per matrix.
  std::vector<MatrixDebugInfo> matrix_debug_info;
  // Entry 0 is the placeholder (all fields 0).
  std::vector<SubMatrixInfo> submatrices;
  // Owned; entry 0 is null.
  std::vector<ComponentPrecomputedIndexes*> component_precomputed_indexes;
  // Row maps of kCopyRows and kAddRows: a source row or -1 per row.
  std::vector<std::vector<int32_t>> indexes;
  // Row locations (sub-matrix, row) of the row-multi commands; a sub-matrix
  // of -1 stands for no row.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> indexes_multi;
  // Row ranges [start, end) of kAddRowRanges.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> indexes_ranges;
  // Input or output node -> (value matrix, derivative matrix or 0).
  std::unordered_map<int32_t, std::pair<int32_t, int32_t>> input_output_info;
  std::vector<Command> commands;
  // Filled by the compiler when the frame cache is on.
  NnetCacheLayout cache_layout;
  bool need_model_derivative = false;
  // Array copies of indexes and indexes_ranges (ComputeCudaIndexes).
  std::vector<CuArray<int32_t>> indexes_cuda;
  std::vector<CuArray<Int32Pair>> indexes_ranges_cuda;

  NnetComputation() = default;
  // Deep copies: the precomputed indexes are copied with their Copy, and
  // the cache layout is carried along.
  NnetComputation(const NnetComputation& other);
  NnetComputation& operator=(const NnetComputation& other);
  ~NnetComputation();

  // Adds a matrix and a sub-matrix covering it (and the placeholders on
  // first use; an empty debug entry when debug information is kept);
  // returns the sub-matrix index. No argument is checked.
  int32_t NewMatrix(int32_t num_rows, int32_t num_cols,
                    MatrixStrideType stride_type);
  // A sub-matrix of the matrix of `base_submatrix`, offsets relative to the
  // base; a count of -1 means the rest of the base. No bound is checked.
  int32_t NewSubMatrix(int32_t base_submatrix, int32_t row_offset,
                       int32_t num_rows, int32_t col_offset, int32_t num_cols);
  // Offsets 0 and the counts of its matrix.
  bool IsWholeMatrix(int32_t submatrix_index) const;
  // Makes indexes_cuda and indexes_ranges_cuda copies of indexes and
  // indexes_ranges; surplus arrays are freed.
  void ComputeCudaIndexes();

  // The whole text: the header, then one line per command.
  void Print(std::ostream& os, const Nnet& nnet) const;
  // The header as one string and one string per command (without its
  // newline); either output may be null.
  void GetCommandStrings(const Nnet& nnet, std::string* preamble,
                         std::vector<std::string>* command_strings) const;
  // One string per sub-matrix: "[]" for the placeholder, "m3" for a whole
  // matrix, "m3(0:9, 40:79)" for a part.
  void GetSubmatrixStrings(const Nnet& nnet,
                           std::vector<std::string>* submat_strings) const;

 private:
  void DeletePrecomputedIndexes();
  void CopyPrecomputedIndexes(const NnetComputation& other);
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPUTATION_H_
