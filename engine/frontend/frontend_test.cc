/*
 * Tests of the voice-activity configuration and of the feature chain built from it. The first half
 * writes configuration blocks to temporary files, reads them back through VadConfig and looks at
 * defaults, copies, error texts and the separate check of the DNN block. The second half builds a
 * RecognizerFrontend from a FrontendConfig and a VadConfig, inspects which stages exist and how
 * they are linked, and pushes audio into the last stage. Streamed rows are compared with rows
 * computed in one batch from the same samples, so the helpers keep both sides on identical 16-bit
 * audio with dither off.
 */
#include "engine/frontend/frontend.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "base/file/proto_test_util.h"
#include "engine/dnn/am-nnet.h"
#include "engine/dnn/nnet_for_test.h"
#include "engine/frontend/fbank_reference_for_test.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_functions.h"
#include "engine/frontend/filter_stream.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/splice_stream.h"
#include "engine/frontend/vad_model_for_test.h"
#include "engine/frontend/voice_for_test.h"
#include "engine/nimra/nimra_model_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace zelvar {
namespace {

using kaldi::nnet_test::ExpectErrorEndsWith;
using kaldi::nnet_test::WriteToString;
using test_support::AffineVadModel;
using test_support::IdentityVadModel;

// A VAD configuration file: the type block and then `blocks` (each written
// by its own Write in the file's mode).
std::string VadFile(const std::string& type,
                    const std::function<void(std::ostream&, bool)>& blocks,
                    bool binary) {
  // The stream is initialised in the same mode as every later write, since a reader takes the mode
  // from the start of the file. A null `blocks` yields a file that ends right after the type
  // block, which the tests of refused files use.
  std::ostringstream os;
  kaldi::InitOutputStream(os, binary);
  kaldi::WriteToken(os, binary, "<VadType>");
  kaldi::WriteToken(os, binary, type);
  kaldi::WriteToken(os, binary, "</VadType>");
  if (blocks) blocks(os, binary);
  return WriteTempFile(os.str());
}

// The 42 is a marker: FilesOfEachType looks for it to prove that the block was read from the file.
// The model must come out the same on each call, because that test also compares the model it read
// with one from a fresh DnnBlock().
DNNVoiceDetectorConfig DnnBlock() {
  DNNVoiceDetectorConfig config;
  config.acoustic_model = IdentityVadModel(2);
  config.segmenter_config.end_silence_threshold = 42;
  return config;
}

KaldiEndpointerConfig EndpointerBlock() {
  KaldiEndpointerConfig config;
  // One short-pause rule and two silence rules give the two lists different lengths, so swapping
  // them or losing an entry changes the text that Rules() compares.
  config.short_pause_rules = {OnlineEndpointRule(false, 0.25f, 5.0f, 0.0f)};
  config.silence_rules = {OnlineEndpointRule(true, 0.75f, 8.0f, 1.5f),
                          OnlineEndpointRule(false, 2.0f, 10.0f, 0.0f)};
  return config;
}

// Configurations are compared by their text form. The silence phones must not appear in it:
// FilesOfEachType expects text equal to the defaults even when phones were passed to the
// constructor, and checks the phones on their own.
std::string Rules(const KaldiEndpointerConfig& config) {
  return WriteToString(config, false);
}

TEST(VadConfigTest, DefaultConstruction) {
  const VadConfig config;
  EXPECT_EQ(config.vad_type, kUnspecifiedVad);
  // `segmenter_config` is a pointer into the object's own DNN block, not a second copy. The
  // address is compared rather than the contents, since an equal configuration elsewhere would
  // hide a wrong pointer.
  EXPECT_EQ(config.segmenter_config,
            &config.dnn_voice_detector_config.segmenter_config);
  EXPECT_EQ(config.energy_a, 0);
  EXPECT_EQ(config.energy_detector_config.sample_rate, 16000.0f);
  EXPECT_EQ(config.energy_detector_config.window_frames, 30);
  const SegmenterConfig& ls = config.long_silence_segmenter_config;
  EXPECT_EQ(ls.start_silence_threshold, 500);
  EXPECT_EQ(ls.end_silence_threshold, 500);
  EXPECT_EQ(ls.steady_speech_threshold, 40);
  EXPECT_EQ(ls.speech_threshold, 3);
  EXPECT_EQ(ls.energy_threshold, 200);
  EXPECT_EQ(ls.snr_threshold, 3.0f);
  EXPECT_EQ(Rules(config.kaldi_endpointer_config),
            Rules(KaldiEndpointerConfig()));
}

TEST(VadConfigTest, EnergyConstructorKeepsItsArguments) {
  EnergyDetectorConfig energy;
  energy.threshold = 35.0f;
  const VadConfig config(kEnergyBasedVad, energy, 4, 9);
  EXPECT_EQ(config.vad_type, kEnergyBasedVad);
  EXPECT_EQ(config.energy_detector_config.threshold, 35.0f);
  EXPECT_EQ(config.energy_a, 4);
  EXPECT_EQ(config.energy_b, 9);
  EXPECT_EQ(config.segmenter_config,
            &config.dnn_voice_detector_config.segmenter_config);
}

// A plain memberwise copy would leave `segmenter_config` aimed at the source's block. Both the
// copy constructor and the assignment must therefore point it at the block inside the new object.
TEST(VadConfigTest, CopiesPointIntoThemselves) {
  VadConfig original;
  original.dnn_voice_detector_config.segmenter_config.speech_threshold = 7;
  const VadConfig copy(original);
  EXPECT_EQ(copy.segmenter_config,
            &copy.dnn_voice_detector_config.segmenter_config);
  EXPECT_EQ(copy.segmenter_config->speech_threshold, 7);
  VadConfig assigned;
  assigned = original;
  EXPECT_EQ(assigned.segmenter_config,
            &assigned.dnn_voice_detector_config.segmenter_config);
  EXPECT_EQ(assigned.segmenter_config->speech_threshold, 7);
  // Writing 8 through the original's pointer while the copy still reads 7 shows that the two
  // objects share no segmenter state.
  original.segmenter_config->speech_threshold = 8;
  EXPECT_EQ(copy.segmenter_config->speech_threshold, 7);
}

// Each type is read in text and binary form. The combined type is tried with and without an
// endpointer block: without one, the rules stay at their defaults. The phones given to the
// constructor reach the endpointer configuration for the two decoder-based types, while the pure
// DNN type leaves them empty.
TEST(VadConfigTest, FilesOfEachType) {
  const auto dnn = [](std::ostream& os, bool binary) {
    DnnBlock().Write(os, binary);
  };
  const auto endpointer = [](std::ostream& os, bool binary) {
    EndpointerBlock().Write(os, binary);
  };
  const auto both = [&](std::ostream& os, bool binary) {
    dnn(os, binary);
    endpointer(os, binary);
  };
  const std::string defaults = Rules(KaldiEndpointerConfig());
  const std::string given = Rules(EndpointerBlock());
  const struct {
    const char* type;
    std::function<void(std::ostream&, bool)> blocks;
    VadType expected_type;
    bool reads_dnn;
    // A reference to `defaults` or `given` above, so those strings must outlive the table.
    const std::string& rules;
    const char* silence_phones;
  } cases[] = {
      {"kDNNBasedVad", dnn, kDNNBasedVad, true, defaults, ""},
      {"kCombineDNNAndDecoderBasedVad", dnn, kCombineDNNAndDecoderBasedVad,
       true, defaults, "1:2:3"},
      {"kCombineDNNAndDecoderBasedVad", both, kCombineDNNAndDecoderBasedVad,
       true, given, "1:2:3"},
      {"kDecoderBasedVad", endpointer, kDecoderBasedVad, false, given,
       "1:2:3"},
  };
  for (const bool binary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.type) + (binary ? " binary" : " text") +
                   (c.rules == given ? " with rules" : ""));
      const VadConfig config(VadFile(c.type, c.blocks, binary), "1:2:3");
      EXPECT_EQ(config.vad_type, c.expected_type);
      EXPECT_EQ(Rules(config.kaldi_endpointer_config), c.rules);
      EXPECT_EQ(config.kaldi_endpointer_config.silence_phones,
                c.silence_phones);
      EXPECT_EQ(config.segmenter_config,
                &config.dnn_voice_detector_config.segmenter_config);
      if (c.reads_dnn) {
        EXPECT_EQ(config.segmenter_config->end_silence_threshold, 42);
        ASSERT_NE(config.dnn_voice_detector_config.acoustic_model, nullptr);
        // Models are compared through their serialised form, written in the same mode on both
        // sides, so that a parameter changed by the round trip shows up as a difference.
        EXPECT_EQ(
            WriteToString(*config.dnn_voice_detector_config.acoustic_model,
                          binary),
            WriteToString(*DnnBlock().acoustic_model, binary));
      } else {
        // For the pure decoder type no DNN block is in the file, so the model pointer must stay
        // null.
        EXPECT_EQ(config.dnn_voice_detector_config.acoustic_model, nullptr);
      }
    }
  }
}

TEST(VadConfigTest, MissingFileRaisesTheToolkitError) {
  EXPECT_THROW(VadConfig("/nonexistent/vad.conf", ""), std::runtime_error);
}

// A file that does not hold a usable configuration is refused with the
// toolkit error naming what is wrong and the file, in both forms.
TEST(VadConfigTest, UnusableFilesRaiseTheToolkitErrorNamingTheFile) {
  const struct {
    const char* type;
    std::function<void(std::ostream&, bool)> blocks;
    // Every fragment listed must occur in the error, in any order and with other text between
    // them.
    std::vector<std::string> messages;
  } cases[] = {
      {"kDecoderBasedVad", nullptr,
       {"expected <KaldiEndpointerConfig>", "Failed to read token"}},
      // The type name is compared exactly.
      {"kdnnbasedvad", nullptr, {"VAD type kdnnbasedvad is not supported!"}},
      {"kDecoderBasedVaX", nullptr,
       {"VAD type kDecoderBasedVaX is not supported!"}},
      {"kDNNBasedVad",
       [](std::ostream& os, bool binary) {
         // The block is written by hand and stops after the model type. No model data follows, so
         // the reader has to refuse the type before it tries to read a network.
         kaldi::WriteToken(os, binary, "<DNNVoiceDetectorConfig>");
         SegmenterConfig().Write(os, binary);
         kaldi::WriteToken(os, binary, "<AmType>");
         kaldi::WriteToken(os, binary, "kNnet3");
         kaldi::WriteToken(os, binary, "</AmType>");
       },
       {"Only support kNnet and kNimra acoustic model. Got kNnet3."}},
  };
  for (const auto& c : cases) {
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(std::string(c.type) + (binary ? " binary" : " text"));
      const std::string path = VadFile(c.type, c.blocks, binary);
      const std::string error =
          kaldi::matrix_test::ErrorOf([&] { VadConfig(path, ""); });
      for (const std::string& message : c.messages) {
        EXPECT_NE(error.find(message), std::string::npos) << error;
      }
      // The path is checked apart from the fragments because it is a new temporary name for each
      // file and mode.
      EXPECT_NE(error.find("(VAD configuration " + path + ")"),
                std::string::npos)
          << error;
    }
  }
}

