/*
 * Checks the cell against a double-precision reference, at the limits of its update gate, in its
 * constant flag, in its saved record and text, and in the checks that end the process. CellNet
 * builds the small graph that several tests share and runs it through an interpreter, and
 * CellReference gives the state a run should produce. Since the state stays in "h", a test that
 * needs a known start writes that tensor first, and successive runs without such a write continue
 * one sequence.
 */
#include "nimra/ops/simple_gru_cell.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/recurrent_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The projections are 3 * 4 = 12 long throughout.
constexpr int kCellH = 4;

// Placeholders "xruc" and "hruc" of the given dims and "h" of h_dims, the
// cell "cell" and an Output "out" of its output.
struct CellNet {
  CellNet(const std::vector<int>& xruc_dims, const std::vector<int>& hruc_dims,
          const std::vector<int>& h_dims = {1, kCellH})
      : xruc("xruc", DataType::kFloat32, xruc_dims),
        hruc("hruc", DataType::kFloat32, hruc_dims),
        h("h", DataType::kFloat32, h_dims),
        cell("cell", Out(&xruc), Out(&hruc), Out(&h), true),
        out("out", Out(&cell)),
        t({&xruc, &hruc, &h, &cell, &out}) {}

  // One run on fresh projections; returns the output.
  std::vector<float> Step(const std::vector<float>& x,
                          const std::vector<float>& r) {
    // Both projections are written again before a run because Eval leaves its gate values in the
    // tensor of "hruc"; a second run without this write would start from those instead of a
    // projection.
    t.Write<float>("xruc", x);
    t.Write<float>("hruc", r);
    t.Run();
    return t.Read<float>("out");
  }
  // Goes through the interpreter rather than the member cell: the node that runs is the one the
  // interpreter holds, and ResetState and CarryState are to be called on that one.
  RNN* layer() { return t.interpreter()->GetRNN("cell"); }
  Context* context() { return t.interpreter()->context(); }

  // Members are constructed in the order declared here. The cell takes edges of the placeholders,
  // out takes the cell's edge and t takes pointers to all five nodes, so t has to stay last.
  Placeholder xruc, hruc, h;
  SimpleGRUCell cell;
  Output out;
  InterpreterForTest t;
};

// The cell's equations in double precision: h' = u h + (1 - u) n with
// r = sigmoid(xr + hr), u = sigmoid(xu + hu), n = tanh(xc + r hc).
std::vector<double> CellReference(const std::vector<float>& x,
                                  const std::vector<float>& r,
                                  const std::vector<double>& h) {
  // The state's length sets H, and x and r must hold 3H values each, laid out as reset, update,
  // candidate. For H = 4 and j = 1 the loop reads indices 1, 5 and 9.
  const int H = static_cast<int>(h.size());
  std::vector<double> next(H);
  for (int j = 0; j < H; ++j) {
    // Widening before the addition keeps the sum from being rounded to float, so the reference
    // stays more exact than the cell it judges.
    const double reset = Sigmoid(double(x[j]) + r[j]);
    const double update = Sigmoid(double(x[H + j]) + r[H + j]);
    const double n = std::tanh(x[2 * H + j] + reset * r[2 * H + j]);
    // The update gate weighs the old state, not the candidate: u = 1 keeps h and u = 0 replaces
    // it.
    next[j] = update * h[j] + (1 - update) * n;
  }
  return next;
}

