// zelvar::FastMatrix: stateless numeric kernels on float and double arrays,
// vectors and matrices, called without an object and written out in full
// here (they do not go through the matrix library's kernel loops).
//
//   zelvar::FastMatrix::ApplyRescale(2.0f, n, data);   // data[i] *= 2
//   float d = zelvar::FastMatrix::DotProduct(a, b, n, true);
//
// Numbers: every single-precision multiply and add is rounded on its own (no
// fused multiply-add); log, exp, pow and the sigmoid of a float element are
// taken in double and rounded once to float. Element-wise results therefore
// do not depend on how the loops are vectorised; only the order in which
// float sums and dot products add their terms is the implementation's
// choice. Members whose name carries "Slow" are plain scalar twins that give
// exactly their namesake's values.
//
// Beside the class, namespace zelvar holds the reference kernels Slow*<T>:
// plain loops over raw arrays, one per vector-unit operation of
// matrix/neon_utils.h.
//
// Nothing here checks sizes unless its comment says so: the caller
// guarantees every length the comments name. Nothing allocates, apart from
// the float affine transform's resize of its output and Absolute's appends.
// Members listed as failing write one FATAL line and end the process with
// exit status 1.
#ifndef MATRIX_FAST_MATRIX_H_
#define MATRIX_FAST_MATRIX_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "matrix/matrix-common.h"

namespace zelvar {

class FastMatrix {
 public:
  FastMatrix() = delete;

  // ---- Add-shift family ----
  // y[i] = v[i] * a + y[i] for i < v.Dim(). The flag selects nothing: both
  // values give the same result.
  static void ApplyAddShift(float a, const kaldi::VectorBase<float>& v,
                            bool flag, float* y);
  static void ApplyAddShift(double a, const kaldi::VectorBase<double>& v,
                            bool flag, double* y);
  // y[i] = y[i] + a for i < n.
  static void ApplyAddShift(float a, int n, float* y);
  static void ApplyAddShift(double a, int n, double* y);
  // Every row of m: row[k] = v[k] * 1.0 + row[k] for k < v.Dim().
  template <typename T>
  static void ApplyAddShift(const kaldi::VectorBase<T>& v, kaldi::Matrix<T>* m);
  // Every row of m: row[k] = row[k] + v[k] for k < v.Dim().
  template <typename T>
  static void ApplySlowAddShift(const kaldi::VectorBase<T>& v,
                                kaldi::Matrix<T>* m);
  // Every element of m: x = x + a. Padding is not touched.
  template <typename T>
  static void ApplyAddShift(T a, kaldi::MatrixBase<T>* m);
  template <typename T>
  static void ApplySlowAddShift(T a, kaldi::MatrixBase<T>* m);
  // Every row of m: row[k] = v[k] * a + row[k] for k < v.Dim().
  template <typename T>
  static void ApplyAddShiftToMatrixRows(T a, const kaldi::VectorBase<T>& v,
                                        kaldi::MatrixBase<T>* m);
  // d(i, k) = s(i, k) * a + d(i, k) for every row i of d, k < s.NumCols().
  template <typename T>
  static void ApplyAddShiftToMatrix(T a, const kaldi::MatrixBase<T>& s,
                                    kaldi::MatrixBase<T>* d);

