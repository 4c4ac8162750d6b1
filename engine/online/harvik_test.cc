/*
 * Tests the batch decoding tool at two levels. The first part calls the run's step functions
 * inside the test process: a test sets the global FLAGS_ variables, calls one step, then inspects
 * the returned text, the files written, the captured log or the process-wide totals. Because those
 * globals outlive a test, the HarvikTest fixture puts flags and totals back around each one, and
 * steps that end the process are run as death tests in a child. The second part starts the built
 * program through a shell on the demo model and judges it by exit status, merged output and result
 * files, so it needs the build directory and the generated model.
 */
#include "engine/online/harvik.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/flags_lite.h"
#include "base/flags_usage_for_test.h"
#include "base/registry.h"
#include "engine/online/morwick.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/util/poi_model_selector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "util/kaldi-error.h"

// The steps under test take their settings from global flags rather than from arguments, so the
// tests assign the FLAGS_ variables directly. Each one assigned here needs a declaration whose
// type matches its definition in the tool.
DECLARE_string(acoustic_model_type);
DECLARE_string(acoustic_model);
DECLARE_string(transition_model);
DECLARE_string(decoder_resource);
DECLARE_string(fst_in);
DECLARE_string(fst_hotword);
DECLARE_string(word_symbol_table);
DECLARE_string(decoder_config_in);
DECLARE_string(cmvn_train_ark);
DECLARE_string(vad_config_file);
DECLARE_string(confidence_model);
DECLARE_bool(use_online_cmn);
DECLARE_bool(binary_symbol_table);
DECLARE_double(confidence_threshold);
DECLARE_string(confidence_model_type);
DECLARE_string(wav_scp);
DECLARE_string(result);
DECLARE_string(silence_result);
DECLARE_string(confidence_wspecifier);
DECLARE_string(grammar_compiler_params_config);
DECLARE_string(morwick_config);
DECLARE_string(morwick_path);
DECLARE_string(query_config_file);
DECLARE_string(poi_rescorer_model_config);
DECLARE_bool(enable_poi_rescorer);
DECLARE_int32(num_threads);
DECLARE_int32(nbest_num);
DECLARE_bool(disable_silence_detection);
DECLARE_bool(json_output);
DECLARE_bool(output_timestamp);
DECLARE_string(asr_feature_file);

namespace {

using zelvar::test_support::FlagEntry;

// Every flag the tool defines, with the two of the session caller's unit.
const FlagEntry kHarvikFlags[] = {
    {"acoustic_model_type", "string", "\"kNnet3\"", "acoustic model type"},
    {"wav_scp", "string", "\"\"", "input wav scp"},
    {"acoustic_model", "string", "\"\"", "acoustic model file"},
    {"transition_model", "string", "\"\"", "transition model file"},
    {"decoder_resource", "string", "\"HclgDecoderResource\"",
     "the type of decoder resource you use"},
    {"fst_in", "string", "\"\"", "fst file"},
    {"fst_hotword", "string", "\"\"", "hotword fst"},
    {"word_symbol_table", "string", "\"\"",
     "Symbol table for words [for debug output]"},
    {"decoder_config_in", "string", "\"\"", "online decoder's config"},
    {"result", "string", "\"\"", "result output file"},
    {"silence_result", "string", "\"\"", "silence result output file"},
    {"cmvn_train_ark", "string", "\"\"", "cmvn scp file"},
    {"vad_config_file", "string", "\"\"", "vad config file"},
    {"phone_symbol_table_file", "string", "\"\"", "phone symbols"},
    {"confidence_model", "string", "\"\"", "cm model"},
    {"num_threads", "int32", "1",
     "number of concurrent threads to run the task"},
    {"use_online_cmn", "bool", "0",
     "Apply online cmvn to fbank or mfcc feature"},
    {"binary_symbol_table", "bool", "0",
     "Whether the symbol table is in the binary format"},
    {"disable_silence_detection", "bool", "1",
     "Disable silence detection during decoding"},
    {"json_output", "bool", "0", "result output type, support text and json"},
    {"output_timestamp", "bool", "0",
     "output word level timestamp, just for json format output"},
    {"vad_sensitivity", "double", "0",
     "The higher, the wav frame is predicted as speech frame(which will be "
     "sent for speech recoginizing) more probably.Use value <= 0 to autoset "
     "sensitivity"},
    {"start_silence", "double", "0",
     "Silence will be detected if no steady speech has been detected during "
     "the first #start_silence seconds of a session."},
    {"end_silence", "double", "0",
     "Silence will be detected after #end_silence seconds of silence "
     "following a steady speech."},
    {"short_pause", "double", "0.4",
     "Short pausewill be detected after #short_pause secondsof silence "
     "following a steady speech."},
    {"energy_threshold", "int32", "200",
     "Energy threshold for VAD's decision of speech frames; of the same scale "
     "as waveform samples."},
    {"speech_threshold", "int32", "6", "speech threshold for VAD"},
    {"simulate_streaming", "bool", "0",
     "Sending the speech data in a streaming format"},
    {"stop_recognition_after_endpointer", "bool", "1",
     "stop recognition after the end pointer"},
    {"confidence_model_type", "string", "\"\"", "confidence model type"},
    {"confidence_threshold", "double", "0.2", "confidence threshold"},
    {"confidence_wspecifier", "string", "\"\"", "confidence wspecifier"},
    {"morwick_config", "string", "\"\"",
     "morwick config in ascii proto format"},
    {"morwick_path", "string", "\"\"", "morwick path in ascii proto format"},
    {"grammar_compiler_params_config", "string", "\"\"",
     "grammar compiler in ascii proto format"},
    {"enable_cpu_profiler", "bool", "0", "If true, enable cpu profiler."},
    {"cpu_profiler_interval", "int32", "10", "Profiling every x waves."},
    {"enable_heap_profiler", "bool", "0", ""},
    {"mkl_dynamic", "int32", "0", ""},
    {"mkl_global_thread_num", "int32", "8", ""},
    {"nbest_num", "int32", "1", ""},
    {"context_file", "string", "\"\"", "context info for recognizer"},
    {"app_context_file", "string", "\"\"", "app context info for recognizer"},
    {"contact_file", "string", "\"\"", "contact file"},
    {"enable_live_decoding", "bool", "0", "live decoding mode"},
    {"enable_always_on", "bool", "0", "always on mode"},
    {"enable_continuous_decoding", "bool", "0", "continuous decoding mode"},
    {"enable_poi_rescorer", "bool", "0", ""},
    {"poi_rescorer_model_config", "string",
     "\"config/server/poi/online_poi_rescorer_model.ascii_proto\"",
     "proto config for poi model mapping"},
    {"query_config_file", "string", "\"\"", "key value config file per query"},
    {"query_poi_city", "string", "\"\"",
     "For test only, has higher priority than query_config_file"},
    {"enable_print_mem", "bool", "0", ""},
    {"mem_print_interval", "int32", "1", "print mem stats every x second"},
    {"append_zero_len", "int32", "0", ""},
    {"context_for_each_wav", "bool", "0", "each wav has its own context"},
};

// Type, default and help are compared as text, which is why the table spells a string default with
// its quotes and a bool default as 0 or 1. Changing a flag's default or its help text in the tool
// means changing its table entry too.
TEST(HarvikFlagsTest, UsageListsEveryFlagWithTypeDefaultAndHelp) {
  zelvar::test_support::ExpectFlagsListed(
      zelvar::test_support::UsageOutput(), kHarvikFlags);
}

// The batch tool carries every registered post-processor, in this order.
TEST(HarvikRegistryTest, PostProcessorsInRegistrationOrder) {
  const auto& registry = zudu::ClassRegistryInstance<
      zelvar::postprocessor_registryRegistryTag>();
  // The count is asserted, not just expected, so that the indices 0 to 2 read below exist when the
  // names are compared.
  ASSERT_EQ(registry.ClassCount(), 3u);
  EXPECT_EQ(registry.ClassName(0), "InverseTextNormalizer");
  EXPECT_EQ(registry.ClassName(1), "LMEmbedding");
  EXPECT_EQ(registry.ClassName(2), "NoiseFilter");
}

// Expected messages are built with this same function, so they match the tool's output character
// for character whatever the temporary directory is. File names are shared by all tests of the
// directory and survive a run; a test that needs a file to be absent must delete it first.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/" + name;
}

// Replaces any earlier content of the file. The stream is closed when the function returns, so the
// text is complete on disk before the caller uses the path, and the returned path can be assigned
// straight to a flag.
std::string WriteText(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  std::ofstream os(path, std::ios::out | std::ios::binary);
  os << text;
  return path;
}

