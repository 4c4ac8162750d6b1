// Small engine models written in code for the tests and benchmarks of the
// pooled model classes, each with its double-precision reference:
//   LstmDenseNet: "x" [T, 1, D] -> LSTM "lstm" (persistent state
//     placeholders "h", "c") -> Dense "dense" -> Output "y" [T, 1, O];
//   DenseStackNet: "x" [rows, width] -> layers of Dense -> Output "y";
//   CastModel: "x" float of the given dims -> Cast "cast" to int32 -> Output "y";
//   NoPlaceholderModel: Const "k" -> Output "y".
// Weights come from a fixed formula so the reference rebuilds them.
#ifndef NIMRA_API_POOLED_MODEL_FOR_TEST_H_
#define NIMRA_API_POOLED_MODEL_FOR_TEST_H_

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/ops/cast.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/lstm.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {

// Deterministic values in [-scale, scale).
inline std::vector<float> PooledTestValues(size_t n, int seed, float scale) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = scale * static_cast<float>(std::sin(0.7 * i + 1.3 * seed + 0.1));
  }
  return v;
}

// Runs every input once on this thread, then has eight threads make 200
// calls each (thread t's call i on input (t + i) % inputs.size()); returns
// per thread the number of results that differ from the single-thread one.
inline std::vector<int> ThreadedMismatches(
    const std::vector<std::vector<float>>& inputs,
    const std::function<std::vector<float>(const std::vector<float>&)>& run) {
  std::vector<std::vector<float>> expected;
  for (const std::vector<float>& x : inputs) expected.push_back(run(x));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const size_t k = (t + i) % inputs.size();
        if (run(inputs[k]) != expected[k]) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  return mismatches;
}

// Nodes in file order; Bytes() is the model file.
class PooledTestGraph {
 public:
  Edge* Add(std::unique_ptr<Node> node) {
    nodes_.push_back(std::move(node));
    return Out(nodes_.back().get());
  }
  Edge* AddConst(const std::string& name, const std::vector<int>& dims,
                 const std::vector<float>& values) {
    return Add(ops::ConstOf<float>(name, DataType::kFloat32, dims, values));
  }
  Node* last() { return nodes_.back().get(); }
  std::string Bytes() const {
    std::vector<const Node*> order;
    for (const auto& n : nodes_) order.push_back(n.get());
    return WriteModel(order);
  }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// y = x * w^T + b over rows of `in` values.
inline std::vector<double> DenseReference(const std::vector<double>& x,
                                          int in, int out,
                                          const std::vector<float>& w,
                                          const std::vector<float>& b) {
  const size_t rows = x.size() / in;
  std::vector<double> y(rows * out);
  for (size_t r = 0; r < rows; ++r) {
    for (int o = 0; o < out; ++o) {
      double sum = b[o];
      for (int i = 0; i < in; ++i) sum += double(w[o * in + i]) * x[r * in + i];
      y[r * out + o] = sum;
    }
  }
  return y;
}

struct LstmDenseNet {
  LstmDenseNet(int T, int D, int H, int O) : D(D), H(H), O(O) {
    xw = PooledTestValues(4 * H * D, 1, 0.6f);
    hw = PooledTestValues(4 * H * H, 2, 0.6f);
    b = PooledTestValues(4 * H, 3, 0.3f);
    dw = PooledTestValues(O * H, 4, 0.8f);
    db = PooledTestValues(O, 5, 0.2f);
    PooledTestGraph g;
    Edge* x = g.Add(std::make_unique<ops::Placeholder>(
        "x", DataType::kFloat32, std::vector<int>{T, 1, D}));
    Edge* h = g.Add(std::make_unique<ops::Placeholder>(
        "h", DataType::kFloat32, std::vector<int>{1, H}));
    Edge* c = g.Add(std::make_unique<ops::Placeholder>(
        "c", DataType::kFloat32, std::vector<int>{1, H}));
    Edge* exw = g.AddConst("xw", {4, H, D}, xw);
    Edge* ehw = g.AddConst("hw", {4, H, H}, hw);
    Edge* eb = g.AddConst("b", {4, H}, b);
    Edge* y = g.Add(std::make_unique<ops::LSTM>("lstm", x, h, c, exw, ehw, eb));
    Edge* edw = g.AddConst("dw", {O, H}, dw);
    Edge* edb = g.AddConst("db", {O}, db);
    Edge* d = g.Add(std::make_unique<ops::Dense>("dense", y, edw, edb));
    g.Add(std::make_unique<ops::Output>("y", d));
    bytes = g.Bytes();
  }

