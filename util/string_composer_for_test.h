// Rule graphs for the tests and benchmarks of the text rewriters: rules as
// paths from the start state over byte labels, written as graph files.
#ifndef UTIL_STRING_COMPOSER_FOR_TEST_H_
#define UTIL_STRING_COMPOSER_FOR_TEST_H_

#include <algorithm>
#include <string>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace rules_test {

// Adds a rule as a path from the start state: input bytes to output bytes,
// one arc per position (the shorter side padded with epsilon), the first arc
// weighing `cost`, the last state final with `final_weight`.
inline void AddRule(fst::StdVectorFst* graph, const std::string& in,
                    const std::string& out, float cost = 0,
                    float final_weight = 0) {
  if (graph->Start() == fst::kNoStateId) graph->SetStart(graph->AddState());
  int state = graph->Start();
  const size_t length = std::max(in.size(), out.size());
  for (size_t i = 0; i < length; ++i) {
    const int next = graph->AddState();
    const int ilabel = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
    const int olabel = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
    graph->AddArc(state, fst::StdArc(ilabel, olabel, i == 0 ? cost : 0, next));
    state = next;
  }
  graph->SetFinal(state, final_weight);
}

// Writes a graph of the rules {input, output} to the path; false when the
// write fails.
template <class Rules>
bool WriteRules(const Rules& rules, const std::string& path) {
  fst::StdVectorFst graph;
  for (const auto& [in, out] : rules) AddRule(&graph, in, out);
  return WriteFst(graph, path);
}

}  // namespace rules_test
}  // namespace zelvar

#endif  // UTIL_STRING_COMPOSER_FOR_TEST_H_
