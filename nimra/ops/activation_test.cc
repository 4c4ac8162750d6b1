/*
 * Tests eight one-input activations by saving small networks to a model file, loading them back
 * and running the loaded copy. The shared helpers build placeholder, operator and output, and a
 * table of cases drives the checks that hold for all eight operators: ids, shapes, constancy,
 * empty input and refused input. The other tests compare values with known results, pin the saved
 * bytes and printed text, and check when an operator may overwrite its input's buffer. Two of them
 * patch the bytes of a model file to reach parameter values that the writer would not produce.
 */
#include "nimra/ops/activation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const.h"
#include "nimra/ops/gelu.h"
#include "nimra/ops/leaky_relu.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/reduce.h"
#include "nimra/ops/soft_sign.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Builds the operator under test over its input edge.
using ActivationFactory = std::function<std::unique_ptr<Node>(Edge*)>;

// One row of the table behind the tests that loop over all the operators. A new one-input
// activation gets those checks by being added to AllActivationCases.
struct ActivationCase {
  const char* name;
  int op_id;
  const char* unit;  // source path of its checks
  ActivationFactory make;
};

// Fits operators whose constructor takes just a name and an edge. Gelu and LeakyRelu need a third
// argument, so the table below gives them lambdas of their own.
template <typename T>
ActivationFactory MakeActivationOp() {
  return [](Edge* x) { return std::make_unique<T>("op", x); };
}

// All eight one-input activations.
std::vector<ActivationCase> AllActivationCases() {
  return {
      {"LogSoftmax", OpType::kLogSoftmax, "activation",
       MakeActivationOp<LogSoftmax>()},
      {"Relu", OpType::kRelu, "activation", MakeActivationOp<Relu>()},
      {"Sigmoid", OpType::kSigmoid, "activation", MakeActivationOp<Sigmoid>()},
      {"Softmax", OpType::kSoftmax, "activation", MakeActivationOp<Softmax>()},
      {"Tanh", OpType::kTanh, "activation", MakeActivationOp<Tanh>()},
      {"Gelu", OpType::kGelu, "gelu",
       [](Edge* x) { return std::make_unique<Gelu>("op", x, false); }},
      {"LeakyRelu", OpType::kLeakyRelu, "leaky_relu",
       [](Edge* x) { return std::make_unique<LeakyRelu>("op", x, 0.2f); }},
      {"SoftSign", OpType::kSoftSign, "soft_sign",
       MakeActivationOp<SoftSign>()},
  };
}

// Placeholder "x" (float, dims) -> op -> Output "out", through a model file.
struct ActivationNet {
  ActivationNet(const ActivationFactory& make, const std::vector<int>& dims,
                int dtype = DataType::kFloat32)
      : in("x", dtype, dims),
        op(make(in.outputs()[0])),
        out("out", op->outputs()[0]) {}
  // The interpreter runs nodes loaded from the file, not the members of this struct. A test that
  // wants to change a node between runs must look it up through the interpreter.
  std::unique_ptr<InterpreterForTest> Load() const {
    return std::make_unique<InterpreterForTest>(
        std::vector<const Node*>{&in, op.get(), &out});
  }
  // The declaration order matters: members are initialized in this order, op takes its edge from
  // in, and out takes its edge from op.
  Placeholder in;
  std::unique_ptr<Node> op;
  Output out;
};

// Builds, loads and runs a network once. The input is written after PrepareAndReset, when the
// tensors have been set up, and x must hold as many values as dims describes.
std::vector<float> RunActivationNet(const ActivationFactory& make,
                                    const std::vector<int>& dims,
                                    const std::vector<float>& x) {
  ActivationNet net(make, dims);
  auto t = net.Load();
  t->PrepareAndReset();
  t->Write<float>("x", x);
  t->Run();
  return t->Read<float>("out");
}

// Lets a test compare floats bit for bit: 0 and -0 are equal under == but differ here, and a NaN
// can match itself. The copy through memcpy avoids reading a float through an integer pointer.
uint32_t FloatBits(float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  return bits;
}

// Softmax of one row in double.
std::vector<double> SoftmaxRow(const std::vector<float>& row) {
  // Subtracting the maximum keeps each exponent at or below 0, so exp cannot overflow, and the
  // ratio is unchanged. For {1, 2, 3} the terms are 0.1353, 0.3679 and 1, their sum is 1.5032, and
  // the first result is 0.0900. The row must not be empty.
  double max = row[0];
  for (float v : row) max = std::max<double>(max, v);
  double sum = 0;
  for (float v : row) sum += std::exp(v - max);
  std::vector<double> y;
  for (float v : row) y.push_back(std::exp(v - max) / sum);
  return y;
}

