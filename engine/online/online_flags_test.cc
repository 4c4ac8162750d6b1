// The start-up flags of the session engine and the model. Nothing here
// refers to them: they are listed only because the directory's library is
// linked whole, as the programs link it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flags_lite.h"
#include "base/flags_usage_for_test.h"

namespace zelvar {
namespace {

using test_support::FlagEntry;

// A row holds a flag's name, type, default and help text, in the form the usage test expects to
// find them. Defaults are written as text: a bool that is off is "0", the double 2 has no decimal
// point, and a string default carries its own quotes, so cancel,confirm is stored with a quote at
// both ends. When a flag's default or help changes where it is defined, its row has to change with
// it, spelling included.
const FlagEntry kOnlineFlags[] = {
    // The session engine's.
    {"eos_silence_duration", "int32", "30", "int: [0, 60]"},
    {"eos_silence_short_duration", "int32", "10", "int: [0, 60]"},
    {"psm_min_length", "int32", "3", "minimum word length for psm output"},
    {"use_large_end_silence_threshold", "bool", "0",
     "Note, this will override the user defined threshold"},
    {"decoder_based_end_silence_ratio", "double", "2",
     "Ratio of decoder based end silence and vad end silence"},
    {"decoder_based_start_silence_ratio", "double", "1.2",
     "Ratio of decoder based start silence and vad start silence"},
    {"use_shorter_end_silence_queries", "string", "\"cancel,confirm\"", ""},
    {"start_silence_cutoff_queries", "string", "\"冷,热,饿\"",
     "single cn char in short duration wouldn't be cut off,result in waiting "
     "start silence"},
    {"dump_all_result", "bool", "0",
     "Dump all result in final result in live decoding mode, set it to true "
     "if you want to get all decoding result by harvik"},
    {"asr_feature_file", "string", "\"\"",
     "dump asr feature to file if not empty"},
    {"output_query_feature", "bool", "0", "return query asr feature or not."},
    {"enable_partial_post_processor", "bool", "0",
     "enable post processor when live decoding"},
    {"use_query_alignments", "bool", "0",
     "use query ailnments feature when filt noise"},
    {"enable_tw_trad", "bool", "0", "Output TW traditional Chinese format."},
    {"enable_hk_trad", "bool", "0", "Output HK traditional Chinese format."},
    // The model's.
    {"enable_eos", "bool", "0", "whether to use eos"},
    {"cancel_noise_filter", "bool", "0", "whether to cancel noise filter"},
};

// Takes the usage text as a whole and checks the table against it, so a new row in kOnlineFlags is
// covered without touching this test.
TEST(OnlineFlagsTest, UsageListsEveryFlagWithTypeDefaultAndHelp) {
  test_support::ExpectFlagsListed(test_support::UsageOutput(), kOnlineFlags);
}

// "prog" fills the program-name slot of argv. The values differ from the defaults in the table
// (true against 0, 55 against 30, 0 against 10), and both durations stay inside the [0, 60] their
// help states, with 0 on the lower edge.
TEST(OnlineFlagsTest, FlagsNoComponentReadsAreAcceptedSilently) {
  test_support::ExpectFlagsAcceptedSilently(
      {"prog", "--enable_eos=true", "--eos_silence_duration=55",
       "--eos_silence_short_duration=0"});
}

}  // namespace
}  // namespace zelvar
