/*
 * Turns each frame of a source stream into one step of the VAD segmenter and writes 1 or 0 for the
 * state it lands in. Read passes the cursor to the virtual GetFrame, and both stream classes
 * continue in GetFrameWithEnergy, which reads the source, then the energy if there is one, and
 * only then feeds the segmenter. The segmenter carries state from frame to frame, so the order of
 * successful reads shapes the decisions. Termination is a single flag per stream, set once and
 * shared by explicit calls and the destructors.
 */
#include "engine/frontend/segmenter_stream.h"

#include <algorithm>
#include <type_traits>

#include "base/log_lite.h"

namespace zelvar {

namespace {

// The energy given to the segmenter when there is no energy stream: high
// enough for its energy test to pass on every frame.
constexpr float kFixedEnergy = 10000.0f;

// Posterior slots handed to the segmenter: non-speech, speech, end of query
// and one more.
constexpr int kPosteriorSlots = 4;

// A plain feature source without energy reports the first text; a DNN source, or either source
// with energy, reports the second.
constexpr char kNullFeat[] = "'feat' must not be NULL";
constexpr char kNullFeature[] = "'feature' must not be NULL";

template <class Source>
constexpr bool IsDnnSource() {
  return std::is_same<Source, DNNBasedVADStream>::value;
}

bool IsSpeechState(int state) {
  return state == kShortPause || state == kSpeech || state == kSteadySpeech;
}

}  // namespace

SegmenterStreamBase::SegmenterStreamBase(const SegmenterConfig& config)
    : segmenter_(std::make_unique<Segmenter>(config)) {}

SegmenterStreamBase::~SegmenterStreamBase() = default;

Segmenter* SegmenterStreamBase::GetSegmenter() const {
  return segmenter_.get();
}

template <class Source>
SegmenterStream<Source>::SegmenterStream(
    const SegmenterConfig& config, const std::shared_ptr<Source>& source)
    : SegmenterStreamBase(config), source_(source) {
  // Only the buffer that ReadSource uses for this kind of source is sized. A feature source is
  // asked for its dimension here, so it must not be null.
  if (IsDnnSource<Source>()) {
    posteriors_.resize(kPosteriorSlots);
  } else {
    source_row_.Resize(source_->Dim());
  }
}

template <class Source>
SegmenterStream<Source>::~SegmenterStream() {
  // When a SegmenterStreamWithEnergy is destroyed, its own destructor has already set the flag and
  // released source_. This call then stops at MarkTerminated and does not touch the null pointer.
  SegmenterStream<Source>::Terminate();
  source_.reset();
}

template <class Source>
bool SegmenterStream<Source>::Read(kaldi::VectorBase<float>* frame) {
  // A failed GetFrame leaves the cursor alone, so the next Read asks for the same frame again.
  return GetFrame(next_frame_, frame);
}

template <class Source>
void SegmenterStream<Source>::AcceptWaveform(const kaldi::Vector<float>& wave) {
  source_->AcceptWaveform(wave);
}

template <class Source>
int SegmenterStream<Source>::NumFramesReady() const {
  return source_->NumFramesReady();
}

template <class Source>
bool SegmenterStream<Source>::IsLastFrame(int frame) {
  return terminated_.load() || source_->IsLastFrame(frame);
}

template <class Source>
bool SegmenterStream<Source>::GetFrame(int frame,
                                       kaldi::VectorBase<float>* out) {
  return GetFrameWithEnergy(frame, out, nullptr,
                            IsDnnSource<Source>() ? kNullFeature : kNullFeat);
}

template <class Source>
bool SegmenterStream<Source>::ReadSource(int frame) {
  // The branch not chosen is not instantiated, so a Source needs only the call its own branch
  // makes.
  if constexpr (IsDnnSource<Source>()) {
    // Clearing first makes a slot the source does not fill read as 0 instead of keeping the
    // previous frame's value.
    std::fill(posteriors_.begin(), posteriors_.end(), 0.0f);
    return source_->ReadPosteriors(frame, &posteriors_);
  } else {
    source_row_.SetZero();
    return source_->GetFrame(frame, &source_row_);
  }
}

template <class Source>
bool SegmenterStream<Source>::GetFrameWithEnergy(int frame,
                                                 kaldi::VectorBase<float>* out,
                                                 FeatureInterface* energy,
                                                 const char* null_message) {
  // Both checks come before any read, so a wrong output argument ends the process without
  // consuming a frame.
  internal::CheckNotNull(__FILE__, __LINE__, null_message, out);
  CHECK(out->Dim() == 1);
  if (!ReadSource(frame)) return false;
  float frame_energy = kFixedEnergy;
  if (energy != nullptr) {
    if (energy_row_.Dim() != energy->Dim()) energy_row_.Resize(energy->Dim());
    energy_row_.SetZero();
    // Returning here, as after a failed source read, leaves the output, the segmenter and the
    // cursor as they were.
    if (!energy->GetFrame(frame, &energy_row_)) return false;
    frame_energy = energy_row_(0);
  }
  Segmenter* segmenter = GetSegmenter();
  int state;
  if constexpr (IsDnnSource<Source>()) {
    state = segmenter->ProcessDecision(posteriors_, frame_energy);
  } else {
    // The comparison is strict: 0 counts as non-speech, while a value as small as 1e-30 counts as
    // speech.
    state = segmenter->ProcessDecision(source_row_(0) > 0.0f ? 1 : 0,
                                       frame_energy);
  }
  (*out)(0) = IsSpeechState(state) ? 1.0f : 0.0f;
  // The cursor advances by one and does not jump past the frame read: from 0, two calls for frame
  // 5 leave it at 2. Reading a frame behind the cursor feeds the segmenter again but does not move
  // it.
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

template <class Source>
float SegmenterStream<Source>::FrameShiftInSeconds() const {
  return source_->FrameShiftInSeconds();
}

template <class Source>
void SegmenterStream<Source>::InputFinished() {
  source_->InputFinished();
}

template <class Source>
bool SegmenterStream<Source>::MarkTerminated() {
  MutexLock lock(&mutex_);
  // exchange returns the previous value, so exactly one caller sees true, whichever thread comes
  // first.
  return !terminated_.exchange(true);
}

template <class Source>
void SegmenterStream<Source>::Terminate() {
  if (MarkTerminated()) source_->Terminate();
}

template <class Source>
SegmenterStreamWithEnergy<Source>::SegmenterStreamWithEnergy(
    const SegmenterConfig& config, const std::shared_ptr<Source>& source,
    const std::shared_ptr<FeatureInterface>& energy)
    : SegmenterStream<Source>(config, source), energy_(energy) {}

template <class Source>
SegmenterStreamWithEnergy<Source>::~SegmenterStreamWithEnergy() {
  SegmenterStreamWithEnergy<Source>::Terminate();
  this->source_.reset();
  energy_.reset();
}

template <class Source>
void SegmenterStreamWithEnergy<Source>::AcceptWaveform(
    const kaldi::Vector<float>& wave) {
  this->source_->AcceptWaveform(wave);
  energy_->AcceptWaveform(wave);
}

template <class Source>
int SegmenterStreamWithEnergy<Source>::NumFramesReady() const {
  // A frame can be decided only when both streams have it.
  return std::min(energy_->NumFramesReady(), this->source_->NumFramesReady());
}

template <class Source>
bool SegmenterStreamWithEnergy<Source>::IsLastFrame(int frame) {
  if (this->terminated_.load()) return true;
  return this->source_->IsLastFrame(frame) || energy_->IsLastFrame(frame);
}

template <class Source>
bool SegmenterStreamWithEnergy<Source>::GetFrame(
    int frame, kaldi::VectorBase<float>* out) {
  return this->GetFrameWithEnergy(frame, out, energy_.get(), kNullFeature);
}

template <class Source>
void SegmenterStreamWithEnergy<Source>::InputFinished() {
  this->source_->InputFinished();
  energy_->InputFinished();
}

template <class Source>
void SegmenterStreamWithEnergy<Source>::Terminate() {
  // One flag covers both streams, so each is terminated once even if several threads call this.
  if (this->MarkTerminated()) {
    this->source_->Terminate();
    energy_->Terminate();
  }
}

// The member bodies live in this file, so these are the usable combinations; another Source needs
// a line here and its extern declaration in the header.
template class SegmenterStream<FeatureInterface>;
template class SegmenterStream<DNNBasedVADStream>;
template class SegmenterStreamWithEnergy<FeatureInterface>;
template class SegmenterStreamWithEnergy<DNNBasedVADStream>;

}  // namespace zelvar
