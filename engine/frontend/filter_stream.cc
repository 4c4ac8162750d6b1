/*
 * Pulls audio frames one at a time, first the segmenter's decision and then the features, and
 * caches every row it gets past. GetFrame hands out rows from that cache and calls
 * MoveToNextSpeechFrame only when no pending frame is left. Two numberings run side by side:
 * output frames, as the decoder counts them, and audio frames; segment_starts_ links them with one
 * entry per speech stretch. The reading state is plain data for the decoding thread, while
 * terminated_ is atomic because either thread may set it.
 */
#include "engine/frontend/filter_stream.h"

#include <algorithm>

#include "base/flags_lite.h"
#include "base/log_lite.h"

DECLARE_int32(filter_stream_cache_size);
DECLARE_double(steady_speech_confidence_threshold);

namespace zelvar {

FilterStream::FilterStream(
    const std::shared_ptr<FeatureInterface>& input,
    const std::shared_ptr<SegmenterStreamBase>& segmenter_stream)
    : input_(input), segmenter_stream_(segmenter_stream) {
  // Must precede the cast below, where a negative flag would turn into a huge unsigned size.
  CHECK(FLAGS_filter_stream_cache_size >= 0)
      << ": filter_stream_cache_size " << FLAGS_filter_stream_cache_size;
  cache_.set_max_size(static_cast<size_t>(FLAGS_filter_stream_cache_size) +
                      kLookback);
  decision_.Resize(segmenter_stream_->Dim());
  row_.Resize(input_->Dim());
}

FilterStream::~FilterStream() {
  // Comes first because Terminate still uses both streams, which are released below.
  Terminate();
  segment_starts_.clear();
  short_pauses_.clear();
  input_.reset();
  segmenter_stream_.reset();
}

int FilterStream::Dim() const { return input_->Dim(); }

bool FilterStream::Read(kaldi::VectorBase<float>* frame) {
  return GetFrame(static_cast<int>(frames_ready_), frame);
}

void FilterStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  input_->AcceptWaveform(wave);
  segmenter_stream_->AcceptWaveform(wave);
}

int FilterStream::NumFramesReady() const {
  return static_cast<int>(frames_ready_);
}

bool FilterStream::IsLastFrame(int frame) {
  if (terminated_.load()) return true;
  // If the stream stopped before any output, last_available_ is -1 and every frame counts as the
  // last.
  if (stopped_ && frame >= last_available_) return true;
  return input_->IsLastFrame(frame);
}

void FilterStream::Stop(int last_available) {
  stopped_ = true;
  last_available_ = last_available;
}

// Must see each audio frame once and in order. A stop returns before next_audio_frame_ advances,
// so the next call examines the same frame again and can go on if silence detection has been
// disabled meanwhile.
bool FilterStream::MoveToNextSpeechFrame() {
  while (true) {
    decision_.SetZero();
    if (terminated_.load()) return false;
    const int audio_frame = static_cast<int>(next_audio_frame_);
    if (!segmenter_stream_->GetFrame(audio_frame, &decision_)) return false;
    const int state = segmenter()->state_;
    const bool speech = decision_(0) > 0.0f;
    if (speech) {
      if (num_output_frames_ >= kMaxOutputFrames) {
        Stop(static_cast<int>(num_output_frames_) - 1);
        LOG("WARNING") << "break loop for large frames : "
                       << num_output_frames_++;
        return false;
      }
      if (state == kShortPause) {
        // Audio frames only grow, so the newest pause is the last map entry. A pause over frames
        // 50 to 52 ends up as the single entry 50 -> 52.
        if (last_state_ == kShortPause && !short_pauses_.empty()) {
          short_pauses_.rbegin()->second = audio_frame;
        } else {
          short_pauses_.emplace(audio_frame, audio_frame);
        }
      }
      // The cached frames not yet handed out become the lead-in. For speech at frame 100 after
      // long silence, back is 30 and start is 70, which makes 31 output frames available. Inside
      // running speech back is 0.
      const int back = std::min(pending_frames_, static_cast<int>(lookback_));
      const int start = audio_frame - back;
      if (segment_starts_.empty()) {
        LOG("INFO") << "Speech is first detected at frame " << audio_frame
                    << "; decoding starts from frame " << start << ".";
      }
      if (last_state_ == kSilence || last_state_ == kIdle) {
        const int output_frame = static_cast<int>(num_output_frames_);
        const int mapped = GetFrameIndex(output_frame);
        // The mapped value is where the previous stretch would continue, or -1 before the first
        // one. Taking the larger keeps a lead-in from reaching back into audio already handed out.
        segment_starts_[output_frame] = std::max(start, mapped);
      }
      num_output_frames_ += back + 1;
    } else if (state == kSilence) {
      // Only the first silent frame is kept, until ResetEndpointStatus clears it.
      if (end_of_speech_frame_ == -1) end_of_speech_frame_ = audio_frame;
      if (silence_detection_) {
        Stop(static_cast<int>(num_output_frames_) - 1);
        LOG("INFO") << "Stops at frame " << audio_frame << ".";
        return false;
      }
    }
    row_.SetZero();
    if (!input_->GetFrame(audio_frame, &row_)) return false;
    // Every audio frame is pushed, silent ones too, so that a cache index equals an audio frame
    // number; GetFrame relies on this.
    cache_.Push(row_);
    // Capped at 31: the full lead-in plus the current frame.
    if (pending_frames_ != static_cast<int>(lookback_) + 1) ++pending_frames_;
    last_state_ = segmenter()->state_;
    ++next_audio_frame_;
    if (speech) {
      // Speech after an earlier stop reopens the stream, so IsLastFrame asks the features again.
      stopped_ = false;
      return true;
    }
  }
}

