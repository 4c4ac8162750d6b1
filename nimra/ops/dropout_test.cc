/*
 * Checks dropout against an independent copy of its generator, so that masks can be predicted draw
 * by draw. Most tests use a three-node graph that is prepared and reset on construction, which
 * leaves the seed at zero until a test sets another. They cover the seed's life across runs,
 * resets and interpreters, the edges of the keep probability, the saved record and the two ways to
 * be stopped by a check.
 */
#include "nimra/ops/dropout.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

constexpr uint64_t kDropoutModulus = 2147483647;

// The minimal-standard generator: the first `n` states after `seed`.
std::vector<uint64_t> MinimalStandardStates(uint64_t seed, int n) {
  uint64_t s = seed % kDropoutModulus;
  if (s == 0) s = 1;
  std::vector<uint64_t> states;
  for (int i = 0; i < n; ++i) {
    s = s * 16807 % kDropoutModulus;
    states.push_back(s);
  }
  return states;
}

// Multiplicative inverse modulo the prime 2^31 − 1 (a^(p − 2)).
uint64_t DropoutInverse(uint64_t a) {
  uint64_t result = 1, base = a % kDropoutModulus, e = kDropoutModulus - 2;
  // Square and multiply: base runs through a, a^2, a^4 and so on, and the set bits of e choose the
  // factors. Both factors stay below 2^31, so no product exceeds 62 bits.
  for (; e > 0; e >>= 1, base = base * base % kDropoutModulus) {
    if (e & 1) result = result * base % kDropoutModulus;
  }
  return result;
}

// Placeholder "x" of `dims` → Dropout "d" → Output "out".
struct DropoutGraph {
  DropoutGraph(const std::vector<int>& dims, float keep_prob,
               int dtype = DataType::kFloat32)
      : x("x", dtype, dims),
        op("d", x.outputs()[0], keep_prob),
        out("out", op.outputs()[0]),
        t({&x, &op, &out}) {
    t.PrepareAndReset();
  }
  std::vector<float> Run(const std::vector<float>& values) {
    t.Write<float>("x", values);
    t.Run();
    return t.Read<float>("out");
  }
  void SetSeed(uint64_t seed) {
    t.interpreter()->GetDropout("d")->SetSeed(t.interpreter()->context(), seed);
  }
  // The declaration order matters because members are built in it: op takes x's output edge, out
  // takes op's, and t takes pointers to all three.
  Placeholder x;
  Dropout op;
  Output out;
  InterpreterForTest t;
};

TEST(DropoutTest, FirstDrawsAfterAResetAndTheirMask) {
  DropoutGraph g({5}, 0.5f);
  // With the seed at zero the first five uniforms are about 0.000008, 0.13, 0.76, 0.46 and 0.53.
  // Those below 0.5 are kept and doubled, which gives 2, 2, 0, 2, 0.
  EXPECT_EQ(g.Run({1, 1, 1, 1, 1}), (std::vector<float>{2, 2, 0, 2, 0}));
  // Each uniform located by the KeepProb just above and just below it:
  // element i is kept exactly when its uniform is below KeepProb.
  const double want[] = {16806.0 / 2147483648.0, 0.131538, 0.755605, 0.458650,
                         0.532767};
  for (int i = 0; i < 5; ++i) {
    // The first uniform is given exactly and allows a tight margin. The others are rounded to six
    // decimals, so theirs must exceed that rounding error of up to 0.0000005.
    const double margin = i == 0 ? 1e-9 : 1e-6;
    DropoutGraph above({5}, static_cast<float>(want[i] + margin));
    DropoutGraph below({5}, static_cast<float>(want[i] - margin));
    EXPECT_NE(above.Run({1, 1, 1, 1, 1})[i], 0.0f) << i;
    EXPECT_EQ(below.Run({1, 1, 1, 1, 1})[i], 0.0f) << i;
  }
}

// 0 and the multiples of the modulus reduce to 0, which is replaced by 1, so seed 1 must share
// their mask too.
TEST(DropoutTest, SeedsCongruentToZeroGiveTheSameMask) {
  const std::vector<float> x(300, 1.0f);
  std::vector<std::vector<float>> outputs;
  for (uint64_t seed :
       {uint64_t{0}, uint64_t{1}, kDropoutModulus, 3 * kDropoutModulus}) {
    DropoutGraph g({3, 100}, 0.5f);
    g.SetSeed(seed);
    outputs.push_back(g.Run(x));
  }
  for (size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], outputs[0]);
}

