/*
 * Checks the frame and sample networks of LPCNetModel on a small generated net, against a
 * double-precision reference and against the model's own earlier output. Inputs are pure functions
 * of frame, sample and input index, so two streams can be replayed identically and compared with
 * exact equality. A stream is a state from CreateLPCNetState, one RunFrameNetwork call per frame
 * and then that frame's RunSampleNetwork calls. The state carries history between calls, so the
 * order of calls matters. The death tests at the end cover calls that break a precondition.
 */
#include "nimra/api/lpcnet_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimra/api/lpcnet_model_for_test.h"
#include "nimra/api/model_files_for_test.h"
#include "nimra/api/recurrent_node.h"
#include "nimra/api/stream_state_for_test.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/rnn.h"

namespace zelvar {
namespace nimra {
namespace {

const LPCNetNetForTest& LpcnetTestNet() {
  // Built on first use and shared by the tests; each holder writes the net's bytes to its own
  // file.
  static const LPCNetNetForTest net{LPCNetSizesForTest()};
  return net;
}

// The model over a file of its own (a file shared between tests would be
// lost to the death tests' child processes).
class LpcnetTestModelHolder {
 public:
  // file_ must stay declared before model_: members are built in declaration order, so the file is
  // on disk when the model opens its path, and the model is destroyed before the file is removed.
  LpcnetTestModelHolder(int pool, bool approximate)
      : file_(LpcnetTestNet().bytes), model_(file_.path(), pool, approximate) {}
  LPCNetModel* get() { return &model_; }
  LPCNetModel* operator->() { return &model_; }

