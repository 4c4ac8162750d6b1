/*
 * Checks the streaming and whole-utterance forms against a small graph whose results are
 * recomputed in plain double arithmetic. VcTestNet draws the weights, serializes them as a model
 * and evaluates the same network in Reference; VcTestModel writes those bytes to a file and opens
 * a VCModel on it. Comparisons with the reference allow a tolerance, while comparisons between two
 * runs of the model are exact. The last tests cover the seed function alone.
 */
#include "nimra/api/vc_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/api/recurrent_reference_for_test.h"
#include "nimra/api/stream_state_for_test.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/concat.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/dropout.h"
#include "nimra/ops/gru.h"
#include "nimra/ops/lstm.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/reshape.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kVcPpg = VCModel::kPpgDim;
constexpr int kVcEncoderH = 3;  // per direction: encoder rows of 6
constexpr int kVcRow = 2 * kVcEncoderH;
constexpr int kVcPrenet = 5;
constexpr int kVcLstm = 4;
// The fed-back frame and the returned one differ in width, 4 against 3, so the two cannot be
// exchanged unnoticed.
constexpr int kVcFrame = 4;  // "decoder_output" and "prev_decoder_output"
constexpr int kVcOut = 3;    // "output"
constexpr float kVcKeep = 0.5f;

// The voice conversion graph:
//   encoder: "input_ppgs" [1, T, 384] -> Reshape [T, 1, 384] -> BGRU
//     "cbhg/bgru/bgru" (state "cbhg/bgru/h") -> Output "encoder_output";
//   decoder: "prev_decoder_output" -> Dense prenet [-> Dropout
//     "decoder/prenet/dropout_1"], joined after "decoder_input" and
//     before "spk_degree" -> LSTM "decoder/lstm_0/lstm" -> Dense
//     "decoder_output" -> Dense "output".
struct VcTestNet {
  explicit VcTestNet(bool with_dropout) : with_dropout(with_dropout) {
    const int H = kVcEncoderH, D = kVcPpg;
    // Index 0 holds the forward direction's weights and index 1 the backward one's. The second
    // argument differs in every call, 70 to 83, so no two weight sets share it.
    for (int d = 0; d < 2; ++d) {
      xw[d] = PooledTestValues(3 * H * D, 70 + d, 0.08f);
      hw[d] = PooledTestValues(3 * H * H, 72 + d, 0.5f);
    }
    gru_b = PooledTestValues(2 * 4 * H, 74, 0.2f);
    prenet_w = PooledTestValues(kVcPrenet * kVcFrame, 75, 0.6f);
    prenet_b = PooledTestValues(kVcPrenet, 76, 0.2f);
    // One encoder row, the prenet output and the speaker degree: 6 + 5 + 1 = 12. It sizes the LSTM
    // input weights here and in Build, so it must be set before both.
    lstm_in = kVcRow + kVcPrenet + 1;
    lstm_xw = PooledTestValues(4 * kVcLstm * lstm_in, 77, 0.5f);
    lstm_hw = PooledTestValues(4 * kVcLstm * kVcLstm, 78, 0.5f);
    lstm_b = PooledTestValues(4 * kVcLstm, 79, 0.2f);
    frame_w = PooledTestValues(kVcFrame * kVcLstm, 80, 0.9f);
    frame_b = PooledTestValues(kVcFrame, 81, 0.3f);
    out_w = PooledTestValues(kVcOut * kVcFrame, 82, 0.7f);
    out_b = PooledTestValues(kVcOut, 83, 0.1f);
    Build();
  }

