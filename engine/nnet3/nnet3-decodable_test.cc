/*
 * Checks the batched decodable against a reference that scores the whole edge-padded utterance in
 * one computation, mostly by exact float equality. MakeModel generates a small network, SourceOf
 * or a hand-fed QueueSource supplies random features, and Decode pulls the scores in the order a
 * decoder does. Reference repeats the prior, scale and silence steps, so a difference points at
 * batching, padding, caching or state left from an earlier utterance. Further tests cover
 * termination, the checks that end the process, and option parsing. The transition model is read
 * from the test data directory, which ZELVAR_TESTDATA can override.
 */
#include "engine/nnet3/nnet3-decodable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/frontend/queue_source_for_test.h"
#include "engine/hmm/transition-model.h"
#include "engine/nnet3/nnet_run_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "matrix/fast_matrix.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

using kaldi::Matrix;
using kaldi::Vector;
using kaldi::nnet3::AmNnetSimple;
using kaldi::nnet3::Nnet;
using kaldi::nnet3::TestModel;
using kaldi::nnet3::TestModelConfig;
using test_support::QueueSource;

// Phones 1 and 2 have three states (pdfs 0-2 and 3-5), phone 3 one (pdf 6).
const kaldi::TransitionModel& Trans() {
  // Built on first use and never freed, so the reference stays valid for every test and for the
  // threads some of them start.
  static const kaldi::TransitionModel* model = [] {
    // Without the variable the path is relative to the working directory the test is started in.
    const char* dir = std::getenv("ZELVAR_TESTDATA");
    std::ifstream is(std::string(dir == nullptr ? "../../testdata" : dir) +
                     "/transition-model.txt");
    auto* m = new kaldi::TransitionModel();
    m->Read(is, false);
    return m;
  }();
  return *model;
}

// The generated description stays beside the network read from it because the statistics test
// looks up its component names.
struct Model {
  TestModel generated;
  AmNnetSimple am;
};

std::unique_ptr<Model> MakeModel(bool integer, bool subsampling,
                                 bool priors = true) {
  auto model = std::make_unique<Model>();
  TestModelConfig config;
  // Has to equal the number of pdfs in Trans(), or the decodable's constructor ends the process.
  config.num_pdfs = 7;
  config.integer_layers = integer;
  config.subsampling = subsampling;
  model->generated = kaldi::nnet3::MakeTestModel(config);
  Nnet nnet;
  // The network goes through its serialized form, so these tests also depend on Nnet::Read.
  std::istringstream is(kaldi::nnet3::WriteTestModel(model->generated, true));
  nnet.Read(is, true);
  model->am.SetNnet(nnet);
  if (priors) {
    Vector<float> p(7);
    // The priors run from 0.05 to 0.29. They are positive, so their logs are finite, and all
    // different, so a shift applied to the wrong pdf would change the scores. They add up to 1.19;
    // nothing in the scoring needs them normalized.
    for (int32_t i = 0; i < 7; ++i) p(i) = 0.05f + 0.04f * i;
    model->am.SetPriors(p);
  }
  return model;
}

Matrix<float> Features(int32_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // 13 columns match the network's input dimension and the one SourceOf declares; the constructor
  // refuses any other.
  Matrix<float> m(rows, 13);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < 13; ++c) m(r, c) = value(rng);
  return m;
}

std::shared_ptr<QueueSource> SourceOf(const Matrix<float>& features) {
  std::vector<std::vector<float>> rows;
  for (int32_t r = 0; r < features.NumRows(); ++r) {
    rows.emplace_back(features.RowData(r),
                      features.RowData(r) + features.NumCols());
  }
  return std::make_shared<QueueSource>(13, rows);
}

// Every score of every frame, as a decoder asks for them.
std::vector<std::vector<float>> Decode(Nnet3Decodable* decodable) {
  std::vector<std::vector<float>> frames;
  // IsLastFrame(t - 1) is what gets row t computed, so it has to come before the scores of t.
  // Starting at -1 lets an empty input return no frames.
  for (int t = 0; !decodable->IsLastFrame(t - 1); ++t) {
    std::vector<float> scores;
    // Transition ids start at 1. All the calls after the first for a frame read the row already
    // popped.
    for (int id = 1; id <= decodable->NumIndices(); ++id) {
      scores.push_back(decodable->LogLikelihood(t, id));
    }
    frames.push_back(scores);
  }
  return frames;
}

