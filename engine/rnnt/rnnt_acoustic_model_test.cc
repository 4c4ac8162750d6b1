/*
 * Checks the empty RNN-T model and the engine-backed one on small generated networks. Expected
 * values come from running the same network files directly through the engine, so most results are
 * compared exactly, float by float. The helpers write inputs through the model's buffer pointers
 * in the order a decoder does: encoder chunk, then frame and temperature, then label and hidden
 * state for each expansion. A scripted session built on them is first run alone and then
 * interleaved or threaded with others, so state leaking between copies shows up as a difference.
 * Attention feeds are checked in the same way against a separately loaded network.
 */
#include "engine/rnnt/rnnt_acoustic_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/rnnt/rnnt_networks_for_test.h"
#include "nimra/api/dict_model.h"
#include "nimra/api/e2e_model.h"
#include "nimra/api/rnnt_model.h"

namespace zelvar {

// Stands outside the unnamed namespace because the model's friend declaration names the class in
// zelvar; inside it, this would be a different class without access.
class RnntNimraAcousticModelPeer {
 public:
  static const nimra::DictModel* AttDecoder(const RnntNimraAcousticModel& m) {
    return m.att_decoder_.get();
  }
};

namespace {

using rnnt_test::RnntModelFiles;
using rnnt_test::RnntNetSizes;

const RnntNetSizes kAmSizes;  // C 6, D 4, E 6, V 5, H 4, F 8
// The failure prefix is a regular expression, since the file's directory and the line number vary;
// each death test appends the message it expects.
const char kAmCheck[] = "Check failed at [^ ]*rnnt_acoustic_model.cc:[0-9]+";

// Built on first use and then shared by the tests. The heap object is never deleted, so its
// destructor does not run at exit.
const RnntModelFiles& AmFiles() {
  static const RnntModelFiles* files = new RnntModelFiles(kAmSizes);
  return *files;
}

std::unique_ptr<RnntNimraAcousticModel> ReadAm(const std::string& paths) {
  auto model = std::make_unique<RnntNimraAcousticModel>();
  model->Read(paths);
  return model;
}

// The null check is a non-fatal EXPECT because ASSERT needs a function returning void; a null copy
// is recorded as a failure and still returned.
std::unique_ptr<RnntAcousticModelInterface> CopyOf(
    const RnntNimraAcousticModel& model) {
  std::unique_ptr<RnntAcousticModelInterface> copy = model.Copy();
  EXPECT_NE(copy, nullptr);
  return copy;
}

// The label must be in [0, labels), as the index is not checked. With 5 labels, label 3 gives 0 0
// 0 1 0.
std::vector<float> OneHot(int label) {
  std::vector<float> v(kAmSizes.labels, 0.0f);
  v[label] = 1.0f;
  return v;
}

// The session tests generate a chunk again instead of storing it, so they rely on one seed giving
// the same values each time.
std::vector<float> ChunkValues(int seed) {
  return nimra::PooledTestValues(kAmSizes.chunk * kAmSizes.feat_dim, seed,
                                 1.0f);
}

// The input pointer is fetched for every chunk because a reset invalidates earlier ones. The
// result is copied out of the model's buffer, rows times width floats, so that a later run cannot
// change it; here that is 2 * 6 = 12 floats.
std::vector<float> EncodeChunk(RnntAcousticModelInterface* model,
                               const std::vector<float>& chunk) {
  std::memcpy(model->GetEncoderInputDataPointer(), chunk.data(),
              chunk.size() * sizeof(float));
  const float* out = model->DoEncoder();
  return std::vector<float>(
      out, out + model->GetEncoderOutputChunkSize() *
                     model->GetEncoderOutputDim());
}

// One expansion in the decoder's calling order; the frame and temperature
// are set by the caller.
std::vector<float> Expand(RnntAcousticModelInterface* model, int label,
                          const std::vector<float>& hidden) {
  const std::vector<float> one_hot = OneHot(label);
  std::memcpy(model->GetDecoderInputDataPointerFromDecoder(), one_hot.data(),
              one_hot.size() * sizeof(float));
  // This is the pointer form, which checks no size: hidden must hold at least GetDecoderHiddenDim
  // values.
  model->SetDecoderHiddenData(hidden.data());
  const float* out = model->DoDecoder();
  return std::vector<float>(out, out + model->GetDecoderOutputDim());
}

// The frame must be exactly one encoder row wide, since the number of bytes copied comes from the
// vector. Once set, a frame serves several expansions.
void SetFrame(RnntAcousticModelInterface* model,
              const std::vector<float>& frame) {
  std::memcpy(model->GetDecoderInputDataPointerFromEncoder(), frame.data(),
              frame.size() * sizeof(float));
}

// The decoder network run directly.
struct DirectJoint {
  DirectJoint()
      : model(AmFiles().decoder.path(), "input", "from_encoder", "output") {}
  // Takes the inverse temperature itself, where the model under test takes the scale and inverts
  // it. Both states are set before every run, so a result does not depend on the runs before it.
  std::vector<float> Run(int label, const std::vector<float>& frame,
                         const std::vector<float>& hidden, float inverse) {
    model.SetState("gru/h", hidden);
    model.SetState("t_scale_inverse", std::vector<float>{inverse});
    return model.Inference(OneHot(label), frame);
  }
  nimra::RNNTModel model;
};

TEST(RnntOrtAcousticModelTest, ProvidesNoNetwork) {
  RnntOrtAcousticModel model;
  EXPECT_EQ(model.GetAcousticModelType(), kAcousticModelRnnt);
  EXPECT_EQ(model.GetFeatureType(), kFbank);
  model.SetFeatureType(kBatchCMNFbank);
  EXPECT_EQ(model.GetFeatureType(), kBatchCMNFbank);
  // The stream overload is callable here only through the class's using declaration; the path
  // override would otherwise hide it.
  std::istringstream empty;
  model.Read(empty, true);
  model.Read("/nonexistent/models");
  model.SetEncoderInputChunkSize(16);
  EXPECT_EQ(model.GetEncoderInputChunkSize(), 0);
  EXPECT_EQ(model.GetEncoderOutputDim(), 0);
  EXPECT_EQ(model.GetDecoderHiddenDim(), 0);
  model.SetDecoderHiddenData(std::vector<float>{1.0f});
  EXPECT_TRUE(model.GetDecoderHiddenData().empty());
  EXPECT_EQ(model.GetEncoderInputDataPointer(), nullptr);
  EXPECT_EQ(model.DoEncoder(), nullptr);
  EXPECT_EQ(model.DoDecoder(), nullptr);
  EXPECT_EQ(model.DoAttDecoder(), nullptr);
  EXPECT_EQ(model.Copy(), nullptr);
}

TEST(RnntNimraAcousticModelTest, ModelListsAndDims) {
  const RnntModelFiles& f = AmFiles();
  struct Case {
    std::string paths;
    int att_dim;
  };
  // Empty fields must not count as paths, so "encoder,,decoder" and a list with outer commas both
  // load two networks. Four paths load no attention decoder, because only a list of exactly three
  // does.
  const Case cases[] = {
      {f.Paths(false), 0},
      {f.Paths(true), kAmSizes.att_outputs},
      {f.encoder.path() + ",," + f.decoder.path(), 0},
      {"," + f.Paths(false) + ",", 0},
      {f.Paths(true) + "," + f.attention.path(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths);
    RnntNimraAcousticModel model;
    // Set to another type first, so that the kFbank expected below must come from Read.
    model.SetFeatureType(kBatchCMNFbank);
    model.Read(c.paths);
    EXPECT_EQ(model.GetFeatureType(), kFbank);
    EXPECT_EQ(model.GetAcousticModelType(), kAcousticModelRnnt);
    EXPECT_EQ(model.GetEncoderInputChunkSize(), kAmSizes.chunk);
    EXPECT_EQ(model.GetEncoderInputFeatDim(), kAmSizes.feat_dim);
    EXPECT_EQ(model.GetEncoderOutputChunkSize(),
              kAmSizes.chunk / kAmSizes.subsampling);
    EXPECT_EQ(model.GetEncoderOutputDim(), kAmSizes.encoder_dim);
    EXPECT_EQ(model.GetDecoderHiddenDim(), kAmSizes.hidden);
    EXPECT_EQ(model.GetDecoderOutputDim(), kAmSizes.labels);
    EXPECT_EQ(model.GetAttDecoderOutputDim(), c.att_dim);
    EXPECT_EQ(RnntNimraAcousticModelPeer::AttDecoder(model) != nullptr,
              c.att_dim != 0);
    // The size the encoder already has is the one value this call accepts.
    model.SetEncoderInputChunkSize(kAmSizes.chunk);
    EXPECT_EQ(model.GetEncoderInputChunkSize(), kAmSizes.chunk);
  }
}

// GoogleTest runs suites whose names end in DeathTest first, so these child processes start before
// the threaded test creates its threads. Each EXPECT_EXIT statement runs in a child, leaving the
// parent's model as it was.
TEST(RnntNimraAcousticModelDeathTest, RefusedArgumentsEndTheProcess) {
  const RnntModelFiles& f = AmFiles();
  const std::string one = f.encoder.path();
  EXPECT_EXIT(ReadAm(one), ::testing::ExitedWithCode(1),
              std::string(kAmCheck) + "\nsize is 1\nmodels_path is " + one);
  auto model = ReadAm(f.Paths(false));
  EXPECT_EXIT(model->SetEncoderInputChunkSize(9),
              ::testing::ExitedWithCode(1),
              std::string(kAmCheck) +
                  " The chunk size is fixed to: 6\nPassed chunk size is:9");
  // Three values are one short of the hidden size 4; the check comes before the state is copied.
  EXPECT_EXIT(model->SetDecoderHiddenData(std::vector<float>(3)),
              ::testing::ExitedWithCode(1),
              std::string(kAmCheck) +
                  " The hidden state has 4 values, the vector 3");
  // These can stay uninitialized, because the missing attention decoder ends the process before
  // anything is written through them.
  int* input;
  float *mask, *memory, *pe;
  const std::string no_att =
      std::string(kAmCheck) +
      " The RNN-T model list has no attention decoder";
  EXPECT_EXIT(model->MutableAttDecoderInput(2, 1, 3, &input, &mask, &memory,
                                            &pe),
              ::testing::ExitedWithCode(1), no_att);
  EXPECT_EXIT(model->DoAttDecoder(), ::testing::ExitedWithCode(1), no_att);
  RnntNimraAcousticModel unread;
  EXPECT_EXIT(unread.Copy(), ::testing::ExitedWithCode(1),
              std::string(kAmCheck) +
                  " Copy of an RNN-T model that was not read");
}

TEST(RnntNimraAcousticModelTest, EncoderCarriesItsStateUntilReset) {
  auto loaded = ReadAm(AmFiles().Paths(false));
  auto model = CopyOf(*loaded);
  nimra::E2EModel direct(AmFiles().encoder.path(), "input",
                         "lstm-3/lstm/proj/dense");
  // The second chunk is run twice directly, once after the first chunk and once after a reset,
  // giving the two results the model must reproduce.
  const std::vector<float> c1 = ChunkValues(1), c2 = ChunkValues(2);
  const std::vector<float> r1 = direct.Inference(c1);
  const std::vector<float> r2 = direct.Inference(c2);
  direct.Reset();
  const std::vector<float> r2_alone = direct.Inference(c2);
  ASSERT_EQ(r1.size(), size_t(2 * kAmSizes.encoder_dim));
  ASSERT_NE(r2, r2_alone);  // the state matters

  EXPECT_EQ(EncodeChunk(model.get(), c1), r1);
  EXPECT_EQ(EncodeChunk(model.get(), c2), r2);
  // The reset must bring back the result of a fresh start, not the one that follows c1.
  model->ResetHiddenValue();
  EXPECT_EQ(EncodeChunk(model.get(), c2), r2_alone);
}

TEST(RnntNimraAcousticModelTest, DecoderIsTheJointNetworkWithItsState) {
  auto loaded = ReadAm(AmFiles().Paths(false));
  auto model = CopyOf(*loaded);
  DirectJoint direct;
  const int E = kAmSizes.encoder_dim, H = kAmSizes.hidden;
  const std::vector<float> frame = nimra::PooledTestValues(E, 5, 1.0f);
  const std::vector<float> h0 = nimra::PooledTestValues(H, 6, 0.8f);
  SetFrame(model.get(), frame);
  model->SetTemperatureScale(1.0f);
  // Both expansions start from h0 and reuse the frame and temperature set above, as a decoder does
  // when it tries several labels on one frame.
  for (int label : {0, 3}) {
    SCOPED_TRACE(label);
    const std::vector<float> want = direct.Run(label, frame, h0, 1.0f);
    EXPECT_EQ(Expand(model.get(), label, h0), want);
    const std::vector<float> h1 = model->GetDecoderHiddenData();
    ASSERT_EQ(h1.size(), size_t(H));
    EXPECT_EQ(h1, direct.model.GetState("gru/h"));
    // A changed state shows that the getter returns what the run wrote, not what was put in.
    EXPECT_NE(h1, h0);
    // Log-probabilities.
    double sum = 0;
    for (float v : want) sum += std::exp(double(v));
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  // The vector form sets the same state.
  model->SetDecoderHiddenData(h0);
  // Expand is not used here, because it would set the hidden state again through the pointer form.
  const std::vector<float> one_hot = OneHot(2);
  std::memcpy(model->GetDecoderInputDataPointerFromDecoder(), one_hot.data(),
              one_hot.size() * sizeof(float));
  const float* out = model->DoDecoder();
  EXPECT_EQ(std::vector<float>(out, out + kAmSizes.labels),
            direct.Run(2, frame, h0, 1.0f));
}

TEST(RnntNimraAcousticModelTest, TemperatureScalesTheJointLogits) {
  auto loaded = ReadAm(AmFiles().Paths(false));
  auto model = CopyOf(*loaded);
  const std::vector<float> frame =
      nimra::PooledTestValues(kAmSizes.encoder_dim, 9, 1.0f);
  const std::vector<float> h0 = nimra::PooledTestValues(kAmSizes.hidden, 8, 1);
  SetFrame(model.get(), frame);
  model->SetTemperatureScale(1.0f);
  const std::vector<float> plain = Expand(model.get(), 1, h0);
  model->SetTemperatureScale(2.0f);
  const std::vector<float> halved = Expand(model.get(), 1, h0);
  // log_softmax(z / 2) from log_softmax(z), which differs from z by a
  // constant, in double.
  double lse = 0;
  // The unknown constant cancels when the halved values are normalized again. For probabilities
  // 0.8 and 0.2 the square roots are 0.894 and 0.447, with sum 1.342, which gives 0.667 and 0.333.
  for (float v : plain) lse += std::exp(0.5 * v);
  lse = std::log(lse);
  for (size_t k = 0; k < plain.size(); ++k) {
    EXPECT_NEAR(halved[k], 0.5 * plain[k] - lse, 1e-5) << k;
  }
  // After a reset the inverse temperature is 0: every label equally likely
  // until it is set again.
  model->ResetHiddenValue();
  // The pointer used before the reset is invalid; SetFrame fetches a new one.
  SetFrame(model.get(), frame);
  // With inverse temperature 0 all logits become 0, so each of the 5 labels gets -log(5), about
  // -1.609.
  for (float v : Expand(model.get(), 1, h0)) {
    EXPECT_NEAR(v, -std::log(double(kAmSizes.labels)), 1e-6);
  }
  model->SetTemperatureScale(2.0f);
  EXPECT_EQ(Expand(model.get(), 1, h0), halved);
}

// One session's calls over its own inputs: per chunk the encoder, then per
// encoder frame two expansions from the session's hidden state.
class AmSessionScript {
 public:
  // The model is not owned and must outlive the script.
  AmSessionScript(RnntAcousticModelInterface* model, int seed)
      : model_(model),
        seed_(seed),
        hidden_(nimra::PooledTestValues(kAmSizes.hidden, seed, 0.5f)) {}

  // Returns the encoder output followed by the joint rows: 12 floats plus 2 frames * 2 labels * 5
  // scores, 32 in all. Both the encoder's state and hidden_ carry over to the next call, so chunks
  // must be stepped in order from 0.
  std::vector<float> Step(int chunk) {
    std::vector<float> out = EncodeChunk(model_, ChunkValues(seed_ + chunk));
    const int E = model_->GetEncoderOutputDim();
    const std::vector<float> encoded = out;
    for (int t = 0; t < model_->GetEncoderOutputChunkSize(); ++t) {
      SetFrame(model_, std::vector<float>(encoded.begin() + t * E,
                                          encoded.begin() + (t + 1) * E));
      model_->SetTemperatureScale(1.5f);
      // The second label varies with session, chunk and frame: seed 10, chunk 1, frame 0 gives 11
      // % 5 = 1. It can also be 0, which repeats the first label from a newer hidden state.
      for (int label : {0, (seed_ + chunk + t) % kAmSizes.labels}) {
        const std::vector<float> joint = Expand(model_, label, hidden_);
        // Read straight after the run, since the next Expand overwrites the model's hidden state.
        hidden_ = model_->GetDecoderHiddenData();
        out.insert(out.end(), joint.begin(), joint.end());
      }
    }
    return out;
  }

 private:
  RnntAcousticModelInterface* model_;
  int seed_;
  std::vector<float> hidden_;
};

constexpr int kAmScriptChunks = 4;

// Gives the reference for a seed: a fresh copy runs all chunks with no other session in between.
std::vector<std::vector<float>> RunScriptAlone(
    const RnntNimraAcousticModel& loaded, int seed) {
  auto copy = CopyOf(loaded);
  AmSessionScript script(copy.get(), seed);
  std::vector<std::vector<float>> steps;
  for (int i = 0; i < kAmScriptChunks; ++i) steps.push_back(script.Step(i));
  return steps;
}

TEST(RnntNimraAcousticModelTest, CopiesHaveTheirOwnStateAndShareAttention) {
  auto loaded = ReadAm(AmFiles().Paths(true));
  // Changed after loading to show that a copy gets kFbank rather than the loaded model's current
  // type.
  loaded->SetFeatureType(kBatchCMNFbank);
  const auto alone_a = RunScriptAlone(*loaded, 10);
  const auto alone_b = RunScriptAlone(*loaded, 20);
  const auto alone_l = RunScriptAlone(*loaded, 30);
  // If two seeds gave equal results, a mix-up between sessions could pass unnoticed.
  ASSERT_NE(alone_a, alone_b);

  auto a = CopyOf(*loaded);
  auto b = CopyOf(*loaded);
  EXPECT_EQ(a->GetFeatureType(), kFbank);
  for (const auto* copy : {a.get(), b.get()}) {
    // The cast holds because Copy of this class creates a RnntNimraAcousticModel.
    EXPECT_EQ(RnntNimraAcousticModelPeer::AttDecoder(
                  static_cast<const RnntNimraAcousticModel&>(*copy)),
              RnntNimraAcousticModelPeer::AttDecoder(*loaded));
  }
  EXPECT_NE(RnntNimraAcousticModelPeer::AttDecoder(*loaded), nullptr);
  // The loaded model runs a session too. Its reference came from a copy, so both must start from
  // the same cleared state.
  AmSessionScript sa(a.get(), 10), sb(b.get(), 20), sl(loaded.get(), 30);
  // The sessions alternate chunk by chunk; state shared between any two of them would alter the
  // next step.
  for (int i = 0; i < kAmScriptChunks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sa.Step(i), alone_a[i]);
    EXPECT_EQ(sl.Step(i), alone_l[i]);
    EXPECT_EQ(sb.Step(i), alone_b[i]);
  }
}

TEST(RnntNimraAcousticModelTest, CopiesRunOnTwoThreads) {
  auto loaded = ReadAm(AmFiles().Paths(true));
  const std::vector<int> seeds = {40, 50};
  std::vector<std::vector<std::vector<float>>> alone;
  for (int seed : seeds) alone.push_back(RunScriptAlone(*loaded, seed));
  // Each thread writes only its own element, and the counts are read after the joins, so no lock
  // is needed.
  std::vector<int> mismatches(seeds.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seeds.size(); ++t) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Copying happens inside the threads, so copies are also taken from the loaded model while
        // another copy is running.
        auto copy = loaded->Copy();
        AmSessionScript script(copy.get(), seeds[t]);
        for (int i = 0; i < kAmScriptChunks; ++i) {
          if (script.Step(i) != alone[t][i]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(seeds.size(), 0));
}

// The attention feeds of a memory frames, b hypotheses and c positions,
// filled completely.
struct AttFeeds {
  // The 200 is the model's fixed width for memory and positional rows. Tokens stay below the
  // number of output units: with 8 units and seed 1 they begin 1, 4, 7, 2. The mask holds 0 and 1,
  // with a 1 at every third element.
  AttFeeds(int a, int b, int c, int seed)
      : input(size_t(b) * c),
        mask(size_t(c) * b * c),
        memory(nimra::PooledTestValues(size_t(a) * 200, seed, 0.3f)),
        pe(nimra::PooledTestValues(size_t(c) * 200, seed + 1, 0.3f)),
        a(a),
        b(b),
        c(c) {
    for (size_t i = 0; i < input.size(); ++i) {
      input[i] = static_cast<int>((i * 3 + seed) % kAmSizes.att_outputs);
    }
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = (i + seed) % 3 == 0;
  }

  std::vector<float> Run(RnntAcousticModelInterface* model) const {
    int* in;
    float *m, *mem, *p;
    // The pointers are requested on every run, since resizing for new a, b and c can move the
    // buffers.
    model->MutableAttDecoderInput(a, b, c, &in, &m, &mem, &p);
    std::copy(input.begin(), input.end(), in);
    std::copy(mask.begin(), mask.end(), m);
    std::copy(memory.begin(), memory.end(), mem);
    std::copy(pe.begin(), pe.end(), p);
    const float* out = model->DoAttDecoder();
    return std::vector<float>(out,
                              out + size_t(b) * c * kAmSizes.att_outputs);
  }

  // Loads the network anew and spells out the dims the model must build itself. For a 3, b 2, c 4
  // the mask is 2 x 1 x 4 x 4 and the memory 1 x 3 x 200.
  std::vector<float> Direct() const {
    nimra::DictModel direct(AmFiles().attention.path(), 1);
    std::vector<float> out;
    nimra::DictModel::FetchDict fetches = {{"output_layer/log_softmax", &out}};
    direct.Inference(
        nimra::DictModel::FeedDict{
            {"input", {{b, c}, input.data()}},
            {"tgt_mask", {{b, 1, c, c}, mask.data()}},
            {"memory", {{1, a, 200}, memory.data()}},
            {"pe", {{1, c, 200}, pe.data()}},
        },
        &fetches);
    return out;
  }

  std::vector<int> input;
  std::vector<float> mask, memory, pe;
  int a, b, c;
};

TEST(RnntNimraAcousticModelTest, AttentionDecoderRunsTheFourFeeds) {
  auto loaded = ReadAm(AmFiles().Paths(true));
  auto model = CopyOf(*loaded);
  // Growing, then shrinking feeds reuse the buffers.
  const AttFeeds cases[] = {{3, 2, 4, 1}, {5, 3, 6, 2}, {1, 1, 2, 3}};
  for (const AttFeeds& feeds : cases) {
    SCOPED_TRACE(::testing::Message() << feeds.a << " " << feeds.b << " "
                                      << feeds.c);
    const std::vector<float> want = feeds.Direct();
    // The three cases expect 64, 144 and 16 floats, so a size left over from a larger case would
    // matter.
    ASSERT_EQ(want.size(),
              size_t(feeds.b) * feeds.c * kAmSizes.att_outputs);
    EXPECT_EQ(feeds.Run(model.get()), want);
  }
  // Every feed reaches the network.
  AttFeeds other_memory = cases[0], other_mask = cases[0];
  other_memory.memory[7] += 1.0f;
  other_mask.mask[1] += 1.0f;
  // Runs the first case again after the smallest one, so the buffers grow once more; the variants
  // differ from it in a single element.
  const std::vector<float> base = cases[0].Run(model.get());
  EXPECT_NE(other_memory.Run(model.get()), base);
  EXPECT_NE(other_mask.Run(model.get()), base);
}

}  // namespace
}  // namespace zelvar
