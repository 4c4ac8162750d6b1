// Quant and QuantScaled, and networks that feed their codes to Dense.
#include "nimra/ops/quant.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/math/math.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/quant_scaled.h"
#include "nimra/ops/weighted_layer_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The quantising node over x: Quant, or QuantScaled when a scale is given.
std::unique_ptr<Node> MakeQuantizer(Edge* x, const float* scale) {
  // Both kinds carry the name "q", so the tests look up either output in the same way.
  if (scale == nullptr) return std::make_unique<Quant>("q", x);
  return std::make_unique<QuantScaled>("q", x, *scale);
}

// Placeholder "x" -> quantiser "q".
struct QuantNet {
  QuantNet(const std::vector<int>& dims, const float* scale,
           int dtype = DataType::kFloat32)
      : x("x", dtype, dims),
        q(MakeQuantizer(Out(&x), scale)),
        t({&x, q.get()}) {}
  // The codes and the scales of one run.
  void Run(const std::vector<float>& values, std::vector<int8_t>* codes,
           std::vector<float>* scales) {
    t.PrepareAndReset();
    t.Write<float>("x", values);
    t.Run();
    const Tensor* y = t.tensor("q");
    codes->assign(y->const_data<int8_t>(),
                  y->const_data<int8_t>() + y->NumElements());
    // ScaleBytes counts bytes and a float scale takes 4, hence the division.
    scales->assign(y->scales(), y->scales() + y->ScaleBytes() / 4);
  }
  // Members are built in this order: q takes an edge of x, and t takes both nodes.
  Placeholder x;
  std::unique_ptr<Node> q;
  InterpreterForTest t;
};

TEST(QuantTest, HandWorkedRows) {
  const float kHalf = 0.5f, kQuarter = 0.25f;
  struct Case {
    const char* what;
    const float* scale;  // null: Quant
    std::vector<int> dims;
    std::vector<float> x;
    std::vector<int8_t> codes;
    std::vector<float> scales;
  };
  // In the first case the largest magnitude is 1, so values are multiplied by 127: 0.5 gives 63.5
  // and rounds to 64, 0.25 gives 31.75 and rounds to 32. With the fixed scale 0.5, 0.74 gives 1.48
  // and code 1, 100 gives 200 and is clamped to 127, and -0.25 gives -0.5 and code -1.
  const Case cases[] = {
      {"63.5 rounds away from zero",
       nullptr,
       {1, 3},
       {0.5f, -1.0f, 0.25f},
       {64, -127, 32},
       {1.0f / 127}},
      {"a row of one value", nullptr, {1, 1}, {2.0f}, {127}, {2.0f / 127}},
      {"rows of zeros",
       nullptr,
       {2, 2},
       {0, 0, 1, 0},
       {0, 0, 127, 0},
       {1.0f, 1.0f / 127}},
      {"fixed scale, -0.5 rounds away from zero",
       &kHalf,
       {1, 3},
       {0.74f, 100.0f, -0.25f},
       {1, 127, -1},
       {0.5f}},
      {"a row of zeros keeps scale 1 with a fixed scale",
       &kQuarter,
       {2, 2},
       {0, 0, 0.5f, -0.25f},
       {0, 0, 2, -1},
       {1.0f, 0.25f}},
  };
  for (const Case& c : cases) {
    QuantNet net(c.dims, c.scale);
    std::vector<int8_t> codes;
    std::vector<float> scales;
    net.Run(c.x, &codes, &scales);
    EXPECT_EQ(codes, c.codes) << c.what;
    // Exact comparison works because the expected scales come from the same float division of the
    // row's maximum by 127.
    EXPECT_EQ(scales, c.scales) << c.what;
    EXPECT_TRUE(net.t.tensor("q")->quantized()) << c.what;
    EXPECT_EQ(net.t.tensor("q")->dtype(), DataType::kInt8) << c.what;
  }
}