// The status of the read is not passed on, so a test that must know whether the file exists has to
// check that separately with File::Exists.
std::string ReadText(const std::string& path) {
  std::string text;
  zelvar::File::ReadFileToString(path, &text);
  return text;
}

// Every test starts from the flags' defaults and leaves them so.
class HarvikTest : public testing::Test {
 protected:
  // Restoring before the test as well as after it covers values left by the command line or by
  // tests that do not use this fixture.
  void SetUp() override { Restore(); }
  void TearDown() override { Restore(); }

  // Resets only what is listed here. The failed keys, the recorded features and the confidence
  // writer are process-wide too but stay as they are, so tests touching them take a snapshot first
  // or clean up themselves. A test that starts to change another flag needs that flag added here,
  // or its value leaks into the tests that follow.
  static void Restore() {
    // The loop goes over pointers because a list of strings would hold copies, and clearing those
    // would leave the flags unchanged. Only flags that go back to the empty string belong in it;
    // the ones with other defaults are assigned below.
    for (std::string* flag :
         {&FLAGS_acoustic_model, &FLAGS_transition_model, &FLAGS_fst_in,
          &FLAGS_fst_hotword, &FLAGS_word_symbol_table,
          &FLAGS_decoder_config_in, &FLAGS_cmvn_train_ark,
          &FLAGS_vad_config_file, &FLAGS_confidence_model,
          &FLAGS_confidence_model_type, &FLAGS_wav_scp, &FLAGS_result,
          &FLAGS_silence_result, &FLAGS_confidence_wspecifier,
          &FLAGS_grammar_compiler_params_config, &FLAGS_morwick_config,
          &FLAGS_morwick_path, &FLAGS_query_config_file,
          &FLAGS_asr_feature_file}) {
      flag->clear();
    }
    FLAGS_acoustic_model_type = "kNnet3";
    FLAGS_decoder_resource = "HclgDecoderResource";
    FLAGS_poi_rescorer_model_config =
        "config/server/poi/online_poi_rescorer_model.ascii_proto";
    FLAGS_use_online_cmn = false;
    FLAGS_binary_symbol_table = false;
    FLAGS_confidence_threshold = 0.2;
    FLAGS_enable_poi_rescorer = false;
    FLAGS_num_threads = 1;
    FLAGS_nbest_num = 1;
    FLAGS_disable_silence_detection = true;
    FLAGS_json_output = false;
    FLAGS_output_timestamp = false;
    // The output step adds to these totals on every call, and one test compares them for exact
    // equality, so each test has to begin at zero.
    total_processing_time_in_ms = 0;
    total_duration_in_ms = 0;
    total_latency_in_ms = 0;
    g_query_config.clear();
  }
};

TEST_F(HarvikTest, EachRequiredFlagIsNamedWhenMissing) {
  // Listed in the order in which the check looks at them when no configuration file is given.
  const struct {
    std::string* flag;
    const char* name;
  } required[] = {{&FLAGS_wav_scp, "wav_scp"},
                  {&FLAGS_acoustic_model, "acoustic_model"},
                  {&FLAGS_fst_in, "fst_in"},
                  {&FLAGS_word_symbol_table, "word_symbol_table"},
                  {&FLAGS_decoder_config_in, "decoder_config_in"},
                  {&FLAGS_result, "result"}};
  const std::string script = WriteText("check.scp", "k1 a.wav\n");
  const std::string result = TempPath("check.result");
  // Gives every required flag a value first, then overwrites the script and result flags with real
  // paths. The other four can stay at "x" because the check only asks whether they are set,
  // whereas the script must be readable and the result writable.
  auto set_all = [&] {
    for (const auto& r : required) *r.flag = "x";
    FLAGS_wav_scp = script;
    FLAGS_result = result;
  };
  std::string problem;
  set_all();
  EXPECT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kUsable) << problem;
  // Starts each round from a complete set and clears one flag, so the flag named in the message
  // can only be the one just removed.
  for (const auto& missing : required) {
    set_all();
    missing.flag->clear();
    problem.clear();
    EXPECT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kMissing)
        << missing.name;
    // A reverse search limited to position 0 is a prefix test: the message has to begin with the
    // flag's name, and whatever follows "is not set" is left open.
    EXPECT_EQ(problem.rfind(std::string("--") + missing.name + " is not set", 0),
              0u)
        << problem;
  }
  // With a configuration file only the script and the result are required.
  for (const auto& r : required) r.flag->clear();
  // All required flags are empty at this point. With the configuration set, the model flags are no
  // longer asked for, so the script is named first, then the result once the script is given. The
  // message string is not cleared between calls, so this also requires the check to replace its
  // content instead of appending to it.
  FLAGS_morwick_config = "model.ascii_proto";
  EXPECT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kMissing);
  EXPECT_EQ(problem.rfind("--wav_scp is not set", 0), 0u) << problem;
  FLAGS_wav_scp = script;
  EXPECT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kMissing);
  EXPECT_EQ(problem.rfind("--result is not set", 0), 0u) << problem;
  FLAGS_result = result;
  EXPECT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kUsable) << problem;
}

TEST_F(HarvikTest, UnusableFlagValuesAreNamedWithTheReason) {
  const std::string script = WriteText("usable.scp", "k1 a.wav\n");
  const std::string dir = testing::TempDir();
  // The directory is never created, so opening a file in it fails with "No such file or
  // directory", the system text that the expected messages repeat.
  const std::string no_dir = TempPath("no_such_dir/out.txt");
  // Each case spoils one thing and keeps the rest usable, because only the first problem found is
  // reported. The unwritable silence file, for instance, comes with silence detection switched on;
  // otherwise two things would be wrong with the same flag.
  const struct {
    const char* name;
    std::string wav_scp, result, silence_result, features;
    bool silence_detection;
    int threads;
    std::string problem;
  } cases[] = {
      {"no threads", script, TempPath("r0.txt"), "", "", false, 0,
       "--num_threads must be at least 1, got 0"},
      {"missing script", TempPath("no_such.scp"), TempPath("r1.txt"), "", "",
       false, 1,
       "--wav_scp=" + TempPath("no_such.scp") +
           " cannot be read: No such file or directory"},
      {"script is a directory", dir, TempPath("r2.txt"), "", "", false, 1,
       "--wav_scp=" + dir + " cannot be read: it is a directory"},
      {"result in no directory", script, no_dir, "", "", false, 1,
       "--result=" + no_dir + " cannot be written: No such file or directory"},
      {"result is a directory", script, dir, "", "", false, 1,
       "--result=" + dir + " cannot be written: Is a directory"},
      {"silence result in no directory", script, TempPath("r3.txt"), no_dir,
       "", true, 1,
       "--silence_result=" + no_dir +
           " cannot be written: No such file or directory"},
      {"silence result without silence detection", script, TempPath("r4.txt"),
       TempPath("s4.txt"), "", false, 1,
       "--silence_result needs silence detection: set "
       "--disable_silence_detection=false"},
      {"features in no directory", script, TempPath("r5.txt"), "", no_dir,
       false, 1,
       "--asr_feature_file=" + no_dir +
           " cannot be written: No such file or directory"},
  };
  for (const auto& c : cases) {
    // With a configuration named, only the script and the result are required. The file itself
    // need not exist, since this check does not open it.
    FLAGS_morwick_config = "model.ascii_proto";
    FLAGS_wav_scp = c.wav_scp;
    FLAGS_result = c.result;
    FLAGS_silence_result = c.silence_result;
    FLAGS_asr_feature_file = c.features;
    // The table says whether detection is on while the flag says whether it is off, hence the
    // negation.
    FLAGS_disable_silence_detection = !c.silence_detection;
    FLAGS_num_threads = c.threads;
    std::string problem;
    EXPECT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kUnusable)
        << c.name;
    // Compares the whole message, so the wording, the quoted path and the system's reason are all
    // fixed by the table.
    EXPECT_EQ(problem, c.problem) << c.name;
  }
}

TEST_F(HarvikTest, OutputCheckLeavesNoNewFileAndKeepsExistingContent) {
  FLAGS_morwick_config = "model.ascii_proto";
  FLAGS_wav_scp = WriteText("probe.scp", "k1 a.wav\n");
  FLAGS_result = TempPath("probe_new.result");
  // Removes a file left by an earlier run. Without this, the later check that no file exists would
  // fail even though the probe had cleaned up after itself.
  zelvar::File::Delete(FLAGS_result);
  std::string problem;
  ASSERT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kUsable) << problem;
  EXPECT_FALSE(zelvar::File::Exists(FLAGS_result));
  // An existing result file is appended to by the run: the check keeps it.
  FLAGS_result = WriteText("probe_old.result", "k0 earlier\n");
  ASSERT_EQ(CheckHarvikFlags(&problem), HarvikFlagsCheck::kUsable) << problem;
  // The probe must therefore open an existing file without truncating it, and must remove only a
  // file it created itself.
  EXPECT_EQ(ReadText(FLAGS_result), "k0 earlier\n");
}