TEST(VadConfigDeathTest, TheEnergyConstructorOfAnotherTypeEndsTheProcess) {
  // EXPECT_EXIT runs the constructor in a child process, so the test survives the exit. It
  // requires exit code 1 and a match of the pattern on standard error, which distinguishes this
  // failure from the toolkit errors that can be caught.
  EXPECT_EXIT(VadConfig(kDNNBasedVad, EnergyDetectorConfig(), 0, 0),
              testing::ExitedWithCode(1),
              "Check failed at .*engine/frontend/frontend");
}

// A configuration of type 2 whose DNN block is changed by `edit`.
VadConfig DnnConfig(const std::function<void(DNNVoiceDetectorConfig*)>& edit) {
  VadConfig config;
  config.vad_type = kDNNBasedVad;
  // Assigning to the member keeps its address, so the `segmenter_config` pointer set by the
  // constructor stays valid and sees the new values, including those that `edit` changes next.
  config.dnn_voice_detector_config = DnnBlock();
  edit(&config.dnn_voice_detector_config);
  return config;
}

// Statistics in Kaldi's layout: two rows, one column per feature and a last column whose first row
// holds the frame count. All other cells stay zero, since the checks that use this look at the
// shape and the count.
kaldi::Matrix<float> Stats(int rows, int cols, float count) {
  kaldi::Matrix<float> stats(rows, cols);
  stats(0, cols - 1) = count;
  return stats;
}