TEST(QuantTest, EveryRowAlongTheLastAxisGetsItsOwnScale) {
  std::vector<float> x = RandomFloats(24, 11);
  // Elements 4 to 7 are the second of the 2 * 3 rows. A scale shared across rows would follow
  // these larger values and miss the maxima of the others.
  for (int i = 0; i < 4; ++i) x[4 + i] *= 100.0f;  // a row of larger values
  QuantNet net({2, 3, 4}, nullptr);
  std::vector<int8_t> codes;
  std::vector<float> scales;
  net.Run(x, &codes, &scales);
  ASSERT_EQ(scales.size(), 6u);
  for (int r = 0; r < 6; ++r) {
    // The reference maximum is found in double, independently of the engine's own row scan.
    double m = 0;
    for (int i = 0; i < 4; ++i)
      m = std::max(m, std::fabs(double(x[r * 4 + i])));
    EXPECT_NEAR(scales[r], m / 127, 1e-7 * m) << r;
    for (int i = 0; i < 4; ++i) {
      // The nearest code, within half a step (and a float rounding).
      const double error = double(codes[r * 4 + i]) * scales[r] - x[r * 4 + i];
      EXPECT_LE(std::fabs(error), scales[r] * 0.5001) << r << "," << i;
    }
  }
}

// With a last axis of 0 the row count is 0, so the row loop never runs, with or without a fixed
// scale. The scales are not compared because none are written.
TEST(QuantTest, EmptyRowsWriteNothing) {
  const float kOne = 1.0f;
  for (const float* scale : {static_cast<const float*>(nullptr), &kOne}) {
    QuantNet net({2, 0}, scale);
    std::vector<int8_t> codes;
    std::vector<float> scales;
    net.Run({}, &codes, &scales);
    EXPECT_EQ(net.t.tensor("q")->dims(), (std::vector<int>{2, 0}));
    EXPECT_TRUE(codes.empty());
  }
}

TEST(QuantTest, BlockSparseInputGetsOneScalePerRowBlock) {
  // Row block 0 keeps columns 0 and 2; row block 1 keeps nothing.
  std::vector<float> w(32 * 3, 0.0f);
  // Column 0 rises from 0.1 to 1.6 and column 2 falls from 0 to -0.75, so row 15 of column 0 holds
  // the largest magnitude. Column 1 stays zero and is not stored.
  for (int r = 0; r < 16; ++r) {
    w[r * 3] = 0.1f * (r + 1);
    w[r * 3 + 2] = -0.05f * r;
  }
  // Must have no effect here: the expectations below are the same for both quantisers, and the
  // derived scale is about 1.6 / 127 = 0.0126, not 0.01.
  const float kAnyScale = 0.01f;
  for (const float* scale : {static_cast<const float*>(nullptr), &kAnyScale}) {
    auto c = SparseConstOf("c", 32, 3, w);
    auto q = MakeQuantizer(Out(c.get()), scale);
    InterpreterForTest t({c.get(), q.get()});
    t.PrepareAndReset();
    t.Run();
    const auto* y = dynamic_cast<const SparseTensor*>(t.tensor("q"));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->num_blocks(), 2);
    // Reads as count 2, columns 0 and 2, then count 0 for the second row block. The quantiser
    // copies this array unchanged.
    EXPECT_EQ(std::vector<int32_t>(y->indices(), y->indices() + 4),
              (std::vector<int32_t>{2, 0, 2, 0}));
    const float m = w[15 * 3];  // the largest magnitude of row block 0
    EXPECT_EQ(y->scales()[0], m / 127);
    // A row block that stores nothing gets scale 1 rather than a quotient of zero.
    EXPECT_EQ(y->scales()[1], 1.0f);
    // Stored values in block order: column 0 of rows 0-15, then column 2,
    // each the nearest code (within half a step and a float rounding).
    const int8_t* codes = y->const_data<int8_t>();
    EXPECT_EQ(codes[15], 127);
    for (int r = 0; r < 16; ++r) {
      for (int col : {0, 2}) {
        // Column 0 maps to codes 0 to 15 and column 2 to codes 16 to 31, so row 15 of column 2 is
        // code 31.
        const int8_t code = codes[(col / 2) * 16 + r];
        EXPECT_LE(std::fabs(double(code) * y->scales()[0] - w[r * 3 + col]),
                  y->scales()[0] * 0.5001)
            << r << "," << col;
      }
    }
  }
}

TEST(QuantTest, TextsAndRecords) {
  Placeholder x("x", DataType::kFloat32, {2, 2});
  Quant quant("q", Out(&x));
  QuantScaled scaled("qs", Out(&x), 0.05f);
  EXPECT_EQ(quant.ToString(), "q\nOp: kQuant\nOrder Index: -1");
  EXPECT_EQ(scaled.ToString(),
            "qs\nOp: kQuantScaled\nOrder Index: -1\nx: x:0(ref)\nscale: 0.05");
  // A record holds the operator code, the name, the input count and each input's edge name;
  // QuantScaled alone appends a float.
  Bytes want_quant, want_scaled;
  want_quant.I32(OpType::kQuant).Str("q").U64(1).Str("x:0");
  want_scaled.I32(OpType::kQuantScaled).Str("qs").U64(1).Str("x:0").F32(0.05f);
  EXPECT_EQ(Saved(quant), want_quant.data);
  EXPECT_EQ(Saved(scaled), want_scaled.data);
  InterpreterForTest t({&x, &quant, &scaled});
  // These are the interpreter's own nodes, so their records show that building the graph keeps the
  // name, the input and the scale.
  EXPECT_EQ(Saved(*t.Find<Quant>("q")), want_quant.data);
  EXPECT_EQ(Saved(*t.Find<QuantScaled>("qs")), want_scaled.data);
}

