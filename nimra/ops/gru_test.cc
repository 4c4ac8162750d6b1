/*
 * Checks the one-direction and two-direction GRU layers against a double-precision reference and
 * against properties that follow from the equations. The numeric tests build a small network
 * around the layer, set the initial state with Start, feed a sequence through Run, then read the
 * output, the final state "hn" and the state input "h". The network keeps the weights it stored
 * and the reference runs on those, so both sides see the same numbers. The order of Start, Run and
 * ResetState matters, because the one-direction layer writes its final state back into "h" when it
 * runs.
 */
#include "nimra/ops/gru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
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

// Weights of one direction: xw [3H, D], hw [3H, H], b [4H].
struct GRUWeights {
  // xw and hw stack three blocks of H rows: reset gate, update gate, candidate. b has a row of H
  // for each block and a fourth that joins the recurrent part of the candidate before the reset
  // gate multiplies it. With H = 4 that fourth row is b[12] to b[15].
  std::vector<float> xw, hw, b;
};

// The layer's equations in double precision for one direction: steps
// 0..T-1 forward or T-1..0 backward; h ([B, H]) updated in place; states
// written to y ([T, B, L]) at column offset. With int8, x and the weights
// are quantised row by row and the state at every step, sums exact.
void GRUReferenceDirection(const std::vector<float>& x, int T, int B, int D,
                           int H, const GRUWeights& w, bool int8, bool forward,
                           std::vector<double>* h, std::vector<double>* y,
                           int L, int offset) {
  // The input and the weights stay fixed over the sequence, so they are quantised once here; the
  // state changes and is quantised again inside the step loop.
  const QuantizedRowsRef xq = QuantizeRowsRef(x, D);
  const QuantizedRowsRef xwq = QuantizeRowsRef(w.xw, D);
  const QuantizedRowsRef hwq = QuantizeRowsRef(w.hw, H);
  for (int s = 0; s < T; ++s) {
    // The backward direction only changes the visiting order: with T = 5 it goes 4, 3, 2, 1, 0.
    // Results are still stored under t, so both directions' states for one time step land in the
    // same output row.
    const int t = forward ? s : T - 1 - s;
    // Taken before the batch loop, so the items of a step read the quantised form of the state
    // that step started from.
    const QuantizedRowsRef hq =
        QuantizeRowsRef(std::vector<float>(h->begin(), h->end()), H);
    // New states collect in a copy that replaces *h after the last batch item; until then *h and
    // hq describe the same state.
    std::vector<double> next(*h);
    for (int i = 0; i < B; ++i) {
      // Time and batch share one row index in x and y: with B = 2, step 3 of item 1 is row 7.
      const int row = t * B + i;
      // Input-side and recurrent-side projections of the three blocks.
      std::vector<double> gx(3 * H), gh(3 * H);
      for (int u = 0; u < 3 * H; ++u) {
        if (int8) {
          gx[u] = QuantizedDotRef(xq, row, xwq, u, D);
          gh[u] = QuantizedDotRef(hq, i, hwq, u, H);
        } else {
          for (int d = 0; d < D; ++d) {
            gx[u] += double(w.xw[u * D + d]) * x[row * D + d];
          }
          for (int k = 0; k < H; ++k) {
            gh[u] += double(w.hw[u * H + k]) * (*h)[i * H + k];
          }
        }
        // Only bias rows 0 to 2 are added here. Row 3 must wait for the candidate, where the reset
        // gate scales it.
        gx[u] += w.b[u];
      }
      for (int u = 0; u < H; ++u) {
        const double r = Sigmoid(gx[u] + gh[u]);
        const double z = Sigmoid(gx[H + u] + gh[H + u]);
        // The reset gate multiplies the finished product of hw and the state, plus bias row 3, and
        // not the state before the product. That is why one projection gh can serve all three
        // blocks.
        const double c =
            std::tanh(gx[2 * H + u] + r * (gh[2 * H + u] + w.b[3 * H + u]));
        const double prev = (*h)[i * H + u];
        // z is the share of the old state that is kept: z = 1 copies prev, z = 0 takes the
        // candidate alone.
        next[i * H + u] = z * prev + (1 - z) * c;
        (*y)[size_t(row) * L + offset + u] = next[i * H + u];
      }
    }
    *h = next;
  }
}

