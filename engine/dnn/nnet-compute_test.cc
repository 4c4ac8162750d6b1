/*
 * Checks the forward computation on small networks whose results can be worked out by hand or by a
 * second route. Helpers build a splice followed by a softmax, run it into an output of the
 * expected shape, and cut out row ranges for comparison. The cases cover edge padding,
 * subsampling, the speaker vector, empty networks and inputs, a wrong output shape, the floored
 * derivative, and threads sharing one network. Expected row counts are passed in by the tests, so
 * a wrong count ends in a failed CHECK rather than a failed comparison.
 */
#include "engine/dnn/nnet-compute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dnn/nnet_for_test.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::ExpectSameBits;
using matrix_test::Make;
using nnet_test::ExpectErrorEndsWith;
using nnet_test::RandomMatrix;

// splice(left, right over dim) -> softmax.
Nnet SpliceSoftmax(int32_t dim, int32_t left, int32_t right) {
  auto* splice = new SpliceComponent;
  splice->Init(dim, left, right, 0);
  auto* softmax = new SoftmaxComponent;
  // Must equal the splice's output, one block of dim columns per spliced row, or the network's
  // dimension check fails. With dim 3 and two rows on both sides this is 3 * 5 = 15.
  softmax->dim_ = dim * (left + right + 1);
  std::vector<Component*> components = {splice, softmax};
  Nnet nnet;
  // The network takes ownership of the raw pointers and empties the vector, so nothing is deleted
  // here.
  nnet.Init(&components);
  return nnet;
}

// The result of NnetComputation, sized as the network leaves it.
Matrix<float> Compute(const Nnet& nnet, const MatrixBase<float>& in,
                      int32_t rows, int32_t factor, bool pad,
                      const VectorBase<float>& spk = Vector<float>()) {
  // The caller supplies the row count since NnetComputation does not resize its output. OutputDim
  // reads the last component, so this helper needs a network with at least one.
  Matrix<float> out(rows, nnet.OutputDim());
  NnetComputation(nnet, in, spk, factor, pad, &out);
  return out;
}

// Rows `first` ... `first + n - 1` of m.
Matrix<float> Rows(const MatrixBase<float>& m, int32_t first, int32_t n) {
  return Matrix<float>(m.RowRange(first, n));
}

TEST(NnetComputationTest, PaddingRepeatsTheEdgeRows) {
  const Nnet nnet = SpliceSoftmax(3, 2, 2);
  EXPECT_EQ(nnet.LeftContext(), 2);
  EXPECT_EQ(nnet.RightContext(), 2);
  const Matrix<float> in = RandomMatrix(10, 3, 1);
  // Padding makes 14 rows, of which the splice's context of 4 leaves 10. The unpadded run below
  // gets 10 - 4 = 6.
  const Matrix<float> padded_out = Compute(nnet, in, 10, 1, true);
  const Matrix<float> plain_out = Compute(nnet, in, 6, 1, false);

  // The padding is two copies of row 0 before and of row 9 after.
  Matrix<float> by_hand(14, 3);
  // Rows 0 to 2 come from input row 0, rows 11 to 13 from input row 9, and those between are
  // shifted by two.
  for (int32_t r = 0; r < 14; ++r) {
    const int32_t src = r < 2 ? 0 : (r >= 12 ? 9 : r - 2);
    by_hand.Row(r).CopyFromVec(in.Row(src));
  }
  ExpectSameBits(padded_out, Compute(nnet, by_hand, 10, 1, false));
  // Without padding, output row t is centred on input row t + 2.
  ExpectSameBits(plain_out, Rows(padded_out, 2, 6));

  // Row 0 is the softmax of rows 0, 0, 0, 1, 2 side by side.
  Matrix<float> first(1, 15);
  // Blocks k = 0, 1, 2 take input row 0, k = 3 takes row 1 and k = 4 takes row 2. The last value
  // lands in column 3 * 4 + 2 = 14.
  for (int32_t k = 0; k < 5; ++k) {
    const int32_t src = k < 3 ? 0 : k - 2;
    for (int32_t c = 0; c < 3; ++c) first(0, 3 * k + c) = in(src, c);
  }
  Matrix<float> softmax_row;
  // Runs the softmax alone, so the expected row does not depend on the splice under test.
  nnet.GetComponent(1).Propagate(first, 1, &softmax_row);
  ExpectSameBits(Rows(padded_out, 0, 1), softmax_row);
}

