/*
 * Finds one cycle in a directed graph and turns it into text for messages. FindInputEpsilonCycle
 * collects the arcs with input label 0 and counts the states in one walk of the graph, then passes
 * both to FindCycle. FindCycle groups the arcs by source state and runs a depth-first search with
 * its own stack, so a long chain of arcs cannot exhaust the call stack.
 */
#include "engine/fstext/epsilon_cycle.h"

#include <cstdint>

namespace zelvar {

std::vector<int> FindCycle(int num_states,
                           const std::vector<std::pair<int, int>>& arcs) {
  if (num_states <= 0) return {};
  // The arcs by source state (counting sort): first[s] to first[s + 1] in
  // `targets` are the destinations of state s.
  std::vector<int> first(static_cast<size_t>(num_states) + 1, 0);
  const auto in_range = [num_states](int s) { return s >= 0 && s < num_states; };
  for (const auto& arc : arcs) {
    if (in_range(arc.first) && in_range(arc.second)) ++first[arc.first + 1];
  }
  // Running sums turn the counts into offsets: arcs 0-1, 0-2 and 2-0 over three states give first
  // = 0, 2, 2, 3, so state 1 has an empty range.
  for (int s = 0; s < num_states; ++s) first[s + 1] += first[s];
  std::vector<int> targets(static_cast<size_t>(first[num_states]));
  {
    std::vector<int> next(first.begin(), first.end() - 1);
    for (const auto& arc : arcs) {
      if (in_range(arc.first) && in_range(arc.second)) {
        targets[next[arc.first]++] = arc.second;
      }
    }
  }
  enum Mark : uint8_t { kNew, kOnPath, kDone };
  std::vector<Mark> marks(static_cast<size_t>(num_states), kNew);
  // The depth-first path: per state on it, the next of its arcs to follow.
  struct Frame {
    int state;
    int next_arc;
  };
  std::vector<Frame> path;
  for (int root = 0; root < num_states; ++root) {
    // A state without arcs closes no cycle.
    if (marks[root] != kNew || first[root] == first[root + 1]) continue;
    marks[root] = kOnPath;
    path.push_back({root, first[root]});
    while (!path.empty()) {
      // The push_back below may move the frames, so `top` must not be used after it.
      Frame& top = path.back();
      if (top.next_arc == first[top.state + 1]) {
        marks[top.state] = kDone;
        path.pop_back();
        continue;
      }
      const int next = targets[top.next_arc++];
      if (marks[next] == kOnPath) {
        std::vector<int> cycle;
        size_t at = path.size();
        while (path[at - 1].state != next) --at;
        // The cycle starts where `next` stands on the path: with path 0, 3, 7 and an arc from 7 to
        // 3, `at` stops at 2 and states 3 and 7 are returned.
        for (size_t i = at - 1; i < path.size(); ++i) {
          cycle.push_back(path[i].state);
        }
        return cycle;
      }
      // A kDone state is passed over: everything reachable from it was followed without meeting a
      // cycle.
      if (marks[next] == kNew) {
        marks[next] = kOnPath;
        path.push_back({next, first[next]});
      }
    }
  }
  return {};
}

std::vector<int> FindInputEpsilonCycle(const fst::StdFst& graph) {
  std::vector<std::pair<int, int>> epsilons;
  int num_states = 0;
  for (fst::StateIterator<fst::StdFst> states(graph); !states.Done();
       states.Next(), ++num_states) {
    const int s = states.Value();
    for (fst::ArcIterator<fst::StdFst> arcs(graph, s); !arcs.Done();
         arcs.Next()) {
      const fst::StdArc& arc = arcs.Value();
      if (arc.ilabel == 0) epsilons.emplace_back(s, arc.nextstate);
    }
  }
  return FindCycle(num_states, epsilons);
}

std::string CycleText(const std::vector<int>& cycle, size_t max_states) {
  if (cycle.empty()) return "";
  if (cycle.size() == 1) return "state " + std::to_string(cycle[0]) + " to itself";
  std::string text = "states ";
  for (size_t i = 0; i < cycle.size() && i < max_states; ++i) {
    text += std::to_string(cycle[i]) + ", ";
  }
  if (cycle.size() > max_states) text += "..., ";
  return text + std::to_string(cycle[0]);
}

}  // namespace zelvar
