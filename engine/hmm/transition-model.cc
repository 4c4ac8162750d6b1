/*
 * Loads, checks and saves a table of HMM transition states with the log probabilities of their
 * transitions, and answers queries on it. A transition state is a tuple's position in tuples_ plus
 * one, and the transitions of each state take consecutive transition ids, also counted from 1.
 * Loading depends on its order: the topology bounds the tuples, both together fix the ids, and the
 * number of ids fixes how many log probabilities must follow. The free functions at the end
 * collect the pdfs of a phone set and cut an alignment into phones, using the model's queries.
 */
#include "engine/hmm/transition-model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/log_lite.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

// Read errors carry the public function's name, also from its helpers.
#define READ_ERR ::kaldi::KaldiErrorMessage("Read", __FILE__, __LINE__).stream()

namespace kaldi {
namespace {

// Tuples reserved ahead of reading at most: a false count then fails on the
// short read instead of allocating.
constexpr int32_t kMaxTuplesReserved = 1 << 16;

}  // namespace

void TransitionModel::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<TransitionModel>");
  topology_.Read(is, binary);
  ReadTuples(is, binary);
  // Has to run before the log probabilities are read, since the size of id_to_state_ gives the
  // expected count. Two states with 2 and 3 transitions make ids 1 to 5, so the vector must hold 6
  // values, slot 0 included.
  ComputeDerived();
  ExpectToken(is, binary, "<LogProbs>");
  log_probs_.Read(is, binary, false);
  const int32_t num_ids = static_cast<int32_t>(id_to_state_.size()) - 1;
  if (log_probs_.Dim() != num_ids + 1) {
    READ_ERR << "TransitionModel::Read, expected " << num_ids + 1
             << " log probabilities (one per transition id and one unused), "
                "got "
             << log_probs_.Dim();
  }
  // Comes before ComputeDerivedOfProbs, which takes the exponential of these values, so a bad
  // value is reported by its transition id first.
  CheckLogProbs();
  ExpectToken(is, binary, "</LogProbs>");
  ExpectToken(is, binary, "</TransitionModel>");
  ComputeDerivedOfProbs();
  // Needs all derived tables, so it comes last. It also catches tuples that are distinct but out
  // of order.
  Check();
}

// Reads either of two layouts: <Tuples> rows hold four numbers, <Triples> rows hold three and use
// one pdf for both roles. Each row is checked against the topology as it arrives, so topology_
// must have been read already.
void TransitionModel::ReadTuples(std::istream& is, bool binary) {
  std::string kind;
  ReadToken(is, binary, &kind);
  const bool triples = kind == "<Triples>";
  if (!triples && kind != "<Tuples>") {
    READ_ERR << "TransitionModel::Read, expected <Tuples> or <Triples>, got "
             << kind;
  }
  int32_t count = 0;
  ReadBasicType(is, binary, &count);
  if (count < 0) {
    READ_ERR << "TransitionModel::Read, negative number of tuples " << count;
  }
  tuples_.clear();
  // The reservation is only a start: with a count of 100000 it covers 65536 tuples and push_back
  // grows the vector for the rest.
  tuples_.reserve(std::min(count, kMaxTuplesReserved));
  for (int32_t i = 0; i < count; ++i) {
    TransitionTuple tuple;
    ReadBasicType(is, binary, &tuple.phone);
    ReadBasicType(is, binary, &tuple.hmm_state);
    ReadBasicType(is, binary, &tuple.forward_pdf);
    if (triples) {
      tuple.self_loop_pdf = tuple.forward_pdf;
    } else {
      ReadBasicType(is, binary, &tuple.self_loop_pdf);
    }
    // The derived tables index the topology with the tuple's HMM state; an
    // uncovered phone raises the topology's own error here.
    const int32_t num_states =
        static_cast<int32_t>(topology_.TopologyForPhone(tuple.phone).size());
    if (tuple.hmm_state < 0 || tuple.hmm_state >= num_states) {
      READ_ERR << "TransitionModel::Read, tuple " << i << " names HMM state "
               << tuple.hmm_state << " of phone " << tuple.phone
               << ", whose topology entry has " << num_states << " states";
    }
    CheckPdf(i, tuple.forward_pdf);
    CheckPdf(i, tuple.self_loop_pdf);
    tuples_.push_back(tuple);
  }
  CheckDistinctTuples();
  // The closing token must match the opening one, so a file that opens with <Triples> and closes
  // with </Tuples> is rejected.
  const std::string expected_close = triples ? "</Triples>" : "</Tuples>";
  std::string close;
  ReadToken(is, binary, &close);
  if (close != expected_close) {
    READ_ERR << "TransitionModel::Read, expected " << expected_close << ", got "
             << close;
  }
}

