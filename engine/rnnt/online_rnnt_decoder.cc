/*
 * Turns a stream of feature frames into text by a chunked RNN-T beam search, with optional context
 * biasing and keyword checks. Decode reads a chunk, joins it to cached rows in the model's input
 * buffer, runs the encoder and passes its frames one by one to DecodeStep, which moves hypotheses
 * between two queues. Queue entries are indexes into a node pool and a hidden state pool, which
 * are collected after each step. Reset must come between utterances; reading an n-best list or an
 * attention check takes entries out of the beam.
 */
#include "engine/rnnt/online_rnnt_decoder.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/log_lite.h"
#include "base/openfst.h"
#include "engine/decoder/keyword_table.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/feature_interface.h"
#include "engine/interface/post_processor.h"
#include "engine/online/result/decoder_result.h"
#include "engine/rescorer/lm_rescorer_wrapper.h"
#include "engine/rnnt/rnnt_acoustic_model.h"
#include "engine/util/engine_util.h"
#include "engine/vad/endpointer_interface.h"
#include "util/kaldi-error.h"
#include "util/utf8/rune.h"

namespace zelvar {

namespace {

// The node pool is collected when a step leaves more than this in use:
// first keeping whole histories, then only their last kCollectDepth nodes.
constexpr int32_t kCollectAbove = HypPool::kCapacity / 5 * 4;
// Node indexes are uint16_t, so no chain of parents can be longer than this: the first collection
// cuts no history.
constexpr int32_t kFullDepth = 65535;
constexpr int32_t kCollectDepth = 30;

// The encoder call's geometry for one encoder kind.
struct Geometry {
  // Input rows per encoder output row. Both contexts below are counted in input rows too.
  int32_t subsampling;
  int32_t left_context;
  int32_t right_context;
};

// The kinds differ in what is carried from chunk to chunk: the LSTM geometry keeps 24 + 24 - 2 =
// 46 rows, the other 0 + 2 - 2 = 0, so there a chunk fills the encoder input alone.
Geometry GeometryOf(bool lstm_encoder) {
  return lstm_encoder ? Geometry{3, 24, 24} : Geometry{6, 0, 2};
}

// "rnnt-batch-size" rounded up to a multiple of 3.
int32_t ChunkSize(int32_t batch_size) { return (batch_size + 2) / 3 * 3; }

// First and later calls both come to this count. With the LSTM geometry and chunk size 18 it is 24
// + 24 - 2 + 18 = 64: the first call has 24 copied rows and 40 read ones, a later call 46 cached
// rows and 18 read ones.
int32_t EncoderInputRows(const Geometry& g, int32_t chunk_size) {
  return g.left_context + g.right_context - 2 + chunk_size;
}

// The first refusal among the option rules, or "" when all hold.
std::string OptionError(const dcd::SearchOptions& options,
                        const RnntAcousticModelInterface& model) {
  std::ostringstream error;
  const int32_t beam = options.rnnt_beam;
  const int32_t batch = options.rnnt_batch_size;
  if (beam < 1 || beam > OnlineRnntDecoder::kMaxBeam) {
    error << "\"rnnt-beam\" is " << beam << ": it must be 1 to "
          << OnlineRnntDecoder::kMaxBeam
          << " (the search holds a hidden state per waiting hypothesis and "
             "per expansion, "
          << HiddenStatePool::kCapacity << " at most)";
    return error.str();
  }
  const int64_t labels = model.GetDecoderOutputDim() - 1;
  // A step expands at most rnnt-beam hypotheses, and each adds at most one node per non-blank
  // label: beam 4 with 100 labels may add 400. The product is formed in 64 bits so that it cannot
  // overflow before it is compared.
  if (static_cast<int64_t>(beam) * labels > OnlineRnntDecoder::kMaxNodesPerStep) {
    error << "\"rnnt-beam\" is " << beam << ": with " << labels + 1
          << " output units a search step may add " << beam * labels
          << " hypotheses, more than the " << OnlineRnntDecoder::kMaxNodesPerStep
          << " the hypothesis pool keeps free";
    return error.str();
  }
  if (batch < 1) {
    error << "\"rnnt-batch-size\" is " << batch << ": it must be at least 1";
    return error.str();
  }
  const Geometry g = GeometryOf(options.rnnt_lstm_encoder);
  // Batch 16 becomes (16 + 2) / 3 * 3 = 18, while 18 stays 18.
  const int32_t chunk = ChunkSize(batch);
  const int32_t rows = EncoderInputRows(g, chunk);
  // Equality is required, not just enough room: Decode fills the model's input buffer completely,
  // and GetPaddedFeatures checks that the row counts agree.
  if (rows != model.GetEncoderInputChunkSize()) {
    error << "\"rnnt-batch-size\" " << batch << " with \"rnnt-lstm-encoder\" "
          << (options.rnnt_lstm_encoder ? "true" : "false") << " gives "
          << rows << " encoder input rows; the model's encoder takes "
          << model.GetEncoderInputChunkSize();
    return error.str();
  }
  // Each chunk's frames are taken after the left context's.
  const int32_t frames_read = g.left_context / g.subsampling + chunk / g.subsampling;
  // EncodeStep skips the left context's output rows and reads the chunk's. With the LSTM geometry
  // and chunk size 18 that is 24 / 3 + 18 / 3 = 8 + 6 = 14 rows; a shorter output would be read
  // past its end.
  if (model.GetEncoderOutputChunkSize() < frames_read) {
    error << "\"rnnt-batch-size\" " << batch << " with \"rnnt-lstm-encoder\" "
          << (options.rnnt_lstm_encoder ? "true" : "false") << " reads "
          << frames_read << " encoder output rows; the model's encoder gives "
          << model.GetEncoderOutputChunkSize();
    return error.str();
  }
  if (options.attention_rescoring) {
    // A chunk has to be smaller than the ring, because EncodeStep keeps the ring below full by
    // dropping one chunk's worth before it adds the next.
    if (chunk / g.subsampling >= OnlineRnntDecoder::kEncoderFramesKept) {
      error << "\"attention-rescoring\" with \"rnnt-batch-size\" " << batch
            << " gives " << chunk / g.subsampling
            << " encoder frames per chunk; at most "
            << OnlineRnntDecoder::kEncoderFramesKept - 1 << " are kept";
      return error.str();
    }
    if (model.GetAttDecoderOutputDim() == 0) {
      error << "\"attention-rescoring\" is set but the model has no attention "
               "decoder";
      return error.str();
    }
  }
  return "";
}

// The decoder's own copy of the model, after the checks that a decoder
// over it can run.
std::unique_ptr<RnntAcousticModelInterface> CheckedCopy(
    const dcd::SearchOptions& options, const RnntAcousticModelInterface* model) {
  // Runs inside the constructor's initializer list, so the options are checked before the copy's
  // dimensions are used to size other members.
  CHECK(model != nullptr) << " the RNN-T decoder needs an RNN-T acoustic model";
  std::string error;
  CHECK(OnlineRnntDecoder::ValidateOptions(options, *model, &error))
      << " " << error;
  std::unique_ptr<RnntAcousticModelInterface> copy = model->Copy();
  CHECK(copy != nullptr) << " the RNN-T acoustic model gave no copy";
  return copy;
}

}  // namespace

// The error pointer may be null. When given, it is overwritten on success too, with an empty text.
bool OnlineRnntDecoder::ValidateOptions(const dcd::SearchOptions& options,
                                        const RnntAcousticModelInterface& model,
                                        std::string* error) {
  std::string message = OptionError(options, model);
  if (error != nullptr) *error = message;
  return message.empty();
}

// Options, graph and post-processor are kept as plain pointers and must outlive the decoder. The
// output ring and hidden pool take their sizes from model_, and members are initialised in
// declaration order, so model_ has to be declared before them.
OnlineRnntDecoder::OnlineRnntDecoder(
    const dcd::SearchOptions& options,
    std::shared_ptr<FeatureInterface> features,
    std::shared_ptr<EndpointerInterface> endpointer,
    const RnntAcousticModelInterface* model, const fst::Fst<fst::StdArc>* graph,
    LMRescorer* rescorer, PostProcessor* post_processor)
    : features_(std::move(features)),
      model_(CheckedCopy(options, model)),
      options_(&options),
      encoder_outputs_(kEncoderFramesKept * model_->GetEncoderOutputDim()),
      graph_(graph),
      post_processor_(post_processor),
      hidden_pool_(model_->GetDecoderHiddenDim()),
      hyp_pool_(options.insertion_penalty),
      frame_hyps_(std::make_unique<HypPrioQueue>(options.rnnt_beam, &hyp_pool_)),
      expand_hyps_(
          std::make_unique<HypPrioQueue>(options.rnnt_beam, &hyp_pool_)) {
  if (options.use_rescoring) {
    rescorer_wrapper_ = std::make_unique<LMRescorerWrapper>(
        rescorer, false, options.lm_rescorer_cache_size);
  }
  vocab_size_ = model_->GetDecoderOutputDim();
  encoder_dim_ = model_->GetEncoderOutputDim();
  log_probs_.resize(vocab_size_);
  SetGeometry();
  endpointer_ = std::move(endpointer);
  // The endpointer is shared and changed in place, so other holders of it see silence detection
  // switched off as well. Reset repeats this for each endpointer it is given.
  if (!options_->silence_detection && endpointer_ != nullptr) {
    endpointer_->DisableSilenceDetection();
  }
  model_->InitHiddenValue();
  model_->ResetHiddenValue();
  CHECK(features_ != nullptr) << " the RNN-T decoder needs a feature stream";
  // Decode lets the stream write into rows of the encoder's width. A stream handed to Reset later
  // must have this width too.
  CHECK(model_->GetEncoderInputFeatDim() == features_->Dim())
      << " the RNN-T encoder takes " << model_->GetEncoderInputFeatDim()
      << " values per feature frame, the feature stream gives "
      << features_->Dim();
  BeginDecode();
}

OnlineRnntDecoder::~OnlineRnntDecoder() = default;

// Fixes the chunk layout that Decode, EncodeStep and GetPaddedFeatures share. These fields and the
// model's row count must change together, or the padded rows no longer fit the input buffer.
void OnlineRnntDecoder::SetGeometry() {
  const Geometry g = GeometryOf(options_->rnnt_lstm_encoder);
  subsampling_ = g.subsampling;
  left_context_ = g.left_context;
  right_context_ = g.right_context;
  chunk_size_ = ChunkSize(options_->rnnt_batch_size);
  model_->SetEncoderInputChunkSize(EncoderInputRows(g, chunk_size_));
}

// Starts the beam with one root hypothesis in a fresh hidden slot. It does not clear the node
// pool: Reset and ForceToGraphStart do that first, and in the constructor the pool is new.
void OnlineRnntDecoder::BeginDecode() {
  hidden_pool_.Clear();
  const uint16_t root = hyp_pool_.GetAvailable();
  frame_hyps_->Clear();
  in_frame_hyps_.reset();
  HypIndex entry;
  entry.hidden_index = hidden_pool_.GetAvailable();
  entry.hyp_index = root;
  CHECK(frame_hyps_->Insert(entry)) << " the beam refused the search root";
  // The bit set is indexed by node and tells OfferBlank, without a search of the queue, that this
  // node has been offered already.
  in_frame_hyps_.set(root);
}

void OnlineRnntDecoder::ClearEncoderOutputs() {
  encoder_outputs_.PopBatch(encoder_outputs_.size());
}

void OnlineRnntDecoder::Reset(std::shared_ptr<FeatureInterface> features,
                              std::shared_ptr<EndpointerInterface> endpointer,
                              const std::vector<uint16_t>* context_ids,
                              std::vector<uint16_t>* segmented_context) {
  // With null context_ids an automaton built for an earlier utterance stays in use.
  if (rescorer_wrapper_ != nullptr && context_ids != nullptr) {
    rescorer_wrapper_->BuildLevenAuto(*context_ids,
                                      options_->keyword_exact_tails);
  }
  features_ = std::move(features);
  // Has to precede BeginDecode, which takes the new root from this pool.
  hyp_pool_.Clear();
  model_->ResetHiddenValue();
  num_frames_decoded_ = 0;
  input_finished_ = false;
  // Makes the next GetPaddedFeatures refill the cache from the new utterance's first row, so no
  // rows of the old one reach the encoder.
  first_batch_ = true;
  endpointer_ = std::move(endpointer);
  if (!options_->silence_detection && endpointer_ != nullptr) {
    endpointer_->DisableSilenceDetection();
  }
  ClearEncoderOutputs();
  // A new utterance reaching the frame count of the last cached text must
  // not be answered that text.
  best_text_.clear();
  best_text_frame_ = 0;
  match_state_ = LAState();
  BeginDecode();
}

// Restarts the search in the middle of an utterance. The frame count, feature stream and feature
// cache carry on, so frame positions keep counting from the utterance's start while all hypotheses
// are dropped.
void OnlineRnntDecoder::ForceToGraphStart() {
  hyp_pool_.Clear();
  model_->ResetHiddenValue();
  ClearEncoderOutputs();
  BeginDecode();
}

// Searches the chunk's share of the encoder output. With the LSTM geometry and chunk size 18, rows
// 8 to 13 are decoded and the frame count rises by 18. The output is read again after the loop, so
// the model's decoder calls must leave that buffer intact.
void OnlineRnntDecoder::EncodeStep() {
  const float* output = model_->DoEncoder();
  const int32_t first = left_context_ / subsampling_;
  const int32_t frames = chunk_size_ / subsampling_;
  for (int32_t i = first; i < first + frames; ++i) {
    // Raised before the step, because ExpandLabels passes this count to the automaton as the
    // current frame.
    num_frames_decoded_ += subsampling_;
    DecodeStep(output + static_cast<size_t>(i) * encoder_dim_);
  }
  if (!options_->attention_rescoring || frames == 0) return;
  // The oldest frames make room first, so the ring never fills up.
  const size_t floats = static_cast<size_t>(frames) * encoder_dim_;
  // Dropping one chunk is enough: every push has this same size, so the ring is afterwards as full
  // as before, still below its limit.
  if (encoder_outputs_.size() + floats >= encoder_outputs_.max_size()) {
    encoder_outputs_.PopBatch(floats);
  }
  encoder_outputs_.PushBatch(output + static_cast<size_t>(first) * encoder_dim_,
                             floats);
}

void OnlineRnntDecoder::LogExpansion(const HypIndex& h) const {
  const Hyp& node = hyp_pool_.node(h.hyp_index);
  const fst::SymbolTable* words = options_->word_symbols;
  LOG("INFO") << "Get a hyp in DecodeStep index : " << h.hyp_index
              << "\tword_id : " << static_cast<int>(node.label)
              << "\tword : " << (words != nullptr ? words->Find(node.label) : "")
              << "\tscore : " << node.score
              << "\tlength: " << hyp_pool_.Depth(h.hyp_index);
}

// Tells DecodeStep whether to stop at h. While frame_hyps_ is empty the answer is no, so the first
// hypothesis of a step always gets through and the new beam is not left empty. With a threshold of
// 10, a best score of -2 and a node at -13, the gap of 11 prunes.
bool OnlineRnntDecoder::Pruned(const HypIndex& h) const {
  if (frame_hyps_->empty()) return false;
  const float best = hyp_pool_.node(frame_hyps_->entries()[0].hyp_index).score;
  const Hyp& node = hyp_pool_.node(h.hyp_index);
  if (best - node.score > options_->rnnt_score_threshold) return true;
  if (!options_->rnnt_strict_prune) return false;
  // In strict mode a hypothesis that follows no context phrase ends the step, and one of
  // sufficient height passes without the test of its last score.
  if (h.la_states.empty()) return true;
  if (h.height >= options_->rnnt_height_beam) return false;
  // What the node gained over its parent, less the insertion penalty: -5 against -3 with a penalty
  // of 0.5 gives -2.5.
  const float last = node.score - hyp_pool_.node(node.parent).score -
                     options_->insertion_penalty;
  return last < options_->rnnt_last_score_threshold;
}

// Restores the queue's order after the pool has changed a node's score, which the queue cannot
// notice by itself. A node that is not in the queue is left alone; callers set a node's bit
// whether or not the queue took the entry.
void OnlineRnntDecoder::RaiseEntry(HypPrioQueue* queue, uint16_t node) {
  for (int32_t i = 0; i < queue->size(); ++i) {
    if (queue->entries()[i].hyp_index == node) {
      queue->AdjustUp(i);
      return;
    }
  }
}

// Queues h's continuations by one label each for the same encoder frame, so a single frame can
// yield several labels. The children share one hidden slot: it holds the state after h's own
// label, which does not depend on the label that follows.
void OnlineRnntDecoder::ExpandLabels(const HypIndex& h, uint8_t slot) {
  // With blank alone the range from index 1 is empty, and max_element would return an end iterator
  // that must not be dereferenced.
  if (vocab_size_ <= 1) return;
  const float best = *std::max_element(log_probs_.begin() + 1, log_probs_.end());
  const float parent_score = hyp_pool_.node(h.hyp_index).score;
  // Without an automaton (none built yet for this wrapper) the expansion
  // gets no states, as without a wrapper.
  const bool biased =
      rescorer_wrapper_ != nullptr && rescorer_wrapper_->HasLevenAuto();
  for (int32_t k = 1; k < vocab_size_; ++k) {
    // Compared with the best non-blank label: if that is -1 and cbeam is 5, a label at -6.5 is
    // skipped and one at -5.5 is kept.
    if (log_probs_[k] < best - options_->cbeam) continue;
    HypIndex child;
    child.hidden_index = slot;
    if (biased) {
      child.height = static_cast<uint8_t>(rescorer_wrapper_->LookLevenScore(
          h.la_states, k, static_cast<uint16_t>(num_frames_decoded_),
          parent_score, &child.la_states));
    }
    child.hyp_index = hyp_pool_.GetWithEpsilonDedupe(
        h.hyp_index, static_cast<uint8_t>(k),
        log_probs_[k] + options_->insertion_penalty);
    // The pool can answer with a node that is already waiting, when the same label sequence is
    // reached again. The waiting entry then keeps its own slot and automaton states, and just its
    // rank is updated.
    if (in_expand_hyps_.test(child.hyp_index)) {
      RaiseEntry(expand_hyps_.get(), child.hyp_index);
    } else {
      in_expand_hyps_.set(child.hyp_index);
      expand_hyps_->Insert(child);
    }
  }
}

// Carries h over to the next frame with blank's score added. The entry keeps its old hidden slot,
// since blank adds no label to the history.
void OnlineRnntDecoder::OfferBlank(const HypIndex& h) {
  hyp_pool_.Update(h.hyp_index, log_probs_[0]);
  // A node can come here twice in one step: it is popped and offered, then made again as the child
  // of a parent popped later, because popping cleared its expand bit.
  if (in_frame_hyps_.test(h.hyp_index)) {
    RaiseEntry(frame_hyps_.get(), h.hyp_index);
  } else {
    in_frame_hyps_.set(h.hyp_index);
    frame_hyps_->Insert(h);
  }
}

// Searches one encoder frame. The last frame's survivors become the queue to expand, and each
// popped hypothesis both returns new children to that queue and moves on to frame_hyps_ through
// blank. Only entries that took blank reach the next frame; what is still waiting at the end is
// dropped.
void OnlineRnntDecoder::DecodeStep(const float* encoder_frame) {
  std::swap(frame_hyps_, expand_hyps_);
  // The bits must follow the queues through the swap, or a child equal to a waiting survivor would
  // be queued a second time.
  in_expand_hyps_ = in_frame_hyps_;
  frame_hyps_->Clear();
  in_frame_hyps_.reset();
  std::copy(encoder_frame, encoder_frame + encoder_dim_,
            model_->GetDecoderInputDataPointerFromEncoder());
  model_->SetTemperatureScale(options_->temperature_scale);
  float* one_hot = model_->GetDecoderInputDataPointerFromDecoder();
  for (int32_t pass = 0; pass < options_->rnnt_beam; ++pass) {
    if (expand_hyps_->empty()) break;
    const HypIndex h = expand_hyps_->Pop();
    in_expand_hyps_.reset(h.hyp_index);
    if (FLAGS_v >= 4) LogExpansion(h);
    // Ends the whole step instead of skipping h, since the entries still waiting rank no higher
    // than the one just popped.
    if (Pruned(h)) break;
    const uint8_t label = hyp_pool_.node(h.hyp_index).label;
    // The one-hot input has to be all zero between passes. Just this one element is set and
    // cleared again below, which avoids wiping the whole vector.
    one_hot[label] = 1.0f;
    model_->SetDecoderHiddenData(hidden_pool_.state(h.hidden_index));
    const float* p = model_->DoDecoder();
    std::copy(p, p + vocab_size_, log_probs_.begin());
    // Each pass takes one new slot, and none is freed before CollectAfterStep. With beam 4 up to 4
    // waiting states and 4 new ones exist together, which is why the beam is limited by the pool's
    // capacity.
    const uint8_t slot = hidden_pool_.GetAvailable();
    hidden_pool_.Write(slot, model_->GetDecoderHiddenData());
    one_hot[label] = 0.0f;
    // Must run before OfferBlank, which changes the score of h: the children continue from the
    // score h had before blank was added.
    ExpandLabels(h, slot);
    OfferBlank(h);
  }
  CollectAfterStep();
}

// Frees what the new beam does not refer to. It has to run after the last pass, because entries
// still waiting to be expanded need their slots and nodes until then.
void OnlineRnntDecoder::CollectAfterStep() {
  expand_hyps_->Clear();
  in_expand_hyps_.reset();
  HiddenStatePool::UsedSet slots;
  const HypIndex* entries = frame_hyps_->entries();
  const int32_t count = frame_hyps_->size();
  // Siblings share a slot, so the slots are gathered as a set; a slot stays used while at least
  // one surviving entry names it.
  for (int32_t i = 0; i < count; ++i) slots.set(entries[i].hidden_index);
  hidden_pool_.SetUsed(slots);
  if (hyp_pool_.NumUsed() <= kCollectAbove) return;
  hyp_pool_.GC(entries, count, kFullDepth);
  // Runs only if whole histories alone still fill the pool. The shorter depth gives up the oldest
  // labels of long hypotheses to keep room for the next step.
  if (hyp_pool_.NumUsed() > kCollectAbove) {
    hyp_pool_.GC(entries, count, kCollectDepth);
  }
}

// Returns true once the stream runs dry, with the unread rows zeroed: if 10 of 18 rows can be
// read, rows 10 to 17 become zero. A stream that ends exactly with the last row still answers
// false, and the next call then finds the end at row 0.
bool OnlineRnntDecoder::GetUnderlyingBatchOfFeatures(
    int32_t rows, FeatureInterface* feature_extractor,
    kaldi::MatrixBase<float>* features) {
  if (rows == 0) return false;
  CHECK_NOTNULL(feature_extractor);
  CHECK_NOTNULL(features);
  for (int32_t r = 0; r < rows; ++r) {
    kaldi::SubVector<float> row(features->RowData(r), features->NumCols());
    if (!feature_extractor->Read(&row)) {
      for (int32_t z = r; z < rows; ++z) {
        kaldi::SubVector<float>(features->RowData(z), features->NumCols())
            .SetZero();
      }
      return true;
    }
  }
  return false;
}

// Builds the encoder input as cached rows followed by the chunk and saves its tail for the next
// call. The order matters: the cache is used before it is resized, and its new contents come from
// the finished input.
void OnlineRnntDecoder::GetPaddedFeatures(
    const kaldi::MatrixBase<float>& chunk, bool input_finished,
    kaldi::MatrixBase<float>* padded_features) {
  CHECK_NOTNULL(padded_features);
  CHECK(chunk.NumRows() >= 1) << " a feature chunk without rows";
  const int32_t cols = chunk.NumCols();
  // The first chunk has no past, so its first row is repeated as left context. The missing
  // right-context rows come from the longer first read in Decode.
  if (first_batch_) {
    feature_cache_.Resize(left_context_, cols);
    for (int32_t r = 0; r < left_context_; ++r) {
      feature_cache_.Row(r).CopyFromVec(chunk.Row(0));
    }
  }
  const int32_t cached = feature_cache_.NumRows();
  const int32_t rows = cached + chunk.NumRows();
  CHECK(padded_features->NumRows() == rows && padded_features->NumCols() == cols)
      << " encoder input of " << padded_features->NumRows() << " x "
      << padded_features->NumCols() << " for " << rows << " x " << cols
      << " padded rows";
  if (cached > 0) {
    padded_features->Range(0, cached, 0, cols).CopyFromMat(feature_cache_);
  }
  padded_features->Range(cached, chunk.NumRows(), 0, cols).CopyFromMat(chunk);
  if (input_finished) {
    const int32_t from = std::max(0, rows - right_context_);
    for (int32_t r = from; r < rows; ++r) {
      padded_features->Row(r).CopyFromVec(chunk.Row(chunk.NumRows() - 1));
    }
  }
  // With the LSTM geometry and 64 rows, rows 18 to 63 are kept and become rows 0 to 45 of the next
  // input. Successive inputs thus advance by the chunk size of 18.
  const int32_t keep = left_context_ + right_context_ - 2;
  feature_cache_.Resize(keep, cols);
  if (keep > 0) {
    feature_cache_.CopyFromMat(padded_features->Range(rows - keep, keep, 0, cols));
  }
  first_batch_ = false;
}

// Reads input_finished_ and the frame count as they are now, so Decode has to set the flag first.
// Without an endpointer the end of the input is the sole reason to stop.
int32_t OnlineRnntDecoder::DecodeStatus() {
  if (endpointer_ == nullptr) return input_finished_ ? kInputEnded : kContinue;
  const int32_t index = endpointer_->GetFrameIndex(num_frames_decoded_);
  if (input_finished_ || endpointer_->EndpointDetected(index)) {
    return kInputEnded;
  }
  return kContinue;
}

// Processes one chunk and reports whether to stop. The stream's end or an endpoint shows in the
// status, yet the chunk is still searched, so its frames count towards the final text.
int32_t OnlineRnntDecoder::Decode() {
  const int32_t dim = model_->GetEncoderInputFeatDim();
  // The first read takes the look-ahead as well: 18 + 24 - 2 = 40 rows with the LSTM geometry.
  // Later reads take 18, as the cache supplies the rest.
  const int32_t rows = chunk_size_ + (first_batch_ ? right_context_ - 2 : 0);
  kaldi::Matrix<float> chunk(rows, dim);
  const bool finished =
      GetUnderlyingBatchOfFeatures(rows, features_.get(), &chunk);
  // A view of the model's own input buffer, not a copy: what GetPaddedFeatures writes is what
  // DoEncoder reads.
  kaldi::SubMatrix<float> padded(model_->GetEncoderInputDataPointer(),
                                 model_->GetEncoderInputChunkSize(), dim, dim);
  GetPaddedFeatures(chunk, finished, &padded);
  input_finished_ = finished;
  // The frame count before this chunk is searched.
  const int32_t status = DecodeStatus();
  EncodeStep();
  const std::string text = GetBestHypothesis();
  VLOG(2) << "partial result: " << text;
  // Runs after the text is cached for this frame count, because CheckKeyword replaces that cached
  // text with its own answer.
  if (options_->keywords_mode && !text.empty()) CheckKeyword(text);
  return status;
}

std::string OnlineRnntDecoder::WordText(int32_t word) const {
  const fst::SymbolTable* symbols = options_->word_symbols;
  return symbols != nullptr ? symbols->Find(word) : std::string();
}

std::string OnlineRnntDecoder::GetWordSequence(
    const std::vector<uint16_t>& words) const {
  std::string text;
  // Each word is followed by a space, the last one included, as in the overload for a node.
  for (uint16_t w : words) text += WordText(w) + " ";
  return text;
}

std::string OnlineRnntDecoder::GetWordSequence(const Hyp& node) const {
  // Node 0 stands for an empty beam: it has no words.
  if (&node == &hyp_pool_.node(0)) return "";
  // Parents lead from the newest label back to the oldest, with index 0 ending the chain, so the
  // list is reversed before it is read as text.
  std::vector<uint16_t> labels = {node.label};
  for (uint16_t i = node.parent; i != 0; i = hyp_pool_.node(i).parent) {
    labels.push_back(hyp_pool_.node(i).label);
  }
  std::reverse(labels.begin(), labels.end());
  std::string text;
  // With a graph the labels are phonemes, and the graph turns the sequence into words. Without one
  // each label is a word id itself, and label 0 adds no text.
  if (graph_ != nullptr) {
    std::vector<int32_t> words;
    EngineUtil::PhonemeSeqToGraphmes(labels, *graph_, &words);
    for (int32_t w : words) text += WordText(w) + " ";
    return text;
  }
  for (uint16_t label : labels) {
    if (label != 0) text += WordText(label) + " ";
  }
  return text;
}

std::string OnlineRnntDecoder::GetBestHypothesis() const {
  const int32_t frames = NumFramesDecoded();
  // Answers from the cache until more frames are decoded. In keywords mode this is how callers get
  // the result of CheckKeyword, an empty text included, instead of the raw best hypothesis.
  if (frames == best_text_frame_) return best_text_;
  const HypIndex* best =
      frame_hyps_->empty() ? nullptr : &frame_hyps_->entries()[0];
  const Hyp& node = hyp_pool_.node(best != nullptr ? best->hyp_index : 0);
  VLOG(3) << "Real result : " << GetWordSequence(node);
  std::string text;
  bool matched = false;
  if (best != nullptr && rescorer_wrapper_ != nullptr) {
    // The first state with a complete match decides the text, and it is remembered in match_state_
    // because KeywordMeasures and AttentionCheck need its start, length and score.
    for (const LAState& s : best->la_states) {
      const std::vector<uint16_t> words = rescorer_wrapper_->GetLevenMatch(s);
      if (words.empty()) continue;
      text = GetWordSequence(words);
      match_state_ = s;
      matched = true;
      break;
    }
  }
  if (!matched) {
    text = GetWordSequence(node);
    match_state_ = LAState();
  }
  best_text_ = text;
  best_text_frame_ = frames;
  return text;
}

namespace {

// The lattice weight serves as a carrier for two numbers, score first and height second; no
// lattice is involved.
RecognizerResult NbestEntry(const std::string& text, float score, float height) {
  return RecognizerResult(text, text, "", 0.0,
                          fst::LatticeWeightTpl<float>(score, height));
}

}  // namespace

// Although const, this pops entries from the queue that the member points to, so a list of several
// results can be read once. Hypotheses taken out are gone from the search until Reset or
// ForceToGraphStart begins a new beam.
void OnlineRnntDecoder::GetDecoderResult(DecoderResult* result) const {
  result->results.clear();
  const int32_t nbest = options_->cnbest;
  if (nbest <= 0) return;
  // An emptied beam (a second call in one utterance) still answers the
  // best text, never entries that stand for no hypothesis.
  if (nbest == 1 || frame_hyps_->empty()) {
    result->results.push_back(NbestEntry(GetBestHypothesis(), 0.0f, 0.0f));
    return;
  }
  for (int32_t i = 0; i < nbest && !frame_hyps_->empty(); ++i) {
    const HypIndex e = frame_hyps_->Pop();
    const Hyp& node = hyp_pool_.node(e.hyp_index);
    result->results.push_back(
        NbestEntry(GetWordSequence(node), node.score, static_cast<float>(e.height)));
  }
}

namespace {

// NoiseVerdict's answer when the measures cannot be judged.
constexpr int32_t kNoVerdict = -1;

}  // namespace

// Restarts the search when the text has stopped changing. With an interval of 3, the first sight
// counts 0 and the next ones 1, 2, 3 and 4, so the fifth equal text in a row triggers the restart.
void OnlineRnntDecoder::CountRepeatedText(const std::string& text) {
  repeat_count_ = text == last_partial_ ? repeat_count_ + 1 : 0;
  if (repeat_count_ > options_->live_decoding_interval) {
    ForceToGraphStart();
    repeat_count_ = 0;
  }
  last_partial_ = text;
}

// Returns six values whose positions are fixed: NoiseVerdict reads the first four by index,
// CheckKeyword takes the fourth as the duration, and the whole list goes to the post-processor as
// noise features.
std::vector<float> OnlineRnntDecoder::KeywordMeasures(
    const std::string& output) const {
  const float penalty = options_->insertion_penalty;
  const int32_t size = frame_hyps_->size();
  const HypIndex* entries = frame_hyps_->entries();
  // a: the best node score alone, ties to the smaller label; b: the top.
  uint16_t a = size > 0 ? entries[0].hyp_index : 0;
  for (int32_t i = 1; i < size; ++i) {
    const Hyp& x = hyp_pool_.node(entries[i].hyp_index);
    const Hyp& best = hyp_pool_.node(a);
    if (x.score > best.score ||
        (x.score == best.score && x.label < best.label)) {
      a = entries[i].hyp_index;
    }
  }
  const uint16_t b = size > 0 ? entries[0].hyp_index : 0;
  auto depth = [&](uint16_t n) { return n == 0 ? -1 : hyp_pool_.Depth(n); };
  // Takes the insertion penalty back out, once per label: a score of -4 at depth 3 with a penalty
  // of 0.5 gives -5.5.
  const float without = hyp_pool_.node(a).score - depth(a) * penalty;
  const float with = hyp_pool_.node(b).score - match_state_.score -
                     match_state_.length * penalty;
  const double s_b = hyp_pool_.node(b).score - depth(b) * penalty;
  // In double: the exponentials of long utterances' scores underflow in
  // float.
  const double diff =
      std::exp(s_b) / (std::exp(double(without)) + std::exp(s_b));
  // The third value is the top hypothesis's share against the best-scoring one: 0.5 when both are
  // equal, close to 0 when the top is much worse. If both exponentials underflow, as for scores of
  // -800, it is 0 / 0 and so NaN.
  return {without,
          with,
          static_cast<float>(diff),
          static_cast<float>(num_frames_decoded_ - match_state_.start),
          static_cast<float>(util::utflen(output.c_str())),
          static_cast<float>(match_state_.length)};
}

// Answers 1 to accept the keyword and 0 to reject it; another verdict leaves the decision to
// AttentionCheck, except kNoVerdict, which CheckKeyword treats like a rejection.
int32_t OnlineRnntDecoder::NoiseVerdict(const std::string& key,
                                        const std::string& output,
                                        const std::vector<float>& measures) {
  DecoderResult result;
  result.results.push_back(RecognizerResult(
      output, "t", "t", 0.0, fst::LatticeWeightTpl<float>::One()));
  result.noise_features = measures;
  // Stays -1 unless the post-processor's chain sets it, so without a post-processor this is the
  // score that gets judged.
  result.noise_score = -1.0f;
  if (post_processor_ != nullptr) post_processor_->RunChain(&result);
  const float noise = result.noise_score;
  std::ostringstream line;
  line << "WITHOUT CONTEXT AM WEIGHT:\t" << measures[0]
       << "\tWITH CONTEXT AM WEIGHT:\t" << measures[1] << "\t" << output
       << "\tdiff\t" << measures[2] << "\tduration:\t" << measures[3] << "\t"
       << key << "\t" << noise;
  // The share is NaN when both scores underflowed, and no threshold can be applied to it.
  if (std::isnan(measures[2])) return kNoVerdict;
  const int32_t verdict = EngineUtil::CheckAbsScore(
      output, noise, dcd::KeywordTable(*options_, 2),
      dcd::KeywordTable(*options_, 3), options_->keyword_noise_threshold);
  if (verdict == 1) {
    VLOG(2) << line.str();
  } else if (verdict == 0) {
    VLOG(2) << "Filtered: " << line.str();
  } else {
    VLOG(2) << "Second Rescore: " << line.str();
  }
  return verdict;
}

// Takes up to cnbest hypotheses out of the beam and cuts each to the keyword's length. A key with
// 2 blanks has 3 words: up to 3 ancestors and the node's own label give 4 entries, and the oldest
// is replaced by the start symbol.
std::vector<std::vector<int32_t>> OnlineRnntDecoder::PopRescoreSequences(
    int32_t blanks) {
  if (att_dim_ < 0) att_dim_ = model_->GetAttDecoderOutputDim();
  std::vector<std::vector<int32_t>> sequences;
  for (int32_t k = 0; k < options_->cnbest && !frame_hyps_->empty(); ++k) {
    // The entry leaves the queue here, but its node stays in the pool until the next collection,
    // so the parents can still be followed.
    const uint16_t n = frame_hyps_->Pop().hyp_index;
    std::vector<int32_t> labels;
    uint16_t i = hyp_pool_.node(n).parent;
    for (int32_t taken = 0; i != 0 && taken <= blanks; ++taken) {
      labels.push_back(hyp_pool_.node(i).label);
      i = hyp_pool_.node(i).parent;
    }
    std::reverse(labels.begin(), labels.end());
    labels.push_back(hyp_pool_.node(n).label);
    // The last output index serves as start symbol; AttRescoringDecode scores the same index as
    // the end of a sequence. The list holds at least the node's own label, so element 0 exists.
    labels[0] = att_dim_ - 1;
    sequences.push_back(std::move(labels));
  }
  return sequences;
}

bool OnlineRnntDecoder::AttentionCheck(const std::string& key,
                                       const std::string& output) {
  // Without rescoring there is nothing to check with: the beam keeps its
  // entries and the keyword gets no verdict.
  if (!options_->attention_rescoring) return false;
  const int32_t blanks =
      static_cast<int32_t>(std::count(key.begin(), key.end(), ' '));
  const std::vector<std::vector<int32_t>> sequences =
      PopRescoreSequences(blanks);
  if (sequences.empty()) return false;
  const std::vector<float> scores =
      AttRescoringDecode(sequences, match_state_.start);
  if (scores.empty()) return false;
  // Only the first sequence, the former top of the beam, decides; the scores of the others are not
  // looked at.
  const bool pass = EngineUtil::CheckRescore(output, scores[0],
                                             dcd::KeywordTable(*options_, 4));
  VLOG(2) << "Second Rescore: " << (pass ? "true " : "false ") << scores[0];
  return pass;
}

void OnlineRnntDecoder::CheckKeyword(const std::string& text) {
  const std::pair<std::string, std::string> match = EngineUtil::MatchKeyword(
      options_->keyword_map, text, options_->keyword_edit_distances);
  const std::string& key = match.first;
  const std::string& output = match.second;
  // Cleared before the checks, so each early return below leaves an empty text for this frame
  // count. Just an accepted keyword is put in its place.
  best_text_.clear();
  if (key.empty()) {
    CountRepeatedText(text);
    return;
  }
  const std::vector<float> measures = KeywordMeasures(output);
  // The match would start at or after the current frame, so there is no stretch of audio to judge.
  if (measures[3] <= 0.0f) return;
  const int32_t verdict = NoiseVerdict(key, output, measures);
  if (verdict == kNoVerdict || verdict == 0) return;
  // Acceptance by verdict 1 short-circuits, so the beam loses entries to the attention check only
  // when the noise score was undecided.
  if (verdict == 1 || AttentionCheck(key, output)) best_text_ = output;
}

namespace {

// The attention decoder's width of positional encoding.
constexpr int32_t kPeWidth = 200;

// Row p of the sinusoidal positional encoding: sin at even entries 2j and
// cos at odd ones, of p x e^(-2j ln(10000) / 200).
void WritePositionalEncoding(int32_t positions, float* pe) {
  // Position 0 gives 0, 1, 0, 1 and so on; position 1 starts with sin(1) = 0.8415 and cos(1) =
  // 0.5403. The buffer must hold positions x kPeWidth floats.
  for (int32_t p = 0; p < positions; ++p) {
    for (int32_t j = 0; j < kPeWidth / 2; ++j) {
      const double w = std::exp(-2.0 * j * std::log(10000.0) / kPeWidth);
      pe[p * kPeWidth + 2 * j] = static_cast<float>(std::sin(p * w));
      pe[p * kPeWidth + 2 * j + 1] = static_cast<float>(std::cos(p * w));
    }
  }
}

}  // namespace

// Scores each label sequence against the encoder frames since start_frame and returns one sum per
// sequence, in input order. The result is empty when there are no sequences or no frames to attend
// to. Sequences must not be empty, as the last row of each is read.
std::vector<float> OnlineRnntDecoder::AttRescoringDecode(
    const std::vector<std::vector<int32_t>>& sequences, int32_t start_frame) {
  if (att_dim_ < 0) att_dim_ = model_->GetAttDecoderOutputDim();
  const int32_t A = att_dim_;
  const int32_t count = static_cast<int32_t>(sequences.size());
  int32_t M = 0;
  for (const auto& s : sequences) {
    M = std::max(M, static_cast<int32_t>(s.size()));
  }
  // Only frames the ring holds: rows left from an earlier call must not
  // reach the attention decoder.
  const int32_t held =
      static_cast<int32_t>(encoder_outputs_.size()) / encoder_dim_;
  // Input frames become encoder frames here: 120 decoded with a start at 60 and subsampling 6
  // gives 10, or fewer if the ring holds fewer.
  const int32_t F =
      std::min((num_frames_decoded_ - start_frame) / subsampling_, held);
  if (F <= 0 || count == 0) return {};
  int32_t* tokens = nullptr;
  float *mask = nullptr, *memory = nullptr, *pe = nullptr;
  model_->MutableAttDecoderInput(F, count, M, &tokens, &mask, &memory, &pe);
  const size_t n = static_cast<size_t>(F) * encoder_dim_;
  // Older frames are dropped first, so that the front of the ring is the start of the last F
  // frames. They are not available to a later call.
  encoder_outputs_.PopBatch(encoder_outputs_.size() - n);
  encoder_outputs_.FrontBatch(memory, n);
  for (int32_t h = 0; h < count; ++h) {
    const int32_t length = static_cast<int32_t>(sequences[h].size());
    for (int32_t r = 0; r < M; ++r) {
      for (int32_t c = 0; c < M; ++c) {
        // 0 lets a position be seen and 1 hides it: a row sees itself and earlier tokens, without
        // padding. For length 2 and M = 3 the rows are 0 1 1, 0 0 1 and 0 0 1.
        mask[(h * M + r) * M + c] = c <= r && c < length ? 0.0f : 1.0f;
      }
      // A shorter sequence is padded with token 0, which every network's
      // embedding holds (-1 would be refused by it, ending the process):
      // the mask keeps the padded positions out of the real ones, and their
      // outputs are not read.
      tokens[h * M + r] = r < length ? sequences[h][r] : 0;
    }
  }
  WritePositionalEncoding(M, pe);
  const float* out = model_->DoAttDecoder();
  std::vector<float> scores;
  for (int32_t h = 0; h < count; ++h) {
    const std::vector<int32_t>& s = sequences[h];
    const int32_t length = static_cast<int32_t>(s.size());
    const float* rows = out + static_cast<size_t>(h) * M * A;
    float score = 0.0f;
    // Row i - 1 predicts token i, so the start symbol itself gets no score. For tokens start, 5, 7
    // the sum is row 0 at 5, row 1 at 7 and, added below, row 2 at the end symbol A - 1.
    for (int32_t i = 1; i < length; ++i) score += rows[(i - 1) * A + s[i]];
    score += rows[(length - 1) * A + A - 1];
    scores.push_back(score);
  }
  return scores;
}

}  // namespace zelvar
