/*
 * Changes the sampling rate of signals by summing input samples weighted with a windowed-sinc
 * low-pass filter. Both classes compute their filter weights once, in the constructor, so
 * resampling itself is only index arithmetic and dot products. LinearResample converts between two
 * fixed integer rates and works on a stream cut into chunks: it carries sample offsets and a tail
 * of old input from one Resample call to the next until a flush resets them. ArbitraryResample
 * evaluates a signal of known length at a given list of instants and keeps no state between calls.
 */
#include "engine/frontend/resample.h"

#include <cmath>
#include <cstdint>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/kaldi-math.h"

namespace kaldi {

namespace {

// Hann-windowed sinc low-pass filter with the given cut-off (Hz), spanning
// num_zeros zero crossings on each side. Evaluated in double; the window is
// exactly 0 at and beyond the edge of the support.
float WindowedSinc(float t, float cutoff, int32_t num_zeros) {
  // The cosine reaches -1 at the edge of the support, so the window falls smoothly from 1 at t = 0
  // to 0 there. The result is even in t, so callers may pass the time difference with either sign.
  const double kTwoPi = 6.283185307179586;
  const double kPi = 3.141592653589793;
  const double td = t;
  const double c = cutoff;
  double window = 0.0;
  if (std::fabs(td) < num_zeros / (2.0 * c)) {
    window = 0.5 * (1.0 + std::cos(kTwoPi * c / num_zeros * td));
  }
  // At t = 0 the quotient would be 0/0; 2c is its limit.
  const double filter =
      td != 0.0 ? std::sin(kTwoPi * c * td) / (kPi * td) : 2.0 * c;
  return static_cast<float>(filter * window);
}

// Input samples kept from earlier chunks: twice the filter's reach, as a
// float before the conversion to a count.
float RemainderSize(int32_t samp_rate_in_hz, float filter_cutoff_hz,
                    int32_t num_zeros) {
  // The product is exact in double (it may not fit an int32).
  return std::ceil(
      static_cast<float>(static_cast<double>(samp_rate_in_hz) * num_zeros) /
      filter_cutoff_hz);
}

}  // namespace

// ---- LinearResample ----

LinearResample::LinearResample(int32_t samp_rate_in_hz,
                               int32_t samp_rate_out_hz,
                               float filter_cutoff_hz, int32_t num_zeros)
    : samp_rate_in_(samp_rate_in_hz),
      samp_rate_out_(samp_rate_out_hz),
      filter_cutoff_(filter_cutoff_hz),
      num_zeros_(num_zeros),
      input_samples_in_unit_(0),
      output_samples_in_unit_(0),
      input_sample_offset_(0),
      output_sample_offset_(0) {
  // The sign tests come first because && stops there, so the division by the gcd runs only with
  // positive rates.
  CHECK(samp_rate_in_ > 0 && samp_rate_out_ > 0 &&
        TickCountFits(samp_rate_in_, samp_rate_out_))
      << " resampling from " << samp_rate_in_ << " Hz to " << samp_rate_out_
      << " Hz: the rates must be positive and their least common multiple, "
      << "the ticks per second, must fit a 32-bit count";
  // Must pass before SetIndexesAndWeights, which converts the filter's edges to int32 without
  // further tests.
  CHECK(FilterWidthFits(samp_rate_in_, filter_cutoff_, num_zeros_))
      << " resampling from " << samp_rate_in_ << " Hz with cut-off "
      << filter_cutoff_ << " Hz and " << num_zeros_
      << " zero crossings: the filter width of "
      << FilterWidthInSamples(samp_rate_in_, filter_cutoff_, num_zeros_)
      << " samples must be positive and fit a 32-bit count";
  // The positions of outputs relative to inputs repeat after one unit, the shortest time that
  // holds a whole number of both. For 44100 Hz to 16000 Hz the gcd is 100, so 441 inputs span the
  // same time as 160 outputs and 160 filters are enough.
  const int32_t gcd = Gcd(samp_rate_in_, samp_rate_out_);
  input_samples_in_unit_ = samp_rate_in_ / gcd;
  output_samples_in_unit_ = samp_rate_out_ / gcd;
  SetIndexesAndWeights();
  Reset();
}

// Gives the least common multiple of the rates, widened to 64 bits before the product so that an
// oversized result can still be compared. For 44100 and 16000 it is 16000 * 441 = 7056000. Both
// rates must be positive.
int64_t LinearResample::TicksPerSecond(int32_t samp_rate_in_hz,
                                       int32_t samp_rate_out_hz) {
  return int64_t{samp_rate_out_hz} *
         (samp_rate_in_hz / Gcd(samp_rate_in_hz, samp_rate_out_hz));
}

// Keeping this bound lets GetNumOutputSamples hold the tick rate in an int32.
bool LinearResample::TickCountFits(int32_t samp_rate_in_hz,
                                   int32_t samp_rate_out_hz) {
  return TicksPerSecond(samp_rate_in_hz, samp_rate_out_hz) <= INT32_MAX;
}

// The reach on one side only, in input samples and not rounded: 8000 Hz, cut-off 3000 Hz and 5
// zero crossings give 5 / 6000 * 8000, about 6.67. A zero cut-off gives infinity or NaN, both of
// which FilterWidthFits rejects.
double LinearResample::FilterWidthInSamples(int32_t samp_rate_in_hz,
                                            float filter_cutoff_hz,
                                            int32_t num_zeros) {
  // The same window width, in seconds, as the filter setup uses.
  return num_zeros / (2.0 * filter_cutoff_hz) * samp_rate_in_hz;
}

// The remainder is compared with 2147483648.0f using a strict < because INT32_MAX itself has no
// exact float value.
bool LinearResample::FilterWidthFits(int32_t samp_rate_in_hz,
                                     float filter_cutoff_hz,
                                     int32_t num_zeros) {
  const double width =
      FilterWidthInSamples(samp_rate_in_hz, filter_cutoff_hz, num_zeros);
  // Written so that NaN fails too. The first and last input index of an
  // output (up to one second into a unit, plus the width either side), the
  // weight count (both sides) and the kept remainder (twice the width) are
  // all 32-bit.
  return width > 0.0 &&
         2.0 * width + 2.0 * samp_rate_in_hz + 2.0 <= double{INT32_MAX} &&
         RemainderSize(samp_rate_in_hz, filter_cutoff_hz, num_zeros) <
             2147483648.0f;
}

float LinearResample::FilterFunc(float t) const {
  return WindowedSinc(t, filter_cutoff_, num_zeros_);
}

// Builds one filter per output position in a unit; needs the unit sizes to be set. With 8000 Hz to
// 16000 Hz, cut-off 3000 Hz and 5 zero crossings, output 0 uses inputs -6 to 6 (13 weights), while
// output 1, half an input sample later, uses -6 to 7 (14 weights).
void LinearResample::SetIndexesAndWeights() {
  first_index_.resize(output_samples_in_unit_);
  weights_.resize(output_samples_in_unit_);
  const double window_width = num_zeros_ / (2.0 * filter_cutoff_);
  for (int32_t i = 0; i < output_samples_in_unit_; ++i) {
    const double output_t = i / static_cast<double>(samp_rate_out_);
    const double min_t = output_t - window_width;
    const double max_t = output_t + window_width;
    // Negative for outputs near the start of a unit: those inputs belong to the previous unit, or
    // lie before the start of the stream. Rounding up here and down for the last index keeps only
    // inputs inside the window.
    const int32_t min_index =
        static_cast<int32_t>(std::ceil(min_t * samp_rate_in_));
    const int32_t max_index =
        static_cast<int32_t>(std::floor(max_t * samp_rate_in_));
    const int32_t num_indices = max_index - min_index + 1;
    first_index_[i] = min_index;
    weights_[i].Resize(num_indices);
    for (int32_t j = 0; j < num_indices; ++j) {
      const double input_t = (min_index + j) / static_cast<double>(samp_rate_in_);
      const float delta_t = static_cast<float>(input_t - output_t);
      // Dividing by the input rate turns the sum over samples into an approximation of the
      // convolution integral, so the signal's level does not depend on the rate.
      weights_[i](j) = FilterFunc(delta_t) / samp_rate_in_;
    }
  }
}

// Counts outputs from the start of the stream, not for one chunk; Resample subtracts what it has
// already produced. With 8000 Hz to 16000 Hz, cut-off 3000 Hz and 5 zero crossings, 100 inputs are
// 200 ticks. Without flush 13 ticks are held back, leaving 187 outputs: the last, number 186, sits
// at input 93 and reads up to input 99.
int64_t LinearResample::GetNumOutputSamples(int64_t input_num_samp,
                                            bool flush) const {
  // Time is counted in ticks of 1 / lcm(rates): both sample periods are a
  // whole number of ticks.
  const int32_t tick_freq =
      samp_rate_out_ * (samp_rate_in_ / Gcd(samp_rate_in_, samp_rate_out_));
  const int32_t ticks_per_input_period = tick_freq / samp_rate_in_;
  int64_t interval_length_in_ticks = input_num_samp * ticks_per_input_period;
  if (!flush) {
    // The last outputs wait until the input covers their whole filter.
    const float window_width =
        static_cast<float>(num_zeros_ / (2.0 * filter_cutoff_));
    const int64_t window_width_ticks =
        static_cast<int64_t>(std::floor(window_width * tick_freq));
    interval_length_in_ticks -= window_width_ticks;
  }
  // The division below rounds up because an output at tick 0 counts too. From 16000 Hz to 8000 Hz,
  // 5 flushed inputs are 5 ticks and an output takes 2, giving (5 + 1) / 2 = 3 outputs, at ticks
  // 0, 2 and 4.
  if (interval_length_in_ticks <= 0) return 0;
  const int32_t ticks_per_output_period = tick_freq / samp_rate_out_;
  // Output instants in [0, interval_length_in_ticks).
  return (interval_length_in_ticks + ticks_per_output_period - 1) /
         ticks_per_output_period;
}

// Chunks of one stream must be passed in order, the last with flush set. A chunk may yield no
// output at all while the filter still waits for later input.
void LinearResample::Resample(const VectorBase<float>& input, bool flush,
                              Vector<float>* output) {
  const int32_t input_dim = input.Dim();
  // With equal rates the filter is bypassed, so nothing is delayed and neither offsets nor
  // remainder are touched.
  if (samp_rate_in_ == samp_rate_out_) {
    if (output->Dim() != input_dim) output->Resize(input_dim, kUndefined);
    output->CopyFromVec(input);
    return;
  }
  const int64_t tot_input_samp = input_sample_offset_ + input_dim;
  const int64_t tot_output_samp = GetNumOutputSamples(tot_input_samp, flush);
  output->Resize(static_cast<int32_t>(tot_output_samp - output_sample_offset_));

  const float* in = input.Data();
  const float* rem = input_remainder_.Data();
  const int32_t rem_dim = input_remainder_.Dim();
  for (int64_t samp_out = output_sample_offset_; samp_out < tot_output_samp;
       ++samp_out) {
    // Splits the stream-wide output number into a unit and a position in it, which selects the
    // filter. With 160 outputs and 441 inputs per unit, output 165 is position 5 of unit 1, and
    // its first input is first_index_[5] + 441.
    const int64_t unit_index = samp_out / output_samples_in_unit_;
    const int32_t samp_out_wrapped =
        static_cast<int32_t>(samp_out - unit_index * output_samples_in_unit_);
    // Relative to the current chunk, so a negative value points into samples that came before it.
    const int64_t first_input_index = first_index_[samp_out_wrapped] +
                                      unit_index * input_samples_in_unit_ -
                                      input_sample_offset_;
    const Vector<float>& weights = weights_[samp_out_wrapped];
    const int32_t num_weights = weights.Dim();
    float value;
    // The usual case: the whole filter lies inside this chunk and needs no test per sample.
    if (first_input_index >= 0 &&
        first_input_index + num_weights <= input_dim) {
      value = zelvar::FastMatrix::DotProduct(in + first_input_index,
                                             weights.Data(), num_weights,
                                             false);
    } else {
      // The filter reaches into earlier chunks (kept in the remainder) or,
      // when flushing, past the end of the stream (treated as zeros).
      value = 0.0f;
      for (int32_t j = 0; j < num_weights; ++j) {
        // k = -1 is the sample just before this chunk, stored last in the remainder at rem_dim -
        // 1. Indexes older than the remainder add nothing.
        const int64_t k = first_input_index + j;
        if (k >= 0 && k < input_dim) {
          value += weights(j) * in[k];
        } else if (k < 0 && rem_dim + k >= 0) {
          value += weights(j) * rem[rem_dim + k];
        }
      }
    }
    (*output)(static_cast<int32_t>(samp_out - output_sample_offset_)) = value;
  }

  // A flush ends the stream, so the next call starts a new one at time zero.
  if (flush) {
    Reset();
  } else {
    SetRemainder(input);
    input_sample_offset_ = tot_input_samp;
    output_sample_offset_ = tot_output_samp;
  }
}

// Keeps the newest samples of the stream, including older ones when the chunk is shorter than the
// remainder. With a size of 14 and a chunk of 10, m = 1 to 10 come from the chunk and m = 11 to 14
// from old positions 13 down to 10. Places before the start of the stream become zeros.
void LinearResample::SetRemainder(const VectorBase<float>& input) {
  // Twice the filter's reach: enough for any output's look-back.
  const int32_t max_append_size = static_cast<int32_t>(
      RemainderSize(samp_rate_in_, filter_cutoff_, num_zeros_));
  Vector<float> old_remainder;
  // The old tail must be moved aside first, because the Resize below discards the contents and the
  // loop still reads them.
  old_remainder.Swap(&input_remainder_);
  input_remainder_.Resize(max_append_size);
  const int32_t input_dim = input.Dim();
  const int32_t old_dim = old_remainder.Dim();
  // Filled from the end: the m-th sample from the end of the stream so far.
  for (int32_t m = 1; m <= max_append_size; ++m) {
    const int32_t input_index = input_dim - m;
    float value = 0.0f;
    if (input_index >= 0) {
      value = input(input_index);
    } else if (old_dim + input_index >= 0) {
      value = old_remainder(old_dim + input_index);
    }
    input_remainder_(max_append_size - m) = value;
  }
}

// Drops only the stream's state; indexes and weights stay valid. With an empty remainder, inputs
// before the first chunk count as zeros.
void LinearResample::Reset() {
  input_sample_offset_ = 0;
  output_sample_offset_ = 0;
  input_remainder_.Resize(0);
}

// ---- ArbitraryResample ----

ArbitraryResample::ArbitraryResample(int32_t num_samples_in,
                                     float samp_rate_in, float filter_cutoff,
                                     const Vector<float>& sample_points,
                                     int32_t num_zeros)
    : num_samples_in_(num_samples_in),
      samp_rate_in_(samp_rate_in),
      filter_cutoff_(filter_cutoff),
      num_zeros_(num_zeros) {
  // The order matters: SetIndexes sizes the weight vectors and sets the first indexes that
  // SetWeights reads.
  SetIndexes(sample_points);
  SetWeights(sample_points);
}

float ArbitraryResample::FilterFunc(float t) const {
  return WindowedSinc(t, filter_cutoff_, num_zeros_);
}

// Sample points are times in seconds. At 100 Hz with cut-off 30 Hz and 2 zero crossings the reach
// is about 3.33 samples, so a point at 0.02 s covers inputs -1 to 5, clipped to 0 to 5: 6 weights.
void ArbitraryResample::SetIndexes(const Vector<float>& sample_points) {
  const int32_t num_samples = sample_points.Dim();
  first_index_.resize(num_samples);
  weights_.resize(num_samples);
  const float filter_width = static_cast<float>(num_zeros_ / (2.0 * filter_cutoff_));
  for (int32_t i = 0; i < num_samples; ++i) {
    const float t = sample_points(i);
    const float t_min = t - filter_width;
    const float t_max = t + filter_width;
    int32_t index_min = static_cast<int32_t>(std::ceil(samp_rate_in_ * t_min));
    int32_t index_max = static_cast<int32_t>(std::floor(samp_rate_in_ * t_max));
    // The filter is cut off at the ends of the signal.
    if (index_min < 0) index_min = 0;
    if (index_max >= num_samples_in_) index_max = num_samples_in_ - 1;
    first_index_[i] = index_min;
    weights_[i].Resize(index_max - index_min + 1);
  }
}

// Needs the same sample points as SetIndexes. Weights clipped at the signal's ends are simply
// absent; the others are not rescaled to make up for them.
void ArbitraryResample::SetWeights(const Vector<float>& sample_points) {
  const int32_t num_samples_out = static_cast<int32_t>(weights_.size());
  for (int32_t i = 0; i < num_samples_out; ++i) {
    for (int32_t j = 0; j < weights_[i].Dim(); ++j) {
      const float delta_t =
          sample_points(i) - (first_index_[i] + j) / samp_rate_in_;
      weights_[i](j) = FilterFunc(delta_t) / samp_rate_in_;
    }
  }
}

// Each row is a separate signal and each column an instant, so one matrix-vector product computes
// output i for all rows together. The input needs the num_samples_in columns given to the
// constructor, since the indexes were clipped to that length, and the output needs as many rows as
// the input.
void ArbitraryResample::Resample(const MatrixBase<float>& input,
                                 MatrixBase<float>* output) const {
  const int32_t num_rows = input.NumRows();
  // AddMatVec reads the previous values even with factor 0: start from 0.
  Vector<float> output_col(num_rows);
  const int32_t num_samples_out = static_cast<int32_t>(weights_.size());
  for (int32_t i = 0; i < num_samples_out; ++i) {
    // A view of just the columns that filter i covers, without copying them.
    SubMatrix<float> input_part(input, 0, num_rows, first_index_[i],
                                weights_[i].Dim());
    zelvar::FastMatrix::AddMatVec(1.0f, input_part, weights_[i], 0.0f,
                                  &output_col, false);
    output->CopyColFromVec(output_col, i);
  }
}

// The same for a single signal: one dot product per sample point, so the output needs an element
// for each of them.
void ArbitraryResample::Resample(const VectorBase<float>& input,
                                 VectorBase<float>* output) const {
  const int32_t num_samples_out = static_cast<int32_t>(weights_.size());
  for (int32_t i = 0; i < num_samples_out; ++i) {
    (*output)(i) = zelvar::FastMatrix::DotProduct(
        input.Data() + first_index_[i], weights_[i].Data(),
        weights_[i].Dim(), false);
  }
}

}  // namespace kaldi
