// An LPCNet-type vocoder graph written in code, for the tests and the
// benchmark of LPCNetModel, with its double-precision reference.
//   Frame network: "feat" [1, F] and the pitch embedding of "pitch" [1]
//     joined, then two convolutions (a three-frame splice "…/seq2col", a
//     Dense "…/dense", a Tanh "…/tanh"), the Dense and Tanh of
//     "encoder/feature_dense1", the Output "encoder/output" and the Sigmoid
//     "encoder/condition". Outputs "conv1_shown" and "conv2_shown" keep the
//     two convolution outputs readable after a call.
//   Sample network: the input-side projection of the GRU cell
//     "decoder/gru_a/simple_gru_cell" as the sum of embeddings of "sig",
//     "pred", "exc" [1] (tables of 3A columns, as a real vocoder folds its
//     input weights into them), its recurrent projection of "gru_a_state"
//     [1, A], the GRU "decoder/gru_b/gru" (state
//     "gru_b_state" [1, B]) and the Dense "decoder/output" [1, 1, O].
#ifndef NIMRA_API_LPCNET_MODEL_FOR_TEST_H_
#define NIMRA_API_LPCNET_MODEL_FOR_TEST_H_

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nimra/api/pooled_model_for_test.h"
#include "nimra/api/recurrent_reference_for_test.h"
#include "nimra/core/types.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/concat.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/embedding.h"
#include "nimra/ops/gru.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/reshape.h"
#include "nimra/ops/seq2col.h"
#include "nimra/ops/simple_gru_cell.h"

namespace zelvar {
namespace nimra {

struct LPCNetSizesForTest {
  int feat = 4;  // F
  int pitch_rows = 8;
  int pitch_width = 2;
  int conv = 5;     // width of both convolutions and the dense stage
  int levels = 16;  // rows of each sample embedding table
  int cell = 6;     // A
  int gru = 4;      // B
  int out = 7;      // O
};

struct LPCNetNetForTest {
  explicit LPCNetNetForTest(const LPCNetSizesForTest& s) : s(s) {
    const int F = s.feat, P = s.pitch_width, C = s.conv;
    const int A = s.cell, B = s.gru;
    pitch_table = PooledTestValues(s.pitch_rows * P, 31, 0.8f);
    conv1_w = PooledTestValues(C * 3 * (F + P), 32, 0.5f);
    conv1_b = PooledTestValues(C, 33, 0.2f);
    conv2_w = PooledTestValues(C * 3 * C, 34, 0.5f);
    conv2_b = PooledTestValues(C, 35, 0.2f);
    dense1_w = PooledTestValues(C * C, 36, 0.6f);
    dense1_b = PooledTestValues(C, 37, 0.3f);
    for (int i = 0; i < 3; ++i) {
      sample_tables.push_back(PooledTestValues(s.levels * 3 * A, 40 + i, 0.5f));
    }
    cell_hw = PooledTestValues(3 * A * A, 45, 0.5f);
    cell_hb = PooledTestValues(3 * A, 46, 0.2f);
    gru_xw = PooledTestValues(3 * B * A, 47, 0.5f);
    gru_hw = PooledTestValues(3 * B * B, 48, 0.5f);
    gru_b = PooledTestValues(4 * B, 49, 0.2f);
    out_w = PooledTestValues(s.out * B, 50, 0.7f);
    out_b = PooledTestValues(s.out, 51, 0.1f);
    Build();
  }

  LPCNetSizesForTest s;
  std::vector<float> pitch_table, conv1_w, conv1_b, conv2_w, conv2_b;
  std::vector<float> dense1_w, dense1_b;
  std::vector<std::vector<float>> sample_tables;  // sig, pred, exc
  std::vector<float> cell_hw, cell_hb;
  std::vector<float> gru_xw, gru_hw, gru_b, out_w, out_b;
  std::string bytes;

 private:
  static std::unique_ptr<Node> Input(const std::string& name, int dtype,
                                     std::vector<int> dims) {
    return std::make_unique<ops::Placeholder>(name, dtype, dims);
  }

