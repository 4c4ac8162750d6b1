/*
 * Checks both layers against a separate double-precision model and against cases whose results can
 * be worked out by hand. GRU2Net builds a small graph around one layer and keeps a float copy of
 * its weights, from which Reference computes the expected output for the same input and initial
 * state. A test calls Start to set the state, then Run for each chunk of input; a second Run
 * without Start continues from the state the layer left. Other tests cover empty sequences,
 * printed text, cost, the saved record and the shape checks that end the process.
 */
#include "nimra/ops/gru2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/quant.h"
#include "nimra/ops/recurrent_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Weights of one direction: xw [3H, D], hruw [2H, H], hcw [H, H], b [3H].
struct GRU2Weights {
  // Kept as floats even when the layer gets int8 weights; the reference quantises them itself.
  std::vector<float> xw, hruw, hcw, b;
};

// The reset-before equations in double precision for one direction (see
// GRU2Net::Reference). With int8, x and the weights are quantised row by
// row, the state before the gate product and the reset state before the
// candidate product, sums exact.
void GRU2ReferenceDirection(const std::vector<float>& x, int T, int B, int D,
                            int H, const GRU2Weights& w, bool int8,
                            bool forward, std::vector<double>* h,
                            std::vector<double>* y, int L, int offset) {
  // The input and weights do not change over the run, so they are quantised once. The second
  // argument is the row length: D for input rows, H for recurrent ones.
  const QuantizedRowsRef xq = QuantizeRowsRef(x, D);
  const QuantizedRowsRef xwq = QuantizeRowsRef(w.xw, D);
  const QuantizedRowsRef hruwq = QuantizeRowsRef(w.hruw, H);
  const QuantizedRowsRef hcwq = QuantizeRowsRef(w.hcw, H);
  for (int s = 0; s < T; ++s) {
    // Only the visiting order changes with direction; t still selects the input row and the place
    // in y.
    const int t = forward ? s : T - 1 - s;
    // Taken before the step changes h, and narrowed to float first, as the layer's state is float.
    const QuantizedRowsRef hq =
        QuantizeRowsRef(std::vector<float>(h->begin(), h->end()), H);
    std::vector<double> gx(size_t(B) * 3 * H), z(size_t(B) * H);
    std::vector<double> reset(size_t(B) * H);
    for (int i = 0; i < B; ++i) {
      // Row of x in its flattened [T * B, D] form, so t = 2, i = 1 with B = 2 is row 5.
      const int row = t * B + i;
      for (int u = 0; u < 3 * H; ++u) {
        // Every bias enters here, on the input side; the recurrent sums below add none.
        double sum = w.b[u];
        if (int8) {
          sum += QuantizedDotRef(xq, row, xwq, u, D);
        } else {
          for (int d = 0; d < D; ++d) {
            sum += double(w.xw[u * D + d]) * x[row * D + d];
          }
        }
        gx[i * 3 * H + u] = sum;
      }
      // Units 0 to H - 1 belong to the reset gate and H to 2H - 1 to the update gate, matching the
      // row order of hruw.
      for (int u = 0; u < 2 * H; ++u) {
        double sum = gx[i * 3 * H + u];
        if (int8) {
          sum += QuantizedDotRef(hq, i, hruwq, u, H);
        } else {
          for (int k = 0; k < H; ++k) {
            // h still holds the previous step's state here, as it is written only in the last
            // loop.
            sum += double(w.hruw[u * H + k]) * (*h)[i * H + k];
          }
        }
        if (u < H) {
          // Stores the product r * h rather than r, since that is all the candidate needs.
          reset[i * H + u] = Sigmoid(sum) * (*h)[i * H + u];
        } else {
          z[i * H + u - H] = Sigmoid(sum);
        }
      }
    }
    // Needs the reset states of the complete batch, hence the separate loop over rows that
    // follows.
    const QuantizedRowsRef rq =
        QuantizeRowsRef(std::vector<float>(reset.begin(), reset.end()), H);
    for (int i = 0; i < B; ++i) {
      for (int u = 0; u < H; ++u) {
        // Skips the 2H gate sums to reach the candidate's part of the row.
        double sum = gx[i * 3 * H + 2 * H + u];
        if (int8) {
          sum += QuantizedDotRef(rq, i, hcwq, u, H);
        } else {
          for (int k = 0; k < H; ++k) {
            sum += double(w.hcw[u * H + k]) * reset[i * H + k];
          }
        }
        const double c = std::tanh(sum), zi = z[i * H + u];
        double& hi = (*h)[i * H + u];
        // Updating unit by unit is fine because the candidate sums read reset, not h, so no later
        // unit sees a changed value.
        hi = zi * hi + (1 - zi) * c;
        (*y)[size_t(t * B + i) * L + offset + u] = hi;
      }
    }
  }
}