  // ---- Rescale family ----
  // y[i] = y[i] * a for i < n, in place; n = 0 does nothing.
  static void ApplyRescale(float a, int n, float* y);
  static void ApplyRescale(double a, int n, double* y);
  // y[i] = y[i] * s[i] for i < n.
  static void ApplyRescale(const float* s, int n, float* y);
  // In place only: x must be y (a failed CHECK otherwise); y[i] *= s[i].
  static void ApplyRescale(const float* s, const float* x, int n, float* y);
  // Fails: "Apply Rescale double scale, double data, int dim, double out
  // Unimplemented!".
  static void ApplyRescale(const double* s, const double* x, int n, double* y);
  // Every element of m times a; one pass over the block when the rows lie
  // back to back, otherwise row by row. Padding is not touched.
  template <typename T>
  static void ApplyRescale(T a, kaldi::MatrixBase<T>* m);
  template <typename T>
  static void ApplySlowRescale(T a, kaldi::MatrixBase<T>* m);
  // Every row: row[k] = row[k] * s[k] for k < m.NumCols(), through the
  // in-place four-argument form: for double every row fails, so a double
  // matrix with rows ends the process.
  template <typename T>
  static void ApplyRescale(const kaldi::Vector<T>& s, kaldi::Matrix<T>* m);
  // Every row: row[k] = row[k] * s[k] for k < m.NumCols() (float and double).
  template <typename T>
  static void ApplySlowRescale(const kaldi::Vector<T>& s, kaldi::Matrix<T>* m);

  // ---- Floor, logarithm, power ----
  // y[i] = (y[i] < f) ? f : y[i]: a NaN element stays NaN, a NaN floor
  // changes nothing.
  static void ApplyFloor(float f, int n, float* y);
  static void ApplyFloor(double f, int n, double* y);
  template <typename T>
  static void ApplyFloor(T f, kaldi::MatrixBase<T>* m);
  // y[i] = log(y[i]), no floor: 0 gives -infinity, a negative value NaN.
  static void ApplyLog(float* y, int n);
  static void ApplyLog(double* y, int n);
  template <typename T>
  static void ApplyLog(kaldi::MatrixBase<T>* m);
  template <typename T>
  static void ApplySlowLog(kaldi::MatrixBase<T>* m);
  // y[i] = pow(y[i], p) in double; p goes through float on its way to double.
  static void ApplyPow(unsigned int p, size_t n, float* y);
  template <typename T>
  static void ApplyPow(T p, size_t n, T* y);

  // ---- Nonlinearities on whole matrices ----
  // x = 1 / (1 + exp(-x)) for every element.
  static void ApplySigmoid(kaldi::Matrix<float>* m);
  static void ApplySlowSigmoid(kaldi::Matrix<float>* m);
  static void ApplySigmoid(kaldi::Matrix<double>* m);
  // Raw-array forms for callers without a matrix: y[i] = exp(x[i]) and
  // y[i] = 1 / (1 + exp(-x[i])) for i < n, each element the double function
  // rounded once to float (so its bits do not depend on the array's place in
  // memory). x may equal y; n <= 0 does nothing.
  static void ApplyExp(int n, const float* x, float* y);
  static void ApplySigmoid(int n, const float* x, float* y);
  // Row-wise softmax: the row maximum is subtracted before exp, and the row
  // is multiplied by the reciprocal of its sum. Nothing is special-cased (a
  // row of -infinity becomes NaN).
  static void ApplySoftmax(kaldi::Matrix<float>* m);
  static void ApplySlowSoftmax(kaldi::Matrix<float>* m);
  static void ApplySoftmax(kaldi::Matrix<double>* m);

  // ---- Reductions ----
  // Largest element; -infinity for an empty vector. NaN elements are passed
  // over.
  static float Max(const kaldi::VectorBase<float>& v);
  // Largest of the row maxima, starting from -3.40282347e+38 (the result
  // for a matrix without rows).
  static float Max(const kaldi::MatrixBase<float>& m);
  // Smallest element; +infinity for an empty vector.
  static float Min(const kaldi::VectorBase<float>& v);
  // Smallest element and, in *index, the position of its first occurrence;
  // index 0 when no element is below +infinity.
  static float Min(const kaldi::VectorBase<float>& v, size_t* index);
  // Smallest of the row minima, starting from 3.40282347e+38.
  static float Min(const kaldi::MatrixBase<float>& m);
  // Sum of the elements in the element type; 0 for an empty vector.
  static float Sum(const kaldi::VectorBase<float>& v);
  static double Sum(const kaldi::VectorBase<double>& v);
  // m + log(sum of exp(x[i] - m)), m the largest element, the sum in double;
  // -infinity for n = 0.
  template <typename T>
  static T LogSumExp(size_t n, const T* x);