// The whole edge-padded utterance in one computation, then the same
// log-prior, scale and start-silence steps.
std::vector<std::vector<float>> Reference(const Model& model,
                                          const Matrix<float>& features,
                                          const Nnet3DecodableConfig& config,
                                          float penalty,
                                          const std::vector<int32_t>& silence) {
  const int32_t s = config.frame_subsampling_factor;
  const int32_t left = model.am.LeftContext(), right = model.am.RightContext();
  Matrix<float> out = kaldi::nnet3::RunPaddedUtterance(
      model.am.GetNnet(), features, left, right, s);
  if (model.am.Priors().Dim() != 0) {
    Vector<float> log_priors(model.am.Priors());
    FastMatrix::ApplyLog(log_priors.Data(), log_priors.Dim());
    // The penalty is applied only when there are priors, as in the decodable, where it is part of
    // the log-priors.
    for (int32_t pdf : silence) log_priors(pdf) += penalty;
    FastMatrix::ApplyAddShiftToMatrixRows(-1.0f, log_priors, &out);
  }
  FastMatrix::ApplyRescale(config.acoustic_scale, &out);
  // The same integer division as the decodable's count of start frames. When it gives 0, k < n is
  // never true and the division by n is not reached.
  const int32_t n = left / s;
  std::vector<std::vector<float>> frames;
  for (int32_t k = 0; k < out.NumRows(); ++k) {
    if (config.start_silence_bias != 0 && k < n) {
      const float w = 1.0f - static_cast<float>(k) / static_cast<float>(n);
      // Added after the rescale, so the bias is not multiplied by the acoustic scale; the
      // decodable keeps the same order.
      for (int32_t pdf : silence) out(k, pdf) += w * config.start_silence_bias;
    }
    std::vector<float> scores;
    for (int id = 1; id <= Trans().NumTransitionIds(); ++id) {
      scores.push_back(out(k, Trans().TransitionIdToPdf(id)));
    }
    frames.push_back(scores);
  }
  return frames;
}

void ExpectSameScores(const std::vector<std::vector<float>>& got,
                      const std::vector<std::vector<float>>& want) {
  // A failed ASSERT leaves only this helper, not the test that called it. The size check comes
  // first so that the loop cannot index past the end of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t t = 0; t < got.size(); ++t) {
    for (size_t i = 0; i < got[t].size(); ++i) {
      ASSERT_EQ(got[t][i], want[t][i]) << "frame " << t << " id " << i + 1;
    }
  }
}

// Float and integer models, cache off and on, factors 1 and 3, lengths
// around the batch boundaries: every score equals the whole-utterance
// reference bit for bit, with ceil(length / factor) frames.
TEST(Nnet3DecodableTest, ScoresEqualTheWholeUtterance) {
  for (bool integer : {false, true}) {
    for (bool subsampling : {false, true}) {
      const auto model = MakeModel(integer, subsampling);
      const int32_t s = subsampling ? 3 : 1;
      const int32_t right = model->am.RightContext();
      Nnet3DecodableConfig config;
      config.frame_subsampling_factor = s;
      config.start_silence_bias = 0.75f;
      // Repeats the constructor's rounding: 16 stays 16 at factor 1 and becomes 18 at factor 3.
      const int32_t batch = (config.batch_size + s - 1) / s * s;
      const int32_t first = right + batch - s + 1;
      for (bool cache : {false, true}) {
        config.enable_tdnn_cache = cache;
        // The lengths cover an empty input, one shorter than the right context, one that fills the
        // first batch exactly, and inputs ending one row before, at and one row after the end of
        // the third batch. Ending exactly at a batch leaves only held right-context frames to
        // score, which takes a separate path in Compute.
        for (int32_t length :
             {0, 1, right - 1, first, first + 1, first + 2 * batch - 1,
              first + 2 * batch, first + 2 * batch + 1, 301}) {
          // right - 1 is negative for a network without right context.
          if (length < 0) continue;
          SCOPED_TRACE(testing::Message()
                       << "integer " << integer << " factor " << s
                       << " cache " << cache << " length " << length);
          const Matrix<float> features = Features(length, 5 + length);
          Nnet3Decodable decodable(model->am, Trans(), config,
                                   SourceOf(features), 1.5f, "3");
          const auto scores = Decode(&decodable);
          EXPECT_EQ(static_cast<int32_t>(scores.size()), (length + s - 1) / s);
          // An empty input has no edge row to pad with, so only its frame count is checked.
          if (length == 0) continue;
          ExpectSameScores(scores,
                           Reference(*model, features, config, 1.5f, {6}));
        }
      }
    }
  }
}

