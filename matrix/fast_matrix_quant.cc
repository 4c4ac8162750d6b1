// Quantised affine transforms of zelvar::FastMatrix: integer products with
// exact sums, the float affine transform, the absolute-maximum scans and the
// quantisers.
//
// Integer kernels. Every product of two int16 values (an int8 operand is
// sign-extended first) is exact in 32 bits, and _mm256_madd_epi16 adds
// neighbouring products in pairs without saturation. A pair of int8 or
// int16 x int8 products is far from the 32-bit limits, and 32-bit sums that
// wrap give the low 32 bits of the exact sum whatever the order, so those
// forms accumulate pairs in 32-bit lanes. Only int16 x int16 needs more: its
// exact sum is limited from above before narrowing, so the high part is
// kept as well (see ExactInt16Sums). The weights are walked a few rows at a
// time while all input rows pass over them, so a group of weight rows stays
// in L1 for the whole sweep; int8 weight rows are widened to int16 once per
// sweep into a panel on the stack. Nothing is allocated.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/neon_utils.h"

namespace zelvar {
namespace {

// 16 elements as 16 int16 lanes.
inline __m256i Load16(const int8_t* p) {
  return _mm256_cvtepi8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i Load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sum of the eight 32-bit lanes, wrapping.
inline uint32_t WrappedLaneSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v),
                            _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Sum of the eight 32-bit lanes in 64 bits.
inline int64_t WideLaneSum(__m256i v) {
  const __m256i lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v));
  const __m256i hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1));
  const __m256i s = _mm256_add_epi64(lo, hi);
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// 32-bit two's-complement addition without undefined overflow.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}

// Low 32 bits of a 64-bit value.
inline int32_t Low32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// For an RB x UB block of input rows and weight rows: sums[r][u] = the low
// 32 bits of sum over c < cols of in[r][c] * w[u][c]. A and B are int8_t or
// int16_t, but one side must hold int8 values (an int16 weight panel widened
// from int8 does): a pair of full int16 products can reach 2^31.
template <int RB, int UB, typename A, typename B>
void WrappedSums(const A* in, size_t in_stride, const B* w, size_t w_stride,
                 size_t cols, int32_t sums[RB][UB]) {
  __m256i acc[RB][UB];
#pragma GCC unroll 8
  for (int r = 0; r < RB; ++r) {
#pragma GCC unroll 8
    for (int u = 0; u < UB; ++u) acc[r][u] = _mm256_setzero_si256();
  }
  size_t c = 0;
  for (; c + 16 <= cols; c += 16) {
    __m256i x[RB];
#pragma GCC unroll 8
    for (int r = 0; r < RB; ++r) x[r] = Load16(in + r * in_stride + c);
#pragma GCC unroll 8
    for (int u = 0; u < UB; ++u) {
      const __m256i wv = Load16(w + u * w_stride + c);
#pragma GCC unroll 8
      for (int r = 0; r < RB; ++r) {
        acc[r][u] = _mm256_add_epi32(_mm256_madd_epi16(x[r], wv), acc[r][u]);
      }
    }
  }
  for (int r = 0; r < RB; ++r) {
    for (int u = 0; u < UB; ++u) {
      uint32_t s = WrappedLaneSum(acc[r][u]);
      for (size_t k = c; k < cols; ++k) {
        s += static_cast<uint32_t>(static_cast<int32_t>(in[r * in_stride + k]) *
                                   static_cast<int32_t>(w[u * w_stride + k]));
      }
      sums[r][u] = static_cast<int32_t>(s);
    }
  }
}

// Exact int16 x int16 sums in 64 bits. A madd lane m holds a pair of
// products whose true value lies in [-2^31 + 2^16, 2^31]; only 2^31 (both
// products (-32768)^2) wraps. m' = m - 2^16, taken with wrap-around, is
// therefore exactly (true pair - 2^16). Write m' = 2^16 h + l with
// h = m' >> 16 (arithmetic) and 0 <= l < 2^16. Per lane the loop keeps
// L = sum of m' (wrapping) and H = sum of h. Over at most kExactSteps steps
// and eight lanes the sum of l stays below 8 x 4096 x 2^16 = 2^31, so it is
// recovered exactly as the unsigned 32-bit value L - 2^16 H, and the
// block's exact sum is 2^16 H + (sum of l) + 2^16 per pair; |H| per lane
// stays below 2^27.
constexpr size_t kExactSteps = 4096;