TEST(ActivationTest, SoftmaxNormalisesEachRow) {
  const std::vector<float> y =
      RunActivationNet(MakeActivationOp<Softmax>(), {2, 3}, {1, 2, 3, 0, 0, 0});
  // The second row holds equal values, so each gets 1/3. Were the six values normalized together,
  // neither row would add up to 1.
  const std::vector<float> want = {0.0900306f, 0.244728f, 0.665241f,
                                   1 / 3.0f,   1 / 3.0f,  1 / 3.0f};
  ASSERT_EQ(y.size(), want.size());
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-6) << i;
  EXPECT_NEAR(y[0] + y[1] + y[2], 1.0, 1e-6);
  EXPECT_NEAR(y[3] + y[4] + y[5], 1.0, 1e-6);
}

TEST(ActivationTest, SoftmaxRowsFollowTheLastAxis) {
  // [2, 2, 3] is four rows of three; [6] is one row of six.
  const std::vector<float> x = {1, -2, 3, 0.5f, 4, -1, 2, 2, 7, -3, 0, 1};
  const std::vector<float> rows4 =
      RunActivationNet(MakeActivationOp<Softmax>(), {2, 2, 3}, x);
  for (int r = 0; r < 4; ++r) {
    // Slices out row r as the reference input; r = 1 takes elements 3 to 5, which are 0.5, 4 and
    // -1.
    const std::vector<double> want =
        SoftmaxRow({x.begin() + 3 * r, x.begin() + 3 * r + 3});
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(rows4[3 * r + j], want[j], 1e-6);
  }
  // The first six values are reused as a single row, so elements 0 to 5 now share one sum where
  // they had two before.
  const std::vector<float> x6(x.begin(), x.begin() + 6);
  const std::vector<float> row6 =
      RunActivationNet(MakeActivationOp<Softmax>(), {6}, x6);
  const std::vector<double> want6 = SoftmaxRow(x6);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(row6[j], want6[j], 1e-6);
}

TEST(ActivationTest, LogSoftmaxOfEqualValuesIsMinusLogOfTheCount) {
  const std::vector<float> y =
      RunActivationNet(MakeActivationOp<LogSoftmax>(), {1, 2}, {0, 0});
  // Two equal values get probability 1/2 each, and ln(1/2) is -0.693147.
  EXPECT_NEAR(y[0], -0.693147, 1e-6);
  EXPECT_NEAR(y[1], -0.693147, 1e-6);
}

TEST(ActivationTest, ReluSigmoidAndTanhValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> relu =
      RunActivationNet(MakeActivationOp<Relu>(), {4}, {-1, nan, 2.5f, 0});
  EXPECT_EQ(relu[0], 0.0f);
  // EXPECT_EQ above treats -0 and 0 as equal, so the sign has to be tested separately.
  EXPECT_TRUE(std::signbit(relu[0]));
  EXPECT_TRUE(std::isnan(relu[1]));
  EXPECT_EQ(relu[2], 2.5f);
  const std::vector<float> sigmoid =
      RunActivationNet(MakeActivationOp<Sigmoid>(), {3}, {0, 2, -2});
  EXPECT_EQ(sigmoid[0], 0.5f);
  EXPECT_NEAR(sigmoid[1], 1 / (1 + std::exp(-2.0)), 1e-6);
  EXPECT_NEAR(sigmoid[2], 1 / (1 + std::exp(2.0)), 1e-6);
  const std::vector<float> tanh =
      RunActivationNet(MakeActivationOp<Tanh>(), {3}, {0, 0.5f, -3});
  EXPECT_NEAR(tanh[1], std::tanh(0.5), 1e-6);
  EXPECT_NEAR(tanh[2], std::tanh(-3.0), 1e-6);
}

TEST(ActivationTest, SoftSignValues) {
  const std::vector<float> y =
      RunActivationNet(MakeActivationOp<SoftSign>(), {2, 2}, {1, -3, 0, 4});
  // The function is x / (1 + |x|): -3 gives -3/4 and 4 gives 4/5. The comparison is exact, with no
  // tolerance.
  EXPECT_EQ(y, (std::vector<float>{0.5f, -0.75f, 0.0f, 0.8f}));
}

TEST(ActivationTest, GeluExactAndApproximate) {
  for (bool approximate : {false, true}) {
    const std::vector<float> y = RunActivationNet(
        [approximate](Edge* x) {
          return std::make_unique<Gelu>("op", x, approximate);
        },
        {2}, {1, 0});
    // The two forms differ by about 1.5e-4 at x = 1, far more than the tolerance, so taking the
    // wrong branch fails the test.
    EXPECT_NEAR(y[0], approximate ? 0.841192 : 0.841345, 1e-6);
    EXPECT_EQ(y[1], 0.0f);
  }
}