 private:
  TempModelFile file_;
  LPCNetModel model_;
};

// Frame f's features and pitch, and input `which` of sample k of frame f.
std::vector<float> LpcnetFeatures(int frame) {
  // The seed 60 + frame gives each frame its own values, so a stream that used the wrong frame's
  // features would show up as a mismatch.
  return PooledTestValues(LpcnetTestNet().s.feat, 60 + frame, 1.5f);
}
// Stays within 0 to 7; frames 0 to 4 give 1, 4, 7, 2, 5.
int LpcnetPitch(int frame) { return (3 * frame + 1) % 8; }
int LpcnetSampleInput(int frame, int k, int which) {
  // Stays within 0 to 15; frame 1, sample 2, input 1 gives (5 + 6 + 7) % 16 = 2.
  return (5 * frame + 3 * k + 7 * which) % 16;
}

// Copies the values out, so the result does not change when a later call rewrites the tensor.
std::vector<float> LpcnetTensorFloats(const Tensor& t) {
  return std::vector<float>(t.data<float>(), t.data<float>() + t.NumElements());
}

// The outputs of one stream: per frame the frame output, then `samples`
// sample outputs. `between` runs after every call.
std::vector<std::vector<float>> RunLpcnetStream(
    LPCNetModel* model, const std::shared_ptr<LPCNetState>& state, int frames,
    int samples, const std::function<void()>& between = [] {}) {
  // Holds frames × (1 + samples) entries in call order; 4 frames of 3 samples give 16.
  std::vector<std::vector<float>> outputs;
  for (int f = 0; f < frames; ++f) {
    outputs.push_back(
        model->RunFrameNetwork(state, LpcnetFeatures(f), LpcnetPitch(f)));
    between();
    for (int k = 0; k < samples; ++k) {
      outputs.push_back(model->RunSampleNetwork(
          state, LpcnetSampleInput(f, k, 0), LpcnetSampleInput(f, k, 1),
          LpcnetSampleInput(f, k, 2)));
      between();
    }
  }
  return outputs;
}

TEST(LPCNetModelTest, FramesAndSamplesMatchTheReference) {
  LpcnetTestModelHolder model(1, false);
  auto state = model->CreateLPCNetState();
  // The reference keeps history as the model's state does, so it must receive the same calls in
  // the same order, including the sample calls between frames.
  LPCNetReference want(LpcnetTestNet());
  for (int f = 0; f < 5; ++f) {
    std::vector<double> conv1, conv2;
    const std::vector<double> frame =
        want.Frame(LpcnetFeatures(f), LpcnetPitch(f), &conv1, &conv2);
    const std::string what = "frame " + std::to_string(f);
    ExpectNearReference(
        model->RunFrameNetwork(state, LpcnetFeatures(f), LpcnetPitch(f)), frame,
        what);
    ExpectNearReference(LpcnetTensorFloats(*state->conv1_output), conv1,
                        what + " conv1");
    ExpectNearReference(LpcnetTensorFloats(*state->conv2_output), conv2,
                        what + " conv2");
    // Also shows that sample calls leave the count alone: the three made for the previous frame
    // would otherwise push it past f + 1.
    EXPECT_EQ(state->frame_count, f + 1);
    for (int k = 0; k < 3; ++k) {
      const int sig = LpcnetSampleInput(f, k, 0);
      const int pred = LpcnetSampleInput(f, k, 1);
      const int exc = LpcnetSampleInput(f, k, 2);
      ExpectNearReference(model->RunSampleNetwork(state, sig, pred, exc),
                          want.Sample(sig, pred, exc),
                          what + " sample " + std::to_string(k));
    }
  }
}

TEST(LPCNetModelTest, ConvolutionOutputsAreZeroOnlyAtTheFirstFrames) {
  LpcnetTestModelHolder model(1, false);
  auto state = model->CreateLPCNetState();
  auto all_zero = [](const Tensor* t) {
    for (float v : LpcnetTensorFloats(*t)) {
      if (v != 0.0f) return false;
    }
    return true;
  };
  struct Expected {
    bool conv1_zero, conv2_zero;
  };
  // Row f is what frame f must show: conv1 is zero at frame 0, conv2 at frames 0 and 1, and
  // neither from frame 2 on.
  const Expected table[] = {
      {true, true}, {false, true}, {false, false}, {false, false}};
  for (int f = 0; f < 4; ++f) {
    model->RunFrameNetwork(state, LpcnetFeatures(f), LpcnetPitch(f));
    EXPECT_EQ(all_zero(state->conv1_output), table[f].conv1_zero) << f;
    EXPECT_EQ(all_zero(state->conv2_output), table[f].conv2_zero) << f;
  }
}

TEST(LPCNetModelTest, LongerFeatureVectorIsReadUpToTheTensor) {
  LpcnetTestModelHolder model(1, false);
  // The state is a temporary released at the end of the statement; with a pool of one, keeping it
  // would make the next CreateLPCNetState wait.
  const std::vector<float> exact = model->RunFrameNetwork(
      model->CreateLPCNetState(), LpcnetFeatures(0), LpcnetPitch(0));
  std::vector<float> longer = LpcnetFeatures(0);
  // One value more than the tensor takes, and large enough to disturb the outputs if it were read.
  longer.push_back(99.0f);
  EXPECT_EQ(model->RunFrameNetwork(model->CreateLPCNetState(), longer,
                                   LpcnetPitch(0)),
            exact);
}

TEST(LPCNetModelTest, ApproximateSwitchesGruCellAndTanhNodesOnly) {
  for (bool approximate : {false, true}) {
    LpcnetTestModelHolder model(1, approximate);
    auto state = model->CreateLPCNetState();
    const Interpreter& interpreter = *state->interpreter;
    for (const char* name :
         {"decoder/gru_a/simple_gru_cell", "decoder/gru_b/gru"}) {
      EXPECT_EQ(interpreter.GetRNN(name)->approximate_, approximate) << name;
    }
    for (const char* name :
         {"encoder/feature_conv1/tanh", "encoder/feature_conv2/tanh",
          "encoder/feature_dense1/tanh"}) {
      Node* node = interpreter.GetNode(name);
      // Must come before the cast below, which is unchecked; ASSERT_EQ leaves the test when the
      // type differs.
      ASSERT_EQ(node->type(), OpType::kTanh);
      EXPECT_EQ(static_cast<ops::Tanh*>(node)->approximate(), approximate)
          << name;
    }
    Node* sigmoid = interpreter.GetNode("encoder/condition");
    ASSERT_EQ(sigmoid->type(), OpType::kSigmoid);
    // Expected false in both passes of the loop, so the switch must not reach the sigmoid.
    EXPECT_FALSE(static_cast<ops::Sigmoid*>(sigmoid)->approximate());
  }
}

TEST(LPCNetModelTest, ApproximateKernelsGiveTheSameOutputs) {
  LpcnetTestModelHolder exact(1, false);
  LpcnetTestModelHolder approximate(1, true);
  // Compares floats exactly, without a tolerance. The two states live at the same time, which
  // pools of one allow because they belong to different models.
  EXPECT_EQ(RunLpcnetStream(approximate.get(), approximate->CreateLPCNetState(),
                            4, 3),
            RunLpcnetStream(exact.get(), exact->CreateLPCNetState(), 4, 3));
}

TEST(LPCNetModelTest, InterleavedStatesGiveTheirSingleStateResults) {
  LpcnetTestModelHolder model(2, false);
  // This stream's state is gone after the statement, which leaves both interpreters of the pool
  // free for the two states below.
  const auto alone =
      RunLpcnetStream(model.get(), model->CreateLPCNetState(), 4, 3);
  // The second stream takes one call after every call of the first; both
  // must give the single-stream outputs.
  auto first = model->CreateLPCNetState();
  auto second = model->CreateLPCNetState();
  std::vector<std::vector<float>> second_outputs;
  int frame = 0, call = 0;
  // Replays the schedule of RunLpcnetStream one call at a time: call 0 is the frame, calls 1 to 3
  // are samples 0 to 2. The sixth step, for example, has frame 1 and call 1, so it runs sample 0
  // of frame 1.
  auto step_second = [&] {
    if (call == 0) {
      second_outputs.push_back(model->RunFrameNetwork(
          second, LpcnetFeatures(frame), LpcnetPitch(frame)));
    } else {
      const int k = call - 1;
      second_outputs.push_back(model->RunSampleNetwork(
          second, LpcnetSampleInput(frame, k, 0),
          LpcnetSampleInput(frame, k, 1), LpcnetSampleInput(frame, k, 2)));
    }
    if (++call == 4) {
      call = 0;
      ++frame;
    }
  };
  // Has to run before the next check, since its callback is what fills second_outputs.
  EXPECT_EQ(RunLpcnetStream(model.get(), first, 4, 3, step_second), alone);
  EXPECT_EQ(second_outputs, alone);
}

TEST(LPCNetModelTest, ANewStreamOnAUsedInterpreterStartsAfresh) {
  LpcnetTestModelHolder model(1, false);
  const auto first =
      RunLpcnetStream(model.get(), model->CreateLPCNetState(), 3, 2);
  // With a pool of one this stream gets the interpreter the first one used, so any history left
  // there would change the outputs.
  EXPECT_EQ(RunLpcnetStream(model.get(), model->CreateLPCNetState(), 3, 2),
            first);
}

TEST(LPCNetModelTest, PoolOfOneLetsASecondStateWaitForTheRelease) {
  LpcnetTestModelHolder model(1, false);
  // The state is handed over as a temporary, so this test keeps no reference of its own that would
  // hold back the release.
  ExpectCreateWaitsForTheRelease(model->CreateLPCNetState(), [&model] {
    return model->CreateLPCNetState();
  });
}

TEST(LPCNetModelTest, StreamsOnTwoThreadsGiveTheirSingleThreadResults) {
  LpcnetTestModelHolder model(2, true);
  const auto expected =
      RunLpcnetStream(model.get(), model->CreateLPCNetState(), 4, 3);
  // One slot per thread, so the counts need no lock; they are read after the joins.
  std::vector<int> mismatches(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it; the captured references stay valid
    // because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // A new state per round makes the threads take and return interpreters repeatedly while
        // the other one is running.
        auto state = model->CreateLPCNetState();
        if (RunLpcnetStream(model.get(), state, 4, 3) != expected) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(2, 0));
}

TEST(LPCNetModelDeathTest, SampleCallBeforeTheFirstFrameEndsTheProcess) {
  LpcnetTestModelHolder model(1, false);
  auto state = model->CreateLPCNetState();
  EXPECT_DEATH(model->RunSampleNetwork(state, 1, 2, 3),
               "Check failed at nimra/api/lpcnet_model:[0-9]+ "
               "RunSampleNetwork should only be called after "
               "RunFrameNetwork");
}

TEST(LPCNetModelDeathTest, ShortFeatureVectorEndsTheProcess) {
  LpcnetTestModelHolder model(1, false);
  auto state = model->CreateLPCNetState();
  // Three values are one fewer than the feat tensor reads; a longer vector, by contrast, is
  // accepted.
  EXPECT_DEATH(model->RunFrameNetwork(state, std::vector<float>(3, 0.5f), 1),
               "Check failed at nimra/api/lpcnet_model:[0-9]+ The feature "
               "vector holds 3 values; the feat tensor reads 4\\.");
}

TEST(LPCNetModelDeathTest, RecurrentNameOfAnotherKindOfNodeEndsTheProcess) {
  LpcnetTestModelHolder model(1, false);
  auto state = model->CreateLPCNetState();
  // The node exists in the graph, so the check that fails is the one on its kind, not the lookup
  // of its name.
  EXPECT_DEATH(GetRecurrentNode(*state->interpreter, "decoder/output"),
               "Check failed at nimra/api/recurrent_node:[0-9]+ Node "
               "decoder/output is a kDense node, not a recurrent operator\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