template <int RB, int UB>
void ExactInt16Sums(const int16_t* in, size_t in_stride, const int16_t* w,
                    size_t w_stride, size_t cols, int64_t sums[RB][UB]) {
  for (int r = 0; r < RB; ++r) {
    for (int u = 0; u < UB; ++u) sums[r][u] = 0;
  }
  const __m256i bias = _mm256_set1_epi32(-65536);
  size_t c = 0;
  while (c + 16 <= cols) {
    const size_t steps = std::min(kExactSteps, (cols - c) / 16);
    __m256i low[RB][UB], high[RB][UB];
#pragma GCC unroll 8
    for (int r = 0; r < RB; ++r) {
#pragma GCC unroll 8
      for (int u = 0; u < UB; ++u) {
        low[r][u] = _mm256_setzero_si256();
        high[r][u] = _mm256_setzero_si256();
      }
    }
    const size_t end = c + 16 * steps;
    for (; c < end; c += 16) {
      __m256i x[RB];
#pragma GCC unroll 8
      for (int r = 0; r < RB; ++r) x[r] = Load16(in + r * in_stride + c);
#pragma GCC unroll 8
      for (int u = 0; u < UB; ++u) {
        const __m256i wv = Load16(w + u * w_stride + c);
#pragma GCC unroll 8
        for (int r = 0; r < RB; ++r) {
          const __m256i m =
              _mm256_add_epi32(_mm256_madd_epi16(x[r], wv), bias);
          low[r][u] = _mm256_add_epi32(low[r][u], m);
          high[r][u] = _mm256_add_epi32(high[r][u], _mm256_srai_epi32(m, 16));
        }
      }
    }
    const int64_t offset = static_cast<int64_t>(65536) * 8 *
                           static_cast<int64_t>(steps);
    for (int r = 0; r < RB; ++r) {
      for (int u = 0; u < UB; ++u) {
        const int64_t h = WideLaneSum(high[r][u]);
        const uint32_t l = WrappedLaneSum(low[r][u]) -
                           static_cast<uint32_t>(static_cast<uint64_t>(h) << 16);
        sums[r][u] += h * 65536 + static_cast<int64_t>(l) + offset;
      }
    }
  }
  for (int r = 0; r < RB; ++r) {
    for (int u = 0; u < UB; ++u) {
      int64_t s = 0;
      for (size_t k = c; k < cols; ++k) {
        s += static_cast<int32_t>(in[r * in_stride + k]) *
             static_cast<int32_t>(w[u * w_stride + k]);
      }
      sums[r][u] += s;
    }
  }
}

// The 32-bit value of the int16 x int16 forms: the exact sum limited to at
// most 2147483647, then its low 32 bits.
inline int32_t LimitedLow32(int64_t s) {
  return Low32(std::min<int64_t>(s, std::numeric_limits<int32_t>::max()));
}

// How out(r, u) follows from the 32-bit value s of the sum.
struct Int32BiasOneScale {
  const int32_t* bias;
  float scale;
  float operator()(int32_t u, int32_t s) const {
    return static_cast<float>(WrapAdd(s, bias[u])) / scale;
  }
};
struct Int32BiasScales {
  const int32_t* bias;
  const float* scales;
  float operator()(int32_t u, int32_t s) const {
    return static_cast<float>(WrapAdd(s, bias[u])) / scales[u];
  }
};
struct FloatBiasOneScale {
  const float* bias;
  float scale;
  float operator()(int32_t u, int32_t s) const {
    return static_cast<float>(s) / scale + bias[u];
  }
};
struct FloatBiasScales {
  const float* bias;
  const float* scales;
  float operator()(int32_t u, int32_t s) const {
    return static_cast<float>(s) / scales[u] + bias[u];
  }
};

// Register blocks. The wrapped sums keep 2 input rows x 4 weight rows of
// 32-bit accumulators; the exact int16 x int16 sums keep two accumulators
// per pair, for 2 x 2 pairs.
constexpr int kRowBlock = 2;
constexpr int kUnitBlock = 4;
constexpr int kExactRowBlock = 2;
constexpr int kExactUnitBlock = 2;

