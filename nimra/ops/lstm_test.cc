/*
 * Checks the LSTM, BLSTM and ZoneoutLSTM nodes against a double-precision run of the same
 * recurrence, and checks how state moves from one run to the next. LSTMNet builds a small graph
 * and keeps the random weights it used, so Reference can repeat the computation: a GateFn supplies
 * the pre-activations and ReferenceDirection applies the cell equations to them. A net is driven
 * in a fixed order: Start prepares it and writes h and c, Run writes x and returns y, and the
 * final states are then read from "hn" and "cn". Further tests cover empty sequences, cost, text,
 * record bytes, and the shapes and records that are refused.
 */
#include "nimra/ops/lstm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <optional>
#include <sstream>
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
#include "nimra/ops/dense.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/quant.h"
#include "nimra/ops/recurrent_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// ---- The layer's equations in double precision ----

// The pre-activations (4H per row, gate order input, candidate, forget,
// output) of step t for all B rows, given the previous hidden state.
using GateFn =
    std::function<std::vector<double>(int t, const std::vector<double>& h)>;

// One direction: steps 0..T-1 forward or T-1..0 backward; h and c ([B, H])
// updated in place; hidden rows written to y ([T, B, L]) at column offset.
void ReferenceDirection(int T, int B, int H, bool forward, const GateFn& gates,
                        std::vector<double>* h, std::vector<double>* c,
                        std::vector<double>* y, int L, int offset) {
  // s counts the order of processing and t the time step: with T = 5 the backward direction visits
  // t = 4, 3, 2, 1, 0. Output rows are stored by t, so the backward rows line up in time with the
  // forward ones.
  for (int s = 0; s < T; ++s) {
    const int t = forward ? s : T - 1 - s;
    // Taken for all rows before the loops below overwrite h, so every unit of this step sees the
    // hidden state of the previous step and not a half-updated one.
    const std::vector<double> a = gates(t, *h);
    for (int j = 0; j < B; ++j) {
      for (int u = 0; u < H; ++u) {
        // Row j holds four consecutive blocks of H values. With H = 4, unit 1 finds its input gate
        // at 1, candidate at 5, forget gate at 9 and output gate at 13; row 1 starts at 16.
        const double* v = &a[j * 4 * H];
        const double i = Sigmoid(v[u]), g = std::tanh(v[H + u]);
        const double f = Sigmoid(v[2 * H + u]), o = Sigmoid(v[3 * H + u]);
        // A reference, so the assignment reads the old cell value, stores the new one, and the
        // hidden value after it uses the new one. With i = g = f = 0.5 and an old cell of 1, the
        // new cell is 0.25 + 0.5 = 0.75.
        double& cu = (*c)[j * H + u];
        cu = i * g + f * cu;
        (*h)[j * H + u] = o * std::tanh(cu);
        (*y)[(t * B + j) * L + offset + u] = (*h)[j * H + u];
      }
    }
  }
}

// Float weights of one direction: xw [4H, D], hw [4H, H], b [4H].
struct DirectionWeights {
  // Row u of xw, row u of hw and b[u] together give pre-activation u, where u = gate * H + unit.
  // This is also the flat order of the [4, H, D] and [4, H, H] constants in the network, so both
  // sides can share the vectors.
  std::vector<float> xw, hw, b;
};

// The returned function refers to x and w without copying them, so both must outlive it. Reference
// meets this by using each GateFn up within one pass of its loop.
GateFn FloatGates(const std::vector<float>& x, int B, int D, int H,
                  const DirectionWeights& w) {
  return [&x, &w, B, D, H](int t, const std::vector<double>& h) {
    std::vector<double> a(B * 4 * H);
    for (int j = 0; j < B; ++j) {
      for (int u = 0; u < 4 * H; ++u) {
        double sum = w.b[u];
        for (int d = 0; d < D; ++d) {
          // Widening to double before the multiplication keeps each product of two floats exact,
          // as two 24-bit significands fit in 53 bits. The input row is t * B + j: with B = 2 and
          // D = 3, step 2 of batch row 1 is row 5 and starts at element 15.
          sum += double(w.xw[u * D + d]) * x[(t * B + j) * D + d];
        }
        for (int k = 0; k < H; ++k)
          sum += double(w.hw[u * H + k]) * h[j * H + k];
        a[j * 4 * H + u] = sum;
      }
    }
    return a;
  };
}

