// References shared by the recurrent operators' tests: the engine's
// symmetric int8 quantisation of rows, the logistic function in double
// precision, element-wise comparison with a double reference, and float or
// row-scaled int8 weight constants, and graphs built node by node.
#ifndef NIMRA_OPS_RECURRENT_FOR_TEST_H_
#define NIMRA_OPS_RECURRENT_FOR_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/ops/const.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/rnn.h"

namespace zelvar {
namespace nimra {
namespace ops {

// Symmetric int8 quantisation of one row, as the engine defines it: scale
// max|v| / 127, codes round(v * (127 / max|v|)) with halves away from zero,
// clamped to +-127; a row of zeros gets codes 0 and scale 1.
struct QuantizedRowsRef {
  std::vector<int8_t> codes;
  std::vector<float> scales;
};

inline QuantizedRowsRef QuantizeRowsRef(const std::vector<float>& v, int cols) {
  QuantizedRowsRef q;
  q.codes.resize(v.size());
  for (size_t r = 0; r * cols < v.size(); ++r) {
    float m = 0.0f;
    for (int i = 0; i < cols; ++i) m = std::max(m, std::fabs(v[r * cols + i]));
    if (m == 0.0f) {
      q.scales.push_back(1.0f);
      continue;
    }
    const float multiplier = 127.0f / m;
    q.scales.push_back(m / 127.0f);
    for (int i = 0; i < cols; ++i) {
      const float code = std::round(multiplier * v[r * cols + i]);
      q.codes[r * cols + i] =
          static_cast<int8_t>(std::min(127.0f, std::max(-127.0f, code)));
    }
  }
  return q;
}

// The exact integer dot product of row `a_row` of a by row `b_row` of b
// (both `cols` wide), dequantised with the two rows' scales.
inline double QuantizedDotRef(const QuantizedRowsRef& a, int a_row,
                              const QuantizedRowsRef& b, int b_row, int cols) {
  int64_t sum = 0;
  for (int k = 0; k < cols; ++k) {
    sum += int64_t{a.codes[a_row * cols + k]} * b.codes[b_row * cols + k];
  }
  return double(sum) * a.scales[a_row] * b.scales[b_row];
}

inline double Sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

inline void ExpectNear(const std::vector<float>& got,
                       const std::vector<double>& want, double tolerance,
                       const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
  }
}

// A float constant, or its int8 form with one scale per row of `cols`.
inline std::unique_ptr<Const> RecurrentWeights(const std::string& name,
                                               const std::vector<int>& dims,
                                               const std::vector<float>& w,
                                               int cols, bool int8) {
  if (!int8) return ConstOf<float>(name, DataType::kFloat32, dims, w);
  const QuantizedRowsRef q = QuantizeRowsRef(w, cols);
  std::vector<char> bytes(q.codes.size());
  std::memcpy(bytes.data(), q.codes.data(), bytes.size());
  return std::make_unique<Const>(name, DataType::kInt8, dims, bytes, q.scales,
                                 std::vector<int>{});
}

// A float constant of zeros.
inline std::unique_ptr<Const> ZerosConst(const std::string& name,
                                         const std::vector<int>& dims) {
  size_t n = 1;
  for (int d : dims) n *= d;
  return ConstOf<float>(name, DataType::kFloat32, dims,
                        std::vector<float>(n, 0.0f));
}

// Nodes owned in execution order, and the interpreter over them.
struct NodeChain {
  // Appends the node; returns its first output.
  Edge* Add(std::unique_ptr<Node> node) {
    nodes.push_back(std::move(node));
    return Last();
  }
  Edge* Last() { return Out(nodes.back().get()); }
  std::unique_ptr<InterpreterForTest> Interpreter() const {
    std::vector<const Node*> order;
    for (const auto& n : nodes) order.push_back(n.get());
    return std::make_unique<InterpreterForTest>(order);
  }

  std::vector<std::unique_ptr<Node>> nodes;
};

// A graph whose recurrent layer (named layer_name) has one state input, the
// placeholder "h", an input placeholder "x", and Outputs "y" and "hn" of its
// two outputs.
struct StateNet : NodeChain {
  explicit StateNet(const std::string& layer_name) : layer_name(layer_name) {}

  // After the layer, the last node added: its Outputs and the interpreter.
  void Finish() {
    layer_node = nodes.back().get();
    Add(std::make_unique<Output>("y", Out(layer_node, 0)));
    Add(std::make_unique<Output>("hn", Out(layer_node, 1)));
    t = Interpreter();
  }

  // Prepares and resets, then writes the initial state.
  void Start(const std::vector<float>& h0) {
    t->PrepareAndReset();
    t->Write<float>("h", h0);
  }
  std::vector<float> Run(const std::vector<float>& x) {
    t->Write<float>("x", x);
    t->Run();
    return t->Read<float>("y");
  }
  RNN* layer() { return t->interpreter()->GetRNN(layer_name); }
  Context* context() { return t->interpreter()->context(); }

  std::string layer_name;
  Node* layer_node = nullptr;  // the built node (the graph holds a copy)
  std::unique_ptr<InterpreterForTest> t;
};

// A reference run over all directions, one per entry of weights (forward,
// then backward), each from its part of h0 ([directions, B, H]):
// direction(w, forward, &h, &y, L, offset) steps one direction, updating h
// and writing its states into y ([T, B, L]) at column offset. Returns y;
// the final states go to final_h in direction order.
template <typename Weights, typename Direction>
std::vector<double> DirectionsReference(const std::vector<Weights>& weights,
                                        const Direction& direction, int T,
                                        int B, int H,
                                        const std::vector<float>& h0,
                                        std::vector<double>* final_h) {
  const int directions = static_cast<int>(weights.size());
  const int L = directions * H, half = B * H;
  std::vector<double> y(size_t(T) * B * L);
  final_h->clear();
  for (int d = 0; d < directions; ++d) {
    std::vector<double> h(h0.begin() + d * half, h0.begin() + (d + 1) * half);
    direction(weights[d], d == 0, &h, &y, L, d * H);
    final_h->insert(final_h->end(), h.begin(), h.end());
  }
  return y;
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_RECURRENT_FOR_TEST_H_
