/*
 * Runs RNNTModel on a small graph written in memory, whose one output row depends on both inputs,
 * a hidden state and a scale. RnntNet keeps the weights it put into the graph, so its Reference
 * can work out the same row apart from the engine. The tests load models from its bytes or a
 * temporary file, set the states, run, and compare the outputs with the reference or with each
 * other. A load, a copy and a Reset each leave the states at zero, so they have to be set before
 * the run that follows.
 */
#include "nimra/api/rnnt_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/ops/concat.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/reshape.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kRnntLabels = 3;   // V: the decoder input
constexpr int kRnntEncoder = 4;  // E: one encoder frame
constexpr int kRnntHidden = 2;   // H: the prediction network's state
constexpr int kRnntOutputs = 5;
// Width of the joined row: 3 + 4 + 2 + 1 = 10, the last 1 being the single t_scale_inverse value.
constexpr int kRnntJoined = kRnntLabels + kRnntEncoder + kRnntHidden + 1;
// A regular expression, matched against what the dying process prints; the line number is left
// open so that edits to the checked source do not break the tests.
const char kRnntCheck[] =
    "Check failed at nimra/api/single_interpreter:[0-9]+ ";

// Both inputs, the hidden state and the temperature joined into one row
// and through a Dense layer to "output", so that each changes the output.
struct RnntNet {
  RnntNet()
      : w(RandomFloats(kRnntOutputs * kRnntJoined, 7)),
        b(RandomFloats(kRnntOutputs, 8)) {
    ops::Placeholder label("input", DataType::kFloat32, {1, 1, kRnntLabels});
    ops::Placeholder encoder("from_encoder", DataType::kFloat32,
                             {1, 1, kRnntEncoder});
    ops::Placeholder hidden("gru/h", DataType::kFloat32, {1, kRnntHidden});
    ops::Placeholder scale("t_scale_inverse", DataType::kFloat32, {1});
    // The two inputs have three dims and the scale one; each becomes a single two-dim row that can
    // be joined with hidden, which already is {1, 2}.
    ops::Reshape label_row("label_row", Out(&label), {1, kRnntLabels});
    ops::Reshape encoder_row("encoder_row", Out(&encoder), {1, kRnntEncoder});
    ops::Reshape scale_row("scale_row", Out(&scale), {1, 1});
    // The row grows from 3 + 4 = 7 to 9 to 10 values. Reference must append the parts in this same
    // order, or the weights would meet other values.
    ops::Concat join1("join1", Out(&label_row), Out(&encoder_row));
    ops::Concat join2("join2", Out(&join1), Out(&hidden));
    ops::Concat join3("join3", Out(&join2), Out(&scale_row));
    auto wc = ops::ConstOf<float>("w", DataType::kFloat32,
                                  {kRnntOutputs, kRnntJoined}, w);
    auto bc = ops::ConstOf<float>("b", DataType::kFloat32, {kRnntOutputs}, b);
    ops::Dense dense("output", Out(&join3), Out(wc.get()), Out(bc.get()));
    // Each node is listed after the nodes it takes its inputs from. They are locals of the
    // constructor, so only the written bytes outlive it.
    bytes = WriteModel({&label, &encoder, &hidden, &scale, &label_row,
                        &encoder_row, &scale_row, &join1, &join2, &join3,
                        wc.get(), bc.get(), &dense});
  }

  std::vector<double> Reference(const std::vector<float>& label,
                                const std::vector<float>& encoder,
                                const std::vector<float>& hidden,
                                float scale) const {
    std::vector<double> row(label.begin(), label.end());
    row.insert(row.end(), encoder.begin(), encoder.end());
    row.insert(row.end(), hidden.begin(), hidden.end());
    row.push_back(scale);
    return DenseRowReference(w, b, row);
  }

  std::unique_ptr<RNNTModel> Load() const {
    std::istringstream in(bytes);
    return std::make_unique<RNNTModel>(in, "input", "from_encoder", "output");
  }

  std::vector<float> w, b;
  std::string bytes;
};

TEST(RNNTModelTest, StatesAreSetReadClearedAndOwnedByEachCopy) {
  const RnntNet net;
  auto loaded = net.Load();
  const std::vector<float> h = {0.5f, -1.5f};
  loaded->SetState("gru/h", h);
  loaded->SetState("t_scale_inverse", std::vector<float>{2.0f});
  EXPECT_EQ(loaded->GetState("gru/h"), h);
  float scale = 0;
  loaded->GetState("t_scale_inverse", &scale);
  EXPECT_EQ(scale, 2.0f);

  // The copy starts from zero states, not from the values set in its source.
  RNNTModel copy(*loaded);
  EXPECT_EQ(copy.GetState("gru/h"), std::vector<float>(kRnntHidden, 0.0f));
  const float other_h[kRnntHidden] = {3, 4};
  copy.SetState("gru/h", other_h);
  EXPECT_EQ(copy.GetState("gru/h"), (std::vector<float>{3, 4}));
  EXPECT_EQ(loaded->GetState("gru/h"), h);

  // Reset zeroes t_scale_inverse as well as the hidden state, so a caller that wants another scale
  // must set it again.
  loaded->Reset();
  EXPECT_EQ(loaded->GetState("gru/h"), std::vector<float>(kRnntHidden, 0.0f));
  EXPECT_EQ(loaded->GetState("t_scale_inverse"), std::vector<float>{0.0f});
}

