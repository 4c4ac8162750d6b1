// The flags of the websocket session handler, seen from a program that
// links the directory's library.
#include "server/pellquist/pellquist_flags.h"

#include <string>

#include <gtest/gtest.h>

#include "base/flags_usage_for_test.h"

namespace zelvar {
namespace {

using test_support::FlagEntry;

// Each row holds a flag's name, type, default and help text as the usage output prints them, not
// as the source writes them. String defaults therefore carry their quotes, and bools appear as 0
// or 1: use_contact, defined as false, is listed as "0". The rows follow the order of the
// definitions in pellquist_flags.cc, which makes it easy to compare the two when a flag is added
// or changed.
const FlagEntry kHandlerFlags[] = {
    {"metric_group", "string", "\"kVoiceSearch\"",
     "server group for metrics data"},
    {"offline_decoding_batch_size", "int32", "1000", ""},
    {"marlo_url", "string", "\"http://localhost/speeches?detail=true\"",
     "marlo url to find recorded wav audio"},
    {"normal_latency_threshold", "int32", "3000",
     "if latency exceeds this threshold, dump message info for debug"},
    {"user_info_url", "string", "\"http://localhost/user_info\"",
     "url to get user info"},
    {"model_cache_url", "string", "\"http://localhost\"",
     "url to get cached model"},
    {"local_user_contact_max_duration", "int32", "3600",
     "max duration in seconds"},
    {"use_contact", "bool", "0", "whether use contact"},
    {"id_field", "string", "\"user_info_id\"", "field name for id"},
    {"user_info_retry_times", "int32", "2",
     "retry when http response is not 200"},
    {"user_info_timeout", "int32", "300",
     "timeout in ms for user_info http service"},
    {"enable_latency_metrics_log", "bool", "1",
     "switch to turn on/off latency metrics log"},
    {"maximum_contacts_number", "int32", "5000",
     "maximum contacts sent to grammar compiler"},
    {"maximum_contact_length", "int32", "30", "maxmium contact length"},
    {"default_remote_timeout", "int32", "12",
     "timeout value in seconds to prevent endless waiting"},
    {"streaming_timeout", "int32", "5",
     "timeout value in seconds to prevent endless waiting"},
    {"latency_metrics_rate", "int32", "10",
     "what percentage of requests kept for metrics, by default 10%"},
    {"enable_query_checker", "bool", "1",
     "If true, try to correct query when downstream is controller."},
    {"query_checker_url", "string", "\"http://localhost/spell_check\"", ""},
    {"large_end_silence_threshold", "int32", "4000", "in ms"},
    {"batch_size_partners", "string", "\"\"",
     "comma-separated partner ids decoded with offline_decoding_batch_size"},
    {"ios_sdk_source", "string", "\"\"",
     "the \"source\" value sent by the streaming iOS SDK"},
    {"blank_wake_phrase", "string", "\"\"",
     "final text replaced by the empty text for the appkeys of "
     "blank_wake_phrase_appkeys"},
    {"blank_wake_phrase_appkeys", "string", "\"\"",
     "comma-separated appkeys for which blank_wake_phrase is blanked"},
};

// The test reads no FLAGS_ variable itself, so nothing in it refers to a symbol of
// pellquist_flags.cc. A linker may drop such an object file from a static library, and its flags
// would then never be registered. The flags therefore appear in the usage output only because the
// library is linked whole, and this test fails if that setting is lost.
TEST(PellquistFlagsTest, UsageListsEveryFlagWithTypeDefaultAndHelp) {
  test_support::ExpectFlagsListed(test_support::UsageOutput(), kHandlerFlags);
}

}  // namespace
}  // namespace zelvar
