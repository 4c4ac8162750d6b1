// The session decoder of models whose graph resource is
// "RnntDecoderResource": a streaming RNN-T prefix beam search over the
// session's feature stream, with optional keyword biasing through the
// resource's rescorer. The session builds one per utterance set-up and
// resets it with the next utterance's stream and context:
//
//   OnlineRnntDecoder decoder(options, features, endpointer, model, graph,
//                             rescorer, post_processor);
//   decoder.Reset(next_features, next_endpointer, context_ids, nullptr);
//
// The decoder runs its own copy of the model. Every hypothesis is a node of
// a prefix tree in a fixed pool; each encoder frame is one search step that
// expands at most "rnnt-beam" hypotheses, one prediction-network run each.
#ifndef ENGINE_RNNT_ONLINE_RNNT_DECODER_H_
#define ENGINE_RNNT_ONLINE_RNNT_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/circular_buffer.h"
#include "engine/decoder/decoder_interface.h"
#include "engine/rnnt/rnnt_decoder_util.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {

class EndpointerInterface;
class FeatureInterface;
class LMRescorer;
class LMRescorerWrapper;
class PostProcessor;
class RnntAcousticModelInterface;
namespace dcd {
struct SearchOptions;
}  // namespace dcd

class OnlineRnntDecoder : public DecoderInterface {
 public:
  // Hypotheses expanded per search step: the hidden-state pool holds a slot
  // for every waiting hypothesis and one per expansion.
  static constexpr int32_t kMaxBeam = 50;
  // Nodes one search step may add: the node pool hands out 49999 and the
  // collection leaves up to 40000 in use.
  static constexpr int32_t kMaxNodesPerStep = 9999;
  // Encoder frames kept for attention rescoring.
  static constexpr int32_t kEncoderFramesKept = 50;

  // Whether a decoder over `model` can run with `options`: false, with a
  // message naming the option and its value in *error, for a beam outside
  // 1 to 50 or beyond the node pool's headroom, a batch size below 1, a
  // batch size whose encoder input rows differ from the model's chunk, or
  // attention rescoring with 50 or more encoder frames per chunk or without
  // an attention decoder.
  static bool ValidateOptions(const dcd::SearchOptions& options,
                              const RnntAcousticModelInterface& model,
                              std::string* error);

  // `options`, `model`, `graph` (may be null), `rescorer` (may be null)
  // and `post_processor` (may be null) must outlive the decoder. Ends the
  // process for a null model or options that ValidateOptions refuses.
  OnlineRnntDecoder(const dcd::SearchOptions& options,
                    std::shared_ptr<FeatureInterface> features,
                    std::shared_ptr<EndpointerInterface> endpointer,
                    const RnntAcousticModelInterface* model,
                    const fst::Fst<fst::StdArc>* graph, LMRescorer* rescorer,
                    PostProcessor* post_processor);
  ~OnlineRnntDecoder() override;
  OnlineRnntDecoder(const OnlineRnntDecoder&) = delete;
  OnlineRnntDecoder& operator=(const OnlineRnntDecoder&) = delete;

  // Prepares a new utterance; with a rescorer and context ids it builds the
  // keyword-biasing automaton from the ids. `segmented_context` is neither
  // read nor kept: the caller still owns it.
  void Reset(std::shared_ptr<FeatureInterface> features,
             std::shared_ptr<EndpointerInterface> endpointer,
             const std::vector<uint16_t>* context_ids,
             std::vector<uint16_t>* segmented_context);

  // Reads one chunk of feature rows, pads it with context rows, runs the
  // encoder and searches its frames: kInputEnded once the stream ran dry or
  // the endpointer reports the end at the frame count before the chunk,
  // else kContinue.
  int32_t Decode() override;
  // The text of the best hypothesis, or the words of the keyword its
  // automaton states complete. Cached by the frame count: asked again before
  // the next frame it answers the same text.
  std::string GetBestHypothesis() const override;
  // The n-best list ("cnbest" entries, texts with (score, height) weights);
  // with more than one it takes them off the beam, so it is meant for the
  // end of the utterance. Gives at least one entry when "cnbest" is 1 or
  // more. Both reading calls run on the decoding thread only.
  void GetDecoderResult(DecoderResult* result) const override;
  // The words of a node's label sequence (root first, the node's own label
  // last), each followed by one space: through the lexicon when there is
  // one, else the labels' own symbols without the blanks.
  std::string GetWordSequence(const Hyp& node) const;
  // Each word's symbol followed by one space; an unknown id gives "".
  std::string GetWordSequence(const std::vector<uint16_t>& words) const;
  // Nothing: the search keeps no lattice.
  void GetPhoneLevelLattice(
      fst::VectorFst<CompactLatticeArc>* lattice) const override {}
  int32_t NumFramesDecoded() const override { return num_frames_decoded_; }
  int32_t NumFramesDecodedFromForceStart() const override {
    return num_frames_decoded_;
  }
  float FinalRelativeCost() const override { return 0.0f; }
  int32_t TrailingSilenceLength() const override { return 0; }
  int32_t SpeechStartFrame() const override { return 0; }
  void SetDynamicSilenceThreshold(int32_t threshold) override {}
  // Restarts the search from a fresh root; the frame count and the feature
  // context go on.
  void ForceToGraphStart() override;