// Placeholders "x" [T, B, D] (through Quant "qx" for int8 weights) and "h"
// ([B, H], or [2, B, H] bidirectional), constant weights and bias, the
// layer "gru", and Outputs "y" and "hn" of its two outputs. `edit` may
// change the random weights before they are stored.
struct GRUNet : StateNet {
  GRUNet(int T, int B, int D, int H, bool bidirectional, bool int8,
         const std::function<void(GRUWeights*)>& edit = nullptr)
      : StateNet("gru"), T(T), B(B), D(D), H(H), int8(int8) {
    const int directions = bidirectional ? 2 : 1;
    Add(std::make_unique<Placeholder>("x", DataType::kFloat32,
                                      std::vector<int>{T, B, D}));
    Edge* x = Last();
    // From here on x names the edge the layer will read: the Quant output for int8 weights, the
    // placeholder itself otherwise.
    if (int8) x = Add(std::make_unique<Quant>("qx", x));
    Edge* h = Add(std::make_unique<Placeholder>(
        "h", DataType::kFloat32,
        bidirectional ? std::vector<int>{2, B, H} : std::vector<int>{B, H}));
    std::vector<Edge*> xw, hw;
    std::vector<float> bias;
    for (int d = 0; d < directions; ++d) {
      GRUWeights w;
      // The seeds depend only on the direction: 1, 2, 3 for forward and 11, 12, 13 for backward.
      // Two nets with equal D and H therefore get equal weights whatever their T, which the tests
      // that compare two nets rely on.
      w.xw = RandomFloats(3 * H * D, 10 * d + 1, 0.8f);
      w.hw = RandomFloats(3 * H * H, 10 * d + 2, 0.8f);
      w.b = RandomFloats(4 * H, 10 * d + 3, 0.5f);
      // Must run before the constants are built and before w is kept in weights, so that the layer
      // and the reference both see the edited values.
      if (edit) edit(&w);
      // Gives the names "xw" and "hw" for one direction and "fxw", "fhw", "bxw", "bhw" for two;
      // the expected texts in TextCostAndRecord contain them.
      const std::string prefix = bidirectional ? (d == 0 ? "f" : "b") : "";
      xw.push_back(
          Add(RecurrentWeights(prefix + "xw", {3, H, D}, w.xw, D, int8)));
      hw.push_back(
          Add(RecurrentWeights(prefix + "hw", {3, H, H}, w.hw, H, int8)));
      // Both directions share one bias constant. Appending in loop order puts the forward rows
      // first, as the shape [2, 4, H] expects.
      bias.insert(bias.end(), w.b.begin(), w.b.end());
      weights.push_back(w);
    }
    Edge* b = Add(ConstOf<float>(
        "b", DataType::kFloat32,
        bidirectional ? std::vector<int>{2, 4, H} : std::vector<int>{4, H},
        bias));
    if (bidirectional) {
      Add(std::make_unique<BGRU>("gru", x, h, xw[0], hw[0], xw[1], hw[1], b));
    } else {
      Add(std::make_unique<GRU>("gru", x, h, xw[0], hw[0], b));
    }
    Finish();
  }

  // The reference run from h0 over x: the output sequence, and the final
  // states in direction order.
  std::vector<double> Reference(const std::vector<float>& x,
                                const std::vector<float>& h0,
                                std::vector<double>* final_h) const {
    // The callback adds this net's sizes and its int8 flag; the direction, the state, the output
    // width L and the column offset come from DirectionsReference.
    return DirectionsReference(
        weights,
        [&](const GRUWeights& w, bool forward, std::vector<double>* h,
            std::vector<double>* y, int L, int offset) {
          GRUReferenceDirection(x, T, B, D, H, w, int8, forward, h, y, L,
                                offset);
        },
        T, B, H, h0, final_h);
  }

  // The sizes the net was built with. Reference uses this T, so it does not fit a net whose "x"
  // was resized afterwards.
  int T, B, D, H;
  bool int8;
  std::vector<GRUWeights> weights;  // forward, then backward
};

constexpr int kGRUT = 5, kGRUB = 2, kGRUD = 3, kGRUH = 4;

