/*
 * Checks where the box ends up and what happens to x. Slice2Net computes x within the run and lets
 * nothing else read it, which is the case where the output becomes a view; the other graphs add a
 * constant x, a later reader or an Output on x, and expect a copy with x intact. Expected boxes
 * come from BoxReference with sizes already resolved, so they do not rely on the operator's own
 * arithmetic. The last tests cover the record, the text and the checks that end the process.
 */
#include "nimra/ops/slice2.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/concat.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/matmul.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/reduce.h"
#include "nimra/ops/slice_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// in + in as floats: the x that the networks compute in the run.
std::vector<float> Slice2Doubled(const std::vector<int>& dims) {
  // Elements are twice their own index, so a wrong offset shows up directly as a wrong value.
  std::vector<float> v;
  for (int32_t i : BoxIota(dims)) v.push_back(2.0f * i);
  return v;
}

// What the tests write to "in" or store as a constant: the element's index as a float, exact at
// these small sizes.
std::vector<float> Slice2InputValues(const std::vector<int>& dims) {
  std::vector<float> v;
  for (int32_t i : BoxIota(dims)) v.push_back(static_cast<float>(i));
  return v;
}

// Placeholder "in" -> Add "x" (in + in) -> Slice2 "op" -> Output "out".
struct Slice2Net {
  // The Add is needed because a view requires an x computed in the run; slicing the placeholder
  // directly would not set up that case.
  Slice2Net(const std::vector<int>& dims, const std::vector<int>& begin,
            const std::vector<int>& size)
      : in("in", DataType::kFloat32, dims),
        x("x", Out(&in), Out(&in)),
        op("op", Out(&x), begin, size),
        out("out", Out(&op)),
        t({&in, &x, &op, &out}) {}
  // Prepares and runs once.
  std::vector<float> Run() {
    t.PrepareAndReset();
    t.Write<float>("in", Slice2InputValues(in.dims()));
    t.Run();
    return t.Read<float>("out");
  }
  // Declared in graph order, with t last: each node takes an edge of the one before it, and t
  // takes pointers to all four.
  Placeholder in;
  Add x;
  Slice2 op;
  Output out;
  InterpreterForTest t;
};

TEST(Slice2Test, MovesTheBoxToTheStartOfX) {
  // The resolved column is worked out by hand. In {2, 3, 4} with begin {0, 1, 1} and size {-1, 2,
  // -2}, the axes give 2 - 1 - 0 + 1 = 2, the plain 2, and 4 - 2 - 1 + 1 = 2. The last case takes
  // its final axis whole but cuts the middle one, so it moves one row of 4 per outer slice.
  const struct {
    std::vector<int> dims, begin, size, resolved;
  } cases[] = {
      {{4, 5}, {1, 0}, {2, -1}, {2, 5}},   // rows 1 and 2 as one run
      {{4, 5}, {1, 2}, {2, 3}, {2, 3}},    // row by row
      {{4, 5}, {0, 0}, {-1, -1}, {4, 5}},  // the whole tensor
      {{5}, {1}, {-2}, {3}},               // elements 1, 2, 3
      {{2, 3, 4}, {1, 0, 0}, {1, -1, -1}, {1, 3, 4}},
      {{2, 3, 4}, {0, 1, 1}, {-1, 2, -2}, {2, 2, 2}},
      {{3, 2, 4}, {0, 1, 0}, {3, 1, -1}, {3, 1, 4}},
  };
  for (const auto& c : cases) {
    Slice2Net net(c.dims, c.begin, c.size);
    const std::vector<float> y = net.Run();
    const std::vector<float> want =
        BoxReference(c.dims, c.begin, c.resolved, Slice2Doubled(c.dims));
    EXPECT_EQ(y, want) << utils::ToString(c.begin);
    EXPECT_EQ(net.t.tensor("out")->dims(), c.resolved);
    // A view: y lies at the start of x's buffer.
    Tensor* x = net.t.tensor("x");
    EXPECT_EQ(net.t.tensor("op")->memory_type(), MemoryType::kExternal);
    EXPECT_EQ(net.t.tensor("op")->raw_data(), x->raw_data());
    // Reads the front of x's own buffer, which shows that the values were moved there and not
    // merely that the pointers agree.
    EXPECT_EQ(std::vector<float>(x->data<float>(), x->data<float>() + y.size()),
              want);
  }
  // The whole tensor leaves x as it was; the same holds on a second run.
  Slice2Net whole({4, 5}, {0, 0}, {-1, -1});
  EXPECT_EQ(whole.Run(), Slice2Doubled({4, 5}));
  // "in" is not written again, so this run recomputes x from the same input and slices it once
  // more.
  whole.t.Run();
  EXPECT_EQ(whole.t.Read<float>("x"), Slice2Doubled({4, 5}));
  // Spelled out: size -2 from 1 on an axis of 5 takes 1, 2 and 3.
  EXPECT_EQ(Slice2Net({5}, {1}, {-2}).Run(), (std::vector<float>{2, 4, 6}));
}

