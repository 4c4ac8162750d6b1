/*
 * Builds models from small files written to a temporary directory, or from a generated demo model,
 * and checks the option groups, the configuration record, the loaded parts and the wording of load
 * errors. The fixtures build on one another: the first offers scratch files and option loading
 * through LoadOptions alone, the next adds demo parameters for the full constructor, and the
 * keyword and RNN-T fixtures extend that one. A typical test changes one parameter or option line,
 * builds a model, then reads config() or the error text. Flags, the stderr capture and the thread
 * list belong to the whole process, so tests restore flags before checking results and count
 * leftover threads once the model is gone.
 */
#include "engine/online/morwick_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <dirent.h>
#include <marisa.h>

#include "base/address_space_for_test.h"
#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/decoder/scripted_decoder_for_test.h"
#include "engine/frontend/frontend.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_model_for_test.h"
#include "engine/online/dunmere.h"
#include "engine/online/graph_manager/graph_resource_manager.h"
#include "engine/rnnt/rnnt_acoustic_model.h"
#include "engine/rnnt/online_rnnt_decoder.h"
#include "engine/rnnt/rnnt_networks_for_test.h"
#include "engine/fstext/fst_io.h"
#include "testdata/demo/demo_session_for_test.h"
#include "engine/interface/post_processor.h"
#include "engine/util/engine_util.h"
#include "engine/util/pinyin_segmenter.h"
#include "engine/util/thread_pool.h"
#include "matrix/matrix-test-util.h"
#include "grammar/grammar_util.h"
#include "grammar/segmentation_utils.h"
#include "server/query_corrector/poi_corrector.h"
#include "server/query_corrector/poi_corrector_for_test.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "util/encode/scrambler.h"
#include "util/encode/zlib_util.h"
#include "engine/frontend/vad_model_for_test.h"
#include "engine/online/recognizer_params.pb.h"
#include "util/io-funcs.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/string_composer_for_test.h"

// Number of values per word in an embedding file. NoiseFilterEmbedding sets it to 2 to fit its
// two-value rows and puts the old value back at the end.
DECLARE_int32(embedding_dim);
// Raised to 1 GB by the test of threads that cannot be created; the change is made in that test's
// child process, so the other tests keep the usual stack size.
DECLARE_int32(default_thread_stacksize);

namespace zelvar {
namespace {

// Scratch directory and parameters for tests of the option part of loading. Models made here go
// through the default constructor and LoadOptions, so no acoustic model, graph or symbol table is
// needed.
class MorwickImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/morwick_impl_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    params_.set_model_name("test-model");
    // Has to follow the assignment of dir_, because DecoderVadFile writes its file there. It takes
    // the name f0, so files written by a test body start at f1.
    params_.set_silence_detection_config_file(DecoderVadFile());
  }
  // Runs after the test body, whose local models are gone by then, so their files are not removed
  // while a model still exists.
  void TearDown() override { File::DeleteRecursively(dir_); }

  // Stores the content under a new name (f0, f1, ...) and returns the path. The counter keeps
  // several files of one test apart, so an earlier path still holds its own content after later
  // calls. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/f" + std::to_string(count_++);
    EXPECT_TRUE(File::WriteStringToFile(content, path, false));
    return path;
  }

  // Writes the opening of a VAD configuration in text form, the type between its two tokens, and
  // then lets the callback append the blocks that this type needs. The order matters: the type has
  // to be read before the reader can know what follows.
  std::string VadFile(const std::string& type,
                      const std::function<void(std::ostream&)>& blocks) {
    std::ostringstream os;
    // The false here, in the tokens and in the Write calls of the callbacks selects text mode
    // throughout; mixing modes would give a file that cannot be read back.
    kaldi::InitOutputStream(os, false);
    kaldi::WriteToken(os, false, "<VadType>");
    kaldi::WriteToken(os, false, type);
    kaldi::WriteToken(os, false, "</VadType>");
    blocks(os);
    return Write(os.str());
  }

  // A decoder-based VAD: no network to check.
  std::string DecoderVadFile() {
    return VadFile("kDecoderBasedVad", [](std::ostream& os) {
      // A default-constructed endpointer block is enough, as the tests look at the type and at the
      // silence phones that loading puts in.
      KaldiEndpointerConfig().Write(os, false);
    });
  }

  // A DNN VAD whose network has five outputs (2 to 4 are usable).
  std::string UnusableDnnVadFile(const std::string& type) {
    return VadFile(type, [](std::ostream& os) {
      DNNVoiceDetectorConfig dnn;
      // The rows of the matrix are the network's outputs: 5 by 3 means five outputs for three
      // inputs, which gives the "5 outputs; 2 to 4 are supported" message expected in
      // LoadFailuresNameTheirFile.
      dnn.acoustic_model = test_support::AffineVadModel(kaldi::Matrix<float>(5, 3), true);
      dnn.Write(os, false);
    });
  }

  // A DNN VAD over a usable two-output network without a splice component,
  // whose decodable takes every second frame.
  std::string SteppedDnnVadFile() {
    return VadFile("kDNNBasedVad", [](std::ostream& os) {
      DNNVoiceDetectorConfig dnn;
      dnn.acoustic_model = test_support::IdentityVadModel(2);
      // The network itself is within the supported output range, so the step of 2 without a splice
      // component is the one thing left for the load to refuse.
      dnn.decodable_config.frame_step = 2;
      dnn.Write(os, false);
    });
  }

  // Loads the options of `option_file` for an acoustic model of `type`.
  std::unique_ptr<MorwickImpl> Load(const std::string& option_file,
                                    FeatureType type = kFbank) {
    // Replaces the option file and leaves the other parameters as the test set them, so a VAD
    // file, CMVN path or keyword file given once applies to later loads in the same test.
    params_.set_nnet_config_file(Write(option_file));
    // Default construction followed by LoadOptions stops short of the acoustic model, graph and
    // decoding pool; the feature type that an acoustic model would report is passed in by hand.
    auto model = std::make_unique<MorwickImpl>();
    model->LoadOptions(params_, type);
    return model;
  }

  std::string dir_;
  // Number of the next file that Write creates; SetUp already uses the first.
  int count_ = 0;
  // Persists across Load calls within one test. Loops over cases must therefore set each parameter
  // they vary on every round.
  MorwickParams params_;
};

// Every option of the model's groups, with the value the listing shows for
// it by default. Names that several groups register show their last
// registration, or for two types the bool one.
const char kDefaultListing[] = R"(cbeam = 2.14748e+09
max-arcs = 2147483647
max-cycles = 2147483647
acoustic-scale = 0.06
trans-scale = 0.1
use-lattice-pool = false
cache-dest-states = true
clg-silence-detection-interval = 10
gc-period = 25
gc-check = false
gen-lattice = false
clattice-beam = 2.14748e+09
determinize-lattice-for-clg = false
use-search-pool = false
fst-reset-period = 32
early-mission = false
dump-traceback = false
acoustic-lookahead = 0
colorize = true
prune-eps = true
cnbest = 1
insertion-penalty = 0
use-rescoring = false
rescoring-acoustic-scale = 1
max-lattice-states-cache = 0
max-rescoring-lattice-states-cache = 0
allow-non-final = false
output-time-stamp = false
live-decoding-interval = 7
keywords-mode = false
max-token-per-state = 15
output-with-space = false
keyword-diff-threshold = 0.95
keyword-restart-threshold = 6000
endless-test-mode = false
enable-arm-fast-gemm = false
max-total-tokens-for-gc = 2147483647
ctc-model = false
lm-rescorer-cache-size = 10000
use-dynamic-beam = false
partial-post-processor = false
length-penalty = 0
temperature-scale = 1
rnnt-beam = 10
rnnt-batch-size = 1
rnnt-score-threshold = -0.1
rnnt-lstm-encoder = false
attention-rescoring = false
keyword-noise-threshold = 0.1
rnnt-height-beam = 0
rnnt-last-score-threshold = 0
rnnt-strict-prune = false
chunk-size = 16
num-left-chunks = -1
beam-size = 10
unk-id = 1
e-max-actvie = 7000
e-min-actvie = 200
e-beam = 15
e-lattice-beam = 12
e-acoustic-scale = 1
e-blank-skip-thresh = 1
ctc-weight = 0
reverse-weight = 0
rescoring-weight = 1
e-start-shift = 0
e-end-shift = 0
delta = 0.000976562
max-mem = 50000000
phone-determinize = true
word-determinize = true
minimize = false
beam = 16
max-active = 2147483647
min-active = 200
lattice-beam = 10
prune-interval = 25
determinize-lattice = true
beam-delta = 0.5
hash-ratio = 2
word_penalty = 0
rt-min = 0.7
rt-max = 0.75
update-interval = 3
beam-update = 0.01
max-beam-update = 0.05
inter-utt-sil = 50
max-utt-length = 1500
silence-detection-interval = 10
require-final = true
output-partial = false
nbest = 1
sample-frequency = 16000
frame-length = 25
frame-shift = 10
min-f0 = 50
max-f0 = 400
soft-min-f0 = 10
penalty-factor = 0.1
lowpass-cutoff = 1000
resample-frequency = 4000
delta-pitch = 0.005
nccf-ballast = 7000
nccf-ballast-online = false
lowpass-filter-width = 1
upsample-filter-width = 5
frames-per-chunk = 0
simulate-first-pass-online = false
recompute-frame = 500
frame-info-buffer = 500
max-frames-latency = 0
snip-edges = true
pitch-chunk-size = 1600
pitch-scale = 2
pov-scale = 2
pov-offset = 0
delta-pitch-scale = 10
delta-pitch-noise-stddev = 0.005
normalization-left-context = 75
normalization-right-context = 75
norm-stats-buffer-size = 500
delta-window = 2
delay = 0
add-pov-feature = true
add-normalized-log-pitch = true
add-delta-pitch = true
add-raw-log-pitch = false
preemphasis-coefficient = 0.97
remove-dc-offset = true
dither = 1
window-type = 'povey'
round-to-power-of-two = true
mix-band = false
num-mel-bins = 23
low-freq = 20
high-freq = 0
vtln-low = 100
vtln-high = -500
debug-mel = false
use-energy = false
energy-floor = 0
raw-energy = true
htk-compat = false
feature-type = 'mfcc'
add-deltas = false
add-pitch = false
splice-feats = false
enable-segmenter = true
delta-config = ''
fbank-config = ''
global-cmvn-stats = ''
global-cmvn-mean-vars = ''
norm-vars = false
mfcc-config = ''
online-pitch-config = ''
plp-config = ''
splice-config = ''
silence-phone-penalty = 0
ios-silence-phone-penalty = 0
silence-phone-str = '1:2:3:4:5'
dump-debug-audio = false
frame-step = 1
batch-size = 40
use-separate-dnn-thread = false
nnet3-acoustic-scale = 0.1
pad-input = true
nnet3-batch-size = 16
frame-subsampling-factor = 1
enable-tdnn-cache = false
enable-store-stats = false
start-silence-bias = 0
optimization.optimize = true
optimization.propagate-in-place = true
computation.debug = false
nimra-acoustic-scale = 0.1
)";

