// For the nnet3 tests only: small generated TDNN models in the network file
// form (configuration lines, then component records with seeded random
// weights), in text or binary mode, written the way a training tool writes
// them. The layers cover what the readers and the compiler meet in real
// models: inputs spliced by Append of time offsets with left and right
// contexts that differ, affine, rectifier, batch-norm (one with a block
// dimension below its dimension) and normalize layers, a dim-range node, a
// Sum of two rows that line up, a log-softmax output, and widths that are
// not multiples of 4. On request the first three affine layers are integer
// ones: int16 fixed-point, int8 fixed-point with row scales, int8 quantized.
//
//   TestModelConfig config;
//   config.subsampling = true;          // upper layers splice at 3s
//   std::istringstream is(GenerateTestModel(config, binary));
//   Nnet nnet; nnet.Read(is, binary);
#ifndef ENGINE_NNET3_NNET_TEST_MODELS_FOR_TEST_H_
#define ENGINE_NNET3_NNET_TEST_MODELS_FOR_TEST_H_

#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace nnet3 {

struct TestModelConfig {
  int32_t input_dim = 13;
  int32_t num_pdfs = 11;
  // For frame subsampling by 3: the layers above the first splice at
  // multiples of 3.
  bool subsampling = false;
  // tdnn1, tdnn2 and tdnn3 as integer affine layers.
  bool integer_layers = false;
  uint32_t seed = 1;
};

// A generated model: its configuration lines in node order (the form
// Nnet::GetConfigLines(false, ...) gives) and its named components.
struct TestModel {
  std::vector<std::string> config_lines;
  std::vector<std::pair<std::string, std::unique_ptr<Component>>> components;
  // The frames the output needs before and after its own frame.
  int32_t left_context = 0;
  int32_t right_context = 0;
};

namespace test_models_internal {

inline std::unique_ptr<Component> FromText(const std::string& record) {
  std::istringstream is(record);
  return std::unique_ptr<Component>(Component::ReadNew(is, false));
}

inline std::string VectorText(const std::vector<float>& v) {
  std::ostringstream os;
  os << "[ ";
  for (float f : v) os << f << " ";
  os << "]";
  return os.str();
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::unique_ptr<Component> Affine(int32_t input_dim, int32_t output_dim) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const float scale = 1.0f / static_cast<float>(input_dim);
    Matrix<float> linear(output_dim, input_dim);
    Vector<float> bias(output_dim);
    for (int32_t r = 0; r < output_dim; ++r) {
      for (int32_t c = 0; c < input_dim; ++c) {
        linear(r, c) = Round(normal(rng_) * scale);
      }
      bias(r) = Round(0.1f * normal(rng_));
    }
    return std::unique_ptr<Component>(new AffineComponent(linear, bias));
  }
  std::unique_ptr<Component> BatchNorm(int32_t dim, int32_t block_dim) {
    std::uniform_real_distribution<float> offset(-0.5f, 0.5f), scale(0.5f, 2.0f);
    std::vector<float> offsets, scales;
    for (int32_t i = 0; i < block_dim; ++i) {
      offsets.push_back(Round(offset(rng_)));
      scales.push_back(Round(scale(rng_)));
    }
    return FromText("<BatchNormComponent> <Dim> " + std::to_string(dim) +
                    " <BlockDim> " + std::to_string(block_dim) + " <Offset> " +
                    VectorText(offsets) + " <Scale> " + VectorText(scales) +
                    " </BatchNormComponent> ");
  }
  // An integer affine record of `type` with weights in [-wmax, wmax] that
  // stand for about 1 / input_dim each: fixed-point with one weight scale
  // or with row scales, or quantized (node scales and a float bias).
  std::unique_ptr<Component> IntegerAffine(const std::string& type,
                                           int32_t input_dim,
                                           int32_t output_dim, int32_t wmax,
                                           float input_scale, bool row_wise,
                                           bool quantized) {
    std::uniform_int_distribution<int32_t> weight(-wmax, wmax);
    std::uniform_real_distribution<float> bias(-0.1f, 0.1f);
    const float weights_scale = static_cast<float>(wmax * input_dim);
    std::ostringstream os;
    os << "<" << type << "> <InputScale> " << input_scale << " ";
    std::vector<float> scales(output_dim, input_scale * weights_scale);
    if (quantized) {
      os << "<NodeScales> " << VectorText(scales) << " ";
    } else if (row_wise) {
      for (float& f : scales) f *= 0.5f + static_cast<float>(rng_() % 4) / 4;
      os << "<BiasScales> " << VectorText(scales) << " ";
    } else {
      os << "<WeightsScale> " << weights_scale << " ";
    }
    os << "<LinearParams> [";
    for (int32_t r = 0; r < output_dim; ++r) {
      os << "\n ";
      for (int32_t c = 0; c < input_dim; ++c) os << " " << weight(rng_);
    }
    os << " ] <BiasParams> [ ";
    for (int32_t r = 0; r < output_dim; ++r) {
      const float b = Round(bias(rng_));
      if (quantized) {
        os << b << " ";
      } else {
        os << static_cast<int32_t>(b * scales[r]) << " ";
      }
    }
    os << "] </" << type << "> ";
    return FromText(os.str());
  }
  static std::unique_ptr<Component> Nonlinear(const std::string& type,
                                              int32_t dim) {
    return FromText("<" + type + "> <Dim> " + std::to_string(dim) + " </" +
                    type + "> ");
  }
  static std::unique_ptr<Component> Normalize(int32_t dim) {
    return FromText("<NormalizeComponent> <InputDim> " + std::to_string(dim) +
                    " <TargetRms> 1 <AddLogStddev> F </NormalizeComponent> ");
  }

