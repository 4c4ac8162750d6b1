#include "engine/rnnt/e2e_search_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/util/options_recorder_for_test.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

TEST(E2eSearchOptionsTest, RegistersFifteenOptionsInOrder) {
  E2eSearchOptions options;
  test_support::OptionsRecorder recorder;
  options.Register(&recorder);
  const test_support::ExpectedOption expected[] = {
      {"chunk-size", "int", "16",
       "chunk size for e2e decodeif <=0 it's for none streaming decoding. "
       "otherwise it's for streaming decoding",
       &options.chunk_size},
      {"num-left-chunks", "int", "-1",
       "num of left chunks for e2e decode, <=0 means use all history "
       "information for each frame",
       &options.num_left_chunks},
      {"beam-size", "int", "10", "beam size for e2e decode",
       &options.beam_size},
      {"unk-id", "int", "1", "unk id in symbol table", &options.unk_id},
      {"e-max-actvie", "int", "7000", "max active states in wfst search",
       &options.max_active},
      {"e-min-actvie", "int", "200", "min active states in wfst search",
       &options.min_active},
      {"e-beam", "float", "15", "beam in wfst search", &options.beam},
      {"e-lattice-beam", "float", "12", "lattice beam in wfst search",
       &options.lattice_beam},
      {"e-acoustic-scale", "float", "1", "acoustic scale in wfst search",
       &options.acoustic_scale},
      {"e-blank-skip-thresh", "float", "1", "blank skip thresh in wfst search",
       &options.blank_skip_thresh},
      {"ctc-weight", "float", "0",
       "ctc weight to combine ctc_score and rescoring_score",
       &options.ctc_weight},
      {"reverse-weight", "float", "0",
       "reverse weight to combine l2r decoder score and r2l decoder score",
       &options.reverse_weight},
      {"rescoring-weight", "float", "1",
       "rescoring weight to combine ctc_score and rescoring_score",
       &options.rescoring_weight},
      {"e-start-shift", "int", "0",
       "ctc word timestamp start shift millisecond.", &options.start_shift},
      {"e-end-shift", "int", "0",
       "ctc word timestamp end shift in millisecond.", &options.end_shift},
  };
  test_support::ExpectRecorded(recorder.options(), expected);
  // The fields without an option keep their defaults.
  EXPECT_TRUE(options.reserved_flag_1);
  EXPECT_TRUE(options.reserved_flag_2);
  EXPECT_EQ(options.reserved_int, 1);
  EXPECT_EQ(options.unit_symbol_table, "");
}

TEST(E2eSearchOptionsTest, OptionFileSetsMaxActive) {
  const std::string path = testing::TempDir() + "/e2e-search-options.conf";
  std::ofstream(path) << "--e-max-actvie=5000\n--e-beam=9.5\n";
  E2eSearchOptions options;
  kaldi::ParseOptions po("");
  options.Register(&po);
  po.ReadConfigFile(path);
  EXPECT_EQ(options.max_active, 5000);
  EXPECT_EQ(options.beam, 9.5f);
  EXPECT_EQ(options.min_active, 200);
}

}  // namespace
}  // namespace zelvar