  // Serializes the graph into bytes. The input, recurrent and output node names have to equal the
  // constants in vc_model.cc, since the model finds its tensors by name.
  void Build() {
    const int H = kVcEncoderH;
    PooledTestGraph g;
    auto input = [&g](const std::string& name, std::vector<int> dims) {
      return g.Add(
          std::make_unique<ops::Placeholder>(name, DataType::kFloat32, dims));
    };
    // The frame axis is declared as 1 and set to the utterance's length by the model. The -1 in
    // the Reshape lets the sequence length follow it.
    Edge* ppgs = input("input_ppgs", {1, 1, kVcPpg});
    Edge* seq = g.Add(std::make_unique<ops::Reshape>(
        "encoder/sequence", ppgs, std::vector<int>{-1, 1, kVcPpg}));
    Edge* h = input("cbhg/bgru/h", {2, 1, H});
    Edge* fxw = g.AddConst("cbhg/bgru/fxw", {3, H, kVcPpg}, xw[0]);
    Edge* fhw = g.AddConst("cbhg/bgru/fhw", {3, H, H}, hw[0]);
    Edge* bxw = g.AddConst("cbhg/bgru/bxw", {3, H, kVcPpg}, xw[1]);
    Edge* bhw = g.AddConst("cbhg/bgru/bhw", {3, H, H}, hw[1]);
    Edge* b = g.AddConst("cbhg/bgru/b", {2, 4, H}, gru_b);
    Edge* bgru = g.Add(std::make_unique<ops::BGRU>("cbhg/bgru/bgru", seq, h,
                                                   fxw, fhw, bxw, bhw, b));
    g.Add(std::make_unique<ops::Output>("encoder_output", bgru));

    // No edge leads here from "encoder_output"; the model copies one row across per step. That gap
    // is what lets encoder and decoder run as separate node lists.
    Edge* row = input("decoder_input", {1, 1, kVcRow});
    Edge* prev = input("prev_decoder_output", {1, 1, kVcFrame});
    Edge* degree = input("spk_degree", {1, 1, 1});
    Edge* pw = g.AddConst("decoder/prenet/w", {kVcPrenet, kVcFrame}, prenet_w);
    Edge* pb = g.AddConst("decoder/prenet/b", {kVcPrenet}, prenet_b);
    Edge* prenet = g.Add(
        std::make_unique<ops::Dense>("decoder/prenet/dense", prev, pw, pb));
    if (with_dropout) {
      prenet = g.Add(std::make_unique<ops::Dropout>("decoder/prenet/dropout_1",
                                                    prenet, kVcKeep));
    }
    // The join order, encoder row, prenet, degree, fixes which LSTM weight column meets which
    // value. Reference builds its input vector in the same order.
    Edge* x = g.Add(std::make_unique<ops::Concat>("decoder/join", row, prenet));
    x = g.Add(std::make_unique<ops::Concat>("decoder/join_degree", x, degree));
    Edge* lh = input("decoder/lstm_0/h", {1, kVcLstm});
    Edge* lc = input("decoder/lstm_0/c", {1, kVcLstm});
    Edge* lxw = g.AddConst("decoder/lstm_0/xw", {4, kVcLstm, lstm_in}, lstm_xw);
    Edge* lhw = g.AddConst("decoder/lstm_0/hw", {4, kVcLstm, kVcLstm}, lstm_hw);
    Edge* lb = g.AddConst("decoder/lstm_0/b", {4, kVcLstm}, lstm_b);
    Edge* lstm = g.Add(std::make_unique<ops::LSTM>("decoder/lstm_0/lstm", x, lh,
                                                   lc, lxw, lhw, lb));
    Edge* fw = g.AddConst("decoder_output/w", {kVcFrame, kVcLstm}, frame_w);
    Edge* fb = g.AddConst("decoder_output/b", {kVcFrame}, frame_b);
    Edge* frame =
        g.Add(std::make_unique<ops::Dense>("decoder_output", lstm, fw, fb));
    Edge* ow = g.AddConst("output/w", {kVcOut, kVcFrame}, out_w);
    Edge* ob = g.AddConst("output/b", {kVcOut}, out_b);
    g.Add(std::make_unique<ops::Dense>("output", frame, ow, ob));
    bytes = g.Bytes();
  }

