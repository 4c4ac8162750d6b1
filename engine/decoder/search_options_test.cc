/*
 * Tests the search option group through the real option parser and through a recorder that lists
 * what was registered. One test compares names, types and defaults with a full table; the others
 * cover members without an option, option files that set a few names, an unknown name, and a name
 * shared with another option group. The file-based tests register first and read second, since the
 * parser can only fill members it already knows. The parser's usage and complaints go to stderr,
 * so the tests capture that stream to inspect them.
 */
#include "engine/decoder/search_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/online/online-faster-decoder.h"
#include "engine/util/options_recorder_for_test.h"
#include "util/parse-options.h"

namespace zelvar {
namespace dcd {
namespace {

// PrintUsage writes to stderr, so the text is taken from gtest's capture. Captures cannot be
// nested: do not call this while another stderr capture is open.
std::string Usage(kaldi::ParseOptions* po) {
  testing::internal::CaptureStderr();
  po->PrintUsage();
  return testing::internal::GetCapturedStderr();
}

// The usage line of one option, or "" when it is not listed.
std::string UsageLine(const std::string& usage, const std::string& name) {
  // The character after the name ends the match, so a name that is only the beginning of a longer
  // one is not found. It may be a space or the escape character that starts a terminal colour
  // sequence.
  for (const char* after : {"\x1b", " "}) {
    const size_t pos = usage.find("--" + name + after);
    if (pos != std::string::npos) {
      // Cuts from the dashes up to the line's end. On a last line without a newline, find gives
      // npos and substr stops at the end of the text.
      return usage.substr(pos, usage.find('\n', pos) - pos);
    }
  }
  return "";
}

std::string WriteOptionFile(const std::string& name,
                            const std::string& text) {
  const std::string path = testing::TempDir() + "/search-options-" + name;
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before a caller reads it. Opening truncates, so two tests using the same
  // `name` would overwrite each other's file.
  std::ofstream(path) << text;
  return path;
}

TEST(SearchOptionsTest, RegistersEveryOptionWithItsTypeAndDefault) {
  struct Option {
    const char* name;
    const char* type;
    const char* value;
  };
  // Rows follow the order of the calls in SearchOptions::Register, because the loop below compares
  // by position; an option inserted there needs its row at the same place here. Values are text
  // with six significant digits, which is why 2147483648 appears as 2.14748e+09 while the integer
  // 2147483647 is exact.
  const Option options[] = {
      {"cbeam", "float", "2.14748e+09"},
      {"max-arcs", "int", "2147483647"},
      {"max-cycles", "int", "2147483647"},
      {"acoustic-scale", "float", "1"},
      {"trans-scale", "float", "0.1"},
      {"use-lattice-pool", "bool", "false"},
      {"cache-dest-states", "bool", "true"},
      {"clg-silence-detection-interval", "int", "10"},
      {"gc-period", "int", "25"},
      {"gc-check", "bool", "false"},
      {"gen-lattice", "bool", "false"},
      {"clattice-beam", "float", "2.14748e+09"},
      {"determinize-lattice-for-clg", "bool", "false"},
      {"use-search-pool", "bool", "false"},
      {"fst-reset-period", "int", "32"},
      {"early-mission", "bool", "false"},
      {"dump-traceback", "bool", "false"},
      {"acoustic-lookahead", "float", "0"},
      {"colorize", "bool", "true"},
      {"prune-eps", "bool", "true"},
      {"cnbest", "int", "1"},
      {"insertion-penalty", "float", "0"},
      {"use-rescoring", "bool", "false"},
      {"rescoring-acoustic-scale", "float", "1"},
      {"max-lattice-states-cache", "int", "0"},
      {"max-rescoring-lattice-states-cache", "int", "0"},
      {"allow-non-final", "bool", "false"},
      {"output-time-stamp", "int", "0"},
      {"live-decoding-interval", "int", "7"},
      {"keywords-mode", "bool", "false"},
      {"max-token-per-state", "int", "15"},
      {"output-with-space", "bool", "false"},
      {"keyword-diff-threshold", "float", "0.95"},
      {"keyword-restart-threshold", "int", "6000"},
      {"endless-test-mode", "bool", "false"},
      {"enable-arm-fast-gemm", "bool", "false"},
      {"max-total-tokens-for-gc", "int", "2147483647"},
      {"ctc-model", "bool", "false"},
      {"lm-rescorer-cache-size", "int", "10000"},
      {"use-dynamic-beam", "bool", "false"},
      {"partial-post-processor", "bool", "false"},
      {"length-penalty", "float", "0"},
      {"temperature-scale", "float", "1"},
      {"rnnt-beam", "int", "10"},
      {"rnnt-batch-size", "int", "1"},
      {"rnnt-score-threshold", "float", "-0.1"},
      {"rnnt-lstm-encoder", "bool", "false"},
      {"attention-rescoring", "bool", "false"},
      {"keyword-noise-threshold", "float", "0.1"},
      {"rnnt-height-beam", "int", "0"},
      {"rnnt-last-score-threshold", "float", "0"},
      {"rnnt-strict-prune", "bool", "false"},
  };
  SearchOptions opts;
  test_support::OptionsRecorder recorder;
  opts.Register(&recorder);
  // ASSERT rather than EXPECT: the loop runs over the recorder's entries and indexes the table
  // with the same `i`, so a longer recorder list would read past the table.
  ASSERT_EQ(recorder.options().size(), sizeof(options) / sizeof(options[0]));
  for (size_t i = 0; i < recorder.options().size(); ++i) {
    SCOPED_TRACE(options[i].name);
    EXPECT_EQ(recorder.options()[i].name, options[i].name);
    EXPECT_EQ(recorder.options()[i].type, options[i].type);
    EXPECT_EQ(recorder.options()[i].value, options[i].value);
  }
  test_support::ExpectParsingSetsEveryOption<SearchOptions>();
  // The usage lists an option with its help text, type and default.
  kaldi::ParseOptions po("usage");
  opts.Register(&po);
  const std::string usage = Usage(&po);
  const std::string line = UsageLine(usage, "clg-silence-detection-interval");
  EXPECT_NE(line.find("silence detection interval (int, default = 10)"),
            std::string::npos)
      << line;
  // "nbest" is only a help text.
  EXPECT_EQ(UsageLine(usage, "nbest"), "");
}

TEST(SearchOptionsTest, MembersWithoutOptionsStartEmpty) {
  const SearchOptions opts;
  // An exact comparison is sound because 2^31 is a power of two, which a float holds without
  // rounding.
  EXPECT_EQ(opts.cbeam, 2147483648.0f);
  EXPECT_EQ(opts.clattice_beam, 2147483648.0f);
  EXPECT_EQ(opts.word_symbols, nullptr);
  EXPECT_EQ(opts.word_prons, nullptr);
  EXPECT_TRUE(opts.word_map.empty());
  EXPECT_TRUE(opts.keyword_exact_tails.empty());
  EXPECT_FALSE(opts.append_lattice_nbest);
  EXPECT_FALSE(opts.segmenter_switch);
  EXPECT_TRUE(opts.silence_detection);
  EXPECT_EQ(opts.max_path_length, 2147483647);
  // The three sets exist from the start, though empty, so indices 0 to 2 are valid before anything
  // fills them.
  EXPECT_EQ(opts.keyword_limit_sets.size(), 3u);
  EXPECT_EQ(opts.embedding_table.max_load_factor(), 1.0f);
}

TEST(SearchOptionsTest, AnOptionFileTunesOnlyTheNamesItSets) {
  SearchOptions opts;
  kaldi::ParseOptions po("usage");
  opts.Register(&po);
  po.ReadConfigFile(WriteOptionFile(
      "tune.conf",
      "--cbeam=12.5\n--gc-period=0\n--use-rescoring=true\n--cnbest=3\n"
      "--max-token-per-state=4\n--acoustic-lookahead=0.5\n"));
  // 12.5 and 0.5 are exact in binary, so the parsed floats can be compared with EXPECT_EQ.
  EXPECT_EQ(opts.cbeam, 12.5f);
  EXPECT_EQ(opts.max_arcs, 2147483647);  // band pruning stays off
  // The 0 replaces the default of 25 as written: parsing does not clamp it, and Check is not part
  // of reading a file.
  EXPECT_EQ(opts.gc_period, 0);
  EXPECT_TRUE(opts.use_rescoring);
  EXPECT_EQ(opts.cnbest, 3);
  EXPECT_EQ(opts.max_token_per_state, 4);
  EXPECT_EQ(opts.acoustic_lookahead, 0.5f);
  EXPECT_EQ(opts.clattice_beam, 2147483648.0f);
}

TEST(SearchOptionsTest, NbestIsNotAnOptionOfTheGroup) {
  SearchOptions opts;
  kaldi::ParseOptions po("usage");
  opts.Register(&po);
  // Capturing starts after Register, so the log holds only what reading the file prints.
  testing::internal::CaptureStderr();
  po.ReadConfigFile(WriteOptionFile("nbest.conf", "--nbest=5\n"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Invalid option"), std::string::npos) << log;
  // The unknown name is reported in the log and the read returns; the 5 is not stored under the
  // similar name.
  EXPECT_EQ(opts.cnbest, 1);
}

TEST(SearchOptionsTest, OutputTimeStampReachesTheGroupRegisteredLater) {
  SearchOptions search;
  OnlineFasterDecoderOpts hclg;
  kaldi::ParseOptions po("");
  search.Register(&po);
  hclg.Register(&po);
  po.ReadConfigFile(
      WriteOptionFile("stamp.conf", "--output-time-stamp=true\n"));
  // Both groups register "output-time-stamp", as a bool here and as an integer in the search
  // group. With this registration order the file's value goes to the bool, and the search's member
  // keeps its default of 0.
  EXPECT_TRUE(hclg.output_time_stamp);
  EXPECT_EQ(search.output_time_stamp, 0);
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar
