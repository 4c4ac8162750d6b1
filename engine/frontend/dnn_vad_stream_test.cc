/*
 * Checks the voice-activity stream from source frame to decision, and its configuration from file
 * text to fields and back. Apart from one engine-network test, the stream tests run a network that
 * hands its input through, so the values queued in a QueueSource are themselves the posteriors and
 * the expected results can be read off the test data. The engine test compares against reference
 * rows computed by a helper instead. Configuration tests write, read back and compare, in places
 * splicing extra text in between. Misuse that ends the process is run in a death test, while a
 * raised error is caught and matched by its message.
 */
#include "engine/frontend/dnn_vad_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/file/proto_test_util.h"
#include "engine/dnn/am-nnet.h"
#include "engine/dnn/nnet_for_test.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/frontend/vad_model_for_test.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "engine/nimra/nimra_model_for_test.h"
#include "matrix/matrix-test-util.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace {

using kaldi::nnet_test::ExpectErrorEndsWith;
using kaldi::nnet_test::WriteToString;
using test_support::IdentityVadModel;
using test_support::QueueSource;
using test_support::WriteNimraVadBlock;

// A configuration whose network passes `dim` feature values through.
DNNVoiceDetectorConfig IdentityConfig(int dim) {
  DNNVoiceDetectorConfig config;
  config.acoustic_model = IdentityVadModel(dim);
  return config;
}

// The decision of the stream for one frame of posteriors.
float DecisionFor(const DNNVoiceDetectorConfig& config,
                  const std::vector<float>& posteriors) {
  // One queued frame, as wide as the posteriors given; its width has to equal the dim the
  // configuration's network was made with.
  auto source = std::make_shared<QueueSource>(
      static_cast<int>(posteriors.size()),
      std::vector<std::vector<float>>{posteriors});
  DNNBasedVADStream stream(config, source);
  kaldi::Vector<float> out(1);
  // A value no decision can have, so a GetFrame that returned true without writing would fail the
  // caller's comparison.
  out(0) = -1.0f;
  EXPECT_TRUE(stream.GetFrame(0, &out));
  return out(0);
}

// With threshold 0.3 the non-speech limit is 1 - 0.3 = 0.7. A posterior of 0.7 is not above it and
// stays speech even with a speech output of 0, while 0.71 is non-speech even though speech scored
// 0.9. Without the threshold the two outputs are compared directly and a tie at 0.5 goes to
// non-speech.
TEST(DNNBasedVADStreamTest, DecisionRules) {
  const struct {
    const char* what;
    std::vector<float> posteriors;  // non-speech, speech
    bool use_threshold;
    float threshold;
    float expected;
  } cases[] = {
      {"tie counts as non-speech", {0.5f, 0.5f}, false, 0.0f, 0.0f},
      {"speech outscores non-speech", {0.4f, 0.6f}, false, 0.0f, 1.0f},
      {"non-speech outscores speech", {0.6f, 0.4f}, false, 0.0f, 0.0f},
      {"non-speech at the limit is speech", {0.7f, 0.0f}, true, 0.3f, 1.0f},
      {"non-speech above the limit", {0.71f, 0.9f}, true, 0.3f, 0.0f},
      {"threshold rule ignores the speech output", {0.2f, 0.0f}, true, 0.3f,
       1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DNNVoiceDetectorConfig config = IdentityConfig(2);
    config.use_speech_threshold = c.use_threshold;
    config.speech_threshold = c.threshold;
    EXPECT_EQ(DecisionFor(config, c.posteriors), c.expected);
  }
}

// Three outputs go into four slots, so the -1 in the last slot must survive both reads. The
// overload without a frame number has to advance by itself: the second call returns the second
// frame, and the third fails because two frames were queued.
TEST(DNNBasedVADStreamTest, ReadPosteriorsFillsOnlyTheNetworksOutputs) {
  auto source = std::make_shared<QueueSource>(
      3, std::vector<std::vector<float>>{{0.25f, 0.5f, 0.125f},
                                         {1.0f, 2.0f, 3.0f}});
  DNNBasedVADStream stream(IdentityConfig(3), source);
  std::vector<float> slots(4, -1.0f);
  ASSERT_TRUE(stream.ReadPosteriors(&slots));
  EXPECT_EQ(slots, (std::vector<float>{0.25f, 0.5f, 0.125f, -1.0f}));
  ASSERT_TRUE(stream.ReadPosteriors(&slots));
  EXPECT_EQ(slots, (std::vector<float>{1.0f, 2.0f, 3.0f, -1.0f}));
  EXPECT_FALSE(stream.ReadPosteriors(&slots));
}

TEST(DNNBasedVADStreamTest, TooFewSlotsThrowOutOfRange) {
  auto source = std::make_shared<QueueSource>(
      3, std::vector<std::vector<float>>{{0.25f, 0.5f, 0.125f}});
  DNNBasedVADStream stream(IdentityConfig(3), source);
  // Two slots for three outputs: the third output has no entry to go to, which must throw rather
  // than be cut off silently.
  std::vector<float> slots(2, 0.0f);
  EXPECT_THROW(stream.ReadPosteriors(0, &slots), std::out_of_range);
}

// An empty frame list is a stream that has already ended, so frame 0 is answered at once instead
// of being waited for. Both the decision and the posterior path must report it.
TEST(DNNBasedVADStreamTest, NoFramesAnswersFalseForFrameZero) {
  auto source = std::make_shared<QueueSource>(
      2, std::vector<std::vector<float>>());
  DNNBasedVADStream stream(IdentityConfig(2), source);
  kaldi::Vector<float> out(1);
  EXPECT_FALSE(stream.GetFrame(0, &out));
  std::vector<float> slots(4, 0.0f);
  EXPECT_FALSE(stream.ReadPosteriors(0, &slots));
}

TEST(DNNBasedVADStreamTest, ReadMovesTheCursorOverEveryFrame) {
  // Speech, non-speech, speech: the decisions come out in order, then the
  // stream ends.
  auto source = std::make_shared<QueueSource>(
      2, std::vector<std::vector<float>>{{0.1f, 0.9f}, {0.9f, 0.1f},
                                         {0.2f, 0.8f}});
  DNNBasedVADStream stream(IdentityConfig(2), source);
  kaldi::Vector<float> out(1);
  std::vector<float> decisions;
  while (stream.Read(&out)) decisions.push_back(out(0));
  EXPECT_EQ(decisions, (std::vector<float>{1.0f, 0.0f, 1.0f}));
}

TEST(DNNBasedVADStreamTest, StatisticsNormaliseMeansOnly) {
  // Means 0.5 and 1 (sums over a count of 4); the squares would scale the
  // values if variances were normalised.
  DNNVoiceDetectorConfig config = IdentityConfig(2);
  // Two rows for two inputs plus a count column: row 0 holds the sums and, last, the count of 4,
  // and row 1 the sums of squares.
  config.cmvn_stats.Resize(2, 3);
  config.cmvn_stats(0, 0) = 2.0f;
  config.cmvn_stats(0, 1) = 4.0f;
  config.cmvn_stats(0, 2) = 4.0f;
  config.cmvn_stats(1, 0) = 100.0f;
  config.cmvn_stats(1, 1) = 100.0f;
  auto source = std::make_shared<QueueSource>(
      2, std::vector<std::vector<float>>{{1.5f, 3.0f}});
  DNNBasedVADStream stream(config, source);
  std::vector<float> slots(4, 0.0f);
  ASSERT_TRUE(stream.ReadPosteriors(0, &slots));
  // 1.5 - 0.5 = 1 and 3 - 1 = 2, exact in float, hence the strict comparison. Variance
  // normalisation would divide the first by sqrt(100 / 4 - 0.25), about 4.97, and give roughly
  // 0.2.
  EXPECT_EQ(slots[0], 1.0f);
  EXPECT_EQ(slots[1], 2.0f);
}

TEST(DNNBasedVADStreamTest, ForwardsToItsInputAndTerminatesOnce) {
  auto source = std::make_shared<QueueSource>(2);
  {
    DNNBasedVADStream stream(IdentityConfig(2), source);
    EXPECT_EQ(stream.Dim(), 1);
    EXPECT_FLOAT_EQ(stream.FrameShiftInSeconds(), 0.01f);
    // Zero because the nnet1 decodable keeps no count, so this says nothing about what the source
    // holds.
    EXPECT_EQ(stream.NumFramesReady(), 0);
    stream.AcceptWaveform(kaldi::Vector<float>(160));
    EXPECT_EQ(source->SamplesAccepted(), 160);
    // Frames are queued on the source directly; the audio accepted above adds to its sample count
    // but makes no frames, which is why frame 1 is the last one below.
    source->Push(test_support::Numbered(2, 2));
    stream.InputFinished();
    EXPECT_EQ(source->InputFinishedCalls(), 1);
    EXPECT_TRUE(stream.IsLastFrame(1));
    EXPECT_FALSE(stream.IsLastFrame(0));
    stream.Terminate();
    stream.Terminate();
    EXPECT_EQ(source->TerminateCalls(), 1);
  }
  // The stream's destructor has run by now and calls Terminate() a third time; the source must
  // still have seen a single call.
  EXPECT_EQ(source->TerminateCalls(), 1);
}

TEST(DNNBasedVADStreamTest, TerminateReleasesABlockedReader) {
  auto source = std::make_shared<QueueSource>(2);
  DNNBasedVADStream stream(IdentityConfig(2), source);
  // The source has neither frames nor an end, so GetFrame can return only through Terminate().
  // Whether the reader is already waiting or has not yet started when Terminate() runs is left
  // open, and false is the right answer in both orders.
  std::thread reader([&] {
    kaldi::Vector<float> out(1);
    EXPECT_FALSE(stream.GetFrame(0, &out));
  });
  stream.Terminate();
  // Joined before the stream leaves scope, since the thread uses it by reference.
  reader.join();
  EXPECT_EQ(source->TerminateCalls(), 1);
}

// The engine network of a "kNimra" block scores the frames at scale 1.0:
// the posteriors are the network's outputs for the padded frames.
TEST(DNNBasedVADStreamTest, EngineNetworkPosteriorsAreItsOutputs) {
  nimra_test::NimraTestNet net;
  net.batch = 4;
  net.outputs = 3;
  net.contexts = {1, 2};
  std::ostringstream block;
  WriteNimraVadBlock(block, nimra_test::WriteNimraNetwork(net),
                     kaldi::Matrix<float>());
  std::istringstream in(block.str());
  DNNVoiceDetectorConfig config;
  config.Read(in, true);
  EXPECT_EQ(config.am_type, "kNimra");
  ASSERT_NE(dynamic_cast<NimraAcousticModel*>(config.acoustic_model.get()),
            nullptr);
  // The block's own scale of 0.25 is read into the configuration but must not reach the
  // posteriors: the reference rows below are computed at 1.0, and a stream that applied 0.25 would
  // differ from them.
  EXPECT_EQ(config.decodable_config.acoustic_scale, 0.25f);
  std::vector<std::vector<float>> frames;
  // Eleven frames do not divide by the batch of 4 (4 + 4 + 3), so the end of the stream falls
  // inside a batch.
  for (int t = 0; t < 11; ++t) {
    frames.push_back({0.5f * t, 0.25f - t, 3.0f});
  }
  DNNBasedVADStream stream(config,
                           std::make_shared<QueueSource>(net.dim, frames));
  const std::vector<std::vector<float>> want =
      nimra_test::NimraReferenceRows(net, frames, 1.0f);
  std::vector<float> posteriors(net.outputs);
  size_t t = 0;
  for (; stream.ReadPosteriors(&posteriors); ++t) {
    // Stops before want[t] would be read past its end when the stream yields too many frames; the
    // count check after the loop catches too few.
    ASSERT_LT(t, want.size());
    EXPECT_EQ(posteriors, want[t]) << "frame " << t;
  }
  EXPECT_EQ(t, want.size());
}

TEST(DNNBasedVADStreamDeathTest, UsageErrorsEndTheProcess) {
  auto source = std::make_shared<QueueSource>(
      2, std::vector<std::vector<float>>{{0.1f, 0.9f}});
  // EXPECT_EXIT runs its statement in a child process, so this one stream can serve several fatal
  // calls and stays usable in the parent.
  DNNBasedVADStream stream(IdentityConfig(2), source);
  kaldi::Vector<float> two(2);
  EXPECT_EXIT(stream.GetFrame(0, nullptr), testing::ExitedWithCode(1),
              "Check failed at .*engine/frontend/dnn_vad_stream");
  EXPECT_EXIT(stream.GetFrame(0, &two), testing::ExitedWithCode(1),
              "Check failed at .*engine/frontend/dnn_vad_stream");
  EXPECT_EXIT(stream.ReadPosteriors(0, nullptr), testing::ExitedWithCode(1),
              "'feat' must not be NULL");
  DNNVoiceDetectorConfig mismatched = IdentityConfig(2);
  // The type name is changed but the model stays an nnet1 network, so the constructor has to
  // notice that the name and the model's class disagree.
  mismatched.am_type = "kNimra";
  EXPECT_EXIT(DNNBasedVADStream(mismatched, source),
              testing::ExitedWithCode(1),
              "the voice-activity model is not an engine network");
  DNNVoiceDetectorConfig unknown = IdentityConfig(2);
  unknown.am_type = "kOther";
  EXPECT_EXIT(DNNBasedVADStream(unknown, source), testing::ExitedWithCode(1),
              "Only support kNnet and kNimra model yet\\.");
}

// What a configuration's written form looks like when read back.
DNNVoiceDetectorConfig ReadBack(const std::string& text, bool binary) {
  std::istringstream is(text);
  DNNVoiceDetectorConfig config;
  config.Read(is, binary);
  return config;
}

// The fractions used here (0.5, 1.5, 2.25) are exact in binary and short in decimal, so the text
// form can return them without rounding and the tests may compare strictly.
DNNVoiceDetectorConfig CarriedValues() {
  DNNVoiceDetectorConfig config = IdentityConfig(2);
  config.cmvn_stats.Resize(2, 3);
  config.cmvn_stats(0, 0) = 1.5f;
  config.cmvn_stats(0, 2) = 7.0f;
  config.cmvn_stats(1, 1) = 2.25f;
  config.decodable_config.batch_size = 17;
  config.decodable_config.frame_step = 2;
  config.decodable_config.acoustic_scale = 0.5f;
  config.segmenter_config.start_silence_threshold = 123;
  config.segmenter_config.end_silence_threshold = 45;
  return config;
}

TEST(DNNVoiceDetectorConfigTest, WrittenConfigurationReadsBack) {
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    const DNNVoiceDetectorConfig written = CarriedValues();
    const std::string text = WriteToString(written, binary);
    EXPECT_EQ(text.find("<AmType>"), std::string::npos);
    const DNNVoiceDetectorConfig read = ReadBack(text, binary);
    // Nothing in the text names the type, as checked above; the value comes from the default that
    // the constructor sets before Read runs.
    EXPECT_EQ(read.am_type, "kNnet");
    ASSERT_NE(dynamic_cast<kaldi::AmNnet*>(read.acoustic_model.get()),
              nullptr);
    EXPECT_EQ(WriteToString(*read.acoustic_model, binary),
              WriteToString(*written.acoustic_model, binary));
    EXPECT_EQ(WriteToString(read.cmvn_stats, false),
              WriteToString(written.cmvn_stats, false));
    EXPECT_EQ(read.decodable_config.batch_size, 17);
    EXPECT_EQ(read.decodable_config.frame_step, 2);
    EXPECT_EQ(read.decodable_config.acoustic_scale, 0.5f);
    EXPECT_EQ(read.segmenter_config.start_silence_threshold, 123);
    EXPECT_EQ(read.segmenter_config.end_silence_threshold, 45);
    // Writing the result again must give the same bytes, which also covers written fields that
    // have no check of their own above.
    EXPECT_EQ(WriteToString(read, binary), text);
  }
}