// Placeholders "x" [T, B, D] (through Quant "qx" for int8 weights) and "h"
// ([B, H], or [2, B, H] bidirectional), constant weights and bias, the
// layer "gru2", and Outputs "y" and "hn". `edit` may change the random
// weights before they are stored.
struct GRU2Net : StateNet {
  GRU2Net(int T, int B, int D, int H, bool bidirectional, bool int8,
          const std::function<void(GRU2Weights*)>& edit = nullptr)
      : StateNet("gru2"), T(T), B(B), D(D), H(H), int8(int8) {
    Edge* x = Add(std::make_unique<Placeholder>("x", DataType::kFloat32,
                                                std::vector<int>{T, B, D}));
    // Int8 weights need an int8 input, because the layer checks that both types agree.
    if (int8) x = Add(std::make_unique<Quant>("qx", x));
    Edge* h = Add(std::make_unique<Placeholder>(
        "h", DataType::kFloat32,
        bidirectional ? std::vector<int>{2, B, H} : std::vector<int>{B, H}));
    std::vector<Edge*> w_edges;
    std::vector<float> bias;
    // Each direction draws from its own seeds, 1 to 4 and 11 to 14, so the two have different
    // weights and a mix-up between them can show.
    for (int d = 0; d < (bidirectional ? 2 : 1); ++d) {
      GRU2Weights w;
      w.xw = RandomFloats(3 * H * D, 10 * d + 1, 0.8f);
      w.hruw = RandomFloats(2 * H * H, 10 * d + 2, 0.8f);
      w.hcw = RandomFloats(H * H, 10 * d + 3, 0.8f);
      w.b = RandomFloats(3 * H, 10 * d + 4, 0.5f);
      // Runs before the weights are stored, so the graph's constants and the copy used by
      // Reference both see the change.
      if (edit) edit(&w);
      const std::string p = bidirectional ? (d == 0 ? "f" : "b") : "";
      w_edges.push_back(
          Add(RecurrentWeights(p + "xw", {3, H, D}, w.xw, D, int8)));
      w_edges.push_back(
          Add(RecurrentWeights(p + "hruw", {2, H, H}, w.hruw, H, int8)));
      w_edges.push_back(
          Add(RecurrentWeights(p + "hcw", {H, H}, w.hcw, H, int8)));
      // Appending forward then backward yields the [2, 3, H] layout that BGRU2 expects, or plain
      // [3, H] for one direction.
      bias.insert(bias.end(), w.b.begin(), w.b.end());
      weights.push_back(w);
    }
    Edge* b = Add(ConstOf<float>(
        "b", DataType::kFloat32,
        bidirectional ? std::vector<int>{2, 3, H} : std::vector<int>{3, H},
        bias));
    // Each direction appended xw, hruw and hcw, so entries 0 to 2 are forward and 3 to 5 backward,
    // in the constructor's order.
    const std::vector<Edge*>& e = w_edges;
    if (bidirectional) {
      Add(std::make_unique<BGRU2>("gru2", x, h, e[0], e[1], e[2], e[3], e[4],
                                  e[5], b));
    } else {
      Add(std::make_unique<GRU2>("gru2", x, h, e[0], e[1], e[2], b));
    }
    Finish();
  }

  // The reference run from h0 over x: the output sequence, and the final
  // states in direction order.
  std::vector<double> Reference(const std::vector<float>& x,
                                const std::vector<float>& h0,
                                std::vector<double>* final_h) const {
    // The lambda supplies the equations for one direction; L and offset tell it which columns of
    // the joint output to fill.
    return DirectionsReference(
        weights,
        [&](const GRU2Weights& w, bool forward, std::vector<double>* h,
            std::vector<double>* y, int L, int offset) {
          GRU2ReferenceDirection(x, T, B, D, H, w, int8, forward, h, y, L,
                                 offset);
        },
        T, B, H, h0, final_h);
  }

