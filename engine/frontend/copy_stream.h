// The feature stream of precomputed features: the host pushes feature rows,
// one row per AcceptWaveform call, and the reader takes them in arrival
// order. It does no signal processing.
//
//   auto rows = std::make_shared<zelvar::CopyStream>(40);
//   rows->AcceptWaveform(row);           // host's thread; waits when full
//   rows->InputFinished();
//   kaldi::Vector<float> out(40);
//   while (rows->Read(&out)) Use(out);   // decoding thread
//
// Frame indices are ignored: every read takes the oldest queued row. A read
// blocks until a row arrives, the input is finished (then false once the
// queue is drained) or the stream is terminated (then false at once).
#ifndef ENGINE_FRONTEND_COPY_STREAM_H_
#define ENGINE_FRONTEND_COPY_STREAM_H_

#include <atomic>
#include <cstdint>

#include "base/thread_safe_container.h"
#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

class CopyStream : public FeatureInterface {
 public:
  // Rows the queue holds at most; a push into a full queue waits for room.
  static constexpr int kBufferSize = 81920;

  // Rows of `dim` values.
  explicit CopyStream(int dim);
  // Terminates first, so that a blocked reader or writer is released.
  ~CopyStream() override;

  int Dim() const override;
  // Takes the oldest row, waiting for one; false after Terminate, or after
  // InputFinished once the queue is empty.
  bool Read(kaldi::VectorBase<float>* frame) override;
  // Queues a copy of one row of Dim() values (any other size ends the
  // process), waiting while the queue is full. Rows pushed after
  // InputFinished or Terminate are dropped.
  void AcceptWaveform(const kaldi::Vector<float>& row) override;
  // Number of AcceptWaveform calls that have returned.
  int NumFramesReady() const override;
  // Ignores the index: true once terminated, or once the input is finished
  // and every row was read.
  bool IsLastFrame(int frame) override;
  // Ignores the index and does what Read does.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  // Not known for precomputed rows: logs an ERROR and answers 0.
  float FrameShiftInSeconds() const override;
  void InputFinished() override;
  // Either thread: abandons the queued rows and wakes both sides.
  void Terminate() override;

 private:
  ThreadSafeContainer<kaldi::Vector<float>> frames_;
  const int32_t dim_;
  // Written by the host's thread, read by the decoding thread.
  std::atomic<int32_t> num_frames_ready_{0};
  std::atomic<int32_t> num_frames_read_{0};
  std::atomic<bool> input_finished_{false};
  std::atomic<bool> terminated_{false};
  kaldi::Vector<float> popped_;  // reader's side: the row being handed out
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_COPY_STREAM_H_
