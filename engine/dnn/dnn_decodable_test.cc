/*
 * Runs a DNNDecodable over small hand-built networks and checks the rows it hands out, how many
 * feature frames it reads, how it stops and how it reports misuse. TestModel supplies the network,
 * QueueSource feeds the features and records the reads, and ReadAllFrames drains the decodable in
 * a decoder's order. WholeUtterance computes the same utterance in one pass, and
 * ExpectFramesAreRows compares the two exactly. The stream tests run at frame steps 1 and 3, with
 * and without the compute thread. Reading frame t first needs an answer from IsLastFrame(t - 1),
 * which makes its batch available.
 */
#include "engine/dnn/dnn_decodable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dnn/nnet-compute.h"
#include "engine/dnn/nnet_for_test.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/util/options_recorder_for_test.h"
#include "matrix/fast_matrix.h"
#include "matrix/matrix-test-util.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

using kaldi::AmNnet;
using kaldi::Component;
using kaldi::Matrix;
using kaldi::Nnet;
using kaldi::Vector;
using kaldi::matrix_test::Make;
using kaldi::nnet_test::ExpectErrorEndsWith;
using kaldi::nnet_test::RandomMatrix;
using test_support::QueueSource;

constexpr int kDim = 3;
constexpr int kContext = 2;  // left and right

// splice +-2 over 3 -> affine 15x8 -> sigmoid -> affine 8x4 -> softmax, with
// priors for the four outputs.
std::unique_ptr<AmNnet> TestModel(bool with_priors = true) {
  // The width grows from 3 to 15 here: a window of two left frames, the centre and two right
  // frames, with 3 values each. A constant dimension of 0 means that whole frames are spliced.
  auto* splice = new kaldi::SpliceComponent;
  splice->Init(kDim, kContext, kContext, 0);
  auto* a1 = new kaldi::AffineComponent;
  Matrix<float> w1 = RandomMatrix(8, 15, 1);
  w1.Scale(2.0f);
  // A one-row matrix supplies the bias vector. SetParams copies both arguments, so the temporary
  // may die at the end of the statement.
  a1->SetParams(RandomMatrix(1, 8, 2).Row(0), w1);
  auto* a2 = new kaldi::AffineComponent;
  Matrix<float> w2 = RandomMatrix(4, 8, 3);
  w2.Scale(4.0f);
  a2->SetParams(RandomMatrix(1, 4, 4).Row(0), w2);
  std::vector<Component*> components = {
      splice, a1, Component::NewFromString("SigmoidComponent dim=8"), a2,
      Component::NewFromString("SoftmaxComponent dim=4")};
  Nnet nnet;
  // Components run in list order, so the output width of one has to be the input width of the
  // next: 15, 8, 8, 4, 4.
  nnet.Init(&components);
  auto am = std::make_unique<AmNnet>();
  am->Init(nnet);
  if (with_priors) am->set_priors(Make<float>({0.1f, 0.2f, 0.3f, 0.4f}));
  am->SetFeatureType(kBatchCMNFbank);
  return am;
}

// Rows of features whose values vary from frame to frame.
Matrix<float> Features(int rows) { return RandomMatrix(rows, kDim, 77 + rows); }

std::vector<std::vector<float>> ToVectors(const Matrix<float>& m) {
  return kaldi::matrix_test::ToRows(m);
}

// The rows of a whole-utterance computation with edge padding, one per
// frame step, converted as the config says.
Matrix<float> WholeUtterance(const AmNnet& am, const Matrix<float>& feats,
                             const DNNDecodableConfig& config) {
  // Ten frames at step 3 give ceil(3.33) = 4 rows, because a last, incomplete step still gets a
  // row. The splice counts its kept rows in single precision too.
  const int rows = static_cast<int>(std::ceil(
      static_cast<float>(feats.NumRows()) / config.frame_step));
  Matrix<float> out(rows, am.GetNnet().OutputDim());
  kaldi::NnetComputation(am.GetNnet(), feats, Vector<float>(),
                         config.frame_step, true, &out);
  if (!config.posterior_output && config.loglikelihood_output) {
    // The floor has to come before the log: a posterior of zero becomes ln(1e-20), about -46.05,
    // instead of minus infinity.
    FastMatrix::ApplyFloor(1.0e-20f, &out);
    FastMatrix::ApplyLog(&out);
    // Subtracting the log prior divides the posterior by its prior: 0.2 with prior 0.1 gives ln 2,
    // about 0.693, which an acoustic scale of 0.06 turns into about 0.042.
    FastMatrix::ApplyAddShiftToMatrixRows(-1.0f, am.LogPriors(), &out);
  }
  if (config.acoustic_scale != 1.0f) {
    FastMatrix::ApplyRescale(config.acoustic_scale, &out);
  }
  return out;
}

// Reads every frame as a decoder does: frame t after IsLastFrame(t - 1)
// answered false, through LogLikelihood in log-likelihood mode and
// GetPosterior otherwise. One row per frame.
Matrix<float> ReadAllFrames(DNNDecodable* d, bool log_likelihoods) {
  std::vector<std::vector<float>> frames;
  // Starting with IsLastFrame(-1) lets an empty input end the loop before anything is read. A true
  // answer for t - 1 means that frame t does not exist.
  for (int t = 0; !d->IsLastFrame(t - 1); ++t) {
    std::vector<float> row(d->NumIndices());
    if (log_likelihoods) {
      for (int i = 0; i < d->NumIndices(); ++i) row[i] = d->LogLikelihood(t, i);
    } else {
      Vector<float> v(d->NumIndices());
      d->GetPosterior(t, &v);
      row.assign(v.Data(), v.Data() + v.Dim());
    }
    frames.push_back(row);
  }
  // The width is the four outputs of TestModel, so this helper does not fit a model with another
  // output size.
  Matrix<float> m(static_cast<int>(frames.size()), 4);
  for (size_t t = 0; t < frames.size(); ++t)
    for (int i = 0; i < 4; ++i) m(t, i) = frames[t][i];
  return m;
}

// Frame t of `frames` must be row t / step of `rows`, bit for bit. Every
// row covers `step` frames, so the frames run to the end of the last row.
void ExpectFramesAreRows(const Matrix<float>& frames, const Matrix<float>& rows,
                         int step, int num_input_frames) {
  // Rounds the frame count up to a whole step: 10 frames at step 3 become 12, and frames 9, 10 and
  // 11 share row 3.
  const int num_frames = (num_input_frames + step - 1) / step * step;
  // A fatal assertion returns from this helper alone, so the calling test goes on after a
  // mismatch. Here it also keeps the loop from indexing frames that are not there.
  ASSERT_EQ(frames.NumRows(), num_frames);
  for (int t = 0; t < num_frames; ++t) {
    for (int i = 0; i < rows.NumCols(); ++i) {
      ASSERT_EQ(frames(t, i), rows(t / step, i)) << "frame " << t << " index " << i;
    }
  }
}

TEST(DNNDecodableConfigTest, RegistersItsFourOptionsInOrder) {
  DNNDecodableConfig config;
  // Members without an option.
  EXPECT_FALSE(config.posterior_output);
  EXPECT_TRUE(config.loglikelihood_output);

  test_support::OptionsRecorder recorder;
  config.Register(&recorder);
  const test_support::ExpectedOption expected[] = {
      {"acoustic-scale", "float", "0.06", &config.acoustic_scale},
      {"frame-step", "int", "1", &config.frame_step},
      {"batch-size", "int", "40", &config.batch_size},
      {"use-separate-dnn-thread", "bool", "false",
       &config.use_separate_dnn_thread},
  };
  test_support::ExpectRecorded(recorder.options(), expected);
  test_support::ExpectParsingSetsEveryOption<DNNDecodableConfig>();
}

struct StreamCase {
  int frame_step;
  bool thread;
};

class DNNDecodableStreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(DNNDecodableStreamTest, RowsEqualAWholeUtteranceComputation) {
  const auto am = TestModel();
  DNNDecodableConfig config;
  config.frame_step = GetParam().frame_step;
  config.use_separate_dnn_thread = GetParam().thread;
  // Effective batch sizes 41 (step 1) and 42 (step 3); the lengths lie
  // around one, two and three batches, with and without the right context.
  const int b = config.frame_step == 1 ? 41 : 42;
  // Lengths 1 to 4 are shorter than the five-frame splice window, so no window fits without
  // padding; 200 runs past the third batch.
  std::vector<int> lengths = {1, 2, 3, 4, 5, 7, 200};
  for (int k = 1; k <= 3; ++k) {
    // With b = 41 and k = 1 this adds lengths 40 to 45, from one short of a batch to two frames
    // past its right context.
    for (int d = -1; d <= kContext + 2; ++d) lengths.push_back(k * b + d);
  }
  for (int n : lengths) {
    SCOPED_TRACE(testing::Message() << n << " frames");
    const Matrix<float> feats = Features(n);
    auto source = std::make_shared<QueueSource>(kDim, ToVectors(feats));
    DNNDecodable decodable(*am, config, source);
    const Matrix<float> frames = ReadAllFrames(&decodable, true);
    ExpectFramesAreRows(frames, WholeUtterance(*am, feats, config),
                        config.frame_step, n);
  }
}

TEST_P(DNNDecodableStreamTest, ReadsAStreamFedInSmallChunksByAnotherThread) {
  const auto am = TestModel();
  DNNDecodableConfig config;
  config.frame_step = GetParam().frame_step;
  config.use_separate_dnn_thread = GetParam().thread;
  const int n = 131;
  const Matrix<float> feats = Features(n);
  auto source = std::make_shared<QueueSource>(kDim);
  std::thread producer([&] {
    const int chunks[] = {1, 3, 2, 7, 5};
    int pushed = 0;
    for (int c = 0; pushed < n; ++c) {
      // The chunk sizes repeat in rounds of 18 frames: seven rounds give 126, then 1 and 3 give
      // 130, and the next chunk of 2 is cut to 1 so that it ends at 131.
      const int end = std::min(n, pushed + chunks[c % 5]);
      source->Push(feats, pushed, end);
      pushed = end;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Nothing else tells the reader that the stream has ended; without it the last batch would
    // wait for more frames.
    source->InputFinished();
  });
  DNNDecodable decodable(*am, config, source);
  const Matrix<float> frames = ReadAllFrames(&decodable, true);
  // The thread must be joined before its std::thread object is destroyed, or the program
  // terminates. It also uses `feats` and `source` by reference.
  producer.join();
  ExpectFramesAreRows(frames, WholeUtterance(*am, feats, config),
                      config.frame_step, n);
}

TEST_P(DNNDecodableStreamTest, EmptyInputHasNoFrames) {
  const auto am = TestModel();
  DNNDecodableConfig config;
  config.frame_step = GetParam().frame_step;
  config.use_separate_dnn_thread = GetParam().thread;
  auto source = std::make_shared<QueueSource>(
      kDim, std::vector<std::vector<float>>());
  DNNDecodable decodable(*am, config, source);
  // Frame -1 being the last means that there is no frame 0. The second call checks that the same
  // question can be asked again once the end was reached.
  EXPECT_TRUE(decodable.IsLastFrame(-1));
  EXPECT_TRUE(decodable.IsLastFrame(-1));
}

INSTANTIATE_TEST_SUITE_P(StepsAndThreads, DNNDecodableStreamTest,
                         testing::Values(StreamCase{1, false},
                                         StreamCase{1, true},
                                         StreamCase{3, false},
                                         StreamCase{3, true}),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           // googletest wants unique names made of letters, digits and
                           // underscores: {3, true} becomes Step3Thread.
                           return "Step" +
                                  std::to_string(info.param.frame_step) +
                                  (info.param.thread ? "Thread" : "Inline");
                         });

