// The nnet3 executor: runs one compiled NnetComputation on a network for one
// chunk of rows. It owns one matrix per matrix of the computation, takes the
// input rows from its caller by swapping storage, executes the forward
// commands and hands the output back the same way.
//
//   NnetComputer computer(options, computation, nnet, nullptr);
//   computer.nnet_stats_ = &stats;            // optional
//   computer.AcceptInput("input", &features);  // features is 0 x 0 after
//   computer.Forward();
//   computer.GetOutputDestructive("output", &output);
#ifndef ENGINE_NNET3_NNET_COMPUTE_H_
#define ENGINE_NNET3_NNET_COMPUTE_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cudamatrix/cu-array.h"
#include "engine/nnet3/nnet-computation.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {

class NnetCache;
class OptionsItf;

namespace nnet3 {

class Nnet;
class NnetStats;

struct NnetComputeOptions {
  // Kept for the option files; nothing reads it.
  bool debug = false;

  // Registers "debug".
  void Register(OptionsItf* opts);
};

// One executor per chunk: construct, attach, AcceptInput, Forward, take the
// output, destroy; or, for a run of chunks, Restart it before each further
// chunk, so that its matrices keep their storage where the shapes repeat.
// Used by one thread. Every failure is the toolkit error.
class NnetComputer {
 public:
  // The options, the computation and the network are borrowed and must
  // outlive the executor; nnet_to_update is kept and never used.
  NnetComputer(const NnetComputeOptions& options,
               const NnetComputation& computation, const Nnet& nnet,
               Nnet* nnet_to_update);

  // Takes the value of the input node `node_name`. On success *input is
  // 0 x 0 (its storage moved in, or copied when the computation wants rows
  // without padding and *input has padding). A size mismatch leaves both
  // matrices unchanged.
  void AcceptInput(const std::string& node_name, Matrix<float>* input);
  // The same with the rows copied in; *input is left as it is.
  void AcceptInputCopy(const std::string& node_name,
                       const MatrixBase<float>& input);

  // Starts a new run, of `computation` (borrowed as in the constructor):
  // every matrix is empty again, as after construction, and the attachments
  // stay. The storage of the previous run's matrices is kept and taken again
  // by the matrices of the same index and shape.
  void Restart(const NnetComputation& computation);

  // Checks that every input was given, then runs the commands up to the
  // first kNoOperationMarker.
  void Forward();

  const Matrix<float>& GetOutput(const std::string& node_name);
  // Moves the output node's value into *output; the executor's copy is left
  // 0 x 0.
  void GetOutputDestructive(const std::string& node_name,
                            Matrix<float>* output);

  // Derivative-side accessors; no command fills or reads a derivative.
  const Matrix<float>& GetInputDeriv(const std::string& node_name);
  void AcceptOutputDeriv(const std::string& node_name, Matrix<float>* deriv);

 private:
  void ExecuteCommand(int32_t command);
  // ExecuteCommand without the translation of its errors.
  void ExecuteCommandInternal(int32_t command);
  void PropagateWithCache(int32_t command);
  SubMatrix<float> GetSubMatrix(int32_t submatrix_index);
  // The row pointers of indexes_multi[list]: the address of each named row,
  // null for a (-1, ...) pair. num_cols is not used.
  void GetPointers(int32_t list, int32_t num_cols, CuArray<float*>* pointers);
  void GetPointers(int32_t list, int32_t num_cols,
                   CuArray<const float*>* pointers);
  int32_t GetMatrixIndex(const std::string& node_name, bool is_output,
                         bool is_deriv) const;
  void CheckInputs(bool check_output_deriv) const;
  // The size checks and the swap-or-copy of AcceptInput into matrix m;
  // the two texts begin the row and column mismatch messages.
  void AcceptMatrix(int32_t m, const std::string& node_name,
                    const char* rows_text, const char* cols_text,
                    Matrix<float>* input);
  // The size checks of AcceptMatrix.
  void CheckAccepted(int32_t m, const std::string& node_name,
                     const char* rows_text, const char* cols_text,
                     const MatrixBase<float>& input) const;
  // Gives matrix m storage of its shape in the computation (the kept
  // storage of that index when it has the shape, else new), zeroed when
  // asked.
  void AllocateMatrix(int32_t m, bool zeroed);

  const NnetComputeOptions& options_;
  const NnetComputation* computation_;
  const Nnet& nnet_;
  Nnet* nnet_to_update_;
  std::vector<Matrix<float>> matrices_;
  // Storage of the previous run's matrices, by index (see Restart).
  std::vector<Matrix<float>> kept_;

 public:
  // Optional attachments, null after construction, assigned by the caller
  // before Forward; not owned.
  NnetCache* nnet_cache_ = nullptr;
  // Handed to every component right before it propagates.
  std::set<void*>* matrix_cache_data_ = nullptr;
  // Receives the input of every propagated component.
  NnetStats* nnet_stats_ = nullptr;

 private:
  // Reused by the row-multi commands.
  CuArray<float*> pointers_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPUTE_H_