  int T, B, D, H;
  bool int8;
  std::vector<GRU2Weights> weights;  // forward, then backward
};

// The four sizes differ from each other, so swapping two dimensions changes a shape or an offset
// instead of passing unnoticed.
constexpr int kGRU2T = 5, kGRU2B = 2, kGRU2D = 3, kGRU2H = 4;

TEST(GRU2Test, MatchesTheDoubleReference) {
  // With int8 weights, within one quantisation step of the state (|h| < 1).
  for (bool int8 : {false, true}) {
    for (bool bidirectional : {false, true}) {
      GRU2Net net(kGRU2T, kGRU2B, kGRU2D, kGRU2H, bidirectional, int8);
      const int states = bidirectional ? 2 : 1;
      const std::vector<float> x = RandomFloats(kGRU2T * kGRU2B * kGRU2D, 7);
      const std::vector<float> h0 =
          RandomFloats(states * kGRU2B * kGRU2H, 8, 0.5f);
      // The nonzero initial state makes the recurrent products matter from the first step.
      net.Start(h0);
      const std::vector<float> y = net.Run(x);
      std::vector<double> want_h;
      const std::vector<double> want_y = net.Reference(x, h0, &want_h);
      const std::string what =
          std::string(int8 ? "int8 " : "") + (bidirectional ? "BGRU2" : "GRU2");
      // 1.0 / 127 is about 0.0079, the step of an int8 row whose largest magnitude is 1. Float
      // runs only have to absorb single-precision rounding.
      const double tolerance = int8 ? 1.0 / 127 : 1e-5;
      ExpectNear(y, want_y, tolerance, what + " y");
      ExpectNear(net.t->Read<float>("hn"), want_h, tolerance, what + " hn");
      // The quantisation buffer has memory only for int8 weights.
      const Node* loaded = net.t->graph()->FindNode("gru2");
      // Entry 0 is the quantisation buffer because the constructors list it first among the
      // internal edges.
      const Tensor* hq = net.context()->GetTensor(loaded->internal_edges()[0]);
      EXPECT_EQ(hq->raw_data() != nullptr, int8) << what;
      // GRU2 carries; BGRU2 leaves its state input.
      EXPECT_EQ(net.t->Read<float>("h"),
                bidirectional ? h0 : net.t->Read<float>("hn"))
          << what;
    }
  }
}

// With zero weights and biases both gates are sigmoid(0) = 0.5 and the candidate is tanh(0) = 0,
// so each step gives 0.5 * h. A state of 0.8 becomes 0.4, 0.2, 0.1.
TEST(GRU2Test, ZeroWeightsHalveTheState) {
  auto zero = [](GRU2Weights* w) {
    for (std::vector<float>* v : {&w->xw, &w->hruw, &w->hcw, &w->b}) {
      std::fill(v->begin(), v->end(), 0.0f);
    }
  };
  const int T = 3;
  GRU2Net net(T, kGRU2B, kGRU2D, kGRU2H, false, false, zero);
  const std::vector<float> s = RandomFloats(kGRU2B * kGRU2H, 9);
  net.Start(s);
  const std::vector<float> y = net.Run(RandomFloats(T * kGRU2B * kGRU2D, 10));
  for (int t = 0; t < T; ++t) {
    for (int j = 0; j < kGRU2B * kGRU2H; ++j) {
      // Exact comparison works because halving a float of this size only changes its exponent.
      // After step t the state has been halved t + 1 times.
      EXPECT_EQ(y[t * kGRU2B * kGRU2H + j], std::ldexp(s[j], -(t + 1)));
    }
  }
  std::vector<float> final_state(s);
  for (float& v : final_state) v = std::ldexp(v, -T);
  // Reads the state input, not the output, so this also checks that the run carried its final
  // state back.
  EXPECT_EQ(net.t->Read<float>("h"), final_state);
}