TEST(DNNDecodableTest, BatchSizeIsRoundedAboveTheConfiguredSize) {
  struct Case {
    int batch, step, effective;
  };
  // The expected sizes follow (batch / step + 1) * step with integer division. A batch of 40 at
  // step 3 gives (13 + 1) * 3 = 42, and 42, already a multiple, still moves up to 45. Two at step
  // 4 gives one whole step.
  const Case cases[] = {{40, 1, 41}, {40, 3, 42}, {42, 3, 45}, {1, 1, 2},
                        {2, 4, 4}};
  const auto am = TestModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "batch " << c.batch << " step " << c.step);
    DNNDecodableConfig config;
    config.batch_size = c.batch;
    config.frame_step = c.step;
    // Two of the largest batches and their context need 2 + 2 * 45 = 92 frames, so with 500 the
    // end of input does not affect the counts.
    auto source = std::make_shared<QueueSource>(kDim, ToVectors(Features(500)));
    DNNDecodable decodable(*am, config, source);
    // The first batch reads its right context too.
    EXPECT_FALSE(decodable.IsLastFrame(-1));
    // For a batch of 41 this is 43 reads. The left context of the first frames is padding and
    // costs no read.
    EXPECT_EQ(source->Requests().size(), kContext + c.effective);
    // Its rows cover `effective` frames: the last of them needs no reading.
    EXPECT_FALSE(decodable.IsLastFrame(c.effective - 2));
    EXPECT_EQ(source->Requests().size(), kContext + c.effective);
    // Whether the last frame of a batch ends the stream is known once the next batch has been
    // tried. That reads 41 more frames, not 43, because the context frames were read before.
    EXPECT_FALSE(decodable.IsLastFrame(c.effective - 1));
    EXPECT_EQ(source->Requests().size(), kContext + 2 * c.effective);
    // Still 1 at a step of 3 or 4: frames are numbered singly, and the sharing of rows stays
    // inside the decodable.
    EXPECT_EQ(decodable.GetFrameSubsamplingFactor(), 1);
    EXPECT_EQ(decodable.NumIndices(), 4);
  }
}

TEST(DNNDecodableTest, FramesOfOneStepShareARow) {
  const auto am = TestModel();
  DNNDecodableConfig config;
  config.frame_step = 3;
  config.loglikelihood_output = false;
  auto source = std::make_shared<QueueSource>(kDim, ToVectors(Features(10)));
  DNNDecodable decodable(*am, config, source);
  ASSERT_FALSE(decodable.IsLastFrame(-1));
  Vector<float> f0(4), f1(4), f2(4), f3(4);
  decodable.GetPosterior(0, &f0);
  decodable.GetPosterior(1, &f1);
  decodable.GetPosterior(2, &f2);
  decodable.GetPosterior(3, &f3);
  // A tolerance of zero asks for equal rows: frames 0 to 2 are row 0, while frame 3 starts row 1
  // and has to differ.
  EXPECT_TRUE(f0.ApproxEqual(f1, 0.0f) && f0.ApproxEqual(f2, 0.0f));
  EXPECT_FALSE(f0.ApproxEqual(f3, 0.0f));
}

// Reads one frame five times, first as a row and then element by element, so repeated reads of the
// current row must leave it in place.
TEST(DNNDecodableTest, LogLikelihoodIsTheElementThatGetPosteriorCopies) {
  const auto am = TestModel();
  auto source = std::make_shared<QueueSource>(kDim, ToVectors(Features(20)));
  DNNDecodable decodable(*am, DNNDecodableConfig(), source);
  for (int t = 0; !decodable.IsLastFrame(t - 1); ++t) {
    Vector<float> row(4);
    decodable.GetPosterior(t, &row);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(decodable.LogLikelihood(t, i), row(i)) << t << " " << i;
    }
  }
}