  // ---- Products ----
  // Sum of a[i] * b[i] over i < n in float; 0 for n = 0. The flag selects
  // nothing: both values give the same result.
  static float DotProduct(const float* a, const float* b, size_t n, bool flag);
  // Fails: "Dot product double v1 double v2 size dim Unimplemented!".
  static double DotProduct(const double* a, const double* b, size_t n);
  // y[i] = DotProduct(row i of M, v, M.NumCols()) * a + b * y[i] for every
  // row i; y is read even when b is 0.
  static void AddMatVec(float a, const kaldi::MatrixBase<float>& M,
                        const kaldi::VectorBase<float>& v, float b,
                        kaldi::VectorBase<float>* y, bool flag);
  // Fails: "Slow AddMatVec is not supported for double data.".
  static void AddMatVec(double a, const kaldi::MatrixBase<double>& M,
                        const kaldi::VectorBase<double>& v, double b,
                        kaldi::VectorBase<double>* y);
  // y[i] = x[i] * a * z[i] + y[i] * b for i < y.Dim() (x[i] * a first).
  // The float form is carried out by SlowAddVecVec<float>.
  static void AddVecVec(float a, const kaldi::VectorBase<float>& x,
                        const kaldi::VectorBase<float>& z, float b,
                        kaldi::VectorBase<float>* y);
  template <typename T>
  static void AddVecVec(T a, const kaldi::VectorBase<T>& x,
                        const kaldi::VectorBase<T>& z, T b,
                        kaldi::VectorBase<T>* y);
  template <typename T>
  static void SlowAddVecVec(T a, const kaldi::VectorBase<T>& x,
                            const kaldi::VectorBase<T>& z, T b,
                            kaldi::VectorBase<T>* y);

