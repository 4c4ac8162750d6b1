#include "engine/frontend/splice_stream.h"

#include <algorithm>
#include <climits>

#include "base/log_lite.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace zelvar {

void SpliceOptions::Register(kaldi::OptionsItf* opts) {
  opts->Register("left-context", &left_context,
                 "Left-context for frame splicing prior to LDA");
  opts->Register("right-context", &right_context,
                 "Right-context for frame splicing prior to LDA");
}

void SpliceOptions::Check() const {
  for (const int32_t context : {left_context, right_context}) {
    if (context < 0 || context > kMaxContext) {
      KALDI_ERR << "splice context " << context << " (left " << left_context
                << ", right " << right_context << ") is outside 0 to "
                << kMaxContext << " frames";
    }
  }
}

SpliceStream::SpliceStream(const SpliceOptions& opts,
                           const std::shared_ptr<FeatureInterface>& source)
    : opts_(opts), source_(source) {
  CHECK_NOTNULL(source_.get());
  // Checked here as well as in GetFrame so that Dim() is never negative or
  // wrapped: a caller sizes its row by Dim() before the first read.
  CHECK(opts_.left_context >= 0)
      << " negative left context " << opts_.left_context;
  CHECK(opts_.right_context >= 0)
      << " negative right context " << opts_.right_context;
  const int64_t width =
      int64_t{opts_.left_context} + opts_.right_context + 1;
  CHECK(int64_t{source_->Dim()} * width <= INT_MAX)
      << " left context " << opts_.left_context << " and right context "
      << opts_.right_context << " give a spliced row of "
      << int64_t{source_->Dim()} * width
      << " values, more than an int holds";
}

SpliceStream::~SpliceStream() = default;

int SpliceStream::Dim() const {
  return source_->Dim() * (opts_.left_context + opts_.right_context + 1);
}

bool SpliceStream::Read(kaldi::VectorBase<float>* frame) {
  return GetFrame(next_frame_, frame);
}

void SpliceStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  source_->AcceptWaveform(wave);
}

int SpliceStream::NumFramesReady() const {
  const int n = source_->NumFramesReady();
  if (n > 0 && source_->IsLastFrame(n - 1)) return n;
  return std::max(0, n - opts_.right_context);
}

bool SpliceStream::IsLastFrame(int frame) {
  return source_->IsLastFrame(frame);
}

bool SpliceStream::GetFrame(int t, kaldi::VectorBase<float>* out) {
  CHECK(opts_.left_context >= 0)
      << " negative left context " << opts_.left_context;
  CHECK(opts_.right_context >= 0)
      << " negative right context " << opts_.right_context;
  CHECK(t >= 0) << " negative frame index " << t;
  CHECK_NOTNULL(out);
  CHECK(out->Dim() == Dim()) << " output dimension " << out->Dim()
                             << ", the stream's is " << Dim();
  const int d = source_->Dim();
  const int width = opts_.left_context + opts_.right_context + 1;
  // The newest source frame this one needs.
  const int needed = static_cast<int>(
      std::min<int64_t>(int64_t{t} + opts_.right_context, INT_MAX));

  int n = source_->NumFramesReady();
  bool have_context = needed < n;
  if (!have_context && !(n > 0 && source_->IsLastFrame(n - 1))) {
    // Wait in the source for that frame: it answers once the frame exists,
    // or false at once when the input ended before it or the stream was
    // terminated. The last block, where the frame belongs, receives it and
    // is written again below.
    kaldi::SubVector<float> probe(*out, (width - 1) * d, d);
    have_context = source_->GetFrame(needed, &probe);
    n = source_->NumFramesReady();
  }
  // At the end of input the right context is cut at the last frame.
  const int last = have_context ? std::max(needed, n - 1) : n - 1;
  if (t > last) return false;  // beyond the end of input, or terminated

  for (int k = 0; k < width; ++k) {
    const int s = static_cast<int>(std::clamp<int64_t>(
        int64_t{t} - opts_.left_context + k, 0, last));
    kaldi::SubVector<float> block(*out, k * d, d);
    if (!source_->GetFrame(s, &block)) return false;
  }
  if (t >= next_frame_) ++next_frame_;
  return true;
}

float SpliceStream::FrameShiftInSeconds() const {
  return source_->FrameShiftInSeconds();
}

void SpliceStream::InputFinished() { source_->InputFinished(); }

void SpliceStream::Terminate() { source_->Terminate(); }

}  // namespace zelvar
