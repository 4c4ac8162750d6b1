// The HMM model of the CLG decoder: one small HMM per input label of the CLG
// graph, read from the arc-type file that the grammar compiler writes (a
// count, one vector FST per input label, then an FST carrying the silence
// label list), classified by shape and flattened into arrays for the
// per-frame token step:
//
//   std::unique_ptr<HMMTransitionModel> hmm(HMMTransitionModel::ReadFsts(path, 1.0));
//   if (hmm == nullptr) ...                     // an ERROR line was logged
//   auto [best, lookahead] = hmm->Expand(arc.ilabel, frame, decodable, &opts);
//
// Shapes: a two-state FST with one arc is an epsilon HMM (crossed within a
// frame); a two-state FST with two arcs, a three-state or a four-state chain
// is a left-to-right (Bakis) HMM with three or four token positions, one
// layout for the whole model. A two-state FST with a self-loop and a forward
// arc takes the forward arc's cost on entry and the self-loop's on every
// further frame, whichever of the two the FST lists first. A three- or
// four-state FST whose every emitting state has a self-loop and an arc to
// the next state (as the grammar compiler writes ordinary topologies) is a
// left-to-right HMM with self-loops: one token position per emitting state,
// each keeping its token over frames, left only from the last. Ergodic
// (six-state) HMMs and other shapes cannot be searched and are refused at
// load with an ERROR naming the input label and the shape.
//
// After loading the model is immutable; the decoders of all sessions use it
// at the same time without locks.
#ifndef ENGINE_HMM_HMM_TRANSITION_MODEL_H_
#define ENGINE_HMM_HMM_TRANSITION_MODEL_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"
#include "engine/decoder/dcd_search_state.h"

namespace kaldi {
class DecodableInterface;
class TransitionModel;
}  // namespace kaldi

namespace fst {

// Reads an arc-type file: a raw int32 count N, then N + 1 vector FSTs (the
// HMMs of labels 0 .. N-1 and the label-list FST), appended to `fsts` (the
// caller owns them) with every arc weight multiplied by `scale`. False when
// the file cannot be opened, the count is negative or an FST cannot be read
// (an ERROR line, whatever the flag fst_error_fatal says: a model whose file
// is broken fails its load, the process goes on); the FSTs appended by a
// failed call are deleted and removed again.
bool ReadFstArcTypes(const std::string& path, std::vector<StdVectorFst*>* fsts,
                     float scale, bool verify);

}  // namespace fst

namespace zelvar {
namespace dcd {

class HMMTransitionModel {
 public:
  enum HmmType : int32_t {
    kEpsilon = 0,
    kNonEmitting = 1,
    kBakis = 2,
    kErgodic = 3,
    // Left-to-right with a self-loop on each of its two or three emitting
    // states; flattened as the header, then per emitting state the
    // advancing arc's label and cost and the self-loop's.
    kBakisLoops = 4,
  };

  HMMTransitionModel() = default;
  ~HMMTransitionModel();
  HMMTransitionModel(const HMMTransitionModel&) = delete;
  HMMTransitionModel& operator=(const HMMTransitionModel&) = delete;

  // Reads the arc-type file; null after an ERROR.
  static HMMTransitionModel* ReadFsts(const std::string& path, float scale);
  // Builds the model from HMM FSTs, the label-list FST last. Takes the FSTs
  // in every case (deletes them when it fails). Null after an ERROR line
  // naming the input label and its shape when an HMM cannot be searched (no
  // type, the ergodic type, more emitting states than a search arc holds,
  // a layout that differs from the model's other left-to-right HMMs, a
  // shape that does not flatten to one label per position) or when the
  // list is empty.
  static HMMTransitionModel* FromFsts(const std::vector<fst::StdVectorFst*>& fsts);

  // The own binary form: five counters, then six arrays (64-bit count, then
  // 4-byte elements). Read gives null after an ERROR on a short read or on
  // arrays that contradict the counters, each other or what FromFsts makes.
  bool Write(std::ostream& os) const;
  bool Write(const std::string& path) const;
  static HMMTransitionModel* Read(std::istream& is);
  static HMMTransitionModel* Read(const std::string& path);