// Each case spoils one thing in an otherwise usable block. The block's network takes 2 inputs, so
// its statistics need 2 rows and 2 + 1 = 3 columns. Affine matrices carry a bias column too: the 5
// x 3 one has 5 outputs and 2 inputs.
TEST(VadConfigTest, CheckRefusesUnusableDnnBlocks) {
  // NaN makes every ordered comparison false, so a test written as "count <= 1" would let it
  // through. The check has to be phrased so that a count which is not above 1 is refused.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::function<void(DNNVoiceDetectorConfig*)> edit;
    const char* message;
  } cases[] = {
      {"no network", [](DNNVoiceDetectorConfig* d) { d->acoustic_model.reset(); },
       "the voice-activity model of type kNnet is not an nnet1 network"},
      {"no priors",
       [](DNNVoiceDetectorConfig* d) {
         d->acoustic_model = IdentityVadModel(2, /*with_priors=*/false);
       },
       "the voice-activity network has 0 priors for 2 outputs"},
      {"one output",
       [](DNNVoiceDetectorConfig* d) { d->acoustic_model = IdentityVadModel(1); },
       "the voice-activity network has 1 outputs; 2 to 4 are supported"},
      {"five outputs",
       [](DNNVoiceDetectorConfig* d) {
         d->acoustic_model = AffineVadModel(kaldi::Matrix<float>(5, 3), true);
       },
       "the voice-activity network has 5 outputs; 2 to 4 are supported"},
      {"three rows of statistics",
       [](DNNVoiceDetectorConfig* d) { d->cmvn_stats = Stats(3, 3, 10.0f); },
       "CMVN statistics of 3 x 3 do not fit a network input of 2 (2 x 3 "
       "expected)"},
      {"statistics of another width",
       [](DNNVoiceDetectorConfig* d) { d->cmvn_stats = Stats(2, 41, 10.0f); },
       "CMVN statistics of 2 x 41 do not fit a network input of 2 (2 x 3 "
       "expected)"},
      {"count of 1",
       [](DNNVoiceDetectorConfig* d) { d->cmvn_stats = Stats(2, 3, 1.0f); },
       "CMVN statistics with a frame count of 1 (above 1 expected)"},
      {"NaN count",
       [nan](DNNVoiceDetectorConfig* d) { d->cmvn_stats = Stats(2, 3, nan); },
       "CMVN statistics with a frame count of nan (above 1 expected)"},
      {"batch size 0",
       [](DNNVoiceDetectorConfig* d) { d->decodable_config.batch_size = 0; },
       "batch size 0 is below 1"},
      {"batch size 65537",
       [](DNNVoiceDetectorConfig* d) { d->decodable_config.batch_size = 65537; },
       "batch size 65537 is above 65536 frames"},
      {"batch size 2147483647",
       [](DNNVoiceDetectorConfig* d) {
         // This is the largest 32-bit int. Adding even 1 to it before the comparison with 65536
         // would overflow, so the limit has to hold for the value as given.
         d->decodable_config.batch_size = 2147483647;
       },
       "batch size 2147483647 is above 65536 frames"},
      {"frame step -1",
       [](DNNVoiceDetectorConfig* d) { d->decodable_config.frame_step = -1; },
       "frame step -1 is below 1"},
      {"frame step 2 without a splice component",
       [](DNNVoiceDetectorConfig* d) { d->decodable_config.frame_step = 2; },
       "frame step 2 needs a splice component in the voice-activity network "
       "to subsample its frames; the network has none"},
      {"steady speech of 1 frame",
       [](DNNVoiceDetectorConfig* d) {
         d->segmenter_config.steady_speech_threshold = 1;
       },
       "steady_speech_threshold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VadConfig config = DnnConfig(c.edit);
    const std::string what =
        kaldi::matrix_test::ErrorOf([&] { config.CheckDnnVoiceDetector(); });
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
  // The usable cases sit right next to the refused ones: a count of 2 against 1, and a batch of
  // 65536 against 65537. They catch a bound that is off by one.
  const VadConfig usable =
      DnnConfig([](DNNVoiceDetectorConfig* d) { d->cmvn_stats = Stats(2, 3, 2.0f); });
  EXPECT_NO_THROW(usable.CheckDnnVoiceDetector());
  const VadConfig largest_batch = DnnConfig([](DNNVoiceDetectorConfig* d) {
    d->decodable_config.batch_size = 65536;
  });
  EXPECT_NO_THROW(largest_batch.CheckDnnVoiceDetector());
  // A splice component in front of the network subsamples a frame step.
  const VadConfig spliced = DnnConfig([](DNNVoiceDetectorConfig* d) {
    auto* splice = new kaldi::SpliceComponent;
    // With no context on either side the splice leaves the width at 2, which is what the affine
    // layer behind it takes.
    splice->Init(2, 0, 0, 0);
    auto* layer = new kaldi::FixedAffineComponent;
    kaldi::Matrix<float> affine(2, 3);
    // The two ones form an identity matrix and the third column, the bias, stays zero, so the
    // layer hands its 2 inputs on unchanged.
    affine(0, 0) = affine(1, 1) = 1.0f;
    layer->Init(affine);
    std::vector<kaldi::Component*> components = {splice, layer};
    kaldi::Nnet nnet;
    // Kaldi's Nnet::Init takes ownership of the component pointers, which is why nothing here
    // deletes them.
    nnet.Init(&components);
    auto am = std::make_shared<kaldi::AmNnet>();
    am->Init(nnet);
    kaldi::Vector<float> priors(2);
    // One prior per output is needed: with two outputs, two values of 0.5 that sum to 1. Without
    // them the check would stop at the priors before it said anything about the frame step.
    priors.Set(0.5f);
    am->set_priors(priors);
    d->acoustic_model = am;
    // The same check refuses a frame step of 2 when no splice component is present, so the
    // acceptance of 3 here is due to the splice in front.
    d->decodable_config.frame_step = 3;
  });
  EXPECT_NO_THROW(spliced.CheckDnnVoiceDetector());
}

// An engine network ("kNimra") has no priors; its outputs and input width
// are checked as an nnet1 network's are.
TEST(VadConfigTest, EngineNetworkBlockReadsAndIsChecked) {
  const struct {
    const char* what;
    int outputs;
    // The network takes 3 inputs, so 4 columns fit: 3 features and the count. Zero stands for a
    // block without statistics and becomes an empty matrix below.
    int cmvn_cols;
    const char* message;  // empty: usable
  } cases[] = {
      {"usable", 3, 4, ""},
      {"without CMVN", 2, 0, ""},
      {"five outputs", 5, 4,
       "the voice-activity network has 5 outputs; 2 to 4 are supported"},
      {"CMVN of the wrong width", 4, 3,
       "CMVN statistics of 2 x 3 do not fit a network input of 3 (2 x 4 "
       "expected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nimra_test::NimraTestNet net;
    net.outputs = c.outputs;
    const std::string network = nimra_test::WriteNimraNetwork(net);
    const kaldi::Matrix<float> cmvn =
        c.cmvn_cols > 0 ? Stats(2, c.cmvn_cols, 2.0f) : kaldi::Matrix<float>();
    // The block's writer takes no mode, so the surrounding file is fixed to binary and the lambda
    // ignores the flag it is given.
    const VadConfig config(
        VadFile("kDNNBasedVad",
                [&](std::ostream& os, bool) {
                  test_support::WriteNimraVadBlock(os, network, cmvn);
                },
                true),
        "1");
    EXPECT_EQ(config.dnn_voice_detector_config.am_type, "kNimra");
    if (*c.message == '\0') {
      EXPECT_NO_THROW(config.CheckDnnVoiceDetector());
    } else {
      ExpectErrorEndsWith([&] { config.CheckDnnVoiceDetector(); }, c.message);
    }
  }
}

// Reading and checking are separate steps. The constructor accepts a network with 5 outputs as
// long as the block parses, and only CheckDnnVoiceDetector raises the error, so code that builds a
// configuration has to call the check before using the network.
TEST(VadConfigTest, CombinedFileWithUnusableBlockReadsButFailsTheCheck) {
  const std::string path = VadFile(
      "kCombineDNNAndDecoderBasedVad",
      [](std::ostream& os, bool binary) {
        DNNVoiceDetectorConfig dnn;
        dnn.acoustic_model = AffineVadModel(kaldi::Matrix<float>(5, 3), true);
        dnn.Write(os, binary);
      },
      true);
  const VadConfig config(path, "1");
  EXPECT_EQ(config.vad_type, kCombineDNNAndDecoderBasedVad);
  EXPECT_TRUE(config.UsesDnn());
  ExpectErrorEndsWith([&] { config.CheckDnnVoiceDetector(); },
                      "the voice-activity network has 5 outputs; 2 to 4 are "
                      "supported");
}

// ---------------------------------------------------------------------------
// RecognizerFrontend

FrontendOptions Fbank() {
  // Only the feature type differs from the defaults. Tests below count on the resulting 23 values
  // per row, for the sizes of statistics and of network inputs as well as for the output.
  FrontendOptions options;
  options.feature_type = "fbank";
  return options;
}

// The configuration of `options` with dither off.
FrontendConfig ConfigWithoutDither(const FrontendOptions& options) {
  FrontendConfig config(options);
  // Dither adds random noise to the samples, so with it on two computations over the same audio
  // would give different rows and no comparison with a batch result could hold.
  config.fbank_opts.window_opts.dither = 0.0f;
  config.mfcc_opts.fbank_opts.window_opts.dither = 0.0f;
  return config;
}

// A statistics archive of `dim` means (0.5 per index) over 10 frames.
std::string StatsFile(int dim, float count = 10.0f) {
  // The file holds sums, not means: the first row has 0.05 * i * count and then the count, so
  // dimension i has mean 0.05 * i. With i = 2 and a count of 10, the sum is 1 and the mean 0.1.
  // The second row holds the sums of squares. The matrix is 2 x (dim + 1).
  std::ostringstream text;
  text << "global [\n";
  for (int i = 0; i < dim; ++i) text << " " << 0.05f * i * count;
  text << " " << count << "\n";
  for (int i = 0; i < dim; ++i) text << " " << 100.0f * count;
  text << " 0 ]\n";
  return WriteTempFile(text.str());
}

// Audio on the 16-bit grid: what a session's bytes carry.
struct Audio {
  explicit Audio(const kaldi::Vector<float>& wave) : pcm(wave.Dim()), samples(wave.Dim()) {
    for (int i = 0; i < wave.Dim(); ++i) {
      // Clamping comes before the conversion because a value outside the range of a short would
      // not survive it: 40000 becomes 32767 here.
      const float clamped = std::max(-32768.0f, std::min(32767.0f, wave(i)));
      pcm[i] = static_cast<short>(std::lround(clamped));
      // The float copy is taken from the rounded value, not from the wave. A sample of 0.6 is
      // stored as 1 in both arrays, so batch code that reads `samples` sees what the stream
      // decodes from the bytes of `pcm`.
      samples(i) = pcm[i];
    }
  }
  std::vector<short> pcm;
  kaldi::Vector<float> samples;
};

constexpr int kChunkSamples = 1600;  // 100 ms

// Pushes the audio in 100 ms chunks of bytes from another thread, then
// finishes the input, while this thread reads `stream` until a read fails.
kaldi::Matrix<float> PushAndRead(const Audio& audio, FeatureInterface* stream) {
  // The pushing thread uses `audio` and `stream` by reference, so it must be joined before this
  // function returns. Reading goes on at the same time, which exercises the stream as a live
  // session would.
  std::thread host([&] {
    for (size_t at = 0; at < audio.pcm.size(); at += kChunkSamples) {
      // The last chunk may be shorter: 2000 samples go out as 1600 and then 400. The length passed
      // on is in bytes, two per sample.
      const int n = static_cast<int>(
          std::min<size_t>(kChunkSamples, audio.pcm.size() - at));
      stream->AcceptWaveformInBytes(
          reinterpret_cast<const char*>(audio.pcm.data() + at), 2 * n);
    }
    // This has to follow the last chunk. It marks the end of the audio, and without it the read
    // loop would have no end to reach and would keep waiting for more.
    stream->InputFinished();
  });
  // Rows are collected in a growing list because their number is known only once a read has
  // failed. The matrix is sized afterwards.
  std::vector<std::vector<float>> rows;
  kaldi::Vector<float> row(stream->Dim());
  while (stream->Read(&row)) rows.emplace_back(row.Data(), row.Data() + row.Dim());
  host.join();
  kaldi::Matrix<float> m(static_cast<int>(rows.size()), stream->Dim());
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < m.NumCols(); ++c) m(r, c) = rows[r][c];
  return m;
}

// The filterbank rows of the whole wave, computed in one batch.
kaldi::Matrix<float> BatchFbank(const FrontendConfig& config,
                                const kaldi::Vector<float>& wave) {
  // The constructor wants an input, but Compute is handed the whole wave directly, so this framer
  // never receives audio.
  auto unused = std::make_shared<FramerInput>(config.frame_opts);
  kaldi::Matrix<float> rows;
  kaldi::Fbank(config.fbank_opts, unused).Compute(wave, 1.0f, &rows, nullptr);
  return rows;
}

// The rows of a pitch input fed the audio alone, in the same chunks.
kaldi::Matrix<float> PitchRows(const FrontendConfig& config,
                               const kaldi::Vector<float>& wave) {
  PitchInput pitch(config.pitch_opts, config.process_pitch_opts);
  // The chunk borders match those in PushAndRead, so a value that depends on how the audio arrives
  // comes out alike on both sides. All audio is in and finished before the first read, so one
  // thread is enough.
  for (int at = 0; at < wave.Dim(); at += kChunkSamples) {
    const int n = std::min(kChunkSamples, wave.Dim() - at);
    pitch.AcceptWaveform(kaldi::Vector<float>(wave.Range(at, n)));
  }
  pitch.InputFinished();
  std::vector<std::vector<float>> rows;
  kaldi::Vector<float> row(pitch.Dim());
  while (pitch.Read(&row)) rows.emplace_back(row.Data(), row.Data() + row.Dim());
  kaldi::Matrix<float> m(static_cast<int>(rows.size()), pitch.Dim());
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < m.NumCols(); ++c) m(r, c) = rows[r][c];
  return m;
}

