#include "engine/frontend/input_stream.h"

#include <algorithm>
#include <chrono>

#include "base/cpu_util.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"

DECLARE_int32(framer_stream_cache_size);

namespace zelvar {

namespace {

// Time stamps of chunks and frames. Only differences are used (latency), so
// the monotonic clock: a step of the wall clock must not fake a latency.
long NowMs() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

FramerInput::FramerInput(const FrameOptions& opts, int push_wait_ms)
    : frame_opts_(opts),
      push_wait_ms_(push_wait_ms),
      frame_shift_(opts.WindowShift()),
      frame_length_(opts.WindowSize()) {
  CHECK(frame_length_ > 0 && frame_shift_ > 0 &&
        frame_shift_ <= frame_length_)
      << " framer input: frame of " << frame_length_ << " samples with a shift of "
      << frame_shift_ << " (sample frequency " << opts.samp_freq
      << ", frame length " << opts.frame_length_ms << " ms, frame shift "
      << opts.frame_shift_ms << " ms); the shift must be positive and not "
      << "exceed the frame";
  CHECK(FLAGS_framer_stream_cache_size > 0)
      << " --framer_stream_cache_size=" << FLAGS_framer_stream_cache_size
      << " must be positive";
  chunk_queue_.SetMaxSize(kChunkQueueSize);
  frame_cache_.set_max_size(static_cast<size_t>(FLAGS_framer_stream_cache_size));
  sample_window_.set_max_size(static_cast<size_t>(frame_length_));
  scratch_frame_.first.Resize(frame_length_, kaldi::kUndefined);
}

FramerInput::~FramerInput() {
  Terminate();
  Chunk chunk(nullptr, 0);
  while (chunk_queue_.TryPop(chunk)) delete chunk.first;
}

int FramerInput::Dim() const { return frame_length_; }

float FramerInput::FrameShiftInSeconds() const {
  return frame_opts_.frame_shift_ms * 0.001f;
}

void FramerInput::AcceptWaveform(const kaldi::Vector<float>& wave) {
  // An empty piece carries no audio; queueing it could only cost a wait (and
  // a drop) on a full queue.
  if (wave.Dim() == 0) return;
  auto chunk = std::make_unique<kaldi::Vector<float>>(wave);
  const long now = NowMs();
  bool timed_out = false;
  if (!chunk_queue_.WaitAndPush(Chunk(chunk.get(), now), push_wait_ms_,
                                &timed_out)) {
    if (timed_out) {
      ++dropped_chunks_;
      LOG("ERROR") << "Framer Input::AcceptWaveform wait timeout with 3s, "
                   << "Buffer size : " << chunk_queue_.Size();
    }
    return;  // the chunk is released here
  }
  // Counted only once queued, so that NumFramesReady never names a frame
  // whose audio was dropped.
  received_samples_ += wave.Dim();
  chunk.release();  // owned by the queue now
  const size_t size = chunk_queue_.Size();
  if (size % 100 == 0 && size > kChunkQueueSize / 2) {
    LOG("INFO") << "FramerInput buffer size exceeds " << size << ", total "
                << kChunkQueueSize;
    PrintCpuLoad();
  }
}

void FramerInput::InputFinished() {
  chunk_queue_.SetFinished();
  LOG("INFO") << "Input finish with remaining framer buffer size : "
              << chunk_queue_.Size();
}

void FramerInput::Terminate() {
  terminated_ = true;
  chunk_queue_.Terminate();
}

int FramerInput::NumFramesReady() const {
  const int64_t samples = received_samples_.load();
  const int from_samples =
      samples < frame_length_
          ? 0
          : static_cast<int>(1 + (samples - frame_length_) / frame_shift_);
  // The producer counts a chunk just after queueing it, so the consumer may
  // already have cut frames from it; never report fewer than those.
  return std::max(from_samples, frame_cache_.last() + 1);
}

bool FramerInput::TakePendingSamples() {
  const size_t room = sample_window_.max_size() - sample_window_.size();
  const int n = static_cast<int>(std::min<size_t>(pending_samples_, room));
  const float* tail =
      pending_chunk_->Data() + (pending_chunk_->Dim() - pending_samples_);
  sample_window_.PushBatch(tail, n);
  pending_samples_ -= n;
  if (pending_samples_ == 0) pending_chunk_.reset();
  return sample_window_.full();
}

bool FramerInput::LoadSamples() {
  if (pending_chunk_ != nullptr && TakePendingSamples()) return true;
  while (!sample_window_.full()) {
    Chunk chunk(nullptr, 0);
    // Waits while the queue is empty and more audio may come; false once
    // terminated, or finished and drained.
    if (!chunk_queue_.WaitAndPop(chunk)) {
      input_exhausted_ = true;
      return false;
    }
    chunk_time_ms_ = chunk.second;
    pending_chunk_.reset(chunk.first);
    pending_samples_ = pending_chunk_->Dim();
    TakePendingSamples();
  }
  return true;
}

bool FramerInput::ExtractFrame() {
  if (!sample_window_.full() && !LoadSamples()) return false;
  sample_window_.FrontBatch(scratch_frame_.first.Data(), frame_length_);
  sample_window_.PopBatch(frame_shift_);
  scratch_frame_.second = chunk_time_ms_;
  frame_cache_.Push(scratch_frame_);
  return true;
}

bool FramerInput::GetFrame(int frame, kaldi::VectorBase<float>* out) {
  CHECK(out != nullptr) << " framer input: no output vector";
  CHECK(out->Dim() == Dim()) << " framer input: output of dimension "
                             << out->Dim() << ", frames have " << Dim();
  if (terminated_) return false;
  if (frame < 0) {
    LOG("ERROR") << "Framer input: invalid frame index " << frame;
    return false;
  }
  while (frame_cache_.last() < frame) {
    if (!ExtractFrame()) return false;
  }
  if (frame < frame_cache_.first()) {
    LOG("ERROR") << "This frame has been deleted ,get frame: " << frame
                 << ", current frames in cache is from " << frame_cache_.first()
                 << " to " << frame_cache_.last();
    return false;
  }
  out->CopyFromVec(frame_cache_.Get(frame).first);
  if (read_cursor_ <= frame) read_cursor_ = frame + 1;
  return true;
}

bool FramerInput::Read(kaldi::VectorBase<float>* out) {
  return GetFrame(read_cursor_, out);
}

bool FramerInput::IsLastFrame(int frame) {
  if (terminated_) return true;
  return input_exhausted_ && frame_cache_.last() >= 0 &&
         frame == frame_cache_.last();
}

float FramerInput::GetLatency(long frame) const {
  if (frame_cache_.last() < 0 || frame > frame_cache_.last()) {
    LOG("ERROR") << "Frame " << frame << " not process yet.";
    return 0.0f;
  }
  long stamp = 0;
  if (frame < frame_cache_.first()) {
    LOG("ERROR") << "this frame has been deleted ,get frame: " << frame
                 << ", current frames in cache is from " << frame_cache_.first()
                 << " to " << frame_cache_.last();
    // The frame's audio arrived no later than that of the oldest frame still
    // held, so that frame's latency is a lower bound of this one.
    stamp = frame_cache_.Get(frame_cache_.first()).second;
  } else {
    stamp = frame_cache_.Get(static_cast<int>(frame)).second;
  }
  return static_cast<float>(NowMs() - stamp);
}

// ---------------------------------------------------------------------------
// PitchInput

PitchInput::PitchInput(const kaldi::PitchExtractionOptions& pitch_opts,
                       const kaldi::ProcessPitchOptions& process_opts,
                       int push_wait_ms)
    : pitch_(std::make_unique<kaldi::OnlinePitchFeature>(pitch_opts)),
      process_pitch_(std::make_unique<kaldi::OnlineProcessPitch>(
          process_opts, pitch_.get())),
      chunk_size_(pitch_opts.pitch_chunk_size),
      push_wait_ms_(push_wait_ms),
      frame_shift_seconds_(pitch_opts.frame_shift_ms * 0.001f) {
  CHECK(chunk_size_ > 0) << " pitch input: \"pitch-chunk-size\" is "
                         << chunk_size_ << ", it must be positive";
  // The frames counted are those the framer input cuts from the same audio
  // (the pitch options carry the frame options' values).
  FrameOptions frame_opts;
  frame_opts.samp_freq = pitch_opts.samp_freq;
  frame_opts.frame_length_ms = pitch_opts.frame_length_ms;
  frame_opts.frame_shift_ms = pitch_opts.frame_shift_ms;
  frame_length_ = frame_opts.WindowSize();
  frame_shift_ = frame_opts.WindowShift();
  CHECK(frame_length_ > 0 && frame_shift_ > 0)
      << " pitch input: frame of " << frame_length_ << " samples with a shift "
      << "of " << frame_shift_ << " (sample frequency " << pitch_opts.samp_freq
      << ", frame length " << pitch_opts.frame_length_ms << " ms, frame shift "
      << pitch_opts.frame_shift_ms << " ms)";
  chunk_queue_.SetMaxSize(kBufferSize);
  sample_ring_.set_max_size(static_cast<size_t>(chunk_size_));
}

PitchInput::~PitchInput() { Terminate(); }

int PitchInput::Dim() const { return process_pitch_->Dim(); }

float PitchInput::FrameShiftInSeconds() const { return frame_shift_seconds_; }

void PitchInput::AcceptWaveform(const kaldi::Vector<float>& wave) {
  if (wave.Dim() == 0 || input_finished_ || terminated_) return;
  received_samples_ += wave.Dim();
  const size_t chunk = static_cast<size_t>(chunk_size_);
  int offset = 0;
  while (offset < wave.Dim()) {
    if (sample_ring_.size() == chunk) MoveChunk();
    const int n = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(wave.Dim() - offset), chunk - sample_ring_.size()));
    sample_ring_.PushBatch(wave.Data() + offset, n);
    offset += n;
  }
  // A chunk that has just filled stays in the ring until the next call or
  // InputFinished.
}

