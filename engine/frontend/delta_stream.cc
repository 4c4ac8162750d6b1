#include "engine/frontend/delta_stream.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "base/log_lite.h"

namespace zelvar {

DeltaStream::DeltaStream(const DeltaOptions& opts,
                         std::shared_ptr<FeatureInterface> source)
    : source_(std::move(source)), delta_(opts) {
  CHECK_NOTNULL(source_.get());
}

DeltaStream::~DeltaStream() = default;

int DeltaStream::Dim() const {
  return source_->Dim() * (delta_.Options().order + 1);
}

bool DeltaStream::Read(kaldi::VectorBase<float>* frame) {
  return GetFrame(next_frame_, frame);
}

void DeltaStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  source_->AcceptWaveform(wave);
}

int DeltaStream::NumFramesReady() const {
  const int n = source_->NumFramesReady();
  if (n > 0 && source_->IsLastFrame(n - 1)) return n;
  const int context = delta_.Options().order * delta_.Options().window;
  return std::max(0, n - context);
}

bool DeltaStream::IsLastFrame(int frame) {
  return source_->IsLastFrame(frame);
}

bool DeltaStream::GetFrame(int t, kaldi::VectorBase<float>* out) {
  CHECK(t >= 0) << " negative frame index " << t;
  CHECK_NOTNULL(out);
  CHECK(out->Dim() == Dim()) << " output dimension " << out->Dim()
                             << ", the stream's is " << Dim();
  const int context = delta_.Options().order * delta_.Options().window;
  const int src_dim = source_->Dim();
  const int left = std::max(0, t - context);
  // The newest source frame this one needs.
  const int needed =
      static_cast<int>(std::min<int64_t>(int64_t{t} + context, INT_MAX));
  // The source rows of the window, in scratch storage kept across calls
  // (it grows to the widest window once, so frames allocate nothing).
  const int num_rows = needed - left + 1;
  if (rows_.NumRows() < num_rows || rows_.NumCols() != src_dim) {
    rows_.Resize(num_rows, src_dim, kaldi::kUndefined);
  }
  kaldi::SubMatrix<float> rows = rows_.RowRange(0, num_rows);

  int n = source_->NumFramesReady();
  bool have_context = needed < n;
  if (!have_context && !(n > 0 && source_->IsLastFrame(n - 1))) {
    // Wait in the source for that frame: it answers once the frame exists,
    // or false at once when the input ended before it or the stream was
    // terminated. At the end of input the context is cut at the last frame.
    kaldi::SubVector<float> probe = rows.Row(needed - left);
    have_context = source_->GetFrame(needed, &probe);
    n = source_->NumFramesReady();
  }
  const int right = have_context ? needed : n - 1;
  if (t > right) return false;  // beyond the end of input, or terminated

  for (int i = left; i <= right; ++i) {
    kaldi::SubVector<float> row = rows.Row(i - left);
    if (!source_->GetFrame(i, &row)) return false;
  }
  delta_.Compute(rows.RowRange(0, right - left + 1), t - left, out);
  if (t >= next_frame_) ++next_frame_;
  return true;
}

float DeltaStream::FrameShiftInSeconds() const {
  return source_->FrameShiftInSeconds();
}

void DeltaStream::InputFinished() { source_->InputFinished(); }

void DeltaStream::Terminate() { source_->Terminate(); }

}  // namespace zelvar