// int8 weight rows are widened to int16 once per group of kUnitBlock rows,
// into a panel on the stack, when a row has at most this many columns;
// longer rows are widened in registers at every use.
constexpr size_t kPanelCols = 4096;

// Computes and stores one RB x UB block of out with its top-left corner at
// (r0, u0); w points at weight row u0, whose elements are WB (int8_t, or
// int16_t for int16 weights and for widened int8 weights). kExact selects
// the int16 x int16 rule.
template <int RB, int UB, bool kExact, typename In, typename WB,
          typename Store, typename Out>
void AffineBlock(const In& in, const WB* w, size_t w_stride, size_t cols,
                 int32_t r0, int32_t u0, const Store& store, Out* out) {
  int32_t s32[RB][UB];
  if constexpr (kExact) {
    int64_t s64[RB][UB];
    ExactInt16Sums<RB, UB>(in.RowData(r0), in.Stride(), w, w_stride, cols,
                           s64);
    for (int r = 0; r < RB; ++r) {
      for (int u = 0; u < UB; ++u) s32[r][u] = LimitedLow32(s64[r][u]);
    }
  } else {
    WrappedSums<RB, UB>(in.RowData(r0), in.Stride(), w, w_stride, cols, s32);
  }
  for (int r = 0; r < RB; ++r) {
    auto* row = out->RowData(r0 + r);
    for (int u = 0; u < UB; ++u) row[u0 + u] = store(u0 + u, s32[r][u]);
  }
}

// A block of RB input rows and ub (1 ... UB) weight rows.
template <int RB, int UB, bool kExact, typename In, typename WB,
          typename Store, typename Out>
void AffineRows(int ub, const In& in, const WB* w, size_t w_stride,
                size_t cols, int32_t r0, int32_t u0, const Store& store,
                Out* out) {
  if constexpr (UB > 1) {
    if (ub < UB) {
      AffineRows<RB, UB - 1, kExact>(ub, in, w, w_stride, cols, r0, u0, store,
                                     out);
      return;
    }
  }
  AffineBlock<RB, UB, kExact>(in, w, w_stride, cols, r0, u0, store, out);
}

// Every input row r < rows against the ub weight rows from u0 (w points at
// the first of them).
template <int RB, int UB, bool kExact, typename In, typename WB,
          typename Store, typename Out>
void SweepRows(const In& in, int32_t rows, const WB* w, size_t w_stride,
               size_t cols, int ub, int32_t u0, const Store& store, Out* out) {
  int32_t r0 = 0;
  for (; r0 + RB <= rows; r0 += RB) {
    AffineRows<RB, UB, kExact>(ub, in, w, w_stride, cols, r0, u0, store, out);
  }
  for (; r0 < rows; ++r0) {
    AffineRows<1, UB, kExact>(ub, in, w, w_stride, cols, r0, u0, store, out);
  }
}

// The element type of a matrix (or RawRows) view.
template <typename M>
using ElementOf =
    std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const M&>()
                                                        .RowData(0))>>;

