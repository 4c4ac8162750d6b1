/*
 * Checks row orthogonalisation, the reordering of singular values with their vectors, packed
 * symmetric copies and the members that end the process. Typed tests run for float and double:
 * plain double tables are converted to the element type, the operation runs in place, and the
 * result is widened back to double for comparison. Tests that reach the random refill seed the
 * process-wide rand() first, so their draws repeat. Stderr is captured where the presence or
 * absence of a warning is part of the expected behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-test-util.h"
#include "matrix/packed-matrix.h"

namespace kaldi {
namespace {

using matrix_test::FromDoubleRows;
using matrix_test::Rows;
using matrix_test::ToDoubleRows;

template <typename T>
Vector<T> Vec(const std::vector<double>& v) {
  Vector<T> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out(i) = v[i];
  return out;
}

template <typename T>
std::vector<double> ToVec(const VectorBase<T>& v) {
  std::vector<double> out;
  for (int32_t i = 0; i < v.Dim(); ++i) out.push_back(v(i));
  return out;
}

// Rows r0 ... of m are orthonormal to the precision of T.
template <typename T>
void ExpectOrthonormalRows(const MatrixBase<T>& m) {
  // The tolerance scales with the type: about 1.2e-5 for float and 2.2e-14 for double.
  const double tol = 100 * std::numeric_limits<T>::epsilon();
  for (int32_t i = 0; i < m.NumRows(); ++i) {
    // The dot product is symmetric, so k stops at i; k == i checks unit length.
    for (int32_t k = 0; k <= i; ++k) {
      double dot = 0;
      // Products are formed and summed in double, so for float matrices the check adds almost no
      // rounding of its own.
      for (int32_t j = 0; j < m.NumCols(); ++j) dot += double(m(i, j)) * m(k, j);
      EXPECT_NEAR(i == k ? 1.0 : 0.0, dot, tol) << "rows " << i << ", " << k;
    }
  }
}

template <typename T>
class MatrixExtraTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixExtraTest, FloatTypes);

// ---- Orthogonalisation ----

TYPED_TEST(MatrixExtraTest, OrthogonalizeRowsOfIndependentRows) {
  using T = TypeParam;
  // Inputs are chosen so that the results are exact. In the first case {1, 1, 0} loses its
  // projection 1 on {1, 0, 0}, leaving {0, 1, 0} with self-product 1, well above 1% of the
  // starting 2. In the second, the rows are only scaled, by 1/2 and 1/3.
  const struct {
    Rows<double> in, out;
  } cases[] = {
      {{{1, 0, 0}, {1, 1, 0}}, {{1, 0, 0}, {0, 1, 0}}},
      {{{2, 0, 0}, {0, 0, 3}}, {{1, 0, 0}, {0, 0, 1}}},
  };
  for (const auto& c : cases) {
    Matrix<T> m = FromDoubleRows<T>(c.in);
    ::testing::internal::CaptureStderr();
    m.OrthogonalizeRows();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ToDoubleRows(m), c.out);
  }
}

TYPED_TEST(MatrixExtraTest, OrthogonalizeRowsOfRandomRowsGivesAnOrthonormalSet) {
  using T = TypeParam;
  // Six rows in nine dimensions leave room for a full orthonormal set; more rows than columns
  // could never succeed.
  Matrix<T> m(6, 9);
  srand(3);
  m.SetRandn();
  // Acceptance compares the remainder with the row's own starting self-product, so a small scale
  // alone does not count as vanishing.
  m.Row(4).Scale(T(1e-3));  // a short row is still normalised
  m.OrthogonalizeRows();
  ExpectOrthonormalRows(m);
}

TYPED_TEST(MatrixExtraTest, ZeroRowIsRandomizedWithAWarning) {
  using T = TypeParam;
  Matrix<T> m = FromDoubleRows<T>({{0, 1, 0, 0}, {0, 0, 0, 0}});
  srand(1);
  ::testing::internal::CaptureStderr();
  m.OrthogonalizeRows();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING"), std::string::npos) << err;
  EXPECT_NE(err.find("OrthogonalizeRows"), std::string::npos) << err;
  EXPECT_NE(err.find("Self-product of row 1 of matrix is 0, randomizing."),
            std::string::npos)
      << err;
  // Row 0 already has unit length, and refilling a later row must not touch it.
  EXPECT_EQ(ToDoubleRows(m)[0], (std::vector<double>{0, 1, 0, 0}));
  ExpectOrthonormalRows(m);
}

TYPED_TEST(MatrixExtraTest, RowThatVanishesExactlyIsRefilledWithoutWarning) {
  using T = TypeParam;
  // The second row starts with self-product 9, so the warning check passes; subtracting 3 times
  // {1, 0} then leaves exactly zero, which takes the silent refill branch.
  Matrix<T> m = FromDoubleRows<T>({{1, 0}, {3, 0}});
  srand(2);
  ::testing::internal::CaptureStderr();
  m.OrthogonalizeRows();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m(0, 0), T(1));
  EXPECT_EQ(m(0, 1), T(0));
  EXPECT_NEAR(m(1, 0), 0, 10 * std::numeric_limits<T>::epsilon());
  // The refill is random, so the surviving component may have either sign.
  EXPECT_NEAR(std::fabs(m(1, 1)), 1, 10 * std::numeric_limits<T>::epsilon());
}

TYPED_TEST(MatrixExtraTest, MoreRowsThanColumnsEndsInTheLoopError) {
  using T = TypeParam;
  // The first two rows become {1, 0} and {0, 1}, which span the plane. Whatever the third row is
  // refilled with, projection removes it, until the attempt limit raises the error.
  Matrix<T> m = FromDoubleRows<T>({{1, 0}, {1, 1}, {2, 5}});
  srand(4);
  ::testing::internal::CaptureStderr();
  try {
    m.OrthogonalizeRows();
    ::testing::internal::GetCapturedStderr();
    // The capture is closed on both paths, before FAIL returns and in the handler, because gtest
    // allows only one stderr capture at a time.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string(e.what()).find(
                  "Loop detected while orthogalizing matrix."),
              std::string::npos)
        << e.what();
  }
  // The first two rows were finished before the third gave up.
  EXPECT_EQ(m(0, 0), T(1));
  EXPECT_EQ(m(0, 1), T(0));
  EXPECT_NEAR(m(1, 1), 1, 10 * std::numeric_limits<T>::epsilon());
}

// ---- SVD ordering ----

TYPED_TEST(MatrixExtraTest, SortSvdOrdersValuesAndPermutesVectors) {
  using T = TypeParam;
  // With s = {1, -3, 2}, signed order gives 2, 1, -3 from old positions 2, 0, 1; by magnitude it
  // is -3, 2, 1 from 1, 2, 0. The values keep their signs either way.
  const struct {
    bool on_abs;
    std::vector<double> s;
    std::vector<int> order;  // old index of each new position
  } cases[] = {
      {false, {2, 1, -3}, {2, 0, 1}},
      {true, {-3, 2, 1}, {1, 2, 0}},
  };
  // Columns of U and rows of Vt are tagged with the old index (10 * index).
  const Rows<double> u = {{0, 10, 20, 99}, {1, 11, 21, 98}};
  const Rows<double> vt = {{0, 1}, {10, 11}, {20, 21}, {99, 98}};
  for (const auto& c : cases) {
    Vector<T> s = Vec<T>({1, -3, 2});
    Matrix<T> U = FromDoubleRows<T>(u), Vt = FromDoubleRows<T>(vt);
    SortSvd(&s, &U, &Vt, c.on_abs);
    EXPECT_EQ(ToVec(s), c.s);
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(U(0, d), T(10 * c.order[d]));
      EXPECT_EQ(U(1, d), T(10 * c.order[d] + 1));
      EXPECT_EQ(Vt(d, 0), T(10 * c.order[d]));
      EXPECT_EQ(Vt(d, 1), T(10 * c.order[d] + 1));
    }
    // Beyond the n values nothing moves.
    EXPECT_EQ(U(0, 3), T(99));
    EXPECT_EQ(Vt(3, 0), T(99));
  }
}

TYPED_TEST(MatrixExtraTest, SortSvdKeepsTheOrderOfEqualValues) {
  using T = TypeParam;
  Vector<T> s = Vec<T>({1, 1});
  Matrix<T> U = FromDoubleRows<T>({{1, 2}, {3, 4}}), Vt = FromDoubleRows<T>({{5, 6}, {7, 8}});
  SortSvd(&s, &U, &Vt);
  EXPECT_EQ(ToVec(s), (std::vector<double>{1, 1}));
  EXPECT_EQ(ToDoubleRows(U), (Rows<double>{{1, 2}, {3, 4}}));
  EXPECT_EQ(ToDoubleRows(Vt), (Rows<double>{{5, 6}, {7, 8}}));

  // Magnitudes tie: -2 and 2 keep their order; no matrices given.
  Vector<T> t = Vec<T>({-2, 5, 2, 0});
  // The element type is spelled out because it cannot be deduced from nullptr.
  SortSvd<T>(&t, nullptr, nullptr, true);
  EXPECT_EQ(ToVec(t), (std::vector<double>{5, -2, 2, 0}));
}

TYPED_TEST(MatrixExtraTest, SortSvdPutsNaNLastWithoutBreakingTheSort) {
  using T = TypeParam;
  std::vector<double> values;
  // Multiples of 3 from 0 to 39 make 14 NaNs, leaving 26 distinct numbers; hence the boundary at
  // 26 and the strict comparison below.
  for (int i = 0; i < 40; ++i) values.push_back(i % 3 == 0 ? NAN : i);
  Vector<T> s = Vec<T>(values);
  SortSvd<T>(&s, nullptr, nullptr, false);
  for (int i = 0; i < 26; ++i) {
    ASSERT_FALSE(std::isnan(s(i))) << i;
    if (i > 0) {
      EXPECT_GT(s(i - 1), s(i));
    }
  }
  for (int i = 26; i < 40; ++i) EXPECT_TRUE(std::isnan(s(i))) << i;
}

// ---- Unsupported members ----

template <typename T>
class TestSp : public SpMatrix<T> {
 public:
  // The vector holds the lower triangle row by row, n(n+1)/2 values. The base only points into
  // store_, so store_ must not be resized afterwards.
  TestSp(std::vector<T> v, int32_t n) : store_(std::move(v)) {
    this->data_ = store_.data();
    this->num_rows_ = n;
  }

 private:
  std::vector<T> store_;
};

TYPED_TEST(MatrixExtraTest, CopyFromSpOfTheOtherTypeFillsBothTriangles) {
  using T = TypeParam;
  using Other = std::conditional_t<std::is_same_v<T, float>, double, float>;
  // Rows of the packed triangle are {1}, {2, 3} and {4, 5, 6}; element (2, 1) sits at index 3 + 1
  // and holds 5, which must also appear at (1, 2).
  TestSp<Other> S({1, 2, 3, 4, 5, 6}, 3);
  Matrix<T> M(3, 3);
  M.CopyFromSp(S);
  EXPECT_EQ(ToDoubleRows(M), (Rows<double>{{1, 2, 4}, {2, 3, 5}, {4, 5, 6}}));
}

// EXPECT_EXIT runs each statement in a child process, so the objects here survive every exit. The
// patterns must match the message's spelling exactly.
TEST(MatrixExtraDeathTest, UnsupportedMembersEndTheProcess) {
  Matrix<float> m = FromDoubleRows<float>({{1, 2}, {3, 4}});
  Matrix<double> md = FromDoubleRows<double>({{1, 2}, {3, 4}});
  Vector<float> s(2);
  Matrix<float> U(2, 2), Vt(2, 2);
  float log_det = 0, sign = 0;
  double dlog_det = 0, dsign = 0;
  TestSp<float> S({1, 2, 3}, 2);
  TestSp<double> Sd({1, 2, 3}, 2);
  const auto one = ::testing::ExitedWithCode(1);
  EXPECT_EXIT(m.Cond(), one, "Cond is not implementd");
  EXPECT_EXIT(md.Cond(), one, "Cond is not implementd");
  EXPECT_EXIT(m.Invert(&log_det, &sign, true), one, "Invert is not implementd");
  EXPECT_EXIT(md.Invert(&dlog_det, &dsign), one, "Invert is not implementd");
  EXPECT_EXIT(m.Invert(), one, "Invert is not implementd");
  // Svd is exercised for float only, the one type it is instantiated for; the single-argument form
  // forwards to this one and gives the same message.
  EXPECT_EXIT(m.Svd(&s, &U, &Vt), one, "Svd is not implementd");
  EXPECT_EXIT(m.Svd(&s), one, "Svd is not implementd");
  // Source and destination share an element type here, unlike the cross-type copy above, which
  // works.
  EXPECT_EXIT(m.CopyFromSp(S), one, "CopyFromSp is not implementd");
  EXPECT_EXIT(md.CopyFromSp(Sd), one, "CopyFromSp is not implementd");
}

}  // namespace
}  // namespace kaldi