std::string GRUName(bool bidirectional, bool int8) {
  return std::string(int8 ? "int8 " : "") + (bidirectional ? "BGRU" : "GRU");
}

// Covers eight combinations: float or int8 weights, one or two directions, and five steps or one.
// With T = 1 both directions visit the same single step.
TEST(GRUTest, MatchesTheDoubleReference) {
  // With int8 weights, within one quantisation step of the state (|h| < 1).
  for (bool int8 : {false, true}) {
    for (bool bidirectional : {false, true}) {
      for (int T : {kGRUT, 1}) {
        GRUNet net(T, kGRUB, kGRUD, kGRUH, bidirectional, int8);
        const int states = bidirectional ? 2 : 1;
        const std::vector<float> x = RandomFloats(T * kGRUB * kGRUD, 7);
        const std::vector<float> h0 =
            RandomFloats(states * kGRUB * kGRUH, 8, 0.5f);
        net.Start(h0);
        const std::vector<float> y = net.Run(x);
        std::vector<double> want_h;
        const std::vector<double> want_y = net.Reference(x, h0, &want_h);
        const std::string what =
            GRUName(bidirectional, int8) + " T=" + std::to_string(T);
        const double tolerance = int8 ? 1.0 / 127 : 1e-5;
        // The last axis holds the directions side by side, so it is 4 wide for GRU and 8 for BGRU.
        EXPECT_EQ(net.t->tensor("gru")->dims(),
                  (std::vector<int>{T, kGRUB, states * kGRUH}));
        ExpectNear(y, want_y, tolerance, what + " y");
        ExpectNear(net.t->Read<float>("hn"), want_h, tolerance, what + " hn");
        // The quantised state has memory only for int8 weights.
        const Node* loaded = net.t->graph()->FindNode("gru");
        const Tensor* hq =
            net.context()->GetTensor(loaded->internal_edges()[0]);
        EXPECT_EQ(hq->raw_data() != nullptr, int8) << what;
        EXPECT_EQ(hq->quantized(), int8) << what;
      }
    }
  }
}

// With all weights and biases zero, r = z = sigmoid(0) = 0.5 and the candidate is tanh(0) = 0, so
// a step gives 0.5 * prev + 0.5 * 0. Halving a float of this size is exact, hence the comparisons
// without a tolerance, and the input values have no influence.
TEST(GRUTest, ZeroWeightsHalveTheStateAtEveryStep) {
  auto zero = [](GRUWeights* w) {
    std::fill(w->xw.begin(), w->xw.end(), 0.0f);
    std::fill(w->hw.begin(), w->hw.end(), 0.0f);
    std::fill(w->b.begin(), w->b.end(), 0.0f);
  };
  const int T = 3;
  for (bool bidirectional : {false, true}) {
    GRUNet net(T, kGRUB, kGRUD, kGRUH, bidirectional, false, zero);
    const int states = bidirectional ? 2 : 1;
    const std::vector<float> s = RandomFloats(states * kGRUB * kGRUH, 9);
    net.Start(s);
    const std::vector<float> y = net.Run(RandomFloats(T * kGRUB * kGRUD, 10));
    const int L = states * kGRUH;
    for (int t = 0; t < T; ++t) {
      for (int i = 0; i < kGRUB; ++i) {
        for (int d = 0; d < states; ++d) {
          // Forward after t + 1 steps, backward after T - t.
          const int steps = d == 0 ? t + 1 : T - t;
          for (int u = 0; u < kGRUH; ++u) {
            // Direction d owns columns d * kGRUH onwards in the output and block d of the start
            // state. With T = 3, at t = 0 the forward half is s / 2 and the backward half, which
            // has already seen the whole sequence, is s / 8.
            EXPECT_EQ(y[(t * kGRUB + i) * L + d * kGRUH + u],
                      std::ldexp(s[(d * kGRUB + i) * kGRUH + u], -steps))
                << t << "," << i << "," << d << "," << u;
          }
        }
      }
    }
    // Both directions have taken all T steps at their end, so each final state is s / 8.
    std::vector<float> final_state(s);
    for (float& v : final_state) v = std::ldexp(v, -T);
    EXPECT_EQ(net.t->Read<float>("hn"), final_state);
    // GRU carries the final state into "h"; BGRU leaves it.
    EXPECT_EQ(net.t->Read<float>("h"), bidirectional ? s : final_state);
  }
}