TEST(ActivationTest, SigmoidAndTanhIgnoreTheApproximateFlag) {
  std::vector<float> x;
  // Gives 81 points from -14.8 to 14.8, covering the steep middle and the flat ends of both
  // curves.
  for (int i = -40; i <= 40; ++i) x.push_back(i * 0.37f);
  for (bool tanh : {false, true}) {
    ActivationNet net(
        tanh ? MakeActivationOp<Tanh>() : MakeActivationOp<Sigmoid>(),
        {static_cast<int>(x.size())});
    auto t = net.Load();
    t->PrepareAndReset();
    t->Write<float>("x", x);
    t->Run();
    const std::vector<float> exact = t->Read<float>("out");
    // Find needs the concrete class, and Tanh and Sigmoid are separate instantiations with no
    // common setter, hence the two branches.
    if (tanh) {
      t->Find<Tanh>("op")->set_approximate(true);
    } else {
      t->Find<Sigmoid>("op")->set_approximate(true);
    }
    // The second run reuses the loaded graph and the input written earlier, so the flag is the one
    // thing that changed between the two results.
    t->Run();
    const std::vector<float> approximate = t->Read<float>("out");
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(FloatBits(exact[i]), FloatBits(approximate[i])) << x[i];
    }
  }
}

TEST(ActivationTest, ApproximateFlagIsNotSaved) {
  Placeholder in("x", DataType::kFloat32, {2});
  Sigmoid sigmoid("s", in.outputs()[0]);
  Tanh tanh("t", sigmoid.outputs()[0]);
  // Both flags are set before the model is written, so a flag that was saved would come back as
  // true below.
  sigmoid.set_approximate(true);
  tanh.set_approximate(true);
  InterpreterForTest t({&in, &sigmoid, &tanh});
  EXPECT_EQ(t.graph()->FindNode("s")->type(), OpType::kSigmoid);
  EXPECT_EQ(t.graph()->FindNode("t")->type(), OpType::kTanh);
  EXPECT_FALSE(t.Find<Sigmoid>("s")->approximate());
  EXPECT_FALSE(t.Find<Tanh>("t")->approximate());
  // Nothing follows the common record.
  EXPECT_EQ(Saved(sigmoid),
            Bytes().I32(OpType::kSigmoid).Str("s").U64(1).Str("x:0").data);
}

TEST(ActivationTest, LeakyReluUsesTheStoredSlope) {
  // Returns a factory that captures the slope by value, so it stays usable after this call has
  // returned.
  const auto leaky = [](float slope) {
    return [slope](Edge* x) {
      return std::make_unique<LeakyRelu>("op", x, slope);
    };
  };
  const std::vector<float> y = RunActivationNet(leaky(0.01f), {2}, {-2, 3});
  EXPECT_NEAR(y[0], -0.02, 1e-7);
  EXPECT_EQ(y[1], 3.0f);

  // A stored slope of 0 loads as it is and behaves as ReLU.
  ActivationNet net(leaky(0.5f), {3});
  const std::string record = Saved(*net.op);
  std::string zero_slope = record;
  // The LeakyRelu constructor refuses a slope of 0, so that value is put in by patching the saved
  // bytes. The slope is the last 4 bytes of the record.
  zero_slope.replace(zero_slope.size() - 4, 4, Bytes().F32(0.0f).data);
  std::string file = WriteModel({&net.in, net.op.get(), &net.out});
  // The replacement is as long as the original, so the bytes after it keep their positions. If the
  // record were not found, replace would throw instead of changing the wrong place.
  file.replace(file.find(record), record.size(), zero_slope);
  std::unique_ptr<Graph> graph = LoadModel(file);
  // The patched file is run by hand, in the order the interpreter needs: finalize the graph,
  // prepare, reset, fill the input, run.
  graph->Finalize(true);
  Interpreter interpreter(graph.get());
  interpreter.Prepare();
  interpreter.Reset();
  const std::vector<float> x = {-2, 3, -0.5f};
  interpreter.GetTensor("x")->CopyFrom(x.data(), 0);
  interpreter.Run();
  const float* out = interpreter.GetTensor("out")->data<float>();
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 3.0f);
  EXPECT_EQ(out[2], 0.0f);
  // -0.5 times a slope of 0 is -0, which the equality above cannot tell from 0.
  EXPECT_TRUE(std::signbit(out[2]));
}

