// Keyword spotting in a stream of output labels: each keyword enters as a
// Levenshtein automaton accepting it with up to a given number of edits (a
// label inserted, left out or replaced) before its exact tail, and the union
// is made deterministic and minimal. Callers keep a set of partial matches
// per hypothesis, advance it label by label (ExpandStep) and ask which
// keyword a match state completes (KeywordMatch). Matches may start at any
// position of the stream.
//
//   LevenshteinAutomata automata;
//   automata.Insert({7, 8, 9}, 1, 0);           // keyword id 500
//   automata.Build();
//   std::vector<LAState> states, next;
//   automata.ExpandStep(states, label, frame, score, &next);
//   std::vector<uint16_t> keyword = automata.KeywordMatch(next[0]);
#ifndef ENGINE_RESCORER_LEVENSHTEIN_AUTOMATA_H_
#define ENGINE_RESCORER_LEVENSHTEIN_AUTOMATA_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {

// One partial match.
struct LAState {
  // Automaton state reached.
  uint16_t state;
  // Steps taken over any-label arcs since the match started.
  uint16_t edits;
  // Labels consumed since the match started.
  uint16_t length;
  // The position given when the match started.
  uint16_t start;
  // The score given when the match started.
  float score;
};

class LevenshteinAutomata {
 public:
  // The input label of the edit arcs, which accept any label: a reserved
  // label that no word takes, beside the reserved labels 0xfff9 to 0xffff.
  static constexpr uint16_t kAnyLabel = 0xfff8;
  // The keyword id of the first inserted keyword.
  static constexpr uint16_t kFirstKeywordId = 500;

  LevenshteinAutomata();
  ~LevenshteinAutomata();
  LevenshteinAutomata(const LevenshteinAutomata&) = delete;
  LevenshteinAutomata& operator=(const LevenshteinAutomata&) = delete;

  // Empties the automaton down to one start state.
  void Init();
  // Adds a keyword under the next keyword id: up to `max_edits` edits, none
  // within its last `exact_tail` labels.
  void Insert(const std::vector<uint16_t>& keyword, int max_edits, int exact_tail);
  // Removes epsilons, determinises and minimises (each input and output
  // label pair taken as one label, so that a keyword id stays on the arc
  // that leaves the state where its keyword is complete), and records those
  // states with their keywords.
  void Build();
  // The match states after `label`: every state of `states` moved over the
  // arcs of `label` and the any-label arcs, and a new match started with
  // `position` and `score` for each arc of `label` from the start. One entry
  // per automaton state (see MergeState).
  void ExpandStep(const std::vector<LAState>& states, uint16_t label,
                  uint16_t position, float score, std::vector<LAState>* next) const;
  // The keyword that s.state completes; empty for none.
  std::vector<uint16_t> KeywordMatch(LAState s) const;
  bool HasFinalState(const std::vector<int32_t>& states) const;
  bool HasFinalState(const std::vector<LAState>& states) const;
  // Adds `s` to the set: an entry of the same automaton state takes the
  // length and edits of `s` when its length is greater (keeping its start
  // and score); otherwise `s` is appended.
  static void MergeState(std::vector<LAState>* states, LAState s);
  // Appends `s` when it is not present.
  static void MergeState(std::vector<int32_t>* states, int32_t s);
  // Whether some prefix of `labels`, read from the start state, completes a
  // keyword.
  bool AcceptLabels(const std::vector<uint16_t>& labels) const;
  // Writes the automaton as a graph file (16-bit labels), for inspection.
  bool Output(const std::string& path) const;

 private:
  struct Graph;

  int32_t start_;
  uint16_t any_label_;
  uint16_t eps_label_;
  uint16_t next_keyword_id_;
  std::unique_ptr<Graph> fst_;
  // Every inserted keyword by its id.
  std::unique_ptr<std::map<uint16_t, std::vector<uint16_t>>> keywords_;
  // After Build: states at which a keyword is complete.
  std::unique_ptr<std::map<int32_t, std::vector<uint16_t>>> finals_;
};

}  // namespace zelvar

#endif  // ENGINE_RESCORER_LEVENSHTEIN_AUTOMATA_H_
