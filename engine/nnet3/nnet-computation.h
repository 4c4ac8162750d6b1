// What a compiled nnet3 computation is asked for: a ComputationRequest names
// the rows supplied for each input node and the rows wanted from each output
// node. The caching compiler keys its cache on the request, so equality here
// is part of that cache's contract.
//
//   ComputationRequest request;
//   request.inputs.emplace_back("input", -left_context, num_rows - left_context);
//   request.outputs.emplace_back("output", 0, num_frames);
#ifndef ENGINE_NNET3_NNET_COMPUTATION_H_
#define ENGINE_NNET3_NNET_COMPUTATION_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-common.h"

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

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPUTATION_H_