TEST_F(HarvikTest, FailedWavesAreListedInTheOrderTheyFailed) {
  // The list of failed keys belongs to the process and has no reset, so earlier tests may already
  // have added to it. The test remembers the old content and judges only what comes after.
  const std::vector<std::string> before = FailedWaveKeys();
  MarkWaveFailed("bad2");
  MarkWaveFailed("bad1");
  MarkWaveFailed("bad2");
  std::vector<std::string> after = FailedWaveKeys();
  ASSERT_EQ(after.size(), before.size() + 3);
  // Drops the keys that were there before. With two old keys the list has grown to five, and
  // erasing the first two leaves the three added here. The repeated "bad2" must appear twice,
  // since keys are not merged.
  after.erase(after.begin(), after.begin() + before.size());
  EXPECT_EQ(after, (std::vector<std::string>{"bad2", "bad1", "bad2"}));
}

TEST_F(HarvikTest, ConfidenceModelTypeIsLogisticRegressionOnlyForThatText) {
  // The near misses show that the comparison is exact: different capitals or one trailing space
  // already give kMaxEntropy, as does the empty default.
  const struct {
    const char* text;
    zelvar::ConfidenceModelType type;
  } cases[] = {{"kLogisticRegression", zelvar::kLogisticRegression},
               {"", zelvar::kMaxEntropy},
               {"kMaxEntropy", zelvar::kMaxEntropy},
               {"klogisticregression", zelvar::kMaxEntropy},
               {"kLogisticRegression ", zelvar::kMaxEntropy}};
  for (const auto& c : cases) {
    FLAGS_confidence_model_type = c.text;
    EXPECT_EQ(FlagConfidenceModelType(), c.type) << c.text;
  }
}

TEST_F(HarvikTest, ParametersFromFlagsSetEveryListedFieldEvenWhenEmpty) {
  // A graph resource configuration already held is replaced whole.
  zelvar::MorwickParams params;
  params.mutable_graph_resource_config()->set_relabel_file("old.relabel");
  FillMorwickParams(zelvar::kMaxEntropy, &params);
  // Presence is tested apart from the value because a field set to the empty string differs from
  // one never set. All these flags are empty or at their defaults, so the fields are present only
  // if the fill assigns them without first asking whether the flag has a value.
  EXPECT_TRUE(params.has_acoustic_model());
  EXPECT_TRUE(params.has_word_symbol_table());
  EXPECT_TRUE(params.has_nnet_config_file());
  EXPECT_TRUE(params.has_cmvn_train());
  EXPECT_TRUE(params.has_silence_detection_config_file());
  EXPECT_TRUE(params.has_confidence_model());
  EXPECT_TRUE(params.has_use_online_cmn());
  EXPECT_TRUE(params.has_binary_symbol_table());
  EXPECT_TRUE(params.has_confidence_model_type());
  EXPECT_TRUE(params.has_confidence_threshold());
  EXPECT_EQ(params.acoustic_model(), "");
  EXPECT_EQ(params.acoustic_model_type(), "kNnet3");
  EXPECT_TRUE(params.has_acoustic_model_type());
  const zelvar::GraphResourceConfig& graph = params.graph_resource_config();
  EXPECT_TRUE(graph.has_graph() && graph.has_transition_model() &&
              graph.has_hotword() && graph.has_model_type());
  EXPECT_EQ(graph.model_type(), "HclgDecoderResource");
  // The relabel file set before the call is gone, which shows that the graph configuration was
  // replaced and not merged into.
  EXPECT_FALSE(graph.has_relabel_file());
  EXPECT_FALSE(params.has_model_path());

  // Every flag gets a value different from its default and from the other text flags, so two
  // fields filled from each other's flags would show up.
  FLAGS_acoustic_model = "am.mdl";
  FLAGS_word_symbol_table = "words.txt";
  FLAGS_decoder_config_in = "options.conf";
  FLAGS_cmvn_train_ark = "cmvn.ark";
  FLAGS_vad_config_file = "vad.conf";
  FLAGS_acoustic_model_type = "kNnet1";
  FLAGS_use_online_cmn = true;
  FLAGS_binary_symbol_table = true;
  FLAGS_confidence_model = "cm.mdl";
  FLAGS_confidence_threshold = 0.35;
  FLAGS_decoder_resource = "ClgDecoderResource";
  FLAGS_fst_in = "a.fst,b.fst";
  FLAGS_transition_model = "final.mdl";
  FLAGS_fst_hotword = "hot.fst";
  zelvar::MorwickParams filled;
  FillMorwickParams(zelvar::kLogisticRegression, &filled);
  EXPECT_EQ(filled.acoustic_model(), "am.mdl");
  EXPECT_EQ(filled.word_symbol_table(), "words.txt");
  EXPECT_EQ(filled.nnet_config_file(), "options.conf");
  EXPECT_EQ(filled.cmvn_train(), "cmvn.ark");
  EXPECT_EQ(filled.silence_detection_config_file(), "vad.conf");
  EXPECT_EQ(filled.acoustic_model_type(), "kNnet1");
  EXPECT_TRUE(filled.use_online_cmn());
  EXPECT_TRUE(filled.binary_symbol_table());
  EXPECT_EQ(filled.confidence_model(), "cm.mdl");
  EXPECT_EQ(filled.confidence_model_type(), zelvar::kLogisticRegression);
  // The flag is a double and the field a float. Comparing with 0.35 instead of 0.35f would fail,
  // because the float nearest to 0.35 is not the same number as the double nearest to it.
  EXPECT_EQ(filled.confidence_threshold(), 0.35f);
  EXPECT_EQ(filled.graph_resource_config().model_type(), "ClgDecoderResource");
  EXPECT_EQ(filled.graph_resource_config().graph(), "a.fst,b.fst");
  EXPECT_EQ(filled.graph_resource_config().transition_model(), "final.mdl");
  EXPECT_EQ(filled.graph_resource_config().hotword(), "hot.fst");
}

TEST_F(HarvikTest, ParametersFromAFileHaveTheModelPathReplacedAndSet) {
  FLAGS_morwick_config = WriteText(
      "morwick.ascii_proto",
      "acoustic_model: \"$model_path/am.mdl\"\n"
      "graph_resource_config { model_type: \"HclgDecoderResource\" "
      "graph: \"$model_path/graph.fst\" }\n");
  // Model flags have no effect on this path, nor has the type argument.
  FLAGS_acoustic_model = "ignored.mdl";
  // The empty path is a case of its own: "$model_path/am.mdl" turns into "/am.mdl", and model_path
  // must still be marked present although its value is empty.
  for (const std::string model_path : {"/models/demo", ""}) {
    FLAGS_morwick_path = model_path;
    zelvar::MorwickParams params;
    FillMorwickParams(zelvar::kLogisticRegression, &params);
    EXPECT_EQ(params.acoustic_model(), model_path + "/am.mdl");
    EXPECT_EQ(params.graph_resource_config().graph(),
              model_path + "/graph.fst");
    EXPECT_TRUE(params.has_model_path());
    EXPECT_EQ(params.model_path(), model_path);
    // The function was called with kLogisticRegression, yet the field stays unset: with a
    // configuration file the model type comes from that file alone.
    EXPECT_FALSE(params.has_confidence_model_type());
  }
}

TEST_F(HarvikTest, ConfigurationNamingNoFileOrNotParsingIsFatal) {
  // The model flags are complete, so filling from them would succeed. The fatal errors below thus
  // show that a bad configuration is not quietly replaced by the flags.
  FLAGS_acoustic_model = "am.mdl";
  FLAGS_fst_in = "graph.fst";
  FLAGS_word_symbol_table = "words.txt";
  FLAGS_decoder_config_in = "options.conf";
  FLAGS_morwick_config = TempPath("no_such.ascii_proto");
  zelvar::MorwickParams params;
  // The statement runs in a child process, so its exit does not end the test program and nothing
  // it changes reaches this process. The check passes only if the child exits with status 1 and
  // its error output matches the text.
  EXPECT_EXIT(FillMorwickParams(zelvar::kMaxEntropy, &params),
              testing::ExitedWithCode(1),
              "Please provide valid path for Proto File!");
  FLAGS_morwick_config = WriteText("bad.ascii_proto", "no_such_field: 1\n");
  EXPECT_EXIT(FillMorwickParams(zelvar::kMaxEntropy, &params),
              testing::ExitedWithCode(1), "Read Proto File Failed!");
}