TEST(ActivationDeathTest, LeakyReluRefusesASlopeNotAboveZero) {
  Placeholder in("x", DataType::kFloat32, {2});
  // NaN is in the list because every ordered comparison with it is false: a check written as a
  // refusal of slope <= 0 would let it through.
  for (float slope : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EXIT(LeakyRelu("op", in.outputs()[0], slope),
                ::testing::ExitedWithCode(1),
                "FATAL  Check failed at nimra/ops/leaky_relu:[0-9]+ \n$")
        << slope;
  }
}

TEST(ActivationTest, ParameterRecordsAndTexts) {
  Placeholder in("x", DataType::kFloat32, {2});
  Gelu gelu("g", in.outputs()[0], true);
  LeakyRelu leaky("l", gelu.outputs()[0], 0.2f);
  SoftSign soft_sign("s", leaky.outputs()[0]);
  // The ids are written as plain numbers, so renumbering an operator, which would break existing
  // model files, fails here. The parameter comes last: one byte for Gelu, four for LeakyRelu, none
  // for SoftSign.
  EXPECT_EQ(Saved(gelu), Bytes().I32(11).Str("g").U64(1).Str("x:0").U8(1).data);
  EXPECT_EQ(Saved(leaky),
            Bytes().I32(42).Str("l").U64(1).Str("g:0").F32(0.2f).data);
  EXPECT_EQ(Saved(soft_sign), Bytes().I32(72).Str("s").U64(1).Str("l:0").data);

  // Each record is read to its end: the next node's record follows at once.
  InterpreterForTest t({&in, &gelu, &leaky, &soft_sign});
  EXPECT_EQ(t.graph()->FindNode("g")->ToString(),
            "g\nOp: kGelu\nOrder Index: 2\nx: x:0(ref)\napproximate: true");
  EXPECT_EQ(t.graph()->FindNode("l")->ToString(),
            "l\nOp: kLeakyRelu\nOrder Index: 3\nx: g:0(ref)\n"
            "negative_slope: 0.2");
  // With no parameter to print, the text ends in the newline after the input line.
  EXPECT_EQ(t.graph()->FindNode("s")->ToString(),
            "s\nOp: kSoftSign\nOrder Index: 4\nx: l:0(ref)\n");
  // Saving the loaded node again must give the same bytes, so the slope survives the round trip
  // exactly.
  EXPECT_EQ(Saved(*t.graph()->FindNode("l")), Saved(leaky));
}

TEST(ActivationTest, GeluReadsAnyNonZeroByteAsApproximate) {
  Placeholder in("x", DataType::kFloat32, {1});
  Gelu gelu("g", in.outputs()[0], false);
  Output out("out", gelu.outputs()[0]);
  const std::string record = Saved(gelu);
  std::string file = WriteModel({&in, &gelu, &out});
  // Swaps the record's last byte, the flag, for 2, a value that is neither of the usual 0 and 1.
  // The loaded result is then read from the node's printed text.
  file.replace(file.find(record), record.size(),
               record.substr(0, record.size() - 1) + Bytes().U8(2).data);
  std::unique_ptr<Graph> graph = LoadModel(file);
  EXPECT_NE(graph->FindNode("g")->ToString().find("approximate: true"),
            std::string::npos);
}

TEST(ActivationTest, EveryOpKeepsItsIdAndShapeAndConstancy) {
  for (const ActivationCase& c : AllActivationCases()) {
    SCOPED_TRACE(c.name);
    // Through a placeholder: not constant.
    {
      // The block ends the life of this network before the constant one is built. Only preparation
      // is needed here, since type, dims and constancy are settled without a run.
      ActivationNet net(c.make, {2, 3});
      auto t = net.Load();
      EXPECT_EQ(t->graph()->FindNode("op")->type(), c.op_id);
      EXPECT_EQ(std::string(t->graph()->FindNode("op")->type_name()),
                kOpTypeNames[c.op_id]);
      t->PrepareAndReset();
      const Tensor* y = t->tensor("op");
      EXPECT_EQ(y->dims(), (std::vector<int>{2, 3}));
      EXPECT_EQ(y->dtype(), DataType::kFloat32);
      EXPECT_FALSE(y->is_const());
    }
    // Over a constant: constant.
    const std::vector<float> values = {1, 2, 3};
    // The constant takes raw bytes: three floats of 4 bytes each make the 12 added to the start
    // address.
    Const k(
        "k", DataType::kFloat32, {3},
        std::vector<char>(reinterpret_cast<const char*>(values.data()),
                          reinterpret_cast<const char*>(values.data()) + 12),
        {}, {});
    std::unique_ptr<Node> op = c.make(k.outputs()[0]);
    InterpreterForTest t({&k, op.get()});
    t.PrepareAndReset();
    EXPECT_TRUE(t.tensor("op")->is_const());
  }
}