// Pdf ids index the acoustic model's outputs, and one more than the largest
// is the pdf count: both must be ints.
void TransitionModel::CheckPdf(int32_t tuple, int32_t pdf) {
  if (pdf < 0 || pdf == std::numeric_limits<int32_t>::max()) {
    READ_ERR << "TransitionModel::Read, tuple " << tuple << " has pdf " << pdf
             << "; pdf ids lie in 0 to "
             << std::numeric_limits<int32_t>::max() - 1;
  }
}

// Tuples are looked up by bisection: a tuple given twice would map to the
// transition state of its first copy, which Check cannot take. (Tuples out
// of order but distinct fail Check's look-up with its own error.)
void TransitionModel::CheckDistinctTuples() const {
  // Sorts a copy because the position in tuples_ is the transition state's number; sorting in
  // place would renumber the states. After sorting, equal tuples are neighbours, which is all
  // adjacent_find looks for.
  std::vector<TransitionTuple> sorted(tuples_);
  std::sort(sorted.begin(), sorted.end());
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  if (twice != sorted.end()) {
    READ_ERR << "TransitionModel::Read, the tuple (phone " << twice->phone
             << ", HMM state " << twice->hmm_state << ", pdfs "
             << twice->forward_pdf << " and " << twice->self_loop_pdf
             << ") is there twice; each tuple is one transition state";
  }
}

// A transition's log probability is a cost the decoder adds: a positive or
// non-finite one would make paths cheaper than free or undefined.
void TransitionModel::CheckLogProbs() const {
  // Starts at 1 because slot 0 belongs to no transition id.
  for (int32_t t = 1; t < log_probs_.Dim(); ++t) {
    const float log_prob = log_probs_(t);
    // Infinity minus itself is NaN, so the second test fails for minus infinity. NaN fails the
    // first comparison, and the negation around both sends it to the error too.
    if (!(log_prob <= 0.0f && log_prob - log_prob == 0.0f)) {
      READ_ERR << "TransitionModel::Read, transition id " << t
               << " has log probability " << log_prob
               << "; log probabilities are finite and at most 0";
    }
  }
}

// Numbers the transitions in a first pass and fills the per-id tables in a second. For states with
// 2 and 3 transitions, state_to_first_id_ becomes 0, 1, 3, 6 and the per-id tables get 6 entries.
void TransitionModel::ComputeDerived() {
  const int32_t num_states = static_cast<int32_t>(tuples_.size());
  state_to_first_id_.assign(num_states + 2, 0);
  num_pdfs_ = 0;
  int32_t id = 1;
  // Goes one past the last state to store an end mark, so that the ids of any state s run from its
  // own entry up to, but not including, the entry of s + 1.
  for (int32_t s = 1; s <= num_states + 1; ++s) {
    state_to_first_id_[s] = id;
    if (s <= num_states) {
      const TransitionTuple& tuple = tuples_[s - 1];
      // The count is the largest pdf plus one, whether or not every smaller pdf occurs: pdfs 0 and
      // 41 give 42. CheckPdf keeps this addition from overflowing for tuples that were read.
      num_pdfs_ = std::max(num_pdfs_, tuple.forward_pdf + 1);
      num_pdfs_ = std::max(num_pdfs_, tuple.self_loop_pdf + 1);
      id += static_cast<int32_t>(StateOf(tuple).transitions.size());
    }
  }
  id_to_state_.assign(id, 0);
  id_to_pdf_.assign(id, 0);
  for (int32_t s = 1; s <= num_states; ++s) {
    const TransitionTuple& tuple = tuples_[s - 1];
    for (int32_t t = state_to_first_id_[s]; t < state_to_first_id_[s + 1];
         ++t) {
      // Must be set before the next line, because IsSelfLoop looks up the state of t in this
      // table.
      id_to_state_[t] = s;
      id_to_pdf_[t] = IsSelfLoop(t) ? tuple.self_loop_pdf : tuple.forward_pdf;
    }
  }
}