  // ---- Quantised affine transforms (matrix/fast_matrix_quant.cc) ----
  // out(r, u) from S(r, u) = sum over c < C of in(r, c) * W(u, c): in is
  // R x C, W is U x C (row u holds output unit u), bias and scales have U
  // entries, out is R x U and is not resized. The integer sums are exact up
  // to these rules: int8 x int8 sums wrap in 32 bits; int16 x int8 keeps the
  // low 32 bits of the exact sum; int16 x int16 replaces an exact sum above
  // 2147483647 by 2147483647 (there is no lower limit) and then keeps the low
  // 32 bits. An int32 bias is added to that 32-bit value with wrap-around
  // before the conversion to float and the division by the scale; a float
  // bias is added after the division. Nothing is allocated. The int16 x
  // int16 forms CHECK that W.NumRows() == out->NumCols(); no other shape is
  // checked. The cache argument is not used.
  static void ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                   const kaldi::Matrix<int8_t>& W,
                                   const kaldi::Vector<int32_t>& bias,
                                   float scale, kaldi::MatrixBase<float>* out);
  // The int8 x int8 sums alone over raw row-major arrays: c[i][j] = the
  // wrapped 32-bit sum over t < k of a[i][t] * b[j][t], a being m x k, b
  // n x k and c m x n. Nothing is written when m or n is 0 or less.
  static void Int8ProductInt32(int m, int n, int k, const int8_t* a,
                               const int8_t* b, int32_t* c);
  static void ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                   const kaldi::Matrix<int8_t>& W,
                                   const kaldi::Vector<float>& bias,
                                   float scale, kaldi::MatrixBase<float>* out);
  static void ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                   const kaldi::Matrix<int8_t>& W,
                                   const kaldi::Vector<int32_t>& bias,
                                   float scale, kaldi::MatrixBase<float>* out);
  static void ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                   const kaldi::Matrix<int16_t>& W,
                                   const kaldi::Vector<int32_t>& bias,
                                   float scale, kaldi::MatrixBase<float>* out);
  static void ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                   const kaldi::Matrix<int8_t>& W,
                                   const kaldi::Vector<int32_t>& bias,
                                   const kaldi::Vector<float>& scales,
                                   kaldi::MatrixBase<float>* out,
                                   std::set<void*>* cache);
  static void ApplyAffineTransform(const kaldi::MatrixBase<int8_t>& in,
                                   const kaldi::Matrix<int8_t>& W,
                                   const kaldi::Vector<float>& bias,
                                   const kaldi::Vector<float>& scales,
                                   kaldi::MatrixBase<float>* out,
                                   std::set<void*>* cache);
  static void ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                   const kaldi::Matrix<int16_t>& W,
                                   const kaldi::Vector<int32_t>& bias,
                                   const kaldi::Vector<float>& scales,
                                   kaldi::MatrixBase<float>* out,
                                   std::set<void*>* cache);
  static void ApplyAffineTransform(const kaldi::MatrixBase<int16_t>& in,
                                   const kaldi::Matrix<int16_t>& W,
                                   const kaldi::Vector<float>& bias,
                                   const kaldi::Vector<float>& scales,
                                   kaldi::MatrixBase<float>* out,
                                   std::set<void*>* cache);
  // Float form: out is resized to R x U (zeroed, default stride), then
  // out(r, u) = (sum over c of in(r, c) * W(u, c)) + bias[u] in single
  // precision. The two members give the same values.
  static void ApplyAffineTransform(const kaldi::MatrixBase<float>& in,
                                   const kaldi::Matrix<float>& W,
                                   const kaldi::Vector<float>& bias,
                                   kaldi::Matrix<float>* out);
  static void ApplySlowAffineTransform(const kaldi::MatrixBase<float>& in,
                                       const kaldi::Matrix<float>& W,
                                       const kaldi::Vector<float>& bias,
                                       kaldi::Matrix<float>* out);
  // Exact sum of a[i] * b[i] over i < n, no limiting; 0 for n = 0.
  static int64_t DotProductInt16Int8(const int16_t* a, const int8_t* b,
                                     size_t n);

  // ---- Absolute-maximum scans ----
  // Appends |x| of every element, row by row, to out (not cleared first).
  static void Absolute(const kaldi::MatrixBase<float>& m,
                       std::vector<float>* out);
  // The largest absolute value of the elements; 0 when there are none. NaN
  // elements are passed over.
  static float MaxAbs(const kaldi::MatrixBase<float>& m);
  static float MaxAbs(const float* x, size_t n);
  // The largest absolute value, scanning from 0 row by row over NumCols()
  // elements (an empty matrix gives 0). m is not modified. T is float.
  template <typename T>
  static T LargestAbsElem(kaldi::MatrixBase<T>* m);

  // ---- Quantisation ----
  // out[i] = round(x[i] * s[i]): the product in float, rounded in double
  // with halves away from zero. A result outside the int32_t range is
  // clamped to it, NaN gives 0. z is not used.
  static void ApplyQuantization(const float* x, const float* s, float z,
                                size_t n, int32_t* out);
  // Hands its arguments to QuantizeToInt8Neon, QuantizeToInt16Neon or
  // QuantizeToInt32Neon (matrix/neon_utils.h), which end the process. T is
  // int8_t, int16_t or int32_t.
  template <typename T>
  static void QuantizeNeon(const float* x, float scale, float offset, size_t n,
                           T* out);
  // The quantiser for integer layer inputs: out[i] = round(scale * x[i]),
  // the product in double, halves rounded away from zero, then clamped to
  // Q's range (so a large value keeps its sign); NaN gives 0. Q is int8_t
  // or int16_t.
  template <typename Q>
  static void SaturatingQuantize(const float* x, float scale, size_t n,
                                 Q* out);
  // The same for every element of in into out, which must have in's shape
  // (CHECKed).
  template <typename Q>
  static void SaturatingQuantize(const kaldi::MatrixBase<float>& in,
                                 float scale, kaldi::MatrixBase<Q>* out);

  // ---- Operations that only fail (each ends the process) ----
  // "Scale is only implemented for blas operations."
  template <typename T>
  static void Scale(T a, kaldi::MatrixBase<T>* m);
  // "DestructiveSvd is only implemented for blas operations."
  template <typename T>
  static void ApplyDestructiveSvd(kaldi::VectorBase<T>* v,
                                  kaldi::MatrixBase<T>* a,
                                  kaldi::MatrixBase<T>* b,
                                  kaldi::MatrixBase<T>* c);
  // "LapackGesvd is only implemented for blas operations."
  template <typename T>
  static void LapackGesvd(kaldi::VectorBase<T>* v, kaldi::MatrixBase<T>* a,
                          kaldi::MatrixBase<T>* b, kaldi::MatrixBase<T>* c);
  // "inverse mat is only implemented for blas operations." (float, double)
  template <typename T>
  static void ApplyInverseMat(T* p, T* q, bool flag, kaldi::MatrixBase<T>* m,
                              int* k);
  // "add mat mat is only implemented for blas operations."
  template <typename T>
  static void ApplyAddMatMat(T a, const kaldi::MatrixBase<T>& A, bool transA,
                             const kaldi::MatrixBase<T>& B, bool transB, T b,
                             kaldi::MatrixBase<T>* C);
  // "Not implemented!" (float, double)
  template <typename T>
  static void AddMatMat(T a, const kaldi::MatrixBase<T>& A,
                        const kaldi::MatrixBase<T>& B, T b,
                        kaldi::MatrixBase<T>* C);
};

