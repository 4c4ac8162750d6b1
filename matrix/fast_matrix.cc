/*
 * Does element-wise, row-wise and reducing arithmetic on float and double data held by the caller.
 * Matrix members walk their rows, often through ForEachRow, and hand each row pointer and length
 * to a kernel in fast_matrix_internal, to a raw-array overload or to a plain loop. No state is
 * kept between calls: results land in the caller's arrays, and each length is read from one
 * argument that the others have to match. Operations without an implementation end the process
 * through Fail. The templates are defined here, so the explicit instantiations decide which
 * element types other units can link against.
 */
#include "matrix/fast_matrix.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/log_lite.h"
#include "matrix/fast_matrix-simd.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace {

namespace fmi = fast_matrix_internal;

// Eight elements per step, then a tail of fewer than eight. Each element is
// one rounded product, so the vectorised loop gives exactly the plain
// loop's values.
template <typename T>
void Rescale(T a, int n, T* y) {
  // i carries over from the block loop to the tail. With n = 19 the blocks start at 0 and 8, and
  // the tail handles 16, 17 and 18. A zero or negative n enters neither loop.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) y[i + j] = y[i + j] * a;
  }
  for (; i < n; ++i) y[i] = y[i] * a;
}

// An int element count as a loop bound; a negative count is no elements.
size_t Count(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// f(row pointer, column count) for every row of m.
template <typename T, typename F>
void ForEachRow(kaldi::MatrixBase<T>* m, F f) {
  // The count handed to f is the column count and not the stride, so a callback that stays within
  // it leaves the padding at the end of a row alone. A matrix without rows never calls f.
  const size_t cols = Count(m->NumCols());
  for (int32_t r = 0; r < m->NumRows(); ++r) f(m->RowData(r), cols);
}

// Ends the process with one FATAL line naming this unit.
[[noreturn]] void Fail(const char* text) {
  LOG("FATAL") << text;
  // This call also keeps the [[noreturn]] promise in the compiler's eyes, which is why a non-void
  // member such as the double DotProduct can end in Fail without a return statement.
  std::exit(1);  // not reached: a FATAL message ends the process
}

// The logarithm is taken in double and rounded once on the way back to T, so a float result does
// not depend on a single-precision log routine. For T = double both casts change nothing.
template <typename T>
T LogOf(T x) {
  return static_cast<T>(std::log(static_cast<double>(x)));
}

template <typename T>
T ExpOf(T x) {
  return static_cast<T>(std::exp(static_cast<double>(x)));
}

template <typename T>
T SigmoidOf(T x) {
  // Extreme inputs need no special case: for x = -1000 the exponential overflows to infinity and
  // the quotient is 0, for x = 1000 it underflows to 0 and the quotient is 1. x = 0 gives 1 / (1 +
  // 1) = 0.5.
  return static_cast<T>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
}

// The largest of n elements from `start`, passing over NaN.
template <typename T>
T ScalarMax(const T* x, size_t n, T start) {
  T m = start;
  // A comparison with NaN is false, so m survives a NaN element; writing the test the other way
  // round would let NaN in. From -infinity, {NaN, 2, 1} gives 2. With n = 0 the result is start.
  for (size_t i = 0; i < n; ++i) m = (x[i] > m) ? x[i] : m;
  return m;
}

// term(0) ... term(n - 1) summed in R: the first n mod 8 terms in order, the
// rest eight at a time into eight partial sums, combined at the end.
template <typename R, typename Term>
R EightPartialSums(size_t n, Term term) {
  // Taking the remainder first leaves a multiple of eight, so the block loop can test i < n
  // without overrunning. For n = 19, terms 0 to 2 go into s and the blocks start at 3 and 11.
  const size_t head = n % 8;
  R s = 0;
  size_t i = 0;
  for (; i < head; ++i) s = s + term(i);
  R p[8] = {};
  for (; i < n; i += 8) {
    for (size_t j = 0; j < 8; ++j) p[j] = p[j] + term(i + j);
  }
  // Floating-point addition is not associative, so this pairing and the late addition to s are
  // part of the result. Regrouping them can change the last bits of every sum built on this
  // helper.
  return s + (((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7])));
}