// Stores for each state the log of the probability left over by its self-loop: a self-loop of
// probability 0.75 leaves 0.25, stored as about -1.39.
void TransitionModel::ComputeDerivedOfProbs() {
  const int32_t num_states = NumTransitionStates();
  non_self_loop_log_probs_.Resize(num_states + 1, kSetZero);
  for (int32_t s = 1; s <= num_states; ++s) {
    const int32_t self_loop = SelfLoopOf(s);
    // A state without a self-loop keeps the zero from Resize, which is the log of probability 1.
    if (self_loop == 0) continue;
    const float prob = 1.0f - std::exp(log_probs_(self_loop));
    if (prob <= 0.0f) {
      KALDI_WARN << "ComputeDerivedOfProbs(): non-self-loop prob is " << prob;
    }
    non_self_loop_log_probs_(s) = std::log(prob);
  }
}

void TransitionModel::Check() const {
  const int32_t num_states = NumTransitionStates();
  for (int32_t t = 1; t <= NumTransitionIds(); ++t) {
    const int32_t s = TransitionIdToTransitionState(t);
    const int32_t i = TransitionIdToTransitionIndex(t);
    CHECK(s >= 1 && s <= num_states && i >= 0);
    // State and index must lead back to the same id, which ties the two directions of the id
    // tables together.
    CHECK(PairToTransitionId(s, i) == t);
    const TransitionTuple& tuple = tuples_[s - 1];
    // Looks the tuple up by value and expects its own position, which holds only if the bisection
    // finds it where it is stored.
    CHECK(TupleToTransitionState(tuple.phone, tuple.hmm_state,
                                 tuple.forward_pdf, tuple.self_loop_pdf) == s);
    const float log_prob = log_probs_(t);
    CHECK(log_prob <= 0.0f && log_prob - log_prob == 0.0f)
        << " transition id " << t << " has log probability " << log_prob;
  }
}

