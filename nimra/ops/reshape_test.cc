#include "nimra/ops/reshape.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Placeholder x of `dims` -> Reshape "op" -> Output "out".
struct ReshapeNet {
  ReshapeNet(const std::vector<int>& dims, const std::vector<int>& shape)
      : in("x", DataType::kFloat32, dims),
        op("op", Out(&in), shape),
        out("out", Out(&op)) {}
  Placeholder in;
  Reshape op;
  Output out;
};

TEST(ReshapeTest, ResolvesZerosAndMinusOne) {
  const struct {
    std::vector<int> shape, want;
  } cases[] = {
      {{0, -1}, {2, 12}},      {{-1}, {24}},
      {{4, 0, 2}, {4, 3, 2}},  {{6, 4}, {6, 4}},
      {{-1, 0, 4}, {2, 3, 4}},
  };
  std::vector<float> x(24);
  std::iota(x.begin(), x.end(), 0.0f);
  for (const auto& c : cases) {
    ReshapeNet net({2, 3, 4}, c.shape);
    InterpreterForTest t({&net.in, &net.op, &net.out});
    t.PrepareAndReset();
    t.Write<float>("x", x);
    t.Run();
    EXPECT_EQ(t.tensor("out")->dims(), c.want);
    EXPECT_EQ(t.Read<float>("out"), x);
    EXPECT_EQ(t.tensor("op")->memory_type(), MemoryType::kExternal);
  }
  // An empty shape of one element is a scalar.
  ReshapeNet one({1, 1}, {});
  InterpreterForTest t({&one.in, &one.op, &one.out});
  t.PrepareAndReset();
  EXPECT_TRUE(t.tensor("out")->dims().empty());
}

TEST(ReshapeTest, OutputIsAViewOfTheInput) {
  ReshapeNet net({2, 3}, {3, 2});
  InterpreterForTest t({&net.in, &net.op, &net.out});
  t.PrepareAndReset();
  t.Write<float>("x", {1, 2, 3, 4, 5, 6});
  t.Run();
  Tensor* x = t.tensor("x");
  Tensor* y = t.tensor("op");
  ASSERT_EQ(y->raw_data(), x->raw_data());
  y->data<float>()[4] = 50;
  EXPECT_EQ(x->data<float>()[4], 50.0f);
  x->data<float>()[0] = -1;
  EXPECT_EQ(y->data<float>()[0], -1.0f);
  EXPECT_EQ(y->dtype(), DataType::kFloat32);
  EXPECT_FALSE(y->is_const());
}

TEST(ReshapeTest, OutputOfAComputedInputStaysValidAfterTheRun) {
  // sum = in + in is computed in the run; an Output shows it through the
  // Reshape, so the planner keeps sum's buffer apart from the shared region
  // that the later nodes a and b use.
  Placeholder in("in", DataType::kFloat32, {2, 3});
  Add sum("sum", Out(&in), Out(&in));
  Reshape view("view", Out(&sum), {-1});
  Output shown("shown", Out(&view));
  Sigmoid a("a", Out(&view));
  Tanh b("b", Out(&a));
  Output last("last", Out(&b));
  InterpreterForTest t({&in, &sum, &view, &shown, &a, &b, &last});
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("sum")->memory_type(), MemoryType::kPersistent);
  EXPECT_EQ(t.tensor("view")->memory_type(), MemoryType::kExternal);
  t.Write<float>("in", {1, 2, 3, 4, 5, 6});
  t.Run();
  EXPECT_EQ(t.tensor("shown")->raw_data(), t.tensor("sum")->raw_data());
  EXPECT_EQ(t.Read<float>("shown"), (std::vector<float>{2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(t.tensor("shown")->dims(), std::vector<int>{6});
  const char* kept = t.tensor("sum")->data<char>();
  const Context* ctx = t.interpreter()->context();
  EXPECT_TRUE(kept + 24 <= ctx->shared_region() ||
              kept >= ctx->shared_region() + ctx->shared_size());
}

TEST(ReshapeTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {2, 3, 4});
  Reshape op("op", Out(&in), {0, -1});
  Bytes common;
  common.I32(26).Str("op").U64(1).Str("x:0");
  const std::string params(
      "\x02\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00"
      "\xFF\xFF\xFF\xFF",
      16);
  EXPECT_EQ(Saved(op), common.data + params);
  EXPECT_EQ(op.ToString(),
            "op\nOp: kReshape\nOrder Index: -1\nx: x:0(ref)\nShape: 0,-1");
  std::istringstream stream(params);
  cereal::BinaryInputArchive archive(stream);
  Reshape loaded(archive, "op", {Out(&in)});
  EXPECT_EQ(loaded.shape(), (std::vector<int>{0, -1}));
}

TEST(ReshapeDeathTest, ShapesThatDoNotFit) {
  const struct {
    std::vector<int> dims, shape;
  } cases[] = {
      {{2, 3, 4}, {5, -1}},         // 24 is not a multiple of 5
      {{2, 3, 4}, {-1, -1}},        // two unknowns
      {{2, 3, 4}, {0, 0, 0, 0}},    // no fourth axis to keep
      {{2, 3, 4}, {2, 3}},          // 6 elements, not 24
      {{2, 3, 4}, {-2, 12}},        // below -1
      {{2, 3, 4}, {-2, -12}},       // both below -1: their product fits
      {{0, 3}, {0, -1}},            // -1 beside an axis of size 0
      {{2, 3}, {}},                 // an empty shape holds one element
      {{2, 3}, {65536, 65536, 2}},  // a product beyond 32 bits
  };
  for (const auto& c : cases) {
    ReshapeNet net(c.dims, c.shape);
    EXPECT_EXIT(
        InterpreterForTest({&net.in, &net.op, &net.out}).PrepareAndReset(),
        ::testing::ExitedWithCode(1),
        "FATAL  Check failed at nimra/ops/reshape:[0-9]+ \n$")
        << utils::ToString(c.shape);
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