 private:
  // Values that text mode writes exactly: multiples of 2^-12.
  static float Round(float f) {
    return static_cast<float>(static_cast<int32_t>(f * 4096.0f)) / 4096.0f;
  }
  std::mt19937 rng_;
};

}  // namespace test_models_internal

// input -> tdnn1 (splice) -> relu -> batch norm -> tdnn2 (splice) -> relu ->
// batch norm by blocks -> normalize -> tdnn3 (over tdnn2 and a dim range of
// tdnn1) summed with tdnn1 -> relu -> affine -> log-softmax -> output.
inline TestModel MakeTestModel(const TestModelConfig& config) {
  test_models_internal::Generator gen(config.seed);
  TestModel model;
  const int32_t s = config.subsampling ? 3 : 1;
  const int32_t in = config.input_dim, d1 = 30, d2 = 26, low = 15;
  auto add = [&model](const std::string& name, std::unique_ptr<Component> c,
                      const std::string& input) {
    model.config_lines.push_back("component-node name=" + name +
                                 " component=" + name + " input=" + input);
    model.components.emplace_back(name, std::move(c));
  };
  model.config_lines.push_back("input-node name=input dim=" +
                               std::to_string(in));
  const bool ints = config.integer_layers;
  add("tdnn1.affine",
      ints ? gen.IntegerAffine("FixedPointAffineComponentInt16Int16Int32",
                               4 * in, d1, 2048, 4096, false, false)
           : gen.Affine(4 * in, d1),
      "Append(Offset(input, -2), Offset(input, -1), input, Offset(input, 1))");
  add("tdnn1.relu", gen.Nonlinear("RectifiedLinearComponent", d1),
      "tdnn1.affine");
  add("tdnn1.batchnorm", gen.BatchNorm(d1, d1), "tdnn1.relu");
  model.config_lines.push_back(
      "dim-range-node name=tdnn1.low input-node=tdnn1.batchnorm dim-offset=0 "
      "dim=" + std::to_string(low));
  const std::string minus = std::to_string(-s), plus = std::to_string(s);
  add("tdnn2.affine",
      ints ? gen.IntegerAffine("FixedPointAffineComponentInt8Int8Int32",
                               3 * d1, d2, 100, 32, true, false)
           : gen.Affine(3 * d1, d2),
      "Append(Offset(tdnn1.batchnorm, " + minus + "), tdnn1.batchnorm, " +
          "Offset(tdnn1.batchnorm, " + plus + "))");
  add("tdnn2.relu", gen.Nonlinear("RectifiedLinearComponent", d2),
      "tdnn2.affine");
  add("tdnn2.batchnorm", gen.BatchNorm(d2, d2 / 2), "tdnn2.relu");
  add("tdnn2.renorm", gen.Normalize(d2), "tdnn2.batchnorm");
  add("tdnn3.affine",
      ints ? gen.IntegerAffine("QuantizedAffineComponentInt8", d2 + low, d1,
                               100, 32, false, true)
           : gen.Affine(d2 + low, d1),
      "Append(tdnn2.renorm, tdnn1.low)");
  add("tdnn3.relu", gen.Nonlinear("RectifiedLinearComponent", d1),
      "Sum(tdnn3.affine, tdnn1.batchnorm)");
  add("output.affine", gen.Affine(d1, config.num_pdfs), "tdnn3.relu");
  add("output.log-softmax",
      gen.Nonlinear("LogSoftmaxComponent", config.num_pdfs), "output.affine");
  model.config_lines.push_back(
      "output-node name=output input=output.log-softmax objective=linear");
  model.left_context = 2 + s;
  model.right_context = 1 + s;
  return model;
}