// The value the maximum starts from: -infinity for floating types, 0 for the
// integer ones.
template <typename T>
T MaximumStart() {
  if constexpr (std::is_floating_point<T>::value) {
    return -std::numeric_limits<T>::infinity();
  } else {
    return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Add-shift family.

void FastMatrix::ApplyAddShift(float a, const kaldi::VectorBase<float>& v,
                               bool flag, float* y) {
  // The length comes from v alone, so y must have room for v.Dim() elements.
  fmi::AddScaled(a, v.Data(), Count(v.Dim()), y);
}

void FastMatrix::ApplyAddShift(double a, const kaldi::VectorBase<double>& v,
                               bool flag, double* y) {
  fmi::AddScaled(a, v.Data(), Count(v.Dim()), y);
}

void FastMatrix::ApplyAddShift(float a, int n, float* y) {
  fmi::AddScalar(a, Count(n), y);
}

void FastMatrix::ApplyAddShift(double a, int n, double* y) {
  fmi::AddScalar(a, Count(n), y);
}

template <typename T>
void FastMatrix::ApplyAddShift(const kaldi::VectorBase<T>& v,
                               kaldi::Matrix<T>* m) {
  // The column count is ignored because v.Dim() decides how many elements change; v must therefore
  // not be longer than a row. Multiplying by 1 is exact, so the values equal those of the plain
  // addition in ApplySlowAddShift.
  ForEachRow(m, [&v](T* row, size_t) {
    ApplyAddShift(static_cast<T>(1.0), v, true, row);
  });
}

template <typename T>
void FastMatrix::ApplySlowAddShift(const kaldi::VectorBase<T>& v,
                                   kaldi::Matrix<T>* m) {
  const T* s = v.Data();
  const size_t dim = Count(v.Dim());
  ForEachRow(m, [s, dim](T* row, size_t) {
    for (size_t k = 0; k < dim; ++k) row[k] = row[k] + s[k];
  });
}

template <typename T>
void FastMatrix::ApplyAddShift(T a, kaldi::MatrixBase<T>* m) {
  ForEachRow(m, [a](T* row, size_t cols) { fmi::AddScalar(a, cols, row); });
}

template <typename T>
void FastMatrix::ApplySlowAddShift(T a, kaldi::MatrixBase<T>* m) {
  ForEachRow(m, [a](T* row, size_t cols) {
    for (size_t k = 0; k < cols; ++k) row[k] = row[k] + a;
  });
}

template <typename T>
void FastMatrix::ApplyAddShiftToMatrixRows(T a, const kaldi::VectorBase<T>& v,
                                           kaldi::MatrixBase<T>* m) {
  ForEachRow(m, [a, &v](T* row, size_t) { ApplyAddShift(a, v, true, row); });
}

template <typename T>
void FastMatrix::ApplyAddShiftToMatrix(T a, const kaldi::MatrixBase<T>& s,
                                       kaldi::MatrixBase<T>* d) {
  // Columns are counted on s and rows on d, so s needs at least d's rows and d at least s's
  // columns. With s of 5 x 3 and d of 4 x 6, rows 0 to 3 change in columns 0 to 2 and the rest of
  // d stays as it was.
  const size_t cols = Count(s.NumCols());
  for (int32_t r = 0; r < d->NumRows(); ++r) {
    fmi::AddScaled(a, s.RowData(r), cols, d->RowData(r));
  }
}

// ---------------------------------------------------------------------------
// Rescale family.

void FastMatrix::ApplyRescale(float a, int n, float* y) { Rescale(a, n, y); }

void FastMatrix::ApplyRescale(double a, int n, double* y) { Rescale(a, n, y); }

void FastMatrix::ApplyRescale(const float* s, int n, float* y) {
  fmi::MulArray(s, Count(n), y);
}

void FastMatrix::ApplyRescale(const float* s, const float* x, int n, float* y) {
  // MulArray receives only s and y, so a different x would be ignored without notice; the CHECK
  // turns that into a failure.
  CHECK(x == y) << " (the scaled array must be the output array)";
  fmi::MulArray(s, Count(n), y);
}

void FastMatrix::ApplyRescale(const double* s, const double* x, int n,
                              double* y) {
  Fail("Apply Rescale double scale, double data, int dim, double out "
       "Unimplemented!");
}

template <typename T>
void FastMatrix::ApplyRescale(T a, kaldi::MatrixBase<T>* m) {
  // Equal column count and stride mean there is no padding, so the whole block is one run: 3 rows
  // of 16 columns with stride 16 become a single call over 48 elements. With a larger stride that
  // run would scale padding and miss the last elements. Each factor is converted to size_t before
  // the multiplication, so the product is not formed in int.
  if (m->NumCols() == m->Stride()) {
    fmi::MulScalar(a, Count(m->NumRows()) * Count(m->NumCols()), m->Data());
    return;
  }
  ForEachRow(m, [a](T* row, size_t cols) { fmi::MulScalar(a, cols, row); });
}

template <typename T>
void FastMatrix::ApplySlowRescale(T a, kaldi::MatrixBase<T>* m) {
  // The parameter order matches what ForEachRow passes, so one lambda serves both the single run
  // and the row-by-row path.
  auto scale = [a](T* x, size_t n) {
    for (size_t k = 0; k < n; ++k) x[k] = x[k] * a;
  };
  if (m->NumCols() == m->Stride()) {
    scale(m->Data(), Count(m->NumRows()) * Count(m->NumCols()));
    return;
  }
  ForEachRow(m, scale);
}

template <typename T>
void FastMatrix::ApplyRescale(const kaldi::Vector<T>& s, kaldi::Matrix<T>* m) {
  const int cols = m->NumCols();
  for (int32_t r = 0; r < m->NumRows(); ++r) {
    // The row is passed as both input and output, which is what the four-argument float form
    // CHECKs. The type of the pointers selects the overload, so T = double reaches the one that
    // calls Fail. s must have at least cols entries.
    ApplyRescale(s.Data(), m->RowData(r), cols, m->RowData(r));
  }
}

template <typename T>
void FastMatrix::ApplySlowRescale(const kaldi::Vector<T>& s,
                                  kaldi::Matrix<T>* m) {
  const T* v = s.Data();
  ForEachRow(m, [v](T* row, size_t cols) {
    for (size_t k = 0; k < cols; ++k) row[k] = row[k] * v[k];
  });
}

// ---------------------------------------------------------------------------
// Floor, logarithm, power.

void FastMatrix::ApplyFloor(float f, int n, float* y) {
  fmi::FloorScalar(f, Count(n), y);
}

void FastMatrix::ApplyFloor(double f, int n, double* y) {
  fmi::FloorScalar(f, Count(n), y);
}

template <typename T>
void FastMatrix::ApplyFloor(T f, kaldi::MatrixBase<T>* m) {
  ForEachRow(m, [f](T* row, size_t cols) { fmi::FloorScalar(f, cols, row); });
}

// The same array is source and destination, so the logarithm replaces each element in place.
void FastMatrix::ApplyLog(float* y, int n) { fmi::LogVector(Count(n), y, y); }

void FastMatrix::ApplyLog(double* y, int n) {
  for (size_t i = 0; i < Count(n); ++i) y[i] = std::log(y[i]);
}

template <typename T>
void FastMatrix::ApplyLog(kaldi::MatrixBase<T>* m) {
  ForEachRow(m, [](T* row, size_t cols) {
    // The raw-array overloads take an int length. The cast loses nothing, since cols was itself
    // made from the int returned by NumCols().
    ApplyLog(row, static_cast<int>(cols));
  });
}

template <typename T>
void FastMatrix::ApplySlowLog(kaldi::MatrixBase<T>* m) {
  ForEachRow(m, [](T* row, size_t cols) {
    for (size_t k = 0; k < cols; ++k) row[k] = LogOf(row[k]);
  });
}

void FastMatrix::ApplyPow(unsigned int p, size_t n, float* y) {
  // Passing through float rounds exponents above 2^24 that float cannot hold: p = 16777217 is
  // applied as 16777216. Smaller exponents are exact.
  const double power = static_cast<double>(static_cast<float>(p));
  for (size_t i = 0; i < n; ++i) {
    y[i] = static_cast<float>(std::pow(static_cast<double>(y[i]), power));
  }
}

template <typename T>
void FastMatrix::ApplyPow(T p, size_t n, T* y) {
  // std::pow settles the edge cases: p = 0 gives 1 for every element, NaN included, and a finite
  // negative element with a finite non-integer p gives NaN.
  const double power = static_cast<double>(p);
  for (size_t i = 0; i < n; ++i) {
    y[i] = static_cast<T>(std::pow(static_cast<double>(y[i]), power));
  }
}

// ---------------------------------------------------------------------------
// Nonlinearities.

void FastMatrix::ApplySigmoid(kaldi::Matrix<float>* m) {
  ForEachRow(m, [](float* row, size_t cols) {
    fmi::SigmoidVector(cols, row, row);
  });
}

void FastMatrix::ApplySlowSigmoid(kaldi::Matrix<float>* m) {
  ForEachRow(m, [](float* row, size_t cols) {
    for (size_t k = 0; k < cols; ++k) row[k] = SigmoidOf(row[k]);
  });
}

void FastMatrix::ApplySigmoid(kaldi::Matrix<double>* m) {
  ForEachRow(m, [](double* row, size_t cols) {
    for (size_t k = 0; k < cols; ++k) row[k] = SigmoidOf(row[k]);
  });
}

void FastMatrix::ApplyExp(int n, const float* x, float* y) {
  fmi::ExpVector(Count(n), x, y);
}

void FastMatrix::ApplySigmoid(int n, const float* x, float* y) {
  fmi::SigmoidVector(Count(n), x, y);
}

// Both float forms sum the row in the order of fmi::SumVector, so the fast
// and the plain form agree bit for bit.
void FastMatrix::ApplySoftmax(kaldi::Matrix<float>* m) {
  ForEachRow(m, [](float* row, size_t cols) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is
    // at least 1 when the maximum is finite. {1000, 1000} becomes {0, 0}, then {1, 1}, the sum is
    // 2 and each element ends as 0.5; without the shift, exp(1000) would be infinite and the row
    // NaN. The maximum must be read before the row is overwritten. A NaN element is skipped here
    // but enters the sum, which turns the whole row into NaN.
    const float max = fmi::MaxVector(
        row, cols, -std::numeric_limits<float>::infinity());
    fmi::AddScalar(-max, cols, row);  // x - max, exact as x + (-max)
    fmi::ExpVector(cols, row, row);
    // One reciprocal is taken and multiplied in, which can differ in the last bit from dividing
    // each element by the sum. ApplySlowSoftmax has to use the same two steps to match.
    const float r = 1.0f / fmi::SumVector(row, cols);
    fmi::MulScalar(r, cols, row);
  });
}

void FastMatrix::ApplySlowSoftmax(kaldi::Matrix<float>* m) {
  ForEachRow(m, [](float* row, size_t cols) {
    const float max =
        ScalarMax(row, cols, -std::numeric_limits<float>::infinity());
    // The difference is formed in float before ExpOf widens it, matching the separate AddScalar
    // step of the fast form. Subtracting in double would give other values for some inputs.
    for (size_t k = 0; k < cols; ++k) row[k] = ExpOf(row[k] - max);
    const float r = 1.0f / fmi::SumInLaneOrder(row, cols);
    for (size_t k = 0; k < cols; ++k) row[k] = row[k] * r;
  });
}

void FastMatrix::ApplySoftmax(kaldi::Matrix<double>* m) {
  ForEachRow(m, [](double* row, size_t cols) {
    const double max =
        ScalarMax(row, cols, -std::numeric_limits<double>::infinity());
    for (size_t k = 0; k < cols; ++k) row[k] = std::exp(row[k] - max);
    const double r = 1.0 / fmi::SumVector(row, cols);
    fmi::MulScalar(r, cols, row);
  });
}

// ---------------------------------------------------------------------------
// Reductions.

float FastMatrix::Max(const kaldi::VectorBase<float>& v) {
  return fmi::MaxVector(v.Data(), Count(v.Dim()),
                        -std::numeric_limits<float>::infinity());
}

float FastMatrix::Max(const kaldi::MatrixBase<float>& m) {
  // The start is the lowest finite float, not -infinity, so a matrix holding only -infinity gives
  // -FLT_MAX, while the vector form gives -infinity for such a row.
  float result = -FLT_MAX;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    const float row_max = Max(m.Row(r));
    result = (row_max > result) ? row_max : result;
  }
  return result;
}