// The written text with an "<AmType>" block of `type` after the segmenter's.
std::string WithAmType(const std::string& type) {
  DNNVoiceDetectorConfig config = IdentityConfig(2);
  std::ostringstream segmenter;
  // The segmenter's block is written alone to learn its exact text; finding that text in the whole
  // configuration gives the offset just after it, the one place where Read accepts the extra
  // block. This relies on text mode, where the inserted tokens are plain words.
  config.segmenter_config.Write(segmenter, false);
  std::string text = WriteToString(config, false);
  const size_t at = text.find(segmenter.str()) + segmenter.str().size();
  return text.insert(at, "<AmType> " + type + " </AmType> ");
}

TEST(DNNVoiceDetectorConfigTest, AmTypeBlockIsReadWhenPresent) {
  const DNNVoiceDetectorConfig read = ReadBack(WithAmType("kNnet"), false);
  EXPECT_EQ(read.am_type, "kNnet");
  EXPECT_NE(dynamic_cast<kaldi::AmNnet*>(read.acoustic_model.get()), nullptr);
}

// "kNnet3" begins with the valid name "kNnet", so a comparison by prefix would wrongly let it
// through.
TEST(DNNVoiceDetectorConfigTest, UnknownAmTypeRaisesTheToolkitError) {
  const std::string error = kaldi::matrix_test::ErrorOf(
      [] { ReadBack(WithAmType("kNnet3"), false); });
  EXPECT_NE(error.find("Only support kNnet and kNimra acoustic model, not "
                       "kNnet3."),
            std::string::npos)
      << error;
}