void TransitionModel::Write(std::ostream& os, bool binary) const {
  // Taken once, so that the opening token, the row width and the closing token agree. In the
  // <Triples> layout the self-loop pdf is left out, and ReadTuples restores it from the forward
  // pdf.
  const bool is_hmm = IsHmm();
  WriteToken(os, binary, "<TransitionModel>");
  if (!binary) os << "\n";
  topology_.Write(os, binary);
  WriteToken(os, binary, is_hmm ? "<Triples>" : "<Tuples>");
  WriteBasicType(os, binary, NumTransitionStates());
  if (!binary) os << "\n";
  for (const TransitionTuple& tuple : tuples_) {
    WriteBasicType(os, binary, tuple.phone);
    WriteBasicType(os, binary, tuple.hmm_state);
    WriteBasicType(os, binary, tuple.forward_pdf);
    if (!is_hmm) WriteBasicType(os, binary, tuple.self_loop_pdf);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, is_hmm ? "</Triples>" : "</Tuples>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "<LogProbs>");
  if (!binary) os << "\n";
  log_probs_.Write(os, binary);
  WriteToken(os, binary, "</LogProbs>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "</TransitionModel>");
  if (!binary) os << "\n";
}

int32_t TransitionModel::TransitionStateToForwardPdfClass(
    int32_t trans_state) const {
  return StateOf(tuples_[trans_state - 1]).forward_pdf_class;
}

int32_t TransitionModel::TransitionStateToSelfLoopPdfClass(
    int32_t trans_state) const {
  return StateOf(tuples_[trans_state - 1]).self_loop_pdf_class;
}

// Bisects tuples_, which must therefore be sorted by the tuples' own ordering, and returns the
// position plus one. A tuple that is absent raises an error instead of returning a special value.
int32_t TransitionModel::TupleToTransitionState(int32_t phone,
                                                int32_t hmm_state,
                                                int32_t forward_pdf,
                                                int32_t self_loop_pdf) const {
  TransitionTuple tuple;
  tuple.phone = phone;
  tuple.hmm_state = hmm_state;
  tuple.forward_pdf = forward_pdf;
  tuple.self_loop_pdf = self_loop_pdf;
  const auto it = std::lower_bound(tuples_.begin(), tuples_.end(), tuple);
  if (it == tuples_.end() || !(*it == tuple)) {
    KALDI_ERR << "TransitionModel::TupleToTransitionState, tuple not found. "
                 "(incompatible tree and model?)";
  }
  return static_cast<int32_t>(it - tuples_.begin()) + 1;
}

// A transition is a self-loop if its destination is the HMM state it leaves, so the answer comes
// from the topology and not from the pdfs.
bool TransitionModel::IsSelfLoop(int32_t trans_id) const {
  const int32_t index = TransitionIdToTransitionIndex(trans_id);
  const TransitionTuple& tuple = tuples_[id_to_state_[trans_id] - 1];
  const HmmTopology::HmmState& state = StateOf(tuple);
  return static_cast<size_t>(index) < state.transitions.size() &&
         state.transitions[index].first == tuple.hmm_state;
}

// True if the transition leads to the last state of the phone's topology entry. With 4 states,
// numbered 0 to 3, a destination of 3 gives 3 + 1 == 4.
bool TransitionModel::IsFinal(int32_t trans_id) const {
  const int32_t index = TransitionIdToTransitionIndex(trans_id);
  const TransitionTuple& tuple = tuples_[id_to_state_[trans_id] - 1];
  const HmmTopology::TopologyEntry& entry =
      topology_.TopologyForPhone(tuple.phone);
  return static_cast<size_t>(entry[tuple.hmm_state].transitions[index].first +
                             1) == entry.size();
}

// Returns the transition id of the state's first self-loop, or 0 if it has none; 0 is free for
// this because ids start at 1.
int32_t TransitionModel::SelfLoopOf(int32_t trans_state) const {
  const TransitionTuple& tuple = tuples_[trans_state - 1];
  const HmmTopology::HmmState& state = StateOf(tuple);
  for (size_t i = 0; i < state.transitions.size(); ++i) {
    if (state.transitions[i].first == tuple.hmm_state) {
      return PairToTransitionId(trans_state, static_cast<int32_t>(i));
    }
  }
  return 0;
}

// Fills pdfs with the sorted, distinct pdfs of the given phones and returns whether no other phone
// uses them. The phones must be sorted, as they are searched by bisection. If phone 3 uses pdfs 7
// and 8 and phone 5 uses 8, asking for phone 3 yields 7 and 8 and returns false; pdfs stays
// filled.
bool GetPdfsForPhones(const TransitionModel& trans_model,
                      const std::vector<int32_t>& phones,
                      std::vector<int32_t>* pdfs) {
  pdfs->clear();
  const int32_t num_states = trans_model.NumTransitionStates();
  for (int32_t s = 1; s <= num_states; ++s) {
    if (std::binary_search(phones.begin(), phones.end(),
                           trans_model.TransitionStateToPhone(s))) {
      pdfs->push_back(trans_model.TransitionStateToForwardPdf(s));
      pdfs->push_back(trans_model.TransitionStateToSelfLoopPdf(s));
    }
  }
  // Sorting serves both unique, which drops only neighbouring duplicates, and the bisections in
  // the loop below.
  std::sort(pdfs->begin(), pdfs->end());
  pdfs->erase(std::unique(pdfs->begin(), pdfs->end()), pdfs->end());
  for (int32_t s = 1; s <= num_states; ++s) {
    const bool uses_pdf =
        std::binary_search(pdfs->begin(), pdfs->end(),
                           trans_model.TransitionStateToForwardPdf(s)) ||
        std::binary_search(pdfs->begin(), pdfs->end(),
                           trans_model.TransitionStateToSelfLoopPdf(s));
    if (uses_pdf &&
        !std::binary_search(phones.begin(), phones.end(),
                            trans_model.TransitionStateToPhone(s))) {
      return false;
    }
  }
  return true;
}

namespace {

// Whether self-loops follow the forward transition of their state: decided
// at the first change of transition state next to a self-loop, else by the
// alignment's two ends.
bool IsReordered(const TransitionModel& trans_model,
                 const std::vector<uint16_t>& alignment) {
  for (size_t i = 0; i + 1 < alignment.size(); ++i) {
    if (trans_model.TransitionIdToTransitionState(alignment[i]) !=
        trans_model.TransitionIdToTransitionState(alignment[i + 1])) {
      // At a change from state A to B, a self-loop on the left means A's loops came after its
      // forward transition; one on the right means B's loops come before it. If neither side is a
      // self-loop, the search goes on.
      if (trans_model.IsSelfLoop(alignment[i])) return true;
      if (trans_model.IsSelfLoop(alignment[i + 1])) return false;
    }
  }
  // Decides, for example, an alignment that stays in one state: forward, loop, loop is reordered,
  // while loop, loop, forward is not. The alignment must not be empty here; SplitToPhones returns
  // earlier in that case.
  return !trans_model.IsSelfLoop(alignment.front()) &&
         trans_model.IsSelfLoop(alignment.back());
}

}  // namespace

// Collects the end of each phone, then cuts there. The last end is the alignment's length, so the
// pieces joined together give back the whole input. A false result marks an incomplete or
// irregular alignment, but the pieces are still delivered.
bool SplitToPhones(const TransitionModel& trans_model,
                   const std::vector<uint16_t>& alignment,
                   std::vector<std::vector<uint16_t>>* split_alignment) {
  split_alignment->clear();
  if (alignment.empty()) return true;
  const bool reordered = IsReordered(trans_model, alignment);
  std::vector<size_t> end_points;
  bool ok = true;
  for (size_t i = 0; i < alignment.size(); ++i) {
    if (trans_model.IsFinal(alignment[i])) {
      if (reordered) {
        // In reordered alignments the self-loops of the final state follow its final transition
        // and belong to the same phone. With the final transition at 4 and loops at 5 and 6, the
        // end point becomes 7; without this, the loops would open the next piece.
        while (i + 1 < alignment.size() &&
               trans_model.IsSelfLoop(alignment[i + 1])) {
          ++i;
        }
      }
      end_points.push_back(i + 1);
    } else if (i + 1 == alignment.size()) {
      // The alignment stops before its last phone was left; the remainder still becomes a piece.
      ok = false;
      end_points.push_back(i + 1);
    } else {
      const int32_t this_state =
          trans_model.TransitionIdToTransitionState(alignment[i]);
      const int32_t next_state =
          trans_model.TransitionIdToTransitionState(alignment[i + 1]);
      // The phone changes without a final transition, so the cut is made here and the result is
      // marked as not ok.
      if (this_state != next_state &&
          trans_model.TransitionStateToPhone(this_state) !=
              trans_model.TransitionStateToPhone(next_state)) {
        ok = false;
        end_points.push_back(i + 1);
      }
    }
  }
  size_t begin = 0;
  for (size_t end : end_points) {
    split_alignment->emplace_back(alignment.begin() + begin,
                                  alignment.begin() + end);
    // A phone has to be entered at HMM state 0, so a piece that starts further in, as when the
    // alignment begins mid-phone, makes the result false. Pieces are never empty because the end
    // points strictly increase.
    if (trans_model.TransitionIdToHmmState(alignment[begin]) != 0) ok = false;
    begin = end;
  }
  return ok;
}

}  // namespace kaldi
