/*
 * Checks how an interpreter prepares, resets and runs small models made of fake operators. Models
 * are built from local nodes, written out and loaded again, so hooks go on the loaded copies,
 * before Prepare calls them. Prepare hooks declare the output tensors and eval hooks compute them;
 * the tests then compare memory types, buffer addresses and values. The cases cover in-place
 * activations, constants and inputs that keep their bytes, state across resets, lookups by name,
 * partial plans and the order of calls that Run demands.
 */
#include "nimra/core/interpreter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/const.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/rnn.h"

namespace zelvar {
namespace nimra {
namespace {

// The line number is left open, so that edits to the interpreter do not break the tests that match
// this text.
const char kInterpreterCheck[] =
    "Check failed at nimra/core/interpreter:[0-9]+ ";

// Declares a test operator's output like its first input, in the arena's
// shared region.
void LikeInput(TestOp* op, Context* ctx) {
  // Needs the input's tensor to be declared already, which holds because Prepare visits the nodes
  // in execution order.
  const Tensor* x = ctx->GetTensor(op->inputs()[0]->edge());
  Tensor* y = ctx->AllocateTensor(Out(op), x->is_const(), x->dtype(), x->dims(),
                                  MemoryType::kShared, false);
  SetEmptyAxes(y, x->dims());
}

// y = f(x) element by element; over x's own buffer when the interpreter
// made the output external (in place).
template <typename F>
void Apply(const TestOp* op, Context* ctx, F f) {
  const Tensor* x = ctx->GetTensor(op->inputs()[0]->edge());
  Tensor* y = ctx->GetTensor(op->outputs()[0]);
  // An external output borrows its input's buffer and takes the address at each evaluation. In a
  // chain the order matters: relu first points at dense's buffer, then sigmoid finds that address
  // in relu's tensor.
  if (y->memory_type() == MemoryType::kExternal) y->set_data(x->raw_data());
  // Element i is read before it is written and no other element is looked at, so x and y may be
  // the same memory.
  for (int i = 0; i < x->NumElements(); ++i) {
    y->data<float>()[i] = f(x->data<float>()[i]);
  }
}

float Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float Relu(float v) { return v > 0 ? v : 0; }
float Dense(float v) { return 2 * v - 1; }

// Call this on a loaded node before Prepare. The output's shape follows the input, and f is held
// as a plain function pointer, so nothing of the caller's scope has to outlive the call.
void MakeUnary(TestOp* op, float (*f)(float)) {
  op->prepare_hook = LikeInput;
  op->eval_hook = [f](const TestOp* self, Context* ctx) {
    Apply(self, ctx, f);
  };
}

// A recurrent operator of one input whose output mirrors it.
class TestRNN : public ops::RNN {
 public:
  // The base class's lists hold the addresses of x_ and y_, so the object must stay where it was
  // built.
  TestRNN(const std::string& name, Edge* x) : RNN(name), x_(this), y_(this, 0) {
    x_.Reset(x);
    inputs_.push_back(&x_);
    outputs_.push_back(&y_);
  }
  // The form a loader calls. It takes nothing from the archive, and inputs[0] relies on the
  // registration asking for one input.
  TestRNN(cereal::BinaryInputArchive&, const std::string& name,
          const std::vector<Edge*>& inputs)
      : TestRNN(name, inputs[0]) {}
  int type() const override { return OpType::kGRU; }
  const char* type_name() const override { return "kGRU"; }
  // Empty bodies suffice, because the one test with this class looks nodes up without preparing or
  // running them.
  void Prepare(Context*) override {}
  void Eval(Context*) const override {}
  void ResetState(Context*) override {}
  void CarryState(Context*) override {}

 private:
  EdgeRef x_;
  Edge y_;
};

class InterpreterTest : public ::testing::Test {
 protected:
  // Lives as long as the fixture, so a test body can load these four ids as TestOps. Another fake
  // id needs its own registration, as kGRU has in the lookup test.
  FakeOps fakes_{
      {OpType::kAdd, OpType::kDense, OpType::kRelu, OpType::kSigmoid}};