void PitchInput::MoveChunk() {
  out_chunk_.Resize(chunk_size_, kaldi::kUndefined);
  sample_ring_.FrontBatch(out_chunk_.Data(), chunk_size_);
  sample_ring_.PopBatch(chunk_size_);
  bool timed_out = false;
  if (chunk_queue_.WaitAndPush(out_chunk_, push_wait_ms_, &timed_out)) return;
  // Not queued: its samples will never become frames.
  received_samples_ -= chunk_size_;
  if (!timed_out) return;  // refused after InputFinished or Terminate
  ++dropped_chunks_;
  LOG("ERROR") << "Pitch Input::AcceptWaveform wait timeout with 3s, "
               << "Buffer size : " << chunk_queue_.Size();
  // Later chunks would be shifted against the audio: the stream ends here.
  Terminate();
}

void PitchInput::InputFinished() {
  if (!input_finished_ && !terminated_) {
    input_finished_ = true;
    out_chunk_.Resize(static_cast<int>(sample_ring_.size()), kaldi::kUndefined);
    sample_ring_.FrontBatch(out_chunk_.Data(), sample_ring_.size());
    sample_ring_.PopBatch(sample_ring_.size());
    // Waits for room without a deadline; refused only after Terminate. The
    // last chunk is queued even when empty.
    if (!chunk_queue_.WaitAndPush(out_chunk_)) {
      received_samples_ -= out_chunk_.Dim();
    }
  }
  input_finished_ = true;
  chunk_queue_.SetFinished();
  LOG("INFO") << "Input finish with remaining pitch buffer size : "
              << chunk_queue_.Size();
}