TEST(Slice2Test, ConstantInputIsCopiedAndKeptOnEveryRun) {
  const std::vector<float> values = Slice2InputValues({4, 5});
  auto c = ConstOf<float>("c", DataType::kFloat32, {4, 5}, values);
  Slice2 op("op", Out(c.get()), {1, 2}, {2, 3});
  Output out("out", Out(&op));
  // Two interpreters are built from the same nodes, and both must find the constant unchanged.
  InterpreterForTest t1({c.get(), &op, &out});
  InterpreterForTest t2({c.get(), &op, &out});
  const std::vector<float> want = BoxReference({4, 5}, {1, 2}, {2, 3}, values);
  for (InterpreterForTest* t : {&t1, &t2}) {
    t->PrepareAndReset();
    EXPECT_TRUE(t->tensor("op")->is_const());
    EXPECT_EQ(t->tensor("op")->memory_type(), MemoryType::kPersistent);
    for (int run = 0; run < 2; ++run) {
      t->Run();
      EXPECT_EQ(t->Read<float>("out"), want) << run;
      // The box covers indices 7 to 9 and 12 to 14. Moving it in place would overwrite indices 0
      // to 5, which the box does not read, so "out" would still be right on the second run;
      // comparing "c" is what reveals the damage.
      EXPECT_EQ(t->Read<float>("c"), values) << run;
    }
  }
  // The counterpart: with a computed x the output must not be flagged constant.
  Slice2Net computed({4, 5}, {1, 2}, {2, 3});
  computed.t.PrepareAndReset();
  EXPECT_FALSE(computed.t.tensor("op")->is_const());
}

TEST(Slice2Test, ALaterReaderOfXSeesItsOriginalValues) {
  // late = x + column sums of the box: it reads x after the Slice2.
  Placeholder in("in", DataType::kFloat32, {4, 5});
  Add x("x", Out(&in), Out(&in));
  Slice2 op("op", Out(&x), {1, 0}, {2, -1});
  ReduceSum sums("sums", Out(&op), 0);
  Add late("late", Out(&x), Out(&sums));
  Output box("box", Out(&op));
  Output out("out", Out(&late));
  InterpreterForTest t({&in, &x, &op, &sums, &late, &box, &out});
  t.PrepareAndReset();
  // The copy is persistent here because the Output "box" shows it. In the two tests after this one
  // no Output reads the box directly, and its type is kShared.
  EXPECT_EQ(t.tensor("op")->memory_type(), MemoryType::kPersistent);
  t.Write<float>("in", Slice2InputValues({4, 5}));
  t.Run();
  const std::vector<float> doubled = Slice2Doubled({4, 5});
  const std::vector<float> want_box =
      BoxReference({4, 5}, {1, 0}, {2, 5}, doubled);
  EXPECT_EQ(t.Read<float>("box"), want_box);
  std::vector<float> want(20);
  for (int i = 0; i < 20; ++i) {
    // i % 5 is the column, and the two terms are the box's two rows. For i = 7 that is 14 + (14 +
    // 24) = 52. If x had been overwritten, the first term would be wrong.
    want[i] = doubled[i] + (want_box[i % 5] + want_box[5 + i % 5]);
  }
  EXPECT_EQ(t.Read<float>("out"), want);
}

