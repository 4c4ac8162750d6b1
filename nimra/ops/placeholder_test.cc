/*
 * Exercises a graph input from construction or loading through saving, printing and creating its
 * tensor. Parameter records are assembled by hand and fed to the loading constructor, while the
 * name and the inputs reach it as arguments. In the tensor cases CreateTensor has to run on a
 * context before the output edge is looked up there, since it makes the allocation.
 */
#include "nimra/ops/placeholder.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The common record of a node without inputs.
Bytes Common(int op, const std::string& name) {
  Bytes b;
  // The trailing 0 is the input count, so no edge names follow it.
  b.I32(op).Str(name).U64(0);
  return b;
}

std::unique_ptr<Placeholder> LoadPlaceholder(const std::string& params) {
  std::istringstream in(params);
  cereal::BinaryInputArchive archive(in);
  return std::make_unique<Placeholder>(archive, "in", std::vector<Edge*>{});
}

TEST(PlaceholderTest, WithoutDimsIsAScalar) {
  Placeholder p("in", DataType::kFloat32, {});
  Context ctx(nullptr);
  p.CreateTensor(&ctx);
  Tensor* t = ctx.GetTensor(p.outputs()[0]);
  // No axes still means one element, the empty product, hence 4 bytes of float32.
  EXPECT_EQ(t->ndims(), 0);
  EXPECT_EQ(t->NumElements(), 1);
  EXPECT_EQ(t->NumBytes(), 4);
  EXPECT_EQ(t->memory_type(), MemoryType::kPersistent);
  EXPECT_FALSE(t->is_const());
}

TEST(PlaceholderTest, RecordLoadsAndSavesBackByteForByte) {
  Bytes params;
  // 4 bytes of type, 8 of count and two dims of 4 make the 20 bytes checked below.
  params.I32(DataType::kFloat32).U64(2).I32(1).I32(80);
  ASSERT_EQ(params.data.size(), 20u);
  auto p = LoadPlaceholder(params.data);
  EXPECT_EQ(p->dtype(), DataType::kFloat32);
  EXPECT_EQ(p->dims(), (std::vector<int>{1, 80}));
  // Save writes the common part too, though the constructor read only the parameters.
  EXPECT_EQ(Saved(*p), Common(OpType::kPlaceholder, "in").data + params.data);
  Context ctx(nullptr);
  p->CreateTensor(&ctx);
  Tensor* t = ctx.GetTensor(p->outputs()[0]);
  EXPECT_EQ(t->dims(), (std::vector<int>{1, 80}));
  EXPECT_EQ(t->memory_type(), MemoryType::kPersistent);
}

TEST(PlaceholderTest, RecordWithoutDimsLoadsAsAScalar) {
  Bytes params;
  params.I32(DataType::kInt32).U64(0);
  auto p = LoadPlaceholder(params.data);
  Context ctx(nullptr);
  p->CreateTensor(&ctx);
  EXPECT_EQ(ctx.GetTensor(p->outputs()[0])->NumElements(), 1);
  EXPECT_EQ(ctx.GetTensor(p->outputs()[0])->dtype(), DataType::kInt32);
}

TEST(PlaceholderTest, ShortRecordThrows) {
  Bytes params;
  // The count promises two dims but one follows, so the archive runs out of bytes while reading
  // the second.
  params.I32(DataType::kFloat32).U64(2).I32(1);
  EXPECT_THROW(LoadPlaceholder(params.data), cereal::Exception);
}

TEST(PlaceholderTest, TextNamesTypeAndDims) {
  struct Case {
    int dtype;
    std::vector<int> dims;
    const char* tail;
  };
  // Code 9 has no type name and is therefore printed in decimal.
  const Case cases[] = {
      {DataType::kFloat32, {1, 80}, "\nDType: kFloat32\nDims: 1,80"},
      {DataType::kInt32, {}, "\nDType: kInt32\nDims: "},
      {9, {3}, "\nDType: 9\nDims: 3"},
  };
  for (const Case& c : cases) {
    Placeholder p("in", c.dtype, c.dims);
    EXPECT_EQ(p.ToString(),
              std::string("in\nOp: kPlaceholder\nOrder Index: -1") + c.tail);
  }
}

TEST(PlaceholderTest, PrepareKeepsTheCallersDims) {
  Placeholder p("in", DataType::kFloat32, {-1, 80});
  Context ctx(nullptr);
  p.CreateTensor(&ctx);
  Tensor* t = ctx.GetTensor(p.outputs()[0]);
  // Stands for a caller fixing the open first axis; Prepare must not restore the declared -1.
  t->Resize({7, 80});
  p.Prepare(&ctx);
  EXPECT_EQ(t->dims(), (std::vector<int>{7, 80}));
  EXPECT_EQ(t->memory_type(), MemoryType::kPersistent);
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