  // The encoder rows [T, 6]: the forward states, then the backward ones.
  std::vector<std::vector<double>> Encoder(const std::vector<float>& ppgs,
                                           int T) const {
    std::vector<std::vector<double>> rows(T);
    for (int d = 0; d < 2; ++d) {
      std::vector<double> h(kVcEncoderH, 0.0);
      for (int s = 0; s < T; ++s) {
        // The backward pass visits the frames from the end: with T = 3, s = 0 handles t = 2. Each
        // state is appended to the row of its own frame, and because direction 0 finishes first,
        // every row holds forward values before backward ones.
        const int t = d == 0 ? s : T - 1 - s;
        const std::vector<double> x(ppgs.begin() + t * kVcPpg,
                                    ppgs.begin() + (t + 1) * kVcPpg);
        // The biases of both directions lie in one array, 4 * 3 = 12 values each, so the backward
        // ones start at index 12.
        GruLayerStepForTest(xw[d], hw[d], gru_b.data() + d * 4 * kVcEncoderH, x,
                            &h);
        rows[t].insert(rows[t].end(), h.begin(), h.end());
      }
    }
    return rows;
  }

  // The kept elements' scale, or 0, from the minimal-standard generator
  // (multiplier 16807, modulus 2^31 - 1) started at the seed.
  static std::vector<double> Mask(uint64_t seed) {
    const uint64_t m = 2147483647;
    // A zero state would stay zero under multiplication, so it is replaced by 1.
    uint64_t s = seed % m == 0 ? 1 : seed % m;
    std::vector<double> mask(kVcPrenet);
    for (double& v : mask) {
      // The product stays below 2^46 and so fits in 64 bits. Seed 1 gives 16807 as the first
      // state, and 16806 / 2^31 is far below 0.5, so the first element is kept with scale 2.
      s = s * 16807 % m;
      v = double(s - 1) / 2147483648.0 < kVcKeep ? 1.0 / kVcKeep : 0.0;
    }
    return mask;
  }

  // Every output frame of the utterance, joined.
  std::vector<double> Reference(const std::vector<float>& ppgs) const {
    const int T = static_cast<int>(ppgs.size() / kVcPpg);
    const std::vector<std::vector<double>> rows = Encoder(ppgs, T);
    // Drawn once and applied to every frame, so the comparison expects the dropout to repeat one
    // mask for the whole stream. Without dropout a mask of ones leaves the prenet unchanged.
    const std::vector<double> mask = with_dropout
                                         ? Mask(VCStreamSeed(ppgs))
                                         : std::vector<double>(kVcPrenet, 1.0);
    // The same start as the model's StartDecoder: a zero previous frame and zero recurrent state.
    std::vector<double> prev(kVcFrame, 0.0), h(kVcLstm, 0.0), c(kVcLstm, 0.0);
    std::vector<double> out;
    for (int t = 0; t < T; ++t) {
      std::vector<double> x = rows[t];
      const std::vector<double> prenet =
          DenseReference(prev, kVcFrame, kVcPrenet, prenet_w, prenet_b);
      for (int i = 0; i < kVcPrenet; ++i) x.push_back(prenet[i] * mask[i]);
      // Stands for "spk_degree", which the model feeds as 1.
      x.push_back(1.0);
      // The 4 * 4 = 16 gate inputs are the sum of an input part and a recurrent part. The bias
      // goes into the first product and zeros into the second, so it is counted once.
      std::vector<double> a =
          DenseReference(x, lstm_in, 4 * kVcLstm, lstm_xw, lstm_b);
      const std::vector<double> r =
          DenseReference(h, kVcLstm, 4 * kVcLstm, lstm_hw,
                         std::vector<float>(4 * kVcLstm, 0.0f));
      for (int u = 0; u < 4 * kVcLstm; ++u) a[u] += r[u];
      LstmStepForTest(a, &h, &c);
      // Feeds the 4-value frame back into the next step's prenet, while the 3-value output
      // computed from it is what gets collected.
      prev = DenseReference(h, kVcLstm, kVcFrame, frame_w, frame_b);
      const std::vector<double> y =
          DenseReference(prev, kVcFrame, kVcOut, out_w, out_b);
      out.insert(out.end(), y.begin(), y.end());
    }
    return out;
  }

  bool with_dropout;
  std::vector<float> xw[2], hw[2], gru_b, prenet_w, prenet_b;
  int lstm_in;
  std::vector<float> lstm_xw, lstm_hw, lstm_b, frame_w, frame_b, out_w, out_b;
  std::string bytes;
};

