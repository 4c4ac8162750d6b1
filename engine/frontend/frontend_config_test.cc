/*
 * Tests the path from option names to a finished frontend configuration: registration, parsing of
 * a model option file, construction from per-feature files, range checks, and the reading of
 * single records. Most of the work is done by tables whose rows give the inputs and the expected
 * fields, log lines or error text. Option files are written to temporary paths and removed
 * afterwards. Log output is observed by capturing stderr, so each capture has to be closed before
 * the next one starts. Range cases alter a default configuration in memory through ChangedConfig,
 * while the file cases go through the constructor.
 */
#include "engine/frontend/frontend_config.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file/proto_test_util.h"
#include "engine/util/options_recorder_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

// The rows stand in registration order, so moving or adding a Register call means editing the
// table at the same position. Each row pairs a name with its type, its default as text and the
// address of the field it must be bound to, which would expose two options wired to each other's
// fields.
TEST(FrontendOptionsTest, RegistersTheFourteenOptionsInOrderWithDefaults) {
  FrontendOptions options;
  test_support::OptionsRecorder recorder;
  options.Register(&recorder);
  const test_support::ExpectedOption expected[] = {
      {"feature-type", "string", "mfcc", &options.feature_type},
      {"add-deltas", "bool", "false", &options.add_deltas},
      {"add-pitch", "bool", "false", &options.add_pitch},
      {"splice-feats", "bool", "false", &options.splice_feats},
      {"enable-segmenter", "bool", "false", &options.enable_segmenter},
      {"delta-config", "string", "", &options.delta_config},
      {"fbank-config", "string", "", &options.fbank_config},
      {"global-cmvn-stats", "string", "", &options.global_cmvn_stats},
      {"global-cmvn-mean-vars", "string", "", &options.global_cmvn_mean_vars},
      {"norm-vars", "bool", "false", &options.norm_vars},
      {"mfcc-config", "string", "", &options.mfcc_config},
      {"online-pitch-config", "string", "", &options.online_pitch_config},
      {"plp-config", "string", "", &options.plp_config},
      {"splice-config", "string", "", &options.splice_config},
  };
  test_support::ExpectRecorded(recorder.options(), expected);
  test_support::ExpectParsingSetsEveryOption<FrontendOptions>();
}

// Takes the route a model takes: register on a parser, read the file, then look at the fields. Two
// booleans and three strings are set, so both kinds of option used by the frontend are parsed.
TEST(FrontendOptionsTest, AModelOptionFileSetsTheFields) {
  const std::string path = WriteTempFile(
      "--feature-type=fbank\n--add-pitch=true\n--norm-vars=true\n"
      "--global-cmvn-stats=cmvn.ark\n--plp-config=plp.conf\n");
  FrontendOptions options;
  kaldi::ParseOptions po("model options");
  options.Register(&po);
  po.ReadConfigFile(path);
  // The file can go before the expectations, since its values are already in the fields; a failing
  // expectation then leaves nothing behind.
  std::remove(path.c_str());
  EXPECT_EQ(options.feature_type, "fbank");
  EXPECT_TRUE(options.add_pitch);
  EXPECT_TRUE(options.norm_vars);
  EXPECT_EQ(options.global_cmvn_stats, "cmvn.ark");
  EXPECT_EQ(options.plp_config, "plp.conf");
  // Options the file leaves out keep the defaults of the struct.
  EXPECT_FALSE(options.add_deltas);
  EXPECT_EQ(options.mfcc_config, "");
}

// Option files written for one case and removed with it.
class TempFiles {
 public:
  // Removal in the destructor also covers a test that leaves early, through a failed ASSERT or an
  // exception.
  ~TempFiles() {
    for (const std::string& p : paths_) std::remove(p.c_str());
  }
  // "" for a file that is not named.
  std::string Add(const char* text) {
    // An empty path is how FrontendOptions says that no file is named, so null means the
    // constructor skips that read. An empty text is different: it would write an empty file and
    // return its path.
    if (text == nullptr) return "";
    paths_.push_back(WriteTempFile(text));
    return paths_.back();
  }

 private:
  std::vector<std::string> paths_;
};

// Logged by the constructor, which still has the type given in the options.
const char kInvalidAtConstruction[] =
    "Invalid feature type: plp. Supported feature types: mfcc, fbank.";
// Logged by the queries after construction. The rejected type was not stored, so nothing stands
// between the colon and the full stop.
const char kInvalidEmpty[] =
    "Invalid feature type: . Supported feature types: mfcc, fbank.";

