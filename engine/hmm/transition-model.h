// The transition model: numbers every transition of every context-dependent
// HMM state. Transition states 1 .. T are the sorted tuples (phone, HMM
// state, forward pdf, self-loop pdf); transition ids 1 .. N are their
// transitions, consecutive per state in topology order. Read once from a
// model file, then shared read-only; decodables and decoders map transition
// ids to pdfs and phones with the inline queries below, which do no checks.
//
//   TransitionModel model;
//   model.Read(is, binary);
//   int32_t pdf = model.TransitionIdToPdf(tid);
#ifndef ENGINE_HMM_TRANSITION_MODEL_H_
#define ENGINE_HMM_TRANSITION_MODEL_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <tuple>
#include <vector>

#include "engine/hmm/hmm-topology.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// One transition state: a phone's HMM state with the pdfs its forward and
// self-loop transitions emit. Ordered by phone, HMM state, forward pdf,
// self-loop pdf.
struct TransitionTuple {
  int32_t phone = 0;
  int32_t hmm_state = 0;
  int32_t forward_pdf = 0;
  int32_t self_loop_pdf = 0;

  bool operator<(const TransitionTuple& other) const {
    return std::tie(phone, hmm_state, forward_pdf, self_loop_pdf) <
           std::tie(other.phone, other.hmm_state, other.forward_pdf,
                    other.self_loop_pdf);
  }
  bool operator==(const TransitionTuple& other) const {
    return phone == other.phone && hmm_state == other.hmm_state &&
           forward_pdf == other.forward_pdf &&
           self_loop_pdf == other.self_loop_pdf;
  }
};

class TransitionModel {
 public:
  TransitionModel() = default;

  // Reads topology, tuples and log probabilities, derives the id tables and
  // checks the model. A malformed token ends the process (FATAL line); a
  // pdf id below 0 or of INT_MAX, a tuple given twice, a
  // positive or non-finite log probability and other malformed input raise
  // a toolkit error (thrown).
  void Read(std::istream& is, bool binary);
  // Writes "<Triples>" when IsHmm(), else "<Tuples>".
  void Write(std::ostream& os, bool binary) const;

  // Fatal checks of the derived tables, the tuple order and the log
  // probabilities.
  void Check() const;

  const HmmTopology& GetTopo() const { return topology_; }
  bool IsHmm() const { return topology_.IsHmm(); }

  // ---- Id queries: arguments are valid ids 1 .. N or states 1 .. T. ----
  int32_t TransitionIdToTransitionState(int32_t trans_id) const {
    return id_to_state_[trans_id];
  }
  int32_t TransitionIdToTransitionIndex(int32_t trans_id) const {
    return trans_id - state_to_first_id_[id_to_state_[trans_id]];
  }
  int32_t TransitionIdToPhone(int32_t trans_id) const {
    return tuples_[id_to_state_[trans_id] - 1].phone;
  }
  int32_t TransitionIdToHmmState(int32_t trans_id) const {
    return tuples_[id_to_state_[trans_id] - 1].hmm_state;
  }
  int32_t TransitionIdToPdf(int32_t trans_id) const {
    return id_to_pdf_[trans_id];
  }
  int32_t TransitionStateToPhone(int32_t trans_state) const {
    return tuples_[trans_state - 1].phone;
  }
  int32_t TransitionStateToHmmState(int32_t trans_state) const {
    return tuples_[trans_state - 1].hmm_state;
  }
  int32_t TransitionStateToForwardPdf(int32_t trans_state) const {
    return tuples_[trans_state - 1].forward_pdf;
  }
  int32_t TransitionStateToSelfLoopPdf(int32_t trans_state) const {
    return tuples_[trans_state - 1].self_loop_pdf;
  }
  // The pdf classes of the tuple's HMM state in its phone's topology entry.
  int32_t TransitionStateToForwardPdfClass(int32_t trans_state) const;
  int32_t TransitionStateToSelfLoopPdfClass(int32_t trans_state) const;

  int32_t NumTransitionIndices(int32_t trans_state) const {
    return state_to_first_id_[trans_state + 1] -
           state_to_first_id_[trans_state];
  }
  int32_t PairToTransitionId(int32_t trans_state, int32_t trans_index) const {
    return state_to_first_id_[trans_state] + trans_index;
  }
  // The transition state of the tuple; raises a toolkit error when the
  // model has no such tuple.
  int32_t TupleToTransitionState(int32_t phone, int32_t hmm_state,
                                 int32_t forward_pdf,
                                 int32_t self_loop_pdf) const;

  // True when the id's topology transition returns to its own state.
  bool IsSelfLoop(int32_t trans_id) const;
  // True when the id's topology transition enters the phone's final state.
  bool IsFinal(int32_t trans_id) const;
  // The self-loop id of the state, or 0 when its HMM state has none.
  int32_t SelfLoopOf(int32_t trans_state) const;

  float GetTransitionLogProb(int32_t trans_id) const {
    return log_probs_(trans_id);
  }
  // log(1 - p(self-loop)); 0 for a state without self-loop.
  float GetNonSelfLoopLogProb(int32_t trans_state) const {
    return non_self_loop_log_probs_(trans_state);
  }
  // The log probability with the self-loop's share removed; meant for ids
  // that are not self-loops.
  float GetTransitionLogProbIgnoringSelfLoops(int32_t trans_id) const {
    return log_probs_(trans_id) -
           non_self_loop_log_probs_(id_to_state_[trans_id]);
  }

  int32_t NumTransitionIds() const {
    return id_to_state_.empty() ? 0
                                : static_cast<int32_t>(id_to_state_.size()) - 1;
  }
  int32_t NumTransitionStates() const {
    return static_cast<int32_t>(tuples_.size());
  }
  int32_t NumPdfs() const { return num_pdfs_; }

 private:
  // The topology state that a tuple names.
  const HmmTopology::HmmState& StateOf(const TransitionTuple& tuple) const {
    return topology_.TopologyForPhone(tuple.phone)[tuple.hmm_state];
  }
  void ReadTuples(std::istream& is, bool binary);
  static void CheckPdf(int32_t tuple, int32_t pdf);
  void CheckDistinctTuples() const;
  void CheckLogProbs() const;
  void ComputeDerived();
  void ComputeDerivedOfProbs();

  HmmTopology topology_;
  std::vector<TransitionTuple> tuples_;
  // Index s: first id of transition state s; index T+1 holds N+1.
  std::vector<int32_t> state_to_first_id_;
  std::vector<int32_t> id_to_state_;
  std::vector<int32_t> id_to_pdf_;
  Vector<float> log_probs_;
  Vector<float> non_self_loop_log_probs_;
  int32_t num_pdfs_ = 0;
};

// Fills *pdfs with the sorted, distinct pdfs of the transition states of the
// phones (sorted ascending); false when one of them is also used by a phone
// outside the list (*pdfs is filled all the same).
bool GetPdfsForPhones(const TransitionModel& trans_model,
                      const std::vector<int32_t>& phones,
                      std::vector<int32_t>* pdfs);

// Splits an alignment of transition ids into one piece per phone; false when
// the alignment does not split cleanly (a piece not starting in HMM state 0,
// or an alignment ending inside a phone). Self-loops may come before or
// after the forward transition of their state; the order is inferred.
bool SplitToPhones(const TransitionModel& trans_model,
                   const std::vector<uint16_t>& alignment,
                   std::vector<std::vector<uint16_t>>* split_alignment);

}  // namespace kaldi

#endif  // ENGINE_HMM_TRANSITION_MODEL_H_
