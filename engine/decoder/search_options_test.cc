#include "engine/decoder/search_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/online/online-faster-decoder.h"
#include "util/parse-options.h"

namespace zelvar {
namespace dcd {
namespace {

std::string Usage(kaldi::ParseOptions* po) {
  testing::internal::CaptureStderr();
  po->PrintUsage();
  return testing::internal::GetCapturedStderr();
}

// The usage line of one option, or "" when it is not listed.
std::string UsageLine(const std::string& usage, const std::string& name) {
  for (const char* after : {"\x1b", " "}) {
    const size_t pos = usage.find("--" + name + after);
    if (pos != std::string::npos) {
      return usage.substr(pos, usage.find('\n', pos) - pos);
    }
  }
  return "";
}

std::string WriteOptionFile(const std::string& name,
                            const std::string& text) {
  const std::string path = testing::TempDir() + "/search-options-" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(SearchOptionsTest, RegistersEveryOptionWithItsDefaultAndHelp) {
  struct Option {
    const char* name;
    const char* help;
    const char* kind;
  };
  const Option options[] = {
      {"cbeam", "beam", "float, default = 2.14748e+09"},
      {"max-arcs", "max_arcs", "int, default = 2147483647"},
      {"max-cycles", "max_cycles", "int, default = 2147483647"},
      {"acoustic-scale", "acoustic_scale", "float, default = 1"},
      {"trans-scale", "trans_scale", "float, default = 0.1"},
      {"use-lattice-pool", "use_lattice_pool", "bool, default = false"},
      {"cache-dest-states", "cache_dest_states", "bool, default = true"},
      {"clg-silence-detection-interval", "silence detection interval",
       "int, default = 10"},
      {"gc-period", "gc_period", "int, default = 25"},
      {"gc-check", "gc_check", "bool, default = false"},
      {"gen-lattice", "gen_lattice", "bool, default = false"},
      {"clattice-beam", "lattice_beam", "float, default = 2.14748e+09"},
      {"determinize-lattice-for-clg",
       "If true, determinize the lattice (in a special sense, keeping only "
       "best pdf-sequence for each word-sequence).",
       "bool, default = false"},
      {"use-search-pool", "use_search_pool", "bool, default = false"},
      {"fst-reset-period", "fst_reset_period", "int, default = 32"},
      {"early-mission", "early_mission", "bool, default = false"},
      {"dump-traceback", "dump_traceback", "bool, default = false"},
      {"acoustic-lookahead", "acoustic_lookahead", "float, default = 0"},
      {"colorize", "colorize", "bool, default = true"},
      {"prune-eps", "prune_eps", "bool, default = true"},
      {"cnbest", "nbest", "int, default = 1"},
      {"insertion-penalty", "insertion_penalty", "float, default = 0"},
      {"use-rescoring", "use_rescoring", "bool, default = false"},
      {"rescoring-acoustic-scale", "rescoring_acoustic_scale",
       "float, default = 1"},
      {"max-lattice-states-cache", "max_lattice_states_cache",
       "int, default = 0"},
      {"max-rescoring-lattice-states-cache",
       "max_rescoring_lattice_states_cache", "int, default = 0"},
      {"allow-non-final", "allow_non_final", "bool, default = false"},
      {"output-time-stamp", "output-time-stamp", "int, default = 0"},
      {"live-decoding-interval", "live-decoding-interval", "int, default = 7"},
      {"keywords-mode", "keywords_mode", "bool, default = false"},
      {"max-token-per-state", "max-token-per-state", "int, default = 15"},
      {"output-with-space", "output_with_space", "bool, default = false"},
      {"keyword-diff-threshold", "keyword_diff_threshold",
       "float, default = 0.95"},
      {"keyword-restart-threshold", "keyword-restart-threshold",
       "int, default = 6000"},
      {"endless-test-mode", "endless-test-mode", "bool, default = false"},
      {"enable-arm-fast-gemm", "enable_arm_fast_gemm",
       "bool, default = false"},
      {"max-total-tokens-for-gc", "max-total-tokens-for-gc",
       "int, default = 2147483647"},
      {"ctc-model", "ctc-model", "bool, default = false"},
      {"lm-rescorer-cache-size", "lm-rescorer-cache-size",
       "int, default = 10000"},
      {"use-dynamic-beam",
       "use dynamic beam during decoding, we decrease beam when decoding is "
       "slow.",
       "bool, default = false"},
      {"partial-post-processor",
       "enable partial post processor, both in online and offline",
       "bool, default = false"},
      {"length-penalty", "length-penalty", "float, default = 0"},
      {"temperature-scale", "temperature_scale", "float, default = 1"},
      {"rnnt-beam", "rnnt_beam", "int, default = 10"},
      {"rnnt-batch-size", "rnnt_batch_size", "int, default = 1"},
      {"rnnt-score-threshold", "rnnt_score_threshold",
       "float, default = -0.1"},
      {"rnnt-lstm-encoder", "rnnt_lstm_encoder", "bool, default = false"},
      {"attention-rescoring", "attention_rescoring", "bool, default = false"},
      {"keyword-noise-threshold", "keyword_noise_threshold",
       "float, default = 0.1"},
      {"rnnt-height-beam", "rnnt_height_beam", "int, default = 0"},
      {"rnnt-last-score-threshold", "rnnt_last_score_threshold",
       "float, default = 0"},
      {"rnnt-strict-prune", "rnnt_strict_prune", "bool, default = false"},
  };
  ASSERT_EQ(sizeof(options) / sizeof(options[0]), 52u);
  SearchOptions opts;
  kaldi::ParseOptions po("usage");
  opts.Register(&po);
  const std::string usage = Usage(&po);
  for (const Option& o : options) {
    SCOPED_TRACE(o.name);
    const std::string line = UsageLine(usage, o.name);
    ASSERT_FALSE(line.empty()) << usage;
    EXPECT_NE(line.find(std::string(o.help) + " ("), std::string::npos)
        << line;
    EXPECT_NE(line.find(o.kind), std::string::npos) << line;
  }
  // "nbest" is only a help text.
  EXPECT_EQ(UsageLine(usage, "nbest"), "");
}

TEST(SearchOptionsTest, MembersWithoutOptionsStartEmpty) {
  const SearchOptions opts;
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
  EXPECT_EQ(opts.cbeam, 12.5f);
  EXPECT_EQ(opts.max_arcs, 2147483647);  // band pruning stays off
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
  testing::internal::CaptureStderr();
  po.ReadConfigFile(WriteOptionFile("nbest.conf", "--nbest=5\n"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Invalid option"), std::string::npos) << log;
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
  EXPECT_TRUE(hclg.output_time_stamp);
  EXPECT_EQ(search.output_time_stamp, 0);
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar
