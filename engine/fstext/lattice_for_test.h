// Helpers for the lattice tests only: every path of a small lattice by
// enumeration, as an independent reference for the lattice algorithms.
#ifndef ENGINE_FSTEXT_LATTICE_FOR_TEST_H_
#define ENGINE_FSTEXT_LATTICE_FOR_TEST_H_

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "engine/fstext/lattice-weight.h"

namespace fst {
namespace lattice_test {

// One complete path: transition ids, words, graph cost, acoustic cost.
typedef std::tuple<std::vector<int>, std::vector<int>, float, float> PathKey;

inline void Enumerate(const kaldi::Lattice& lat, int s, std::vector<int>* tids,
                      std::vector<int>* words, kaldi::LatticeWeight w,
                      std::vector<PathKey>* out) {
  if (lat.Final(s) != kaldi::LatticeWeight::Zero()) {
    const kaldi::LatticeWeight f = Times(w, lat.Final(s));
    out->emplace_back(*tids, *words, f.Value1(), f.Value2());
  }
  for (ArcIterator<kaldi::Lattice> aiter(lat, s); !aiter.Done();
       aiter.Next()) {
    const kaldi::LatticeArc& arc = aiter.Value();
    if (arc.ilabel != 0) tids->push_back(arc.ilabel);
    if (arc.olabel != 0) words->push_back(arc.olabel);
    Enumerate(lat, arc.nextstate, tids, words, Times(w, arc.weight), out);
    if (arc.ilabel != 0) tids->pop_back();
    if (arc.olabel != 0) words->pop_back();
  }
}

// Every complete path of an acyclic lattice, sorted.
inline std::vector<PathKey> Paths(const kaldi::Lattice& lat) {
  std::vector<PathKey> out;
  std::vector<int> tids, words;
  if (lat.Start() != kNoStateId) {
    Enumerate(lat, lat.Start(), &tids, &words, kaldi::LatticeWeight::One(),
              &out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A random acyclic lattice of 2 to 9 states numbered topologically from
// start state 0: one or two arcs out of every state but the last, to a
// higher state; transition ids 0..3, a word (0..2) on one arc in three,
// costs that are quarters; the last state and some others final.
inline kaldi::Lattice RandomAcyclicLattice(std::mt19937* rng_ptr) {
  std::mt19937& rng = *rng_ptr;
  using kaldi::Lattice;
  using kaldi::LatticeArc;
  using kaldi::LatticeWeight;
  const int n = 2 + static_cast<int>(rng() % 8);
  Lattice lat;
  for (int s = 0; s < n; ++s) lat.AddState();
  lat.SetStart(0);
  for (int s = 0; s + 1 < n; ++s) {
    const int arcs = 1 + static_cast<int>(rng() % 2);
    for (int a = 0; a < arcs; ++a) {
      const int next = s + 1 + static_cast<int>(rng() % (n - s - 1));
      lat.AddArc(s, LatticeArc(static_cast<int>(rng() % 4),
                               rng() % 3 == 0 ? static_cast<int>(rng() % 3) : 0,
                               LatticeWeight((rng() % 8) / 4.0f,
                                             (rng() % 8) / 4.0f),
                               next));
    }
  }
  for (int s = 0; s < n; ++s) {
    if (s == n - 1 || rng() % 4 == 0) {
      lat.SetFinal(s, LatticeWeight((rng() % 4) / 4.0f, 0));
    }
  }
  return lat;
}

}  // namespace lattice_test
}  // namespace fst

#endif  // ENGINE_FSTEXT_LATTICE_FOR_TEST_H_
