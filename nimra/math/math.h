// The NN engine's vector kernels over raw contiguous arrays: activations,
// element-wise arithmetic and comparisons between scalars, vectors and
// row-major matrices (a vector combined with a matrix applies to every row),
// a dot product, extremes, column moments, fills and the recurrent-cell
// kernels; int8 quantisation and the block-sparse weight format; the matrix
// products over tensors (every weight product of the engine's operators) and
// the row-normalisation kernels.
//
// Every kernel computes each element with single rounded float operations in
// the order its comment gives (no fused multiply-add), so vector and scalar
// code give the same bits and an output may be the same array as an input
// wherever element i reads only element i. A count (n, rows or cols) of 0 or
// less writes nothing unless the comment says otherwise. Nothing allocates
// except the approximate GELU's temporary, the row-normalisation statistics
// and the quantised products' per-thread scratch. Arithmetic kernels end with
// `accumulate`: false stores the result r, true stores r + old output.
#ifndef NIMRA_MATH_MATH_H_
#define NIMRA_MATH_MATH_H_

#include <cstdint>

namespace zelvar {
namespace nimra {

class Dispatch;
class DenseTensor;
class SparseTensor;
class Tensor;

// ---- Activations (x input, y output, n elements) ----
// y = x < 0 ? x * alpha : x (a NaN passes unchanged).
void VectorLeakyRelu(int n, const float* x, float* y, float alpha);
// y = x > 0 ? x / (x + 1) : x / (1 - x).
void VectorSoftSign(int n, const float* x, float* y);
// y = 1 / (1 + exp(-x)), the double value rounded once; both values of
// approximate give the same result.
void VectorSigmoid(int n, const float* x, float* y, bool approximate);
// The rational tanh on the argument clamped to [-9, 9] (exactly +-1 beyond);
// both values of approximate give the same result.
void VectorTanh(int n, const float* x, float* y, bool approximate);
// Exact: (x * 0.5) * (erff(0.70710677 * x) + 1). Approximate: z =
// ((x * (x * x)) * 0.044715 + x) * 0.7978846 into a 64-byte aligned
// temporary (std::bad_alloc when it cannot be had), then (x * 0.5) *
// (1 + tanh(z)) with the rational tanh.
void VectorGelu(int n, const float* x, float* y, bool approximate);
// y = exp(x - max) / sum; n >= 1.
void VectorSoftmax(int n, const float* x, float* y);
// y = x - (max + logf(sum of exp(x - max))); the maximum and the sum are
// taken before any y is written. n >= 1.
void VectorLogSoftmax(int n, const float* x, float* y);

// ---- Arithmetic (T float; VectorAddVector and MatrixAddVector also int32,
// whose sums wrap around) ----
template <typename T, typename U = void>
void ScalarAddVector(int n, T s, const T* x, T* y, bool accumulate);
template <typename T, typename U = void>
void ScalarSubVector(int n, T s, const T* x, T* y, bool accumulate);
template <typename T, typename U = void>
void ScalarCwiseMulVector(int n, T s, const T* x, T* y, bool accumulate);
template <typename T, typename U = void>
void VectorAddScalar(int n, const T* x, T s, T* y, bool accumulate);
template <typename T, typename U = void>
void VectorSubScalar(int n, const T* x, T s, T* y, bool accumulate);
template <typename T, typename U = void>
void VectorCwiseMulScalar(int n, const T* x, T s, T* y, bool accumulate);
template <typename T, typename U = void>
void VectorAddVector(int n, const T* a, const T* b, T* y, bool accumulate);
template <typename T, typename U = void>
void VectorSubVector(int n, const T* a, const T* b, T* y, bool accumulate);
template <typename T, typename U = void>
void VectorCwiseMulVector(int n, const T* a, const T* b, T* y, bool accumulate);
// y[r][j] = v[j] op m[r][j].
template <typename T, typename U = void>
void VectorAddMatrix(int rows, int cols, const T* v, const T* m, T* y,
                     bool accumulate);
template <typename T, typename U = void>
void VectorSubMatrix(int rows, int cols, const T* v, const T* m, T* y,
                     bool accumulate);
template <typename T, typename U = void>
void VectorCwiseMulMatrix(int rows, int cols, const T* v, const T* m, T* y,
                          bool accumulate);
// y[r][j] = m[r][j] op v[j].
template <typename T, typename U = void>
void MatrixAddVector(int rows, int cols, const T* m, const T* v, T* y,
                     bool accumulate);
template <typename T, typename U = void>
void MatrixSubVector(int rows, int cols, const T* m, const T* v, T* y,
                     bool accumulate);
template <typename T, typename U = void>
void MatrixCwiseMulVector(int rows, int cols, const T* m, const T* v, T* y,
                          bool accumulate);

// ---- Comparisons (T float or int): out = 1 where the relation holds, else
// 0; float relations are IEEE (NaN is unequal to everything and ordered
// comparisons with it are false) ----
#define NIMRA_DECLARE_COMPARISON(Name)                                    \
  template <typename T, typename U = void>                                \
  void Vector##Name##Scalar(int n, const T* x, T s, int32_t* out);        \
  template <typename T, typename U = void>                                \
  void Vector##Name##Vector(int n, const T* a, const T* b, int32_t* out); \
  template <typename T, typename U = void>                                \
  void Matrix##Name##Vector(int rows, int cols, const T* m, const T* v,   \
                            int32_t* out);
NIMRA_DECLARE_COMPARISON(Equal)
NIMRA_DECLARE_COMPARISON(NotEqual)
NIMRA_DECLARE_COMPARISON(Greater)
NIMRA_DECLARE_COMPARISON(GreaterEqual)
NIMRA_DECLARE_COMPARISON(Less)
NIMRA_DECLARE_COMPARISON(LessEqual)
#undef NIMRA_DECLARE_COMPARISON

// ---- Reductions and fills ----
// Sum of a[i] * b[i], stored in *out or added to it. From four elements on,
// two sets of four lanes take each block of eight, are joined, take a last
// block of four when one remains, and are summed as (lane 0 + lane 2) +
// (lane 1 + lane 3); the elements after the last block of four are added one
// by one. Below four elements the sum runs in element order. n = 0 gives 0.
void VectorDotVector(int n, const float* a, const float* b, float* out,
                     bool accumulate);
// Smallest and largest of n >= 1 values, passing over NaN (NaN for both when
// every value is NaN).
void VectorMinMax(int n, const float* x, float* min, float* max);
// Per column over the rows: float sums and sums of squares row by row, mean =
// sum / rows, var = squares / rows - mean * mean, floored at 1e-10 (compared
// in double), and its square root when as_deviation. rows = 0 gives NaN.
void RowMoments(int rows, int cols, const float* x, float* mean, float* var,
                bool as_deviation);
// Copies the cols values of v into every row of m.
void BroadcastRows(int rows, int cols, const float* v, float* m);
void BroadcastRows(int rows, int cols, const int32_t* v, int32_t* m);
// x[i] = 0.
void VectorZero(int n, float* x);

// ---- Int8 quantisation and block-sparse weights ----
// Symmetric int8: codes -127..127 and one float scale, value = code * scale.
// Quantises n values: *min and *max receive the extremes (VectorMinMax) and
// a is the larger magnitude. A group without a positive magnitude (all zero,
// or all NaN) gets codes 0 and scale 1 whatever use_given_scale says.
// Otherwise the multiplier is 1 / *scale when use_given_scale, else *scale =
// a / 127 and the multiplier is 127 / a, computed on its own. Each code is
// roundf(multiplier * x) (halves away from zero) saturated to -127..127; a
// NaN value gets code 0. n <= 0 writes nothing.
void Quantize(int n, const float* x, int8_t* q, float* min, float* max,
              float* scale, bool use_given_scale);
// Row-wise form (rows = elements / last dim): x must be kFloat32 and q kInt8;
// each row's scale goes to q's scales.
void Quantize(const DenseTensor& x, DenseTensor* q);
// out[i][j] += float(c[i][j]) * row_scales[i] * col_scales[j], multiplied in
// that order: dequantises the m x n int32 product of two quantised operands.
void AddDequantized(int m, int n, const int32_t* c, const float* row_scales,
                    const float* col_scales, float* out);
// The same with col scale block_scales[j / 16] (int8 block-sparse weights).
void AddDequantizedBlocks(int m, int n, const int32_t* c,
                          const float* row_scales, const float* block_scales,
                          float* out);
// Block-sparse form of a row-major rows x cols weight matrix, rows a multiple
// of 16: within each row block of 16 rows, column c is kept when the float sum
// of its 16 absolute values, added in row order from 0, is greater than 1e-10.
// CountNonZeroBlocks returns the kept blocks. DenseToBlockSparse writes, per
// row block, the count of kept columns and then their indices ascending, and
// the 16 values (row order) of each kept block; size values with 16 x count
// and indices with rows / 16 + count.
int CountNonZeroBlocks(int rows, int cols, const float* w);
void DenseToBlockSparse(int rows, int cols, const float* w, float* values,
                        int32_t* indices);

// ---- Matrix products over tensors ----
// c (m x n, kFloat32) = (accumulate ? old c : 0) + bias + a (m x k) * b^T,
// b holding one row of k per output (n rows); m and n are the row counts
// (elements / last dim), bias is n values or null. A block-sparse b goes to
// SMatMul, any other to the dense MatMul. Float operands run on the backend
// its Select picks (a constant b is first offered for prepacking under its
// edge's order key); int8 operands, quantised with one scale per row (per row
// block of a sparse b), are multiplied exactly in int32 and dequantised.
// Unsupported types, unequal last dims and a constant b without an edge end
// the process through the engine check.
void MatMul(const Tensor* a, const Tensor* b, const float* bias, Tensor* c,
            Dispatch* backend, bool accumulate);
void MatMul(const DenseTensor* a, const DenseTensor* b, const float* bias,
            DenseTensor* c, Dispatch* backend, bool accumulate);
// b's dense row count must be a multiple of 16.
void SMatMul(const DenseTensor* a, const SparseTensor* b, const float* bias,
             DenseTensor* c, Dispatch* backend, bool accumulate);
// The typed paths of the two above, for (T, Acc) = (float, float) and
// (int8_t, int32_t): type and shape checks, then one backend product.
template <typename T, typename Acc>
void MatMulT(const DenseTensor* a, const DenseTensor* b, const Acc* bias,
             DenseTensor* c, Dispatch* backend, bool accumulate);
template <typename T, typename Acc>
void SMatMulT(const DenseTensor* a, const SparseTensor* b, const Acc* bias,
              DenseTensor* c, Dispatch* backend, bool accumulate);
// The int8 paths: c prepared with the float bias, the exact int32 product
// into a scratch buffer, then dequantised into c.
void QuantizedMatMul(const DenseTensor* a, const DenseTensor* b,
                     const float* bias, DenseTensor* c, Dispatch* backend,
                     bool accumulate);
void QuantizedSMatMul(const DenseTensor* a, const SparseTensor* b,
                      const float* bias, DenseTensor* c, Dispatch* backend,
                      bool accumulate);

// ---- Row normalisation (row-major rows x cols; every statistic is taken,
// into a scratch buffer allocated per call, before any output is written, so
// y may be x; std::bad_alloc when the buffer cannot be had) ----
// y = (x / norm) * scale per row, norm = sqrt(sum of squares) with no
// epsilon: a zero row gives NaN.
void RowL2Normalize(int rows, int cols, const float* x, float* y, float scale);
// Per row: mean and biased variance; y = (x - mean) * inv * gamma[j] +
// beta[j] with inv = 1 / sqrt(variance + epsilon), in that order.
void RowLayerNorm(int rows, int cols, const float* x, const float* beta,
                  const float* gamma, float* y, float epsilon);
// The same per column over the rows, with epsilon 1e-8.
void InstanceNormalize(int rows, int cols, const float* x, const float* beta,
                       const float* gamma, float* y);

// ---- Recurrent-cell kernels ----
// y = a * b + c.
void VectorMulAddVector(int n, const float* a, const float* b, const float* c,
                        float* y);
// x = (x - h) * z + h, in place on x.
void VectorInterpolate(int n, const float* z, const float* h, float* x);
// c = i * g + c * f, in place on c.
void VectorMulAddMul(int n, const float* f, const float* i, const float* g,
                     float* c);

// The engine's exported element-wise functions: each forwards its arguments
// to the kernel of the same name.
namespace math {
void ScalarSubVector(int n, float s, const float* x, float* y, bool accumulate);
void ScalarCwiseMulVector(int n, float s, const float* x, float* y,
                          bool accumulate);
void VectorAddVector(int n, const float* a, const float* b, float* y,
                     bool accumulate);
void VectorCwiseMulVector(int n, const float* a, const float* b, float* y,
                          bool accumulate);
}  // namespace math

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_MATH_MATH_H_