// The codes of both quantisers feed a Dense layer as the product entry
// takes them.
TEST(QuantTest, QuantisedNetworksGiveTheProductEntrysResult) {
  const Shape s = {3, 4, 6};
  const std::vector<float> xv = RandomFloats(s.m * s.k, 12);
  // Magnitudes up to 2 fit this fixed scale without clamping, as 2 / (2 / 127) = 127.
  const float kScale = 2.0f / 127;
  for (const float* scale : {static_cast<const float*>(nullptr), &kScale}) {
    Placeholder x("x", DataType::kFloat32, {s.m, s.k});
    auto w = ConstOf<float>("w", DataType::kFloat32, {s.n, s.k},
                            RandomFloats(s.n * s.k, 13));
    auto b =
        ConstOf<float>("b", DataType::kFloat32, {s.n}, RandomFloats(s.n, 14));
    auto qx = MakeQuantizer(Out(&x), scale);
    // The weights are [n, k], so quantising along the last axis gives one scale for each of the n
    // outputs.
    Quant qw("qw", Out(w.get()));
    Dense dense("dense", Out(qx.get()), Out(&qw), Out(b.get()));
    Output out("out", Out(&dense));
    InterpreterForTest t({&x, w.get(), b.get(), qx.get(), &qw, &dense, &out});
    t.PrepareAndReset();
    // Constness passes from the float weights to their codes through DeclareQuantizedOutput.
    EXPECT_TRUE(t.tensor("qw")->is_const());
    t.Write<float>("x", xv);
    t.Run();
    // Computed after the run because it works from the codes and scales that run left in "q" and
    // "qw". Dense starts from the same tensors, so the results are compared exactly.
    const std::vector<float> want = ProductEntryResult(
        &t, "q", "qw", t.tensor("b")->data<float>(), s.m, s.n);
    EXPECT_EQ(t.Read<float>("out"), want);
  }
}

// These checks stream no message, so the pattern requires the line to end right after the number.
// The digits are left open so that moving the check does not break the test.
const char kQuantNoText[] = "Check failed at nimra/ops/quant:[0-9]+ \n$";
const char kQuantScaledNoText[] =
    "Check failed at nimra/ops/quant_scaled:[0-9]+ \n$";

TEST(QuantDeathTest, OneAxisOrIntegerInputsStopInPrepare) {
  const float kScale = 0.5f;
  for (const float* scale : {static_cast<const float*>(nullptr), &kScale}) {
    const char* pattern = scale ? kQuantScaledNoText : kQuantNoText;
    // Building the net succeeds; the process ends only in Prepare. The death test runs that call
    // in a child process, which lets the loop go on to the next case.
    QuantNet one_axis({5}, scale);
    EXPECT_EXIT(one_axis.t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                pattern);
    QuantNet integers({2, 2}, scale, DataType::kInt32);
    EXPECT_EXIT(integers.t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                pattern);
  }
}

TEST(QuantDeathTest, UnusableStoredScalesStopTheLoad) {
  Placeholder x("x", DataType::kFloat32, {2, 2});
  const float kInf = std::numeric_limits<float>::infinity();
  // Negative zero compares equal to zero and fails the same check, while the infinities and NaN
  // fail the finiteness test.
  for (float scale :
       {0.0f, -0.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
    auto load = [&] {
      // The stream holds just the scale, since name and inputs are passed as arguments; the check
      // happens right after it is read, before any Prepare.
      std::istringstream stream(Bytes().F32(scale).data);
      cereal::BinaryInputArchive archive(stream);
      QuantScaled loaded(archive, "qs", {Out(&x)});
    };
    EXPECT_EXIT(load(), ::testing::ExitedWithCode(1),
                "Check failed at nimra/ops/quant_scaled:[0-9]+ QuantScaled "
                "qs: the scale .* is not a finite non-zero number\\.\n$")
        << scale;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