TEST(NnetComputationTest, SubsamplingKeepsEveryFactorthRow) {
  const Nnet nnet = SpliceSoftmax(2, 2, 2);
  const Matrix<float> in = RandomMatrix(20, 2, 2);
  // Unpadded, 20 rows lose 4 to the context and leave 16. Factor 3 then keeps rows 0, 3, 6, 9, 12
  // and 15, which are the six compared below.
  const Matrix<float> all = Compute(nnet, in, 16, 1, false);
  const Matrix<float> third = Compute(nnet, in, 6, 3, false);  // ceil(16 / 3)
  for (int32_t o = 0; o < 6; ++o) {
    ExpectSameBits(Rows(third, o, 1), Rows(all, 3 * o, 1));
  }
  // The computation wrote nothing into the network.
  EXPECT_EQ(dynamic_cast<const SpliceComponent&>(nnet.GetComponent(0))
                .frame_subsampling_factor_,
            1);
}

TEST(NnetComputationTest, SpeakerVectorIsAppendedToEveryRow) {
  auto* splice = new SpliceComponent;
  splice->Init(3, 1, 1, 0);  // two feature columns and one speaker column
  std::vector<Component*> components = {splice};
  Nnet nnet;
  nnet.Init(&components);
  const Matrix<float> in =
      matrix_test::FromRows<float>({{1.0f, 2.0f}, {3.0f, 4.0f}});
  // The padded rows are (1 2 9), (1 2 9), (3 4 9), (3 4 9). A splice as the only component leaves
  // the values readable, and the 9 in the outer blocks shows that padding rows also get the
  // speaker value.
  const Matrix<float> out = Compute(nnet, in, 2, 1, true, Make<float>({9.0f}));
  EXPECT_EQ(matrix_test::ToRows(out),
            (matrix_test::Rows<float>{{1, 2, 9, 1, 2, 9, 3, 4, 9},
                                      {1, 2, 9, 3, 4, 9, 3, 4, 9}}));
}

TEST(NnetComputationTest, EdgeCasesOfTheInput) {
  // No components: the (padded) input comes back.
  const Nnet empty;
  const Matrix<float> in = RandomMatrix(3, 4, 5);
  Matrix<float> same(3, 4);
  // Called directly because the Compute helper asks for the output dimension of a last component.
  // Here the contexts sum to 0, so padding adds nothing, and the single matrix is both input and
  // result.
  NnetComputation(empty, in, Vector<float>(), 1, true, &same);
  ExpectSameBits(same, in);

  // No rows to pad: the splice has only its zero padding and says so.
  const Nnet nnet = SpliceSoftmax(2, 1, 1);
  // Can stay empty: the splice raises its error during propagation, before the output's shape is
  // compared.
  Matrix<float> out;
  ExpectErrorEndsWith(
      [&] {
        NnetComputation(nnet, Matrix<float>(), Vector<float>(), 1, true, &out);
      },
      "Splicing features: output will have zero dimension. Probably a code "
      "error.");
}

TEST(NnetComputationDeathTest, OutputOfAnotherShapeFailsItsCheck) {
  const Nnet nnet = SpliceSoftmax(3, 1, 1);
  const Matrix<float> in = RandomMatrix(8, 3, 3);
  // The 9 columns are right (3 * 3), so only the row count differs: 8 - 2 = 6 against 5.
  Matrix<float> out(5, 9);
  // A failed CHECK ends the process, so the call runs in a child process whose exit code and error
  // output are matched.
  EXPECT_EXIT(
      NnetComputation(nnet, in, Vector<float>(), 1, false, &out),
      testing::ExitedWithCode(1),
      "Check failed at .*: the output is 5 x 9 but the network computed 6 x 9");
}

