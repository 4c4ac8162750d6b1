/*
 * Normalises feature frames pulled from another stream by subtracting a fixed mean and, when
 * enabled, multiplying by inverse standard deviations. Both constructors reduce their input to the
 * same pair, mean_ and scale_, which later calls only read. Read asks GetFrame for the frame at
 * the cursor next_frame_; GetFrame lets the source fill the caller's buffer and then has ApplyCmvn
 * normalise that buffer in place. Audio, end of input and frame questions go straight to the
 * source.
 */
#include "engine/frontend/batch_cmvn_stream.h"

#include <cmath>
#include <utility>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-error.h"

namespace zelvar {

BatchCmvnStream::BatchCmvnStream(const kaldi::Matrix<float>& stats,
                                 std::shared_ptr<FeatureInterface> source,
                                 bool norm_vars)
    : norm_vars_(norm_vars), source_(std::move(source)) {
  // The parameter was moved from in the initialiser list, so the test must look at the member.
  CHECK(source_ != nullptr);
  CHECK(stats.NumRows() == 2)
      << " CMVN statistics have " << stats.NumRows() << " rows, expected 2";
  // The last column holds the count: a 2 x 41 matrix describes 40 dimensions.
  const int dim = stats.NumCols() - 1;
  CHECK(dim == source_->Dim())
      << " CMVN statistics of dimension " << dim
      << " for features of dimension " << source_->Dim();
  mean_.Resize(dim);
  scale_.Resize(dim);
  const float count = stats(0, dim);
  // Written so that a NaN count fails as well.
  CHECK(count > 1.0f) << " CMVN statistics count " << count
                      << " is not above 1";
  const float inv_count = 1.0f / count;
  mean_.CopyFromPtr(stats.RowData(0), dim);
  FastMatrix::ApplyRescale(inv_count, dim, mean_.Data());
  if (norm_vars_) {
    scale_.CopyFromPtr(stats.RowData(1), dim);
    // From here to the loop scale_ holds variances, not factors. With sum 10, count 10 and squares
    // 50 it becomes 5, then 5 - 1 = 4, and the loop turns that into 0.5.
    FastMatrix::ApplyRescale(inv_count, dim, scale_.Data());
    // Variance: E[x^2] - mean^2.
    FastMatrix::AddVecVec(-1.0f, mean_, mean_, 1.0f, &scale_);
    // Float rounding can leave a constant dimension with a variance of zero or slightly below, so
    // the floor has to come before the square root and the division.
    for (int i = 0; i < dim; ++i) {
      float variance = scale_(i);
      // A NaN variance is kept (the comparison is false for it).
      if (variance < kVarianceFloor) variance = kVarianceFloor;
      scale_(i) =
          static_cast<float>(1.0 / std::sqrt(static_cast<double>(variance)));
    }
  } else {
    scale_.Set(1.0f);
  }
}

BatchCmvnStream::BatchCmvnStream(const kaldi::VectorBase<float>& mean,
                                 const kaldi::VectorBase<float>& stddev,
                                 std::shared_ptr<FeatureInterface> source)
    : norm_vars_(false), source_(std::move(source)) {
  CHECK(source_ != nullptr);
  // These vectors come from a model file: a wrong one is refused with an
  // error the model loader reports, not by ending the process.
  const int dim = source_->Dim();
  if (mean.Dim() != dim) {
    KALDI_ERR << "CMVN mean of dimension " << mean.Dim()
              << " for features of dimension " << dim;
  }
  if (stddev.Dim() != 0 && stddev.Dim() != dim) {
    KALDI_ERR << "CMVN standard deviation of dimension " << stddev.Dim()
              << " for features of dimension " << dim;
  }
  // An empty vector skips this loop. Negative zero compares equal to 0 and is refused too, which
  // keeps the division below finite in its divisor.
  for (int i = 0; i < stddev.Dim(); ++i) {
    if (stddev(i) == 0.0f || !std::isfinite(stddev(i))) {
      KALDI_ERR << "CMVN standard deviation " << stddev(i) << " in dimension "
                << i << " (it must be finite and non-zero)";
    }
  }
  mean_ = mean;
  // Holds deviations until the loop below inverts them. With an empty stddev it stays empty and
  // norm_vars_ stays false, which keeps ApplyCmvn from using it.
  scale_ = stddev;
  if (stddev.Dim() > 0) {
    norm_vars_ = true;
    for (int i = 0; i < stddev.Dim(); ++i) scale_(i) = 1.0f / stddev(i);
  }
}

BatchCmvnStream::~BatchCmvnStream() = default;

void BatchCmvnStream::ApplyCmvn(kaldi::VectorBase<float>* feat) const {
  CHECK(feat != nullptr);
  CHECK(feat->Dim() == source_->Dim())
      << " frame of dimension " << feat->Dim() << " for features of dimension "
      << source_->Dim();
  // The shift must precede the scaling: 7 with mean 1 and factor 0.5 gives (7 - 1) * 0.5 = 3.
  FastMatrix::ApplyAddShift(-1.0f, mean_, true, feat->Data());
  if (norm_vars_) {
    FastMatrix::ApplyRescale(scale_.Data(), feat->Dim(), feat->Data());
  }
}

int BatchCmvnStream::Dim() const { return source_->Dim(); }

bool BatchCmvnStream::Read(kaldi::VectorBase<float>* frame) {
  // GetFrame moves the cursor itself, so a failed read asks for the same frame next time.
  return GetFrame(next_frame_, frame);
}

void BatchCmvnStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  source_->AcceptWaveform(wave);
}

int BatchCmvnStream::NumFramesReady() const {
  return source_->NumFramesReady();
}

bool BatchCmvnStream::IsLastFrame(int frame) {
  return source_->IsLastFrame(frame);
}

bool BatchCmvnStream::GetFrame(int frame, kaldi::VectorBase<float>* feat) {
  CHECK(feat != nullptr);
  CHECK(feat->Dim() == source_->Dim())
      << " frame of dimension " << feat->Dim() << " for features of dimension "
      << source_->Dim();
  if (!source_->GetFrame(frame, feat)) return false;
  ApplyCmvn(feat);
  // One step, not a jump to frame + 1: on a fresh stream GetFrame(5) moves the cursor from 0 to 1.
  // Rereading a frame behind the cursor leaves it alone.
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

float BatchCmvnStream::FrameShiftInSeconds() const {
  return source_->FrameShiftInSeconds();
}

void BatchCmvnStream::InputFinished() { source_->InputFinished(); }

void BatchCmvnStream::Terminate() { source_->Terminate(); }

}  // namespace zelvar
