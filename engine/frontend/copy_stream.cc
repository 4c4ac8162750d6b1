/*
 * Hands feature rows from a writing thread to a reading thread through a bounded queue, in which
 * AcceptWaveform waits for room and Read waits for a row. InputFinished and Terminate set their
 * flag and then tell the queue, which releases waiting calls.
 */
#include "engine/frontend/copy_stream.h"

#include "base/log_lite.h"

namespace zelvar {

CopyStream::CopyStream(int dim) : dim_(dim) { frames_.SetMaxSize(kBufferSize); }

CopyStream::~CopyStream() { Terminate(); }

int CopyStream::Dim() const { return dim_; }

bool CopyStream::Read(kaldi::VectorBase<float>* frame) {
  CHECK(frame != nullptr);
  CHECK(frame->Dim() == dim_) << " output of dimension " << frame->Dim()
                              << " for rows of dimension " << dim_;
  // The wait ends before the caller's buffer is touched, so a failed read leaves it unchanged.
  if (!frames_.WaitAndPop(popped_)) return false;
  frame->CopyFromVec(popped_);
  num_frames_read_.fetch_add(1);
  return true;
}

void CopyStream::AcceptWaveform(const kaldi::Vector<float>& row) {
  CHECK(row.Dim() == dim_) << " row of dimension " << row.Dim()
                           << " pushed into a copy stream of dimension "
                           << dim_;
  const bool stored = frames_.WaitAndPush(row);
  // A push fails only once the queue was finished or aborted, and both
  // flags are set before the queue is told.
  CHECK(stored || terminated_.load() || input_finished_.load());
  // Rows the queue refused are counted as well.
  num_frames_ready_.fetch_add(1);
}

int CopyStream::NumFramesReady() const { return num_frames_ready_.load(); }

bool CopyStream::IsLastFrame(int /*frame*/) {
  if (terminated_.load()) return true;
  // An empty queue alone may just mean that the writer is behind.
  return input_finished_.load() && frames_.Empty();
}

bool CopyStream::GetFrame(int /*frame*/, kaldi::VectorBase<float>* out) {
  return Read(out);
}

float CopyStream::FrameShiftInSeconds() const {
  LOG("ERROR") << "No implementation.";
  return 0.0f;
}

void CopyStream::InputFinished() {
  // Set first: a push refused before the flag was visible would fail the CHECK in AcceptWaveform.
  input_finished_.store(true);
  frames_.SetFinished();
}

void CopyStream::Terminate() {
  terminated_.store(true);
  frames_.Terminate();
}

}  // namespace zelvar