TEST(NnetComputerTest, LastLayerDerivativeFloorsZeroProbabilities) {
  // A rectifier alone lets the test choose the "probabilities": -1 becomes exactly 0 and the
  // positive inputs pass unchanged, giving rows (0, 0.5) and (0.25, 2).
  auto* relu = new RectifiedLinearComponent;
  relu->dim_ = 2;
  std::vector<Component*> components = {relu};
  Nnet nnet;
  nnet.Init(&components);
  const Matrix<float> in =
      matrix_test::FromRows<float>({{-1.0f, 0.5f}, {0.25f, 2.0f}});
  NnetComputer computer(nnet, in, Vector<float>(), 1, false, nullptr);
  computer.Propagate();
  const std::vector<std::vector<std::pair<int32_t, float>>> targets = {
      {{0, 2.0f}, {1, 1.0f}}, {{1, 0.5f}}};
  Matrix<float> deriv;
  testing::internal::CaptureStderr();
  const float objective = computer.ComputeLastLayerDeriv(targets, &deriv);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Probability is 0, flooring to 1e-20"), std::string::npos)
      << log;
  // Roughly -92.103 - 0.693 + 0.347 = -92.450, the plain sum and not the average that is logged.
  const double expected =
      2.0 * std::log(1e-20f) + std::log(0.5) + 0.5 * std::log(2.0);
  EXPECT_NEAR(objective, expected, 1e-4);
  EXPECT_FLOAT_EQ(deriv(0, 0), 2.0f / 1e-20f);
  EXPECT_EQ(deriv(0, 1), 2.0f);
  // Output (1, 0) is 0.25 but no target names it, so its derivative stays 0. The entry after it is
  // 0.5 / 2 = 0.25.
  EXPECT_EQ(deriv(1, 0), 0.0f);
  EXPECT_EQ(deriv(1, 1), 0.25f);
}

TEST(NnetComputationTest, ThreadsSharingANetworkGetTheRowsOfOneThread) {
  // splice +-2 over 4 -> affine 20x16 -> sigmoid -> affine 16x5 -> softmax.
  auto* splice = new SpliceComponent;
  splice->Init(4, 2, 2, 0);
  auto* a1 = new AffineComponent;
  // The weights have one row per output and one column per input: 16 outputs, each with a bias,
  // from the 4 * 5 = 20 spliced columns.
  a1->SetParams(RandomMatrix(1, 16, 1).Row(0), RandomMatrix(16, 20, 2));
  auto* a2 = new AffineComponent;
  a2->SetParams(RandomMatrix(1, 5, 3).Row(0), RandomMatrix(5, 16, 4));
  std::vector<Component*> components = {
      splice, a1, Component::NewFromString("SigmoidComponent dim=16"), a2,
      Component::NewFromString("SoftmaxComponent dim=5")};
  Nnet nnet;
  nnet.Init(&components);

  const Matrix<float> in = RandomMatrix(50, 4, 9);
  // One thread alone, with both factors.
  const Matrix<float> want1 = Compute(nnet, in, 50, 1, true);
  // Padding keeps 50 rows, and every third of them makes ceil(50 / 3) = 17.
  const Matrix<float> want3 = Compute(nnet, in, 17, 3, true);

  // Threads report through their own flag instead of asserting, and the flags are read only after
  // the joins.
  const auto run = [&](int32_t factor, const Matrix<float>& want, bool* same) {
    *same = true;
    // Repeating the run gives the threads many chances to overlap.
    for (int i = 0; i < 50; ++i) {
      const Matrix<float> got = Compute(nnet, in, want.NumRows(), factor, true);
      *same = *same && got.Equal(want);
    }
  };
  bool same_a = false, same_b = false, same_c = false;
  std::thread a(run, 1, std::cref(want1), &same_a);
  // Uses factor 3 while the other two use 1, so a factor kept in the shared network would disturb
  // their results. The matrices go through std::cref because std::thread otherwise copies its
  // arguments.
  std::thread b(run, 3, std::cref(want3), &same_b);
  std::thread c(run, 1, std::cref(want1), &same_c);
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(same_a);
  EXPECT_TRUE(same_b);
  EXPECT_TRUE(same_c);
}

}  // namespace
}  // namespace kaldi
