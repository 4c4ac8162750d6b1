// Minimisation of deterministic, acyclic compact lattices: states whose
// futures are equal (final weights within `delta`, arcs with the same
// labels, strings and targets and weights within 1/1024) are merged into
// the higher-numbered one. Sorts the lattice topologically first; false,
// with a warning and the lattice unchanged, when it cannot be sorted.
//
//   fst::MinimizeCompactLattice(&clat);
#ifndef ENGINE_LATTICE_MINIMIZE_LATTICE_H_
#define ENGINE_LATTICE_MINIMIZE_LATTICE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/fstext/lattice-weight.h"

namespace fst {

class CompactLatticeMinimizer {
 public:
  CompactLatticeMinimizer(MutableFst<kaldi::CompactLatticeArc>* clat,
                          float delta = kDelta)
      : clat_(clat), delta_(delta) {}

  bool Minimize();

  // Orders arcs by label, then by next state.
  struct EquivalenceSorter {
    bool operator()(const kaldi::CompactLatticeArc& a,
                    const kaldi::CompactLatticeArc& b) const {
      if (a.ilabel != b.ilabel) return a.ilabel < b.ilabel;
      return a.nextstate < b.nextstate;
    }
  };

 private:
  void ComputeStateHashValues();
  void ComputeStateMap();
  void ModifyModel();
  bool Equivalent(int s, int t) const;

  MutableFst<kaldi::CompactLatticeArc>* clat_;
  float delta_;
  std::vector<size_t> state_hashes_;
  std::vector<int32_t> state_map_;
};

bool MinimizeCompactLattice(MutableFst<kaldi::CompactLatticeArc>* clat,
                            float delta = kDelta);

}  // namespace fst

#endif  // ENGINE_LATTICE_MINIMIZE_LATTICE_H_