// The int8 form: x and the weights quantised row by row, the hidden state
// quantised at every step (from its float value), sums exact in integers.
GateFn Int8Gates(const std::vector<float>& x, int B, int D, int H,
                 const DirectionWeights& w) {
  // The input and the weights do not change between steps, so they are quantised once here. Shared
  // pointers keep the tables alive inside the returned function and let std::function copy it
  // without copying them.
  auto xq = std::make_shared<QuantizedRowsRef>(QuantizeRowsRef(x, D));
  auto xwq = std::make_shared<QuantizedRowsRef>(QuantizeRowsRef(w.xw, D));
  auto hwq = std::make_shared<QuantizedRowsRef>(QuantizeRowsRef(w.hw, H));
  // Only the bias is still read through w, so w must outlive the function; x is no longer needed
  // once it has been quantised.
  return [=, &w](int t, const std::vector<double>& h) {
    // The reference state is kept in double, so it is narrowed to float first. Rows have length H,
    // one per batch row, which is why j selects the row in the dot product below.
    const QuantizedRowsRef hq =
        QuantizeRowsRef(std::vector<float>(h.begin(), h.end()), H);
    std::vector<double> a(B * 4 * H);
    for (int j = 0; j < B; ++j) {
      const int row = t * B + j;
      for (int u = 0; u < 4 * H; ++u) {
        // The bias is added as a plain float; only the two products go through int8. The input is
        // indexed by its row among all T * B rows, the hidden state by batch row alone.
        a[j * 4 * H + u] = w.b[u] + QuantizedDotRef(*xq, row, *xwq, u, D) +
                           QuantizedDotRef(hq, j, *hwq, u, H);
      }
    }
    return a;
  };
}

// ---- Networks ----

// Placeholders "x" [T, B, D] (through Quant "qx" for int8 weights), "h" and
// "c" ([B, H], or [2, B, H] bidirectional), constant weights and bias, the
// layer "lstm", and Outputs "y", "hn", "cn" of its three outputs. With a
// zoneout factor the unidirectional layer is a ZoneoutLSTM, loaded from the
// factor's record bytes.
struct LSTMNet : NodeChain {
  // Nodes are added in the order x, qx if int8, h, c, weights, bias, layer, outputs;
  // TextCostAndRecord picks nodes by index and depends on it. Nets with the same seed and shape
  // draw the same weights, which the comparisons between nets rely on. A zoneout factor takes
  // effect only when bidirectional is false.
  LSTMNet(int T, int B, int D, int H, bool bidirectional, bool int8,
          uint32_t seed = 1, std::optional<float> zoneout = std::nullopt)
      : T(T), B(B), D(D), H(H), int8(int8) {
    const int states = bidirectional ? 2 : 1;
    const std::vector<int> state_dims =
        bidirectional ? std::vector<int>{2, B, H} : std::vector<int>{B, H};
    Add(std::make_unique<Placeholder>("x", DataType::kFloat32,
                                      std::vector<int>{T, B, D}));
    // With int8 the layer reads the edge of "qx", while tests still write their floats to "x".
    Edge* x = Last();
    if (int8) x = Add(std::make_unique<Quant>("qx", x));
    Edge* h =
        Add(std::make_unique<Placeholder>("h", DataType::kFloat32, state_dims));
    Edge* c =
        Add(std::make_unique<Placeholder>("c", DataType::kFloat32, state_dims));
    std::vector<Edge*> xw, hw;
    std::vector<float> bias;
    // Each direction draws from its own seeds: with seed 1 the forward weights use 2, 3 and 4 and
    // the backward ones 12, 13 and 14. Equal weights would hide a mix-up of the two directions.
    for (int d = 0; d < states; ++d) {
      DirectionWeights w;
      w.xw = RandomFloats(4 * H * D, seed + 10 * d + 1, 0.8f);
      w.hw = RandomFloats(4 * H * H, seed + 10 * d + 2, 0.8f);
      w.b = RandomFloats(4 * H, seed + 10 * d + 3, 0.5f);
      const std::string prefix = bidirectional ? (d == 0 ? "f" : "b") : "";
      xw.push_back(Add(Weights(prefix + "xw", {4, H, D}, w.xw, D)));
      hw.push_back(Add(Weights(prefix + "hw", {4, H, H}, w.hw, H)));
      // Both directions share one bias constant, forward first. With H = 4 the backward values
      // start at element 16, as the [2, 4, H] shape requires.
      bias.insert(bias.end(), w.b.begin(), w.b.end());
      weights.push_back(w);
    }
    Edge* b = Add(ConstOf<float>(
        "b", DataType::kFloat32,
        bidirectional ? std::vector<int>{2, 4, H} : std::vector<int>{4, H},
        bias));
    if (bidirectional) {
      Add(std::make_unique<BLSTM>("lstm", x, h, c, xw[0], hw[0], xw[1], hw[1],
                                  b));
    } else if (zoneout) {
      // The constructor reads the factor from the archive and takes its inputs as edges. The
      // archive reads through the stream, so field has to stay alive until the node is built.
      std::istringstream field(Bytes().F32(*zoneout).data);
      cereal::BinaryInputArchive archive(field);
      Add(std::make_unique<ZoneoutLSTM>(
          archive, "lstm", std::vector<Edge*>{x, h, c, xw[0], hw[0], b}));
    } else {
      Add(std::make_unique<LSTM>("lstm", x, h, c, xw[0], hw[0], b));
    }
    // Taken before the loop, because each Output added there becomes the new last node. The
    // pointer stays valid when the vector grows, since the nodes are held by unique_ptr.
    Node* layer = nodes.back().get();
    const char* names[] = {"y", "hn", "cn"};
    for (int i = 0; i < 3; ++i) {
      Add(std::make_unique<Output>(names[i], Out(layer, i)));
    }
    // Comes last, once the chain holds every node of the network.
    t = Interpreter();
  }