// Registers the groups on a bare option reader and compares its printed configuration with the
// expected text line by line. The comparison goes from the expected text to the listing, so a
// newly added option needs its own line in kDefaultListing to be covered here.
TEST_F(MorwickImplTest, ListingShowsEveryOptionWithItsDefault) {
  MorwickImpl model;
  kaldi::ParseOptions po("");
  model.RegisterOptions(&po);
  std::ostringstream listing;
  po.PrintConfig(listing);
  std::istringstream expected(kDefaultListing);
  std::string line;
  int lines = 0;
  while (std::getline(expected, line)) {
    ++lines;
    // The newlines on both sides make this a match of a whole line. Without them "nbest = 1" would
    // also be found inside "cnbest = 1", and a wrong or missing option could pass.
    EXPECT_NE(listing.str().find("\n" + line + "\n"), std::string::npos)
        << line;
  }
  // Guards the loop above: an empty or badly cut expected text would otherwise run through few or
  // no comparisons and still succeed.
  EXPECT_GT(lines, 150);
}

// An empty option file leaves the registered defaults in place, so this shows what LoadOptions
// wires by itself: the silence phones, the option group pointers and the two configurations.
TEST_F(MorwickImplTest, DefaultOptionFileWiresTheRecord) {
  const std::unique_ptr<MorwickImpl> model = Load("");
  const MorwickConfig& config = model->config();
  EXPECT_EQ(config.model_name, "test-model");
  // The default string "1:2:3:4:5" from the listing, split at the colons into integers.
  EXPECT_EQ(*config.silence_phones, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // The pointer checks are ASSERTs since the lines below dereference several of them; a null must
  // end the test instead of crashing the program.
  ASSERT_NE(config.search_opts, nullptr);
  ASSERT_NE(config.online_decoder_opts, nullptr);
  ASSERT_NE(config.e2e_search_opts, nullptr);
  ASSERT_NE(config.dnn_decodable_config, nullptr);
  ASSERT_NE(config.nimra_acoustic_scale, nullptr);
  ASSERT_NE(config.vad_config, nullptr);
  ASSERT_NE(config.frontend_config, nullptr);
  EXPECT_EQ(config.nimra_acoustic_scale->acoustic_scale, 0.1f);
  EXPECT_EQ(config.vad_config->vad_type, kDecoderBasedVad);
  // Without keywords mode no keyword file is read; the limit sets exist.
  EXPECT_TRUE(config.search_opts->per_keyword_tables.empty());
  EXPECT_EQ(config.search_opts->keyword_limit_sets.size(), 3u);
  // The frontend gets the record's segmenter switch (default on).
  EXPECT_TRUE(config.frontend_config->enable_segmenter);
  // The option "feature-type" defaults to 'mfcc', yet the frontend has "fbank": the feature type
  // passed by Load, kFbank, decides.
  EXPECT_EQ(config.frontend_config->feature_type, "fbank");
}

// Where the names that several groups register land, and what the
// adjustments after reading make of them.
TEST_F(MorwickImplTest, OptionFileValuesReachTheirGroups) {
  // One option file and a check of where its values ended up. The check receives the record, the
  // same view of the model that sessions get.
  struct Case {
    const char* name;
    const char* options;
    std::function<void(const MorwickConfig&)> check;
  };
  const Case cases[] = {
      {"frame-shift reaches frame and window options, not pitch",
       "--frame-shift=15\n",
       [](const MorwickConfig& c) {
         const FrontendConfig& f = *c.frontend_config;
         EXPECT_EQ(f.fbank_opts.window_opts.frame_opts.frame_shift_ms, 15.0f);
         EXPECT_EQ(f.frame_opts.frame_shift_ms, 15.0f);
         // Pitch extraction and the frame group both register "frame-shift", and the last
         // registration takes the value. The frame group comes later, so pitch keeps its own 10 ms
         // while the frames move to 15.
         EXPECT_EQ(f.pitch_opts.frame_shift_ms, 10.0f);
       }},
      {"sample-frequency reaches pitch through the copy",
       "--sample-frequency=8000\n",
       [](const MorwickConfig& c) {
         const FrontendConfig& f = *c.frontend_config;
         // The name lands in the frame options as with "frame-shift", but here loading copies the
         // value on to pitch. Without that copy the pitch tracker would treat 8 kHz audio as if it
         // had its default 16 kHz rate.
         EXPECT_EQ(f.pitch_opts.samp_freq, 8000.0f);
         EXPECT_EQ(f.fbank_opts.window_opts.frame_opts.samp_freq, 8000.0f);
         EXPECT_EQ(f.frame_opts.samp_freq, 8000.0f);
       }},
      {"preemphasis-coefficient lands in the window options",
       "--preemphasis-coefficient=0.5\n",
       [](const MorwickConfig& c) {
         const FrontendConfig& f = *c.frontend_config;
         EXPECT_EQ(f.fbank_opts.window_opts.preemph_coeff, 0.5f);
         // The window group is registered after pitch extraction and so takes the name. Pitch
         // stays at 0, its own default, and does not follow the filterbank's value.
         EXPECT_EQ(f.pitch_opts.preemph_coeff, 0.0f);
       }},
      {"enable-segmenter reaches the record and the frontend",
       "--enable-segmenter=false\n",
       [](const MorwickConfig& c) {
         // One switch is held in two places: the record's own option and its copy in the frontend
         // configuration. They must agree, or a session and its frontend would disagree about
         // segmenting.
         EXPECT_FALSE(c.enable_segmenter);
         EXPECT_FALSE(c.frontend_config->enable_segmenter);
       }},
      {"acoustic-scale reaches the DNN decodable options",
       "--acoustic-scale=0.3\n",
       [](const MorwickConfig& c) {
         EXPECT_EQ(c.dnn_decodable_config->acoustic_scale, 0.3f);
         // The search group keeps 1 because the DNN decodable group registers the same name later
         // and receives the 0.3. The 0.06 shown in the default listing is likewise the DNN group's
         // value.
         EXPECT_EQ(c.search_opts->acoustic_scale, 1.0f);
       }},
      {"output-time-stamp reaches the online decoder and then the search",
       "--output-time-stamp=true\n",
       [](const MorwickConfig& c) {
         EXPECT_TRUE(c.online_decoder_opts->output_time_stamp);
         // The value read from the file arrives in the online decoder's option; the adjustment
         // after reading carries it to the search options, where it is compared as 1.
         EXPECT_EQ(c.search_opts->output_time_stamp, 1);
       }},
      {"cnbest above 1 without rescoring turns the lattice on", "--cnbest=3\n",
       [](const MorwickConfig& c) {
         EXPECT_EQ(c.search_opts->cnbest, 3);
         // The option file does not mention "gen-lattice", whose default is false. More than one
         // result needs a lattice to take them from, so loading switches it on.
         EXPECT_TRUE(c.search_opts->gen_lattice);
       }},
      {"cnbest above 1 with rescoring keeps the lattice as read",
       "--cnbest=3\n--use-rescoring=true\n",
       [](const MorwickConfig& c) {
         // The same "cnbest" of 3 as in the case before, but "use-rescoring" suppresses the
         // adjustment, and the default false survives.
         EXPECT_FALSE(c.search_opts->gen_lattice);
       }},
      {"dump-debug-audio is accepted", "--dump-debug-audio=true\n",
       [](const MorwickConfig& c) { EXPECT_TRUE(c.dump_debug_audio); }},
      {"e-max-actvie sets the end-to-end max active", "--e-max-actvie=5000\n",
       [](const MorwickConfig& c) {
         EXPECT_EQ(c.e2e_search_opts->max_active, 5000);
       }},
      {"nimra-acoustic-scale reaches the engine decodable options",
       "--nimra-acoustic-scale=0.7\n",
       [](const MorwickConfig& c) {
         EXPECT_EQ(c.nimra_acoustic_scale->acoustic_scale, 0.7f);
       }},
      {"num-mel-bins reaches the filterbank", "--num-mel-bins=40\n",
       [](const MorwickConfig& c) {
         EXPECT_EQ(c.frontend_config->fbank_opts.mel_opts.num_bins, 40);
       }},
      {"loose filterbank options reach the filterbank",
       "--use-energy=true\n--raw-energy=false\n--energy-floor=1.5\n",
       [](const MorwickConfig& c) {
         const kaldi::FbankOptions& f = c.frontend_config->fbank_opts;
         EXPECT_TRUE(f.use_energy);
         EXPECT_FALSE(f.raw_energy);
         EXPECT_EQ(f.energy_floor, 1.5f);
       }},
      {"intervals count subsampled frames",
       "--silence-detection-interval=10\n--frame-subsampling-factor=3\n",
       [](const MorwickConfig& c) {
         // Both intervals default to 10 input frames. With a subsampling factor of 3 they become
         // 10 / 3 = 3 in integer division, so the checks still come about as often in time
         // although the decoder sees a third of the frames.
         EXPECT_EQ(c.online_decoder_opts->silence_detection_interval, 3);
         EXPECT_EQ(c.search_opts->clg_silence_detection_interval, 3);
         EXPECT_EQ(c.nnet3_decodable_config->frame_subsampling_factor, 3);
       }},
      {"optimization names reach the nnet3 optimiser options",
       "--optimization.optimize=false\n--nnet3-acoustic-scale=0.5\n",
       [](const MorwickConfig& c) {
         EXPECT_FALSE(c.nnet3_decodable_config->optimize_config.optimize);
         EXPECT_EQ(c.nnet3_decodable_config->acoustic_scale, 0.5f);
         // The nnet3 scale has a name of its own, so setting it to 0.5 leaves the DNN group's 0.06
         // untouched.
         EXPECT_EQ(c.dnn_decodable_config->acoustic_scale, 0.06f);
       }},
      {"segmenter options reach the VAD configuration",
       "--segmenter-speech-threshold=9\n",
       [](const MorwickConfig& c) {
         // This name is absent from kDefaultListing: it comes from the VAD configuration's
         // segmenter options, which LoadOptions adds to the reader beside the model's own groups.
         EXPECT_EQ(c.vad_config->segmenter_config->speech_threshold, 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type with pitch is chosen on purpose. With a plain filterbank type the pitch options are
    // not copied into the frontend configuration, and the checks on pitch_opts above would see
    // defaults whatever the file says.
    const std::unique_ptr<MorwickImpl> model =
        Load(c.options, kFbankAndOnlinePitch);
    c.check(model->config());
  }
}

// A model's option file may hold names this program does not know. Such a line costs a warning and
// the lines after it still count, as the "cnbest" of 2 on the second line shows.
TEST_F(MorwickImplTest, UnknownOptionWarnsAndReadingGoesOn) {
  testing::internal::CaptureStderr();
  const std::unique_ptr<MorwickImpl> model =
      Load("--no-such-option=1\n--cnbest=2\n");
  // Fetching the text also ends the capture. gtest allows one stderr capture at a time, so a
  // capture left open would break the next one.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Invalid option --no-such-option=1"), std::string::npos)
      << log;
  EXPECT_EQ(model->config().search_opts->cnbest, 2);
}

// The same silence phones go to two places at different times. The VAD configuration receives the
// string before the option file is read and keeps the default; the model's own list is parsed
// afterwards and has the file's 7 and 8.
TEST_F(MorwickImplTest, SilencePhonesFromTheFileLeaveTheVadAlone) {
  const int32_t saved_v = FLAGS_v;
  // The verbosity is raised around the load for the log lines checked below. The flag is
  // process-wide, so it is restored right after the load, ahead of the checks.
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  const std::unique_ptr<MorwickImpl> model = Load("--silence-phone-str=7:8\n");
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved_v;
  const MorwickConfig& config = model->config();
  EXPECT_EQ(*config.silence_phones, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(config.vad_config->kaldi_endpointer_config.silence_phones,
            "1:2:3:4:5");
  EXPECT_NE(log.find("[test-model] Initialize speech recognition model with "
                     "silence phone 7:8"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("silence_detection_interval : 10"), std::string::npos)
      << log;
}

TEST_F(MorwickImplTest, FrontendByFeatureType) {
  const std::string cmvn = "/models/cmvn.stats";
  // The path is compared as a string; no file of that name is written, since LoadOptions fills in
  // the frontend configuration without building a frontend.
  params_.set_cmvn_train(cmvn);
  const std::string options = "--min-f0=60\n--num-mel-bins=30\n";
  struct Case {
    FeatureType type;
    const char* extra_options;
    const char* feature_type;
    const char* global_cmvn_stats;
    bool add_pitch;
  };
  // The batch types take the training CMVN path from the parameters unless the option file names
  // its own statistics, which then win. The other types leave the path empty even though
  // cmvn_train is set for all the cases.
  const Case cases[] = {
      {kFbank, "", "fbank", "", false},
      {kBatchCMNFbank, "", "fbank", "/models/cmvn.stats", false},
      {kBatchCMNFbank, "--global-cmvn-stats=own.stats\n", "fbank", "own.stats",
       false},
      {kBatchCMNFbankAndOnlinePitch, "", "fbank", "/models/cmvn.stats", true},
      {kFbankAndOnlinePitch, "", "fbank", "", true},
      // An old model: the configuration stays as the frontend options built
      // it.
      {kFeatureTypeUnset, "", "mfcc", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    testing::internal::CaptureStderr();
    const std::unique_ptr<MorwickImpl> model =
        Load(options + c.extra_options, c.type);
    const std::string log = testing::internal::GetCapturedStderr();
    const FrontendConfig& f = *model->config().frontend_config;
    // The log joins the text and the number without a space, so the type's numeric value follows
    // "feature type" directly.
    EXPECT_NE(log.find("feature type" + std::to_string(c.type)),
              std::string::npos)
        << log;
    // Compares two truth values: the warning must be there for the unset type and must be absent
    // for the others.
    EXPECT_EQ(log.find("No matches for old version model") !=
                  std::string::npos,
              c.type == kFeatureTypeUnset);
    EXPECT_EQ(f.feature_type, c.feature_type);
    EXPECT_EQ(f.global_cmvn_stats, c.global_cmvn_stats);
    EXPECT_EQ(f.add_pitch, c.add_pitch);
    const bool from_groups = c.type != kFeatureTypeUnset;
    // Both "num-mel-bins" and "min-f0" are in the option file in each case. The option groups
    // reach the frontend for known types (30 bins); with the unset type the frontend's own
    // defaults remain (23 bins).
    EXPECT_EQ(f.fbank_opts.mel_opts.num_bins, from_groups ? 30 : 23);
    // Pitch options are copied for the types with pitch, giving 60. For the rest the default of 50
    // stays, although the option file says 60.
    EXPECT_EQ(f.pitch_opts.min_f0, c.add_pitch ? 60.0f : 50.0f);
  }
}

// A separate filterbank file outranks the option file: its frame shift of 15 replaces the 12 read
// from the option file. The framer has to get the same 15, because frames cut at one shift and
// described to the filterbank with another would put the features out of step with the audio.
TEST_F(MorwickImplTest, FilterbankFileFramesTheFramerToo) {
  // The option file leaves "feature-type" at "mfcc" and names a
  // filterbank file; the model's features are filterbanks.
  const std::string fbank_file = Write("--frame-shift=15\n--num-mel-bins=41\n");
  const std::unique_ptr<MorwickImpl> model =
      Load("--fbank-config=" + fbank_file + "\n--frame-shift=12\n", kFbank);
  const FrontendConfig& f = *model->config().frontend_config;
  EXPECT_EQ(f.feature_type, "fbank");
  EXPECT_EQ(f.fbank_opts.mel_opts.num_bins, 41);
  EXPECT_EQ(f.fbank_opts.window_opts.frame_opts.frame_shift_ms, 15.0f);
  EXPECT_EQ(f.frame_opts.frame_shift_ms, 15.0f);
}

// A model of MFCC features (one from before the feature type was stored)
// may keep every cepstrum of its mel bins; one more than the bins is
// refused at load, naming the option file.
TEST_F(MorwickImplTest, MfccFileOfAsManyCepstraAsMelBinsLoads) {
  // The feature type is left unset so that the frontend stays at "mfcc"; a filterbank type would
  // override it, as FilterbankFileFramesTheFramerToo shows. The limit is the mel bin count in
  // force: 23 by default, so 23 cepstra pass and 24 fail, while 40 pass once the file also asks
  // for 40 bins.
  const struct {
    const char* mfcc_options;
    int num_ceps;
    const char* error;  // empty: loads
  } cases[] = {
      {"--num-ceps=23\n", 23, ""},
      {"--num-mel-bins=40\n--num-ceps=40\n", 40, ""},
      {"--num-ceps=24\n", 24,
       "num-ceps 24 must lie between 1 and num-mel-bins (23)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mfcc_options);
    const std::string mfcc_file = Write(c.mfcc_options);
    const std::string options =
        "--feature-type=mfcc\n--mfcc-config=" + mfcc_file + "\n";
    // Declared outside the lambda so that a model that loads outlives the call and can be
    // inspected below.
    std::unique_ptr<MorwickImpl> model;
    // ErrorOf yields the message of the error that the call raised, or an empty string if there
    // was none, so one loop handles both the loading and the failing cases.
    const std::string error = kaldi::matrix_test::ErrorOf(
        [&] { model = Load(options, kFeatureTypeUnset); });
    if (*c.error != '\0') {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The message must name the MFCC file, which holds the faulty value, and not merely the
      // option file that points to it.
      EXPECT_NE(error.find(mfcc_file), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(error, "");
    // The EXPECT above does not stop the test, so a failed load must be skipped before the model
    // is dereferenced.
    if (model == nullptr) continue;
    const FrontendConfig& f = *model->config().frontend_config;
    EXPECT_EQ(f.feature_type, "mfcc");
    EXPECT_EQ(f.mfcc_opts.num_ceps, c.num_ceps);
  }
}

// With keywords mode on, the two keyword files fill five tables and three limit sets. The second
// half shows that files which cannot be found do not fail the load: the containers still have
// their full count, only empty, so code that indexes them keeps working.
TEST_F(MorwickImplTest, KeywordFilesAreReadInKeywordsMode) {
  // The heading line selects the table for the entries below it; this heading leads to table 0. An
  // entry is the keyword, a colon and its value.
  params_.set_per_keyword_config(
      Write("# keywords_diff_threshold\n你好小明:0.9\n"));
  // The suffix picks the limit set and is removed from the stored word: "的_COMMON" becomes "的" in
  // set 0.
  params_.set_keyword_limit_list(Write("的_COMMON\n"));
  const std::unique_ptr<MorwickImpl> with_files =
      Load("--keywords-mode=true\n");
  const dcd::SearchOptions& search = *with_files->config().search_opts;
  ASSERT_EQ(search.per_keyword_tables.size(), 5u);
  EXPECT_EQ(search.per_keyword_tables[0].at("你好小明"), 0.9f);
  ASSERT_EQ(search.keyword_limit_sets.size(), 3u);
  EXPECT_EQ(search.keyword_limit_sets[0].count("的"), 1u);

  // params_ still holds the paths of the first half, so both must be replaced. The first model is
  // not affected, as it has its own copy of what was read.
  params_.set_per_keyword_config(dir_ + "/missing.conf");
  params_.set_keyword_limit_list(dir_ + "/missing.list");
  const std::unique_ptr<MorwickImpl> without_files =
      Load("--keywords-mode=true\n");
  const dcd::SearchOptions& empty = *without_files->config().search_opts;
  ASSERT_EQ(empty.per_keyword_tables.size(), 5u);
  for (const auto& table : empty.per_keyword_tables) {
    EXPECT_TRUE(table.empty());
  }
  ASSERT_EQ(empty.keyword_limit_sets.size(), 3u);
  for (const auto& set : empty.keyword_limit_sets) EXPECT_TRUE(set.empty());
}

// Each refusal has to tell the user which file to mend. The cases vary the VAD file and the option
// file; an empty message marks a combination that must load.
TEST_F(MorwickImplTest, LoadFailuresNameTheirFile) {
  struct Case {
    const char* name;
    std::string vad_file;
    std::string options;
    std::string message;  // empty: loads
  };
  const std::string dnn = UnusableDnnVadFile("kDNNBasedVad");
  const std::string combined =
      UnusableDnnVadFile("kCombineDNNAndDecoderBasedVad");
  const std::string stepped = SteppedDnnVadFile();
  // The VAD paths are known beforehand and are matched in full. The option file is written inside
  // Load, so its name is not known here and the messages stop at the directory. The unusable
  // network appears three times: alone, in a combined VAD, and with the segmenter off, where it is
  // not checked and the load succeeds.
  const Case cases[] = {
      {"frame step over a network that cannot subsample", stepped, "",
       "frame step 2 needs a splice component in the voice-activity network "
       "to subsample its frames; the network has none (VAD configuration " +
           stepped + ")"},
      {"unusable DNN voice detector", dnn, "",
       "5 outputs; 2 to 4 are supported (VAD configuration " + dnn + ")"},
      {"the same in a combined VAD", combined, "",
       "(VAD configuration " + combined + ")"},
      {"no segmenter, no network check", dnn, "--enable-segmenter=false\n",
       ""},
      {"decoder-based VAD", DecoderVadFile(), "", ""},
      {"segmenter option out of range", DecoderVadFile(),
       "--segmenter-speech-threshold=0\n", "(option file " + dir_},
      {"missing VAD file", dir_ + "/missing.vad", "", "missing.vad"},
      {"frame subsampling factor 0", DecoderVadFile(),
       "--frame-subsampling-factor=0\n",
       "\"frame-subsampling-factor\" 0 is below 1 (option file " + dir_},
      {"silence phones that do not parse", DecoderVadFile(),
       "--silence-phone-str=1::2\n",
       "Invalid silence-phones string 1::2 (option file " + dir_},
      {"no silence phone", DecoderVadFile(), "--silence-phone-str=\n",
       "The silence-phones string is empty (option file " + dir_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, since params_ would otherwise carry the VAD file of the previous case
    // into this one.
    params_.set_silence_detection_config_file(c.vad_file);
    if (c.message.empty()) {
      EXPECT_NO_THROW(Load(c.options));
      continue;
    }
    try {
      Load(c.options);
      // Reaching this line means that no error was raised. Other exception types than
      // runtime_error are not caught and fail the test by themselves.
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
  // Puts a working VAD file back first, so that the missing option file is what raises the error.
  // LoadOptions is called directly because Load would write an option file and replace the missing
  // path.
  params_.set_silence_detection_config_file(DecoderVadFile());
  params_.set_nnet_config_file(dir_ + "/missing-options.conf");
  MorwickImpl model;
  EXPECT_THROW(model.LoadOptions(params_, kFbank), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Whole loading, on the demo model that the default build generates.

using zelvar::demo::DemoDir;

// The ids of this process's threads named `name`.
std::vector<std::string> ThreadsNamed(const std::string& name) {
  // Linux lists one directory per thread under /proc/self/task, with the thread's name in its comm
  // file. The kernel keeps at most 15 characters of a name, so a longer one passed here could not
  // match; "Asr.ModelImpl" has 13.
  std::vector<std::string> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (dirent* entry = readdir(tasks)) {
    std::string comm;
    // Skips "." and "..", and also threads that ended between listing the directory and opening
    // their file. Such a thread must not count as alive, nor end the search.
    if (entry->d_name[0] == '.' ||
        !File::ReadFileToString(std::string("/proc/self/task/") +
                                    entry->d_name + "/comm",
                                &comm)) {
      continue;
    }
    // The comm file ends in a newline. Comparing the whole content keeps a thread whose name
    // merely starts with the given name out of the result.
    if (comm == name + "\n") ids.push_back(entry->d_name);
  }
  closedir(tasks);
  return ids;
}

// Converts to int so that the count can be compared with the signed thread count of the
// parameters.
int CountThreadsNamed(const std::string& name) {
  return static_cast<int>(ThreadsNamed(name).size());
}

// The threads named `name` that are left once the joined ones have gone:
// the kernel wakes a joining thread as the joined one exits, a moment
// before it takes the exited thread's entry out of /proc, so a busy machine
// can still list a joined thread right after its join. Waits up to 10 s
// for the count to fall to none.
int ThreadsLeftNamed(const std::string& name) {
  int count = CountThreadsNamed(name);
  for (int waited_ms = 0; count > 0 && waited_ms < 10000; ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = CountThreadsNamed(name);
  }
  // Zero once the threads are gone; after the time limit it is the count still listed, so that a
  // failing check prints how many remained.
  return count;
}

// The "Cpus_allowed_list" of a thread ("/proc/self" for the process).
std::string AllowedCpus(const std::string& task) {
  // Reads the thread's status file and cuts out the rest of the line after the key. A line
  // "Cpus_allowed_list:", a tab and "0-1" gives the tab and "0-1" first, and trimming leaves
  // "0-1". Where the key is not found, the result is an empty string.
  std::string status;
  File::ReadFileToString(task + "/status", &status);
  const std::string key = "Cpus_allowed_list:";
  const size_t start = status.find(key);
  if (start == std::string::npos) return "";
  const size_t end = status.find('\n', start);
  std::string list = status.substr(start + key.size(), end - start - key.size());
  TrimWhitespaceASCII(list, TRIM_ALL, &list);
  return list;
}

// Adds the parameters of the generated demo model to the scratch directory. Tests change demo_, or
// a copy of it, and pass it to the full constructor, so the whole loading order runs.
class MorwickLoadTest : public MorwickImplTest {
 protected:
  void SetUp() override {
    // The base part has to run first: it creates the directory that Write, and through it
    // DemoOptions, depends on.
    MorwickImplTest::SetUp();
    // The demo's parameter file holds "$model_path" in place of its directory. Replacing it gives
    // paths that open from whatever directory the test is started in.
    ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                    "$model_path", DemoDir(), &demo_));
  }

  // The demo's option file with `extra` lines after it.
  std::string DemoOptions(const std::string& extra) {
    std::string text;
    EXPECT_TRUE(File::ReadFileToString(DemoDir() + "/options.conf", &text));
    // The extra lines go last because the reader handles lines in order, so they override the
    // demo's own setting of the same option. The newline between the two keeps the first extra
    // line whole if the demo's file does not end in one.
    return Write(text + "\n" + extra);
  }

  // The parameters of the full load, separate from params_, which Load uses. Tests with several
  // cases copy them per case so that one change does not reach the next.
  MorwickParams demo_;
};

// The constructor from a message and the one from its binary encoding must give the same model, so
// one body checks both. It also fixes the minimum a record holds: the required parts are there,
// and parts the demo does not ask for are null.
TEST_F(MorwickLoadTest, DemoModelLoadsThroughBothConstructors) {
  for (bool serialized : {false, true}) {
    SCOPED_TRACE(serialized);
    // Capture starts outside the inner block, which makes the destructor run while stderr is still
    // captured. The message of ~MorwickImpl() could not be found below otherwise.
    testing::internal::CaptureStderr();
    {
      std::unique_ptr<MorwickImpl> model =
          serialized
              ? std::make_unique<MorwickImpl>(demo_.SerializeAsString())
              : std::make_unique<MorwickImpl>(demo_);
      const MorwickConfig& config = model->config();
      EXPECT_EQ(config.model_name, "demo");
      ASSERT_NE(config.transition_model, nullptr);
      ASSERT_NE(config.acoustic_model, nullptr);
      ASSERT_NE(config.word_symbols, nullptr);
      ASSERT_NE(config.graph_resource, nullptr);
      EXPECT_EQ(config.graph_resource->name_, "HclgDecoderResource");
      // The search options share the record's symbol table and do not hold a second one, so a
      // replaced table has to be put in both places.
      EXPECT_EQ(config.search_opts->word_symbols, config.word_symbols);
      EXPECT_EQ(config.search_opts->word_prons, nullptr);
      // Present but empty although the demo names no homophone file: keyword registration writes
      // its pronunciations into this table and needs it to exist.
      ASSERT_NE(config.word_homophones, nullptr);
      EXPECT_TRUE(config.word_homophones->empty());
      ASSERT_NE(config.vad_config, nullptr);
      ASSERT_NE(config.frontend_config, nullptr);
      ASSERT_NE(config.query_white_list, nullptr);
      EXPECT_TRUE(config.query_white_list->empty());
      ASSERT_NE(config.thread_pool, nullptr);
      // Optional parts that the demo does not name stay empty.
      EXPECT_EQ(config.rescorer_prototype, nullptr);
      EXPECT_EQ(config.post_processor, nullptr);
      EXPECT_EQ(config.word_segmenter, nullptr);
      EXPECT_EQ(config.poi_corrector, nullptr);
      EXPECT_EQ(config.text_normalizer, nullptr);
      EXPECT_EQ(config.chinese_converter, nullptr);
      EXPECT_EQ(config.pinyin_segmenter, nullptr);
      EXPECT_EQ(config.confidence_predictor, nullptr);
      EXPECT_EQ(config.keyword_dict, nullptr);
      EXPECT_EQ(config.reset_freq, 100);
      EXPECT_EQ(config.decoder_thread_prio, 255);
      EXPECT_FALSE(model->IsOneshotEnabled());
      // Counted while the model is alive: the pool runs as many threads as the parameters ask for,
      // under the name used outside keywords mode.
      EXPECT_EQ(CountThreadsNamed("Asr.ModelImpl"),
                demo_.num_recognizer_thread());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("call ~MorwickImpl()"), std::string::npos);
    // Uses the waiting count because /proc may list a thread for a moment after it has been
    // joined.
    EXPECT_EQ(ThreadsLeftNamed("Asr.ModelImpl"), 0);
  }
}

// EXPECT_EXIT runs its statement in a child process, so neither the address space cap nor the
// stack size flag touches the other tests. The model must turn the failed thread start into the
// toolkit error, with the wanted number of threads in it.
TEST_F(MorwickLoadTest, DecodingThreadsThePlatformCannotCreateRefuseTheModel) {
  if (!kAddressSpaceCapUsable) GTEST_SKIP() << kNoAddressSpaceCap;
  // Stacks of 1 GB past an address space capped 512 MB above what the
  // loaded process maps: no worker can be created.
  EXPECT_EXIT(
      {
        FLAGS_default_thread_stacksize = 1 << 30;
        demo_.set_num_recognizer_thread(2);
        if (!CapAddressSpaceAbove(size_t{512} << 20)) _exit(3);
        try {
          // The child reports its outcome as an exit code: 0 for the expected message, 1 for
          // another error message, 2 if the model loaded, 3 if the cap could not be set. The test
          // accepts 0.
          MorwickImpl model(demo_);
        } catch (const std::runtime_error& e) {
          const std::string what = e.what();
          _exit(what.find("Could not start the 2 decoding threads of "
                          "num_recognizer_thread: ") != std::string::npos
                    ? 0
                    : 1);
        }
        _exit(2);
      },
      testing::ExitedWithCode(0), "");
}

// Keywords mode shows in the thread names, which begin with "Voz." and not "Asr.". Code that looks
// the threads up by name has to know the mode.
TEST_F(MorwickLoadTest, KeywordsModeNamesThePoolThreads) {
  demo_.set_nnet_config_file(DemoOptions("--keywords-mode=true\n"));
  // No graph of this name is written here: naming one in the configuration is what makes
  // IsOneshotEnabled() true.
  demo_.mutable_graph_resource_config()->set_hotword("hotword.fst");
  const MorwickImpl model(demo_);
  EXPECT_EQ(CountThreadsNamed("Voz.ModelImpl"), demo_.num_recognizer_thread());
  EXPECT_TRUE(model.IsOneshotEnabled());
  ASSERT_EQ(model.config().search_opts->per_keyword_tables.size(), 5u);
}

// The word map is derived from the symbol table by pairing a word such as "<name>" with the symbol
// "$name".
TEST_F(MorwickLoadTest, ClassTagWordsMapToTheirClassSymbols) {
  demo_.set_word_symbol_table(Write(
      "<eps>\t0\n<name>\t1\n$name\t2\n<orphan>\t3\n<hotword>\t4\n"
      "$hotword\t5\n<unk>\t6\n<\t7\n$\t8\nword\t9\n"));
  const MorwickImpl model(demo_);
  // Id 1 "<name>" finds "$name" at 2. Id 3 "<orphan>" has no partner and gets 0xffff. Id 4
  // "<hotword>" gets 0xfffb although "$hotword" exists as id 5. Id 7, a lone "<", pairs with the
  // lone "$" at 8. "<eps>", "<unk>" and ordinary words have no entry.
  EXPECT_EQ(model.config().search_opts->word_map,
            (std::map<uint16_t, uint16_t>{
                {1, 2}, {3, 0xffff}, {4, 0xfffb}, {7, 8}}));
}

// The encoded table is OpenFst's binary symbol table form compressed with zlib. It is made from
// the demo's text table, so both must hold the same number of symbols after loading.
TEST_F(MorwickLoadTest, EncodedSymbolTableLoads) {
  std::unique_ptr<fst::SymbolTable> text(
      fst::SymbolTable::ReadText(demo_.word_symbol_table()));
  ASSERT_NE(text, nullptr);
  std::ostringstream binary;
  ASSERT_TRUE(text->Write(binary));
  std::string packed;
  ASSERT_TRUE(ZlibStringCompress(binary.str(), &packed, -1));
  demo_.set_word_symbol_table(Write(packed));
  // Tells the loader to unpack the file; the path by itself does not show which of the two forms
  // it holds.
  demo_.set_binary_symbol_table(true);
  const MorwickImpl model(demo_);
  EXPECT_EQ(model.config().word_symbols->NumSymbols(), text->NumSymbols());
}

// The RNN-T graph resource, without a lexicon.
void UseRnntResource(MorwickParams* params) {
  params->mutable_graph_resource_config()->set_model_type(
      "RnntDecoderResource");
  // The demo's graph belongs to its own decoding resource and would be read as a lexicon here, so
  // the path is removed. A caller that wants a lexicon has to set it after this call.
  params->mutable_graph_resource_config()->clear_graph();
}

// Each case spoils one thing in the demo parameters and names the message it must cause. A refused
// load must also leave no decoding thread behind, which holds because the pool is the last part to
// start.
TEST_F(MorwickLoadTest, UnusableParametersFailWithoutAPool) {
  struct Case {
    const char* name;
    std::function<void(MorwickParams*)> change;
    std::string message;
  };
  // The paths are fixed before the table of cases because they are needed twice: in the change
  // made to the parameters and in the expected message.
  const std::string missing_symbols = dir_ + "/missing-words.txt";
  const std::string broken_graph = Write("not a graph");
  const std::string rnnt_beam_60 = DemoOptions("--rnnt-beam=60");
  const rnnt_test::RnntModelFiles rnnt_files;
  // RNN-T networks that cannot be read: a missing decoder or attention
  // decoder, a decoder cut in half, a list without the decoder.
  const std::string missing_network = dir_ + "/missing-decoder.nimra";
  std::string decoder_bytes;
  EXPECT_TRUE(
      File::ReadFileToString(rnnt_files.decoder.path(), &decoder_bytes));
  // Half of the bytes: the file opens, so the check for files that cannot be opened lets it
  // through and reading the network has to fail.
  const std::string cut_network =
      Write(decoder_bytes.substr(0, decoder_bytes.size() / 2));
  // An RNN-T model is a comma-separated list with the encoder first, then the decoder and,
  // optionally, the attention decoder. The position in the list decides the role.
  const std::string rnnt_missing =
      rnnt_files.encoder.path() + "," + missing_network;
  // Encoder and decoder there, the attention decoder missing.
  const std::string missing_attention = dir_ + "/missing-attention.nimra";
  const std::string rnnt_missing_attention =
      rnnt_files.Paths(false) + "," + missing_attention;
  const std::string rnnt_cut = rnnt_files.encoder.path() + "," + cut_network;
  // Complete decoder networks of other content: another trailing magic
  // number, and a first node whose operator id (after the version and
  // commit strings and the node count) has no loader.
  std::string other_magic = decoder_bytes;
  // Flipping some bits with XOR makes the last byte differ from whatever it was, while the length
  // and the rest of the network stay intact.
  other_magic[other_magic.size() - 1] ^= 0x5a;
  const std::string other_magic_path = Write(other_magic);
  const std::string rnnt_magic =
      rnnt_files.encoder.path() + "," + other_magic_path;
  std::string unknown_op = decoder_bytes;
  // The file starts with an 8-byte length and the version string, then an 8-byte length and the
  // commit string, then a 4-byte node count. The lengths must be read because the strings vary;
  // memcpy avoids unaligned access.
  uint64_t version_size = 0, commit_size = 0;
  std::memcpy(&version_size, unknown_op.data(), 8);
  std::memcpy(&commit_size, unknown_op.data() + 8 + version_size, 8);
  const int32_t no_loader = 0;
  // The first operator id follows two 8-byte lengths, both strings and the 4-byte node count. With
  // a version of 5 and a commit of 7 characters, that is offset 16 + 5 + 7 + 4 = 32. The id
  // written is 0, which the loader reports as kUnknown.
  std::memcpy(&unknown_op[16 + version_size + commit_size + 4], &no_loader, 4);
  const std::string unknown_op_path = Write(unknown_op);
  const std::string rnnt_unknown_op =
      rnnt_files.encoder.path() + "," + unknown_op_path;
  const std::string missing_rnnt_graph = dir_ + "/missing-rnnt-graph.fst";
  poi_test::PoiTestData poi_data;
  poi_data.poi_model = "LIAN HUA SHAN GONG YUAN\t莲花山公园\n";
  PoiCorrectorConfig damaged_poi =
      poi_test::WritePoiTestConfig(dir_, poi_data, "damaged");
  // The other files of this configuration stay valid, so the damaged model file is the one reason
  // for the refusal.
  damaged_poi.set_poi_path(Write("not a POI model"));
  const Case cases[] = {
      {"unknown acoustic type",
       [](MorwickParams* p) { p->set_acoustic_model_type("kFoo"); },
       "Unknown acoustic_model_type kFoo"},
      {"unregistered graph resource",
       [](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_model_type("NoSuchResource");
       },
       "\"NoSuchResource\""},
      {"empty graph resource name",
       [](MorwickParams* p) {
         p->mutable_graph_resource_config()->set_model_type("");
       },
       "registered under the name \"\""},
      {"no recognizer thread",
       [](MorwickParams* p) { p->set_num_recognizer_thread(0); },
       "num_recognizer_thread must be at least 1, not 0"},
      {"one recognizer thread past the cap",
       [](MorwickParams* p) { p->set_num_recognizer_thread(4097); },
       "num_recognizer_thread must be at most 4096, not 4097"},
      {"the largest recognizer thread count",
       [](MorwickParams* p) { p->set_num_recognizer_thread(2147483647); },
       "num_recognizer_thread must be at most 4096, not 2147483647"},
      {"reset period 0", [](MorwickParams* p) { p->set_reset_freq(0); },
       "reset_freq must be at least 1, not 0"},
      {"empty acoustic model path",
       [](MorwickParams* p) { p->set_acoustic_model(""); },
       "No acoustic_model given"},
      {"missing symbol table",
       [&](MorwickParams* p) { p->set_word_symbol_table(missing_symbols); },
       "Could not read symbol table from file " + missing_symbols},
      {"unreadable text-normaliser graph",
       [&](MorwickParams* p) { p->set_tn_rule_fst(broken_graph); },
       "Could not read the rule graph " + broken_graph},
      {"POI corrector without its model",
       [](MorwickParams* p) { p->set_enable_poi_corrector(true); },
       "enable_poi_corrector is true, but the POI model "
       "poi_corrector_config.poi_path \"\" names no file"},
      {"POI corrector of a language it does not have",
       [&](MorwickParams* p) {
         p->set_enable_poi_corrector(true);
         *p->mutable_poi_corrector_config() =
             poi_test::WritePoiTestConfig(dir_, poi_data, "language");
         // The configuration is otherwise complete, with its files in place, so the load reaches
         // the language check instead of stopping at a missing model.
         p->mutable_poi_corrector_config()->set_language("french");
       },
       "enable_poi_corrector is true, but poi_corrector_config.language is "
       "\"french\", not mandarin or cantonese"},
      {"damaged POI model",
       [&](MorwickParams* p) {
         p->set_enable_poi_corrector(true);
         *p->mutable_poi_corrector_config() = damaged_poi;
       },
       "Could not load the POI model " + damaged_poi.poi_path()},
      {"RNN-T graph resource over a kNnet3 model",
       [](MorwickParams* p) { UseRnntResource(p); },
       "The graph resource RnntDecoderResource needs an acoustic model of "
       "type kRnnt, not kNnet3"},
      {"RNN-T beam beyond the hidden-state pool",
       [&](MorwickParams* p) {
         // Resource, model type and networks are made to fit together here, or one of the checks
         // for those would answer first. What is left is the beam: at two hidden states per
         // hypothesis, 60 would need 120 of the 100 available, which is why 50 is the largest
         // value.
         UseRnntResource(p);
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_files.Paths(false));
         p->set_nnet_config_file(rnnt_beam_60);
       },
       "\"rnnt-beam\" is 60: it must be 1 to 50 (the search holds a hidden "
       "state per waiting hypothesis and per expansion, 100 at most) (option "
       "file " + rnnt_beam_60 + ")"},
      {"RNN-T model over the HCLG graph resource",
       [&](MorwickParams* p) {
         // The mirror image of the case with the RNN-T resource over a kNnet3 model: the networks
         // are complete and the demo's HCLG resource is left as it is, so the mismatch is found
         // from the model's side.
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_files.Paths(false));
       },
       "An acoustic model of type kRnnt (" + rnnt_files.Paths(false) +
           ") needs the graph resource RnntDecoderResource, not "
           "HclgDecoderResource"},
      {"RNN-T model without engine inference",
       [&](MorwickParams* p) {
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_files.Paths(false));
         p->set_rnnt_use_nimra_inference(false);
       },
       "rnnt_use_nimra_inference is false"},
      {"RNN-T decoder network missing",
       [&](MorwickParams* p) {
         // The graph resource is still the demo's, which does not suit an RNN-T model either. The
         // expected message is about the network file, so networks are checked before the
         // resource; this holds for the following cases with bad networks too.
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_missing);
       },
       "Could not open the network file " + missing_network +
           " (acoustic model " + rnnt_missing + ")"},
      {"RNN-T attention network missing",
       [&](MorwickParams* p) {
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_missing_attention);
       },
       "Could not open the network file " + missing_attention +
           " (acoustic model " + rnnt_missing_attention + ")"},
      {"RNN-T decoder network truncated",
       [&](MorwickParams* p) {
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_cut);
       },
       "(acoustic model " + rnnt_cut + ")"},
      {"RNN-T decoder network with another magic number",
       [&](MorwickParams* p) {
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_magic);
       },
       "Failed to verify magic number of model. (RNN-T network file " +
           other_magic_path + ") (acoustic model " + rnnt_magic + ")"},
      {"RNN-T decoder network with an operator id without a loader",
       [&](MorwickParams* p) {
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_unknown_op);
       },
       "Cannot load kUnknown (RNN-T network file " + unknown_op_path +
           ") (acoustic model " + rnnt_unknown_op + ")"},
      {"RNN-T model of one network",
       [&](MorwickParams* p) {
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_files.encoder.path());
       },
       "An RNN-T acoustic model names its encoder and decoder networks"},
      {"RNN-T graph missing",
       [&](MorwickParams* p) {
         // Must come before set_graph, because UseRnntResource clears the graph path.
         UseRnntResource(p);
         p->mutable_graph_resource_config()->set_graph(missing_rnnt_graph);
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model(rnnt_files.Paths(false));
       },
       "Fst::Read: Can't open file: " + missing_rnnt_graph},
      {"RNN-T model without model files",
       [](MorwickParams* p) {
         p->set_acoustic_model_type("kRnnt");
         p->set_acoustic_model("");
       },
       "No acoustic_model given for acoustic_model_type kRnnt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy per case, so that the damage done by one change does not hide that of the next.
    MorwickParams params = demo_;
    c.change(&params);
    try {
      MorwickImpl model(params);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(ThreadsLeftNamed("Asr.ModelImpl"), 0);
  }
  // Bytes of 0xff have the protobuf continuation bit set, so the first field tag is not complete
  // when the data ends. The encoding cannot be parsed, and the constructor must report that
  // instead of loading with defaults.
  EXPECT_THROW(MorwickImpl model(std::string("\xff\xff\xff")),
               std::runtime_error);
}

// The demo's transition model.
kaldi::TransitionModel DemoTransitionModel(const MorwickParams& demo) {
  // Input sets this from the file's header, and Read needs it to choose the format. The transition
  // model stands at the front of the acoustic model file, so the network after it is left unread.
  bool binary = false;
  kaldi::Input input(demo.acoustic_model(), &binary);
  kaldi::TransitionModel trans;
  trans.Read(input.Stream(), binary);
  input.Close();
  return trans;
}

// A "kNimra" file on the demo's transition model whose engine network has
// `outputs` scores per frame and reads frames of `dim` values (by default
// the demo frontend's), of the feature type `feature_type`.
std::string DemoNimraModel(const MorwickParams& demo, int outputs,
                           const std::function<std::string(const std::string&)>&
                               write,
                           int dim = demo::kNumMelBins,
                           const std::string& feature_type = "kFbank") {
  nimra_test::NimraTestNet net;
  net.outputs = outputs;
  net.dim = dim;
  // The network file carries the feature type with a trailing zero byte. A std::string made from a
  // literal drops it, so it is added by hand.
  net.feature_type = feature_type + std::string(1, '\0');
  // Saving is left to the caller's function because Write is a protected member of the fixture and
  // this is a free function.
  return write(
      nimra_test::NimraModelOnTransitionModelOf(demo.acoustic_model(), net));
}

// An engine network may replace the demo's network on the same transition model as long as it has
// at least one output per pdf. With exactly that number it loads; with one fewer, some pdfs would
// have no score, and the load is refused with both counts.
TEST_F(MorwickLoadTest, EngineAcousticModelLoadsOnTheDemoTransitionModel) {
  const auto write = [this](const std::string& bytes) { return Write(bytes); };
  int num_pdfs = 0;
  {
    const MorwickImpl nnet3(demo_);
    num_pdfs = nnet3.config().transition_model->NumPdfs();
  }
  // The second half asks for one output fewer, which has to leave at least one for the network to
  // be built.
  ASSERT_GT(num_pdfs, 1);
  demo_.set_acoustic_model_type("kNimra");
  // Kept because DemoNimraModel reads the transition model from the path in the parameters, and
  // that path is about to be replaced. It is put back before the second model is made.
  const std::string demo_model = demo_.acoustic_model();
  demo_.set_acoustic_model(DemoNimraModel(demo_, num_pdfs, write));
  {
    const MorwickImpl model(demo_);
    ASSERT_NE(model.config().acoustic_model, nullptr);
    EXPECT_EQ(model.config().acoustic_model->GetAcousticModelType(),
              kAcousticModelNimra);
    EXPECT_EQ(model.config().acoustic_model->GetFeatureType(), kFbank);
    EXPECT_EQ(model.config().transition_model->NumPdfs(), num_pdfs);
  }
  demo_.set_acoustic_model(demo_model);
  const std::string short_model = DemoNimraModel(demo_, num_pdfs - 1, write);
  demo_.set_acoustic_model(short_model);
  try {
    MorwickImpl model(demo_);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "The transition model of " + short_model + " has " +
                  std::to_string(num_pdfs) + " pdfs but its engine network "
                  "only " + std::to_string(num_pdfs - 1) + " outputs"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ThreadsLeftNamed("Asr.ModelImpl"), 0);
}

// Every acoustic model kind reads the frontend's rows as they are: a
// frontend whose rows are not as wide as the network's input (other mel
// bins, pitch, deltas, splicing) fails the load naming the option file and
// the acoustic model, instead of ending the first session.
TEST_F(MorwickLoadTest, FeaturesNotAsWideAsTheNetworkInputFailTheLoad) {
  const auto write = [this](const std::string& bytes) { return Write(bytes); };
  const int num_pdfs = DemoTransitionModel(demo_).NumPdfs();
  // An nnet1 model (of batch-CMN filterbank features) on the demo's
  // transition model, reading 5 values.
  std::ostringstream nnet1;
  // Kaldi's binary marker. The length is given explicitly because the text begins with a zero
  // byte, at which a plain string write would stop. The transition model and then the network
  // follow, in the order in which a loader reads them.
  nnet1.write("\0B", 2);
  DemoTransitionModel(demo_).Write(nnet1, true);
  test_support::IdentityVadModel(5)->Write(nnet1, true);
  const std::string nnet1_model = Write(nnet1.str());
  rnnt_test::RnntNetSizes sizes;
  // The encoder takes 4 values per row while the demo frontend gives 23, which is the mismatch
  // that the last case expects.
  sizes.feat_dim = 4;
  const rnnt_test::RnntModelFiles rnnt_files(sizes);
  const std::string nimra_3 = DemoNimraModel(demo_, num_pdfs, write, 3);
  // The network is as wide as the 23 filterbank values, but its feature type adds pitch, so the
  // frontend's rows grow to 23 + 3 = 26.
  const std::string nimra_pitch = DemoNimraModel(
      demo_, num_pdfs, write, demo::kNumMelBins, "kFbankAndOnlinePitch");
  const struct {
    const char* name;
    const char* type;
    std::string model;  // empty: the demo's
    const char* options;
    int features;
    int input;
  } cases[] = {
      {"nnet3, other mel bins", "kNnet3", "", "--num-mel-bins=20", 20, 23},
      // 23 x 3 and 23 x (10 + 1 + 10).
      {"nnet3, deltas", "kNnet3", "", "--add-deltas=true", 69, 23},
      {"nnet3, splicing", "kNnet3", "", "--splice-feats=true", 483, 23},
      {"nnet1", "kNnet", nnet1_model, "", 23, 5},
      {"engine network", "kNimra", nimra_3, "", 23, 3},
      // Three pitch values after the 23 filterbank values.
      {"engine network with pitch", "kNimra", nimra_pitch, "", 26, 23},
      // A batch of the encoder's chunk of 6 rows.
      {"RNN-T encoder", "kRnnt", rnnt_files.Paths(false), "--rnnt-batch-size=6",
       23, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MorwickParams params = demo_;
    params.set_acoustic_model_type(c.type);
    if (!c.model.empty()) params.set_acoustic_model(c.model);
    // An RNN-T model is decoded only with its own resource.
    if (std::string(c.type) == "kRnnt") UseRnntResource(&params);
    // For the nnet3 cases this file is the cause of the mismatch: the model is the demo's own, and
    // the extra option changes the width of the frontend's rows.
    params.set_nnet_config_file(DemoOptions(c.options));
    const std::string error =
        kaldi::matrix_test::ErrorOf([&] { MorwickImpl model(params); });
    EXPECT_NE(error.find("The option file " + params.nnet_config_file() +
                         " gives features of " + std::to_string(c.features) +
                         " values per frame, but the network of the "
                         "acoustic model " +
                         params.acoustic_model() + " takes " +
                         std::to_string(c.input)),
              std::string::npos)
        << error;
    EXPECT_EQ(ThreadsLeftNamed("Asr.ModelImpl"), 0);
  }
}

// A model of filterbank and pitch features whose option file holds pitch
// options the tracker cannot work with is refused at load, naming the file;
// the same model with sound options loads.
TEST_F(MorwickLoadTest, PitchOptionsOutOfRangeFailTheLoad) {
  const auto write = [this](const std::string& bytes) { return Write(bytes); };
  const int num_pdfs = DemoTransitionModel(demo_).NumPdfs();
  demo_.set_acoustic_model_type("kNimra");
  // Three more inputs than mel bins make room for the pitch values. The rows then fit the network,
  // and the width check cannot answer in place of the pitch check.
  demo_.set_acoustic_model(DemoNimraModel(demo_, num_pdfs, write,
                                          demo::kNumMelBins + 3,
                                          "kFbankAndOnlinePitch"));
  // The first load, without extra options, is the control: it shows that the model works, so the
  // failures below come from the added pitch option.
  demo_.set_nnet_config_file(DemoOptions(""));
  { MorwickImpl model(demo_); }
  const struct {
    const char* options;
    const char* error;
  } cases[] = {
      {"--min-f0=0", "pitch: \"min-f0\" 0"},
      {"--lowpass-cutoff=0", "pitch: \"lowpass-cutoff\" 0 must be positive"},
      {"--resample-frequency=32000", "1 <= resample-frequency <= sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    MorwickParams params = demo_;
    params.set_nnet_config_file(DemoOptions(c.options));
    const std::string error =
        kaldi::matrix_test::ErrorOf([&] { MorwickImpl model(params); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find(params.nnet_config_file()), std::string::npos)
        << error;
    EXPECT_EQ(ThreadsLeftNamed("Asr.ModelImpl"), 0);
  }
}

// The same missing embedding file is tried twice. With the cancel flag set the filter is off and
// the file does not matter; with the flag cleared the load fails and names the path.
TEST_F(MorwickLoadTest, NoiseFilterEmbedding) {
  const int32_t saved_dim = FLAGS_embedding_dim;
  FLAGS_embedding_dim = 2;
  demo_.set_enable_noise_filter(true);
  // Two words with two values each, in line with the dimension of 2 set above, so the table must
  // end up with two entries.
  demo_.set_embedding(Write("a 1 2\nb 3 4\n"));
  {
    const MorwickImpl model(demo_);
    EXPECT_TRUE(model.config().search_opts->enable_noise_filter);
    EXPECT_EQ(model.config().search_opts->embedding_table.size(), 2u);
  }
  const std::string bad = dir_ + "/missing.embedding";
  demo_.set_embedding(bad);
  FLAGS_cancel_noise_filter = true;
  {
    const MorwickImpl model(demo_);
    EXPECT_FALSE(model.config().search_opts->enable_noise_filter);
  }
  // Cleared between the two loads: it is a process-wide flag, and the failing load below depends
  // on its being false.
  FLAGS_cancel_noise_filter = false;
  try {
    MorwickImpl model(demo_);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("embeddding path error: " + bad),
              std::string::npos)
        << e.what();
  }
  FLAGS_embedding_dim = saved_dim;
}

// The rule graphs are a comma-separated list. A name without a file is logged and passed over, and
// the remaining graphs still make a normaliser. A file that exists but is no graph refuses the
// model, as UnusableParametersFailWithoutAPool shows.
TEST_F(MorwickLoadTest, TextNormaliserFromRuleGraphs) {
  const std::string rules = dir_ + "/tn.fst";
  ASSERT_TRUE(rules_test::WriteRules(
      std::vector<std::pair<std::string, std::string>>{{"ab", "AB"}}, rules));
  demo_.set_tn_rule_fst(rules + "," + dir_ + "/missing.fst");
  testing::internal::CaptureStderr();
  const MorwickImpl model(demo_);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("tn fst path error: " + dir_ + "/missing.fst"),
            std::string::npos)
      << log;
  ASSERT_NE(model.config().text_normalizer, nullptr);
  // The session works on the model's record through this pointer. It is declared after the model,
  // so it is destroyed first.
  Dunmere session(&model.config());
  std::vector<std::string> forms;
  session.TextNormalize("打给ab", &forms);
  // The rule rewrites the part it matches and leaves the text around it unchanged.
  EXPECT_EQ(forms, std::vector<std::string>{"打给AB"});
}

// The text of the best hypothesis after a session on `config` finished an
// utterance whose decoder answered `text`, and what the session logged.
std::pair<std::string, std::string> MorwickFinalText(const MorwickConfig& config,
                                                     const std::string& text) {
  Dunmere session(&config);
  // Kept as a plain pointer because the answer is added after the session has been set up. The
  // factory below wraps this same pointer in a unique_ptr, which passes ownership to the caller,
  // so it may run no more than once.
  auto* decoder = new test_support::ScriptedDecoder();
  session.SetPartsForTest(
      {nullptr, [decoder] { return std::unique_ptr<DecoderInterface>(decoder); }});
  session.SetupDecoder();
  test_support::DecoderStep step;
  step.status = DecoderInterface::kInputEnded;
  step.result.results.emplace_back();
  // Text and raw text start out equal; a difference in the final text can then be put down to the
  // processing after decoding.
  step.result.results[0].text = text;
  step.result.results[0].raw_text = text;
  decoder->Add(step);
  // The scripted step has to be decoded before the session asks for the final result, or there
  // would be no hypothesis to correct.
  decoder->Decode();
  // Opened this late to catch the messages of finishing and normalising alone. Callers must not
  // have a capture of their own open, as gtest permits one at a time.
  testing::internal::CaptureStderr();
  session.GetFinalResult();
  session.NormalizeFinalResult();
  const std::string log = testing::internal::GetCapturedStderr();
  // The checked access raises an exception if the session ended without a hypothesis, where plain
  // indexing would be undefined.
  return {session.mutable_result()->results.at(0).text, log};
}

// One model is followed through a good reload and a damaged one. The two POI files give the same
// pronunciation different characters, 莲花山公园 and 莲华山公园, so the corrected text tells which of them
// is in use.
TEST_F(MorwickLoadTest, PoiCorrectorCorrectsFinalResultsAcrossReloads) {
  poi_test::PoiTestData data;
  data.poi_model = "LIAN HUA SHAN GONG YUAN\t莲花山公园\n";
  demo_.set_enable_poi_corrector(true);
  *demo_.mutable_poi_corrector_config() =
      poi_test::WritePoiTestConfig(dir_, data, "first");
  data.poi_model = "LIAN HUA SHAN GONG YUAN\t莲华山公园\n";
  const std::string second =
      poi_test::WritePoiTestConfig(dir_, data, "second").poi_path();
  MorwickImpl model(demo_);
  ASSERT_NE(model.config().poi_corrector, nullptr);
  EXPECT_EQ(model.config().poi_corrector->language(), "mandarin");

  // One wrong homophone in a five-character place name.
  auto [text, log] = MorwickFinalText(model.config(), "导航到连花山公园");
  EXPECT_EQ(text, "导航到莲花山公园");
  EXPECT_NE(log.find("Correct poi successfully, from : 导航到连花山公园 to : "
                     "导航到莲花山公园"),
            std::string::npos)
      << log;
  // No place name matches, so the text is passed on unchanged and the log records the failed
  // attempt.
  std::tie(text, log) = MorwickFinalText(model.config(), "导航到湖湖湖湖");
  EXPECT_EQ(text, "导航到湖湖湖湖");
  EXPECT_NE(log.find("Correct poi failed, query : 导航到湖湖湖湖 status : "
                     "failed"),
            std::string::npos)
      << log;

  model.ReloadPoiModel(second);
  std::tie(text, log) = MorwickFinalText(model.config(), "导航到连花山公园");
  EXPECT_EQ(text, "导航到莲华山公园");
  // A damaged model leaves the loaded one answering.
  model.ReloadPoiModel(Write("not a POI model"));
  std::tie(text, log) = MorwickFinalText(model.config(), "导航到连花山公园");
  EXPECT_EQ(text, "导航到莲华山公园");
}

// A traditional-script flag without the conversion file fails the model's
// load naming the file; the process goes on and loads the model without
// the flag.
TEST_F(MorwickLoadTest, TraditionalScriptWithoutConverterFailsTheLoad) {
  const std::string missing = dir_ + "/missing-conversion.txt";
  demo_.set_traditional_config(missing);
  // Either flag on its own is enough to demand the conversion file. The flag is cleared directly
  // after the load; that line is reached because ErrorOf hands the error back as text instead of
  // letting it pass through.
  for (bool* flag : {&FLAGS_enable_tw_trad, &FLAGS_enable_hk_trad}) {
    *flag = true;
    const std::string error =
        kaldi::matrix_test::ErrorOf([&] { MorwickImpl model(demo_); });
    *flag = false;
    EXPECT_NE(error.find("Have set chinese convertion, but traditional_config "
                         "is illegal. (traditional_config " + missing + ")"),
              std::string::npos)
        << error;
  }
  // The missing path is still in the parameters. Without one of the flags it is not an error.
  EXPECT_NO_THROW(MorwickImpl model(demo_));
}

// Four text parts are loaded together, each from its own file format: a list of queries, an
// encrypted dictionary with tab-separated pronunciations, tab-separated homophones and a marisa
// trie of words.
TEST_F(MorwickLoadTest, TextFilesTheParametersName) {
  demo_.set_query_white_list(Write("打开空调\n关闭\n"));
  demo_.set_keyword_dict(Write(Encrypt("你好\tn i3 h a3\n")));
  demo_.set_word_homophone_file(Write("他\t她\n"));
  {
    marisa::Keyset keys;
    // The trie has to be built from the key set before it can be saved. The segmenter finds the
    // words that are keys in it, here just 打开.
    keys.push_back("打开");
    marisa::Trie trie;
    trie.build(keys);
    trie.save((dir_ + "/words.trie").c_str());
  }
  demo_.set_word_segmenter_file(dir_ + "/words.trie");
  testing::internal::CaptureStderr();
  const MorwickImpl model(demo_);
  const std::string log = testing::internal::GetCapturedStderr();
  const MorwickConfig& config = model.config();
  EXPECT_EQ(*config.query_white_list,
            (std::set<std::string>{"打开空调", "关闭"}));
  // The log lists the queries in the order of the file, with a comma and a space after each one.
  // The set compared above is ordered by bytes and would begin with 关闭.
  EXPECT_NE(log.find("Add query white list : 打开空调, 关闭, "),
            std::string::npos)
      << log;
  ASSERT_NE(config.keyword_dict, nullptr);
  EXPECT_EQ(config.keyword_dict->at("你好").count("n i3 h a3"), 1u);
  EXPECT_EQ(config.word_homophones->count("他"), 1u);
  ASSERT_NE(config.word_segmenter, nullptr);
  std::vector<std::string> words;
  config.word_segmenter->Segment("打开空调", &words);
  // 空调 is not in the trie and is missing from the result: the segmenter returns the words it knows
  // and does not pass the rest on.
  EXPECT_EQ(words, (std::vector<std::string>{"打开"}));
}

// The only test of this program that asks for the process-wide pinyin
// segmenter: the model's list makes it.
TEST_F(MorwickLoadTest, PinyinListGivesTheProcessWideSegmenter) {
  demo_.set_pinyin_list(Write("xi\nan\nxian\n"));
  const MorwickImpl model(demo_);
  ASSERT_NE(model.config().pinyin_segmenter, nullptr);
  // The instance is created once with the first list; asking again with another path returns the
  // same object and ignores the path. A second test with its own list would therefore see this
  // one's syllables.
  EXPECT_EQ(model.config().pinyin_segmenter,
            PinyinSegmenter::GetInstance(dir_ + "/other"));
  std::vector<std::vector<std::string>> segmentations;
  PinyinSegmenter::Segment("xian", &segmentations);
  // "xian" is both a syllable of its own and the sequence "xi", "an". Both readings must come out,
  // the one with fewer pieces first.
  EXPECT_EQ(segmentations, (std::vector<std::vector<std::string>>{
                               {"xian"}, {"xi", "an"}}));
}

// The demo model with a keyword dictionary and a segmenter trie of single
// characters, so keywords segment into their characters.
class MorwickKeywordTest : public MorwickLoadTest {
 protected:
  // Dictionary and trie hold the same five characters. A keyword of these characters is cut into
  // single ones, and its pronunciation is put together from their dictionary entries.
  void SetUp() override {
    MorwickLoadTest::SetUp();
    demo_.set_keyword_dict(Write(Encrypt(
        "你\tn i3\n好\th ao3\n小\tx iao3\n瓦\tw a3\n阿\ta1 W\n")));
    marisa::Keyset keys;
    for (const char* key : {"你", "好", "小", "瓦", "阿"}) keys.push_back(key);
    marisa::Trie trie;
    trie.build(keys);
    trie.save((dir_ + "/keywords.trie").c_str());
    demo_.set_word_segmenter_file(dir_ + "/keywords.trie");
  }
};

// Covers the three places that a registration writes to: the homophone table, the keyword edit
// distances and the length bound. It also shows one keyword being accepted and one refused.
TEST_F(MorwickKeywordTest, KeywordsLandInTheModelsTables) {
  testing::internal::CaptureStderr();
  MorwickImpl model(demo_);
  model.SetKeywords({"你好小瓦"});
  const bool refused_accepted = model.CheckKeyword("你好阿阿");
  const bool accepted = model.CheckKeyword("你好小瓦");
  testing::internal::GetCapturedStderr();
  const MorwickConfig& config = model.config();
  const std::string phones = "n i3 h ao3 x iao3 w a3";
  EXPECT_EQ(config.word_homophones->count("你好小瓦"), 1u);
  // The dictionary entries of the four characters joined by spaces: "n i3", "h ao3", "x iao3" and
  // "w a3".
  EXPECT_EQ(config.word_homophones->find("你好小瓦")->second, phones);
  EXPECT_EQ(config.search_opts->keyword_edit_distances.at("你好小瓦"), 1);
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(refused_accepted);  // "n i3 h ao3 a1 W a1 W"
  // The pronunciation has 22 bytes, so the bound is 22 + 10 = 32. The refused keyword's 20 bytes
  // are shorter and would not have raised it.
  EXPECT_EQ(model.keyword_length_bound(),
            static_cast<int32_t>(phones.size()) + 10);
}

// The table is keyed by 16-bit labels. Ids outside that range are counted and dropped, because a
// plain conversion would wrap them onto other words: 70000 would become 4464, and -1 would become
// 65535.
TEST_F(MorwickLoadTest, PhoneSequencesKeepTheIdsOfSixteenBitLabels) {
  const std::string path = Write("-1\tx\n5\tp1 p2\n70000\ty\n");
  demo_.set_phone_sequence_table(path);
  testing::internal::CaptureStderr();
  const MorwickImpl model(demo_);
  const std::string log = testing::internal::GetCapturedStderr();
  const auto* prons = model.config().search_opts->word_prons;
  ASSERT_NE(prons, nullptr);
  EXPECT_EQ(*prons,
            (std::unordered_map<uint16_t, std::string>{{5, "p1 p2"}}));
  EXPECT_NE(log.find("2 ids of " + path + " lie outside 0 to 65535"),
            std::string::npos)
      << log;
}

// Number of times `text` occurs in `log`.
int Occurrences(const std::string& log, const std::string& text) {
  // Moves on by one character after each hit, so overlapping occurrences count as well: "aa" is
  // found twice in "aaa".
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos;
       at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// The load says once whether a phone-sequence table was loaded and how many
// words it holds; a path that names no file is a warning, not silence. The
// demo's table holds every word with one phone per tone.
TEST_F(MorwickLoadTest, PhoneSequenceTableLoadIsLoggedOnce) {
  const std::string demo_table = DemoDir() + "/clg_phones.txt";
  const std::string missing = dir_ + "/missing-phones.txt";
  const struct {
    std::string path;
    bool loaded;
    std::string line;
  } cases[] = {
      {demo_table, true,
       "] Loaded the phone_sequence_table " + demo_table + ": " +
           std::to_string(demo::Words().size()) + " words\n"},
      {missing, false,
       "] The phone_sequence_table " + missing +
           " does not exist: skipped, the model has no word phones\n"},
      {"", false,
       "] No phone_sequence_table given: the model has no word phones\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    demo_.set_phone_sequence_table(c.path);
    testing::internal::CaptureStderr();
    std::unique_ptr<MorwickImpl> model;
    model = std::make_unique<MorwickImpl>(demo_);
    const std::string log = testing::internal::GetCapturedStderr();
    // The expected text starts with the bracket that closes the log prefix and ends with the
    // newline, so it has to be the complete message and not part of a longer one.
    EXPECT_EQ(Occurrences(log, c.line), 1) << log;
    // Counts any mention of the table, which rules out a second message in other words beside the
    // expected one.
    EXPECT_EQ(Occurrences(log, "phone_sequence_table"), 1) << log;
    // A missing table is a warning: grep '^[EFW]' shows it.
    const size_t at = log.find(c.line);
    if (at != std::string::npos && c.path == missing) {
      // Goes back to the newline before the message to find the start of its log line; if there is
      // none, the line starts at index 0. The first character is the severity letter.
      const size_t line = log.rfind('\n', at);
      EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], 'W') << log;
    }
    const auto* prons = model->config().search_opts->word_prons;
    // An ASSERT, because the lines below dereference the pointer in the case that loads. The
    // pointer is null whenever no table was loaded.
    ASSERT_EQ(prons != nullptr, c.loaded);
    if (!c.loaded) continue;
    ASSERT_EQ(prons->size(), demo::Words().size());
    for (size_t w = 0; w < demo::Words().size(); ++w) {
      const demo::Word& word = demo::Words()[w];
      std::string phones;
      for (int32_t tone : word.tones) {
        // Joins the phone ids of the word's tones with single spaces and none at the start, which
        // is the form the table stores.
        phones += (phones.empty() ? "" : " ") +
                  std::to_string(demo::TonePhone(tone));
      }
      // Word ids start at 1, so the word at index 0 is looked up under id 1.
      EXPECT_EQ(prons->at(static_cast<uint16_t>(w + 1)), phones) << word.name;
    }
  }
}

// The frontend configuration merely names the statistics file. Loading builds one frontend as a
// trial, which opens it, so the missing file fails the model and not the first session.
TEST_F(MorwickLoadTest, FrontendFilesAreCheckedBeforeThePoolStarts) {
  const std::string missing = dir_ + "/missing.cmvn";
  demo_.set_nnet_config_file(
      DemoOptions("--global-cmvn-stats=" + missing + "\n"));
  try {
    MorwickImpl model(demo_);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ThreadsLeftNamed("Asr.ModelImpl"), 0);
}

TEST_F(MorwickLoadTest, AffinityListsWithEmptyPieces) {
  demo_.mutable_recognizer_sched_info()->set_affinity("0,,1");
  // Taken before the model exists, as the value to fall back on where the binding is refused.
  const std::string before = AllowedCpus("/proc/self");
  const MorwickImpl model(demo_);
  const std::vector<std::string> threads = ThreadsNamed("Asr.ModelImpl");
  ASSERT_EQ(static_cast<int>(threads.size()), demo_.num_recognizer_thread());
  for (const std::string& id : threads) {
    const std::string allowed = AllowedCpus("/proc/self/task/" + id);
    // Where the platform refuses the binding the threads keep the
    // process's processors.
    EXPECT_TRUE(allowed == "0-1" || allowed == before) << allowed;
  }
}

// A processor registered for the chain test.
class MorwickTestProcessor : public PostProcessor {
 public:
  // Reports success and leaves the result untouched, since the test looks at how the chain is
  // linked and not at its output. The using line below keeps the base class's other overloads of
  // Process visible, which this override would hide.
  bool Process(DecoderResult*) override { return true; }
  using PostProcessor::Process;
};
// Makes the class available under its name, which is how post_processor_config refers to it.
ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor,
                    MorwickTestProcessor);

// Naming the same type twice must give two linked processors: the record points to the head, the
// head to the second, and the second to nothing.
TEST_F(MorwickLoadTest, PostProcessorChainAndScriptConverter) {
  demo_.mutable_post_processor_config()->add_model_type("MorwickTestProcessor");
  demo_.mutable_post_processor_config()->add_model_type("MorwickTestProcessor");
  demo_.set_traditional_config(Write("conversion table"));
  // With the conversion file in place the flag does not stop the load. It is cleared before the
  // checks, so that a failing ASSERT cannot leave it set for later tests.
  FLAGS_enable_tw_trad = true;  // satisfied by the file
  const MorwickImpl model(demo_);
  FLAGS_enable_tw_trad = false;
  const PostProcessor* head = model.config().post_processor;
  ASSERT_NE(head, nullptr);
  EXPECT_NE(dynamic_cast<const MorwickTestProcessor*>(head), nullptr);
  ASSERT_NE(head->next_, nullptr);
  EXPECT_EQ(head->next_->next_, nullptr);
  EXPECT_NE(model.config().chinese_converter, nullptr);
}

TEST_F(MorwickLoadTest, RnntModelLoadsItsEngineNetworks) {
  rnnt_test::RnntNetSizes sizes;
  // The encoder must take rows as wide as the demo frontend's; the default width of these test
  // networks need not fit.
  sizes.feat_dim = demo::kNumMelBins;
  const rnnt_test::RnntModelFiles files(sizes);
  demo_.set_acoustic_model_type("kRnnt");
  // With true the list includes the attention decoder, whose output dimension is checked below.
  demo_.set_acoustic_model(files.Paths(true));
  UseRnntResource(&demo_);
  demo_.set_nnet_config_file(DemoOptions("--rnnt-batch-size=6"));
  testing::internal::CaptureStderr();
  const MorwickImpl model(demo_);
  const std::string log = testing::internal::GetCapturedStderr();
  const MorwickConfig& config = model.config();
  // An RNN-T model brings no transition model, so the record's pointer stays null and code shared
  // with the other model types has to allow for that.
  EXPECT_EQ(config.transition_model, nullptr);
  const auto* rnnt =
      dynamic_cast<const RnntNimraAcousticModel*>(config.acoustic_model);
  ASSERT_NE(rnnt, nullptr);
  EXPECT_EQ(rnnt->GetAcousticModelType(), kAcousticModelRnnt);
  EXPECT_EQ(rnnt->GetFeatureType(), kFbank);
  EXPECT_EQ(rnnt->GetEncoderInputChunkSize(), sizes.chunk);
  EXPECT_EQ(rnnt->GetDecoderOutputDim(), sizes.labels);
  EXPECT_EQ(rnnt->GetAttDecoderOutputDim(), sizes.att_outputs);
  EXPECT_EQ(config.frontend_config->feature_type, "fbank");
  // The feature type came from the encoder network, so loading did not fall back to the treatment
  // of models without one.
  EXPECT_EQ(log.find("No matches for old version model"), std::string::npos);
}

// The demo parameters with the RNN-T networks written for the demo
// frontend's feature width, "RnntDecoderResource" with a lexicon that
// spells labels 1 to 4 as the words 1 to 4 and "DummyLMRescorer", and
// "rnnt-batch-size" 12 (12 feature rows and two encoder frames a chunk).
class MorwickRnntSessionTest : public MorwickLoadTest {
 protected:
  // Builds a model whose parts fit together for real decoding. The feature width is left to the
  // caller; it must equal the demo frontend's row width, or the load is refused.
  std::unique_ptr<MorwickImpl> LoadRnnt(int feat_dim) {
    rnnt_test::RnntNetSizes sizes;
    sizes.chunk = 12;
    sizes.subsampling = 6;
    sizes.feat_dim = feat_dim;
    // Held in the fixture and not in a local variable, so the network files' owner outlives this
    // function and the model it returns.
    files_ = std::make_unique<rnnt_test::RnntModelFiles>(sizes);
    const std::string lexicon_path = dir_ + "/lexicon.fst";
    EXPECT_TRUE(
        WriteFst(rnnt_test::RnntLabelLexicon(sizes.labels), lexicon_path));
    MorwickParams params = demo_;
    params.set_acoustic_model_type("kRnnt");
    params.set_acoustic_model(files_->Paths(false));
    // The batch size repeats the chunk of 12 set above, so one batch fills one encoder chunk. The
    // beam of 4 leaves room for the three results that the session test asks for.
    params.set_nnet_config_file(
        DemoOptions("--rnnt-batch-size=12\n--rnnt-beam=4"));
    auto* graph = params.mutable_graph_resource_config();
    graph->set_model_type("RnntDecoderResource");
    graph->set_graph(lexicon_path);
    graph->mutable_lm_rescorer_config()->set_model_type("DummyLMRescorer");
    return std::make_unique<MorwickImpl>(params);
  }

  // Owner of the networks of the latest LoadRnnt call; another call replaces it.
  std::unique_ptr<rnnt_test::RnntModelFiles> files_;
};

// Runs the whole path from audio to an n-best list twice on one session. The second run must
// repeat the first exactly, which shows that Reset leaves no decoder state behind.
TEST_F(MorwickRnntSessionTest, UtterancesDecodeToNbestResults) {
  // The load refuses an encoder of another width than the frontend's rows.
  std::unique_ptr<MorwickImpl> model = LoadRnnt(demo::kNumMelBins);
  EXPECT_NE(model->config().rescorer_prototype, nullptr);
  const kaldi::Vector<float> audio = demo::SampleChannel0();
  Dunmere session(&model->config());
  session.set_nbest(3);
  session.StartDecoding();
  auto* decoder = dynamic_cast<OnlineRnntDecoder*>(session.decoder());
  ASSERT_NE(decoder, nullptr);
  session.ReceiveFrames(audio);
  const DecoderResult first = session.FinishDecodingAndGetResult();
  // One 10 ms frame is 160 samples at 16 kHz. The 24 frames of slack are two chunks of 12 rows,
  // for audio at the end that does not fill a chunk. For 16000 samples at least 100 - 24 = 76
  // frames are required.
  const int frames = decoder->NumFramesDecoded();
  // 10 ms frames of the sample, read in chunks of 12 rows.
  EXPECT_GE(frames, audio.Dim() / 160 - 24);
  ASSERT_EQ(first.results.size(), 3u);
  const std::set<std::string> words = {"alpha", "bravo", "delta", "echo"};
  // The loop over the words would also pass if the three texts were empty; this flag makes sure
  // that at least one word was seen.
  bool any_word = false;
  for (const RecognizerResult& r : first.results) {
    std::vector<std::string> pieces;
    SplitStringToVector(r.text, ' ', &pieces);
    for (const std::string& w : pieces) {
      EXPECT_EQ(words.count(w), 1u) << r.text;
      any_word = true;
    }
  }
  EXPECT_TRUE(any_word);

  // The next utterance starts from frame 0: the same audio decodes to the
  // same result over the same number of frames.
  session.Reset({}, nullptr, false);
  // Reset reuses the decoder object, which keeps the pointer taken before the first utterance
  // valid for the frame count below.
  EXPECT_EQ(session.decoder(), decoder);
  session.ReceiveFrames(audio);
  const DecoderResult second = session.FinishDecodingAndGetResult();
  EXPECT_EQ(decoder->NumFramesDecoded(), frames);
  ASSERT_EQ(second.results.size(), first.results.size());
  for (size_t i = 0; i < first.results.size(); ++i) {
    EXPECT_EQ(second.results[i].text, first.results[i].text) << i;
    // Compared for exact equality: the same input through the same steps gives the same cost, so a
    // difference points to state carried over from the first utterance.
    EXPECT_EQ(second.results[i].weight.Value1(),
              first.results[i].weight.Value1())
        << i;
  }
}

// The rescorer is configured within the graph resource and also works with the demo's own HCLG
// resource. Without this setting the prototype is null, as DemoModelLoadsThroughBothConstructors
// checks.
TEST_F(MorwickLoadTest, DummyRescorerGivesAPrototype) {
  demo_.mutable_graph_resource_config()
      ->mutable_lm_rescorer_config()
      ->set_model_type("DummyLMRescorer");
  const MorwickImpl model(demo_);
  EXPECT_NE(model.config().rescorer_prototype, nullptr);
}

}  // namespace
}  // namespace zelvar
