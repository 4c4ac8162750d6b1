// Test-only source stream: a FeatureInterface over rows that a test (or a
// producer thread) appends. GetFrame blocks until the frame is appended, the
// input is finished or the stream is terminated, as a real head stage does.
// It records which frames were asked for and can be told to fail one.
#ifndef ENGINE_FRONTEND_QUEUE_SOURCE_FOR_TEST_H_
#define ENGINE_FRONTEND_QUEUE_SOURCE_FOR_TEST_H_

#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace test_support {

class QueueSource : public FeatureInterface {
 public:
  explicit QueueSource(int dim) : dim_(dim) {}

  // Appends rows [begin, end) of `m`.
  void Push(const kaldi::MatrixBase<float>& m, int begin, int end) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int r = begin; r < end; ++r) {
      rows_.emplace_back(m.RowData(r), m.RowData(r) + dim_);
    }
    cv_.notify_all();
  }
  void Push(const kaldi::MatrixBase<float>& m) { Push(m, 0, m.NumRows()); }

  // GetFrame of this index answers false (a source that lost the frame).
  void FailFrame(int frame) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_frame_ = frame;
  }

  std::vector<int> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }
  int WaveformCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return waveform_calls_;
  }
  bool Finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }
  bool Terminated() {
    std::lock_guard<std::mutex> lock(mu_);
    return terminated_;
  }

  int Dim() const override { return dim_; }
  bool Read(kaldi::VectorBase<float>* frame) override {
    if (!GetFrame(next_frame_, frame)) return false;
    ++next_frame_;
    return true;
  }
  void AcceptWaveform(const kaldi::Vector<float>&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++waveform_calls_;
  }
  int NumFramesReady() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(rows_.size());
  }
  bool IsLastFrame(int frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    return terminated_ ||
           (finished_ && frame == static_cast<int>(rows_.size()) - 1);
  }
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(frame);
    cv_.wait(lock, [&] {
      return terminated_ || finished_ ||
             frame < static_cast<int>(rows_.size());
    });
    if (terminated_ || frame < 0 || frame == failing_frame_ ||
        frame >= static_cast<int>(rows_.size())) {
      return false;
    }
    for (int k = 0; k < dim_; ++k) (*out)(k) = rows_[frame][k];
    return true;
  }
  float FrameShiftInSeconds() const override { return 0.01f; }
  void InputFinished() override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void Terminate() override {
    std::lock_guard<std::mutex> lock(mu_);
    terminated_ = true;
    cv_.notify_all();
  }

 private:
  const int dim_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<float>> rows_;
  std::vector<int> requests_;
  int failing_frame_ = -1;
  int waveform_calls_ = 0;
  bool finished_ = false;
  bool terminated_ = false;
  int next_frame_ = 0;
};

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_FRONTEND_QUEUE_SOURCE_FOR_TEST_H_