  // The output rows [T, O] for x [T, D], from the state (h, c), which is
  // left at the final state.
  std::vector<double> Reference(const std::vector<float>& x,
                                std::vector<double>* h,
                                std::vector<double>* c) const {
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    const size_t T = x.size() / D;
    std::vector<double> hidden(T * H);
    for (size_t t = 0; t < T; ++t) {
      std::vector<double> a(4 * H);
      for (int u = 0; u < 4 * H; ++u) {
        double sum = b[u];
        for (int i = 0; i < D; ++i) sum += double(xw[u * D + i]) * x[t * D + i];
        for (int k = 0; k < H; ++k) sum += double(hw[u * H + k]) * (*h)[k];
        a[u] = sum;
      }
      for (int u = 0; u < H; ++u) {
        const double i = sigmoid(a[u]), g = std::tanh(a[H + u]);
        const double f = sigmoid(a[2 * H + u]), o = sigmoid(a[3 * H + u]);
        (*c)[u] = i * g + f * (*c)[u];
        (*h)[u] = o * std::tanh((*c)[u]);
        hidden[t * H + u] = (*h)[u];
      }
    }
    return DenseReference(hidden, H, O, dw, db);
  }
  // From a zero state.
  std::vector<double> Reference(const std::vector<float>& x) const {
    std::vector<double> h(H, 0.0), c(H, 0.0);
    return Reference(x, &h, &c);
  }

  int D, H, O;
  std::vector<float> xw, hw, b, dw, db;
  std::string bytes;
};

struct DenseStackNet {
  DenseStackNet(int rows, int width, int layers) : width(width) {
    PooledTestGraph g;
    Edge* x = g.Add(std::make_unique<ops::Placeholder>(
        "x", DataType::kFloat32, std::vector<int>{rows, width}));
    for (int l = 0; l < layers; ++l) {
      const std::string name = "layer" + std::to_string(l + 1);
      w.push_back(PooledTestValues(width * width, 10 + l, 1.0f / width));
      b.push_back(PooledTestValues(width, 20 + l, 0.1f));
      Edge* ew = g.AddConst(name + "/w", {width, width}, w.back());
      Edge* eb = g.AddConst(name + "/b", {width}, b.back());
      x = g.Add(std::make_unique<ops::Dense>(name, x, ew, eb));
    }
    g.Add(std::make_unique<ops::Output>("y", x));
    bytes = g.Bytes();
  }

  std::vector<double> Reference(const std::vector<float>& x) const {
    std::vector<double> y(x.begin(), x.end());
    for (size_t l = 0; l < w.size(); ++l) {
      y = DenseReference(y, width, width, w[l], b[l]);
    }
    return y;
  }

  int width;
  std::vector<std::vector<float>> w, b;
  std::string bytes;
};

inline std::string CastModel(const std::vector<int>& dims) {
  PooledTestGraph g;
  Edge* x = g.Add(
      std::make_unique<ops::Placeholder>("x", DataType::kFloat32, dims));
  Edge* c = g.Add(std::make_unique<ops::Cast>("cast", x, DataType::kInt32));
  g.Add(std::make_unique<ops::Output>("y", c));
  return g.Bytes();
}

inline std::string NoPlaceholderModel() {
  PooledTestGraph g;
  Edge* k = g.AddConst("k", {3}, {1.5f, -2.0f, 4.0f});
  g.Add(std::make_unique<ops::Output>("y", k));
  return g.Bytes();
}

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_POOLED_MODEL_FOR_TEST_H_