TEST(RecognizerFrontendTest, Chains) {
  // The pitch width follows from the default options, so it is asked of a throwaway input instead
  // of being written as a number.
  const int pitch_dim = PitchInput(kaldi::PitchExtractionOptions(),
                                   kaldi::ProcessPitchOptions()).Dim();
  const VadConfig no_vad;
  const struct {
    const char* what;
    FrontendOptions options;
    int dim;
  } cases[] = {
      {"default mfcc", FrontendOptions(), 13},
      {"fbank", Fbank(), 23},
      {"fbank and pitch", [] { auto o = Fbank(); o.add_pitch = true; return o; }(),
       23 + pitch_dim},
      {"fbank, pitch, CMVN and splicing",
       [&] {
         // Pitch is appended first, then CMVN runs on the joined row, then splicing widens it. The
         // statistics therefore need 23 + pitch_dim means, not the spliced width, and the final
         // row is 21 joined rows long.
         auto o = Fbank();
         o.add_pitch = true;
         o.splice_feats = true;
         o.global_cmvn_stats = StatsFile(23 + pitch_dim);
         return o;
       }(),
       (23 + pitch_dim) * 21},
      {"mfcc with deltas", [] { FrontendOptions o; o.add_deltas = true; return o; }(),
       39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FrontendConfig config(c.options);
    RecognizerFrontend frontend(config, no_vad);
    EXPECT_EQ(frontend.Dim(), c.dim);
    EXPECT_EQ(frontend.output_->Dim(), c.dim);
    EXPECT_EQ(frontend.endpointer_, nullptr);
    EXPECT_EQ(frontend.filter_stream_, nullptr);
    // With no detector configured, the branch output is the very same object as the feature stage,
    // so later stages can read `vad_output_` in either case.
    EXPECT_EQ(frontend.vad_output_, frontend.features_);
    EXPECT_FLOAT_EQ(frontend.FrameShiftInSeconds(), 0.01f);
    EXPECT_EQ(frontend.pitch_ != nullptr, c.options.add_pitch);
    EXPECT_EQ(frontend.cmvn_ != nullptr, !c.options.global_cmvn_stats.empty());
    frontend.Terminate();
  }
}

TEST(RecognizerFrontendTest, DeltasWithSplicingBuildNoContextStage) {
  FrontendOptions options = Fbank();
  options.add_deltas = true;
  options.splice_feats = true;
  const VadConfig no_vad;
  // The output of the configuration's own constructor is captured and dropped here. The message
  // looked for below must then come from building the frontend.
  testing::internal::CaptureStderr();
  const FrontendConfig config(options);
  testing::internal::GetCapturedStderr();
  for (const bool cmvn : {false, true}) {
    FrontendConfig with = config;
    if (cmvn) with.global_cmvn_stats = StatsFile(23);
    testing::internal::CaptureStderr();
    RecognizerFrontend frontend(with, no_vad);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("You cannot supply both --add-deltas and "
                       "--splice-feats options."),
              std::string::npos)
        << log;
    EXPECT_EQ(frontend.context_, nullptr);
    // When the two options clash neither stage is built, and the chain ends one step earlier: at
    // CMVN if there are statistics, otherwise at the VAD output. The width stays 23.
    EXPECT_EQ(frontend.output_, cmvn ? frontend.cmvn_ : frontend.vad_output_);
    EXPECT_EQ(frontend.Dim(), 23);
  }
}