  // Splice of three frames, Dense, Tanh under `prefix`; returns the Tanh.
  Edge* AddConvolution(PooledTestGraph* g, const std::string& prefix, Edge* x,
                       int in, const std::vector<float>& w,
                       const std::vector<float>& b) {
    Edge* spliced =
        g->Add(std::make_unique<ops::Seq2Col>(prefix + "/seq2col", x, 1, 3));
    Edge* ew = g->AddConst(prefix + "/w", {s.conv, 3 * in}, w);
    Edge* eb = g->AddConst(prefix + "/b", {s.conv}, b);
    Edge* d = g->Add(
        std::make_unique<ops::Dense>(prefix + "/dense", spliced, ew, eb));
    return g->Add(std::make_unique<ops::Tanh>(prefix + "/tanh", d));
  }

  void Build() {
    const int F = s.feat, P = s.pitch_width, C = s.conv;
    const int A = s.cell, B = s.gru;
    PooledTestGraph g;
    Edge* feat = g.Add(Input("feat", DataType::kFloat32, {1, F}));
    Edge* pitch = g.Add(Input("pitch", DataType::kInt32, {1}));
    Edge* table =
        g.AddConst("encoder/pitch_table", {s.pitch_rows, P}, pitch_table);
    Edge* pe = g.Add(std::make_unique<ops::Embedding>("encoder/pitch_embedding",
                                                      pitch, table));
    Edge* x = g.Add(std::make_unique<ops::Concat>("encoder/join", feat, pe));
    Edge* c1 =
        AddConvolution(&g, "encoder/feature_conv1", x, F + P, conv1_w, conv1_b);
    Edge* c2 =
        AddConvolution(&g, "encoder/feature_conv2", c1, C, conv2_w, conv2_b);
    Edge* dw = g.AddConst("encoder/feature_dense1/w", {C, C}, dense1_w);
    Edge* db = g.AddConst("encoder/feature_dense1/b", {C}, dense1_b);
    Edge* d = g.Add(std::make_unique<ops::Dense>("encoder/feature_dense1/dense",
                                                 c2, dw, db));
    Edge* dt =
        g.Add(std::make_unique<ops::Tanh>("encoder/feature_dense1/tanh", d));
    g.Add(std::make_unique<ops::Output>("encoder/output", dt));
    g.Add(std::make_unique<ops::Sigmoid>("encoder/condition", dt));
    g.Add(std::make_unique<ops::Output>("conv1_shown", c1));
    g.Add(std::make_unique<ops::Output>("conv2_shown", c2));

    const char* inputs[] = {"sig", "pred", "exc"};
    Edge* xruc = nullptr;
    for (int i = 0; i < 3; ++i) {
      const std::string name = inputs[i];
      Edge* id = g.Add(Input(name, DataType::kInt32, {1}));
      Edge* t = g.AddConst("decoder/" + name + "_table", {s.levels, 3 * A},
                           sample_tables[i]);
      Edge* e = g.Add(std::make_unique<ops::Embedding>(
          "decoder/" + name + "_embedding", id, t));
      xruc = xruc == nullptr ? e
                             : g.Add(std::make_unique<ops::Add>(
                                   "decoder/gru_a/add_" + name, xruc, e));
    }
    Edge* ha = g.Add(Input("gru_a_state", DataType::kFloat32, {1, A}));
    Edge* hw = g.AddConst("decoder/gru_a/hw", {3 * A, A}, cell_hw);
    Edge* hb = g.AddConst("decoder/gru_a/hb", {3 * A}, cell_hb);
    Edge* hruc = g.Add(
        std::make_unique<ops::Dense>("decoder/gru_a/h_dense", ha, hw, hb));
    Edge* a = g.Add(std::make_unique<ops::SimpleGRUCell>(
        "decoder/gru_a/simple_gru_cell", xruc, hruc, ha, true));
    Edge* seq = g.Add(std::make_unique<ops::Reshape>(
        "decoder/gru_a/sequence", a, std::vector<int>{1, 1, A}));
    Edge* hb2 = g.Add(Input("gru_b_state", DataType::kFloat32, {1, B}));
    Edge* gxw = g.AddConst("decoder/gru_b/xw", {3, B, A}, gru_xw);
    Edge* ghw = g.AddConst("decoder/gru_b/hw", {3, B, B}, gru_hw);
    Edge* gb = g.AddConst("decoder/gru_b/b", {4, B}, gru_b);
    Edge* gru = g.Add(std::make_unique<ops::GRU>("decoder/gru_b/gru", seq, hb2,
                                                 gxw, ghw, gb));
    Edge* ow = g.AddConst("decoder/output/w", {s.out, B}, out_w);
    Edge* ob = g.AddConst("decoder/output/b", {s.out}, out_b);
    g.Add(std::make_unique<ops::Dense>("decoder/output", gru, ow, ob));
    bytes = g.Bytes();
  }
};

// The network's equations in double precision for one stream.
class LPCNetReference {
 public:
  explicit LPCNetReference(const LPCNetNetForTest& net)
      : net_(net),
        x_(3, std::vector<double>(net.s.feat + net.s.pitch_width, 0.0)),
        c1_(3, std::vector<double>(net.s.conv, 0.0)),
        cell_(net.s.cell, 0.0),
        gru_(net.s.gru, 0.0) {}

