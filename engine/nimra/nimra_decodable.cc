/*
 * Turns a stream of feature rows into scaled network scores, one row per output frame. IsLastFrame
 * drives the work: while the wanted row is missing it calls Compute, where NextBatch fills a
 * batch, the network scores it and EmitRows queues the rows that count. The likelihood getters pop
 * that queue in frame order, so IsLastFrame(t - 1) has to come before the first read of frame t.
 * Input positions tie the steps together: batch_offset_ is that of the batch's first row, negative
 * during start padding, and last_frame_ is the last one to emit once the input has ended.
 */
#include "engine/nimra/nimra_decodable.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "base/log_lite.h"
#include "engine/frontend/feature_functions.h"
#include "engine/frontend/feature_interface.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace zelvar {

void NimraDecodableConfig::Check() const {
  // Zero and negative scales pass; NaN and the infinities are refused.
  if (!std::isfinite(acoustic_scale)) {
    KALDI_ERR << "\"nimra-acoustic-scale\" " << acoustic_scale
              << " is not finite";
  }
}

void NimraDecodableConfig::Register(kaldi::OptionsItf* opts) {
  // The parser writes through this pointer, so the config must stay in place until the options
  // have been read.
  opts->Register("nimra-acoustic-scale", &acoustic_scale,
                 "Scaling factor for acoustic likelihoods");
}

namespace {

int64_t Product(const std::vector<int>& dims) {
  // The int64_t start value makes each step of the product 64-bit; an empty list gives 1.
  return std::accumulate(dims.begin(), dims.end(), int64_t{1},
                         std::multiplies<int64_t>());
}

const nimra::E2EModel& NetworkOf(const NimraAcousticModel& model) {
  // This runs in the constructor's initialiser list, so an unread model stops here, before model_
  // would be copied through a null pointer.
  CHECK(model.model() != nullptr) << ": the nimra acoustic model was not read";
  return *model.model();
}

}  // namespace

NimraDecodable::NimraDecodable(
    const NimraAcousticModel& model, const kaldi::TransitionModel& trans_model,
    const NimraDecodableConfig& config,
    const std::shared_ptr<FeatureInterface>& features)
    : model_(NetworkOf(model)),
      trans_model_(&trans_model),
      frame_subsampling_factor_(model.subsampling()),
      acoustic_scale_(config.acoustic_scale),
      left_context_(model.left_context()),
      left_pad_remaining_(model.left_context()),
      right_context_(model.right_context()) {
  CHECK(frame_subsampling_factor_ > 0)
      << ": frame subsampling factor " << frame_subsampling_factor_;
  batch_size_ = model.BatchSize();
  input_width_ = model.InputDim();
  const std::vector<int> output_dims = model_.GetOutputDims();
  num_indices_ = output_dims.empty() ? 0 : output_dims.back();
  // With 6 frames a batch, subsampling 3 and 7 outputs, the network must return 2 x 7 = 14 floats.
  // ComputeLogLikelihood sizes scores_ from the same figures and lets the network write straight
  // into it.
  const int64_t output_rows = batch_size_ / frame_subsampling_factor_;
  CHECK(num_indices_ > 0 && Product(output_dims) == output_rows * num_indices_)
      << ": the network's output of " << Product(output_dims)
      << " floats is not " << output_rows << " rows of " << num_indices_;
  // Otherwise LogLikelihood would read rows past their end for the higher
  // pdfs.
  CHECK(trans_model.NumPdfs() <= num_indices_)
      << ": the transition model has " << trans_model.NumPdfs()
      << " pdfs but the network only " << num_indices_ << " outputs";
  // This needs input_width_ from above and sets feat_dim_ for the matrices below, so it has to
  // stay between them.
  TakeFeatures(features);
  batch_offset_ = -batch_size_ - left_context_;
  if (FLAGS_v > 0) {
    LOG("INFO") << "nimra decodable init batch_size : " << batch_size_;
  }
  current_loglikes_.Resize(num_indices_);
  batch_.Resize(batch_size_, feat_dim_, kaldi::kSetZero,
                kaldi::kStrideEqualNumCols);
  repeat_batch_.Resize(batch_size_, feat_dim_, kaldi::kSetZero,
                       kaldi::kStrideEqualNumCols);
  ResetRowBuffer();
}

