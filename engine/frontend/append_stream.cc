/*
 * Joins two feature streams by frame index and passes host calls on to both. Audio goes to the
 * first stream and then the second, with the drop counters polled after each; a drop raises a
 * one-way flag, terminates both and shuts out later audio. Read and GetFrame share one cursor, a
 * plain int, so frames should be fetched from a single thread. The flag is atomic.
 */
#include "engine/frontend/append_stream.h"

#include <algorithm>
#include <utility>

#include "base/log_lite.h"

namespace zelvar {

AppendStream::AppendStream(const std::shared_ptr<FeatureInterface>& first,
                           const std::shared_ptr<FeatureInterface>& second)
    : first_(first), second_(second) {
  CHECK(first_ != nullptr && second_ != nullptr)
      << " append stream: both streams must be given";
}

AppendStream::~AppendStream() = default;

int AppendStream::Dim() const { return first_->Dim() + second_->Dim(); }

// The cursor moves inside GetFrame and only on success, so a failed Read asks for the same frame
// next time.
bool AppendStream::Read(kaldi::VectorBase<float>* feat) {
  return GetFrame(next_frame_, feat);
}

void AppendStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  if (terminated_after_drop_) return;
  first_->AcceptWaveform(wave);
  // Checked between the branches too: after a drop in the first, the second
  // need not wait for room for audio that will never be joined.
  if (BranchDropped()) {
    TerminateAfterDrop();
    return;
  }
  second_->AcceptWaveform(wave);
  if (BranchDropped()) TerminateAfterDrop();
}

int AppendStream::NumFramesReady() const {
  return std::min(first_->NumFramesReady(), second_->NumFramesReady());
}

bool AppendStream::IsLastFrame(int frame) {
  return first_->IsLastFrame(frame) || second_->IsLastFrame(frame);
}

bool AppendStream::GetFrame(int frame, kaldi::VectorBase<float>* feat) {
  CHECK(feat != nullptr) << " append stream: no output vector";
  const int first_dim = first_->Dim();
  const int second_dim = second_->Dim();
  CHECK(feat->Dim() == first_dim + second_dim)
      << " append stream: output of dimension " << feat->Dim()
      << ", frames have " << first_dim << " + " << second_dim;
  // Head and tail are views into feat, so the branches write straight into the caller's row. For
  // dimensions 40 and 3 they cover elements 0 to 39 and 40 to 42.
  kaldi::SubVector<float> head = feat->Range(0, first_dim);
  if (!first_->GetFrame(frame, &head)) return false;
  kaldi::SubVector<float> tail = feat->Range(first_dim, second_dim);
  if (!second_->GetFrame(frame, &tail)) return false;
  // One step, not to frame + 1: reading in order advances Read, re-reading
  // an earlier frame does not.
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

float AppendStream::FrameShiftInSeconds() const {
  return first_->FrameShiftInSeconds();
}

float AppendStream::GetLatency(long frame) const {
  const float second = second_->GetLatency(frame);
  const float first = first_->GetLatency(frame);
  return std::max(first, second);
}

void AppendStream::InputFinished() {
  first_->InputFinished();
  second_->InputFinished();
}

void AppendStream::Terminate() {
  first_->Terminate();
  second_->Terminate();
}

void AppendStream::TerminateOnDrop(DropCounter first_drops,
                                   DropCounter second_drops) {
  // Stored without a lock, which is why they must be in place before another thread passes audio
  // or asks for the count.
  first_drops_ = std::move(first_drops);
  second_drops_ = std::move(second_drops);
}

int64_t AppendStream::NumDroppedChunks() const {
  int64_t drops = 0;
  if (first_drops_) drops += first_drops_();
  if (second_drops_) drops += second_drops_();
  return drops;
}

bool AppendStream::BranchDropped() const {
  // An empty counter is tested before it is called, since calling an empty std::function throws.
  return (first_drops_ && first_drops_() > 0) ||
         (second_drops_ && second_drops_() > 0);
}

void AppendStream::TerminateAfterDrop() {
  // The exchange lets one caller through, so the message and the termination happen once even if
  // two threads arrive together.
  if (terminated_after_drop_.exchange(true)) return;
  LOG("ERROR") << "Append stream: audio was dropped in the "
               << (first_drops_ && first_drops_() > 0 ? "first" : "second")
               << " branch; both branches are terminated for the rest of the "
               << "utterance";
  Terminate();
}

}  // namespace zelvar
