/*
 * Compares VRModel with a double-precision calculation on a small graph that has both a prenet and
 * a postnet. VrNet builds and serializes the graph and keeps its weights, VrFrom loads the bytes
 * into a model, and Reference computes from the same weights what an utterance must give. The
 * tests look at output lengths, the caller's buffer, inputs too short for the postnet, and calls
 * from several threads. VrGate halts a prenet run so that a test can question the model while its
 * one interpreter is taken. The death tests match the messages with which unusable models or
 * arguments end the process.
 */
#include "nimra/api/vr_model.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/api/probe_op_for_test.h"
#include "nimra/ops/seq2col.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kVrD = 3;       // values per input frame
constexpr int kVrSplice = 3;  // frames in the prenet's window
constexpr int kVrP = 4;       // prenet output per frame
constexpr int kVrO = 2;       // postnet output per frame
// No test runs a postnet of 5 frames (19 input frames), so an output left at the declared length
// shows up as a wrong size.
constexpr int kVrDeclaredF = 5;
// Repeats the model's own constant, which is local to its source file. If that one changes, this
// one and the frame counts chosen in the tests must follow.
constexpr int kVrDropped = 14;

// "frame" [1, 3] -> (probe ->) Seq2Col window of the last 3 frames (its ring
// carries from run to run) -> Dense "prenet_output" [1, 4];
// "postnet_input" [1, 1, F, 4] -> Dense [1, 1, F, 2] -> Output "out".
// Other frame or postnet dims make a broken model; a probe needs a
// ProbeOps alive to load.
struct VrNet {
  explicit VrNet(const std::vector<int>& frame_dims = {1, kVrD},
                 bool probe = false,
                 const std::vector<int>& postnet_dims = {1, 1, kVrDeclaredF,
                                                         kVrP}) {
    pre_w = PooledTestValues(kVrP * kVrSplice * kVrD, 1, 0.5f);
    pre_b = PooledTestValues(kVrP, 2, 0.2f);
    post_w = PooledTestValues(kVrO * kVrP, 3, 0.5f);
    post_b = PooledTestValues(kVrO, 4, 0.2f);
    PooledTestGraph g;
    Edge* x = g.Add(std::make_unique<ops::Placeholder>(
        "frame", DataType::kFloat32, frame_dims));
    // Lying between the input and prenet_output, the probe belongs to the prenet nodes and runs
    // once per frame, before the ring takes the frame in.
    if (probe) x = g.Add(ProbeOps::Make("probe", x));
    x = g.Add(std::make_unique<ops::Seq2Col>("splice", x, 1, kVrSplice));
    Edge* w = g.AddConst("pre/w", {kVrP, kVrSplice * kVrD}, pre_w);
    Edge* b = g.AddConst("pre/b", {kVrP}, pre_b);
    g.Add(std::make_unique<ops::Dense>("prenet_output", x, w, b));
    Edge* p = g.Add(std::make_unique<ops::Placeholder>(
        "postnet_input", DataType::kFloat32, postnet_dims));
    w = g.AddConst("post/w", {kVrO, kVrP}, post_w);
    b = g.AddConst("post/b", {kVrO}, post_b);
    p = g.Add(std::make_unique<ops::Dense>("post", p, w, b));
    g.Add(std::make_unique<ops::Output>("out", p));
    bytes = g.Bytes();
  }

  // The output for the whole frames of x: for every frame from 14 on, the
  // postnet of the prenet of frames t − 2, t − 1, t (zeros before 0).
  std::vector<double> Reference(const std::vector<float>& x) const {
    // Rounds down as the model does: 47 values are 15 whole frames, with 2 values left over.
    const int frames = static_cast<int>(x.size()) / kVrD;
    std::vector<double> y;
    for (int t = kVrDropped; t < frames; ++t) {
      std::vector<double> window;
      // For t = 14 this takes frames 12, 13 and 14, oldest first: 9 values, the row width of
      // pre_w.
      for (int s = t - kVrSplice + 1; s <= t; ++s) {
        for (int i = 0; i < kVrD; ++i) {
          window.push_back(s < 0 ? 0.0 : x[s * kVrD + i]);
        }
      }
      const std::vector<double> pre = DenseRowReference(pre_w, pre_b, window);
      for (double v : DenseRowReference(post_w, post_b, pre)) y.push_back(v);
    }
    return y;
  }

  std::vector<float> pre_w, pre_b, post_w, post_b;
  std::string bytes;
};

