/*
 * Pins the option names, types, defaults and target fields that E2eSearchOptions registers, first
 * against a recorder and then through a real kaldi option file. Renaming an option, reordering the
 * calls or changing a default makes the first test fail.
 */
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
  // The address in each row catches two names bound to each other's fields, which equal defaults
  // would hide: "e-acoustic-scale" and "e-blank-skip-thresh" both start at 1.
  const test_support::ExpectedOption expected[] = {
      {"chunk-size", "int", "16", &options.chunk_size},
      {"num-left-chunks", "int", "-1", &options.num_left_chunks},
      {"beam-size", "int", "10", &options.beam_size},
      {"unk-id", "int", "1", &options.unk_id},
      {"e-max-actvie", "int", "7000", &options.max_active},
      {"e-min-actvie", "int", "200", &options.min_active},
      {"e-beam", "float", "15", &options.beam},
      {"e-lattice-beam", "float", "12", &options.lattice_beam},
      {"e-acoustic-scale", "float", "1", &options.acoustic_scale},
      {"e-blank-skip-thresh", "float", "1", &options.blank_skip_thresh},
      {"ctc-weight", "float", "0", &options.ctc_weight},
      {"reverse-weight", "float", "0", &options.reverse_weight},
      {"rescoring-weight", "float", "1", &options.rescoring_weight},
      {"e-start-shift", "int", "0", &options.start_shift},
      {"e-end-shift", "int", "0", &options.end_shift},
  };
  test_support::ExpectRecorded(recorder.options(), expected);
  test_support::ExpectParsingSetsEveryOption<E2eSearchOptions>();
  // The fields without an option keep their defaults.
  EXPECT_TRUE(options.reserved_flag_1);
  EXPECT_TRUE(options.reserved_flag_2);
  EXPECT_EQ(options.reserved_int, 1);
  EXPECT_EQ(options.unit_symbol_table, "");
}

TEST(E2eSearchOptionsTest, OptionFileSetsMaxActive) {
  const std::string path = testing::TempDir() + "/e2e-search-options.conf";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before ReadConfigFile opens it.
  std::ofstream(path) << "--e-max-actvie=5000\n--e-beam=9.5\n";
  E2eSearchOptions options;
  kaldi::ParseOptions po("");
  options.Register(&po);
  po.ReadConfigFile(path);
  EXPECT_EQ(options.max_active, 5000);
  // 9.5 has an exact float value, so plain equality holds.
  EXPECT_EQ(options.beam, 9.5f);
  // A name absent from the file leaves its field at the default.
  EXPECT_EQ(options.min_active, 200);
}

}  // namespace
}  // namespace zelvar