  // Prepares and resets, then writes the initial state.
  void Start(const std::vector<float>& h0, const std::vector<float>& c0) {
    // Has to come before the writes: the reset zeroes the state placeholders, so values written
    // earlier would be lost. Calling Start again therefore also discards whatever an earlier run
    // carried over.
    t->PrepareAndReset();
    t->Write<float>("h", h0);
    t->Write<float>("c", c0);
  }
  std::vector<float> Run(const std::vector<float>& x) {
    // Only x is written. A second Run starts from whatever "h" and "c" hold by then: the carried
    // state for LSTM, the unchanged start for BLSTM and ZoneoutLSTM.
    t->Write<float>("x", x);
    t->Run();
    return t->Read<float>("y");
  }
  RNN* layer() { return t->interpreter()->GetRNN("lstm"); }
  Context* context() { return t->interpreter()->context(); }

  // Relies on the member int8, which the initialiser list sets before the constructor body calls
  // this. cols is the length of one weight row, D for xw and H for hw.
  std::unique_ptr<Node> Weights(const std::string& name,
                                const std::vector<int>& dims,
                                const std::vector<float>& w, int cols) {
    return RecurrentWeights(name, dims, w, cols, int8);
  }

  int T, B, D, H;
  bool int8;
  std::vector<DirectionWeights> weights;  // forward, then backward
  std::unique_ptr<InterpreterForTest> t;
};

// The reference run of the net's layer from (h0, c0): the hidden sequence,
// then the final h and c appended.
struct ReferenceResult {
  // y is [T, B, L] with the forward units in the first H columns. h and c hold B * H forward
  // values, followed by the backward ones if there are two directions.
  std::vector<double> y, h, c;
};

ReferenceResult Reference(const LSTMNet& net, const std::vector<float>& x,
                          const std::vector<float>& h0,
                          const std::vector<float>& c0) {
  const int directions = static_cast<int>(net.weights.size());
  const int L = directions * net.H, half = net.B * net.H;
  ReferenceResult r;
  r.y.assign(net.T * net.B * L, 0.0);
  for (int d = 0; d < directions; ++d) {
    // Copies of this direction's slice, because ReferenceDirection updates them in place. With B =
    // 2 and H = 4 a slice has 8 values, so the backward direction starts at element 8.
    std::vector<double> h(h0.begin() + d * half, h0.begin() + (d + 1) * half);
    std::vector<double> c(c0.begin() + d * half, c0.begin() + (d + 1) * half);
    const GateFn gates =
        net.int8 ? Int8Gates(x, net.B, net.D, net.H, net.weights[d])
                 : FloatGates(x, net.B, net.D, net.H, net.weights[d]);
    // Both directions write into the same y but to separate columns: offset 0 for forward and H
    // for backward.
    ReferenceDirection(net.T, net.B, net.H, d == 0, gates, &h, &c, &r.y, L,
                       d * net.H);
    r.h.insert(r.h.end(), h.begin(), h.end());
    r.c.insert(r.c.end(), c.begin(), c.end());
  }
  return r;
}

// The four sizes all differ, so confusing two dimensions changes the shape or the index instead of
// passing unnoticed.
constexpr int kT = 5, kB = 2, kD = 3, kH = 4;

TEST(LSTMTest, MatchesTheDoubleReference) {
  for (bool bidirectional : {false, true}) {
    LSTMNet net(kT, kB, kD, kH, bidirectional, false);
    const int states = bidirectional ? 2 : 1;
    const std::vector<float> x = RandomFloats(kT * kB * kD, 7);
    const std::vector<float> h0 = RandomFloats(states * kB * kH, 8, 0.5f);
    const std::vector<float> c0 = RandomFloats(states * kB * kH, 9, 0.5f);
    net.Start(h0, c0);
    const std::vector<float> y = net.Run(x);
    const ReferenceResult want = Reference(net, x, h0, c0);
    const std::string what = bidirectional ? "BLSTM" : "LSTM";
    // The two directions are joined in the last dimension: [5, 2, 4] for LSTM and [5, 2, 8] for
    // BLSTM.
    EXPECT_EQ(net.t->tensor("lstm")->dims(),
              (std::vector<int>{kT, kB, states * kH}));
    ExpectNear(y, want.y, 1e-5, what + " y");
    ExpectNear(net.t->Read<float>("hn"), want.h, 1e-5, what + " final h");
    ExpectNear(net.t->Read<float>("cn"), want.c, 1e-5, what + " final c");
  }
}

