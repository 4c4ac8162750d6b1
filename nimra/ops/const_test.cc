/*
 * Feeds hand-built parameter records to the loading constructor and checks what Prepare binds,
 * what Save writes back and what ToString shows. Record describes the fields and turns them into
 * bytes, Load builds a node from those bytes, and Bind prepares it in a context and returns its
 * tensor. Two contexts are used where the tensors must share the node's storage. The last test
 * changes records so that their sizes or types disagree and expects the process to end with a
 * message naming the mismatch.
 */
#include "nimra/ops/const.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstring>
#include <memory>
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

// The current parameter record, field by field.
struct Record {
  // With the defaults a record is dense, unscaled float data, so a test sets only what it is
  // about.
  int dtype = DataType::kFloat32;
  std::vector<int> dims;
  std::string data;
  std::vector<float> scales;
  std::vector<int32_t> indices;

  // Writes the fields in the order the constructor reads them, each list led by a 64-bit count. It
  // leaves out the op type, name and inputs, which come before the parameters in a saved node.
  std::string Bytes_() const {
    Bytes b;
    b.I32(dtype).U64(dims.size());
    for (int d : dims) b.I32(d);
    b.Str(data).U64(scales.size());
    for (float s : scales) b.F32(s);
    b.U64(indices.size());
    for (int32_t i : indices) b.I32(i);
    return b.data;
  }
};

// The floats' in-memory bytes, 4 per value, which is the form the node stores and copies back with
// memcpy.
std::string Floats(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size());
}

std::vector<char> Chars(const std::string& s) {
  return std::vector<char>(s.begin(), s.end());
}

// Calls the constructor directly, so params must start at the data type. Read errors reach the
// caller as exceptions, while failed size checks end the process.
std::unique_ptr<Const> Load(const std::string& params) {
  std::istringstream in(params);
  cereal::BinaryInputArchive archive(in);
  return std::make_unique<Const>(archive, "w", std::vector<Edge*>{});
}

// Prepare has to run first, as it is what binds the tensor fetched here.
Tensor* Bind(Const* c, Context* ctx) {
  c->Prepare(ctx);
  return ctx->GetTensor(c->outputs()[0]);
}

TEST(ConstTest, DenseRecordBindsTheNodesAlignedBytes) {
  Record r;
  r.dims = {2, 3};
  r.data = Floats({1, 2, 3, 4, 5, 6});
  auto c = Load(r.Bytes_());
  // Two separate contexts stand for two interpreters over one node.
  Context one(nullptr), two(nullptr);
  Tensor* a = Bind(c.get(), &one);
  Tensor* b = Bind(c.get(), &two);
  EXPECT_NE(dynamic_cast<DenseTensor*>(a), nullptr);
  EXPECT_EQ(a->raw_data(), c->data().data());
  EXPECT_EQ(b->raw_data(), a->raw_data());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->raw_data()) % 64, 0u);
  EXPECT_TRUE(a->is_const());
  EXPECT_EQ(a->memory_type(), MemoryType::kExternal);
  EXPECT_FALSE(a->quantized());
  EXPECT_EQ(a->data<float>()[4], 5.0f);
  // Eval does nothing for a constant, so the tensor must still point at the node's bytes.
  c->Eval(&one);
  EXPECT_EQ(a->raw_data(), c->data().data());
}

TEST(ConstTest, ScalesMakeAQuantisedTensorOverTheNodesScales) {
  Record r;
  r.dtype = DataType::kInt8;
  r.dims = {2, 3};
  r.data = std::string("\x01\x02\x03\xfd\xfe\xff", 6);
  r.scales = {0.5f, 0.25f};
  auto c = Load(r.Bytes_());
  Context one(nullptr), two(nullptr);
  Tensor* a = Bind(c.get(), &one);
  EXPECT_TRUE(a->quantized());
  EXPECT_EQ(a->scales()[1], 0.25f);
  // Equal pointers, not just equal values: the scales are shared between contexts like the data.
  EXPECT_EQ(Bind(c.get(), &two)->scales(), a->scales());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a->scales()) % 64, 0u);
}

// The 32 rows form two blocks of 16. Three stored blocks hold 3 * 16 = 48 floats, or 192 bytes.
TEST(ConstTest, BlockSparseFloatRecordOfThreeBlocks) {
  Record r;
  r.dims = {32, 4};
  r.indices = {2, 0, 3, 1, 2};  // block 0: columns 0, 3; block 1: column 2
  std::vector<float> values(48);
  for (int i = 0; i < 48; ++i) values[i] = i;
  r.data = Floats(values);
  auto c = Load(r.Bytes_());
  Context ctx(nullptr);
  auto* t = dynamic_cast<SparseTensor*>(Bind(c.get(), &ctx));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->NumBytes(), 192);
  EXPECT_EQ(t->num_blocks(), 3);
  // Entry 3 is the count of row block 1, so the tensor sees the index array with its counts still
  // in it.
  EXPECT_EQ(t->indices()[3], 1);
  EXPECT_EQ(t->data<float>()[47], 47.0f);
}