TEST(Slice2Test, AReaderOfTheBoxThatAlsoTakesXSeesItsOriginalValues) {
  Placeholder in("in", DataType::kFloat32, {4, 5});
  Add x("x", Out(&in), Out(&in));
  Slice2 op("op", Out(&x), {0, 1}, {-1, 3});
  // Concat reads the box and x in the same step, so a view at the start of x would spoil its
  // second input.
  Concat both("both", Out(&op), Out(&x));
  Output out("out", Out(&both));
  InterpreterForTest t({&in, &x, &op, &both, &out});
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("op")->memory_type(), MemoryType::kShared);
  t.Write<float>("in", Slice2InputValues({4, 5}));
  t.Run();
  const std::vector<float> doubled = Slice2Doubled({4, 5});
  std::vector<float> want;
  // Each output row is the box's three columns followed by x's five. Row 0 is 2, 4, 6 and then 0,
  // 2, 4, 6, 8.
  for (int r = 0; r < 4; ++r) {
    for (int j = 1; j < 4; ++j) want.push_back(doubled[r * 5 + j]);
    for (int j = 0; j < 5; ++j) want.push_back(doubled[r * 5 + j]);
  }
  EXPECT_EQ(t.Read<float>("out"), want);
}

TEST(Slice2Test, AProductOfTheBoxAndXSeesXsOriginalValues) {
  // Matmul(Slice2(x), x): rows 1 and 2 of x times every row of x.
  Placeholder in("in", DataType::kFloat32, {4, 5});
  Add x("x", Out(&in), Out(&in));
  Slice2 op("op", Out(&x), {1, 0}, {2, -1});
  // Both factors would share one buffer if the box were a view, and the right one would no longer
  // be x.
  Matmul product("product", Out(&op), Out(&x));
  Output out("out", Out(&product));
  InterpreterForTest t({&in, &x, &op, &product, &out});
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("op")->memory_type(), MemoryType::kShared);
  t.Write<float>("in", Slice2InputValues({4, 5}));
  t.Run();
  const std::vector<float> doubled = Slice2Doubled({4, 5});
  std::vector<float> want;  // small integers: every sum is exact
  for (int i = 1; i <= 2; ++i) {
    for (int j = 0; j < 4; ++j) {
      double dot = 0;
      for (int l = 0; l < 5; ++l) {
        // The first entry is row 1 times row 0: 10 * 0 + 12 * 2 + 14 * 4 + 16 * 6 + 18 * 8 = 320.
        dot += double{doubled[i * 5 + l]} * doubled[j * 5 + l];
      }
      want.push_back(static_cast<float>(dot));
    }
  }
  EXPECT_EQ(t.Read<float>("out"), want);
}

TEST(Slice2Test, XShownByAnOutputKeepsItsValues) {
  Placeholder in("in", DataType::kFloat32, {4, 5});
  Add x("x", Out(&in), Out(&in));
  Slice2 op("op", Out(&x), {2, 1}, {2, 2});
  // This Output comes after the Slice2 in the node list. A move in place would have put 22, 24, 32
  // and 34 over x's first four values.
  Output shown("shown", Out(&x));
  Output out("out", Out(&op));
  InterpreterForTest t({&in, &x, &op, &shown, &out});
  t.PrepareAndReset();
  t.Write<float>("in", Slice2InputValues({4, 5}));
  t.Run();
  EXPECT_EQ(t.Read<float>("shown"), Slice2Doubled({4, 5}));
  EXPECT_EQ(t.Read<float>("out"),
            BoxReference({4, 5}, {2, 1}, {2, 2}, Slice2Doubled({4, 5})));
}

TEST(Slice2Test, CopiedBoxShownByAnOutputOutlivesTheSharedRegion) {
  // The copy is kept apart from the shared buffers of later nodes.
  const std::vector<float> values = Slice2InputValues({4, 5});
  auto c = ConstOf<float>("c", DataType::kFloat32, {4, 5}, values);
  Slice2 op("op", Out(c.get()), {0, 3}, {-1, -1});
  Output box("box", Out(&op));
  Placeholder in("in", DataType::kFloat32, {4, 2});
  // The nodes a and b give the interpreter later buffers to place. If one of them reused the
  // memory of the box, "box" would read back wrong after the run.
  Add a("a", Out(&op), Out(&in));
  Add b("b", Out(&a), Out(&a));
  Output out("out", Out(&b));
  InterpreterForTest t({c.get(), &op, &box, &in, &a, &b, &out});
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("op")->memory_type(), MemoryType::kPersistent);
  t.Write<float>("in", std::vector<float>(8, 1.0f));
  t.Run();
  const std::vector<float> want = BoxReference({4, 5}, {0, 3}, {4, 2}, values);
  EXPECT_EQ(t.Read<float>("box"), want);
  for (size_t i = 0; i < want.size(); ++i) {
    // With "in" all ones, a is the box plus 1 and b doubles it: the first box value 3 gives 2 * (3
    // + 1) = 8.
    EXPECT_EQ(t.Read<float>("out")[i], 2 * (want[i] + 1)) << i;
  }
}

