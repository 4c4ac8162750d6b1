/*
 * Checks the padding operator against hand-worked cases and against an index formula over several
 * slices, then its record, text and loading. The death tests separate the two stages of refusal:
 * bad lists end in either constructor, while paddings too large for the input, a wrong rank or a
 * wrong type end in Prepare.
 */
#include "nimra/ops/reflection_pad.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Runs Placeholder "x" → ReflectionPad "pad" → Output once.
std::vector<float> RunReflectionPad(const std::vector<int>& dims,
                                    const std::vector<int>& paddings,
                                    const std::vector<float>& x,
                                    std::vector<int>* out_dims = nullptr) {
  Placeholder in("x", DataType::kFloat32, dims);
  ReflectionPad pad("pad", in.outputs()[0], paddings);
  Output out("out", pad.outputs()[0]);
  InterpreterForTest t({&in, &pad, &out});
  // Preparation has to come before the write, since it sets up the tensors that the write fills
  // and the run reads.
  t.PrepareAndReset();
  t.Write<float>("x", x);
  t.Run();
  if (out_dims != nullptr) *out_dims = t.tensor("out")->dims();
  return t.Read<float>("out");
}

// The index of the input value shown at padded index k of an axis of n.
int ReflectedIndex(int k, int n) {
  // For n = 4, index -2 shows input 2, index 4 shows input 2 and index 5 shows input 1. One
  // reflection is enough for k from 1 - n to 2n - 2, the range that paddings below n can reach.
  if (k < 0) return -k;
  if (k >= n) return 2 * (n - 1) - k;
  return k;
}