// Runs both accepted ranks of the projections through two linked steps and a reset. The output and
// "h" are compared with the same reference, so a cell that returned the new state without storing
// it would fail here.
TEST(SimpleGRUCellTest, MatchesTheReferenceAndKeepsItsStateInH) {
  for (const std::vector<int>& dims :
       {std::vector<int>{3 * kCellH}, std::vector<int>{1, 3 * kCellH}}) {
    CellNet net(dims, dims);
    net.t.PrepareAndReset();
    const std::vector<float> h0 = RandomFloats(kCellH, 1, 0.8f);
    net.t.Write<float>("h", h0);
    std::vector<double> want(h0.begin(), h0.end());
    // Each run continues from the state the one before left in "h".
    for (int run = 0; run < 2; ++run) {
      const std::vector<float> x = RandomFloats(3 * kCellH, 2 + run);
      const std::vector<float> r = RandomFloats(3 * kCellH, 4 + run);
      // The reference feeds on its own previous result, not on the cell's, so an error in the
      // first step would still show in the second.
      want = CellReference(x, r, want);
      const std::string what = dims.size() == 1 ? "[3H]" : "[1, 3H]";
      ExpectNear(net.Step(x, r), want, 1e-6, what + " out");
      ExpectNear(net.t.Read<float>("h"), want, 1e-6, what + " h");
      // Nothing to hand on: the state is in "h" already.
      const std::vector<float> h = net.t.Read<float>("h");
      // The surrounding reads of "h" prove that CarryState changes nothing; a second update here
      // would advance the state twice per run.
      net.layer()->CarryState(net.context());
      EXPECT_EQ(net.t.Read<float>("h"), h);
    }
    // After ResetState the next run starts from zero.
    net.layer()->ResetState(net.context());
    EXPECT_EQ(net.t.Read<float>("h"), std::vector<float>(kCellH, 0.0f));
    const std::vector<float> x = RandomFloats(3 * kCellH, 6);
    const std::vector<float> r = RandomFloats(3 * kCellH, 7);
    ExpectNear(net.Step(x, r), CellReference(x, r, std::vector<double>(kCellH)),
               1e-6, "after reset");
  }
}

TEST(SimpleGRUCellTest, UpdateGateChoosesBetweenStateAndCandidate) {
  const std::vector<int> dims = {1, 3 * kCellH};
  CellNet net(dims, dims);
  net.t.PrepareAndReset();
  const std::vector<float> h0 = RandomFloats(kCellH, 8, 0.8f);
  const std::vector<float> r = RandomFloats(3 * kCellH, 9);
  // The loops below replace indices 4 to 7, the update part, by 1000 or -1000. Against that the
  // values of r hardly count, so the gate saturates at 1 or 0. The reset and candidate parts of x
  // stay random.
  std::vector<float> x = RandomFloats(3 * kCellH, 10);
  // u = 1: the state stays.
  for (int j = 0; j < kCellH; ++j) x[kCellH + j] = 1000.0f;
  net.t.Write<float>("h", h0);
  ExpectNear(net.Step(x, r), std::vector<double>(h0.begin(), h0.end()), 1e-6,
             "u = 1");
  // u = 0: the state becomes the candidate.
  for (int j = 0; j < kCellH; ++j) x[kCellH + j] = -1000.0f;
  // The first run stored its result in "h", so the start state is written again.
  net.t.Write<float>("h", h0);
  std::vector<double> candidate(kCellH);
  for (int j = 0; j < kCellH; ++j) {
    // With u = 0 the old state drops out, so the expected value uses neither h0 nor the update
    // part.
    candidate[j] = std::tanh(x[2 * kCellH + j] +
                             Sigmoid(double(x[j]) + r[j]) * r[2 * kCellH + j]);
  }
  ExpectNear(net.Step(x, r), candidate, 1e-6, "u = 0");
}

// h is a placeholder in both halves, so the differing flag comes from the projections alone.
// Preparing is enough, as the flag is set when the output is allocated.
TEST(SimpleGRUCellTest, OutputIsConstantWhenBothProjectionsAre) {
  const std::vector<float> zeros(3 * kCellH, 0.0f);
  auto xruc =
      ConstOf<float>("xruc", DataType::kFloat32, {1, 3 * kCellH}, zeros);
  auto hruc =
      ConstOf<float>("hruc", DataType::kFloat32, {1, 3 * kCellH}, zeros);
  Placeholder h("h", DataType::kFloat32, {1, kCellH});
  SimpleGRUCell cell("cell", Out(xruc.get()), Out(hruc.get()), Out(&h), true);
  InterpreterForTest t({xruc.get(), hruc.get(), &h, &cell});
  t.PrepareAndReset();
  EXPECT_TRUE(t.tensor("cell")->is_const());
  EXPECT_EQ(t.tensor("cell")->dims(), (std::vector<int>{1, kCellH}));

  CellNet net({1, 3 * kCellH}, {1, 3 * kCellH});
  net.t.PrepareAndReset();
  EXPECT_FALSE(net.t.tensor("cell")->is_const());
}

