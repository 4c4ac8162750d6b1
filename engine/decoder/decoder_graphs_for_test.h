// Test-only graphs and scores for the lattice-faster decoders: a toy graph
// with epsilon arcs, loops and words, random log-likelihood matrices, and
// oracles computed with the graph library.
#ifndef ENGINE_DECODER_DECODER_GRAPHS_FOR_TEST_H_
#define ENGINE_DECODER_DECODER_GRAPHS_FOR_TEST_H_

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/openfst.h"
#include "engine/decoder/lattice-faster-decoder.h"
#include "engine/fstext/std_algorithms.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace test_support {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Beams so wide that nothing is pruned: the search keeps every path.
inline LatticeFasterDecoderConfig WideConfig() {
  LatticeFasterDecoderConfig config;
  config.beam = 1000.0f;
  config.lattice_beam = 1000.0f;
  return config;
}

inline void AddArc(fst::StdVectorFst* g, int from, int ilabel, int olabel,
                   float weight, int to) {
  while (g->NumStates() <= std::max(from, to)) g->AddState();
  g->AddArc(from, fst::StdArc(ilabel, olabel, weight, to));
}

// Transition ids 1..4; states 4 and 5 final (weights 0 and 1).
inline fst::StdVectorFst ToyGraph() {
  fst::StdVectorFst g;
  AddArc(&g, 0, 1, 0, 0.5f, 1);
  AddArc(&g, 0, 2, 10, 1.0f, 2);
  AddArc(&g, 0, 0, 0, 0.25f, 3);  // epsilon
  AddArc(&g, 1, 1, 0, 0.1f, 1);
  AddArc(&g, 1, 3, 11, 0.7f, 4);
  AddArc(&g, 1, 0, 12, 1.5f, 2);  // epsilon with a word
  AddArc(&g, 2, 2, 0, 0.2f, 2);
  AddArc(&g, 2, 4, 0, 0.3f, 5);
  AddArc(&g, 3, 4, 13, 0.9f, 4);
  AddArc(&g, 3, 2, 0, 0.4f, 3);
  AddArc(&g, 4, 0, 0, 0.6f, 0);  // epsilon back to the start
  AddArc(&g, 4, 4, 0, 0.05f, 4);
  AddArc(&g, 5, 0, 14, 0.05f, 6);  // epsilon chain 5 -> 6 -> 1
  AddArc(&g, 6, 0, 0, 0.125f, 1);
  AddArc(&g, 5, 3, 0, 0.3f, 5);
  g.SetStart(0);
  g.SetFinal(4, 0.0f);
  g.SetFinal(5, 1.0f);
  return g;
}

inline Matrix<float> RandomLogLikes(int frames, int ids, unsigned seed) {
  srand(seed);
  Matrix<float> m(frames, ids);
  for (int t = 0; t < frames; ++t) {
    for (int i = 0; i < ids; ++i) {
      m(t, i) = -10.0f * rand() / static_cast<float>(RAND_MAX);
    }
  }
  return m;
}

// A linear acceptor of `frames` frames' acoustic costs (transition id i + 1
// for column i) composed with `graph`; with `all_final` every state of the
// graph is final with weight 0, else the graph keeps its own final weights.
inline fst::StdVectorFst ComposeWithFrames(const fst::StdVectorFst& graph,
                                           const Matrix<float>& loglikes,
                                           int frames, bool all_final) {
  fst::StdVectorFst linear;
  linear.AddState();
  linear.SetStart(0);
  for (int t = 0; t < frames; ++t) {
    linear.AddState();
    for (int i = 0; i < loglikes.NumCols(); ++i) {
      linear.AddArc(t, fst::StdArc(i + 1, i + 1, -loglikes(t, i), t + 1));
    }
  }
  linear.SetFinal(frames, 0.0f);
  fst::StdVectorFst copy = graph;
  if (all_final) {
    for (int s = 0; s < copy.NumStates(); ++s) copy.SetFinal(s, 0.0f);
  }
  fst::ArcSort(&copy, fst::ILabelCompare<fst::StdArc>());
  fst::StdVectorFst composed;
  fst::ComposeStd(linear, copy, &composed);
  return composed;
}

// The best cost over `frames` frames, every graph state final.
inline float OracleCost(const fst::StdVectorFst& graph,
                        const Matrix<float>& loglikes, int frames) {
  const fst::StdVectorFst composed =
      ComposeWithFrames(graph, loglikes, frames, true);
  if (composed.Start() == fst::kNoStateId) {
    return std::numeric_limits<float>::infinity();
  }
  std::vector<fst::TropicalWeight> distance;
  fst::ShortestDistance(composed, &distance, true);
  return distance.empty() ? std::numeric_limits<float>::infinity()
                          : distance[composed.Start()].Value();
}

}  // namespace test_support
}  // namespace kaldi

#endif  // ENGINE_DECODER_DECODER_GRAPHS_FOR_TEST_H_