// A type-2 or type-5 configuration whose network passes the 23 log-mel
// values into a speech / non-speech softmax.
VadConfig DnnVad(VadType type, const kaldi::Matrix<float>& affine) {
  VadConfig vad;
  vad.vad_type = type;
  vad.dnn_voice_detector_config.acoustic_model =
      test_support::AffineVadModel(affine, /*softmax=*/true);
  return vad;
}

TEST(RecognizerFrontendTest, VadBranchNeedsItsTypeAndTheSegmenterSwitch) {
  // A network of zeros, 2 outputs by 23 inputs plus a bias, is enough because this test looks only
  // at how the stages are linked and pushes no audio.
  const kaldi::Matrix<float> affine(2, 24);
  const struct {
    VadType type;
    bool enable_segmenter;
    bool branch;
  } cases[] = {
      {kDNNBasedVad, false, false},
      {kDNNBasedVad, true, true},
      {kCombineDNNAndDecoderBasedVad, true, true},
      {kCombineDNNAndDecoderBasedVad, false, false},
      {kDecoderBasedVad, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " segmenter "
                                    << c.enable_segmenter);
    FrontendOptions options = Fbank();
    options.enable_segmenter = c.enable_segmenter;
    options.global_cmvn_stats = StatsFile(23);
    const FrontendConfig config(options);
    const VadConfig vad = DnnVad(c.type, affine);
    RecognizerFrontend frontend(config, vad);
    EXPECT_EQ(frontend.filter_stream_ != nullptr, c.branch);
    // The filter stream also serves as the endpointer, so both pointers must name one object. The
    // cast goes to the base class because a base inside an object can have another address.
    // Without the branch both are null and a cast null pointer stays null, so the line holds in
    // each case.
    EXPECT_EQ(frontend.endpointer_.get(),
              static_cast<EndpointerInterface*>(frontend.filter_stream_.get()));
    if (c.branch) {
      EXPECT_EQ(frontend.vad_output_.get(),
                static_cast<FeatureInterface*>(frontend.filter_stream_.get()));
    } else {
      EXPECT_EQ(frontend.vad_output_, frontend.features_);
    }
    // CMVN comes behind the VAD branch, so the last stage is the same with and without it.
    EXPECT_EQ(frontend.output_, frontend.cmvn_);
    frontend.Terminate();
  }
}

// The voice-activity network reads the filterbank rows: a network of
// another input width is refused when the chain is built, naming both
// widths, for either kind of network.
TEST(RecognizerFrontendTest, VoiceDetectorOfAnotherInputWidthIsRefused) {
  nimra_test::NimraTestNet net;
  net.outputs = 2;
  net.dim = 3;
  const std::string network = nimra_test::WriteNimraNetwork(net);
  const VadConfig nimra(
      VadFile("kDNNBasedVad",
              [&](std::ostream& os, bool) {
                // The block carries no statistics, so the refusal can only come from the network's
                // own input width.
                test_support::WriteNimraVadBlock(os, network,
                                                 kaldi::Matrix<float>());
              },
              true),
      "1");
  const struct {
    const char* what;
    VadConfig vad;
    // The width named in the message excludes the bias: the 2 x 21 matrix has 20 inputs.
    int input;
  } cases[] = {
      {"nnet1", DnnVad(kDNNBasedVad, kaldi::Matrix<float>(2, 21)), 20},
      {"engine network", nimra, 3},
  };
  FrontendOptions options = Fbank();
  options.enable_segmenter = true;
  const FrontendConfig config(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectErrorEndsWith(
        [&] { RecognizerFrontend frontend(config, c.vad); },
        "VAD configuration: the voice-activity network takes " +
            std::to_string(c.input) +
            " values per frame, but the features have 23");
  }
}