float FastMatrix::Min(const kaldi::VectorBase<float>& v) {
  return fmi::MinVector(v.Data(), Count(v.Dim()),
                        std::numeric_limits<float>::infinity());
}

// The minimum first, then the first element equal to it: the element itself
// is returned, so a -0 / +0 tie gives the first one as a plain scan would.
float FastMatrix::Min(const kaldi::VectorBase<float>& v, size_t* index) {
  const float* x = v.Data();
  const size_t n = Count(v.Dim());
  const float inf = std::numeric_limits<float>::infinity();
  const float m = fmi::MinVector(x, n, inf);
  *index = 0;
  // An m that is not below infinity means there is no position to look for, as with an empty
  // vector, and the index stays 0. The test has to come before the search, which has no bound of
  // its own.
  if (!(m < inf)) return m;
  // The search ends because m is the value of some element. Zeros of either sign compare equal, so
  // for {3, -0, +0} it stops at index 1 and returns -0, whichever zero the kernel reported.
  size_t i = 0;
  while (!(x[i] == m)) ++i;
  *index = i;
  return x[i];
}

float FastMatrix::Min(const kaldi::MatrixBase<float>& m) {
  // Mirrors the matrix Max: if no row minimum is below FLT_MAX, for instance when every element is
  // +infinity, the result is FLT_MAX.
  float result = FLT_MAX;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    const float row_min = Min(m.Row(r));
    result = (row_min < result) ? row_min : result;
  }
  return result;
}

float FastMatrix::Sum(const kaldi::VectorBase<float>& v) {
  return fmi::SumVector(v.Data(), Count(v.Dim()));
}

double FastMatrix::Sum(const kaldi::VectorBase<double>& v) {
  return fmi::SumVector(v.Data(), Count(v.Dim()));
}

template <typename T>
T FastMatrix::LogSumExp(size_t n, const T* x) {
  // Taking out the maximum keeps the exponentials at or below 1 and is undone by adding m at the
  // end: {1000, 1000} gives sum = 2 and 1000 + log(2), about 1000.693. For n = 0 the sum is 0, its
  // log is -infinity and so is the result. If m is infinite and n is not 0, the element equal to m
  // gives infinity minus infinity, so the result is NaN.
  const T m = ScalarMax(x, n, -std::numeric_limits<T>::infinity());
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sum += std::exp(static_cast<double>(static_cast<T>(x[i] - m)));
  }
  return static_cast<T>(static_cast<double>(m) + std::log(sum));
}

// ---------------------------------------------------------------------------
// Products.

float FastMatrix::DotProduct(const float* a, const float* b, size_t n,
                             bool flag) {
  return fmi::DotVector(a, b, n);
}

double FastMatrix::DotProduct(const double* a, const double* b, size_t n) {
  Fail("Dot product double v1 double v2 size dim Unimplemented!");
}