// Built at first use and shared by the tests. The weights depend on fixed sizes and seeds, so this
// Reference also holds for the net with a probe.
const VrNet& VrTestNet() {
  static const VrNet net;
  return net;
}

std::unique_ptr<VRModel> VrFrom(const std::string& bytes, int pool,
                                const std::string& input = "frame",
                                const std::string& output = "out") {
  // The stream is gone when this returns, so the model has to read all it needs while it is
  // constructed.
  std::istringstream in(bytes);
  return std::make_unique<VRModel>(in, input, output, pool);
}

std::vector<float> VrFrames(int frames, int seed) {
  return PooledTestValues(frames * kVrD, seed, 1.0f);
}

TEST(VRModelTest, FifteenFramesGiveThePostnetFrameFourteen) {
  auto model = VrFrom(VrTestNet().bytes, 1);
  std::vector<float> x = VrFrames(15, 1);
  const std::vector<float> y = model->Inference(x);
  ExpectNearReference(y, VrTestNet().Reference(x), "frame 14");
  EXPECT_EQ(y.size(), static_cast<size_t>(kVrO));
  // A trailing partial frame is not used.
  x.insert(x.end(), {7.f, -7.f});
  EXPECT_EQ(model->Inference(x), y);
  // 15 frames less the 14 dropped leave a postnet of 1 frame; the partial frame adds none.
  EXPECT_EQ(model->GetOutputDims(), (std::vector<int>{1, 1, 1, kVrO}));
}

TEST(VRModelTest, EachCallGetsAPostnetOfItsOwnLength) {
  auto model = VrFrom(VrTestNet().bytes, 1);
  // With a pool of one, all the calls share an interpreter, whose postnet goes from 6 frames to 16
  // and back to 6.
  const std::vector<float> x20 = VrFrames(20, 2);
  const std::vector<float> first = model->Inference(x20);
  ExpectNearReference(first, VrTestNet().Reference(x20), "20 frames");
  const std::vector<float> x30 = VrFrames(30, 3);
  ExpectNearReference(model->Inference(x30), VrTestNet().Reference(x30),
                      "30 frames");
  EXPECT_EQ(model->GetOutputDims(), (std::vector<int>{1, 1, 16, kVrO}));
  // Every call starts from a zeroed ring.
  EXPECT_EQ(model->Inference(x20), first);
  EXPECT_EQ(model->Inference(x20), first);
  EXPECT_EQ(model->GetOutputDims(), (std::vector<int>{1, 1, 6, kVrO}));
}

TEST(VRModelTest, BufferFormWritesExactlyTheOutput) {
  auto model = VrFrom(VrTestNet().bytes, 1);
  std::vector<float> x = VrFrames(17, 4);
  const std::vector<float> y = model->Inference(x);
  // 17 frames leave 3 for the postnet, so 6 values are expected.
  ASSERT_EQ(y.size(), static_cast<size_t>(3 * kVrO));
  // The extra last element is a sentinel: it changes if the call writes past the output.
  std::vector<float> buffer(y.size() + 1, -9.f);
  model->Inference(&x, buffer.data());
  EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.end() - 1), y);
  EXPECT_EQ(buffer.back(), -9.f);
}

TEST(VRModelTest, FourteenFramesOrFewerGiveNothing) {
  auto model = VrFrom(VrTestNet().bytes, 1);
  for (int frames : {0, 1, 14}) {
    std::vector<float> x = VrFrames(frames, 5);
    // At 14 frames this makes 43 values, and 43 / 3 is still 14.
    x.push_back(1.f);  // a partial frame
    EXPECT_TRUE(model->Inference(x).empty()) << frames;
    float guard = -9.f;
    model->Inference(&x, &guard);
    EXPECT_EQ(guard, -9.f) << frames;
  }
}

TEST(VRModelTest, DimsOfAFreshModel) {
  TempModelFile file(VrTestNet().bytes);
  VRModel model(file.path(), "frame", "out", 2);
  EXPECT_EQ(model.GetInputDims(), (std::vector<int>{1, kVrD}));
  // No call has set dim 2 yet, so it is the declared 5 whichever of the two interpreters answers.
  EXPECT_EQ(model.GetOutputDims(),
            (std::vector<int>{1, 1, kVrDeclaredF, kVrO}));
}