TEST(LSTMTest, Int8WeightsMatchTheQuantisingReference) {
  for (bool bidirectional : {false, true}) {
    LSTMNet net(kT, kB, kD, kH, bidirectional, true);
    // Same default seed as net, so the two differ only in how the weights and the input are
    // represented.
    LSTMNet float_net(kT, kB, kD, kH, bidirectional, false);
    const int states = bidirectional ? 2 : 1;
    const std::vector<float> x = RandomFloats(kT * kB * kD, 7);
    const std::vector<float> h0 = RandomFloats(states * kB * kH, 8, 0.5f);
    const std::vector<float> c0 = RandomFloats(states * kB * kH, 9, 0.5f);
    net.Start(h0, c0);
    float_net.Start(h0, c0);
    const std::vector<float> y = net.Run(x);
    const ReferenceResult want = Reference(net, x, h0, c0);
    // One quantisation step of the state: |h| < 1, so 1 / 127 at most.
    const std::string what = bidirectional ? "int8 BLSTM" : "int8 LSTM";
    ExpectNear(y, want.y, 1.0 / 127, what + " y");
    ExpectNear(net.t->Read<float>("hn"), want.h, 1.0 / 127, what + " h");
    // The distance from the float layer over the same weights.
    const std::vector<float> float_y = float_net.Run(x);
    // The largest difference over all elements. It is recorded as a test property and also held
    // below 0.1, a looser bound than the one against the int8 reference.
    double distance = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      distance = std::max(distance, std::fabs(double(y[i]) - float_y[i]));
    }
    ::testing::Test::RecordProperty(
        bidirectional ? "blstm_int8_distance" : "lstm_int8_distance",
        std::to_string(distance));
    EXPECT_LT(distance, 0.1) << what;
    EXPECT_NE(net.t->tensor("lstm:0")->raw_data(), nullptr);
  }
}

// Checks that state carries over between runs: 6 steps at once against 3 + 3. Time is the
// outermost dimension, so cutting the 36 floats of x at 18 cuts between steps 2 and 3.
TEST(LSTMTest, TwoRunsOverHalvesEqualOneRunOverTheWhole) {
  const int kHalf = 3;
  LSTMNet whole(2 * kHalf, kB, kD, kH, false, false);
  LSTMNet halves(kHalf, kB, kD, kH, false, false);
  const std::vector<float> x = RandomFloats(2 * kHalf * kB * kD, 11);
  const std::vector<float> zero(kB * kH, 0.0f);
  whole.Start(zero, zero);
  const std::vector<float> want = whole.Run(x);
  halves.Start(zero, zero);
  const size_t half = x.size() / 2;
  std::vector<float> got =
      halves.Run(std::vector<float>(x.begin(), x.begin() + half));
  // The first run carried its final state into the state placeholders.
  EXPECT_EQ(halves.t->Read<float>("h"), halves.t->Read<float>("hn"));
  EXPECT_EQ(halves.t->Read<float>("c"), halves.t->Read<float>("cn"));
  // There is no Start in between; a Start would zero the state and break the continuation.
  const std::vector<float> second =
      halves.Run(std::vector<float>(x.begin() + half, x.end()));
  got.insert(got.end(), second.begin(), second.end());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-6) << i;
  }
  const std::vector<float> hn = halves.t->Read<float>("hn");
  const std::vector<float> want_hn = whole.t->Read<float>("hn");
  for (size_t i = 0; i < hn.size(); ++i) EXPECT_NEAR(hn[i], want_hn[i], 1e-6);

  // ResetState before the second half: it runs as from zero state.
  halves.Start(zero, zero);
  // The output is ignored; this run only leaves a carried state behind, so that the zeros checked
  // below must come from ResetState.
  halves.Run(std::vector<float>(x.begin(), x.begin() + half));
  halves.layer()->ResetState(halves.context());
  EXPECT_EQ(halves.t->Read<float>("h"), zero);
  EXPECT_EQ(halves.t->Read<float>("c"), zero);
  const std::vector<float> after_reset =
      halves.Run(std::vector<float>(x.begin() + half, x.end()));
  LSTMNet fresh(kHalf, kB, kD, kH, false, false);
  fresh.Start(zero, zero);
  EXPECT_EQ(after_reset,
            fresh.Run(std::vector<float>(x.begin() + half, x.end())));
}

TEST(LSTMTest, InterpreterResetZeroesStateInputsAndFinalStates) {
  for (bool bidirectional : {false, true}) {
    LSTMNet net(kT, kB, kD, kH, bidirectional, false);
    const size_t n = (bidirectional ? 2 : 1) * kB * kH;
    // Random states and a full run come first, so the zeros expected afterwards can only be the
    // work of Reset.
    net.Start(RandomFloats(n, 12), RandomFloats(n, 13));
    net.Run(RandomFloats(kT * kB * kD, 14));
    net.t->interpreter()->Reset();
    const std::vector<float> zero(n, 0.0f);
    // The layer's own outputs: the Output nodes point at them only in a run.
    for (const char* name : {"h", "c", "lstm:1", "lstm:2"}) {
      EXPECT_EQ(net.t->Read<float>(name), zero) << name << " " << bidirectional;
    }
  }
}

TEST(LSTMTest, BLSTMLeavesItsStateInputsAndRepeatsItself) {
  LSTMNet net(kT, kB, kD, kH, true, false);
  const std::vector<float> h0 = RandomFloats(2 * kB * kH, 15, 0.5f);
  const std::vector<float> c0 = RandomFloats(2 * kB * kH, 16, 0.5f);
  const std::vector<float> x = RandomFloats(kT * kB * kD, 17);
  net.Start(h0, c0);
  const std::vector<float> first = net.Run(x);
  EXPECT_EQ(net.t->Read<float>("h"), h0);
  EXPECT_EQ(net.t->Read<float>("c"), c0);
  // Exact equality holds because the run left "h" and "c" untouched, so the second run computes
  // from identical inputs.
  EXPECT_EQ(net.Run(x), first);
  // CarryState hands the final states on when a caller asks.
  net.layer()->CarryState(net.context());
  EXPECT_EQ(net.t->Read<float>("h"), net.t->Read<float>("hn"));
  EXPECT_EQ(net.t->Read<float>("c"), net.t->Read<float>("cn"));
}

