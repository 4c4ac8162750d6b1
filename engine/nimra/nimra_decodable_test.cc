/*
 * Runs the decodable over small networks and compares the rows it serves with those
 * NimraReferenceRows gives for the same utterance. A typical test picks a shape, writes a network
 * of that shape to bytes, reads it into an acoustic model and builds a DecodableRun, whose source
 * already holds the whole utterance. ServedRows then drains it in a decoder's call order. Further
 * tests cover a full row buffer, resets, feeding and terminating across threads, and the checks
 * that end the process.
 */
#include "engine/nimra/nimra_decodable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/frontend/queue_source_for_test.h"
#include "engine/hmm/hmm_model_for_test.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "engine/nimra/nimra_model_for_test.h"

namespace zelvar {
namespace {

using nimra_test::NimraReferenceRows;
using nimra_test::NimraTestNet;
using test_support::QueueSource;
using Rows = std::vector<std::vector<float>>;

// The decodable's config and the reference rows must share this value, because rows are mostly
// compared for exact equality.
constexpr float kDecodableScale = 0.1f;

// The decodable's geometry: left and right context, subsampling, batch.
struct Shape {
  // The batch counts input frames; it yields batch / subsampling output rows, so 6 with
  // subsampling 3 gives 2.
  int left, right, subsampling, batch;
};

NimraTestNet NetOfShape(const Shape& shape) {
  NimraTestNet net;
  net.batch = shape.batch;
  // The subsampling goes in twice, once for the dims of the network's input and once as the
  // constant the acoustic model reads. Change one together with the other.
  net.subsampling = shape.subsampling;
  net.subsampling_values = {shape.subsampling};
  net.contexts = {shape.left, shape.right};
  return net;
}

// An acoustic model read from the network's bytes (two skipped bytes in
// front, as in a model file).
std::unique_ptr<NimraAcousticModel> ReadDecodableNet(const NimraTestNet& net) {
  auto model = std::make_unique<NimraAcousticModel>();
  std::istringstream in("ab" + nimra_test::WriteNimraNetwork(net));
  model->Read(in, true);
  return model;
}

// Frame t of an utterance: every value first + t.
Rows Utterance(int frames, int dim, float first = 0.0f) {
  Rows rows = QueueSource::Ramp(frames, dim);
  for (auto& row : rows) {
    for (float& v : row) v += first;
  }
  return rows;
}

// Every row the decodable serves, read as a decoder does; IsLastFrame must
// stay true once it was.
Rows ServedRows(NimraDecodable* decodable) {
  Rows rows;
  kaldi::Vector<float> row(decodable->NumIndices());
  int t = 0;
  // The first question is about frame -1, which makes the decodable compute row 0 before it is
  // read. After that each row is asked for once its predecessor is known not to be the last.
  for (; !decodable->IsLastFrame(t - 1); ++t) {
    decodable->GetPosterior(t, &row);
    // The values are copied out because the same vector is filled again for the next frame.
    rows.emplace_back(row.Data(), row.Data() + row.Dim());
  }
  // Compute ends the process when it is called after the last row, so this also shows that a
  // finished decodable does not compute again.
  EXPECT_TRUE(decodable->IsLastFrame(t - 1));
  return rows;
}

void ExpectRowsEqual(const Rows& got, const Rows& want) {
  // The size check has to be fatal because the loop indexes want by the length of got. Rows are
  // compared exactly, with no tolerance.
  ASSERT_EQ(got.size(), want.size());
  for (size_t t = 0; t < got.size(); ++t) {
    ASSERT_EQ(got[t], want[t]) << "row " << t;
  }
}

// A decodable over a finished source holding `utterance`.
struct DecodableRun {
  DecodableRun(const NimraAcousticModel& model, const Rows& utterance,
               int dim, const kaldi::TransitionModel& trans = Empty())
      : source(std::make_shared<QueueSource>(dim, utterance)),
        decodable(model, trans, Config(), source) {}
  static const kaldi::TransitionModel& Empty() {
    // The decodable keeps a pointer to the transition model, so the default one is a static that
    // outlives the runs using it.
    static const kaldi::TransitionModel empty;
    return empty;
  }
  static NimraDecodableConfig Config() {
    NimraDecodableConfig config;
    config.acoustic_scale = kDecodableScale;
    return config;
  }
  // Members are initialised in the order they are declared, and the decodable is built from
  // source, so source has to come first.
  std::shared_ptr<QueueSource> source;
  NimraDecodable decodable;
};

// The utterance lengths that matter for a shape: none, one frame, fewer
// than R, ending inside the first batch, exactly on the first and a later
// batch boundary and one frame either side, several hundred.
std::vector<int> LengthsFor(const Shape& s) {
  // Batches start at positions -L + k B; the first that holds real frames
  // ends at position k B - L - 1.
  int first_end = s.batch - s.left;
  while (first_end <= 0) first_end += s.batch;
  // For L = 2, R = 3 and B = 6 the first batch holds 4 real frames, which gives 0, 1, 2, 3, 4, 5,
  // 15, 16, 17 and 407. For L = 7 and B = 4 the loop above moves first_end from -3 to 1. A length
  // may then appear twice, which costs time but does no harm.
  std::vector<int> lengths = {0, 1, std::max(s.right - 1, 0), first_end - 1,
                              first_end, first_end + 1,
                              first_end + 2 * s.batch - 1,
                              first_end + 2 * s.batch,
                              first_end + 2 * s.batch + 1, 407};
  lengths.erase(std::remove_if(lengths.begin(), lengths.end(),
                               [](int n) { return n < 0; }),
                lengths.end());
  return lengths;
}

// The fields are left, right, subsampling and batch. Each batch is a multiple of its subsampling,
// so batch / subsampling output rows come out even. With {8, 1, 3, 6} one batch is all padding and
// the next mixes 3 copies of the first frame with new frames.
const Shape kShapes[] = {
    {0, 0, 1, 4},  // no context
    {2, 3, 1, 6},  {2, 3, 3, 6},  {3, 7, 1, 5},
    {7, 2, 1, 4},  // L >= B, padding ends inside a batch
    {8, 1, 3, 6},  {6, 0, 3, 6},  // L = B, R = 0
    {0, 5, 3, 3},  // one output row per batch, R > B
};

TEST(NimraDecodableTest, RowsAreTheReferenceRowsForEveryShapeAndLength) {
  // A splicing network's rows also depend on earlier frames, so that pass shows whether state is
  // carried correctly from batch to batch; the plain pass checks positions alone.
  for (bool splice : {false, true}) {
    for (const Shape& shape : kShapes) {
      NimraTestNet net = NetOfShape(shape);
      net.splice = splice;
      // One model serves all lengths of a shape. Each decodable copies the network, so no
      // streaming state passes from one run to the next.
      const auto model = ReadDecodableNet(net);
      for (int frames : LengthsFor(shape)) {
        SCOPED_TRACE(testing::Message()
                     << "splice " << splice << " L " << shape.left << " R "
                     << shape.right << " S " << shape.subsampling << " B "
                     << shape.batch << " frames " << frames);
        const Rows utterance = Utterance(frames, net.dim);
        DecodableRun run(*model, utterance, net.dim);
        EXPECT_EQ(run.decodable.NumIndices(), net.outputs);
        EXPECT_EQ(run.decodable.GetFrameSubsamplingFactor(),
                  shape.subsampling);
        ExpectRowsEqual(ServedRows(&run.decodable),
                        NimraReferenceRows(net, utterance, kDecodableScale));
      }
    }
  }
}

TEST(NimraDecodableTest, Int8NetworkGivesTheReferenceRowsWithinQuantisation) {
  // The first shape has subsampling and a batch longer than its left context; the second has
  // padding that spans two batches.
  for (const Shape& shape : {Shape{2, 3, 3, 6}, Shape{7, 2, 1, 4}}) {
    NimraTestNet net = NetOfShape(shape);
    net.int8 = true;
    const auto model = ReadDecodableNet(net);
    // Values run from 1 to 61, so no frame is all zeros and the largest value matches the 61 in
    // the step below.
    const Rows utterance = Utterance(61, net.dim, 1.0f);
    DecodableRun run(*model, utterance, net.dim);
    const Rows got = ServedRows(&run.decodable);
    const Rows want = NimraReferenceRows(net, utterance, kDecodableScale);
    ASSERT_EQ(got.size(), want.size());
    // The input row is quantised with a step of its largest value / 127;
    // the one-hot weights are exact.
    const float step = (61.0f + shape.subsampling) / 127.0f;
    for (size_t t = 0; t < got.size(); ++t) {
      for (int k = 0; k < net.outputs; ++k) {
        // Rounding costs at most half a step, and the second term allows for an error that grows
        // with the output's index. For subsampling 3 the step is 64 / 127, about 0.504, so output
        // 0 may differ by 0.1 x (0.252 + 0.062), about 0.031, and output 1 by about 0.131.
        EXPECT_NEAR(got[t][k], want[t][k],
                    kDecodableScale * (0.5f * step + 1e-3f * (1000 * k + 62)))
            << "row " << t << " output " << k;
      }
    }
  }
}

TEST(NimraDecodableTest, EmptyStreamIsDoneAtOnce) {
  const NimraTestNet net = NetOfShape({2, 3, 1, 6});
  const auto model = ReadDecodableNet(net);
  DecodableRun run(*model, {}, net.dim);
  // The first call finds the stream ended with no frame read and marks the decodable done. The
  // second is the question a decoder starts with, and it must get the same answer without another
  // Compute.
  EXPECT_TRUE(run.decodable.IsLastFrame(0));
  EXPECT_TRUE(run.decodable.IsLastFrame(-1));
}

TEST(NimraDecodableTest, LogLikelihoodReadsThePdfOfTheTransitionId) {
  const kaldi::TransitionModel trans = kaldi::hmm_test::CommittedModel();
  NimraTestNet net = NetOfShape({2, 1, 1, 4});
  // More outputs than pdfs is allowed; the two extra columns are simply not reached through a
  // transition id.
  net.outputs = trans.NumPdfs() + 2;
  const auto model = ReadDecodableNet(net);
  const Rows utterance = Utterance(9, net.dim);
  const Rows want = NimraReferenceRows(net, utterance, kDecodableScale);
  DecodableRun run(*model, utterance, net.dim, trans);
  int t = 0;
  for (; !run.decodable.IsLastFrame(t - 1); ++t) {
    // Fatal, because a surplus row would otherwise index past the end of want.
    ASSERT_LT(t, static_cast<int>(want.size()));
    // Every id of the frame reads the same row: one row per frame.
    for (int id = trans.NumTransitionIds(); id >= 1; --id) {
      // Ids start at 1. Asking for the same frame again returns the row already held, so the queue
      // moves on once per frame, not once per id.
      EXPECT_EQ(run.decodable.LogLikelihood(t, id),
                want[t][trans.TransitionIdToPdf(id)])
          << "frame " << t << " id " << id;
    }
  }
  EXPECT_EQ(t, static_cast<int>(want.size()));
}

TEST(NimraDecodableTest, GetPosteriorCopiesTheLeadingEntries) {
  const NimraTestNet net = NetOfShape({0, 0, 1, 4});
  const auto model = ReadDecodableNet(net);
  const Rows utterance = Utterance(3, net.dim, 5.0f);
  const Rows want = NimraReferenceRows(net, utterance, kDecodableScale);
  DecodableRun run(*model, utterance, net.dim);
  // This call is needed for more than its answer: it computes the batch that GetPosterior reads
  // from. The 3 frames end inside the batch of 4, so one batch covers the utterance.
  ASSERT_FALSE(run.decodable.IsLastFrame(-1));
  // A vector shorter than the network's output is legal and receives the leading values of the
  // row.
  kaldi::Vector<float> two(2);
  run.decodable.GetPosterior(0, &two);
  EXPECT_EQ(two(0), want[0][0]);
  EXPECT_EQ(two(1), want[0][1]);
}

TEST(NimraDecodableTest, UpdateBatchSizeWarnsAndChangesNothing) {
  const NimraTestNet net = NetOfShape({2, 3, 1, 6});
  const auto model = ReadDecodableNet(net);
  const Rows utterance = Utterance(40, net.dim);
  DecodableRun run(*model, utterance, net.dim);
  testing::internal::CaptureStderr();
  run.decodable.UpdateBatchSize(16);
  const std::string log = testing::internal::GetCapturedStderr();
  // A log line starts with the letter of its severity. Searching backwards from position 0 looks
  // at the first character alone.
  EXPECT_EQ(log.rfind('W', 0), 0u) << "a WARNING: " << log;
  EXPECT_NE(log.find("Unsupported UpdateBatchSize."), std::string::npos)
      << log;
  // The batch size asked for, 16, differs from the network's 6, so serving the rows as before
  // shows that the call was ignored.
  ExpectRowsEqual(ServedRows(&run.decodable),
                  NimraReferenceRows(net, utterance, kDecodableScale));
}

// Asking far ahead without reading fills the buffer of 3 B rows: the next
// row is dropped with an ERROR naming it, the decodable terminates, and the
// rows held stay readable.
TEST(NimraDecodableTest, FullRowBufferLogsTheDroppedFrameAndTerminates) {
  const NimraTestNet net = NetOfShape({0, 0, 1, 4});
  const auto model = ReadDecodableNet(net);
  const Rows utterance = Utterance(100, net.dim);
  const Rows want = NimraReferenceRows(net, utterance, kDecodableScale);
  DecodableRun run(*model, utterance, net.dim);
  testing::internal::CaptureStderr();
  // Nothing is popped during this call, so three batches of 4 fill the 12 slots and the first row
  // of the fourth has no room. That row would have been frame 12, since frames count from 0.
  EXPECT_TRUE(run.decodable.IsLastFrame(50));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind('E', 0), 0u) << "an ERROR: " << log;
  EXPECT_NE(log.find("row buffer of 12 rows is full; frame 12 is dropped"),
            std::string::npos)
      << log;
  kaldi::Vector<float> row(net.outputs);
  // IsLastFrame is not asked in between, as the rows were queued before the decodable terminated.
  for (int t = 0; t < 12; ++t) {
    run.decodable.GetPosterior(t, &row);
    EXPECT_EQ(row(0), want[t][0]) << t;
  }
  // No row follows frame 11, and the terminated flag answers before another batch is attempted.
  EXPECT_TRUE(run.decodable.IsLastFrame(11));
}

// Without context the first row's window reaches before the stream's start,
// where a state left over from the first utterance would show.
TEST(NimraDecodableTest, ResetStartsAFreshUtteranceWithClearedState) {
  NimraTestNet net = NetOfShape({0, 0, 1, 6});
  net.splice = true;
  const auto model = ReadDecodableNet(net);
  const Rows first = Utterance(23, net.dim, 50.0f);
  // The two utterances have no value in common, 50 to 72 against 300 to 316, so a frame left over
  // from the first would change the second's rows visibly.
  const Rows second = Utterance(17, net.dim, 300.0f);
  DecodableRun run(*model, first, net.dim);
  ExpectRowsEqual(ServedRows(&run.decodable),
                  NimraReferenceRows(net, first, kDecodableScale));
  run.decodable.Reset(std::make_shared<QueueSource>(net.dim, second));
  const Rows after_reset = ServedRows(&run.decodable);
  // The rows are checked twice: against a decodable that has served nothing before, and against
  // the reference, so an error shared by both decodables would still show.
  DecodableRun fresh(*model, second, net.dim);
  ExpectRowsEqual(after_reset, ServedRows(&fresh.decodable));
  ExpectRowsEqual(after_reset, NimraReferenceRows(net, second, kDecodableScale));
}

// Also a Reset in the middle of an utterance drops its rows.
TEST(NimraDecodableTest, ResetMidUtteranceDropsTheHeldRows) {
  const NimraTestNet net = NetOfShape({0, 2, 1, 4});
  const auto model = ReadDecodableNet(net);
  const Rows second = Utterance(9, net.dim, 70.0f);
  DecodableRun run(*model, Utterance(30, net.dim), net.dim);
  // The first batch covers positions 0 to 3, and with R = 2 it queues the rows of positions 2 and
  // 3. Neither is popped, so Reset finds two rows of the old utterance in the buffer and has to
  // discard them.
  ASSERT_FALSE(run.decodable.IsLastFrame(0));
  run.decodable.Reset(std::make_shared<QueueSource>(net.dim, second));
  ExpectRowsEqual(ServedRows(&run.decodable),
                  NimraReferenceRows(net, second, kDecodableScale));
}

TEST(NimraDecodableTest, SourceFedByAnotherThreadGivesTheSameRows) {
  NimraTestNet net = NetOfShape({3, 2, 3, 6});
  net.splice = true;
  const auto model = ReadDecodableNet(net);
  const Rows utterance = Utterance(97, net.dim);
  // The source starts empty and unfinished, unlike the one in DecodableRun, so the decodable has
  // to cope with frames arriving while it reads.
  auto source = std::make_shared<QueueSource>(net.dim);
  NimraDecodable decodable(*model, DecodableRun::Empty(),
                           DecodableRun::Config(), source);
  std::thread producer([&] {
    kaldi::Matrix<float> m(static_cast<int>(utterance.size()), net.dim);
    for (int t = 0; t < m.NumRows(); ++t) {
      for (int k = 0; k < net.dim; ++k) m(t, k) = utterance[t][k];
    }
    // Pieces of 5 frames do not line up with the decodable's reads, 3 frames at first and then 6,
    // so reads straddle pushes. The last piece holds the 2 frames left of 97.
    for (int t = 0; t < m.NumRows(); t += 5) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      source->Push(m, t, std::min(t + 5, m.NumRows()));
    }
    // Without this mark the decodable would go on expecting frames and the consumer would not see
    // a last frame.
    source->InputFinished();
  });
  const Rows got = ServedRows(&decodable);
  // Joined before the comparison, because destroying a thread that is still joinable ends the
  // process.
  producer.join();
  ExpectRowsEqual(got, NimraReferenceRows(net, utterance, kDecodableScale));
}