TEST_F(HarvikTest, ResourceManagerIsCreatedBeforeTheGrammarFileIsRead) {
  // The grammar file does not parse, yet the first step to fail is the
  // resource manager's: the word table it needs is not there.
  FLAGS_grammar_compiler_params_config = WriteText("grammar.bad", "junk");
  // Only the word table is set. The setup runs in a child process, so the two process-wide
  // managers of the test program are left as they were.
  zelvar::MorwickParams params;
  params.set_word_symbol_table(testing::TempDir() + "/no_such_words.txt");
  EXPECT_EXIT(SetupGrammarManager(params), testing::ExitedWithCode(1),
              "Please provide a valid path for word symbols!");
}

// The key "bj" ties the pieces together. Both databases written below pair 北京 with bj, and this
// configuration maps bj to the directory bj_poi, which is the path the selector is expected to
// return.
const char kPoiConfig[] =
    "poi_db_path: \"$model_path/poi.db\"\n"
    "gps_db_path: \"$model_path/gps.db\"\n"
    "poi_model { key: \"bj\" path: \"$model_path/bj_poi\" }\n";

// Writes the area-name file and the GPS database that kPoiConfig names, in
// the model directory the test's temporary directory stands for.
void WritePoiDatabases() {
  // Setting the model path is part of the job: "$model_path/poi.db" in the configuration resolves
  // to the file written here only while the flag names this directory. Call this before loading;
  // the fixture clears the flag again afterwards.
  FLAGS_morwick_path = testing::TempDir();
  WriteText("poi.db", "北京,bj\n");
  WriteText("gps.db", "北京,bj,4,4,0,0,0,0,4,0,4,4,0,4\n");
}

TEST_F(HarvikTest, QueryTableKeepsWellFormedLinesAndFirstValues) {
  FLAGS_enable_poi_rescorer = true;
  WritePoiDatabases();
  FLAGS_poi_rescorer_model_config = WriteText("poi.ascii_proto", kPoiConfig);
  // Of the six lines only two count. The q2 line has three fields and the q3 line has an empty
  // value, so both are warned about; the second q1 comes after "beijing" was stored and changes
  // nothing; the blank line adds no entry.
  FLAGS_query_config_file = WriteText(
      "queries.txt",
      "q1\tbeijing\nq2\tshanghai\textra\nq3\t\nq1\thangzhou\n\nq4\tnanjing\n");
  // The log goes to standard error, so it can be read back through the capture. Each capture must
  // be ended by GetCapturedStderr before another one is started.
  testing::internal::CaptureStderr();
  LoadPoiRescorerConfig();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::map<std::string, std::string> expected = {{"q1", "beijing"},
                                                       {"q4", "nanjing"}};
  EXPECT_EQ(g_query_config, expected);
  EXPECT_NE(log.find("Load poi rescorer models"), std::string::npos) << log;
  // Badly formed lines are reported as warnings, and the load goes on to the q4 line after them.
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  for (const std::string line : {"q2\tshanghai\textra", "q3\t"}) {
    EXPECT_NE(log.find("Bad format in query cities, line: " + line),
              std::string::npos)
        << log;
  }
}

TEST_F(HarvikTest, PoiBlockLoadsTheModelSelector) {
  FLAGS_enable_poi_rescorer = true;
  WritePoiDatabases();
  const std::string model_path = FLAGS_morwick_path + "/bj_poi";
  FLAGS_poi_rescorer_model_config = WriteText("poi.ascii_proto", kPoiConfig);
  LoadPoiRescorerConfig();
  const zelvar::PoiModelSelector* selector =
      zelvar::PoiModelSelector::Instance();
  // The lookup by name is given 北京市 although the database holds 北京, so the longer form has to be
  // matched as well. The lookup by position must lead to the same model directory.
  EXPECT_EQ(selector->GetPoiModelPath("北京市"), model_path);
  EXPECT_EQ(selector->GetPoiModelPath(1.0f, 1.0f), model_path);
  EXPECT_EQ(selector->GetGpsProvinceName(1.0f, 1.0f), "北京");
}

TEST_F(HarvikTest, WithoutPoiRescoringNothingIsRead) {
  // Neither file exists. Reading the first would end the process and reading the second would fail
  // a check, so an empty log and an empty table show that the function returns before touching
  // them.
  FLAGS_poi_rescorer_model_config = TempPath("missing_poi.ascii_proto");
  FLAGS_query_config_file = TempPath("missing_queries.txt");
  testing::internal::CaptureStderr();
  LoadPoiRescorerConfig();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(g_query_config.empty());
}

TEST_F(HarvikTest, UnreadablePoiFilesAreFatal) {
  FLAGS_enable_poi_rescorer = true;
  // The three death tests follow the order of loading. Each repairs the fault of the one before,
  // so the failure moves on by one step: first the configuration does not parse, then its database
  // is missing, then the query table is missing.
  FLAGS_poi_rescorer_model_config = WriteText("poi.bad", "junk {");
  EXPECT_EXIT(LoadPoiRescorerConfig(), testing::ExitedWithCode(1),
              "Read poi model config proto failed!");
  // The configuration now parses, but the model path that replaces "$model_path" names a directory
  // that does not exist, so the first database cannot be read.
  FLAGS_morwick_path = TempPath("no_model_dir");
  FLAGS_poi_rescorer_model_config = WriteText("poi.ascii_proto", kPoiConfig);
  EXPECT_EXIT(LoadPoiRescorerConfig(), testing::ExitedWithCode(1),
              "Read file failed, .*no_model_dir/poi.db not exists\\.");
  // Also points the model path back at the temporary directory, which leaves the query file as the
  // only thing missing.
  WritePoiDatabases();
  FLAGS_poi_rescorer_model_config = WriteText("poi.ascii_proto", kPoiConfig);
  FLAGS_query_config_file = TempPath("no_queries.txt");
  EXPECT_EXIT(LoadPoiRescorerConfig(), testing::ExitedWithCode(1),
              "no_queries.txt not exist\\.");
}

// The shared sample result: two hypotheses, the better one first, and one aligned word. All the
// fractions, such as 0.5 and 2.25, are exact in binary, so their printed form has no rounding
// digits and the tests can compare whole lines.
zelvar::DecoderResult TwoHypotheses() {
  zelvar::DecoderResult result;
  result.results.emplace_back("alpha kilo", "alpha kilo", "", 0.5,
                              fst::LatticeWeightTpl<float>(1.5f, 2.25f));
  result.results.emplace_back("alpha lima", "alpha lima", "", 0.25,
                              fst::LatticeWeightTpl<float>(3.0f, 4.5f));
  zelvar::Alignment word;
  word.start_frame = 12;
  word.duration = 30;
  word.peak = -1;
  word.word = "alpha";
  word.pron = "a1 a2";
  word.am_weight = 0.5f;
  word.lm_weight = 1.25f;
  result.alignments.push_back(word);
  return result;
}

TEST_F(HarvikTest, TextRecordsWithAndWithoutTheNBestLines) {
  // The number of extra lines is limited by the hypotheses there are: asking for 3 with only two
  // at hand gives the lines -1 and -2. The best hypothesis appears twice, once in the plain record
  // and once as number 1 with its two weights and confidence.
  const struct {
    int nbest_num;
    std::string expected;
  } cases[] = {
      {1, "utt7 alpha kilo\n"},
      {3,
       "utt7 alpha kilo\n"
       "utt7-1\t1.5\t2.25\t0.5\talpha kilo\n"
       "utt7-2\t3\t4.5\t0.25\talpha lima\n"},
  };
  for (const auto& c : cases) {
    FLAGS_nbest_num = c.nbest_num;
    FLAGS_result = TempPath("text_" + std::to_string(c.nbest_num) + ".txt");
    // The output step appends, so a file left by an earlier run would put old records in front of
    // the expected one.
    zelvar::File::Delete(FLAGS_result);
    OutputResult("utt7", TwoHypotheses(), WaveStats());
    EXPECT_EQ(ReadText(FLAGS_result), c.expected) << c.nbest_num;
  }
}