  std::unique_ptr<ops::Placeholder> Input(const std::string& name,
                                          std::vector<int> dims) {
    return std::make_unique<ops::Placeholder>(name, DataType::kFloat32, dims);
  }
  static std::unique_ptr<TestOp> Op(const std::string& name, int id,
                                    Edge* input) {
    return std::make_unique<TestOp>(name, std::vector<Edge*>{input},
                                    TestOp::Params(), id);
  }
};

TEST_F(InterpreterTest, NullOrUnfinalisedGraphEndsTheProcess) {
  EXPECT_EXIT(Interpreter(nullptr), ::testing::ExitedWithCode(1),
              std::string(kInterpreterCheck) +
                  "Cannot construct Interpreter with nullptr Graph\\.\n$");
  // Loaded directly because InterpreterForTest finalises its graph in the constructor.
  auto graph = LoadModel(WriteModel({}));
  EXPECT_EXIT(
      Interpreter(graph.get()), ::testing::ExitedWithCode(1),
      std::string(kInterpreterCheck) + "This is an unfinalized graph\n$");
}

TEST_F(InterpreterTest, GraphWithoutPlaceholderPreparesEveryNode) {
  // With no placeholder in the graph the interpreter's constructor creates no tensor, and with no
  // input this node has to state its own shape in its hook.
  TestOp a("a", {}, TestOp::Params(), OpType::kDense);
  auto b = Op("b", OpType::kRelu, Out(&a));
  InterpreterForTest t({&a, b.get()});
  // No tensor exists before Prepare.
  EXPECT_EXIT(t.tensor("a"), ::testing::ExitedWithCode(1),
              "Can not find a:0 tensor in context\\.\n$");
  int prepared = 0;
  t.Find<TestOp>("a")->prepare_hook = [&prepared](TestOp* op, Context* ctx) {
    ++prepared;
    ctx->AllocateTensor(Out(op), false, DataType::kFloat32, {4},
                        MemoryType::kShared, false);
  };
  // Copies the shape {4} from a's tensor, so this hook also depends on a being prepared first.
  t.Find<TestOp>("b")->prepare_hook = [&prepared](TestOp* op, Context* ctx) {
    ++prepared;
    LikeInput(op, ctx);
  };
  t.PrepareAndReset();
  EXPECT_EQ(prepared, 2);
  EXPECT_EQ(t.tensor("b")->dims(), (std::vector<int>{4}));
}

TEST_F(InterpreterTest, ActivationAfterDenseRunsInItsBuffer) {
  auto in = Input("in", {2, 2});
  auto dense = Op("dense", OpType::kDense, Out(in.get()));
  auto relu = Op("relu", OpType::kRelu, Out(dense.get()));
  ops::Output out("out", Out(relu.get()));
  InterpreterForTest t({in.get(), dense.get(), relu.get(), &out});
  MakeUnary(t.Find<TestOp>("dense"), Dense);
  MakeUnary(t.Find<TestOp>("relu"), Relu);
  t.PrepareAndReset();
  // Prepare settles this from the shared kind that dense declared, noted before an Output can
  // promote the buffer. The addresses agree only after Run, when Apply sets relu's pointer.
  EXPECT_EQ(t.tensor("relu")->memory_type(), MemoryType::kExternal);
  t.Write<float>("in", {-1, 0, 1, 2});
  t.Run();
  EXPECT_EQ(t.tensor("relu")->raw_data(), t.tensor("dense")->raw_data());
  EXPECT_EQ(t.tensor("out")->raw_data(), t.tensor("dense")->raw_data());
  // Dense turns {-1, 0, 1, 2} into {-3, -1, 1, 3} and relu clears the negatives. The input keeps
  // its values because dense writes to a buffer of its own.
  EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{0, 0, 1, 3}));
  EXPECT_EQ(t.Read<float>("in"), (std::vector<float>{-1, 0, 1, 2}));
}

TEST_F(InterpreterTest, TwoActivationsInARowBothRunInPlace) {
  auto in = Input("in", {3});
  auto dense = Op("dense", OpType::kDense, Out(in.get()));
  auto relu = Op("relu", OpType::kRelu, Out(dense.get()));
  auto sigmoid = Op("sigmoid", OpType::kSigmoid, Out(relu.get()));
  ops::Output out("out", Out(sigmoid.get()));
  InterpreterForTest t(
      {in.get(), dense.get(), relu.get(), sigmoid.get(), &out});
  MakeUnary(t.Find<TestOp>("dense"), Dense);
  MakeUnary(t.Find<TestOp>("relu"), Relu);
  MakeUnary(t.Find<TestOp>("sigmoid"), Sigmoid);
  t.PrepareAndReset();
  EXPECT_EQ(t.tensor("relu")->memory_type(), MemoryType::kExternal);
  // Its direct input, relu, is already external here; Prepare walks back through relu to dense and
  // finds a shared buffer that may be overwritten.
  EXPECT_EQ(t.tensor("sigmoid")->memory_type(), MemoryType::kExternal);
  t.Write<float>("in", {0, 1, 2});
  t.Run();
  EXPECT_EQ(t.tensor("sigmoid")->raw_data(), t.tensor("dense")->raw_data());
  const std::vector<float> y = t.Read<float>("out");
  // Dense maps {0, 1, 2} to {-1, 1, 3} and relu to {0, 1, 3}; these are the sigmoids of those
  // three numbers.
  const double want[] = {0.5, 1 / (1 + std::exp(-1.0)),
                         1 / (1 + std::exp(-3.0))};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(y[i], want[i], 1e-6) << i;
}

TEST_F(InterpreterTest, ActivationNeverOverwritesAConstant) {
  const std::vector<float> values = {-2, 0, 3};
  const std::vector<char> bytes(
      reinterpret_cast<const char*>(values.data()),
      reinterpret_cast<const char*>(values.data()) + 12);
  ops::Const c("c", DataType::kFloat32, {3}, bytes, {}, {});
  auto sigmoid = Op("sigmoid", OpType::kSigmoid, Out(&c));
  ops::Output out("out", Out(sigmoid.get()));
  InterpreterForTest t({&c, sigmoid.get(), &out});
  ASSERT_EQ(t.graph()->inplace_nodes().size(), 1u);  // marked by shape alone
  MakeUnary(t.Find<TestOp>("sigmoid"), Sigmoid);
  // Both interpreters use the same graph, and so the same hooks and the same Const node. Had a run
  // overwritten the constant, a later one reading it would apply the sigmoid twice: for the value
  // 0 it would give about 0.622 instead of 0.5.
  Interpreter second(t.graph());
  std::vector<std::vector<float>> outputs;
  for (Interpreter* interpreter : {t.interpreter(), &second}) {
    for (int run = 0; run < 2; ++run) {
      interpreter->Prepare();
      interpreter->Reset();
      EXPECT_NE(interpreter->GetTensor("sigmoid")->memory_type(),
                MemoryType::kExternal);
      interpreter->Run();
      const Tensor* y = interpreter->GetTensor("out");
      // Copied out, because the next round prepares and runs the same interpreter again.
      outputs.emplace_back(y->data<float>(), y->data<float>() + 3);
    }
  }
  for (const std::vector<float>& y : outputs) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(y[i], 1 / (1 + std::exp(-double{values[i]})), 1e-6);
    }
  }
  // The bytes to compare are those of the node in the graph, since the local c is not what the
  // interpreters read.
  const auto* loaded = t.Find<ops::Const>("c");
  EXPECT_EQ(memcmp(loaded->data().data(), values.data(), 12), 0);
}