TEST(RecognizerFrontendTest, PushedAudioReachesEachHeadOnce) {
  const kaldi::Matrix<float> affine(2, 24);
  for (const bool vad_on : {false, true}) {
    SCOPED_TRACE(vad_on ? "with the VAD branch" : "without it");
    FrontendOptions options = Fbank();
    options.add_pitch = true;
    options.enable_segmenter = vad_on;
    const FrontendConfig config(options);
    const VadConfig vad = DnnVad(kDNNBasedVad, affine);
    RecognizerFrontend frontend(config, vad);
    // 3200 bytes are 1600 samples. With windows of 400 samples every 160, that gives (1600 - 400)
    // / 160 + 1 = 8 frames in whole numbers. If a head received the audio twice it would see 3200
    // samples and report 18.
    const std::vector<char> bytes(3200, 1);
    frontend.output_->AcceptWaveformInBytes(bytes.data(), 3200);
    EXPECT_EQ(frontend.framer_->NumFramesReady(), 8);  // 1600 samples
    EXPECT_EQ(frontend.pitch_->NumFramesReady(), 8);
    EXPECT_EQ(frontend.NumDroppedChunks(), 0);
    frontend.Terminate();
  }
}

TEST(RecognizerFrontendTest, RowsAreThoseOfTheBatchPipeline) {
  FrontendOptions options = Fbank();
  options.add_pitch = true;
  options.splice_feats = true;
  const int pitch_dim = PitchInput(kaldi::PitchExtractionOptions(),
                                   kaldi::ProcessPitchOptions()).Dim();
  const int dim = 23 + pitch_dim;
  options.global_cmvn_stats = StatsFile(dim);
  FrontendConfig config = ConfigWithoutDither(options);
  config.splice_opts.left_context = 2;
  config.splice_opts.right_context = 3;
  const VadConfig no_vad;
  const Audio audio(test_support::Voice(16000, 150.0));

  RecognizerFrontend frontend(config, no_vad);
  const kaldi::Matrix<float> rows = PushAndRead(audio, frontend.output_.get());

  const kaldi::Matrix<float> fbank = BatchFbank(config, audio.samples);
  const kaldi::Matrix<float> pitch = PitchRows(config, audio.samples);
  // A joined row exists only where both sources have one, so the shorter count decides. For 16000
  // samples that is (16000 - 400) / 160 + 1 = 98.
  const int n = std::min(fbank.NumRows(), pitch.NumRows());
  ASSERT_EQ(n, 98);
  kaldi::Matrix<float> joined(n, dim);
  for (int t = 0; t < n; ++t) {
    // The factor 10 / 10 repeats how the statistics file scales each mean by its count and how
    // CMVN divides it out again. Only the mean is subtracted: the variances in the file play no
    // part with these options.
    for (int c = 0; c < 23; ++c) joined(t, c) = fbank(t, c) - 0.05f * c * 10.0f / 10.0f;
    for (int c = 0; c < pitch_dim; ++c) {
      // Pitch columns continue the numbering after the filterbank, so the first one has index 23
      // and mean 1.15.
      joined(t, 23 + c) = pitch(t, c) - 0.05f * (23 + c) * 10.0f / 10.0f;
    }
  }
  kaldi::Matrix<float> expected;
  SpliceFrames(joined, 2, 3, &expected);
  ASSERT_EQ(rows.NumRows(), expected.NumRows());
  ASSERT_EQ(rows.NumCols(), expected.NumCols());
  for (int t = 0; t < rows.NumRows(); ++t) {
    for (int c = 0; c < rows.NumCols(); ++c) {
      // The tolerance is absolute up to a magnitude of 1 and relative above it: an expected value
      // of 20 may be off by 0.002.
      ASSERT_NEAR(rows(t, c), expected(t, c),
                  1e-4f * std::max(1.0f, std::fabs(expected(t, c))))
          << "row " << t << " column " << c;
    }
  }
}

TEST(RecognizerFrontendTest, DnnVadPassesTheToneAndStops) {
  // One second of silence, two seconds of tone, two seconds of silence.
  const int tone_begin = 16000, tone_end = 48000, total = 80000;
  const std::vector<float> tone =
      test_support::MakeTone(tone_end - tone_begin, 16000.0, 1000.0, 3000.0);
  kaldi::Vector<float> wave(total);
  for (int i = tone_begin; i < tone_end; ++i) wave(i) = tone[i - tone_begin];
  const Audio audio(wave);

  FrontendConfig config = ConfigWithoutDither(Fbank());
  config.enable_segmenter = true;
  // The network: speech when the sum of the log-mel values lies above the
  // midpoint between that of silence and that of the tone.
  const kaldi::Matrix<float> fbank = BatchFbank(config, audio.samples);
  // Row 0 lies in the opening silence. Row 200 starts at sample 200 * 160 = 32000, well inside the
  // tone, which runs from 16000 to 48000.
  const float silence_sum = fbank.Row(0).Sum();
  const float tone_sum = fbank.Row(200).Sum();
  ASSERT_GT(tone_sum, silence_sum);
  // Output 0 keeps a zero row, so the softmax favours output 1 whenever its own value is positive.
  // That value is the sum of the 23 inputs plus the bias in column 23. With sums of 100 for
  // silence and 300 for tone the bias is -200, giving -100 and 100.
  kaldi::Matrix<float> affine(2, 24);
  for (int c = 0; c < 23; ++c) affine(1, c) = 1.0f;
  affine(1, 23) = -0.5f * (silence_sum + tone_sum);
  const VadConfig vad = DnnVad(kDNNBasedVad, affine);

  for (const bool splice : {false, true}) {
    SCOPED_TRACE(splice ? "spliced" : "plain");
    FrontendConfig with = config;
    with.splice_feats = splice;
    with.splice_opts.left_context = 1;
    with.splice_opts.right_context = 4;
    RecognizerFrontend frontend(with, vad);
    testing::internal::CaptureStderr();
    const kaldi::Matrix<float> rows = PushAndRead(audio, frontend.output_.get());
    testing::internal::GetCapturedStderr();
    FilterStream& filter = *frontend.filter_stream_;
    const int passed = filter.NumFramesReady();
    ASSERT_GT(passed, 0);
    EXPECT_EQ(rows.NumRows(), passed);
    // Frame t covers samples 160 t to 160 t + 399. Frame 97 ends at 15919, before the tone, while
    // frame 98 ends at 16079 and is the first to touch it. The last is the frame that starts at
    // 47840.
    const int first_tone_frame = (tone_begin - 400) / 160 + 1;  // 98
    const int last_tone_frame = (tone_end - 1) / 160;           // 299
    const int first = filter.GetFrameIndex(0);
    const int last = filter.GetFrameIndex(passed - 1);
    // The detector may open up to 30 frames ahead of the tone or 5 frames late, so the first frame
    // passed lies between 68 and 103.
    EXPECT_GE(first, first_tone_frame - 30);
    EXPECT_LE(first, first_tone_frame + 5);
    EXPECT_GE(last, last_tone_frame);
    EXPECT_LE(last, last_tone_frame + 60);  // the end-silence window
    // Equal span and count mean that no frame between the first and the last was left out.
    EXPECT_EQ(last - first + 1, passed);  // one stretch
    for (int t = 0; t < passed; ++t) {
      const int a = filter.GetFrameIndex(t);
      // One frame of left context comes first in a spliced row, so the frame itself starts at
      // column 23. Plain rows start at 0.
      const int centre = splice ? 23 * 1 : 0;
      for (int c = 0; c < 23; ++c) {
        // Exact equality is intended: the filter selects rows and must not alter them.
        // GetFrameIndex maps an output frame to its input frame, which is the row of the batch
        // result to compare with.
        ASSERT_EQ(rows(t, centre + c), fbank(a, c)) << "output frame " << t;
      }
    }
    frontend.Terminate();
  }
}

