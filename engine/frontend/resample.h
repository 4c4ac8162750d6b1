// Band-limited resampling with one windowed-sinc low-pass filter.
//
// LinearResample converts a stream between two integer sample rates, chunk
// by chunk; ArbitraryResample evaluates a fixed-length band-limited signal at
// arbitrary points in time. Both precompute the first input index and the
// weights of every output point, so that an output sample is a dot product.
//
//   kaldi::LinearResample down(16000, 4000, 1000.0f, 1);
//   down.Resample(chunk, /*flush=*/false, &out);   // any number of times
//   down.Resample(last_chunk, /*flush=*/true, &out);
#ifndef ENGINE_FRONTEND_RESAMPLE_H_
#define ENGINE_FRONTEND_RESAMPLE_H_

#include <cstdint>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Streaming resampler between two integer sample rates. The caller keeps
// positive rates, 2 * cutoff not above either rate and num_zeros > 0.
class LinearResample {
 public:
  // num_zeros: zero crossings of the sinc on each side of its centre; the
  // filter reaches num_zeros / (2 * cutoff) seconds each way. Rates whose
  // tick count (below) or a filter whose width in samples (below) does not
  // fit the resampler's 32-bit counts end the process.
  LinearResample(int32_t samp_rate_in_hz, int32_t samp_rate_out_hz,
                 float filter_cutoff_hz, int32_t num_zeros);

  // Ticks per second, the least common multiple of two positive rates: both
  // sample periods are a whole number of ticks. In 64 bits, so that a count
  // the resampler cannot keep is seen instead of wrapping.
  static int64_t TicksPerSecond(int32_t samp_rate_in_hz,
                                int32_t samp_rate_out_hz);
  // True when TicksPerSecond fits an int32.
  static bool TickCountFits(int32_t samp_rate_in_hz, int32_t samp_rate_out_hz);
  // Input samples the filter reaches on each side of an output instant.
  static double FilterWidthInSamples(int32_t samp_rate_in_hz,
                                     float filter_cutoff_hz,
                                     int32_t num_zeros);
  // True when that width is positive and the input indices of a filter
  // (its two sides plus one second of input) fit an int32.
  static bool FilterWidthFits(int32_t samp_rate_in_hz, float filter_cutoff_hz,
                              int32_t num_zeros);

  // Consumes one chunk and writes every output sample that the stream so far
  // determines. With flush the stream ends here (the tail is produced as if
  // the signal were zero afterwards) and the object is ready for a new one.
  // Equal rates copy the chunk and leave the stream state alone.
  void Resample(const VectorBase<float>& input, bool flush,
                Vector<float>* output);

  // Output samples of a stream of input_num_samp input samples.
  int64_t GetNumOutputSamples(int64_t input_num_samp, bool flush) const;

  // Forgets the stream.
  void Reset();

  // The windowed-sinc filter at time offset t seconds.
  float FilterFunc(float t) const;

 private:
  void SetIndexesAndWeights();
  // Keeps the last samples of the stream for filters that reach back into
  // earlier chunks.
  void SetRemainder(const VectorBase<float>& input);

  int32_t samp_rate_in_;
  int32_t samp_rate_out_;
  float filter_cutoff_;
  int32_t num_zeros_;

  // The rates divided by their gcd: a unit of time holds this many input
  // and output samples, and the filter geometry repeats from unit to unit.
  int32_t input_samples_in_unit_;
  int32_t output_samples_in_unit_;

  // Per output sample of a unit: its first input index, counted from the
  // start of the unit (negative for the first outputs), and its weights.
  std::vector<int32_t> first_index_;
  std::vector<Vector<float>> weights_;

  int64_t input_sample_offset_;   // input samples consumed so far
  int64_t output_sample_offset_;  // output samples produced so far
  Vector<float> input_remainder_;  // the last input samples of the stream
};

// Evaluates signals of a fixed length, sampled at samp_rate_in, at arbitrary
// points (in seconds from the first sample). Points whose filter reaches past
// either end of the signal use the part of the filter inside it.
class ArbitraryResample {
 public:
  ArbitraryResample(int32_t num_samples_in, float samp_rate_in,
                    float filter_cutoff, const Vector<float>& sample_points,
                    int32_t num_zeros);

  // Every row of input is one signal of the constructed length; the same row
  // of output receives its values at the sample points, one column each.
  void Resample(const MatrixBase<float>& input,
                MatrixBase<float>* output) const;
  // The same for one signal.
  void Resample(const VectorBase<float>& input,
                VectorBase<float>* output) const;

  // The windowed-sinc filter at time offset t seconds.
  float FilterFunc(float t) const;

 private:
  void SetIndexes(const Vector<float>& sample_points);
  void SetWeights(const Vector<float>& sample_points);

  int32_t num_samples_in_;
  float samp_rate_in_;
  float filter_cutoff_;
  int32_t num_zeros_;
  std::vector<int32_t> first_index_;
  std::vector<Vector<float>> weights_;
};

}  // namespace kaldi

#endif  // ENGINE_FRONTEND_RESAMPLE_H_