bool FilterStream::GetFrame(int frame, kaldi::VectorBase<float>* out) {
  // Reading ahead: the frames before `frame` are handed out first, in order.
  while (frame > static_cast<int>(frames_ready_)) {
    if (pending_frames_ == 0 && !MoveToNextSpeechFrame()) return false;
    --pending_frames_;
    ++frames_ready_;
  }
  if (pending_frames_ == 0 && frame >= static_cast<int>(frames_ready_)) {
    if (!MoveToNextSpeechFrame()) return false;
  }
  const int e = GetFrameIndex(frame);
  // Frames before the oldest cached row are refused below, but one beyond the newest would mean
  // that the mapping and the cache disagree, which is fatal.
  CHECK(e <= cache_.last());
  if (e < cache_.first()) {
    LOG("ERROR") << "This frame has been deleted ,get frame: " << e
                 << ", current frames in cache is from " << cache_.first()
                 << " to " << cache_.last();
    return false;
  }
  const kaldi::Vector<float>& cached = cache_.Get(e);
  for (int k = 0; k < out->Dim(); ++k) (*out)(k) = cached(k);
  // Only the next frame in order uses up a pending one; reading an earlier frame again leaves the
  // counters alone.
  if (frame == static_cast<int>(frames_ready_)) {
    --pending_frames_;
    ++frames_ready_;
  }
  return true;
}

float FilterStream::FrameShiftInSeconds() const {
  return input_->FrameShiftInSeconds();
}

float FilterStream::GetLatency(long frame) const {
  return input_->GetLatency(frame);
}

void FilterStream::InputFinished() {
  input_->InputFinished();
  segmenter_stream_->InputFinished();
}

void FilterStream::Terminate() {
  // The exchange lets exactly one caller through, whichever thread comes first.
  if (terminated_.exchange(true)) return;
  input_->Terminate();
  segmenter_stream_->Terminate();
}

bool FilterStream::EndpointDetected(int frame) {
  bool reached = false;
  // With silence first seen at frame 200 and a threshold of 50, the endpoint is reached from frame
  // 176 on (200 - 25 < frame).
  if (end_of_speech_frame_ >= 1) {
    const int half =
        static_cast<int>(segmenter()->silence_window_->CountThresh()) / 2;
    reached = end_of_speech_frame_ - half < frame;
  }
  // Continuous decoding has silence detection off, so it must bypass the check below.
  if (continuous_) return reached;
  return reached && silence_detection_;
}

float FilterStream::EndpointProbability(int /*frame*/) const {
  return segmenter()->EndSilenceProbability();
}

bool FilterStream::ShortPauseDetected(int /*frame*/) const { return false; }

void FilterStream::DisableSilenceDetection() { silence_detection_ = false; }

void FilterStream::SetSegmenterConfig(const SegmenterConfig& config) {
  segmenter()->SetSegmenterConfig(config);
}

void FilterStream::SetDynamicSilenceThreshold(int frames) {
  segmenter()->SetDynamicSilenceThreshold(frames);
}

int FilterStream::GetFrameIndex(int frame) const {
  // Finds the last stretch starting at or before the frame. With entries 0 -> 70 and 40 -> 150,
  // output frame 39 maps to 109 and 45 to 155.
  auto it = segment_starts_.upper_bound(frame);
  if (it == segment_starts_.begin()) return -1;
  --it;
  return frame - it->first + it->second;
}

int FilterStream::GetEndOfSpeechFrame() const {
  return static_cast<int>(num_output_frames_) - 1;
}

std::string FilterStream::GetClassName() const { return "VadEndpointer"; }

void FilterStream::SetContinuousDecoding() {
  silence_detection_ = false;
  continuous_ = true;
}

void FilterStream::ResetEndpointStatus() { end_of_speech_frame_ = -1; }

bool FilterStream::SpeechDetected() const {
  return segmenter()->max_speech_confidence_.load(std::memory_order_relaxed) >
         0.0f;
}

bool FilterStream::SteadySpeechDetected() const {
  const Segmenter* s = segmenter();
  return s->state_ == kSteadySpeech &&
         static_cast<double>(s->steady_speech_window_->Confidence()) >=
             FLAGS_steady_speech_confidence_threshold;
}

void FilterStream::SetEnergyThreshold(int threshold) {
  segmenter()->SetEnergyThreshold(threshold);
}

bool FilterStream::ShortPauseDetectedForTest(int frame) const {
  auto it = short_pauses_.upper_bound(frame);
  if (it == short_pauses_.begin()) return false;
  --it;
  return it->second >= frame;
}

}  // namespace zelvar
