/*
 * Runs Select inside small graphs and compares the whole output with the values expected for each
 * form of condition. RunSelect builds the graph, fills x and y with two distinct number ranges and
 * returns what the output node holds, so a wrong choice or a shifted copy shows in the result. The
 * second test covers the saved bytes, the text and the constant flag; the death test gives
 * RunSelect types and shapes that must end the process.
 */
#include "nimra/ops/select.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// condition, x, y -> Select "s" -> out. x holds 1, 2, ... and y 101, ...
template <typename T>
std::vector<T> RunSelect(const std::vector<int>& c_dims,
                         const std::vector<int32_t>& condition,
                         const std::vector<int>& dims, int type,
                         int c_type = DataType::kInt32, int y_type = -1) {
  Placeholder c("c", c_type, c_dims);
  Placeholder x("x", type, dims);
  // A negative y_type stands for the type of x.
  Placeholder y("y", y_type < 0 ? type : y_type, dims);
  Select s("s", c.outputs()[0], x.outputs()[0], y.outputs()[0]);
  Output out("out", s.outputs()[0]);
  InterpreterForTest t({&c, &x, &y, &s, &out});
  t.PrepareAndReset();
  t.Write<int32_t>("c", condition);
  std::vector<T> vx(t.tensor("x")->NumElements());
  std::vector<T> vy(vx.size());
  // Element i of x is i + 1 and of y is 101 + i, so an output value tells both its source and its
  // index. With int8_t the y values fit up to 27 elements (101 + 26 = 127).
  std::iota(vx.begin(), vx.end(), T(1));
  std::iota(vy.begin(), vy.end(), T(101));
  t.Write<T>("x", vx);
  t.Write<T>("y", vy);
  t.Run();
  EXPECT_EQ(t.tensor("out")->dims(), dims);
  return t.Read<T>("out");
}

TEST(SelectTest, ElementsSlicesAndWholeTensors) {
  EXPECT_EQ(RunSelect<int32_t>({3}, {1, 0, 1}, {3}, DataType::kInt32),
            (std::vector<int32_t>{1, 102, 3}));
  // A value other than 0 picks x, even a negative one: -1 and 7 give 1 and 3, the 0 between them
  // gives 102.
  EXPECT_EQ(RunSelect<float>({3}, {-1, 0, 7}, {3}, DataType::kFloat32),
            (std::vector<float>{1, 102, 3}));
  // One value per first-axis slice.
  EXPECT_EQ(RunSelect<float>({2}, {0, 1}, {2, 3}, DataType::kFloat32),
            (std::vector<float>{101, 102, 103, 4, 5, 6}));
  // One value for the whole tensor.
  std::vector<float> all_x(20), all_y(20);
  std::iota(all_x.begin(), all_x.end(), 1.0f);
  std::iota(all_y.begin(), all_y.end(), 101.0f);
  // Length 1 matches neither x's shape nor its first axis of 4, so one value decides for all 20
  // elements.
  EXPECT_EQ(RunSelect<float>({1}, {1}, {4, 5}, DataType::kFloat32), all_x);
  EXPECT_EQ(RunSelect<float>({1}, {0}, {4, 5}, DataType::kFloat32), all_y);
  // A condition of x's shape.
  EXPECT_EQ(RunSelect<int8_t>({2, 2}, {0, 3, 1, 0}, {2, 2}, DataType::kInt8),
            (std::vector<int8_t>{101, 2, 3, 104}));
  // No slices at all.
  EXPECT_TRUE(RunSelect<float>({0}, {}, {0, 3}, DataType::kFloat32).empty());
}

