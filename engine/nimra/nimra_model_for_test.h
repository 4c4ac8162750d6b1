// Test support: "kNimra" acoustic model files written in code. The network
// takes a batch [B/S, S, D], reshapes it to [B/S, S*D] and maps it with a
// Dense node "output.affine" whose output n of row i is the feature value
// (n mod D) of the row's first frame plus n * 1000, so every output row shows
// which frame it came from. The constants are written as given, so broken
// ones can be tried. Variants: a streaming splice (SSSeq2Col) in front, whose
// window adds half of the frame before the row's first frame (a zero row
// before the stream's start), so a network state left over from an earlier
// stream shows; and int8 weights with the Dense input quantised (Quant).
#ifndef ENGINE_NIMRA_NIMRA_MODEL_FOR_TEST_H_
#define ENGINE_NIMRA_NIMRA_MODEL_FOR_TEST_H_

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hmm/transition-model.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/quant.h"
#include "nimra/ops/reshape.h"
#include "nimra/ops/ss_seq2col.h"
#include "util/kaldi-io.h"

namespace zelvar {
namespace nimra_test {

struct NimraTestNet {
  int batch = 6;        // B: input frames per run
  int subsampling = 1;  // S: input frames per output row
  int dim = 3;          // D: floats per input frame
  int outputs = 7;      // scores per output row
  std::vector<int32_t> subsampling_values{1};
  std::vector<int32_t> contexts{0, 0};
  std::string feature_type{"kFbank", 7};  // with its zero byte
  bool splice = false;  // SSSeq2Col in front: adds half the previous frame
  bool int8 = false;    // int8 weights, the Dense input through Quant
  int input_dtype = nimra::DataType::kFloat32;  // declared for "input"

  // Weight of the previous frame in the spliced variant.
  static constexpr float kPreviousWeight = 0.5f;

  // The value the network gives for output n of the row whose first frame
  // holds `frame`.
  static float OutputOf(const std::vector<float>& frame, int n) {
    return frame[n % frame.size()] + 1000.0f * n;
  }
};

inline std::string WriteNimraNetwork(const NimraTestNet& net) {
  namespace DataType = nimra::DataType;
  using nimra::ops::ConstOf;
  const int rows = net.batch / net.subsampling;
  // With the splice a row is the window (previous frame, first frame).
  const int width = net.splice ? 2 * net.dim : net.subsampling * net.dim;
  const int current = net.splice ? net.dim : 0;
  std::vector<float> w(static_cast<size_t>(net.outputs) * width, 0.0f);
  std::vector<float> b(net.outputs);
  for (int n = 0; n < net.outputs; ++n) {
    w[static_cast<size_t>(n) * width + current + n % net.dim] = 1.0f;
    if (net.splice) {
      w[static_cast<size_t>(n) * width + n % net.dim] =
          NimraTestNet::kPreviousWeight;
    }
    b[n] = 1000.0f * n;
  }
  nimra::ops::Placeholder input("input", net.input_dtype,
                                {rows, net.subsampling, net.dim});
  std::vector<bool> first_only(net.subsampling, false);
  first_only[0] = true;
  nimra::ops::SSSeq2Col splice("splice", nimra::Out(&input), 1, 2,
                               std::vector<bool>(net.subsampling, true),
                               first_only, true);
  nimra::ops::Reshape reshape(
      "frames", nimra::Out(net.splice ? static_cast<nimra::Node*>(&splice)
                                      : &input),
      {rows, width});
  nimra::ops::Quant quant("quant", nimra::Out(&reshape));
  std::unique_ptr<nimra::ops::Const> wc =
      net.int8 ? nimra::ops::QuantizedConstOf("w", {net.outputs, width}, w)
               : ConstOf<float>("w", DataType::kFloat32, {net.outputs, width},
                                w);
  auto bc = ConstOf<float>("b", DataType::kFloat32, {net.outputs}, b);
  nimra::ops::Dense dense(
      "output.affine",
      nimra::Out(net.int8 ? static_cast<nimra::Node*>(&quant) : &reshape),
      nimra::Out(wc.get()), nimra::Out(bc.get()));
  auto subsampling = ConstOf<int32_t>(
      "subsampling", DataType::kInt32,
      {static_cast<int>(net.subsampling_values.size())},
      net.subsampling_values);
  auto contexts =
      ConstOf<int32_t>("contexts", DataType::kInt32,
                       {static_cast<int>(net.contexts.size())}, net.contexts);
  auto feature_type = ConstOf<char>(
      "feature_type", DataType::kChar,
      {static_cast<int>(net.feature_type.size())},
      std::vector<char>(net.feature_type.begin(), net.feature_type.end()));
  std::vector<const nimra::Node*> nodes = {&input};
  if (net.splice) nodes.push_back(&splice);
  nodes.push_back(&reshape);
  if (net.int8) nodes.push_back(&quant);
  for (const nimra::Node* node :
       std::vector<const nimra::Node*>{wc.get(), bc.get(), &dense,
                                       subsampling.get(), contexts.get(),
                                       feature_type.get()}) {
    nodes.push_back(node);
  }
  return nimra::WriteModel(nodes);
}

// The rows a decodable over `net` must serve for `utterance`, worked out from the padded utterance:
// L copies of the first frame in front and copies of the last behind; the
// network's row at input position p shows the frame there (plus half the
// frame before it for the spliced network, a zero row before the stream's
// start); positions -L + k S from R to the last frame's position + R are
// emitted, times the acoustic scale.
inline std::vector<std::vector<float>> NimraReferenceRows(
    const NimraTestNet& net, const std::vector<std::vector<float>>& utterance,
    float scale) {
  const int left = net.contexts[0], right = net.contexts[1];
  const int n = static_cast<int>(utterance.size());
  auto frame_at = [&](int p) -> std::vector<float> {
    if (p < -left) return std::vector<float>(net.dim, 0.0f);
    return utterance[std::min(std::max(p, 0), n - 1)];
  };
  std::vector<std::vector<float>> rows;
  for (int p = -left; p <= n - 1 + right; p += net.subsampling) {
    if (p < right) continue;
    const std::vector<float> frame = frame_at(p);
    const std::vector<float> previous = frame_at(p - 1);
    std::vector<float> row(net.outputs);
    for (int k = 0; k < net.outputs; ++k) {
      float value = NimraTestNet::OutputOf(frame, k);
      if (net.splice) {
        value += NimraTestNet::kPreviousWeight * previous[k % net.dim];
      }
      row[k] = value * scale;
    }
    rows.push_back(row);
  }
  return rows;
}

// A whole "kNimra" acoustic model file: the binary header, the transition
// model, two bytes the reader skips, the engine network.
inline std::string NimraModelFile(const kaldi::TransitionModel& trans_model,
                                  const std::string& network,
                                  const std::string& skipped = "xy") {
  std::ostringstream out;
  out.write("\0B", 2);
  trans_model.Write(out, true);
  out << skipped << network;
  return out.str();
}

// NimraModelFile over the transition model that the acoustic model file
// `model_path` starts with, and the network of `net`.
inline std::string NimraModelOnTransitionModelOf(const std::string& model_path,
                                                 const NimraTestNet& net) {
  bool binary = false;
  kaldi::Input input(model_path, &binary);
  kaldi::TransitionModel trans;
  trans.Read(input.Stream(), binary);
  input.Close();
  return NimraModelFile(trans, WriteNimraNetwork(net));
}

}  // namespace nimra_test
}  // namespace zelvar

#endif  // ENGINE_NIMRA_NIMRA_MODEL_FOR_TEST_H_
