#include "engine/dnn/dnn_decodable.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "base/cpu_util.h"
#include "base/log_lite.h"
#include "base/thread.h"
#include "engine/dnn/nnet-compute.h"
#include "engine/frontend/feature_functions.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace zelvar {

int32_t DNNDecodableConfig::LargestBatchSize() const {
  // Rounded up past a multiple of the step, the batch must fit 32 bits.
  return std::min<int32_t>(kMaxBatchSize,
                           std::numeric_limits<int32_t>::max() - frame_step);
}

// The conditions are written so that NaN fails them.
void DNNDecodableConfig::Check() const {
  if (!std::isfinite(acoustic_scale)) {
    KALDI_ERR << "\"acoustic-scale\" " << acoustic_scale << " is not finite";
  }
  if (frame_step < 1) {
    KALDI_ERR << "\"frame-step\" " << frame_step << " is below 1";
  }
  const int32_t largest = LargestBatchSize();
  if (batch_size < 1 || batch_size > largest) {
    KALDI_ERR << "\"batch-size\" " << batch_size << " is outside 1 to "
              << largest << " frames (a batch's feature rows are allocated at "
                 "once)";
  }
}

void DNNDecodableConfig::Register(kaldi::OptionsItf* opts) {
  opts->Register("acoustic-scale", &acoustic_scale,
                 "Scaling factor for acoustic likelihoods");
  opts->Register("frame-step", &frame_step,
                 "Steps to skip the frame computation");
  opts->Register("batch-size", &batch_size,
                 "size of batch to process during one posterior computation");
  opts->Register("use-separate-dnn-thread", &use_separate_dnn_thread,
                 "start a separate thread to compute dnn posteriors");
}

// Runs the decodable's batches until the input is finished or the
// decodable terminated.
class DNNDecodable::ComputeThread : public Thread {
 public:
  explicit ComputeThread(DNNDecodable* owner) : owner_(owner) {}
  void Run() override { owner_->ComputeThreadInternalFunc(); }

 private:
  DNNDecodable* const owner_;
};

namespace {

// The row count of ceil(rows / step), taken in single precision as the
// splice component takes it, so that the sizes agree.
int32_t SubsampledRows(int32_t rows, int32_t step) {
  return static_cast<int32_t>(
      std::ceil(static_cast<float>(rows) / static_cast<float>(step)));
}

}  // namespace

DNNDecodable::DNNDecodable(const kaldi::AmNnet& model,
                           const DNNDecodableConfig& config,
                           const std::shared_ptr<FeatureInterface>& feature)
    : config_(config),
      model_(model),
      nnet_(model.GetNnet()),
      feature_(feature),
      frame_step_(config.frame_step),
      right_context_(model.GetNnet().RightContext()),
      left_context_(model.GetNnet().LeftContext()),
      feature_dim_(feature->Dim()),
      acoustic_scale_(config.acoustic_scale),
      batch_size_(0),
      posterior_output_(config.posterior_output),
      loglikelihood_output_(config.loglikelihood_output),
      log_priors_(model.LogPriors()) {
  // A step of 0 would divide by zero; a batch below 1 could round to no
  // rows per batch, and IsLastFrame would then spin.
  CHECK(frame_step_ >= 1) << ": frame step " << frame_step_;
  CHECK(config.batch_size >= 1) << ": batch size " << config.batch_size;
  CHECK(nnet_.NumComponents() > 0) << ": the model's network is empty";
  CHECK(log_priors_.Dim() == nnet_.OutputDim())
      << ": " << log_priors_.Dim() << " log-priors for "
      << nnet_.OutputDim() << " network outputs";
  // The first layer reads rows of its input dimension.
  if (feature_dim_ != nnet_.InputDim()) {
    KALDI_ERR << "DNNDecodable: the features have " << feature_dim_
              << " values per frame but the network's input dimension is "
              << nnet_.InputDim();
  }
  // The smallest multiple of the step above the configured size.
  batch_size_ =
      config.batch_size + frame_step_ - (config.batch_size % frame_step_);
  current_row_.Resize(nnet_.OutputDim());
  rows_.SetMaxSize(3 * static_cast<uint64_t>(batch_size_));
  if (config.use_separate_dnn_thread) {
    compute_thread_ = std::make_unique<ComputeThread>(this);
    compute_thread_->Start();
    compute_thread_->SetName("Asr.DnnCompute");
  }
}

DNNDecodable::~DNNDecodable() { CleanUp(); }

void DNNDecodable::BindCpuToComputeThread(const std::vector<int>& cpu_ids) {
  if (compute_thread_ != nullptr) BindCpuId(cpu_ids, compute_thread_->tid());
}

void DNNDecodable::ComputeThreadInternalFunc() {
  // Nothing may leave the thread: an error ends the input instead.
  try {
    while (!finished_ && !terminated_) Compute();
  } catch (const std::exception& e) {
    LOG("ERROR") << "DNN compute thread stopped: " << e.what();
    finished_ = true;
  }
}