// out(r, u) = store(u, 32-bit sum of row r of in times row u of W) for
// r < rows, u < units. Weight rows are taken a few at a time, and every
// input row passes over them (from L1) before the next group. in, W and out
// are matrices or RawRows views.
template <typename In, typename WMat, typename Store, typename Out>
void IntegerAffine(const In& in, const WMat& W, int32_t rows, int32_t units,
                   const Store& store, Out* out) {
  using A = ElementOf<In>;
  using B = ElementOf<WMat>;
  const size_t cols = static_cast<size_t>(std::max(in.NumCols(), 0));
  const size_t w_stride = static_cast<size_t>(W.Stride());
  if constexpr (std::is_same<A, int16_t>::value &&
                std::is_same<B, int16_t>::value) {
    for (int32_t u0 = 0; u0 < units; u0 += kExactUnitBlock) {
      const int ub = std::min<int32_t>(kExactUnitBlock, units - u0);
      SweepRows<kExactRowBlock, kExactUnitBlock, true>(
          in, rows, W.RowData(u0), w_stride, cols, ub, u0, store, out);
    }
  } else {
    static_assert(std::is_same<B, int8_t>::value, "int8 weights");
    if (cols > kPanelCols) {
      for (int32_t u0 = 0; u0 < units; u0 += kUnitBlock) {
        const int ub = std::min<int32_t>(kUnitBlock, units - u0);
        SweepRows<kRowBlock, kUnitBlock, false>(in, rows, W.RowData(u0),
                                                w_stride, cols, ub, u0, store,
                                                out);
      }
      return;
    }
    // Panel rows start on 32-byte boundaries.
    alignas(32) int16_t panel[kUnitBlock * kPanelCols];
    const size_t p_stride = (cols + 15) / 16 * 16;
    for (int32_t u0 = 0; u0 < units; u0 += kUnitBlock) {
      const int ub = std::min<int32_t>(kUnitBlock, units - u0);
      for (int u = 0; u < ub; ++u) {
        const int8_t* src = W.RowData(u0 + u);
        int16_t* dst = panel + u * p_stride;
        size_t c = 0;
        for (; c + 16 <= cols; c += 16) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(dst + c),
                             Load16(src + c));
        }
        for (; c < cols; ++c) dst[c] = src[c];
      }
      SweepRows<kRowBlock, kUnitBlock, false>(in, rows, panel, p_stride, cols,
                                              ub, u0, store, out);
    }
  }
}

// The int16 x int16 forms walk the rows of in and of W, after checking W
// against out. A matrix without rows or columns is stored as 0 x 0, which
// leaves two calls without a shape to check: no input rows (out is 0 x 0
// too, and there is nothing to write), and no columns (in and W are 0 x 0;
// every sum is 0, and out's own shape says which outputs get the bias).
template <typename Store>
void Int16Affine(const kaldi::MatrixBase<int16_t>& in,
                 const kaldi::Matrix<int16_t>& W, const Store& store,
                 kaldi::MatrixBase<float>* out) {
  if (in.NumRows() == 0 && out->NumRows() == 0) return;
  if (in.NumCols() == 0 && W.NumCols() == 0) {
    for (int32_t r = 0; r < out->NumRows(); ++r) {
      float* row = out->RowData(r);
      for (int32_t u = 0; u < out->NumCols(); ++u) row[u] = store(u, 0);
    }
    return;
  }
  CHECK(W.NumRows() == out->NumCols());
  IntegerAffine(in, W, in.NumRows(), W.NumRows(), store, out);
}

// Largest |x| over n elements from `start`, passing over NaN.
float MaxAbsOf(const float* x, size_t n, float start) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 m = _mm256_set1_ps(start);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // max_ps returns its second operand when the first is NaN.
    m = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)), m);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float r = start;
  for (float v : lanes) r = (v > r) ? v : r;
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    r = (a > r) ? a : r;
  }
  return r;
}

float MatrixMaxAbs(const kaldi::MatrixBase<float>& m) {
  float r = 0.0f;
  const size_t cols = static_cast<size_t>(std::max(m.NumCols(), 0));
  for (int32_t i = 0; i < m.NumRows(); ++i) r = MaxAbsOf(m.RowData(i), cols, r);
  return r;
}

// round(v) with halves away from zero, clamped to [lo, hi]; NaN gives 0.
template <typename Q>
Q RoundAndClamp(double v) {
  constexpr double lo = std::numeric_limits<Q>::min();
  constexpr double hi = std::numeric_limits<Q>::max();
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= lo) return std::numeric_limits<Q>::min();
  if (r >= hi) return std::numeric_limits<Q>::max();
  return static_cast<Q>(r);
}

// Four doubles rounded half away from zero and clamped to [lo, hi], NaN to
// 0, as int32 lanes. Clamping first keeps |v| small, where adding the
// largest double below 0.5 and truncating is exactly round-half-away.
inline __m128i RoundClamp4(__m256d v, __m256d lo, __m256d hi) {
  const __m256d ordered = _mm256_cmp_pd(v, v, _CMP_ORD_Q);
  v = _mm256_and_pd(v, ordered);
  v = _mm256_min_pd(_mm256_max_pd(v, lo), hi);
  const __m256d half = _mm256_set1_pd(0.49999999999999994);
  const __m256d sign = _mm256_and_pd(v, _mm256_set1_pd(-0.0));
  v = _mm256_add_pd(v, _mm256_or_pd(half, sign));
  return _mm256_cvttpd_epi32(v);
}