// Holds the first prenet run that it sees until released.
class VrGate {
 public:
  VrGate()
      : probes_(nullptr, [this](const std::string&) {
          // Runs on the thread that runs the prenet. The wait below gives the mutex up, so the
          // test thread can get in to see entered_ and to set released_.
          std::unique_lock<std::mutex> lock(mutex_);
          // Later frames of the held call pass straight through, as only the first run is to stop.
          if (entered_) return;
          entered_ = true;
          changed_.notify_all();
          // The predicate covers a Release that comes before the wait: the flag is already set and
          // the thread does not sleep.
          changed_.wait(lock, [this] { return released_; });
        }) {}

  void WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  // Declared last, so it is built after the mutex, condition and flags that its callback uses, and
  // destroyed before them.
  ProbeOps probes_;
};

// With the one interpreter held by a call, GetInputDims and a call with no
// frame for the postnet still answer (a wait would never end).
TEST(VRModelTest, AnswersThatNeedNoInterpreterWhileAllAreBusy) {
  // Must come before the model: the probe op has to exist when the graph loads, and locals are
  // destroyed in reverse order, so it also outlives the model.
  VrGate gate;
  auto model = VrFrom(VrNet({1, kVrD}, true).bytes, 1);
  // More than 14 frames, or the call would return without taking the interpreter and the gate
  // would never be entered.
  const std::vector<float> x = VrFrames(16, 6);
  std::vector<float> held;
  std::thread caller([&] { held = model->Inference(x); });
  gate.WaitUntilEntered();
  // These are EXPECTs because an ASSERT would leave the test with the thread still joinable, and
  // destroying such a thread terminates the process.
  EXPECT_EQ(model->GetInputDims(), (std::vector<int>{1, kVrD}));
  EXPECT_TRUE(model->Inference(VrFrames(14, 7)).empty());
  // Has to precede the join, since the caller cannot finish while the gate holds it.
  gate.Release();
  caller.join();
  ExpectNearReference(held, VrTestNet().Reference(x), "held call");
}

TEST(VRModelTest, ThreadsGetTheirSingleThreadResults) {
  auto model = VrFrom(VrTestNet().bytes, 2);
  std::vector<std::vector<float>> inputs;
  // Lengths run from 15 to 30 frames in steps of 3, so an interpreter may come back from a call
  // with a different postnet length.
  for (int i = 0; i < 6; ++i) inputs.push_back(VrFrames(15 + 3 * i, 10 + i));
  const auto run = [&model](const std::vector<float>& x) {
    return model->Inference(x);
  };
  EXPECT_EQ(ThreadedMismatches(inputs, run), std::vector<int>(8, 0));
}

TEST(VRModelDeathTest, BrokenModelsEndTheProcess) {
  const std::vector<float> x = VrFrames(20, 8);
  // Building the model succeeds; FrameSize ends the first call, because 2 * 3 = 6 values are not
  // the 3 of the last dim. EXPECT_EXIT runs its statement in a child process, so the test carries
  // on.
  auto two_frames = VrFrom(VrNet({2, kVrD}).bytes, 1);
  EXPECT_EXIT(two_frames->Inference(x), ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/vr_model:[0-9]+ Input frame holds 6 "
              "values, not one frame of 3\\.");
  // Dims {5, 4} have no axis 2 to resize. That is found only in a call with more than 14 frames,
  // after the interpreter is taken.
  auto flat_postnet =
      VrFrom(VrNet({1, kVrD}, false, {kVrDeclaredF, kVrP}).bytes, 1);
  EXPECT_EXIT(flat_postnet->Inference(x), ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/vr_model:[0-9]+ Input postnet_input "
              "has 2 dims, no frame axis 2\\.");
  // The name exists in the graph, so construction passes; its being no placeholder matters only
  // once its dims are asked for.
  auto dense_input = VrFrom(VrTestNet().bytes, 1, "prenet_output");
  EXPECT_EXIT(dense_input->GetInputDims(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/single_interpreter:[0-9]+ Node "
              "prenet_output is a kDense node, not a placeholder\\.");
  // Here the constructor itself fails, so building the model is the statement under test.
  EXPECT_EXIT(VrFrom(VrTestNet().bytes, 1, "frame", "nope"),
              ::testing::ExitedWithCode(1),
              "Can not find nope node in Graph\\.");
  EXPECT_EXIT(VrFrom(VrTestNet().bytes, 0), ::testing::ExitedWithCode(1),
              "Pool size 0 is neither -1 nor 1 or more\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
