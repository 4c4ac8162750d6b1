/*
 * Turns frames of raw samples into one root-mean-square value per frame, and sets up such a stream
 * beside a filterbank over one shared framer. Read goes through GetFrame, which pulls the source
 * frame into samples_, measures it and moves the cursor; audio, end of input and termination pass
 * straight to the source.
 */
#include "engine/frontend/energy_stream.h"

#include <cmath>

#include "base/log_lite.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/tee_stream.h"
#include "matrix/fast_matrix.h"

namespace zelvar {

EnergyStream::EnergyStream(const std::shared_ptr<FeatureInterface>& source)
    : source_(source) {
  CHECK(source_ != nullptr) << " energy stream without a source";
}

EnergyStream::~EnergyStream() = default;

int EnergyStream::Dim() const { return 1; }

bool EnergyStream::Read(kaldi::VectorBase<float>* frame) {
  return GetFrame(next_frame_, frame);
}

void EnergyStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  source_->AcceptWaveform(wave);
}

int EnergyStream::NumFramesReady() const { return source_->NumFramesReady(); }

bool EnergyStream::IsLastFrame(int frame) {
  return source_->IsLastFrame(frame);
}

bool EnergyStream::GetFrame(int frame, kaldi::VectorBase<float>* out) {
  CHECK(out != nullptr && out->Dim() >= 1) << " energy output without room";
  samples_.Resize(source_->Dim());
  // Returning here leaves both *out and the cursor untouched, so a failed frame can be asked for
  // again.
  if (!source_->GetFrame(frame, &samples_)) return false;
  const int n = samples_.Dim();
  const float sum_squares = FastMatrix::DotProduct(
      samples_.Data(), samples_.Data(), static_cast<size_t>(n), true);
  // Mean in single precision, square root in double.
  const float mean_square = sum_squares / static_cast<float>(n);
  (*out)(0) = static_cast<float>(std::sqrt(static_cast<double>(mean_square)));
  // Moves by one, not to frame + 1: GetFrame(5) with the cursor at 0 leaves it at 1. Asking for a
  // frame before the cursor does not move it.
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

float EnergyStream::FrameShiftInSeconds() const {
  return source_->FrameShiftInSeconds();
}

void EnergyStream::InputFinished() { source_->InputFinished(); }

void EnergyStream::Terminate() { source_->Terminate(); }

void GenerateTeeStreamingFbankAndEnergy(
    const kaldi::FbankOptions& opts,
    std::shared_ptr<FeatureInterface>* fbank_stream,
    std::shared_ptr<FeatureInterface>* energy_stream) {
  CHECK_NOTNULL(fbank_stream);
  CHECK_NOTNULL(energy_stream);
  auto framer = std::make_shared<FramerInput>(opts.window_opts.frame_opts);
  // Tees are numbered in the order they are requested, so the filterbank must ask first to become
  // tee 0, the one that passes audio on to the framer.
  auto dispatcher = std::make_shared<TeeStreamDispatcher>(framer);
  *fbank_stream = std::make_shared<kaldi::Fbank>(
      opts, dispatcher->GetNewTeeStream(dispatcher));
  *energy_stream =
      std::make_shared<EnergyStream>(dispatcher->GetNewTeeStream(dispatcher));
}

}  // namespace zelvar
