/*
 * Tests E2EModel on a streaming network whose output depends on the current frame and the two
 * before it, so carried and cleared state both show in the numbers. E2ENet builds the model bytes
 * and a reference, and three Run helpers drive the same frames through the vector, buffer and
 * zero-copy forms. Results of different forms, copies and threads are compared exactly, the
 * reference within a tolerance. The last tests cover wrong names, short inputs and networks whose
 * operators refuse their inputs at load.
 */
#include "nimra/api/e2e_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/math/backend/backend_for_test.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/ops/concat.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/reshape.h"
#include "nimra/utils/logging.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/seq2col.h"

namespace zelvar {
namespace nimra {
namespace {

using ops::ConstOf;

constexpr int kE2EFrameDim = 3;
constexpr int kE2EContext = 3;  // frames per spliced window
constexpr int kE2EOutputs = 4;
// Nine values: three frames of three, the width the Dense weights must have.
constexpr int kE2EWindow = kE2EFrameDim * kE2EContext;
// Start of the expected message for checks in the shared helper. The digits are matched by
// pattern, so the tests do not depend on where a check stands.
const char kE2ECheck[] = "Check failed at nimra/api/single_interpreter:[0-9]+ ";

// One frame [1, 3] through a three-frame streaming splice and a Dense layer
// to "output.affine", plus the constants an acoustic model carries.
struct E2ENet {
  explicit E2ENet(uint32_t seed)
      : w(RandomFloats(kE2EOutputs * kE2EWindow, seed)),
        b(RandomFloats(kE2EOutputs, seed + 1)) {
    ops::Placeholder input("input", DataType::kFloat32, {1, kE2EFrameDim});
    ops::Seq2Col splice("splice", Out(&input), 1, kE2EContext);
    auto wc = ConstOf<float>("w", DataType::kFloat32,
                             {kE2EOutputs, kE2EWindow}, w);
    auto bc = ConstOf<float>("b", DataType::kFloat32, {kE2EOutputs}, b);
    ops::Dense dense("output.affine", Out(&splice), Out(wc.get()),
                     Out(bc.get()));
    auto subsampling =
        ConstOf<int32_t>("subsampling", DataType::kInt32, {1}, {3});
    auto contexts = ConstOf<int32_t>("contexts", DataType::kInt32, {2}, {2, 5});
    // The explicit length 7 keeps the terminating zero in the string. It is stored with the
    // constant, which lets a test read the bytes back as a C string.
    const std::string text("kFbank\0", 7);
    auto feature_type = ConstOf<char>(
        "feature_type", DataType::kChar, {static_cast<int>(text.size())},
        std::vector<char>(text.begin(), text.end()));
    // The nodes are locals that point at each other's edges, so the model has to be written before
    // the constructor returns. The last three constants feed no operator and are there only to be
    // looked up by name.
    bytes = WriteModel({&input, &splice, wc.get(), bc.get(), &dense,
                        subsampling.get(), contexts.get(), feature_type.get()});
  }

  // The outputs for a stream of frames, the splice's history starting at
  // zero.
  std::vector<std::vector<double>> Reference(
      const std::vector<std::vector<float>>& frames) const {
    std::vector<std::vector<double>> outputs;
    for (size_t t = 0; t < frames.size(); ++t) {
      std::vector<double> window;
      // Goes from the oldest frame to the newest. For t = 0 the window is six zeros and then frame
      // 0; for t = 1 it is three zeros, frame 0 and frame 1. The comparison guards the unsigned t
      // - k, which would wrap around for frames before the start.
      for (int k = kE2EContext - 1; k >= 0; --k) {
        for (int d = 0; d < kE2EFrameDim; ++d) {
          window.push_back(t >= static_cast<size_t>(k) ? frames[t - k][d] : 0);
        }
      }
      outputs.push_back(DenseRowReference(w, b, window));
    }
    return outputs;
  }