TEST(GRU2Test, ShutResetGateRemovesTheStateFromTheCandidate) {
  // r = 0 and z = 0: every output is tanh(W_2 x + b_2), whatever the state
  // and V (the reset-after GRU would still add b_3 only, and V h here).
  auto shut = [](GRU2Weights* w) {
    // The first 2H biases are those of the reset and update gates. At -1000 the sigmoid is zero in
    // float, while the candidate's biases keep their random values.
    std::fill(w->b.begin(), w->b.begin() + 2 * kGRU2H, -1000.0f);
  };
  GRU2Net net(kGRU2T, kGRU2B, kGRU2D, kGRU2H, false, false, shut);
  const std::vector<float> x = RandomFloats(kGRU2T * kGRU2B * kGRU2D, 11);
  net.Start(RandomFloats(kGRU2B * kGRU2H, 12));
  const std::vector<float> y = net.Run(x);
  const GRU2Weights& w = net.weights[0];
  std::vector<double> want(y.size());
  // With both gates shut no step depends on another, so all T * B rows can be checked
  // independently.
  for (int row = 0; row < kGRU2T * kGRU2B; ++row) {
    for (int u = 0; u < kGRU2H; ++u) {
      double sum = w.b[2 * kGRU2H + u];
      for (int d = 0; d < kGRU2D; ++d) {
        // Candidate rows start at unit 2H = 8, so with D = 3 the first weight used is at index 24.
        sum +=
            double(w.xw[(2 * kGRU2H + u) * kGRU2D + d]) * x[row * kGRU2D + d];
      }
      want[row * kGRU2H + u] = std::tanh(sum);
    }
  }
  ExpectNear(y, want, 1e-6, "shut reset gate");
}

TEST(GRU2Test, TwoRunsOverHalvesEqualOneRunOverTheWhole) {
  const int kHalf = 3;
  GRU2Net whole(2 * kHalf, kGRU2B, kGRU2D, kGRU2H, false, false);
  GRU2Net halves(kHalf, kGRU2B, kGRU2D, kGRU2H, false, false);
  const std::vector<float> x = RandomFloats(2 * kHalf * kGRU2B * kGRU2D, 13);
  const std::vector<float> h0 = RandomFloats(kGRU2B * kGRU2H, 14, 0.5f);
  whole.Start(h0);
  const std::vector<float> want = whole.Run(x);
  halves.Start(h0);
  // Time is the outermost dimension, so cutting the flat data in the middle splits it between
  // steps: 36 values become two runs of 18, three steps each.
  const size_t half = x.size() / 2;
  std::vector<float> got =
      halves.Run(std::vector<float>(x.begin(), x.begin() + half));
  // No Start before this run: it must pick up the state that the first one carried into h.
  const std::vector<float> rest =
      halves.Run(std::vector<float>(x.begin() + half, x.end()));
  got.insert(got.end(), rest.begin(), rest.end());
  // Stops the test on a size mismatch, so the loop below cannot index past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6);
}

TEST(GRU2Test, NoStepsKeepTheState) {
  for (bool bidirectional : {false, true}) {
    GRU2Net net(kGRU2T, kGRU2B, kGRU2D, kGRU2H, bidirectional, false);
    const size_t n = (bidirectional ? 2 : 1) * kGRU2B * kGRU2H;
    // A first run from another state leaves unrelated values in the outputs, so a final state that
    // was not refreshed would not match h0 later.
    net.Start(std::vector<float>(n, 0.25f));
    net.Run(RandomFloats(kGRU2T * kGRU2B * kGRU2D, 15));
    // Shrinks T to 0 after the tensors were set up for five steps, leaving B and D as they are.
    net.t->tensor("x")->SetDim(0, 0);
    const std::vector<float> h0 = RandomFloats(n, 16);
    net.Start(h0);
    EXPECT_EQ(net.Run({}), std::vector<float>{});
    // Eval copies h into the final state before the step loop, so hn must equal h0 even though no
    // step ran.
    EXPECT_EQ(net.t->Read<float>("hn"), h0);
    // GRU2 gets the same value carried back, and BGRU2 never writes its input, so one expectation
    // serves both.
    EXPECT_EQ(net.t->Read<float>("h"), h0);
  }
}

