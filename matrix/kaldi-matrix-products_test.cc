/*
 * Checks the dense matrix product, update, scaling and copy members, mainly for float and double,
 * against small hand-worked results and reference loops. The references repeat the expected order
 * of arithmetic, so results can be compared bit for bit where rounding depends on that order.
 * Where only the value matters, a long double or dense product with a tolerance is used instead.
 * Many tests first fill the destination with a marker or place it inside a larger matrix, so a
 * skipped or stray write shows up. Several tests carry one matrix through successive calls, so
 * each expected value builds on the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/packed-matrix.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::Rows;
using matrix_test::FromRows;
using matrix_test::ToRows;
using matrix_test::Make;
using matrix_test::ExpectSameBits;

// Uniform values in [-1, 1) from a fixed seed.
template <typename T>
void Fill(MatrixBase<T>* m, unsigned seed) {
  // Reseeding here makes the contents depend only on the seed and the shape, not on which tests
  // ran before.
  srand(seed);
  for (int32_t r = 0; r < m->NumRows(); ++r)
    for (int32_t c = 0; c < m->NumCols(); ++c)
      (*m)(r, c) = static_cast<T>(rand() % 2001 - 1000) / T(1000);
}

// Reads element (i, j) of op(m) by swapping the indexes, so the reference loops need no transposed
// copy. For kTrans, i must stay below the column count of m and j below its row count.
template <typename T>
T OpAt(const MatrixBase<T>& m, MatrixTransposeType t, int32_t i, int32_t j) {
  return t == kNoTrans ? m(i, j) : m(j, i);
}

// The product in its documented order: c <- beta * C(i, j); t summed from 0
// over k of op(B)(k, j) * op(A)(i, k); C(i, j) <- c + alpha * t.
template <typename T>
void PlainProduct(T alpha, const MatrixBase<T>& A, MatrixTransposeType ta,
                  const MatrixBase<T>& B, MatrixTransposeType tb, T beta,
                  MatrixBase<T>* C) {
  // The inner dimension comes from A alone; op(B) must have that many rows, and nothing here
  // checks it.
  const int32_t K = ta == kNoTrans ? A.NumCols() : A.NumRows();
  for (int32_t i = 0; i < C->NumRows(); ++i) {
    for (int32_t j = 0; j < C->NumCols(); ++j) {
      // beta multiplies even when it is 0, so a NaN already in C stays NaN. A destination passed
      // with beta 0 must therefore hold finite values beforehand.
      const T c = beta * (*C)(i, j);
      // The sum is kept apart from c and alpha is applied once at the end. Folding either into the
      // loop would change the rounding and break the bitwise comparisons.
      T t = 0;
      for (int32_t k = 0; k < K; ++k) t = t + OpAt(B, tb, k, j) * OpAt(A, ta, i, k);
      (*C)(i, j) = c + alpha * t;
    }
  }
}

// The same product in long double, as an independent reference.
template <typename T>
Rows<long double> WideProduct(T alpha, const MatrixBase<T>& A,
                              MatrixTransposeType ta, const MatrixBase<T>& B,
                              MatrixTransposeType tb, T beta,
                              const MatrixBase<T>& C) {
  const int32_t K = ta == kNoTrans ? A.NumCols() : A.NumRows();
  Rows<long double> out(C.NumRows(), std::vector<long double>(C.NumCols()));
  for (int32_t i = 0; i < C.NumRows(); ++i) {
    for (int32_t j = 0; j < C.NumCols(); ++j) {
      long double t = 0;
      for (int32_t k = 0; k < K; ++k)
        t += static_cast<long double>(OpAt(A, ta, i, k)) * OpAt(B, tb, k, j);
      // Each factor is widened before multiplying, so rounding here is no coarser than in T and
      // the result can judge both the plain loop and the tested product.
      out[i][j] = static_cast<long double>(beta) * C(i, j) + alpha * t;
    }
  }
  return out;
}

// A view with padded rows: an r x c block inside a larger matrix.
template <typename T>
struct Padded {
  // The extra 2 rows and 5 columns leave a margin around the view: one row above and below, two
  // columns to the left and three to the right. The margin is filled as well, so a stray write or
  // a wrong stride meets ordinary values, not zeros.
  Padded(int32_t r, int32_t c, unsigned seed) : storage(r + 2, c + 5) {
    Fill(&storage, seed);
  }
  // The view shares the memory of storage, so this object must outlive it. The shape may differ
  // from the one given to the constructor as long as it fits, which lets one square block serve
  // both orientations.
  SubMatrix<T> View(int32_t r, int32_t c) { return storage.Range(1, r, 2, c); }
  Matrix<T> storage;
};

// An empty fixture that lets each typed test body run once per listed type, with the element type
// available as TypeParam.
template <typename T>
class ProductTest : public ::testing::Test {};
using FloatingTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ProductTest, FloatingTypes);

// ---- AddMatMat ----

TYPED_TEST(ProductTest, AddMatMatMatchesPlainLoopAndWideReference) {
  using T = TypeParam;
  const MatrixTransposeType kinds[] = {kNoTrans, kTrans};
  const T alphas[] = {1, 0.5, -2}, betas[] = {0, 1, 0.25};
  const int32_t M = 5, N = 7, K = 9;
  unsigned seed = 1;
  for (MatrixTransposeType ta : kinds) {
    for (MatrixTransposeType tb : kinds) {
      for (T alpha : alphas) {
        for (T beta : betas) {
          SCOPED_TRACE(::testing::Message() << "ta " << ta << " tb " << tb
                                            << " alpha " << alpha << " beta "
                                            << beta);
          // K = 9 is the largest dimension, so a K x K block holds either M x K or K x M for A,
          // and likewise for B.
          Padded<T> a(K, K, seed++), b(K, K, seed++), c(M, N, seed++);
          SubMatrix<T> A = ta == kNoTrans ? a.View(M, K) : a.View(K, M);
          SubMatrix<T> B = tb == kNoTrans ? b.View(K, N) : b.View(N, K);
          SubMatrix<T> C = c.View(M, N);
          // These copies and the wide reference must be taken before AddMatMat runs, because C is
          // a view into c.storage and its old values are an input to the product.
          Matrix<T> want(C), before(c.storage);
          const Rows<long double> wide =
              WideProduct<T>(alpha, A, ta, B, tb, beta, C);
          PlainProduct<T>(alpha, A, ta, B, tb, beta, &want);
          C.AddMatMat(alpha, A, ta, B, tb, beta);
          ExpectSameBits<T>(C, want);
          // With the factor 20 applied below, the allowed difference is 2e-4 for float and 2e-12
          // for double.
          const long double tol = sizeof(T) == 4 ? 1e-5L : 1e-13L;
          for (int32_t i = 0; i < M; ++i)
            for (int32_t j = 0; j < N; ++j)
              EXPECT_NEAR(C(i, j), wide[i][j], tol * 20);
          // Elements outside the view are untouched.
          for (int32_t r = 0; r < c.storage.NumRows(); ++r) {
            for (int32_t q = 0; q < c.storage.NumCols(); ++q) {
              // The view covers rows 1 to M and columns 2 to N + 1. With M = 5 and N = 7 that is
              // rows 1 to 5 and columns 2 to 8 of a 7 x 12 storage.
              if (r < 1 || r > M || q < 2 || q > N + 1) {
                ASSERT_EQ(c.storage(r, q), before(r, q));
              }
            }
          }
        }
      }
    }
  }
}

TYPED_TEST(ProductTest, AddMatMatWithAlphaZeroOnlyScales) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // 0 * NaN is NaN, so finite results prove that the operands do not enter the sum when alpha is
  // 0: 2 * 1.5 = 3 and 2 * -3 = -6.
  Matrix<T> A = FromRows<T>({{nan, nan}, {nan, nan}});
  Matrix<T> B = FromRows<T>({{nan}, {nan}});
  Matrix<T> C = FromRows<T>({{1.5}, {-3}});
  C.AddMatMat(0, A, kNoTrans, B, kNoTrans, 2);
  EXPECT_EQ(ToRows(C), (Rows<T>{{3}, {-6}}));
}

TYPED_TEST(ProductTest, AddMatMatWithBetaZeroKeepsNaNAndInfinityAsNaN) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  Matrix<T> A = FromRows<T>({{1, 2}, {3, 4}});
  Matrix<T> B = FromRows<T>({{1, 0}, {0, 1}});
  // With beta 0 the old value is multiplied, not discarded: 0 * NaN and 0 * infinity are both NaN.
  // The finite 7 and 8 become 0, leaving the products 2 and 4.
  Matrix<T> C = FromRows<T>({{nan, 7}, {inf, 8}});
  C.AddMatMat(1, A, kNoTrans, B, kNoTrans, 0);
  EXPECT_TRUE(std::isnan(C(0, 0)));
  EXPECT_EQ(C(0, 1), 2);
  EXPECT_TRUE(std::isnan(C(1, 0)));
  EXPECT_EQ(C(1, 1), 4);
}

TYPED_TEST(ProductTest, AddMatMatTransposedAUsesItsRowCountAsInnerDimension) {
  using T = TypeParam;
  Matrix<T> A = FromRows<T>({{1, 2}, {3, 4}, {5, 6}});  // 3 x 2
  Matrix<T> B = FromRows<T>({{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}});
  Matrix<T> C(2, 4);
  // The marker 99 disappears because beta is 0. B is an identity with a column of ones appended,
  // so the result is the transpose of A followed by its row sums, 1 + 3 + 5 = 9 and 2 + 4 + 6 =
  // 12.
  C.Set(99);
  C.AddMatMat(1, A, kTrans, B, kNoTrans, 0);
  EXPECT_EQ(ToRows(C), (Rows<T>{{1, 3, 5, 9}, {2, 4, 6, 12}}));
}

TYPED_TEST(ProductTest, AddMatMatWithEmptyInnerDimensionScalesByBeta) {
  using T = TypeParam;
  Matrix<T> C(2, 3);
  C.Set(4);
  // 2 x 0 and 0 x 3 views (an owned matrix with no elements is 0 x 0).
  SubMatrix<T> A(C.Data(), 2, 0, C.Stride()), B(C.Data(), 0, 3, C.Stride());
  // The sum over no terms is 0, so each element becomes 0.5 * 4 = 2. The operands borrow C's
  // pointer only to have an address, as they hold no elements.
  C.AddMatMat(1, A, kNoTrans, B, kNoTrans, 0.5);
  EXPECT_EQ(ToRows(C), (Rows<T>{{2, 2, 2}, {2, 2, 2}}));
}

TYPED_TEST(ProductTest, AddMatMatRaisesOnShapesThatDoNotAgree) {
  using T = TypeParam;
  // The fields give the stored shapes of A, B and C; the transpose flags then decide the shapes
  // that have to agree.
  struct Case { int32_t ar, ac; MatrixTransposeType ta; int32_t br, bc;
                MatrixTransposeType tb; int32_t cr, cc; };
  const Case cases[] = {
      {2, 3, kNoTrans, 4, 5, kNoTrans, 2, 5},  // inner 3 vs 4
      {2, 3, kNoTrans, 3, 5, kNoTrans, 3, 5},  // rows
      {2, 3, kNoTrans, 3, 5, kNoTrans, 2, 4},  // columns
      {2, 3, kTrans, 2, 5, kNoTrans, 2, 5},    // op(A) is 3 x 2
      {2, 3, kNoTrans, 3, 5, kTrans, 2, 5},    // op(B) is 5 x 3
  };
  for (const Case& k : cases) {
    Matrix<T> A(k.ar, k.ac), B(k.br, k.bc), C(k.cr, k.cc);
    // Each case breaks one agreement only. In the fourth, op(A) is 3 x 2 and fits B's 2 rows, but
    // the product has 3 rows and C has 2.
    EXPECT_THROW(C.AddMatMat(1, A, k.ta, B, k.tb, 0), std::runtime_error);
  }
}

TEST(ProductDeathTest, IntegerAddMatMatEndsTheProcessWithTheStubText) {
  Matrix<int16_t> A(2, 2), B(2, 2), C(2, 2);
  // EXPECT_EXIT runs the call in a child process and matches its standard error against a regular
  // expression, hence the escaped brackets and full stop.
  EXPECT_EXIT(C.AddMatMat(1, A, kNoTrans, B, kNoTrans, 0),
              ::testing::ExitedWithCode(1),
              "gemm\\(\\) for int16 is not implemented yet\\.");
}

// With alpha 0 the integer call returns normally, as only the scaling by beta is left: 2 * 21 =
// 42. A non-zero alpha ends the process, as the test above shows.
TEST(ProductTest, IntegerAddMatMatWithAlphaZeroScales) {
  Matrix<int16_t> A(2, 2), B(2, 2), C(2, 2);
  C.Set(21);
  C.AddMatMat(0, A, kNoTrans, B, kNoTrans, 2);
  EXPECT_EQ(ToRows(C), (Rows<int16_t>{{42, 42}, {42, 42}}));
}

TYPED_TEST(ProductTest, AddMatMatBatchedRunsEachTriple) {
  using T = TypeParam;
  Matrix<T> a(4, 3), b(3, 4), c(4, 4);
  Fill(&a, 3);
  Fill(&b, 4);
  Fill(&c, 5);
  // The arguments are a start and a count. The rows of a and c are split into two halves while
  // both b views cover the whole of b, so the two small products together equal one full product.
  SubMatrix<T> a0 = a.RowRange(0, 2), a1 = a.RowRange(2, 2);
  SubMatrix<T> c0 = c.Range(0, 2, 0, 4), c1 = c.Range(2, 2, 0, 4);
  SubMatrix<T> b0 = b.ColRange(0, 4), b1 = b.ColRange(0, 4);
  Matrix<T> want(c);
  want.AddMatMat(2, a, kNoTrans, b, kNoTrans, 0.5);
  // The list holds pointers to views, so c0 and c1 must stay alive through the call; the results
  // land in c because the views share its memory.
  std::vector<SubMatrix<T>*> C = {&c0, &c1};
  AddMatMatBatched<T>(2, C, {&a0, &a1}, kNoTrans, {&b0, &b1}, kNoTrans, 0.5);
  ExpectSameBits<T>(c, want);
  // Nothing when the list is empty.
  std::vector<SubMatrix<T>*> none;
  AddMatMatBatched<T>(2, none, {}, kNoTrans, {}, kNoTrans, 0.5);
}

TYPED_TEST(ProductTest, AddMatMatMatChoosesTheCheaperAssociation) {
  using T = TypeParam;
  // A is ra x k1, B is k1 x k2 and C is k2 x cc. The costs below follow ra * k2 * (k1 + cc) for A
  // B first and k1 * cc * (k2 + ra) for B C first.
  struct Case { int32_t ra, k1, k2, cc; bool bc_first; };
  // A 10 x 1, B 1 x 10, C 10 x 10: cost_AB 1100, cost_BC 200 -> B C first.
  // A 2 x 10, B 10 x 10, C 10 x 1: cost_AB 2 * 10 * 11 = 220,
  // cost_BC 10 * 1 * 12 = 120 -> B C first. A 2 x 10, B 10 x 2, C 2 x 10:
  // cost_AB 2 * 2 * 20 = 80 < cost_BC 10 * 10 * 4 = 400 -> A B first.
  const Case cases[] = {{10, 1, 10, 10, true}, {2, 10, 10, 1, true},
                        {2, 10, 2, 10, false}};
  unsigned seed = 11;
  for (const Case& k : cases) {
    Matrix<T> A(k.ra, k.k1), B(k.k1, k.k2), C(k.k2, k.cc), D(k.ra, k.cc);
    Fill(&A, seed++);
    Fill(&B, seed++);
    Fill(&C, seed++);
    Fill(&D, seed++);
    Matrix<T> want(D);
    if (k.bc_first) {
      // The temporary starts at zero, which matters because PlainProduct still reads its target
      // when beta is 0.
      Matrix<T> bc(k.k1, k.cc);
      PlainProduct<T>(1, B, kNoTrans, C, kNoTrans, 0, &bc);
      PlainProduct<T>(3, A, kNoTrans, bc, kNoTrans, 0.5, &want);
    } else {
      Matrix<T> ab(k.ra, k.k2);
      PlainProduct<T>(1, A, kNoTrans, B, kNoTrans, 0, &ab);
      PlainProduct<T>(3, ab, kNoTrans, C, kNoTrans, 0.5, &want);
    }
    // The two groupings are equal in exact arithmetic but round differently, so matching bits
    // reveal which one was used. alpha 3 and beta 0.5 belong to the second product only; the first
    // one runs with 1 and 0.
    D.AddMatMatMat(3, A, kNoTrans, B, kNoTrans, C, kNoTrans, 0.5);
    ExpectSameBits<T>(D, want);
  }
}

TYPED_TEST(ProductTest, AddMatMatMatHandlesTransposedFactors) {
  using T = TypeParam;
  Matrix<T> A(3, 4), B(5, 3), C(2, 5), D(4, 2);
  Fill(&A, 21);
  Fill(&B, 22);
  Fill(&C, 23);
  // Explicit transposes give the same factors as the kTrans flags: 4 x 3, 3 x 5 and 5 x 2. Equal
  // shapes mean equal costs, so both calls should group the product alike and agree to the bit.
  Matrix<T> At(A, kTrans), Bt(B, kTrans), Ct(C, kTrans);
  Matrix<T> want(4, 2);
  want.AddMatMatMat(1, At, kNoTrans, Bt, kNoTrans, Ct, kNoTrans, 0);
  D.AddMatMatMat(1, A, kTrans, B, kTrans, C, kTrans, 0);
  ExpectSameBits<T>(D, want);
}

// ---- AddMat, SymAddMat2, sparse and structured products ----

TYPED_TEST(ProductTest, AddMatOfItself) {
  using T = TypeParam;
  Matrix<T> M = FromRows<T>({{1, 2}, {3, 4}});
  M.AddMat(1, M, kTrans);
  EXPECT_EQ(ToRows(M), (Rows<T>{{2, 5}, {5, 8}}));
  M = FromRows<T>({{1, 2}, {3, 4}});
  M.AddMat(2, M, kNoTrans);
  EXPECT_EQ(ToRows(M), (Rows<T>{{3, 6}, {9, 12}}));
  M = FromRows<T>({{1, 2}, {3, 4}});
  // Element (0, 1) is 2 + 0.5 * 3 = 3.5 and (1, 0) is 3 + 0.5 * 2 = 4. Using the updated 3.5 for
  // the second would give 4.75, so both old values must be read before either is written.
  M.AddMat(0.5, M, kTrans);  // pairs from the old values
  EXPECT_EQ(ToRows(M), (Rows<T>{{1.5, 3.5}, {4, 6}}));
}

TYPED_TEST(ProductTest, AddMatFromAnotherMatrixAndItsTranspose) {
  using T = TypeParam;
  Matrix<T> A = FromRows<T>({{1, 2, 3}, {4, 5, 6}});
  Matrix<T> M(2, 3);
  M.Set(1);
  M.AddMat(2, A, kNoTrans);
  EXPECT_EQ(ToRows(M), (Rows<T>{{3, 5, 7}, {9, 11, 13}}));
  Matrix<T> N(3, 2);
  N.AddMat(-1, A, kTrans);
  EXPECT_EQ(ToRows(N), (Rows<T>{{-1, -4}, {-2, -5}, {-3, -6}}));
}

TYPED_TEST(ProductTest, SymAddMat2WritesTheLowerTriangleOnly) {
  using T = TypeParam;
  Matrix<T> A = FromRows<T>({{1, 2}, {3, 4}});
  Matrix<T> C = FromRows<T>({{7, 7}, {7, 7}});
  // A times its transpose is 5, 11, 25 in the lower triangle. The 7 above the diagonal shows that
  // this element is not even scaled by beta 0.
  C.SymAddMat2(1, A, kNoTrans, 0);
  EXPECT_EQ(ToRows(C), (Rows<T>{{5, 7}, {11, 25}}));
  C.Set(1);
  // The old ones are doubled before the products are added, so 10 + 2 = 12, 14 + 2 = 16 and 20 + 2
  // = 22, while the upper 1 stays as it was.
  C.SymAddMat2(1, A, kTrans, 2);  // A^T A: 10, 14, 20
  EXPECT_EQ(ToRows(C), (Rows<T>{{12, 1}, {16, 22}}));
}

// The sparse-aware products add alpha * a * b term by term onto beta * C.
TYPED_TEST(ProductTest, SparseProductsSkipZerosAndMatchTheDenseProduct) {
  using T = TypeParam;
  const MatrixTransposeType kinds[] = {kNoTrans, kTrans};
  unsigned seed = 31;
  for (MatrixTransposeType ta : kinds) {
    for (MatrixTransposeType tb : kinds) {
      // The stored shapes are chosen so that op(A) is 3 x 4 and op(B) is 4 x 5 in all four
      // combinations.
      Matrix<T> A(ta == kNoTrans ? 3 : 4, ta == kNoTrans ? 4 : 3);
      Matrix<T> B(tb == kNoTrans ? 4 : 5, tb == kNoTrans ? 5 : 4);
      Fill(&A, seed++);
      Fill(&B, seed++);
      // Both positions exist in either orientation. The negative zero compares equal to 0, so it
      // has to be skipped like a plain zero.
      A(1, 1) = 0;
      B(2, 0) = -0.0;
      Matrix<T> C0(3, 5);
      Fill(&C0, seed++);
      Matrix<T> want(C0);
      // Term order of the sparse-vector product: y <- beta * y, then
      // y <- y + x_k * (alpha * a) for each non-zero x_k.
      const T alpha = 0.75, beta = 2;
      Matrix<T> smat_want(C0), matsmat_want(C0);
      for (int32_t i = 0; i < 3; ++i) {
        for (int32_t j = 0; j < 5; ++j) {
          // Both sums start from the same scaled value but differ in which factor alpha multiplies
          // first and which zeros are skipped, so each method needs its own expected matrix.
          T y = beta * C0(i, j), z = beta * C0(i, j);
          for (int32_t k = 0; k < 4; ++k) {
            const T a = OpAt(A, ta, i, k), b = OpAt(B, tb, k, j);
            if (b != 0) y = y + b * (alpha * a);  // AddMatSmat: x = op(B) col
            if (a != 0) z = z + a * (alpha * b);  // AddSmatMat: x = op(A) row
          }
          matsmat_want(i, j) = y;
          smat_want(i, j) = z;
        }
      }
      Matrix<T> C1(C0), C2(C0);
      C1.AddMatSmat(alpha, A, ta, B, tb, beta);
      C2.AddSmatMat(alpha, A, ta, B, tb, beta);
      ExpectSameBits<T>(C1, matsmat_want);
      ExpectSameBits<T>(C2, smat_want);
      // The dense product sums from 0 and applies alpha last, so it rounds differently and is
      // compared with a tolerance.
      want.AddMatMat(alpha, A, ta, B, tb, beta);
      for (int32_t i = 0; i < 3; ++i)
        for (int32_t j = 0; j < 5; ++j) EXPECT_NEAR(C1(i, j), want(i, j), 1e-5);
    }
  }
}

// Packed matrices built by the test: P(i, j), j <= i, at i (i + 1) / 2 + j.
template <typename T>
class TestTp : public TpMatrix<T> {
 public:
  // Takes over the values and points the base class at them, so store_ must keep its size and live
  // as long as the matrix is used. The vector needs n (n + 1) / 2 values, which is not checked.
  // For {1, 2, 3, 4, 5, 6}, P(2, 1) is at 2 * 3 / 2 + 1 = 4 and reads 5.
  explicit TestTp(std::vector<T> v, int32_t n) : store_(std::move(v)) {
    this->data_ = store_.data();
    this->num_rows_ = n;
  }

 private:
  std::vector<T> store_;
};

template <typename T>
class TestSp : public SpMatrix<T> {
 public:
  // Uses the same storage scheme as TestTp, but an element above the diagonal stands for its
  // mirror: (0, 2) is stored at (2, 0).
  explicit TestSp(std::vector<T> v, int32_t n) : store_(std::move(v)) {
    this->data_ = store_.data();
    this->num_rows_ = n;
  }

 private:
  std::vector<T> store_;
};

TYPED_TEST(ProductTest, AddMatTpUsesTheExpandedTriangle) {
  using T = TypeParam;
  TestTp<T> P({1, 2, 3, 4, 5, 6}, 3);  // [[1,0,0],[2,3,0],[4,5,6]]
  Matrix<T> A = FromRows<T>({{1, 1, 1}, {0, 1, 0}});
  Matrix<T> C(2, 3);
  // The first row of A is all ones, so it yields the column sums of P: 1 + 2 + 4 = 7, 3 + 5 = 8
  // and 6. The second row picks out row 1 of P.
  C.AddMatTp(1, A, kNoTrans, P, kNoTrans, 0);
  EXPECT_EQ(ToRows(C), (Rows<T>{{7, 8, 6}, {2, 3, 0}}));
  C.AddMatTp(1, A, kNoTrans, P, kTrans, 0);
  EXPECT_EQ(ToRows(C), (Rows<T>{{1, 5, 15}, {0, 3, 5}}));
}

TYPED_TEST(ProductTest, CopyFromTpFillsOneTriangleFromEitherType) {
  using T = TypeParam;
  TestTp<double> P({1.5, 2, 3, 4, 5, 6}, 3);
  Matrix<T> M(3, 3);
  // The marker shows that the other triangle is written with zeros and not merely left alone. The
  // source types differ so that one of the two copies converts in each instantiation.
  M.Set(9);
  M.CopyFromTp(P, kNoTrans);
  EXPECT_EQ(ToRows(M), (Rows<T>{{1.5, 0, 0}, {2, 3, 0}, {4, 5, 6}}));
  TestTp<float> Q({1, 2, 3, 4, 5, 6}, 3);
  M.CopyFromTp(Q, kTrans);
  EXPECT_EQ(ToRows(M), (Rows<T>{{1, 2, 4}, {0, 3, 5}, {0, 0, 6}}));
}

TEST(ProductTest, CopyFromTpRoundsDoubleToNearestFloat) {
  TestTp<double> P({0.1}, 1);
  Matrix<float> M(1, 1);
  M.CopyFromTp(P);
  EXPECT_EQ(M(0, 0), 0.1f);
}

TEST(ProductTest, CopyFromSpOfTheOtherTypeFillsTheSymmetricMatrix) {
  TestSp<double> S({1, 2, 3, 4, 5, 6}, 3);
  Matrix<float> M(3, 3);
  // Elements above the diagonal mirror the stored ones: M(0, 2) takes S(2, 0), the packed value 4.
  M.CopyFromSp(S);
  EXPECT_EQ(ToRows(M), (Rows<float>{{1, 2, 4}, {2, 3, 5}, {4, 5, 6}}));
}

TEST(ProductDeathTest, SymmetricPackedProductsEndTheProcess) {
  TestSp<float> S({1, 2, 3}, 2);
  Matrix<float> A(2, 2), C(2, 2);
  // Both products stop with the same message, and the pattern has to keep its exact spelling to
  // match.
  EXPECT_EXIT(C.AddMatSp(1, A, kNoTrans, S, 0), ::testing::ExitedWithCode(1),
              "CopyFromSp is not implementd");
  EXPECT_EXIT(C.AddSpMat(1, S, A, kNoTrans, 0), ::testing::ExitedWithCode(1),
              "CopyFromSp is not implementd");
}

TYPED_TEST(ProductTest, AddMatBlocksSumsOrBroadcastsBlocks) {
  using T = TypeParam;
  Matrix<T> big(4, 6);
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 6; ++c) big(r, c) = 10 * r + c;
  // Summing: six 2 x 2 blocks of big added onto a 2 x 2 matrix.
  Matrix<T> small(2, 2);
  // The shapes select the mode: a destination smaller than the source receives the sum of the
  // blocks, while a larger one has the source repeated over it.
  small.AddMatBlocks(1, big, kNoTrans);
  // Block (k, l) element (i, j) = 10 (2k + i) + 2l + j; summed over k < 2,
  // l < 3: 3 * 20 + 6 * 10 i + 2 * 6 + 6 j.
  EXPECT_EQ(ToRows(small), (Rows<T>{{72, 78}, {132, 138}}));
  // Summing transposed blocks: the 3 x 2 destination takes op(X) of 2 x 3
  // blocks X; with A 4 x 6 there are 2 x 2 of them.
  Matrix<T> tall(3, 2);
  // Element (i, j) of the destination collects element (j, i) of each 2 x 3 block, so the loop
  // below rebuilds the sum with one transposed AddMat per block.
  tall.AddMatBlocks(1, big, kTrans);
  Matrix<T> want(3, 2);
  for (int32_t k = 0; k < 2; ++k)
    for (int32_t l = 0; l < 2; ++l)
      want.AddMat(1, SubMatrix<T>(big, 2 * k, 2, 3 * l, 3), kTrans);
  EXPECT_EQ(ToRows(tall), ToRows(want));
  // Broadcasting: A added onto every A-sized block.
  Matrix<T> A = FromRows<T>({{1, 2}, {3, 4}});
  Matrix<T> dest(4, 6);
  dest.AddMatBlocks(2, A, kNoTrans);
  for (int32_t r = 0; r < 4; ++r)
    for (int32_t c = 0; c < 6; ++c) EXPECT_EQ(dest(r, c), 2 * A(r % 2, c % 2));
}

TYPED_TEST(ProductTest, AddMatBlocksRaisesOnSizesItCannotUse) {
  using T = TypeParam;
  Matrix<T> A = FromRows<T>({{1, 2}, {3, 4}});
  // 3 rows are not a multiple of A's 2, so A cannot tile the destination even though the 6 columns
  // would fit.
  Matrix<T> odd(3, 6);
  // A try block is used instead of EXPECT_THROW so that the message can be examined; ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    odd.AddMatBlocks(1, A, kNoTrans);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid sizes of arguments"),
              std::string::npos);
  }
  EXPECT_EQ(odd(0, 0), 0);
  Matrix<T> dest(4, 6);
  try {
    // The sizes fit here, so the flag alone causes the error. kTrans is accepted when blocks are
    // summed but not when the source is repeated.
    dest.AddMatBlocks(1, A, kTrans);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Transposed operation not supported currently."),
              std::string::npos);
  }
  EXPECT_EQ(dest(0, 0), 0);
}

TYPED_TEST(ProductTest, TraceMatMatReadsEachOperandWithItsOwnStride) {
  using T = TypeParam;
  Matrix<T> store_a(2, 4, kSetZero, kStrideEqualNumCols);
  SubMatrix<T> A(store_a.Data(), 2, 3, 4);  // 2 x 3, stride 4
  A(0, 0) = 1; A(0, 1) = 2; A(0, 2) = 3;
  A(1, 0) = 4; A(1, 1) = 5; A(1, 2) = 6;
  store_a(0, 3) = 100;  // in the gap, never read
  Matrix<T> B = FromRows<T>({{1, 2}, {3, 4}, {5, 6}});
  // Bp is packed with stride 2 while A has stride 4, so walking both with a single stride would
  // pair the wrong elements or pick up the 100.
  Matrix<T> Bp(3, 2, kSetZero, kStrideEqualNumCols);
  Bp.CopyFromMat(B);
  // trace(A B) = (1 + 6 + 15) + (8 + 20 + 36) = 86.
  EXPECT_EQ(TraceMatMat<T>(A, Bp, kNoTrans), 86);
  // kTrans pairs A(i, j) with B(i, j): a sum of squares with B = A.
  EXPECT_EQ(TraceMatMat<T>(A, A, kTrans), 91);
}

// ---- Vector updates and scaling ----

TYPED_TEST(ProductTest, AddVecVecOfTheSameTypeIsTheRankOneUpdate) {
  using T = TypeParam;
  Matrix<T> M(2, 3);
  M.Set(1);
  Vector<T> a = Make<T>({1, 2}), b = Make<T>({1, 10, 100});
  // Element (1, 2) is 1 + 0.5 * 2 * 100 = 101; the chosen numbers are exact in both types, so
  // plain equality is enough.
  M.AddVecVec(T(0.5), a, b);
  EXPECT_EQ(ToRows(M), (Rows<T>{{1.5, 6, 51}, {2, 11, 101}}));
  const T nan = std::numeric_limits<T>::quiet_NaN();
  Vector<T> n = Make<T>({nan, nan});
  M.AddVecVec(T(0), n, b);  // alpha 0: nothing, not even NaN
  EXPECT_EQ(M(0, 0), 1.5);
}

TEST(ProductTest, AddVecVecFromDoubleSwitchesToConversionAbove100Elements) {
  // Values whose rounding differs between the two evaluations.
  const double a0 = 1.0 / 3, b0 = 1.0 / 7;
  // 10 x 10 is exactly 100 elements and 10 x 11 is 110, so the two sizes sit on either side of the
  // switch.
  for (int32_t cols : {10, 11}) {
    SCOPED_TRACE(cols);
    Matrix<float> M(10, cols);
    M.Set(0.1f);
    Vector<double> a(10), b(cols);
    a.Set(a0);
    b.Set(b0);
    M.AddVecVec(0.3f, a, b);
    float want;
    if (cols == 10) {
      // In the small case alpha * a is rounded to float first, then the product with b and the
      // addition are done in double and rounded once on storing.
      const float s = static_cast<float>(0.3f * a0);
      want = static_cast<float>(static_cast<double>(0.1f) +
                                static_cast<double>(s) * b0);
    } else {
      // In the large case both vectors are rounded to float first and each later step is float
      // arithmetic, with alpha applied to a before b.
      const float fa = static_cast<float>(a0), fb = static_cast<float>(b0);
      want = ((fa * 0.3f) * fb) + 0.1f;
    }
    EXPECT_EQ(M(9, cols - 1), want);
  }
}

TEST(ProductTest, AddVecVecFromFloatOnADoubleMatrix) {
  Matrix<double> M(2, 2);
  M.Set(0.1);
  Vector<float> a(2), b(2);
  a.Set(1.0f / 3);
  b.Set(1.0f / 7);
  M.AddVecVec(0.3, a, b);
  // alpha * a is computed in double but stored as float, and the product with b is float too. Only
  // the final addition has double precision, so the expected value must keep both roundings.
  const float s = static_cast<float>(0.3 * a(0));
  const float p = s * b(0);
  EXPECT_EQ(M(1, 1), 0.1 + static_cast<double>(p));
}

TEST(ProductTest, AddVecToColsBuildsOnesAbove64Rows) {
  for (int32_t rows : {64, 65}) {
    SCOPED_TRACE(rows);
    Matrix<float> M(rows, 3);
    M.Set(0.1f);
    Vector<float> v(rows);
    v.Set(1.0f / 3);
    M.AddVecToCols(0.7f, v);
    // Up to 64 rows, alpha * v is added directly. Above that the update goes through a rank-one
    // product with a vector of ones, which multiplies v by alpha, then by 1, and adds the old
    // element last.
    const float plain = 0.1f + 0.7f * (1.0f / 3);
    const float rank_one = (((1.0f / 3) * 0.7f) * 1.0f) + 0.1f;
    EXPECT_EQ(M(rows - 1, 2), rows > 64 ? rank_one : plain);
    EXPECT_NEAR(M(0, 0), 0.1f + 0.7f / 3, 1e-6);
  }
}

TYPED_TEST(ProductTest, AddVecToRowsAddsToEveryRow) {
  using T = TypeParam;
  Matrix<T> M(2, 3);
  M.AddVecToRows(2, Make<T>({1, 2, 3}));
  EXPECT_EQ(ToRows(M), (Rows<T>{{2, 4, 6}, {2, 4, 6}}));
}

TYPED_TEST(ProductTest, DiagonalUpdatesScaleRowsOrColumnsOfTheOperand) {
  using T = TypeParam;
  Matrix<T> M = FromRows<T>({{1, 2}, {3, 4}});
  Matrix<T> C = FromRows<T>({{10, 10}, {10, 10}});
  C.AddDiagVecMat(1, Make<T>({1, 2}), M, kNoTrans, 1);
  EXPECT_EQ(ToRows(C), (Rows<T>{{11, 12}, {16, 18}}));
  // With kTrans the weights apply to the rows of the transposed operand: its second row (2, 4)
  // times 2 gives (4, 8). beta 0 drops the previous C.
  C.AddDiagVecMat(1, Make<T>({1, 2}), M, kTrans, 0);
  EXPECT_EQ(ToRows(C), (Rows<T>{{1, 3}, {4, 8}}));
  // The weights now scale columns, and the previous result is doubled: (0, 1) is 2 * 2 + 2 * 3 =
  // 10.
  C.AddMatDiagVec(1, M, kNoTrans, Make<T>({1, 2}), 2);
  EXPECT_EQ(ToRows(C), (Rows<T>{{3, 10}, {11, 24}}));
  C.AddMatDiagVec(2, M, kTrans, Make<T>({1, 0}), 0);
  EXPECT_EQ(ToRows(C), (Rows<T>{{2, 0}, {4, 0}}));
}

TYPED_TEST(ProductTest, RowAndColumnScaling) {
  using T = TypeParam;
  Matrix<T> M = FromRows<T>({{1, 2, 3}, {4, 5, 6}});
  M.MulRowsVec(Make<T>({2, -1}));
  EXPECT_EQ(ToRows(M), (Rows<T>{{2, 4, 6}, {-4, -5, -6}}));
  M.MulColsVec(Make<T>({1, 0, 0.5}));
  EXPECT_EQ(ToRows(M), (Rows<T>{{2, 0, 3}, {-4, -0.0, -3}}));
  Matrix<T> D = FromRows<T>({{1, 1}, {1, 1}});
  D.DivRowsVec(Make<T>({3, 4}));
  // The row is multiplied by the reciprocal instead of being divided element by element, so the
  // expected value repeats those two roundings.
  EXPECT_EQ(D(0, 1), T(1) * (T(1) / T(3)));
  EXPECT_EQ(D(1, 0), 0.25);
}

TYPED_TEST(ProductTest, MulRowsGroupMatScalesEachGroup) {
  using T = TypeParam;
  Matrix<T> M = FromRows<T>({{1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6}});
  Matrix<T> S = FromRows<T>({{2, 3, 4}, {-1, 0, 1}});
  // The group width is 6 / 3 = 2 columns, so column c of a row is scaled by S(r, c / 2). Columns 2
  // and 3 of row 1 use S(1, 1) = 0.
  M.MulRowsGroupMat(S);
  EXPECT_EQ(ToRows(M), (Rows<T>{{2, 2, 3, 3, 4, 4}, {-1, -2, 0, 0, 5, 6}}));
}

TYPED_TEST(ProductTest, ScaleAndElementProductsOnPaddedViews) {
  using T = TypeParam;
  Matrix<T> store(3, 5);
  store.Set(7);
  // Covers rows 0 and 1 and columns 1 to 3. The 7s left around it show that scaling follows the
  // stride and skips the gaps between rows.
  SubMatrix<T> view = store.Range(0, 2, 1, 3);
  view.Scale(2);
  EXPECT_EQ(ToRows(store), (Rows<T>{{7, 14, 14, 14, 7}, {7, 14, 14, 14, 7},
                                    {7, 7, 7, 7, 7}}));
  // The factors are powers of two up to sign, so multiplying and then dividing by them restores 14
  // exactly.
  Matrix<T> A = FromRows<T>({{1, 2, 4}, {-1, 0.5, 2}});
  view.MulElements(A);
  EXPECT_EQ(ToRows(view), (Rows<T>{{14, 28, 56}, {-14, 7, 28}}));
  view.DivElements(A);
  EXPECT_EQ(ToRows(view), (Rows<T>{{14, 14, 14}, {14, 14, 14}}));
  // Without padding the elements form one contiguous run, a layout the padded view above does not
  // cover.
  Matrix<T> packed(2, 3, kSetZero, kStrideEqualNumCols);
  packed.Set(3);
  packed.Scale(-1);
  EXPECT_EQ(ToRows(packed), (Rows<T>{{-3, -3, -3}, {-3, -3, -3}}));
}

// ---- Element-wise combinations and sparse additions ----

TYPED_TEST(ProductTest, ElementWiseCombinations) {
  using T = TypeParam;
  Matrix<T> A = FromRows<T>({{1, 2}, {3, 4}});
  Matrix<T> B = FromRows<T>({{2, 2}, {0.5, 0}});
  Matrix<T> C = FromRows<T>({{1, 1}, {1, 1}});
  C.AddMatMatElements(2, A, B, 3);
  EXPECT_EQ(ToRows(C), (Rows<T>{{7, 11}, {6, 3}}));
  Matrix<T> D(2, 2);
  // Computes a * b / c element by element: (1, 0) is 3 * 3 / 0.5 = 18, and the zero divisor in (1,
  // 1) leaves a = 4.
  D.SetMatMatDivMat(A, FromRows<T>({{3, 3}, {3, 3}}), B);
  EXPECT_EQ(D(1, 1), 4);  // c = 0 copies a
  EXPECT_EQ(D(0, 0), static_cast<T>(1.0f * (3.0f / 2.0f)));
  EXPECT_EQ(D(1, 0), 18);
  Matrix<T> E(2, 2);
  E.AddMatMatDivMat(A, B, FromRows<T>({{4, 2}, {3, 1}}));
  EXPECT_EQ(ToRows(E), (Rows<T>{{0.5, 2}, {0.5, 0}}));
  Matrix<T> F(A);
  // When the first operand is the destination itself, the result replaces the old value instead of
  // being added: (0, 0) becomes 1 * 2 / 1 = 2, where adding would give 3.
  F.AddMatMatDivMat(F, B, FromRows<T>({{1, 1}, {1, 1}}));  // A is this
  EXPECT_EQ(ToRows(F), (Rows<T>{{2, 4}, {1.5, 0}}));
}

TEST(ProductTest, SetMatMatDivMatComputesInSinglePrecisionForDouble) {
  Matrix<double> A(1, 1), B(1, 1), C(1, 1), D(1, 1);
  A(0, 0) = 1.0 / 3;
  B(0, 0) = 1;
  C(0, 0) = 7;
  D.SetMatMatDivMat(A, B, C);
  // The operands are narrowed to float and b / c is formed before multiplying by a; only the
  // finished float is widened, so the double result carries float precision.
  EXPECT_EQ(D(0, 0), static_cast<double>(static_cast<float>(1.0 / 3) *
                                         (1.0f / 7.0f)));
}

TYPED_TEST(ProductTest, AddElementsAddsEachEntryInOrder) {
  using T = TypeParam;
  Matrix<T> M(2, 2);
  // Each entry is row, column and value. Position (0, 1) appears twice and both count: 2 * 2 + 2 *
  // 1 = 6.
  std::vector<MatrixElement<T>> entries = {{0, 1, 2}, {1, 0, 3}, {0, 1, 1}};
  M.AddElements(2, entries);
  EXPECT_EQ(ToRows(M), (Rows<T>{{0, 6}, {6, 0}}));
}

// ---- Gathers and scatters ----

TYPED_TEST(ProductTest, CopyRowsWritesZeroRowsForNegativeIndexesAndNulls) {
  using T = TypeParam;
  Matrix<T> src = FromRows<T>({{1, 2}, {3, 4}, {5, 6}});
  Matrix<T> M(4, 2);
  M.Set(9);
  // One index per destination row; any negative value gives a zero row, so -5 acts like -1.
  const int32_t idx[] = {2, -1, 0, -5};
  M.CopyRows(src, idx);
  EXPECT_EQ(ToRows(M), (Rows<T>{{5, 6}, {0, 0}, {1, 2}, {0, 0}}));
  M.Set(9);
  const T* ptrs[] = {nullptr, src.RowData(1), nullptr, src.RowData(0)};
  M.CopyRows(ptrs);
  EXPECT_EQ(ToRows(M), (Rows<T>{{0, 0}, {3, 4}, {0, 0}, {1, 2}}));
}

TYPED_TEST(ProductTest, AddRowsSkipsMinusOneAndNullPointers) {
  using T = TypeParam;
  Matrix<T> src = FromRows<T>({{1, 2}, {3, 4}});
  Matrix<T> M(3, 2);
  M.Set(1);
  // Unlike CopyRows, a skipped index leaves the row unchanged, and one source row may be used
  // repeatedly: 1 + 2 * 3 = 7 in both rows 0 and 2.
  const int32_t idx[] = {1, -1, 1};
  M.AddRows(2, src, idx);
  EXPECT_EQ(ToRows(M), (Rows<T>{{7, 9}, {1, 1}, {7, 9}}));
  const T* ptrs[] = {src.RowData(0), nullptr, nullptr};
  M.AddRows(-1, ptrs);
  EXPECT_EQ(ToRows(M), (Rows<T>{{6, 7}, {1, 1}, {7, 9}}));
}

TYPED_TEST(ProductTest, CopyToRowsAndAddToRowsScatterToNonNullRows) {
  using T = TypeParam;
  Matrix<T> M = FromRows<T>({{1, 2}, {3, 4}});
  Matrix<T> dst(3, 2);
  dst.Set(5);
  // Row i of M goes to the address in entry i, so the targets can be in any order; a null entry
  // drops that row.
  T* ptrs[] = {dst.RowData(2), nullptr};
  M.CopyToRows(ptrs);
  EXPECT_EQ(ToRows(dst), (Rows<T>{{5, 5}, {5, 5}, {1, 2}}));
  T* ptrs2[] = {nullptr, dst.RowData(0)};
  M.AddToRows(2, ptrs2);
  EXPECT_EQ(ToRows(dst), (Rows<T>{{11, 13}, {5, 5}, {1, 2}}));
}

TYPED_TEST(ProductTest, ColumnGathersAndRowProducts) {
  using T = TypeParam;
  Matrix<T> src = FromRows<T>({{1, 2, 3}, {4, 5, 6}});
  Matrix<T> M(2, 4);
  M.Set(9);
  const int32_t idx[] = {2, -1, 0, 2};
  M.CopyCols(src, idx);
  EXPECT_EQ(ToRows(M), (Rows<T>{{3, 0, 1, 3}, {6, 0, 4, 6}}));
  // A negative index leaves the column as it is here, whereas CopyCols above wrote zeros for it.
  // Column 3 adds source column 0: 3 + 1 = 4 and 6 + 4 = 10.
  const int32_t add_idx[] = {-1, 1, -3, 0};
  M.AddCols(src, add_idx);
  EXPECT_EQ(ToRows(M), (Rows<T>{{3, 2, 1, 4}, {6, 5, 4, 10}}));
  Matrix<T> R = FromRows<T>({{1, 1, 1}, {2, 2, 2}});
  const int32_t rows[] = {1, -1};
  // Row 0 is multiplied by source row 1 and the index -1 keeps row 1. The 99 has no effect on the
  // result.
  R.MulRows(src, rows, 99);
  EXPECT_EQ(ToRows(R), (Rows<T>{{4, 5, 6}, {2, 2, 2}}));
}

TEST(ProductTest, AddRowRangesSumsEachRangeFirst) {
  Matrix<float> src = FromRows<float>({{1, 2}, {3, 4}, {5, 6}});
  Matrix<float> M(3, 2);
  M.Set(1);
  // Each pair is a half-open row range: {0, 3} sums to (9, 12), and the empty {1, 1} adds nothing.
  std::vector<Int32Pair> ranges = {{0, 3}, {1, 1}, {2, 3}};
  M.AddRowRanges(src, ranges);
  EXPECT_EQ(ToRows(M), (Rows<float>{{10, 13}, {1, 1}, {6, 7}}));
  // The ranges are applied once per row of M even though the count is 0, so the array must hold at
  // least as many pairs as M has rows.
  M.AddRowRanges(src, ranges.data(), 0);  // the count is not used
  EXPECT_EQ(ToRows(M), (Rows<float>{{19, 25}, {1, 1}, {11, 13}}));
}

TYPED_TEST(ProductTest, SumColumnRangesWritesZeroForAnEmptyRange) {
  using T = TypeParam;
  Matrix<T> src = FromRows<T>({{1, 2, 3, 4}, {5, 6, 7, 8}});
  Matrix<T> M(2, 3);
  M.Set(9);
  // The ranges are half-open over columns: {1, 4} gives 2 + 3 + 4 = 9. The empty range overwrites
  // the marker 9 with 0, as this method assigns and does not add.
  const Int32Pair ranges[] = {{0, 2}, {2, 2}, {1, 4}};
  M.SumColumnRanges(src, ranges, 3);
  EXPECT_EQ(ToRows(M), (Rows<T>{{3, 0, 9}, {11, 0, 21}}));
}

// ---- Filling from vectors ----

TYPED_TEST(ProductTest, CopyRowsFromVecCases) {
  using T = TypeParam;
  Matrix<T> padded(2, 3);  // stride 4 or 4
  // The vector length selects the mode: rows * columns values fill the matrix row by row, while a
  // length equal to the column count repeats the vector in each row.
  padded.CopyRowsFromVec(Make<T>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ToRows(padded), (Rows<T>{{1, 2, 3}, {4, 5, 6}}));
  Matrix<T> packed(2, 3, kSetZero, kStrideEqualNumCols);
  packed.CopyRowsFromVec(Make<T>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ToRows(packed), (Rows<T>{{1, 2, 3}, {4, 5, 6}}));
  padded.CopyRowsFromVec(Make<T>({7, 8, 9}));
  EXPECT_EQ(ToRows(padded), (Rows<T>{{7, 8, 9}, {7, 8, 9}}));
  Matrix<T> one(1, 3);
  one.CopyRowsFromVec(Make<T>({1, 2, 3}));
  EXPECT_EQ(ToRows(one), (Rows<T>{{1, 2, 3}}));
}

TEST(ProductTest, CopyRowsFromVecOfTheOtherTypeConverts) {
  Matrix<float> M(2, 2);
  Vector<double> v(4);
  v(0) = 0.1; v(1) = 2; v(2) = 3; v(3) = 4;
  M.CopyRowsFromVec(v);
  EXPECT_EQ(ToRows(M), (Rows<float>{{0.1f, 2}, {3, 4}}));
  Vector<double> row(2);
  row(0) = 5; row(1) = 0.2;
  M.CopyRowsFromVec(row);
  EXPECT_EQ(ToRows(M), (Rows<float>{{5, 0.2f}, {5, 0.2f}}));
  Matrix<double> D(1, 2);
  D.CopyRowsFromVec(Vector<float>(2));
  EXPECT_EQ(D(0, 1), 0);
}

TEST(ProductTest, CopyRowsFromVecWithAWrongSizeRaisesForBothForms) {
  Matrix<float> M(2, 3);
  M.Set(1);
  // 4 is neither 2 * 3 nor 3, so no mode applies. The check comes before any write, which the
  // unchanged 1 confirms.
  EXPECT_THROW(M.CopyRowsFromVec(Vector<float>(4)), std::runtime_error);
  EXPECT_THROW(M.CopyRowsFromVec(Vector<double>(4)), std::runtime_error);
  EXPECT_EQ(M(0, 0), 1);
}

TYPED_TEST(ProductTest, CopyColsFromVecCases) {
  using T = TypeParam;
  Matrix<T> M(2, 3);
  // Six values fill the matrix column by column, so (1, 2) go down column 0. A length equal to the
  // row count, as in the next call, repeats the vector in each column.
  M.CopyColsFromVec(Make<T>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ToRows(M), (Rows<T>{{1, 3, 5}, {2, 4, 6}}));
  M.CopyColsFromVec(Make<T>({7, 8}));
  EXPECT_EQ(ToRows(M), (Rows<T>{{7, 7, 7}, {8, 8, 8}}));
  EXPECT_THROW(M.CopyColsFromVec(Make<T>({1, 2, 3})), std::runtime_error);
}

TYPED_TEST(ProductTest, SingleRowColumnAndDiagonalCopies) {
  using T = TypeParam;
  Matrix<T> M(3, 3);
  // The vector is shorter than the column, so only its two elements are written and M(2, 1) stays
  // 0. The diagonal copy then replaces the 2 at (1, 1) with 8.
  M.CopyColFromVec(Make<T>({1, 2}), 1);
  M.CopyDiagFromVec(Make<T>({7, 8, 9}));
  EXPECT_EQ(ToRows(M), (Rows<T>{{7, 1, 0}, {0, 8, 0}, {0, 0, 9}}));
  // The lower triangle is the source, so its 0 at (1, 0) wipes out the 1 at (0, 1).
  M.CopyLowerToUpper();
  EXPECT_EQ(ToRows(M), (Rows<T>{{7, 0, 0}, {0, 8, 0}, {0, 0, 9}}));
  M(0, 2) = 5;
  M.CopyUpperToLower();
  EXPECT_EQ(ToRows(M), (Rows<T>{{7, 0, 5}, {0, 8, 0}, {5, 0, 9}}));
}

TEST(ProductTest, CopyRowFromVecCopiesOneRow) {
  Matrix<float> M(2, 2);
  // The vector may be longer than the row: only the first two values are used.
  M.CopyRowFromVec(Make<float>({3, 4, 5}), 1);
  EXPECT_EQ(ToRows(M), (Rows<float>{{0, 0}, {3, 4}}));
}

TEST(ProductTest, IntegerMembersRunTheIntegerLoops) {
  Matrix<int8_t> M = FromRows<int8_t>({{100, 1}, {2, 3}});
  // 2 * 100 = 200 does not fit in int8_t and is stored as 200 - 256 = -56.
  M.Scale(2);  // wraps
  EXPECT_EQ(ToRows(M), (Rows<int8_t>{{-56, 2}, {4, 6}}));
  Matrix<int32_t> src = FromRows<int32_t>({{1, 2}, {3, 4}});
  Matrix<int32_t> D(2, 2);
  const int32_t idx[] = {1, -1};
  D.CopyRows(src, idx);
  // CopyRows left (3, 4) and a zero row, so adding twice the transpose gives 3 + 2 * 1 = 5 and 4 +
  // 2 * 3 = 10 in row 0.
  D.AddMat(2, src, kTrans);
  EXPECT_EQ(ToRows(D), (Rows<int32_t>{{5, 10}, {4, 8}}));
}

}  // namespace
}  // namespace kaldi
