#include "engine/frontend/frontend.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "base/file/proto_test_util.h"
#include "engine/dnn/am-nnet.h"
#include "engine/dnn/nnet_for_test.h"
#include "engine/frontend/vad_model_for_test.h"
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
  std::ostringstream os;
  kaldi::InitOutputStream(os, binary);
  kaldi::WriteToken(os, binary, "<VadType>");
  kaldi::WriteToken(os, binary, type);
  kaldi::WriteToken(os, binary, "</VadType>");
  if (blocks) blocks(os, binary);
  return WriteTempFile(os.str());
}

DNNVoiceDetectorConfig DnnBlock() {
  DNNVoiceDetectorConfig config;
  config.acoustic_model = IdentityVadModel(2);
  config.segmenter_config.end_silence_threshold = 42;
  return config;
}

KaldiEndpointerConfig EndpointerBlock() {
  KaldiEndpointerConfig config;
  config.short_pause_rules = {OnlineEndpointRule(false, 0.25f, 5.0f, 0.0f)};
  config.silence_rules = {OnlineEndpointRule(true, 0.75f, 8.0f, 1.5f),
                          OnlineEndpointRule(false, 2.0f, 10.0f, 0.0f)};
  return config;
}

std::string Rules(const KaldiEndpointerConfig& config) {
  return WriteToString(config, false);
}

TEST(VadConfigTest, DefaultConstruction) {
  const VadConfig config;
  EXPECT_EQ(config.vad_type, kUnspecifiedVad);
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
  original.segmenter_config->speech_threshold = 8;
  EXPECT_EQ(copy.segmenter_config->speech_threshold, 7);
}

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
        EXPECT_EQ(
            WriteToString(*config.dnn_voice_detector_config.acoustic_model,
                          binary),
            WriteToString(*DnnBlock().acoustic_model, binary));
      } else {
        EXPECT_EQ(config.dnn_voice_detector_config.acoustic_model, nullptr);
      }
    }
  }
}

TEST(VadConfigTest, MissingFileRaisesTheToolkitError) {
  EXPECT_THROW(VadConfig("/nonexistent/vad.conf", ""), std::runtime_error);
}

TEST(VadConfigDeathTest, UnusableTypesEndTheProcess) {
  EXPECT_EXIT(VadConfig(VadFile("kDecoderBasedVad", nullptr, false), ""),
              testing::ExitedWithCode(1),
              "Failed to read token.*expected <KaldiEndpointerConfig>");
  EXPECT_EXIT(VadConfig(VadFile("kdnnbasedvad", nullptr, false), ""),
              testing::ExitedWithCode(1),
              "VAD type kdnnbasedvad is not supported!");
  EXPECT_EXIT(VadConfig(kDNNBasedVad, EnergyDetectorConfig(), 0, 0),
              testing::ExitedWithCode(1),
              "Check failed at .*engine/frontend/frontend");
}

// A configuration of type 2 whose DNN block is changed by `edit`.
VadConfig DnnConfig(const std::function<void(DNNVoiceDetectorConfig*)>& edit) {
  VadConfig config;
  config.vad_type = kDNNBasedVad;
  config.dnn_voice_detector_config = DnnBlock();
  edit(&config.dnn_voice_detector_config);
  return config;
}

kaldi::Matrix<float> Stats(int rows, int cols, float count) {
  kaldi::Matrix<float> stats(rows, cols);
  stats(0, cols - 1) = count;
  return stats;
}

TEST(VadConfigTest, CheckRefusesUnusableDnnBlocks) {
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
      {"frame step -1",
       [](DNNVoiceDetectorConfig* d) { d->decodable_config.frame_step = -1; },
       "frame step -1 is below 1"},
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
  const VadConfig usable =
      DnnConfig([](DNNVoiceDetectorConfig* d) { d->cmvn_stats = Stats(2, 3, 2.0f); });
  EXPECT_NO_THROW(usable.CheckDnnVoiceDetector());
}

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

}  // namespace
}  // namespace zelvar
