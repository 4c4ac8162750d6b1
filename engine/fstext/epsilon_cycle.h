// Cycles through input-epsilon arcs. A search that follows such arcs
// without consuming input never ends on a cycle of negative cost and
// spends its time on one of positive cost, so graph readers refuse them:
//
//   const std::vector<int> cycle = zelvar::FindInputEpsilonCycle(graph);
//   if (!cycle.empty()) ... "a cycle of input-epsilon arcs through state "
//                           << cycle[0]
#ifndef ENGINE_FSTEXT_EPSILON_CYCLE_H_
#define ENGINE_FSTEXT_EPSILON_CYCLE_H_

#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"

namespace zelvar {

// The states of one cycle of the arcs `arcs` (source, destination) over
// states 0 to num_states - 1, in the order the arcs lead, the first state
// also the one the last arc returns to; empty when the arcs form no cycle.
// One depth-first pass over the arcs. Arcs to or from a state outside the
// range are ignored.
std::vector<int> FindCycle(int num_states,
                           const std::vector<std::pair<int, int>>& arcs);

// A cycle of the input-epsilon arcs of `graph` (arcs of input label 0), as
// FindCycle gives it. One pass over the arcs to find the input-epsilon
// ones, then one over those.
std::vector<int> FindInputEpsilonCycle(const fst::StdFst& graph);

// "states 3, 7, 3" (at most the first `max_states` states of `cycle`, then
// the return to the first), or "state 3 to itself" for a self-loop.
std::string CycleText(const std::vector<int>& cycle, size_t max_states = 8);

}  // namespace zelvar

#endif  // ENGINE_FSTEXT_EPSILON_CYCLE_H_