TEST(GRUTest, RecurrentCandidateBiasOnlyPassesTheResetGate) {
  // U = 0 and a reset gate shut by a large negative bias: bias row 3 is
  // multiplied by r = 0 and has no effect.
  auto shut = [](float candidate_bias) {
    // The bias is captured by value because the returned lambda outlives the call to shut that
    // holds the parameter.
    return [candidate_bias](GRUWeights* w) {
      std::fill(w->hw.begin(), w->hw.end(), 0.0f);
      // The first kGRUH entries are the reset gate's row; the update and candidate rows between
      // this fill and the next keep their random values.
      std::fill(w->b.begin(), w->b.begin() + kGRUH, -1000.0f);
      std::fill(w->b.begin() + 3 * kGRUH, w->b.end(), candidate_bias);
    };
  };
  const std::vector<float> x = RandomFloats(kGRUT * kGRUB * kGRUD, 11);
  const std::vector<float> h0 = RandomFloats(kGRUB * kGRUH, 12, 0.5f);
  // Both nets draw the same random weights, so they differ in bias row 3 alone, 0 against 5. As r
  // is 0, the two outputs must match exactly.
  GRUNet without(kGRUT, kGRUB, kGRUD, kGRUH, false, false, shut(0.0f));
  GRUNet with(kGRUT, kGRUB, kGRUD, kGRUH, false, false, shut(5.0f));
  without.Start(h0);
  with.Start(h0);
  EXPECT_EQ(with.Run(x), without.Run(x));
  // With the reset gate open (bias 0) the same row 3 changes the result.
  auto open = [](GRUWeights* w) {
    std::fill(w->hw.begin(), w->hw.end(), 0.0f);
    std::fill(w->b.begin() + 3 * kGRUH, w->b.end(), 5.0f);
  };
  GRUNet opened(kGRUT, kGRUB, kGRUD, kGRUH, false, false, open);
  opened.Start(h0);
  EXPECT_NE(opened.Run(x), without.Run(x));
}

// Checks that the state carried in "h" joins two runs into one sequence: there is no Start between
// the first and the second half.
TEST(GRUTest, TwoRunsOverHalvesEqualOneRunOverTheWhole) {
  const int kHalf = 3;
  GRUNet whole(2 * kHalf, kGRUB, kGRUD, kGRUH, false, false);
  GRUNet halves(kHalf, kGRUB, kGRUD, kGRUH, false, false);
  const std::vector<float> x = RandomFloats(2 * kHalf * kGRUB * kGRUD, 13);
  const std::vector<float> h0 = RandomFloats(kGRUB * kGRUH, 14, 0.5f);
  whole.Start(h0);
  const std::vector<float> want = whole.Run(x);
  halves.Start(h0);
  // Time is the outermost axis of x, so cutting the flat vector in the middle cuts the sequence:
  // 36 values become 18 for steps 0 to 2 and 18 for steps 3 to 5.
  const size_t half = x.size() / 2;
  const std::vector<float> first(x.begin(), x.begin() + half);
  const std::vector<float> second(x.begin() + half, x.end());
  std::vector<float> got = halves.Run(first);
  EXPECT_EQ(halves.t->Read<float>("h"), halves.t->Read<float>("hn"));
  const std::vector<float> rest = halves.Run(second);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6);
  const std::vector<float> hn = halves.t->Read<float>("hn");
  const std::vector<float> want_hn = whole.t->Read<float>("hn");
  for (size_t i = 0; i < hn.size(); ++i) EXPECT_NEAR(hn[i], want_hn[i], 1e-6);

  // ResetState before the second half: it runs as from a zero state.
  const std::vector<float> zero(kGRUB * kGRUH, 0.0f);
  // Starts again from h0, because "h" now holds the state at the end of the second half.
  halves.Start(h0);
  halves.Run(first);
  halves.layer()->ResetState(halves.context());
  EXPECT_EQ(halves.t->Read<float>("h"), zero);
  const std::vector<float> after_reset = halves.Run(second);
  // A new net has the same weights through the same seeds, so a run from an explicit zero state
  // must equal the run after ResetState bit for bit.
  GRUNet fresh(kHalf, kGRUB, kGRUD, kGRUH, false, false);
  fresh.Start(zero);
  EXPECT_EQ(after_reset, fresh.Run(second));
}