  // Text dump of HMMs 0 .. num_hmms_-1 (nothing for a model built from FSTs).
  void WriteText(std::ostream& os) const;
  void WriteText(const std::string& path) const;
  void WriteTypeText(int hmm, std::ostream& os) const;
  void WriteEpsType(int hmm, std::ostream& os) const;
  void WriteLeftToRightType(int hmm, std::ostream& os) const;
  void WriteErgodicType(int hmm, std::ostream& os) const;
  void WriteLoopChainType(int hmm, std::ostream& os) const;

  // Checks that the emitting HMMs' labels are transition ids of `trans_model`
  // that fit where they stand: in 1 .. NumTransitionIds, of the HMM state
  // the arc leaves, of one phone per HMM, a self-loop's id on a self-loop
  // and a transition to the arc's destination otherwise. The decodables
  // score their index as a transition id, so labels of another domain (pdf
  // + 1) would be scored silently wrong. Returns what is wrong with the
  // first arc that fails, naming its input label, or an empty string.
  // Needs a model built from FSTs.
  std::string CheckTransitionIds(const kaldi::TransitionModel& trans_model) const;

  // Checks that every input label of `graph` has an HMM here (is below
  // NumLabels()), in one pass over the graph's arcs: a graph and an
  // arc-type file of different builds would otherwise be searched with
  // labels the model has no HMM for. Returns the first arc that fails
  // (state, arc index, labels, destination), or an empty string. `graph`
  // must not be a lazy FST (the pass would expand it).
  std::string CheckGraphLabels(const fst::Fst<fst::StdArc>& graph) const;

  // One INFO message with the counters.
  void DumpInfo() const;

  int32_t NumHmms() const { return num_hmms_; }
  // The number of input labels the model has an HMM for (labels 0 ..
  // NumLabels() - 1), whichever way it was built.
  int32_t NumLabels() const { return static_cast<int32_t>(hmm_types_.size()); }

  // Per-label lookups. A label outside 0 .. NumLabels() - 1 is never read:
  // it raises the toolkit error "Out of bounds arc look-up - relabelling or
  // aux symbols? " with the label and NumLabels().
  int32_t Type(int label) const { return hmm_types_[Checked(label)]; }
  bool IsNonEmitting(int label) const {
    return static_cast<uint32_t>(hmm_types_[Checked(label)]) <= 1u;
  }
  // Whether the model has an HMM for the label.
  bool IsValidILabel(int label) const {
    return static_cast<uint32_t>(label) < hmm_types_.size();
  }
  float GetExitWeight(int) const { return 0.0f; }
  // The index of the label's exit position (HMM positions minus one).
  int32_t NumStates(int label) const;
  // Whether a token leaves the label's HMM only from its last position (an
  // HMM with self-loops on every emitting state) rather than from any.
  bool ExitsFromLastPositionOnly(int label) const {
    return hmm_types_[Checked(label)] == kBakisLoops;
  }
  // Whether one of the HMM's first two state labels is a silence label
  // (false for an epsilon HMM, which has a single label).
  bool IsSilenceILabel(int label) const;
  // For every input label, whether its HMM carries speech: false for the
  // non-emitting HMMs and for those that IsSilenceILabel finds, true for
  // every other HMM. Found once when the model is built.
  const std::vector<bool>& SpeechLabels() const { return speech_labels_; }
  // SpeechLabels for one input label; false for a label past the model.
  bool CarriesSpeech(int label) const {
    return static_cast<size_t>(label) < speech_labels_.size() &&
           speech_labels_[static_cast<size_t>(label)];
  }

  // One frame step of the tokens of options->arc. Returns (best cost,
  // look-ahead cost); (2^31, 2^31) for a non-emitting HMM. A label without
  // an HMM raises the toolkit error as the lookups do.
  std::pair<float, float> Expand(int label, int frame,
                                 kaldi::DecodableInterface* decodable,
                                 ArcExpandOptions* options) const;

  // The left-to-right step over positions T[0 .. K], K = 2 or 3 by the
  // model's layout; W are the HMM's weights after the header, L its labels
  // with the header at L[0]. Returns (best, 2^31).
  std::pair<float, float> ExpandLeftToRight(const float* weights,
                                            const int32_t* labels,
                                            TokenTpl* tokens, int label,
                                            int frame,
                                            kaldi::DecodableInterface* decodable) const;

  // The step of a left-to-right HMM with self-loops over positions
  // T[0 .. K], K = `num_emitting`: for p = K down to 1 the better of
  // staying in p (W[2p-1], scored with L[2p-1]) and entering from p-1
  // (W[2p-2], scored with L[2p-2]); every position keeps its token, T[0] is
  // cleared. W and L start after the header. Returns (best, 2^31).
  std::pair<float, float> ExpandLoopChain(const float* weights,
                                          const int32_t* labels,
                                          TokenTpl* tokens, int num_emitting,
                                          int frame,
                                          kaldi::DecodableInterface* decodable)
      const;

  // The generic step over the label's FST, with positions `tokens` and
  // `scratch` of at least NumStates(label) + 1 tokens.
  std::pair<float, float> ExpandGeneric(int label, int frame,
                                        kaldi::DecodableInterface* decodable,
                                        TokenTpl* tokens, TokenTpl* scratch,
                                        float prune_cost) const;
  // The same over any HMM FST with `num_positions` positions.
  static std::pair<float, float> ExpandFst(const fst::StdVectorFst& hmm,
                                           int num_positions, int frame,
                                           kaldi::DecodableInterface* decodable,
                                           TokenTpl* tokens, TokenTpl* scratch,
                                           float prune_cost);

  // The fixed six-position step without acoustic scores over `tokens` with
  // the seventeen weights `weights`. Returns (best new cost, cost of
  // position 5). The label is not read.
  std::pair<float, float> ExpandErgodic(int label, TokenTpl* tokens,
                                        const float* weights) const;

  // Sets the first `count` tokens to empty.
  static void ClearTokens(int count, TokenTpl* tokens);

  // Read-only views for the text dump and tests.
  const std::vector<int32_t>& hmm_types() const { return hmm_types_; }
  const std::vector<int32_t>& arc_offsets() const { return arc_offsets_; }
  const std::vector<int32_t>& label_offsets() const { return label_offsets_; }
  const std::vector<float>& arc_weights() const { return arc_weights_; }
  const std::vector<int32_t>& arc_next_states() const {
    return arc_next_states_;
  }
  const std::vector<int32_t>& arc_labels() const { return arc_labels_; }
  const std::vector<int32_t>& silence_labels() const {
    return silence_labels_;
  }
  int32_t num_epsilon_hmms() const { return num_epsilon_hmms_; }
  int32_t num_bakis_hmms() const { return num_bakis_hmms_; }
  int32_t num_ergodic_hmms() const { return num_ergodic_hmms_; }
  int32_t num_hmm_states() const { return num_hmm_states_; }
  int32_t bakis_layout() const { return bakis_layout_; }

 private:
  // `label` when the model has an HMM for it; the toolkit error otherwise.
  int Checked(int label) const {
    if (!IsValidILabel(label)) RefuseLabel(label);
    return label;
  }
  // Raises the toolkit error for a label without an HMM.
  void RefuseLabel(int label) const;
  // Appends a left-to-right HMM with self-loops (IsLoopChain shape).
  void AddLoopChain(const fst::StdVectorFst& f);
  // Fills speech_labels_ from the HMM types, labels and silence labels: one
  // pass over a set of the silence labels.
  void FindSpeechLabels();

  int32_t num_hmms_ = 0;
  int32_t num_epsilon_hmms_ = 0;
  int32_t num_bakis_hmms_ = 0;
  int32_t num_ergodic_hmms_ = 0;
  int32_t num_hmm_states_ = 0;
  std::set<int32_t> state_labels_;
  std::set<int32_t> epsilon_labels_;
  std::vector<int32_t> hmm_types_;
  std::vector<int32_t> arc_offsets_;
  std::vector<int32_t> label_offsets_;
  std::vector<float> arc_weights_;
  std::vector<int32_t> arc_next_states_;
  std::vector<int32_t> arc_labels_;
  std::vector<int32_t> hmm_num_states_;
  std::vector<fst::StdVectorFst*> hmm_fsts_;  // owned; label-list FST last
  int32_t bakis_layout_ = 0;
  std::vector<int32_t> silence_labels_;
  std::vector<bool> speech_labels_;  // per input label
};

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_HMM_HMM_TRANSITION_MODEL_H_