TEST(RecognizerFrontendTest, TerminateReleasesABlockedReader) {
  const FrontendConfig config(Fbank());
  const VadConfig no_vad;
  RecognizerFrontend frontend(config, no_vad);
  std::thread reader([&] {
    kaldi::Vector<float> row(frontend.Dim());
    // No audio is pushed, so frame 0 can never arrive and only Terminate can end this call. Either
    // thread may get there first: the result must be false whether the reader is already waiting
    // or asks after termination. Otherwise the join below would hang.
    EXPECT_FALSE(frontend.output_->GetFrame(0, &row));
  });
  frontend.Terminate();
  reader.join();
}

TEST(RecognizerFrontendTest, RefusedConfigurations) {
  const VadConfig no_vad;
  FrontendOptions invalid;
  invalid.feature_type = "plp";
  // The configuration itself accepts the unknown type and only logs, so the log is captured around
  // it. The error comes when the frontend is built, and its text ends without naming the type.
  testing::internal::CaptureStderr();
  const FrontendConfig invalid_config(invalid);
  testing::internal::GetCapturedStderr();
  ExpectErrorEndsWith([&] { RecognizerFrontend f(invalid_config, no_vad); },
                      "Code error: invalid feature type ");

  kaldi::Matrix<float> zero_dev(2, 23);
  kaldi::Matrix<float> three_rows(3, 23);
  for (int c = 0; c < 23; ++c) three_rows(1, c) = 2.0f;
  std::ostringstream zero_text, wide_text, one_row_text;
  // A mean and deviation file holds means in its first row and deviations in its second. This one
  // is all zeros, so it has the right shape, and it is the zero deviations that must be refused.
  zero_dev.Write(zero_text, false);
  kaldi::Matrix<float>(2, 24).Write(wide_text, false);
  kaldi::Matrix<float>(1, 23).Write(one_row_text, false);
  const std::string zero_file = WriteTempFile(zero_text.str());
  const std::string wide_file = WriteTempFile(wide_text.str());
  const std::string one_row_file = WriteTempFile(one_row_text.str());
  // 20 means and the count make 21 columns, while 23 features need 24. The other file has the
  // right width but a count of 1, so it passes the shape test and fails on the count.
  const std::string short_stats = StatsFile(20);
  const std::string count_one = StatsFile(23, 1.0f);
  const struct {
    const char* what;
    // Each case fills in one of the two paths, so the other kind of normalisation cannot cause the
    // error.
    std::string stats;
    std::string mean_vars;
    std::string message;
  } cases[] = {
      {"missing statistics", "/nonexistent/cmvn.ark", "",
       "Global CMVN statistics file /nonexistent/cmvn.ark does not exist"},
      {"statistics of another width", short_stats, "",
       "Global CMVN statistics file " + short_stats +
           " holds 2 x 21 statistics; the features need 2 x 24"},
      {"count of 1", count_one, "",
       "Global CMVN statistics file " + count_one +
           " has a frame count of 1 (above 1 expected)"},
      {"missing means", "", "/nonexistent/mean_vars",
       "Global CMVN mean and deviation file /nonexistent/mean_vars does not "
       "exist"},
      {"one row", "", one_row_file,
       "Global CMVN mean and deviation file " + one_row_file +
           " holds 1 x 23; the features need at least 2 rows of 23"},
      {"another width", "", wide_file,
       "Global CMVN mean and deviation file " + wide_file +
           " holds 2 x 24; the features need at least 2 rows of 23"},
      {"zero deviation", "", zero_file,
       "Global CMVN mean and deviation file " + zero_file + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrontendConfig config(Fbank());
    config.global_cmvn_stats = c.stats;
    config.global_cmvn_mean_vars = c.mean_vars;
    const std::string what =
        kaldi::matrix_test::ErrorOf([&] { RecognizerFrontend f(config, no_vad); });
    // The fragment may stand anywhere in the text. For the zero deviation it stops after the file
    // name, so the reason that follows is not pinned down.
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace zelvar