TEST(DropoutTest, SameSeedSameMaskAndOtherSeedsFollowTheGenerator) {
  DropoutGraph g({64}, 0.5f);
  std::vector<float> x(64);
  // No value is zero, so a 0 in the output can only mean a dropped element. Multiples of 0.25
  // double exactly, which allows exact comparisons.
  for (int i = 0; i < 64; ++i) x[i] = 0.25f * (i + 1);
  const std::vector<float> first = g.Run(x);
  EXPECT_EQ(g.Run(x), first);  // the seed is read, never advanced
  g.SetSeed(5);
  const std::vector<float> seeded = g.Run(x);
  EXPECT_NE(seeded, first);
  const std::vector<uint64_t> s = MinimalStandardStates(5, 64);
  for (int i = 0; i < 64; ++i) {
    const bool keep = (s[i] - 1) / 2147483648.0 < 0.5;
    EXPECT_EQ(seeded[i], keep ? x[i] * 2.0f : 0.0f) << i;
  }
  g.t.interpreter()->Reset();
  g.t.Write<float>("x", x);
  g.t.Run();
  EXPECT_EQ(g.t.Read<float>("out"), first);  // the reset zeroes the seed
}

TEST(DropoutTest, KeepProbOneDropsOnlyUniformsOfExactlyOne) {
  // The seed whose first state is 2147483600: (s − 1) rounds to 2^31 as a
  // float, so the first uniform is 1.0.
  const uint64_t seed = 2147483600 * DropoutInverse(16807) % kDropoutModulus;
  const std::vector<uint64_t> s = MinimalStandardStates(seed, 8);
  ASSERT_EQ(s[0], 2147483600u);
  DropoutGraph g({8}, 1.0f);
  g.SetSeed(seed);
  const std::vector<float> x = {3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<float> y = g.Run(x);
  EXPECT_EQ(y[0], 0.0f);
  for (int i = 1; i < 8; ++i) {
    // 2^31 − 64 is that midpoint. Below it the float is at most 2^31 − 128, so the uniform stays
    // under 1 and the element is kept with scale 1.
    ASSERT_LT(s[i] - 1, 2147483648u - 64) << i;
    EXPECT_EQ(y[i], x[i]) << i;
  }
}

TEST(DropoutTest, KeepProbOutsideTheOpenInterval) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> x = {1, -2, inf, nan};
  // 0: the infinite scale is never used, every element becomes x · 0.
  // Negative: the same.
  for (float keep : {0.0f, -1.0f}) {
    DropoutGraph g({4}, keep);
    const std::vector<float> y = g.Run(x);
    EXPECT_EQ(y[0], 0.0f) << keep;
    // −2 · 0 is negative zero, which compares equal to 0, so the sign bit is tested as well. It
    // shows that the mask is multiplied in rather than zeros being written.
    EXPECT_TRUE(y[1] == 0.0f && std::signbit(y[1])) << keep;
    // Infinity times 0 is NaN, so dropping an element does not clear infinite or NaN inputs.
    EXPECT_TRUE(std::isnan(y[2])) << keep;
    EXPECT_TRUE(std::isnan(y[3])) << keep;
  }
  // Above 1: every element kept and scaled by the reciprocal.
  DropoutGraph g({4}, 4.0f);
  // No uniform exceeds 1, so all are below 4 and the scale is 1/4.
  EXPECT_EQ(g.Run({1, -2, 8, 0.5f}),
            (std::vector<float>{0.25f, -0.5f, 2.0f, 0.125f}));
}

TEST(DropoutTest, EmptyInputWritesNothing) {
  // Eval returns before it reads the seed or builds a mask, yet the output keeps its declared
  // dims.
  DropoutGraph g({0, 3}, 0.5f);
  EXPECT_TRUE(g.Run({}).empty());
  EXPECT_EQ(g.t.tensor("d")->dims(), (std::vector<int>{0, 3}));
}