TEST(Slice2Test, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {4, 5});
  Slice2 op("op", Out(&in), {1, 0}, {2, -1});
  Bytes common;
  common.I32(67).Str("op").U64(1).Str("x:0");
  // The explicit length of 32 is required, since the literal contains zero bytes and would
  // otherwise end at the first one.
  const std::string params(
      "\x02\x00\x00\x00\x00\x00\x00\x00"
      "\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x02\x00\x00\x00\x00\x00\x00\x00"
      "\x02\x00\x00\x00\xFF\xFF\xFF\xFF",
      32);
  EXPECT_EQ(Saved(op), common.data + params);
  // No interpreter is given this node, and its order index reads -1.
  EXPECT_EQ(op.ToString(),
            "op\nOp: kSlice2\nOrder Index: -1\nx: x:0(ref)\n"
            "begin: [: 1,0]\nsize: [: 2,-1]");
  // The stream starts at the parameters because the load constructor does not read the common
  // record itself.
  std::istringstream stream(params);
  cereal::BinaryInputArchive archive(stream);
  Slice2 loaded(archive, "op", {Out(&in)});
  EXPECT_EQ(Saved(loaded), Saved(op));
}

// Sends the same bad parameters through the build constructor and through a record, since both
// must end at CheckParameters.
TEST(Slice2DeathTest, ParametersOutsideTheDataModel) {
  Placeholder in("x", DataType::kFloat32, {4, 5});
  const struct {
    std::vector<int> begin, size;
  } cases[] = {
      {{0, 1}, {2, 0}},   // a size of 0
      {{0, -1}, {2, 2}},  // a negative begin
      {{0, 1}, {2}},      // lengths differ
  };
  for (const auto& c : cases) {
    // These checks carry no text, so the pattern ends after the line number and does not tell
    // which condition failed.
    const std::string pattern =
        "FATAL  Check failed at nimra/ops/slice2:[0-9]+ \n$";
    EXPECT_EXIT(Slice2("op", Out(&in), c.begin, c.size),
                ::testing::ExitedWithCode(1), pattern);
    // The two lists are written with their own counts, so a record can also express lengths that
    // differ.
    Bytes record;
    record.U64(c.begin.size());
    for (int b : c.begin) record.I32(b);
    record.U64(c.size.size());
    for (int s : c.size) record.I32(s);
    EXPECT_EXIT(
        {
          std::istringstream stream(record.data);
          cereal::BinaryInputArchive archive(stream);
          Slice2 loaded(archive, "op", {Out(&in)});
        },
        ::testing::ExitedWithCode(1), pattern);
  }
}

// These parameters pass the constructor, which does not compare them with x, and fail in Prepare.
// In order: 4 < 4 is false, 0 + 5 <= 4 is false, 4 <= 5 - 3 is false, and one entry does not match
// two axes.
TEST(Slice2DeathTest, BoxesOutsideX) {
  const struct {
    std::vector<int> begin, size;
  } cases[] = {
      {{4, 0}, {1, 1}},   // begin past the last row
      {{0, 0}, {5, 1}},   // five rows of four
      {{0, 4}, {1, -3}},  // nothing left from column 4
      {{0}, {1}},         // rank 1 against 2
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(Slice2Net({4, 5}, c.begin, c.size).Run(),
                ::testing::ExitedWithCode(1),
                "FATAL  Check failed at nimra/ops/slice2:[0-9]+ \n$")
        << utils::ToString(c.begin) << " " << utils::ToString(c.size);
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