TEST(ConstTest, SaveWritesTheRecordItLoaded) {
  Record r;
  r.dtype = DataType::kInt8;
  r.dims = {32, 2};
  // Row block 0 stores column 1 and row block 1 stores columns 0 and 1. That makes 3 blocks of 16
  // one-byte values, the 48 bytes below, and one scale for each of the two row blocks.
  r.indices = {1, 1, 2, 0, 1};
  r.data = std::string(48, '\x07');
  r.scales = {0.5f, 2.0f};
  auto c = Load(r.Bytes_());
  // The part of a saved node that Load skips: op type, name and a zero input count.
  Bytes common;
  common.I32(OpType::kConst).Str("w").U64(0);
  EXPECT_EQ(Saved(*c), common.data + r.Bytes_());
}

// The constructor takes its values unchecked: loading this record would be refused, since scales
// need int8 data, yet here they are kept and saved as given.
TEST(ConstTest, BuildConstructorCopiesAndSavesTheCurrentLayout) {
  Const c("w", DataType::kFloat32, {2}, Chars(Floats({1.5f, 2.5f})), {1.0f},
          {});
  Record r;
  r.dims = {2};
  r.data = Floats({1.5f, 2.5f});
  r.scales = {1.0f};
  Bytes common;
  common.I32(OpType::kConst).Str("w").U64(0);
  EXPECT_EQ(Saved(c), common.data + r.Bytes_());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data().data()) % 64, 0u);
}

// The record is 72 bytes long, and each shorter prefix ends inside some field. The read must throw
// there, before the size checks can end the process.
TEST(ConstTest, RecordCutAtAnyByteThrows) {
  Record r;
  r.dtype = DataType::kInt8;
  r.dims = {16, 2};
  r.indices = {1, 1};
  r.data = std::string(16, '\x01');
  r.scales = {0.5f};
  const std::string full = r.Bytes_();
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_THROW(Load(full.substr(0, n)), cereal::Exception) << n;
  }
  EXPECT_NO_THROW(Load(full));
}

// No dims give a product of 1, hence "x" alone; {2, 3} takes 6 of the 8 bytes. The extra bytes are
// possible only because this constructor does not check sizes.
TEST(ConstTest, AsStringTakesTheProductOfTheDims) {
  Const scalar("s", DataType::kChar, {}, {'x', 'y', 'z'}, {}, {});
  EXPECT_EQ(scalar.AsString(), "x");
  const std::string text = "abcdefgh";
  Const two_by_three("t", DataType::kChar, {2, 3},
                     std::vector<char>(text.begin(), text.end()), {}, {});
  EXPECT_EQ(two_by_three.AsString(), "abcdef");
}

TEST(ConstTest, TextShowsFormAndValues) {
  std::vector<float> thousand(1000, 0.25f);
  // Has more digits than the default stream precision prints, so the expected text stops at
  // 3.14159.
  thousand[0] = 3.14159274f;
  const std::string head =
      "\nIsSparse: false\nDType: kFloat32\nDims: 1000\nUseScale: false";
  struct Case {
    std::unique_ptr<Const> c;
    std::string tail;
  };
  // A value line appears for one-dimensional int32 and float data and for text. The 2 by 2 floats,
  // the int32 without dims and the int8 case end at UseScale, and dims {0} leave the value blank.
  Case cases[] = {
      {std::make_unique<Const>("c", DataType::kFloat32, std::vector<int>{1000},
                               Chars(Floats(thousand)), std::vector<float>{},
                               std::vector<int>{}),
       head + "\nData: 3.14159"},
      {std::make_unique<Const>("c", DataType::kFloat32, std::vector<int>{2, 2},
                               std::vector<char>(16), std::vector<float>{},
                               std::vector<int>{}),
       "\nIsSparse: false\nDType: kFloat32\nDims: 2,2\nUseScale: false"},
      {std::make_unique<Const>("c", DataType::kChar, std::vector<int>{5},
                               std::vector<char>{'h', 'e', 'l', 'l', 'o'},
                               std::vector<float>{}, std::vector<int>{}),
       "\nIsSparse: false\nDType: kChar\nDims: 5\nUseScale: false\nData: "
       "hello"},
      {std::make_unique<Const>("c", DataType::kInt32, std::vector<int>{},
                               std::vector<char>(4), std::vector<float>{},
                               std::vector<int>{}),
       "\nIsSparse: false\nDType: kInt32\nDims: \nUseScale: false"},
      {std::make_unique<Const>("c", DataType::kInt32, std::vector<int>{2},
                               std::vector<char>{7, 0, 0, 0, 9, 0, 0, 0},
                               std::vector<float>{}, std::vector<int>{}),
       "\nIsSparse: false\nDType: kInt32\nDims: 2\nUseScale: false\nData: 7"},
      {std::make_unique<Const>("c", DataType::kInt32, std::vector<int>{0},
                               std::vector<char>{}, std::vector<float>{},
                               std::vector<int>{}),
       "\nIsSparse: false\nDType: kInt32\nDims: 0\nUseScale: false\nData: "},
      {std::make_unique<Const>("c", DataType::kInt8, std::vector<int>{32, 1},
                               std::vector<char>(16), std::vector<float>{1},
                               std::vector<int>{1, 0, 0}),
       "\nIsSparse: true\nDType: kInt8\nDims: 32,1\nUseScale: true"},
  };
  for (const Case& c : cases) {
    // These nodes belong to no graph, and their order index shows as -1.
    EXPECT_EQ(c.c->ToString(), "c\nOp: kConst\nOrder Index: -1" + c.tail);
  }
}