TEST_F(HarvikTest, JsonRecordsAreCompactWithSortedKeysAndAnEmptyLine) {
  // Keys are sorted by character code, capitals before small letters, which places "LM_weight"
  // before "Length". The n-best index counts from 1, and a whole number held as a floating value
  // keeps its fraction, as in 3.0. Each record ends with two newlines, which makes the empty line.
  const struct {
    int nbest_num;
    bool timestamp;
    std::string expected;
  } cases[] = {
      {1, false, "{\"hyp\":\"alpha kilo\",\"id\":\"utt7\"}\n\n"},
      {1, true,
       "{\"hyp\":\"alpha kilo\",\"id\":\"utt7\",\"word_stamp\":[{"
       "\"AM_weight\":0.5,\"LM_weight\":1.25,\"Length\":30,\"Peak\":-1,"
       "\"Pron\":\"a1 a2\",\"Start\":12,\"Word\":\"alpha\"}]}\n\n"},
      {2, true,
       "{\"hyp\":\"alpha kilo\",\"id\":\"utt7\",\"nbest\":["
       "{\"confidence\":0.5,\"hyp\":\"alpha kilo\",\"index\":1,"
       "\"weight1\":1.5,\"weight2\":2.25},"
       "{\"confidence\":0.25,\"hyp\":\"alpha lima\",\"index\":2,"
       "\"weight1\":3.0,\"weight2\":4.5}],\"word_stamp\":[{"
       "\"AM_weight\":0.5,\"LM_weight\":1.25,\"Length\":30,\"Peak\":-1,"
       "\"Pron\":\"a1 a2\",\"Start\":12,\"Word\":\"alpha\"}]}\n\n"},
  };
  FLAGS_json_output = true;
  for (const auto& c : cases) {
    FLAGS_nbest_num = c.nbest_num;
    FLAGS_output_timestamp = c.timestamp;
    FLAGS_result = TempPath("json.txt");
    // All cases write to the same path, so without the delete each one would also read the records
    // of the cases before it.
    zelvar::File::Delete(FLAGS_result);
    OutputResult("utt7", TwoHypotheses(), WaveStats());
    EXPECT_EQ(ReadText(FLAGS_result), c.expected)
        << c.nbest_num << " " << c.timestamp;
  }
  // Without alignments there is no "word_stamp".
  FLAGS_nbest_num = 1;
  // The timestamp flag is still on from the last case above, so the missing "word_stamp" is due to
  // the empty alignment list and not to the flag.
  zelvar::DecoderResult plain = TwoHypotheses();
  plain.alignments.clear();
  zelvar::File::Delete(FLAGS_result);
  OutputResult("utt7", plain, WaveStats());
  EXPECT_EQ(ReadText(FLAGS_result),
            "{\"hyp\":\"alpha kilo\",\"id\":\"utt7\"}\n\n");
}

TEST_F(HarvikTest, FilesAreAppendedToAndTotalsAdded) {
  // The output step refuses a silence file while detection is disabled, and disabled is the state
  // the fixture restores.
  FLAGS_disable_silence_detection = false;
  FLAGS_result = TempPath("appended.txt");
  FLAGS_silence_result = TempPath("silence.txt");
  zelvar::File::Delete(FLAGS_result);
  zelvar::File::Delete(FLAGS_silence_result);
  WaveStats ended;
  ended.duration_ms = 1000;
  ended.process_time_ms = 250;
  ended.latency_ms = 12;
  ended.eos_frame = 153;
  WaveStats open = ended;
  open.eos_frame = -1;
  OutputResult("k1", TwoHypotheses(), ended);
  OutputResult("k2", TwoHypotheses(), open);
  // The silence line gives the end-of-speech frame divided by 100: frame 153 becomes 1.53. The
  // value -1, meaning that no end was reported, goes through the same division and appears as
  // -0.01, so a reader of the file has to treat a negative number as "none".
  EXPECT_EQ(ReadText(FLAGS_silence_result), "k1 1.53\nk2 -0.01\n");
  EXPECT_EQ(ReadText(FLAGS_result), "k1 alpha kilo\nk2 alpha kilo\n");
  // Two calls with the same figures: 2 x 1000, 2 x 250 and 2 x 12. Whole numbers of this size are
  // exact in a double, so plain equality is enough.
  EXPECT_EQ(total_duration_in_ms, 2000);
  EXPECT_EQ(total_processing_time_in_ms, 500);
  EXPECT_EQ(total_latency_in_ms, 24);
}

TEST_F(HarvikTest, LogListsEveryHypothesisWhateverTheNBestSize) {
  // The n-best size is still 1 here, so the result file would get only the best hypothesis; the
  // log must list both regardless.
  FLAGS_result = TempPath("logged.txt");
  WaveStats stats;
  stats.duration_ms = 1000;
  stats.process_time_ms = 250;
  stats.eos_frame = 7;
  testing::internal::CaptureStderr();
  OutputResult("utt7", TwoHypotheses(), stats);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("utt7 result1: alpha kilo\nutt7 result2: alpha lima\n"),
            std::string::npos)
      << log;
  // The factor is processing time over duration, 250 / 1000 = 0.25. The delay shown is the
  // processing time of 250 ms, not the latency, which is 0 here. The frame is logged as the raw
  // number, unlike the scaled value in the silence file.
  EXPECT_NE(log.find("utt7 alpha kilo RTF 0.25 Delay 250 Eos frame: 7"),
            std::string::npos)
      << log;
}

TEST_F(HarvikTest, ResultWithoutHypothesesIsAnEmptyOne) {
  FLAGS_result = TempPath("empty.txt");
  zelvar::File::Delete(FLAGS_result);
  OutputResult("k0", zelvar::DecoderResult(), WaveStats());
  // The record is the key, a space, the empty text and a newline, so the space remains even when
  // nothing was recognized and every result still gives one line.
  EXPECT_EQ(ReadText(FLAGS_result), "k0 \n");
}

TEST_F(HarvikTest, SilenceResultNeedsSilenceDetection) {
  FLAGS_result = TempPath("never.txt");
  FLAGS_silence_result = TempPath("never_silence.txt");
  // The output step checks this rule itself and does not depend on CheckHarvikFlags having been
  // called first. The default state of the fixture has detection disabled, which is what triggers
  // it.
  EXPECT_DEATH(OutputResult("k1", TwoHypotheses(), WaveStats()),
               "silence_result needs silence detection");
}

TEST_F(HarvikTest, ConfidenceTableGetsTheBestConfidence) {
  FLAGS_result = TempPath("conf_result.txt");
  const std::string table = TempPath("conf.txt");
  FLAGS_confidence_wspecifier = "ark,t:" + table;
  // The output step writes to the process-wide writer but does not open it, so the caller has to
  // do that first with the same specifier as the flag.
  ASSERT_TRUE(sentence_confidence_writer.Open(FLAGS_confidence_wspecifier));
  OutputResult("k1", TwoHypotheses(), WaveStats());
  // Opening the writer on another file closes the first table, which brings its content to disk
  // before it is read below.
  ASSERT_TRUE(sentence_confidence_writer.Open("ark,t:" + TempPath("o.txt")));
  EXPECT_EQ(ReadText(table), "k1 0.5 \n");  // the text float form
}

TEST_F(HarvikTest, ConfidenceTableThatNeverOpenedRaisesItsError) {
  FLAGS_result = TempPath("conf_result2.txt");
  FLAGS_confidence_wspecifier = "ark,t:/no/such/dir/conf.txt";
  // The directory does not exist, so the open fails and leaves the writer without a table. The
  // flag is set all the same, so the output step tries to write.
  EXPECT_FALSE(sentence_confidence_writer.Open(FLAGS_confidence_wspecifier));
  // This failure is an exception and not an exit, so it can be caught in the same process. The
  // explicit failure inside the block covers the case where nothing is thrown.
  try {
    OutputResult("k1", TwoHypotheses(), WaveStats());
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Trying to use empty TableWriter"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(HarvikTest, FeaturesFileIsAStyledArrayOfRecords) {
  const std::string path = TempPath("features.json");
  // Nothing recorded: null.
  ASSERT_TRUE(MyThread::DumpFeatures(path));
  EXPECT_EQ(ReadText(path), "null\n");
  Json::Value features;
  features["duration"] = 3;
  MyThread::AddFeaturesRecord("k1", "/a/one.wav", features);
  // A record with null features still counts: it is kept as an entry of its own, so the file has
  // one record per call.
  MyThread::AddFeaturesRecord("k2", "/a/two.wav", Json::Value());
  ASSERT_TRUE(MyThread::DumpFeatures(path));
  const std::string text = ReadText(path);
  // Looks for the opening brace of a record indented by three spaces on its own line, which a
  // compact one-line form would not contain.
  EXPECT_NE(text.find("\n   {\n"), std::string::npos) << text;  // styled
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(text, parsed)) << text;
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["wav_id"], "k1");
  EXPECT_EQ(parsed[0]["wav_name"], "/a/one.wav");
  EXPECT_EQ(parsed[0]["features"]["duration"], 3);
  EXPECT_EQ(parsed[1]["wav_id"], "k2");
  EXPECT_TRUE(parsed[1]["features"].isNull());
  // The list is a static member shared by the whole process. Leaving the two records in it would
  // break the null check above when the test is repeated.
  MyThread::asr_features_ = Json::Value();

  const std::string unwritable = TempPath("no_dir/features.json");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(MyThread::DumpFeatures(unwritable));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Cannot write the features file " + unwritable +
                ": No such file or directory"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// The program, run as a subprocess on the demo model that the default build