  // Reads `rows` rows from `feature_extractor` into `features`, keeping its
  // size: at the first failed read that row and all later ones are zero and
  // the answer is true (the stream ran dry). 0 rows answers false at once.
  static bool GetUnderlyingBatchOfFeatures(int32_t rows,
                                           FeatureInterface* feature_extractor,
                                           kaldi::MatrixBase<float>* features);

 protected:
  // Starts a search: one root hypothesis in the frame queue.
  void BeginDecode();
  // Runs the encoder on its input buffer and searches the chunk's frames.
  void EncodeStep();
  // One search step over one encoder frame.
  void DecodeStep(const float* encoder_frame);
  // The encoder input of a chunk: the kept context rows (on the first chunk
  // copies of its first row), then the chunk; once the input finished the
  // last right-context rows repeat the chunk's last row. Keeps the last
  // left + right - 2 rows as the next chunk's context.
  void GetPaddedFeatures(const kaldi::MatrixBase<float>& chunk,
                         bool input_finished,
                         kaldi::MatrixBase<float>* padded_features);
  // The keyword check of keyword mode, on the best text of a Decode call:
  // a keyword found in it becomes the best text only once verified.
  void CheckKeyword(const std::string& text);
  // One attention score per label sequence (the start symbol, then
  // labels) over the encoder frames kept since `start_frame`: the sum of
  // each next label's log-probability and of the end symbol's after the
  // last. Empty when no kept frame belongs to the keyword.
  std::vector<float> AttRescoringDecode(
      const std::vector<std::vector<int32_t>>& sequences, int32_t start_frame);
  // The label sequences of the best "cnbest" beam entries (fewer when the
  // beam holds fewer), taken off the beam: the start symbol, then the last
  // `blanks` + 1 labels of each (all of them after the root when shorter).
  std::vector<std::vector<int32_t>> PopRescoreSequences(int32_t blanks);

  std::shared_ptr<FeatureInterface> features_;
  std::unique_ptr<RnntAcousticModelInterface> model_;
  const dcd::SearchOptions* options_;
  std::shared_ptr<EndpointerInterface> endpointer_;
  kaldi::Matrix<float> feature_cache_;
  CircularBuffer<float> encoder_outputs_;
  const fst::Fst<fst::StdArc>* graph_;
  std::unique_ptr<LMRescorerWrapper> rescorer_wrapper_;
  PostProcessor* post_processor_;
  HiddenStatePool hidden_pool_;
  HypPool hyp_pool_;
  std::unique_ptr<HypPrioQueue> frame_hyps_;
  std::unique_ptr<HypPrioQueue> expand_hyps_;
  HypPool::UsedSet in_frame_hyps_;
  HypPool::UsedSet in_expand_hyps_;
  int32_t subsampling_ = 6;
  int32_t left_context_ = 0;
  int32_t right_context_ = 2;
  bool first_batch_ = true;
  bool input_finished_ = false;
  int32_t num_frames_decoded_ = 0;
  int32_t chunk_size_ = 3;
  int32_t repeat_count_ = 0;
  std::string last_partial_;
  mutable LAState match_state_ = LAState();
  mutable std::string best_text_;
  mutable int32_t best_text_frame_ = 0;

 private:
  // Sizes read once from the model copy.
  int32_t vocab_size_ = 0;
  int32_t encoder_dim_ = 0;
  // The joint network's answer of the current expansion.
  std::vector<float> log_probs_;

  // The attention decoder's output dimension, read once.
  int32_t att_dim_ = -1;

  void SetGeometry();
  int32_t DecodeStatus();
  // The six measures of a keyword check, in the order the noise score's
  // features take them.
  std::vector<float> KeywordMeasures(const std::string& output) const;
  // Whether the post-processing chain's noise score lets the keyword
  // through: 1 accept, 0 reject, -1 no verdict (measure 3 is NaN),
  // anything else rescore.
  int32_t NoiseVerdict(const std::string& key, const std::string& output,
                       const std::vector<float>& measures);
  // The second check by attention rescoring; true accepts.
  bool AttentionCheck(const std::string& key, const std::string& output);
  // The restart rule for texts without a keyword.
  void CountRepeatedText(const std::string& text);
  std::string WordText(int32_t word) const;
  void ExpandLabels(const HypIndex& h, uint8_t slot);
  void OfferBlank(const HypIndex& h);
  bool Pruned(const HypIndex& h) const;
  void LogExpansion(const HypIndex& h) const;
  void CollectAfterStep();
  // Moves the waiting entry of `node` up after its score grew; an entry the
  // queue does not hold (refused or replaced) is left alone.
  static void RaiseEntry(HypPrioQueue* queue, uint16_t node);
  void ClearEncoderOutputs();
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_ONLINE_RNNT_DECODER_H_
