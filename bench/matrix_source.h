// For the decodable benchmarks: a feature stream over the rows of a fixed
// matrix whose input has ended (Read hands out the rows in order and then
// answers false, as a finished frontend does), and the timing loop that
// decodes it once per iteration and reports the real-time factor.
#ifndef BENCH_MATRIX_SOURCE_H_
#define BENCH_MATRIX_SOURCE_H_

#include <memory>

#include <benchmark/benchmark.h>

#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace bench {

class MatrixSource : public zelvar::FeatureInterface {
 public:
  // The matrix is borrowed and must outlive the source.
  explicit MatrixSource(const kaldi::Matrix<float>* rows) : rows_(rows) {}
  int Dim() const override { return rows_->NumCols(); }
  bool Read(kaldi::VectorBase<float>* frame) override {
    if (next_ >= rows_->NumRows()) return false;
    frame->CopyFromVec(rows_->Row(next_++));
    return true;
  }
  void AcceptWaveform(const kaldi::Vector<float>& wave) override {}
  int NumFramesReady() const override { return rows_->NumRows(); }
  bool IsLastFrame(int frame) override {
    return frame == rows_->NumRows() - 1;
  }
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override {
    if (frame < 0 || frame >= rows_->NumRows()) return false;
    out->CopyFromVec(rows_->Row(frame));
    return true;
  }
  float FrameShiftInSeconds() const override { return 0.01f; }
  float GetLatency(long frame) const override { return 0.0f; }
  void InputFinished() override {}
  void Terminate() override {}

 private:
  const kaldi::Matrix<float>* rows_;
  int next_ = 0;
};

// Decodes `features` (100 frames a second) once untimed, then once per
// iteration on a fresh source after an untimed Reset; `decode` asks every
// frame as a decoder does. "RTF" is the time per iteration over the
// features' duration.
template <typename Decodable, typename Decode>
void TimeUtterances(benchmark::State& state, Decodable* decodable,
                    const kaldi::Matrix<float>& features, Decode decode) {
  decode();
  for (auto _ : state) {
    state.PauseTiming();
    decodable->Reset(std::make_shared<MatrixSource>(&features));
    state.ResumeTiming();
    decode();
  }
  state.counters["RTF"] = benchmark::Counter(
      features.NumRows() / 100.0,
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}

}  // namespace bench

#endif  // BENCH_MATRIX_SOURCE_H_