bool DNNDecodable::IsLastFrame(int frame) {
  if (frame < frames_covered_ - 1) return false;
  while (true) {
    // The end flags are read before the covered count. The compute thread
    // counts its last rows before it sets finished_, so a count read after
    // finished_ was seen holds them all; read the other way round, the
    // thread could finish in between and the frames of its last batch
    // would be taken for beyond the end.
    const bool finished = finished_;
    const bool terminated = terminated_;
    if (frame < frames_covered_ - 1) return terminated;
    if (finished || terminated) return true;
    if (compute_thread_ == nullptr) Compute();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void DNNDecodable::Compute() {
  if (finished_) return;
  const int32_t to_read =
      first_batch_ ? right_context_ + batch_size_ : batch_size_;
  kaldi::Matrix<float> feats;
  const bool input_ended = GetUnderlyingBatchOfFeatures(
      to_read, &frames_read_, feature_.get(), &feats);
  kaldi::Matrix<float> padded, out;
  if (feats.NumRows() == 0) {
    // The input ended right after a full batch: the frames that were read
    // only as that batch's right context are still in the history, and are
    // scored with the end padding like the last frames of any input.
    if (input_ended && !first_batch_ && right_context_ > 0) {
      GetPaddedFeatures(feats, true, &padded);
      ComputeNnetPosterior(padded, &out);
      QueueRows(out);
    }
    if (input_ended) finished_ = true;
    return;
  }
  GetPaddedFeatures(feats, input_ended, &padded);
  ComputeNnetPosterior(padded, &out);
  QueueRows(out);
  if (input_ended) finished_ = true;
}

void DNNDecodable::GetPaddedFeatures(const kaldi::Matrix<float>& feats,
                                     bool input_ended,
                                     kaldi::Matrix<float>* padded) {
  CHECK(padded != nullptr) << ": no matrix for the padded features";
  const int32_t rows = feats.NumRows();
  if (first_batch_) {
    history_.Resize(left_context_, feature_dim_, kaldi::kUndefined);
    for (int32_t r = 0; r < left_context_; ++r) {
      history_.Row(r).CopyFromVec(feats.Row(0));
    }
  }
  const int32_t held = history_.NumRows();
  const int32_t tail = input_ended ? right_context_ : 0;
  padded->Resize(held + rows + tail, feature_dim_);
  for (int32_t r = 0; r < held; ++r) {
    padded->Row(r).CopyFromVec(history_.Row(r));
  }
  for (int32_t r = 0; r < rows; ++r) {
    padded->Row(held + r).CopyFromVec(feats.Row(r));
  }
  // The end of input repeats the last real row: the last row read, or the
  // history's last row when this call read none.
  const int32_t last_real = held + rows - 1;
  for (int32_t r = padded->NumRows() - 1; r > last_real; --r) {
    padded->Row(r).CopyFromVec(padded->Row(last_real));
  }
  const int32_t keep = left_context_ + right_context_;
  history_.Resize(keep, feature_dim_, kaldi::kUndefined);
  for (int32_t r = 0; r < keep; ++r) {
    history_.Row(r).CopyFromVec(padded->Row(padded->NumRows() - keep + r));
  }
  first_batch_ = false;
}

void DNNDecodable::ComputeNnetPosterior(const kaldi::Matrix<float>& padded,
                                        kaldi::Matrix<float>* out) {
  const int32_t count = SubsampledRows(
      padded.NumRows() - left_context_ - right_context_, frame_step_);
  out->Resize(count, nnet_.OutputDim(), kaldi::kUndefined);
  if (count == 0) return;
  // The rows already carry their context, so the computation pads nothing.
  kaldi::NnetComputation(nnet_, padded, kaldi::Vector<float>(), frame_step_,
                         false, out);
  if (!posterior_output_ && loglikelihood_output_) {
    FastMatrix::ApplyFloor(1.0e-20f, out);
    FastMatrix::ApplyLog(out);
    FastMatrix::ApplyAddShiftToMatrixRows(-1.0f, log_priors_, out);
  }
  if (acoustic_scale_ != 1.0f) FastMatrix::ApplyRescale(acoustic_scale_, out);
}

void DNNDecodable::QueueRows(const kaldi::Matrix<float>& out) {
  kaldi::Vector<float> row(out.NumCols(), kaldi::kUndefined);
  for (int32_t r = 0; r < out.NumRows(); ++r) {
    row.CopyFromVec(out.Row(r));
    // Refused only once the queue was stopped, which is a fault unless the
    // decodable was terminated.
    if (!rows_.WaitAndPush(row)) {
      CHECK(terminated_) << ": a row could not be queued";
    }
    frames_covered_ += frame_step_;
  }
}

kaldi::SubVector<float> DNNDecodable::Posteriors(int frame) {
  return PosteriorsInternal(frame);
}

kaldi::SubVector<float> DNNDecodable::PosteriorsInternal(int frame) {
  const int32_t row = frame / frame_step_;
  if (row != current_row_index_) {
    CHECK(row == current_row_index_ + 1)
        << ": frame " << frame << " asks row " << row << " after row "
        << current_row_index_;
    CHECK(rows_.WaitAndPop(current_row_))
        << ": the row queue was stopped while row " << row << " was needed";
    ++current_row_index_;
  }
  return kaldi::SubVector<float>(current_row_, 0, current_row_.Dim());
}

void DNNDecodable::GetPosterior(int frame, kaldi::VectorBase<float>* out) {
  const kaldi::SubVector<float> row = Posteriors(frame);
  CHECK(out->Dim() <= row.Dim())
      << ": a row of " << row.Dim() << " values copied into " << out->Dim();
  std::memcpy(out->Data(), row.Data(), sizeof(float) * out->Dim());
}

float DNNDecodable::LogLikelihood(int frame, int index) {
  return LogLikelihoodInternal(frame, index);
}

float DNNDecodable::LogLikelihoodInternal(int frame, int index) {
  CHECK(!posterior_output_ && loglikelihood_output_)
      << ": log-likelihoods asked of a decodable that gives posteriors";
  return Posteriors(frame)(index);
}

int DNNDecodable::NumIndices() const { return nnet_.OutputDim(); }

void DNNDecodable::Terminate() {
  MutexLock lock(&mutex_);
  terminated_ = true;
}

void DNNDecodable::CleanUp() {
  {
    MutexLock lock(&mutex_);
    finished_ = true;
    terminated_ = true;
  }
  rows_.Terminate();
  if (compute_thread_ != nullptr) {
    compute_thread_->Join();
    compute_thread_.reset();
  }
}

void DNNDecodable::SplicePaddedFeatures(const kaldi::Matrix<float>& padded,
                                        kaldi::Matrix<float>* out) const {
  const int32_t n = padded.NumRows() - left_context_ - right_context_;
  if (n < 1) {
    KALDI_ERR << "Splicing features: output will have zero dimension. "
              << "Probably a code error.";
  }
  const int32_t width = padded.NumCols();
  const int32_t blocks = left_context_ + right_context_ + 1;
  const int32_t kept = frame_step_ > 1 ? SubsampledRows(n, frame_step_) : n;
  out->Resize(kept, blocks * width);
  // Row o is the full splice's row o * step: blocks of padded rows
  // t ... t + left + right.
  for (int32_t o = 0; o < kept; ++o) {
    const int64_t t = static_cast<int64_t>(o) * frame_step_;
    if (t >= n) break;
    for (int32_t k = 0; k < blocks; ++k) {
      std::memcpy(out->RowData(o) + static_cast<int64_t>(k) * width,
                  padded.RowData(static_cast<int32_t>(t) + k),
                  sizeof(float) * width);
    }
  }
}

namespace {

// Component `index` of `nnet` as a C, or the toolkit error naming what is
// there instead.
template <class C>
const C& FeatureComponent(const kaldi::Nnet& nnet, int32_t index,
                          const char* type, int32_t width) {
  if (nnet.NumComponents() <= index) {
    KALDI_ERR << "DNNDecodable: the network has " << nnet.NumComponents()
              << " components, so it has no " << type << " at " << index;
  }
  const auto* c = dynamic_cast<const C*>(&nnet.GetComponent(index));
  if (c == nullptr) {
    KALDI_ERR << "DNNDecodable: component " << index << " of the network is "
              << nnet.GetComponent(index).Type() << ", not " << type;
  }
  if (c->InputDim() != width) {
    KALDI_ERR << "DNNDecodable: the " << type << " has dimension "
              << c->InputDim() << " but the features have " << width
              << " columns";
  }
  return *c;
}

void CopyFeatures(const kaldi::Matrix<float>& in, kaldi::Matrix<float>* out) {
  if (out->NumRows() != in.NumRows() || out->NumCols() != in.NumCols()) {
    out->Resize(in.NumRows(), in.NumCols(), kaldi::kUndefined);
  }
  out->CopyFromMat(in);
}

}  // namespace

void DNNDecodable::AddShiftToFeatures(const kaldi::Matrix<float>& in,
                                      kaldi::Matrix<float>* out) const {
  const auto& shift = FeatureComponent<kaldi::AddShiftComponent>(
      nnet_, 1, "AddShiftComponent", in.NumCols());
  CopyFeatures(in, out);
  FastMatrix::ApplyAddShift(shift.shift_, out);
}

void DNNDecodable::ApplyRescaleToFeatures(const kaldi::Matrix<float>& in,
                                          kaldi::Matrix<float>* out) const {
  const auto& rescale = FeatureComponent<kaldi::RescaleComponent>(
      nnet_, 2, "RescaleComponent", in.NumCols());
  CopyFeatures(in, out);
  FastMatrix::ApplyRescale(rescale.scale_, out);
}

}  // namespace zelvar