// Rows in pairs share the loads of v; each row's dot product keeps the order
// of DotProduct, so y[i] is exactly DotProduct(row i, v) * a + b * y[i].
void FastMatrix::AddMatVec(float a, const kaldi::MatrixBase<float>& M,
                           const kaldi::VectorBase<float>& v, float b,
                           kaldi::VectorBase<float>* y, bool flag) {
  const size_t cols = Count(M.NumCols());
  const int32_t rows = M.NumRows();
  float* out = y->Data();
  int32_t r = 0;
  // Five rows are taken as (0, 1) and (2, 3), and row 4 is left for the single-row step below.
  // Results are written before later rows are computed, so y must not share storage with v or M. y
  // needs at least M.NumRows() entries.
  for (; r + 2 <= rows; r += 2) {
    float d0, d1;
    fmi::DotVectorPair(M.RowData(r), M.RowData(r + 1), v.Data(), cols, &d0,
                       &d1);
    // Because the old value is multiplied even when b is 0, a NaN or infinity already in y makes
    // the result NaN. Callers that want a plain product must pass a y with finite contents.
    out[r] = d0 * a + b * out[r];
    out[r + 1] = d1 * a + b * out[r + 1];
  }
  if (r < rows) {
    out[r] = fmi::DotVector(M.RowData(r), v.Data(), cols) * a + b * out[r];
  }
}

void FastMatrix::AddMatVec(double a, const kaldi::MatrixBase<double>& M,
                           const kaldi::VectorBase<double>& v, double b,
                           kaldi::VectorBase<double>* y) {
  Fail("Slow AddMatVec is not supported for double data.");
}

// The vector loop computes the same rounded operations as
// SlowAddVecVec<float>, element for element.
void FastMatrix::AddVecVec(float a, const kaldi::VectorBase<float>& x,
                           const kaldi::VectorBase<float>& z, float b,
                           kaldi::VectorBase<float>* y) {
  // The length is taken from y, so x and z must be at least as long.
  fmi::AddVecVecKernel(a, x.Data(), z.Data(), b, Count(y->Dim()), y->Data());
}