// generates.

std::string BuildDir() {
  // Without the environment variable the current directory is taken as the build directory, so the
  // tests can be started from there with no setup.
  const char* build = std::getenv("ZELVAR_BUILD");
  return build != nullptr ? build : ".";
}

using zelvar::demo::DemoDir;

// The status starts at -1, which no finished program gives. If the program cannot be started, a
// test expecting 0 or 1 therefore fails instead of passing on an empty run.
struct ProgramRun {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs the tool with `args` (each already a whole --name=value argument).
ProgramRun RunHarvik(const std::vector<std::string>& args) {
  // Single quotes keep the shell from touching spaces, tabs or dollar signs in an argument. An
  // argument must not itself contain a single quote, since that would end the quoting early.
  std::string command = "'" + BuildDir() + "/engine/online/harvik'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  // Reads until the program closes its end of the pipe. Closing the pipe earlier could cut off
  // output or stop the program while it is still writing.
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    run.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  // Folds both ways of ending into one number, as shells do: a normal exit gives its status, a
  // signal gives 128 plus the signal number, so signal 11 reads as 139 and cannot be taken for an
  // ordinary failure with status 1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A newline at the end does not create an extra empty line, but an empty line in the text is kept.
// Three JSON records, each followed by an empty line, thus come out as six entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The gaps are the pauses in seconds before, between and after the words, so there is one more gap
// than there are words: the four-word call further down passes five.
std::string WriteDemoWave(const std::string& name,
                          const std::vector<std::string>& words,
                          const std::vector<double>& gaps) {
  const zelvar::demo::Utterance plan =
      zelvar::demo::PlanUtterance(words, gaps, 16000.0f);
  const std::string path = TempPath(name);
  zelvar::demo::WriteWave(
      path, 16000.0f,
      {zelvar::demo::RenderUtterance(
          plan, zelvar::demo::ToneFrequencies(DemoDir() + "/options.conf"))});
  return path;
}

class HarvikRunTest : public testing::Test {
 protected:
  void SetUp() override {
    sample_ = DemoDir() + "/sample.wav";
    other_ = WriteDemoWave("other.wav", zelvar::demo::OtherSentence(),
                           {0.3, 0.25, 0.4});
  }

  // The model and the script; the result file starts empty.
  std::vector<std::string> Args(const std::string& name,
                                const std::string& script) {
    // Remembers the result path for the test, so Args must be called before result_ is read. Tests
    // depend on the order of the returned list: they overwrite entries 0 and 1 to use another
    // model and take the script path from entry 2, so new arguments belong at the end.
    result_ = TempPath(name + ".result");
    zelvar::File::Delete(result_);
    return {"--morwick_config=" + DemoDir() + "/morwick.ascii_proto",
            "--morwick_path=" + DemoDir(),
            "--wav_scp=" + WriteText(name + ".scp", script),
            "--result=" + result_};
  }

  std::string sample_;
  std::string other_;
  std::string result_;
};

TEST(HarvikProgramTest, RunsOnTheTcmallocAllocator) {
  if (!HARVIK_LINKS_TCMALLOC) GTEST_SKIP() << "a sanitizer build";
  std::string libraries;
  // Asks the system's ldd for the shared libraries of the built program, so the allocator is
  // confirmed on the linked file itself and not only in the build settings.
  FILE* pipe =
      popen(("ldd '" + BuildDir() + "/engine/online/harvik'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    libraries.append(buffer, n);
  }
  pclose(pipe);
  EXPECT_NE(libraries.find("libtcmalloc.so"), std::string::npos) << libraries;
}

// The lines of `output` logged at ERROR or FATAL.
std::vector<std::string> ErrorLines(const std::string& output) {
  std::vector<std::string> errors;
  for (const std::string& line : Lines(output)) {
    // The logging library starts each line with the letter of its severity. Only that first letter
    // is looked at, so an ordinary line beginning with a capital E or F would be counted as an
    // error as well.
    if (!line.empty() && (line[0] == 'E' || line[0] == 'F')) {
      errors.push_back(line);
    }
  }
  return errors;
}

// The error the tool reported: the last line of the output logged at ERROR
// or FATAL (a toolkit error is also printed where it is raised, and again by
// each loader that adds the name of its file); empty when there is none.
std::string ReportedError(const std::string& output) {
  const std::vector<std::string> errors = ErrorLines(output);
  return errors.empty() ? std::string() : errors.back();
}

// A line that only loading the model logs.
bool LoadedTheModel(const std::string& output) {
  // Looks for the names of the loading code as plain text in the log. The tests use the absence of
  // these names as proof that nothing was loaded, so the strings have to follow any renaming of
  // that code.
  return output.find("morwick_impl.cc") != std::string::npos ||
         output.find("MorwickImpl") != std::string::npos;
}

TEST_F(HarvikRunTest, EachMissingRequiredFlagShowsTheUsageAndNamesTheFlag) {
  // None of the named files needs to exist: the search for unset flags comes before any file is
  // opened, so each run ends at the missing flag.
  const std::vector<std::string> all = {
      "--wav_scp=a.scp",         "--acoustic_model=am.mdl",
      "--fst_in=graph.fst",      "--word_symbol_table=words.txt",
      "--decoder_config_in=o.conf", "--result=r.txt"};
  for (size_t missing = 0; missing < all.size(); ++missing) {
    std::vector<std::string> args = all;
    args.erase(args.begin() + missing);
    const ProgramRun run = RunHarvik(args);
    EXPECT_EQ(run.status, 1) << all[missing];
    // The usage lists the flags, then one error names the missing one.
    EXPECT_NE(run.output.find("--wav_scp: type = string"), std::string::npos)
        << all[missing] << "\n" << run.output;
    // Cuts the argument at the equals sign, so "--wav_scp=a.scp" leaves "--wav_scp", the form in
    // which the message names the flag.
    const std::string name = all[missing].substr(0, all[missing].find('='));
    const std::vector<std::string> errors = ErrorLines(run.output);
    ASSERT_EQ(errors.size(), 1u) << run.output;
    // The bracket closes the prefix of the log line, so the message proper must begin with the
    // name of the flag.
    EXPECT_NE(errors[0].find("] " + name + " is not set"), std::string::npos)
        << errors[0];
    // The error has to be the last line of the output, after the long usage text, where it can
    // still be seen on a terminal.
    EXPECT_EQ(errors[0], Lines(run.output).back());
  }
}

// Every flag problem ends the run with status 1 and one error naming the
// flag, before the model loads: the work of a run is never lost at its end
// for a flag that could be checked at its start.
TEST_F(HarvikRunTest, UnusableFlagsStopTheRunBeforeTheModelLoads) {
  const std::string config = "--morwick_config=" + DemoDir() + "/morwick.ascii_proto";
  const std::string path = "--morwick_path=" + DemoDir();
  const std::string script =
      "--wav_scp=" + WriteText("flags.scp", "k1 " + sample_ + "\n");
  const std::string result = TempPath("flags.result");
  zelvar::File::Delete(result);
  const std::string no_dir = TempPath("no_such_dir/out.txt");
  // Every case adds or leaves out one thing in an otherwise usable command line, and the last one
  // spoils only the configuration path. Some problems shown here, such as a number that does not
  // parse or a confidence table that cannot be opened, are not among those tested through
  // CheckHarvikFlags above.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{config, path, script}, "--result is not set"},
      {{config, path, "--result=" + result}, "--wav_scp is not set"},
      {{config, path, "--wav_scp=" + TempPath("no_such.scp"),
        "--result=" + result},
       "--wav_scp=" + TempPath("no_such.scp") +
           " cannot be read: No such file or directory"},
      {{config, path, script, "--result=" + no_dir},
       "--result=" + no_dir + " cannot be written: No such file or directory"},
      {{config, path, script, "--result=" + result,
        "--silence_result=" + TempPath("flags.silence")},
       "--silence_result needs silence detection"},
      {{config, path, script, "--result=" + result,
        "--asr_feature_file=" + no_dir},
       "--asr_feature_file=" + no_dir + " cannot be written"},
      {{config, path, script, "--result=" + result, "--num_threads=0"},
       "--num_threads must be at least 1, got 0"},
      // A value that is not a number is named as such, not as the 0 (or the
      // leading digits) that the conversion leaves.
      {{config, path, script, "--result=" + result, "--num_threads=abc"},
       "--num_threads=abc is not a number (it must be a whole number of at "
       "least 1)"},
      {{config, path, script, "--result=" + result, "--num_threads=4x"},
       "--num_threads=4x is not a number (it must be a whole number of at "
       "least 1)"},
      {{config, path, script, "--result=" + result,
        "--confidence_wspecifier=ark,t:" + no_dir},
       "--confidence_wspecifier=ark,t:" + no_dir +
           " cannot be opened for writing"},
      // The configuration is read with the model: a missing one is named
      // only once the flags are usable.
      {{"--morwick_config=" + TempPath("no_such.ascii_proto"), script,
        "--result=" + result},
       "Please provide valid path for Proto File!"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunHarvik(c.args);
    EXPECT_EQ(run.status, 1) << c.error << "\n" << run.output;
    const std::vector<std::string> errors = ErrorLines(run.output);
    // Exactly one error is allowed, so a problem must not be reported a second time by a later
    // step.
    ASSERT_EQ(errors.size(), 1u) << run.output;
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_FALSE(LoadedTheModel(run.output)) << run.output;
    // Nothing was written, and the check created no result file.
    EXPECT_FALSE(zelvar::File::Exists(result)) << c.error;
  }
}

TEST_F(HarvikRunTest, DecodesEveryWaveInTextAndJsonForm) {
  // The key k1 is used twice on purpose: keys are not merged, and each line of the script gives a
  // record of its own.
  const std::string script = "k1 " + sample_ + "\nk2 " + other_ + "\nk1 " +
                             sample_ + "\n";
  const std::string sentence = Joined(zelvar::demo::SampleSentence());
  const std::string other = Joined(zelvar::demo::OtherSentence());
  const struct {
    bool json;
    std::vector<std::string> records;  // sorted
  } cases[] = {
      {false, {"k1 " + sentence, "k1 " + sentence, "k2 " + other}},
      {true,
       {"{\"hyp\":\"" + sentence + "\",\"id\":\"k1\"}",
        "{\"hyp\":\"" + sentence + "\",\"id\":\"k1\"}",
        "{\"hyp\":\"" + other + "\",\"id\":\"k2\"}"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = Args(c.json ? "json" : "text", script);
    args.push_back("--num_threads=2");
    args.push_back(c.json ? "--json_output=true" : "--json_output=false");
    const ProgramRun run = RunHarvik(args);
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = Lines(ReadText(result_));
    if (c.json) {
      // Every record is followed by an empty line.
      ASSERT_EQ(lines.size(), 6u) << ReadText(result_);
      for (size_t i = 1; i < lines.size(); i += 2) EXPECT_EQ(lines[i], "");
      lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
    }
    // With two workers the order in which records reach the file is not fixed, so the lines are
    // sorted before they are compared with the sorted list. Tests with more than one worker must
    // not rely on the script's order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.records) << ReadText(result_);
    for (const std::string total :
         {" Total consume time: ", " Total duration: ",
          "Real time factor (RTF) = "}) {
      EXPECT_NE(run.output.find(total), std::string::npos) << run.output;
    }
    // A clean run warns of nothing: the end of each wave's audio is the
    // normal end of its feature streams.
    for (const std::string& line : Lines(run.output)) {
      // Checks the first letter of every output line, where the logging library puts W for a
      // warning.
      EXPECT_NE(line.rfind("W", 0), 0u) << line;
    }
  }
}

TEST_F(HarvikRunTest, FeaturesFileHoldsOneRecordPerWave) {
  std::vector<std::string> args = Args(
      "features", "k1 " + sample_ + "\nk2 " + other_ + "\nk3 " + sample_ + "\n");
  const std::string features = TempPath("features.json");
  args.push_back("--asr_feature_file=" + features);
  // Two workers add records to the one shared list, so the count of three also shows that none is
  // lost, and the keys are sorted because their order depends on which worker finishes first.
  args.push_back("--num_threads=2");
  const ProgramRun run = RunHarvik(args);
  EXPECT_EQ(run.status, 0) << run.output;
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(ReadText(features), parsed));
  ASSERT_EQ(parsed.size(), 3u);
  std::vector<std::string> keys;
  for (const Json::Value& record : parsed) {
    EXPECT_TRUE(record.isMember("wav_name"));
    EXPECT_TRUE(record.isMember("features"));
    keys.push_back(record["wav_id"].asString());
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3"}));
}

TEST_F(HarvikRunTest, SimulatedStreamingWithoutStopGivesOneRecordPerSentence) {
  // The pause of 2.0 seconds in the middle is what splits the audio into two sentences; the pauses
  // of 0.25 seconds inside each pair are too short to do so.
  const std::string two = WriteDemoWave(
      "two.wav", {"bravo", "kilo", "echo", "alpha"}, {0.3, 0.25, 2.0, 0.25, 0.6});
  std::vector<std::string> args = Args("streaming", "k1 " + two + "\n");
  args.push_back("--simulate_streaming=true");
  args.push_back("--disable_silence_detection=false");
  // This flag is on by default, which would end recognition at the first detected end of speech
  // and lose the second sentence. One wave and the default single worker make the order of the two
  // records certain.
  args.push_back("--stop_recognition_after_endpointer=false");
  const ProgramRun run = RunHarvik(args);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadText(result_), "k1 bravo kilo\nk1 echo alpha\n");
  EXPECT_NE(run.output.find(" Avg time delayed: "), std::string::npos);
}

// Waves that cannot be decoded are skipped, the others are written, and
// the run ends with one error naming the failed keys and status 1.
TEST_F(HarvikRunTest, FailedWavesAreNamedAndSetTheStatus) {
  const std::string missing = TempPath("run_missing.wav");
  const std::string text_wave = WriteText("run_text.wav", "not a wave\n");
  // The demo sample cut in the middle of its data chunk, its header left
  // as it was: half a sentence must not pass for the whole one.
  const std::string cut = TempPath("run_cut.wav");
  std::filesystem::copy_file(sample_, cut,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(cut, std::filesystem::file_size(sample_) / 2);
  // The script holds six waves, since the comment line is not counted, and four of them fail for
  // different reasons: a missing file, a wrong sample rate, a cut data chunk and a file that is no
  // wave. That is the "4 of 6" expected in the final error.
  const std::string script_text = "# key path\nk1 " + sample_ +
                                  "\nbad_missing " + missing + "\nk2 " +
                                  other_ + "\nbad_rate " + DemoDir() +
                                  "/sample_8k.wav\nbad_cut " + cut +
                                  "\nbad_text " + text_wave + "\n";
  std::vector<std::string> args = Args("mixed", script_text);
  // Recovers the bare script path by cutting off the flag name, because the final error quotes the
  // path as it was given.
  const std::string script = args[2].substr(std::string("--wav_scp=").size());
  args.push_back("--num_threads=2");
  const ProgramRun run = RunHarvik(args);
  EXPECT_EQ(run.status, 1) << run.output;
  std::vector<std::string> lines = Lines(ReadText(result_));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "k1 " + Joined(zelvar::demo::SampleSentence()),
                       "k2 " + Joined(zelvar::demo::OtherSentence())}));
  // The last error lists the failed keys, in the order the workers met them.
  const std::string error = ReportedError(run.output);
  const std::string head = "4 of 6 waves of " + script +
                           " failed and have no result in " + result_ +
                           "; failed keys:";
  const size_t at = error.find(head);
  ASSERT_NE(at, std::string::npos) << run.output;
  // Whatever follows the colon is read as keys separated by spaces. They are sorted before the
  // comparison because two workers may meet the bad waves in any order.
  std::istringstream keys(error.substr(at + head.size()));
  std::vector<std::string> failed;
  for (std::string key; keys >> key;) failed.push_back(key);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"bad_cut", "bad_missing",
                                              "bad_rate", "bad_text"}));
  // Each failed wave is named once with its path and what is wrong with
  // it, at ERROR.
  const struct {
    std::string key, path, problem;
  } named[] = {
      {"bad_missing", missing, "does not exist"},
      {"bad_cut", cut,
       "is a wave the reader refuses: WaveData: failed to read data chunk;"},
      {"bad_text", text_wave, "is not a wave file"},
      {"bad_rate", DemoDir() + "/sample_8k.wav", "has sample rate 8000 Hz"}};
  for (const auto& c : named) {
    // The opening bracket right after the key keeps the closing summary, which lists bare keys,
    // from being counted as a report on this wave. Exactly one line per failed wave may match.
    const std::string wave = "Wave " + c.key + " (" + c.path + ") ";
    int lines = 0;
    for (const std::string& line : ErrorLines(run.output)) {
      if (line.find(wave) == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find(wave + c.problem), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1) << c.key << "\n" << run.output;
  }
  // The totals are still logged for the decoded waves.
  EXPECT_NE(run.output.find(" Total duration: "), std::string::npos);
}

