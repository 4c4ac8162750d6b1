// For the nnet3 tests only: every numbered part of a computation as text
// (matrices, debug information, sub-matrices, index lists, input/output
// matrices in node order and the commands with all six arguments), so that
// two computations compare equal exactly when their numbers do; and the
// printed command lines alone, which name sub-matrices by their matrix
// rectangles and so compare what commands do whatever the numbering.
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

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_COMPUTATION_DUMP_FOR_TEST_H_