// Both networks are built on the first call, whichever is asked for, and then shared by the tests.
const VcTestNet& VcNet(bool with_dropout = true) {
  static const VcTestNet with(true), without(false);
  return with_dropout ? with : without;
}

// The model over a file of its own (the death tests' children would lose
// a file shared between tests).
class VcTestModel {
 public:
  explicit VcTestModel(int pool, bool with_dropout = true)
      : file_(VcNet(with_dropout).bytes), model_(file_.path(), pool) {}
  VCModel* operator->() { return &model_; }
  VCModel& operator*() { return model_; }

 private:
  // Declared before the model, so the file exists when the model opens its path and is destroyed
  // after the model.
  TempModelFile file_;
  VCModel model_;
};

std::vector<float> VcPpgs(int frames, int seed) {
  return PooledTestValues(size_t(frames) * kVcPpg, seed, 1.0f);
}

// Steps a stream to its end; returns the answers in order.
std::vector<bool> VcStepAll(VCModel* model, std::shared_ptr<VCState> state,
                            const std::vector<float>& ppgs,
                            std::vector<float>* out) {
  std::vector<bool> answers;
  do {
    answers.push_back(model->Inference(state, ppgs, out));
  } while (answers.back() && answers.size() < 100);
  return answers;
}

// Reads from the interpreter the state holds, so the reference is for use while the state is
// alive.
const Tensor& VcTensor(const VCState& state, const char* node) {
  return *state.interpreter->GetTensor(DefaultEdgeName(node));
}

TEST(VCModelTest, OneFrameDecodesOnceAndNeverCarries) {
  VcTestModel model(1);
  auto state = model->CreateVCState();
  const std::vector<float> ppgs = VcPpgs(1, 1);
  std::vector<float> out;
  EXPECT_FALSE(model->Inference(state, ppgs, &out));
  ExpectNearReference(out, VcNet().Reference(ppgs), "T=1");
  // A single frame is also the last, so Step returns before it carries state, copies the frame
  // back or advances. The previous-output tensor therefore still holds the zeros written at the
  // start.
  EXPECT_EQ(state->step, 0);
  const Tensor& prev = VcTensor(*state, "prev_decoder_output");
  EXPECT_EQ(std::vector<float>(prev.data<float>(),
                               prev.data<float>() + prev.NumElements()),
            std::vector<float>(kVcFrame, 0.0f));
}

TEST(VCModelTest, TFramesTakeTCallsAndComeOutInOrder) {
  VcTestModel model(1);
  auto state = model->CreateVCState();
  const std::vector<float> ppgs = VcPpgs(6, 2);
  std::vector<float> out;
  const std::vector<bool> answers = VcStepAll(&*model, state, ppgs, &out);
  // Six frames give five true answers and a false one that still delivers the sixth frame.
  EXPECT_EQ(answers, std::vector<bool>({true, true, true, true, true, false}));
  ExpectNearReference(out, VcNet().Reference(ppgs), "T=6");
  // Finished: nothing more is decoded.
  EXPECT_FALSE(model->Inference(state, ppgs, &out));
  EXPECT_EQ(out.size(), size_t(6 * kVcOut));
}

TEST(VCModelTest, StreamsOverTheSamePpgsAgreeOnAnyInterpreter) {
  VcTestModel model(2);
  const std::vector<float> ppgs = VcPpgs(4, 3);
  // Both interpreters first serve other utterances of other lengths.
  auto a = model->CreateVCState();
  auto b = model->CreateVCState();
  std::vector<float> other;
  VcStepAll(&*model, a, VcPpgs(7, 4), &other);
  VcStepAll(&*model, b, VcPpgs(2, 5), &other);
  // Both states must let go of their interpreters first, since the pool has two and the next
  // creations would otherwise wait.
  a.reset();
  b.reset();
  auto first = model->CreateVCState();
  auto second = model->CreateVCState();
  // Confirms that the two streams really run on different interpreters, without which the exact
  // comparison would show less.
  ASSERT_NE(first->interpreter, second->interpreter);
  std::vector<float> out1, out2;
  VcStepAll(&*model, first, ppgs, &out1);
  VcStepAll(&*model, second, ppgs, &out2);
  EXPECT_EQ(out1, out2);
  ExpectNearReference(out1, VcNet().Reference(ppgs), "after other streams");
}

