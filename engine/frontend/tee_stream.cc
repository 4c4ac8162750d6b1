/*
 * Lets several readers consume one feature source, each at its own pace. The dispatcher pulls
 * source frames in order into a shared cache, and every tee asks it for frames by number while
 * keeping its own read cursor. A reader that falls behind the oldest cached frame gets false.
 * Queries pass through to the source from any tee, but audio, end of input and termination pass
 * only through the tee with id 0.
 */
#include "engine/frontend/tee_stream.h"

#include "base/flags_lite.h"
#include "base/log_lite.h"

DECLARE_int32(tee_stream_cache_size);

namespace zelvar {

// The cache size flag is read once, here. A negative value becomes 0 first, because a cast to
// size_t would turn it into a huge size.
TeeStreamDispatcher::TeeStreamDispatcher(
    const std::shared_ptr<FeatureInterface>& source)
    : source_(source) {
  CHECK(source_ != nullptr) << " tee dispatcher without a source";
  // A size of 0 (or below) fails the ring's own capacity check.
  cache_.set_max_size(FLAGS_tee_stream_cache_size > 0
                          ? static_cast<size_t>(FLAGS_tee_stream_cache_size)
                          : 0);
}

TeeStreamDispatcher::~TeeStreamDispatcher() = default;

std::shared_ptr<FeatureInterface> TeeStreamDispatcher::GetNewTeeStream(
    const std::shared_ptr<TeeStreamDispatcher>& self) {
  // The tee is built from `self`, so a pointer to another dispatcher would attach it to the wrong
  // source under an id counted here.
  CHECK(self.get() == this) << " GetNewTeeStream needs the dispatcher's own "
                               "shared pointer";
  const int id = num_tees_++;
  return std::make_shared<TeeStream>(id, self);
}

int TeeStreamDispatcher::Dim() const { return source_->Dim(); }

bool TeeStreamDispatcher::Read(kaldi::VectorBase<float>* /*frame*/) {
  // Read cursors belong to the tees; the dispatcher has none to advance.
  LOG("FATAL") << "Not supported in TeeStreamDispatcher";
  return false;
}

void TeeStreamDispatcher::AcceptWaveform(const kaldi::Vector<float>& wave) {
  source_->AcceptWaveform(wave);
}

int TeeStreamDispatcher::NumFramesReady() const {
  // This is the source's count, not the number of frames in the cache.
  return source_->NumFramesReady();
}

bool TeeStreamDispatcher::IsLastFrame(int frame) {
  return source_->IsLastFrame(frame);
}

bool TeeStreamDispatcher::GetFrame(int frame, kaldi::VectorBase<float>* out) {
  // If the cache holds frames 50 to 149, frame 49 is refused, 100 is copied straight out, and 152
  // first pulls 150, 151 and 152.
  if (frame < 0 || frame < cache_.first()) {
    LOG("ERROR") << "this frame has been deleted ,get frame: " << frame
                 << ", current frames in cache is from " << cache_.first()
                 << " to " << cache_.last();
    return false;
  }
  // The source is read strictly in order, each frame once.
  while (cache_.last() < frame) {
    pulled_.Resize(source_->Dim());
    // Frames pulled before a failure stay cached, so a later call resumes at the first one still
    // missing.
    if (!source_->GetFrame(cache_.last() + 1, &pulled_)) {
      // The end of the stream, which every utterance reaches (once per tee
      // of a chain); a source that fails for another reason says so itself.
      VLOG(2) << "no feature left.";
      return false;
    }
    cache_.Push(pulled_);
  }
  const kaldi::Vector<float>& cached = cache_.Get(frame);
  CHECK(out != nullptr && out->Dim() == cached.Dim())
      << " tee output of dimension " << (out != nullptr ? out->Dim() : -1)
      << " for frames of dimension " << cached.Dim();
  out->CopyFromVec(cached);
  return true;
}

float TeeStreamDispatcher::FrameShiftInSeconds() const {
  return source_->FrameShiftInSeconds();
}

float TeeStreamDispatcher::GetLatency(long frame) const {
  return source_->GetLatency(frame);
}

void TeeStreamDispatcher::InputFinished() { source_->InputFinished(); }

void TeeStreamDispatcher::Terminate() { source_->Terminate(); }

TeeStream::TeeStream(int id,
                     const std::shared_ptr<TeeStreamDispatcher>& dispatcher)
    : dispatcher_(dispatcher), id_(id) {
  CHECK(dispatcher_ != nullptr) << " tee without a dispatcher";
}

TeeStream::~TeeStream() = default;

int TeeStream::Dim() const { return dispatcher_->Dim(); }

bool TeeStream::Read(kaldi::VectorBase<float>* frame) {
  // The cursor moves before the result is known, so a Read that returns false has also used up its
  // frame number.
  const int t = next_frame_++;
  return dispatcher_->GetFrame(t, frame);
}

void TeeStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  // Tees of one source may all be handed the same audio; forwarding it from a single tee keeps the
  // source from receiving it repeatedly.
  if (id_ == 0) dispatcher_->AcceptWaveform(wave);
}

int TeeStream::NumFramesReady() const { return dispatcher_->NumFramesReady(); }

bool TeeStream::IsLastFrame(int frame) {
  return dispatcher_->IsLastFrame(frame);
}

bool TeeStream::GetFrame(int frame, kaldi::VectorBase<float>* out) {
  // Moves by one however far ahead the frame is: with the cursor at 0, GetFrame(5) leaves it at 1.
  if (frame >= next_frame_) ++next_frame_;
  return dispatcher_->GetFrame(frame, out);
}

float TeeStream::FrameShiftInSeconds() const {
  return dispatcher_->FrameShiftInSeconds();
}

float TeeStream::GetLatency(long frame) const {
  return dispatcher_->GetLatency(frame);
}

void TeeStream::InputFinished() {
  if (id_ == 0) dispatcher_->InputFinished();
}

void TeeStream::Terminate() {
  // Stopping any other tee leaves the shared source running for the rest.
  if (id_ == 0) dispatcher_->Terminate();
}

}  // namespace zelvar