// A TDNN of a size met in recognition: 40 inputs spliced at -1, 0, 1, five
// layers of 512 (affine, rectifier, batch norm), the first two spliced at
// -1, 0, 1 and the upper three at -s, 0, s (s = 3 with subsampling), then
// 2000 outputs through log-softmax.
inline TestModel MakeLargeTdnn(bool subsampling, uint32_t seed = 1) {
  test_models_internal::Generator gen(seed);
  TestModel model;
  const int32_t s = subsampling ? 3 : 1, in = 40, d = 512, out = 2000;
  model.config_lines.push_back("input-node name=input dim=" +
                               std::to_string(in));
  std::string below = "input";
  for (int32_t layer = 1; layer <= 5; ++layer) {
    const int32_t o = layer <= 2 ? 1 : s;
    const std::string name = "tdnn" + std::to_string(layer);
    const std::string input = "Append(Offset(" + below + ", " +
                              std::to_string(-o) + "), " + below +
                              ", Offset(" + below + ", " + std::to_string(o) +
                              "))";
    const int32_t input_dim = 3 * (layer == 1 ? in : d);
    model.config_lines.push_back("component-node name=" + name +
                                 ".affine component=" + name +
                                 ".affine input=" + input);
    model.components.emplace_back(name + ".affine",
                                  gen.Affine(input_dim, d));
    model.config_lines.push_back("component-node name=" + name +
                                 ".relu component=" + name + ".relu input=" +
                                 name + ".affine");
    model.components.emplace_back(
        name + ".relu", gen.Nonlinear("RectifiedLinearComponent", d));
    model.config_lines.push_back("component-node name=" + name +
                                 ".batchnorm component=" + name +
                                 ".batchnorm input=" + name + ".relu");
    model.components.emplace_back(name + ".batchnorm", gen.BatchNorm(d, d));
    below = name + ".batchnorm";
    model.left_context += o;
  }
  model.config_lines.push_back(
      "component-node name=output.affine component=output.affine input=" +
      below);
  model.components.emplace_back("output.affine", gen.Affine(d, out));
  model.config_lines.push_back(
      "component-node name=output.log-softmax component=output.log-softmax "
      "input=output.affine");
  model.components.emplace_back(
      "output.log-softmax", gen.Nonlinear("LogSoftmaxComponent", out));
  model.config_lines.push_back(
      "output-node name=output input=output.log-softmax objective=linear");
  model.right_context = model.left_context;
  return model;
}

// The network file of `model` in the given mode, as the network's own
// writer lays it out.
inline std::string WriteTestModel(const TestModel& model, bool binary) {
  std::ostringstream os;
  WriteToken(os, binary, "<Nnet3>");
  os << "\n";
  for (const std::string& line : model.config_lines) os << line << "\n";
  os << "\n";
  WriteToken(os, binary, "<NumComponents>");
  WriteBasicType(os, binary, static_cast<int32_t>(model.components.size()));
  if (!binary) os << "\n";
  for (const auto& named : model.components) {
    WriteToken(os, binary, "<ComponentName>");
    WriteToken(os, binary, named.first);
    named.second->Write(os, binary);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, "</Nnet3>");
  return os.str();
}

inline std::string GenerateTestModel(const TestModelConfig& config,
                                     bool binary) {
  return WriteTestModel(MakeTestModel(config), binary);
}

// Reads the model generated for `config` (text mode) into `nnet` and returns
// its description (contexts, dimensions) for the test to build requests from.
inline TestModel ReadTestModel(const TestModelConfig& config, Nnet* nnet) {
  std::istringstream is(GenerateTestModel(config, false));
  nnet->Read(is, false);
  return MakeTestModel(config);
}

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_TEST_MODELS_FOR_TEST_H_
