// The three engine networks of an RNN-T acoustic model, written in code for
// the tests and benchmarks of the model and its decoder, at chosen sizes and
// with float or int8 weights:
//   encoder: "input" [C, 1, D] -> LSTM layers (persistent state placeholders
//     "lstm-<i>/h", "lstm-<i>/c") -> Subsampling along time (after a Slice
//     of the first C - C mod s rows when C is no multiple of s) ->
//     Dense "lstm-3/lstm/proj/dense" [C / s, 1, E];
//   decoder: "input" [1, 1, V] (the one-hot label) -> GRU with state "gru/h"
//     [1, H] -> Concat with "from_encoder" [1, 1, E] -> Dense [1, 1, V] ->
//     times "t_scale_inverse" [1] -> LogSoftmax -> Reshape "output" [1, V];
//   attention decoder: Embedding of "input" (int32 [b, c]) plus "pe"
//     [1, c, 200], plus the sum of "memory" [1, a, 200] over its frames,
//     plus each position's row sum of "tgt_mask" [b, 1, c, c] -> Dense ->
//     LogSoftmax "output_layer/log_softmax" [b, c, F].
// Every placeholder is persistent, as real models are written.
#ifndef ENGINE_RNNT_RNNT_NETWORKS_FOR_TEST_H_
#define ENGINE_RNNT_RNNT_NETWORKS_FOR_TEST_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/math/math.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/concat.h"
#include "nimra/ops/const.h"
#include "nimra/ops/embedding.h"
#include "nimra/ops/gru.h"
#include "nimra/ops/quant.h"
#include "nimra/ops/reduce.h"
#include "nimra/ops/reshape.h"
#include "nimra/ops/slice.h"
#include "nimra/ops/subsampling.h"