TEST(DNNDecodableTest, ScoresAreScaledLogPosteriorsOverPriors) {
  const auto am = TestModel();
  const Matrix<float> feats = Features(30);
  Matrix<float> posteriors(30, 4);
  kaldi::NnetComputation(am->GetNnet(), feats, Vector<float>(), 1, true,
                         &posteriors);
  const float priors[] = {0.1f, 0.2f, 0.3f, 0.4f};
  struct Case {
    bool posterior_output, loglikelihood_output;
    float scale;
  };
  // The third case sets both flags and expects posteriors, since posterior_output takes
  // precedence. The last one shows that the scale applies to posteriors too.
  const Case cases[] = {{false, true, 0.06f}, {false, true, 1.0f},
                        {true, true, 1.0f},   {false, false, 1.0f},
                        {true, false, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.posterior_output << " "
                                    << c.loglikelihood_output << " " << c.scale);
    DNNDecodableConfig config;
    config.posterior_output = c.posterior_output;
    config.loglikelihood_output = c.loglikelihood_output;
    config.acoustic_scale = c.scale;
    auto source = std::make_shared<QueueSource>(kDim, ToVectors(feats));
    DNNDecodable decodable(*am, config, source);
    const bool loglik = !c.posterior_output && c.loglikelihood_output;
    const Matrix<float> frames = ReadAllFrames(&decodable, loglik);
    ASSERT_EQ(frames.NumRows(), 30);
    for (int t = 0; t < 30; ++t) {
      for (int i = 0; i < 4; ++i) {
        const double p = posteriors(t, i);
        // A posterior below its prior scores negative: p = 0.2 for output 3, with prior 0.4 and
        // scale 0.06, gives 0.06 * ln 0.5, about -0.042.
        const double want =
            c.scale * (loglik ? std::log(std::max(p, 1e-20)) - std::log(priors[i])
                              : p);
        EXPECT_NEAR(frames(t, i), want, 1e-6 * (1.0 + std::fabs(want)));
      }
    }
  }
}