TEST_F(InterpreterTest, ActivationNeverOverwritesAnInput) {
  auto in = Input("in", {2});
  auto sigmoid = Op("sigmoid", OpType::kSigmoid, Out(in.get()));
  ops::Output out("out", Out(sigmoid.get()));
  InterpreterForTest t({in.get(), sigmoid.get(), &out});
  MakeUnary(t.Find<TestOp>("sigmoid"), Sigmoid);
  t.PrepareAndReset();
  t.Write<float>("in", {0, 5});
  t.Run();
  // Run in place, the sigmoid would have left 0.5 in the first element of the input.
  EXPECT_EQ(t.Read<float>("in"), (std::vector<float>{0, 5}));
  // Exact equality holds, since exp(0) is 1 and 1 / (1 + 1) has no rounding.
  EXPECT_EQ(t.Read<float>("out")[0], 0.5f);
}

TEST_F(InterpreterTest, ResetClearsPersistentState) {
  auto in = Input("in", {2});
  TestOp::Params stateful;
  stateful.num_internal = 1;
  TestOp acc("acc", {Out(in.get())}, stateful, OpType::kAdd);
  ops::Output out("out", Out(&acc));
  InterpreterForTest t({in.get(), &acc, &out});
  TestOp* loaded = t.Find<TestOp>("acc");
  loaded->prepare_hook = [](TestOp* op, Context* ctx) {
    LikeInput(op, ctx);
    // Persistent memory keeps its contents from one Run to the next, until Reset zeroes it.
    ctx->AllocateTensor(op->internal_edges()[0], false, DataType::kFloat32, {2},
                        MemoryType::kPersistent, false);
  };
  loaded->eval_hook = [](const TestOp* op, Context* ctx) {
    const Tensor* x = ctx->GetTensor(op->inputs()[0]->edge());
    Tensor* state = ctx->GetTensor(op->internal_edges()[0]);
    Tensor* y = ctx->GetTensor(op->outputs()[0]);
    for (int i = 0; i < 2; ++i) {
      state->data<float>()[i] += x->data<float>()[i];
      y->data<float>()[i] = state->data<float>()[i];
    }
  };
  // Prepared once, outside the loop: with unchanged shapes, Reset alone starts a new stream.
  t.interpreter()->Prepare();
  std::vector<std::vector<float>> first_runs;
  for (int stream = 0; stream < 2; ++stream) {
    t.interpreter()->Reset();
    t.Write<float>("in", {1, 2});
    t.Run();
    first_runs.push_back(t.Read<float>("out"));
    t.Run();  // the state advances within a stream
    EXPECT_EQ(t.Read<float>("out"), (std::vector<float>{2, 4}));
  }
  // Each stream starts from a zero state, so input {1, 2} gives {1, 2} and then {2, 4}. Without
  // the clearing, the second stream would begin at {3, 6}.
  EXPECT_EQ(first_runs[0], (std::vector<float>{1, 2}));
  EXPECT_EQ(first_runs[1], first_runs[0]);
}

