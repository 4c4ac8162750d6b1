// Speed of one real FFT of a frame, the transform the filterbank runs on
// every 10 ms of audio: the split-radix transform beside FFTW's real-input
// transform (FFTW is linked here only, as the yardstick) and the library's
// general mixed-radix RealFft. Times are microseconds per transform.
#include <fftw3.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "fft/srfft.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-functions.h"

namespace {

std::vector<float> RandomFrame(int n) {
  std::mt19937 gen(n);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& e : v) e = dist(gen);
  return v;
}

// In place, as the filterbank calls it; the input is restored from a copy
// each iteration so every transform sees the same data.
void BM_SplitRadixRealFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> input = RandomFrame(n);
  std::vector<float> data(n);
  kaldi::SplitRadixRealFft<float> fft(n);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), data.begin());
    fft.Compute(data.data(), true);
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_SplitRadixRealFft)->Arg(256)->Arg(512)->Arg(1024)
    ->Unit(benchmark::kMicrosecond);

// The mixed-radix RealFft on a library vector (any even length; it
// allocates its temporaries per call).
void BM_MixedRadixRealFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> input = RandomFrame(n);
  kaldi::Vector<float> data(n);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), data.Data());
    kaldi::RealFft(&data, true);
    benchmark::DoNotOptimize(data.Data());
  }
}
BENCHMARK(BM_MixedRadixRealFft)->Arg(256)->Arg(512)->Arg(1024)
    ->Unit(benchmark::kMicrosecond);

// FFTW's planned real-to-complex transform (FFTW_MEASURE), with the same
// copy of the input per iteration.
void BM_FftwRealFft(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<float> input = RandomFrame(n);
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), in);
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_FftwRealFft)->Arg(256)->Arg(512)->Arg(1024)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
