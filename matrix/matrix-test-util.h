// Helpers for the matrix and vector tests only: building matrices and
// vectors from literal values and reading them back, catching the toolkit
// error, and an input stream that behaves like a pipe.
#ifndef MATRIX_MATRIX_TEST_UTIL_H_
#define MATRIX_MATRIX_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace matrix_test {

template <typename T>
using Rows = std::vector<std::vector<T>>;

// A zeroed matrix of the default stride holding `rows` (all of one length).
template <typename T>
Matrix<T> FromRows(const Rows<T>& rows) {
  Matrix<T> m(static_cast<int32_t>(rows.size()),
              rows.empty() ? 0 : static_cast<int32_t>(rows[0].size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) m(r, c) = rows[r][c];
  return m;
}

template <typename T>
Rows<T> ToRows(const MatrixBase<T>& m) {
  Rows<T> out(m.NumRows());
  for (int32_t r = 0; r < m.NumRows(); ++r)
    for (int32_t c = 0; c < m.NumCols(); ++c) out[r].push_back(m(r, c));
  return out;
}

// A matrix of element type T holding `rows` given as doubles, each value
// converted to T.
template <typename T>
Matrix<T> FromDoubleRows(const Rows<double>& rows,
                         MatrixStrideType stride = kDefaultStride) {
  const int32_t r = rows.size(), c = rows.empty() ? 0 : rows[0].size();
  Matrix<T> m(r, c, kSetZero, stride);
  for (int32_t i = 0; i < r; ++i)
    for (int32_t j = 0; j < c; ++j) m(i, j) = static_cast<T>(rows[i][j]);
  return m;
}

// The values of `m` as doubles, row by row.
template <typename T>
Rows<double> ToDoubleRows(const MatrixBase<T>& m) {
  Rows<double> out(m.NumRows());
  for (int32_t r = 0; r < m.NumRows(); ++r)
    for (int32_t c = 0; c < m.NumCols(); ++c) out[r].push_back(m(r, c));
  return out;
}

template <typename T>
Vector<T> Make(const std::vector<T>& values) {
  Vector<T> v(static_cast<int32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) v(i) = values[i];
  return v;
}

template <typename T>
std::vector<T> Values(const VectorBase<T>& v) {
  return std::vector<T>(v.Data(), v.Data() + v.Dim());
}

// Bitwise equality of two matrices of one size, any NaN matching any NaN
// (the sign of zero must agree).
template <typename T>
void ExpectSameBits(const MatrixBase<T>& a, const MatrixBase<T>& b) {
  ASSERT_EQ(a.NumRows(), b.NumRows());
  ASSERT_EQ(a.NumCols(), b.NumCols());
  for (int32_t r = 0; r < a.NumRows(); ++r) {
    for (int32_t c = 0; c < a.NumCols(); ++c) {
      if (std::isnan(a(r, c)) && std::isnan(b(r, c))) continue;
      ASSERT_EQ(a(r, c), b(r, c)) << "at (" << r << ", " << c << ")";
      ASSERT_EQ(std::signbit(a(r, c)), std::signbit(b(r, c)));
    }
  }
}

// The message of the toolkit error raised by body, or "" when none is.
inline std::string ErrorOf(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  std::string what;
  try {
    body();
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  testing::internal::GetCapturedStderr();
  return what;
}

// An input buffer that cannot seek or tell its position, like a pipe.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 private:
  std::string data_;
};

}  // namespace matrix_test
}  // namespace kaldi

#endif  // MATRIX_MATRIX_TEST_UTIL_H_
