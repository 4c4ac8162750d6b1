/*
 * Executes the forward part of a compiled computation on matrices that the caller hands in by node
 * name. A name is resolved to a matrix index through the computation's input_output_info, and
 * commands then work on matrices_ through views described by the sub-matrix table. Inputs must be
 * accepted before Forward(), and outputs can be fetched after it; a matrix with zero rows counts
 * as absent throughout. Restart() switches to another computation and keeps the old buffers, which
 * later allocations of the same shape take over. If a cache is set, a propagation computes only
 * the new rows and fills in the preceding ones from the previous chunk.
 */
#include "engine/nnet3/nnet-compute.h"

#include <unordered_map>
#include <utility>

#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-stats.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace kaldi {
namespace nnet3 {

void NnetComputeOptions::Register(OptionsItf* opts) {
  opts->Register("debug", &debug,
                 "If true, turn on debug for the neural net computation "
                 "(very verbose!) Will be turned on regardless if "
                 "--verbose >= 5");
}

// Keeps a pointer to the computation, so the caller must keep that object alive until Restart()
// replaces it or this computer is gone. The matrices start empty, one per table entry; memory
// comes with an accepted input or an allocation command.
NnetComputer::NnetComputer(const NnetComputeOptions& options,
                           const NnetComputation& computation,
                           const Nnet& nnet, Nnet* nnet_to_update)
    : options_(options),
      computation_(&computation),
      nnet_(nnet),
      nnet_to_update_(nnet_to_update),
      matrices_(computation.matrices.size()) {}

// Moves the buffers to kept_ before matrices_ is resized, since shrinking it would free them.
// kept_ never shrinks, so buffers with high indexes survive a smaller computation in between.
void NnetComputer::Restart(const NnetComputation& computation) {
  computation_ = &computation;
  if (kept_.size() < matrices_.size()) kept_.resize(matrices_.size());
  for (size_t m = 0; m < matrices_.size(); ++m) {
    // Swapping an empty matrix in would throw away a kept buffer that may still be useful.
    if (matrices_[m].NumRows() == 0) continue;
    kept_[m].Swap(&matrices_[m]);
    // After the swap this holds the older kept buffer. Freeing it also leaves the matrix empty,
    // which CheckInputs() needs in order to notice an input that isn't supplied again.
    matrices_[m].Resize(0, 0);
  }
  matrices_.resize(computation.matrices.size());
}

// Takes over the buffer kept under the same index if its shape matches exactly, and allocates
// otherwise.
void NnetComputer::AllocateMatrix(int32_t m, bool zeroed) {
  // The stride the computation records: components that reinterpret
  // their rows (batch normalisation by blocks) need it packed.
  const NnetComputation::MatrixInfo& info = computation_->matrices[m];
  Matrix<float>& mine = matrices_[m];
  if (static_cast<size_t>(m) < kept_.size()) {
    Matrix<float>& kept = kept_[m];
    // A computation that asks for packed rows can't take a padded buffer, whereas one with the
    // default stride accepts either kind.
    const bool fits =
        kept.NumRows() == info.num_rows && kept.NumCols() == info.num_cols &&
        (info.stride_type != kStrideEqualNumCols ||
         kept.Stride() == kept.NumCols());
    if (fits && info.num_rows > 0) {
      mine.Swap(&kept);
      kept.Resize(0, 0);
      // A reused buffer still has the values of an earlier run. Without `zeroed` they stay, so the
      // commands that follow must write before they read.
      if (zeroed) mine.SetZero();
      return;
    }
  }
  mine.Resize(info.num_rows, info.num_cols, zeroed ? kSetZero : kUndefined,
              info.stride_type);
}

// Compares the shape with the one the computation was compiled for. Callers run it before they
// move or copy anything, so on an error the matrix passed in is still intact. The message texts
// end in an opening quote, which is closed after the node name.
void NnetComputer::CheckAccepted(int32_t m, const std::string& node_name,
                                 const char* rows_text, const char* cols_text,
                                 const MatrixBase<float>& input) const {
  const NnetComputation::MatrixInfo& info = computation_->matrices[m];
  if (input.NumRows() != info.num_rows) {
    KALDI_ERR << rows_text << node_name << "': " << info.num_rows
              << " in computation-request, " << input.NumRows()
              << " provided.";
  }
  if (input.NumCols() != info.num_cols) {
    KALDI_ERR << cols_text << node_name << "': " << info.num_cols
              << " in computation-request, " << input.NumCols()
              << " provided.";
  }
}

// Leaves the caller's matrix untouched, unlike AcceptInput(). The buffer needs no zeroing, as the
// copy overwrites it completely, and going through AllocateMatrix() lets it reuse a kept one.
void NnetComputer::AcceptInputCopy(const std::string& node_name,
                                   const MatrixBase<float>& input) {
  const int32_t m = GetMatrixIndex(node_name, false, false);
  CheckAccepted(m, node_name, "Num-rows mismatch for input '",
                "Num-cols mismatch for input '", input);
  AllocateMatrix(m, false);
  matrices_[m].CopyFromMat(input);
}

// Takes over the contents of `input` and leaves it empty, whether they were swapped or copied.
void NnetComputer::AcceptMatrix(int32_t m, const std::string& node_name,
                                const char* rows_text, const char* cols_text,
                                Matrix<float>* input) {
  CheckAccepted(m, node_name, rows_text, cols_text, *input);
  const NnetComputation::MatrixInfo& info = computation_->matrices[m];
  Matrix<float>& mine = matrices_[m];
  if (info.stride_type == kStrideEqualNumCols &&
      input->Stride() != input->NumCols()) {
    // The component reading it reinterprets the rows as packed.
    mine.Resize(info.num_rows, info.num_cols, kUndefined, kStrideEqualNumCols);
    mine.CopyFromMat(*input);
  } else {
    // Avoids a copy, but hands the caller whatever matrix was stored here before; the Resize below
    // releases it.
    mine.Swap(input);
  }
  input->Resize(0, 0);
}

void NnetComputer::AcceptInput(const std::string& node_name,
                               Matrix<float>* input) {
  const int32_t m = GetMatrixIndex(node_name, false, false);
  AcceptMatrix(m, node_name, "Num-rows mismatch for input '",
               "Num-cols mismatch for input '", input);
}

// Needs a computation compiled with a derivative for this output; GetMatrixIndex() raises an error
// otherwise.
void NnetComputer::AcceptOutputDeriv(const std::string& node_name,
                                     Matrix<float>* deriv) {
  const int32_t m = GetMatrixIndex(node_name, true, true);
  AcceptMatrix(m, node_name, "Num-rows mismatch for output-deriv '",
               "Num-cols mismatch for output_deriv '", deriv);
}

// Stops at the marker, since the commands behind it belong to the backward pass. A computation
// without a marker is run to its end.
void NnetComputer::Forward() {
  CheckInputs(false);
  const int32_t num_commands =
      static_cast<int32_t>(computation_->commands.size());
  for (int32_t i = 0; i < num_commands; ++i) {
    if (computation_->commands[i].command_type == kNoOperationMarker) break;
    ExecuteCommand(i);
  }
}

// The reference points into matrices_, so it holds good only until the matrix is taken by
// GetOutputDestructive() or cleared by Restart().
const Matrix<float>& NnetComputer::GetOutput(const std::string& node_name) {
  const int32_t m = GetMatrixIndex(node_name, true, false);
  if (matrices_[m].NumRows() == 0) {
    KALDI_ERR << "GetOutput called when output not ready (before "
                 "Forward()?)";
  }
  return matrices_[m];
}

void NnetComputer::GetOutputDestructive(const std::string& node_name,
                                        Matrix<float>* output) {
  const int32_t m = GetMatrixIndex(node_name, true, false);
  if (matrices_[m].NumRows() == 0) {
    KALDI_ERR << "GetOutput called when output not ready (before "
                 "Forward()?)";
  }
  // Emptied first, so that the swap leaves nothing behind here. A second call for the same node
  // then reports that the output isn't ready.
  output->Resize(0, 0);
  matrices_[m].Swap(output);
}

const Matrix<float>& NnetComputer::GetInputDeriv(
    const std::string& node_name) {
  const int32_t m = GetMatrixIndex(node_name, false, true);
  if (matrices_[m].NumRows() == 0) {
    KALDI_ERR << "GetInputDeriv called before it is ready (before "
                 "Backward()?)";
  }
  return matrices_[m];
}

// Whatever a command throws is replaced by one general error, so callers have a single kind of
// failure to handle.
void NnetComputer::ExecuteCommand(int32_t command) {
  try {
    ExecuteCommandInternal(command);
  } catch (...) {
    KALDI_ERR << "Error running command";
  }
}

// Allocation commands use their arguments as indexes into matrices_, the others go through
// GetSubMatrix(); mixing the two up would address the wrong matrix once views exist.
void NnetComputer::ExecuteCommandInternal(int32_t command) {
  const NnetComputation::Command& c = computation_->commands[command];
  switch (c.command_type) {
    case kAllocMatrixUndefined:
    case kAllocMatrixZeroed:
      AllocateMatrix(c.arg1, c.command_type == kAllocMatrixZeroed);
      break;
    case kDeallocMatrix:
      matrices_[c.arg1].Resize(0, 0);
      break;
    case kAllocMatrixFromOther:
      // Moves the storage without copying; the source is left with what the target held before.
      matrices_[c.arg1].Swap(&matrices_[c.arg2]);
      break;
    case kAllocMatrixFromOtherZeroed:
      matrices_[c.arg1].Swap(&matrices_[c.arg2]);
      matrices_[c.arg1].SetZero();
      break;
    case kPropagate:
      PropagateWithCache(command);
      break;
    case kMatrixCopy: {
      SubMatrix<float> dst = GetSubMatrix(c.arg1);
      dst.CopyFromMat(GetSubMatrix(c.arg2));
      break;
    }
    case kMatrixAdd: {
      SubMatrix<float> dst = GetSubMatrix(c.arg1);
      dst.AddMat(1.0f, GetSubMatrix(c.arg2));
      break;
    }
    case kCopyRows: {
      SubMatrix<float> dst = GetSubMatrix(c.arg1);
      // Reads the device copy of the index list, so ComputeCudaIndexes() must have been called on
      // the computation after its lists were last changed.
      dst.CopyRows(GetSubMatrix(c.arg2), computation_->indexes_cuda[c.arg3].Data());
      break;
    }
    case kAddRows: {
      SubMatrix<float> dst = GetSubMatrix(c.arg1);
      dst.AddRows(1.0f, GetSubMatrix(c.arg2),
                  computation_->indexes_cuda[c.arg3].Data());
      break;
    }
    case kCopyRowsMulti:
    case kCopyToRowsMulti:
    case kAddRowsMulti:
    case kAddToRowsMulti: {
      SubMatrix<float> mat = GetSubMatrix(c.arg1);
      // The pointers are rebuilt for each command, because swaps and allocations in between can
      // move the rows they point to. pointers_ is a member only as scratch space.
      GetPointers(c.arg2, mat.NumCols(), &pointers_);
      float* const* rows = pointers_.Data();
      if (c.command_type == kCopyRowsMulti) {
        mat.CopyRows(rows);
      } else if (c.command_type == kCopyToRowsMulti) {
        mat.CopyToRows(rows);
      } else if (c.command_type == kAddRowsMulti) {
        mat.AddRows(1.0f, rows);
      } else {
        mat.AddToRows(1.0f, rows);
      }
      break;
    }
    case kAddRowRanges: {
      SubMatrix<float> dst = GetSubMatrix(c.arg1);
      const CuArray<Int32Pair>& ranges =
          computation_->indexes_ranges_cuda[c.arg3];
      dst.AddRowRanges(GetSubMatrix(c.arg2), ranges.Data(), ranges.Dim());
      break;
    }
    case kNoOperation:
    case kNoOperationMarker:
      break;
    default:
      // Statistics commands, the backward commands and unknown values.
      KALDI_ERR << "Invalid command in computation";
  }
}

// Example with 10 output rows, 3 cache frames, offset 2 and 4 new frames: rows 6 to 9 are
// computed, rows 3 to 5 are filled from the cache, and rows 5 to 7 are stored for the next chunk.
// Without a cache entry all rows are computed. Rows before the restored ones are not written here.
void NnetComputer::PropagateWithCache(int32_t command) {
  const NnetComputation::Command& c = computation_->commands[command];
  const std::string& name = nnet_.GetComponentName(c.arg1);
  const Component* component = nnet_.GetComponent(c.arg1);
  component->SetMatrixCacheData(matrix_cache_data_);
  const SubMatrix<float> in = GetSubMatrix(c.arg3);
  SubMatrix<float> out = GetSubMatrix(c.arg4);
  const ComponentPrecomputedIndexes* indexes =
      computation_->component_precomputed_indexes[c.arg2];
  const int32_t rows_in = in.NumRows(), rows_out = out.NumRows();
  // The layout's values, read before anything is stored.
  int32_t cache_frames = 0, cache_offset = 0, new_frames = 0;
  bool has_cache = false;
  if (nnet_cache_ != nullptr) {
    cache_frames = nnet_cache_->GetComponentCacheFrames(c.arg1);
    cache_offset = nnet_cache_->GetComponentCacheOffset(c.arg1);
    has_cache = nnet_cache_->HasCache(c.arg1);
    if (cache_frames + cache_offset > rows_out) {
      // The rows to keep would start before row 0: this component is
      // computed in full every chunk and keeps an empty entry.
      cache_frames = 0;
      has_cache = false;
    }
    if (has_cache) new_frames = nnet_cache_->GetComponentNewFrames(c.arg1);
  }
  if (has_cache) {
    // New rows are counted from the end on both sides, so input and output rows have to correspond
    // from the last one backwards.
    const SubMatrix<float> new_in(in, rows_in - new_frames, new_frames, 0,
                                  in.NumCols());
    SubMatrix<float> new_out(out, rows_out - new_frames, new_frames, 0,
                             out.NumCols());
    if (nnet_stats_ != nullptr) nnet_stats_->AddLayerStats(name, new_in);
    // With every row taken from the cache there is nothing to compute (and
    // an empty view has no columns, which the components would refuse).
    if (new_frames > 0) component->Propagate(indexes, new_in, &new_out);
  } else {
    if (nnet_stats_ != nullptr) nnet_stats_->AddLayerStats(name, in);
    component->Propagate(indexes, in, &out);
  }
  if (nnet_cache_ == nullptr) return;
  if (cache_frames > 0) {
    if (has_cache) {
      // Restored before the new entry is stored: that entry may include restored rows (row 5 in
      // the example above), and storing it replaces the one being read here.
      SubMatrix<float> kept(out, rows_out - new_frames - cache_frames,
                            cache_frames, 0, out.NumCols());
      kept.CopyFromMat(nnet_cache_->GetComponentCache(c.arg1));
    }
    // Leaves out the last cache_offset rows, so the next chunk has to compute those again among
    // its new frames.
    nnet_cache_->SetComponentCache(
        c.arg1, SubMatrix<float>(out, rows_out - cache_frames - cache_offset,
                                 cache_frames, 0, out.NumCols()));
  } else {
    nnet_cache_->SetComponentCache(c.arg1, Matrix<float>());
  }
}

// Returns a view that shares the matrix's memory. It becomes invalid when that matrix is resized
// or swapped, so it is fetched anew for each command.
SubMatrix<float> NnetComputer::GetSubMatrix(int32_t submatrix_index) {
  const NnetComputation::SubMatrixInfo& info =
      computation_->submatrices[submatrix_index];
  return SubMatrix<float>(matrices_[info.matrix_index], info.row_offset,
                          info.num_rows, info.col_offset, info.num_cols);
}

// Turns (sub-matrix, row) pairs into row addresses. Start and stride are looked up once per
// sub-matrix and remembered, as many rows usually come from few sub-matrices.
void NnetComputer::GetPointers(int32_t list, int32_t num_cols,
                               CuArray<float*>* pointers) {
  (void)num_cols;
  const std::vector<std::pair<int32_t, int32_t>>& locations =
      computation_->indexes_multi[list];
  std::vector<float*> rows(locations.size(), nullptr);
  std::unordered_map<int32_t, std::pair<float*, int32_t>> data_and_stride;
  for (size_t i = 0; i < locations.size(); ++i) {
    const int32_t submatrix = locations[i].first;
    // The pointer stays null, which marks a row without a counterpart.
    if (submatrix == -1) continue;
    auto it = data_and_stride.find(submatrix);
    if (it == data_and_stride.end()) {
      SubMatrix<float> m = GetSubMatrix(submatrix);
      it = data_and_stride
               .emplace(submatrix, std::make_pair(m.Data(), m.Stride()))
               .first;
    }
    // Multiplied in 64 bits, because row times stride can pass the 32-bit limit: 70000 rows of
    // stride 40000 are 2.8 billion elements.
    rows[i] = it->second.first +
              static_cast<int64_t>(locations[i].second) * it->second.second;
  }
  pointers->CopyFromVec(rows);
}

// An array of float* doesn't convert to one of const float*, so the pointers are collected by the
// other overload and copied over.
void NnetComputer::GetPointers(int32_t list, int32_t num_cols,
                               CuArray<const float*>* pointers) {
  CuArray<float*> rows;
  GetPointers(list, num_cols, &rows);
  std::vector<const float*> const_rows(rows.Data(), rows.Data() + rows.Dim());
  pointers->CopyFromVec(const_rows);
}

// Returns an index into matrices_, not a sub-matrix index. An unknown name, a node of the wrong
// kind and a node outside the request each raise their own error.
int32_t NnetComputer::GetMatrixIndex(const std::string& node_name,
                                     bool is_output, bool is_deriv) const {
  const int32_t node = nnet_.GetNodeIndex(node_name);
  if (node == -1) KALDI_ERR << "No node named '" << node_name << "'in network.";
  if (is_output && !nnet_.IsOutputNode(node)) {
    KALDI_ERR << "Expecting output node; node named '" << node_name
              << "' is not output node.";
  }
  if (!is_output && nnet_.IsOutputNode(node)) {
    KALDI_ERR << "Expecting input node or component node; node named '"
              << node_name << "' is output node.";
  }
  const auto it = computation_->input_output_info.find(node);
  if (it == computation_->input_output_info.end()) {
    KALDI_ERR << "Not expecting input or output for node named '" << node_name
              << "' (not in computation request)";
  }
  if (!is_deriv) return it->second.first;
  // Index 0 is the empty placeholder matrix, used here to say that no derivative was requested.
  if (it->second.second < 1) {
    KALDI_ERR << "Not expecting derivative information for node named '"
              << node_name << "' (not in computation request)";
  }
  return it->second.second;
}

// Checks one side per call: with false the values of the non-output nodes, with true the
// derivatives of the output nodes that the computation expects. Forward() uses the first, so a
// missing output derivative doesn't stop it.
void NnetComputer::CheckInputs(bool check_output_deriv) const {
  for (const auto& entry : computation_->input_output_info) {
    const int32_t node = entry.first;
    const int32_t value = entry.second.first, deriv = entry.second.second;
    const std::string& name = nnet_.GetNodeName(node);
    if (nnet_.IsOutputNode(node)) {
      if (check_output_deriv && deriv > 0 && matrices_[deriv].NumRows() == 0) {
        KALDI_ERR << "Output-derivative required but not provided for node '"
                  << name << "'.";
      }
    } else if (!check_output_deriv && matrices_[value].NumRows() == 0) {
      KALDI_ERR << "Input required but not provided for node '" << name
                << "'.";
    }
  }
}

}  // namespace nnet3
}  // namespace kaldi