TEST(RNNTModelTest, TheThreeFormsAgreeWithTheReference) {
  const RnntNet net;
  const TempModelFile file(net.bytes);
  RNNTModel model(file.path(), "input", "from_encoder", "output");
  EXPECT_EQ(model.GetOutputDims(), (std::vector<int>{1, kRnntOutputs}));
  for (int step = 0; step < 3; ++step) {
    const std::vector<float> label = RandomFloats(kRnntLabels, 10 + step);
    const std::vector<float> encoder = RandomFloats(kRnntEncoder, 20 + step);
    const std::vector<float> hidden = RandomFloats(kRnntHidden, 30 + step);
    const float scale = 0.5f + step;
    const std::string what = "step " + std::to_string(step);
    // Reset between forms: the states must be set again after it.
    model.Reset();
    model.SetState("gru/h", hidden);
    model.SetState("t_scale_inverse", &scale);
    // The vector form is held against the reference within a tolerance; the other two forms must
    // then equal it exactly, as they run the same graph on the same values.
    const std::vector<float> by_vector = model.Inference(label, encoder);
    ExpectNearReference(by_vector,
                        net.Reference(label, encoder, hidden, scale), what);

    model.Reset();
    model.SetState("gru/h", hidden.data());
    model.SetState("t_scale_inverse", &scale);
    std::vector<float> by_buffer(kRnntOutputs);
    model.Inference(label.data(), encoder.data(), by_buffer.data());
    EXPECT_EQ(by_buffer, by_vector) << what;

    model.Reset();
    model.SetState("gru/h", hidden);
    model.SetState("t_scale_inverse", &scale);
    // This form takes no arguments: the caller first writes 3 floats (12 bytes) and 4 floats (16
    // bytes) through the pointers the model gives out.
    std::memcpy(model.GetInputDataPointerFromDecoder(), label.data(),
                label.size() * sizeof(float));
    std::memcpy(model.GetInputDataPointerFromEncoder(), encoder.data(),
                encoder.size() * sizeof(float));
    const float* y = model.Inference();
    EXPECT_EQ(std::vector<float>(y, y + kRnntOutputs), by_vector) << what;

    // The output is an edge like any other.
    EXPECT_EQ(model.GetState("output"), by_vector) << what;
  }
  EXPECT_EQ(model.GetDecoderInputDims(),
            (std::vector<int>{1, 1, kRnntLabels}));
  EXPECT_EQ(model.GetEncoderInputDims(),
            (std::vector<int>{1, 1, kRnntEncoder}));
  EXPECT_EQ(model.GetOutputDims(), (std::vector<int>{1, kRnntOutputs}));
}

TEST(RNNTModelTest, MoveAssignmentExchangesTheModelsAndConstantsAreShared) {
  const RnntNet net;
  auto a = net.Load();
  std::istringstream in(net.bytes);
  // The decoder input is now the node with 4 values and the encoder input the one with 3, so the
  // dims tell which model an object holds.
  RNNTModel b(in, "from_encoder", "input", "output");  // inputs swapped
  a->SetState("gru/h", std::vector<float>{1, 2});
  *a = std::move(b);
  EXPECT_EQ(a->GetDecoderInputDims(), (std::vector<int>{1, 1, kRnntEncoder}));
  EXPECT_EQ(a->GetState("gru/h"), std::vector<float>(kRnntHidden, 0.0f));
  // Reading b after the move is intended: the assignment swaps, so b holds the former model of a
  // with its state {1, 2}.
  EXPECT_EQ(b.GetDecoderInputDims(), (std::vector<int>{1, 1, kRnntLabels}));
  EXPECT_EQ(b.GetState("gru/h"), (std::vector<float>{1, 2}));

  const RNNTModel copy(b);
  const auto* w = static_cast<const float*>(b.GetConstData("w"));
  EXPECT_EQ(std::vector<float>(w, w + net.w.size()), net.w);
  // Compares addresses, not values: the copy reads the very same weights in memory.
  EXPECT_EQ(copy.GetConstData("w"), b.GetConstData("w"));
}

// EXPECT_EXIT runs each statement in a child process, so model and dense_input stay usable for the
// next one.
TEST(RNNTModelDeathTest, WrongNamesAndShortVectorsEndTheProcess) {
  const RnntNet net;
  auto model = net.Load();
  std::istringstream in(net.bytes);
  // Loading accepts names of the wrong kind of node; the kind is checked only when the dims are
  // asked for.
  RNNTModel dense_input(in, "output", "w", "output");
  EXPECT_EXIT(dense_input.GetDecoderInputDims(), ::testing::ExitedWithCode(1),
              std::string(kRnntCheck) +
                  "Node output is a kDense node, not a placeholder\\.");
  EXPECT_EXIT(dense_input.GetEncoderInputDims(), ::testing::ExitedWithCode(1),
              std::string(kRnntCheck) +
                  "Node w is a kConst node, not a placeholder\\.");
  EXPECT_EXIT(model->GetConstData("gru/h"), ::testing::ExitedWithCode(1),
              std::string(kRnntCheck) +
                  "Node gru/h is a kPlaceholder node, not a constant\\.");
  // An unknown name fails in the node lookup, before any type check, so the message is matched
  // without the kRnntCheck prefix.
  EXPECT_EXIT(model->GetState("nope"), ::testing::ExitedWithCode(1),
              "Can not find nope node in Graph\\.");
  EXPECT_EXIT(model->SetState("gru/h", std::vector<float>{1}),
              ::testing::ExitedWithCode(1),
              std::string(kRnntCheck) +
                  "Tensor gru/h holds 2 floats, the vector 1\\.");
  EXPECT_EXIT(model->Inference(std::vector<float>(kRnntLabels),
                               std::vector<float>(kRnntEncoder - 1)),
              ::testing::ExitedWithCode(1),
              std::string(kRnntCheck) +
                  "Tensor from_encoder holds 4 floats, the vector 3\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