namespace zelvar {
namespace rnnt_test {

struct RnntNetSizes {
  int chunk = 6;          // C: feature frames per encoder run
  int feat_dim = 4;       // D
  int lstm_layers = 1;
  int lstm_dim = 5;
  int subsampling = 3;    // s
  int encoder_dim = 6;    // E
  int labels = 5;         // V
  int hidden = 4;         // H
  int att_outputs = 8;    // F
  bool int8 = false;
};

// The attention decoder's fixed width of memory and positional encoding.
constexpr int kRnntAttWidth = 200;

// Weights of a layer: deterministic, seeded per layer, small enough that
// the recurrent layers do not saturate.
inline nimra::Edge* RnntWeights(nimra::PooledTestGraph* g,
                                const std::string& name,
                                const std::vector<int>& dims, int seed,
                                bool int8) {
  size_t n = 1;
  for (int d : dims) n *= d;
  const std::vector<float> w = nimra::PooledTestValues(n, seed, 0.6f);
  if (!int8) return g->AddConst(name, dims, w);
  // Symmetric int8 codes with one scale per row of the last axis.
  const int cols = dims.back();
  const size_t rows = n / cols;
  std::vector<int8_t> codes(n);
  std::vector<float> scales(rows);
  for (size_t r = 0; r < rows; ++r) {
    float min, max;
    nimra::Quantize(cols, &w[r * cols], &codes[r * cols], &min, &max,
                    &scales[r], false);
  }
  std::vector<char> bytes(n);
  std::memcpy(bytes.data(), codes.data(), n);
  return g->Add(std::make_unique<nimra::ops::Const>(
      name, nimra::DataType::kInt8, dims, bytes, scales, std::vector<int>{}));
}

// x, quantised first when the layer's weights are int8.
inline nimra::Edge* RnntLayerInput(nimra::PooledTestGraph* g,
                                   const std::string& layer, nimra::Edge* x,
                                   bool int8) {
  if (!int8) return x;
  return g->Add(std::make_unique<nimra::ops::Quant>(layer + "/quant", x));
}

// A Dense layer of `out` units over x's last axis of width `in`.
inline nimra::Edge* RnntDense(nimra::PooledTestGraph* g,
                              const std::string& name, nimra::Edge* x, int in,
                              int out, int seed, bool int8) {
  nimra::Edge* w = RnntWeights(g, name + "/w", {out, in}, seed, int8);
  nimra::Edge* b = g->AddConst(name + "/b", {out},
                               nimra::PooledTestValues(out, seed + 1, 0.2f));
  x = RnntLayerInput(g, name, x, int8);
  return g->Add(std::make_unique<nimra::ops::Dense>(name, x, w, b));
}

inline std::string RnntEncoderModel(const RnntNetSizes& s) {
  nimra::PooledTestGraph g;
  nimra::Edge* x = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "input", nimra::DataType::kFloat32,
      std::vector<int>{s.chunk, 1, s.feat_dim}));
  int width = s.feat_dim;
  for (int i = 0; i < s.lstm_layers; ++i) {
    const std::string layer = "lstm-" + std::to_string(i);
    const int H = s.lstm_dim;
    nimra::Edge* h = g.Add(std::make_unique<nimra::ops::Placeholder>(
        layer + "/h", nimra::DataType::kFloat32, std::vector<int>{1, H}));
    nimra::Edge* c = g.Add(std::make_unique<nimra::ops::Placeholder>(
        layer + "/c", nimra::DataType::kFloat32, std::vector<int>{1, H}));
    nimra::Edge* xw =
        RnntWeights(&g, layer + "/xw", {4, H, width}, 10 + i, s.int8);
    nimra::Edge* hw = RnntWeights(&g, layer + "/hw", {4, H, H}, 20 + i, s.int8);
    nimra::Edge* b = g.AddConst(layer + "/b", {4, H},
                                nimra::PooledTestValues(4 * H, 30 + i, 0.2f));
    x = RnntLayerInput(&g, layer, x, s.int8);
    x = g.Add(std::make_unique<nimra::ops::LSTM>(layer + "/lstm", x, h, c, xw,
                                                 hw, b));
    width = H;
  }
  // Rows beyond the last whole group of s are dropped first.
  const int used = s.chunk / s.subsampling * s.subsampling;
  if (used != s.chunk) {
    nimra::Edge* begin = g.Add(std::make_unique<nimra::ops::Placeholder>(
        "trim/begin", nimra::DataType::kInt32, std::vector<int>{0, 0, 0}));
    nimra::Edge* size = g.Add(std::make_unique<nimra::ops::Placeholder>(
        "trim/size", nimra::DataType::kInt32,
        std::vector<int>{used, 1, width}));
    x = g.Add(std::make_unique<nimra::ops::Slice>("trim", x, begin, size));
  }
  x = g.Add(std::make_unique<nimra::ops::Subsampling>("subsampling", x,
                                                      s.subsampling, 0));
  RnntDense(&g, "lstm-3/lstm/proj/dense", x, width, s.encoder_dim, 40,
            s.int8);
  return g.Bytes();
}

inline std::string RnntDecoderModel(const RnntNetSizes& s) {
  nimra::PooledTestGraph g;
  const int V = s.labels, H = s.hidden, E = s.encoder_dim;
  nimra::Edge* label = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "input", nimra::DataType::kFloat32, std::vector<int>{1, 1, V}));
  nimra::Edge* frame = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "from_encoder", nimra::DataType::kFloat32, std::vector<int>{1, 1, E}));
  nimra::Edge* h = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "gru/h", nimra::DataType::kFloat32, std::vector<int>{1, H}));
  nimra::Edge* scale = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "t_scale_inverse", nimra::DataType::kFloat32, std::vector<int>{1}));
  nimra::Edge* xw = RnntWeights(&g, "gru/xw", {3, H, V}, 50, s.int8);
  nimra::Edge* hw = RnntWeights(&g, "gru/hw", {3, H, H}, 51, s.int8);
  nimra::Edge* b =
      g.AddConst("gru/b", {4, H}, nimra::PooledTestValues(4 * H, 52, 0.2f));
  nimra::Edge* x = RnntLayerInput(&g, "gru", label, s.int8);
  x = g.Add(std::make_unique<nimra::ops::GRU>("gru", x, h, xw, hw, b));
  x = g.Add(std::make_unique<nimra::ops::Concat>("joint/concat", x, frame));
  x = RnntDense(&g, "joint/dense", x, H + E, V, 60, s.int8);
  x = g.Add(std::make_unique<nimra::ops::CwiseMul>("joint/scale", x, scale));
  x = g.Add(std::make_unique<nimra::ops::LogSoftmax>("joint/log_softmax", x));
  g.Add(std::make_unique<nimra::ops::Reshape>("output", x,
                                               std::vector<int>{1, V}));
  return g.Bytes();
}