TEST(LSTMTest, BLSTMBackwardHalfSeesOnlyLaterSteps) {
  LSTMNet net(kT, kB, kD, kH, true, false);
  const std::vector<float> zero(2 * kB * kH, 0.0f);
  std::vector<float> x = RandomFloats(kT * kB * kD, 18);
  net.Start(zero, zero);
  const std::vector<float> before = net.Run(x);
  const std::vector<float> h_before = net.t->Read<float>("hn");
  for (int i = 0; i < kB * kD; ++i) x[i] += 1.0f;  // step 0 only
  // No new Start is needed: BLSTM does not carry its state, so this run also begins from zero and
  // any difference comes from the changed step.
  const std::vector<float> after = net.Run(x);
  const std::vector<float> h_after = net.t->Read<float>("hn");
  for (int t = 0; t < kT; ++t) {
    for (int j = 0; j < kB; ++j) {
      for (int u = 0; u < 2 * kH; ++u) {
        const size_t i = (t * kB + j) * 2 * kH + u;
        // Columns 0 to 3 are forward and 4 to 7 backward. At t > 0 the backward pass has read only
        // steps T - 1 down to t, so its values must match exactly; every forward value, and the
        // backward one at t = 0, has read step 0.
        const bool backward = u >= kH;
        if (backward && t > 0) {
          EXPECT_EQ(after[i], before[i]) << t << "," << j << "," << u;
        } else {
          EXPECT_NE(after[i], before[i]) << t << "," << j << "," << u;
        }
      }
    }
  }
  // The forward final state (after step T - 1) in the first half, the
  // backward one (after step 0) in the second: both see step 0.
  for (int i = 0; i < 2 * kB * kH; ++i) EXPECT_NE(h_after[i], h_before[i]);
  // The backward final state is the backward half of step 0's output.
  for (int j = 0; j < kB; ++j) {
    for (int u = 0; u < kH; ++u) {
      // Row j of step 0 starts at j * 2H in the output, with its backward half H further on. For j
      // = 0 and u = 2 this compares final state element 10 with output element 6.
      EXPECT_EQ(h_after[kB * kH + j * kH + u], after[j * 2 * kH + kH + u]);
    }
  }
}

TEST(LSTMTest, NoStepsKeepTheState) {
  for (bool bidirectional : {false, true}) {
    LSTMNet net(kT, kB, kD, kH, bidirectional, false);
    const size_t n = (bidirectional ? 2 : 1) * kB * kH;
    net.Start(std::vector<float>(n, 0.25f), std::vector<float>(n, 0.5f));
    // Fills the final states with values of a real run, so a T = 0 run that left them stale would
    // fail the checks below.
    net.Run(RandomFloats(kT * kB * kD, 19));
    // The same interpreter, prepared again for T = 0.
    net.t->tensor("x")->SetDim(0, 0);
    const std::vector<float> h0 = RandomFloats(n, 20);
    const std::vector<float> c0 = RandomFloats(n, 21);
    // Start prepares the graph again and so picks up the new T. The fresh states differ from those
    // of the first run.
    net.Start(h0, c0);
    EXPECT_EQ(net.Run({}), std::vector<float>{});
    EXPECT_EQ(net.t->tensor("lstm")->dims(),
              (std::vector<int>{0, kB, (bidirectional ? 2 : 1) * kH}));
    EXPECT_EQ(net.t->Read<float>("hn"), h0);
    EXPECT_EQ(net.t->Read<float>("cn"), c0);
    EXPECT_EQ(net.t->Read<float>("h"), h0);
    EXPECT_EQ(net.t->Read<float>("c"), c0);
  }
}

TEST(LSTMTest, ApproximateKernelsChangeNothing) {
  for (bool bidirectional : {false, true}) {
    LSTMNet exact(kT, kB, kD, kH, bidirectional, false);
    LSTMNet approximate(kT, kB, kD, kH, bidirectional, false);
    // Set before Start, so the flag is already in place while the layer is prepared as well as
    // when it runs.
    approximate.layer()->approximate_ = true;
    const size_t n = (bidirectional ? 2 : 1) * kB * kH;
    const std::vector<float> x = RandomFloats(kT * kB * kD, 22);
    exact.Start(RandomFloats(n, 23), RandomFloats(n, 24));
    approximate.Start(RandomFloats(n, 23), RandomFloats(n, 24));
    // For LSTM the second run starts from the state carried by the first, so a difference in the
    // carried state would show up too.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(approximate.Run(x), exact.Run(x));
      for (const char* name : {"h", "c", "hn", "cn"}) {
        EXPECT_EQ(approximate.t->Read<float>(name), exact.t->Read<float>(name))
            << name;
      }
    }
  }
}