TEST_F(InterpreterTest, LookupsOfNodesRecurrentOpsAndTensors) {
  // Must precede the loading of the model below, which looks up the loader by id.
  ScopedOpRegistration gru(OpType::kGRU, 1, &LoadOp<TestRNN>);
  auto in = Input("in", {2});
  TestRNN rnn("rnn", Out(in.get()));
  auto relu = Op("relu", OpType::kRelu, Out(in.get()));
  InterpreterForTest t({in.get(), &rnn, relu.get()});
  EXPECT_EQ(t.interpreter()->GetRNN("relu"), nullptr);
  ops::RNN* found = t.interpreter()->GetRNN("rnn");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, t.graph()->FindNode("rnn"));
  EXPECT_FALSE(found->approximate_);
  EXPECT_EQ(t.interpreter()->GetNode("relu"), t.graph()->FindNode("relu"));
  // A name without an index means output 0 of the node.
  EXPECT_EQ(t.interpreter()->GetTensor("in"),
            t.interpreter()->GetTensor("in:0"));
  EXPECT_EQ(t.interpreter()->context()->GetTensor(t.graph()->GetEdge("in")),
            t.tensor("in"));
}

TEST_F(InterpreterTest, RunWithAPlanEvaluatesExactlyItsNodes) {
  auto in = Input("in", {1});
  auto a = Op("a", OpType::kDense, Out(in.get()));
  auto b = Op("b", OpType::kDense, Out(a.get()));
  auto c = Op("c", OpType::kDense, Out(in.get()));
  InterpreterForTest t({in.get(), a.get(), b.get(), c.get()});
  std::vector<std::string> evaluated;
  for (const char* name : {"a", "b", "c"}) {
    TestOp* op = t.Find<TestOp>(name);
    op->prepare_hook = LikeInput;
    // The hook only logs its node's name. The placeholder has no such hook, so it cannot appear in
    // the list even if the plan holds it.
    op->eval_hook = [&evaluated](const TestOp* self, Context*) {
      evaluated.push_back(self->name());
    };
  }
  // Prepares the whole graph, c included, although only a part is run.
  t.PrepareAndReset();
  // Going back from b reaches a and the input; c reads the same input but does not lead to b.
  t.interpreter()->Run(t.graph()->GetNodesBetween({}, {"b"}));
  EXPECT_EQ(evaluated, (std::vector<std::string>{"a", "b"}));
}

TEST_F(InterpreterTest, RunBeforeResetEndsTheProcess) {
  auto in = Input("in", {1});
  InterpreterForTest t({in.get()});
  const std::string text =
      std::string(kInterpreterCheck) +
      "Run of an interpreter that was not prepared and reset since its "
      "construction or its last Prepare\\.\n$";
  EXPECT_EXIT(t.Run(), ::testing::ExitedWithCode(1), text);
  t.PrepareAndReset();
  t.Run();
  // Prepare alone withdraws readiness, even after a successful Run, until Reset has planned the
  // arena again.
  t.interpreter()->Prepare();
  EXPECT_EXIT(t.Run(), ::testing::ExitedWithCode(1), text);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