// For float arguments the non-template member above is preferred by overload resolution; this
// template is instantiated for double only.
template <typename T>
void FastMatrix::AddVecVec(T a, const kaldi::VectorBase<T>& x,
                           const kaldi::VectorBase<T>& z, T b,
                           kaldi::VectorBase<T>* y) {
  fmi::AddVecVecKernel(a, x.Data(), z.Data(), b, Count(y->Dim()), y->Data());
}

template <typename T>
void FastMatrix::SlowAddVecVec(T a, const kaldi::VectorBase<T>& x,
                               const kaldi::VectorBase<T>& z, T b,
                               kaldi::VectorBase<T>* y) {
  const T* xs = x.Data();
  const T* zs = z.Data();
  T* ys = y->Data();
  for (size_t i = 0; i < Count(y->Dim()); ++i) {
    // Evaluation runs left to right: x times a is rounded, then multiplied by z, then added to the
    // rounded y times b. Forming a * z first could change the last bit and break the match with
    // the float AddVecVec.
    ys[i] = xs[i] * a * zs[i] + ys[i] * b;
  }
}

// ---------------------------------------------------------------------------
// Operations that only fail.

template <typename T>
void FastMatrix::Scale(T a, kaldi::MatrixBase<T>* m) {
  // Fail does not return, so the members of this group never read their arguments or leave partial
  // output behind.
  Fail("Scale is only implemented for blas operations.");
}

template <typename T>
void FastMatrix::ApplyDestructiveSvd(kaldi::VectorBase<T>* v,
                                     kaldi::MatrixBase<T>* a,
                                     kaldi::MatrixBase<T>* b,
                                     kaldi::MatrixBase<T>* c) {
  Fail("DestructiveSvd is only implemented for blas operations.");
}

template <typename T>
void FastMatrix::LapackGesvd(kaldi::VectorBase<T>* v, kaldi::MatrixBase<T>* a,
                             kaldi::MatrixBase<T>* b, kaldi::MatrixBase<T>* c) {
  Fail("LapackGesvd is only implemented for blas operations.");
}

template <typename T>
void FastMatrix::ApplyInverseMat(T* p, T* q, bool flag, kaldi::MatrixBase<T>* m,
                                 int* k) {
  Fail("inverse mat is only implemented for blas operations.");
}

template <typename T>
void FastMatrix::ApplyAddMatMat(T a, const kaldi::MatrixBase<T>& A,
                                bool transA, const kaldi::MatrixBase<T>& B,
                                bool transB, T b, kaldi::MatrixBase<T>* C) {
  Fail("add mat mat is only implemented for blas operations.");
}

template <typename T>
void FastMatrix::AddMatMat(T a, const kaldi::MatrixBase<T>& A,
                           const kaldi::MatrixBase<T>& B, T b,
                           kaldi::MatrixBase<T>* C) {
  Fail("Not implemented!");
}

// ---------------------------------------------------------------------------
// Instantiations of the member templates.

#define ZELVAR_FAST_MATRIX_BOTH(T)                                           \
  template void FastMatrix::ApplyAddShift<T>(const kaldi::VectorBase<T>&,    \
                                             kaldi::Matrix<T>*);             \
  template void FastMatrix::ApplySlowAddShift<T>(const kaldi::VectorBase<T>&, \
                                                 kaldi::Matrix<T>*);         \
  template void FastMatrix::ApplyAddShift<T>(T, kaldi::MatrixBase<T>*);      \
  template void FastMatrix::ApplySlowAddShift<T>(T, kaldi::MatrixBase<T>*);  \
  template void FastMatrix::ApplyAddShiftToMatrixRows<T>(                    \
      T, const kaldi::VectorBase<T>&, kaldi::MatrixBase<T>*);                \
  template void FastMatrix::ApplyAddShiftToMatrix<T>(                        \
      T, const kaldi::MatrixBase<T>&, kaldi::MatrixBase<T>*);                \
  template void FastMatrix::ApplyRescale<T>(T, kaldi::MatrixBase<T>*);       \
  template void FastMatrix::ApplySlowRescale<T>(T, kaldi::MatrixBase<T>*);   \
  template void FastMatrix::ApplyRescale<T>(const kaldi::Vector<T>&,         \
                                            kaldi::Matrix<T>*);              \
  template void FastMatrix::ApplySlowRescale<T>(const kaldi::Vector<T>&,     \
                                                kaldi::Matrix<T>*);          \
  template void FastMatrix::ApplyFloor<T>(T, kaldi::MatrixBase<T>*);         \
  template void FastMatrix::ApplyLog<T>(kaldi::MatrixBase<T>*);              \
  template void FastMatrix::ApplySlowLog<T>(kaldi::MatrixBase<T>*);          \
  template void FastMatrix::ApplyPow<T>(T, size_t, T*);                      \
  template void FastMatrix::SlowAddVecVec<T>(                                \
      T, const kaldi::VectorBase<T>&, const kaldi::VectorBase<T>&, T,        \
      kaldi::VectorBase<T>*);                                                \
  template void FastMatrix::ApplyInverseMat<T>(T*, T*, bool,                 \
                                               kaldi::MatrixBase<T>*, int*); \
  template void FastMatrix::AddMatMat<T>(T, const kaldi::MatrixBase<T>&,     \
                                         const kaldi::MatrixBase<T>&, T,     \
                                         kaldi::MatrixBase<T>*);

