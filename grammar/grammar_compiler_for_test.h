// Test helper: reads the graphs the grammar compiler builds as sets of
// paths spelt with symbol names, counts lines in what a call logged and
// reads fstinfo's report.
// Test programs only.
#ifndef GRAMMAR_GRAMMAR_COMPILER_FOR_TEST_H_
#define GRAMMAR_GRAMMAR_COMPILER_FOR_TEST_H_

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/openfst.h"

namespace zelvar {
namespace grammar_test {

// One path from the start to a final state: its non-epsilon input and
// output symbols, each list joined by single spaces, and its cost.
struct GraphPath {
  std::string in;
  std::string out;
  float cost;
};

namespace internal {
inline void AppendSymbol(const fst::SymbolTable& table, int label,
                         std::string* text) {
  if (label == 0) return;
  if (!text->empty()) *text += ' ';
  const std::string symbol = table.Find(label);
  *text += symbol.empty() ? "?" + std::to_string(label) : symbol;
}

inline void WalkPaths(const fst::StdFst& graph, const fst::SymbolTable& in,
                      const fst::SymbolTable& out, int state, GraphPath path,
                      int depth, int max_arcs, std::vector<GraphPath>* paths) {
  if (max_arcs >= 0 && depth > max_arcs) return;
  if (depth > 200) {
    ADD_FAILURE() << "the graph has a cycle or a path of over 200 arcs";
    return;
  }
  if (graph.Final(state) != fst::StdArc::Weight::Zero()) {
    GraphPath done = path;
    done.cost += graph.Final(state).Value();
    paths->push_back(done);
  }
  for (fst::ArcIterator<fst::StdFst> aiter(graph, state); !aiter.Done();
       aiter.Next()) {
    const fst::StdArc& arc = aiter.Value();
    GraphPath next = path;
    AppendSymbol(in, arc.ilabel, &next.in);
    AppendSymbol(out, arc.olabel, &next.out);
    next.cost += arc.weight.Value();
    WalkPaths(graph, in, out, arc.nextstate, next, depth + 1, max_arcs, paths);
  }
}
}  // namespace internal

// Every path of an acyclic graph, in depth-first order; input labels named
// by `in`, output labels by `out` (unknown labels as "?" + number). With
// `max_arcs` at 0 or above, only the paths of at most that many arcs, so
// that a cyclic graph can be read too.
inline std::vector<GraphPath> Paths(const fst::StdFst& graph,
                                    const fst::SymbolTable& in,
                                    const fst::SymbolTable& out,
                                    int max_arcs = -1) {
  std::vector<GraphPath> paths;
  if (graph.Start() == fst::kNoStateId) return paths;
  internal::WalkPaths(graph, in, out, graph.Start(), GraphPath{"", "", 0.0f}, 0,
                      max_arcs, &paths);
  return paths;
}

// The distinct output strings of an acyclic graph.
inline std::set<std::string> Outputs(const fst::StdFst& graph,
                                     const fst::SymbolTable& words) {
  std::set<std::string> outputs;
  for (const GraphPath& path : Paths(graph, words, words)) {
    outputs.insert(path.out);
  }
  return outputs;
}

// The distinct "input : output" pairs of an acyclic graph.
inline std::set<std::string> Pairs(const fst::StdFst& graph,
                                   const fst::SymbolTable& words) {
  std::set<std::string> pairs;
  for (const GraphPath& path : Paths(graph, words, words)) {
    pairs.insert(path.in + " : " + path.out);
  }
  return pairs;
}

// How often `text` occurs in `log`.
inline int CountOf(const std::string& log, const std::string& text) {
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos;
       at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// The value fstinfo prints for a property ("y", "n", a count), or "".
inline std::string InfoValue(const std::string& info,
                             const std::string& property) {
  const size_t at = info.find(property + "  ");
  if (at == std::string::npos) return "";
  const size_t end = info.find('\n', at);
  const std::string line = info.substr(at, end - at);
  return line.substr(line.find_last_of(' ') + 1);
}

}  // namespace grammar_test
}  // namespace zelvar

#endif  // GRAMMAR_GRAMMAR_COMPILER_FOR_TEST_H_
