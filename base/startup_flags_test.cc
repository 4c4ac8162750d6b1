// The flags that the base runtime defines at start-up for the library units.
// None of them is referred to by this program: they are listed only because
// the base library is linked whole, as every program links it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/flags_lite.h"
#include "base/flags_usage_for_test.h"

namespace zelvar {
namespace {

using test_support::FlagEntry;
using test_support::UsageOutput;

// Each row gives a flag's name, type, default and help text as the usage output prints them: a
// bool default is 0 or 1, and a string default keeps its quotes. Three rows have a null default;
// the first test looks for the endings of their values itself.
const FlagEntry kStartupFlags[] = {
    {"v", "int32", "0", "verbose level"},
    {"help", "bool", "0", "show usage information"},
    {"flagfile", "string", "\"\"", "load flags from file."},
    {"bind_cpu", "bool", "0", "if true, call setaffinity"},
    {"shared_cores", "string", "\"\"", "the shared cpus, split by ,"},
    {"default_thread_stacksize", "int32", "2097152",
     "default stack size for thread"},
    {"kaldi_help", "bool", "0", "If true, print kaldi option info then exit."},
    {"framer_stream_cache_size", "int32", "100", "framer stream cache size."},
    {"tee_stream_cache_size", "int32", "200", "tee stream cache size."},
    {"filter_stream_cache_size", "int32", "200", "filter stream cache size"},
    {"steady_speech_confidence_threshold", "double", "0.8", ""},
    {"tail_numbers_num", "int32", "3",
     "the number of tail numbers to disable kaldi endpointer"},
    {"feature_type", "string", "\"\"",
     "feature type for nnet, currently only kFbankAndOnlinePitch/kFbank are "
     "supported, if it's empty, we will use default feature type specified "
     "in kaldi nnet model"},
    {"kenlm_load_method", "int32", "-1",
     "to specific the load method format.-1: nothing to change0: LAZY, 1: "
     "POPULATE_OR_LAZY,2: POPULATE_OR_READ, 3: READ,4: PARALLEL_READ, other: "
     "LAZY"},
    {"used_list_grow_delta", "int32", "50000",
     "extend vector size by delta if it's greater than 300000."},
    {"context_score", "double", "3", ""},
    {"binary_symbol", "bool", "0", "whether word symbol is binary or not"},
    {"embedding_dim", "int32", "768", "embedding dim"},
    {"max_pinyin_length", "int32", "50", ""},
    {"max_path_number", "int32", "5", ""},
    {"max_prons_per_word", "int32", "10000",
     "max prons per word to avoid memory exploration"},
    {"prev_prons_kept", "int32", "250",
     "The prev_prons you want to keep when max_prons_per_word exceed"},
    {"next_prons_kept", "int32", "4",
     "The next_prons you want to keep when max_prons_per_word exceed"},
    {"enable_pron_cache", "bool", "1", "switch pron cache on/off"},
    {"lm_embedding_threshold", "double", "0.1", ""},
    {"lstm_name", "string", "\"lstm\"", ""},
    {"ff_name", "string", "\"input2\"", ""},
    {"feature_dim", "int32", "768", ""},
    {"eb_bypass_num", "int32", "3", ""},
    {"noise_threshold", "double", "0.1", ""},
    {"nf_bypass_num", "int32", "3", ""},
    {"max_itn_visit", "int32", "100000", ""},
    {"poi_corrector_config_path", "string",
     "\"server/query_corrector/testdata/poi_corrector_config.proto\"", ""},
    {"poi_min_correction_size", "int32", "4", ""},
    {"poi_enable_fuzzy_match", "bool", "1", ""},
    {"poi_max_distance", "int32", "50000", "poi line distance in meters"},
    {"poi_rule_config_center_url", "string", nullptr, ""},
    {"cantonese_poi_pattern_url", "string", nullptr, ""},
    {"mandarin_poi_pattern_url", "string", nullptr, ""},
    {"end_silence_second_pass_ratio", "double", "0.75",
     "end silence second pass ratio"},
    {"binary_embedding", "bool", "0", "whether embedding is binary or not"},
};

TEST(StartupFlagsTest, UsageListsEveryFlagWithTypeDefaultAndHelp) {
  // The row count is pinned, so a row added or dropped by accident fails here.
  ASSERT_EQ(sizeof(kStartupFlags) / sizeof(kStartupFlags[0]), 41u);
  const std::string usage = UsageOutput();
  test_support::ExpectFlagsListed(usage, kStartupFlags);
  // The closing quote and the line break are part of each text searched for, so a match has to be
  // the end of a quoted value that also ends its line.
  EXPECT_NE(usage.find("/drawers/2903.json\"\n"), std::string::npos);
  EXPECT_NE(usage.find("/drawers/2924.json\"\n"), std::string::npos);
  EXPECT_NE(usage.find("/drawers/2925.json\"\n"), std::string::npos);
}

TEST(StartupFlagsTest, UsageGroupsByTypeAndSortsByName) {
  const std::string usage = UsageOutput();
  std::vector<std::string> order;
  const std::string marker = "]     --";
  for (size_t at = usage.find(marker); at != std::string::npos;
       at = usage.find(marker, at + 1)) {
    const size_t name_start = at + marker.size();
    const size_t colon = usage.find(':', name_start);
    const std::string name = usage.substr(name_start, colon - name_start);
    const size_t type_start = usage.find("type = ", colon) + 7;
    const std::string type =
        usage.substr(type_start, usage.find(',', type_start) - type_start);
    // Type first, then a space, then the name: within one type the plain string comparison below
    // then orders by name, as in "int32 max_itn_visit" before "int32 max_path_number".
    order.push_back(type + " " + name);
  }
  // The expected order of the groups is not alphabetical, so a type has to be turned into its
  // position here before two entries can be compared.
  static const char* const kTypeOrder[] = {"bool", "string", "int32", "int64",
                                           "double"};
  auto rank = [](const std::string& entry) {
    for (int i = 0; i < 5; ++i) {
      // The space is compared along with the type, so a longer type name that merely begins with a
      // listed one does not match.
      if (entry.compare(0, strlen(kTypeOrder[i]) + 1,
                        std::string(kTypeOrder[i]) + " ") == 0) {
        return i;
      }
    }
    // -1 lies below the listed ranks, so a type not in the list fails the comparison below when it
    // follows a listed one.
    return -1;
  };
  // Guards against passing on nothing: if the marker no longer matched the layout of the usage
  // text, the list would be empty and the loop would compare nothing.
  ASSERT_GT(order.size(), 41u);
  for (size_t i = 1; i < order.size(); ++i) {
    const int a = rank(order[i - 1]);
    const int b = rank(order[i]);
    // Either the type moves on, possibly past a type with no flags, or it stays and the name
    // grows. The strict comparison also refuses a flag listed twice.
    EXPECT_TRUE(a < b || (a == b && order[i - 1] < order[i]))
        << order[i - 1] << " before " << order[i];
  }
}

// The bare --binary_embedding gives a bool flag without a value, and 7 for kenlm_load_method lies
// outside the numbers its help text names one by one.
TEST(StartupFlagsTest, FlagsNoComponentReadsAreAcceptedSilently) {
  test_support::ExpectFlagsAcceptedSilently(
      {"prog", "--poi_max_distance=10", "--binary_embedding",
       "--end_silence_second_pass_ratio=0.5", "--kenlm_load_method=7"});
}

}  // namespace
}  // namespace zelvar