TEST(ReflectionPadTest, MirrorsWithoutRepeatingTheEdge) {
  struct Case {
    std::vector<int> dims;
    std::vector<int> paddings;
    std::vector<float> x, want;
  };
  const Case cases[] = {
      {{2, 2}, {0, 0, 0, 0}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {{1, 4}, {2, 2, 0, 0}, {1, 2, 3, 4}, {3, 2, 1, 2, 3, 4, 3, 2}},
      // Rows a, b, c with top 2 and bottom 1: c, b, a, b, c, b.
      {{3, 2},
       {0, 0, 2, 1},
       {1, 2, 3, 4, 5, 6},
       {5, 6, 3, 4, 1, 2, 3, 4, 5, 6, 3, 4}},
      // Left W − 1: the row from its last value down to its second.
      {{1, 4}, {3, 0, 0, 0}, {1, 2, 3, 4}, {4, 3, 2, 1, 2, 3, 4}},
      // Corners reflect on both axes.
      {{2, 2}, {1, 0, 1, 0}, {1, 2, 3, 4}, {4, 3, 4, 2, 1, 2, 4, 3, 4}},
  };
  for (const Case& c : cases) {
    // The paddings are printed on failure to tell which case it was, as the loop goes on after a
    // mismatch.
    EXPECT_EQ(RunReflectionPad(c.dims, c.paddings, c.x), c.want)
        << utils::ToString(c.paddings);
  }
}

TEST(ReflectionPadTest, LeadingAxesAreIndependentSlices) {
  const std::vector<int> dims = {2, 3, 4, 5};
  const int left = 1, right = 2, top = 1, bottom = 0;
  std::vector<float> x(2 * 3 * 4 * 5);
  // Each value equals its own flat index, so a wrong output value tells which input element was
  // read instead.
  std::iota(x.begin(), x.end(), 0.0f);
  std::vector<int> out_dims;
  const std::vector<float> y =
      RunReflectionPad(dims, {left, right, top, bottom}, x, &out_dims);
  // The height is 4 + 1 + 0 = 5 and the width 5 + 1 + 2 = 8; the two leading sizes are unchanged.
  ASSERT_EQ(out_dims, (std::vector<int>{2, 3, 5, 8}));
  const int h2 = 4 + top + bottom, w2 = 5 + left + right;
  for (int s = 0; s < 6; ++s) {
    for (int i = 0; i < h2; ++i) {
      for (int j = 0; j < w2; ++j) {
        // A slice holds 4 * 5 = 20 values. At s = 1, i = 0, j = 0 both reflected indices are 1, so
        // the expected value is x[20 + 5 + 1] = 26.
        const float want = x[s * 20 + ReflectedIndex(i - top, 4) * 5 +
                             ReflectedIndex(j - left, 5)];
        ASSERT_EQ(y[(s * h2 + i) * w2 + j], want) << s << " " << i << " " << j;
      }
    }
  }
}

TEST(ReflectionPadTest, RecordTextAndLoad) {
  Placeholder in("x", DataType::kFloat32, {3, 3});
  ReflectionPad pad("pad", in.outputs()[0], {1, 2, 0, 1});
  // The paddings are kept apart from the common part because the loading constructor gets the name
  // and inputs as arguments and reads only these bytes from the archive.
  Bytes params;
  params.U64(4).I32(1).I32(2).I32(0).I32(1);
  Bytes want;
  want.I32(OpType::kReflectionPad).Str("pad").U64(1).Str("x:0");
  EXPECT_EQ(Saved(pad), want.data + params.data);
  // The order index is -1 here, as this node is not given to an interpreter.
  EXPECT_EQ(pad.ToString(),
            "pad\nOp: kReflectionPad\nOrder Index: -1\nx: x:0(ref)\n"
            "paddings: 1,2,0,1");
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  ReflectionPad loaded(archive, "pad", {in.outputs()[0]});
  EXPECT_EQ(Saved(loaded), want.data + params.data);
}

// Nothing stands between the number and the line end, so the pattern accepts only checks that
// print no message of their own.
const char kReflectionPadNoText[] =
    "Check failed at nimra/ops/reflection_pad:[0-9]+ \n$";

TEST(ReflectionPadDeathTest, RefusedPaddingLists) {
  Placeholder in("x", DataType::kFloat32, {3, 3});
  // The first and last lists have the wrong length, three and five; the middle one has the right
  // length but a negative value.
  for (const std::vector<int>& paddings :
       {std::vector<int>{1, 1, 1}, std::vector<int>{0, -1, 0, 0},
        std::vector<int>{0, 0, 0, 0, 0}}) {
    EXPECT_EXIT(ReflectionPad("pad", in.outputs()[0], paddings),
                ::testing::ExitedWithCode(1), kReflectionPadNoText)
        << utils::ToString(paddings);
    // The same list must also be refused when it comes from a record, so that a model file cannot
    // bypass the build-time check.
    Bytes record;
    record.U64(paddings.size());
    for (int p : paddings) record.I32(p);
    EXPECT_EXIT(
        {
          std::istringstream stream(record.data);
          cereal::BinaryInputArchive archive(stream);
          ReflectionPad loaded(archive, "pad", {in.outputs()[0]});
        },
        ::testing::ExitedWithCode(1), kReflectionPadNoText)
        << utils::ToString(paddings);
  }
}

TEST(ReflectionPadDeathTest, RefusedInputs) {
  struct Case {
    const char* what;
    std::vector<int> dims;
    int dtype;
    std::vector<int> paddings;
  };
  // Each case breaks one rule. The paddings equal the axis size, the smallest value refused: 4 for
  // the width and 2 for the height.
  const Case cases[] = {
      {"left W", {2, 4}, DataType::kFloat32, {4, 0, 0, 0}},
      {"right W", {2, 4}, DataType::kFloat32, {0, 4, 0, 0}},
      {"top H", {2, 4}, DataType::kFloat32, {0, 0, 2, 0}},
      {"bottom H", {2, 4}, DataType::kFloat32, {0, 0, 0, 2}},
      {"one dimension", {4}, DataType::kFloat32, {0, 0, 0, 0}},
      {"int32", {2, 4}, DataType::kInt32, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Placeholder in("x", c.dtype, c.dims);
    ReflectionPad pad("pad", in.outputs()[0], c.paddings);
    InterpreterForTest t({&in, &pad});
    // The nodes are built outside the death statement, which shows that construction accepts these
    // paddings and that the refusal comes from preparation.
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                kReflectionPadNoText)
        << c.what;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
