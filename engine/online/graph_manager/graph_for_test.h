// Helpers for the graph-resource tests: small FSTs written to temporary
// files, a scoped restore of the library's cache-limit flag and the
// comparison of a lazy graph with an expected one.
#ifndef ENGINE_ONLINE_GRAPH_MANAGER_GRAPH_FOR_TEST_H_
#define ENGINE_ONLINE_GRAPH_MANAGER_GRAPH_FOR_TEST_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/std_algorithms.h"

namespace zelvar {
namespace graph_test {

typedef fst::StdArc Arc;
typedef fst::StdVectorFst VectorFst;

// A chain that reads (and writes) the label pairs in order, final at its end.
inline VectorFst Chain(const std::vector<std::pair<int, int>>& labels,
                       float weight = 0.5f) {
  VectorFst result;
  int state = result.AddState();
  result.SetStart(state);
  for (const auto& label : labels) {
    int next = result.AddState();
    result.AddArc(state, Arc(label.first, label.second, weight, next));
    state = next;
  }
  result.SetFinal(state, Arc::Weight::One());
  return result;
}

// One final state with an x:x loop for every x in 1..max_label; sorted on
// both sides, so it composes with anything.
inline VectorFst Loops(int max_label) {
  VectorFst result;
  result.SetStart(result.AddState());
  result.SetFinal(0, Arc::Weight::One());
  for (int x = 1; x <= max_label; ++x) {
    result.AddArc(0, Arc(x, x, 0.25f * x, 0));
  }
  return result;
}

// A fresh path in the test's temporary directory.
inline std::string TempPath(const std::string& name) {
  static int counter = 0;
  return testing::TempDir() + "/graph-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter) + "-" + name;
}

// Writes the FST as a graph file (16-bit labels) and returns its path.
inline std::string WriteTemp(const fst::Fst<Arc>& graph,
                             const std::string& name) {
  std::string path = TempPath(name);
  EXPECT_TRUE(WriteFst(graph, path)) << path;
  return path;
}

// True when the two FSTs, expanded, are the same graph up to state numbers.
inline bool SameGraph(const fst::Fst<Arc>& actual,
                      const fst::Fst<Arc>& expected) {
  VectorFst a(actual);
  VectorFst b(expected);
  return fst::Equal(a, b) || fst::Isomorphic(a, b);
}

// The graph a cascade builds from a left FST and replacement parts: the
// library's Replace without call or return labels, sorted on input labels,
// composed with the left FST.
inline VectorFst ReplacedAndComposed(
    const fst::Fst<Arc>& left,
    const std::vector<std::pair<int, const fst::Fst<Arc>*>>& parts) {
  VectorFst replaced;
  fst::Replace(parts, &replaced,
               fst::ReplaceFstOptions<Arc>(1, fst::REPLACE_LABEL_NEITHER,
                                           fst::REPLACE_LABEL_NEITHER, 0, 0));
  fst::ArcSort(&replaced, fst::ILabelCompare<Arc>());
  VectorFst composed;
  fst::ComposeStd(left, replaced, &composed);
  return composed;
}

// Restores `fst_default_cache_gc_limit` when the test ends.
class CacheLimitRestorer {
 public:
  CacheLimitRestorer() : saved_(FLAGS_fst_default_cache_gc_limit) {}
  ~CacheLimitRestorer() { FLAGS_fst_default_cache_gc_limit = saved_; }

 private:
  int64_t saved_;
};

}  // namespace graph_test
}  // namespace zelvar

#endif  // ENGINE_ONLINE_GRAPH_MANAGER_GRAPH_FOR_TEST_H_
