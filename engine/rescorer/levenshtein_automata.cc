/*
 * Holds one transducer graph that keywords are added to, and walks it label by label with sets of
 * partial matches. Insert appends a grid of states for each keyword; Build then rewrites the whole
 * graph and fills finals_, the map from state numbers to completed keywords. The matching methods
 * read both, so the order is Insert, then Build, then ExpandStep or AcceptLabels. Completion is
 * looked up in finals_ and not in the graph's own final states, because the arcs that lead to
 * those consume no label.
 */
#include "engine/rescorer/levenshtein_automata.h"

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/std_algorithms.h"

namespace zelvar {

struct LevenshteinAutomata::Graph {
  fst::VectorFst<fst::StdArc> fst;
};

LevenshteinAutomata::LevenshteinAutomata()
    : start_(0),
      any_label_(kAnyLabel),
      eps_label_(0),
      next_keyword_id_(kFirstKeywordId),
      fst_(new Graph),
      keywords_(new std::map<uint16_t, std::vector<uint16_t>>),
      finals_(new std::map<int32_t, std::vector<uint16_t>>) {
  Init();
}

// Defaulted here, where Graph is a complete type, because unique_ptr needs the full definition to
// delete it.
LevenshteinAutomata::~LevenshteinAutomata() = default;

void LevenshteinAutomata::Init() {
  fst_->fst.DeleteStates();
  // DeleteStates makes the old state number invalid, so start_ is taken anew. Insert attaches its
  // grids to this state and needs it to exist.
  start_ = fst_->fst.AddState();
  fst_->fst.SetStart(start_);
}

void LevenshteinAutomata::Insert(const std::vector<uint16_t>& keyword,
                                 int max_edits, int exact_tail) {
  using fst::StdArc;
  fst::VectorFst<StdArc>& f = fst_->fst;
  const int n = static_cast<int>(keyword.size());
  // One row per edit count and one column per number of labels read: {7, 8, 9} with one edit gives
  // 2 x 4 states. max_edits must be at least 0, or there is no q[0][0] to enter.
  const int rows = max_edits + 1;
  // q[e][i]: i labels of the keyword read with e edits.
  std::vector<std::vector<int>> q(rows, std::vector<int>(n + 1));
  for (auto& row : q) {
    for (int& state : row) state = f.AddState();
  }
  const StdArc::Weight one = StdArc::Weight::One();
  f.AddArc(start_, StdArc(eps_label_, eps_label_, one, q[0][0]));
  for (int v = 0; v < n; ++v) {
    for (int e = 0; e < rows; ++e) {
      f.AddArc(q[e][v], StdArc(keyword[v], keyword[v], one, q[e][v + 1]));
      // Edits leave only columns before the exact tail: with n = 3 and exact_tail = 1 these are
      // columns 0 and 1. Each of the three arcs goes down one row, so the last row has none and
      // the edit limit holds.
      if (e < max_edits && v < n - exact_tail) {
        f.AddArc(q[e][v], StdArc(any_label_, any_label_, one, q[e + 1][v]));
        // A left out label consumes nothing, so it is not counted in LAState::edits: 7, 9
        // completes {7, 8, 9} with edits 0.
        f.AddArc(q[e][v], StdArc(eps_label_, eps_label_, one, q[e + 1][v + 1]));
        f.AddArc(q[e][v], StdArc(any_label_, any_label_, one, q[e + 1][v + 1]));
      }
    }
  }
  const int final_state = f.AddState();
  f.SetFinal(final_state, one);
  for (int e = 0; e < rows; ++e) {
    // Every row may finish, so each edit count gets its own id arc. With an output label the arc
    // survives RmEpsilon, which removes only arcs that have epsilon on both sides.
    f.AddArc(q[e][n], StdArc(eps_label_, next_keyword_id_, one, final_state));
  }
  (*keywords_)[next_keyword_id_] = keyword;
  ++next_keyword_id_;
}

void LevenshteinAutomata::Build() {
  using fst::StdArc;
  fst::VectorFst<StdArc>& f = fst_->fst;
  fst::RmEpsilon(&f);
  // As an acceptor of (input, output) pairs the union is functional whatever
  // the keywords share, and each keyword id stays on the arc that leaves the
  // state where its keyword is complete.
  fst::EncodeMapper<StdArc> encoder(fst::kEncodeLabels, fst::ENCODE);
  fst::Encode(&f, &encoder);
  fst::VectorFst<StdArc> deterministic;
  fst::DeterminizeStd(f, &deterministic);
  fst::MinimizeStd(&deterministic);
  fst::Decode(&deterministic, encoder);
  f = deterministic;
  // The new graph has its own state numbers, so start_ and finals_ must both be taken from it
  // again.
  start_ = f.Start();

  finals_->clear();
  for (fst::StateIterator<fst::StdFst> states(f); !states.Done(); states.Next()) {
    const int32_t s = states.Value();
    for (fst::ArcIterator<fst::StdFst> arcs(f, s); !arcs.Done(); arcs.Next()) {
      const StdArc& arc = arcs.Value();
      // Keyword ids are read only from these arcs: a keyword's own label
      // may equal an id.
      if (arc.ilabel != eps_label_ || arc.olabel > 0xffff) continue;
      auto keyword = keywords_->find(static_cast<uint16_t>(arc.olabel));
      if (keyword != keywords_->end()) {
        finals_->emplace(s, keyword->second);
      }
    }
  }
}

void LevenshteinAutomata::ExpandStep(const std::vector<LAState>& states,
                                     uint16_t label, uint16_t position, float score,
                                     std::vector<LAState>* next) const {
  using fst::StdArc;
  next->clear();
  const fst::VectorFst<StdArc>& f = fst_->fst;
  // A graph without states has no valid start_ to iterate from.
  if (f.NumStates() == 0) return;
  // When the label is the any label itself, it meets the edit arcs in the equality branch below,
  // and the step must still count as an edit.
  const uint16_t edit = label == any_label_ ? 1 : 0;
  for (const LAState& p : states) {
    for (fst::ArcIterator<fst::StdFst> arcs(f, p.state); !arcs.Done(); arcs.Next()) {
      const StdArc& arc = arcs.Value();
      if (arc.ilabel == eps_label_) continue;  // never followed
      if (arc.ilabel == label) {
        MergeState(next, {static_cast<uint16_t>(arc.nextstate),
                          static_cast<uint16_t>(p.edits + edit),
                          static_cast<uint16_t>(p.length + 1), p.start, p.score});
      } else if (arc.ilabel == any_label_) {
        MergeState(next, {static_cast<uint16_t>(arc.nextstate),
                          static_cast<uint16_t>(p.edits + 1),
                          static_cast<uint16_t>(p.length + 1), p.start, p.score});
      }
    }
  }
  // Open matches may consume an epsilon label over any-label arcs, but it must start no match: the
  // start state can carry an id arc with epsilon input when edits may leave out the whole keyword.
  if (label == eps_label_) return;
  // New matches are merged last, so their length of 1 cannot displace an older match in the same
  // state. Any-label arcs are not tried here, so an ordinary label cannot start a match as an
  // edit.
  for (fst::ArcIterator<fst::StdFst> arcs(f, start_); !arcs.Done(); arcs.Next()) {
    const StdArc& arc = arcs.Value();
    if (arc.ilabel == label) {
      MergeState(next, {static_cast<uint16_t>(arc.nextstate), edit, 1, position, score});
    }
  }
}

std::vector<uint16_t> LevenshteinAutomata::KeywordMatch(LAState s) const {
  auto found = finals_->find(s.state);
  return found == finals_->end() ? std::vector<uint16_t>() : found->second;
}

bool LevenshteinAutomata::HasFinalState(const std::vector<int32_t>& states) const {
  for (int32_t s : states) {
    if (finals_->count(s) != 0) return true;
  }
  return false;
}

bool LevenshteinAutomata::HasFinalState(const std::vector<LAState>& states) const {
  for (const LAState& s : states) {
    if (finals_->count(s.state) != 0) return true;
  }
  return false;
}

void LevenshteinAutomata::MergeState(std::vector<LAState>* states, LAState s) {
  for (LAState& entry : *states) {
    if (entry.state != s.state) continue;
    if (s.length > entry.length) {
      entry.length = s.length;
      entry.edits = s.edits;
    }
    return;
  }
  states->push_back(s);
}

void LevenshteinAutomata::MergeState(std::vector<int32_t>* states, int32_t s) {
  for (int32_t entry : *states) {
    if (entry == s) return;
  }
  states->push_back(s);
}

bool LevenshteinAutomata::AcceptLabels(const std::vector<uint16_t>& labels) const {
  using fst::StdArc;
  const fst::VectorFst<StdArc>& f = fst_->fst;
  if (labels.empty() || f.NumStates() == 0) return false;
  std::vector<int32_t> current = {start_}, next;
  for (uint16_t label : labels) {
    next.clear();
    for (int32_t s : current) {
      for (fst::ArcIterator<fst::StdFst> arcs(f, s); !arcs.Done(); arcs.Next()) {
        const StdArc& arc = arcs.Value();
        if (arc.ilabel != eps_label_ &&
            (arc.ilabel == label || arc.ilabel == any_label_)) {
          MergeState(&next, arc.nextstate);
        }
      }
    }
    if (HasFinalState(next)) return true;
    current.swap(next);
    // Unlike ExpandStep, this walk starts no new matches, so an empty set cannot recover.
    if (current.empty()) return false;
  }
  return false;
}

bool LevenshteinAutomata::Output(const std::string& path) const {
  return WriteFst<fst::StdArc>(fst_->fst, path);
}

}  // namespace zelvar
