/*
 * Turns a stream of feature rows into per-frame acoustic scores, on demand and on the caller's
 * thread. IsLastFrame drives the work: while the row after the asked frame is missing it runs
 * Compute, which reads a batch, pads it with history_, scores it and pushes the rows into queue_.
 * The two LogLikelihood calls only pop that queue, so IsLastFrame(t - 1) has to return false
 * before frame t is asked. finished_ and terminated_ end the loop; Reset starts over on another
 * source and keeps the compiler and the executor.
 */
#include "engine/nnet3/nnet3-decodable.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/log_lite.h"
#include "engine/frontend/feature_functions.h"
#include "engine/hmm/transition-model.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"
#include "util/text-utils.h"

namespace zelvar {

// The conditions are written so that NaN fails them.
void Nnet3DecodableConfig::Check() const {
  if (!std::isfinite(acoustic_scale)) {
    KALDI_ERR << "\"nnet3-acoustic-scale\" " << acoustic_scale
              << " is not finite";
  }
  if (!std::isfinite(start_silence_bias)) {
    KALDI_ERR << "\"start-silence-bias\" " << start_silence_bias
              << " is not finite";
  }
  // Has to come before the batch limit below: the error leaves the function, and with a factor of
  // 0 the subtraction of factor - 1 would overflow 32 bits.
  if (frame_subsampling_factor < 1) {
    KALDI_ERR << "\"frame-subsampling-factor\" " << frame_subsampling_factor
              << " is below 1";
  }
  // Rounded up to a multiple of the factor, the batch must fit 32 bits.
  const int32_t largest = std::min<int32_t>(
      kMaxBatchSize,
      std::numeric_limits<int32_t>::max() - (frame_subsampling_factor - 1));
  if (batch_size < 1 || batch_size > largest) {
    KALDI_ERR << "\"nnet3-batch-size\" " << batch_size << " is outside 1 to "
              << largest << " frames (a batch's feature rows are allocated at "
                 "once)";
  }
}

void Nnet3DecodableConfig::Register(kaldi::OptionsItf* opts) {
  opts->Register("nnet3-acoustic-scale", &acoustic_scale,
                 "Scaling factor for acoustic likelihoods");
  opts->Register("pad-input", &pad_input,
                 "If true, pad acoustic features with required acoustic "
                 "context past edges of file.");
  opts->Register("nnet3-batch-size", &batch_size,
                 "Batch size we use in neural-network decodable object.");
  opts->Register("frame-subsampling-factor", &frame_subsampling_factor,
                 "Required if the frame-rate of the output (e.g. in 'chain' "
                 "models) is less than the frame-rate of the original "
                 "alignment.");
  opts->Register("enable-tdnn-cache", &enable_tdnn_cache,
                 "Use nnet cache to speed up computation.");
  opts->Register("enable-store-stats", &enable_store_stats,
                 "Whether to store nnet component stats.");
  opts->Register("start-silence-bias", &start_silence_bias,
                 "Boost silence for the starting frames of the online data.");
  // A ParseOptions built on another one prefixes its names and passes them on, giving
  // "--optimization.optimize" and "--computation.debug".
  kaldi::ParseOptions optimization("optimization", opts);
  optimize_config.Register(&optimization);
  kaldi::ParseOptions computation("computation", opts);
  compute_config.Register(&computation);
}

// compiler_ is declared before config_ and so is built first, which is why it takes its options
// from the parameter. log_priors_ is a copy, so taking logs in it leaves the shared model
// unchanged.
Nnet3Decodable::Nnet3Decodable(const kaldi::nnet3::AmNnetSimple& am,
                               const kaldi::TransitionModel& trans_model,
                               const Nnet3DecodableConfig& config,
                               const std::shared_ptr<FeatureInterface>& feature,
                               float silence_penalty,
                               const std::string& silence_phones)
    : feature_(feature),
      am_(am),
      trans_model_(trans_model),
      compiler_(am.GetNnet(), config.optimize_config),
      config_(config),
      log_priors_(am.Priors()) {
  const int32_t factor = config_.frame_subsampling_factor;
  // A factor below 1 divides by zero, a batch below 1 gives a queue without
  // room, and a context that cannot hold one subsampled frame a history of
  // negative size.
  CHECK(config_.batch_size >= 1) << ": batch size " << config_.batch_size;
  CHECK(factor >= 1) << ": frame subsampling factor " << factor;
  left_context_ = am_.LeftContext();
  right_context_ = am_.RightContext();
  CHECK(left_context_ + right_context_ + 1 >= factor)
      << ": left context " << left_context_ << " + right context "
      << right_context_ << " + 1 is below the frame subsampling factor "
      << factor;
  output_dim_ = am_.GetNnet().OutputDim("output");
  // Runs before the priors are indexed by silence pdf, since it establishes that non-empty priors
  // have one entry per pdf.
  CheckSource();
  std::vector<int32_t> phones;
  if (!kaldi::SplitStringToIntegers(silence_phones, ":", false, &phones)) {
    LOG("WARNING") << "Silence phones \"" << silence_phones
                   << "\" are not a \":\"-separated list of phone ids; no "
                      "silence pdfs";
    phones.clear();
  }
  std::sort(phones.begin(), phones.end());
  phones.erase(std::unique(phones.begin(), phones.end()), phones.end());
  kaldi::GetPdfsForPhones(trans_model_, phones, &silence_pdfs_);
  // The penalty goes into the log-priors, which are subtracted later, so a positive one lowers the
  // silence scores: 2.0 at an acoustic scale of 0.1 takes off 0.2. Without priors it has no
  // effect.
  if (log_priors_.Dim() != 0) {
    FastMatrix::ApplyLog(log_priors_.Data(), log_priors_.Dim());
    for (int32_t pdf : silence_pdfs_) log_priors_(pdf) += silence_penalty;
  }
  start_silence_frames_ = left_context_ / factor;
  // Rounded up so that a full batch gives whole output frames and the next one starts on the
  // subsampled grid: 16 at factor 3 becomes 18, or 6 frames.
  batch_size_ = (config_.batch_size + factor - 1) / factor * factor;
  if (FLAGS_v >= 1) LOG("INFO") << "init batch_size : " << batch_size_;
  if (config_.enable_tdnn_cache) cache_.reset(new kaldi::NnetCache());
  cache_opt_.enable = config_.enable_tdnn_cache;
  cache_opt_.chunk_size = batch_size_;
  cache_opt_.frame_subsampling_factor = factor;
  if (config_.enable_store_stats) stats_.reset(new kaldi::nnet3::NnetStats());
  queue_.SetMaxSize(3 * static_cast<uint64_t>(batch_size_));
}

Nnet3Decodable::~Nnet3Decodable() { CleanUp(); }

// Restarts the per-utterance state as well as checking it. history_ is left alone: while
// first_batch_ is set Compute does not score it, and GetPaddedFeatures rebuilds it from the new
// first row.
void Nnet3Decodable::CheckSource() {
  feature_dim_ = feature_->Dim();
  first_batch_ = true;
  finished_ = false;
  terminated_ = false;
  CHECK(log_priors_.Dim() == 0 || log_priors_.Dim() == trans_model_.NumPdfs())
      << ": Priors in neural network must match with transition model.";
  // Otherwise rows would be read past their end for the higher pdfs.
  CHECK(output_dim_ == trans_model_.NumPdfs())
      << ": the network's output \"output\" has dimension " << output_dim_
      << " but the transition model has " << trans_model_.NumPdfs()
      << " pdfs";
  const int32_t input_dim = am_.GetNnet().InputDim("input");
  if (input_dim != feature_dim_) {
    LOG("FATAL") << "Dimension of features " << feature_dim_
                 << " does not equal input dim " << input_dim
                 << " of neural network.  Likely the config and neural net "
                 << "mismatch.";
  }
  current_row_.Resize(trans_model_.NumTransitionIds());
  current_frame_ = -1;
  frames_computed_ = 0;
  frames_read_ = 0;
}

void Nnet3Decodable::Reset(const std::shared_ptr<FeatureInterface>& feature) {
  feature_ = feature;
  CheckSource();
  // Emptied in place: the rows it holds keep their storage for the next
  // utterance (SetMaxSize would make new, empty rows).
  const uint64_t capacity = 3 * static_cast<uint64_t>(batch_size_);
  if (queue_.max_size() == capacity) {
    while (queue_.TryPop(current_row_)) {
    }
    current_row_.Resize(trans_model_.NumTransitionIds());
  } else {
    queue_.SetMaxSize(capacity);
  }
  if (cache_ != nullptr) cache_->Reset();
  if (stats_ != nullptr) stats_->Reset();
}

// Asking for the same frame again costs nothing, so a decoder can query many transition ids of it.
// A popped row is gone, so going back or skipping ends the process, as does a frame not yet
// computed.
void Nnet3Decodable::Advance(int frame) {
  if (frame == current_frame_) return;
  CHECK(frame == current_frame_ + 1)
      << ": frame " << frame << " asked after frame " << current_frame_;
  CHECK(queue_.TryPop(current_row_))
      << ": no computed row for frame " << frame;
  ++current_frame_;
}

float Nnet3Decodable::LogLikelihood(int frame, int transition_id) {
  Advance(frame);
  return current_row_(trans_model_.TransitionIdToPdf(transition_id));
}

// The reference is to current_row_, which the next advance or Reset overwrites; copy the row to
// keep it.
const kaldi::Vector<float>& Nnet3Decodable::LogLikelihoodForFrame(int frame) {
  Advance(frame);
  return current_row_;
}

int Nnet3Decodable::NumIndices() const {
  return trans_model_.NumTransitionIds();
}

// With 16 rows computed, frames up to 14 return at once and frame 15 needs another batch; -1 on a
// new utterance starts the first one. A termination during Compute returns true even if new rows
// were queued.
bool Nnet3Decodable::IsLastFrame(int frame) {
  if (frame < frames_computed_ - 1) return false;
  if (finished_ || terminated_) return true;
  while (true) {
    const int32_t computed_before = frames_computed_;
    Compute();
    if (frame < frames_computed_ - 1) return terminated_;
    if (finished_ || terminated_) return true;
    // A batch that gave rows is followed by the next attempt at once; only
    // an attempt that gave nothing waits before the next one.
    if (frames_computed_ == computed_before) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

// Leaves queue_ alone, so rows computed earlier can still be popped; CleanUp ends the queue as
// well.
void Nnet3Decodable::Terminate() {
  MutexLock lock(&mutex_);
  terminated_ = true;
}

void Nnet3Decodable::CleanUp() {
  {
    MutexLock lock(&mutex_);
    finished_ = true;
    terminated_ = true;
  }
  queue_.Terminate();
}

void Nnet3Decodable::Compute() {
  CHECK(!finished_) << ": Compute called after the input ended";
  const int32_t factor = config_.frame_subsampling_factor;
  // The left padding of the first batch is made of copies, so only right context is read on top.
  // With batch 18 and factor 3 the outputs lie at 0, 3, ..., 15 and need right context + 16 rows.
  // Later batches read 18 rows behind the history and reach the same padded size.
  const int32_t count =
      first_batch_ ? right_context_ + batch_size_ - factor + 1 : batch_size_;
  kaldi::Matrix<float>& rows = rows_;
  const bool input_ended =
      GetUnderlyingBatchOfFeatures(count, &frames_read_, feature_.get(), &rows);
  kaldi::Matrix<float>& padded = padded_;
  if (rows.NumRows() == 0) {
    // The input ended right after a full batch: the frames read only as its
    // right context are still in the history and are scored with the end
    // padding, as the last frames of any input are.
    if (input_ended && !first_batch_ && history_.NumRows() > 0) {
      // With right context 2, factor 1 and batch 16, an input of 18 rows gives 16 frames in the
      // first batch and its last 2 here.
      const int32_t held = history_.NumRows();
      padded.Resize(held + right_context_, feature_dim_, kaldi::kUndefined);
      padded.RowRange(0, held).CopyFromMat(history_);
      for (int32_t r = held; r < padded.NumRows(); ++r) {
        padded.Row(r).CopyFromVec(history_.Row(held - 1));
      }
      ComputeLogLikelihood(padded);
    }
    // Stays false when the source merely has no rows yet, so that IsLastFrame tries again after
    // its pause.
    finished_ = input_ended;
    return;
  }
  GetPaddedFeatures(rows, input_ended, &padded);
  ComputeLogLikelihood(padded);
  finished_ = input_ended;
}

void Nnet3Decodable::GetPaddedFeatures(const kaldi::Matrix<float>& rows,
                                       bool input_ended,
                                       kaldi::Matrix<float>* padded) {
  CHECK(padded != nullptr) << ": no matrix for the padded features";
  CHECK(rows.NumRows() > 0) << ": no rows to pad";
  const int32_t n = rows.NumRows();
  if (first_batch_) {
    history_.Resize(left_context_, feature_dim_, kaldi::kUndefined);
    for (int32_t r = 0; r < left_context_; ++r) {
      history_.Row(r).CopyFromVec(rows.Row(0));
    }
  }
  const int32_t held = history_.NumRows();
  padded->Resize(held + n + (input_ended ? right_context_ : 0), feature_dim_);
  if (held > 0) padded->RowRange(0, held).CopyFromMat(history_);
  padded->RowRange(held, n).CopyFromMat(rows);
  for (int32_t r = padded->NumRows() - 1; r >= held + n; --r) {
    padded->Row(r).CopyFromVec(rows.Row(n - 1));
  }
  // The overlap that makes a full batch move the window by exactly batch_size_ rows. With contexts
  // 4 and 2, batch 18 and factor 3 the padded matrix has 22 rows; keeping 4 drops 18, and the next
  // batch starts with its left context in place. The constructor's context check keeps this from
  // going negative.
  const int32_t keep =
      left_context_ + right_context_ - config_.frame_subsampling_factor + 1;
  history_.Resize(keep, feature_dim_, kaldi::kUndefined);
  history_.CopyFromMat(padded->RowRange(padded->NumRows() - keep, keep));
  first_batch_ = false;
}

void Nnet3Decodable::ComputeLogLikelihood(const kaldi::Matrix<float>& padded) {
  const int32_t factor = config_.frame_subsampling_factor;
  // Only the rows between the two contexts are scored, rounded up so that a partial last group
  // still gets a frame: 5 rows at factor 3 give 2.
  const int32_t num_frames = static_cast<int32_t>(std::ceil(
      static_cast<float>(padded.NumRows() - left_context_ - right_context_) /
      static_cast<float>(factor)));
  // The tail held at the end of input can have nothing left to score: right context 2 at factor 3
  // leaves 2 - 3 + 1 = 0 rows.
  if (num_frames <= 0) return;
  kaldi::Matrix<float>& output = output_;
  DoNnetComputation(padded, num_frames, &output);
  // The priors are subtracted before scaling, so the acoustic scale applies to them too. The
  // start-silence bias is added afterwards in QueueRows and is not scaled.
  if (log_priors_.Dim() != 0) {
    FastMatrix::ApplyAddShiftToMatrixRows(-1.0f, log_priors_, &output);
  }
  FastMatrix::ApplyRescale(config_.acoustic_scale, &output);
  QueueRows(output);
}

void Nnet3Decodable::DoNnetComputation(const kaldi::Matrix<float>& padded,
                                       int32_t num_frames,
                                       kaldi::Matrix<float>* output) {
  const int32_t factor = config_.frame_subsampling_factor;
  // Times relative to the first output frame, so that batches of one shape
  // make equal requests and share one compiled computation. A decodable
  // sees few shapes (the first batch, the others, the last); their requests
  // are kept, at most kKeptRequests of them, the oldest replaced.
  constexpr size_t kKeptRequests = 8;
  const int32_t rows = padded.NumRows();
  const ShapeRequest* shape = nullptr;
  for (const ShapeRequest& r : requests_) {
    if (r.rows == rows && r.frames == num_frames) shape = &r;
  }
  if (shape == nullptr) {
    if (requests_.size() == kKeptRequests) requests_.erase(requests_.begin());
    requests_.push_back({rows, num_frames, {}});
    kaldi::nnet3::ComputationRequest& request = requests_.back().request;
    // The end time is exclusive. With contexts 4 and 2, 22 rows and factor 3 the inputs run from
    // -4 to 17 and the outputs from 0 to 15, whose right context ends at 17.
    request.inputs.emplace_back("input", -left_context_, -left_context_ + rows);
    kaldi::nnet3::IoSpecification out_spec;
    out_spec.name = "output";
    out_spec.indexes.reserve(num_frames);
    for (int32_t k = 0; k < num_frames; ++k) {
      out_spec.indexes.push_back(kaldi::nnet3::Index(0, k * factor, 0));
    }
    request.outputs.push_back(out_spec);
    // Taken only after the erase and push_back, which can move the elements; for the same reason
    // it is not kept between calls.
    shape = &requests_.back();
  }
  const kaldi::nnet3::NnetComputation* computation =
      compiler_.Compile(shape->request, cache_opt_);
  // One executor for every batch: its matrices keep their storage from
  // batch to batch.
  if (computer_ == nullptr) {
    computer_ = std::make_unique<kaldi::nnet3::NnetComputer>(
        config_.compute_config, *computation, am_.GetNnet(), nullptr);
  } else {
    computer_->Restart(*computation);
  }
  kaldi::nnet3::NnetComputer& computer = *computer_;
  if (cache_ != nullptr) {
    cache_->SetLayout(&computation->cache_layout);
    computer.nnet_cache_ = cache_.get();
  }
  computer.matrix_cache_data_ = matrix_cache_data_;
  computer.nnet_stats_ = stats_.get();
  computer.AcceptInputCopy("input", padded);
  computer.Forward();
  const kaldi::Matrix<float>& result = computer.GetOutput("output");
  output->Resize(result.NumRows(), result.NumCols(), kaldi::kUndefined);
  output->CopyFromMat(result);
}

void Nnet3Decodable::QueueRows(const kaldi::Matrix<float>& output) {
  const float bias = config_.start_silence_bias;
  kaldi::Vector<float>& row = queued_row_;
  row.Resize(output.NumCols(), kaldi::kUndefined);
  for (int32_t k = 0; k < output.NumRows(); ++k) {
    row.CopyFromVec(output.Row(k));
    // The bias fades linearly: with 4 start frames silence gets 1, 0.75, 0.5 and 0.25 of it.
    // frames_computed_ runs on over the utterance, so the ramp can span batches. With 0 start
    // frames the condition fails before the division.
    if (bias != 0.0f && frames_computed_ < start_silence_frames_) {
      const float weight =
          1.0f - static_cast<float>(frames_computed_) /
                     static_cast<float>(start_silence_frames_);
      for (int32_t pdf : silence_pdfs_) row(pdf) += weight * bias;
    }
    bool timed_out = false;
    if (!queue_.WaitAndPush(row, 0, &timed_out)) {
      // A full queue stops the decodable.
      Terminate();
      continue;
    }
    ++frames_computed_;
  }
}

}  // namespace zelvar