inline std::string RnntAttentionModel(const RnntNetSizes& s) {
  nimra::PooledTestGraph g;
  const int F = s.att_outputs, W = kRnntAttWidth;
  nimra::Edge* input = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "input", nimra::DataType::kInt32, std::vector<int>{1, 1}));
  nimra::Edge* mask = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "tgt_mask", nimra::DataType::kFloat32, std::vector<int>{1, 1, 1, 1}));
  nimra::Edge* memory = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "memory", nimra::DataType::kFloat32, std::vector<int>{1, 1, W}));
  nimra::Edge* pe = g.Add(std::make_unique<nimra::ops::Placeholder>(
      "pe", nimra::DataType::kFloat32, std::vector<int>{1, 1, W}));
  nimra::Edge* table = g.AddConst("embedding/table", {F, W},
                                  nimra::PooledTestValues(F * W, 70, 0.5f));
  nimra::Edge* x =
      g.Add(std::make_unique<nimra::ops::Embedding>("embedding", input, table));
  x = g.Add(std::make_unique<nimra::ops::Add>("embedding/pe", x, pe));
  nimra::Edge* memory_sum =
      g.Add(std::make_unique<nimra::ops::ReduceSum>("memory/sum", memory, 1));
  x = g.Add(std::make_unique<nimra::ops::Add>("memory/add", x, memory_sum));
  nimra::Edge* mask_sum =
      g.Add(std::make_unique<nimra::ops::ReduceSum>("tgt_mask/sum", mask, -1));
  mask_sum = g.Add(std::make_unique<nimra::ops::Reshape>(
      "tgt_mask/rows", mask_sum, std::vector<int>{0, -1, 1}));
  x = g.Add(std::make_unique<nimra::ops::Add>("tgt_mask/add", x, mask_sum));
  x = RnntDense(&g, "output_layer/dense", x, W, F, 80, s.int8);
  g.Add(std::make_unique<nimra::ops::LogSoftmax>("output_layer/log_softmax",
                                                 x));
  return g.Bytes();
}

// A lexicon of one state that spells each label 1 to labels - 1 as the
// word of the same id.
inline fst::StdVectorFst RnntLabelLexicon(int labels) {
  fst::StdVectorFst lexicon;
  lexicon.AddState();
  lexicon.SetStart(0);
  lexicon.SetFinal(0, fst::TropicalWeight::One());
  for (int label = 1; label < labels; ++label) {
    lexicon.AddArc(0, fst::StdArc(label, label, 0.0f, 0));
  }
  return lexicon;
}

// The three networks as files, removed with the object.
struct RnntModelFiles {
  explicit RnntModelFiles(const RnntNetSizes& sizes = RnntNetSizes())
      : encoder(RnntEncoderModel(sizes)),
        decoder(RnntDecoderModel(sizes)),
        attention(RnntAttentionModel(sizes)) {}

  // "encoder,decoder", with ",attention" when asked.
  std::string Paths(bool with_attention) const {
    std::string paths = encoder.path() + "," + decoder.path();
    if (with_attention) paths += "," + attention.path();
    return paths;
  }

  nimra::TempModelFile encoder, decoder, attention;
};

}  // namespace rnnt_test
}  // namespace zelvar

#endif  // ENGINE_RNNT_RNNT_NETWORKS_FOR_TEST_H_