// Each record below breaks one rule and satisfies the checks that run before it, so the message
// shows which check fired.
TEST(ConstDeathTest, RecordsWhoseSizesDisagreeAreRefused) {
  struct Case {
    const char* what;
    Record record;
    const char* text;
  };
  // Five floats are 20 bytes where dims {2, 3} need 24.
  Record short_data;
  short_data.dims = {2, 3};
  short_data.data = Floats({1, 2, 3, 4, 5});
  Record float_scales;
  float_scales.dims = {2};
  float_scales.data = Floats({1, 2});
  float_scales.scales = {1.0f, 1.0f};
  // Entry 0 promises two columns; 3 is accepted, then 1 at entry 2 is not above it. The 32 floats
  // would fit two blocks, so only the order is at fault.
  Record bad_indices;
  bad_indices.dims = {16, 4};
  bad_indices.indices = {2, 3, 1};  // columns not ascending
  bad_indices.data = Floats(std::vector<float>(32));
  Record bad_type;
  bad_type.dtype = 9;
  bad_type.dims = {1};
  bad_type.data = "abcd";
  // Three rows but two scales; the type is int8, so the check on the scales' data type passes
  // first.
  Record scale_rows;
  scale_rows.dtype = DataType::kInt8;
  scale_rows.dims = {3, 2};
  scale_rows.data = std::string(6, '\x01');
  scale_rows.scales = {1.0f, 1.0f};
  // 20 rows leave a remainder of 4 when split into blocks of 16.
  Record sparse_rows;
  sparse_rows.dims = {20, 4};
  sparse_rows.indices = {1, 0};
  sparse_rows.data = Floats(std::vector<float>(16));
  // Two stored blocks need 2 * 16 * 4 = 128 bytes, and 16 floats supply 64.
  Record sparse_data;
  sparse_data.dims = {16, 4};
  sparse_data.indices = {2, 0, 1};
  sparse_data.data = Floats(std::vector<float>(16));
  // The texts are used as regular expressions, hence the escaped brackets and dots.
  const Case cases[] = {
      {"data size", short_data,
       "Const w: 20 data bytes do not fit dims \\(2,3\\) of kFloat32\\."},
      {"float scales", float_scales,
       "Const w: 2 scales for kFloat32 data of dims \\(2\\); scales belong "
       "to kInt8 data\\."},
      {"index array", bad_indices,
       "Const w: the block index array of 3 entries for dims \\(16,4\\) is "
       "malformed at entry 2\\."},
      {"data type", bad_type, "Const w: data type 9 is not one of 1 to 6\\."},
      {"scale count", scale_rows,
       "Const w: 2 scales for 3 rows of dims \\(3,2\\)\\."},
      {"sparse rows", sparse_rows,
       "Const w: the rows of block-sparse dims \\(20,4\\) are not a multiple "
       "of 16\\."},
      {"sparse data", sparse_data,
       "Const w: 64 data bytes do not hold 2 blocks of 16 kFloat32 values\\."},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        Load(c.record.Bytes_()), ::testing::ExitedWithCode(1),
        std::string("Check failed at nimra/ops/const:[0-9]+ ") + c.text + "\n$")
        << c.what;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