TEST(VCModelTest, TrailingValuesAreNotDecodedButSeedTheDropout) {
  VcTestModel model(1);
  const std::vector<float> whole = VcPpgs(3, 6);
  std::vector<float> ppgs = whole;
  // 3 * 384 + 100 = 1252 values still make 3 whole frames, so the tail can reach the output
  // through the dropout seed but not through the encoder.
  ppgs.resize(whole.size() + 100, 0.25f);
  // 1252 values: every 78th is sampled, so index 1248 is, 1250 is not.
  std::vector<float> sampled_changed = ppgs, unsampled_changed = ppgs;
  sampled_changed[1248] = -0.5f;
  unsampled_changed[1250] = -0.5f;
  const std::vector<float> out = model->Inference(ppgs);
  ExpectNearReference(out, VcNet().Reference(ppgs), "with a tail");
  EXPECT_EQ(out.size(), size_t(3 * kVcOut));
  EXPECT_EQ(model->Inference(unsampled_changed), out);
  // The decoded frames are identical, so the results can differ only through the mask. Five
  // kept-or-dropped elements leave few patterns, and two seeds may share one, so other input
  // values could make this line fail.
  EXPECT_NE(model->Inference(sampled_changed), out);
}

TEST(VCModelTest, GraphWithoutTheDropoutRuns) {
  // GetDropout finds no such node in this graph, and StartDecoder then skips the seeding.
  VcTestModel model(1, false);
  const std::vector<float> ppgs = VcPpgs(3, 7);
  ExpectNearReference(model->Inference(ppgs), VcNet(false).Reference(ppgs),
                      "no dropout");
}

TEST(VCModelTest, WholeUtteranceFormsAppendOrStartEmpty) {
  VcTestModel model(1);
  const std::vector<float> ppgs = VcPpgs(3, 8);
  std::vector<float> streamed;
  // The state is a temporary that ends with this statement, which frees the pool's one interpreter
  // for the calls below.
  VcStepAll(&*model, model->CreateVCState(), ppgs, &streamed);
  EXPECT_EQ(model->Inference(ppgs), streamed);
  std::vector<float> out = {7.0f, 8.0f};
  model->Inference(ppgs, &out);
  std::vector<float> want = {7.0f, 8.0f};
  want.insert(want.end(), streamed.begin(), streamed.end());
  EXPECT_EQ(out, want);
}

TEST(VCModelTest, FewerThanOneFrameGivesNothing) {
  VcTestModel model(1);
  // 383 values make 0 whole frames. The first call marks the stream finished without running a
  // node, and the second gets the same answer; the value already in the vector must survive both.
  const std::vector<float> short_ppgs(kVcPpg - 1, 0.5f);
  auto state = model->CreateVCState();
  std::vector<float> out = {1.0f};
  EXPECT_FALSE(model->Inference(state, short_ppgs, &out));
  EXPECT_FALSE(model->Inference(state, short_ppgs, &out));
  state.reset();  // the pool's one interpreter
  model->Inference(short_ppgs, &out);
  EXPECT_EQ(out, std::vector<float>{1.0f});
  EXPECT_TRUE(model->Inference(std::vector<float>()).empty());
}

TEST(VCModelTest, PoolOfOneLetsASecondStateWaitForTheFirstsEnd) {
  VcTestModel model(1);
  // The first state is passed as a temporary, so the test body keeps no reference that would hold
  // the interpreter back.
  ExpectCreateWaitsForTheRelease(model->CreateVCState(),
                                 [&model] { return model->CreateVCState(); });
}