// The bodies of these templates are visible only in this unit, so a member used elsewhere with a
// type that is not listed fails at link time. A new member template needs a line in the macro, or
// one of its own below if it serves a single type.
ZELVAR_FAST_MATRIX_BOTH(float)
ZELVAR_FAST_MATRIX_BOTH(double)
#undef ZELVAR_FAST_MATRIX_BOTH

template float FastMatrix::LogSumExp<float>(size_t, const float*);
// Float is absent here because it has its own non-template AddVecVec.
template void FastMatrix::AddVecVec<double>(double,
                                            const kaldi::VectorBase<double>&,
                                            const kaldi::VectorBase<double>&,
                                            double, kaldi::VectorBase<double>*);
template void FastMatrix::Scale<float>(float, kaldi::MatrixBase<float>*);
template void FastMatrix::ApplyDestructiveSvd<float>(
    kaldi::VectorBase<float>*, kaldi::MatrixBase<float>*,
    kaldi::MatrixBase<float>*, kaldi::MatrixBase<float>*);
template void FastMatrix::LapackGesvd<float>(kaldi::VectorBase<float>*,
                                             kaldi::MatrixBase<float>*,
                                             kaldi::MatrixBase<float>*,
                                             kaldi::MatrixBase<float>*);
template void FastMatrix::ApplyAddMatMat<float>(
    float, const kaldi::MatrixBase<float>&, bool,
    const kaldi::MatrixBase<float>&, bool, float, kaldi::MatrixBase<float>*);

// ---------------------------------------------------------------------------
// Reference kernels.

template <typename T>
T SlowMaximum(const T* x, size_t n) {
  // The integer start value is a lower limit on the result: for int8_t, {-5, -3} gives 0, not -3.
  T m = MaximumStart<T>();
  for (size_t i = 0; i < n; ++i) {
    if (x[i] > m) m = x[i];
  }
  return m;
}

template <typename T>
T SlowMinimum(const T* x, size_t n, size_t* index) {
  // For integer types infinity() returns 0, so this start value suits only floating types, and
  // only float and double are instantiated.
  T m = std::numeric_limits<T>::infinity();
  *index = 0;
  for (size_t i = 0; i < n; ++i) {
    // The strict comparison keeps the earliest of equal elements, so {4, 1, 1} reports index 1. It
    // is also false for NaN, which is therefore passed over.
    if (x[i] < m) {
      m = x[i];
      *index = i;
    }
  }
  return m;
}

template <typename T>
T SlowSum(const T* x, size_t n) {
  // The grouping depends on n: for n = 10, elements 0 and 1 are added first and elements 2 to 9 go
  // one into each partial sum. A straight left-to-right loop may differ in the last bits.
  return EightPartialSums<T>(n, [x](size_t i) { return x[i]; });
}

template <typename T>
void SlowLog(size_t n, T* x) {
  for (size_t i = 0; i < n; ++i) x[i] = LogOf(x[i]);
}

template <typename T>
void SlowSigmoid(size_t n, T* x) {
  for (size_t i = 0; i < n; ++i) x[i] = SigmoidOf(x[i]);
}

template <typename T>
T SlowSoftmaxWoNorm(size_t n, T* x) {
  // The maximum is taken before the loop overwrites x. {5, 5} becomes {1, 1} and returns 2, the
  // divisor a caller needs to finish the softmax. With n = 0 nothing is written and the return
  // value is 0.
  const T m = SlowMaximum(x, n);
  for (size_t i = 0; i < n; ++i) x[i] = ExpOf(static_cast<T>(x[i] - m));
  return SlowSum(x, n);
}

