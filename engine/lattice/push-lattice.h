// Pushing of deterministic, acyclic compact lattices: transition ids that
// every continuation of a state shares move onto the arcs entering it, and
// costs move toward the start so that every state's best completion costs
// nothing. Both sort the lattice topologically first and return false, with
// a warning and the lattice unchanged, when it cannot be sorted.
//
//   fst::PushCompactLatticeStrings(&clat);
//   fst::PushCompactLatticeWeights(&clat);
#ifndef ENGINE_LATTICE_PUSH_LATTICE_H_
#define ENGINE_LATTICE_PUSH_LATTICE_H_

#include <cstdint>
#include <vector>

#include "engine/fstext/lattice-weight.h"

namespace fst {

class CompactLatticePusher {
 public:
  explicit CompactLatticePusher(MutableFst<kaldi::CompactLatticeArc>* clat)
      : clat_(clat) {}
  bool Push();

 private:
  // Fills `out` (its size is the count asked for) with the ids ahead of
  // state s along arc `arc_index` (-1: the final weight, or the first arc
  // of a state that is not final), following first arcs.
  void GetString(int s, int arc_index, std::vector<unsigned short>* out,
                 size_t offset);
  void ComputeShifts();
  void ApplyShifts();

  MutableFst<kaldi::CompactLatticeArc>* clat_;
  std::vector<int32_t> shift_vec_;
};

bool PushCompactLatticeStrings(MutableFst<kaldi::CompactLatticeArc>* clat);
bool PushCompactLatticeWeights(MutableFst<kaldi::CompactLatticeArc>* clat);

}  // namespace fst

#endif  // ENGINE_LATTICE_PUSH_LATTICE_H_