// The float model's network output against a plain double-precision loop.
TEST(Nnet3DecodableTest, FloatScoresAgreeWithADoubleLoop) {
  // Without priors, with scale 1 and with the default bias of 0, the queued rows are the bare
  // network output, which is what the double loop computes.
  const auto model = MakeModel(false, false, false);
  Nnet3DecodableConfig config;
  config.acoustic_scale = 1.0f;
  const Matrix<float> features = Features(40, 9);
  Nnet3Decodable decodable(model->am, Trans(), config, SourceOf(features),
                           0.0f, "");
  std::vector<std::vector<float>> rows;
  for (int t = 0; !decodable.IsLastFrame(t - 1); ++t) {
    const Vector<float>& row = decodable.LogLikelihoodForFrame(t);
    // Copied at once, because the next frame overwrites the row behind the reference.
    rows.emplace_back(row.Data(), row.Data() + row.Dim());
  }
  const int32_t left = model->am.LeftContext(), right = model->am.RightContext();
  const Matrix<float> padded =
      kaldi::nnet3::EdgePadded(features, left, right);
  const auto ref = kaldi::nnet3::ReferenceOutput(model->am.GetNnet(), padded,
                                                 -left, 40);
  ASSERT_EQ(rows.size(), ref.size());
  for (size_t t = 0; t < rows.size(); ++t)
    for (size_t p = 0; p < ref[t].size(); ++p)
      EXPECT_NEAR(rows[t][p], ref[t][p],
                  1e-4 * std::max(1.0, std::fabs(ref[t][p])));
}

TEST(Nnet3DecodableTest, SilencePhonesPriorsAndPenalty) {
  struct Case {
    const char* phones;
    bool priors;
    std::vector<int32_t> silence_pdfs;
  };
  // An unsorted list works as the sorted one; a malformed one gives none.
  const Case cases[] = {{"3", true, {6}},         {"3:1", true, {0, 1, 2, 6}},
                        {"", true, {}},           {"1::3", true, {}},
                        {"3", false, {6}}};
  for (const Case& k : cases) {
    const auto model = MakeModel(false, false, k.priors);
    Nnet3DecodableConfig config;
    const Matrix<float> features = Features(12, 4);
    // The warning is logged by the constructor, so the capture has to surround it and nothing
    // else.
    testing::internal::CaptureStderr();
    Nnet3Decodable decodable(model->am, Trans(), config, SourceOf(features),
                             2.0f, k.phones);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Silence phones") != std::string::npos,
              std::string(k.phones) == "1::3")
        << k.phones << log;
    ExpectSameScores(Decode(&decodable),
                     Reference(*model, features, config, 2.0f, k.silence_pdfs));
  }
}

TEST(Nnet3DecodableTest, SecondUtteranceAfterResetAndStatistics) {
  const auto model = MakeModel(false, true);
  Nnet3DecodableConfig config;
  config.frame_subsampling_factor = 3;
  config.enable_tdnn_cache = true;
  config.enable_store_stats = true;
  const Matrix<float> a = Features(70, 1), b = Features(55, 2);
  Nnet3Decodable decodable(model->am, Trans(), config, SourceOf(a), 0.0f, "3");
  const auto first = Decode(&decodable);
  ASSERT_NE(decodable.Stats(), nullptr);
  auto* stats = const_cast<kaldi::nnet3::NnetStats*>(decodable.Stats());
  for (const auto& named : model->generated.components) {
    EXPECT_TRUE(stats->HasComponent(named.first)) << named.first;
  }
  decodable.Reset(SourceOf(b));
  // Reset clears the statistics in place, so the pointer taken earlier is still good and now finds
  // no component.
  EXPECT_FALSE(stats->HasComponent("tdnn1.affine"));
  ExpectSameScores(Decode(&decodable),
                   Reference(*model, b, config, 0.0f, {6}));
  decodable.Reset(SourceOf(a));
  // Running a again after b has to give the first scores exactly, which shows that no history,
  // cached value or frame count of b is carried over.
  ExpectSameScores(Decode(&decodable), first);
}