NimraDecodable::~NimraDecodable() { CleanUp(); }

void NimraDecodable::TakeFeatures(
    const std::shared_ptr<FeatureInterface>& features) {
  CHECK(features != nullptr) << ": no feature stream";
  features_ = features;
  feat_dim_ = features_->Dim();
  // The network reads B x its input width floats from every batch.
  CHECK(feat_dim_ == input_width_)
      << ": the feature stream has dimension " << feat_dim_
      << " but the network takes frames of " << input_width_;
}

void NimraDecodable::ResetRowBuffer() {
  // The capacity counts output rows, not frames: with B = 6 and S = 3 a batch yields at most 2
  // rows, so the 18 slots hold nine batches.
  loglike_buffer_.SetMaxSize(3 * static_cast<uint64_t>(batch_size_));
}

// Clears the flags that a finished or terminated utterance has set and keeps num_waits_, which
// counts from construction. Most of these members have no lock, so this must not overlap an
// IsLastFrame call on another thread.
void NimraDecodable::Reset(const std::shared_ptr<FeatureInterface>& features) {
  TakeFeatures(features);
  is_first_batch_ = true;
  is_done_ = false;
  is_terminated_ = false;
  input_finished_ = false;
  // With L = 0 this is 0, not -1, so the first batch still takes the start-up path, which sets
  // batch_offset_.
  left_pad_remaining_ = left_context_;
  last_frame_ = 0;
  current_frame_ = -1;
  num_frames_ready_ = 0;
  frames_read_ = 0;
  batch_offset_ = -left_context_ - batch_size_;
  ResetRowBuffer();
  model_.Reset();
}

void NimraDecodable::UpdateBatchSize(unsigned int /*batch_size*/) {
  LOG("WARNING") << "Unsupported UpdateBatchSize.";
}

void NimraDecodable::Terminate() {
  MutexLock lock(&mutex_);
  // A batch being computed still runs to its end, and a read blocked in the feature stream is not
  // woken by this flag.
  is_terminated_ = true;
}

void NimraDecodable::CleanUp() {
  {
    MutexLock lock(&mutex_);
    is_done_ = true;
    is_terminated_ = true;
  }
  loglike_buffer_.Terminate();
}

const kaldi::Vector<float>& NimraDecodable::LogLikelihoodForFrame(int frame) {
  if (frame == current_frame_) return current_loglikes_;
  CHECK(frame == current_frame_ + 1)
      << ": frame " << frame << " asked after frame " << current_frame_;
  // An empty buffer is a caller's error, not a reason to wait: IsLastFrame(frame - 1) is what
  // produces the row.
  CHECK(loglike_buffer_.TryPop(current_loglikes_))
      << ": no computed row for frame " << frame;
  ++current_frame_;
  return current_loglikes_;
}

float NimraDecodable::LogLikelihood(int frame, int transition_id) {
  const kaldi::Vector<float>& row = LogLikelihoodForFrame(frame);
  // The constructor has checked that the row has an entry for each pdf of the transition model.
  return row(trans_model_->TransitionIdToPdf(transition_id));
}

void NimraDecodable::GetPosterior(int frame, kaldi::VectorBase<float>* out) {
  CHECK(out != nullptr && out->Dim() <= num_indices_)
      << ": a posterior vector of more than " << num_indices_ << " entries";
  const kaldi::Vector<float>& row = LogLikelihoodForFrame(frame);
  out->CopyFromVec(row.Range(0, out->Dim()));
}