TEST(VCModelTest, StreamsOnTwoThreadsGiveTheirSingleThreadResults) {
  VcTestModel model(2);
  const std::vector<std::vector<float>> inputs = {VcPpgs(3, 9), VcPpgs(5, 10),
                                                  VcPpgs(1, 11)};
  // Computed before the threads start, one utterance at a time, as the values each concurrent
  // stream must match exactly.
  std::vector<std::vector<float>> expected;
  for (const auto& ppgs : inputs) expected.push_back(model->Inference(ppgs));
  std::vector<int> mismatches(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The threads start one input apart, 0, 1, 2 against 1, 2, 0, so utterances of different
        // lengths tend to overlap. Each thread counts in its own element, which needs no lock, and
        // the counts are read after the joins.
        const size_t k = (t + i) % inputs.size();
        std::vector<float> out;
        VcStepAll(&*model, model->CreateVCState(), inputs[k], &out);
        if (out != expected[k]) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(2, 0));
}

TEST(VCModelDeathTest, AnotherFrameCountWithinAStreamEndsTheProcess) {
  VcTestModel model(1);
  auto state = model->CreateVCState();
  std::vector<float> out;
  // The first call fixes the stream at 3 frames and leaves it unfinished. The 2-frame call then
  // has to end in Step's frame check, and the pattern expects both counts in the message.
  ASSERT_TRUE(model->Inference(state, VcPpgs(3, 12), &out));
  EXPECT_DEATH(model->Inference(state, VcPpgs(2, 12), &out),
               "Check failed at nimra/api/vc_model:[0-9]+ The PPG vector "
               "holds 2 frames; the stream began with 3\\.");
}

TEST(VCStreamSeedTest, EqualVectorsAndSignedZerosGiveEqualSeeds) {
  const std::vector<float> v = PooledTestValues(1000, 13, 1.0f);
  EXPECT_EQ(VCStreamSeed(v), VCStreamSeed(std::vector<float>(v)));
  // 40 values are sampled with stride 2 from index 0, so the changed first element counts. The
  // comparison with the all-ones vector shows that a zero there does alter the seed.
  std::vector<float> plus(40, 1.0f), minus(40, 1.0f);
  plus[0] = 0.0f;
  minus[0] = -0.0f;
  EXPECT_EQ(VCStreamSeed(plus), VCStreamSeed(minus));
  EXPECT_NE(VCStreamSeed(plus), VCStreamSeed(std::vector<float>(40, 1.0f)));
  EXPECT_EQ(VCStreamSeed({}), 0u);
}

TEST(VCStreamSeedTest, OnlyTheSampledValuesAndTheLengthCount) {
  struct Case {
    size_t n;
    size_t sampled;  // values whose change changes the seed
  };
  // n <= 16 samples every value; above, every (n / 16)-th from index 0.
  const Case cases[] = {{1, 1},   {16, 16}, {17, 17}, {31, 31},
                        {32, 16}, {47, 24}, {50, 17}, {1252, 17}};
  for (const Case& c : cases) {
    const std::vector<float> v = PooledTestValues(c.n, 14, 1.0f);
    const uint64_t seed = VCStreamSeed(v);
    const size_t stride = c.n > 16 ? c.n / 16 : 1;
    size_t sampled = 0;
    // Changes one element at a time, so each index is shown to count exactly when it is a multiple
    // of the stride.
    for (size_t i = 0; i < c.n; ++i) {
      std::vector<float> changed = v;
      changed[i] += 0.5f;
      const bool counts = VCStreamSeed(changed) != seed;
      EXPECT_EQ(counts, i % stride == 0) << "n " << c.n << " index " << i;
      sampled += counts;
    }
    EXPECT_EQ(sampled, c.sampled) << "n " << c.n;
    EXPECT_LE(sampled, 31u);
    // Dropping the last value changes the count the seed starts from, and at n = 32 the stride as
    // well, from 2 to 1. At n = 1 the shorter vector is empty and its seed is 0.
    EXPECT_NE(VCStreamSeed(std::vector<float>(v.begin(), v.end() - 1)), seed)
        << "n " << c.n;
  }
}

TEST(VCStreamSeedTest, SeedsDifferAcrossInputs) {
  std::set<uint64_t> seeds;
  // Each input has 768 values, of which every 48th is sampled, so 16 values have to tell the 50
  // vectors apart. A repeated seed would leave the set smaller than 50.
  for (int s = 0; s < 50; ++s) seeds.insert(VCStreamSeed(VcPpgs(2, s)));
  EXPECT_EQ(seeds.size(), 50u);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
