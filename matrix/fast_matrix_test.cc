#include "matrix/fast_matrix.h"

#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

template <typename T>
class FastMatrixRescaleTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FastMatrixRescaleTest, ElementTypes);

// Lengths around the eight-element step; the element after the count is a
// guard that must keep its value.
TYPED_TEST(FastMatrixRescaleTest, ScalesExactlyTheCountedElements) {
  for (int n : {0, 1, 7, 8, 9, 16, 23}) {
    std::vector<TypeParam> y(n + 1);
    for (int i = 0; i <= n; ++i) y[i] = static_cast<TypeParam>(0.1 * i - 0.7);
    const std::vector<TypeParam> before = y;
    FastMatrix::ApplyRescale(static_cast<TypeParam>(-2.5), n, y.data());
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(y[i], before[i] * static_cast<TypeParam>(-2.5))
          << "n=" << n << " i=" << i;
    }
    EXPECT_EQ(y[n], before[n]) << "n=" << n;
  }
}

}  // namespace
}  // namespace zelvar