TEST(LSTMTest, QuantisedStateHoldsMemoryOnlyForInt8Weights) {
  for (bool int8 : {false, true}) {
    LSTMNet net(kT, kB, kD, kH, false, int8);
    net.t->PrepareAndReset();
    const Node* layer = net.t->graph()->FindNode("lstm");
    // The layer's first internal edge is its quantised hidden state. The tensor exists in both
    // cases, but only int8 weights give it storage and the quantized flag; preparing is enough to
    // see this.
    const Tensor* hq = net.context()->GetTensor(layer->internal_edges()[0]);
    EXPECT_EQ(hq->raw_data() != nullptr, int8);
    EXPECT_EQ(hq->quantized(), int8);
  }
}

TEST(LSTMTest, GetRNNFindsOnlyRecurrentNodes) {
  LSTMNet net(kT, kB, kD, kH, false, false);
  EXPECT_EQ(net.layer(), net.t->graph()->FindNode("lstm"));
  Placeholder x("x", DataType::kFloat32, {2, 3});
  auto w = ConstOf<float>("w", DataType::kFloat32, {4, 3},
                          std::vector<float>(12, 1.0f));
  Dense dense("dense", Out(&x), Out(w.get()), nullptr);
  InterpreterForTest t({&x, w.get(), &dense});
  // A node that exists but is not recurrent yields nullptr, whereas an unknown name ends the
  // process with code 1. EXPECT_EXIT runs that call in a child process, so the test itself goes
  // on.
  EXPECT_EQ(t.interpreter()->GetRNN("dense"), nullptr);
  EXPECT_EXIT(t.interpreter()->GetRNN("missing"), ::testing::ExitedWithCode(1),
              "Can not find missing node in Graph\\.\n$");
}

TEST(LSTMTest, TextCostAndRecord) {
  LSTMNet uni(kT, kB, kD, kH, false, false);
  LSTMNet bi(kT, kB, kD, kH, true, false);
  const Node* lstm = uni.nodes[6].get();  // x, h, c, xw, hw, b, lstm
  ASSERT_EQ(lstm->type(), OpType::kLSTM);
  EXPECT_EQ(lstm->ToString(),
            "lstm\nOp: kLSTM\nOrder Index: -1\nx: x:0(ref)\nh: h:0(ref)\n"
            "c: c:0(ref)\nxw: xw:0(ref)\nhw: hw:0(ref)\nb: b:0(ref)");
  // Two directions add two more weight constants, so eight nodes come before the layer: x, h, c,
  // fxw, fhw, bxw, bhw, b.
  const Node* blstm = bi.nodes[8].get();
  ASSERT_EQ(blstm->type(), OpType::kBLSTM);
  EXPECT_EQ(blstm->ToString(),
            "lstm\nOp: kBLSTM\nOrder Index: -1\nx: x:0(ref)\nh: h:0(ref)\n"
            "c: c:0(ref)\nfxw: fxw:0(ref)\nfhw: fhw:0(ref)\nbxw: bxw:0(ref)\n"
            "bhw: bhw:0(ref)\nb: b:0(ref)");

  // The record is the type, the name, the number of inputs and then each input's edge name. A
  // plain LSTM writes nothing after them.
  Bytes want;
  want.I32(OpType::kLSTM).Str("lstm").U64(6);
  for (const char* input : {"x:0", "h:0", "c:0", "xw:0", "hw:0", "b:0"}) {
    want.Str(input);
  }
  EXPECT_EQ(Saved(*lstm), want.data);
  EXPECT_EQ(Saved(*uni.t->graph()->FindNode("lstm")), want.data);

  // Cost works on the context's tensors, so both nets are prepared first. With these sizes LSTM
  // costs 10 * (48 + 64 + 12) = 1240 and BLSTM 10 * (96 + 128 + 24) = 2480.
  uni.t->PrepareAndReset();
  bi.t->PrepareAndReset();
  const int rows = kT * kB;
  EXPECT_EQ(uni.layer()->Cost(uni.context()),
            rows * (4 * kH * kD + 4 * kH * kH + 3 * kH));
  EXPECT_EQ(bi.layer()->Cost(bi.context()),
            rows * (2 * 4 * kH * kD + 2 * 4 * kH * kH + 6 * kH));
}

// ---- Zoneout ----