// Rows arriving from another thread in small pieces give the same scores.
// Batch 16 stays 16 input frames at factor 1 and becomes 18 at factor 3: the
// first batch gives 16 and 6 output frames.
TEST(Nnet3DecodableTest, SourceFedByAnotherThread) {
  for (int32_t s : {1, 3}) {
    const auto model = MakeModel(true, s == 3);
    Nnet3DecodableConfig config;
    config.frame_subsampling_factor = s;
    const int32_t batch = s == 3 ? 18 : 16;
    const Matrix<float> features = Features(100, 3);
    auto source = std::make_shared<QueueSource>(13);
    Nnet3Decodable decodable(model->am, Trans(), config, source, 0.0f, "3");
    // The first batch: right context + batch - factor + 1 rows.
    const int32_t first = model->am.RightContext() + batch - s + 1;
    source->Push(features, 0, first);
    // Computes the first batch on this thread from exactly the rows pushed; one row fewer would
    // leave it short of a full batch with the input still open.
    EXPECT_FALSE(decodable.IsLastFrame(-1));
    std::vector<std::vector<float>> scores;
    auto take = [&](int t) {
      std::vector<float> row;
      for (int id = 1; id <= decodable.NumIndices(); ++id) {
        row.push_back(decodable.LogLikelihood(t, id));
      }
      scores.push_back(row);
    };
    // These frames need no further rows.
    const int frames = batch / s;
    for (int t = 0; t < frames; ++t) take(t);
    // Row frames - 1 exists, so this returns without reading. Asking with frames - 1 would need
    // another batch and would poll without end, as the producer has not started yet.
    EXPECT_FALSE(decodable.IsLastFrame(frames - 2));
    std::thread producer([&] {
      // Pieces of 7 rows do not line up with batches of 16 or 18, so batches have to be put
      // together from several pushes.
      for (int32_t r = first; r < 100; r += 7) {
        source->Push(features, r, std::min(r + 7, 100));
        std::this_thread::yield();
      }
      // Follows the last push; without it the loop below would never see the end of the input.
      source->InputFinished();
    });
    for (int t = frames; !decodable.IsLastFrame(t - 1); ++t) take(t);
    producer.join();
    ExpectSameScores(scores, Reference(*model, features, config, 0.0f, {6}));
  }
}

// Two decodables over one model on two threads give one thread's scores.
TEST(Nnet3DecodableTest, TwoDecodablesShareOneModel) {
  const auto model = MakeModel(true, false);
  Nnet3DecodableConfig config;
  config.enable_tdnn_cache = true;
  const Matrix<float> features = Features(90, 8);
  std::set<void*> cache_set;
  std::vector<std::vector<float>> scores[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run. Each thread builds
    // its own decodable, with its own compiler, cache and executor, and writes its own element of
    // scores.
    threads.emplace_back([&, i] {
      Nnet3Decodable decodable(model->am, Trans(), config, SourceOf(features),
                               0.0f, "3");
      decodable.SetMatrixCacheData(&cache_set);
      scores[i] = Decode(&decodable);
    });
  }
  for (std::thread& t : threads) t.join();
  ExpectSameScores(scores[0], Reference(*model, features, config, 0.0f, {6}));
  ExpectSameScores(scores[1], scores[0]);
}

TEST(Nnet3DecodableTest, TerminateKeepsComputedFramesReadable) {
  const auto model = MakeModel(false, false);
  Nnet3DecodableConfig config;
  const Matrix<float> features = Features(200, 6);
  Nnet3Decodable decodable(model->am, Trans(), config, SourceOf(features),
                           0.0f, "3");
  EXPECT_FALSE(decodable.IsLastFrame(0));
  const float score = decodable.LogLikelihood(0, 3);
  decodable.Terminate();
  // Frame 100 lies far beyond the first batch of 16 rows, so without the termination this call
  // would go on computing.
  EXPECT_TRUE(decodable.IsLastFrame(100));
  EXPECT_EQ(decodable.LogLikelihood(0, 3), score);
  // Passes only if row 1 is still in the queue, since a failed pop ends the process; Terminate
  // must therefore not empty it.
  decodable.LogLikelihood(1, 3);  // computed before Terminate
}

