// Sparsify, and networks that feed its blocks to Dense directly and through
// Quant.
#include "nimra/ops/sparsify.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/math/math.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/quant.h"
#include "nimra/ops/weighted_layer_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// What a sparse tensor holds after a run.
struct BlockSparseContents {
  int blocks;
  // For each block of 16 rows, the number of kept columns followed by their column numbers.
  std::vector<int32_t> indices;
  // Sixteen floats for each kept block, in the order in which indices lists them.
  std::vector<float> values;
};

// row_blocks is the row count divided by 16. The caller passes it because num_blocks() counts kept
// blocks only, and indices also holds one count per row block.
BlockSparseContents ContentsOf(const Tensor* t, int row_blocks) {
  const auto* s = dynamic_cast<const SparseTensor*>(t);
  EXPECT_NE(s, nullptr);
  // EXPECT_NE records a failure but does not return, so this line keeps a null pointer from being
  // used below.
  if (s == nullptr) return {};
  return {s->num_blocks(),
          std::vector<int32_t>(s->indices(),
                               s->indices() + row_blocks + s->num_blocks()),
          std::vector<float>(s->const_data<float>(),
                             s->const_data<float>() + 16 * s->num_blocks())};
}

// Const "w" -> Sparsify "s".
struct SparsifyNet {
  SparsifyNet(const std::vector<int>& dims, const std::vector<float>& w)
      : c(ConstOf<float>("w", DataType::kFloat32, dims, w)),
        s("s", Out(c.get())),
        t({c.get(), &s}) {}
  BlockSparseContents Run(int row_blocks) {
    t.PrepareAndReset();
    t.Run();
    return ContentsOf(t.tensor("s"), row_blocks);
  }
  // The order of these members matters: s takes an edge of c, and t takes the addresses of both,
  // so each must be built after the ones it uses.
  std::unique_ptr<Const> c;
  Sparsify s;
  InterpreterForTest t;
};

TEST(SparsifyTest, OneNonZeroValueKeepsItsBlock) {
  std::vector<float> w(32 * 3, 0.0f);
  // Row 5, column 1 lies in the first block of 16 rows.
  w[5 * 3 + 1] = 0.5f;
  SparsifyNet net({32, 3}, w);
  const BlockSparseContents got = net.Run(2);
  EXPECT_EQ(got.blocks, 1);
  // The first row block keeps one column, column 1; the second keeps none and still has its count
  // of 0.
  EXPECT_EQ(got.indices, (std::vector<int32_t>{1, 1, 0}));
  std::vector<float> want(16, 0.0f);
  // Within a block the slot is the row inside it, so row 5 lands in slot 5.
  want[5] = 0.5f;
  EXPECT_EQ(got.values, want);
  const Tensor* y = net.t.tensor("s");
  EXPECT_EQ(y->dims(), (std::vector<int>{32, 3}));
  EXPECT_EQ(y->dtype(), DataType::kFloat32);
  EXPECT_TRUE(y->is_const());
  EXPECT_FALSE(y->quantized());
}

TEST(SparsifyTest, AllZeroConstantKeepsNoBlock) {
  SparsifyNet net({48, 2}, std::vector<float>(96, 0.0f));
  const BlockSparseContents got = net.Run(3);
  EXPECT_EQ(got.blocks, 0);
  // 48 rows make three row blocks, each with a count of 0 and no column numbers after it.
  EXPECT_EQ(got.indices, (std::vector<int32_t>{0, 0, 0}));
}

TEST(SparsifyTest, DenseConstantIsStoredColumnByColumnPerRowBlock) {
  // [2, 16, 3]: 32 rows of 3, every value w[r][c] = 100 r + c + 1.
  std::vector<float> w(32 * 3);
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 3; ++c) w[r * 3 + c] = 100.0f * r + c + 1;
  }
  SparsifyNet net({2, 16, 3}, w);
  const BlockSparseContents got = net.Run(2);
  EXPECT_EQ(got.blocks, 6);
  // Each of the two row blocks has the count 3 and then columns 0, 1, 2, which makes 2 + 6
  // entries.
  EXPECT_EQ(got.indices, (std::vector<int32_t>{3, 0, 1, 2, 3, 0, 1, 2}));
  std::vector<float> want;
  // Values run down a column for 16 rows before the next column starts: slot 16 holds w[0][1] = 2,
  // and slot 48 opens the second row block with w[16][0] = 1601.
  for (int g = 0; g < 2; ++g) {
    for (int c = 0; c < 3; ++c) {
      for (int r = 16 * g; r < 16 * g + 16; ++r) want.push_back(w[r * 3 + c]);
    }
  }
  EXPECT_EQ(got.values, want);
}