TEST(ZoneoutLSTMTest, BlendsTheFinalStateOncePerRunWithoutCarrying) {
  const std::vector<float> x = RandomFloats(kT * kB * kD, 30);
  const std::vector<float> h0 = RandomFloats(kB * kH, 31, 0.5f);
  const std::vector<float> c0 = RandomFloats(kB * kH, 32, 0.5f);
  LSTMNet plain(kT, kB, kD, kH, false, false);
  plain.Start(h0, c0);
  const std::vector<float> plain_y = plain.Run(x);
  // Factor 1 keeps the computed state, 0 keeps the starting state and 0.5 takes their mean: a
  // computed 0.2 and a start of 0.4 give 0.3.
  for (float factor : {1.0f, 0.0f, 0.5f}) {
    LSTMNet net(kT, kB, kD, kH, false, false, 1, factor);
    ASSERT_EQ(net.t->graph()->FindNode("lstm")->type(), OpType::kZoneoutLSTM);
    net.Start(h0, c0);
    const std::string what = "factor " + std::to_string(factor);
    // The hidden sequence is the LSTM's.
    EXPECT_EQ(net.Run(x), plain_y) << what;
    for (const auto& [out, in] :
         {std::pair<const char*, const char*>{"hn", "h"}, {"cn", "c"}}) {
      const std::vector<float> computed = plain.t->Read<float>(out);
      // Taken from the vectors and not from plain's "h" and "c", which its run has already
      // overwritten with its own final state.
      const std::vector<float> start = in[0] == 'h' ? h0 : c0;
      std::vector<double> want(computed.size());
      for (size_t i = 0; i < want.size(); ++i) {
        want[i] = factor * double(computed[i]) + (1 - factor) * start[i];
      }
      ExpectNear(net.t->Read<float>(out), want, 1e-6, what + " " + out);
      // Not carried: the state inputs keep the start.
      EXPECT_EQ(net.t->Read<float>(in), start) << what;
    }
    // A second run without CarryState repeats the first.
    const std::vector<float> hn = net.t->Read<float>("hn");
    net.Run(x);
    EXPECT_EQ(net.t->Read<float>("hn"), hn) << what;
  }
}

TEST(ZoneoutLSTMTest, NoStepsGiveTheStateInputs) {
  LSTMNet net(kT, kB, kD, kH, false, false, 1, 0.5f);
  net.Start(RandomFloats(kB * kH, 33), RandomFloats(kB * kH, 34));
  net.Run(RandomFloats(kT * kB * kD, 35));
  net.t->tensor("x")->SetDim(0, 0);
  const std::vector<float> h0 = RandomFloats(kB * kH, 36);
  const std::vector<float> c0 = RandomFloats(kB * kH, 37);
  net.Start(h0, c0);
  EXPECT_EQ(net.Run({}), std::vector<float>{});
  // Without steps the computed state is the start itself, so blending the two must give the start
  // back whatever the factor.
  ExpectNear(net.t->Read<float>("hn"),
             std::vector<double>(h0.begin(), h0.end()), 1e-7, "hn");
  ExpectNear(net.t->Read<float>("cn"),
             std::vector<double>(c0.begin(), c0.end()), 1e-7, "cn");
}

// The blend happens once per run, so the way a sequence is cut matters. One run of 3 steps blends
// its last state with zero once; three runs of one step blend each time, and each blended state
// feeds the next step.
TEST(ZoneoutLSTMTest, OneRunDiffersFromStepsCarriedOneByOne) {
  const int kSteps = 3;
  const std::vector<float> x = RandomFloats(kSteps * kB * kD, 38);
  const std::vector<float> zero(kB * kH, 0.0f);
  LSTMNet whole(kSteps, kB, kD, kH, false, false, 1, 0.5f);
  whole.Start(zero, zero);
  whole.Run(x);
  LSTMNet stepped(1, kB, kD, kH, false, false, 1, 0.5f);
  stepped.Start(zero, zero);
  const size_t step = kB * kD;
  for (int t = 0; t < kSteps; ++t) {
    stepped.Run(
        std::vector<float>(x.begin() + t * step, x.begin() + (t + 1) * step));
    // Zoneout does not carry by itself; without this call each one-step run would start from zero
    // again.
    stepped.layer()->CarryState(stepped.context());
  }
  EXPECT_EQ(stepped.t->Read<float>("h"), stepped.t->Read<float>("hn"));
  EXPECT_NE(stepped.t->Read<float>("hn"), whole.t->Read<float>("hn"));
}

TEST(ZoneoutLSTMTest, RecordTextAndCost) {
  // Owns the placeholders that edges points into, so it has to outlive the nodes built from them.
  // Their shape {1} would not suit a real layer, but the nodes are never prepared here and shapes
  // are checked only then.
  std::vector<std::unique_ptr<Placeholder>> inputs;
  std::vector<Edge*> edges;
  Bytes want;
  want.I32(OpType::kZoneoutLSTM).Str("zoneout").U64(6);
  for (const char* name : {"x", "h", "c", "xw", "hw", "b"}) {
    inputs.push_back(std::make_unique<Placeholder>(name, DataType::kFloat32,
                                                   std::vector<int>{1}));
    edges.push_back(Out(inputs.back().get()));
    want.Str(std::string(name) + ":0");
  }
  const std::string factor = Bytes().F32(0.5f).data;
  // The factor follows the input names as four raw bytes, the one addition to the record of a
  // plain LSTM.
  want.Raw(factor.data(), factor.size());
  {
    std::istringstream field(factor);
    cereal::BinaryInputArchive archive(field);
    const ZoneoutLSTM node(archive, "zoneout", edges);
    EXPECT_EQ(Saved(node), want.data);
    const std::string text = node.ToString();
    // The factor must be the last line of the text; the next check takes everything up to the end
    // of the "Op:" line, which is the first two lines.
    EXPECT_EQ(text.substr(text.rfind('\n')), "\nfactor: 0.5");
    EXPECT_EQ(text.substr(0, text.find('\n', text.find("Op:"))),
              "zoneout\nOp: kZoneoutLSTM");
  }
  // A record cut inside the factor.
  std::istringstream cut(factor.substr(0, 2));
  // Only 2 of the factor's 4 bytes are there, so the constructor must throw. Reaching the line
  // after it counts as a failure.
  cereal::BinaryInputArchive archive(cut);
  try {
    ZoneoutLSTM node(archive, "zoneout", edges);
    ADD_FAILURE() << "a cut factor loaded";
  } catch (const cereal::Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to read 4 bytes from input stream! Read 2");
  }

  LSTMNet net(kT, kB, kD, kH, false, false, 1, 0.5f);
  net.t->PrepareAndReset();
  // The LSTM's 1240 plus 4 * B * H = 32 for blending the two final states, 1272 in all. The extra
  // part does not grow with T, as the blend runs once.
  EXPECT_EQ(net.layer()->Cost(net.context()),
            kT * kB * (4 * kH * kD + 4 * kH * kH + 3 * kH) + 4 * kB * kH);
}