TEST(DropoutTest, OutputAndStateAreNeverConstant) {
  // Even with a constant input the result depends on a seed that may change between runs, so
  // neither the output nor the mask may be marked constant.
  auto c = ConstOf<float>("c", DataType::kFloat32, {2}, {1.0f, 1.0f});
  Dropout op("d", c->outputs()[0], 0.5f);
  Output out("out", op.outputs()[0]);
  InterpreterForTest t({c.get(), &op, &out});
  t.PrepareAndReset();
  t.Run();
  EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{2, 2}));
  Context* ctx = t.interpreter()->context();
  const Dropout* d = t.Find<Dropout>("d");
  EXPECT_FALSE(t.tensor("d")->is_const());
  ASSERT_EQ(d->internal_edges().size(), 2u);
  const Tensor* mask = ctx->GetTensor(d->internal_edges()[0]);
  const Tensor* seed = ctx->GetTensor(d->internal_edges()[1]);
  EXPECT_FALSE(mask->is_const());
  EXPECT_EQ(mask->dims(), (std::vector<int>{2}));
  EXPECT_EQ(seed->dtype(), DataType::kSizeT);
  EXPECT_EQ(seed->memory_type(), MemoryType::kPersistent);
  EXPECT_EQ(t.Find<Dropout>("d")->Cost(ctx), 2);
}

TEST(DropoutTest, EachInterpreterKeepsItsOwnSeed) {
  DropoutGraph g({32}, 0.5f);
  Interpreter second(g.t.graph());
  second.Prepare();
  // The reset comes before SetSeed because it places the seed tensor in this interpreter's own
  // context.
  second.Reset();
  const std::vector<float> x(32, 1.0f);
  const std::vector<float> seed0 = g.Run(x);
  second.GetDropout("d")->SetSeed(second.context(), 5);
  // Both interpreters share one graph, so a seed stored in the node would change this result.
  EXPECT_EQ(g.Run(x), seed0);
  second.GetTensor("x")->CopyFrom(x.data(), 0);
  second.Run();
  std::vector<float> other(32);
  second.GetTensor("out")->CopyTo(other.data(), 0);
  EXPECT_NE(other, seed0);
}

// A name that is absent and a name that belongs to another kind of node both give null, so callers
// have to test the result.
TEST(DropoutTest, GetDropoutFindsOnlyDropoutNodes) {
  DropoutGraph g({2}, 0.5f);
  Interpreter* interpreter = g.t.interpreter();
  EXPECT_EQ(interpreter->GetDropout("d"), g.t.graph()->FindNode("d"));
  EXPECT_EQ(interpreter->GetDropout("nothing"), nullptr);
  EXPECT_EQ(interpreter->GetDropout("x"), nullptr);
  EXPECT_EQ(interpreter->GetDropout("out"), nullptr);
}

TEST(DropoutTest, RecordTextAndLoad) {
  Placeholder x("x", DataType::kFloat32, {2});
  Dropout op("d", x.outputs()[0], 0.5f);
  Bytes want;
  // The record holds the type, the name, the input count, the input edge's name and last the keep
  // probability.
  want.I32(OpType::kDropout).Str("d").U64(1).Str("x:0").F32(0.5f);
  EXPECT_EQ(Saved(op), want.data);
  EXPECT_EQ(op.ToString(),
            "d\nOp: kDropout\nOrder Index: -1\nx: x:0(ref)\nKeepProb: 0.5");
  Bytes params;
  // The loading constructor reads only the operator's own parameter; the name and inputs are
  // passed to it, so the stream holds a single float.
  params.F32(0.125f);
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  Dropout loaded(archive, "d", {x.outputs()[0]});
  EXPECT_EQ(loaded.keep_prob(), 0.125f);
  // The seed is the node's edge 2, after the output 0 and the mask 1, and this index shows in its
  // name.
  EXPECT_EQ(loaded.internal_edges()[1]->name(), "d:2");
}

TEST(DropoutDeathTest, IntegerInputAndEarlySeedStop) {
  Placeholder x("x", DataType::kInt32, {2});
  Dropout op("d", x.outputs()[0], 0.5f);
  InterpreterForTest t({&x, &op});
  EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/dropout:[0-9]+ \n$");

  Placeholder fx("x", DataType::kFloat32, {2});
  Dropout fop("d", fx.outputs()[0], 0.5f);
  InterpreterForTest f({&fx, &fop});
  // Prepare without a reset declares the seed tensor but gives it no memory, which is the state
  // SetSeed must refuse.
  f.interpreter()->Prepare();
  EXPECT_EXIT(
      f.interpreter()->GetDropout("d")->SetSeed(f.interpreter()->context(), 3),
      ::testing::ExitedWithCode(1),
      "Check failed at nimra/ops/dropout:[0-9]+ Dropout d: SetSeed "
      "before the interpreter's reset placed the seed\\.\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