// Each row is one construction with its own files, followed by the checks common to all rows and
// then the row's own. Rows that name a file for an unused feature or stage expect a warning and
// the parsed values in that record, because the constructor reads the file either way.
TEST(FrontendConfigTest, BuildsFromOptionsAndFiles) {
  struct Case {
    const char* name;
    const char* feature_type;
    // Handed to the options as they are; a row that sets both deltas and splicing expects an error
    // in the log and a complete configuration.
    bool add_pitch, add_deltas, splice_feats;
    // Option file texts; null when the option names no file.
    const char* mfcc_file;
    const char* fbank_file;
    const char* pitch_file;
    const char* delta_file;
    const char* splice_file;
    // Expected.
    const char* config_type;
    float shift_seconds;
    int samp_freq;
    float frame_length_ms;
    // Must list all the messages of the construction, since the number of logged lines is compared
    // with the size of this list.
    std::vector<std::string> logs;  // each in the log output, in this order
    // Looks at what is special to the row; null when the common checks are enough.
    std::function<void(const FrontendConfig&)> check;
  };
  const Case cases[] = {
      {"fbank file sets the framing", "fbank", false, false, false,
       nullptr, "--frame-shift=15\n--num-mel-bins=40\n", nullptr, nullptr,
       nullptr, "fbank", 0.015f, 16000, 25.0f, {},
       [](const FrontendConfig& c) {
         // The 15 ms shift must be in the filterbank record itself, besides reaching frame_opts,
         // which the shift query covers with 0.015 s.
         EXPECT_EQ(c.fbank_opts.window_opts.frame_opts.frame_shift_ms, 15.0f);
         EXPECT_EQ(c.fbank_opts.mel_opts.num_bins, 40);
       }},
      {"fbank with only an mfcc file keeps the default framing", "fbank",
       false, false, false, "--frame-shift=15\n--num-ceps=20\n", nullptr,
       nullptr, nullptr, nullptr, "fbank", 0.010f, 16000, 25.0f,
       {"--mfcc-config option has no effect since feature type is set to "
        "fbank."},
       [](const FrontendConfig& c) {
         // The file is still read.
         EXPECT_EQ(c.mfcc_opts.num_ceps, 20);
         // The 15 ms shift stops at the MFCC record: the row expects 0.010 s from the query, as
         // the selected type is fbank.
         EXPECT_EQ(c.mfcc_opts.fbank_opts.window_opts.frame_opts.frame_shift_ms,
                   15.0f);
       }},
      {"mfcc with an fbank file keeps the default framing", "mfcc", false,
       false, false, nullptr, "--frame-length=30\n", nullptr, nullptr, nullptr,
       "mfcc", 0.010f, 16000, 25.0f,
       {"--fbank-config option has no effect since feature type is set to "
        "mfcc."},
       [](const FrontendConfig& c) {
         // The 30 ms length is stored here, while the common check expects frame_opts to keep 25
         // ms under mfcc.
         EXPECT_EQ(c.fbank_opts.window_opts.frame_opts.frame_length_ms, 30.0f);
       }},
      {"mfcc file framing, sample rate truncated", "mfcc", false, false,
       false, "--sample-frequency=8000.5\n--frame-length=20\n", nullptr,
       nullptr, nullptr, nullptr, "mfcc", 0.010f, 8000, 20.0f, {},
       [](const FrontendConfig& c) {
         // The file does not name num-ceps, so the default of 13 remains.
         EXPECT_EQ(c.mfcc_opts.num_ceps, 13);
         // The fraction survives in the stored framing; it is lost only in GetSampFreq, where the
         // row expects 8000.
         EXPECT_EQ(c.frame_opts.samp_freq, 8000.5f);
       }},
      {"plp is invalid", "plp", false, false, false, nullptr, nullptr,
       nullptr, nullptr, nullptr, "", 0.0f, 0, 25.0f,
       {kInvalidAtConstruction}, nullptr},
      {"precomputed is invalid", "precomputed", false, false, false, nullptr,
       nullptr, nullptr, nullptr, nullptr, "", 0.0f, 0, 25.0f,
       {"Invalid feature type: precomputed. Supported feature types: mfcc, "
        "fbank."},
       nullptr},
      {"pitch file without add-pitch is read and warned about", "fbank",
       false, false, false, nullptr, nullptr,
       "--min-f0=60\n--pitch-scale=3\n", nullptr, nullptr, "fbank", 0.010f,
       16000, 25.0f,
       {"--pitch-config option has no effect since you did not supply "
        "--add-pitch option."},
       [](const FrontendConfig& c) {
         EXPECT_FALSE(c.add_pitch);
         // One file fills both pitch records: the minimum f0 goes to extraction and the scale to
         // processing.
         EXPECT_EQ(c.pitch_opts.min_f0, 60.0f);
         EXPECT_EQ(c.process_pitch_opts.pitch_scale, 3.0f);
       }},
      {"pitch file with add-pitch", "fbank", true, false, false, nullptr,
       nullptr, "--frame-shift=20\n--delta-window=4\n", nullptr, nullptr,
       "fbank", 0.010f, 16000, 25.0f, {},
       [](const FrontendConfig& c) {
         EXPECT_TRUE(c.add_pitch);
         // Pitch keeps its own framing.
         EXPECT_EQ(c.pitch_opts.frame_shift_ms, 20.0f);
         EXPECT_EQ(c.process_pitch_opts.delta_window, 4);
       }},
      {"delta and splice files without their switches", "mfcc", false, false,
       false, nullptr, nullptr, nullptr, "--delta-order=3\n",
       "--left-context=4\n", "mfcc", 0.010f, 16000, 25.0f,
       {"--delta-config option has no effect since you did not supply "
        "--add-deltas option.",
        "--splice-config option has no effect since you did not supply "
        "--splice-feats option."},
       [](const FrontendConfig& c) {
         EXPECT_EQ(c.delta_opts.order, 3);
         // Not named in the file, so the default window of 2 stays beside the order of 3 that was
         // read.
         EXPECT_EQ(c.delta_opts.window, 2);
         EXPECT_EQ(c.splice_opts.left_context, 4);
         // Default right context, kept because the file names the left one alone.
         EXPECT_EQ(c.splice_opts.right_context, 10);
       }},
      {"deltas with splicing is an error, configuration still made", "mfcc",
       false, true, true, nullptr, nullptr, nullptr, "--delta-window=3\n",
       "--right-context=5\n", "mfcc", 0.010f, 16000, 25.0f,
       {"You cannot supply both --add-deltas and --splice-feats options"},
       [](const FrontendConfig& c) {
         // Both switches stay on after the error; the constructor reports the conflict and does
         // not resolve it.
         EXPECT_TRUE(c.add_deltas);
         EXPECT_TRUE(c.splice_feats);
         EXPECT_EQ(c.delta_opts.window, 3);
         EXPECT_EQ(c.splice_opts.right_context, 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so one row's files are gone before the next row starts.
    TempFiles files;
    FrontendOptions options;
    options.feature_type = c.feature_type;
    options.add_pitch = c.add_pitch;
    options.add_deltas = c.add_deltas;
    options.splice_feats = c.splice_feats;
    options.mfcc_config = files.Add(c.mfcc_file);
    options.fbank_config = files.Add(c.fbank_file);
    options.online_pitch_config = files.Add(c.pitch_file);
    options.delta_config = files.Add(c.delta_file);
    options.splice_config = files.Add(c.splice_file);

    // The capture spans the construction alone, so the line count below is not disturbed by other
    // output.
    testing::internal::CaptureStderr();
    const FrontendConfig config(options);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(config.feature_type, c.config_type);
    // Each search starts where the previous message was found, so messages logged in the wrong
    // order fail. After a miss the position is npos, and the remaining searches of the row miss
    // too.
    size_t at = 0;
    for (const std::string& line : c.logs) {
      at = log.find(line, at);
      EXPECT_NE(at, std::string::npos) << "missing: " << line << "\nin:\n" << log;
    }
    // A logged message ends with one newline, so equal counts mean that nothing was logged beyond
    // the expected messages. A row without messages demands a silent construction.
    const int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    EXPECT_EQ(lines, static_cast<int>(c.logs.size())) << log;

    // A second capture separates the output of the two queries from that of the constructor.
    testing::internal::CaptureStderr();
    EXPECT_FLOAT_EQ(config.FrameShiftInSeconds(), c.shift_seconds);
    EXPECT_EQ(config.GetSampFreq(), c.samp_freq);
    const std::string query_log = testing::internal::GetCapturedStderr();
    if (c.config_type[0] == '\0') {
      // Both queries log the error again, naming the (empty) type.
      const size_t first = query_log.find(kInvalidEmpty);
      // Has to be an ASSERT: on a miss, first + 1 would wrap from npos to 0 and the second search
      // would start again at the beginning.
      ASSERT_NE(first, std::string::npos) << query_log;
      // Starting one character past the first hit finds a second copy, one for FrameShiftInSeconds
      // and one for GetSampFreq.
      EXPECT_NE(query_log.find(kInvalidEmpty, first + 1), std::string::npos)
          << query_log;
    } else {
      EXPECT_EQ(query_log, "");
    }
    // Tells whether the framing came from a file: 20 ms in the row whose MFCC file sets it, the
    // default 25 ms in the others.
    EXPECT_EQ(config.frame_opts.frame_length_ms, c.frame_length_ms);
    EXPECT_TRUE(config.frame_opts.snip_edges);
    // A std::function made from nullptr is empty and tests false; calling it would throw.
    if (c.check) c.check(config);
  }
}

TEST(FrontendConfigTest, CopiesTheSwitchesAndNames) {
  FrontendOptions options;
  options.enable_segmenter = true;
  options.norm_vars = true;
  options.global_cmvn_stats = "stats.ark";
  options.global_cmvn_mean_vars = "mean_vars.mat";
  options.plp_config = "/nonexistent/plp.conf";  // never read
  // Opening the plp path would throw, as a missing delta file does in a test below, so getting
  // past this line shows that plp_config is left alone.
  const FrontendConfig config(options);
  // No type was set, so this is the default of FrontendOptions passing validation. The frontend's
  // type is copied even when no option file is named.
  EXPECT_EQ(config.feature_type, "mfcc");
  EXPECT_TRUE(config.enable_segmenter);
  EXPECT_TRUE(config.norm_vars);
  EXPECT_EQ(config.global_cmvn_stats, "stats.ark");
  EXPECT_EQ(config.global_cmvn_mean_vars, "mean_vars.mat");
  EXPECT_FALSE(config.add_pitch);
  EXPECT_FALSE(config.add_deltas);
  EXPECT_FALSE(config.splice_feats);
}

TEST(FrontendConfigTest, UnknownOptionInAFileIsSkippedWithAWarning) {
  // The unknown option sits between two valid ones, so the expectations on the shift and the mel
  // bins show that reading goes on after the skipped line.
  const std::string path =
      WriteTempFile("--frame-shift=15\n--no-such-option=1\n--num-mel-bins=30\n");
  FrontendOptions options;
  options.feature_type = "fbank";
  options.fbank_config = path;
  testing::internal::CaptureStderr();
  const FrontendConfig config(options);
  const std::string log = testing::internal::GetCapturedStderr();
  // Only the file is removed here; the path string is still needed for the expected warning.
  std::remove(path.c_str());
  EXPECT_NE(log.find("Invalid option --no-such-option=1 in config file " + path),
            std::string::npos)
      << log;
  EXPECT_FLOAT_EQ(config.FrameShiftInSeconds(), 0.015f);
  EXPECT_EQ(config.fbank_opts.mel_opts.num_bins, 30);
}

// Covers the two ways a read fails outright: a file that cannot be opened and a line of the wrong
// form. Both must come out of the constructor as std::runtime_error with a message that names the
// path.
TEST(FrontendConfigTest, AnUnreadableFileRaisesTheToolkitError) {
  // Lacks the leading dashes, so it does not have the form --name=value.
  const std::string malformed = WriteTempFile("frame-shift=15\n");
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing", "/nonexistent/dir/delta.conf",
       "Cannot open config file: /nonexistent/dir/delta.conf"},
      {"not --name=value", malformed,
       "Reading config file " + malformed + ": line 1 does not look like"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontendOptions options;
    options.delta_config = c.path;
    // With the switch on, the delta file is one the frontend would use. The read comes before the
    // switch is tested, so the error is raised by the read and not by the range check.
    options.add_deltas = true;
    try {
      testing::internal::CaptureStderr();
      const FrontendConfig config(options);
      // Reached only if nothing was thrown. The capture is closed here as well as in the handler,
      // because googletest allows one stderr capture at a time and an open one would break the
      // next case.
      testing::internal::GetCapturedStderr();
      ADD_FAILURE() << "the configuration was made";
    } catch (const std::runtime_error& e) {
      // Closed before the expectation, so that a failure message is not swallowed by the capture.
      testing::internal::GetCapturedStderr();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
  std::remove(malformed.c_str());
}

// A filterbank configuration (or, for mfcc, an MFCC one) changed by
// `change`, with the framing moved along.
FrontendConfig ChangedConfig(const std::string& type,
                             const std::function<void(FrontendConfig*)>& change) {
  // No files are named, so the change is applied to plain defaults and is the sole reason a check
  // can fail.
  FrontendOptions options;
  options.feature_type = type;
  FrontendConfig config(options);
  change(&config);
  if (type == "fbank") {
    // Passing the record to its own setter looks idle, but it copies the changed framing into
    // frame_opts. Without it the framer input would keep the default framing and differ from the
    // filterbank's.
    config.SetFbankOptions(config.fbank_opts);
  } else {
    // There is no setter for MFCC options, so the copy the constructor makes for an MFCC file is
    // repeated by hand.
    config.frame_opts = config.mfcc_opts.fbank_opts.window_opts.frame_opts;
  }
  return config;
}

// What the frontend would be built from is checked against the ranges its
// stages work in; each value out of range is named with the option. NaN
// fails every range. Values at the ends of a range pass.
TEST(FrontendConfigTest, CheckRefusesValuesOutOfRangeNamingTheOption) {
  using Change = std::function<void(FrontendConfig*)>;
  // Builds a change for the filterbank framing; ChangedConfig then carries it to frame_opts. The
  // inner lambda captures by value because it runs after this call has returned and its parameters
  // are gone.
  const auto framing = [](float samp_freq, float length, float shift) {
    return Change([=](FrontendConfig* c) {
      FrameOptions& frame = c->fbank_opts.window_opts.frame_opts;
      frame.samp_freq = samp_freq;
      frame.frame_length_ms = length;
      frame.frame_shift_ms = shift;
    });
  };
  // Comparisons with NaN are false, so a check written as "below the minimum or above the maximum"
  // would let it through. The NaN rows hold the checks to a form that refuses it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // At 16000 Hz a millisecond is 16 samples. A frame of 0.125 ms is thus 2 samples and its 0.0625
  // ms shift is 1, the smallest that pass; 0.1 ms is 1.6 samples, cut to 1, and a 0.05 ms shift is
  // 0.8, cut to 0, and both are refused.
  const struct {
    const char* name;
    const char* type;
    Change change;
    // Searched for as a part of the error, so a row can give just the piece that identifies the
    // option and value.
    std::string message;  // empty: passes
  } cases[] = {
      {"defaults", "fbank", [](FrontendConfig*) {}, ""},
      {"lowest sample frequency", "fbank", framing(1000.0f, 25.0f, 10.0f),
       ""},
      {"highest sample frequency", "fbank", framing(192000.0f, 25.0f, 10.0f),
       ""},
      {"longest frame, shift of a frame", "fbank",
       framing(16000.0f, 1000.0f, 1000.0f), ""},
      {"frame of two samples", "fbank", framing(16000.0f, 0.125f, 0.0625f),
       ""},
      {"sample frequency 2^31", "fbank", framing(2147483648.0f, 25.0f, 10.0f),
       "\"sample-frequency\" 2.14748e+09 Hz is outside the frontend's 1000 "
       "to 192000 Hz"},
      {"sample frequency below the range", "fbank",
       framing(999.0f, 25.0f, 10.0f), "\"sample-frequency\" 999 Hz"},
      {"sample frequency above the range", "fbank",
       framing(192001.0f, 25.0f, 10.0f), "\"sample-frequency\" 192001 Hz"},
      {"sample frequency NaN", "fbank", framing(nan, 25.0f, 10.0f),
       "\"sample-frequency\" nan Hz"},
      {"frame length 0", "fbank", framing(16000.0f, 0.0f, 10.0f),
       "\"frame-length\" 0 ms is not a length above 0 and at most 1000 ms"},
      {"frame length above a second", "fbank",
       framing(16000.0f, 1000.5f, 10.0f), "\"frame-length\" 1000.5 ms"},
      {"frame length infinite", "fbank", framing(16000.0f, inf, 10.0f),
       "\"frame-length\" inf ms"},
      {"frame shift NaN", "fbank", framing(16000.0f, 25.0f, nan),
       "\"frame-shift\" nan ms is not a shift above 0 and at most the frame "
       "length of 25 ms"},
      {"frame shift longer than the frame", "fbank",
       framing(16000.0f, 25.0f, 25.5f), "\"frame-shift\" 25.5 ms"},
      {"frame shift 0", "fbank", framing(16000.0f, 25.0f, 0.0f),
       "\"frame-shift\" 0 ms is not a shift above 0"},
      {"frame of one sample", "fbank", framing(16000.0f, 0.1f, 0.1f),
       "\"frame-length\" 0.1 ms and \"frame-shift\" 0.1 ms at 16000 Hz give "
       "frames of 1 samples every 1 samples; a frame needs at least 2 samples "
       "and a shift at least 1"},
      {"shift below a sample", "fbank", framing(16000.0f, 25.0f, 0.05f),
       "give frames of 400 samples every 0 samples"},
      {"negative dither", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.dither = -1.0f; },
       "\"dither\" -1 is outside 0 to 32768 (the full scale of 16-bit "
       "samples)"},
      {"no dither", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.dither = 0.0f; }, ""},
      {"dither at full scale", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.dither = 32768.0f; },
       ""},
      {"dither above full scale", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.dither = 32769.0f; },
       "\"dither\" 32769 is outside 0 to 32768"},
      {"dither of 1e30", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.dither = 1e30f; },
       "\"dither\" 1e+30 is outside"},
      {"infinite dither", "fbank",
       [=](FrontendConfig* c) { c->fbank_opts.window_opts.dither = inf; },
       "\"dither\" inf"},
      {"dither NaN", "fbank",
       [=](FrontendConfig* c) { c->fbank_opts.window_opts.dither = nan; },
       "\"dither\" nan"},
      {"pre-emphasis above 1", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.preemph_coeff = 1.5f; },
       "\"preemphasis-coefficient\" 1.5 is outside 0 to 1"},
      {"pre-emphasis below 0", "fbank",
       [](FrontendConfig* c) {
         // Below the lower end; the rows that follow show that 0 and 1 themselves pass.
         c->fbank_opts.window_opts.preemph_coeff = -0.25f;
       },
       "\"preemphasis-coefficient\" -0.25 is outside 0 to 1"},
      {"pre-emphasis 0", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.preemph_coeff = 0.0f; },
       ""},
      {"pre-emphasis 1", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.preemph_coeff = 1.0f; },
       ""},
      {"unknown window", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.window_opts.window_type = "hann"; },
       "Invalid window type hann"},
      {"mix-band above 16 kHz", "fbank",
       [](FrontendConfig* c) {
         c->fbank_opts.window_opts.mix_band = true;
         // 48000 Hz lies inside the sample frequency range, so that check passes and the window
         // check has to refuse it: 25 ms is 1200 samples, against a padded frame of 512.
         c->fbank_opts.window_opts.frame_opts.samp_freq = 48000.0f;
       },
       "padded frame of 512 samples is shorter than the 1200-sample window "
       "(mix-band at 48000 Hz is not supported)"},
      {"padding not a power of two", "fbank",
       [](FrontendConfig* c) {
         // The default frame is 25 ms at 16000 Hz, or 400 samples. Without rounding up, 400 is the
         // padded length as well, and it is not a power of two.
         c->fbank_opts.window_opts.round_to_power_of_two = false;
       },
       "padded frame length 400 is not a power of two (set "
       "round-to-power-of-two)"},
      {"two mel bins", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.num_bins = 2; },
       "Must have at least 3 mel bins"},
      {"three mel bins", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.num_bins = 3; }, ""},
      {"most mel bins", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.num_bins = 4096; }, ""},
      {"too many mel bins", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.num_bins = 4097; },
       "\"num-mel-bins\" 4097 is above 4096"},
      {"low frequency NaN", "fbank",
       [=](FrontendConfig* c) { c->fbank_opts.mel_opts.low_freq = nan; },
       "Bad values in options: low-freq nan and high-freq 8000"},
      {"high frequency NaN", "fbank",
       [=](FrontendConfig* c) { c->fbank_opts.mel_opts.high_freq = nan; },
       "Bad values in options: low-freq 20 and high-freq nan"},
      {"high frequency above the sample frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.high_freq = 16001.0f; },
       "Bad values in options: low-freq 20 and high-freq 16001"},
      {"high frequency at the sample frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.high_freq = 16000.0f; },
       ""},
      {"low frequency 0", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.low_freq = 0.0f; }, ""},
      {"negative low frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.low_freq = -1.0f; },
       "Bad values in options: low-freq -1 and high-freq 8000"},
      {"low frequency at the high frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.low_freq = 8000.0f; },
       "Bad values in options: low-freq 8000 and high-freq 8000"},
      {"VTLN low point at the low frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.vtln_low = 20.0f; },
       "Bad values in options: vtln-low 20 and vtln-high"},
      {"VTLN low point above the low frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.vtln_low = 20.5f; }, ""},
      {"VTLN high point at the high frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.vtln_high = 8000.0f; },
       "Bad values in options: vtln-low 100 and vtln-high 8000"},
      {"VTLN high point below the high frequency", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.vtln_high = 7999.0f; },
       ""},
      {"VTLN points equal", "fbank",
       [](FrontendConfig* c) {
         // Both points lie strictly between the low frequency of 20 and the high frequency of
         // 8000, so what is refused is their order: the low point must be below the high one.
         c->fbank_opts.mel_opts.vtln_low = 1000.0f;
         c->fbank_opts.mel_opts.vtln_high = 1000.0f;
       },
       "Bad values in options: vtln-low 1000 and vtln-high 1000"},
      {"VTLN point NaN", "fbank",
       [=](FrontendConfig* c) { c->fbank_opts.mel_opts.vtln_low = nan; },
       "Bad values in options: vtln-low nan"},
      {"energy with raw energy", "fbank",
       [](FrontendConfig* c) { c->fbank_opts.use_energy = true; },
       "\"use-energy\" needs \"raw-energy\" set to false"},
      {"energy floor NaN", "fbank",
       [=](FrontendConfig* c) { c->fbank_opts.energy_floor = nan; },
       "\"energy-floor\" nan is not finite"},
      {"mfcc framing", "mfcc",
       [](FrontendConfig* c) {
         // Set in the nested record that MFCC uses; the separate fbank_opts keeps valid framing,
         // so the error has to come from the MFCC side.
         c->mfcc_opts.fbank_opts.window_opts.frame_opts.frame_length_ms = 0.0f;
       },
       "\"frame-length\" 0 ms"},
      {"no cepstrum", "mfcc",
       [](FrontendConfig* c) { c->mfcc_opts.num_ceps = 0; },
       "num-ceps 0 must lie between 1 and num-mel-bins (23)"},
      {"more cepstra than mel bins", "mfcc",
       [](FrontendConfig* c) { c->mfcc_opts.num_ceps = 24; },
       "num-ceps 24 must lie between 1 and num-mel-bins (23)"},
      {"as many cepstra as mel bins", "mfcc",
       [](FrontendConfig* c) { c->mfcc_opts.num_ceps = 23; }, ""},
      {"one cepstrum", "mfcc",
       [](FrontendConfig* c) { c->mfcc_opts.num_ceps = 1; }, ""},
      {"as many cepstra as 40 mel bins", "mfcc",
       [](FrontendConfig* c) {
         // The limit on cepstra follows num-mel-bins: with 40 bins, 40 cepstra pass, although the
         // default of 23 bins would refuse them.
         c->mfcc_opts.fbank_opts.mel_opts.num_bins = 40;
         c->mfcc_opts.num_ceps = 40;
       },
       ""},
      {"more cepstra than 40 mel bins", "mfcc",
       [](FrontendConfig* c) {
         // One above the raised limit; the message must quote 40 and not the default 23.
         c->mfcc_opts.fbank_opts.mel_opts.num_bins = 40;
         c->mfcc_opts.num_ceps = 41;
       },
       "num-ceps 41 must lie between 1 and num-mel-bins (40)"},
      {"lifter NaN", "mfcc",
       [=](FrontendConfig* c) { c->mfcc_opts.cepstral_lifter = nan; },
       "\"cepstral-lifter\" nan is not finite"},
      {"filterbank options unused by mfcc", "mfcc",
       [](FrontendConfig* c) { c->fbank_opts.mel_opts.num_bins = 2; }, ""},
      {"negative delta order", "fbank",
       [](FrontendConfig* c) {
         // Check looks at the delta options only when this switch is on. A later row sets the same
         // order of -1 with the switch off and passes.
         c->add_deltas = true;
         c->delta_opts.order = -1;
       },
       "delta order -1 is outside 0 to 999"},
      {"highest delta order", "fbank",
       [](FrontendConfig* c) {
         c->add_deltas = true;
         // The largest order that passes; the next row refuses 1000.
         c->delta_opts.order = 999;
       },
       ""},
      {"delta order above the range", "fbank",
       [](FrontendConfig* c) {
         c->add_deltas = true;
         c->delta_opts.order = 1000;
       },
       "delta order 1000 is outside 0 to 999"},
      {"widest delta window", "fbank",
       [](FrontendConfig* c) {
         c->add_deltas = true;
         // The order keeps its default of 2, so the widest window is accepted together with real
         // deltas.
         c->delta_opts.window = 999;
       },
       ""},
      {"delta window above the range", "fbank",
       [](FrontendConfig* c) {
         c->add_deltas = true;
         c->delta_opts.window = 1000;
       },
       "delta window 1000 is outside 0 to 999"},
      {"negative delta window", "fbank",
       [](FrontendConfig* c) {
         c->add_deltas = true;
         // With order 0 a window of 0 is accepted, so this shows that a negative window is refused
         // even when no deltas are computed.
         c->delta_opts.order = 0;
         c->delta_opts.window = -1;
       },
       "delta window -1 is outside 0 to 999"},
      {"delta window 0 with an order", "fbank",
       [](FrontendConfig* c) {
         c->add_deltas = true;
         // The window is inside 0 to 999, yet it is refused because the default order is 2: deltas
         // of a positive order need a window above 0.
         c->delta_opts.window = 0;
       },
       "delta window 0 with delta order 2"},
      {"delta window 0 without an order", "fbank",
       [](FrontendConfig* c) {
         c->add_deltas = true;
         // Order 0 asks for no deltas, which makes the window of 0 acceptable.
         c->delta_opts.order = 0;
         c->delta_opts.window = 0;
       },
       ""},
      {"delta options without deltas", "fbank",
       [](FrontendConfig* c) { c->delta_opts.order = -1; }, ""},
      {"negative splice context", "fbank",
       [](FrontendConfig* c) {
         c->splice_feats = true;
         // The message gives the offending value first and then both sides, the right one being
         // the default 10.
         c->splice_opts.left_context = -1;
       },
       "splice context -1 (left -1, right 10) is outside 0 to 1000 frames"},
      {"splice context beyond the range", "fbank",
       [](FrontendConfig* c) {
         c->splice_feats = true;
         // One frame over the limit, on the right this time, so both sides are shown to be
         // checked.
         c->splice_opts.right_context = 1001;
       },
       "splice context 1001 (left 10, right 1001)"},
      {"no splice context", "fbank",
       [](FrontendConfig* c) {
         c->splice_feats = true;
         // Zero on both sides is the lower end of the range and passes.
         c->splice_opts.left_context = 0;
         c->splice_opts.right_context = 0;
       },
       ""},
      {"widest splice context", "fbank",
       [](FrontendConfig* c) {
         c->splice_feats = true;
         // The limit of 1000 holds for each side separately: these two add up to 2000 and still
         // pass.
         c->splice_opts.left_context = 1000;
         c->splice_opts.right_context = 1000;
       },
       ""},
      {"splice options without splicing", "fbank",
       [](FrontendConfig* c) { c->splice_opts.left_context = -1; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrontendConfig config = ChangedConfig(c.type, c.change);
    // Empty when Check raises nothing, which is what rows without a message expect.
    const std::string error =
        kaldi::matrix_test::ErrorOf([&] { config.Check(); });
    if (c.message.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
  }
}

// A per-feature option file that the frontend will use is checked as it is
// read, the error naming the file; one it leaves unused is only read.
TEST(FrontendConfigTest, FilesOutOfRangeAreRefusedNamingTheFile) {
  // The used-file rows include values at the ends of a range and just past them, such as 40 and 41
  // cepstra with 40 mel bins. The unused-file rows repeat refused values, 30 cepstra and a delta
  // order of 1000, and expect the configuration to be made.
  const struct {
    const char* name;
    const char* type;
    bool deltas, splice;
    const char* mfcc_file;
    const char* fbank_file;
    const char* delta_file;
    const char* splice_file;
    const char* message;  // empty: made
  } cases[] = {
      {"fbank file", "fbank", false, false, nullptr, "--frame-length=0\n",
       nullptr, nullptr, "\"frame-length\" 0 ms"},
      {"mfcc file", "mfcc", false, false, "--num-ceps=30\n", nullptr, nullptr,
       nullptr, "num-ceps 30 must lie between 1 and num-mel-bins (23)"},
      {"mfcc file with as many cepstra as mel bins", "mfcc", false, false,
       "--num-ceps=23\n", nullptr, nullptr, nullptr, ""},
      {"mfcc file with 40 cepstra of 40 mel bins", "mfcc", false, false,
       "--num-mel-bins=40\n--num-ceps=40\n", nullptr, nullptr, nullptr, ""},
      {"mfcc file with 41 cepstra of 40 mel bins", "mfcc", false, false,
       "--num-mel-bins=40\n--num-ceps=41\n", nullptr, nullptr, nullptr,
       "num-ceps 41 must lie between 1 and num-mel-bins (40)"},
      {"delta file at the ends of the range", "fbank", true, false, nullptr,
       nullptr, "--delta-order=999\n--delta-window=999\n", nullptr, ""},
      {"splice file at the ends of the range", "fbank", false, true, nullptr,
       nullptr, nullptr, "--left-context=0\n--right-context=1000\n", ""},
      {"delta file", "fbank", true, false, nullptr, nullptr,
       "--delta-order=1000\n", nullptr, "delta order 1000"},
      {"splice file", "fbank", false, true, nullptr, nullptr, nullptr,
       "--left-context=-2\n", "splice context -2"},
      {"unused mfcc file", "fbank", false, false, "--num-ceps=30\n", nullptr,
       nullptr, nullptr, ""},
      {"unused delta file", "fbank", false, false, nullptr, nullptr,
       "--delta-order=1000\n", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFiles files;
    FrontendOptions options;
    options.feature_type = c.type;
    options.add_deltas = c.deltas;
    options.splice_feats = c.splice;
    options.mfcc_config = files.Add(c.mfcc_file);
    options.fbank_config = files.Add(c.fbank_file);
    options.delta_config = files.Add(c.delta_file);
    options.splice_config = files.Add(c.splice_file);
    const std::string error =
        kaldi::matrix_test::ErrorOf([&] { FrontendConfig config(options); });
    if (*c.message == '\0') {
      EXPECT_EQ(error, "");
      // Nothing was raised, so there is no file name to look for.
      continue;
    }
    // Picks the first file the row names. That is the right one because every row with a message
    // names a single file; a refused row with two files would need its own way to say which is at
    // fault.
    const std::string file = c.mfcc_file != nullptr    ? options.mfcc_config
                             : c.fbank_file != nullptr ? options.fbank_config
                             : c.delta_file != nullptr ? options.delta_config
                                                       : options.splice_config;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The suffix CheckRecordOf adds when it raises the record's error again. Check called on a
    // finished configuration does not add it.
    EXPECT_NE(error.find("(option file " + file + ")"), std::string::npos)
        << error;
  }
}

TEST(FrontendConfigTest, SetFbankOptionsMovesTheFramingWithTheFilterbank) {
  FrontendOptions options;
  options.feature_type = "fbank";
  FrontendConfig config(options);
  kaldi::FbankOptions fbank;
  // Differs from the default 10 ms, as 8000 Hz does from the default 16000, so a framing left
  // behind would show in the expectations.
  fbank.window_opts.frame_opts.frame_shift_ms = 12.0f;
  fbank.window_opts.frame_opts.samp_freq = 8000.0f;
  fbank.mel_opts.num_bins = 80;
  config.SetFbankOptions(fbank);
  EXPECT_EQ(config.fbank_opts.mel_opts.num_bins, 80);
  // Reads the framer's copy and not the filterbank's, which is the half of the update that is easy
  // to lose.
  EXPECT_EQ(config.frame_opts.frame_shift_ms, 12.0f);
  // The queries answer from frame_opts, so they must follow the new framing at once.
  EXPECT_EQ(config.GetSampFreq(), 8000);
  EXPECT_FLOAT_EQ(config.FrameShiftInSeconds(), 0.012f);
}

// Options that a file does not name keep the values the record already had,
// defaults or not.
TEST(ReadConfigFromFileTest, SetsNamedOptionsAndKeepsTheRest) {
  // Shared by the blocks below and destroyed at the end of the test, so the files they add stay on
  // disk until then.
  TempFiles files;
  {
    kaldi::MfccOptions mfcc;
    // Set to a value other than the default before reading, so that a reader which reset the
    // record first would be caught. The other blocks do the same with one field each.
    mfcc.cepstral_lifter = 5.0f;
    kaldi::ReadConfigFromFile(
        files.Add("--num-ceps=20\n--frame-shift=12\n--use-energy=true\n"), &mfcc);
    EXPECT_EQ(mfcc.num_ceps, 20);
    // The MFCC record also registers its nested options, so --frame-shift in an MFCC file reaches
    // the framing two levels further down.
    EXPECT_EQ(mfcc.fbank_opts.window_opts.frame_opts.frame_shift_ms, 12.0f);
    EXPECT_TRUE(mfcc.fbank_opts.use_energy);
    EXPECT_EQ(mfcc.cepstral_lifter, 5.0f);
  }
  {
    kaldi::FbankOptions fbank;
    fbank.window_opts.dither = 0.0f;
    kaldi::ReadConfigFromFile(files.Add("--num-mel-bins=64\n"), &fbank);
    EXPECT_EQ(fbank.mel_opts.num_bins, 64);
    // A preset of 0 must survive as well, and not be taken for a value that was never set.
    EXPECT_EQ(fbank.window_opts.dither, 0.0f);
  }
  {
    DeltaOptions delta;
    delta.window = 5;
    kaldi::ReadConfigFromFile(files.Add("--delta-order=1\n"), &delta);
    EXPECT_EQ(delta.order, 1);
    // The window stays at the preset 5 and does not go back to the default 2.
    EXPECT_EQ(delta.window, 5);
  }
  {
    SpliceOptions splice;
    splice.right_context = 7;
    kaldi::ReadConfigFromFile(files.Add("--left-context=3\n"), &splice);
    EXPECT_EQ(splice.left_context, 3);
    // Keeps the preset 7 where a fresh record would hold 10.
    EXPECT_EQ(splice.right_context, 7);
  }
  {
    kaldi::PitchExtractionOptions pitch;
    kaldi::ProcessPitchOptions process;
    pitch.max_f0 = 500.0f;
    // The file names one option of each record, so the call has to register both; the preset
    // maximum f0 is not named and must stay at 500.
    kaldi::ReadConfigsFromFile(
        files.Add("--min-f0=70\n--add-raw-log-pitch=true\n"), &pitch, &process);
    EXPECT_EQ(pitch.min_f0, 70.0f);
    EXPECT_EQ(pitch.max_f0, 500.0f);
    EXPECT_TRUE(process.add_raw_log_pitch);
  }
}

}  // namespace
}  // namespace zelvar