  std::vector<float> w, b;
  std::string bytes;
};

// Each frame has its own seed: a count of 5 from seed 100 uses 100 to 104. Callers pick starting
// seeds far enough apart that streams never share a frame.
std::vector<std::vector<float>> E2EFrames(int count, uint32_t seed) {
  std::vector<std::vector<float>> frames;
  for (int t = 0; t < count; ++t) {
    frames.push_back(RandomFloats(kE2EFrameDim, seed + t));
  }
  return frames;
}

// Does not reset the model, so the outputs depend on what it ran before. Callers use a fresh copy
// or call Reset when they want the start of a stream.
std::vector<std::vector<float>> RunVectorForm(
    E2EModel* model, const std::vector<std::vector<float>>& frames) {
  std::vector<std::vector<float>> outputs;
  for (const auto& frame : frames) outputs.push_back(model->Inference(frame));
  return outputs;
}

std::vector<std::vector<float>> RunBufferForm(
    E2EModel* model, const std::vector<std::vector<float>>& frames) {
  std::vector<std::vector<float>> outputs;
  for (const auto& frame : frames) {
    // The buffer form writes without knowing the size, so y must have all kE2EOutputs elements
    // before the call. Using this helper on a model with a wider output would need another size.
    std::vector<float> y(kE2EOutputs);
    model->Inference(frame.data(), y.data());
    outputs.push_back(y);
  }
  return outputs;
}

std::vector<std::vector<float>> RunZeroCopyForm(
    E2EModel* model, const std::vector<std::vector<float>>& frames) {
  std::vector<std::vector<float>> outputs;
  for (const auto& frame : frames) {
    // The pointer is fetched again for every frame, as one kept by a caller would not survive a
    // Reset.
    std::memcpy(model->GetInputDataPointer(), frame.data(),
                frame.size() * sizeof(float));
    const float* y = model->Inference();
    // Copies the values out at once, because the next run overwrites the tensor y points into.
    outputs.emplace_back(y, y + kE2EOutputs);
  }
  return outputs;
}

// A differing frame count leaves this helper before the loop, which indexes both lists by frame.
void ExpectE2EReference(const std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<double>>& expected) {
  ASSERT_EQ(outputs.size(), expected.size());
  for (size_t t = 0; t < outputs.size(); ++t) {
    ExpectNearReference(outputs[t], expected[t], "frame " + std::to_string(t));
  }
}

TEST(E2EModelTest, PathAndStreamInsideALargerFileGiveTheSameOutputs) {
  const E2ENet net(11);
  const TempModelFile file(net.bytes);
  std::istringstream in("head" + net.bytes + "tail");
  char head[4];
  // Moves the stream to offset 4, so the model must load from the current position and not from
  // the beginning.
  in.read(head, 4);
  E2EModel from_stream(in, "input", "output.affine");
  // Reading exactly "tail" proves that loading stopped right behind the model. One byte too many
  // or too few would change this string.
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");

  E2EModel from_path(file.path(), "input", "output.affine");
  E2EModel from_c_strings(file.path().c_str(), "input", "output.affine");
  for (E2EModel* model : {&from_stream, &from_path, &from_c_strings}) {
    EXPECT_EQ(model->GetInputDims(), (std::vector<int>{1, kE2EFrameDim}));
    EXPECT_EQ(model->GetOutputDims(), (std::vector<int>{1, kE2EOutputs}));
  }
  const auto frames = E2EFrames(5, 100);
  const auto expected = RunVectorForm(&from_path, frames);
  ExpectE2EReference(expected, net.Reference(frames));
  // The same bytes give the same weights, so the three ways of loading must agree to the last bit.
  EXPECT_EQ(RunVectorForm(&from_stream, frames), expected);
  EXPECT_EQ(RunVectorForm(&from_c_strings, frames), expected);
}

TEST(E2EModelTest, TheThreeFormsAgreeCarryStateAndRestartAfterReset) {
  const E2ENet net(21);
  std::istringstream in(net.bytes);
  E2EModel model(in, "input", "output.affine");
  // Both copies are made before the model runs, and each then streams through its own interpreter.
  // No order among the three runs matters.
  E2EModel buffer_copy(model);
  E2EModel zero_copy(model);
  const auto frames = E2EFrames(6, 200);
  const auto by_vector = RunVectorForm(&model, frames);
  ExpectE2EReference(by_vector, net.Reference(frames));
  EXPECT_EQ(RunBufferForm(&buffer_copy, frames), by_vector);
  EXPECT_EQ(RunZeroCopyForm(&zero_copy, frames), by_vector);

  // The second frame alone on a fresh copy sees no history.
  E2EModel fresh(model);
  // The fresh copy sees six zeros and frame 1, while the stream had three zeros, frame 0 and frame
  // 1. If the results were equal, history would have no effect and the comparisons above would
  // prove little about state.
  EXPECT_NE(fresh.Inference(frames[1]), by_vector[1]);

  for (E2EModel* m : {&model, &buffer_copy, &zero_copy}) m->Reset();
  EXPECT_EQ(RunVectorForm(&model, frames), by_vector);
  EXPECT_EQ(RunBufferForm(&buffer_copy, frames), by_vector);
  EXPECT_EQ(RunZeroCopyForm(&zero_copy, frames), by_vector);
}

TEST(E2EModelTest, ACopyStartsClearedAndOutlivesNoOtherModel) {
  const E2ENet net(31);
  std::istringstream in(net.bytes);
  E2EModel loaded(in, "input", "output.affine");
  const auto frames = E2EFrames(4, 300);
  // Puts four frames of history into the loaded model before it is copied. Had the copy taken that
  // over, its outputs would differ from those of the loaded model after Reset.
  RunVectorForm(&loaded, frames);
  auto copy = std::make_unique<E2EModel>(loaded);
  E2EModel other(loaded);
  const auto from_copy = RunVectorForm(copy.get(), frames);
  loaded.Reset();
  EXPECT_EQ(RunVectorForm(&loaded, frames), from_copy);

  // This is unique_ptr's reset, which destroys the copy, not the model's Reset, which clears
  // state. The loaded model and the other copy must still run, so a copy may not release the graph
  // it borrows.
  copy.reset();
  loaded.Reset();
  EXPECT_EQ(RunVectorForm(&loaded, frames), from_copy);
  EXPECT_EQ(RunVectorForm(&other, frames), from_copy);
}

TEST(E2EModelTest, CopiesOnTwoThreadsGiveTheirSingleThreadOutputs) {
  const E2ENet net(41);
  std::istringstream in(net.bytes);
  E2EModel loaded(in, "input", "output.affine");
  const auto frames_a = E2EFrames(50, 400);
  const auto frames_b = E2EFrames(50, 500);
  E2EModel a(loaded), b(loaded);
  // The single-thread results come first and serve as expectation. Both copies are then reset,
  // because 50 frames of history would change the first outputs of the threaded runs.
  const auto alone_a = RunVectorForm(&a, frames_a);
  const auto alone_b = RunVectorForm(&b, frames_b);
  a.Reset();
  b.Reset();
  std::vector<std::vector<float>> threaded_a, threaded_b;
  // Each model belongs to one thread and each thread writes its own result vector, so only the
  // graph is shared. The joins must come before the results are read.
  std::thread ta([&] { threaded_a = RunZeroCopyForm(&a, frames_a); });
  std::thread tb([&] { threaded_b = RunBufferForm(&b, frames_b); });
  ta.join();
  tb.join();
  EXPECT_EQ(threaded_a, alone_a);
  EXPECT_EQ(threaded_b, alone_b);
}

TEST(E2EModelTest, MoveAssignmentExchangesNamesAndState) {
  const E2ENet net_a(51), net_b(61);
  std::istringstream in_a(net_a.bytes), in_b(net_b.bytes);
  E2EModel a(in_a, "input", "output.affine");
  E2EModel b(in_b, "input", "splice");  // the spliced window as output
  const auto frames = E2EFrames(3, 600);
  const auto a_alone = RunVectorForm(&a, frames);  // a has run, b is fresh
  a.Reset();
  // Leaves exactly one frame of history in a, so that the exchange below has state to carry along.
  a.Inference(frames[0]);

  // The assignment swaps, so b remains a usable model after std::move and holds what a was.
  a = std::move(b);
  EXPECT_EQ(a.GetOutputDims(), (std::vector<int>{1, kE2EWindow}));
  // The output names moved too: a now yields the 9-value window and b the 4 Dense outputs.
  EXPECT_EQ(b.GetOutputDims(), (std::vector<int>{1, kE2EOutputs}));
  // b now holds a's model, one frame into the stream.
  EXPECT_EQ(b.Inference(frames[1]), a_alone[1]);
  const std::vector<float> window = a.Inference(frames[0]);
  // The newest frame is last in the window. Splicing only copies values, so the three floats must
  // match exactly.
  EXPECT_EQ(std::vector<float>(window.end() - kE2EFrameDim, window.end()),
            frames[0]);

  // Checks that assigning a model to itself leaves it usable.
  a = std::move(a);  // nothing happens
  EXPECT_EQ(a.GetOutputDims(), (std::vector<int>{1, kE2EWindow}));
}

TEST(E2EModelTest, ConstantsAreReadInPlaceAndSharedByCopies) {
  const E2ENet net(71);
  std::istringstream in(net.bytes);
  E2EModel loaded(in, "input", "output.affine");
  const E2EModel copy(loaded);
  const auto* subsampling =
      static_cast<const int32_t*>(loaded.GetConstData("subsampling"));
  EXPECT_EQ(subsampling[0], 3);
  const auto* contexts =
      static_cast<const int32_t*>(loaded.GetConstData("contexts"));
  EXPECT_EQ(contexts[0], 2);
  EXPECT_EQ(contexts[1], 5);
  EXPECT_STREQ(static_cast<const char*>(loaded.GetConstData("feature_type")),
               "kFbank");
  for (const char* name : {"subsampling", "contexts", "feature_type"}) {
    // Compares addresses, not contents: equal pointers show that the copy reads the same graph and
    // holds no duplicate of the constants.
    EXPECT_EQ(copy.GetConstData(name), loaded.GetConstData(name)) << name;
  }
  const struct {
    const char* name;
    int dtype;
    int num_elements;
  } kInfo[] = {{"subsampling", DataType::kInt32, 1},
               {"contexts", DataType::kInt32, 2},
               {"feature_type", DataType::kChar, 7},
               {"w", DataType::kFloat32, kE2EOutputs * kE2EWindow}};
  for (const auto& expected : kInfo) {
    const ConstInfo info = copy.GetConstInfo(expected.name);
    EXPECT_EQ(info.dtype, expected.dtype) << expected.name;
    EXPECT_EQ(info.num_elements, expected.num_elements) << expected.name;
  }
}

TEST(E2EModelTest, NullCStringsAreRefusedBeforeAnyLoad) {
  const E2ENet net(81);
  const TempModelFile file(net.bytes);
  const char* path = file.path().c_str();
  // The path in the other two cases names a real model, so there the exception can only come from
  // the null name.
  EXPECT_THROW(E2EModel(nullptr, "input", "output.affine"), std::logic_error);
  EXPECT_THROW(E2EModel(path, nullptr, "output.affine"), std::logic_error);
  EXPECT_THROW(E2EModel(path, "input", nullptr), std::logic_error);
}

TEST(E2EModelDeathTest, WrongNamesAndShortInputsEndTheProcess) {
  const E2ENet net(91);
  std::istringstream in(net.bytes);
  E2EModel model(in, "input", "output.affine");
  std::istringstream in_unknown(net.bytes);
  // Construction with an unknown input name succeeds, since names are resolved on use. The two
  // checks that follow reach the name by different ways, one through the graph and one through the
  // interpreter, and expect the same message.
  E2EModel unknown_input(in_unknown, "nope", "output.affine");
  EXPECT_EXIT(unknown_input.GetInputDims(), ::testing::ExitedWithCode(1),
              "Can not find nope node in Graph\\.");
  EXPECT_EXIT(unknown_input.Inference(std::vector<float>(kE2EFrameDim)),
              ::testing::ExitedWithCode(1), "Can not find nope node in Graph\\.");
  // Loading happens inside the statement, so the child process does both the construction and the
  // lookup. The Dense node has no second output, which makes index 1 an unknown edge.
  EXPECT_EXIT(
      {
        std::istringstream in_bad(net.bytes);
        E2EModel bad(in_bad, "input", "output.affine:1");
        bad.GetOutputDims();
      },
      ::testing::ExitedWithCode(1),
      "Can not find output\\.affine:1 edge in Graph\\.");
  std::istringstream in_dense(net.bytes);
  // The name exists but belongs to an operator, so the lookup succeeds and the check on the node
  // type is what fails.
  E2EModel dense_input(in_dense, "output.affine", "output.affine");
  EXPECT_EXIT(dense_input.GetInputDims(), ::testing::ExitedWithCode(1),
              std::string(kE2ECheck) +
                  "Node output\\.affine is a kDense node, not a placeholder\\.");
  EXPECT_EXIT(model.GetConstData("input"), ::testing::ExitedWithCode(1),
              std::string(kE2ECheck) +
                  "Node input is a kPlaceholder node, not a constant\\.");
  EXPECT_EXIT(model.GetConstInfo("splice"), ::testing::ExitedWithCode(1),
              std::string(kE2ECheck) +
                  "Node splice is a kSeq2Col node, not a constant\\.");
  EXPECT_EXIT(model.Inference(std::vector<float>(kE2EFrameDim - 1)),
              ::testing::ExitedWithCode(1),
              std::string(kE2ECheck) +
                  "Tensor input holds 3 floats, the vector 2\\.");
}

// Networks whose operators refuse their inputs when the model prepares
// them, each broken in one way: under a ScopedThrowingChecks the load
// throws the operator's check (and frees what it built: AddressSanitizer),
// and the tensor lookups of a loaded model throw theirs; the sound network
// loads.
TEST(E2EModelTest, OperatorsThatRefuseTheirInputsFailTheLoadUnderAGuard) {
  // "input" [2, 3] of `input_type` through `body` to the node "out".
  const auto network = [](int input_type,
                          const std::function<void(PooledTestGraph*, Edge*)>&
                              body) {
    PooledTestGraph g;
    Edge* x = g.Add(std::make_unique<ops::Placeholder>(
        "input", input_type, std::vector<int>{2, 3}));
    body(&g, x);
    return g.Bytes();
  };
  const auto dense = [](int in) {
    // Captures the width by value, because the returned function is called after dense itself has
    // returned.
    return [in](PooledTestGraph* g, Edge* x) {
      Edge* w = g->AddConst("w", {4, in}, std::vector<float>(4 * in, 0.5f));
      g->Add(std::make_unique<ops::Dense>("out", x, w, nullptr));
    };
  };
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // a regular expression; "" for a sound network
  } cases[] = {
      {"sound", network(DataType::kFloat32, dense(3)), ""},
      {"weights of another width", network(DataType::kFloat32, dense(5)),
       "^Check failed at nimra/ops/dense:[0-9]+ $"},
      {"int8 input into float weights", network(DataType::kInt8, dense(3)),
       "^Check failed at nimra/ops/dense:[0-9]+ Dense out multiplies kInt8 "
       "by kFloat32\\.$"},
      {"reshape to another count",
       network(DataType::kFloat32,
               [](PooledTestGraph* g, Edge* x) {
                 // The input has 2 * 3 = 6 elements and the target 4 * 2 = 8.
                 g->Add(std::make_unique<ops::Reshape>(
                     "out", x, std::vector<int>{4, 2}));
               }),
       "^Check failed at nimra/ops/reshape:[0-9]+ $"},
      {"concatenation of other rows",
       network(DataType::kFloat32,
               [](PooledTestGraph* g, Edge* x) {
                 // Three rows against the two of the input, with equal widths, so only the row
                 // count conflicts.
                 Edge* other = g->AddConst("other", {3, 3},
                                           std::vector<float>(9, 1.0f));
                 g->Add(std::make_unique<ops::Concat>("out", x, other));
               }),
       "^Check failed at nimra/ops/concat:[0-9]+ $"},
  };
  // Declared after the cases, so writing the networks is not covered by it. From here to the end
  // of the test a failed check throws CheckError and does not end the process, which lets one test
  // go through all cases.
  ScopedThrowingChecks checks_throw;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when nothing is thrown. A broken network that loaded would therefore fail the
    // pattern match below.
    std::string error;
    try {
      std::istringstream in(c.bytes);
      E2EModel model(in, "input", "out");
      EXPECT_EQ(model.GetTensorInfo("out").dtype, DataType::kFloat32);
      EXPECT_EQ(model.GetTensorInfo("out").num_elements, 8);
    } catch (const CheckError& e) {
      error = e.what();
    }
    if (std::string(c.error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      // The whole message has to match, not just a part. Patterns ending in a space after the
      // digits belong to checks that add no text of their own.
      EXPECT_TRUE(std::regex_match(error, std::regex(c.error))) << error;
    }
  }
  std::istringstream in(cases[0].bytes);
  // The load itself passes, as the output name is not resolved there. Both lookups then throw, and
  // the model stays alive between them.
  E2EModel model(in, "input", "nowhere");
  EXPECT_THROW(model.GetTensorInfo("nowhere:0"), CheckError);
  EXPECT_THROW(model.GetOutputDims(), CheckError);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