TEST(DNNVoiceDetectorConfigTest, FileConstructorReadsTheThreeFiles) {
  const auto model = IdentityVadModel(2);
  const std::string model_file =
      WriteTempFile(WriteToString(*model, /*binary=*/false));
  const std::string segmenter_file = WriteTempFile(
      "start_silence_threshold=77\nend_silence_threshold=33\n");
  // The first row holds sums 2 and 4 with count 4, the second the squares; element (0, 2) checked
  // below is that count.
  const std::string cmvn_file =
      WriteTempFile("global [\n 2 4 4\n 9 9 0 ]\n");
  DNNDecodableConfig decodable;
  decodable.batch_size = 9;
  kaldi::FbankOptions fbank;
  fbank.mel_opts.num_bins = 40;
  const DNNVoiceDetectorConfig config(decodable, fbank, segmenter_file,
                                      model_file, cmvn_file);
  EXPECT_EQ(config.am_type, "kNnet");
  EXPECT_FALSE(config.use_speech_threshold);
  EXPECT_EQ(config.decodable_config.batch_size, 9);
  EXPECT_EQ(config.fbank_options.mel_opts.num_bins, 40);
  EXPECT_EQ(config.segmenter_config.start_silence_threshold, 77);
  EXPECT_EQ(config.segmenter_config.end_silence_threshold, 33);
  ASSERT_EQ(config.cmvn_stats.NumRows(), 2);
  EXPECT_EQ(config.cmvn_stats(0, 2), 4.0f);
  ASSERT_NE(config.acoustic_model, nullptr);
  // The file was written as text but the comparison is made on the binary form, so the parameters
  // have to come through the text intact.
  EXPECT_EQ(WriteToString(*config.acoustic_model, true),
            WriteToString(*model, true));
}

}  // namespace
}  // namespace zelvar
