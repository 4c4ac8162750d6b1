// Frames per second of the DNN decodable (batch 41, frame step 1, rows
// computed on the reader's thread) over two feed-forward networks, with
// float and with int8 fixed-point weights:
//  - voice-activity sized: splice +-5 over 40 values, two affine layers of
//    256 with sigmoid, and 2 softmax outputs;
//  - acoustic sized: 440 inputs (splice +-5 over 40), four affine layers of
//    1024 with sigmoid, and 3000 softmax outputs.
// Every frame is read as a decoder reads it (IsLastFrame, then its row).
// "rtf" is CPU seconds per second of audio (100 frames) on the one thread
// that runs the decodable; "x_realtime" is its inverse.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/dnn/am-nnet.h"
#include "engine/dnn/dnn_decodable.h"
#include "engine/dnn/nnet-component.h"
#include "engine/dnn/nnet-nnet.h"
#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace {

constexpr int kFeatureDim = 40;
constexpr int kContext = 5;
constexpr int kNumFrames = 500;  // 5 s of audio
constexpr double kAudioSeconds = kNumFrames / 100.0;

// A finished feature stream over fixed rows.
class MatrixSource : public zelvar::FeatureInterface {
 public:
  explicit MatrixSource(const kaldi::Matrix<float>& rows) : rows_(rows) {}
  int Dim() const override { return rows_.NumCols(); }
  bool Read(kaldi::VectorBase<float>* frame) override {
    if (!GetFrame(next_, frame)) return false;
    ++next_;
    return true;
  }
  void AcceptWaveform(const kaldi::Vector<float>&) override {}
  int NumFramesReady() const override { return rows_.NumRows(); }
  bool IsLastFrame(int frame) override { return frame == rows_.NumRows() - 1; }
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override {
    if (frame < 0 || frame >= rows_.NumRows()) return false;
    out->CopyFromVec(rows_.Row(frame));
    return true;
  }
  float FrameShiftInSeconds() const override { return 0.01f; }
  void InputFinished() override {}
  void Terminate() override {}

 private:
  const kaldi::Matrix<float>& rows_;
  int next_ = 0;
};

kaldi::Matrix<float> Uniform(int rows, int cols, float range, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  kaldi::Matrix<float> m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m(r, c) = dist(gen);
  return m;
}

// An affine layer of random float weights, or the same weights in int8
// with int8 inputs at `input_scale` (inputs in [-1, 1] or sigmoid outputs).
kaldi::Component* Affine(int in_dim, int out_dim, bool fixed_point,
                         unsigned seed) {
  const kaldi::Matrix<float> w =
      Uniform(out_dim, in_dim, 1.0f / std::sqrt(in_dim), seed);
  const kaldi::Matrix<float> b = Uniform(1, out_dim, 0.1f, seed + 1);
  auto* a = new kaldi::AffineComponent;
  if (!fixed_point) {
    a->SetParams(b.Row(0), w);
    return a;
  }
  const float weights_scale = 127.0f / w.LargestAbsElem();
  const float input_scale = 127.0f;
  kaldi::Matrix<int8_t> wq(out_dim, in_dim);
  for (int r = 0; r < out_dim; ++r)
    for (int c = 0; c < in_dim; ++c)
      wq(r, c) = static_cast<int8_t>(std::lround(w(r, c) * weights_scale));
  kaldi::Vector<int32_t> bq(out_dim);
  for (int r = 0; r < out_dim; ++r) {
    bq(r) = static_cast<int32_t>(
        std::lround(double(b(0, r)) * weights_scale * input_scale));
  }
  a->SetParams(bq, wq, weights_scale, kaldi::AffineComponent::kInt8,
               input_scale, kaldi::AffineComponent::kInt8);
  return a;
}

// splice +-5 over 40, then `hidden` affine layers with sigmoid, then an
// affine layer to `outputs` with softmax; uniform priors.
std::unique_ptr<kaldi::AmNnet> Model(const std::vector<int>& hidden,
                                     int outputs, bool fixed_point) {
  std::vector<kaldi::Component*> components;
  auto* splice = new kaldi::SpliceComponent;
  splice->Init(kFeatureDim, kContext, kContext, 0);
  components.push_back(splice);
  int dim = splice->OutputDim();
  unsigned seed = 1;
  for (int h : hidden) {
    components.push_back(Affine(dim, h, fixed_point, seed += 2));
    auto* sigmoid = new kaldi::SigmoidComponent;
    sigmoid->dim_ = h;
    components.push_back(sigmoid);
    dim = h;
  }
  components.push_back(Affine(dim, outputs, fixed_point, seed += 2));
  auto* softmax = new kaldi::SoftmaxComponent;
  softmax->dim_ = outputs;
  components.push_back(softmax);
  kaldi::Nnet nnet;
  nnet.Init(&components);
  kaldi::Vector<float> priors(outputs);
  priors.Set(1.0f / outputs);
  auto am = std::make_unique<kaldi::AmNnet>();
  am->Init(nnet);
  am->set_priors(priors);
  am->SetFeatureType(zelvar::kBatchCMNFbank);
  return am;
}

void RunDecodable(benchmark::State& state, const kaldi::AmNnet& am) {
  const kaldi::Matrix<float> feats =
      Uniform(kNumFrames, kFeatureDim, 1.0f, 99);
  zelvar::DNNDecodableConfig config;  // batch 40 (41 in effect), step 1
  int frames = 0;
  for (auto _ : state) {
    zelvar::DNNDecodable decodable(am, config,
                                   std::make_shared<MatrixSource>(feats));
    frames = 0;
    for (int t = 0; !decodable.IsLastFrame(t - 1); ++t) {
      benchmark::DoNotOptimize(decodable.Posteriors(t).Data());
      ++frames;
    }
  }
  state.counters["frames"] = frames;
  state.counters["frames_per_s"] = benchmark::Counter(
      frames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rtf"] = benchmark::Counter(
      kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate |
                         benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(
      kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VadNetworkFloat(benchmark::State& state) {
  const auto am = Model({256, 256}, 2, false);
  RunDecodable(state, *am);
}
BENCHMARK(BM_VadNetworkFloat)->Unit(benchmark::kMillisecond);

void BM_VadNetworkInt8(benchmark::State& state) {
  const auto am = Model({256, 256}, 2, true);
  RunDecodable(state, *am);
}
BENCHMARK(BM_VadNetworkInt8)->Unit(benchmark::kMillisecond);

void BM_AcousticNetworkFloat(benchmark::State& state) {
  const auto am = Model({1024, 1024, 1024, 1024}, 3000, false);
  RunDecodable(state, *am);
}
BENCHMARK(BM_AcousticNetworkFloat)->Unit(benchmark::kMillisecond);

void BM_AcousticNetworkInt8(benchmark::State& state) {
  const auto am = Model({1024, 1024, 1024, 1024}, 3000, true);
  RunDecodable(state, *am);
}
BENCHMARK(BM_AcousticNetworkInt8)->Unit(benchmark::kMillisecond);

}  // namespace