  // The frame network's output; conv1 and conv2 receive its two
  // convolution outputs.
  std::vector<double> Frame(const std::vector<float>& feat, int pitch,
                            std::vector<double>* conv1,
                            std::vector<double>* conv2) {
    const LPCNetSizesForTest& s = net_.s;
    std::vector<double> x(feat.begin(), feat.begin() + s.feat);
    for (int j = 0; j < s.pitch_width; ++j) {
      x.push_back(net_.pitch_table[pitch * s.pitch_width + j]);
    }
    Shift(&x_, x);
    *conv1 = Tanh(Affine(net_.conv1_w, net_.conv1_b, Join(x_)));
    if (frame_ == 0) conv1->assign(s.conv, 0.0);
    Shift(&c1_, *conv1);
    *conv2 = Tanh(Affine(net_.conv2_w, net_.conv2_b, Join(c1_)));
    if (frame_ <= 1) conv2->assign(s.conv, 0.0);
    ++frame_;
    return Tanh(Affine(net_.dense1_w, net_.dense1_b, *conv2));
  }

  std::vector<double> Sample(int sig, int pred, int exc) {
    const LPCNetSizesForTest& s = net_.s;
    const int ids[] = {sig, pred, exc};
    const int width = 3 * s.cell;
    std::vector<double> x(width, 0.0);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < width; ++j) {
        x[j] += net_.sample_tables[i][ids[i] * width + j];
      }
    }
    GruStepForTest(x, Affine(net_.cell_hw, net_.cell_hb, cell_), &cell_);
    GruLayerStepForTest(net_.gru_xw, net_.gru_hw, net_.gru_b.data(), cell_,
                        &gru_);
    return Affine(net_.out_w, net_.out_b, gru_);
  }

 private:
  static void Shift(std::vector<std::vector<double>>* window,
                    const std::vector<double>& row) {
    window->erase(window->begin());
    window->push_back(row);
  }
  static std::vector<double> Join(const std::vector<std::vector<double>>& w) {
    std::vector<double> all;
    for (const auto& row : w) all.insert(all.end(), row.begin(), row.end());
    return all;
  }
  static std::vector<double> Tanh(std::vector<double> v) {
    for (double& x : v) x = std::tanh(x);
    return v;
  }
  // w [b.size(), x.size()] times x plus b.
  static std::vector<double> Affine(const std::vector<float>& w,
                                    const std::vector<float>& b,
                                    const std::vector<double>& x) {
    return DenseReference(x, static_cast<int>(x.size()),
                          static_cast<int>(b.size()), w, b);
  }

  const LPCNetNetForTest& net_;
  int frame_ = 0;
  std::vector<std::vector<double>> x_, c1_;
  std::vector<double> cell_, gru_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_LPCNET_MODEL_FOR_TEST_H_