template <typename T>
void SlowAddBias(T a, size_t n, T* x) {
  for (size_t i = 0; i < n; ++i) x[i] = x[i] + a;
}

template <typename T>
void SlowAddPairwiseBias(T a, const T* v, size_t n, T* y) {
  for (size_t i = 0; i < n; ++i) y[i] = v[i] * a + y[i];
}

template <typename T>
void SlowScale(T a, size_t n, T* x) {
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * a;
}

template <typename T>
void SlowPairwiseScale(const T* v, size_t n, T* y) {
  for (size_t i = 0; i < n; ++i) y[i] = y[i] * v[i];
}

template <typename T, typename R>
R SlowInnerProduct(const T* a, const T* b, size_t n) {
  // The product is formed before the conversion to R, so an R wider than T would widen the
  // accumulation but not rescue a product that already overflowed or lost bits.
  return EightPartialSums<R>(
      n, [a, b](size_t i) { return static_cast<R>(a[i] * b[i]); });
}

template <typename T>
void SlowApplyFloor(T f, size_t n, T* x) {
  // If either value is NaN the comparison is false and the element is kept. Equality keeps it too,
  // so -0 under a floor of +0 stays -0.
  for (size_t i = 0; i < n; ++i) x[i] = (f > x[i]) ? f : x[i];
}

template <typename T>
T SlowLogSumExp(const T* x, size_t n) {
  // Uses the same steps as FastMatrix::LogSumExp, with the difference rounded to T before it is
  // widened for exp, so the two agree for float. Dropping the inner cast would not be harmless if
  // the arithmetic were moved to double.
  const T m = SlowMaximum(x, n);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sum += std::exp(static_cast<double>(static_cast<T>(x[i] - m)));
  }
  return static_cast<T>(static_cast<double>(m) + std::log(sum));
}

template <typename T, typename Q>
void SlowQuantization(const T* x, T scale, T offset, size_t n, Q* out) {
  for (size_t i = 0; i < n; ++i) {
    const T value = scale * x[i] + offset;
    // std::round moves halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3. Converting a
    // NaN or a value beyond int32_t to an integer is undefined in C++, hence the range the caller
    // has to keep.
    const int32_t rounded =
        static_cast<int32_t>(std::round(static_cast<double>(value)));
    // Narrowing keeps the low bits: 300 becomes 44 in either 8-bit type, and -1 becomes 255 in
    // uint8_t.
    out[i] = static_cast<Q>(rounded);
  }
}

#define ZELVAR_SLOW_KERNELS(T)                                    \
  template T SlowMaximum<T>(const T*, size_t);                    \
  template T SlowMinimum<T>(const T*, size_t, size_t*);           \
  template T SlowSum<T>(const T*, size_t);                        \
  template void SlowLog<T>(size_t, T*);                           \
  template void SlowSigmoid<T>(size_t, T*);                       \
  template T SlowSoftmaxWoNorm<T>(size_t, T*);                    \
  template void SlowAddBias<T>(T, size_t, T*);                    \
  template void SlowAddPairwiseBias<T>(T, const T*, size_t, T*);  \
  template void SlowScale<T>(T, size_t, T*);                      \
  template void SlowPairwiseScale<T>(const T*, size_t, T*);       \
  template T SlowInnerProduct<T, T>(const T*, const T*, size_t);  \
  template void SlowApplyFloor<T>(T, size_t, T*);                 \
  template T SlowLogSumExp<T>(const T*, size_t);

// Each type gets the whole set, with SlowInnerProduct accumulating in the element type itself.
// Other combinations, such as int8_t for SlowMaximum, need their own line below.
ZELVAR_SLOW_KERNELS(float)
ZELVAR_SLOW_KERNELS(double)
#undef ZELVAR_SLOW_KERNELS

template int8_t SlowMaximum<int8_t>(const int8_t*, size_t);
// The output type Q cannot be deduced from a return value or default, but it follows from the out
// pointer, so callers select among these three instances by the array they pass.
template void SlowQuantization<float, int8_t>(const float*, float, float,
                                              size_t, int8_t*);
template void SlowQuantization<float, uint8_t>(const float*, float, float,
                                               size_t, uint8_t*);
template void SlowQuantization<float, int32_t>(const float*, float, float,
                                               size_t, int32_t*);

}  // namespace zelvar
