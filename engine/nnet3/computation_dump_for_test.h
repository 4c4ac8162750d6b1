// For the nnet3 tests only: every numbered part of a computation as text
// (matrices, debug information, sub-matrices, index lists, input/output
// matrices in node order and the commands with all six arguments), so that
// two computations compare equal exactly when their numbers do; and the
// printed command lines alone, which name sub-matrices by their matrix
// rectangles and so compare what commands do whatever the numbering. Also a
// small hand-made forward and backward computation for the tests that change
// one thing in it and look at what a checker or an optimiser makes of that.
#ifndef ENGINE_NNET3_COMPUTATION_DUMP_FOR_TEST_H_
#define ENGINE_NNET3_COMPUTATION_DUMP_FOR_TEST_H_

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-computation.h"
#include "engine/nnet3/nnet-nnet.h"

namespace kaldi {
namespace nnet3 {

inline std::string DumpComputation(const NnetComputation& c) {
  std::ostringstream os;
  os << "matrices:";
  for (const auto& m : c.matrices) {
    os << " " << m.num_rows << "x" << m.num_cols << "/" << m.stride_type;
  }
  os << "\ndebug:";
  for (const auto& d : c.matrix_debug_info) {
    os << " [" << d.is_deriv;
    for (const Cindex& ci : d.cindexes) os << " " << ci.first << ":" << ci.second.t;
    os << "]";
  }
  os << "\nsubmatrices:";
  for (const auto& s : c.submatrices) {
    os << " (" << s.matrix_index << "," << s.row_offset << "," << s.num_rows
       << "," << s.col_offset << "," << s.num_cols << ")";
  }
  os << "\nindexes:";
  for (const auto& list : c.indexes) {
    os << " [";
    for (int32_t i : list) os << " " << i;
    os << " ]";
  }
  for (const auto* pairs : {&c.indexes_multi, &c.indexes_ranges}) {
    os << "\npairs:";
    for (const auto& list : *pairs) {
      os << " [";
      for (const auto& p : list) os << " " << p.first << "," << p.second;
      os << " ]";
    }
  }
  os << "\nio:";
  const std::map<int32_t, std::pair<int32_t, int32_t>> io(
      c.input_output_info.begin(), c.input_output_info.end());
  for (const auto& e : io) {
    os << " " << e.first << "->" << e.second.first << "," << e.second.second;
  }
  os << "\ncommands:\n";
  for (const auto& cmd : c.commands) {
    os << cmd.command_type << " " << cmd.arg1 << " " << cmd.arg2 << " "
       << cmd.arg3 << " " << cmd.arg4 << " " << cmd.arg5 << " " << cmd.arg6
       << "\n";
  }
  return os.str();
}

// The printed commands, one line each, without their "cN: " numbers.
inline std::vector<std::string> CommandLines(const Nnet& nnet,
                                             const NnetComputation& c) {
  std::vector<std::string> lines;
  c.GetCommandStrings(nnet, nullptr, &lines);
  for (std::string& line : lines) line = line.substr(line.find(": ") + 2);
  return lines;
}

// Forward and backward over 5 rows of a network with input (node 0, dim 4),
// one component node (1: 4 -> 3, backprop needs its input), another (2:
// 3 -> 3, stores stats, backprop needs its output) and output (node 3):
// m1 input, m2 hidden, m3 output, m4 output derivative, m5 hidden derivative,
// m6 input derivative (sub-matrix sN covers matrix mN). The two forward
// matrices m2 and m3 are allocated as `forward_alloc` (zeroed or undefined);
// the derivatives m5 and m6 are zeroed.
inline NnetComputation ForwardBackwardComputation(CommandType forward_alloc) {
  using Command = NnetComputation::Command;
  NnetComputation c;
  c.NewMatrix(5, 4, kDefaultStride);
  c.NewMatrix(5, 3, kDefaultStride);
  c.NewMatrix(5, 3, kDefaultStride);
  c.NewMatrix(5, 3, kDefaultStride);
  c.NewMatrix(5, 3, kDefaultStride);
  c.NewMatrix(5, 4, kDefaultStride);
  c.component_precomputed_indexes = {nullptr};
  c.input_output_info[0] = {1, 6};
  c.input_output_info[3] = {3, 4};
  c.commands = {
      Command(forward_alloc, 2),             // 0
      Command(kPropagate, 0, 0, 1, 2),       // 1
      Command(forward_alloc, 3),             // 2
      Command(kPropagate, 1, 0, 2, 3),       // 3
      Command(kStoreStats, 1, 3),            // 4
      Command(kNoOperationMarker),           // 5
      Command(kAllocMatrixZeroed, 5),        // 6
      Command(kBackprop, 1, 0, 0, 3, 4, 5),  // 7
      Command(kAllocMatrixZeroed, 6),        // 8
      Command(kBackprop, 0, 0, 1, 0, 5, 6),  // 9
      Command(kDeallocMatrix, 2),            // 10
      Command(kDeallocMatrix, 5),            // 11
      Command(kDeallocMatrix, 1),            // 12
      Command(kDeallocMatrix, 4),            // 13
  };
  return c;
}

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_COMPUTATION_DUMP_FOR_TEST_H_