TEST(SparsifyTest, TinyBlocksAreDroppedBySumOfMagnitudes) {
  // Column 0: sixteen 1e-12 (sum 1.6e-11, dropped); column 1: one -1e-9
  // (kept); column 2: zero.
  std::vector<float> w(16 * 3, 0.0f);
  for (int r = 0; r < 16; ++r) w[r * 3] = 1e-12f;
  // The limit is 1e-10. A signed sum of -1e-9 would fall below it, so keeping this block shows
  // that magnitudes are added.
  w[7 * 3 + 1] = -1e-9f;
  SparsifyNet net({16, 3}, w);
  const BlockSparseContents got = net.Run(1);
  EXPECT_EQ(got.blocks, 1);
  EXPECT_EQ(got.indices, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(got.values[7], -1e-9f);
}

TEST(SparsifyTest, EveryRunRepacksTheSameBytes) {
  std::vector<float> w = RandomFloats(32 * 4, 20);
  // Clearing column 2 in the first 16 rows leaves 7 of the 2 * 4 blocks.
  for (int r = 0; r < 16; ++r) w[r * 4 + 2] = 0.0f;
  SparsifyNet net({32, 4}, w);
  net.t.PrepareAndReset();
  net.t.Run();
  const BlockSparseContents first = ContentsOf(net.t.tensor("s"), 2);
  auto* y = static_cast<SparseTensor*>(net.t.tensor("s"));
  // Overwrites all 16 * 7 values and all 2 + 7 indices. The graph is not prepared again before the
  // next run, so matching contents can only come from Eval writing everything anew.
  std::fill(y->mutable_data<float>(), y->mutable_data<float>() + 16 * 7, -1.0f);
  std::fill(y->indices(), y->indices() + 9, -1);
  net.t.Run();
  const BlockSparseContents second = ContentsOf(net.t.tensor("s"), 2);
  EXPECT_EQ(first.blocks, 7);
  EXPECT_EQ(second.indices, first.indices);
  EXPECT_EQ(second.values, first.values);
}

TEST(SparsifyTest, Text) {
  auto c = ConstOf<float>("w", DataType::kFloat32, {16, 1},
                          std::vector<float>(16, 1.0f));
  Sparsify s("s", Out(c.get()));
  EXPECT_EQ(s.ToString(), "s\nOp: kSparsify\nOrder Index: -1\nx: w:0(ref)");
  Bytes want;
  // The record ends after the input name, as the operator adds no fields of its own.
  want.I32(OpType::kSparsify).Str("s").U64(1).Str("w:0");
  EXPECT_EQ(Saved(s), want.data);
}

// Dense over the repacked weights, float and quantised, gives what the
// product entry gives for the same operands.
TEST(SparsifyTest, SparseNetworksGiveTheProductEntrysResult) {
  const Shape s = {3, 32, 5};
  std::vector<float> wv = RandomFloats(s.n * s.k, 21);
  // Clears columns 1 and 4 in the first 16 rows, so that Sparsify has two blocks to drop.
  for (int r = 0; r < 16; ++r) wv[r * s.k + 1] = wv[r * s.k + 4] = 0.0f;
  for (bool quantised : {false, true}) {
    Placeholder x("x", DataType::kFloat32, {s.m, s.k});
    auto w = ConstOf<float>("w", DataType::kFloat32, {s.n, s.k}, wv);
    Sparsify sw("sw", Out(w.get()));
    Quant qx("qx", Out(&x));
    Quant qw("qw", Out(&sw));
    // Both Quant nodes are in the graph on each pass; the flag only selects the edges that Dense
    // reads.
    Edge* dense_x = quantised ? Out(&qx) : Out(&x);
    Edge* dense_w = quantised ? Out(&qw) : Out(&sw);
    Dense dense("dense", dense_x, dense_w, nullptr);
    Output out("out", Out(&dense));
    InterpreterForTest t({&x, w.get(), &sw, &qx, &qw, &dense, &out});
    t.PrepareAndReset();
    t.Write<float>("x", RandomFloats(s.m * s.k, 22));
    t.Run();
    // Computed after the run from the tensors that Dense read, looked up by edge name, which is
    // why the comparison below can be exact.
    const std::vector<float> want = ProductEntryResult(
        &t, dense_x->name(), dense_w->name(), nullptr, s.m, s.n);
    EXPECT_EQ(t.Read<float>("out"), want) << quantised;
    if (!quantised) {
      // This compares with the unpacked weights wv. The check above cannot notice a packing
      // mistake, because both of its sides use the packed weights.
      ExpectNearDouble(want, s, t.Read<float>("x"), wv, nullptr, {}, false,
                       "sparse float");
    }
  }
}

TEST(SparsifyDeathTest, InputFromAnotherOperatorStopsInPrepare) {
  // Type and dims would pass the other checks, so only the kind of producer can stop Prepare.
  Placeholder x("x", DataType::kFloat32, {16, 2});
  Sparsify s("s", Out(&x));
  InterpreterForTest t({&x, &s});
  EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/sparsify:[0-9]+ \n$");
}

TEST(SparsifyDeathTest, ConstantsWithoutABlockSparseFormStopInPrepare) {
  struct Case {
    std::unique_ptr<Const> c;
    const char* message;
  };
  Case cases[] = {
      {ConstOf<float>("w", DataType::kFloat32, {16, 0}, {}), "has no columns"},
      {ConstOf<float>("w", DataType::kFloat32, {20, 1},
                      std::vector<float>(20, 1.0f)),
       "has 20 rows, not a multiple of 16"},
      {ConstOf<int32_t>("w", DataType::kInt32, {16, 1},
                        std::vector<int32_t>(16, 1)),
       "is kInt32, not kFloat32"},
      {SparseConstOf("w", 16, 1, std::vector<float>(16, 1.0f)),
       "is block-sparse or quantised already"},
      {QuantizedConstOf("w", {16, 1}, std::vector<float>(16, 1.0f)),
       "is kInt8, not kFloat32"},
  };
  // Taken by reference because a Case owns its constant through a unique_ptr and cannot be copied.
  for (Case& c : cases) {
    Sparsify s("s", Out(c.c.get()));
    InterpreterForTest t({c.c.get(), &s});
    // The quantised case expects the type message, since its int8 type is checked before its
    // quantisation.
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/ops/sparsify:[0-9]+ "
                            "Sparsify s: the constant w:0 ") +
                    c.message + "\\.\n$")
        << c.message;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