// Terminating source and decodable from another thread while IsLastFrame
// waits for rows returns true.
TEST(Nnet3DecodableTest, TerminateWhileWaiting) {
  const auto model = MakeModel(false, false);
  Nnet3DecodableConfig config;
  auto source = std::make_shared<QueueSource>(13);
  Nnet3Decodable decodable(model->am, Trans(), config, source, 0.0f, "3");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    decodable.Terminate();
    source->Terminate();
  });
  // The source has no rows and is not finished, so only the stopper can end this wait. If it ran
  // before the call, the answer would still be true.
  EXPECT_TRUE(decodable.IsLastFrame(-1));
  stopper.join();
}

TEST(Nnet3DecodableDeathTest, SkippingAFrameEndsTheProcess) {
  const auto model = MakeModel(false, false);
  Nnet3DecodableConfig config;
  Nnet3Decodable decodable(model->am, Trans(), config,
                           SourceOf(Features(30, 1)), 0.0f, "3");
  EXPECT_FALSE(decodable.IsLastFrame(0));
  decodable.LogLikelihood(0, 1);
  decodable.LogLikelihood(0, 2);  // the same frame again
  // The death test runs the call in a child process. Row 2 has been computed by then, so it is the
  // order check that fires, not a lack of rows.
  EXPECT_DEATH(decodable.LogLikelihood(2, 1), "frame 2 asked after frame 0");
}

TEST(Nnet3DecodableDeathTest, RefusedGeometries) {
  const auto model = MakeModel(false, true);
  struct Case {
    int32_t batch, factor;
    const char* message;
  };
  // Each case passes the checks before the one it aims at. The last needs left plus right context
  // of this network to be below 11, so that with 1 added it stays under 12.
  const Case cases[] = {{0, 1, "batch size 0"},
                        {16, 0, "frame subsampling factor 0"},
                        {16, 12, "below the frame subsampling factor 12"}};
  for (const Case& k : cases) {
    Nnet3DecodableConfig config;
    config.batch_size = k.batch;
    config.frame_subsampling_factor = k.factor;
    EXPECT_DEATH(Nnet3Decodable(model->am, Trans(), config,
                                SourceOf(Features(5, 1)), 0.0f, "3"),
                 k.message);
  }
}

TEST(Nnet3DecodableConfigTest, RegistersTheOptionsWithTheirGroups) {
  kaldi::ParseOptions po("usage");
  Nnet3DecodableConfig config;
  config.Register(&po);
  const char* argv[] = {"prog",
                        "--nnet3-acoustic-scale=0.5",
                        "--nnet3-batch-size=20",
                        "--frame-subsampling-factor=3",
                        "--enable-tdnn-cache=true",
                        "--enable-store-stats=true",
                        "--start-silence-bias=1.5",
                        "--pad-input=false",
                        "--optimization.optimize=false",
                        "--computation.debug=true"};
  // 10 is the program name plus the nine options.
  po.Read(10, argv);
  EXPECT_EQ(config.acoustic_scale, 0.5f);
  EXPECT_EQ(config.batch_size, 20);
  EXPECT_EQ(config.frame_subsampling_factor, 3);
  EXPECT_TRUE(config.enable_tdnn_cache);
  EXPECT_TRUE(config.enable_store_stats);
  EXPECT_EQ(config.start_silence_bias, 1.5f);
  EXPECT_FALSE(config.pad_input);
  EXPECT_FALSE(config.optimize_config.optimize);
  EXPECT_TRUE(config.compute_config.debug);
  // A fresh config shows that parsing wrote only to the registered object and left the defaults as
  // they were.
  const Nnet3DecodableConfig defaults;
  EXPECT_EQ(defaults.acoustic_scale, 0.1f);
  EXPECT_EQ(defaults.batch_size, 16);
  EXPECT_EQ(defaults.frame_subsampling_factor, 1);
  EXPECT_TRUE(defaults.pad_input);
}

}  // namespace
}  // namespace zelvar
