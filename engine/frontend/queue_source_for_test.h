// Test-only source stream of the frontend stage tests: a FeatureInterface
// over rows that a test (or a producer thread) appends, or over a fixed list
// of rows whose input is already finished. GetFrame blocks until the frame
// is appended, the input is finished or the stream is terminated, as a real
// head stage does. It records which frames were asked for and what its
// producer side received, and can be told to fail one frame.
//
// Also here: the row patterns and the reading loops shared by the tests of
// the stages that compute a frame from several source rows.
#ifndef ENGINE_FRONTEND_QUEUE_SOURCE_FOR_TEST_H_
#define ENGINE_FRONTEND_QUEUE_SOURCE_FOR_TEST_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/frontend/feature_interface.h"
#include "gtest/gtest.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace test_support {

class QueueSource : public FeatureInterface {
 public:
  // An empty source; rows come with Push.
  explicit QueueSource(int dim) : dim_(dim) {}
  // A source that holds `rows` (each of `dim` values) and whose input is
  // finished, so that GetFrame never waits.
  QueueSource(int dim, const std::vector<std::vector<float>>& rows)
      : dim_(dim), rows_(rows), finished_(true) {}

  // `num_frames` rows of `dim` values; row t holds the value t throughout.
  static std::vector<std::vector<float>> Ramp(int num_frames, int dim) {
    std::vector<std::vector<float>> rows;
    for (int t = 0; t < num_frames; ++t) {
      rows.emplace_back(dim, static_cast<float>(t));
    }
    return rows;
  }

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

  // Every GetFrame index, in call order.
  std::vector<int> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // GetFrame calls for `frame`.
  int RequestCount(int frame) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(
        std::count(requests_.begin(), requests_.end(), frame));
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }
  int WaveformCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return waveform_calls_;
  }
  int SamplesAccepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_accepted_;
  }
  int InputFinishedCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return input_finished_calls_;
  }
  int TerminateCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return terminate_calls_;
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
  void AcceptWaveform(const kaldi::Vector<float>& wave) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++waveform_calls_;
    samples_accepted_ += wave.Dim();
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
  // A value per frame, so that forwarding can be seen.
  float GetLatency(long frame) const override {
    return static_cast<float>(frame) + 0.5f;
  }
  void InputFinished() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++input_finished_calls_;
    finished_ = true;
    cv_.notify_all();
  }
  void Terminate() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++terminate_calls_;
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
  int samples_accepted_ = 0;
  int input_finished_calls_ = 0;
  int terminate_calls_ = 0;
  bool finished_ = false;
  bool terminated_ = false;
  int next_frame_ = 0;
};

// rows x cols with element (r, c) = 100 r + c + 1, so every row is distinct.
inline kaldi::Matrix<float> Numbered(int rows, int cols) {
  kaldi::Matrix<float> m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m(r, c) = 100.0f * r + c + 1;
  return m;
}

inline void ExpectRowEq(const kaldi::VectorBase<float>& row,
                        const kaldi::MatrixBase<float>& m, int r) {
  ASSERT_EQ(row.Dim(), m.NumCols());
  for (int k = 0; k < row.Dim(); ++k) {
    ASSERT_EQ(row(k), m(r, k)) << "row " << r << " element " << k;
  }
}

// Pushes `input` into `source` in chunks of the sizes in `chunking` (taken
// in turn) and reads each row of `stream` as soon as its NumFramesReady
// names it; then finishes the input and reads the rest. Every row read must
// equal the row of `expected`, and there must be one per input row.
inline void ExpectChunkedReadsEqual(QueueSource* source,
                                    FeatureInterface* stream,
                                    const kaldi::MatrixBase<float>& input,
                                    const std::vector<int>& chunking,
                                    const kaldi::MatrixBase<float>& expected) {
  kaldi::Vector<float> row(stream->Dim());
  int pushed = 0, read = 0, c = 0;
  while (pushed < input.NumRows()) {
    const int n = std::min(chunking[c++ % chunking.size()],
                           input.NumRows() - pushed);
    source->Push(input, pushed, pushed + n);
    pushed += n;
    while (read < stream->NumFramesReady()) {
      ASSERT_TRUE(stream->Read(&row));
      ExpectRowEq(row, expected, read++);
    }
  }
  stream->InputFinished();
  while (stream->Read(&row)) ExpectRowEq(row, expected, read++);
  EXPECT_EQ(read, input.NumRows());
}

// The decoding thread reads ahead of the audio: this thread reads `stream`
// to its end while another pushes `input` into `source`, `step` rows at a
// time with short pauses, and then finishes the input through the stream.
// Every Read waits for its row; each must equal the row of `expected`, and
// there must be one per input row.
inline void ExpectReaderAheadOfSlowProducerGetsEveryRow(
    QueueSource* source, FeatureInterface* stream,
    const kaldi::MatrixBase<float>& input, int step,
    const kaldi::MatrixBase<float>& expected) {
  std::thread producer([&] {
    for (int r = 0; r < input.NumRows(); r += step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      source->Push(input, r, std::min(r + step, input.NumRows()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stream->InputFinished();
  });
  kaldi::Vector<float> row(stream->Dim());
  int read = 0;
  while (stream->Read(&row)) {
    ExpectRowEq(row, expected, read);
    ++read;
  }
  producer.join();
  EXPECT_EQ(read, input.NumRows());
}

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_FRONTEND_QUEUE_SOURCE_FOR_TEST_H_
