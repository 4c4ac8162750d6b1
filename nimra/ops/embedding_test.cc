/*
 * Runs Embedding in small test graphs and compares the output with the expected rows. RunEmbedding
 * builds the ids, table, op and output nodes, prepares them, writes both inputs, runs, and hands
 * back values and dims. Other cases build their own nodes to check a quantised constant table, the
 * saved record, the printed text and constancy, while the death cases expect a failed check.
 */
#include "nimra/ops/embedding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Table row r holds 10 r + 1, 10 r + 2, ...
template <typename T>
std::vector<T> EmbeddingTable(int rows, int width) {
  std::vector<T> v;
  for (int r = 0; r < rows; ++r) {
    // Rows share no value up to width 10; at width 11 row 0 would end in 11, the value row 1
    // starts with.
    for (int j = 0; j < width; ++j) v.push_back(static_cast<T>(10 * r + j + 1));
  }
  return v;
}

// ids -> Embedding "e" over a placeholder table -> out.
template <typename T>
std::vector<T> RunEmbedding(const std::vector<int>& id_dims,
                            const std::vector<int32_t>& ids, int table_type,
                            const std::vector<int>& table_dims,
                            std::vector<int>* dims,
                            int id_type = DataType::kInt32) {
  Placeholder x("ids", id_type, id_dims);
  Placeholder table("table", table_type, table_dims);
  Embedding e("e", x.outputs()[0], table.outputs()[0]);
  Output out("out", e.outputs()[0]);
  InterpreterForTest t({&x, &table, &e, &out});
  // Must come before the writes and the NumElements call below, which need prepared tensors. A
  // wrong id type or table rank already ends the process here.
  t.PrepareAndReset();
  t.Write<int32_t>("ids", ids);
  // The width is elements over rows, so [5, 3] gives 15 / 5 = 3. With no rows the divisor becomes
  // 1 to avoid dividing by zero.
  const int rows = table_dims.empty() ? 1 : table_dims[0];
  t.Write<T>("table", EmbeddingTable<T>(rows, t.tensor("table")->NumElements() /
                                                  (rows == 0 ? 1 : rows)));
  t.Run();
  *dims = t.tensor("out")->dims();
  return t.Read<T>("out");
}

TEST(EmbeddingTest, CopiesTheRowsOfTheIds) {
  std::vector<int> dims;
  const std::vector<float> y = RunEmbedding<float>(
      {2, 2}, {4, 0, 0, 2}, DataType::kFloat32, {5, 3}, &dims);
  EXPECT_EQ(dims, (std::vector<int>{2, 2, 3}));
  EXPECT_EQ(y, (std::vector<float>{41, 42, 43, 1, 2, 3, 1, 2, 3, 21, 22, 23}));
  // One id without dims: one row.
  EXPECT_EQ(RunEmbedding<int32_t>({}, {3}, DataType::kInt32, {5, 3}, &dims),
            (std::vector<int32_t>{31, 32, 33}));
  EXPECT_EQ(dims, std::vector<int>{3});
  // No ids: an empty output.
  EXPECT_TRUE(
      RunEmbedding<float>({0}, {}, DataType::kFloat32, {5, 3}, &dims).empty());
  EXPECT_EQ(dims, (std::vector<int>{0, 3}));
  // A table of width 0: nothing to copy.
  EXPECT_TRUE(
      RunEmbedding<float>({2}, {1, 9}, DataType::kFloat32, {5, 0}, &dims)
          .empty());
  // Id 9 lies beyond the five rows and still passes, because at width 0 Eval returns before it
  // looks at the ids.
  EXPECT_EQ(dims, (std::vector<int>{2, 0}));
}

TEST(EmbeddingTest, QuantisedRowsAreCopiedWithoutScales) {
  const std::vector<char> codes = {1, 2, -3, 4, 5, -6};
  // There is one scale per row; had 0.5 been applied, row 0 would not come out as 1, 2.
  Const table("table", DataType::kInt8, {3, 2}, codes, {0.5f, 1, 2}, {});
  Placeholder x("ids", DataType::kInt32, {2});
  Embedding e("e", x.outputs()[0], table.outputs()[0]);
  Output out("out", e.outputs()[0]);
  InterpreterForTest t({&table, &x, &e, &out});
  t.PrepareAndReset();
  t.Write<int32_t>("ids", {2, 0});
  t.Run();
  EXPECT_EQ(t.Read<int8_t>("out"), (std::vector<int8_t>{5, -6, 1, 2}));
  EXPECT_EQ(t.tensor("e")->dtype(), DataType::kInt8);
  EXPECT_FALSE(t.tensor("e")->quantized());
}

TEST(EmbeddingTest, TextRecordAndConstancy) {
  const std::vector<char> id_bytes(4, 0), table_bytes(24, 0);
  Const ids("ids", DataType::kInt32, {1}, id_bytes, {}, {});
  Const table("table", DataType::kFloat32, {2, 3}, table_bytes, {}, {});
  Placeholder p("p", DataType::kInt32, {1});
  Embedding both("e", ids.outputs()[0], table.outputs()[0]);
  EXPECT_EQ(Saved(both),
            Bytes().I32(10).Str("e").U64(2).Str("ids:0").Str("table:0").data);
  InterpreterForTest t({&ids, &table, &both});
  Node* loaded = t.graph()->FindNode("e");
  EXPECT_EQ(loaded->ToString(), "e\nOp: kEmbedding\nOrder Index: " +
                                    std::to_string(loaded->order()) +
                                    "\nx: ids:0(ref)\ntable: table:0(ref)");
  t.PrepareAndReset();
  EXPECT_TRUE(t.tensor("e")->is_const());
  // The same table with ids from a placeholder: one input that is not constant is enough to make
  // the output not constant.
  Embedding one("e", p.outputs()[0], table.outputs()[0]);
  InterpreterForTest t2({&p, &table, &one});
  t2.PrepareAndReset();
  EXPECT_FALSE(t2.tensor("e")->is_const());
}

TEST(EmbeddingDeathTest, BadIdsAndTablesAreRefused) {
  // The pattern accepts any number after the path and no text after it, so it shows that a check
  // in the op failed but not which one.
  const char kCheck[] = "FATAL  Check failed at nimra/ops/embedding:[0-9]+ \n$";
  std::vector<int> dims;
  // With five rows, 5 is the first id past the end and -1 the first below the start. Id 1 ahead of
  // it is valid, so the second id is the one refused.
  for (int32_t id : {5, -1}) {
    EXPECT_EXIT(
        RunEmbedding<float>({2}, {1, id}, DataType::kFloat32, {5, 3}, &dims),
        ::testing::ExitedWithCode(1), kCheck)
        << id;
  }
  EXPECT_EXIT(RunEmbedding<float>({2}, {1, 2}, DataType::kFloat32, {5, 3},
                                  &dims, DataType::kFloat32),
              ::testing::ExitedWithCode(1), kCheck);
  // One axis too few and one too many both fail the ndims check in Prepare.
  for (const std::vector<int>& table_dims :
       {std::vector<int>{5}, std::vector<int>{5, 3, 1}}) {
    EXPECT_EXIT(
        RunEmbedding<float>({2}, {1, 2}, DataType::kFloat32, table_dims, &dims),
        ::testing::ExitedWithCode(1), kCheck);
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
