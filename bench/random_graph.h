// A random graph for the graph benchmarks: `states` states of
// `arcs_per_state` arcs each (labels 0 to 65535, costs 0 to 10, destinations
// anywhere), state 0 the start and every hundredth state final. The same
// arguments give the same graph.
#ifndef BENCH_RANDOM_GRAPH_H_
#define BENCH_RANDOM_GRAPH_H_

#include <random>

#include "base/openfst.h"

namespace bench {

inline fst::StdVectorFst RandomGraph(int states, int arcs_per_state) {
  fst::StdVectorFst graph;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> state(0, states - 1);
  std::uniform_int_distribution<int> label(0, 65535);
  std::uniform_real_distribution<float> cost(0.0f, 10.0f);
  for (int s = 0; s < states; ++s) graph.AddState();
  graph.SetStart(0);
  for (int s = 0; s < states; ++s) {
    for (int a = 0; a < arcs_per_state; ++a) {
      graph.AddArc(s,
                   fst::StdArc(label(rng), label(rng), cost(rng), state(rng)));
    }
    if (s % 100 == 0) graph.SetFinal(s, cost(rng));
  }
  return graph;
}

}  // namespace bench

#endif  // BENCH_RANDOM_GRAPH_H_