TEST(GRU2Test, TextCostAndRecord) {
  GRU2Net uni(kGRU2T, kGRU2B, kGRU2D, kGRU2H, false, false);
  GRU2Net bi(kGRU2T, kGRU2B, kGRU2D, kGRU2H, true, false);
  EXPECT_EQ(uni.layer_node->ToString(),
            "gru2\nOp: kGRU2\nOrder Index: -1\nx: x:0(ref)\nh: h:0(ref)\n"
            "xw: xw:0(ref)\nhruw: hruw:0(ref)\nhcw: hcw:0(ref)\nb: b:0(ref)");
  EXPECT_EQ(bi.layer_node->ToString(),
            "gru2\nOp: kBGRU2\nOrder Index: -1\nx: x:0(ref)\nh: h:0(ref)\n"
            "fxw: fxw:0(ref)\nfhruw: fhruw:0(ref)\nfhcw: fhcw:0(ref)\n"
            "bxw: bxw:0(ref)\nbhruw: bhruw:0(ref)\nbhcw: bhcw:0(ref)\n"
            "b: b:0(ref)");
  // The record is the op type, the name, the input count and the input names. Nothing follows
  // them, which is why the archive constructor has nothing to read.
  Bytes want;
  want.I32(OpType::kGRU2).Str("gru2").U64(6);
  for (const char* input : {"x:0", "h:0", "xw:0", "hruw:0", "hcw:0", "b:0"}) {
    want.Str(input);
  }
  EXPECT_EQ(Saved(*uni.t->graph()->FindNode("gru2")), want.data);

  // Cost reads the declared final state's shape, so the tensors must be prepared first.
  uni.t->PrepareAndReset();
  bi.t->PrepareAndReset();
  const int rows = kGRU2T * kGRU2B;
  // hruw and hcw together hold 3 * H * H elements: 36 + 48 = 84 for one direction. The expected
  // costs are then 1120 and 2240.
  const int weights = 3 * kGRU2H * kGRU2D + 3 * kGRU2H * kGRU2H;
  EXPECT_EQ(uni.layer()->Cost(uni.context()), rows * (weights + 7 * kGRU2H));
  EXPECT_EQ(bi.layer()->Cost(bi.context()), rows * (2 * weights + 14 * kGRU2H));
}

struct GRU2BadShape {
  // Matched as a regular expression, so dots and parentheses are escaped.
  const char* condition;  // the check's text, as a pattern
  bool bidirectional;
  // Shapes given to the layer; a bidirectional case uses the same hruw and hcw for both
  // directions.
  std::vector<int> hruw, hcw, b;
};

TEST(GRU2DeathTest, BadShapesStopAtTheirCheck) {
  // Each case breaks one shape and keeps the others valid for B = 2, D = 3, H = 4. Otherwise an
  // earlier check, such as one on the weights before those on b, would stop the process first.
  const GRU2BadShape cases[] = {
      {"b\\.dim\\(0\\) == 3", false, {2, 4, 4}, {4, 4}, {4, 4}},
      {"b\\.dim\\(1\\) == 3", true, {2, 4, 4}, {4, 4}, {2, 4, 4}},
      {"hruw\\.dim\\(0\\) == 2", false, {3, 4, 4}, {4, 4}, {3, 4}},
      {"hcw\\.ndims\\(\\) == 2", false, {2, 4, 4}, {2, 4, 4}, {3, 4}},
  };
  const int kF32 = DataType::kFloat32;
  for (const GRU2BadShape& s : cases) {
    NodeChain chain;
    Edge* x = chain.Add(
        std::make_unique<Placeholder>("x", kF32, std::vector<int>{5, 2, 3}));
    Edge* h = chain.Add(std::make_unique<Placeholder>(
        "h", kF32,
        s.bidirectional ? std::vector<int>{2, 2, 4} : std::vector<int>{2, 4}));
    Edge* xw = chain.Add(ZerosConst("xw", {3, 4, 3}));
    // Zero values suffice, since the process ends during Prepare, before any arithmetic.
    Edge* hruw = chain.Add(ZerosConst("hruw", s.hruw));
    Edge* hcw = chain.Add(ZerosConst("hcw", s.hcw));
    Edge* b = chain.Add(ZerosConst("b", s.b));
    if (s.bidirectional) {
      chain.Add(std::make_unique<BGRU2>("gru2", x, h, xw, hruw, hcw, xw, hruw,
                                        hcw, b));
    } else {
      chain.Add(std::make_unique<GRU2>("gru2", x, h, xw, hruw, hcw, b));
    }
    // The check fails in the death test's child process. The pattern ends with the condition and a
    // newline, so the message must name this check and add nothing after it.
    EXPECT_EXIT(chain.Interpreter()->PrepareAndReset(),
                ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/ops/gru2:[0-9]+ ") +
                    s.condition + "\n$")
        << s.condition;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
