/*
 * Checks that products with packed matrices exit with status 1 and name the unsupported operation
 * on stderr; EXPECT_EXIT runs the call in a child process, so the test continues.
 */
#include <gtest/gtest.h>

#include "matrix/kaldi-vector.h"
#include "matrix/packed-matrix.h"

namespace kaldi {
namespace {

// Empty packed matrices: the products never read them.
template <typename T>
class EmptyTp : public TpMatrix<T> {};
template <typename T>
class EmptySp : public SpMatrix<T> {};

TEST(VectorPackedProductsDeath, MulTpIsNotSupported) {
  Vector<float> v(3);
  EmptyTp<float> tp;
  EXPECT_EXIT(v.MulTp(tp, kNoTrans), ::testing::ExitedWithCode(1),
              "MulTp not implemented");
  Vector<double> w(3);
  EmptyTp<double> tpd;
  EXPECT_EXIT(w.MulTp(tpd, kTrans), ::testing::ExitedWithCode(1),
              "MulTp not implemented");
}

TEST(VectorPackedProductsDeath, AddTpVecEndsThroughMulTpWhateverBeta) {
  Vector<float> x(3), v(3);
  EmptyTp<float> tp;
  // Zero multiplies x in place after copying v; 1 and 2 multiply a temporary, so both MulTp calls
  // are reached.
  for (float beta : {0.0f, 1.0f, 2.0f}) {
    EXPECT_EXIT(x.AddTpVec(1, tp, kNoTrans, v, beta),
                ::testing::ExitedWithCode(1), "MulTp not implemented")
        << beta;
  }
}

TEST(VectorPackedProductsDeath, AddSpVecIsNotSupported) {
  // AddSpVec is instantiated for double alone; a float case would not link.
  Vector<double> x(3), v(3);
  EmptySp<double> sp;
  EXPECT_EXIT(x.AddSpVec(1, sp, v, 0), ::testing::ExitedWithCode(1),
              "AddSpVec not implemented");
}

}  // namespace
}  // namespace kaldi