// BGRU does not carry its final state over by itself, so a second Run without Start sees the same
// "h" and gives the same output. An explicit CarryState still copies "hn" into "h", and ResetState
// clears it.
TEST(GRUTest, BGRULeavesItsStateInputAndRepeatsItself) {
  GRUNet net(kGRUT, kGRUB, kGRUD, kGRUH, true, false);
  const std::vector<float> h0 = RandomFloats(2 * kGRUB * kGRUH, 15, 0.5f);
  const std::vector<float> x = RandomFloats(kGRUT * kGRUB * kGRUD, 16);
  net.Start(h0);
  const std::vector<float> first = net.Run(x);
  EXPECT_EQ(net.t->Read<float>("h"), h0);
  EXPECT_EQ(net.Run(x), first);
  net.layer()->CarryState(net.context());
  EXPECT_EQ(net.t->Read<float>("h"), net.t->Read<float>("hn"));
  net.layer()->ResetState(net.context());
  EXPECT_EQ(net.t->Read<float>("h"), std::vector<float>(h0.size(), 0.0f));
}

// The first run uses five steps from a state of 0.25, so old output or old state left in the
// tensors would show up in the later checks. With T = 0 no step is taken, and the final state is
// the start state h0.
TEST(GRUTest, NoStepsKeepTheState) {
  for (bool bidirectional : {false, true}) {
    GRUNet net(kGRUT, kGRUB, kGRUD, kGRUH, bidirectional, false);
    const size_t n = (bidirectional ? 2 : 1) * kGRUB * kGRUH;
    net.Start(std::vector<float>(n, 0.25f));
    net.Run(RandomFloats(kGRUT * kGRUB * kGRUD, 17));
    // The same interpreter, prepared again for T = 0.
    net.t->tensor("x")->SetDim(0, 0);
    const std::vector<float> h0 = RandomFloats(n, 18);
    net.Start(h0);
    EXPECT_EQ(net.Run({}), std::vector<float>{});
    EXPECT_EQ(net.t->tensor("gru")->dims(),
              (std::vector<int>{0, kGRUB, (bidirectional ? 2 : 1) * kGRUH}));
    EXPECT_EQ(net.t->Read<float>("hn"), h0);
    EXPECT_EQ(net.t->Read<float>("h"), h0);
  }
}

TEST(GRUTest, TextCostAndRecord) {
  GRUNet uni(kGRUT, kGRUB, kGRUD, kGRUH, false, false);
  GRUNet bi(kGRUT, kGRUB, kGRUD, kGRUH, true, false);
  ASSERT_EQ(uni.layer_node->type(), OpType::kGRU);
  EXPECT_EQ(uni.layer_node->ToString(),
            "gru\nOp: kGRU\nOrder Index: -1\nx: x:0(ref)\nh: h:0(ref)\n"
            "xw: xw:0(ref)\nhw: hw:0(ref)\nb: b:0(ref)");
  ASSERT_EQ(bi.layer_node->type(), OpType::kBGRU);
  EXPECT_EQ(bi.layer_node->ToString(),
            "gru\nOp: kBGRU\nOrder Index: -1\nx: x:0(ref)\nh: h:0(ref)\n"
            "fxw: fxw:0(ref)\nfhw: fhw:0(ref)\nbxw: bxw:0(ref)\n"
            "bhw: bhw:0(ref)\nb: b:0(ref)");

  // The record is the type, the name, the number of inputs and then each input's name; the layer
  // adds no parameters of its own.
  Bytes want;
  want.I32(OpType::kGRU).Str("gru").U64(5);
  for (const char* input : {"x:0", "h:0", "xw:0", "hw:0", "b:0"}) {
    want.Str(input);
  }
  EXPECT_EQ(Saved(*uni.layer_node), want.data);
  // The loaded node saves the same record.
  EXPECT_EQ(Saved(*uni.t->graph()->FindNode("gru")), want.data);

  uni.t->PrepareAndReset();
  bi.t->PrepareAndReset();
  // With ten rows of one item at one step, the GRU cost is 10 * (36 + 48 + 28) = 1120, and the
  // BGRU cost is twice that, 2240.
  const int rows = kGRUT * kGRUB;
  EXPECT_EQ(uni.layer()->Cost(uni.context()),
            rows * (3 * kGRUH * kGRUD + 3 * kGRUH * kGRUH + 7 * kGRUH));
  EXPECT_EQ(
      bi.layer()->Cost(bi.context()),
      rows * (2 * 3 * kGRUH * kGRUD + 2 * 3 * kGRUH * kGRUH + 14 * kGRUH));
}