// ---- Reference kernels ----
// Plain loops over raw arrays, with the arithmetic rules above. Instantiated
// for float and double unless noted.

// Largest element. float and double start from -infinity (an empty array
// gives -infinity); int8_t starts from 0, so negative or empty arrays give 0.
template <typename T>
T SlowMaximum(const T* x, size_t n);
// Smallest element, starting from +infinity; *index gets the position of its
// first occurrence, 0 when no element is below +infinity.
template <typename T>
T SlowMinimum(const T* x, size_t n, size_t* index);
// Sum of the elements in T; 0 for n = 0.
template <typename T>
T SlowSum(const T* x, size_t n);
// x[i] = log(x[i]).
template <typename T>
void SlowLog(size_t n, T* x);
// x[i] = 1 / (1 + exp(-x[i])), in double.
template <typename T>
void SlowSigmoid(size_t n, T* x);
// x[i] = exp(x[i] - max) (the difference in T); returns the sum of the new
// values in T. The values are not divided by it.
template <typename T>
T SlowSoftmaxWoNorm(size_t n, T* x);
// x[i] = x[i] + a.
template <typename T>
void SlowAddBias(T a, size_t n, T* x);
// y[i] = v[i] * a + y[i].
template <typename T>
void SlowAddPairwiseBias(T a, const T* v, size_t n, T* y);
// x[i] = x[i] * a.
template <typename T>
void SlowScale(T a, size_t n, T* x);
// y[i] = y[i] * v[i].
template <typename T>
void SlowPairwiseScale(const T* v, size_t n, T* y);
// Sum of a[i] * b[i] accumulated in R; 0 for n = 0. Instances (float,
// float) and (double, double).
template <typename T, typename R>
R SlowInnerProduct(const T* a, const T* b, size_t n);
// x[i] = (f > x[i]) ? f : x[i].
template <typename T>
void SlowApplyFloor(T f, size_t n, T* x);
// m + log(sum in double of exp(x[i] - m)), m the largest element; -infinity
// for n = 0.
template <typename T>
T SlowLogSumExp(const T* x, size_t n);
// out[i] = round(scale * x[i] + offset): product and sum in T, rounding in
// double with halves away from zero, then int32_t, then the low bits of Q (no
// clamping). T is float; Q is int8_t, uint8_t or int32_t. The caller keeps
// the values within the int32_t range.
template <typename T, typename Q>
void SlowQuantization(const T* x, T scale, T offset, size_t n, Q* out);

}  // namespace zelvar

#endif  // MATRIX_FAST_MATRIX_H_