// Features that are all there are computed batch after batch: the
// decodable waits only when an attempt finds no frame, so a whole utterance
// of many batches never waits, whatever its shape.
TEST(NimraDecodableTest, ReadyFeaturesAreDecodedWithoutWaiting) {
  for (const Shape& shape : kShapes) {
    const NimraTestNet net = NetOfShape(shape);
    const auto model = ReadDecodableNet(net);
    const Rows utterance = Utterance(407, net.dim);
    DecodableRun run(*model, utterance, net.dim);
    ExpectRowsEqual(ServedRows(&run.decodable),
                    NimraReferenceRows(net, utterance, kDecodableScale));
    // A zero count also covers batches that queue no row, such as the early ones of the shape with
    // R = 5 and B = 3: they count as computed, so the next attempt follows at once.
    EXPECT_EQ(run.decodable.num_waits(), 0)
        << "L " << shape.left << " R " << shape.right << " S "
        << shape.subsampling << " B " << shape.batch;
  }
}

// The session terminates the decodable, then the stream, while the decoding
// thread waits in the stream's Read.
TEST(NimraDecodableTest, TerminateWhileWaitingForFeaturesEndsTheUtterance) {
  const NimraTestNet net = NetOfShape({2, 3, 1, 6});
  const auto model = ReadDecodableNet(net);
  auto source = std::make_shared<QueueSource>(net.dim);
  NimraDecodable decodable(*model, DecodableRun::Empty(),
                           DecodableRun::Config(), source);
  bool last = false;
  std::thread decoding([&] { last = decodable.IsLastFrame(-1); });
  // A recorded request shows that the decoding thread has reached the source, so Terminate comes
  // during the read and not before it.
  while (source->Requests().empty()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The flag is set first, so it is already visible when the source lets the blocked read return,
  // and no further batch is attempted.
  decodable.Terminate();
  source->Terminate();
  decoding.join();
  // The other thread writes this variable; reading it is in order because join has returned.
  EXPECT_TRUE(last);
  // The answer must stay the same for a later frame, with no new read from the stream.
  EXPECT_TRUE(decodable.IsLastFrame(0));
}

TEST(NimraDecodableTest, TwoDecodablesOverOneModelRunOnTwoThreads) {
  // Splicing makes the networks depend on their own past frames, so state shared between the two
  // decodables would alter the rows.
  NimraTestNet net = NetOfShape({2, 3, 3, 6});
  net.splice = true;
  const auto model = ReadDecodableNet(net);
  // The value ranges, 1 to 211 and 900 to 1056, do not overlap, so frames mixed up between the
  // threads would stand out.
  const Rows first = Utterance(211, net.dim, 1.0f);
  const Rows second = Utterance(157, net.dim, 900.0f);
  Rows got_first, got_second;
  {
    DecodableRun a(*model, first, net.dim);
    DecodableRun b(*model, second, net.dim);
    // Each decodable is used by one thread; what the two runs have in common is the model they
    // were built from and the static empty transition model.
    std::thread other([&] { got_second = ServedRows(&b.decodable); });
    got_first = ServedRows(&a.decodable);
    // The thread uses b and writes got_second, so it has to finish before the scope destroys b and
    // before the rows are compared.
    other.join();
  }
  DecodableRun alone(*model, first, net.dim);
  ExpectRowsEqual(got_first, ServedRows(&alone.decodable));
  ExpectRowsEqual(got_first, NimraReferenceRows(net, first, kDecodableScale));
  ExpectRowsEqual(got_second, NimraReferenceRows(net, second, kDecodableScale));
}

TEST(NimraDecodableDeathTest, FramesMustBeAskedInOrder) {
  const NimraTestNet net = NetOfShape({0, 0, 1, 4});
  const auto model = ReadDecodableNet(net);
  // The decodable is built inside the statement, so it lives in the child process that is expected
  // to die. IsLastFrame(3) computes both batches and queues all 8 rows, so the row of frame 2
  // exists and it is the skipped frame 1 that ends the process.
  EXPECT_DEATH(
      {
        DecodableRun run(*model, Utterance(8, net.dim), net.dim);
        run.decodable.IsLastFrame(3);
        kaldi::Vector<float> row(net.outputs);
        run.decodable.GetPosterior(0, &row);
        run.decodable.GetPosterior(2, &row);
      },
      "frame 2 asked after frame 0");
  // IsLastFrame was not called, so no batch has been computed and the queue is empty. The row is
  // fetched before the transition id is looked up, so the empty transition model does not matter
  // here.
  EXPECT_DEATH(
      {
        DecodableRun run(*model, Utterance(8, net.dim), net.dim);
        run.decodable.LogLikelihood(0, 1);
      },
      "no computed row for frame 0");
}

TEST(NimraDecodableDeathTest, UnfitModelsAndStreamsEndTheProcess) {
  const kaldi::TransitionModel trans = kaldi::hmm_test::CommittedModel();
  NimraTestNet net = NetOfShape({0, 0, 1, 4});
  // Two outputs fewer than the 7 pdfs makes 5, the figures the expected message quotes. The
  // stream's width is right, so the pdf check is the one that fires.
  net.outputs = trans.NumPdfs() - 2;
  const auto narrow = ReadDecodableNet(net);
  EXPECT_DEATH({ DecodableRun run(*narrow, {}, net.dim, trans); },
               "the transition model has 7 pdfs but the network only 5 "
               "outputs");
  // Set back to a number that suits the runs below, which use the empty transition model and fail
  // on the stream instead.
  net.outputs = 7;
  const auto model = ReadDecodableNet(net);
  // The network's frames have 3 values, so one more gives the 4 in the message.
  EXPECT_DEATH({ DecodableRun run(*model, {}, net.dim + 1); },
               "the feature stream has dimension 4 but the network takes "
               "frames of 3");
  // The first stream fits, so construction succeeds and it is Reset that fails: it puts the new
  // stream through the same check as the constructor.
  EXPECT_DEATH(
      {
        DecodableRun run(*model, {}, net.dim);
        run.decodable.Reset(std::make_shared<QueueSource>(2));
      },
      "the feature stream has dimension 2 but the network takes frames of "
      "3");
  // The null pointer is caught before the stream is asked for its dimension.
  EXPECT_DEATH(
      {
        DecodableRun run(*model, {}, net.dim);
        run.decodable.Reset(nullptr);
      },
      "no feature stream");
}

}  // namespace
}  // namespace zelvar