TEST(ActivationTest, EmptyLastAxisWritesNothing) {
  for (const ActivationCase& c : AllActivationCases()) {
    SCOPED_TRACE(c.name);
    // With dims {2, 0} there are two rows of length 0, so the kernels are called with nothing to
    // process and the run must still finish normally.
    ActivationNet net(c.make, {2, 0});
    auto t = net.Load();
    t->PrepareAndReset();
    t->Run();
    EXPECT_EQ(t->tensor("out")->NumElements(), 0);
  }
}

TEST(ActivationDeathTest, InputWithoutAxesOrNotFloatIsRefused) {
  for (const ActivationCase& c : AllActivationCases()) {
    // The pattern names the operator's own source path, so a failure raised somewhere else does
    // not satisfy the test. The line number is left open.
    const std::string check =
        std::string("FATAL  Check failed at nimra/ops/") + c.unit + ":";
    const auto prepare_fails = [&c](const std::vector<int>& dims, int dtype) {
      // The network is built inside the statement that EXPECT_EXIT runs in a child process, so the
      // exit does not end the test program.
      ActivationNet net(c.make, dims, dtype);
      net.Load()->PrepareAndReset();
    };
    // The two checks have no text of their own; each case breaks one rule.
    EXPECT_EXIT(prepare_fails({}, DataType::kFloat32),
                ::testing::ExitedWithCode(1), check + "[0-9]+ \n$")
        << c.name;
    EXPECT_EXIT(prepare_fails({2}, DataType::kInt32),
                ::testing::ExitedWithCode(1), check + "[0-9]+ \n$")
        << c.name;
  }
}

TEST(ActivationTest, InPlaceAfterAnArenaProducer) {
  // x -> ReduceSum -> Relu -> out: the Relu is the sole reader of an arena
  // tensor and overwrites it.
  Placeholder in("x", DataType::kFloat32, {2, 3});
  // Sums over axis 1: 1 - 5 + 2 = -2 and 0.5 + 1 + 2 = 3.5. The Relu turns these into -0 and 3.5,
  // and -0 compares equal to the 0 expected below.
  ReduceSum sum("sum", in.outputs()[0], 1);
  Relu relu("relu", sum.outputs()[0]);
  Output out("out", relu.outputs()[0]);
  InterpreterForTest t({&in, &sum, &relu, &out});
  EXPECT_EQ(t.graph()->inplace_nodes().count(t.graph()->FindNode("relu")), 1u);
  t.PrepareAndReset();
  t.Write<float>("x", {1, -5, 2, 0.5f, 1, 2});
  t.Run();
  // Compared after the run, because Eval is what points an in-place output at its input's bytes.
  EXPECT_EQ(t.tensor("relu")->raw_data(), t.tensor("sum")->raw_data());
  EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{0, 3.5f}));

  // The same network with a soft-sign in the Relu's place runs out of place.
  SoftSign soft_sign("relu", sum.outputs()[0]);
  Output out2("out", soft_sign.outputs()[0]);
  InterpreterForTest t2({&in, &sum, &soft_sign, &out2});
  EXPECT_TRUE(t2.graph()->inplace_nodes().empty());
  t2.PrepareAndReset();
  t2.Write<float>("x", {1, -5, 2, 0.5f, 1, 2});
  t2.Run();
  EXPECT_NE(t2.tensor("relu")->raw_data(), t2.tensor("sum")->raw_data());
  // -2 / (1 + 2) is -2/3 and 3.5 / (1 + 3.5) is 3.5/4.5.
  EXPECT_EQ(t2.Read<float>("out"),
            (std::vector<float>{-2.0f / 3.0f, 3.5f / 4.5f}));
}

TEST(ActivationTest, PlaceholderInputKeepsItsBytes) {
  ActivationNet net(MakeActivationOp<Sigmoid>(), {3});
  auto t = net.Load();
  t->PrepareAndReset();
  t->Write<float>("x", {0, 1, -1});
  t->Run();
  // An in-place sigmoid would have left 0.5 and two other fractions here. Keeping the
  // placeholder's values is also what lets a test run the same network twice after one write.
  EXPECT_EQ(t->Read<float>("x"), (std::vector<float>{0, 1, -1}));
  EXPECT_EQ(t->Read<float>("out")[0], 0.5f);
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