// ---- Refused shapes: each check names its condition ----

struct BadShape {
  const char* condition;  // the check's text, as a pattern
  bool bidirectional;
  // The table below fills these fields by position, so their order must match its columns.
  std::vector<int> x, h, c, xw, hw, b;
  int h_dtype;
};

// Each case departs from a valid layout in one argument only, so the check that stops it can be
// told from the others by its text.
TEST(LSTMDeathTest, BadShapesStopAtTheirCheck) {
  const int kF = DataType::kFloat32;
  const int kI8 = DataType::kInt8;
  // clang-format off
  const BadShape cases[] = {
      // condition                         bi     x          h          c          xw         hw         b
      {"x\\.ndims\\(\\) == 3",             false, {2, 3},    {2, 4},    {2, 4},    {4, 4, 3}, {4, 4, 4}, {4, 4},    kF},
      {"h\\.dtype\\(\\) == DataType::kFloat32",
                                           false, {5, 2, 3}, {2, 4},    {2, 4},    {4, 4, 3}, {4, 4, 4}, {4, 4},    kI8},
      {"c\\.dim\\(1\\) == H",              false, {5, 2, 3}, {2, 4},    {2, 5},    {4, 4, 3}, {4, 4, 4}, {4, 4},    kF},
      {"hw\\.dim\\(2\\) == H",             false, {5, 2, 3}, {2, 4},    {2, 4},    {4, 4, 3}, {4, 4, 3}, {4, 4},    kF},
      {"b\\.dim\\(0\\) == 4",              false, {5, 2, 3}, {2, 4},    {2, 4},    {4, 4, 3}, {4, 4, 4}, {3, 4},    kF},
      {"h\\.ndims\\(\\) == 3",             true,  {5, 2, 3}, {2, 4},    {2, 2, 4}, {4, 4, 3}, {4, 4, 4}, {2, 4, 4}, kF},
      {"b\\.dim\\(0\\) == 2",              true,  {5, 2, 3}, {2, 2, 4}, {2, 2, 4}, {4, 4, 3}, {4, 4, 4}, {4, 4, 4}, kF},
  };
  // clang-format on
  for (const BadShape& s : cases) {
    NodeChain chain;
    const int kF32 = DataType::kFloat32;
    Edge* x = chain.Add(std::make_unique<Placeholder>("x", kF32, s.x));
    Edge* h = chain.Add(std::make_unique<Placeholder>("h", s.h_dtype, s.h));
    Edge* c = chain.Add(std::make_unique<Placeholder>("c", kF32, s.c));
    Edge* xw = chain.Add(ZerosConst("xw", s.xw));
    Edge* hw = chain.Add(ZerosConst("hw", s.hw));
    Edge* b = chain.Add(ZerosConst("b", s.b));
    if (s.bidirectional) {
      // Both directions get the same weight constants, as only the shapes matter here.
      chain.Add(std::make_unique<BLSTM>("lstm", x, h, c, xw, hw, xw, hw, b));
    } else {
      chain.Add(std::make_unique<LSTM>("lstm", x, h, c, xw, hw, b));
    }
    // Building the nodes does not check shapes; preparing does. The pattern accepts any line
    // number, so edits to the layer's source do not break it, and the closing newline and anchor
    // make sure nothing follows the condition.
    EXPECT_EXIT(chain.Interpreter()->PrepareAndReset(),
                ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/ops/lstm:[0-9]+ ") +
                    s.condition + "\n$")
        << s.condition;
  }
}

TEST(LSTMTest, RecordWithFiveInputsFailsTheLoad) {
  Placeholder x("x", DataType::kFloat32, {1, 1, 1});
  std::vector<Edge*> five(5, Out(&x));
  // Writes a record that claims to be an LSTM but lists five inputs, which the real constructor,
  // with its fixed six, could not produce. Unlike a bad shape, this ends in an exception that the
  // caller can catch, not in an exit.
  TestOp lstm("lstm", five, TestOp::Params(), OpType::kLSTM);
  const std::string model = WriteModel({&x, &lstm});
  try {
    LoadModel(model);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Node lstm of type kLSTM lists 5 inputs; it needs 6.");
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