void PitchInput::Terminate() {
  terminated_ = true;
  chunk_queue_.Terminate();
  process_pitch_->Terminate();
}

int PitchInput::NumFramesReady() const {
  const int64_t samples = received_samples_.load();
  if (samples < frame_length_) return 0;
  return static_cast<int>((samples - frame_length_) / frame_shift_ + 1);
}

bool PitchInput::IsLastFrame(int frame) {
  if (terminated_) return true;
  return process_pitch_->IsLastFrame(frame);
}

bool PitchInput::GetFrame(int frame, kaldi::VectorBase<float>* feat) {
  CHECK(feat != nullptr) << " pitch input: no output vector";
  CHECK(feat->Dim() == Dim()) << " pitch input: output of dimension "
                              << feat->Dim() << ", frames have " << Dim();
  if (frame < 0) return false;
  while (!terminated_ && process_pitch_->NumFramesReady() <= frame) {
    // The frame lies past the end of a finished pitch stream: no more audio
    // can bring it, so stop here instead of finishing the tracker again.
    if (input_exhausted_ || process_pitch_->IsLastFrame(frame - 1)) {
      return false;
    }
    // Waits while the queue is empty and more audio may come; false once
    // terminated, or finished and drained.
    if (chunk_queue_.WaitAndPop(in_chunk_)) {
      process_pitch_->AcceptWaveform(in_chunk_);
    } else if (!terminated_) {
      process_pitch_->InputFinished();
      input_exhausted_ = true;
    }
  }
  if (terminated_ || frame >= process_pitch_->NumFramesReady()) return false;
  if (!process_pitch_->GetFrame(frame, feat)) return false;
  if (frame >= next_frame_) next_frame_ = frame + 1;
  return true;
}

bool PitchInput::Read(kaldi::VectorBase<float>* feat) {
  return GetFrame(next_frame_, feat);
}

}  // namespace zelvar