TEST(DNNDecodableTest, QueueHoldsAtMostThreeBatches) {
  const auto am = TestModel();
  DNNDecodableConfig config;
  config.use_separate_dnn_thread = true;
  // These are 330 frames, eight batches plus the right context, so the thread stops for lack of
  // room and not for lack of input.
  const int n = kContext + 41 * 8;
  const Matrix<float> feats = Features(n);
  auto source = std::make_shared<QueueSource>(kDim, ToVectors(feats));
  DNNDecodable decodable(*am, config, source);
  decodable.BindCpuToComputeThread({0});  // binding is off: nothing happens
  // Three batches of 41 rows fill the queue of 123; the fourth batch is
  // read and waits for room.
  const size_t stalled = kContext + 4 * 41;
  while (source->Requests().size() < stalled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(source->Requests().size(), stalled);  // smoke check: still waiting
  // Reading frees room, so the waiting batch and those after it can follow. The comparison shows
  // that none was lost or reordered.
  const Matrix<float> frames = ReadAllFrames(&decodable, true);
  ExpectFramesAreRows(frames, WholeUtterance(*am, feats, config), 1, n);
}

TEST(DNNDecodableTest, TerminateWhileTheComputeThreadWaitsForRoom) {
  const auto am = TestModel();
  DNNDecodableConfig config;
  config.use_separate_dnn_thread = true;
  auto source = std::make_shared<QueueSource>(kDim, ToVectors(Features(600)));
  auto decodable = std::make_unique<DNNDecodable>(*am, config, source);
  while (source->Requests().size() < kContext + 4 * 41) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  decodable->Terminate();
  // Rows computed before stay readable.
  EXPECT_FALSE(decodable->IsLastFrame(-1));
  Vector<float> row(4);
  decodable->GetPosterior(0, &row);
  // Destruction wakes the thread, which drops its row without failing.
  decodable.reset();
  // Getting here is the result: a hang or a failed check in the thread would have stopped the test
  // earlier.
  SUCCEED();
}

TEST(DNNDecodableTest, TerminatingDecodableAndSourceNeverHangs) {
  const auto am = TestModel();
  // Without a compute thread: a reader blocked in IsLastFrame, inside the
  // feature read, gets the last frame.
  {
    auto source = std::make_shared<QueueSource>(kDim);  // never finished
    // The first batch needs 43 frames and ten are there, so the read blocks before anything can be
    // computed.
    source->Push(Features(10));
    auto decodable =
        std::make_unique<DNNDecodable>(*am, DNNDecodableConfig(), source);
    // Written by the reader thread and read after join(), which orders the two accesses without a
    // lock.
    bool last = false;
    std::thread reader([&] { last = decodable->IsLastFrame(-1); });
    // The eleventh read is the one that waits.
    while (source->Requests().size() < 11) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The decodable is terminated before the source, so it is already marked when the source lets
    // the blocked read return. The join comes back only if IsLastFrame does.
    decodable->Terminate();
    source->Terminate();
    reader.join();
    EXPECT_TRUE(last);
    decodable.reset();
  }
  // With a compute thread blocked in the feature read.
  {
    DNNDecodableConfig config;
    config.use_separate_dnn_thread = true;
    auto source = std::make_shared<QueueSource>(kDim);
    source->Push(Features(10));
    auto decodable = std::make_unique<DNNDecodable>(*am, config, source);
    while (source->Requests().size() < 11) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    decodable->Terminate();
    source->Terminate();
    decodable.reset();
  }
}

TEST(DNNDecodableTest, FeatureOperations) {
  auto* splice = new kaldi::SpliceComponent;
  splice->Init(2, 1, 1, 0);
  auto* shift = new kaldi::AddShiftComponent;
  shift->shift_ = Make<float>({1, 2, 3, 4, 5, 6});
  auto* rescale = new kaldi::RescaleComponent;
  rescale->scale_ = Make<float>({1, -1, 2, -2, 0.5f, 10});
  std::vector<Component*> components = {
      splice, shift, rescale, Component::NewFromString("SoftmaxComponent dim=6")};
  Nnet nnet;
  nnet.Init(&components);
  AmNnet am;
  am.Init(nnet);
  am.set_priors(Make<float>(std::vector<float>(6, 1.0f / 6)));
  DNNDecodableConfig config;
  config.frame_step = 2;
  auto source = std::make_shared<QueueSource>(2, std::vector<std::vector<float>>());
  DNNDecodable decodable(am, config, source);

  const Matrix<float> padded = kaldi::matrix_test::FromRows<float>(
      {{0, 1}, {10, 11}, {20, 21}, {30, 31}, {40, 41}});
  Matrix<float> spliced;
  decodable.SplicePaddedFeatures(padded, &spliced);
  // Three spliced rows (0, 1, 2) reduced to rows 0 and 2.
  EXPECT_EQ(kaldi::matrix_test::ToRows(spliced),
            (kaldi::matrix_test::Rows<float>{{0, 1, 10, 11, 20, 21},
                                             {20, 21, 30, 31, 40, 41}}));
  ExpectErrorEndsWith(
      [&] { decodable.SplicePaddedFeatures(Matrix<float>(2, 2), &spliced); },
      "Splicing features: output will have zero dimension. Probably a code "
      "error.");

  // Starts with the wrong shape, 7 x 7, to show that the output is resized to 2 x 6. The shifts 1
  // to 6 are added by column: 10 + 3 = 13, 21 + 6 = 27.
  Matrix<float> shifted(7, 7);
  decodable.AddShiftToFeatures(spliced, &shifted);
  EXPECT_EQ(kaldi::matrix_test::ToRows(shifted),
            (kaldi::matrix_test::Rows<float>{{1, 3, 13, 15, 25, 27},
                                             {21, 23, 33, 35, 45, 47}}));
  Matrix<float> scaled;
  // Takes `spliced` again, not `shifted`, so the expected values also show that the shift left its
  // input unchanged: 11 * -2 = -22, 21 * 10 = 210.
  decodable.ApplyRescaleToFeatures(spliced, &scaled);
  EXPECT_EQ(kaldi::matrix_test::ToRows(scaled),
            (kaldi::matrix_test::Rows<float>{{0, -1, 20, -22, 10, 210},
                                             {20, -21, 60, -62, 20, 410}}));

  // The test model's second and third components are of other types.
  const auto other = TestModel();
  auto source3 = std::make_shared<QueueSource>(kDim);
  source3->InputFinished();
  DNNDecodable plain(*other, DNNDecodableConfig(), source3);
  Matrix<float> out;
  // The 15 columns fit the affine layer at index 1, so it is the type of the component that fails.
  ExpectErrorEndsWith(
      [&] { plain.AddShiftToFeatures(Matrix<float>(2, 15), &out); },
      "DNNDecodable: component 1 of the network is AffineComponent, not "
      "AddShiftComponent");
  ExpectErrorEndsWith(
      [&] { plain.ApplyRescaleToFeatures(Matrix<float>(2, 8), &out); },
      "DNNDecodable: component 2 of the network is SigmoidComponent, not "
      "RescaleComponent");
  ExpectErrorEndsWith(
      [&] { decodable.AddShiftToFeatures(Matrix<float>(2, 5), &out); },
      "DNNDecodable: the AddShiftComponent has dimension 6 but the features "
      "have 5 columns");
}

TEST(DNNDecodableTest, FeaturesOfAnotherWidthAreAnError) {
  const auto am = TestModel();
  // The source holds no frame and is not finished, so the constructor has to refuse the width
  // without waiting for input.
  auto source = std::make_shared<QueueSource>(5);
  ExpectErrorEndsWith(
      [&] { DNNDecodable d(*am, DNNDecodableConfig(), source); },
      "DNNDecodable: the features have 5 values per frame but the network's "
      "input dimension is 3");
}

// EXPECT_EXIT runs its statement in a child process, so a check that ends the process with code 1
// does not take the test down with it.
TEST(DNNDecodableDeathTest, MisuseFailsItsCheck) {
  const auto make = [](DNNDecodableConfig config, bool priors) {
    const auto am = TestModel(priors);
    auto source = std::make_shared<QueueSource>(kDim, ToVectors(Features(9)));
    DNNDecodable d(*am, config, source);
  };
  DNNDecodableConfig step0;
  step0.frame_step = 0;
  EXPECT_EXIT(make(step0, true), testing::ExitedWithCode(1),
              "Check failed at .*: frame step 0");
  DNNDecodableConfig batch0;
  batch0.batch_size = 0;
  EXPECT_EXIT(make(batch0, true), testing::ExitedWithCode(1),
              "Check failed at .*: batch size 0");
  DNNDecodableConfig negative;
  // The message has to show the configured -5, so the check must look at the value before it is
  // rounded to the step.
  negative.batch_size = -5;
  negative.frame_step = 3;
  EXPECT_EXIT(make(negative, true), testing::ExitedWithCode(1),
              "Check failed at .*: batch size -5");
  EXPECT_EXIT(make(DNNDecodableConfig(), false), testing::ExitedWithCode(1),
              "Check failed at .*: 0 log-priors for 4 network outputs");

  const auto read = [](DNNDecodableConfig config, int first, int second,
                       bool loglik) {
    const auto am = TestModel();
    auto source = std::make_shared<QueueSource>(kDim, ToVectors(Features(9)));
    DNNDecodable d(*am, config, source);
    // Makes the first batch available; the answer itself does not matter here.
    d.IsLastFrame(-1);
    Vector<float> row(4);
    d.GetPosterior(first, &row);
    if (loglik) {
      d.LogLikelihood(second, 0);
    } else {
      d.GetPosterior(second, &row);
    }
  };
  // Going from row 0 to row 2 skips row 1. A row may be read again or followed by the next one, as
  // in the tests above, but not skipped.
  EXPECT_EXIT(read(DNNDecodableConfig(), 0, 2, false),
              testing::ExitedWithCode(1),
              "Check failed at .*: frame 2 asks row 2 after row 0");
  DNNDecodableConfig posteriors;
  posteriors.posterior_output = true;
  EXPECT_EXIT(read(posteriors, 0, 0, true), testing::ExitedWithCode(1),
              "Check failed at .*: log-likelihoods asked of a decodable that "
              "gives posteriors");
}

}  // namespace
}  // namespace zelvar