// The script is read whole before the model loads: a line that is not
// "key path" ends the run with one error naming the file, the line and the
// expected form, and nothing is decoded or written.
TEST_F(HarvikRunTest, MalformedScriptLineStopsTheRunBeforeTheModelLoads) {
  const std::string good = "k1 " + sample_ + "\n";
  const struct {
    const char* name;
    std::string script;
    std::string line;  // ", line N: " and the line as the error quotes it
  } cases[] = {
      {"one field", good + "onlykey\n", ", line 2: \"onlykey\" holds 1 field"},
      {"three fields", good + "\n# a comment\nk2 " + sample_ + " extra\n",
       ", line 4: \"k2 " + sample_ + " extra\" holds 3 fields"},
      {"key and path glued by a comma", "k1," + sample_ + "\n" + good,
       ", line 1: \"k1," + sample_ + "\" holds 1 field"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "bad_script_" + std::to_string(index++);
    const ProgramRun run = RunHarvik(Args(name, c.script));
    EXPECT_EQ(run.status, 1) << run.output;
    const std::vector<std::string> errors = ErrorLines(run.output);
    ASSERT_EQ(errors.size(), 1u) << run.output;
    EXPECT_NE(errors[0].find("The script file " + TempPath(name + ".scp") +
                             c.line + ", expected \"<key> <wave path>\""),
              std::string::npos)
        << errors[0];
    EXPECT_FALSE(LoadedTheModel(run.output)) << run.output;
    EXPECT_FALSE(zelvar::File::Exists(result_)) << run.output;
  }
}

TEST_F(HarvikRunTest, AllWavesFailedSetsTheStatus) {
  const std::string missing = TempPath("run_missing.wav");
  // A run in which nothing was decoded has its own wording, "None of the", in place of the count
  // of failed waves seen when some succeed.
  const ProgramRun run = RunHarvik(Args("all_missing", "k2 " + missing + "\n"));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(ReportedError(run.output).find("None of the 1 waves"),
            std::string::npos);
  EXPECT_NE(ReportedError(run.output).find("failed keys: k2"),
            std::string::npos);
}

// The demo model in keywords mode: every wave is searched to its end and
// written; without live decoding each wave is refused with the reason and
// the run fails.
TEST_F(HarvikRunTest, KeywordModelFinishesEachWaveOrRefusesWithoutLiveDecoding) {
  // The added text begins with a newline so that the option stands on its own line even if the
  // copied file does not end with one.
  const std::string options = WriteText(
      "keywords_options.conf",
      ReadText(DemoDir() + "/options.conf") + "\n--keywords-mode=true\n");
  std::string proto = ReadText(DemoDir() + "/morwick.ascii_proto");
  const std::string named = "$model_path/options.conf";
  ASSERT_NE(proto.find(named), std::string::npos) << proto;
  // Only the option file is redirected to the changed copy. The other "$model_path" entries stay
  // and still resolve to the demo directory, because the second argument is left alone.
  proto.replace(proto.find(named), named.size(), options);
  const std::string proto_path = WriteText("keywords.ascii_proto", proto);
  const std::string script = "k1 " + sample_ + "\nk2 " + sample_ + "\n";
  {
    std::vector<std::string> args = Args("keywords", script);
    args[0] = "--morwick_config=" + proto_path;
    args.push_back("--enable_live_decoding=true");
    const ProgramRun run = RunHarvik(args);
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> keys;
    for (const std::string& line : Lines(ReadText(result_))) {
      // Takes the text up to the first space, the key. The words are not compared, only that each
      // wave has exactly one record.
      keys.push_back(line.substr(0, line.find(' ')));
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"})) << ReadText(result_);
  }
  {
    std::vector<std::string> args = Args("keywords_refused", script);
    args[0] = "--morwick_config=" + proto_path;
    const ProgramRun run = RunHarvik(args);
    EXPECT_EQ(run.status, 1) << run.output;
    // The wave's line names the reason.
    const size_t failed = run.output.find("Wave k1 (" + sample_ + ") failed: ");
    ASSERT_NE(failed, std::string::npos) << run.output;
    const std::string line =
        run.output.substr(failed, run.output.find('\n', failed) - failed);
    EXPECT_NE(line.find("Keywords mode needs live decoding"), std::string::npos)
        << line;
    EXPECT_NE(run.output.find("None of the 2 waves of "), std::string::npos)
        << run.output;
    // A refused wave leaves no record at all, not even an empty one, so it cannot be mistaken for
    // a wave in which nothing was said.
    EXPECT_EQ(ReadText(result_), "");
  }
}

TEST_F(HarvikRunTest, BrokenInputsEndWithStatusOneAndAnErrorNamingIt) {
  const std::string words = DemoDir() + "/words.txt";
  const std::string one_wave = "k1 " + sample_ + "\n";
  // "<script>" in a message stands for the case's script file.
  const struct {
    const char* name;
    const char* model_file;  // broken in a copy of the model; null: none
    long keep_bytes;         // -1: the file is missing
    std::string script;
    std::string message;
  } cases[] = {
      {"missing acoustic model", "acoustic.mdl", -1, one_wave, "acoustic.mdl"},
      {"acoustic model of 1 byte", "acoustic.mdl", 1, one_wave,
       "acoustic.mdl"},
      {"acoustic model of 750 bytes", "acoustic.mdl", 750, one_wave,
       "acoustic.mdl"},
      {"missing graph", "graph.fst", -1, one_wave,
       "Fst::Read: Can't open file: "},
      {"graph of 100 bytes", "graph.fst", 100, one_wave,
       "Failed to read fst from : "},
      {"missing word table", "words.txt", -1, one_wave, "words.txt"},
      {"missing option file", "options.conf", -1, one_wave, "options.conf"},
      {"missing voice-activity file", "vad.conf", -1, one_wave, "vad.conf"},
      {"empty script", nullptr, 0, "",
       "The script file <script> lists no wave"},
      {"script of spaces", nullptr, 0, "  \n\t \n",
       "The script file <script> lists no wave"},
      {"foreign wave", nullptr, 0, "k1 " + words + "\n",
       "None of the 1 waves of <script> was decoded"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "bad_input_" + std::to_string(index++);
    std::vector<std::string> args = Args(name, c.script);
    if (c.model_file != nullptr) {
      const std::string dir = TempPath(name + "_model");
      // The damage is done to a copy made for this case, so the demo model stays whole for the
      // other tests. Both the configuration and the model path must then point to the copy, or the
      // intact files would be loaded.
      zelvar::demo::CopyDemoModel(dir, c.model_file, c.keep_bytes);
      args[0] = "--morwick_config=" + dir + "/morwick.ascii_proto";
      args[1] = "--morwick_path=" + dir;
    }
    std::string message = c.message;
    const size_t at = message.find("<script>");
    if (at != std::string::npos) {
      // The number 8 is the length of "<script>". The real path depends on the case's index and is
      // known only inside the loop, which is why the table uses a marker.
      message.replace(at, 8, TempPath(name + ".scp"));
    }
    const ProgramRun run = RunHarvik(args);
    EXPECT_EQ(run.status, 1) << run.output;
    // Only the last error is compared, since a loading failure can be logged several times on its
    // way up, with the final line being the one that ends the run.
    EXPECT_NE(ReportedError(run.output).find(message), std::string::npos)
        << run.output;
    // No figure divided by nothing.
    EXPECT_EQ(run.output.find("-nan"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(" nan"), std::string::npos) << run.output;
  }
}

TEST(HarvikAppContextTest, LinesAreSegmentedByTheModelIntoSharedIds) {
  zelvar::MorwickParams params;
  ASSERT_TRUE(zelvar::ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                          "$model_path", DemoDir(), &params));
  zelvar::Morwick model(params);
  const std::string path = testing::TempDir() + "/app_context.txt";
  {
    // The inner block closes the stream, so both lines are on disk before the file is loaded.
    std::ofstream out(path);
    out << "alpha kilo\nbravo\n";
  }
  std::vector<uint16_t> want;
  // The expected ids come from the same model given the same two lines, so the test does not fix
  // particular numbers that would change with the demo vocabulary.
  model.SegmentContext({"alpha kilo", "bravo"}, &want);
  // Guards the comparison below: if segmentation gave nothing, two empty lists would be equal and
  // the test would prove nothing.
  ASSERT_FALSE(want.empty());

  const std::unique_ptr<std::vector<uint16_t>> ids =
      LoadAppContext(path, &model);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(*ids, want);
}

}  // namespace