bool NimraDecodable::IsLastFrame(int frame) {
  // With rows 0 to 3 ready, frames up to 2 are answered at once and frame 3 needs another batch.
  // Testing this before is_done_ keeps queued rows readable after the input has ended.
  if (frame < num_frames_ready_ - 1) return false;
  if (is_done_) return true;
  while (true) {
    if (is_terminated_) return true;
    const bool computed = Compute();
    if (frame < num_frames_ready_ - 1) return is_terminated_;
    if (is_done_) return true;
    // A batch that was computed is followed by the next attempt at once;
    // only an attempt that found no frame waits for the stream to fill.
    if (!computed) {
      ++num_waits_;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

bool NimraDecodable::ReadFrames(int n, kaldi::Matrix<float>* out) {
  // Drops the rows of the previous read, so NumRows() is 0 when nothing arrives.
  out->Resize(0, 0);
  return GetUnderlyingBatchOfFeatures(n, &frames_read_, features_.get(), out);
}

int NimraDecodable::PadWithFirstFrame(int k,
                                      const kaldi::MatrixBase<float>& frames) {
  const kaldi::SubVector<float> first = first_frames_.Row(0);
  for (int r = 0; r < k; ++r) batch_.Row(r).CopyFromVec(first);
  // An empty read is 0 x 0, and its column count would not match batch_.
  if (frames.NumRows() > 0) {
    batch_.RowRange(k, frames.NumRows()).CopyFromMat(frames);
  }
  return k + frames.NumRows();
}

void NimraDecodable::FillRepeatBatch(const kaldi::VectorBase<float>& row) {
  for (int r = 0; r < batch_size_; ++r) repeat_batch_.Row(r).CopyFromVec(row);
}

// Start-up feeds the first frame L + 1 times (L times as padding, then as
// itself); every start-up batch has B rows. The streaming read takes B
// frames, fewer at the end of the input.
int NimraDecodable::NextBatch(bool* end) {
  const int B = batch_size_;
  const int L = left_context_;
  int& P = left_pad_remaining_;
  *end = false;
  if (P < 0) {
    *end = true;
    batch_offset_ += B;
    // Returning 0 with *end set sends Compute to its flush branch, which scores repeat_batch_.
    if (input_finished_) return 0;
    *end = ReadFrames(B, &read_);
    if (read_.NumRows() > 0) {
      batch_.RowRange(0, read_.NumRows()).CopyFromMat(read_);
    }
    return read_.NumRows();
  }
  if (is_first_batch_) {
    *end = ReadFrames(B > L ? B - L : 1, &first_frames_);
    if (first_frames_.NumRows() == 0) return 0;
    is_first_batch_ = false;
    batch_offset_ = -L;
    // With L = 2 and B = 6, 4 frames are read behind 2 copies of the first, which completes the
    // padding in one batch.
    if (B > L) {
      P = -1;
      return PadWithFirstFrame(L, first_frames_);
    }
    // For L = 8 and B = 6 this batch is 6 copies at positions -8 to -3 and leaves P = 2. The next
    // holds 3 copies and 3 new frames at -2 to 3, so the first frame is fed nine times, L + 1.
    FillRepeatBatch(first_frames_.Row(0));
    batch_.CopyFromMat(repeat_batch_);
    P -= B;
    return B;
  }
  batch_offset_ += B;
  // P copies are still owed plus the frame itself at position 0, which leaves B - P - 1 rows for
  // new frames.
  if (P < B) {
    *end = ReadFrames(B - P - 1, &read_);
    const int filled = PadWithFirstFrame(P + 1, read_);
    P = -1;
    return filled;
  }
  batch_.CopyFromMat(repeat_batch_);
  P -= B;
  return B;
}

bool NimraDecodable::Compute() {
  CHECK(!is_done_) << ": Compute called after the last row";
  bool end = false;
  const int filled = NextBatch(&end);
  if (filled == 0) {
    if (!end) return false;  // no frame yet and the stream goes on
    if (frames_read_ == 0) {
      // An empty stream: nothing to score.
      is_done_ = true;
      return true;
    }
    if (!input_finished_) {
      // The stream ended right after a full batch: flush from the last real
      // frame as when it ends inside a batch.
      input_finished_ = true;
      // Output trails input by R positions. With L = 2, R = 3, S = 1, B = 6 and 4 frames, the
      // first batch ends at position 3, last_frame_ becomes 6, and the flush at offset 4 emits
      // positions 4 to 6.
      last_frame_ = frames_read_ - 1 + right_context_;
      FillRepeatBatch(last_row_);
    }
    // Without right context this holds at once: 4 frames with L = 0 and B = 4 give offset 4
    // against last_frame_ 3.
    if (batch_offset_ > last_frame_) {
      // No row of this or a later batch is emitted.
      is_done_ = true;
      return true;
    }
    ComputeLogLikelihood(repeat_batch_);
    end = batch_offset_ >= last_frame_;
  } else if (end) {
    // The stream ended in this batch: the rows it did not fill repeat the
    // last real frame, and so do the flush batches.
    input_finished_ = true;
    last_frame_ = frames_read_ - 1 + right_context_;
    const kaldi::SubVector<float> last = batch_.Row(filled - 1);
    // The source row is a view into batch_ itself; starting behind it keeps it intact while it is
    // copied.
    for (int r = filled; r < batch_size_; ++r) batch_.Row(r).CopyFromVec(last);
    FillRepeatBatch(last);
    ComputeLogLikelihood(batch_);
    end = batch_offset_ >= last_frame_;
  } else {
    // Kept because the next read may find the stream ended, and the flush then needs this frame.
    last_row_ = batch_.Row(filled - 1);
    ComputeLogLikelihood(batch_);
  }
  EmitRows();
  is_done_ = end;
  return true;
}

void NimraDecodable::ComputeLogLikelihood(
    const kaldi::Matrix<float>& features) {
  CHECK(features.NumCols() == features.Stride())
      << ": " << features.NumCols() << " " << features.Stride();
  CHECK(features.NumRows() == batch_size_)
      << ": a batch of " << features.NumRows() << " rows";
  scores_.Resize(features.NumRows() / frame_subsampling_factor_, num_indices_,
                 kaldi::kUndefined, kaldi::kStrideEqualNumCols);
  // The network carries state between calls, so each batch must go through here once and in order.
  model_.Inference(features.Data(), scores_.Data());
  FastMatrix::ApplyRescale(acoustic_scale_, &scores_);
}

// Row i of the batch belongs to input position batch_offset_ + i x S; rows
// from position R on are emitted, after the end of the input only up to
// last_frame_.
void NimraDecodable::EmitRows() {
  // The batch's last position, batch_offset_ + B - 1, is still below R, so no row can qualify.
  if (batch_offset_ <= right_context_ - batch_size_) return;
  for (int i = 0; i < scores_.NumRows(); ++i) {
    const int position = batch_offset_ + i * frame_subsampling_factor_;
    // Positions grow with i, so one past the end settles the rest, while one before R may be
    // followed by a row that counts. With L = 2, R = 3, S = 3 and B = 6 the first batch has
    // positions -2 and 1 and emits nothing; the next has 4 and 7 and emits both.
    if (input_finished_ && position > last_frame_) break;
    if (position < right_context_) continue;
    emitted_row_ = scores_.Row(i);
    bool timed_out = false;
    if (!loglike_buffer_.WaitAndPush(emitted_row_, 0, &timed_out)) {
      LOG("ERROR") << "nimra decodable: the row buffer of "
                   << loglike_buffer_.max_size() << " rows is full; frame "
                   << num_frames_ready_
                   << " is dropped and the utterance ends here";
      // Rows already queued stay readable, since num_frames_ready_ counts them and leaves out the
      // dropped one.
      Terminate();
      return;
    }
    ++num_frames_ready_;
  }
}

}  // namespace zelvar