template <typename Q>
void SaturatingQuantizeArray(const float* x, float scale, size_t n, Q* out) {
  const __m256d s = _mm256_set1_pd(static_cast<double>(scale));
  const __m256d lo = _mm256_set1_pd(std::numeric_limits<Q>::min());
  const __m256d hi = _mm256_set1_pd(std::numeric_limits<Q>::max());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xf = _mm256_loadu_ps(x + i);
    const __m256d a = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(xf)), s);
    const __m256d b =
        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(xf, 1)), s);
    // The values are in Q's range already, so the saturating packs change
    // nothing.
    const __m128i w = _mm_packs_epi32(RoundClamp4(a, lo, hi),
                                      RoundClamp4(b, lo, hi));
    if constexpr (std::is_same<Q, int16_t>::value) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), w);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i),
                       _mm_packs_epi16(w, w));
    }
  }
  for (; i < n; ++i) {
    out[i] = RoundAndClamp<Q>(static_cast<double>(scale) *
                              static_cast<double>(x[i]));
  }
}

// Sum of a[i] * b[i] one term at a time, in the order of the vector float
// dot product (FastMatrix::DotProduct): terms i + 8k + l of each block of 32
// go to partial sum k, lane l; whole blocks of 8 after that to partial sum 0;
// the partial sums are added as (p0 + p1) + (p2 + p3), their lanes folded in
// halves, and the remaining terms added one by one.
float DotInLaneOrder(const float* a, const float* b, size_t n) {
  float acc[4][8] = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t k = 0; k < 4; ++k) {
      for (size_t l = 0; l < 8; ++l) {
        acc[k][l] = acc[k][l] + a[i + 8 * k + l] * b[i + 8 * k + l];
      }
    }
  }
  for (; i + 8 <= n; i += 8) {
    for (size_t l = 0; l < 8; ++l) acc[0][l] = acc[0][l] + a[i + l] * b[i + l];
  }
  float lanes[8];
  for (size_t l = 0; l < 8; ++l) {
    lanes[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  }
  for (size_t half = 4; half >= 1; half /= 2) {
    for (size_t l = 0; l < half; ++l) lanes[l] = lanes[l] + lanes[l + half];
  }
  float s = lanes[0];
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// Row-major raw arrays seen as a matrix by the sweep above.
template <typename T>
struct RawRows {
  T* data;
  int32_t rows, cols;
  T* RowData(int32_t r) const { return data + static_cast<size_t>(r) * cols; }
  int32_t Stride() const { return cols; }
  int32_t NumRows() const { return rows; }
  int32_t NumCols() const { return cols; }
};

// Stores the wrapped 32-bit sum itself.
struct Int32Sum {
  int32_t operator()(int32_t, int32_t sum) const { return sum; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Integer affine transforms.

void FastMatrix::Int8ProductInt32(int m, int n, int k, const int8_t* a,
                                  const int8_t* b, int32_t* c) {
  if (m <= 0 || n <= 0) return;
  const int32_t cols = k > 0 ? k : 0;
  RawRows<int32_t> out{c, m, n};
  IntegerAffine(RawRows<const int8_t>{a, m, cols},
                RawRows<const int8_t>{b, n, cols}, m, n, Int32Sum(), &out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                      const kaldi::Matrix<int8_t>& W,
                                      const kaldi::Vector<int32_t>& bias,
                                      float scale,
                                      kaldi::MatrixBase<float>* out) {
  IntegerAffine(in, W, out->NumRows(), out->NumCols(),
                Int32BiasOneScale{bias.Data(), scale}, out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                      const kaldi::Matrix<int8_t>& W,
                                      const kaldi::Vector<float>& bias,
                                      float scale,
                                      kaldi::MatrixBase<float>* out) {
  IntegerAffine(in, W, out->NumRows(), out->NumCols(),
                FloatBiasOneScale{bias.Data(), scale}, out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                      const kaldi::Matrix<int8_t>& W,
                                      const kaldi::Vector<int32_t>& bias,
                                      float scale,
                                      kaldi::MatrixBase<float>* out) {
  IntegerAffine(in, W, out->NumRows(), out->NumCols(),
                Int32BiasOneScale{bias.Data(), scale}, out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                      const kaldi::Matrix<int16_t>& W,
                                      const kaldi::Vector<int32_t>& bias,
                                      float scale,
                                      kaldi::MatrixBase<float>* out) {
  Int16Affine(in, W, Int32BiasOneScale{bias.Data(), scale}, out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                      const kaldi::Matrix<int8_t>& W,
                                      const kaldi::Vector<int32_t>& bias,
                                      const kaldi::Vector<float>& scales,
                                      kaldi::MatrixBase<float>* out,
                                      std::set<void*>* cache) {
  IntegerAffine(in, W, out->NumRows(), out->NumCols(),
                Int32BiasScales{bias.Data(), scales.Data()}, out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                      const kaldi::Matrix<int8_t>& W,
                                      const kaldi::Vector<float>& bias,
                                      const kaldi::Vector<float>& scales,
                                      kaldi::MatrixBase<float>* out,
                                      std::set<void*>* cache) {
  IntegerAffine(in, W, out->NumRows(), out->NumCols(),
                FloatBiasScales{bias.Data(), scales.Data()}, out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                      const kaldi::Matrix<int16_t>& W,
                                      const kaldi::Vector<int32_t>& bias,
                                      const kaldi::Vector<float>& scales,
                                      kaldi::MatrixBase<float>* out,
                                      std::set<void*>* cache) {
  Int16Affine(in, W, Int32BiasScales{bias.Data(), scales.Data()}, out);
}

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                      const kaldi::Matrix<int16_t>& W,
                                      const kaldi::Vector<float>& bias,
                                      const kaldi::Vector<float>& scales,
                                      kaldi::MatrixBase<float>* out,
                                      std::set<void*>* cache) {
  Int16Affine(in, W, FloatBiasScales{bias.Data(), scales.Data()}, out);
}

// ---------------------------------------------------------------------------
// Float affine transform. Both members add each sum in the order of the
// float dot product, the slow one term by term, so they agree exactly.

void FastMatrix::ApplyAffineTransform(const kaldi::MatrixBase<float>& in,
                                      const kaldi::Matrix<float>& W,
                                      const kaldi::Vector<float>& bias,
                                      kaldi::Matrix<float>* out) {
  const int32_t rows = in.NumRows(), units = W.NumRows();
  out->Resize(rows, units, kaldi::kSetZero, kaldi::kDefaultStride);
  const size_t cols = static_cast<size_t>(std::max(in.NumCols(), 0));
  const float* b = bias.Data();
  for (int32_t r = 0; r < rows; ++r) {
    float* o = out->RowData(r);
    for (int32_t u = 0; u < units; ++u) {
      o[u] = DotProduct(in.RowData(r), W.RowData(u), cols, true) + b[u];
    }
  }
}

void FastMatrix::ApplySlowAffineTransform(const kaldi::MatrixBase<float>& in,
                                          const kaldi::Matrix<float>& W,
                                          const kaldi::Vector<float>& bias,
                                          kaldi::Matrix<float>* out) {
  const int32_t rows = in.NumRows(), units = W.NumRows();
  out->Resize(rows, units, kaldi::kSetZero, kaldi::kDefaultStride);
  const size_t cols = static_cast<size_t>(std::max(in.NumCols(), 0));
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t u = 0; u < units; ++u) {
      (*out)(r, u) =
          DotInLaneOrder(in.RowData(r), W.RowData(u), cols) + bias(u);
    }
  }
}

// Sixteen int16 x int8 products per step, paired by madd (a pair stays
// within 2^23 in magnitude); the 32-bit lanes are widened into the 64-bit
// total every kFlushSteps steps, long before they could overflow.
int64_t FastMatrix::DotProductInt16Int8(const int16_t* a, const int8_t* b,
                                        size_t n) {
  constexpr size_t kFlushSteps = 128;
  int64_t total = 0;
  size_t i = 0;
  while (i + 16 <= n) {
    const size_t end = i + 16 * std::min(kFlushSteps, (n - i) / 16);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (; i + 32 <= end; i += 32) {
      acc0 = _mm256_add_epi32(acc0,
                              _mm256_madd_epi16(Load16(a + i), Load16(b + i)));
      acc1 = _mm256_add_epi32(
          acc1, _mm256_madd_epi16(Load16(a + i + 16), Load16(b + i + 16)));
    }
    if (i < end) {
      acc0 = _mm256_add_epi32(acc0,
                              _mm256_madd_epi16(Load16(a + i), Load16(b + i)));
      i += 16;
    }
    total += WideLaneSum(acc0) + WideLaneSum(acc1);
  }
  for (; i < n; ++i) {
    total += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  }
  return total;
}

// ---------------------------------------------------------------------------
// Absolute-maximum scans.

void FastMatrix::Absolute(const kaldi::MatrixBase<float>& m,
                          std::vector<float>* out) {
  const int32_t cols = std::max(m.NumCols(), 0);
  out->reserve(out->size() + static_cast<size_t>(cols) *
                                 static_cast<size_t>(std::max(m.NumRows(), 0)));
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    const float* row = m.RowData(r);
    for (int32_t c = 0; c < cols; ++c) out->push_back(std::fabs(row[c]));
  }
}

float FastMatrix::MaxAbs(const kaldi::MatrixBase<float>& m) {
  return MatrixMaxAbs(m);
}

float FastMatrix::MaxAbs(const float* x, size_t n) {
  return MaxAbsOf(x, n, 0.0f);
}

template <typename T>
T FastMatrix::LargestAbsElem(kaldi::MatrixBase<T>* m) {
  return MatrixMaxAbs(*m);
}

template float FastMatrix::LargestAbsElem<float>(kaldi::MatrixBase<float>*);

// ---------------------------------------------------------------------------
// Quantisation.

void FastMatrix::ApplyQuantization(const float* x, const float* s, float z,
                                   size_t n, int32_t* out) {
  for (size_t i = 0; i < n; ++i) {
    out[i] = RoundAndClamp<int32_t>(static_cast<double>(x[i] * s[i]));
  }
}

template <typename T>
void FastMatrix::QuantizeNeon(const float* x, float scale, float offset,
                              size_t n, T* out) {
  if constexpr (std::is_same<T, int8_t>::value) {
    QuantizeToInt8Neon(x, scale, offset, n, out);
  } else if constexpr (std::is_same<T, int16_t>::value) {
    QuantizeToInt16Neon(x, scale, offset, n, out);
  } else {
    static_assert(std::is_same<T, int32_t>::value, "int8, int16 or int32");
    QuantizeToInt32Neon(x, scale, offset, n, out);
  }
}

template void FastMatrix::QuantizeNeon<int8_t>(const float*, float, float,
                                               size_t, int8_t*);
template void FastMatrix::QuantizeNeon<int16_t>(const float*, float, float,
                                                size_t, int16_t*);
template void FastMatrix::QuantizeNeon<int32_t>(const float*, float, float,
                                                size_t, int32_t*);

template <typename Q>
void FastMatrix::SaturatingQuantize(const float* x, float scale, size_t n,
                                    Q* out) {
  SaturatingQuantizeArray(x, scale, n, out);
}

template <typename Q>
void FastMatrix::SaturatingQuantize(const kaldi::MatrixBase<float>& in,
                                    float scale, kaldi::MatrixBase<Q>* out) {
  CHECK(in.NumRows() == out->NumRows() && in.NumCols() == out->NumCols())
      << "quantising a " << in.NumRows() << " x " << in.NumCols()
      << " matrix into a " << out->NumRows() << " x " << out->NumCols()
      << " one";
  const size_t cols = static_cast<size_t>(std::max(in.NumCols(), 0));
  for (int32_t r = 0; r < in.NumRows(); ++r) {
    SaturatingQuantizeArray(in.RowData(r), scale, cols, out->RowData(r));
  }
}

template void FastMatrix::SaturatingQuantize<int8_t>(const float*, float,
                                                     size_t, int8_t*);
template void FastMatrix::SaturatingQuantize<int16_t>(const float*, float,
                                                      size_t, int16_t*);
template void FastMatrix::SaturatingQuantize<int8_t>(
    const kaldi::MatrixBase<float>&, float, kaldi::MatrixBase<int8_t>*);
template void FastMatrix::SaturatingQuantize<int16_t>(
    const kaldi::MatrixBase<float>&, float, kaldi::MatrixBase<int16_t>*);

}  // namespace zelvar