TEST(SelectTest, TextConstancyAndExtraInputs) {
  const std::vector<char> four(4, 0);
  Const c("c", DataType::kInt32, {1}, std::vector<char>{1, 0, 0, 0}, {}, {});
  Const x("x", DataType::kFloat32, {1}, four, {}, {});
  Const y("y", DataType::kFloat32, {1}, four, {}, {});
  Placeholder p("p", DataType::kFloat32, {1});
  Select all_const("s", c.outputs()[0], x.outputs()[0], y.outputs()[0]);
  // The record holds the type number, the name, the input count and the input edge names. It is
  // used again below to find the node inside a model file.
  const std::string record =
      Bytes().I32(52).Str("s").U64(3).Str("c:0").Str("x:0").Str("y:0").data;
  EXPECT_EQ(Saved(all_const), record);
  InterpreterForTest t({&c, &x, &y, &p, &all_const});
  Node* loaded = t.graph()->FindNode("s");
  EXPECT_EQ(loaded->ToString(),
            "s\nOp: kSelect\nOrder Index: " + std::to_string(loaded->order()) +
                "\ncondition: c:0(ref)\nx: x:0(ref)\n"
                "y: y:0(ref)");
  t.PrepareAndReset();
  EXPECT_TRUE(t.tensor("s")->is_const());
  // The output is constant only if all three inputs are. Passes 1 and 2 swap x or y for the
  // placeholder p; the condition needs an int32 placeholder and is tested after the loop.
  for (int variable = 0; variable < 3; ++variable) {
    Edge* in[3] = {c.outputs()[0], x.outputs()[0], y.outputs()[0]};
    in[variable] = p.outputs()[0];
    if (variable == 0) continue;  // p is float: not a condition
    Select one("s", in[0], in[1], in[2]);
    InterpreterForTest t2({&c, &x, &y, &p, &one});
    t2.PrepareAndReset();
    EXPECT_FALSE(t2.tensor("s")->is_const()) << variable;
  }
  Placeholder pc("pc", DataType::kInt32, {1});
  Select variable_condition("s", pc.outputs()[0], x.outputs()[0],
                            y.outputs()[0]);
  InterpreterForTest t3({&pc, &x, &y, &variable_condition});
  t3.PrepareAndReset();
  EXPECT_FALSE(t3.tensor("s")->is_const());

  // A record naming a fourth input loads; the fourth is ignored.
  std::string file = WriteModel({&c, &x, &y, &p, &all_const});
  // The new record is longer than the old one, which replace() allows. If the old bytes were not
  // in the file, find() would give npos and replace() would throw.
  file.replace(file.find(record), record.size(),
               Bytes()
                   .I32(52)
                   .Str("s")
                   .U64(4)
                   .Str("c:0")
                   .Str("x:0")
                   .Str("y:0")
                   .Str("p:0")
                   .data);
  std::unique_ptr<Graph> graph = LoadModel(file);
  EXPECT_EQ(graph->FindNode("s")->inputs().size(), 3u);
}

TEST(SelectDeathTest, BadConditionsAndDataAreRefused) {
  const int f = DataType::kFloat32;
  const int i = DataType::kInt32;
  const struct {
    std::vector<int> c_dims;
    std::vector<int> dims;
    int c_type;
    int y_type;
  } refused[] = {
      {{1}, {3}, i, f},           // length 1 at equal rank must match
      {{2, 3}, {2, 3, 4}, i, f},  // rank neither equal nor 1
      {{2}, {2}, f, f},           // a float condition
      {{2}, {2}, i, i},           // float x with int32 y
      {{}, {}, i, f},             // no first dimension to read
      {{2}, {}, i, f},
      {{3}, {2, 3}, i, f},  // 3 slices of a first axis of 2
  };
  for (const auto& r : refused) {
    // The condition is empty because the process must exit before values are written. EXPECT_EXIT
    // runs each case in a child process, so the loop goes on.
    EXPECT_EXIT(RunSelect<float>(r.c_dims, std::vector<int32_t>(), r.dims, f,
                                 r.c_type, r.y_type),
                ::testing::ExitedWithCode(1),
                "FATAL  Check failed at nimra/ops/select:[0-9]+ \n$")
        << r.c_dims.size() << " " << r.dims.size();
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
