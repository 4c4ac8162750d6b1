// The context biasing graph: a small tropical acceptor over word ids in
// which every arc of an expected phrase carries a bonus (its word's UTF-8
// character count times the per-character score) and every partial match
// has an epsilon arc back to the root that takes the bonus earned so far
// back again. A decoder keeps one graph state per token, moves it with
// GetNextState on every word it emits and lowers the word's graph cost by
// the returned score.
//
// A graph is built once and then only read, so decoders may share it.
// Building adds "<context>" and "</context>" to the shared symbol table and
// must not run while another thread reads that table.
#ifndef ENGINE_SEQ2SEQ_CONTEXT_GRAPH_H_
#define ENGINE_SEQ2SEQ_CONTEXT_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/openfst.h"

namespace zelvar {

class ContextGraph {
 public:
  ContextGraph() = default;

  // Builds the graph of `contexts` over the words of `symbols`, which is kept
  // and gains the two context tags. An empty list leaves no graph.
  void BuildContextGraph(const std::vector<std::string>& contexts,
                         const std::shared_ptr<fst::SymbolTable>& symbols);

  // One step from `state` on `word`: the target of the word's arc, or the
  // root 0 when the state has none. `score` receives the weight of the arc
  // taken, or of the last epsilon arc passed when none matched (left as it
  // was when there is neither). `phrase_start` and `phrase_end` are only
  // ever set, never cleared.
  int GetNextState(int state, int word, float* score, bool* phrase_start,
                   bool* phrase_end) const;

  // Splits `phrase` into words of the symbol table by greedy longest match,
  // left to right. False when a character had to be dropped (unknown, or
  // the phrase is not valid UTF-8).
  bool SplitContext(const std::string& phrase,
                    std::vector<std::string>* words) const;

  int32_t start_tag_ = -1;
  int32_t end_tag_ = -1;
  int32_t max_contexts_ = 5000;
  int32_t max_context_length_ = 100;
  float context_score_ = 3.0f;
  std::shared_ptr<fst::SymbolTable> symbols_;
  std::unique_ptr<fst::StdVectorFst> graph_;
};

// Hash of a vector of strings: Bob Jenkins' lookup2 over the strings'
// concatenated bytes up to the first NUL, each byte taken as a signed 8-bit
// value; the 32-bit result is zero-extended.
struct StringVectorHasher {
  size_t operator()(const std::vector<std::string>& strings) const;
};

}  // namespace zelvar

#endif  // ENGINE_SEQ2SEQ_CONTEXT_GRAPH_H_