TEST(SimpleGRUCellTest, RecordTextAndSave) {
  CellNet net({1, 3 * kCellH}, {1, 3 * kCellH});
  Bytes want;
  // The expected record is the type, the node's name, the count of inputs and their names in
  // wiring order, followed by the single byte for reset_after.
  want.I32(OpType::kSimpleGRUCell).Str("cell").U64(3);
  for (const char* input : {"xruc:0", "hruc:0", "h:0"}) want.Str(input);
  want.U8(1);
  EXPECT_EQ(Saved(net.cell), want.data);
  // The node loaded from the written model saves the same record.
  Node* loaded = net.t.graph()->FindNode("cell");
  EXPECT_EQ(Saved(*loaded), want.data);
  const std::string text = loaded->ToString();
  // The order index is taken from the loaded node, so the text check does not depend on where the
  // graph placed it.
  EXPECT_EQ(text, "cell\nOp: kSimpleGRUCell\nOrder Index: " +
                      std::to_string(loaded->order()) +
                      "\nxruc: xruc:0(ref)\nhruc: hruc:0(ref)\nh: h:0(ref)\n"
                      "reset_after: true");
  EXPECT_EQ(loaded->Cost(net.context()), 0);
}

// The load constructor over the bytes after the common record.
std::unique_ptr<SimpleGRUCell> LoadCell(const std::string& field,
                                        Placeholder* p) {
  std::istringstream in(field);
  cereal::BinaryInputArchive archive(in);
  // One placeholder can stand for all three inputs because constructing the cell compares no
  // shapes; that happens in Prepare.
  const std::vector<Edge*> inputs(3, Out(p));
  return std::make_unique<SimpleGRUCell>(archive, "cell", inputs);
}

// Covers both constructors. The zero byte passes the delegated constructor, which is given true,
// and stops at the check after the read; the direct call with false stops at the check in the
// constructor body. Both print the same condition, so one pattern fits both.
TEST(SimpleGRUCellDeathTest, RecordMustHoldATrueResetAfter) {
  Placeholder p("p", DataType::kFloat32, {1, 3 * kCellH});
  EXPECT_TRUE(LoadCell(std::string(1, '\x01'), &p) != nullptr);
  // Count and character are given separately because a plain literal would end at its zero byte
  // and yield a string without it.
  EXPECT_EXIT(LoadCell(std::string(1, '\0'), &p), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/simple_gru_cell:[0-9]+ "
              "reset_after_\n$");
  EXPECT_EXIT(SimpleGRUCell("cell", Out(&p), Out(&p), Out(&p), false),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/simple_gru_cell:[0-9]+ "
              "reset_after_\n$");
  try {
    // A failed read surfaces as cereal's exception instead of ending the process, so it is caught
    // here without a death test.
    LoadCell("", &p);
    ADD_FAILURE() << "a record without the byte loaded";
  } catch (const cereal::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to read 1 bytes from input stream! Read 0");
  }
}

TEST(SimpleGRUCellDeathTest, BadShapesStopAtTheirCheck) {
  struct Case {
    std::vector<int> xruc, hruc, h;
    const char* message;
  };
  const int n = 3 * kCellH;
  // Each case passes the checks before the one it names. Two equal rows of 2 get past the
  // comparison and fail the test for 1; 12 against 15 agrees on axis 0 and fails on axis 1; h of
  // [2, 4] satisfies 3 * 4 == 12 and fails on its row count.
  const Case cases[] = {
      {{2, n},
       {2, n},
       {1, kCellH},
       "simple_gru_cell:[0-9]+ xruc\\.dim\\(i\\) == 1\n$"},
      {{1, n},
       {1, n + 3},
       {1, kCellH},
       "simple_gru_cell:[0-9]+ xruc\\.dim\\(i\\) == hruc\\.dim\\(i\\)\n$"},
      {{1, n},
       {1, n},
       {2, kCellH},
       "simple_gru_cell:[0-9]+ Node cell needs a state of one row; h has "
       "dims \\[2,4\\]\n$"},
  };
  for (const Case& c : cases) {
    CellNet net(c.xruc, c.hruc, c.h);
    // Building the net does not look at the shapes, so the exit comes from Prepare. It happens in
    // the death test's child process, which lets the loop go on to the next case.
    EXPECT_EXIT(net.t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/ops/") + c.message)
        << c.message;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