// ---- Refused shapes: each check names its condition ----

struct GRUBadShape {
  // Used as a regular expression, so the dots and parentheses of the check's text are escaped.
  const char* condition;  // the check's text, as a pattern
  bool bidirectional;
  std::vector<int> x, h, xw, hw, b;
};

// Each case takes the valid shapes for T = 5, B = 2, D = 3, H = 4 and spoils one tensor, so that
// only the named condition can fail. In the first, h has a batch of 3 where x has 2.
TEST(GRUDeathTest, BadShapesStopAtTheirCheck) {
  // clang-format off
  const GRUBadShape cases[] = {
      // condition                  bi     x          h          xw         hw         b
      {"h\\.dim\\(0\\) == B",       false, {5, 2, 3}, {3, 4},    {3, 4, 3}, {3, 4, 4}, {4, 4}},
      {"b\\.dim\\(0\\) == 4",       false, {5, 2, 3}, {2, 4},    {3, 4, 3}, {3, 4, 4}, {3, 4}},
      {"hw\\.dim\\(2\\) == H",      false, {5, 2, 3}, {2, 4},    {3, 4, 3}, {3, 4, 3}, {4, 4}},
      {"h\\.dim\\(1\\) == B",       true,  {5, 2, 3}, {2, 3, 4}, {3, 4, 3}, {3, 4, 4}, {2, 4, 4}},
      {"h\\.ndims\\(\\) == 3",      true,  {5, 2, 3}, {2, 4},    {3, 4, 3}, {3, 4, 4}, {2, 4, 4}},
      {"b\\.dim\\(1\\) == 4",       true,  {5, 2, 3}, {2, 2, 4}, {3, 4, 3}, {3, 4, 4}, {2, 3, 4}},
  };
  // clang-format on
  const int kF32 = DataType::kFloat32;
  for (const GRUBadShape& s : cases) {
    NodeChain chain;
    Edge* x = chain.Add(std::make_unique<Placeholder>("x", kF32, s.x));
    Edge* h = chain.Add(std::make_unique<Placeholder>("h", kF32, s.h));
    Edge* xw = chain.Add(ZerosConst("xw", s.xw));
    Edge* hw = chain.Add(ZerosConst("hw", s.hw));
    Edge* b = chain.Add(ZerosConst("b", s.b));
    if (s.bidirectional) {
      // The forward and backward directions share the same two weight constants, as only shapes
      // matter here.
      chain.Add(std::make_unique<BGRU>("gru", x, h, xw, hw, xw, hw, b));
    } else {
      chain.Add(std::make_unique<GRU>("gru", x, h, xw, hw, b));
    }
    // The statement runs in a child process, so the exit with code 1 does not end the loop. The
    // pattern ends in a line break and $, so nothing may follow the condition in the output.
    EXPECT_EXIT(chain.Interpreter()->PrepareAndReset(),
                ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/ops/gru:[0-9]+ ") +
                    s.condition + "\n$")
        << s.condition;
  }
}

TEST(GRUTest, RecordWithFourInputsFailsTheLoad) {
  Placeholder x("x", DataType::kFloat32, {1, 1, 1});
  // The same edge four times is enough: the load is refused for the number of inputs, not for what
  // they are.
  std::vector<Edge*> four(4, Out(&x));
  TestOp gru("gru", four, TestOp::Params(), OpType::kGRU);
  const std::string model = WriteModel({&x, &gru});
  try {
    LoadModel(model);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Node gru of type kGRU lists 4 inputs; it needs 5.");
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
